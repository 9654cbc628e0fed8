// The "ssd-q1" dialog: construction (branch lists, forecast prefix, roles, refusals), sampler
// parameters by key, and the step kernels (tiled mask, tree verification, ranking, tree
// layout).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialogs/ssd/SelfSpecDecDialog.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_ssd_test {

using dunmar::SelfSpecDecDialog;
using nlohmann::json;
using tevra::test::ScriptedEngine;

// The scripted engine's vocabulary size. Forecast ids start right after the last real token, so V
// is also the first forecast id: a dialog with three levels uses 97, 98 and 99.
constexpr int32_t V = 97;
// Expected word for word, and just when the "branches" key is absent. An explicit 3 or [3] must
// not log it.
const char* kDefaultWarning = "No branching specification provided in the config. Using default branching of [3]";

// Each test gets its own fixture object, and so its own environment, log and engine configuration.
// A test builds a json with config(), overrides single keys, and turns it into a dialog with
// make().
class Ssd : public ::testing::Test {
 protected:
  tevra::test::DialogFixture fixture;
  tevra::test::CapturingLogger log{4};

  // The logger is attached before a test makes a dialog, because several of the checked lines are
  // logged during construction.
  void SetUp() override { fixture.env()->addLogger(log.logger()); }

  // An "ssd-q1" configuration over a scripted engine whose restore answers `restored`.
  json config(const json& keys = json::object(), size_t restored = 16) const {
    // The dialog checks that the restored entry count equals "forecast-prefix" plus
    // "prefix-quant". The defaults add up to 16, the default of `restored`, so a test that changes
    // either key has to pass the matching count or construction throws.
    json c = fixture.config();
    c["type"] = "ssd-q1";
    c["engine"]["restore-count"] = restored;
    // Applied last, so a key given by the test wins over the values set above. A key replaces its
    // whole top-level value: passing "engine" would drop the restore count with the rest of that
    // object.
    for (const auto& [key, value] : keys.items()) c[key] = value;
    return c;
  }

  // A refusal leaves here as the exception thrown by Dialog::create, which is what the tests of
  // bad configurations catch.
  std::unique_ptr<SelfSpecDecDialog> make(const json& c) {
    std::unique_ptr<dunmar::Dialog> dialog = dunmar::Dialog::create(fixture.env(), "ssd", c);
    auto* ssd = dynamic_cast<SelfSpecDecDialog*>(dialog.get());
    EXPECT_NE(ssd, nullptr);
    // Both pointers name the same object. The base pointer must let go before the derived one
    // takes over, or the dialog would be deleted twice.
    dialog.release();
    return std::unique_ptr<SelfSpecDecDialog>(ssd);
  }
};

// Float rows of n-vocab values; `peaks` sets (row, token, value).
struct Rows {
  // `tensor.data` points into this vector, so writing an element in place changes what the tensor
  // shows. Resizing the vector would leave the tensor pointing at freed memory.
  std::vector<float> values;
  dunmar::Tensor tensor;
  Rows(size_t rows, size_t vocab, std::initializer_list<std::tuple<size_t, int32_t, float>> peaks) {
    values.assign(rows * vocab, 0.0f);
    // A low background between 0 and 0.06 instead of a flat zero. The peaks used by the tests are
    // 3 or more, so they stand clear of it in any row.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7) * 0.01f;
    for (const auto& [row, token, value] : peaks) values[row * vocab + static_cast<size_t>(token)] = value;
    tensor.data = values.data();
    tensor.type = dunmar::Tensor::FLOAT_32;
    tensor.count = values.size();
    tensor.dims = {static_cast<uint32_t>(rows), static_cast<uint32_t>(vocab)};
    // The vector above owns the memory, so the tensor is marked as not owning it.
    tensor.borrowed = true;
  }
};

