// The host cost of one "spec-dec" iteration beyond the engines, at a vocabulary of 151,936 and
// draft-len 3: verifying three drafted tokens by rejection sampling (every draft accepted, and
// the first one rejected), against one full-row softmax per verified position; and the copy of
// the target's penalty state (window 64) into the draft sampler that precedes each drafted
// token. Allocations per iteration are reported beside. The penalties keep a window of 64 but
// change no value, so that the accepted drafts stay accepted from one run to the next.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "AllocationCounter.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/spec-dec/SpecDecDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/CountingNew.hpp"
#include "support/DialogFixtures.hpp"
#include "support/ResourceManager.hpp"

namespace {

using nlohmann::json;

constexpr uint64_t kVocab = 151936;
constexpr size_t kDraftLen = 3;

// Only its presence matters: the iterations measured here never call an engine.
class IdleEngine : public dunmar::Engine {
 public:
  IdleEngine(dunmar::Context& ctx, const json& config) : Engine(ctx, "bench-idle", config) {
    m_features = OUTPUT_LOGITS;
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 1; }
};

struct Setup {
  Setup() {
    dir = std::filesystem::temp_directory_path() / ("tevra-spd-step-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "tokenizer.json") << tevra::test::perCharTokenizerJson();
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json{{"path", {{"models", dir.string()}}}});
    dunmar::detail::registerTestEngine(
        "bench-idle", [](dunmar::Context& ctx, const json& config) -> std::shared_ptr<dunmar::Engine> {
          return std::make_shared<IdleEngine>(ctx, config);
        });
    const json sampler = {{"type", "basic"}, {"temp", 0.8}, {"top-p", 1.0}, {"seed", 7},
                          {"token-penalty", {{"penalize-last-n", 64}}}};
    json config = {{"type", "spec-dec"},
                   {"context", {{"size", 4096}, {"n-vocab", kVocab}}},
                   {"tokenizer", "tokenizer.json"},
                   {"draft-len", kDraftLen},
                   {"engine", json::array({{{"type", "bench-idle"}, {"role", "primary"}},
                                           {{"type", "bench-idle"}, {"role", "secondary"}}})},
                   {"sampler", json::array({sampler, sampler})}};
    config["sampler"][0]["role"] = "primary";
    config["sampler"][1]["role"] = "secondary";
    dialog = dunmar::Dialog::create(env, "spd", config);
    spd = &dynamic_cast<dunmar::SpecDecDialog&>(*dialog);

    // Target rows: logits of a peaked distribution; draft rows: the target's probabilities,
    // so every draft is accepted with probability one when tested against its own row.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    targetLogits.resize(kVocab * (kDraftLen + 1));
    for (float& v : targetLogits) v = noise(rng);
    target.data = targetLogits.data();
    target.type = dunmar::Tensor::FLOAT_32;
    target.count = targetLogits.size();
    target.dims = {1, static_cast<uint32_t>(kDraftLen + 1), static_cast<uint32_t>(kVocab)};
    target.borrowed = true;
    draftProbs.resize(kVocab * kDraftLen);
    for (size_t i = 0; i < kDraftLen; ++i) softmax(&targetLogits[i * kVocab], &draftProbs[i * kVocab], 0.8f);
    for (size_t i = 0; i < kDraftLen; ++i) {
      drafted[i] = static_cast<int32_t>(std::max_element(&draftProbs[i * kVocab], &draftProbs[(i + 1) * kVocab]) -
                                        &draftProbs[i * kVocab]);
    }
    // A history of 64 tokens in both samplers, as after a few iterations.
    for (int32_t t = 0; t < 64; ++t) {
      spd->targetSampler->updateTokenHistory(t * 997 % static_cast<int32_t>(kVocab), 0);
      spd->draftSampler->updateTokenHistory(t * 991 % static_cast<int32_t>(kVocab), 0);
    }
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Probabilities of one row at a temperature, in the sampler's order of operations.
  static void softmax(const float* logits, float* out, float temp) {
    const float top = *std::max_element(logits, logits + kVocab);
    float sum = 0.0f;
    for (uint64_t i = 0; i < kVocab; ++i) {
      out[i] = std::exp((logits[i] - top) / temp);
      sum += out[i];
    }
    for (uint64_t i = 0; i < kVocab; ++i) out[i] /= sum;
  }

  std::filesystem::path dir;
  std::shared_ptr<dunmar::Env> env;
  std::unique_ptr<dunmar::Dialog> dialog;
  dunmar::SpecDecDialog* spd = nullptr;
  std::vector<float> targetLogits;
  dunmar::Tensor target;
  std::vector<float> draftProbs;
  int32_t drafted[kDraftLen] = {};
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// The verification of one iteration; `rejectFirst` replaces the first draft by a token the
// target gives almost no mass, so the first test fails and the residual is drawn from.
void verify(benchmark::State& state, bool rejectFirst) {
  Setup& s = setup();
  int32_t drafted[kDraftLen];
  std::copy(s.drafted, s.drafted + kDraftLen, drafted);
  if (rejectFirst) {
    drafted[0] = static_cast<int32_t>(std::min_element(s.targetLogits.begin(), s.targetLogits.begin() + kVocab) -
                                      s.targetLogits.begin());
    // The draft claimed it with certainty.
    std::fill(s.draftProbs.begin(), s.draftProbs.begin() + kVocab, 0.0f);
    s.draftProbs[static_cast<size_t>(drafted[0])] = 1.0f;
  }
  size_t emitted = 0;
  const std::function<bool(int32_t)> emit = [&emitted](int32_t) {
    ++emitted;
    return true;
  };
  bool sampled = true;
  // Warm the reused buffers.
  s.spd->rejectionSampling(drafted, kDraftLen, s.target, s.draftProbs.data(), s.draftProbs.size(), emit, sampled);
  uint64_t total = 0;
  {
    tevra::bench::AllocationCounter allocations(state);
    for (auto _ : state) {
      emitted = 0;
      s.spd->rejectionSampling(drafted, kDraftLen, s.target, s.draftProbs.data(), s.draftProbs.size(), emit,
                               sampled);
      total += emitted;
    }
  }
  state.counters["emitted"] = benchmark::Counter(static_cast<double>(total) / static_cast<double>(state.iterations()));
  if (rejectFirst) {
    for (size_t i = 0; i < kDraftLen; ++i) {
      Setup::softmax(&s.targetLogits[i * kVocab], &s.draftProbs[i * kVocab], 0.8f);
    }
  }
}

void BM_RejectionSamplingAllAccepted(benchmark::State& state) { verify(state, false); }
BENCHMARK(BM_RejectionSamplingAllAccepted)->Unit(benchmark::kMicrosecond);

void BM_RejectionSamplingFirstRejected(benchmark::State& state) { verify(state, true); }
BENCHMARK(BM_RejectionSamplingFirstRejected)->Unit(benchmark::kMicrosecond);

// The bound: one full-row softmax (max, exp, sum, divide) per verified position.
void BM_SoftmaxPerPosition(benchmark::State& state) {
  Setup& s = setup();
  const auto positions = static_cast<size_t>(state.range(0));
  std::vector<float> out(kVocab);
  for (auto _ : state) {
    for (size_t i = 0; i < positions; ++i) {
      Setup::softmax(&s.targetLogits[i * kVocab], out.data(), 0.8f);
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SoftmaxPerPosition)->Arg(1)->Arg(kDraftLen + 1)->Unit(benchmark::kMicrosecond);

// The draft sampler takes the target's penalty state before each drafted token. The target's
// window moves by one token per iteration, as each emitted token moves it; with `copy` 0 only
// the move is timed, so the copy's cost is the difference. Allocations of the move and of the
// copy are reported apart.
void BM_PenaltyStateCopy(benchmark::State& state) {
  Setup& s = setup();
  const bool copy = state.range(0) != 0;
  dunmar::Sampler& target = *s.spd->targetSampler;
  dunmar::Sampler& draft = *s.spd->draftSampler;
  draft.penalty = target.penalty;
  int32_t next = 64;
  uint64_t copyAllocations = 0;
  uint64_t windowAllocations = 0;
  for (auto _ : state) {
    const uint64_t before = tevra::test::allocationsSoFar();
    target.updateTokenHistory(next * 997 % static_cast<int32_t>(kVocab), 0);
    ++next;
    const uint64_t moved = tevra::test::allocationsSoFar();
    windowAllocations += moved - before;
    if (copy) draft.penalty = target.penalty;
    benchmark::DoNotOptimize(&draft.penalty);
    copyAllocations += tevra::test::allocationsSoFar() - moved;
  }
  const auto perIteration = [&](uint64_t n) {
    return benchmark::Counter(static_cast<double>(n) / static_cast<double>(state.iterations()));
  };
  state.counters["copy allocs/iter"] = perIteration(copyAllocations);
  state.counters["window allocs/iter"] = perIteration(windowAllocations);
}
BENCHMARK(BM_PenaltyStateCopy)->ArgName("copy")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
