// Host work of the "qnn-gpu" engine over graphs that cost nothing (no program: the GPU
// stand-in's execution does no work), in zero-copy buffers whose cache sync is a call that
// does nothing (the device's cost is not the host's): the half logits read back as floats
// against a memcpy of the floats; one decode step's allocations; a query-64 step with its
// half mask over a 4096 context against a memset of the mask's bytes; the reset of a
// 2 x 28 x 8 x 128 x 4096-half cache against a memset of its bytes; saving and loading that
// cache's file against a plain write and read of as many bytes; and the switch between two
// engine states of a shared engine.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AllocationCounter.hpp"
#include "SimFixtures.hpp"
#include "SimTensorJson.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/engines/GpuEngine.hpp"
#include "dunmar/models/HalfMask.hpp"
#include "dunmar/qnn/DmaSystem.hpp"
#include "support/CountingNew.hpp"
#include "support/ResourceManager.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tevra::bench::simTensor;

struct Shape {
  uint32_t layers = 1, heads = 1, headDim = 8, context = 128, vocab = 16;
  std::vector<uint32_t> queries{1};
  bool shared = false;
};

// GPU decoder graphs of the shape without a program: ids, position ids, a half mask, the
// half KV cache (outputs sharing the inputs' buffers) and every row's half logits.
json noCostGraphs(const Shape& s) {
  json graphs = json::array();
  for (uint32_t q : s.queries) {
    json inputs = json::array({simTensor("input_ids", "int32", {1, 1, 1, q}, 1.0, 0),
                               simTensor("position_ids", "int32", {1, q}, 1.0, 0),
                               simTensor("attention_mask", "float16", {1, 1, q, s.context}, 1.0, 0)});
    json outputs = json::array();
    for (uint32_t l = 0; l < s.layers; ++l) {
      const std::string n = std::to_string(l);
      for (bool out : {false, true}) {
        const char* end = out ? "_out" : "_in";
        json& list = out ? outputs : inputs;
        list.push_back(simTensor("past_key_" + n + end, "float16", {1, s.heads, s.headDim, s.context}, 1.0, 0, out));
        list.push_back(simTensor("past_value_" + n + end, "float16", {1, s.heads, s.context, s.headDim}, 1.0, 0, out));
      }
    }
    outputs.push_back(simTensor("logits", "float16", {1, 1, q, s.vocab}, 1.0, 0, true));
    graphs.push_back({{"name", "gpu_ar" + std::to_string(q) + "_cl" + std::to_string(s.context)},
                      {"inputs", inputs},
                      {"outputs", outputs}});
  }
  return graphs;
}

bool heapNodeOnly(const char* path) { return std::strcmp(path, "/dev/dma_heap") == 0; }
int syncDoesNothing(int, uint64_t) { return 0; }

