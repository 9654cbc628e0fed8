/*
 * Checks how a LoRA JSON config is turned into a dunmar::LoraConfig, what its getters then answer,
 * and which log line and exception text a refused config produces. A test builds JSON with
 * adapter() or v2() and passes it to make(), which constructs the config against the fixture's
 * env, whose logger writes into the shared capture. Refusals surface as exceptions that
 * messageOf() turns into strings, so message and log can be compared separately. The second
 * fixture swaps in an env with a resource manager and real files, because section paths are
 * checked when the config is constructed. SetUp must have filled env before make() is used.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/ResourceManager.hpp"
#include "SimFixtures.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/LoraConfig.hpp"

namespace {
namespace lora_config_test {

using nlohmann::json;
using tevra::test::CapturingLogger;
namespace fs = std::filesystem;

// Turns the outcome of f into a comparable string. A call that does not throw yields the sentinel,
// so an expected refusal that never happens shows up as a plain text mismatch. Exceptions not
// derived from std::exception pass through.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// Builds the smallest adapter entry and merges extra over it. Keys in extra win: passing
// alpha-tensor-name "later" replaces the default "alpha".
json adapter(const std::string& name, json extra = json::object()) {
  json a = {{"adapter-name", name}, {"alpha-tensor-name", "alpha"}};
  a.update(extra);
  return a;
}

class LoraConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = tevra::test::makeTestEnv();
    env->addLogger(capture.logger());
  }

  // Reads env at the moment of the call, so a test or derived fixture that replaces env changes
  // what later configs see. Exceptions from the constructor reach the caller.
  dunmar::LoraConfig make(const json& config) { return dunmar::LoraConfig(config, "loraConfig", env); }

  // Level 4 lets the lines expected in LogLines through, while a logger built with 1 stays silent
  // for a valid config. Being declared before env, capture is destroyed after the fixture drops
  // its env pointer.
  CapturingLogger capture{4};
  std::shared_ptr<dunmar::Env> env;
};

TEST_F(LoraConfigTest, VersionsAndStructuralRefusals) {
  // An empty object and a JSON null both count as a config with nothing set, giving version 0.
  EXPECT_EQ(make(json::object()).getLoraVersion(), 0);
  EXPECT_EQ(make(json()).getLoraVersion(), 0);
  // The version is narrowed before it is judged: 2.9 loses its fraction, true becomes 1, and 258
  // (256 + 2) keeps only its low byte, 2, and so passes as a known version.
  EXPECT_EQ(make(json{{"lora-version", 2.9}}).getLoraVersion(), 2);
  EXPECT_EQ(make(json{{"lora-version", true}}).getLoraVersion(), 1);
  EXPECT_EQ(make(json{{"lora-version", 258}}).getLoraVersion(), 2);

  // Carries a path so that the version 1 group refusal can be reached; without one, the empty path
  // is reported first.
  const json v1Adapter = adapter("a", {{"path", "w"}});
  const std::pair<json, std::string> cases[] = {
      {json{{"lora-version", 3}}, "Lora Version Undefined."},
      {json{{"lora-version", -1}}, "Lora Version Undefined."},
      {json{{"lora-version", "2"}},
       "[json.exception.type_error.302] type must be number, but is string"},
      {json{{"binsection-basedir", 1}},
       "[json.exception.type_error.302] type must be string, but is number"},
      {json{{"lora-version", 1}, {"lora", {v1Adapter}}, {"group", {{{"name", "g"}}}}},
       "LoRA: Grouped Lora cannot be used for LoraV1"},
      // The adapters are read before the group check.
      {json{{"lora-version", 1}, {"lora", {adapter("a")}}, {"group", {{{"name", "g"}}}}},
       "LoRA: Weight path cannot be empty"},
      {json{{"group", {{{"members", json::array()}}}}},
       "dunmar: mandatory config key : (name) not found in : {\"members\":[]}\n"},
      {json{{"group", {5}}}, "dunmar: mandatory config key : (name) not found in : 5\n"},
      {json{{"lora", {{{"alpha-tensor-name", "t"}}}}},
       "[json.exception.type_error.302] type must be string, but is null"},
      {json{{"lora", {adapter("a", {{"alpha-tensor-value", "x"}, {"alphas", "a"}})}}},
       "[json.exception.type_error.302] type must be number, but is string"},
      {json{{"lora", {adapter("a")}}, {"group", {{{"name", "g"}, {"members", {"a", 4}}}}}},
       "[json.exception.type_error.302] type must be string, but is number"},
  };
  // The config is streamed on failure because the cases share one assertion and would otherwise be
  // indistinguishable.
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf([&] { make(c.first); }), c.second) << c.first;
  }
}

TEST_F(LoraConfigTest, UnknownGroupMemberIsLoggedAndRefused) {
  const json config = {{"lora", {adapter("a")}},
                       {"group", {{{"name", "g"}, {"members", {"a", "x"}}}}}};
  // The exception names both member and group, while the log line below words the same refusal
  // differently. Both texts are pinned.
  EXPECT_EQ(messageOf([&] { make(config); }), "LoRA: Invalid member 'x' in group 'g");
  const auto lines = capture.lines();
  // back() on an empty vector is undefined, so the test must stop here if nothing was logged.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (CapturingLogger::Line{1, "Wrong x member is specified for lora group g"}));
}

TEST_F(LoraConfigTest, LogLines) {
  // The three configs share one capture, so the expected list is their output in call order. An
  // empty group array counts as disabled.
  make(json{{"lora", {adapter("a")}}, {"group", json::array()}});
  // Here group is an object, {"k":1}, not an array. It logs "enabled" but produces no
  // LoraGroupConfig line, unlike the array with a named group on the next line.
  make(json{{"group", {{"k", 1}}}});
  make(json{{"group", {{{"name", "g"}}}}});
  EXPECT_EQ(capture.texts(),
            (std::vector<std::string>{
                R"(LoraAdapter-new: a config {"adapter-name":"a","alpha-tensor-name":"alpha"})",
                "LoRA config is group disabled",
                "LoRA config is group enabled",
                "LoRA config is group enabled",
                R"(LoraGroupConfig-new: g config {"name":"g"})",
            }));
  // Below VERBOSE nothing is composed.
  auto quiet = tevra::test::makeTestEnv();
  CapturingLogger errors(1);
  quiet->addLogger(errors.logger());
  // Built directly because make() would use the fixture's env and its level 4 logger.
  dunmar::LoraConfig(json{{"lora", {adapter("a")}}}, "dialog-loraConfig", quiet);
  EXPECT_TRUE(errors.lines().empty());
}

TEST_F(LoraConfigTest, AlphaValues) {
  // The four entries cover how values pair with names: one scalar with one name, two values for
  // one name, a value with no name, and two values for two names. In the last, true is read as
  // 1.0, so "c" gets 1.0 and "a" gets 0.25.
  const auto config = make(json{
      {"lora",
       {adapter("first", {{"alpha-tensor-name", "t1"}, {"alpha-tensor-value", 0.5}, {"alphas", "a"}}),
        adapter("second", {{"alpha-tensor-name", "t2"}, {"alpha-tensor-value", {0.5, 0.2}},
                           {"alphas", {"b"}}}),
        adapter("third", {{"alpha-tensor-value", {0.7}}}),
        adapter("fourth", {{"alpha-tensor-value", {true, 0.25}}, {"alphas", {"c", "a"}}})}}});
  EXPECT_EQ(config.getAlphaTensorName(), "t1");
  EXPECT_EQ(config.getAdapter("first")->alphaValues, std::vector<float>{0.5f});
  // Two values for a single name do not match in count, so the given numbers are dropped and the
  // name gets 1.0.
  EXPECT_EQ(config.getAdapter("second")->alphaValues, std::vector<float>{1.0f});
  // Without alphas there is nothing to attach 0.7 to, so values and names both stay empty.
  EXPECT_TRUE(config.getAdapter("third")->alphaValues.empty());
  EXPECT_TRUE(config.getAdapter("third")->alphaNames.empty());
  // Array order: "fourth" overwrites the "a" of "first".
  EXPECT_EQ(config.getAlphaValue("a"), 0.25f);
  EXPECT_EQ(config.getAlphaValue("b"), 1.0f);
  EXPECT_EQ(config.getAlphaValue("c"), 1.0f);
  // The lookup goes by the names listed in alphas. An alpha-tensor-name such as "t1" is not among
  // them.
  EXPECT_FALSE(config.hasAlphaTensor("t1"));
  EXPECT_EQ(config.getAlphaValue("missing"), 0.0f);

  // Setting works on a copy since config is const. An unknown name is ignored and not added, so it
  // still reads as 0.0; a known one is overwritten.
  auto copy = config;
  copy.setAlphaValue("missing", 3.0f);
  EXPECT_FALSE(copy.hasAlphaTensor("missing"));
  EXPECT_EQ(copy.getAlphaValue("missing"), 0.0f);
  copy.setAlphaValue("b", 0.75f);
  EXPECT_EQ(copy.getAlphaValue("b"), 0.75f);
}

TEST_F(LoraConfigTest, AdaptersAndAppliedName) {
  auto config = make(json{{"lora-version", 0},
                          {"lora",
                           {adapter("a", {{"metadata-dlc", "m"}, {"bin-sections", {"ignored"}}}),
                            adapter("b"), adapter("a", {{"alpha-tensor-name", "later"}})}},
                          {"group", {{{"name", "g"}, {"members", {"b"}}}}}});
  // Three entries make two adapters: the second "a" replaces the first whole, so the first one's
  // bin-sections are gone and its alpha tensor name gives way to "later".
  EXPECT_EQ(config.getAdapters().size(), 2u);
  EXPECT_EQ(config.getAdapter("a")->alphaTensorName, "later");
  EXPECT_TRUE(config.getAdapter("a")->binSections.empty());
  // The group name is written into the adapters listed as members; others keep an empty string.
  EXPECT_EQ(config.getAdapter("b")->groupName, "g");
  EXPECT_EQ(config.getAdapter("a")->groupName, "");
  EXPECT_EQ(config.getAdapter("nope"), nullptr);
  EXPECT_EQ(config.getAlphaTensorName(), "later");

  EXPECT_FALSE(config.isAdapterApplied());
  EXPECT_EQ(config.getAppliedAdapter(), nullptr);
  config.setAppliedAdapterName("b");
  EXPECT_EQ(config.getAppliedAdapterName(), "b");
  // Both getters must hand out the same object, not equal copies.
  EXPECT_EQ(config.getAppliedAdapter(), config.getAdapter("b"));
  config.setAppliedAdapterName("");
  // Applying an empty name still counts as applied. The flag therefore does not tell whether an
  // adapter was found; getAppliedAdapter() returning null does.
  EXPECT_TRUE(config.isAdapterApplied());
  EXPECT_EQ(config.getAppliedAdapter(), nullptr);
  config.setAppliedAdapterName("unknown");
  EXPECT_EQ(config.getAppliedAdapter(), nullptr);

  const auto v1 = make(json{{"lora-version", 1}, {"lora", {adapter("w", {{"path", "  /w/dir \t"}})}}});
  EXPECT_EQ(v1.getAdapter("w")->weightsPath, "/w/dir");
}

TEST_F(LoraConfigTest, EmptyWeightPathIsLoggedAndRefused) {
  // Three ways to have no usable path: blanks only, no key at all, and a value that is not a
  // string.
  for (const json& path : {json("  "), json(), json(7)}) {
    capture.clear();
    json entry = adapter("a");
    // Null stands for an absent key, so it is left out of the entry instead of being stored.
    if (!path.is_null()) entry["path"] = path;
    EXPECT_EQ(messageOf([&] { make(json{{"lora-version", 1}, {"lora", {entry}}}); }),
              "LoRA: Weight path cannot be empty");
    EXPECT_EQ(capture.lines().back(),
              (CapturingLogger::Line{1, "LoRA: Weight path is empty after trimming"}));
  }
}

// Binary sections against a temporary directory and a generated DLC container holding a
// 16-byte record "r16" and an empty record "r0".
class LoraSectionsTest : public LoraConfigTest {
 protected:
  // Replaces the base SetUp without calling it, since env must here be created with a resource
  // manager for the container. The container is written before its path is handed over.
  void SetUp() override {
    base = dir.path() / "base";
    // dir.bin is a directory despite its name, for the case where a section path exists but is not
    // a file.
    fs::create_directories(base / "sub" / "dir.bin");
    tevra::sim::fixtures::writeBytes(base / "sub" / "x.bin", {1, 2, 3});
    tevra::sim::fixtures::writeBytes(base / "q.bin", {4});
    const json dlc = {{"records",
                       {{{"name", "genai.artifact.r16"}, {"text", "0123456789abcdef"}},
                        {{"name", "genai.artifact.r0"}, {"text", ""}}}}};
    dlcPath = dir.path() / "lora.dlc";
    tevra::sim::fixtures::writeBytes(dlcPath, tevra::sim::fixtures::makeDlc(dlc));
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(dlcPath.string()),
                              json());
    env->addLogger(capture.logger());
  }

  json v2(const json& sections) {
    return json{{"lora-version", 2},
                {"binsection-basedir", base.string()},
                {"lora", {adapter("a", {{"bin-sections", sections}})}}};
  }

  tevra::test::TempDir dir;
  fs::path base;
  fs::path dlcPath;
};

TEST_F(LoraSectionsTest, SectionsAreResolved) {
  const std::string absolute = (base / "q.bin").string();
  // Four treatments in one list: a relative path is joined to the base directory, a blank becomes
  // an empty string that keeps its position, an absolute path stays as given, and a record
  // reference is trimmed but not joined.
  const auto config = make(v2({"sub/x.bin", " \t ", absolute, " record://r16 "}));
  EXPECT_EQ(config.getAdapter("a")->binSections,
            (std::vector<std::string>{(base / "sub" / "x.bin").string(), "", absolute,
                                      "record://r16"}));

  const auto grouped = make(json{{"lora-version", 2},
                                 {"binsection-basedir", base.string()},
                                 {"lora", {adapter("a"), adapter("b")}},
                                 {"group",
                                  {{{"name", "g"},
                                    {"quant-bin-sections", {"q.bin", "record://r16"}},
                                    {"members", {"b"}}}}}});
  EXPECT_EQ(grouped.getAdapter("b")->quantBinSections,
            (std::vector<std::string>{absolute, "record://r16"}));
  EXPECT_EQ(grouped.getAdapter("b")->groupName, "g");
  // Quant sections belong to the group and reach its members only; "a" is not listed and gets
  // none.
  EXPECT_TRUE(grouped.getAdapter("a")->quantBinSections.empty());
}

TEST_F(LoraSectionsTest, MissingSectionsAreLoggedAndRefused) {
  const std::string directory = (base / "sub" / "dir.bin").string();
  const std::string missing = (base / "none.bin").string();
  struct Case {
    json config;
    std::string log;
    std::string message;
  };
  // Leaves out lora-version and members: the group's own sections are checked even at version 0
  // and with no adapter to receive them.
  auto grouped = [&](const std::string& section) {
    return json{{"binsection-basedir", base.string()},
                {"lora", {adapter("a")}},
                {"group", {{{"name", "g"}, {"quant-bin-sections", {section}}}}}};
  };
  const Case cases[] = {
      {v2({"sub/dir.bin"}), "LoRA: Can't access Lora binsection adapter : " + directory,
       "LoRA: Can't access adapter file : " + directory},
      {v2({"none.bin"}), "LoRA: Can't access Lora binsection adapter : " + missing,
       "LoRA: Can't access adapter file : " + missing},
      {v2({"record://r0"}), "LoRA: Can't access Lora binsection DLC record : record://r0",
       "LoRA: Can't access adapter DLC record : record://r0"},
      {v2({"record://absent"}), "LoRA: Can't access Lora binsection DLC record : record://absent",
       "LoRA: Can't access adapter DLC record : record://absent"},
      {grouped("none.bin"), "LoRA: Can't access Lora quantbinsection adapter : " + missing,
       "LoRA: Can't find adapter file : " + missing},
      {grouped("record://r0"), "LoRA: Can't access Lora quantbinsection DLC record : record://r0",
       "LoRA: Can't find adapter DLC record : record://r0"},
  };
  for (const Case& c : cases) {
    capture.clear();
    tevra::test::FdCapture err(2);  // the resource manager's own lines
    EXPECT_EQ(messageOf([&] { make(c.config); }), c.message) << c.config;
    err.take();
    const auto lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (CapturingLogger::Line{1, c.log}));
  }
}

TEST_F(LoraSectionsTest, RelativeSectionsWithoutBaseStayRelative) {
  fs::path cwd = fs::current_path();
  // The working directory is shared by the whole process. Exceptions are therefore caught below,
  // and the old directory is restored before the expectations run.
  fs::current_path(base);
  std::string message;
  std::vector<std::string> sections;
  try {
    // The list is copied out within the expression that builds the temporary config, so nothing
    // refers to it afterwards.
    sections = make(json{{"lora-version", 2}, {"lora", {adapter("a", {{"bin-sections", {"sub/x.bin"}}})}}})
                   .getAdapter("a")
                   ->binSections;
  } catch (const std::exception& e) {
    message = e.what();
  }
  fs::current_path(cwd);
  EXPECT_EQ(message, "");
  EXPECT_EQ(sections, std::vector<std::string>{"sub/x.bin"});
}

}  // namespace lora_config_test
}  // namespace
