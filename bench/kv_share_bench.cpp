// The kv-share dialog's cache move at 28 layers of 8 KV heads of 128 values.
// File route: converting an NPU dump of 512 or 2048 positions into a CPU cache file on tmpfs
// (float or 8-bit blocks) against one read of the dump and one write of a file of the output's
// size in 1 MiB pieces. Memory route: every head fetched from the primary and stored by the CPU
// cache's head writer on 1, 2 or 5 workers, and on the calling thread alone, per head against
// a memcpy of its 2 x D x T bytes.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "RowEngine.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/HardwareThreads.hpp"
#include "dunmar/cpu/CpuKVCache.hpp"
#include "dunmar/dialogs/kv-share/KvShareDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ResourceManager.hpp"

namespace {

using nlohmann::json;

constexpr uint32_t kLayers = 28, kHeads = 8, kDim = 128;
constexpr int64_t kPiece = 1 << 20;

// Primary: every head the same 8-bit block of T positions (keys [token][dim], then values).
// Secondary: a CPU cache written by the CPU cache's head writer.
class KvEngine : public dunmar::Engine {
 public:
  KvEngine(dunmar::Context& ctx, const json& config) : Engine(ctx, "bench-kv", config) {
    m_features = OUTPUT_LOGITS;
    positions = config.value("positions", 512u);
    layout.layers = kLayers;
    layout.kvHeads = kHeads;
    layout.headDim = kDim;
    layout.rows = positions + 1;
    layout.attentionHeads = kHeads;
    layout.quantized = config.value("quantized", false);
    if (config.value("role", "") == "primary") {
      head.resize(2ull * kDim * positions);
      for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<uint8_t>(i * 7);
    } else if (config.value("cache", false)) {
      const uint64_t cells = static_cast<uint64_t>(kLayers) * kHeads * layout.rows;
      keys.resize(cells * kDim * layout.elementBytes());
      values.resize(keys.size());
      keyScales.resize(layout.quantized ? cells * layout.scalesPerRow() : 0);
      valueScales.resize(keyScales.size());
    }
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 1; }
  bool updateKV(size_t) override { return true; }
  bool isKVQuantized() override { return layout.quantized; }
  bool getRopePermute() override { return false; }
  bool getCacheSpec(dunmar::CacheFileSpec& spec) override {
    spec.num_tensors = 2 * kLayers;
    spec.n_heads = kHeads;
    spec.embed_dim = kDim;
    spec.update_size = static_cast<uint16_t>(positions);
    return true;
  }
  bool getKVHead(const dunmar::CacheFileSpec&, uint32_t, uint32_t, void* data, double* scales) override {
    std::memcpy(data, head.data(), head.size());
    scales[0] = 0.01;
    scales[1] = 0.02;
    return true;
  }
  bool setKVHead(const dunmar::CacheFileSpec& spec, uint32_t layer, uint32_t h, void* data, double* scales) override {
    const dunmar::cpukv::HeadData d{layer,           h, spec.n_heads, spec.embed_dim, spec.update_size,
                                    static_cast<const uint8_t*>(data), scales[0], scales[1]};
    return dunmar::cpukv::writeHead(layout, {keys.data(), values.data(), keyScales.data(), valueScales.data()}, d,
                                    interleave);
  }

  bool interleave = false;  // keys' halves interleaved, as for a model with permuted rotary keys

