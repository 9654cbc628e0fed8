// The locate-anything dialog's configuration: defaults, conversions and the initialisation
// checks; its sampler parameters as text; the token-output process it does not offer.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialogs/locate/LocateAnythingMtpDialog.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_locate_config_test {

using nlohmann::json;
using tevra::test::CapturingLogger;
using Locate = dunmar::LocateAnythingMtpDialog;

// Creates dialogs from the fixture's JSON and checks what the configuration leaves in them. Two
// kinds of refusal are kept apart: a key of the wrong JSON type throws out of Dialog::create and
// is read through failure(), while a value that breaks a rule still yields a dialog, with failed()
// set and the reason in m_lastError. SetUp attaches the capturing logger before a dialog exists,
// and the sampler test reads its error lines from there. That test also writes the sampler's
// fields directly and sees them through the dialog's text interface.
class LocateConfig : public ::testing::Test {
 protected:
  void SetUp() override { fixture.env()->addLogger(capture.logger()); }

  // The test's keys are merged last, so they win over the fixture's. The merge is shallow: an
  // object passed under a key replaces the fixture's whole object.
  json config(const json& keys = json::object()) const {
    json c = fixture.config();
    c["type"] = "locateanything-mtp";
    c.update(keys);
    return c;
  }
  std::unique_ptr<Locate> make(const json& keys = json::object()) {
    auto d = dunmar::Dialog::create(fixture.env(), "dialog0", config(keys));
    auto* locate = dynamic_cast<Locate*>(d.get());
    EXPECT_NE(locate, nullptr);
    if (locate == nullptr) return nullptr;
    // Ownership is given up after the cast has succeeded; on the null path above, d still destroys
    // the dialog.
    d.release();
    return std::unique_ptr<Locate>(locate);
  }
  // Turns the exception text into a value to compare. A dialog created without throwing is
  // destroyed at once, even when its failed() is set.
  std::string failure(const json& keys) {
    try {
      make(keys);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no exception";
  }

  tevra::test::DialogFixture fixture;
  CapturingLogger capture;
};

TEST_F(LocateConfig, DefaultsWithoutKeys) {
  auto d = make();
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->failed()) << d->m_lastError;
  EXPECT_TRUE(dunmar::DialogTestAccess::primaryReady(*d));
  EXPECT_STREQ(d->getTraceName(), "Dialog::LocateAnythingMTP");
  EXPECT_FALSE(d->supportsPauseResume());
  EXPECT_FALSE(d->supportsGrammar());
  EXPECT_TRUE(d->supportsLongContext());
  EXPECT_TRUE(d->enable_mtp);
  EXPECT_EQ(d->mtp_block, 6u);
  EXPECT_EQ(d->decode_ar, 16u);
  // The coordinate range is inclusive: 151677 to 152677 makes 1001 ids, and the null token 152678
  // comes right after it.
  EXPECT_EQ(std::vector<int32_t>({d->mask_token_id, d->null_token_id, d->im_end_token_id, d->box_start_token_id,
                                  d->box_end_token_id, d->coord_start_token_id, d->coord_end_token_id,
                                  d->ref_start_token_id, d->ref_end_token_id, d->none_token_id}),
            std::vector<int32_t>({151676, 152678, 151645, 151668, 151669, 151677, 152677, 151672, 151673, 4064}));
  EXPECT_FLOAT_EQ(d->first_valid_prob_threshold, 0.9f);
  EXPECT_EQ(d->abnormal_min_valid_count, 2);
  EXPECT_EQ(d->abnormal_min_coord_span, 60);
  EXPECT_EQ(d->box_keep_k, 4u);
  EXPECT_EQ(d->debug_ar_top_k, 0u);
  EXPECT_EQ(d->debug_mtp_top_k, 0u);
  EXPECT_EQ(d->debug_frame, 0u);
  EXPECT_FALSE(d->use_mtp);
}

