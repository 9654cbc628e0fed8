// The self-speculative dialog's host work per step over a vocabulary of 152,064 with the tree
// [[3], [2, 1]] (N 8, L 2: 24 positions a stream), each beside the bound it is held to:
// - drawing one level's candidates from a forecast row (unsigned 8-bit, unsigned 16-bit and
//   float rows; 4 wanted, the sampler's penalty pass included) beside one read of the row;
// - the tiled 0/1 mask of 4 streams x 24 positions at n-past 4096 (1.6 MB) beside a memset of
//   the same bytes;
// - a tree step's dialog work on fixed rows (verifying the tree, drawing the next one from the
//   forecast rows, the kept positions) beside one read of the step's N + N x L rows.
// Allocations are counted; the mask and the step keep their buffers.
// And whole answers of "ssd-q1" beside "basic" over the tests' scripted sequence model, which
// reads forecast ids too (forecast accuracy 0, 50 and 100 %): tokens per second and tokens
// per engine step of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "AllocationCounter.hpp"
#include "ScriptedAnswers.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/ssd/SelfSpecDecDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "support/CountingNew.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ResourceManager.hpp"
#include "support/ScriptedEngine.hpp"

namespace {

using nlohmann::json;

constexpr uint64_t kVocab = 152064;
constexpr uint64_t kPrefix = 16;
constexpr int32_t kWanted = 4;

// An engine whose restore reports the forecast prefix; the kernels never run it.
class PrefixEngine : public dunmar::Engine {
 public:
  PrefixEngine(dunmar::Context& ctx, const json& config) : Engine(ctx, "bench-ssd", config) {
    m_features = OUTPUT_LOGITS;
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 0; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 0; }
  size_t restore(const std::string&, bool) override { return kPrefix; }
};

struct Setup {
  Setup() {
    dir = std::filesystem::temp_directory_path() / ("tevra-ssd-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "tokenizer.json") << tevra::test::perCharTokenizerJson();
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json{{"path", {{"models", dir.string()}}}});
    dunmar::detail::registerTestEngine(
        "bench-ssd", [](dunmar::Context& ctx, const json& config) -> std::shared_ptr<dunmar::Engine> {
          return std::make_shared<PrefixEngine>(ctx, config);
        });
    const json config = {{"type", "ssd-q1"},
                         {"context", {{"size", 8192}, {"n-vocab", kVocab}, {"eos-token", 2}}},
                         {"tokenizer", "tokenizer.json"},
                         {"engine", {{"type", "bench-ssd"}, {"role", "primary"}}},
                         {"sampler", {{"type", "basic"}, {"temp", 0.0}, {"seed", 7}}},
                         {"branches", json::array({json::array({3}), json::array({2, 1})})},
                         {"forecast-prefix", kPrefix},
                         {"n-streams", 4}};
    dialog = dunmar::Dialog::create(env, "ssd", config);
    ssd = &dynamic_cast<dunmar::SelfSpecDecDialog&>(*dialog);
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::shared_ptr<dunmar::Env> env;
  std::unique_ptr<dunmar::Dialog> dialog;
  dunmar::SelfSpecDecDialog* ssd = nullptr;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

template <class T>
constexpr int32_t typeOf() {
  if constexpr (sizeof(T) == 1) return dunmar::Tensor::UFIXED_8;
  else if constexpr (sizeof(T) == 2) return dunmar::Tensor::UFIXED_16;
  else return dunmar::Tensor::FLOAT_32;
}

// `rows` rows of pseudo-random values (200 levels, so ties occur as in quantised rows).
template <class T>
std::vector<T> rowValues(uint64_t rows) {
  std::vector<T> values(rows * kVocab);
  uint32_t x = 7;
  for (T& v : values) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<T>((x >> 9) % 200);
  }
  return values;
}

template <class T>
dunmar::Tensor view(std::vector<T>& values) {
  dunmar::Tensor t;
  t.data = values.data();
  t.type = typeOf<T>();
  t.scale = 0.1;
  t.count = values.size();
  t.borrowed = true;
  return t;
}

template <class T>
void BM_SampleToDraft(benchmark::State& state) {
  Setup& s = setup();
  std::vector<T> values = rowValues<T>(1);
  const dunmar::Tensor logits = view(values);
  std::vector<int32_t> out;
  s.ssd->sample_to_draft(logits, 0, kWanted, 0, out);
  {
    tevra::bench::AllocationCounter allocations(state);
    for (auto _ : state) {
      s.ssd->sample_to_draft(logits, 0, kWanted, 0, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kVocab * sizeof(T)));
}
BENCHMARK(BM_SampleToDraft<uint8_t>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleToDraft<uint16_t>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleToDraft<float>)->Unit(benchmark::kMicrosecond);

// The bound: one read of the row (its largest value).
template <class T>
void BM_ReadRow(benchmark::State& state) {
  const std::vector<T> values = rowValues<T>(1);
  for (auto _ : state) {
    T best = values[0];
    for (const T v : values) best = v > best ? v : best;
    benchmark::DoNotOptimize(best);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kVocab * sizeof(T)));
}
BENCHMARK(BM_ReadRow<uint8_t>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRow<uint16_t>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRow<float>)->Unit(benchmark::kMicrosecond);

// Four streams at n-past 4096: the prefix, a shared part, then 64 cached entries of the
// streams in turn.
constexpr uint64_t kStreams = 4;
constexpr uint64_t kCached = 64;
constexpr uint64_t kNPast = 4096;

void BM_TileAttentionMask(benchmark::State& state) {
  Setup& s = setup();
  dunmar::SelfSpecDecDialog& d = *s.ssd;
  dunmar::DialogTestAccess::counters(d).nPast = static_cast<uint32_t>(kNPast);
  const std::vector<uint64_t> streams{0, 1, 2, 3};
  std::vector<uint64_t> cached;
  for (uint64_t i = 0; i < kCached; ++i) cached.push_back(i % kStreams);
  std::vector<int32_t> mask;
  d.tileAttentionMask(d.m_attentionMap, streams, cached, d.m_treeSize, mask);
  const size_t capacity = mask.capacity();
  {
    tevra::bench::AllocationCounter allocations(state);
    for (auto _ : state) {
      d.tileAttentionMask(d.m_attentionMap, streams, cached, d.m_treeSize, mask);
      benchmark::DoNotOptimize(mask.data());
    }
  }
  state.counters["capacity_kept"] = mask.capacity() == capacity ? 1 : 0;
  state.counters["MB"] = static_cast<double>(mask.size() * sizeof(int32_t)) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mask.size() * sizeof(int32_t)));
}
BENCHMARK(BM_TileAttentionMask)->Unit(benchmark::kMicrosecond);

