// Cost of the "qnn-htp" engine's own work around its model: the per-token process and KV update
// wrappers against direct model calls (and their allocations), token checkpoints, the prefix
// rewind over a long history, and the embedding-bytes copy against memcpy. The model is the
// scripted test model with its call log off.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/dunmar/engines/ScriptedNspModel.hpp"
#include "AllocationCounter.hpp"
#include "TinyDecoder.hpp"
#include "support/ResourceManager.hpp"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/ModelLoadSteps.hpp"
#include "dunmar/engines/NspEngine.hpp"
#include "dunmar/models/QnnNspImageModel.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "support/CountingNew.hpp"

namespace {

using nlohmann::json;

struct Rig {
  std::shared_ptr<tevra::test::ModelScript> script = tevra::test::installScriptedModel();
  std::shared_ptr<dunmar::Env> env =
      dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json::object());
  std::shared_ptr<dunmar::Context> ctx =
      dunmar::Context::create(env, "bench", json{{"n-ctx", 8192}});
  std::unique_ptr<dunmar::NspEngine> engine;

  Rig() {
    script->record = false;
    engine = std::make_unique<dunmar::NspEngine>(
        *ctx, json{{"type", "qnn-htp"}, {"model-list", {"a.bin"}}});
  }
  dunmar::QnnNspBaseModel& model() { return *engine->getModel(); }
};

using tevra::bench::AllocationCounter;

const std::vector<int32_t> kNoInts;
const std::vector<uint8_t> kNoBytes;
const std::vector<bool> kNoSelection;

void BM_ModelRunDirect(benchmark::State& state) {
  Rig rig;
  const std::vector<int32_t> tokens{42};
  std::vector<float> logits;
  auto& model = rig.model();
  AllocationCounter count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        model.runInference(tokens, kNoBytes, nullptr, kNoInts, 0, false, kNoInts, logits, false));
  }
}
BENCHMARK(BM_ModelRunDirect);

void BM_EngineTokenProcess(benchmark::State& state) {
  Rig rig;
  const std::vector<int32_t> tokens{42};
  std::vector<float> logits;
  AllocationCounter count(state);
  for (auto _ : state) benchmark::DoNotOptimize(rig.engine->process(tokens, logits, false));
}
BENCHMARK(BM_EngineTokenProcess);

void BM_ModelSetKVDirect(benchmark::State& state) {
  Rig rig;
  auto& model = rig.model();
  size_t n = 0;
  AllocationCounter count(state);
  for (auto _ : state) benchmark::DoNotOptimize(model.setKVCacheNPast(++n & 4095, kNoSelection));
}
BENCHMARK(BM_ModelSetKVDirect);

void BM_EngineUpdateKV(benchmark::State& state) {
  Rig rig;
  size_t n = 0;
  AllocationCounter count(state);
  for (auto _ : state) benchmark::DoNotOptimize(rig.engine->updateKV(++n & 4095));
}
BENCHMARK(BM_EngineUpdateKV);

// 4096 checkpoints recorded, then dropped, per iteration: the list never grows past its
// reservation.
void BM_UpdateTokenCheckpoint4096(benchmark::State& state) {
  Rig rig;
  AllocationCounter count(state);
  for (auto _ : state) {
    for (int32_t i = 0; i < 4096; ++i) rig.engine->updateTokenCheckpoint(i, i);
    rig.engine->removeTokenCheckpoint(4096);
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_UpdateTokenCheckpoint4096);

void BM_RewindPrefix4096(benchmark::State& state) {
  Rig rig;
  std::vector<int32_t> tokens(4096);
  for (int32_t i = 0; i < 4096; ++i) {
    tokens[static_cast<size_t>(i)] = i + 1000;
    rig.engine->updateTokenCheckpoint(i + 1000, i);
  }
  uint32_t nPast = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rig.engine->rewindKVCacheToPrefixMatch(tokens, nPast));
  if (nPast != 4096) state.SkipWithError("rewind did not match the whole prompt");
}
BENCHMARK(BM_RewindPrefix4096)->Unit(benchmark::kMicrosecond);

constexpr size_t kMiB = 1 << 20;

void BM_Memcpy1MiB(benchmark::State& state) {
  std::vector<uint8_t> from(kMiB, 3), to(kMiB);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kMiB);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Memcpy1MiB)->Unit(benchmark::kMicrosecond);

