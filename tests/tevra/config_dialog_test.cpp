// Dialog configuration: construction from text, the root and "dialog" validators, the kind
// blocks, the kv-share move and the token limit.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "support/Capture.hpp"
#include "support/model/ModelDecoder.hpp"
#include "tevra/ConfigExpect.hpp"
#include "config/Validation.hpp"

namespace {
namespace config_dialog_test {

using nlohmann::json;
using tevra::test::dialogObject;
using tevra::test::kindBlock;
using tevra::test::throwsTevra;
using tevra::test::validDialog;

// In these tables a wrong JSON type or an unknown or absent key usually carries the schema status,
// and a value of the right type that is not accepted carries the value status: version "1" is
// kSchema, version 2 is kValue. Two rows differ: a non-string element in stop-sequence and a
// non-boolean enable-mtp both report kValue.
constexpr int kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
constexpr int kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

// Returns the text by value. Callers that pass c_str() on must first keep the string in a variable
// that lives as long as the pointer is used.
std::string rootText(const json& dialog) { return json{{"dialog", dialog}}.dump(); }

// These faults are found on the raw text or at the root, before any dialog key is looked at. The
// duplicate "dialog" row has to be written as text, because a json object holds a key only once
// and would lose the repeat.
TEST(DialogConfigText, RootFailures) {
  struct Case {
    // A plain pointer, so that a row can pass null, which std::string could not hold.
    const char* text;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {nullptr, TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "Config buffer cannot be null"},
      {"[]", kSchema, "Top level config is not an object"},
      {R"({"dialog": {}, "dialog": {}})", kSchema, R"(Multiple top level config key: "dialog")"},
      {"{}", kSchema, "Missing dialog field: dialog"},
      {R"({"dialog": 5})", kSchema, "Invalid dialog config: dialog is not an object"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(throwsTevra([&] { tevra::Dialog::Config config(c.text); }, c.status, c.message))
        << (c.text ? c.text : "null");
  }
}

// Broken syntax surfaces as the JSON library's own parse_error and not as a tevra error with a
// status, so code that builds a Config from text has two kinds of exception to expect.
TEST(DialogConfigText, MalformedTextRaisesTheParseError) {
  EXPECT_THROW(tevra::Dialog::Config("{"), json::parse_error);
}

TEST(DialogConfigText, ValidTextKeepsOnlyTheDialogRoot) {
  const std::string text = rootText(validDialog());
  tevra::Dialog::Config config(text.c_str());
  const json& stored = config.getJson();
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored.contains("dialog"));
  EXPECT_EQ(stored["dialog"], validDialog());
  // A configuration built from text starts with nothing preloaded and no loggers, profilers or
  // DLC. ReleasedWithTheConfigurationDecoderFirst fills the same preload structure by hand.
  const auto& preloaded = config.getPreloadedModels();
  EXPECT_EQ(preloaded.tevra_dialog_ex_ver, 0);
  EXPECT_TRUE(preloaded.buffers.empty());
  EXPECT_EQ(preloaded.decoder, nullptr);
  EXPECT_TRUE(config.getLoggers().empty());
  EXPECT_TRUE(config.getProfilers().empty());
  EXPECT_EQ(config.getDlc(), nullptr);
}

TEST(DialogConfigText, EveryFixtureIsValid) {
  for (const char* name : {"basic", "spd", "ssd-q1", "eaglet", "kv-share", "multistream"}) {
    const std::string text = tevra::test::readFixture(std::string(name) + ".json");
    // Stops on an empty text, which would otherwise show up as a parse error from the constructor
    // and hide that the fixture gave nothing to read.
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_NO_THROW(tevra::Dialog::Config config(text.c_str())) << name;
  }
}

// nlohmann::json keeps object keys sorted, and the first fault met is the one thrown. "abc" comes
// before "dialog", so the unknown key is reported; "zzz" comes after it, so the dialog's bad
// version wins.
TEST(DialogConfigText, SortOrderDecidesTheMessage) {
  json faulty = validDialog();
  faulty["version"] = 2;
  EXPECT_TRUE(throwsTevra([&] { tevra::Dialog::Config c(json{{"abc", 1}, {"dialog", faulty}}.dump().c_str()); },
                          kSchema, "Unknown dialog config key: abc"));
  EXPECT_TRUE(throwsTevra([&] { tevra::Dialog::Config c(json{{"zzz", 1}, {"dialog", faulty}}.dump().c_str()); },
                          kValue, "Invalid dialog config: unsupported version: 2"));
  // A valid dialog beside a later unknown key fails only on that key.
  EXPECT_TRUE(throwsTevra(
      [&] { tevra::Dialog::Config c(json{{"zzz", 1}, {"dialog", validDialog()}}.dump().c_str()); }, kSchema,
      "Unknown dialog config key: zzz"));

  // With two required keys absent, the message names "context", the one that sorts first.
  json lacking = validDialog();
  lacking.erase("context");
  lacking.erase("version");
  EXPECT_TRUE(throwsTevra([&] { tevra::config::validateDialog(lacking); }, kSchema, "Missing dialog field: context"));

  // Two faults again: "context" sorts before "type", so the numeric context is reported and the
  // unknown type is not.
  json numericContext = validDialog();
  numericContext["context"] = 7;
  numericContext["type"] = "unknown-kind";
  EXPECT_TRUE(throwsTevra([&] { tevra::config::validateDialog(numericContext); }, kSchema,
                          "Invalid dialog config: context is not an object"));
}

// Each row patches one key of a valid basic dialog.
TEST(DialogValidation, KeyRules) {
  // One row is one key set on an otherwise valid dialog, so the outcome can be put down to that
  // key alone.
  struct Case {
    const char* key;
    json value;
    int status;  // 0: passes
    std::string message;
  };
  // Numbers appear to be judged by their whole part: versions 1.0 and 1.9 pass and 2 does not, and
  // a max-num-tokens of 0.5 is refused like 0, though the message prints the value as given. 1e12
  // passes here and is only cut down when the limit is read, see MaxNumTokens. A string for
  // accumulator-size and an array for callback-type pass, so those rows pin that such values are
  // let through.
  const std::vector<Case> cases = {
      {"version", 1.0, 0, ""},
      {"version", 1.9, 0, ""},
      {"version", 2, kValue, "Invalid dialog config: unsupported version: 2"},
      {"version", "1", kSchema, "Invalid dialog config: version is not numeric"},
      {"type", "nested-generator", kValue, "Invalid dialog type: nested-generator"},
      {"type", 3, kSchema, "Invalid dialog config: type is not a string"},
      {"max-num-tokens", 1, 0, ""},
      {"max-num-tokens", 0, kValue, "number of tokens must be > 0. provided: 0"},
      {"max-num-tokens", -5, kValue, "number of tokens must be > 0. provided: -5"},
      {"max-num-tokens", 0.5, kValue, "number of tokens must be > 0. provided: 0.5"},
      {"max-num-tokens", 1e12, 0, ""},
      {"max-num-tokens", "200", kSchema, "Invalid dialog config: max-num-tokens is not numeric"},
      {"stop-sequence", json::array(), 0, ""},
      {"stop-sequence", json::array({"a", 1}), kValue, "stop-sequence must be an array of strings"},
      {"stop-sequence", "a", kSchema, "Invalid dialog config: stop-sequence is not an array"},
      {"accumulator-size", "abc", 0, ""},
      {"callback-type", json::array(), 0, ""},
      {"engine", 5, kSchema, "Invalid dialog config: engine is not an array or object"},
      {"nested-policy", json::array(), 0, ""},
      {"nested-generator", "x", kSchema, "Invalid dialog config: nested-generator is not an array or object"},
      {"harmony", 1, kSchema, "Invalid dialog config: harmony is not an object"},
      {"sampler", json::array(), kSchema, "Invalid dialog config: sampler is not an object"},
      {"perlayer-embedding", json::object({{"version", 1}}), kSchema, "Missing embedding field: size"},
      {"debug", json::object({{"version", 1}}), kSchema, "Unknown debug config key: version"},
      {"debug", json::object({{"dump-specs", 1}}), kSchema, "Invalid debug config: dump-specs is not boolean"},
      {"debug", json::object({{"path", "/tmp"}, {"dump-tensors", true}}), 0, ""},
      {"lade", 1, kSchema, "Invalid dialog config: lade is not an object"},
      {"prompt", json::object(), kSchema, "Unknown dialog config key: prompt"},
  };
  for (const auto& c : cases) {
    // A fresh dialog per row keeps one patch from leaking into the next. The assignment below
    // replaces the key's whole value, it does not merge into it.
    json dialog = validDialog();
    dialog[c.key] = c.value;
    if (c.status == 0) {
      EXPECT_NO_THROW(tevra::config::validateDialog(dialog)) << c.key << " = " << c.value.dump();
    } else {
      EXPECT_TRUE(throwsTevra([&] { tevra::config::validateDialog(dialog); }, c.status, c.message))
          << c.key << " = " << c.value.dump();
    }
  }
}

TEST(DialogValidation, NonObjectAndEngineShape) {
  EXPECT_TRUE(throwsTevra([] { tevra::config::validateDialog(json::array()); }, kSchema,
                          "Dialog config is not an object"));
  // The run carries marks such as posIdDimMark between the parts of one validation, so a direct
  // call to validateEngines has to bring its own.
  tevra::config::ValidationRun run;
  // validateDialog already refuses a scalar engine in its key pass, with other words ("engine is
  // not an array or object"). validateEngines checks again for those who call it directly.
  EXPECT_TRUE(throwsTevra([&] { tevra::config::validateEngines(json(3), "basic", run); }, kSchema,
                          "engine config is not an object or an array"));
  // The single object is now checked in full.
  EXPECT_TRUE(throwsTevra([&] { tevra::config::validateEngines(json::object(), "basic", run); }, kSchema,
                          "Missing engine field: backend"));
  EXPECT_NO_THROW(tevra::config::validateEngines(tevra::test::engineObject(), "basic", run));
}

// Seven blocks, each given under its own type, absent under its own type, and given under
// another type.
TEST(DialogValidation, KindBlockMatrix) {
  struct Case {
    const char* block;
    int absentStatus;  // 0: an absent block passes
    std::string absentMessage;
    // False means the block is tolerated, unchecked, in a dialog of another type.
    bool otherTypeRefused;
  };
  // The four blocks ssd-q1, spd, multistream and eaglet are required by their own type; lade,
  // locateanything-mtp and kv-share may be left out. Only multistream may also appear under
  // another type.
  const std::vector<Case> cases = {
      {"ssd-q1", kSchema, "Missing ssd-q1 dialog config", true},
      {"lade", 0, "", true},
      {"locateanything-mtp", 0, "", true},
      {"spd", kSchema, "Missing spd dialog config", true},
      {"kv-share", 0, "", true},
      {"multistream", kSchema, "Missing multistream dialog config", false},
      {"eaglet", kSchema, "Missing eaglet dialog config", true},
  };
  for (const auto& c : cases) {
    const std::string kind = c.block;
    // dialogObject gives a dialog of this type without the kind's block, and kindBlock supplies a
    // valid one. The "absent" check below depends on the first leaving it out.
    json given = dialogObject(kind);
    given[kind] = kindBlock(kind);
    EXPECT_NO_THROW(tevra::config::validateDialog(given)) << kind << " given";

    json absent = dialogObject(kind);
    if (c.absentStatus == 0) {
      EXPECT_NO_THROW(tevra::config::validateDialog(absent)) << kind << " absent";
    } else {
      EXPECT_TRUE(throwsTevra([&] { tevra::config::validateDialog(absent); }, c.absentStatus, c.absentMessage))
          << kind << " absent";
    }

    // Both the basic dialog and the added block are valid by themselves, so a refusal can only
    // come from the two not belonging together.
    json other = validDialog("basic");
    other[kind] = kindBlock(kind);
    if (c.otherTypeRefused) {
      EXPECT_TRUE(throwsTevra([&] { tevra::config::validateDialog(other); }, kSchema,
                              kind + " dialog config for incorrect dialog type: basic"))
          << kind << " under basic";
    } else {
      EXPECT_NO_THROW(tevra::config::validateDialog(other)) << kind << " under basic";
    }
  }
}

TEST(DialogValidation, BlocksCheckedOnlyWhereTheyCount) {
  // An empty lade block is not validated; one with keys is.
  json lade = dialogObject("lade");
  lade["lade"] = json::object();
  EXPECT_NO_THROW(tevra::config::validateDialog(lade));
  // One key is enough to have the block checked, and then its required "version" is asked for.
  lade["lade"] = {{"window", 8}};
  EXPECT_TRUE(throwsTevra([&] { tevra::config::validateDialog(lade); }, kSchema, "Missing lade field: version"));

  // A multistream block under another type is not validated.
  json basic = validDialog("basic");
  basic["multistream"] = {{"bogus", true}};
  EXPECT_NO_THROW(tevra::config::validateDialog(basic));

  // A faulty kind block is reported only after the key pass: an earlier-sorting fault wins.
  json spd = validDialog("spd");
  spd["spd"] = {{"version", 1}};
  EXPECT_TRUE(throwsTevra([&] { tevra::config::validateDialog(spd); }, kSchema, "Missing spd field: draft-len"));
  // "spd" sorts before "version". If the block were checked while the keys are walked, the
  // draft-len message would come first; getting the version message shows that the block waits
  // until the walk is over.
  spd["version"] = 3;
  EXPECT_TRUE(throwsTevra([&] { tevra::config::validateDialog(spd); }, kValue,
                          "Invalid dialog config: unsupported version: 3"));
}

// The kv-share and locateanything-mtp blocks differ in how they treat "version". For kv-share it
// is an unknown key; for locateanything-mtp it must be a number, but its value is not compared, so
// 7 passes. An empty kv-share block is accepted.
TEST(DialogValidation, InlineBlocks) {
  struct Case {
    const char* type;
    json block;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"kv-share", {{"version", 1}}, kSchema, "Unknown kv-share config key: version"},
      {"kv-share", {{"enable-in-memory-kv-share", 1}}, kSchema,
       "Invalid kv-share config: enable-in-memory-kv-share is not boolean"},
      {"kv-share", json::object(), 0, ""},
      {"locateanything-mtp", {{"mtp-block", "4"}}, kSchema, "Invalid dialog config: mtp-block is not numeric"},
      {"locateanything-mtp", {{"version", "1"}}, kSchema, "Invalid dialog config: version is not numeric"},
      {"locateanything-mtp", {{"version", 7}, {"enable-mtp", true}}, 0, ""},
      {"locateanything-mtp", {{"enable-mtp", 1}}, kValue,
       "Invalid locateanything-mtp config: enable-mtp must be boolean"},
      {"locateanything-mtp", {{"window", 1}}, kSchema, "Unknown locateanything-mtp config key: window"},
  };
  for (const auto& c : cases) {
    json dialog = dialogObject(c.type);
    dialog[c.type] = c.block;
    if (c.status == 0) {
      EXPECT_NO_THROW(tevra::config::validateDialog(dialog)) << c.block.dump();
    } else {
      EXPECT_TRUE(throwsTevra([&] { tevra::config::validateDialog(dialog); }, c.status, c.message))
          << c.block.dump();
    }
  }
}

// Builds the input for the move: a kv-share dialog with no "kv-share" block, whose second engine
// has a QnnGenAiTransformer backend carrying the flag. Each row of BeforeAndAfter then breaks one
// condition.
json kvShareRoot() {
  json dialog = dialogObject("kv-share");
  dialog["engine"][1]["backend"] = {
      {"version", 1},
      {"type", "QnnGenAiTransformer"},
      {"QnnGenAiTransformer", {{"version", 1}, {"enable-in-memory-kv-share", true}}}};
  return json{{"dialog", dialog}};
}

// normalizeKvShare lifts enable-in-memory-kv-share out of the second engine's backend into a
// dialog-level "kv-share" block. It leaves the document alone when the dialog has such a block
// already, is of another type, has a single engine object, or when the first engine's role is
// absent or not a string.
TEST(KvShareNormalization, BeforeAndAfter) {
  // The explicit json& return matters: without it the lambda would return a copy, and the erase on
  // the expected document would change nothing.
  auto secondaryTransformer = [](json& root) -> json& {
    return root["dialog"]["engine"][1]["backend"]["QnnGenAiTransformer"];
  };
  struct Case {
    const char* name;
    // The rows' lambdas capture nothing and therefore convert to a plain function pointer.
    void (*prepare)(json& root);
    bool changed;
  };
  const std::vector<Case> cases = {
      {"moved", [](json&) {}, true},
      {"own block kept", [](json& r) { r["dialog"]["kv-share"] = {{"enable-in-memory-kv-share", false}}; }, false},
      {"other type", [](json& r) { r["dialog"]["type"] = "basic"; }, false},
      {"engine object", [](json& r) { r["dialog"]["engine"] = r["dialog"]["engine"][1]; }, false},
      {"first engine without role", [](json& r) { r["dialog"]["engine"][0].erase("role"); }, false},
      {"first engine numeric role", [](json& r) { r["dialog"]["engine"][0]["role"] = 1; }, false},
  };
  for (const auto& c : cases) {
    json root = kvShareRoot();
    c.prepare(root);
    // Taken after prepare, so the comparison is with exactly what normalizeKvShare received.
    const json before = root;
    tevra::config::normalizeKvShare(root);
    if (!c.changed) {
      EXPECT_EQ(root, before) << c.name;
      continue;
    }
    EXPECT_EQ(root["dialog"]["kv-share"], json({{"enable-in-memory-kv-share", true}})) << c.name;
    EXPECT_FALSE(secondaryTransformer(root).contains("enable-in-memory-kv-share")) << c.name;
    // Nothing else moved: the "primary" engine before it was skipped untouched.
    json expected = before;
    // The expected document is the input with just the two edits applied by hand, the flag erased
    // here and the block added next. Comparing whole documents then catches any other change.
    secondaryTransformer(expected).erase("enable-in-memory-kv-share");
    expected["dialog"]["kv-share"] = {{"enable-in-memory-kv-share", true}};
    EXPECT_EQ(root, expected) << c.name;
  }

  // With the flag absent from the backend the block is still created, holding false, so a later
  // reader finds an explicit value.
  json withoutKey = kvShareRoot();
  withoutKey["dialog"]["engine"][1]["backend"]["QnnGenAiTransformer"].erase("enable-in-memory-kv-share");
  tevra::config::normalizeKvShare(withoutKey);
  EXPECT_EQ(withoutKey["dialog"]["kv-share"], json({{"enable-in-memory-kv-share", false}}));
}

// The constructor runs the move before it stores the document, so readers of getJson() find the
// flag in the dialog-level block and no longer in the engine.
TEST(KvShareNormalization, StoredDocumentKeepsTheMove) {
  const std::string text = tevra::test::readFixture("kv-share.json");
  tevra::Dialog::Config config(text.c_str());
  const json& dialog = config.getJson()["dialog"];
  EXPECT_EQ(dialog["kv-share"], json({{"enable-in-memory-kv-share", true}}));
  EXPECT_FALSE(dialog["engine"][1]["backend"]["QnnGenAiTransformer"].contains("enable-in-memory-kv-share"));
}

TEST(DialogConfigText, MaxNumTokens) {
  struct Case {
    json version;
    json limit;  // null: absent
    uint32_t expected;
  };
  // An absent limit reads as 0xFFFFFFFF, the largest uint32_t. 1e12 is above that value
  // (4294967295) and is held to it instead of wrapping, and 200.7 drops its fraction to give 200.
  const std::vector<Case> cases = {
      {1, nullptr, 0xFFFFFFFFu},
      {1, 200, 200u},
      {1.9, 200, 200u},
      {1, 1e12, 0xFFFFFFFFu},
      {1, 200.7, 200u},
  };
  for (const auto& c : cases) {
    json dialog = validDialog();
    dialog["version"] = c.version;
    if (!c.limit.is_null()) dialog["max-num-tokens"] = c.limit;
    const std::string text = rootText(dialog);
    tevra::Dialog::Config config(text.c_str());
    EXPECT_EQ(config.getMaxNumTokens(), c.expected) << dialog.dump();
  }
}

}  // namespace config_dialog_test
}  // namespace