// A plain number gives each node of the previous level that many children. A list gives one number
// per parent, and its last entry serves the parents left over: after [3], the list [2, 1] gives 2,
// 1 and 1 children, so the tree has 1 + 3 + 4 = 8 positions.
TEST_F(Ssd, BranchListsGiveTheTreeShape) {
  struct Case {
    json branches;  // null: the key is absent
    std::vector<std::vector<uint64_t>> levels;
    uint64_t treeSize;
    std::vector<uint64_t> candidates;
    std::vector<uint64_t> sizes;
    std::vector<int32_t> mapStart;
  };
  // Between levels, an entry that is neither an integer nor a list is skipped (2.5 and "x"), while
  // inside a list a fraction is cut (2.9 gives 2). An object counts by its values. The candidate
  // count of a level is its largest branch plus one, since one candidate may have to be skipped
  // for repeating its parent.
  const std::vector<Case> cases{
      {nullptr, {{3}}, 4, {4}, {3}, {-1, 0, 0, 0, 0, 1, 2, 3}},
      {4, {{4}}, 5, {5}, {4}, {-1, 0, 0, 0, 0}},
      {json::parse("[2, [3, 1]]"), {{2}, {3, 1}}, 7, {3, 4}, {2, 4}, {-1, 0, 0, 1, 1, 1, 2}},
      {json::parse("[2, 2.5, \"x\", 3]"), {{2}, {3}}, 9, {3, 4}, {2, 6}, {-1, 0, 0, 1, 1, 1, 2, 2, 2}},
      {json::parse("[[3], [2, 1]]"), {{3}, {2, 1}}, 8, {4, 3}, {3, 4}, {-1, 0, 0, 0, 1, 1, 2, 3}},
      {json::parse("{\"a\": [2], \"b\": 1}"), {{2}, {1}}, 5, {3, 2}, {2, 2}, {-1, 0, 0, 1, 2}},
      {json::parse("[[2.9], [1, 0]]"), {{2}, {1, 0}}, 4, {3, 2}, {2, 1}, {-1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branches.dump());
    // The log outlives each case, so the warning of the first one would otherwise be found again
    // in the next.
    log.clear();
    auto dialog = make(c.branches.is_null() ? config() : config({{"branches", c.branches}}));
    EXPECT_EQ(log.logged(kDefaultWarning), c.branches.is_null());
    EXPECT_EQ(dialog->m_branches, c.levels);
    EXPECT_EQ(dialog->m_nLevels, c.levels.size());
    EXPECT_EQ(dialog->m_treeSize, c.treeSize);
    EXPECT_EQ(dialog->m_levelCandidates, c.candidates);
    EXPECT_EQ(dialog->m_levelSizes, c.sizes);
    const uint64_t L = c.levels.size();
    // An assertion that stops the test, because the lines below copy and index up to this size.
    // The map holds the tree followed by L forecast positions for each tree position: 4 * 2 = 8
    // for the default [3].
    ASSERT_EQ(dialog->m_attentionMap.size(), c.treeSize * (L + 1));
    EXPECT_EQ(std::vector<int32_t>(dialog->m_attentionMap.begin(), dialog->m_attentionMap.begin() +
                                                                       static_cast<ptrdiff_t>(c.mapStart.size())),
              c.mapStart);
    // Under every tree position i a chain of L forecast positions.
    for (uint64_t i = 0; i < c.treeSize; ++i) {
      for (uint64_t j = 0; j < L; ++j) {
        // Example for a tree of 7 with two levels: position 3 owns the forecast positions 13 and
        // 14. Entry 13 names 3 as its parent and entry 14 names 13.
        const size_t at = c.treeSize + i * L + j;
        EXPECT_EQ(dialog->m_attentionMap[at], j == 0 ? static_cast<int32_t>(i) : static_cast<int32_t>(at - 1));
      }
    }
    EXPECT_EQ(dialog->m_forecastTokenBase, static_cast<uint64_t>(V));
  }
}

// A level that yields no node at all is refused, even when a later entry is positive: in [[1], [0,
// 5]] the single parent takes the 0 and the 5 is never reached. [[3], [3], [3]] makes 40 tree
// positions, which with three forecast positions under each become 160. Adding the root to
// 18446744073709551615 would wrap a 64-bit count to 0.
TEST_F(Ssd, BranchListsThatGiveNoTreeAreRefused) {
  // Context of 64 positions.
  for (const char* text : {"[]", "[[]]", "[0]", "[[0, 0]]", "[-1]", "[[2, -1]]", "[[1], [0]]", "[[1], [0, 5]]",
                           "{\"x\": \"y\"}", "\"x\"", "100000", "[[3], [3], [3]]", "[18446744073709551615]",
                           "[[1e30]]"}) {
    SCOPED_TRACE(text);
    try {
      make(config({{"branches", json::parse(text)}}));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // The message has to name the offending key in quotes. The check looks for that part alone,
      // so the wording around it may change.
      EXPECT_NE(std::string(e.what()).find("\"branches\""), std::string::npos) << e.what();
    }
  }
  // A level entry of another type is the JSON library's type error.
  EXPECT_THROW(make(config({{"branches", json::parse("[[\"x\"]]")}})), json::type_error);
  // A number written as a string is not converted. The library's type error does not derive from
  // std::runtime_error, so these cases cannot share the catch above.
  EXPECT_THROW(make(config({{"forecast-prefix", "16"}})), json::type_error);
  EXPECT_THROW(make(config({{"forecast-prefix-name", 3}})), json::type_error);
}

// The fraction 12.7 is cut to 12, and 12 plus the prefix quant of 4 gives the 16 entries the
// engine reports as restored. With another count construction would throw before any key could be
// checked.
TEST_F(Ssd, ConfigurationKeys) {
  auto dialog = make(config({{"ssd-version", 2}, {"forecast-prefix", 12.7}, {"prefix-quant", 4},
                              {"forecast-prefix-name", "fp"}, {"n-streams", 3}, {"p-threshold", 0.25},
                              {"branches", 2}},
                             16));
  EXPECT_TRUE(log.logged("newer ssd-version in config!"));
  EXPECT_EQ(dialog->m_forecastPrefix, 12u);
  EXPECT_EQ(dialog->m_prefixQuant, 4u);
  EXPECT_EQ(dialog->m_forecastPrefixName, "fp");
  EXPECT_EQ(dialog->m_nStreams, 3u);
  EXPECT_FLOAT_EQ(dialog->m_pThreshold, 0.25f);
  EXPECT_EQ(dialog->counters().nPast, 16u);
  EXPECT_STREQ(dialog->getTraceName(), "Dialog::SSD");
  EXPECT_FALSE(dialog->supportsGrammar());
  EXPECT_TRUE(dialog->supportsPauseResume());

  // Version 1 is the counterpart of version 2 above. Without clearing the log, the line from the
  // first dialog would still be found.
  log.clear();
  make(config({{"ssd-version", 1}}));
  EXPECT_FALSE(log.logged("newer ssd-version in config!"));
}

TEST_F(Ssd, ForecastPrefixIsRestoredAtConstructionAndReset) {
  // The call list is shared by the scripted engines and not tied to one dialog, so it is emptied
  // before the construction whose restore is to be counted.
  ScriptedEngine::clearCalls();
  auto dialog = make(config({{"forecast-prefix", 16}, {"prefix-quant", 4}}, 20));
  EXPECT_EQ(dialog->counters().nPast, 20u);
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).restore.count, 1u);
  // Stands in for tokens processed since construction. The reset has to bring the position back to
  // the end of the restored prefix, 16 + 4 = 20, and not to zero.
  dunmar::DialogTestAccess::counters(*dialog).nPast = 31;
  dialog->reset();
  EXPECT_EQ(dialog->counters().nPast, 20u);
  dialog->reset();
  EXPECT_EQ(dialog->counters().nPast, 20u);
  std::vector<std::string> restores;
  for (const std::string& call : ScriptedEngine::calls()) {
    // Matches calls that start with this text, so other calls on the engine don't disturb the
    // count.
    if (call.rfind("primary.restore(", 0) == 0) restores.push_back(call);
  }
  // One restore from construction and one from each of the two resets. The list was gathered
  // before the refused construction below, which may add calls of its own.
  EXPECT_EQ(restores, std::vector<std::string>(3, "primary.restore(forecast-prefix)"));

  try {
    make(config({{"forecast-prefix", 16}, {"prefix-quant", 4}}, 16));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SSD : Loaded 16 KV$ from forecast-prefix but expected 20 KV$");
  }
  // A reset whose restore finds another size throws the same way.
  ScriptedEngine& engine = dynamic_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  // The engine is changed under a live dialog, so the mismatch shows up at reset and not at
  // construction.
  engine.restoreCount = 7;
  try {
    dialog->reset();
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SSD : Loaded 7 KV$ from forecast-prefix but expected 20 KV$");
  }
  // The failed reset leaves the position at 20 and does not take over the 7 entries that were
  // loaded.
  EXPECT_EQ(dialog->counters().nPast, 20u);
}

