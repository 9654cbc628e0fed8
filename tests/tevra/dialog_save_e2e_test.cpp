// A conversation on the real NPU engine over the simulated backend, saved through the C
// interface after its first query and restored in a new process (this program run again for
// the child side) into a dialog of the same configuration: the second answer is exactly the
// CPU reference's continuation of the uninterrupted conversation.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "support/dialog-api.hpp"

extern char** environ;

namespace tevra::test {
namespace {

using nlohmann::json;
using namespace e2e;

constexpr const char* kChildDir = "TEVRA_TEST_RESTORE_DIR";
const std::string kPrompts[] = {"Once upon a time", " The end came at last"};

// Runs this program again with only the child side of the test; its exit status.
int runChild(const std::string& dir) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DialogSaveEndToEnd.ChildSide";
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  std::vector<std::string> env = {std::string(kChildDir) + "=" + dir};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DialogSaveEndToEnd, RestoredInANewProcessTheConversationContinues) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, json::object());
  ASSERT_FALSE(HasFatalFailure());
  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());

  std::vector<int32_t> conversation{kBos};
  const std::vector<int32_t> first = side.text->encode(kPrompts[0]);
  conversation.insert(conversation.end(), first.begin(), first.end());
  const std::vector<int32_t> answer1 = referenceAnswer(*side.model, conversation, side.logitsScale);
  conversation.insert(conversation.end(), answer1.begin(), answer1.end());
  conversation.push_back(kEos);
  conversation.push_back(kBos);
  const std::vector<int32_t> second = side.text->encode(kPrompts[1]);
  conversation.insert(conversation.end(), second.begin(), second.end());
  const std::vector<int32_t> answer2 = referenceAnswer(*side.model, conversation, side.logitsScale);

  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  TextStream stream;
  ASSERT_EQ(TevraDialog_query(dialog, kPrompts[0].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                              &stream),
            TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(answerPieces(stream), side.text->pieces(answer1));
  const std::string dir = (f.dir.path() / "saved").string();
  ASSERT_EQ(TevraDialog_save(dialog, dir.c_str()), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "kv-cache.primary.qnn-htp"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "token-history"));

  std::ofstream(std::filesystem::path(dir) / "test-config.json") << f.dialogConfig.dump();
  std::ofstream(std::filesystem::path(dir) / "test-expected.json") << json(side.text->pieces(answer2)).dump();
  EXPECT_EQ(runChild(dir), 0);
}

// The child side: skipped unless started by the test above.
TEST(DialogSaveEndToEnd, ChildSide) {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr) GTEST_SKIP() << "run by RestoredInANewProcessTheConversationContinues";
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  const std::filesystem::path base(dir);
  const json config = readJson(base / "test-config.json");
  const auto expected = readJson(base / "test-expected.json").get<std::vector<std::string>>();
  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(TevraDialog_restore(dialog, dir), TEVRA_STATUS_SUCCESS);
  TextStream stream;
  ASSERT_EQ(TevraDialog_query(dialog, kPrompts[1].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                              &stream),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(answerPieces(stream), expected);
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
}

}  // namespace
}  // namespace tevra::test