// The engine over the shape's graphs in a directory of its own; the error is empty when it
// loaded.
struct Rig {
  explicit Rig(const Shape& s)
      : dir(fs::temp_directory_path() / ("gpu_model_bench_" + std::to_string(::getpid()))) {
    for (const char* lib : {"libQnnGpu.so", "libdmabufheap.so"}) {
      if (dlopen((std::string(TEVRA_OUTPUT_DIR) + "/" + lib).c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        error = dlerror();
        return;
      }
    }
    dunmar::detail::setDmaSystemForTest(&heapNodeOnly, &syncDoesNothing);
    fs::create_directories(dir);
    tevra::sim::fixtures::writeBytes(dir / "model.bin",
                                     tevra::sim::fixtures::makeContextBinary({{"graphs", noCostGraphs(s)}}));
    context = dunmar::Context::create(env, "bench", {{"size", s.context}, {"n-vocab", s.vocab}, {"eos-token", 0}});
    try {
      engine = std::make_unique<dunmar::GpuEngine>(*context, json{{"type", "qnn-gpu"},
                                                                  {"model-basedir", dir.string()},
                                                                  {"model-list", {"model.bin"}},
                                                                  {"shared-engine", s.shared}});
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  ~Rig() {
    engine.reset();
    dunmar::detail::setDmaSystemForTest(nullptr, nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool loaded(benchmark::State& state) const {
    if (!error.empty()) state.SkipWithError(error.c_str());
    return error.empty();
  }
  void failIfFailed(benchmark::State& state) const {
    if (engine->failed()) state.SkipWithError(engine->m_lastError.c_str());
  }

  fs::path dir;
  std::shared_ptr<dunmar::Env> env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  std::shared_ptr<dunmar::Context> context;
  std::unique_ptr<dunmar::GpuEngine> engine;
  std::string error;
};

std::vector<int32_t> tokens(uint32_t n) {
  std::vector<int32_t> t(n);
  for (uint32_t i = 0; i < n; ++i) t[i] = static_cast<int32_t>(i % 7);
  return t;
}

// ---- logits -------------------------------------------------------------------------------

// One step of `rows` tokens on the query-`rows` graph, every row's logits kept when rows > 1:
// the half logits become floats. Args: vocabulary, rows; vocabulary 16 is the step's cost
// without logits to speak of (inputs, the stand-in's execution with its call log).
void BM_GpuStepLogits(benchmark::State& state) {
  Shape s;
  s.vocab = static_cast<uint32_t>(state.range(0));
  const auto rows = static_cast<uint32_t>(state.range(1));
  s.queries = {rows};
  Rig rig(s);
  if (!rig.loaded(state)) return;
  const std::vector<int32_t> run = tokens(rows);
  std::vector<float> logits;
  logits.reserve(size_t{rows} * s.vocab);
  // One step first: the output's and the buffers' pages resident, as a used engine's are.
  rig.engine->process(run, logits, rows > 1);
  rig.engine->updateKV(0);
  for (auto _ : state) {
    logits.clear();
    benchmark::DoNotOptimize(rig.engine->process(run, logits, rows > 1));
    rig.engine->updateKV(0);
  }
  rig.failIfFailed(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows * s.vocab * sizeof(float)));
}
BENCHMARK(BM_GpuStepLogits)->Args({16, 1})->Args({32000, 1})->Args({152064, 1})->Args({152064, 64});

void BM_MemcpyLogitFloats(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0) * state.range(1));
  std::vector<float> src(n, 1.0f), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * sizeof(float)));
}
BENCHMARK(BM_MemcpyLogitFloats)->Args({32000, 1})->Args({152064, 1})->Args({152064, 64});

// The conversion the logits read makes, alone: halves of the given vocabulary and rows to
// floats.
void BM_HalfLogitsToFloats(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0) * state.range(1));
  std::vector<uint16_t> src(n, 0x3C00);
  std::vector<float> dst(n);
  for (auto _ : state) {
    dunmar::fp16ToFp32(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * sizeof(float)));
}
BENCHMARK(BM_HalfLogitsToFloats)->Args({32000, 1})->Args({152064, 1})->Args({152064, 64});

// ---- inputs -------------------------------------------------------------------------------

// Decode steps through the engine (one process and one updateKV) on query-1 and query-64
// graphs of a 4096 context, positions cycling: "allocs/iter" counts the step's allocations,
// the stand-in's included (its call log and log handles allocate on every execution; the
// library's share is none).
void BM_GpuDecodeStep(benchmark::State& state) {
  Shape s;
  s.layers = 2;
  s.heads = 2;
  s.headDim = 16;
  s.context = 4096;
  s.vocab = 32000;
  s.queries = {1, 64};
  Rig rig(s);
  if (!rig.loaded(state)) return;
  std::vector<int32_t> token{1};
  std::vector<float> logits;
  size_t past = 0;
  const auto step = [&] {
    rig.engine->process(token, logits, false);
    if (++past + 1 >= s.context) past = 0;
    rig.engine->updateKV(past);
  };
  for (int i = 0; i < 64; ++i) step();  // warm
  {
    tevra::bench::AllocationCounter count(state);
    for (auto _ : state) step();
  }
  rig.failIfFailed(state);
}
BENCHMARK(BM_GpuDecodeStep)->Unit(benchmark::kMicrosecond);