// A missing primary engine does not make construction throw. The dialog comes back in a failed
// state with its reason in m_lastError, and callers have to ask failed().
TEST_F(Ssd, WithoutAPrimaryEngineTheDialogIsFailedAndSilent) {
  json c = config();
  c["engine"]["role"] = "secondary";
  auto dialog = make(c);
  EXPECT_TRUE(dialog->failed());
  EXPECT_EQ(dialog->m_lastError, "\"primary\" engine not present in config!");
  int pieces = 0;
  std::vector<int32_t> tokens{1, 2, 3};
  // The callback counts its calls through the comma expression and answers true, so a false result
  // comes from process() itself and not from a callback that asked to stop.
  EXPECT_FALSE(dialog->process(tokens, [&](const std::string&, dunmar::Sentence::Code) { return ++pieces, true; }));
  EXPECT_EQ(pieces, 0);
  // Unlike process(), which reports the failure by its return value, this getter throws.
  EXPECT_THROW(dialog->getEngineEmbeddings(), std::out_of_range);
}

// More than one stream switches off long context, save and restore, but pausing and resuming stays
// supported.
TEST_F(Ssd, SeveralStreamsRefuseSaveAndRestore) {
  auto many = make(config({{"n-streams", 2}}));
  EXPECT_FALSE(many->supportsLongContext());
  EXPECT_TRUE(many->supportsPauseResume());
  const std::string dir = (fixture.dir() / "saved").string();
  try {
    many->save(dir);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Save is unsupported for multistream dialogs.");
  }
  try {
    // No save has succeeded in this directory, yet the message speaks of the streams: the stream
    // count is checked before anything is looked up on disk.
    many->restore(dir);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Restore is unsupported for multistream dialogs.");
  }
  auto one = make(config());
  EXPECT_TRUE(one->supportsLongContext());
  EXPECT_NO_THROW(one->save(dir));
  std::vector<int32_t> tokens{1};
  dunmar::ResponseCallback response = dunmar::ResponseCallback::text([](const std::string&, dunmar::Sentence::Code) { return true; });
  // This overload takes a ResponseCallback object, and it returns false here even though the
  // dialog has its engine and the callback accepts everything.
  EXPECT_FALSE(one->process(tokens, response));
}

