// The front door: `./dev.sh run`'s steps (scripts/run-tiny.sh: the tiny model's files, then
// tevra-run on the simulated NPU) as a user runs them. Standard output holds the answer alone,
// the CPU reference's greedy answer in the shipped tokenizer's text; standard error carries
// the timing line; a query that does not complete fails the run with its status named.
// tevra-run's own options in that work directory: --ids prints the reference's ids, --tokens
// sends ids as the prompt, and a malformed command line is refused with its usage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "ShellRun.hpp"
#include "reference/RefModel.hpp"
#include "support/Capture.hpp"
#include "support/Paths.hpp"

namespace tevra::test {
namespace {
namespace run_app_e2e_test {

using nlohmann::json;
using namespace e2e;

using AppRun = ShellRun;

// scripts/run-tiny.sh over the test binaries, with an optional prompt.
AppRun runTiny(const std::filesystem::path& dir, const std::vector<std::string>& args = {}) {
  std::string command = "bash " + shellWord(std::string(::tevra::test::sourceDir()) + "/scripts/run-tiny.sh") + " " +
                        shellWord(::tevra::test::outputDir()) + " " + shellWord((dir / "tiny").string());
  for (const std::string& a : args) command += " " + shellWord(a);
  return runShell(dir, command);
}

// tevra-run with `args` in the work directory an earlier runTiny made.
AppRun runApp(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  const std::string bin = ::tevra::test::outputDir();
  std::string command = "cd " + shellWord((dir / "tiny").string()) + " && LD_LIBRARY_PATH=" + shellWord(bin) + " " +
                        shellWord(bin + "/tevra-run");
  for (const std::string& a : args) command += " " + shellWord(a);
  return runShell(dir, command);
}

TEST(RunAppEndToEnd, AnswerOnStandardOutputAndTimingOnStandardError) {
  Fixture f;
  prepare(f, json::object(), readText(appsDir() / "tokenizer.json"));
  ASSERT_FALSE(HasFatalFailure());
  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());
  const int maxTokens = f.dialogConfig["dialog"]["max-num-tokens"];
  const std::string promptText = "Tell me a story";
  std::vector<int32_t> conversation{kBos};
  const std::vector<int32_t> prompt = side.text->encode(promptText);
  conversation.insert(conversation.end(), prompt.begin(), prompt.end());
  const std::vector<int32_t> answer = referenceAnswer(*side.model, conversation, side.logitsScale, maxTokens);
  ASSERT_EQ(std::count(answer.begin(), answer.end(), kEos), 0) << "the reference ends early";

  const AppRun run = runTiny(f.dir.path(), {promptText});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // The pieces reach tevra-run as C strings: a piece ends at its first NUL byte.
  std::string answerText;
  for (const std::string& piece : side.text->pieces(answer)) answerText += piece.substr(0, piece.find('\0'));
  EXPECT_EQ(run.out, answerText + "\n");
  EXPECT_NE(run.err.find("tevra-run: " + std::to_string(answer.size()) + " tokens, time to first token "),
            std::string::npos)
      << run.err;
}

TEST(RunAppEndToEnd, PromptBeyondTheContextFailsWithTheStatusNamed) {
  TempDir dir;
  const AppRun run = runTiny(dir.path(), {std::string(300, 'x')});
  EXPECT_NE(run.exitStatus, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("status 4, TEVRA_STATUS_CONTEXT_EXCEEDED"), std::string::npos) << run.err;
}

// The same prompt as text or as ids (the token query adds <s> itself), the answer as text or
// as ids: always the reference's tokens.
TEST(RunAppEndToEnd, IdsAndTokenPromptsGiveTheReferenceTokens) {
  Fixture f;
  prepare(f, json::object(), readText(appsDir() / "tokenizer.json"));
  ASSERT_FALSE(HasFatalFailure());
  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());
  const int maxTokens = f.dialogConfig["dialog"]["max-num-tokens"];
  const std::string promptText = "Tell me a story";
  const std::vector<int32_t> prompt = side.text->encode(promptText);
  std::vector<int32_t> conversation{kBos};
  conversation.insert(conversation.end(), prompt.begin(), prompt.end());
  const std::vector<int32_t> answer = referenceAnswer(*side.model, conversation, side.logitsScale, maxTokens);
  ASSERT_EQ(std::count(answer.begin(), answer.end(), kEos), 0) << "the reference ends early";
  std::string answerText;
  for (const std::string& piece : side.text->pieces(answer)) answerText += piece.substr(0, piece.find('\0'));
  const auto spaced = [](const std::vector<int32_t>& ids) {
    std::string text;
    for (const int32_t id : ids) text += (text.empty() ? "" : " ") + std::to_string(id);
    return text;
  };

  TempDir dir;
  ASSERT_EQ(runTiny(dir.path(), {"x"}).exitStatus, 0);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"text prompt, ids out", {"--ids", "tiny-dialog.json", promptText}, spaced(answer)},
      {"ids prompt, text out", {"--tokens", spaced(prompt), "tiny-dialog.json"}, answerText},
      {"ids prompt, ids out", {"--tokens", spaced(prompt), "--ids", "tiny-dialog.json"}, spaced(answer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppRun run = runApp(dir.path(), c.args);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, c.out + "\n");
    EXPECT_NE(run.err.find("tevra-run: " + std::to_string(answer.size()) + " tokens, time to first token "),
              std::string::npos)
        << run.err;
  }
}

TEST(RunAppEndToEnd, AMalformedCommandLineIsRefusedWithItsUsage) {
  TempDir dir;
  ASSERT_EQ(runTiny(dir.path(), {"x"}).exitStatus, 0);
  const std::string usage = "usage: ";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"ids that are not numbers", {"--tokens", "1 two 3", "tiny-dialog.json"}, "--tokens takes token ids"},
      {"a negative id", {"--tokens", "1 -2", "tiny-dialog.json"}, "--tokens takes token ids"},
      {"an id above 31 bits", {"--tokens", "2147483648", "tiny-dialog.json"}, "--tokens takes token ids"},
      {"ids and a text", {"--tokens", "1 2", "tiny-dialog.json", "a text"}, usage},
      {"no configuration", {"--ids"}, usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppRun run = runApp(dir.path(), c.args);
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace run_app_e2e_test
}  // namespace
}  // namespace tevra::test
