// Whole "eaglet" answers beside "basic" over the tests' scripted sequence model taking
// embeddings (support/EagletEngine.hpp): a target and a draft that predicts as the target
// does except at a set share of positions (0, 50 and 100 % differing). The engines' own cost
// per step is the same in both kinds, so the figures show what the trees save in target steps
// against what drafting and acceptance cost: tokens per second, and tokens per target step
// (the target's steps of the answer, its prompt's included).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ScriptedAnswers.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/EagletEngine.hpp"

namespace {

using nlohmann::json;

constexpr int kAnswer = 64;
constexpr size_t kRowBytes = 8;
const std::vector<int32_t> kPrompt{20, 21, 22, 23, 24, 25};

struct AnswerSetup {
  AnswerSetup() { tevra::test::registerEagletEngine(); }
  // `eaglet` false: the basic dialog over the same target. `differ`: the draft's share of
  // positions predicted otherwise.
  json config(bool eaglet, double differ) const {
    const json sequence = {{"seed", 21}, {"eos-at", {static_cast<int>(kPrompt.size()) + kAnswer}}};
    json target = {{"type", "scripted-eaglet"}, {"role", "primary"}, {"row-bytes", kRowBytes},
                   {"input-type", 2},           {"ar-width", 32},    {"sequence", sequence}};
    json c = {{"type", eaglet ? "eaglet" : "basic"},
              {"context", {{"size", 512}, {"n-vocab", 97}, {"bos-token", tevra::bench::kAnswerBos},
                           {"eos-token", tevra::bench::kAnswerEos}, {"n-embd", 2}}},
              {"tokenizer", "tokenizer.json"},
              {"sampler", {{"type", "basic"}, {"temp", 0.0}}}};
    c["engine"] = json::array({target});
    if (eaglet) {
      json draftSequence = sequence;
      draftSequence["differ"] = differ;
      c["engine"].push_back({{"type", "scripted-eaglet"}, {"role", "secondary"}, {"row-bytes", kRowBytes},
                             {"draft", true}, {"ar-width", 32}, {"sequence", draftSequence}});
    }
    return c;
  }
  tevra::bench::AnswerEnv answers{"tevra-eaglet-answer-bench"};
};

AnswerSetup& answerSetup() {
  static AnswerSetup instance;
  return instance;
}

// The target's steps so far: the scripted model's turn-taking form counts the eaglet's
// prompt steps and tree steps, its per-layer embedding form the basic dialog's steps.
uint64_t targetSteps(const tevra::test::EagletEngine& target) {
  return static_cast<uint64_t>(target.turnSteps) + target.embeddingSteps.size();
}

// Arguments: the kind (0 basic, 1 eaglet with the default tree) and the draft's share of
// differing positions in percent.
void BM_ScriptedAnswer(benchmark::State& state) {
  AnswerSetup& s = answerSetup();
  const bool eaglet = state.range(0) != 0;
  auto dialog =
      dunmar::Dialog::create(s.answers.env, "answer", s.config(eaglet, static_cast<double>(state.range(1)) / 100.0));
  auto& target = dynamic_cast<tevra::test::EagletEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  const dunmar::T2ECallback t2e = [](dunmar::Dialog&, int32_t token, void* row, uint32_t bytes) {
    tevra::test::embeddingRow(token, row, bytes);
  };
  std::vector<uint8_t> none;
  uint64_t tokens = 0;
  uint64_t steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dialog->reset();
    tevra::test::ScriptedEngine::clearCalls();
    std::vector<uint8_t> rows = tevra::test::embeddingRows(kPrompt, kRowBytes);
    const uint64_t before = dunmar::DialogTestAccess::counters(*dialog).nGenerated;
    const uint64_t stepsBefore = targetSteps(target);
    state.ResumeTiming();
    const bool ok = dialog->query(rows, none, dunmar::Sentence::COMPLETE, t2e, dunmar::T2ECallback(),
                                  [](const std::string&, dunmar::Sentence::Code) { return true; });
    state.PauseTiming();
    if (!ok) {
      state.SkipWithError("the answer failed");
      break;
    }
    tokens += dunmar::DialogTestAccess::counters(*dialog).nGenerated - before;
    steps += targetSteps(target) - stepsBefore;
    state.ResumeTiming();
  }
  tevra::bench::setAnswerCounters(state, tokens, steps);
}
BENCHMARK(BM_ScriptedAnswer)
    ->Args({0, 0})
    ->Args({1, 100})
    ->Args({1, 50})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