// Status 0 means the value was taken, -1 a missing or unusable argument, and -5 a key that is not
// known. An empty key or value gets the same line as a null pointer. The cases share one dialog,
// so the accepted values add up to the text checked at the end.
TEST_F(Ssd, SamplerParametersByKey) {
  auto dialog = make(config());
  struct Case {
    std::string key, value;
    int32_t status;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"temp", "abc", -1, "Invalid argument for key temp: abc"},
      {"unknown", "1", -5, "Unsupported key unknown"},
      {"", "1", -1, "Key or value pointer is null."},
      {"temp", "", -1, "Key or value pointer is null."},
      {"top-k", "99999999999999999999999", -1, "Value out of range for key top-k: 99999999999999999999999"},
      {"temp", "0.456", 0, ""},
      {"top-k", "5", 0, ""},
      {"penalize-last-n", "8", 0, ""},
      {"top-p", "0.333", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    log.clear();
    EXPECT_EQ(dialog->setSamplerParam(c.key, c.value), c.status);
    if (!c.logged.empty()) {
      // An accepted value has no expected line, and nothing is claimed about the log in that case.
      EXPECT_TRUE(log.logged(c.logged));
    }
  }
  std::string text;
  // Success is 1 here, whereas setSamplerParam reports it as 0.
  EXPECT_EQ(dialog->getSamplerParams(text), 1);
  // Fractions come out with two decimals (0.456 as 0.46, 0.333 as 0.33), and keys that were never
  // set show their defaults. The keys appear in alphabetical order, so the whole text can be
  // compared.
  EXPECT_EQ(text,
            "{\"frequency-penalty\":0.0,\"penalize-last-n\":8,\"presence-penalty\":0.0,\"repetition-penalty\":1.0,"
            "\"temp\":0.46,\"top-k\":5,\"top-p\":0.33}");
}

