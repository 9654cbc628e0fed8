// The plug-in backend's own costs: run_generator per token beside the dialog's own steps over
// an engine whose step costs nothing (with heap allocations per token), the look-up-table
// gather of a prompt and the extractor's delivery beside memcpy of the same bytes, the NPU
// count scan of a 10 MiB and a 2 GiB (sparse) binary, and an "llm" init beside the
// preloading entry alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "TevraDialog.h"
#include "TevraPreload.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "plugin_side/sorvik/impl_zad248.hpp"
#include "support/CountingNew.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/package/PackageWriter.hpp"

namespace {

using nlohmann::json;

constexpr int32_t kToken = 'a' - 32;
constexpr int32_t kBos = tevra::test::kBosToken;
constexpr int32_t kEos = tevra::test::kEosToken;
constexpr uint32_t kVocab = 512;
constexpr uint32_t kContext = 258;  // 256 generated tokens after a two-token prompt

// The QnnHtp object of tevra-run's dialog configuration.
json qnnHtp() {
  return {{"version", 1}, {"spill-fill-bufsize", 0}, {"mmap-budget", 0}, {"use-mmap", false}, {"poll", false},
          {"cpu-mask", "0x0"}, {"kv-dim", 16}, {"allow-async-init", false}};
}

// Every step's logits point at "a".
class RowEngine : public dunmar::Engine {
 public:
  RowEngine(dunmar::Context& ctx, const json& config) : Engine(ctx, "bench-row", config) {
    m_features = OUTPUT_LOGITS;
    row.assign(ctx.nVocab(), 0);
    row[kToken] = 60000;
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>& tokens, dunmar::Tensor& out, bool) override {
    out.data = row.data();
    out.type = dunmar::Tensor::UFIXED_16;
    out.scale = 0.001;
    out.offset = 0;
    out.count = row.size();
    out.borrowed = true;
    return tokens.size();
  }
  bool updateKV(size_t) override { return true; }
  bool updateTokenCheckpoint(int32_t, int32_t) override { return true; }
  void reset() override {}
  bool setPerformancePolicy(const dunmar::PerformanceProfile&) override { return true; }
  std::vector<uint16_t> row;
};

struct Files {
  Files() {
    dir = std::filesystem::temp_directory_path() / ("tevra-plugin-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
};

// A backend over the row engine: a native configuration that the backend recognises.
struct RowBackend {
  explicit RowBackend(const Files& files) {
    std::ofstream(files.dir / "tokenizer.json") << tevra::test::perCharTokenizerJson(kVocab - kEos - 1);
    std::ofstream(files.dir / "model.bin") << "num_nsps=1";
    std::ofstream(files.dir / "htp.json") << R"({"devices": [{}]})";
    dunmar::detail::registerTestEngine("qnn-cpu",
                                       [](dunmar::Context& ctx, const json& config) -> std::shared_ptr<dunmar::Engine> {
                                         return std::make_shared<RowEngine>(ctx, config);
                                       });
    const json config = {
        {"dialog",
         {{"version", 1},
          {"type", "basic"},
          {"context", {{"version", 1}, {"size", kContext}, {"n-vocab", kVocab}, {"bos-token", kBos}, {"eos-token", kEos}}},
          {"tokenizer", {{"version", 1}, {"path", (files.dir / "tokenizer.json").string()}}},
          {"sampler", {{"version", 1}, {"temp", 0.0}}},
          {"engine",
           {{"version", 1},
            {"n-threads", 1},
            {"backend",
             {{"version", 1},
              {"type", "QnnHtp"},
              {"extensions", (files.dir / "htp.json").string()},
              {"QnnHtp", qnnHtp()}}},
            {"model",
             {{"version", 1},
              {"type", "binary"},
              {"binary", {{"version", 1}, {"ctx-bins", {(files.dir / "model.bin").string()}}}}}}}}}}};
    info.config_json = config.dump();
    backend = std::make_unique<SorvikBackendZad248>(&info);
    if (backend->init() != 0) return;
    // The backend recognised the configuration by its QnnHtp object; the generator's engine
    // is the row engine instead.
    json& edited = tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(backend->dialog_config()))->getJson();
    edited["dialog"]["engine"]["backend"] = {{"version", 1},
                                             {"type", "QnnGenAiTransformer"},
                                             {"QnnGenAiTransformer", {{"version", 1}}}};
    ok = backend->create_generator() == 0;
  }
  tanzo::sorvik::BackendCreateInfo info;
  std::unique_ptr<SorvikBackendZad248> backend;
  bool ok = false;
};

struct Counts {
  uint64_t tokens = 0;
  uint64_t allocations = 0;
  uint64_t firstAllocations = 0;
};

// One run_generator of 256 tokens per iteration, streaming; the reset between runs is not
// timed. Allocations are counted from the first event on; items are tokens.
void BM_RunGeneratorPerToken(benchmark::State& state) {
  Files files;
  RowBackend b(files);
  if (!b.ok) {
    state.SkipWithError("backend not initialised");
    return;
  }
  uint64_t tokens = 0, allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.backend->signal("generator_reset");
    state.ResumeTiming();
    Counts counts;
    b.backend->run_generator(
        "q", nullptr, 0,
        [&counts](const tanzo::sorvik::GenEvent&, void*) {
          if (counts.tokens++ == 0) counts.firstAllocations = tevra::test::allocationsSoFar();
        },
        nullptr);
    allocations += tevra::test::allocationsSoFar() - counts.firstAllocations;
    tokens += counts.tokens;
  }
  state.counters["allocs_per_token"] = static_cast<double>(allocations) / static_cast<double>(tokens);
  state.SetItemsProcessed(static_cast<int64_t>(tokens));
}
BENCHMARK(BM_RunGeneratorPerToken)->Unit(benchmark::kMillisecond);

// The same generation by the dialog's own steps: prompt step, then per token the end test,
// one decode step and the token's piece.
void BM_DialogStepsPerToken(benchmark::State& state) {
  Files files;
  RowBackend b(files);
  if (!b.ok) {
    state.SkipWithError("backend not initialised");
    return;
  }
  const auto dialog = tevra::Dialog::get(reinterpret_cast<uint64_t>(b.backend->dialog_handle()));
  dunmar::Dialog& inner = dialog->inner();
  uint64_t tokens = 0;
  std::vector<int32_t> prompt, scratch, next, input;
  std::string piece;
  for (auto _ : state) {
    state.PauseTiming();
    inner.reset();
    state.ResumeTiming();
    prompt.clear();
    dunmar::DialogTestAccess::tokenizer(inner)->encode("q", prompt);
    inner.processTokensStep(prompt, scratch, next);
    while (true) {
      ++tokens;
      dunmar::DialogTestAccess::tokenizer(inner)->decode(next.data(), 1, piece);
      benchmark::DoNotOptimize(piece.data());
      if (inner.isEos(next[0]) || kContext <= inner.getNPast() + 1) break;
      input.swap(next);
      next.clear();
      if (!inner.processNextStep(input, scratch, next)) break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(tokens));
}
BENCHMARK(BM_DialogStepsPerToken)->Unit(benchmark::kMillisecond);

constexpr size_t kRows = 2048, kWidth = 4096, kTableRows = 4096;

// 2048 rows of 4096 floats from a 4096-row table: scattered ids (argument 0) or consecutive
// ones (1), which read the table as memcpy reads its source.
void BM_LutGather(benchmark::State& state) {
  const uint64_t rowBytes = kWidth * sizeof(float);
  std::vector<uint8_t> table(kTableRows * rowBytes, 1);
  std::vector<int32_t> ids(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    ids[i] = static_cast<int32_t>(state.range(0) == 0 ? (i * 7919) % kTableRows : i + kTableRows / 4);
  }
  std::unique_ptr<uint8_t[]> out(new uint8_t[kRows * rowBytes]);
  int32_t bad = 0;
  for (auto _ : state) {
    tanzo::sorvik::gather_embedding_rows(table.data(), table.size(), ids.data(), ids.size(), rowBytes, out.get(), bad);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * rowBytes));
}
BENCHMARK(BM_LutGather)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MemcpyOfTheRows(benchmark::State& state) {
  const size_t bytes = kRows * kWidth * sizeof(float);
  std::vector<uint8_t> source(bytes * 2, 1);
  std::unique_ptr<uint8_t[]> out(new uint8_t[bytes]);
  for (auto _ : state) {
    std::memcpy(out.get(), source.data() + bytes / 2, bytes);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpyOfTheRows)->Unit(benchmark::kMillisecond);

// The extractor's delivery of an embedding of range(0) floats into a block that holds it.
void BM_DeliverEmbedding(benchmark::State& state) {
  const std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)) * sizeof(float), 3);
  tanzo::sorvik::EmbeddingBuffer out;
  tanzo::sorvik::deliver_embedding(bytes, out);
  for (auto _ : state) {
    tanzo::sorvik::deliver_embedding(bytes, out);
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
  }
  out.release(out.data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DeliverEmbedding)->Arg(4096)->Arg(2048 * 4096)->Unit(benchmark::kMicrosecond);

