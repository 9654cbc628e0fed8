// One decode step of the CPU engine at context 2048 with the backend's no-op execution: the
// engine's own cost of process (tokens, logits tensor) and updateKV, and the heap
// allocations per step (those of the backend stand-in's call log included); a float16 logits
// row of 152,064 values widened, against a memcpy of its floats.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <dlfcn.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "support/ResourceManager.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/engines/CpuEngine.hpp"
#include "dunmar/models/QnnCpuModel.hpp"
#include "dunmar/common/Env.hpp"
#include "support/CountingNew.hpp"
#include "support/GgufLlama.hpp"

namespace {

using nlohmann::json;

// Used both as the context size given to the engine and as the point where BM_CpuTokenStep
// rewinds, so the two cannot drift apart.
constexpr uint32_t kCtx = 2048;

std::string outputPath(const char* name) { return std::string(TEVRA_OUTPUT_DIR) + "/" + name; }

// The engine is built on a reference to *ctx, so ctx is declared before it and outlives it on
// destruction. The constructor's order matters too: the model file exists before the engine opens
// it, and the backend is looked up only after the engine has been built.
struct Setup {
  std::string model =
      (std::filesystem::temp_directory_path() / ("tevra-cpu-bench-" + std::to_string(::getpid()) + ".gguf")).string();
  std::shared_ptr<dunmar::Env> env;
  std::shared_ptr<dunmar::Context> ctx;
  std::unique_ptr<dunmar::CpuEngine> engine;
  // An extra handle on the backend library, null if the library was not loaded; the destructor
  // closes it.
  void* backend = nullptr;

  Setup() {
    const json decoder = {{"kind", "decoder"}, {"layers", 2}, {"hidden", 64}, {"heads", 4}, {"kv_heads", 2},
                          {"ffn", 96}, {"vocab", 258}, {"ar", {1}}, {"cl", {64}}, {"seed", 11}};
    tevra::test::llamaGguf(decoder).write(model);
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json());
    // The vocabulary of 258 repeats the one in the decoder description above; change both
    // together.
    ctx = dunmar::Context::create(env, "bench", json{{"size", kCtx}, {"n-vocab", 258}});
    const json config = {{"model-bin-path", model},
                         {"model", outputPath("libQnnGenAiTransformerModel.so")},
                         {"backend-lib", outputPath("libQnnGenAiTransformer.so")}};
    engine = std::make_unique<dunmar::CpuEngine>(*ctx, config);
    // RTLD_NOLOAD yields a handle only for a library already in the process. Done before the
    // engine's construction, this could return null, and the no-op setting would be skipped.
    backend = dlopen(outputPath("libQnnGenAiTransformer.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto setExecution = backend ? reinterpret_cast<int (*)(const char*)>(dlsym(backend, "TvSimCpu_setExecution")) : nullptr;
    if (setExecution) setExecution(R"({"no_op": true})");
  }
  ~Setup() {
    // Released by hand so that the engine is gone before the backend handle is closed and the
    // model file deleted.
    engine.reset();
    if (backend) dlclose(backend);
    std::filesystem::remove(model);
  }
};

void BM_CpuTokenStep(benchmark::State& state) {
  // Static, because the benchmark library may call this function several times while it settles
  // the iteration count; the model is written and loaded only once.
  static Setup s;
  dunmar::Tensor logits;
  const std::vector<int32_t> token{7};
  size_t past = 0;
  uint64_t processAllocations = 0, updateAllocations = 0, steps = 0;
  for (auto _ : state) {
    // The context is full after 2048 steps, so the next one first rewinds to position 0. That
    // extra updateKV falls within the timing but outside the allocation counts.
    if (past == kCtx) {
      s.engine->updateKV(0);
      past = 0;
    }
    // Three readings of one running counter split the step: 100, 103 and 104 would mean 3
    // allocations in process and 1 in updateKV.
    const uint64_t before = tevra::test::allocationsSoFar();
    benchmark::DoNotOptimize(s.engine->process(token, logits, false));
    const uint64_t between = tevra::test::allocationsSoFar();
    // Passes the new total of positions, not an increment: 1 after the first token, 2 after the
    // second.
    s.engine->updateKV(++past);
    processAllocations += between - before;
    updateAllocations += tevra::test::allocationsSoFar() - between;
    ++steps;
  }
  // Avoids a division by zero when no step ran.
  const double n = static_cast<double>(steps ? steps : 1);
  // process includes the backend stand-in's call-log records.
  state.counters["process allocs"] = static_cast<double>(processAllocations) / n;
  state.counters["updateKV allocs"] = static_cast<double>(updateAllocations) / n;
}
BENCHMARK(BM_CpuTokenStep);

// Float16 logits at a vocabulary of 152,064: one row widened by the tensor form of the logits
// (after a real run filled the output), against a memcpy of the row's floats.
constexpr uint32_t kWideVocab = 152064;

// Unlike Setup, this one must act on the model library before the engine exists, since the
// half-logits switch is on only while the engine is constructed.
struct HalfSetup {
  std::string model =
      (std::filesystem::temp_directory_path() / ("tevra-cpu-half-bench-" + std::to_string(::getpid()) + ".gguf")).string();
  std::shared_ptr<dunmar::Env> env;
  std::shared_ptr<dunmar::Context> ctx;
  std::unique_ptr<dunmar::CpuEngine> engine;