TEST_F(Ssd, ForecastIdsAndTheSpecialTokenGetters) {
  auto dialog = make(config({{"branches", json::parse("[[1], [1], [1]]")}}));
  // The old content has to vanish: the ids are written anew and not appended.
  std::vector<int32_t> ids{9};
  dialog->gen_forecast_tokens(2, ids);
  // Three levels give a run of three ids, repeated once per requested position: 2 * 3 = 6 entries.
  EXPECT_EQ(ids, (std::vector<int32_t>{V, V + 1, V + 2, V, V + 1, V + 2}));
  dialog->gen_forecast_tokens(0, ids);
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(dialog->isEos(tevra::test::kEosToken));
  EXPECT_FALSE(dialog->isEos(3));
  EXPECT_EQ(dialog->getBosToken(), tevra::test::kBosToken);
  EXPECT_EQ(dialog->getEosToken(), tevra::test::kEosToken);
  EXPECT_EQ(dialog->getContextSize(), 64u);
  EXPECT_EQ(dialog->getVocabSize(), static_cast<size_t>(V));
}

// F 2, a prompt of 3, one stream, no cached stream entries: 8 rows of 13 columns.
TEST_F(Ssd, TiledMaskOfOneStream) {
  // Columns 0 and 1 are the forecast prefix, 2 to 4 the prompt, and 5 to 12 the 8 new positions.
  // Tree rows leave the prefix masked and forecast rows open it. Within the new block a row opens
  // itself and its ancestors: row 5, the forecast under position 1, opens the root, position 1 and
  // itself.
  auto dialog = make(config({{"forecast-prefix", 2}}, 2));
  // The past is set by hand to 2 + 3 = 5, so the mask can be tested without processing a prompt.
  dunmar::DialogTestAccess::counters(*dialog).nPast = 5;
  // Stale content of another size, which the call must replace and not extend.
  std::vector<int32_t> mask(3, 7);
  dialog->tileAttentionMask(dialog->m_attentionMap, {0}, {}, 4, mask);
  const std::vector<std::vector<int32_t>> rows{
      {0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0},
      {0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0},
      {1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0},
      {1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0, 1, 0}, {1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 1}};
  ASSERT_EQ(mask.size(), 8u * 13u);
  for (size_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(std::vector<int32_t>(mask.begin() + static_cast<ptrdiff_t>(r * 13),
                                   mask.begin() + static_cast<ptrdiff_t>(r * 13 + 13)),
              rows[r])
        << "row " << r;
  }
  // No streams means no rows, and the mask from the call before must not remain.
  dialog->tileAttentionMask(dialog->m_attentionMap, {}, {}, 4, mask);
  EXPECT_TRUE(mask.empty());
}