void BM_EngineEmbeddingBytes1MiB(benchmark::State& state) {
  Rig rig;
  std::vector<uint8_t> from(kMiB, 3);
  dunmar::Tensor out;
  AllocationCounter count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.engine->process(from.data(), from.size(), kNoInts, out, false));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_EngineEmbeddingBytes1MiB)->Unit(benchmark::kMicrosecond);

// ---- per load: the simulated image encoder ------------------------------------------------------

// A 16x16 encoder graph (features = pixels x 0.5) in a binary under the temporary directory.
struct ImageBinary {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "nsp_engine_bench";
  ImageBinary() {
    namespace fx = tevra::sim::fixtures;
    std::filesystem::create_directories(dir);
    const auto tensor = [](const char* name, const char* type, const char* dtype, double scale) {
      return json{{"name", name},   {"type", type},
                  {"data_type", dtype}, {"quant", {{"scale", scale}, {"offset", 0}}},
                  {"dims", {1, 1, 16, 16}}};
    };
    const json graph = {
        {"name", "vit"},
        {"inputs", {tensor("pixel_values", "APP_WRITE", "float32", 1.0)}},
        {"outputs", {tensor("image_features", "APP_READ", "ufixed16", 1.0 / 256)}},
        {"weights", json::array()},
        {"program",
         {json::array({"load", "r0", "in:pixel_values"}), json::array({"scale", "r0", "r0", 0.5}),
          json::array({"store", "out:image_features", "r0"})}}};
    fx::writeBytes(dir / "vit.bin", fx::makeContextBinary({{"graphs", {graph}}}));
  }
  ~ImageBinary() { std::filesystem::remove_all(dir); }
  json config() const {
    return {{"type", "qnn-htp"},
            {"model-type", "image"},
            {"model-architecture-type", "encoder"},
            {"model-list", {"vit.bin"}},
            {"model-basedir", dir.string()},
            {"backend-lib", std::string(TEVRA_OUTPUT_DIR) + "/libQnnHtp.so"},
            {"use-mmap", false},
            {"debug-path", ""},
            {"dynamic-load", true}};
  }
  static json context() { return json::object(); }
};

// A model built from the engine's parameters and taken through the engine's set-up steps, then
// destroyed: what a load costs without the engine around it.
template <class Model>
void setUpAndDestroy(benchmark::State& state, const std::shared_ptr<dunmar::Env>& env,
                     const dunmar::NspEngine& engine) {
  auto model = std::make_unique<Model>(env, engine.getParams());
  std::string failedStep;
  if (!dunmar::runModelLoadSteps(*model, failedStep)) state.SkipWithError((failedStep + ": " + model->m_lastError).c_str());
}

template <class Binary, class Model>
void setUpDirect(benchmark::State& state) {
  dunmar::detail::setTestNspModelConstructor({});
  Binary binary;
  auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json::object());
  auto ctx = dunmar::Context::create(env, "bench", Binary::context());
  dunmar::NspEngine engine(*ctx, binary.config());  // only for its parameter record
  for (auto _ : state) setUpAndDestroy<Model>(state, env, engine);
}

template <class Binary>
void engineLoadUnload(benchmark::State& state) {
  dunmar::detail::setTestNspModelConstructor({});
  Binary binary;
  auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json::object());
  auto ctx = dunmar::Context::create(env, "bench", Binary::context());
  dunmar::NspEngine engine(*ctx, binary.config());
  for (auto _ : state) {
    engine.load();
    engine.unload();
  }
  state.counters["load_us"] = benchmark::Counter(static_cast<double>(engine.getKpis().load.total) /
                                                 static_cast<double>(engine.getKpis().load.count));
}

void BM_ImageModelSetUpDirect(benchmark::State& state) { setUpDirect<ImageBinary, dunmar::QnnNspImageModel>(state); }
BENCHMARK(BM_ImageModelSetUpDirect)->Unit(benchmark::kMicrosecond);

void BM_ImageEngineLoadUnload(benchmark::State& state) { engineLoadUnload<ImageBinary>(state); }
BENCHMARK(BM_ImageEngineLoadUnload)->Unit(benchmark::kMicrosecond);

// ---- per load: the tiny decoder ------------------------------------------------------------------

