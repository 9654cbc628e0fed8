// Scripted sequences over the probe decoder: every answer is an integer function of the
// entries a row attends, so each row's token is checked against the set the test expects it
// to attend (prompts across context switches, decodes that reshape, rewinds, clears, tree
// masks with one or several roots, custom masks, the KV prefix skip). A simulator that
// corrupts one cache slot or one mask entry makes the check fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "ProbeOracle.hpp"
#include "dunmar/kv/CacheManager.hpp"
#include "models/language/NspRunFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_model_probe_test {

constexpr uint32_t kVocab = 512;
constexpr uint32_t kLayers = 3;

// Two layers, one KV head of size 4, AR-1/AR-32 x CL-64/CL-128, u16 cache codes.
json probeDecoder(const std::string& layout, uint32_t splits) {
  return {{"kind", "probe"}, {"prefix", "llm"}, {"layers", kLayers}, {"hidden", 4}, {"heads", 1},
          {"kv_heads", 1}, {"vocab", kVocab}, {"ar", {1, 32}}, {"cl", {64, 128}}, {"splits", splits},
          {"kv", {{"layout", layout}, {"data_type", "ufixed16"}, {"range", 8}}},
          {"position", "rope"}, {"rope_tables", {{"data_type", "float32"}}},
          {"mask", {{"data_type", "float16"}}},
          {"logits", {{"data_type", "ufixed16"}, {"range", 16}, {"rows", "all"}}}};
}

std::vector<int32_t> tokensFrom(int32_t first, size_t n, uint32_t vocab = kVocab) {
  std::vector<int32_t> t;
  for (size_t i = 0; i < n; ++i) t.push_back(static_cast<int32_t>((first + 37 * i) % vocab));
  return t;
}

// One operation of a script.
struct Op {
  enum Kind { Prompt, Greedy, Rewind, Relational, Custom, PrefixSkip } kind;
  std::vector<int32_t> tokens;
  std::vector<int32_t> mask;   // RELATIONAL parents, or CUSTOM rows (P + n columns each)
  std::vector<int32_t> positions;  // CUSTOM positions
  uint64_t n = 0;              // Greedy steps, Rewind target, PrefixSkip skip
  uint64_t offset = 0;         // PrefixSkip offset
  std::vector<bool> keep;      // RELATIONAL: the query tokens committed afterwards (none: all dropped)
};

Op prompt(std::vector<int32_t> t) { return {Op::Prompt, std::move(t), {}, {}, 0, 0, {}}; }
Op greedy(uint64_t n) { return {Op::Greedy, {}, {}, {}, n, 0, {}}; }
Op rewind(uint64_t n) { return {Op::Rewind, {}, {}, {}, n, 0, {}}; }
Op relational(std::vector<int32_t> t, std::vector<int32_t> parents) { return {Op::Relational, std::move(t), std::move(parents), {}, 0, 0, {}}; }
// A tree query whose path `keep` marks (a root and some of its descendants) is committed.
Op relationalKept(std::vector<int32_t> t, std::vector<int32_t> parents, std::vector<bool> keep) {
  return {Op::Relational, std::move(t), std::move(parents), {}, 0, 0, std::move(keep)};
}
Op custom(std::vector<int32_t> t, std::vector<int32_t> rows, std::vector<int32_t> positions) {
  return {Op::Custom, std::move(t), std::move(rows), std::move(positions), 0, 0, {}};
}
Op prefixSkip(uint64_t skip, uint64_t offset) { return {Op::PrefixSkip, {}, {}, {}, skip, offset, {}}; }

struct Script {
  const char* name;
  std::vector<Op> ops;
};

// CUSTOM rows for n query tokens over P past ones: token i attends the past entries `past`
// holds true for and the query tokens j <= i with (i - j) even.
std::vector<int32_t> customRows(size_t P, size_t n, const std::vector<bool>& past) {
  std::vector<int32_t> rows;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < P; ++j) rows.push_back(past[j] ? 1 : 0);
    for (size_t j = 0; j < n; ++j) rows.push_back(j <= i && (i - j) % 2 == 0 ? 1 : 0);
  }
  return rows;
}

std::vector<bool> everyThird(size_t P) {
  std::vector<bool> v(P);
  for (size_t j = 0; j < P; ++j) v[j] = j % 3 != 1;
  return v;
}