  HalfSetup() {
    const json decoder = {{"kind", "decoder"}, {"layers", 1}, {"hidden", 64}, {"heads", 4}, {"kv_heads", 2},
                          {"ffn", 96}, {"vocab", kWideVocab}, {"ar", {1}}, {"cl", {64}}, {"seed", 11}};
    tevra::test::LlamaGgufOptions options;
    options.tied = true;
    tevra::test::llamaGguf(decoder, options).write(model);
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json());
    ctx = dunmar::Context::create(env, "bench", json{{"size", 64}, {"n-vocab", kWideVocab}});
    const json config = {{"model-bin-path", model},
                         {"model", outputPath("libQnnGenAiTransformerModel.so")},
                         {"backend-lib", outputPath("libQnnGenAiTransformer.so")}};
    // Opened under the same path as the "model" entry of the configuration, so loading that path
    // again yields the same library instance and its switch.
    void* library = dlopen(outputPath("libQnnGenAiTransformerModel.so").c_str(), RTLD_NOW);
    auto setHalf = library ? reinterpret_cast<void (*)(int)>(dlsym(library, "TvSimGenAiModel_setHalfLogits")) : nullptr;
    if (setHalf) setHalf(1);
    engine = std::make_unique<dunmar::CpuEngine>(*ctx, config);
    // Switched back so that models created later in this process are not affected.
    if (setHalf) setHalf(0);
    if (library) dlclose(library);
    dunmar::Tensor logits;
    // One step with a real execution, so that BM_HalfLogitsRow finds logits to convert and times
    // only the conversion.
    engine->process(std::vector<int32_t>{7}, logits, false);
  }
  ~HalfSetup() {
    engine.reset();
    std::filesystem::remove(model);
  }
};

void BM_HalfLogitsRow(benchmark::State& state) {
  static HalfSetup s;
  dunmar::Tensor logits;
  for (auto _ : state) benchmark::DoNotOptimize(s.engine->getModel()->getDequantLogits(logits, false));
  // Tested once after the loop to keep it out of the timing; a row of another length turns the
  // benchmark into an error instead of a misleading figure.
  if (logits.count != kWideVocab) state.SkipWithError("no float16 row");
  // Counts the floats produced, 152,064 * 4 = 608,256 bytes a row, not the half-size input, to
  // match BM_MemcpyLogitsRow.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kWideVocab * sizeof(float)));
}
BENCHMARK(BM_HalfLogitsRow)->Unit(benchmark::kMicrosecond);

void BM_MemcpyLogitsRow(benchmark::State& state) {
  // Both vectors are filled on construction, so their pages are already touched when timing
  // starts.
  std::vector<float> src(kWideVocab, 1.5f), dst(kWideVocab);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kWideVocab * sizeof(float)));
}
BENCHMARK(BM_MemcpyLogitsRow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
