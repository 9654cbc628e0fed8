// The nested generator dialog over scripted engines: what the factory builds with a test
// policy, registration and its failures, the policy's view of each query, and the adaptor's
// choice of the side of a request's last step on which the policy runs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/dialogs/DialogFactory.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "dunmar/dialogs/nested/NestedDialog.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/RecordingNestedPolicy.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_nested_test {

using nlohmann::json;
using tevra::test::charToken;
using tevra::test::kEosToken;
using tevra::test::RecordingNestedPolicy;
using tevra::test::ScriptedEngine;
using Nested = dunmar::NestedDialog<dunmar::BasicDialog>;

// Drives a dialog that carries a second, nested dialog, using scripted engines and a recording
// policy so that calls can be checked without a model. The fixture's policy pointer is the shared
// state: the registered factory hands it to the dialog under construction, and the tests then read
// back what it recorded. A test builds its JSON with config(), passes it to make(), runs queries
// and compares the policy's records with the engine's adaptors and the caller's callback. The last
// test skips the engines' stepping and calls a NestedARModelAdaptor directly.
class NestedDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    policy = std::make_shared<RecordingNestedPolicy>();
    // The lambda captures the fixture, not the pointer, so it reads the policy member when a
    // dialog is built. A test can therefore replace the policy before make() and the new one is
    // used.
    dunmar::detail::registerTestNestedPolicy("recording", [this](const std::shared_ptr<dunmar::Env>&, const json&) {
      return std::shared_ptr<dunmar::NestedDialogExecutionPolicy>(policy);
    });
  }
  // The registered lambda holds this fixture's address, so the entry is overwritten with null
  // before the fixture is destroyed; otherwise a later lookup could call into a dead object.
  void TearDown() override { dunmar::detail::registerTestNestedPolicy("recording", nullptr); }

  // Both dialogs start from the same fixture configuration, and the arguments are merged over the
  // outer and the nested engine sections separately. The outer script is assigned after its merge,
  // so a "script" key in outerEngine has no effect, while one in innerEngine would stay.
  json config(const json& outerEngine = json::object(), const json& innerEngine = json::object()) const {
    json c = fixture.config();
    c["engine"].update(outerEngine);
    c["engine"]["script"] = {charToken('o'), charToken('k'), kEosToken};
    c["nested-generator"] = fixture.config();
    c["nested-generator"]["context"]["n-vocab"] = 97;
    c["nested-generator"]["engine"].update(innerEngine);
    c["nested-policy"] = {{"type", "recording"}};
    return c;
  }
  std::unique_ptr<dunmar::Dialog> make(const json& c) { return dunmar::Dialog::create(fixture.env(), "dialog7", c); }
  // Throws instead of returning null: at() when the dialog has no engine under "primary", the
  // reference cast when that engine is of another type.
  static ScriptedEngine& primary(dunmar::Dialog& d) {
    return dynamic_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(d).at("primary"));
  }

  tevra::test::DialogFixture fixture;
  std::shared_ptr<RecordingNestedPolicy> policy;
};

TEST_F(NestedDialogTest, FactoryBuildsTheNestedBasicDialogAndRegistersPolicyFirst) {
  auto d = make(config());
  auto* nested = dynamic_cast<Nested*>(d.get());
  ASSERT_NE(nested, nullptr);
  EXPECT_FALSE(d->failed()) << d->m_lastError;
  EXPECT_STREQ(d->getTraceName(), "Dialog::Basic");
  ASSERT_NE(nested->nestedDialog(), nullptr);
  EXPECT_EQ(dunmar::DialogTestAccess::ctx(*nested->nestedDialog())->getName(), "dialog7");
  EXPECT_EQ(dunmar::DialogTestAccess::ctx(*d)->getName(), "dialog7");

  EXPECT_EQ(policy->setups, 1);
  EXPECT_EQ(policy->outer, dunmar::DialogTestAccess::engines(*d).at("primary").get());
  EXPECT_EQ(policy->inner, dunmar::DialogTestAccess::engines(*nested->nestedDialog()).at("primary").get());
  ScriptedEngine& outer = primary(*d);
  ASSERT_EQ(outer.adaptors.size(), 2u);
  // The order matters here: the policy adds its own adaptor to the outer engine during its set-up,
  // and the dialog's adaptor follows it.
  EXPECT_EQ(outer.adaptors[0]->getName(), "RecordingPolicyAdaptor");
  EXPECT_EQ(outer.adaptors[1]->getName(), "NestedARModelAdaptor");
  EXPECT_TRUE(primary(*nested->nestedDialog()).adaptors.empty());

  // Initialisation is complete: a later completeInit registers nothing again.
  d->completeInit();
  EXPECT_EQ(policy->setups, 1);
  EXPECT_EQ(outer.adaptors.size(), 2u);
}