std::vector<Script> scripts() {
  return {
      // 40 tokens at AR-32 switch from CL-64 to CL-128 mid-prompt; 48 single steps reshape
      // down to CL-64 and, past its 63 slots, up to CL-128 again.
      {"prompt_across_cl_switch_and_reshaping_decodes", {prompt(tokensFrom(11, 40)), greedy(48)}},
      {"rewind_with_a_new_continuation",
       {prompt(tokensFrom(5, 20)), greedy(6), rewind(14), prompt(tokensFrom(200, 5)), greedy(4)}},
      {"clear_and_restart", {prompt(tokensFrom(9, 30)), greedy(3), rewind(0), prompt(tokensFrom(77, 12)), greedy(3)}},
      {"relational_tree_query",
       {prompt(tokensFrom(3, 10)), relational(tokensFrom(400, 7), {-1, 0, 0, 1, 1, 2, 5}), prompt(tokensFrom(7, 3)), greedy(2)}},
      // Tokens 2 and 4 are roots of their own (parents -1 and -2): they and their children
      // see neither token 0 nor the last one or two past entries.
      {"relational_query_with_later_roots",
       {prompt(tokensFrom(3, 10)), relational(tokensFrom(450, 7), {-1, 0, -1, 2, -2, 4, 1}), prompt(tokensFrom(7, 3)),
        greedy(2)}},
      // The root and the path 0 -> 1 -> 4 stay, compacted to the next three slots; what
      // follows sees them at positions P, P + 1, P + 2 (at AR-32, then single steps).
      {"relational_tree_with_a_kept_path",
       {prompt(tokensFrom(3, 10)),
        relationalKept(tokensFrom(400, 7), {-1, 0, 0, 1, 1, 2, 5}, {true, true, false, false, true, false, false}),
        greedy(3), relationalKept(tokensFrom(420, 5), {-1, 0, 0, 2, 3}, {true, false, true, true, false}),
        prompt(tokensFrom(7, 3)), greedy(2)}},
      {"custom_query_with_positions",
       {prompt(tokensFrom(21, 8)), custom(tokensFrom(300, 4), customRows(8, 4, everyThird(8)), {8, 9, 9, 12}),
        prompt(tokensFrom(7, 3)), greedy(2)}},
      {"kv_prefix_skip_4_offset_2", {prompt(tokensFrom(13, 6)), prefixSkip(4, 2), prompt(tokensFrom(90, 4)), greedy(3)}},
  };
}

