// Conversations on the real NPU engine over the simulated backend, saved through the C
// interface and restored in a new process (this program run again for the child side) into a
// dialog of the same configuration: after a finished query, after a query paused in its decode,
// and with two engines. The restored conversation continues exactly as the CPU reference
// continues the uninterrupted one; a save right after the restore writes the same cache bytes
// (no entry moved), and a rewind of the first prompt reuses the restored prefix. A refused
// directory ends with the next reset. A save that fails part way (a write past a file-size
// limit), of a dialog or of a pipeline, leaves the previous save whole and restorable.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "dunmar/dialog/Dialog.hpp"
#include "pipeline/PipelineHarness.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/FileSizeLimit.hpp"

extern char** environ;

namespace tevra::test {
namespace {
namespace dialog_save_e2e_test {

using nlohmann::json;
using namespace e2e;

constexpr const char* kChildDir = "TEVRA_TEST_RESTORE_DIR";
const std::string kPrompts[] = {"Once upon a time", " The end came at last"};

// Runs this program again with only the child side of the test; its exit status.
int runChild(const std::string& dir) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DialogSaveEndToEndChild.ChildSide";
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

std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Streams like TextStream and signals a pause from inside the callback once `pauseAfter`
// answer pieces went out.
struct PausingStream {
  TextStream stream;
  std::shared_ptr<Dialog> dialog;
  size_t pauseAfter = 0;

  static void callback(const char* response, TevraDialog_SentenceCode_t code, const void* userData) {
    auto* self = static_cast<PausingStream*>(const_cast<void*>(userData));
    TextStream::callback(response, code, &self->stream);
    if (self->pauseAfter != 0 && answerPieces(self->stream).size() == self->pauseAfter) {
      self->dialog->signal(TEVRA_DIALOG_SIGNAL_PAUSE);
      self->pauseAfter = 0;
    }
  }
};

// One query the child makes after the restore: its text and sentence code, the pieces it must
// stream and, when given, the dialog's n-past afterwards.
json childQuery(const std::string& prompt, TevraDialog_SentenceCode_t code, const std::vector<std::string>& pieces,
                int64_t nPast = -1) {
  return {{"prompt", prompt}, {"code", code}, {"pieces", pieces}, {"n-past", nPast}};
}

class DialogSaveEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
    prepare(m_fixture, json::object());
    ASSERT_FALSE(HasFatalFailure());
    makeReferenceSide(m_fixture, m_side);
  }

  // The reference's answer to `prompt` after `conversation`, which then holds both.
  std::vector<int32_t> answer(std::vector<int32_t>& conversation, const std::string& prompt, int tokens = kAnswerTokens) {
    if (!conversation.empty()) {
      conversation.push_back(kEos);
      conversation.push_back(kBos);
    } else {
      conversation.push_back(kBos);
    }
    const std::vector<int32_t> promptTokens = m_side.text->encode(prompt);
    conversation.insert(conversation.end(), promptTokens.begin(), promptTokens.end());
    std::vector<int32_t> out = referenceAnswer(*m_side.model, conversation, m_side.logitsScale, tokens);
    conversation.insert(conversation.end(), out.begin(), out.end());
    return out;
  }

