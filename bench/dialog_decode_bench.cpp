// Basic dialog generation: the decode loop's own cost per token beside the engine step and
// greedy sampling it drives, heap allocations per step, the same for the step-wise interface
// (one host call per token), a long prompt against its token checkpoint calls, and a text query
// with and without a logger that admits only errors.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialog/ResponseCallback.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/CountingNew.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/Logger.hpp"
#include "support/ResourceManager.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int32_t kToken = 'a' - 32;  // what every step's row points at

// Hands out one precomputed logits row, borrowed, for every step.
class RowEngine : public dunmar::Engine {
 public:
  // The row is zero except at kToken, so greedy sampling picks that token at every step and an
  // answer never depends on the vocabulary size. The context's vocabulary must exceed 65; the
  // smallest used here is 128.
  RowEngine(dunmar::Context& ctx, const json& config) : Engine(ctx, "bench-row", config) {
    m_features = OUTPUT_LOGITS;
    const uint64_t vocab = ctx.nVocab();
    u16 = config.value("logits", "f32") == "u16";
    if (u16) {
      rowU16.assign(vocab, 0);
      // With the scale 0.001 and offset 0 set in fill(), this raw value stands for 60.0.
      rowU16[kToken] = 60000;
    } else {
      rowF32.assign(vocab, 0.0f);
      rowF32[kToken] = 8.0f;
    }
    // Room for 65,536 entries, well above the 2048-token prompt and the 512-step answers, so
    // recording checkpoints doesn't add heap allocations to the counts.
    checkpoint.reserve(1 << 16);
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor& out, bool) override {
    fill(out);
    return 1;
  }
  // Lends the engine's own row without copying it. The pointer stays valid while the engine lives,
  // because the rows are sized in the constructor and not resized afterwards.
  void fill(dunmar::Tensor& out) {
    out.data = u16 ? static_cast<void*>(rowU16.data()) : static_cast<void*>(rowF32.data());
    out.type = u16 ? dunmar::Tensor::UFIXED_16 : dunmar::Tensor::FLOAT_32;
    out.scale = u16 ? 0.001 : 1.0;
    out.offset = 0;
    out.count = u16 ? rowU16.size() : rowF32.size();
    out.borrowed = true;
  }
  bool updateKV(size_t n) override {
    kv = n;
    return true;
  }
  // Entries at or after the new position are dropped first, so positions stay strictly increasing.
  // With 0, 1, 2, 3 recorded, a call for position 2 removes 3 and 2 and then adds the new 2.
  bool updateTokenCheckpoint(int32_t token, int32_t position) override {
    while (!checkpoint.empty() && checkpoint.back().second >= position) checkpoint.pop_back();
    checkpoint.emplace_back(token, position);
    return true;
  }
  // Clearing the vector keeps its reserved capacity, so the next answer records its tokens without
  // allocating.
  void reset() override {
    checkpoint.clear();
    kv = 0;
  }
  bool setPerformancePolicy(const dunmar::PerformanceProfile&) override { return true; }

  bool u16 = false;
  std::vector<float> rowF32;
  std::vector<uint16_t> rowU16;
  std::vector<std::pair<int32_t, int32_t>> checkpoint;
  size_t kv = 0;
};