TEST_F(NestedDialogTest, RegistrationFailuresLeaveAFailedDialogThatRefusesQueries) {
  struct Case {
    const char* name;
    bool setupResult;
    // Off in the refusing-engine case, so that the policy registers nothing itself and the refusal
    // falls on the dialog's own adaptor, which has a different message.
    bool ownAdaptor;
    json outerEngine;
    json innerEngine;
    std::string message;
  };
  const std::string kPolicy = "execution policy failed to register primary or secondary engine";
  const std::vector<Case> cases = {
      {"policy setup refuses", false, true, json::object(), json::object(), kPolicy},
      {"outer engine refuses adaptors", true, false, {{"refuse", {"registerModelAdaptor"}}}, json::object(),
       "primary engine failed to register adaptor"},
      {"nested dialog without primary", true, true, json::object(), {{"role", "secondary"}}, kPolicy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    policy = std::make_shared<RecordingNestedPolicy>();
    policy->setupResult = c.setupResult;
    policy->registerOwnAdaptor = c.ownAdaptor;
    auto d = make(config(c.outerEngine, c.innerEngine));
    // A failed registration still yields a dialog object; the failure shows in failed() and
    // m_lastError, not in a null pointer.
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->failed());
    EXPECT_EQ(d->m_lastError, c.message);
    int calls = 0;
    auto callback = dunmar::ResponseCallback::tokens([&](const int32_t*, uint32_t, dunmar::Sentence::Code) {
      ++calls;
      return true;
    });
    // The refusal must come before any work: no callback call, no prompt seen by the policy and no
    // token fed to the outer engine.
    EXPECT_FALSE(d->query(std::vector<int32_t>{charToken('a')}, dunmar::Sentence::COMPLETE, callback));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(policy->promptTokens.empty());
    EXPECT_TRUE(primary(*d).fedTokens.empty());
  }
}

TEST_F(NestedDialogTest, QueriesReachThePolicyBeforeTheBasicGeneration) {
  auto d = make(config());
  std::vector<std::pair<std::vector<int32_t>, int>> out;
  auto callback = dunmar::ResponseCallback::tokens([&](const int32_t* ids, uint32_t n, dunmar::Sentence::Code code) {
    out.emplace_back(std::vector<int32_t>(ids, ids + n), static_cast<int>(code));
    return true;
  });
  std::vector<int32_t> prompt{charToken('h'), charToken('i')};
  ASSERT_TRUE(d->process(prompt, callback));
  ASSERT_EQ(policy->promptTokens.size(), 1u);
  EXPECT_EQ(policy->promptTokens[0], (std::vector<int32_t>{charToken('h'), charToken('i')}));
  // The policy holds a copy of the query's callback: calling it reaches the caller.
  ASSERT_EQ(policy->callback.kind, dunmar::ResponseCallback::TOKENS);
  const size_t before = out.size();
  const int32_t nestedToken = 5;
  EXPECT_TRUE(
      policy->callback.deliver(&nestedToken, 1, dunmar::Sentence::CONTINUE, *dunmar::DialogTestAccess::tokenizer(*d)));
  ASSERT_EQ(out.size(), before + 1);
  // Drops the token delivered by hand above, so that the comparison below covers the scripted
  // output alone: 'o' with code 1, 'k' with code 2, then an empty delivery with code 3 for the end
  // token.
  out.pop_back();
  // The basic generation is unchanged.
  EXPECT_EQ(out, (std::vector<std::pair<std::vector<int32_t>, int>>{
                     {{charToken('o')}, 1}, {{charToken('k')}, 2}, {{}, 3}}));
  EXPECT_EQ(policy->events.front(), "executeTokens");
}