  // A dialog of `configJson` that has answered the first prompt with `expected`.
  void startAndAnswer(const json& configJson, const std::vector<int32_t>& expected, TevraDialogConfig_Handle_t& config,
                      TevraDialog_Handle_t& dialog) {
    ASSERT_EQ(TevraDialogConfig_createFromJson(configJson.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
    TextStream stream;
    ASSERT_EQ(TevraDialog_query(dialog, kPrompts[0].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                                &stream),
              TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(answerPieces(stream), m_side.text->pieces(expected));
  }

  // Saves `dialog` (then frees it and `config`), checks the files of `roles`, and has a new
  // process restore the directory into a dialog of `configJson` and make `queries`.
  void saveAndContinueInAChild(TevraDialogConfig_Handle_t config, TevraDialog_Handle_t dialog, const json& configJson,
                               const std::vector<std::string>& roles, const json& queries) {
    const std::filesystem::path dir = m_fixture.dir.path() / "saved";
    ASSERT_EQ(TevraDialog_save(dialog, dir.string().c_str()), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
    std::vector<std::string> dumps;
    for (const std::string& role : roles) {
      SCOPED_TRACE(role);
      const std::string history = role == "primary" ? "token-history" : "token-history." + role;
      EXPECT_TRUE(std::filesystem::exists(dir / history));
      dumps.push_back(fileBytes(dir / ("kv-cache." + role + ".qnn-htp")));
      EXPECT_FALSE(dumps.back().empty());
    }
    // Engines of different weights hold different caches.
    for (size_t i = 1; i < dumps.size(); ++i) EXPECT_NE(dumps[i], dumps[0]);
    std::ofstream(dir / "test-config.json") << configJson.dump();
    std::ofstream(dir / "test-queries.json") << json{{"roles", roles}, {"queries", queries}}.dump();
    EXPECT_EQ(runChild(dir.string()), 0);
  }

  Fixture m_fixture;
  ReferenceSide m_side;
};

TEST_F(DialogSaveEndToEnd, RestoredInANewProcessTheConversationContinues) {
  std::vector<int32_t> conversation;
  const std::vector<int32_t> answer1 = answer(conversation, kPrompts[0]);
  const size_t firstPast = conversation.size();
  const std::vector<int32_t> answer2 = answer(conversation, kPrompts[1]);

  TevraDialogConfig_Handle_t config = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_NO_FATAL_FAILURE(startAndAnswer(m_fixture.dialogConfig, answer1, config, dialog));
  // The cache holds the prompt and every answer token but the end token, which was sampled only.
  const int64_t nPast = static_cast<int64_t>(Dialog::get(reinterpret_cast<uint64_t>(dialog))->inner().counters().nPast);
  EXPECT_EQ(static_cast<size_t>(nPast) + 1, firstPast);

  // In the child: the first prompt again as a rewind, answered from the restored prefix (the
  // cache is cut back to the prompt, not extended by a second copy of it), then the second.
  const json queries = json::array(
      {childQuery(kPrompts[0], TEVRA_DIALOG_SENTENCE_REWIND, m_side.text->pieces(answer1), nPast),
       childQuery(kPrompts[1], TEVRA_DIALOG_SENTENCE_COMPLETE, m_side.text->pieces(answer2))});
  saveAndContinueInAChild(config, dialog, m_fixture.dialogConfig, {"primary"}, queries);
}

TEST_F(DialogSaveEndToEnd, AQueryPausedInItsDecodeResumesInANewProcess) {
  constexpr size_t kBeforePause = 4;
  const uint32_t maxPieces = m_fixture.dialogConfig["dialog"]["max-num-tokens"];
  std::vector<int32_t> conversation;
  // The resumed query goes on counting the paused query's pieces against the limit.
  const std::vector<int32_t> whole = answer(conversation, kPrompts[0], static_cast<int>(maxPieces));
  ASSERT_EQ(std::count(whole.begin(), whole.end(), kEos), 0) << "the reference ends early";
  const std::vector<std::string> pieces = m_side.text->pieces(whole);

  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(m_fixture.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  PausingStream paused;
  paused.dialog = Dialog::get(reinterpret_cast<uint64_t>(dialog));
  paused.pauseAfter = kBeforePause;
  ASSERT_EQ(TevraDialog_query(dialog, kPrompts[0].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, PausingStream::callback,
                              &paused),
            TEVRA_STATUS_QUERY_PAUSED);
  ASSERT_EQ(answerPieces(paused.stream), std::vector<std::string>(pieces.begin(), pieces.begin() + kBeforePause));
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(paused.dialog->inner()).state(), dunmar::ProcessState::kInGeneration);
  paused.dialog.reset();

  const json queries = json::array({childQuery(
      "", TEVRA_DIALOG_SENTENCE_RESUME, std::vector<std::string>(pieces.begin() + kBeforePause, pieces.end()))});
  saveAndContinueInAChild(config, dialog, m_fixture.dialogConfig, {"primary"}, queries);
}

// A directory the dialog refuses (its cache file missing or cut, sizes in "dialog.json" that
// do not describe "unprocessed-data"), with a query made on what the refusal left: after a
// reset the dialog answers a new conversation as the reference does, and the intact
// directory restores and continues the saved one.
TEST_F(DialogSaveEndToEnd, NoRefusedRestoreOutlivesAReset) {
  std::vector<int32_t> conversation;
  const std::vector<int32_t> answer1 = answer(conversation, kPrompts[0]);
  const std::vector<int32_t> answer2 = answer(conversation, kPrompts[1]);
  TevraDialogConfig_Handle_t config = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_NO_FATAL_FAILURE(startAndAnswer(m_fixture.dialogConfig, answer1, config, dialog));
  const std::filesystem::path saved = m_fixture.dir.path() / "saved";
  ASSERT_EQ(TevraDialog_save(dialog, saved.string().c_str()), TEVRA_STATUS_SUCCESS);
  const std::string cache = fileBytes(saved / "kv-cache.primary.qnn-htp");

  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> bytes;  // none: the file is removed
  };
  const Case cases[] = {
      {"cache file missing", "kv-cache.primary.qnn-htp", std::nullopt},
      {"cache file cut", "kv-cache.primary.qnn-htp", cache.substr(0, 12)},
      {"sizes beyond the data", "dialog.json", R"({"n-past":5,"unprocessed-tokens-size":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path spoiled = m_fixture.dir.path() / "spoiled";
    std::filesystem::remove_all(spoiled);
    std::filesystem::copy(saved, spoiled);
    std::filesystem::remove(spoiled / c.file);
    if (c.bytes) std::ofstream(spoiled / c.file, std::ios::binary) << *c.bytes;
    EXPECT_EQ(TevraDialog_restore(dialog, spoiled.string().c_str()), TEVRA_STATUS_ERROR_QUERY_FAILED);
    TextStream ignored;
    (void)TevraDialog_query(dialog, kPrompts[1].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                            &ignored);
    ASSERT_EQ(TevraDialog_reset(dialog), TEVRA_STATUS_SUCCESS);
    TextStream fresh;
    EXPECT_EQ(TevraDialog_query(dialog, kPrompts[0].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                                &fresh),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(answerPieces(fresh), m_side.text->pieces(answer1));
    ASSERT_EQ(TevraDialog_reset(dialog), TEVRA_STATUS_SUCCESS);
  }
  ASSERT_EQ(TevraDialog_restore(dialog, saved.string().c_str()), TEVRA_STATUS_SUCCESS);
  TextStream continued;
  EXPECT_EQ(TevraDialog_query(dialog, kPrompts[1].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                              &continued),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(answerPieces(continued), m_side.text->pieces(answer2));
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

// "spd" with a draft of other weights: each engine writes its own cache and history, and the
// restored pair answers the second prompt as the target alone would.
TEST_F(DialogSaveEndToEnd, TwoEnginesSaveApartAndContinueTogether) {
  Fixture draft;
  prepare(draft, {{"seed", 29}});
  ASSERT_FALSE(HasFatalFailure());
  const json configJson = spdConfig(m_fixture, draft);

  std::vector<int32_t> conversation;
  const std::vector<int32_t> answer1 = answer(conversation, kPrompts[0]);
  const std::vector<int32_t> answer2 = answer(conversation, kPrompts[1]);
  TevraDialogConfig_Handle_t config = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_NO_FATAL_FAILURE(startAndAnswer(configJson, answer1, config, dialog));
  const json queries =
      json::array({childQuery(kPrompts[1], TEVRA_DIALOG_SENTENCE_COMPLETE, m_side.text->pieces(answer2))});
  saveAndContinueInAChild(config, dialog, configJson, {"primary", "secondary"}, queries);
}

// The entries of `dir` a save left beside its target: none once a save ended.
std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tevra-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Limits at which a save over the previous one fails: before the first byte, inside the
// token history, and inside the KV dump (the files in the order they are written).
const uint64_t kFailingLimits[] = {0, 200, 4096, 20000};

// A second save that fails, of the same dialog further on in the conversation: refused, and the
// first save is left as it was. Restored into the dialog that failed to save and into a new
// one, it continues as the uninterrupted conversation does.
TEST_F(DialogSaveEndToEnd, AFailedSaveLeavesThePreviousOneRestorable) {
  std::vector<int32_t> conversation;
  const std::vector<int32_t> answer1 = answer(conversation, kPrompts[0]);
  const std::vector<int32_t> answer2 = answer(conversation, kPrompts[1]);
  TevraDialogConfig_Handle_t config = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_NO_FATAL_FAILURE(startAndAnswer(m_fixture.dialogConfig, answer1, config, dialog));
  const std::filesystem::path saved = m_fixture.dir.path() / "saved";
  ASSERT_EQ(TevraDialog_save(dialog, saved.string().c_str()), TEVRA_STATUS_SUCCESS);
  const std::string cache = fileBytes(saved / "kv-cache.primary.qnn-htp");
  ASSERT_GT(cache.size(), kFailingLimits[std::size(kFailingLimits) - 1]);
  TextStream further;
  ASSERT_EQ(TevraDialog_query(dialog, kPrompts[1].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                              &further),
            TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(answerPieces(further), m_side.text->pieces(answer2));

  const auto continuesFromTheFirstSave = [&](TevraDialog_Handle_t into) {
    ASSERT_EQ(TevraDialog_restore(into, saved.string().c_str()), TEVRA_STATUS_SUCCESS);
    TextStream continued;
    EXPECT_EQ(TevraDialog_query(into, kPrompts[1].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                                &continued),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(answerPieces(continued), m_side.text->pieces(answer2));
  };
  for (const uint64_t limit : kFailingLimits) {
    SCOPED_TRACE("file-size limit " + std::to_string(limit));
    {
      FileSizeLimit noRoom(limit);
      EXPECT_EQ(TevraDialog_save(dialog, saved.string().c_str()), TEVRA_STATUS_ERROR_QUERY_FAILED);
    }
    EXPECT_TRUE(fileBytes(saved / "kv-cache.primary.qnn-htp") == cache);
    EXPECT_EQ(leftovers(m_fixture.dir.path()), std::vector<std::string>{});
    OwnedDialog fresh(m_fixture.dialogConfig);
    continuesFromTheFirstSave(fresh.handle);
  }
  // The dialog whose save failed answers again after a reset (as after a refused restore), and
  // restored from the first save continues it, its own record of that save unchanged.
  ASSERT_EQ(TevraDialog_reset(dialog), TEVRA_STATUS_SUCCESS);
  continuesFromTheFirstSave(dialog);
  // A save that succeeds replaces the first one whole.
  TextStream third;
  ASSERT_EQ(TevraDialog_query(dialog, kPrompts[0].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &third),
            TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(TevraDialog_save(dialog, saved.string().c_str()), TEVRA_STATUS_SUCCESS);
  EXPECT_FALSE(fileBytes(saved / "kv-cache.primary.qnn-htp") == cache);
  EXPECT_EQ(leftovers(m_fixture.dir.path()), std::vector<std::string>{});
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

// The text a pipeline's text generator streamed for one input.
struct NodeText {
  std::string text;
  static int callback(const char* piece, TevraNode_TextOutput_SentenceCode_t, const void* user) {
    static_cast<NodeText*>(const_cast<void*>(user))->text += piece == nullptr ? "" : piece;
    return 0;
  }
};

// A pipeline of one text generator over the model, with its node.
struct GeneratorPipeline {
  explicit GeneratorPipeline(const json& dialogConfig) {
    EXPECT_EQ(createNodeOf({{"text-generator", dialogConfig["dialog"]}}, node), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraNode_setTextCallback(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT, NodeText::callback),
              TEVRA_STATUS_SUCCESS);
    pipeline = makePipeline();
    EXPECT_EQ(TevraPipeline_addNode(pipeline, node), TEVRA_STATUS_SUCCESS);
  }
  ~GeneratorPipeline() {
    EXPECT_EQ(TevraPipeline_free(pipeline), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraNode_free(node), TEVRA_STATUS_SUCCESS);
  }
  std::string answer(const std::string& prompt) {
    NodeText out;
    EXPECT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT, prompt.c_str(), prompt.size() + 1, nullptr),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraPipeline_execute(pipeline, &out), TEVRA_STATUS_SUCCESS);
    return out.text;
  }
  TevraNode_Handle_t node = nullptr;
  TevraPipeline_Handle_t pipeline = nullptr;
};

// The pipeline's nodes share one directory: a save of the pipeline that fails leaves its
// previous save whole, and a new pipeline restored from it continues as the first did.
TEST_F(DialogSaveEndToEnd, APipelineSaveThatFailsLeavesThePreviousOneRestorable) {
  const std::filesystem::path saved = m_fixture.dir.path() / "pipeline-saved";
  GeneratorPipeline first(m_fixture.dialogConfig);
  ASSERT_FALSE(first.answer(kPrompts[0]).empty());
  ASSERT_EQ(TevraPipeline_save(first.pipeline, saved.string().c_str()), TEVRA_STATUS_SUCCESS);
  const std::string cache = fileBytes(saved / "kv-cache.primary.qnn-htp");
  const std::string second = first.answer(kPrompts[1]);
  ASSERT_FALSE(second.empty());
  for (const uint64_t limit : kFailingLimits) {
    SCOPED_TRACE("file-size limit " + std::to_string(limit));
    {
      FileSizeLimit noRoom(limit);
      FdCapture err(2);
      EXPECT_NE(TevraPipeline_save(first.pipeline, saved.string().c_str()), TEVRA_STATUS_SUCCESS);
    }
    EXPECT_TRUE(fileBytes(saved / "kv-cache.primary.qnn-htp") == cache);
    EXPECT_EQ(leftovers(m_fixture.dir.path()), std::vector<std::string>{});
    GeneratorPipeline restored(m_fixture.dialogConfig);
    ASSERT_EQ(TevraPipeline_restore(restored.pipeline, saved.string().c_str()), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(restored.answer(kPrompts[1]), second);
  }
}

// The child side: skipped unless started by one of the tests above. Right after the restore a
// second save writes the caches and histories byte for byte as the parent saved them.
TEST(DialogSaveEndToEndChild, ChildSide) {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr) GTEST_SKIP() << "run by the DialogSaveEndToEnd tests";
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  const std::filesystem::path base(dir);
  const json config = readJson(base / "test-config.json");
  const json plan = readJson(base / "test-queries.json");
  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(TevraDialog_restore(dialog, dir), TEVRA_STATUS_SUCCESS);

  const std::filesystem::path again = base / "saved-again";
  ASSERT_EQ(TevraDialog_save(dialog, again.string().c_str()), TEVRA_STATUS_SUCCESS);
  for (const std::string role : plan["roles"]) {
    SCOPED_TRACE(role);
    const std::string history = role == "primary" ? "token-history" : "token-history." + role;
    const std::string dump = "kv-cache." + role + ".qnn-htp";
    EXPECT_EQ(fileBytes(again / dump), fileBytes(base / dump));
    EXPECT_EQ(fileBytes(again / history), fileBytes(base / history));
  }

  for (const json& query : plan["queries"]) {
    const std::string prompt = query["prompt"];
    SCOPED_TRACE(prompt);
    TextStream stream;
    ASSERT_EQ(TevraDialog_query(dialog, prompt.c_str(), static_cast<TevraDialog_SentenceCode_t>(query["code"].get<int>()),
                                TextStream::callback, &stream),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(answerPieces(stream), query["pieces"].get<std::vector<std::string>>());
    if (query["n-past"].get<int64_t>() >= 0) {
      EXPECT_EQ(static_cast<int64_t>(Dialog::get(reinterpret_cast<uint64_t>(dialog))->inner().counters().nPast),
                query["n-past"].get<int64_t>());
    }
  }
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
}

}  // namespace dialog_save_e2e_test
}  // namespace
}  // namespace tevra::test