// F 1 and a prefix quant of 1 (attended by every row), 2 shared entries, cached entries of
// streams [0, 1, 0], a chain of one token and one forecast id per stream.
TEST_F(Ssd, TiledMaskOfTwoStreamsOverTheirCachedEntries) {
  // The 11 columns are 1 prefix, 1 quant, 2 shared, 3 cached and 2 new positions for each of the
  // two streams. A row opens just the cached entries that carry its own stream number, so stream 0
  // sees the pattern 1 0 1 and stream 1 sees 0 1 0. No row opens the new block of the other
  // stream.
  auto dialog = make(config({{"forecast-prefix", 1}, {"prefix-quant", 1}}, 2));
  dunmar::DialogTestAccess::counters(*dialog).nPast = 7;
  std::vector<int32_t> mask;
  dialog->tileAttentionMask({-1, 0}, {0, 1}, {0, 1, 0}, 1, mask);
  const std::vector<std::vector<int32_t>> both{
      {0, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0}, {1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 0},
      {0, 1, 1, 1, 0, 1, 0, 0, 0, 1, 0}, {1, 1, 1, 1, 0, 1, 0, 0, 0, 1, 1}};
  ASSERT_EQ(mask.size(), 4u * 11u);
  for (size_t r = 0; r < both.size(); ++r) {
    EXPECT_EQ(std::vector<int32_t>(mask.begin() + static_cast<ptrdiff_t>(r * 11),
                                   mask.begin() + static_cast<ptrdiff_t>(r * 11 + 11)),
              both[r])
        << "row " << r;
  }
  // Stream 1 alone: its block starts right after the cache.
  dialog->tileAttentionMask({-1, 0}, {1}, {0, 1, 0}, 1, mask);
  EXPECT_EQ(mask, (std::vector<int32_t>{0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 1, 0, 1, 0, 1, 1}));
}

// The walk starts at the root, samples the root's row and looks for a child holding the sampled
// token. A match moves it to that child's row. Each visited row adds one accepted token and its
// position, so both lists have equal length and the last token is one the tree did not continue.
TEST_F(Ssd, VerificationWalksTheFirstMatchingChild) {
  auto dialog = make(config());
  const int32_t t = 10, u = 11, v = 12, w = 13, x = 14, y = 15;
  struct Case {
    std::vector<int32_t> tree;
    std::vector<std::tuple<size_t, int32_t, float>> peaks;
    std::vector<int32_t> tokens;
    std::vector<uint32_t> positions;
  };
  const int32_t eos = tevra::test::kEosToken;
  const std::vector<Case> cases{
      // Row 0 samples v: position 2 matches, its row gives x, position 3 is no child of 2.
      {{t, u, v, w}, {{0, v, 9}, {2, x, 9}, {3, w, 9}}, {v, x}, {0, 2}},
      // An end token at the root ends the walk.
      {{t, u, v, w}, {{0, eos, 9}, {1, x, 9}}, {eos}, {0}},
      // No child carries the sample.
      {{t, u, v, w}, {{0, y, 9}}, {y}, {0}},
      // Equal siblings: only the lower one is taken.
      {{t, v, v, w}, {{0, v, 9}, {1, x, 9}, {2, y, 9}}, {v, x}, {0, 1}},
  };
  for (const Case& c : cases) {
    // Eight rows, for the four tree positions of the default branching and the one forecast
    // position under each.
    Rows rows(8, V, {});
    for (const auto& [row, token, value] : c.peaks) rows.values[row * V + static_cast<size_t>(token)] = value;
    std::vector<int32_t> tokens = c.tree;
    // The second half of the input is filled with the single forecast id of a one-level tree.
    tokens.resize(8, V);
    std::vector<int32_t> accepted;
    std::vector<uint32_t> positions;
    EXPECT_TRUE(dialog->verify_draft_tree(tokens, rows.tensor, 0, accepted, positions));
    EXPECT_EQ(accepted, c.tokens);
    EXPECT_EQ(positions, c.positions);
  }
  // Rows read from a later block; a row outside the logits samples nothing.
  Rows two(16, V, {{8, v, 9}, {10, x, 9}});
  // The block starts at row 8, so the root's logits are in row 8 and those of position 2 in row 8
  // + 2 = 10.
  std::vector<int32_t> accepted;
  std::vector<uint32_t> positions;
  EXPECT_TRUE(dialog->verify_draft_tree({t, u, v, w}, two.tensor, 8, accepted, positions));
  EXPECT_EQ(accepted, (std::vector<int32_t>{v, x}));
  // Row 16 is the first one past the 16 rows. The call reports false, and the tokens accepted by
  // the call before are gone.
  EXPECT_FALSE(dialog->verify_draft_tree({t, u, v, w}, two.tensor, 16, accepted, positions));
  EXPECT_TRUE(accepted.empty());
}