  uint32_t positions = 0;
  dunmar::cpukv::Layout layout;
  std::vector<uint8_t> head, keys, values;
  std::vector<float> keyScales, valueScales;
};

struct Setup {
  Setup() {
    std::filesystem::create_directories(dir);
    tevra::bench::rowDialogConfig(dir, 128, 1);  // writes the tokenizer
    resources = std::make_shared<tevra::ResourceManager>();
    dunmar::detail::registerTestEngine("bench-kv", [](dunmar::Context& ctx, const json& config) {
      return std::shared_ptr<dunmar::Engine>(std::make_shared<KvEngine>(ctx, config));
    });
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::unique_ptr<dunmar::KvShareDialog> dialog(uint32_t positions, bool quantized, bool cache) const {
    const json config = {
        {"type", "kv-share"},
        {"context", {{"size", 4096}, {"n-vocab", 128}, {"bos-token", tevra::bench::kRowBos}}},
        {"tokenizer", (dir / "tokenizer.json").string()},
        {"sampler", {{"temp", 0.0}}},
        {"kv-share", {{"enable-in-memory-kv-share", cache}}},
        {"engine", json::array({{{"type", "bench-kv"}, {"role", "primary"}, {"positions", positions}},
                                {{"type", "bench-kv"},
                                 {"role", "secondary"},
                                 {"positions", positions},
                                 {"quantized", quantized},
                                 {"cache", cache}}})}};
    return std::make_unique<dunmar::KvShareDialog>(dunmar::Env::create(resources), "dialog0", config);
  }
  // tmpfs when there is one: the file route's cost without a disk.
  std::filesystem::path dir = std::filesystem::path(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") /
                              ("tevra-kv-share-bench-" + std::to_string(::getpid()));
  std::shared_ptr<tevra::ResourceManager> resources;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

uint64_t dumpBytes(uint32_t positions) {
  return 16 + 2ull * kLayers * kHeads * kDim * positions + 16ull * kLayers;
}

uint64_t outputBytes(uint32_t positions, bool quantized) {
  const uint64_t values = 2ull * kLayers * kHeads * kDim * positions;
  return 16 + (quantized ? values + values / 32 * 4 : values * 4);
}

// The primary's dump and the secondary's own file, as the switch leaves them before converting.
void writeFiles(const std::filesystem::path& dir, uint32_t positions, bool quantized) {
  dunmar::CacheFileSpec spec;
  spec.num_tensors = 2 * kLayers;
  spec.n_heads = kHeads;
  spec.embed_dim = kDim;
  spec.update_size = static_cast<uint16_t>(positions);
  std::ofstream dump(dir / "kv-cache.primary.qnn-htp", std::ios::binary | std::ios::trunc);
  dump.write(reinterpret_cast<const char*>(&spec), sizeof spec);
  std::vector<char> piece(kPiece);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 13);
  for (uint64_t left = dumpBytes(positions) - 16 - 16ull * kLayers; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, piece.size());
    dump.write(piece.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  const std::vector<double> scales(2 * kLayers, 0.01);
  dump.write(reinterpret_cast<const char*>(scales.data()), static_cast<std::streamsize>(scales.size() * 8));
  dunmar::CacheFileSpec secondary = spec;
  secondary.dtype = quantized ? 1 : 0;
  secondary.update_size = 0;
  std::ofstream(dir / "kv-cache.secondary.qnn-cpu", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(&secondary), sizeof secondary);
}

void BM_FileRoute(benchmark::State& state) {
  const auto positions = static_cast<uint32_t>(state.range(0));
  const bool quantized = state.range(1) != 0;
  auto dialog = setup().dialog(positions, quantized, false);
  dunmar::Engine& secondary = *dunmar::DialogTestAccess::engines(*dialog).at("secondary");
  writeFiles(setup().dir, positions, quantized);
  for (auto _ : state) {
    if (!dialog->convertKV(setup().dir, secondary)) state.SkipWithError("conversion failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(dumpBytes(positions) + outputBytes(positions, quantized)));
}
BENCHMARK(BM_FileRoute)->Args({512, 0})->Args({512, 1})->Args({2048, 0})->Args({2048, 1})->Unit(benchmark::kMillisecond);

// The bound: the dump read once and a file of the output's size written once.
void BM_ReadDumpWriteOutput(benchmark::State& state) {
  const auto positions = static_cast<uint32_t>(state.range(0));
  const bool quantized = state.range(1) != 0;
  writeFiles(setup().dir, positions, quantized);
  const std::string in = (setup().dir / "kv-cache.primary.qnn-htp").string();
  const std::string out = (setup().dir / "bound.out").string();
  std::vector<char> piece(kPiece);
  const uint64_t total = outputBytes(positions, quantized);
  for (auto _ : state) {
    std::FILE* r = std::fopen(in.c_str(), "rb");
    while (std::fread(piece.data(), 1, piece.size(), r) > 0) benchmark::DoNotOptimize(piece.data());
    std::fclose(r);
    std::FILE* w = std::fopen(out.c_str(), "wb");
    for (uint64_t done = 0; done < total; done += piece.size())
      std::fwrite(piece.data(), 1, std::min<uint64_t>(piece.size(), total - done), w);
    std::fclose(w);
  }
  std::filesystem::remove(out);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(dumpBytes(positions) + total));
}
BENCHMARK(BM_ReadDumpWriteOutput)->Args({512, 0})->Args({512, 1})->Args({2048, 0})->Args({2048, 1})->Unit(benchmark::kMillisecond);

// Processor time of every thread of the process so far.
double processCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The whole move on W workers (hardware threads 1, 3, 8 give 1, 2, 5); "ns/head" is the
// wall time per head, "ns/head/worker" that time times the workers (a head's get + set), and
// "cpu ns/head" the processor time of all threads per head: if it stays as W grows the
// workers do not slow each other, and a wall time that does not fall is the cores' share.
// For the scaling, run on at least five cores (pinned to one, the workers take turns).
void BM_MemoryRoute(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const bool quantized = state.range(1) != 0;
  constexpr uint32_t kPositions = 512;
  auto dialog = setup().dialog(kPositions, quantized, true);
  dunmar::Engine& primary = *dunmar::DialogTestAccess::engines(*dialog).at("primary");
  dunmar::Engine& secondary = *dunmar::DialogTestAccess::engines(*dialog).at("secondary");
  dunmar::detail::overrideHardwareThreads(workers == 1 ? 1 : workers == 2 ? 3 : 8);
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = processCpuNs();
  for (auto _ : state) {
    if (dialog->convertKV(primary, secondary) != kPositions) state.SkipWithError("move failed");
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double cpuNs = processCpuNs() - cpuStart;
  dunmar::detail::overrideHardwareThreads(-1);
  const double heads = static_cast<double>(kLayers) * kHeads * static_cast<double>(state.iterations());
  state.counters["ns/head"] = ns / heads;
  state.counters["ns/head/worker"] = ns * workers / heads;
  state.counters["cpu ns/head"] = cpuNs / heads;
}
BENCHMARK(BM_MemoryRoute)->Args({1, 0})->Args({2, 0})->Args({5, 0})->Args({1, 1})->Args({2, 1})->Args({5, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// One head's get + set on the calling thread, every head of the cache in turn: the work of
// one worker without the threads' start and join. Argument 2: the widest vectors the head
// writer may use (512, 256 or 128 bits), where the processor has them. BM_HeadGetSetInterleaved:
// the same with the keys' halves interleaved.
void headGetSet(benchmark::State& state, bool interleave) {
  const bool quantized = state.range(0) != 0;
  dunmar::cpukv::detail::limitBlockBits(static_cast<unsigned>(state.range(1)));
  constexpr uint32_t kPositions = 512;
  auto dialog = setup().dialog(kPositions, quantized, true);
  dunmar::Engine& primary = *dunmar::DialogTestAccess::engines(*dialog).at("primary");
  dunmar::Engine& secondary = *dunmar::DialogTestAccess::engines(*dialog).at("secondary");
  static_cast<KvEngine&>(secondary).interleave = interleave;
  dunmar::CacheFileSpec spec{};
  primary.getCacheSpec(spec);
  std::vector<uint8_t> buffer(2ull * kDim * kPositions);
  double scales[2];
  for (auto _ : state) {
    for (uint32_t l = 0; l < kLayers; ++l)
      for (uint32_t h = 0; h < kHeads; ++h)
        if (!primary.getKVHead(spec, l, h, buffer.data(), scales) ||
            !secondary.setKVHead(spec, l, h, buffer.data(), scales))
          state.SkipWithError("head not moved");
  }
  state.counters["ns/head"] = benchmark::Counter(static_cast<double>(kLayers) * kHeads * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  dunmar::cpukv::detail::limitBlockBits(512);
}

void BM_HeadGetSet(benchmark::State& state) { headGetSet(state, false); }
BENCHMARK(BM_HeadGetSet)->ArgsProduct({{0, 1}, {512, 256, 128}})->Unit(benchmark::kMillisecond);

void BM_HeadGetSetInterleaved(benchmark::State& state) { headGetSet(state, true); }
BENCHMARK(BM_HeadGetSetInterleaved)->ArgsProduct({{0, 1}, {512}})->Unit(benchmark::kMillisecond);

// The bound of one head: a memcpy of its 2 x D x T bytes, into one buffer (hot in the cache)
// (argument 0) or, as the move does, into every head's own place of a whole cache of such
// heads (1: the 8-bit cache's size; 2: four times that, the float cache's size, which stays
// in main memory). "ns/head" is processor time, "wall ns/head" the wall time, to set beside
// the memory route's.
void BM_MemcpyHead(benchmark::State& state) {
  const auto spread = static_cast<size_t>(state.range(0));
  const size_t headBytes = 2ull * kDim * 512;
  const size_t heads = spread == 0 ? 1 : static_cast<size_t>(kLayers) * kHeads * (spread == 2 ? 4 : 1);
  std::vector<uint8_t> src(headBytes, 3), dst(headBytes * heads);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t h = 0; h < heads; ++h) std::memcpy(dst.data() + h * headBytes, src.data(), headBytes);
    benchmark::ClobberMemory();
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double moved = static_cast<double>(heads) * static_cast<double>(state.iterations());
  state.counters["ns/head"] = benchmark::Counter(moved, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["wall ns/head"] = ns / moved;
}
BENCHMARK(BM_MemcpyHead)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
