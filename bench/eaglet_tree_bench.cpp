// The host cost of one "eaglet" draft cycle beyond the engines, with the default tree
// (n-branches 5, draft-len 10, budget 32) over vocabularies of 32,000 and 151,936 with float
// and 16-bit quantised draft rows: growing the tree from fixed draft rows (the draft's runs
// hand back rows already made), pruning it, and the masks and feature rows with the draft's KV
// cache; against the bound of reading once every draft row the cycle samples (arguments:
// vocabulary, 1 for 16-bit rows). Allocations per cycle are reported beside. Pruning alone,
// and the levels' feature rows and masks alone at three lengths of the draft's cache (beside
// writing the masks' bytes once). Then
// the prompt's pairing: the hand-off of the turn between the target's worker and the draft
// per step of 32 rows, over steps that do nothing else (a long prompt's query beside a
// one-step one).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "AllocationCounter.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "dunmar/nsp/TurnGuard.hpp"
#include "support/CountingNew.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ResourceManager.hpp"

namespace {

using nlohmann::json;

constexpr uint64_t kVocab = 32000;
constexpr size_t kRowBytes = 64;
constexpr size_t kPoolRows = 64;
// 16-bit rows: q stands for (q + kOffset) * kScale, the float pool's values quantised.
constexpr double kScale = 16.0 / 65536.0;
constexpr int32_t kOffset = -32768;

// Hands out rows of a fixed pool (float, or 16-bit with "u16"): a draft step's output is
// ready at once.
class RowsEngine : public dunmar::Engine {
 public:
  RowsEngine(dunmar::Context& ctx, const json& config)
      : Engine(ctx, "bench-rows", config), vocab(ctx.nVocab()), u16(config.value("u16", false)) {
    m_features = OUTPUT_LOGITS;
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    pool.resize(vocab * kPoolRows);
    for (float& v : pool) v = noise(rng);
    if (u16) {
      codes.resize(pool.size());
      for (size_t i = 0; i < pool.size(); ++i)
        codes[i] = static_cast<uint16_t>(std::clamp(std::lround(pool[i] / kScale) - kOffset, 0L, 65535L));
    }
    buffer.resize(4096 * kRowBytes);
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 1; }
  size_t process(const std::vector<uint8_t>& embeddings, const void*, const std::vector<int32_t>&, int32_t, bool,
                 const std::vector<int32_t>&, dunmar::Tensor& out, bool) override {
    const size_t rows = std::min(kPoolRows, embeddings.size() / kRowBytes);
    if (u16) {
      out.data = codes.data();
      out.type = dunmar::Tensor::UFIXED_16;
      out.scale = kScale;
      out.offset = kOffset;
    } else {
      out.data = pool.data();
      out.type = dunmar::Tensor::FLOAT_32;
    }
    out.count = rows * vocab;
    out.borrowed = true;
    return rows;
  }
  bool updateKV(size_t) override { return true; }
  size_t getEmbeddingVectors() override { return kRowBytes; }
  int64_t getIOBufferByName(void*& out, const std::string&, bool) override {
    out = buffer.data();
    return 32;
  }
  const uint64_t vocab;
  const bool u16;
  std::vector<float> pool;
  std::vector<uint16_t> codes;
  std::vector<uint8_t> buffer;
};

struct Setup {
  explicit Setup(uint64_t nVocab = kVocab, bool u16 = false) {
    dir = std::filesystem::temp_directory_path() / ("tevra-eaglet-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "tokenizer.json") << tevra::test::perCharTokenizerJson();
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json{{"path", {{"models", dir.string()}}}});
    dunmar::detail::registerTestEngine(
        "bench-rows", [](dunmar::Context& ctx, const json& config) -> std::shared_ptr<dunmar::Engine> {
          return std::make_shared<RowsEngine>(ctx, config);
        });
    const json config = {{"type", "eaglet"},
                         {"context", {{"size", 4096}, {"n-vocab", nVocab}, {"eos-token", 2}}},
                         {"tokenizer", "tokenizer.json"},
                         {"engine", json::array({{{"type", "bench-rows"}, {"role", "primary"}, {"u16", u16}},
                                                 {{"type", "bench-rows"}, {"role", "secondary"}, {"u16", u16}}})},
                         {"sampler", {{"type", "basic"}, {"temp", 0.8}, {"seed", 7}}}};
    dialog = dunmar::Dialog::create(env, "eaglet", config);
    eaglet = &dynamic_cast<dunmar::EagletDialog&>(*dialog);
    dunmar::DialogTestAccess::tokenToEmbedding(*eaglet) = [](dunmar::Dialog&, int32_t token, void* row,
                                                             uint32_t bytes) {
      std::memset(row, 0, bytes);
      std::memcpy(row, &token, sizeof token);
    };
    target = dunmar::DialogTestAccess::engines(*eaglet).at("primary").get();
    draft = dunmar::DialogTestAccess::engines(*eaglet).at("secondary").get();
    eaglet->draftPast = 100;
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // One cycle: begin at a root with the acceptance's row, grow, prune.
  void cycle() {
    eaglet->beginDraftTree(7);
    std::vector<uint8_t>& first = rootRow;
    draft->process(first, nullptr, rootFeatures, 0, true, noMask, eaglet->draftLogits, false);
    eaglet->createDraftTokenTree(*draft, *target);
    eaglet->pruneDraftTokenTree(eaglet->settings.targetBudget);
  }

  std::filesystem::path dir;
  std::shared_ptr<dunmar::Env> env;
  std::unique_ptr<dunmar::Dialog> dialog;
  dunmar::EagletDialog* eaglet = nullptr;
  dunmar::Engine* target = nullptr;
  dunmar::Engine* draft = nullptr;
  std::vector<uint8_t> rootRow = std::vector<uint8_t>(kRowBytes);
  std::vector<int32_t> rootFeatures{0};
  std::vector<int32_t> noMask;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// One setup per vocabulary and row type, made on first use.
Setup& setup(const benchmark::State& state) {
  static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<Setup>> setups;
  std::unique_ptr<Setup>& s = setups[{state.range(0), state.range(1)}];
  if (!s) s = std::make_unique<Setup>(static_cast<uint64_t>(state.range(0)), state.range(1) != 0);
  return *s;
}

void rowArgs(benchmark::internal::Benchmark* b) {
  for (const int64_t vocab : {int64_t{32000}, int64_t{151936}})
    for (const int64_t u16 : {0, 1}) b->Args({vocab, u16});
}

void treeCycle(benchmark::State& state, bool kvCache) {
  Setup& s = setup(state);
  s.eaglet->settings.draftKvCache = kvCache;
  s.cycle();  // warm the reused buffers and the embedding cache
  s.cycle();
  {
    tevra::bench::AllocationCounter allocations(state);
    for (auto _ : state) s.cycle();
  }
  state.counters["nodes"] = static_cast<double>(s.eaglet->treeTokens.size());
  state.counters["sampled_rows"] = static_cast<double>(s.eaglet->selectedTokens.size() + 1);
}

void BM_EagletTreeCycle(benchmark::State& state) { treeCycle(state, false); }
BENCHMARK(BM_EagletTreeCycle)->Apply(rowArgs)->Unit(benchmark::kMicrosecond);

void BM_EagletTreeCycleDraftCache(benchmark::State& state) { treeCycle(state, true); }
BENCHMARK(BM_EagletTreeCycleDraftCache)->Apply(rowArgs)->Unit(benchmark::kMicrosecond);

// Pruning alone, from a grown tree restored before each run.
void BM_EagletPrune(benchmark::State& state) {
  Setup& s = setup();
  s.eaglet->settings.draftKvCache = false;
  s.eaglet->beginDraftTree(7);
  s.draft->process(s.rootRow, nullptr, s.rootFeatures, 0, true, s.noMask, s.eaglet->draftLogits, false);
  s.eaglet->createDraftTokenTree(*s.draft, *s.target);
  const auto tokens = s.eaglet->treeTokens;
  const auto parents = s.eaglet->treeParents;
  const auto probs = s.eaglet->treeProbs;
  for (auto _ : state) {
    state.PauseTiming();
    s.eaglet->treeTokens = tokens;
    s.eaglet->treeParents = parents;
    s.eaglet->treeProbs = probs;
    state.ResumeTiming();
    s.eaglet->pruneDraftTokenTree(32);
  }
  state.counters["nodes"] = static_cast<double>(tokens.size());
}
BENCHMARK(BM_EagletPrune)->Unit(benchmark::kMicrosecond);

// A cycle's levels as the masks bench replays them: the first selected token and the
// count of each, n-branches a level.
std::vector<std::pair<uint32_t, uint32_t>> cycleLevels(const dunmar::EagletDialog& eaglet) {
  const auto selected = static_cast<uint32_t>(eaglet.selectedTokens.size());
  const auto n = static_cast<uint32_t>(eaglet.settings.nBranches);
  std::vector<std::pair<uint32_t, uint32_t>> levels;
  for (uint32_t first = 0; first < selected; first += n) levels.emplace_back(first, std::min(n, selected - first));
  return levels;
}

// A cycle's feature rows and masks with the draft's KV cache: every level of a grown tree
// again, the draft's cache at `range(0)` positions when the cycle begins.
void BM_EagletLevelMasks(benchmark::State& state) {
  Setup& s = setup();
  s.eaglet->settings.draftKvCache = true;
  s.eaglet->draftPast = static_cast<uint32_t>(state.range(0));
  s.cycle();
  const auto levels = cycleLevels(*s.eaglet);
  {
    tevra::bench::AllocationCounter allocations(state);
    for (auto _ : state) {
      for (uint32_t level = 0; level < levels.size(); ++level) {
        const auto [first, count] = levels[level];
        s.eaglet->prepareDraftLevel(level, first, count, s.eaglet->draftPast + first);
      }
    }
  }
  state.counters["levels"] = static_cast<double>(levels.size());
  s.eaglet->draftPast = 100;
}
BENCHMARK(BM_EagletLevelMasks)->Arg(100)->Arg(1024)->Arg(4000)->Unit(benchmark::kMicrosecond);

// The masks' bound: writing their bytes once.
void BM_WriteMaskBytes(benchmark::State& state) {
  Setup& s = setup();
  s.eaglet->settings.draftKvCache = true;
  const auto past = static_cast<uint32_t>(state.range(0));
  s.cycle();
  std::vector<std::vector<int32_t>> masks;
  for (const auto& [first, count] : cycleLevels(*s.eaglet))
    masks.emplace_back(static_cast<size_t>(count) * (past + first + count));
  for (auto _ : state) {
    for (std::vector<int32_t>& mask : masks) std::memset(mask.data(), 1, mask.size() * sizeof(int32_t));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriteMaskBytes)->Arg(100)->Arg(1024)->Arg(4000)->Unit(benchmark::kMicrosecond);

// The bound: one read of every draft row a cycle samples (one per selected token and the
// root's row), folded 64 bits at a time into four accumulators, which keeps up with memory.
uint64_t foldRow(const void* row, size_t bytes) {
  const auto* p = static_cast<const uint8_t*>(row);
  uint64_t a = 0, b = 0, c = 0, d = 0;
  size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    a ^= w[0];
    b ^= w[1];
    c ^= w[2];
    d ^= w[3];
  }
  for (; i < bytes; ++i) a ^= p[i];
  return a ^ b ^ c ^ d;
}

void BM_ReadSampledRows(benchmark::State& state) {
  Setup& s = setup(state);
  s.eaglet->settings.draftKvCache = false;
  s.cycle();
  const size_t rows = s.eaglet->selectedTokens.size() + 1;
  const auto& engine = *static_cast<RowsEngine*>(s.draft);
  const uint64_t vocab = engine.vocab;
  for (auto _ : state) {
    for (size_t r = 0; r < rows; ++r) {
      const size_t at = (r % kPoolRows) * vocab;
      if (engine.u16) benchmark::DoNotOptimize(foldRow(engine.codes.data() + at, vocab * sizeof(uint16_t)));
      else benchmark::DoNotOptimize(foldRow(engine.pool.data() + at, vocab * sizeof(float)));
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ReadSampledRows)->Apply(rowArgs)->Unit(benchmark::kMicrosecond);

// Prompt steps of 32 rows that only take their turn; the target's logits end the answer at
// once (its end token), so a query is the pairing and one acceptance.
class TurnEngine : public dunmar::Engine {
 public:
  TurnEngine(dunmar::Context& ctx, const json& config) : Engine(ctx, "bench-turns", config) {
    m_features = OUTPUT_LOGITS;
    logits.assign(kVocab, 0.0f);
    logits[2] = 10.0f;
    buffer.resize(64 * kRowBytes);
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 1; }
  size_t steps(size_t tokens, int32_t marker, dunmar::Tensor& out) {
    for (size_t first = 0; first < tokens; first += 32) {
      dunmar::TurnGuard guard(turn, marker);
      guard.wait();
    }
    out.data = logits.data();
    out.type = dunmar::Tensor::FLOAT_32;
    out.count = kVocab;
    out.borrowed = true;
    return std::max<size_t>(tokens, 1);
  }
  size_t process(const std::vector<uint8_t>& embeddings, const std::vector<int32_t>&, dunmar::Tensor& out,
                 bool) override {
    return steps(embeddings.size() / kRowBytes, 1, out);
  }
  size_t process(const std::vector<uint8_t>& embeddings, const void*, const std::vector<int32_t>&, int32_t, bool draft,
                 const std::vector<int32_t>&, dunmar::Tensor& out, bool) override {
    return steps(draft ? 0 : embeddings.size() / kRowBytes, 0, out);
  }
  bool updateKV(size_t) override { return true; }
  bool updateKV(size_t, const std::vector<bool>&) override { return true; }
  bool cacheEosEmbedding(const std::vector<uint8_t>&) override { return true; }
  size_t getEmbeddingVectors() override { return kRowBytes; }
  int64_t getIOBufferByName(void*& out, const std::string&, bool) override {
    out = buffer.data();
    return 32;
  }
  void setSyncFlag(std::atomic<int32_t>* flag) override { turn = flag; }
  void clearSyncFlag() override { turn = nullptr; }
  std::atomic<int32_t>* turn = nullptr;
  std::vector<float> logits;
  std::vector<uint8_t> buffer;
};

// The hand-off per step: each iteration times a query over a prompt of one step of 32 rows
// and one over `range(0)` steps, alternately; the difference divided by the extra steps is
// one sample. Median and 99th percentile of the samples, and of the one-step query.
void BM_EagletPromptHandOff(benchmark::State& state) {
  Setup& s = setup();
  static bool registered = false;
  if (!registered) {
    dunmar::detail::registerTestEngine(
        "bench-turns", [](dunmar::Context& ctx, const json& config) -> std::shared_ptr<dunmar::Engine> {
          return std::make_shared<TurnEngine>(ctx, config);
        });
    registered = true;
  }
  const json config = {{"type", "eaglet"},
                       {"context", {{"size", 1 << 20}, {"n-vocab", kVocab}, {"eos-token", 2}}},
                       {"tokenizer", "tokenizer.json"},
                       {"engine", json::array({{{"type", "bench-turns"}, {"role", "primary"}},
                                               {{"type", "bench-turns"}, {"role", "secondary"}}})},
                       {"sampler", {{"type", "basic"}, {"temp", 0.0}}}};
  std::unique_ptr<dunmar::Dialog> dialog = dunmar::Dialog::create(s.env, "pairing", config);
  const auto steps = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> longPrompt(steps * 32 * kRowBytes);
  const std::vector<uint8_t> shortPrompt(32 * kRowBytes);
  std::vector<uint8_t> rows;
  std::vector<uint8_t> none;
  const dunmar::T2ECallback t2e = [](dunmar::Dialog&, int32_t, void* row, uint32_t bytes) { std::memset(row, 0, bytes); };
  const auto timed = [&](const std::vector<uint8_t>& prompt) {
    rows = prompt;
    dialog->reset();
    const auto start = std::chrono::steady_clock::now();
    dialog->query(rows, none, dunmar::Sentence::COMPLETE, t2e, dunmar::T2ECallback(),
                  [](const std::string&, dunmar::Sentence::Code) { return true; });
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> perStep;
  std::vector<double> oneStep;
  for (auto _ : state) {
    const double one = timed(shortPrompt);
    const double many = timed(longPrompt);
    oneStep.push_back(one);
    perStep.push_back((many - one) / static_cast<double>(steps - 1));
  }
  const auto quantile = [](std::vector<double>& v, size_t permille) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * permille / 1000)];
  };
  state.counters["step_median_us"] = quantile(perStep, 500);
  state.counters["step_p99_us"] = quantile(perStep, 990);
  state.counters["query_median_us"] = quantile(oneStep, 500);
  state.counters["query_p99_us"] = quantile(oneStep, 990);
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_EagletPromptHandOff)->Arg(33)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
