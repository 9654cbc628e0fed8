// Sampler configurations through the C interface: the validation of the configuration text,
// setParam's conversions and merge, and that a refused call leaves the document as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sampler.hpp"
#include "TevraSampler.h"
#include "dunmar/sampler/Sampler.hpp"
#include "support/Capture.hpp"

namespace tevra::test {
namespace {
namespace sampler_config_test {

using nlohmann::json;

// Complete and valid as it stands, so a refusal of a text built on it comes from the sampler or
// the version under test, not from the context.
constexpr const char* kContext = R"({"version": 1, "size": 64, "n-vocab": 8, "bos-token": 0, "eos-token": 1})";

// Both arguments are pasted in unquoted and unchecked, so they must themselves be JSON text:
// version "2" gives {"standalone-sampler": {"version": 2, ...}}. Working on text rather than on a
// json value lets a case hold what a parsed document would lose, such as 1.9 beside 1 or a
// repeated key.
std::string standalone(const std::string& sampler, const std::string& version = "1") {
  return std::string(R"({"standalone-sampler": {"version": )") + version + R"(, "sampler": )" + sampler +
         R"(, "context": )" + kContext + "}}";
}

// Goes behind the C interface: the handle's bits are the id under which the configuration is
// looked up. The reference is to the live document, so tests can compare it and also edit it past
// the validation. The handle must be live, because the lookup's result is dereferenced unchecked.
json& document(TevraSamplerConfig_Handle_t handle) {
  return Sampler::SamplerConfig::get(reinterpret_cast<uint64_t>(handle))->getJson();
}

struct Outcome {
  Tevra_Status_t status;
  std::string error;  // standard error
};

// The handle is cleared before the call, so a refused creation that leaves the out parameter alone
// is seen as null. Standard error is captured from before the call until take(), which lets
// callers compare the whole of what was printed. On success the caller owns the handle and must
// free it.
Outcome create(const std::string& text, TevraSamplerConfig_Handle_t& handle) {
  FdCapture err(2);
  handle = nullptr;
  const Tevra_Status_t status = TevraSamplerConfig_createFromJson(text.c_str(), &handle);
  return {status, err.take()};
}

TEST(SamplerConfig, ConfigurationTextsAreValidatedWhole) {
  // The message is written without its line end; the loop adds the newline before comparing.
  struct Case {
    std::string text;
    Tevra_Status_t status;
    std::string message;  // empty: any text of the JSON library
  };
  // Some pairs fix a rule together. Version 1.9 passes while 0.5 and 2 are refused, which is what
  // cutting to a whole number gives (1, 0 and 2). A repeated "temp" inside the sampler is
  // accepted, but a repeated "sampler" at the root is not. The text with version 2 and "abc" is
  // told about the key, so unknown keys are reported ahead of a bad version.
  const std::vector<Case> cases = {
      {R"({"sampler": {"version": 1}})", TEVRA_STATUS_SUCCESS, ""},
      {R"({"sampler": {"version": 1.9, "type": "custom", "callback-name": "cb", "seed": 3,
          "token-penalty": {"version": 1}}})",
       TEVRA_STATUS_SUCCESS, ""},
      {R"({"sampler": {"version": 1, "temp": 0.1, "temp": 0.7}})", TEVRA_STATUS_SUCCESS, ""},
      {standalone(R"({"version": 1, "type": "anything"})"), TEVRA_STATUS_SUCCESS, ""},
      {R"({"sampler": {}})", TEVRA_STATUS_ERROR_JSON_SCHEMA, "Missing sampler field: version"},
      {R"({"sampler": {"version": 1}, "sampler": {"version": 1}})", TEVRA_STATUS_ERROR_JSON_SCHEMA,
       R"(Multiple sampler config key: "sampler")"},
      {"[1]", TEVRA_STATUS_ERROR_JSON_SCHEMA, "config is not an object"},
      {"{}", TEVRA_STATUS_ERROR_JSON_SCHEMA, "Missing field: sampler or standalone-sampler"},
      {R"({"sampler": {"version": 1}, "extra": 1})", TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "Unknown sampler config key: extra"},
      {R"({"sampler": 1, "standalone-sampler": {}})", TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "Invalid standalone-sampler config: sampler is not an object"},
      {standalone(R"({"version": 1})", "2"), TEVRA_STATUS_ERROR_JSON_VALUE,
       "Invalid standalone-sampler config: unsupported version: 2"},
      {R"({"standalone-sampler": {"version": 1, "sampler": {"version": 1}}})", TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "Missing standalone-sampler field: context"},
      {R"({"sampler": {"version": true}})", TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "Invalid sampler config: version is not numeric"},
      {R"({"sampler": {"version": 2, "abc": 1}})", TEVRA_STATUS_ERROR_JSON_SCHEMA, "Unknown sampler config key: abc"},
      {R"({"sampler": {"version": 1, "token-penalty": {"version": 0.5}}})", TEVRA_STATUS_ERROR_JSON_VALUE,
       "Invalid token-penalty config: unsupported version: 0.5"},
      {R"({"sampler": {"version": 1, "type": "custom", "callback-name": "cb", "temp": 0.5}})",
       TEVRA_STATUS_ERROR_JSON_VALUE, "Provided keys are not compatible with custom sampler type."},
      {R"({"sampler": {"version": 1, "type": "custom"}})", TEVRA_STATUS_ERROR_JSON_VALUE,
       "callback-name not specified but type is set to custom"},
      {R"({"sampler": {"version": 1, "type": "basic", "callback-name": "cb"}})", TEVRA_STATUS_ERROR_JSON_VALUE,
       R"(callback-name specified but type is set to: "basic" Type must be custom)"},
      {R"({"sampler": {"version": 1}} trailing)", TEVRA_STATUS_ERROR_JSON_FORMAT, ""},
      {R"({"sampler": {"version": 1 /* no comments */}})", TEVRA_STATUS_ERROR_JSON_FORMAT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TevraSamplerConfig_Handle_t handle = nullptr;
    const Outcome outcome = create(c.text, handle);
    EXPECT_EQ(outcome.status, c.status);
    if (c.status == TEVRA_STATUS_SUCCESS) {
      EXPECT_NE(handle, nullptr);
      // An accepted text must print nothing at all, not even a warning.
      EXPECT_EQ(outcome.error, "");
      EXPECT_EQ(TevraSamplerConfig_free(handle), TEVRA_STATUS_SUCCESS);
      // The second free of the same handle has to be answered with a status, so a freed handle is
      // recognised as unknown instead of being released twice.
      EXPECT_EQ(TevraSamplerConfig_free(handle), TEVRA_STATUS_ERROR_INVALID_HANDLE);
      continue;
    }
    EXPECT_EQ(handle, nullptr);
    if (!c.message.empty()) {
      // Equality rather than a search: the refusal prints this one line and nothing before or
      // after it.
      EXPECT_EQ(outcome.error, c.message + "\n");
    } else {
      // The wording belongs to the JSON library and may differ between its versions, so the test
      // asks just for some text.
      EXPECT_FALSE(outcome.error.empty());
    }
  }
  TevraSamplerConfig_Handle_t handle = nullptr;
  EXPECT_EQ(TevraSamplerConfig_createFromJson(nullptr, &handle), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // "{}" would be a schema error by itself, so this status shows that the null out parameter is
  // reported ahead of anything wrong in the text.
  EXPECT_EQ(TevraSamplerConfig_createFromJson("{}", nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
}

// A plain "sampler" root is kept as the working document with no root JSON beside it. When a
// "standalone-sampler" is present, its content becomes the working document, and the text as given
// is kept as the root JSON.
TEST(SamplerConfig, TheWorkingDocumentOfEachRoot) {
  TevraSamplerConfig_Handle_t plain = nullptr;
  ASSERT_EQ(create(R"({"sampler": {"version": 1, "temp": 0.5}})", plain).status, TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(document(plain), json::parse(R"({"sampler": {"version": 1, "temp": 0.5}})"));
  EXPECT_TRUE(Sampler::SamplerConfig::get(reinterpret_cast<uint64_t>(plain))->getRootJson().is_null());

  TevraSamplerConfig_Handle_t both = nullptr;
  // The standalone text is parsed and its inner object taken out, so that it can stand beside a
  // "sampler" key in one root. The two seeds differ, 1 and 2, to tell which sampler was chosen.
  const std::string text =
      R"({"sampler": {"version": 1, "seed": 1}, "standalone-sampler": )" +
      json::parse(standalone(R"({"version": 1, "seed": 2})"))["standalone-sampler"].dump() + "}";
  ASSERT_EQ(create(text, both).status, TEVRA_STATUS_SUCCESS);
  // Seed 2 means the standalone sampler won over the plain one; a merge or the other choice would
  // show seed 1 or an extra key.
  EXPECT_EQ(document(both)["sampler"], json::parse(R"({"version": 1, "seed": 2})"));
  EXPECT_TRUE(document(both).contains("context"));
  EXPECT_EQ(Sampler::SamplerConfig::get(reinterpret_cast<uint64_t>(both))->getRootJson(), json::parse(text));
  TevraSamplerConfig_free(plain);
  TevraSamplerConfig_free(both);
}

// Gives each test a new configuration, so what one test stores can't reach another. Within one
// test the calls to set() build on each other, as nothing resets the document between them.
class SetParam : public ::testing::Test {
 protected:
  void SetUp() override {
    // top-k is written as 40.0, a floating-point number, so that the merge test can see it turned
    // into an unsigned integer.
    ASSERT_EQ(create(R"({"sampler": {"version": 1, "temp": 0.8, "top-k": 40.0}})", m_handle).status,
              TEVRA_STATUS_SUCCESS);
  }
  // Also runs when SetUp failed; the handle is then null, which the free function answers with an
  // invalid-handle status.
  void TearDown() override { TevraSamplerConfig_free(m_handle); }
  Outcome set(const char* key, const char* value) {
    FdCapture err(2);
    const Tevra_Status_t status = TevraSamplerConfig_setParam(m_handle, key, value);
    return {status, err.take()};
  }
  // Indexing a non-const json creates a missing key with a null value. Tests for absence therefore
  // use contains(), since reading sampler()["seed"] would itself add "seed".
  json& sampler() { return document(m_handle)["sampler"]; }

  TevraSamplerConfig_Handle_t m_handle = nullptr;
};

TEST_F(SetParam, OneKeyIsConvertedAndStored) {
  struct Case {
    const char* key;
    const char* value;
    // Compared apart from the value because the JSON library holds 40 and 40.0 equal; without it a
    // number stored in the wrong type would pass.
    json::value_t type;
    json stored;
    const char* penalty;  // stored under "token-penalty"
  };
  // "  12abc" gives 12: leading blanks are skipped and reading stops at the first character that
  // is no digit. The expected temp is 0.8f widened to double, about 0.800000012, which is not
  // equal to the double 0.8. Values such as 0.25 and 1.5 are exact in both types and need no cast.
  const std::vector<Case> cases = {
      {"seed", "42", json::value_t::number_integer, 42, nullptr},
      {"seed", "  12abc", json::value_t::number_integer, 12, nullptr},
      {"top-k", "40", json::value_t::number_float, 40.0, nullptr},
      {"temp", "0.8", json::value_t::number_float, static_cast<double>(0.8f), nullptr},
      {"top-p", "0.25", json::value_t::number_float, 0.25, nullptr},
      {"type", "custom", json::value_t::string, "custom", nullptr},
      {"callback-name", "cb", json::value_t::string, "cb", nullptr},
      {"penalize-last-n", "8", json::value_t::number_integer, 8, "penalty"},
      {"repetition-penalty", "1.5", json::value_t::number_float, 1.5, "penalty"},
      {"presence-penalty", "0.5", json::value_t::number_float, 0.5, "penalty"},
      {"frequency-penalty", "-0.5", json::value_t::number_float, -0.5, "penalty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + std::string(" = ") + c.value);
    const Outcome outcome = set(c.key, c.value);
    EXPECT_EQ(outcome.status, TEVRA_STATUS_SUCCESS) << outcome.error;
    // The penalties are set by their bare key but land one level down. The fixture's document has
    // no "token-penalty" at the start, so the first penalty case also shows that the object is
    // created.
    const json& stored = c.penalty != nullptr ? sampler()["token-penalty"][c.key] : sampler()[c.key];
    EXPECT_EQ(stored.type(), c.type);
    EXPECT_EQ(stored, c.stored);
  }
  // The result is not validated again: "custom" beside "temp" stays.
  EXPECT_EQ(sampler()["type"], "custom");
  EXPECT_TRUE(sampler().contains("temp"));
}

TEST_F(SetParam, RefusalsAreSetParamFailuresAndChangeNothing) {
  struct Case {
    const char* key;
    const char* value;
    std::string message;
  };
  // 99999999999 is beyond a 32-bit int and 1e40 beyond the largest float, about 3.4e38; the texts
  // "stoi" and "stof" are those of the exceptions the standard conversions throw. An empty key
  // selects the JSON form, where the value must be a whole {"sampler": ...} object, and an empty
  // value with it is refused by itself.
  const std::vector<Case> cases = {
      {"greedy", "1", "Invalid key obtained: greedy"},
      {"version", "1", "Invalid key obtained: version"},
      {"seed", "x", "Invalid value obtained: x for key: seed"},
      {"temp", "", "Invalid value obtained:  for key: temp"},
      {"seed", "99999999999", "stoi"},
      {"temp", "1e40", "stof"},
      {"", "", "Both keyStr and valueStr cannot be empty"},
      {"", R"({"x": 1})", "Missing field: sampler"},
      {"", "[1]", "Missing field: sampler"},
      {"", R"({"sampler": 3})", "Invalid sampler config: sampler is not an object"},
      {"", R"({"sampler": {"version": 1}, "y": 1})", "Unknown sampler config key: y"},
      {"", R"({"sampler": {"temp": 0.5}})", "Missing sampler field: version"},
      {"", R"({"sampler": {"version": 1, "type": "custom"}})", "callback-name not specified but type is set to custom"},
      {"", R"({"sampler": {"version": 1}, "sampler": {"version": 1}} %)", ""},
      {nullptr, "1", "keyStr cannot be null"},
      {"seed", nullptr, "valueStr cannot be null"},
  };
  // A copy, not a reference, so that it keeps the state from before the first refusal while the
  // live document is compared with it after each case.
  const json before = document(m_handle);
  for (const Case& c : cases) {
    // Two cases pass null, and building a std::string from a null pointer is undefined, so null is
    // replaced by a word for the trace.
    SCOPED_TRACE(std::string(c.key ? c.key : "(null)") + " = " + (c.value ? c.value : "(null)"));
    const Outcome outcome = set(c.key, c.value);
    EXPECT_EQ(outcome.status, TEVRA_STATUS_ERROR_SET_PARAMS_FAILED);
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.error, c.message + "\n");
    } else {
      EXPECT_FALSE(outcome.error.empty());
    }
    EXPECT_EQ(document(m_handle), before);
  }
  EXPECT_EQ(TevraSamplerConfig_setParam(nullptr, "seed", "1"), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  // A value that is not null but names no configuration has to be refused by the lookup, not
  // followed as a pointer.
  EXPECT_EQ(TevraSamplerConfig_setParam(reinterpret_cast<TevraSamplerConfig_Handle_t>(8), "seed", "1"),
            TEVRA_STATUS_ERROR_INVALID_HANDLE);
}

TEST_F(SetParam, AnEmptyKeyMergesTheSettingsASamplerObjectHolds) {
  // Only what the new object holds changes; a key neither holds stays absent.
  ASSERT_EQ(set("", R"({"sampler": {"version": 1, "temp": 0.5}})").status, TEVRA_STATUS_SUCCESS);
  EXPECT_FALSE(sampler().contains("seed"));
  EXPECT_EQ(sampler()["temp"], static_cast<double>(0.5f));
  // The configuration's own numbers stay, in the engine's types.
  EXPECT_EQ(sampler()["top-k"].type(), json::value_t::number_unsigned);
  // The fixture's 40.0 has become an unsigned 40 although the merged object didn't name top-k, so
  // a merge rewrites numbers it was not given.
  EXPECT_EQ(sampler()["top-k"], 40u);

  // "greedy" passes here as a key of a sampler object, while setParam refuses it as a key of its
  // own; it is accepted and then left out of the document.
  ASSERT_EQ(set("", R"({"sampler": {"version": 1.5, "top-p": 0.9, "greedy": true}})").status, TEVRA_STATUS_SUCCESS);
  // The merged 1.5 must not show up: the version stays the whole number 1.
  EXPECT_EQ(sampler()["version"], 1);
  EXPECT_EQ(sampler()["top-p"], static_cast<double>(0.9f));
  EXPECT_FALSE(sampler().contains("greedy"));

  ASSERT_EQ(set("", R"({"sampler": {"version": 1, "seed": 7.9, "type": "custom", "callback-name": "cb",
                          "token-penalty": {"version": 1, "penalize-last-n": 4, "repetition-penalty": 1.2}}})")
                .status,
            TEVRA_STATUS_SUCCESS);
  // 7.9 is cut to 7, not rounded to 8.
  EXPECT_EQ(sampler()["seed"], 7);
  EXPECT_EQ(sampler()["type"], "custom");
  EXPECT_EQ(sampler()["callback-name"], "cb");
  // The nested "version" is needed for the object to be accepted but isn't carried over, so the
  // whole object is compared to show its absence.
  EXPECT_EQ(sampler()["token-penalty"], json::parse(R"({"penalize-last-n": 4, "repetition-penalty": 1.2})"));
}

// A non-finite value, or one beyond the 32-bit float the sampler reads, is refused by the one
// rule of its key wherever it would enter: setParam's text and JSON forms, the configuration
// text, and applyConfig of a document edited afterwards. Nothing changes then.
TEST(SamplerConfig, NonFiniteAndOutOfRangeSettingsAreRefusedWhereTheyAreSet) {
  struct Key {
    const char* key;
    bool penalty;
    bool float32;  // read as a 32-bit float (top-k: a whole number of any finite size)
  };
  const std::vector<Key> keys = {
      {"temp", false, true},          {"top-p", false, true},
      {"top-k", false, false},        {"repetition-penalty", true, true},
      {"presence-penalty", true, true}, {"frequency-penalty", true, true},
  };
  // Both temp and top-p are given values, so the engine's fields start from known settings and a
  // partly applied configuration would show as a change.
  const std::string base = standalone(R"({"version": 1, "temp": 0.5, "top-p": 0.9, "top-k": 4,
      "token-penalty": {"version": 1, "repetition-penalty": 1.1}})");
  TevraSamplerConfig_Handle_t config = nullptr;
  ASSERT_EQ(create(base, config).status, TEVRA_STATUS_SUCCESS);
  TevraSampler_Handle_t sampler = nullptr;
  ASSERT_EQ(TevraSampler_create(config, &sampler), TEVRA_STATUS_SUCCESS);
  const json before = document(config);
  // The engine's own sampler behind the C handle, kept so that its fields can be read after each
  // applyConfig.
  const auto engineSampler = Sampler::get(reinterpret_cast<uint64_t>(sampler))->samplers().at("primary");
  const float temp = engineSampler->temp, topP = engineSampler->topP;

  for (const Key& k : keys) {
    SCOPED_TRACE(k.key);
    // For presence-penalty this gives "Invalid token-penalty config: presence-penalty is not a
    // finite 32-bit float". The same line is expected from every way in, which is how the test
    // shows that they share one rule.
    const std::string message = std::string("Invalid ") + (k.penalty ? "token-penalty" : "sampler") + " config: " +
                                k.key + (k.float32 ? " is not a finite 32-bit float" : " is not a finite number") +
                                "\n";
    // Puts the value where the key belongs, with the version that object needs: {"version": 1,
    // "temp": v}, or {"version": 1, "token-penalty": {"version": 1, "presence-penalty": v}}.
    // Anything less would be refused for a missing version before the value was looked at.
    const auto inSampler = [&](const json& value) {
      json object = {{"version", 1}};
      if (k.penalty) {
        object["token-penalty"] = {{"version", 1}, {k.key, value}};
      } else {
        object[k.key] = value;
      }
      return object;
    };
    // setParam's text form.
    for (const char* text : {"nan", "inf", "-inf", "-nan", "infinity"}) {
      SCOPED_TRACE(text);
      FdCapture err(2);
      // The standard string conversions read these words as numbers, so the refusal must come from
      // the check for finiteness and not from the parsing.
      EXPECT_EQ(TevraSamplerConfig_setParam(config, k.key, text), TEVRA_STATUS_ERROR_SET_PARAMS_FAILED);
      EXPECT_EQ(err.take(), message);
      EXPECT_EQ(document(config), before);
    }
    // The JSON forms: a number the float cannot hold.
    if (k.float32) {
      // These fit a double, so the JSON text carries them unharmed, but each is beyond the float
      // limit of about 3.4e38.
      for (const double number : {1e39, -1e39, 1e300}) {
        SCOPED_TRACE(number);
        const json object = inSampler(number);
        {
          // The braces end this capture before create() starts its own on the same descriptor.
          FdCapture err(2);
          const std::string merge = json{{"sampler", object}}.dump();
          EXPECT_EQ(TevraSamplerConfig_setParam(config, "", merge.c_str()), TEVRA_STATUS_ERROR_SET_PARAMS_FAILED);
          EXPECT_EQ(err.take(), message);
          EXPECT_EQ(document(config), before);
        }
        TevraSamplerConfig_Handle_t refused = nullptr;
        const Outcome outcome = create(json{{"sampler", object}}.dump(), refused);
        // Same message as the merge above, but creation reports it as a bad JSON value where
        // setParam has its single failure status.
        EXPECT_EQ(outcome.status, TEVRA_STATUS_ERROR_JSON_VALUE);
        EXPECT_EQ(outcome.error, message);
        EXPECT_EQ(refused, nullptr);
      }
    }
    // applyConfig of a document edited after its validation.
    for (const double number : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
      SCOPED_TRACE(number);
      json& edited = document(config)["sampler"];
      (k.penalty ? edited["token-penalty"][k.key] : edited[k.key]) = number;
      FdCapture err(2);
      EXPECT_EQ(TevraSampler_applyConfig(sampler, config), TEVRA_STATUS_ERROR_APPLY_CONFIG_FAILED);
      EXPECT_EQ(err.take(), message);
      // The refused document must not have reached the engine, not even in the settings that were
      // still valid.
      EXPECT_EQ(engineSampler->temp, temp);
      EXPECT_EQ(engineSampler->topP, topP);
      // Without this the bad value would stay and be the cause of the next refusal too. The
      // assignment replaces the object that `edited` refers to, so that reference must not be used
      // afterwards.
      document(config) = before;
    }
  }
  // The limits themselves, and the values that select greedy or disable a step, stay accepted.
  for (const auto& [key, value] : std::vector<std::pair<const char*, const char*>>{
           {"temp", "-3"}, {"temp", "3.4e38"}, {"top-p", "1e30"}, {"top-k", "-1"}, {"repetition-penalty", "0"}}) {
    SCOPED_TRACE(std::string(key) + " = " + value);
    // 3.4e38 lies just below the largest float, about 3.4028e38. It follows "-3" on the same key,
    // so it is the temp that applyConfig gets below.
    EXPECT_EQ(TevraSamplerConfig_setParam(config, key, value), TEVRA_STATUS_SUCCESS);
  }
  EXPECT_EQ(TevraSampler_applyConfig(sampler, config), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(engineSampler->topP, 1e30f);
  EXPECT_EQ(TevraSampler_free(sampler), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraSamplerConfig_free(config), TEVRA_STATUS_SUCCESS);
}

// A good handle beside a bad one must not be enough, so each side is tried with null and with a
// value that names nothing. A null logger is an error here, not a way to unbind.
TEST(SamplerConfigLoggers, BindingChecksBothHandles) {
  TevraSamplerConfig_Handle_t handle = nullptr;
  ASSERT_EQ(create(R"({"sampler": {"version": 1}})", handle).status, TEVRA_STATUS_SUCCESS);
  const auto bogus = reinterpret_cast<TevraLog_Handle_t>(16);
  EXPECT_EQ(TevraSamplerConfig_bindLogger(nullptr, bogus), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraSamplerConfig_bindLogger(handle, nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraSamplerConfig_bindLogger(handle, bogus), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraSamplerConfig_bindLogger(reinterpret_cast<TevraSamplerConfig_Handle_t>(16), bogus),
            TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraSamplerConfig_free(nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraSamplerConfig_free(handle), TEVRA_STATUS_SUCCESS);
}

}  // namespace sampler_config_test
}  // namespace
}  // namespace tevra::test