namespace {
namespace config_dialog_test {

// A decoder that reads its buffer when destroyed, as a real one may.
class ProbeDecoder : public tanzo::model::ModelDecoder {
 public:
  // Keeps two borrowed pointers and owns neither. The buffer must still be alive when the decoder
  // is destroyed, and so must the flag it writes to.
  explicit ProbeDecoder(const uint8_t* bytes, bool* sawByte) : m_bytes(bytes), m_sawByte(sawByte) {}
  ~ProbeDecoder() override { *m_sawByte = (m_bytes[0] == 0x5A); }

 private:
  const uint8_t* m_bytes;
  bool* m_sawByte;
};

// Whatever is put into the preloaded models belongs to the configuration: heap buffer, file
// mapping with its descriptor, and decoder. The test hands all three over, lets the configuration
// go out of scope and checks the order and effect of the release.
TEST(DialogConfigPreload, ReleasedWithTheConfigurationDecoderFirst) {
  tevra::test::TempDir dir;
  const std::string path = (dir.path() / "model.bin").string();
  {
    std::ofstream out(path, std::ios::binary);
    // The file is filled to the full 4096 bytes that are mapped below, since touching mapped pages
    // past a file's end raises SIGBUS.
    out << std::string(4096, 'm');
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* mapping = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(mapping, MAP_FAILED);

  // Declared outside the inner block because the decoder writes it while the configuration is
  // being destroyed at that block's closing brace.
  bool decoderSawByte = false;
  {
    const std::string text = rootText(validDialog());
    tevra::Dialog::Config config(text.c_str());
    auto& preloaded = config.getPreloadedModels();
    // Ownership passes to the configuration with the push_back below; the test must not delete
    // this array itself.
    auto* heap = new uint8_t[16];
    heap[0] = 0x5A;
    preloaded.tevra_dialog_ex_ver = 2;
    // A heap buffer has no file behind it, hence descriptor -1 and false for the mapped flag. The
    // next entry carries a real descriptor and true, and from then on the test neither unmaps nor
    // closes it.
    preloaded.buffers.push_back({16, -1, false, heap});
    preloaded.buffers.push_back({4096, fd, true, static_cast<uint8_t*>(mapping)});
    preloaded.decoder = std::make_unique<ProbeDecoder>(heap, &decoderSawByte);
  }
  EXPECT_TRUE(decoderSawByte);                // the decoder went while its buffer still lived
  // F_GETFD fails with -1 on a number that is not an open descriptor. Nothing is opened between
  // the release and this check, so the number has not been taken again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);        // the mapped file's descriptor is closed
}

}  // namespace config_dialog_test
}  // namespace