// A query-64 step from position 0 over a 4096 context: ids, positions, the 64 x 4096 half
// mask, the no-cost execution and one row of 16 logits. Bytes: the mask's.
void BM_GpuQuery64Step(benchmark::State& state) {
  Shape s;
  s.context = 4096;
  s.queries = {64};
  Rig rig(s);
  if (!rig.loaded(state)) return;
  const std::vector<int32_t> run = tokens(64);
  std::vector<float> logits;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.engine->process(run, logits, false));
    rig.engine->updateKV(0);
  }
  rig.failIfFailed(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * 4096 * 2));
}
BENCHMARK(BM_GpuQuery64Step)->Unit(benchmark::kMicrosecond);

// The step's mask writer alone: 64 rows of a 4096 context from position 0.
void BM_HalfMaskRows(benchmark::State& state) {
  std::vector<uint16_t> mask(64 * 4096);
  for (auto _ : state) {
    dunmar::detail::writeHalfMaskRows(mask.data(), 64, 4096, 0);
    benchmark::DoNotOptimize(mask.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mask.size() * 2));
}
BENCHMARK(BM_HalfMaskRows)->Unit(benchmark::kMicrosecond);

// memset of bytes in a buffer of their size. Arg: bytes.
void BM_MemsetBytes(benchmark::State& state) {
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::memset(buffer.data(), 0, buffer.size());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_MemsetBytes)->Arg(64 * 4096 * 2)->Unit(benchmark::kMicrosecond);

// ---- the large cache ----------------------------------------------------------------------

// 28 layers of 8 KV heads of 128, 4096 positions: 2 x 28 x 8 x 128 x 4096 halves (470 MB).
Shape largeCache() {
  Shape s;
  s.layers = 28;
  s.heads = 8;
  s.headDim = 128;
  s.context = 4096;
  s.queries = {1, 64};
  return s;
}
constexpr int64_t kLargeCacheBytes = int64_t{2} * 28 * 8 * 128 * 4096 * 2;

void BM_GpuReset(benchmark::State& state) {
  Rig rig(largeCache());
  if (!rig.loaded(state)) return;
  rig.engine->reset();  // the buffers' pages resident before the timing, as a used cache's are
  for (auto _ : state) rig.engine->reset();
  state.SetBytesProcessed(state.iterations() * kLargeCacheBytes);
}
BENCHMARK(BM_GpuReset)->Unit(benchmark::kMillisecond)->Iterations(8);

BENCHMARK(BM_MemsetBytes)->Arg(kLargeCacheBytes)->Unit(benchmark::kMillisecond)->Iterations(8);

// Memory of the zero-copy buffers' kind: a shared mapping of a memory file, as the dma-buf heap
// stand-in hands out, its pages resident.
struct SharedMapping {
  explicit SharedMapping(size_t size) : bytes(size), fd(memfd_create("gpu_model_bench", 0)) {
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0)
      data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data != MAP_FAILED) std::memset(data, 1, bytes);
  }
  ~SharedMapping() {
    if (data != MAP_FAILED) munmap(data, bytes);
    if (fd >= 0) close(fd);
  }
  size_t bytes;
  int fd;
  void* data = MAP_FAILED;
};

// Page faults over its own lifetime, reported as "faults/iter": touches of pages that are not
// mapped, whose cost a copy's bandwidth does not show.
class FaultCounter {
 public:
  explicit FaultCounter(benchmark::State& state) : m_state(state), m_start(minorFaults()) {}
  ~FaultCounter() {
    const double n = static_cast<double>(minorFaults() - m_start);
    m_state.counters["faults/iter"] = benchmark::Counter(n / static_cast<double>(m_state.iterations()));
  }
  FaultCounter(const FaultCounter&) = delete;
  FaultCounter& operator=(const FaultCounter&) = delete;

 private:
  static long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  }
  benchmark::State& m_state;
  long m_start;
};

// memset of as many bytes in memory of that kind.
void BM_MemsetSharedMapping(benchmark::State& state) {
  SharedMapping memory(static_cast<size_t>(state.range(0)));
  if (memory.data == MAP_FAILED) {
    state.SkipWithError("no shared mapping");
    return;
  }
  for (auto _ : state) {
    std::memset(memory.data, 0, memory.bytes);
    benchmark::DoNotOptimize(memory.data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * memory.bytes));
}
BENCHMARK(BM_MemsetSharedMapping)->Arg(kLargeCacheBytes)->Unit(benchmark::kMillisecond)->Iterations(8);