template <class T>
std::vector<int32_t> top(const std::vector<double>& values, uint64_t wanted) {
  // One set of numbers is converted to the element type under test. The values must fit uint8_t as
  // well, so they have to stay within 0 to 255.
  std::vector<T> stored(values.begin(), values.end());
  std::vector<std::pair<float, int32_t>> heap;
  // Starts with a stray entry, to show that the output is replaced even when nothing is wanted.
  std::vector<int32_t> out{42};
  dunmar::selectTopCandidates<T>(stored.data(), stored.size(), wanted, heap, out);
  return out;
}

// Candidates come in falling order of value. Among equals the lower indices are kept, but those
// kept are listed with the higher index first: five equal values with 2 wanted give 1 and then 0.
// Asking for more than there are gives them all. The 200 would turn negative if 8-bit values were
// read as signed.
TEST(SsdRanking, SelectTopCandidatesForEveryElementKind) {
  struct Case {
    std::vector<double> values;
    uint64_t wanted;
    std::vector<int32_t> expected;
  };
  const std::vector<Case> cases{
      {{3, 9, 9, 1}, 2, {2, 1}},
      {{5, 5, 5, 5, 5}, 2, {1, 0}},
      {{3, 9, 1, 7}, 4, {1, 3, 0, 2}},
      {{3, 9, 1, 7}, 6, {1, 3, 0, 2}},
      {{3, 9, 1, 7}, 0, {}},
      {{1, 2, 3, 4, 200, 6, 7}, 3, {4, 6, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} m {}", c.values, c.wanted));
    EXPECT_EQ(top<uint8_t>(c.values, c.wanted), c.expected);
    EXPECT_EQ(top<uint16_t>(c.values, c.wanted), c.expected);
    EXPECT_EQ(top<float>(c.values, c.wanted), c.expected);
  }
}

TEST_F(Ssd, DraftCandidatesTakeTheHistoryRowsPenalties) {
  auto dialog = make(config());
  dunmar::Sampler& sampler = *dialog->m_sampler;
  sampler.penalty.window = 8;
  sampler.penalty.repetition = 10.0f;
  // Token 30 goes into history row 1 and row 0 stays empty, so the same logits rank differently
  // depending on the history row passed.
  sampler.updateTokenHistory(30, 1);
  std::vector<int32_t> out;
  {
    Rows rows(1, V, {{0, 30, 8}, {0, 31, 5}, {0, 32, 4}});
    dialog->sample_to_draft(rows.tensor, 0, 2, 0, out);
    EXPECT_EQ(out, (std::vector<int32_t>{30, 31}));
  }
  {
    Rows rows(1, V, {{0, 30, 8}, {0, 31, 5}, {0, 32, 4}});
    // The penalty divides the 8 of token 30 by 10. At 0.8 it falls behind 31 and 32 but stays
    // above the background, so it comes last of the three.
    dialog->sample_to_draft(rows.tensor, 0, 3, 1, out);
    EXPECT_EQ(out, (std::vector<int32_t>{31, 32, 30}));
    dialog->sample_to_draft(rows.tensor, 0, 0, 1, out);
    EXPECT_TRUE(out.empty());
  }
  // Quantised rows rank their stored codes.
  std::vector<uint16_t> codes(V, 1);
  // Ranking the stored codes is enough, because a positive scale and a constant offset do not
  // change their order.
  codes[40] = 900;
  codes[41] = 800;
  dunmar::Tensor quantised;
  quantised.data = codes.data();
  quantised.type = dunmar::Tensor::UFIXED_16;
  quantised.count = V;
  quantised.scale = 0.01;
  quantised.offset = -100;
  dialog->sample_to_draft(quantised, 0, 2, 0, out);
  EXPECT_EQ(out, (std::vector<int32_t>{40, 41}));

  std::vector<int32_t> ints(V, 0);
  dunmar::Tensor wrong;
  wrong.data = ints.data();
  wrong.type = dunmar::Tensor::INT_32;
  wrong.count = V;
  log.clear();
  // An element type that cannot be ranked is logged and not thrown, and the two candidates from
  // the previous call are cleared.
  dialog->sample_to_draft(wrong, 0, 2, 0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.logged("Incorrect logits datatype."));
}

// Level 1 draws from row 0, whose best four are 7, 12, 40 and 5. The root 7 is skipped, which
// leaves 12, 40 and 5 as its children. Level 2 draws from row 1 with 12, 9 and 8: the node holding
// 12 skips itself and gets 9 and 8, while the nodes holding 40 and 5 each get 12.
TEST_F(Ssd, DraftTreeLayout) {
  auto dialog = make(config({{"branches", json::parse("[[3], [2, 1]]")}}));
  Rows rows(2, V, {{0, 7, 10}, {0, 12, 9}, {0, 40, 8}, {0, 5, 7}, {1, 12, 10}, {1, 9, 9}, {1, 8, 8}});
  std::vector<int32_t> tree;
  ASSERT_TRUE(dialog->build_sample_tree(7, rows.tensor, 0, 0, tree));
  EXPECT_EQ(tree, (std::vector<int32_t>{7, 12, 40, 5, 9, 8, 12, 12}));
  // A root that is no candidate: its children take the first candidates (node 2, token 12,
  // skips the candidate 12).
  ASSERT_TRUE(dialog->build_sample_tree(60, rows.tensor, 0, 0, tree));
  EXPECT_EQ(tree, (std::vector<int32_t>{60, 7, 12, 40, 12, 9, 9, 12}));

  // Candidate lists too short to fill a level: an unsupported type, a tiny vocabulary.
  std::vector<int32_t> ints(2 * V, 0);
  dunmar::Tensor wrong;
  wrong.data = ints.data();
  wrong.type = dunmar::Tensor::INT_32;
  wrong.count = ints.size();
  EXPECT_FALSE(dialog->build_sample_tree(7, wrong, 0, 0, tree));
  // With three tokens the root 0 is itself a candidate and gets skipped, so 2 remain for the 3
  // children of the first level. The tree is refused instead of being built with a gap.
  dialog->m_nVocab = 3;
  Rows tiny(2, 3, {{0, 0, 5}, {0, 1, 4}, {0, 2, 3}});
  EXPECT_FALSE(dialog->build_sample_tree(0, tiny.tensor, 0, 0, tree));
}

TEST_F(Ssd, TokensToEmbeddingsFillsOneRowPerToken) {
  auto dialog = make(config());
  std::vector<uint8_t> out{1};
  std::vector<int32_t> seen;
  const dunmar::T2ECallback t2e = [&](dunmar::Dialog&, int32_t token, void* row, uint32_t bytes) {
    seen.push_back(token);
    // With a row width of 0 there may be no row to write to, and memset must not be given a null
    // pointer even for zero bytes.
    if (row != nullptr) std::memset(row, token, bytes);
  };
  dialog->tokensToEmbeddings({4, 5}, out, 3, t2e);
  // Rows are appended: the byte already in the vector stays in front of the two rows of three.
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 4, 4, 4, 5, 5, 5}));
  dialog->tokensToEmbeddings({6}, out, 0, t2e);
  // A width of 0 adds no bytes, yet the callback still runs once for the token, as `seen` shows.
  EXPECT_EQ(out.size(), 7u);
  EXPECT_EQ(seen, (std::vector<int32_t>{4, 5, 6}));
  EXPECT_THROW(dialog->tokensToEmbeddings({1}, out, 3, dunmar::T2ECallback()), std::bad_function_call);
}

}  // namespace dialog_ssd_test
}  // namespace
