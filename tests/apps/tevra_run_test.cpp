// tevra-run as a command-line tool: its help, version and usage refusals; the failures a user
// meets (a missing file, an unknown dialog type, a full context), each with an exit status of
// its own class, an empty standard output and a line that says what is wrong; a configuration
// run from another folder; the profiling report; the notice of a long model load, which
// appears while the load still runs. The tiny model's files come from scripts/run-tiny.sh, as
// `./dev.sh run` makes them; scripts/run-gguf.sh tells a missing file from one that is no GGUF.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TevraCommon.h"
#include "support/Capture.hpp"
#include "support/Paths.hpp"
#include "tevra/ShellRun.hpp"

namespace tevra::test {
namespace {
namespace tevra_run_test {

using nlohmann::json;
namespace fs = std::filesystem;

// The exit statuses --help states.
constexpr int kComplete = 0, kFailed = 1, kUsage = 2, kContextFull = 3;

const std::string kNotice = "tevra-run: loading the models of ";

// One folder per suite: model/ holds the tiny model's files, elsewhere/ is the caller's folder.
class TevraRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_root = std::make_unique<TempDir>();
    fs::create_directories(elsewhere());
    const std::string command = "bash " + shellWord(std::string(sourceDir()) + "/scripts/run-tiny.sh") + " " +
                                shellWord(outputDir()) + " " + shellWord(model().string()) + " " + shellWord(kPrompt);
    const ShellRun run = runShell(s_root->path(), command);
    ASSERT_EQ(run.exitStatus, kComplete) << run.err;
    ASSERT_GT(run.out.size(), 1u);
    s_answer = new std::string(run.out);
  }
  static void TearDownTestSuite() {
    delete s_answer;
    s_answer = nullptr;
    s_root.reset();
  }
  void SetUp() override {
    if (s_answer == nullptr) GTEST_SKIP() << "the tiny model's files were not made";
  }

  static fs::path model() { return s_root->path() / "model"; }
  static fs::path elsewhere() { return s_root->path() / "elsewhere"; }

  // A copy of the tiny dialog configuration in the model's folder, changed by `edit`.
  static std::string variant(const std::string& name, const std::function<void(json&)>& edit) {
    std::ifstream in(model() / "tiny-dialog.json");
    json config = json::parse(in);
    edit(config);
    std::ofstream(model() / name) << config.dump(1);
    return "../model/" + name;
  }

  // tevra-run with `args` from the folder `cwd` (elsewhere/ by default), with `environment`
  // ("NAME=value ...") before it.
  static ShellRun run(const std::vector<std::string>& args, const std::string& environment = "",
                      const fs::path& cwd = elsewhere()) {
    std::string command = "cd " + shellWord(cwd.string()) + " && env LD_LIBRARY_PATH=" + shellWord(outputDir()) + " " +
                          environment + " " + shellWord(std::string(outputDir()) + "/tevra-run");
    for (const std::string& a : args) command += " " + shellWord(a);
    return runShell(s_root->path(), command);
  }

  // The slow-load library before tevra-run's own; a sanitizer runtime that tevra-run loads
  // as a shared library then comes second, which it accepts once told.
  static std::string preload() {
    return "LD_PRELOAD=" + shellWord(std::string(outputDir()) + "/libtevra_test_slow_load.so") +
           " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"";
  }