// The whole context filled (64 query-64 steps), then the cache saved to, or loaded from, its
// file in the rig's directory (16 header bytes and the 470 MB of rows).
template <bool Save>
void kvFile(benchmark::State& state) {
  Rig rig(largeCache());
  if (!rig.loaded(state)) return;
  const std::vector<int32_t> run = tokens(64);
  std::vector<float> logits;
  for (int i = 0; i < 64; ++i) rig.engine->process(run, logits, false);
  // Saved and loaded once first: the file in the page cache, the buffers' pages and the
  // staging rows resident.
  if (!rig.engine->save(rig.dir.string()) || rig.engine->restore(rig.dir.string(), false) != 4096) {
    state.SkipWithError("save or load failed");
    return;
  }
  FaultCounter faults(state);
  for (auto _ : state) {
    if constexpr (Save) {
      benchmark::DoNotOptimize(rig.engine->save(rig.dir.string()));
    } else {
      benchmark::DoNotOptimize(rig.engine->restore(rig.dir.string(), false));
    }
  }
  rig.failIfFailed(state);
  if (rig.engine->getModel()->nPast() != 4096) state.SkipWithError("the cache was not full");
  state.SetBytesProcessed(state.iterations() * kLargeCacheBytes);
}
void BM_GpuSaveKV(benchmark::State& state) { kvFile<true>(state); }
void BM_GpuLoadKV(benchmark::State& state) { kvFile<false>(state); }
BENCHMARK(BM_GpuSaveKV)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_GpuLoadKV)->Unit(benchmark::kMillisecond)->Iterations(4);

// The file bandwidth: as many bytes written by one stream write, or read by one stream read,
// from or into memory of the buffers' kind.
template <bool Write>
void plainFile(benchmark::State& state) {
  const fs::path path = fs::temp_directory_path() / ("gpu_model_bench_plain_" + std::to_string(::getpid()));
  SharedMapping memory(static_cast<size_t>(kLargeCacheBytes));
  if (memory.data == MAP_FAILED) {
    state.SkipWithError("no shared mapping");
    return;
  }
  char* bytes = static_cast<char*>(memory.data);
  std::ofstream(path, std::ios::binary).write(bytes, kLargeCacheBytes);
  FaultCounter faults(state);
  for (auto _ : state) {
    if constexpr (Write) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes, kLargeCacheBytes);
      out.flush();
    } else {
      std::ifstream in(path, std::ios::binary);
      in.read(bytes, kLargeCacheBytes);
    }
    benchmark::DoNotOptimize(bytes);
  }
  std::error_code ec;
  fs::remove(path, ec);
  state.SetBytesProcessed(state.iterations() * kLargeCacheBytes);
}
void BM_PlainFileWrite(benchmark::State& state) { plainFile<true>(state); }
void BM_PlainFileRead(benchmark::State& state) { plainFile<false>(state); }
BENCHMARK(BM_PlainFileWrite)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_PlainFileRead)->Unit(benchmark::kMillisecond)->Iterations(4);

// ---- engine states ------------------------------------------------------------------------

// Two dialogs' states on one shared engine of two graphs of 60 tensors each (14 layers):
// each iteration applies the other state.
void BM_GpuStateSwitch(benchmark::State& state) {
  Shape s;
  s.layers = 14;
  s.context = 64;
  s.queries = {1, 8};
  s.shared = true;
  Rig rig(s);
  if (!rig.loaded(state)) return;
  std::shared_ptr<dunmar::EngineState> states[2] = {std::make_shared<dunmar::EngineState>(rig.env, nullptr),
                                                    std::make_shared<dunmar::EngineState>(rig.env, nullptr)};
  for (const auto& st : states) {
    if (!rig.engine->applyEngineState(st)) {
      state.SkipWithError("a state was not set up");
      return;
    }
  }
  size_t next = 0;
  bool applied = true;
  {
    tevra::bench::AllocationCounter count(state);
    for (auto _ : state) {
      applied = rig.engine->applyEngineState(states[next]) && applied;
      next ^= 1;
    }
  }
  if (!applied) state.SkipWithError("a switch failed");
}
BENCHMARK(BM_GpuStateSwitch);

}  // namespace
BENCHMARK_MAIN();
