// Construction of the "eaglet" dialog: its keys and derived sizes, the engines' tensors it
// needs, the token map and the operations it refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "EagletFixture.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogTestAccess.hpp"

namespace {
namespace eaglet_construction_test {

using nlohmann::json;
using tevra::test::EagletFixture;

// Turns a refusal into text the tests can compare: what() of the exception that run throws, or an
// empty string when nothing is thrown. An exception not derived from std::exception passes through
// and fails the test by itself.
std::string failure(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// An empty part is found in every text, so the expected messages passed here have to be non-empty
// for the check to mean anything.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(EagletSettings, KeysAndDerivedSizes) {
  struct Case {
    json keys;
    uint64_t draftLen, branches, topn;
    uint32_t capacity;
    int32_t minLevels;
  };
  // The expected capacities fit n * (n + (d - 2) * (n - 1)) for n branches and draft length d: 3
  // and 10 give 3 * (3 + 8 * 2) = 57, and 5 and 1 give 5 * (5 - 4) = 5. Unless topn_probs is
  // given, topn is 8 per branch, so 3 branches give 24. Fractions are cut, not rounded: 7.9
  // becomes 7 and 3.7 becomes 3. A boolean counts as a number for min-draft-levels, so true gives
  // 1.
  const std::vector<Case> cases{
      {json::object(), 10, 5, 40, 185, 2},
      {{{"n-branches", 3}}, 10, 3, 24, 57, 2},
      {{{"n-branches", 3}, {"topn_probs", 7}}, 10, 3, 7, 57, 2},
      {{{"draft-len", 7.9}}, 7, 5, 40, 5 * (5 + 5 * 4), 2},
      {{{"draft-len", 2}}, 2, 5, 40, 25, 2},
      {{{"draft-len", 1}}, 1, 5, 40, 5, 2},
      {{{"min-draft-levels", true}}, 10, 5, 40, 185, 1},
      {{{"min-draft-levels", 3.7}}, 10, 5, 40, 185, 3},
  };
  for (const Case& c : cases) {
    const dunmar::EagletSettings s = dunmar::EagletSettings::fromJson(c.keys);
    EXPECT_EQ(s.draftLen, c.draftLen) << c.keys;
    EXPECT_EQ(s.nBranches, c.branches) << c.keys;
    EXPECT_EQ(s.topnProbs, c.topn) << c.keys;
    EXPECT_EQ(s.sequenceCapacity(), c.capacity) << c.keys;
    EXPECT_EQ(s.minDraftLevels, c.minLevels) << c.keys;
  }
  // A null document is accepted like an empty object and leaves each setting at its default.
  const dunmar::EagletSettings defaults = dunmar::EagletSettings::fromJson(json());
  EXPECT_EQ(defaults.targetBudget, 32u);
  EXPECT_FALSE(defaults.draftKvCache);
  EXPECT_FALSE(defaults.earlyStop);
  EXPECT_FLOAT_EQ(defaults.entropyThreshold, 1.5f);
  // The threshold takes a boolean as well, true becoming 1.0, whereas draft-len refuses one in the
  // next test.
  const dunmar::EagletSettings given = dunmar::EagletSettings::fromJson(
      {{"max-tokens-target-can-evaluate", 12}, {"draft-kv-cache", true}, {"enable-early-stop", true},
       {"entropy-threshold", true}, {"special-eos-token", "<e>"}});
  EXPECT_EQ(given.targetBudget, 12u);
  EXPECT_TRUE(given.draftKvCache);
  EXPECT_TRUE(given.earlyStop);
  EXPECT_FLOAT_EQ(given.entropyThreshold, 1.0f);
  EXPECT_EQ(given.specialEosToken, "<e>");
}

TEST(EagletSettings, WronglyTypedAndEmptyCountsAreRefused) {
  // The flags are as strict as the counts: 1 does not pass for true. The last row expects the
  // value as it was written, -2.5, in the message rather than a truncated -2.
  const std::vector<std::pair<json, std::string>> cases{
      {{{"draft-len", true}}, "type must be number, but is boolean"},
      {{{"n-branches", "5"}}, "type must be number, but is string"},
      {{{"topn_probs", nullptr}}, "type must be number, but is null"},
      {{{"draft-kv-cache", 1}}, "type must be boolean, but is number"},
      {{{"enable-early-stop", "yes"}}, "type must be boolean, but is string"},
      {{{"special-eos-token", 3}}, "type must be string, but is number"},
      {{{"entropy-threshold", json::array()}}, "type must be number, but is array"},
      // No records, or four billion of them: refused before anything is allocated.
      {{{"n-branches", 0}}, "Invalid eaglet n-branch config: unsupported value: 0"},
      {{{"draft-len", 0}}, "Invalid eaglet draft-len config: unsupported value: 0"},
      {{{"draft-len", -2.5}}, "Invalid eaglet draft-len config: unsupported value: -2.5"},
  };
  for (const auto& c : cases) {
    const json& keys = c.first;
    // If nothing is thrown, failure() returns an empty text, which holds none of the messages, so
    // a setting accepted by mistake fails here too.
    EXPECT_TRUE(contains(failure([&] { dunmar::EagletSettings::fromJson(keys); }), c.second)) << keys;
  }
}

class EagletConstruction : public ::testing::Test {
 protected:
  EagletFixture f;
};

TEST_F(EagletConstruction, FactoryRowBuildsTheKindWithItsRecords) {
  auto dialog = f.make(f.config({{"n-branches", 3}}));
  EXPECT_STREQ(dialog->getTraceName(), "Dialog::Eaglet");
  EXPECT_TRUE(dialog->supportsGrammar());
  EXPECT_TRUE(dialog->supportsLongContext());
  // With 3 branches and the default draft length of 10 the capacity is 57, and construction
  // already creates that many records, before any query.
  EXPECT_EQ(dialog->sequenceCapacity, 57u);
  EXPECT_EQ(dialog->sequences.size(), 57u);
  EXPECT_EQ(dialog->generationLimit, 512u);
  EXPECT_EQ(dialog->targetEmbeddingName, "inputs_embeds");
  EXPECT_FALSE(dialog->failed());
  EXPECT_EQ(dialog->getEmbeddingVectors(), tevra::test::kEagletRowBytes);
  // The configuration sets no separate draft vocabulary, so no map is loaded.
  EXPECT_TRUE(dialog->tokenMap.empty());
}

TEST_F(EagletConstruction, TensorsOfTheEngines) {
  const auto make = [&](const json& targetBuffers, const json& draftBuffers) {
    return f.make(f.config(json::object(), {{"io-buffers", targetBuffers}}, {{"io-buffers", draftBuffers}}));
  };
  const json both = {"last_hidden_states", "inputs_embeds"};
  // A missing hidden-state tensor on either engine makes construction throw, unlike a missing
  // embedding input, which further down yields a dialog in the failed state.
  EXPECT_EQ(failure([&] { make({"inputs_embeds"}, both); }),
            "EagleDialog::EagleDialog tensor 'last_hidden_states' not found in target model.");
  EXPECT_EQ(failure([&] { make(both, {"inputs_embeds"}); }),
            "EagleDialog::EagleDialog tensor 'last_hidden_states' not found in draft model.");

  auto alternative = make({"last_hidden_states", "_model_embed_tokens_Gather_Gather_output_0"}, both);
  EXPECT_FALSE(alternative->failed());
  EXPECT_EQ(alternative->targetEmbeddingName, "_model_embed_tokens_Gather_Gather_output_0");

  // Without an embedding input the dialog is built but failed, and refuses every query.
  auto none = make({"last_hidden_states"}, both);
  EXPECT_TRUE(none->failed());
  EXPECT_EQ(none->m_lastError,
            "EagleDialog::EagleDialog tensor 'inputs_embeds' or '_model_embed_tokens_Gather_Gather_output_0' not "
            "found in target model.");
  // Drops the calls recorded so far, so that the loop below sees only what the refused query
  // caused. Other engine calls are tolerated; only those containing ".process" count as a step.
  tevra::test::ScriptedEngine::clearCalls();
  EXPECT_FALSE(EagletFixture::query(*none, {1, 2, 3}).result);
  for (const std::string& call : tevra::test::ScriptedEngine::calls()) {
    EXPECT_EQ(call.find(".process"), std::string::npos) << call;
  }
}

TEST_F(EagletConstruction, TokenMapEntriesInDocumentOrderWithinTheVocabulary) {
  const auto path = f.dialogs.dir() / "map.json";
  json c = f.config(json::object(), json::object(), {{"token-map-file", path.string()}});
  // A draft vocabulary of 40 differs from the target's 97, and that makes construction read the
  // map file.
  c["context"]["draft-n-vocab"] = 40;
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next dialog reads it. Each write replaces the previous content.
  const auto write = [&](const std::string& text) { std::ofstream(path) << text; };

  write(R"({"b": 7, "a": 5, "c": 2.9, "d": true})");
  auto dialog = f.make(c);
  // The order is that of the file, b, a, c, d; sorting by key would give 5, 7, 2, 1. The values
  // are converted to integers: 2.9 becomes 2 and true becomes 1.
  EXPECT_EQ(dialog->tokenMap, (std::vector<int32_t>{7, 5, 2, 1}));
  EXPECT_EQ(dialog->tokenMapEntries, 4u);

  // Valid entries run from 0 to 96, so 97 is the first one refused, and the message gives the
  // entry's index. A string is refused even when it spells a number.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"[0, 5, 97]", "token map entry 2 holds 97, outside the vocabulary of 97"},
      {"[0, -1]", "token map entry 1 holds -1"},
      {"[1e30]", "token map entry 0 holds 1e+30"},
      {R"([0, "1"])", "type must be number, but is string"},
      {"[0,", "parse_error"},
  };
  for (const auto& [text, message] : refused) {
    write(text);
    EXPECT_TRUE(contains(failure([&] { f.make(c); }), message)) << text;
  }