// 4 layers, hidden 64, vocabulary 512, AR-1 and AR-32 over CL-64 and CL-128 in 2 splits, one
// context binary per graph.
struct DecoderBinary {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "nsp_engine_bench_decoder";
  std::vector<std::string> files;
  DecoderBinary() {
    std::filesystem::create_directories(dir);
    files = tevra::bench::writeOneBinaryPerGraph(tevra::bench::tinyDecoderDescription(), dir, "graph");
  }
  ~DecoderBinary() { std::filesystem::remove_all(dir); }
  json config() const {
    return {{"type", "qnn-htp"},   {"model-list", files},     {"model-basedir", dir.string()},
            {"backend-lib", std::string(TEVRA_OUTPUT_DIR) + "/libQnnHtp.so"},
            {"use-mmap", false},   {"debug-path", ""},        {"n-threads", 2},
            {"pos-id-dims", 8},    {"dynamic-load", true}};
  }
  static json context() { return {{"size", 128}, {"n-vocab", 512}, {"n-embd", 64}, {"pad-token", 0}}; }
};

void BM_DecoderSetUpDirect(benchmark::State& state) { setUpDirect<DecoderBinary, dunmar::QnnNspModel>(state); }
BENCHMARK(BM_DecoderSetUpDirect)->Unit(benchmark::kMicrosecond);

void BM_DecoderEngineLoadUnload(benchmark::State& state) { engineLoadUnload<DecoderBinary>(state); }
BENCHMARK(BM_DecoderEngineLoadUnload)->Unit(benchmark::kMicrosecond);

// Direct set-up and engine load in turns (the order alternating), so that the machine's load
// falls on both alike; "engine_pct" is the engine's time over the direct one, in percent.
void BM_DecoderLoadPaired(benchmark::State& state) {
  dunmar::detail::setTestNspModelConstructor({});
  DecoderBinary binary;
  auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json::object());
  auto ctx = dunmar::Context::create(env, "bench", DecoderBinary::context());
  dunmar::NspEngine engine(*ctx, binary.config());
  using Clock = std::chrono::steady_clock;
  Clock::duration direct{}, viaEngine{};
  const auto runDirect = [&] {
    const auto t0 = Clock::now();
    setUpAndDestroy<dunmar::QnnNspModel>(state, env, engine);
    direct += Clock::now() - t0;
  };
  const auto runEngine = [&] {
    const auto t0 = Clock::now();
    engine.load();
    engine.unload();
    viaEngine += Clock::now() - t0;
  };
  bool engineFirst = false;
  for (auto _ : state) {
    if (engineFirst) {
      runEngine();
      runDirect();
    } else {
      runDirect();
      runEngine();
    }
    engineFirst = !engineFirst;
  }
  const double n = static_cast<double>(state.iterations());
  const auto us = [n](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
  state.counters["direct_us"] = us(direct);
  state.counters["engine_us"] = us(viaEngine);
  state.counters["engine_pct"] = 100.0 * (us(viaEngine) - us(direct)) / us(direct);
}
BENCHMARK(BM_DecoderLoadPaired)->Unit(benchmark::kMicrosecond)->Iterations(40);

// ---- per load at a model's size ----------------------------------------------------------------