TEST_F(NestedDialogTest, OnlyTheTokenOutputEmbeddingQueryReachesThePolicy) {
  // With 4-byte rows, the 8-byte prompts below hold two rows each, and the token-to-embedding
  // callback fills a row with exactly one int32 token id.
  const json rows = {{"input-type", 2}, {"row-bytes", 4}};
  auto d = make(config(rows));
  ASSERT_FALSE(d->failed()) << d->m_lastError;
  const dunmar::T2ECallback t2e = [](dunmar::Dialog&, int32_t token, void* row, uint32_t size) {
    if (size == 4) std::memcpy(row, &token, 4);
  };
  std::vector<uint8_t> embeddings(8, 1);
  auto tokens = dunmar::ResponseCallback::tokens([](const int32_t*, uint32_t, dunmar::Sentence::Code) { return true; });
  EXPECT_TRUE(d->process(embeddings, t2e, tokens));
  ASSERT_EQ(policy->promptEmbeddings.size(), 1u);
  EXPECT_EQ(policy->promptEmbeddings[0], std::vector<uint8_t>(8, 1));

  d->reset();
  std::vector<uint8_t> again(8, 2);
  EXPECT_TRUE(d->process(again, t2e, dunmar::Dialog::TextCallback([](const std::string&, dunmar::Sentence::Code) {
    return true;
  })));
  // The count is still 1 and the kind still TOKENS, both left from the first query: the text query
  // succeeded without passing its prompt or its callback to the policy.
  EXPECT_EQ(policy->promptEmbeddings.size(), 1u);
  EXPECT_EQ(policy->callback.kind, dunmar::ResponseCallback::TOKENS);
}

// The adaptor runs the policy once per request, at its last step: before the graphs when the
// policy skips nested outputs, after them otherwise; it never asks to skip the step.
TEST_F(NestedDialogTest, AdaptorRunsThePolicyOnTheChosenSideOfTheLastStep) {
  struct Case {
    bool isLast;
    bool skip;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {false, true, {}},
      {false, false, {}},
      {true, true, {"execute", "prepared", "handled"}},
      {true, false, {"prepared", "execute", "handled"}},
  };
  auto nestedDialog = std::shared_ptr<dunmar::Dialog>(make(fixture.config()));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "last " << c.isLast << " skip " << c.skip);
    auto p = std::make_shared<RecordingNestedPolicy>();
    p->skip = c.skip;
    dunmar::NestedARModelAdaptor adaptor(p, nestedDialog);
    EXPECT_EQ(adaptor.getName(), "NestedARModelAdaptor");
    EXPECT_TRUE(adaptor.setup(nullptr, nullptr));
    dunmar::InferenceInfo info{32, 256, 64, 32, 6, 70, c.isLast};
    EXPECT_TRUE(adaptor.prepareInputs(info, {}));
    // The test puts its own markers between the two adaptor calls, so the place of "execute" tells
    // which call ran the policy. With skip set it comes before "prepared"; without skip it falls
    // between "prepared" and "handled".
    p->events.push_back("prepared");
    adaptor.handleOutputs(info, {});
    p->events.push_back("handled");
    std::vector<std::string> expected = c.events;
    // An empty list in the table means that the policy did not run, which leaves just the two
    // markers.
    if (expected.empty()) expected = {"prepared", "handled"};
    EXPECT_EQ(p->events, expected);
    if (c.isLast) {
      ASSERT_EQ(p->executed.size(), 1u);
      // The step's description must reach the policy unchanged: 64 and 70 are the third and sixth
      // values given to info above.
      EXPECT_EQ(p->executed[0].n_past, 64);
      EXPECT_EQ(p->executed[0].total, 70);
      EXPECT_EQ(p->nestedSeen, nestedDialog.get());
    }
  }
  // Without a policy or a nested dialog nothing runs.
  dunmar::NestedARModelAdaptor empty(nullptr, nestedDialog);
  dunmar::InferenceInfo last{};
  // Marked as a last step, since on an earlier one the policy would not run anyway and the null
  // checks would prove nothing.
  last.isLast = true;
  EXPECT_TRUE(empty.prepareInputs(last, {}));
  empty.handleOutputs(last, {});
  auto p = std::make_shared<RecordingNestedPolicy>();
  dunmar::NestedARModelAdaptor noNested(p, nullptr);
  EXPECT_TRUE(noNested.prepareInputs(last, {}));
  EXPECT_TRUE(p->executed.empty());
}

}  // namespace dialog_nested_test
}  // namespace