// The bound: a memset of the mask's bytes.
void BM_MaskMemset(benchmark::State& state) {
  Setup& s = setup();
  const uint64_t positions = s.ssd->m_attentionMap.size();
  const uint64_t rows = kStreams * positions;
  std::vector<int32_t> mask(rows * (kNPast + rows));
  int value = 0;
  for (auto _ : state) {
    std::memset(mask.data(), value++ & 1, mask.size() * sizeof(int32_t));
    benchmark::DoNotOptimize(mask.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mask.size() * sizeof(int32_t)));
}
BENCHMARK(BM_MaskMemset)->Unit(benchmark::kMicrosecond);

// One tree step's dialog work on fixed rows of one stream: verify the tree against its rows,
// draw the next tree from the forecast rows under the last kept position, mark the kept
// positions.
template <class T>
void BM_TreeStep(benchmark::State& state) {
  Setup& s = setup();
  dunmar::SelfSpecDecDialog& d = *s.ssd;
  const uint64_t N = d.m_treeSize, L = d.m_nLevels, B = N + N * L;
  std::vector<T> values = rowValues<T>(B);
  const dunmar::Tensor logits = view(values);
  std::vector<int32_t> tree;
  d.build_sample_tree(5, logits, N, 0, tree);
  std::vector<int32_t> accepted;
  std::vector<uint32_t> positions;
  std::vector<bool> selection;
  const auto step = [&] {
    d.verify_draft_tree(tree, logits, 0, accepted, positions);
    selection.assign(B, false);
    for (const uint32_t p : positions) selection[p] = true;
    d.build_sample_tree(accepted.back(), logits, N + L * positions.back(), 0, tree);
  };
  step();
  {
    tevra::bench::AllocationCounter allocations(state);
    for (auto _ : state) {
      step();
      benchmark::DoNotOptimize(tree.data());
    }
  }
  state.counters["rows"] = static_cast<double>(B);
  state.counters["accepted"] = static_cast<double>(accepted.size());
}
BENCHMARK(BM_TreeStep<uint16_t>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TreeStep<float>)->Unit(benchmark::kMicrosecond);