  // Equal vocabularies need no map; binding an engine reloads it all the same.
  write("[3, 4]");
  // The file is still named in the configuration; only the differing vocabulary size is gone, and
  // the map stays empty until an engine is bound.
  c["context"].erase("draft-n-vocab");
  auto same = f.make(c);
  EXPECT_TRUE(same->tokenMap.empty());
  std::shared_ptr<dunmar::Engine> replacement =
      dunmar::Engine::create(*dunmar::DialogTestAccess::ctx(*same), c["engine"][0]);
  // Taken before the bind because the counter may already be above zero; the check below needs
  // only an increase.
  const uint64_t binds = dunmar::DialogTestAccess::kpis(*same).bindEngine.count;
  EXPECT_TRUE(same->bindEngine("primary", replacement));
  EXPECT_EQ(same->tokenMap, (std::vector<int32_t>{3, 4}));
  EXPECT_GT(dunmar::DialogTestAccess::kpis(*same).bindEngine.count, binds);

  json unnamed = f.config();
  auto plain = f.make(unnamed);
  std::shared_ptr<dunmar::Engine> another =
      dunmar::Engine::create(*dunmar::DialogTestAccess::ctx(*plain), unnamed["engine"][0]);
  // Construction succeeded without a map file because none was needed, but the reload on binding
  // needs one and throws.
  EXPECT_EQ(failure([&] { plain->bindEngine("primary", another); }), "EagletDialog: Can't access token map file : ");
  // Here the vocabularies differ, so a path that does not exist already fails in construction,
  // with another message than the unnamed file above.
  json missing = f.config(json::object(), json::object(), {{"token-map-file", (f.dialogs.dir() / "none").string()}});
  missing["context"]["draft-n-vocab"] = 40;
  EXPECT_TRUE(contains(failure([&] { f.make(missing); }), "EagletDialog: ResourceManager failed to load token map from: "));
}

TEST_F(EagletConstruction, TokenInputIsRefused) {
  tevra::test::CapturingLogger log(4);
  f.dialogs.env()->addLogger(log.logger());
  auto dialog = f.make(f.config());
  // Forgets the calls made while building the dialog, so the final check covers the two process()
  // calls alone.
  tevra::test::ScriptedEngine::clearCalls();
  std::vector<int32_t> tokens{1, 2};
  // Both overloads, the plain callback and the ResponseCallback, have to return false without
  // reaching an engine.
  EXPECT_FALSE(dialog->process(tokens, [](const std::string&, dunmar::Sentence::Code) { return true; }));
  dunmar::ResponseCallback response = dunmar::ResponseCallback::text([](const std::string&, dunmar::Sentence::Code) { return true; });
  EXPECT_FALSE(dialog->process(tokens, response));
  EXPECT_TRUE(log.logged("Eaglet does Not Supported tokens as input for now."));
  EXPECT_TRUE(tevra::test::ScriptedEngine::calls().empty());
}

}  // namespace eaglet_construction_test
}  // namespace