// Holds only the directory and the resource manager. The engine type is registered here, before
// any dialog configuration names it.
struct Setup {
  Setup() {
    dir = std::filesystem::temp_directory_path() /
          ("tevra-decode-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "tokenizer.json") << tevra::test::perCharTokenizerJson();
    resources = std::make_shared<tevra::ResourceManager>();
    dunmar::detail::registerTestEngine(
        "bench-row", [](dunmar::Context& ctx, const json& config) -> std::shared_ptr<dunmar::Engine> {
          return std::make_shared<RowEngine>(ctx, config);
        });
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Each call makes a new environment over the same resources, so a logger added by one benchmark
  // doesn't reach the dialogs of another.
  std::shared_ptr<dunmar::Env> env() const {
    return dunmar::Env::create(resources, json{{"path", {{"models", dir.string()}}}});
  }
  // The context of 1,048,576 tokens is far larger than any prompt or answer here, so a full
  // context doesn't end a measurement. Temperature 0 gives greedy sampling.
  json config(uint64_t vocab, const char* logits) const {
    return {{"context", {{"size", 1 << 20}, {"n-vocab", vocab}, {"bos-token", -1}}},
            {"tokenizer", "tokenizer.json"},
            {"sampler", {{"temp", 0.0}}},
            {"engine", {{"type", "bench-row"}, {"logits", logits}}}};
  }
  std::filesystem::path dir;
  std::shared_ptr<tevra::ResourceManager> resources;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// `n` must not be zero. The division is done in double, so fractions survive: 1 ms over 512 steps
// gives 1953.125 ns.
double nsPer(Clock::duration d, size_t n) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
         static_cast<double>(n);
}

constexpr size_t kSteps = 512;

// One answer of kSteps decode steps per iteration through the token-kind holder; the engine
// step and greedy sampling are timed alone beforehand and taken off.
void BM_DecodeLoop(benchmark::State& state) {
  const uint64_t vocab = static_cast<uint64_t>(state.range(0));
  const char* logits = state.range(1) == 0 ? "f32" : "u16";
  auto dialog = dunmar::Dialog::create(setup().env(), "dialog0", setup().config(vocab, logits));
  // The cast is unchecked and relies on the configuration naming "bench-row" as its engine type.
  auto& engine = static_cast<RowEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  dunmar::Sampler& sampler = *dunmar::DialogTestAccess::samplers(*dialog).at("primary");

  dunmar::Tensor row;
  std::vector<int32_t> one{kToken};
  // Times the step alone with the one-token input a decode step uses. The mean is later subtracted
  // from the whole loop's time per token.
  const auto e0 = Clock::now();
  for (size_t i = 0; i < kSteps; ++i) benchmark::DoNotOptimize(engine.process(one, row, false));
  const double engineNs = nsPer(Clock::now() - e0, kSteps);
  engine.fill(row);
  const auto s0 = Clock::now();
  for (size_t i = 0; i < kSteps; ++i) benchmark::DoNotOptimize(sampler.process(row, 0));
  const double samplerNs = nsPer(Clock::now() - s0, kSteps);

  size_t pieces = 0;
  dunmar::ResponseCallback response =
      dunmar::ResponseCallback::tokens([&pieces](const int32_t*, uint32_t, dunmar::Sentence::Code) {
        // Returns true for the first 511 pieces and false on the 512th, which ends the answer at
        // exactly kSteps tokens.
        return ++pieces < kSteps;
      });
  std::vector<int32_t> tokens;
  tokens.reserve(8);
  uint64_t allocations = 0;
  Clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    dialog->reset();
    // Without this the count would carry over, and the next answer would stop at its first piece,
    // since 513 < 512 is false.
    pieces = 0;
    tokens.assign(1, kToken);
    state.ResumeTiming();
    // The allocation count and a separate clock are read right around the call, so the reset above
    // and the overhead of pausing the benchmark's timer stay out of both.
    const uint64_t before = tevra::test::allocationsSoFar();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(dialog->process(tokens, response));
    spent += Clock::now() - t0;
    allocations += tevra::test::allocationsSoFar() - before;
  }
  const double perToken = nsPer(spent, kSteps * state.iterations());
  state.counters["engine_ns"] = engineNs;
  state.counters["sampler_ns"] = samplerNs;
  // What remains after the two baselines. If a token takes 900 ns, the engine 20 and sampling 800,
  // the dialog's own share is 80 ns. Because it is a difference, noise in a large sampling time
  // weighs heavily on it.
  state.counters["dialog_ns"] = perToken - engineNs - samplerNs;
  state.counters["allocs/step"] =
      static_cast<double>(allocations) / static_cast<double>(kSteps * state.iterations());
}
// The 128-entry run keeps the vocabulary scan small, so the loop's own cost stands out. The larger
// vocabularies compare float rows with 16-bit rows at the same size.
BENCHMARK(BM_DecodeLoop)
    ->Args({128, 0})
    ->Args({32000, 0})
    ->Args({32000, 1})
    ->Args({152000, 0})
    ->Args({152000, 1})
    ->Unit(benchmark::kMicrosecond);

// The host's step loop: one prompt step, then kSteps - 1 decode steps, each fed the last
// token; engine step and sampling taken off as for the decode loop.
void BM_StepLoop(benchmark::State& state) {
  const uint64_t vocab = static_cast<uint64_t>(state.range(0));
  const char* logits = state.range(1) == 0 ? "f32" : "u16";
  auto dialog = dunmar::Dialog::create(setup().env(), "dialog0", setup().config(vocab, logits));
  auto& engine = static_cast<RowEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  dunmar::Sampler& sampler = *dunmar::DialogTestAccess::samplers(*dialog).at("primary");

  dunmar::Tensor row;
  std::vector<int32_t> one{kToken};
  const auto e0 = Clock::now();
  for (size_t i = 0; i < kSteps; ++i) benchmark::DoNotOptimize(engine.process(one, row, false));
  const double engineNs = nsPer(Clock::now() - e0, kSteps);
  engine.fill(row);
  const auto s0 = Clock::now();
  for (size_t i = 0; i < kSteps; ++i) benchmark::DoNotOptimize(sampler.process(row, 0));
  const double samplerNs = nsPer(Clock::now() - s0, kSteps);

  std::vector<int32_t> prompt, scratch, out, last;
  // Capacity is set aside before counting, so copying one token per step between these vectors
  // doesn't allocate.
  prompt.reserve(8);
  out.reserve(8);
  last.reserve(8);
  uint64_t allocations = 0;
  Clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    dialog->reset();
    prompt.assign(1, kToken);
    state.ResumeTiming();
    const uint64_t before = tevra::test::allocationsSoFar();
    const auto t0 = Clock::now();
    bool ok = dialog->processTokensStep(prompt, scratch, out);
    // Starts at 1 because the prompt step has already produced a token: 1 + 511 gives the kSteps
    // used in the averages. A failed step ends the loop.
    for (size_t i = 1; ok && i < kSteps; ++i) {
      // The output is copied first because the next call reads its input while writing `out`;
      // passing the same vector for both would alias them.
      last = out;
      ok = dialog->processNextStep(last, scratch, out);
    }
    benchmark::DoNotOptimize(ok);
    spent += Clock::now() - t0;
    allocations += tevra::test::allocationsSoFar() - before;
  }
  const double perToken = nsPer(spent, kSteps * state.iterations());
  state.counters["engine_ns"] = engineNs;
  state.counters["sampler_ns"] = samplerNs;
  state.counters["dialog_ns"] = perToken - engineNs - samplerNs;
  state.counters["allocs/step"] =
      static_cast<double>(allocations) / static_cast<double>(kSteps * state.iterations());
}
BENCHMARK(BM_StepLoop)
    ->Args({128, 0})
    ->Args({32000, 0})
    ->Args({32000, 1})
    ->Args({152000, 0})
    ->Args({152000, 1})
    ->Unit(benchmark::kMicrosecond);

