// The front door: `./dev.sh run`'s steps (scripts/run-tiny.sh: the tiny model's files, then
// tevra-run on the simulated NPU) as a user runs them. Standard output holds the answer alone,
// the CPU reference's greedy answer in the shipped tokenizer's text; standard error carries
// the timing line; a query that does not complete fails the run with its status named.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "reference/RefModel.hpp"
#include "support/Capture.hpp"
#include "support/Paths.hpp"

namespace tevra::test {
namespace {
namespace run_app_e2e_test {

using nlohmann::json;
using namespace e2e;

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

struct AppRun {
  int exitStatus = -1;
  std::string out, err;
};

// scripts/run-tiny.sh over the test binaries, with an optional prompt.
AppRun runTiny(const std::filesystem::path& dir, const std::vector<std::string>& args = {}) {
  std::string command = "bash " + quoted(std::string(::tevra::test::sourceDir()) + "/scripts/run-tiny.sh") + " " +
                        quoted(::tevra::test::outputDir()) + " " + quoted((dir / "tiny").string());
  for (const std::string& a : args) command += " " + quoted(a);
  command += " >" + quoted((dir / "out").string()) + " 2>" + quoted((dir / "err").string()) + " </dev/null";
  AppRun run;
  const int status = std::system(command.c_str());
  if (status != -1 && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  run.out = readText(dir / "out");
  run.err = readText(dir / "err");
  return run;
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
  EXPECT_EQ(run.out, "\n");
  EXPECT_NE(run.err.find("status 4, TEVRA_STATUS_CONTEXT_EXCEEDED"), std::string::npos) << run.err;
}

}  // namespace run_app_e2e_test
}  // namespace
}  // namespace tevra::test