void BM_MemcpyOfTheEmbedding(benchmark::State& state) {
  const std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)) * sizeof(float), 3);
  std::vector<uint8_t> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemcpyOfTheEmbedding)->Arg(4096)->Arg(2048 * 4096)->Unit(benchmark::kMicrosecond);

// A binary without a marker, so the whole 10 MiB window is scanned: range(0) MiB, sparse.
void BM_ReadNumNsps(benchmark::State& state) {
  Files files;
  const std::string path = (files.dir / "big.bin").string();
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(state.range(0)) << 20) != 0) {
    state.SkipWithError("cannot make the file");
    return;
  }
  ::close(fd);
  for (auto _ : state) benchmark::DoNotOptimize(tanzo::sorvik::read_num_nsps(path));
}
BENCHMARK(BM_ReadNumNsps)->Arg(10)->Arg(2048)->Unit(benchmark::kMillisecond);

// A 16 MiB package; init of an "llm" preset over it (with unload) beside the preloading entry
// and the configuration's release alone.
struct PackageFile {
  explicit PackageFile(const Files& files) {
    const json config = {
        {"dialog",
         {{"version", 1},
          {"type", "basic"},
          {"context", {{"version", 1}, {"size", 256}, {"n-vocab", kVocab}, {"bos-token", kBos}, {"eos-token", kEos}}},
          {"tokenizer", {{"version", 1}, {"path", "none.json"}}},
          {"engine",
           {{"version", 1},
            {"n-threads", 1},
            {"backend", {{"version", 1}, {"type", "QnnHtp"}, {"QnnHtp", qnnHtp()}}},
            {"model", {{"version", 1}, {"type", "binary"}, {"binary", {{"version", 1}, {"ctx-bins", {"none.bin"}}}}}}}}}}};
    tevra::test::package::PackageSpec spec;
    spec.payloads = {tevra::test::package::markerPayload(16u << 20, 100, "num_nsps=2")};
    spec.texts = {{"htp_cfg", config.dump()}, {"tokenizer_cfg", "{}"}, {"htp_backend_cfg", R"({"devices": [{}]})"}};
    path = tevra::test::package::writeFiles(spec, files.dir).at(0);
  }
  std::string path;
};

void BM_LlmInit(benchmark::State& state) {
  Files files;
  PackageFile package(files);
  tanzo::sorvik::BackendCreateInfo info;
  info.config_json = json{{"model_type", "llm"}, {"model", {{"path", {package.path}}}}}.dump();
  for (auto _ : state) {
    SorvikBackendZad248 backend(&info);
    if (backend.init() != 0) {
      state.SkipWithError("init failed");
      return;
    }
    backend.unload();
  }
}
BENCHMARK(BM_LlmInit)->Unit(benchmark::kMillisecond);

void BM_PreloadingEntryAlone(benchmark::State& state) {
  Files files;
  PackageFile package(files);
  for (auto _ : state) {
    tanzo::sorvik::TevraDialogConfigParams params{{package.path}, "", false};
    TevraDialogConfig_Handle_t config = nullptr;
    if (tanzo::sorvik::TevraDialogConfig_createFromJson(params, &config, "") != TEVRA_STATUS_SUCCESS) {
      state.SkipWithError("entry failed");
      return;
    }
    TevraDialogConfig_free(config);
  }
}
BENCHMARK(BM_PreloadingEntryAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