// The bound: one read of the step's N + N x L rows.
template <class T>
void BM_ReadStepRows(benchmark::State& state) {
  Setup& s = setup();
  const uint64_t N = s.ssd->m_treeSize, B = N + N * s.ssd->m_nLevels;
  const std::vector<T> values = rowValues<T>(B);
  for (auto _ : state) {
    T best = values[0];
    for (const T v : values) best = v > best ? v : best;
    benchmark::DoNotOptimize(best);
  }
  state.counters["rows"] = static_cast<double>(B);
}
BENCHMARK(BM_ReadStepRows<uint16_t>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadStepRows<float>)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------
// Answers over the scripted sequence model (the tests' engine double): its per-position cost
// is the same in both kinds, so the ratio shows what the tree steps save in engine steps
// against what their wider steps cost.

constexpr int32_t kBos = tevra::bench::kAnswerBos;
constexpr int32_t kEos = tevra::bench::kAnswerEos;
constexpr int kAnswer = 64;

struct AnswerSetup {
  AnswerSetup() { tevra::test::registerScriptedEngine(); }
  // `ssd` false: the plain dialog over the same model.
  json config(bool ssd, double accuracy) const {
    const json sequence = {{"seed", 21}, {"eos-at", {6 + kAnswer}}};
    json engine = {{"type", "scripted"}, {"role", "primary"}, {"sequence", sequence}};
    json c = {{"type", ssd ? "ssd-q1" : "basic"},
              {"context", {{"size", 512}, {"n-vocab", 97}, {"bos-token", kBos}, {"eos-token", kEos}}},
              {"tokenizer", "tokenizer.json"},
              {"sampler", {{"type", "basic"}, {"temp", 0.0}}}};
    if (ssd) {
      engine["forecast"] = {{"prefix", kPrefix}, {"accuracy", accuracy}, {"seed", 5}};
      engine["restore-count"] = kPrefix;
      c["forecast-prefix"] = kPrefix;
      c["branches"] = json::array({json::array({3}), json::array({2, 1})});
    }
    c["engine"] = json::array({engine});
    return c;
  }
  tevra::bench::AnswerEnv answers{"tevra-ssd-answer-bench"};
};

AnswerSetup& answerSetup() {
  static AnswerSetup instance;
  return instance;
}

// Arguments: the kind (0 basic, 1 ssd-q1) and the forecast accuracy in percent.
void BM_ScriptedAnswer(benchmark::State& state) {
  AnswerSetup& s = answerSetup();
  const bool ssd = state.range(0) != 0;
  auto dialog =
      dunmar::Dialog::create(s.answers.env, "answer", s.config(ssd, static_cast<double>(state.range(1)) / 100.0));
  uint64_t tokens = 0;
  uint64_t steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dialog->reset();
    tevra::test::ScriptedEngine::clearCalls();
    const uint64_t before = dunmar::DialogTestAccess::counters(*dialog).nGenerated;
    std::vector<int32_t> prompt{20, 21, 22, 23, 24, 25};
    state.ResumeTiming();
    const bool ok = dialog->process(prompt, [](const std::string&, dunmar::Sentence::Code) { return true; });
    state.PauseTiming();
    if (!ok) {
      state.SkipWithError("the answer failed");
      break;
    }
    tokens += dunmar::DialogTestAccess::counters(*dialog).nGenerated - before;
    for (const std::string& call : tevra::test::ScriptedEngine::calls())
      if (call.rfind("primary.process", 0) == 0) ++steps;
    state.ResumeTiming();
  }
  tevra::bench::setAnswerCounters(state, tokens, steps);
}
BENCHMARK(BM_ScriptedAnswer)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 50})
    ->Args({1, 100})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
