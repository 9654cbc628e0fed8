// The dialog's save directory over the scripted engine: the exact "dialog.json", the
// unprocessed input, the refusals of sizes that do not match their file, and the restore's
// defaults, mismatch handling and engine failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_save_test {

namespace fs = std::filesystem;
using nlohmann::json;
using tevra::test::ScriptedEngine;

// Opens in binary mode so that comparisons see the exact bytes on disk. A file that cannot be
// opened reads as an empty string, not as an error.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DialogSave : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedEngine::clearCalls();
    fixture.env()->addLogger(capture.logger());
    dialog = dunmar::Dialog::create(fixture.env(), "dialog0", fixture.config());
  }
  ScriptedEngine& engine() {
    return static_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  }
  // A prompt of 5 positions paused with one token left.
  void pausedState() {
    dunmar::DialogTestAccess::counters(*dialog).nPast = 5;
    dunmar::DialogTestAccess::counters(*dialog).nPrompt = 5;
    dunmar::DialogTestAccess::nQueries(*dialog) = 1;
    dunmar::DialogTestAccess::counters(*dialog).lastToken = -1;
    dunmar::DialogTestAccess::pausedQuery(*dialog).setState(dunmar::ProcessState::kInPrompt);
    dunmar::DialogTestAccess::unprocessedTokens(*dialog) = {7};
    // The engine's own length agrees with nPast, so the save describes one consistent position.
    engine().kvLength = 5;
  }
  // Each stream is a temporary that closes at the end of its statement, so the bytes are written
  // out before a restore reads them. Files from earlier that are not named here stay in place.
  void writeState(const json& state, const std::string& data) {
    fs::create_directories(dir);
    std::ofstream(dir / "dialog.json") << state.dump();
    std::ofstream(dir / "unprocessed-data", std::ios::binary) << data;
    std::ofstream(dir / "scripted.primary") << 40;  // the engine's own file
  }

  tevra::test::CapturingLogger capture{4};
  tevra::test::DialogFixture fixture;
  std::unique_ptr<dunmar::Dialog> dialog;
  tevra::test::TempDir saves;
  // Depends on saves, which must stay declared above it. The subdirectory is not created here, so
  // a test can tell whether a save made it.
  fs::path dir = saves.path() / "d";
};

TEST_F(DialogSave, WritesTheCountersExactlyAndTheUnprocessedInput) {
  pausedState();
  ASSERT_TRUE(dialog->save(dir.string()));
  // Compared as text, so key order and number form count too; nlohmann::json writes object keys in
  // sorted order. The process-state of 1 is kInPrompt.
  EXPECT_EQ(readText(dir / "dialog.json"),
            R"({"last-tok":-1,"n-generated":0,"n-past":5,"n-prompt":5,"n-queries":1,"process-state":1,)"
            R"("unprocessed-embedding-size":0,"unprocessed-tokens-size":1})");
  // One int32 token and no embedding bytes: 1 x 4 + 0 = 4.
  EXPECT_EQ(fs::file_size(dir / "unprocessed-data"), 4u);
  EXPECT_TRUE(fs::exists(dir / "sampler.primary.rng"));
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).save.count, 1u);
  // A sampler kind that keeps no state: a warning, and the save still succeeds.
  dialog->samplers().at("primary")->type = "custom";
  EXPECT_TRUE(dialog->save(dir.string()));
  EXPECT_TRUE(capture.logged("dialog-save: " + dir.string() + " : unable to save primary sampler"));
  dialog->samplers().at("primary")->type = "basic";

  auto second = dunmar::Dialog::create(fixture.env(), "dialog0", fixture.config());
  // The fresh engine holds no positions, so the 5 found below has to come from the directory,
  // which is the one left by the save that warned about the sampler.
  static_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(*second).at("primary")).kvLength = 0;
  ASSERT_TRUE(second->restore(dir.string()));
  EXPECT_EQ(second->counters().nPast, 5u);
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*second).state(), dunmar::ProcessState::kInPrompt);
  EXPECT_EQ(dunmar::DialogTestAccess::unprocessedTokens(*second), std::vector<int32_t>{7});
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*second).restore.count, 1u);
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*second).save.count, 0u);
}