// A decoder of float32 weights (hidden 512, vocabulary 2048, AR-1 and AR-32 over CL-128 in 2
// splits, one binary per graph) grown by its layer count to about `mb` MB of binaries, under
// /dev/shm (a cached file costs what it costs on a device's storage once read), made once
// per size and removed at exit.
struct SizedDecoder {
  std::filesystem::path dir;
  std::vector<std::string> files;
  uint64_t bytes = 0;
  explicit SizedDecoder(int64_t mb) {
    dir = std::filesystem::path("/dev/shm") /
          ("tevra-bench-load-" + std::to_string(mb) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Per variant 8.5 MiB of weights a layer (attention 2.5, MLP 6) and 8 MiB of embedding
    // and LM head.
    const auto layers = static_cast<uint32_t>(std::max(1L, std::lround((static_cast<double>(mb) / 2 - 8) / 8.5)));
    nlohmann::json model = tevra::bench::tinyDecoderDescription();
    model["layers"] = layers;
    model["hidden"] = 512;
    model["heads"] = 8;
    model["kv_heads"] = 2;
    model["ffn"] = 1024;
    model["vocab"] = 2048;
    model["ar"] = {1, 32};
    model["cl"] = {128};
    files = tevra::bench::writeOneBinaryPerGraph(model, dir, "graph");
    for (const auto& f : files) bytes += std::filesystem::file_size(dir / f);
  }
  ~SizedDecoder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  json config(bool mmap) const {
    return {{"type", "qnn-htp"},
            {"model-list", files},
            {"model-basedir", dir.string()},
            {"backend-lib", std::string(TEVRA_OUTPUT_DIR) + "/libQnnHtp.so"},
            {"use-mmap", mmap},
            {"debug-path", ""},
            {"n-threads", 2},
            {"pos-id-dims", 32},
            {"dynamic-load", true}};
  }
  static json context() { return {{"size", 128}, {"n-vocab", 2048}, {"n-embd", 512}, {"pad-token", 0}}; }
};

const SizedDecoder& sizedDecoder(int64_t mb) {
  static std::map<int64_t, std::unique_ptr<SizedDecoder>> made;
  auto& d = made[mb];
  if (!d) d = std::make_unique<SizedDecoder>(mb);
  return *d;
}

// Engine load and unload of the sized decoder (arguments: MB, use-mmap).
void BM_SizedEngineLoadUnload(benchmark::State& state) {
  dunmar::detail::setTestNspModelConstructor({});
  const SizedDecoder& binary = sizedDecoder(state.range(0));
  auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json::object());
  auto ctx = dunmar::Context::create(env, "bench", SizedDecoder::context());
  dunmar::NspEngine engine(*ctx, binary.config(state.range(1) != 0));
  for (auto _ : state) {
    if (!engine.load()) {
      state.SkipWithError("load failed");
      break;
    }
    engine.unload();
  }
  state.counters["file_mb"] = static_cast<double>(binary.bytes) / (1 << 20);
}
BENCHMARK(BM_SizedEngineLoadUnload)
    ->Args({84, 1})
    ->Args({207, 1})
    ->Args({84, 0})
    ->Args({207, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Yardstick of the mmap load: map every file of the sized decoder and read one byte of each page.
void BM_SizedMmapTouch(benchmark::State& state) {
  const SizedDecoder& binary = sizedDecoder(state.range(0));
  const long page = ::sysconf(_SC_PAGESIZE);
  for (auto _ : state) {
    unsigned sum = 0;
    for (const auto& f : binary.files) {
      const std::string path = (binary.dir / f).string();
      const uint64_t size = std::filesystem::file_size(path);
      const int fd = ::open(path.c_str(), O_RDONLY);
      void* p = fd < 0 ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (fd >= 0) ::close(fd);
      if (p == MAP_FAILED) {
        state.SkipWithError("cannot map");
        return;
      }
      for (uint64_t i = 0; i < size; i += static_cast<uint64_t>(page)) sum += static_cast<const uint8_t*>(p)[i];
      ::munmap(p, size);
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SizedMmapTouch)->Arg(84)->Arg(207)->Unit(benchmark::kMillisecond)->UseRealTime();

// Yardstick of the load without mmap: one read of every file into a fresh buffer.
void BM_SizedReadOnce(benchmark::State& state) {
  const SizedDecoder& binary = sizedDecoder(state.range(0));
  for (auto _ : state) {
    for (const auto& f : binary.files) {
      const std::string path = (binary.dir / f).string();
      const uint64_t size = std::filesystem::file_size(path);
      std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
      const int fd = ::open(path.c_str(), O_RDONLY);
      const bool read = fd >= 0 && ::read(fd, buffer.get(), size) == static_cast<ssize_t>(size);
      if (fd >= 0) ::close(fd);
      if (!read) {
        state.SkipWithError("cannot read");
        return;
      }
      benchmark::DoNotOptimize(buffer.get());
    }
  }
}
BENCHMARK(BM_SizedReadOnce)->Arg(84)->Arg(207)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine's own part of a load and unload: the same calls over a model whose steps do
// nothing (its construction included).
void BM_EngineLoadUnloadNoOpModel(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.engine->unload();
    rig.engine->load();
  }
  dunmar::detail::setTestNspModelConstructor({});
}
BENCHMARK(BM_EngineLoadUnloadNoOpModel);

}  // namespace

BENCHMARK_MAIN();