struct Layout {
  const char* name;
  const char* kv;
  uint32_t splits;
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class ProbeModel : public NspRunTest {
 protected:
  void loadProbe(const Layout& layout) {
    addModel(probeDecoder(layout.kv, layout.splits));
    model = make();
    ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  }

  // Runs the script; a failure names the first row whose token is not the one its attended
  // set gives.
  ::testing::AssertionResult play(const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      ::testing::AssertionResult r = apply(op);
      if (!r) return r;
    }
    if (model->failed()) return ::testing::AssertionFailure() << "model failed: " << model->m_lastError;
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult apply(const Op& op) {
    const uint64_t P = committed.size();
    switch (op.kind) {
      case Op::PrefixSkip:
        model->kvPrefixSkip = skip = op.n;
        model->kvPrefixOffset = offset = op.offset;
        return ::testing::AssertionSuccess();
      case Op::Rewind:
        if (!model->setKVCacheNPast(op.n, {})) return ::testing::AssertionFailure() << "rewind to " << op.n;
        committed.resize(op.n);
        last = -1;
        return ::testing::AssertionSuccess();
      case Op::Greedy:
        for (uint64_t s = 0; s < op.n; ++s) {
          if (last < 0) return ::testing::AssertionFailure() << "greedy step without an answer to feed";
          auto r = query({last}, Op::Prompt, {}, {});
          if (!r) return r << " (greedy step " << s << ")";
        }
        return ::testing::AssertionSuccess();
      case Op::Prompt:
      case Op::Relational:
      case Op::Custom: {
        std::vector<int32_t> mask = op.mask;
        if (op.kind == Op::Custom) mask.insert(mask.end(), op.positions.begin(), op.positions.end());
        auto r = query(op.tokens, op.kind, mask, op.positions);
        if (!r || op.kind == Op::Prompt) return r;
        if (!op.keep.empty()) {
          // The kept tokens sit at consecutive positions after P, as a plain prompt's would.
          std::vector<ProbeEntry> kept;
          for (size_t i = 0; i < op.keep.size(); ++i) {
            if (!op.keep[i]) continue;
            kept.push_back({op.tokens[i], static_cast<int64_t>(P + kept.size())});
            last = answers[i];
          }
          if (!model->setKVCacheNPast(P + kept.size(), op.keep))
            return ::testing::AssertionFailure() << "keeping the path: " << model->m_lastError;
          committed.insert(committed.end(), kept.begin(), kept.end());
          return ::testing::AssertionSuccess();
        }
        // Tree and custom queries are looked at, not kept: the cache is back at P.
        last = -1;
        if (!model->setKVCacheNPast(P, {})) return ::testing::AssertionFailure() << "dropping the query";
        return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << "unknown op";
  }

  // One query: every row's answer against its attended entries; a plain query is committed.
  ::testing::AssertionResult query(const std::vector<int32_t>& tokens, Op::Kind kind, const std::vector<int32_t>& mask,
                                   const std::vector<int32_t>& positions) {
    const size_t P = committed.size(), n = tokens.size();
    std::vector<ProbeEntry> rows(n);
    std::vector<int64_t> tree(n);
    for (size_t i = 0; i < n; ++i) {
      int64_t p = static_cast<int64_t>(P + i) - static_cast<int64_t>(skip);
      if (kind == Op::Relational) {
        const int32_t parent = mask[i];
        p = tree[i] = parent >= 0 ? tree[static_cast<size_t>(parent)] + 1
                                  : parent + static_cast<int64_t>(P) + 1 - static_cast<int64_t>(skip);
      } else if (kind == Op::Custom) {
        p = positions[i];
      }
      rows[i] = {tokens[i], p};
    }
    answers.assign(n, -1);
    std::vector<float> out;
    const size_t got = model->runInference(tokens, {}, nullptr, {}, 0, false, mask, out, true);
    const uint32_t vocab = oracle.vocab;
    if (got != n || out.size() != n * vocab)
      return ::testing::AssertionFailure() << "query of " << n << " gave " << got << " rows";
    for (size_t i = 0; i < n; ++i) {
      std::vector<ProbeEntry> attended;
      if (kind == Op::Custom) {
        const size_t width = P + n;
        for (size_t j = 0; j < P; ++j)
          if (mask[i * width + j]) attended.push_back(committed[j]);
        for (size_t j = 0; j < n; ++j)
          if (mask[i * width + P + j]) attended.push_back(rows[j]);
      } else {
        const bool skipPrefix = skip != 0 && i < offset;
        // A tree token's root: 0 when it descends from token 0, else its root's parent -m,
        // which leaves the last m past entries out.
        int64_t root = static_cast<int64_t>(i);
        if (kind == Op::Relational)
          while (root > 0) root = mask[static_cast<size_t>(root)];
        const size_t pastEnd = root < 0 ? P - static_cast<size_t>(-root) : P;
        for (size_t j = skipPrefix ? std::min<size_t>(skip, P) : 0; j < pastEnd; ++j) attended.push_back(committed[j]);
        if (kind == Op::Relational) {
          // The token and its ancestors, token 0 only among them.
          for (int64_t k = static_cast<int64_t>(i); k > 0; k = mask[static_cast<size_t>(k)]) attended.push_back(rows[static_cast<size_t>(k)]);
          if (root == 0) attended.push_back(rows[0]);
        } else {
          attended.insert(attended.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(i + 1));
        }
      }
      const int32_t expected = oracle.next(attended, rows[i].position);
      const int32_t actual = argmax(out.data() + i * vocab, vocab);
      if (actual != expected)
        return ::testing::AssertionFailure() << "row " << i << " of a query of " << n << " after " << P
                                             << " entries: token " << actual << ", expected " << expected;
      if (i + 1 == n) last = expected;
      answers[i] = expected;
    }
    if (kind != Op::Prompt) return ::testing::AssertionSuccess();
    if (!model->setKVCacheNPast(P + n, {})) return ::testing::AssertionFailure() << "commit: " << model->m_lastError;
    committed.insert(committed.end(), rows.begin(), rows.end());
    return ::testing::AssertionSuccess();
  }

  void corrupt(const char* tensor, uint64_t element, uint64_t bits, uint32_t execution) {
    SimLib lib{"libQnnHtp.so"};
    lib.sym<int (*)(const char*, uint64_t, uint64_t, uint32_t)>("TvSimHtp_corrupt")(tensor, element, bits, execution);
  }

  std::unique_ptr<SimLanguageModel> model;
  ProbeOracle oracle{kVocab, kLayers};
  std::vector<ProbeEntry> committed;
  int32_t last = -1;
  std::vector<int32_t> answers;  // each row's answer in the last query
  uint64_t skip = 0, offset = 0;
};

const Layout kLayouts[] = {
    {"concat_two_splits", "concat", 2}, {"scatter_two_splits", "scatter", 2}, {"scatter_three_splits", "scatter", 3}};

class ProbeScripts : public ProbeModel, public ::testing::WithParamInterface<std::tuple<Layout, Script>> {};

TEST_P(ProbeScripts, EveryRowAnswersWhatItAttends) {
  loadProbe(std::get<0>(GetParam()));
  EXPECT_TRUE(play(std::get<1>(GetParam()).ops));
}

INSTANTIATE_TEST_SUITE_P(Sequences, ProbeScripts, ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::ValuesIn(scripts())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Layer 1 of the probe belongs to a "swa_" group: scattered into 64 slots with its own mask
// and cache index, evicting its oldest entries; it sees the last 16 positions only, through
// prompt steps, reshaping decodes and a rewind while the window is full.
TEST_F(ProbeModel, SlidingWindowGroupSeesTheLastPositions) {
  dunmar::CacheGroupConfig swa;
  swa.prefix = "swa_";
  swa.longcontext.type = dunmar::ContextManagementConfig::SLIDING_WINDOW;
  swa.longcontext.windowSize = 16;
  params.cacheGroups["swa_"] = swa;
  json m = probeDecoder("scatter", 2);
  m["swa"] = {{"every", 2}, {"cl", 64}};
  addModel(m);
  model = make();
  ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  ASSERT_EQ(model->getKVManager()->getCacheGroups().count("swa_"), 1u);
  oracle.windowEvery = 2;
  oracle.window = 16;
  EXPECT_TRUE(play({prompt(tokensFrom(11, 40)), greedy(48), rewind(80), prompt(tokensFrom(250, 3)), greedy(5)}));
  // The group evicted: it holds fewer entries than the main cache.
  EXPECT_LT(model->getKVManager()->getCacheGroups().at("swa_").n_kv, model->getKVManager()->getNPast());
}

// The same group is refused at KV set-up over a probe without "swa_" tensors, and over a main
// cache that concatenates while the group scatters (its mask could not follow the main one).
TEST_F(ProbeModel, WindowGroupsThatCannotFollowTheMainCacheAreRefused) {
  dunmar::CacheGroupConfig swa;
  swa.prefix = "swa_";
  swa.longcontext.type = dunmar::ContextManagementConfig::SLIDING_WINDOW;
  swa.longcontext.windowSize = 16;
  params.cacheGroups["swa_"] = swa;
  json concat = probeDecoder("concat", 2);
  concat["swa"] = {{"every", 2}, {"cl", 64}};
  const struct {
    json model;
    const char* error;
  } cases[] = {
      {probeDecoder("scatter", 2), "Invalid cache-group prefix detected: swa_"},
      {concat,
       "Cache group swa_ scatters its entries while the default group past_ concatenates them; a sliding-window "
       "group must share the default group's layout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    addModel(c.model);
    model = make();
    EXPECT_FALSE(load(*model));
    EXPECT_EQ(failedStep, "initializeKVManager");
    EXPECT_EQ(model->m_lastError, c.error);
  }
}

// The check sees a single wrong cache slot or mask entry.
TEST_F(ProbeModel, CorruptedSlotOrMaskEntryFailsTheCheck) {
  struct Case {
    const char* what;
    const char* tensor;
    uint64_t element;  // head 0, dimension 0 of a key slot; a mask column of the single row
    uint64_t bits;
  } cases[] = {
      {"key code of cache slot 3", "past_key_0_in", 3, 7},
      {"value code of cache slot 5", "past_value_1_in", 5 * 4, 9},
      {"an attended mask entry masked", "attention_mask", 2, 0xE3D0},
      {"a free slot attended", "attention_mask", 40, 0x0000},
  };
  for (const auto& c : cases) {
    committed.clear();
    last = -1;
    loadProbe(kLayouts[0]);
    ASSERT_TRUE(play({prompt(tokensFrom(17, 12)), greedy(2)})) << c.what;
    // The third single step after the prompt is the corrupted one.
    corrupt(c.tensor, c.element, c.bits, 1);
    const ::testing::AssertionResult r = play({greedy(1)});
    EXPECT_FALSE(r) << c.what;
    // The run itself succeeds: the answer is wrong.
    EXPECT_NE(std::string(r.message()).find(", expected "), std::string::npos) << c.what << ": " << r.message();
    corrupt(nullptr, 0, 0, 0);
  }
}

// The probe over a native cache (head size 32, 8-bit codes, hence a vocabulary of 256): AR-32
// writes tiled rows and AR-1 flat ones, through the prompt's CL switch and reshaping decodes;
// one corrupted tiled byte (key code of slot 3, head 0, dimension 0) changes the answer.
TEST_F(ProbeModel, NativeCacheAnswersWhatItAttends) {
  json probe = probeDecoder("native", 2);
  probe.merge_patch({{"vocab", 256}, {"hidden", 32},
                     {"kv", {{"data_type", "ufixed8"}, {"range", 8}, {"native_outputs", true}}}});
  oracle.vocab = 256;
  addModel(probe);
  model = make();
  ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  ASSERT_STREQ(model->getKVManager()->getCacheGroups().at("past_").cacheManager->getTraceName(), "NativeKV");
  EXPECT_TRUE(play({prompt(tokensFrom(11, 40, 256)), greedy(48)}));

  committed.clear();
  last = -1;
  model = make();
  ASSERT_TRUE(load(*model));
  ASSERT_TRUE(play({prompt(tokensFrom(17, 12, 256)), greedy(2)}));
  corrupt("past_key_0_in", 4 * 3, 7, 1);  // the code there is 0 (byte 0x80)
  const ::testing::AssertionResult r = play({greedy(1)});
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find(", expected "), std::string::npos) << r.message();
  corrupt(nullptr, 0, 0, 0);
}

// Batched runs over the probe compiled for two sequences: each row answers from its own
// entries only, at its own positions, as it would alone: through a first prompt that pads the
// shorter row, decode steps, and a second prompt whose pads land mid-cache.
TEST_F(ProbeModel, BatchedRowsAnswerAsTheyWouldAlone) {
  params.batchSize = 2;
  json probe = probeDecoder("concat", 2);
  probe.merge_patch({{"batch", 2}, {"ar", {1, 8}}, {"logits", {{"batch_axis", 1}}}});
  addModel(probe);
  model = make();
  ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;

  std::vector<std::vector<ProbeEntry>> alone(2);  // each row's own entries, as alone
  std::vector<int32_t> answers(2, -1);
  uint64_t cache = 0;  // entries in the cache, pads included
  const auto run = [&](const std::vector<std::vector<int32_t>>& rows) -> ::testing::AssertionResult {
    std::vector<int32_t> tokens;
    std::vector<uint64_t> lengths;
    uint64_t longest = 0;
    for (const auto& row : rows) {
      tokens.insert(tokens.end(), row.begin(), row.end());
      lengths.push_back(row.size());
      longest = std::max<uint64_t>(longest, row.size());
    }
    std::vector<dunmar::Tensor> outs;
    if (model->runInference(tokens, {}, {}, lengths, outs, false) != rows.size())
      return ::testing::AssertionFailure() << "batched run failed: " << model->m_lastError;
    for (size_t b = 0; b < rows.size(); ++b) {
      for (const int32_t t : rows[b]) alone[b].push_back({t, static_cast<int64_t>(alone[b].size())});
      const int32_t expected = oracle.next(alone[b], alone[b].back().position);
      const auto* values = static_cast<const uint16_t*>(outs[b].data);
      const int32_t actual = static_cast<int32_t>(std::max_element(values, values + kVocab) - values);
      if (actual != expected)
        return ::testing::AssertionFailure() << "row " << b << " after " << alone[b].size() << " of its entries: token "
                                             << actual << ", expected " << expected;
      answers[b] = expected;
    }
    cache += longest;
    if (!model->setKVCacheNPast(cache, {})) return ::testing::AssertionFailure() << "commit: " << model->m_lastError;
    return ::testing::AssertionSuccess();
  };
  const auto decode = [&](int steps) -> ::testing::AssertionResult {
    for (int s = 0; s < steps; ++s) {
      auto r = run({{answers[0]}, {answers[1]}});
      if (!r) return r << " (decode step " << s << ")";
    }
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(run({tokensFrom(11, 3), tokensFrom(40, 11)}));
  EXPECT_TRUE(decode(3));
  EXPECT_TRUE(run({tokensFrom(70, 6), tokensFrom(90, 2)}));
  EXPECT_TRUE(decode(3));
  ASSERT_FALSE(model->failed()) << model->m_lastError;
}

}  // namespace nsp_model_probe_test
}  // namespace
}  // namespace tevra::test