TEST_F(DialogSave, RefusalsOfSave) {
  EXPECT_FALSE(dialog->save(dir.string()));  // nothing yet
  EXPECT_TRUE(capture.logged("dialog-save: " + dir.string() + " : nothing to save yet"));
  EXPECT_FALSE(fs::exists(dir));

  pausedState();
  {
    // A write that fails: refused, and nothing of the save is left.
    tevra::test::FileSizeLimit noRoom(0);
    EXPECT_FALSE(dialog->save(dir.string()));
  }
  EXPECT_TRUE(capture.logged("dialog-save: " + dir.string() + " : failed to write " + (dir / "dialog.json").string()));
  EXPECT_FALSE(fs::exists(dir));
  // The parent is checked as well, so a temporary copy left beside the target would be noticed.
  EXPECT_TRUE(fs::is_empty(saves.path()));
  // What the target held takes no part: a directory where the file goes is replaced.
  fs::create_directories(dir / "dialog.json");
  EXPECT_TRUE(dialog->save(dir.string()));
  EXPECT_TRUE(fs::is_regular_file(dir / "dialog.json"));

  // An empty argument: the dialog's name, relative to the working directory.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so the results go into locals and the old
  // directory is put back before the checks. An ASSERT in between would leave the test with the
  // directory still changed.
  fs::current_path(saves.path());
  const bool saved = dialog->save("");
  const bool made = fs::exists(saves.path() / "dialog0" / "dialog.json");
  fs::current_path(cwd);
  EXPECT_TRUE(saved);
  EXPECT_TRUE(made);
}

TEST_F(DialogSave, SizesThatDoNotMatchTheirFileAreRefused) {
  // The data file must hold 4 bytes per token plus the embedding bytes: 2 x 4 + 3 = 11.
  const json base = {{"n-past", 5}, {"unprocessed-tokens-size", 2}, {"unprocessed-embedding-size", 3}};
  struct Case {
    const char* what;
    json state;
    std::string data;
  };
  json huge = base;
  // Shifted in 64 bits, as 1 << 40 does not fit a 32-bit int. The count asks for 2^42 bytes of
  // tokens while the file has 11, so the size has to be checked before the vector is resized.
  huge["unprocessed-tokens-size"] = uint64_t{1} << 40;
  for (const Case& c : {Case{"short", base, std::string(10, 'x')}, Case{"long", base, std::string(12, 'x')},
                        Case{"2^40 tokens", huge, std::string(11, 'x')}}) {
    SCOPED_TRACE(c.what);
    capture.clear();
    writeState(c.state, c.data);
    // Three entries match neither the 2 nor the 2^40 of the cases, so a size of 3 afterwards shows
    // that the refusal left the tokens untouched.
    dunmar::DialogTestAccess::unprocessedTokens(*dialog) = {1, 2, 3};
    EXPECT_FALSE(dialog->restore(dir.string()));
    EXPECT_TRUE(capture.logged("dialog-restore: " + dir.string() + " : unprocessed-data does not match dialog.json"));
    EXPECT_EQ(dunmar::DialogTestAccess::unprocessedTokens(*dialog).size(), 3u);  // nothing allocated or read
  }
  // The matching size is accepted: the first 8 bytes become two tokens and the last 3 the
  // embedding.
  writeState(base, std::string(11, 'x'));
  engine().kvLength = 5;
  EXPECT_TRUE(dialog->restore(dir.string()));
  EXPECT_EQ(dunmar::DialogTestAccess::unprocessedTokens(*dialog).size(), 2u);
  EXPECT_EQ(dunmar::DialogTestAccess::unprocessedEmbedding(*dialog), std::vector<uint8_t>(3, 'x'));
}