  static constexpr const char* kPrompt = "Tell me a story";
  static const std::string kConfig;
  static inline std::unique_ptr<TempDir> s_root;
  static inline std::string* s_answer = nullptr;
};

const std::string TevraRun::kConfig = "../model/tiny-dialog.json";

TEST_F(TevraRun, HelpAndVersionExitZeroAndAnUnknownOptionIsAUsageError) {
  const ShellRun help = run({"--help"});
  EXPECT_EQ(help.exitStatus, kComplete);
  EXPECT_EQ(help.err, "");
  for (const char* shown : {"usage: tevra-run", "--ids", "--tokens", "--log-level N", "--profile FILE", "--help",
                            "--version", "--gguf FILE", "./dev.sh run", "0  the answer is complete",
                            "1  the configuration", "2  the command line", "3  the context is full"}) {
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown << "\n" << help.out;
  }
  const ShellRun version = run({"--version"});
  EXPECT_EQ(version.exitStatus, kComplete);
  EXPECT_EQ(version.out, "tevra-run " + std::to_string(Tevra_getApiMajorVersion()) + "." +
                             std::to_string(Tevra_getApiMinorVersion()) + "." +
                             std::to_string(Tevra_getApiPatchVersion()) + "\n");

  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"--bogus", kConfig}, "unknown option --bogus"},
      {{kConfig, "-x"}, "unknown option -x"},
      {{"--log-level", "5", kConfig}, "--log-level takes 1 (errors)"},
      {{"--log-level=warn", kConfig}, "--log-level takes 1 (errors)"},
      {{kConfig, "--profile"}, "a value is missing after --profile"},
      {{kConfig, "one", "two"}, "too many arguments: two"},
      {{"--ids"}, "no configuration file given"},
      {{"--tokens", "1 2", kConfig, "a text"}, "--tokens takes the place of PROMPT"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    const ShellRun r = run(c.args);
    EXPECT_EQ(r.exitStatus, kUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("tevra-run: " + c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: tevra-run [--ids]"), std::string::npos) << r.err;
  }
}

// Relative paths of the configuration are read from its folder, wherever the caller is, and
// the caller's own paths (the configuration, --profile) from the caller's folder.
TEST_F(TevraRun, AConfigurationAnswersFromAnyFolder) {
  const struct {
    const char* name;
    std::string config;
    fs::path cwd;
  } cases[] = {
      {"a path relative to the caller", kConfig, elsewhere()},
      {"an absolute path", (model() / "tiny-dialog.json").string(), elsewhere()},
      {"from its own folder", "tiny-dialog.json", model()},
      {"from the root folder", (model() / "tiny-dialog.json").string(), "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ShellRun r = run({c.config, kPrompt}, "", c.cwd);
    EXPECT_EQ(r.exitStatus, kComplete) << r.err;
    EXPECT_EQ(r.out, *s_answer);
    EXPECT_EQ(r.err.find(kNotice), std::string::npos) << r.err;
  }

  fs::remove(elsewhere() / "profile.json");
  const ShellRun r = run({"--profile", "profile.json", kConfig, kPrompt});
  EXPECT_EQ(r.exitStatus, kComplete) << r.err;
  EXPECT_EQ(r.out, *s_answer);
  ASSERT_TRUE(fs::exists(elsewhere() / "profile.json"));
  EXPECT_FALSE(fs::exists(model() / "profile.json"));
  std::ifstream in(elsewhere() / "profile.json");
  const json report = json::parse(in, nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  std::vector<std::string> events;
  for (const json& component : report.value("components", json::array()))
    for (const json& event : component.value("events", json::array())) events.push_back(event.value("type", ""));
  for (const char* type : {"TevraDialog_create", "TevraDialog_query", "TevraDialog_free"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), type), events.end()) << type << "\n" << report.dump(1);
  }
}

// Each failure: its exit status, nothing on standard output, and the tool's own line.
TEST_F(TevraRun, FailuresSayWhatIsWrongAndWriteNothingToStandardOutput) {
  const std::string missingModel = variant("missing-model.json", [](json& c) {
    c["dialog"]["engine"]["model"]["binary"]["ctx-bins"] = json::array({"absent.bin"});
  });
  const std::string unknownType = variant("unknown-type.json", [](json& c) { c["dialog"]["type"] = "bogus"; });
  std::ofstream(model() / "not-json.json") << "{\"dialog\": ";
  const std::string longPrompt(300, 'x');
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exitStatus;
    std::vector<std::string> messages;
    std::vector<std::string> absent = {};
  } cases[] = {
      {"a missing model file",
       {missingModel, kPrompt},
       kFailed,
       {"tevra-run: the dialog could not be created (status -1, TEVRA_STATUS_ERROR_GENERAL)",
        "tevra-run: cannot read absent.bin: No such file or directory (relative paths of the configuration are read "
        "from " +
            fs::canonical(model()).string() + ")"}},
      {"a missing configuration",
       {"../model/absent.json"},
       kFailed,
       {"tevra-run: cannot read the configuration ../model/absent.json: No such file or directory"}},
      {"a folder as the configuration", {"../model"}, kFailed, {"../model: Is a directory"}},
      {"a text that is not JSON", {"../model/not-json.json"}, kFailed, {"not-json.json is not a JSON text"}},
      {"an unknown dialog type",
       {unknownType},
       kFailed,
       {"tevra-run: \"bogus\" is not a dialog type; the dialog's \"type\" takes one of \"basic\", \"ssd-q1\", "
        "\"lade\", \"locateanything-mtp\", \"spd\", \"multistream\", \"eaglet\", \"kv-share\"\n"}},
      {"a prompt longer than the context",
       {kConfig, longPrompt},
       kContextFull,
       {"tevra-run: the context is full (status 4, TEVRA_STATUS_CONTEXT_EXCEEDED) after 0 tokens: 0 tokens in it and ",
        " more exceed its size of 256; give a shorter prompt"},
       {"Context limit exceeded"}},
      {"the same, with the library's warnings shown",
       {"--log-level", "2", kConfig, longPrompt},
       kContextFull,
       {"[WARNING] Context limit exceeded (0 + ", "tevra-run: the context is full"}},
      {"a profile that cannot be written",
       {"--profile", "../absent/profile.json", kConfig},
       kFailed,
       {"tevra-run: cannot write the profile ../absent/profile.json: No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ShellRun r = run(c.args);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    EXPECT_EQ(r.out, "");
    for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
    for (const std::string& m : c.absent) EXPECT_EQ(r.err.find(m), std::string::npos) << m << "\n" << r.err;
  }

  // An answer that fills the context: the pieces streamed stay, and the line gives the sizes.
  const ShellRun r = run({kConfig, std::string(230, 'x')});
  EXPECT_EQ(r.exitStatus, kContextFull) << r.err;
  EXPECT_FALSE(r.out.empty());
  EXPECT_NE(r.err.find("tokens: it holds "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" tokens of its size of 256; give a shorter prompt"), std::string::npos) << r.err;
}

// A load of a second and a half shows the notice before the dialog is ready and still answers.
TEST_F(TevraRun, ALongLoadIsAnnouncedAndStillAnswers) {
  const ShellRun r = run({kConfig, kPrompt}, preload() + " TEVRA_TEST_CREATE_DELAY_MS=1500");
  EXPECT_EQ(r.exitStatus, kComplete) << r.err;
  EXPECT_EQ(r.out, *s_answer);
  const size_t notice = r.err.find(kNotice + kConfig + " ...\n");
  ASSERT_NE(notice, std::string::npos) << r.err;
  EXPECT_LT(notice, r.err.find("tevra-run: dialog ready in ")) << r.err;
  EXPECT_EQ(r.err.find(kNotice, notice + 1), std::string::npos) << r.err;
}

// A load that would last a minute: the notice is there while tevra-run still loads, which
// is then stopped.
TEST_F(TevraRun, TheNoticeAppearsWhileTheModelsLoad) {
  const std::string err = (s_root->path() / "loading.err").string();
  const std::string script =
      "cd " + shellWord(elsewhere().string()) + " && env LD_LIBRARY_PATH=" + shellWord(outputDir()) + " " + preload() +
      " TEVRA_TEST_CREATE_DELAY_MS=60000 " + shellWord(std::string(outputDir()) + "/tevra-run") + " " +
      shellWord(kConfig) + " 2>" + shellWord(err) + " & pid=$!; for i in $(seq 300); do grep -q 'loading the models' " +
      shellWord(err) +
      " && break; sleep 0.05; done; if kill -0 $pid; then echo loading; fi; kill $pid; wait $pid; cat " +
      shellWord(err);
  const ShellRun r = runShell(s_root->path(), "bash -c " + shellWord(script));
  EXPECT_EQ(r.out.substr(0, 8), "loading\n") << r.out;
  EXPECT_NE(r.out.find(kNotice + kConfig + " ...\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("dialog ready"), std::string::npos) << r.out;
}

// scripts/run-gguf.sh (./dev.sh run --gguf FILE) refuses a file it cannot read and one that is
// no GGUF file with different lines, before importing anything.
TEST_F(TevraRun, TheGgufScriptTellsAMissingFileFromOneThatIsNoGguf) {
  std::ofstream(elsewhere() / "notes.txt") << "GGU";
  const struct {
    const char* file;
    std::string message;
  } cases[] = {
      {"absent.gguf", "run-gguf: cannot read absent.gguf: No such file or directory\n"},
      {"notes.txt", "run-gguf: notes.txt is not a GGUF file (it does not begin with \"GGUF\")\n"},
      {".", "run-gguf: cannot read .: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ShellRun r = runShell(elsewhere(), "cd " + shellWord(elsewhere().string()) + " && bash " +
                                                 shellWord(std::string(sourceDir()) + "/scripts/run-gguf.sh") + " " +
                                                 shellWord(outputDir()) + " " + shellWord(c.file));
    EXPECT_EQ(r.exitStatus, kFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
  }
}

// An import that takes longer than a second is announced while it runs: here a fixture tool
// that waits before importing a file that is no model, so that its refusal follows the notice.
// A quick import shows none.
TEST_F(TevraRun, ALongGgufImportIsAnnouncedWhileItRuns) {
  const fs::path slow = s_root->path() / "slow-bin";
  fs::create_directories(slow);
  std::ofstream(slow / "tevra-fixture") << "#!/bin/sh\nsleep 1.5\nexec "
                                        << shellWord(std::string(outputDir()) + "/tevra-fixture") << " \"$@\"\n";
  fs::permissions(slow / "tevra-fixture", fs::perms::owner_all, fs::perm_options::add);
  std::ofstream(elsewhere() / "broken.gguf") << "GGUF, and nothing a reader takes";
  const struct {
    std::string bin;
    bool notice;
  } cases[] = {{slow.string(), true}, {outputDir(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin);
    const ShellRun r = runShell(elsewhere(), "cd " + shellWord(elsewhere().string()) + " && bash " +
                                                 shellWord(std::string(sourceDir()) + "/scripts/run-gguf.sh") + " " +
                                                 shellWord(c.bin) + " broken.gguf");
    EXPECT_EQ(r.exitStatus, kFailed);
    EXPECT_EQ(r.out, "");
    const size_t refusal = r.err.find("GGUF import: ");
    ASSERT_NE(refusal, std::string::npos) << r.err;
    const size_t notice = r.err.find("run-gguf: importing broken.gguf ...\n");
    if (c.notice) {
      EXPECT_LT(notice, refusal) << r.err;
    } else {
      EXPECT_EQ(notice, std::string::npos) << r.err;
    }
  }
}

}  // namespace tevra_run_test
}  // namespace
}  // namespace tevra::test