TEST_F(LocateConfig, ConversionsAndChecks) {
  const std::string kBlock = "locateanything-mtp requires 0 < mtp-block <= decode-ar";
  struct Case {
    const char* name;
    json keys;
    std::string failedWith;  // empty: initialisation complete
  };
  // The fixture's context holds 64 tokens, so a decode-ar of 64 passes and 65 fails. The two -1
  // values become the same huge unsigned number; being equal, they satisfy mtp-block <= decode-ar,
  // and it is the context check that refuses them.
  const std::vector<Case> cases = {
      {"equal block and forward", {{"mtp-block", 16}, {"decode-ar", 16}}, ""},
      {"block above forward", {{"mtp-block", 17}, {"decode-ar", 16}}, kBlock},
      {"empty block", {{"mtp-block", 0}}, kBlock},
      {"negative values wrap above the context", {{"mtp-block", -1}, {"decode-ar", -1}},
       "locateanything-mtp requires decode-ar <= n-ctx"},
      {"forward longer than the context", {{"mtp-block", 6}, {"decode-ar", 65}},
       "locateanything-mtp requires decode-ar <= n-ctx"},
      {"forward as long as the context", {{"mtp-block", 6}, {"decode-ar", 64}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = make(c.keys);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->failed(), !c.failedWith.empty());
    EXPECT_EQ(dunmar::DialogTestAccess::primaryReady(*d), c.failedWith.empty());
    if (!c.failedWith.empty()) {
      EXPECT_EQ(d->m_lastError, c.failedWith);
    }
  }

  // Numbers of another kind are converted, not refused: 2.9 becomes 2 and 7.5 becomes 7 by
  // truncation, true becomes 1 for a token id, and the integer 1 becomes 1.0f.
  auto truncated = make({{"mtp-block", 2.9}, {"null-token-id", true}, {"first-valid-prob-threshold", 1},
                         {"enable-mtp", false}, {"box-keep-k", 7.5}});
  EXPECT_EQ(truncated->mtp_block, 2u);
  EXPECT_EQ(truncated->null_token_id, 1);
  EXPECT_FLOAT_EQ(truncated->first_valid_prob_threshold, 1.0f);
  EXPECT_FALSE(truncated->enable_mtp);
  EXPECT_EQ(truncated->box_keep_k, 7u);

  // How lenient a key is differs from field to field: mtp-block refuses the boolean that
  // null-token-id took above.
  EXPECT_EQ(failure({{"mtp-block", true}}), "[json.exception.type_error.302] type must be number, but is boolean");
  EXPECT_EQ(failure({{"enable-mtp", 1}}), "[json.exception.type_error.302] type must be boolean, but is number");
  EXPECT_EQ(failure({{"mask-token-id", "x"}}), "[json.exception.type_error.302] type must be number, but is string");

  // Without engines nothing is checked and initialisation stays open.
  json none = config({{"mtp-block", 0}});
  none["engine"] = json::array();
  auto bare = dunmar::Dialog::create(fixture.env(), "dialog0", none);
  EXPECT_FALSE(bare->failed());
  EXPECT_FALSE(dunmar::DialogTestAccess::primaryReady(*bare));
  // An engine under another role leaves the primary one absent. Creation still returns a dialog,
  // but with an error set, unlike the empty engine list above.
  json secondary = config();
  secondary["engine"]["role"] = "secondary";
  auto noPrimary = dunmar::Dialog::create(fixture.env(), "dialog0", secondary);
  EXPECT_EQ(noPrimary->m_lastError, "\"primary\" engine not present in config!");
}

TEST_F(LocateConfig, SamplerParametersAsText) {
  auto d = make();
  // A reference to the dialog's own sampler: getSamplerParams prints the fields written here, and
  // setSamplerParam changes them further down.
  dunmar::Sampler& sampler = *d->samplers().at("primary");
  sampler.temp = 0.7f;
  sampler.topK = 40;
  sampler.topP = 0.95f;
  sampler.penalty.window = 64;
  sampler.penalty.repetition = 1.0f;
  std::string out = "old";
  EXPECT_EQ(d->getSamplerParams(out), 0);
  EXPECT_EQ(out,
            "{\"frequency-penalty\":0.0,\"penalize-last-n\":64,\"presence-penalty\":0.0,\"repetition-penalty\":1.0,"
            "\"temp\":0.7,\"top-k\":40,\"top-p\":0.95}");

  struct Case {
    const char* key;
    const char* value;
    int32_t status;
    std::string line;
  };
  // A number's leading part is enough, so 0.5x sets 0.5, and -1 wraps for the unsigned top-k. An
  // empty key or value is reported with the null-pointer message.
  const Case cases[] = {
      {"temp", "0.5x", 0, ""},
      {"top-k", "abc", -1, "Invalid argument for key top-k: abc"},
      {"top-k", "-1", 0, ""},
      {"temp", "1e50", -1, "Value out of range for key temp: 1e50"},
      {"seed", "1", -5, "Unsupported key seed"},
      {"", "1", -1, "Key or value pointer is null."},
      {"temp", "", -1, "Key or value pointer is null."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    capture.clear();
    EXPECT_EQ(d->setSamplerParam(c.key, c.value), c.status);
    std::vector<std::string> errors;
    for (const auto& line : capture.lines())
      if (line.level == 1) errors.push_back(line.text);
    EXPECT_EQ(errors, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  // The two later temp cases failed without writing, so the 0.5 of the first one remains.
  EXPECT_FLOAT_EQ(sampler.temp, 0.5f);
  EXPECT_EQ(sampler.topK, 18446744073709551615u);
  EXPECT_TRUE(sampler.greedy);  // fixed when the sampler was made (temperature 0)

  // Token output is not offered.
  int calls = 0;
  auto callback = dunmar::ResponseCallback::tokens([&](const int32_t*, uint32_t, dunmar::Sentence::Code) {
    ++calls;
    return true;
  });
  std::vector<int32_t> tokens{1, 2};
  EXPECT_FALSE(d->process(tokens, callback));
  EXPECT_EQ(calls, 0);
}

}  // namespace dialog_locate_config_test
}  // namespace