TEST_F(DialogSave, RestoreDefaultsMismatchesAndEngineFailures) {
  fs::create_directories(dir);
  engine().kvLength = 0;  // nothing saved for the engine: its restore fails
  EXPECT_FALSE(dialog->restore(dir.string()));
  // The line has to appear twice, so the texts are counted and not just searched.
  const auto texts = capture.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "dialog-restore: " + dir.string() + " : internal state not restored"),
            2);
  // With no dialog.json to read, the defaults are in place even though the restore as a whole
  // failed.
  EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), 1u);
  EXPECT_EQ(dialog->counters().lastToken, tevra::test::kEosToken);
  EXPECT_TRUE(capture.logged("dialog-restore: " + dir.string() + " : unable to restore primary engine. " +
                             engine().m_lastError));

  // 259 is 256 + 3, and its low byte 3 selects kInGeneration. The two sizes are absent and count
  // as zero, so the empty data file matches.
  writeState({{"n-past", 40}, {"process-state", 259}}, "");
  engine().restoreResult = 32;
  ASSERT_TRUE(dialog->restore(dir.string()));
  EXPECT_TRUE(capture.logged("dialog-restore: " + dir.string() + " : n-past mismatch : primary engine 40 intern 32"));
  // The engine's count wins: dialog.json says 40, the engine restores 32, and the dialog goes on
  // from 32. A mismatch is logged but does not fail the restore.
  EXPECT_EQ(dialog->counters().nPast, 32u);
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kInGeneration);

  // A fraction and a boolean are converted and not refused; true becomes 1.
  writeState({{"n-past", 7.9}, {"n-prompt", true}}, "");
  ASSERT_TRUE(dialog->restore(dir.string()));
  EXPECT_EQ(dialog->counters().nPrompt, 1u);

  writeState({{"n-past", "7"}}, "");
  try {
    dialog->restore(dir.string());
    // Reached only if restore returns. The type error for a string where a number belongs passes
    // through restore to its caller.
    ADD_FAILURE() << "no type error";
  } catch (const json::type_error& e) {
    EXPECT_EQ(e.id, 302);
  }
}

// Save directories written in the format of the earlier numeric pause state: each byte restores
// to its state (with the held query's count), and a new save writes the same byte back.
TEST_F(DialogSave, EarlierSavesRestoreEveryPauseStateAndSaveTheSameByte) {
  struct Case {
    uint8_t byte;
    dunmar::ProcessState state;
    uint32_t pieces;  // in "held-query.json"; a save without a held query keeps none
  };
  const Case cases[] = {{0, dunmar::ProcessState::kNone, 0},
                        {1, dunmar::ProcessState::kInPrompt, 4},
                        {2, dunmar::ProcessState::kBeforeFirstStep, 9},
                        {3, dunmar::ProcessState::kInGeneration, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    // writeState removes nothing, so a "held-query.json" from the previous case would otherwise
    // still be there.
    fs::remove_all(dir);
    // Exactly the files of the earlier code path, in its key order and number form.
    writeState(json::parse(R"({"last-tok":-1,"n-generated":2,"n-past":5,"n-prompt":5,"n-queries":1,)"
                           R"("process-state":)" +
                           std::to_string(c.byte) + R"(,"unprocessed-embedding-size":0,"unprocessed-tokens-size":1})"),
               std::string("\x07\0\0\0", 4));
    if (c.byte != 0) std::ofstream(dir / "held-query.json") << json{{"pieces", c.pieces}}.dump();
    // Equal to the n-past written above, as a mismatch would change the counter and break the text
    // comparison below.
    engine().restoreResult = 5;
    ASSERT_TRUE(dialog->restore(dir.string()));
    EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), c.state);
    EXPECT_EQ(dialog->isPaused(), c.byte != 0);
    EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).pieces(), c.pieces);
    // The bytes 07 00 00 00 give 7, so tokens are stored with the low byte first.
    EXPECT_EQ(dunmar::DialogTestAccess::unprocessedTokens(*dialog), std::vector<int32_t>{7});

    const fs::path again = saves.path() / "again";
    fs::remove_all(again);
    engine().kvLength = 5;
    ASSERT_TRUE(dialog->save(again.string()));
    EXPECT_EQ(json::parse(readText(again / "dialog.json")).at("process-state"), c.byte);
    // Whole files are compared, so n-queries has to stay 1 and n-generated 2: a restore followed
    // by a save counts as neither a query nor a token.
    EXPECT_EQ(readText(again / "dialog.json"), readText(dir / "dialog.json"));
    EXPECT_EQ(fs::exists(again / "held-query.json"), c.byte != 0);
    if (c.byte != 0) {
      EXPECT_EQ(readText(again / "held-query.json"), readText(dir / "held-query.json"));
    }
  }
}

}  // namespace dialog_save_test
}  // namespace