constexpr size_t kPrompt = 2048;

// A 2048-token prompt answered by one token the callback refuses, against the 2048
// checkpoint calls the prompt makes.
void BM_LongPrompt(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  auto dialog = dunmar::Dialog::create(setup().env(), "dialog0", setup().config(1024, "f32"));
  auto& engine = static_cast<RowEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  dunmar::Sampler& sampler = *dunmar::DialogTestAccess::samplers(*dialog).at("primary");
  const std::vector<int32_t> prompt(length, kToken);

  // Through the engine base, as the dialog calls them.
  dunmar::Engine* base = &engine;
  // Hides where the pointer came from, so the compiler cannot resolve the calls below statically
  // and they keep the cost of virtual dispatch.
  benchmark::DoNotOptimize(base);
  const auto c0 = Clock::now();
  for (int r = 0; r < 20; ++r) {
    // Without the reset, the first call of the next round, at position 0, would pop all entries of
    // the previous one and add that work to the baseline.
    engine.reset();
    for (size_t j = 0; j < length; ++j) base->updateTokenCheckpoint(kToken, static_cast<int32_t>(j));
  }
  const double checkpointsNs = nsPer(Clock::now() - c0, 20);
  dunmar::Tensor row;
  engine.fill(row);
  const auto s0 = Clock::now();
  for (int r = 0; r < 20; ++r) benchmark::DoNotOptimize(sampler.process(row, 0));
  const double samplerNs = nsPer(Clock::now() - s0, 20);

  // Refusing the first token limits each query to the prompt and one sampled token, which is why
  // one sampler time is subtracted below.
  dunmar::ResponseCallback refuse = dunmar::ResponseCallback::tokens(
      [](const int32_t*, uint32_t, dunmar::Sentence::Code) { return false; });
  std::vector<int32_t> tokens;
  Clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    dialog->reset();
    // Restores the full prompt outside the timed part, so every query starts from the same input
    // whatever the last call did to the vector.
    tokens = prompt;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(dialog->process(tokens, refuse));
    spent += Clock::now() - t0;
  }
  const double total = nsPer(spent, state.iterations());
  state.counters["checkpoints_us"] = checkpointsNs / 1000.0;
  state.counters["dialog_side_us"] = (total - samplerNs) / 1000.0;
  // A value near 1 means the dialog adds little beyond the checkpoint calls. With a total of 5000
  // ns, sampling at 1000 and checkpoints at 3200, it is 4000 / 3200 = 1.25.
  state.counters["ratio"] = (total - samplerNs) / checkpointsNs;
}
// The one-token run shows the fixed cost of a query, which the 2048-token run spreads over its
// prompt.
BENCHMARK(BM_LongPrompt)->Arg(1)->Arg(kPrompt)->Unit(benchmark::kMicrosecond);

// A 4 KB text query (first token refused), with no logger or with one at level 1.
void BM_TextQuery4K(benchmark::State& state) {
  auto env = setup().env();
  std::shared_ptr<tevra::log::Logger> logger;
  if (state.range(0) != 0) {
    logger = std::make_shared<tevra::log::Logger>();
    // The callback discards what it receives, so the difference from the run without a logger is
    // the library's logging work and not output.
    logger->callback = [](TevraLog_Handle_t, const char*, TevraLog_Level_t, uint64_t, va_list) {};
    logger->level = 1;
    // The logger is added before the dialog is created, so it is already in place while the dialog
    // is built.
    env->addLogger(logger);
  }
  auto dialog = dunmar::Dialog::create(env, "dialog0", setup().config(1024, "f32"));
  std::string text;
  for (size_t i = 0; i < 4096; ++i) text.push_back(static_cast<char>('a' + i % 26));
  const dunmar::Dialog::TextCallback refuse = [](const std::string&, dunmar::Sentence::Code) {
    return false;
  };
  for (auto _ : state) {
    state.PauseTiming();
    // Every query starts from a reset dialog, so the conversation doesn't grow from one iteration
    // to the next.
    dialog->reset();
    state.ResumeTiming();
    benchmark::DoNotOptimize(dialog->query(text, dunmar::Sentence::COMPLETE, refuse));
  }
}
BENCHMARK(BM_TextQuery4K)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
