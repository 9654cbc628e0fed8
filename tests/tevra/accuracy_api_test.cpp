// The accuracy family through the C interface: the configuration's rules, evaluators over a
// dialog of scripted engines reading a dataset of the per-word tokenizer, the result text and
// its hand-out, the refusals, and the lifetimes of evaluator and dialog.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Accuracy.hpp"
#include "support/Exception.hpp"
#include "TevraAccuracy.h"
#include "TevraDialog.h"
#include "TevraLog.h"
#include "dunmar/dialog/Dialog.hpp"
#include "support/Logger.hpp"
#include "support/AccuracyFixtures.hpp"
#include "support/RecordingLogger.hpp"
#include "support/DialogApi.hpp"
#include "support/ScriptedEngine.hpp"

namespace tevra::test {
namespace {
namespace accuracy_api_test {

using nlohmann::json;

// One vocabulary size serves the tokenizer file, the dialog's context and the length of each
// logits row, so the three agree, and it is also the perplexity the uniform rows must give:
// changing it changes the expected "8.0" texts.
constexpr uint32_t kVocab = 8;

// Each document is read twice, by the C++ constructor for its status and message and by the C
// interface for the same status. Keys are judged in sorted order, not as written: "abc" comes
// before "convert-to-basic" and is reported first (-8), while a false "convert-to-basic" comes
// before "zz" and wins with -9.
TEST(AccuracyConfig, ValidatesInAscendingKeyOrder) {
  struct Case {
    const char* text;
    Tevra_Status_t status;
    const char* message;
  };
  const Case cases[] = {
      {R"({"dataset": "d.txt", "type": "perplexity"})", 0, ""},
      {R"({"dataset": "d.txt", "type": "perplexity", "engine": {"role": "draft", "convert-to-basic": true}})", 0, ""},
      {R"([1])", -8, "Missing field: dataset"},
      {R"({"type": "perplexity"})", -8, "Missing field: dataset"},
      {R"({"dataset": "d.txt"})", -8, "Missing field: type"},
      {R"({"dataset": "d.txt", "type": "bleu"})", -9, "Unknown accuracy type: bleu"},
      {R"({"type": 1, "engine": 2, "dataset": 3})", -8, "Invalid accuracy config: dataset is not a string"},
      {R"({"dataset": "d.txt", "type": "perplexity", "engine": 2})", -8,
       "Invalid accuracy config: engine is not an object"},
      {R"({"dataset": "d.txt", "type": 1})", -8, "Invalid accuracy config: type is not a string"},
      {R"({"dataset": "d.txt", "type": "perplexity", "engine": {"role": 1}})", -8,
       "Invalid engine config: role is not a string"},
      {R"({"dataset": "d.txt", "type": "perplexity", "engine": {"convert-to-basic": 1}})", -8,
       "Invalid engine config: convert-to-basic is not boolean"},
      {R"({"dataset": "d.txt", "type": "perplexity", "engine": {"abc": 1, "convert-to-basic": false}})", -8,
       "Unknown config key: abc"},
      {R"({"dataset": "d.txt", "type": "perplexity", "engine": {"convert-to-basic": false, "zz": 1}})", -9,
       "Invalid accuracy engine config: convert-to-basic needs to be true"},
      {R"({"dataset": "d.txt", "type": "perplexity", "version": 1})", -8, "Unknown config key: version"},
      // A repeated key keeps its last value.
      {R"({"dataset": "d.txt", "type": "bleu", "type": "perplexity"})", 0, ""},
      {R"({"dataset": "d.txt", "type": "perplexity", "type": "bleu"})", -9, "Unknown accuracy type: bleu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // These starting values stand for acceptance: a document that throws nothing must match a row
    // of status 0 and an empty message.
    Tevra_Status_t status = 0;
    std::string message;
    try {
      Accuracy::Config config(c.text);
    } catch (const Exception& e) {
      status = e.status();
      message = e.what();
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(message, c.message);
    TevraAccuracyConfig_Handle_t handle = nullptr;
    EXPECT_EQ(TevraAccuracyConfig_createFromJson(c.text, &handle), c.status);
    // Only an accepted document yields a configuration to free.
    if (c.status == 0) {
      EXPECT_EQ(TevraAccuracyConfig_free(handle), 0);
    }
  }
  TevraAccuracyConfig_Handle_t handle = nullptr;
  EXPECT_EQ(TevraAccuracyConfig_createFromJson("{not json", &handle), TEVRA_STATUS_ERROR_JSON_FORMAT);
  EXPECT_EQ(TevraAccuracyConfig_createFromJson(nullptr, &handle), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // The document {} would itself be refused for its missing dataset, so the argument status shows
  // that the null output pointer is judged before the content.
  EXPECT_EQ(TevraAccuracyConfig_createFromJson("{}", nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraAccuracyConfig_free(nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
}

// The float is widened to double before it is written, which is why 3.2f shows the digits of its
// nearest float while 2.5, exact in binary, stays short. JSON has no NaN or infinity, so both
// become null. One evaluator serves every row, so each serialization has to replace the text of
// the one before.
TEST(AccuracyResult, WritesTheWidenedPerplexityIndentedByTwo) {
  const auto config = std::make_shared<Accuracy::Config>(R"({"dataset": "d.txt", "type": "perplexity"})");
  Accuracy accuracy(config);
  const std::pair<float, const char*> cases[] = {
      {3.2f, "{\n  \"perplexity\": 3.200000047683716\n}"},
      {2.5f, "{\n  \"perplexity\": 2.5\n}"},
      {std::nanf(""), "{\n  \"perplexity\": null\n}"},
      {INFINITY, "{\n  \"perplexity\": null\n}"},
  };
  for (const auto& [value, text] : cases) {
    accuracy.setPerplexity(value);
    // The returned size counts the terminating NUL: the text for 2.5 has 23 characters and gives
    // 24.
    EXPECT_EQ(accuracy.serializeResult(), std::strlen(text) + 1);
    EXPECT_EQ(accuracy.getResultText(), text);
  }
}

// The interface's trace lines a logger received since `from`.
std::vector<std::string> traceSince(const RecordingLogger& logger, size_t from) {
  std::vector<std::string> lines = logger.lines();
  // The start is clamped to the number of lines, so a `from` past the end gives an empty result
  // instead of an invalid iterator range.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())));
  return lines;
}

// The caller's buffer of a compute and what the callback was asked for.
struct Received {
  std::vector<size_t> sizes;
  char buffer[256];
  bool giveNull = false;
};
// The allocation callback has no user-data parameter, so it reaches the running test's buffer
// through this pointer. It is set only between SetUp and TearDown, and the callback must not run
// outside them.
Received* g_received = nullptr;
void allocate(size_t size, const char** data) {
  g_received->sizes.push_back(size);
  // Filling the buffer on every call wipes the text of an earlier compute and makes a missing NUL
  // visible: the string comparison would run on into the x characters.
  std::memset(g_received->buffer, 'x', sizeof g_received->buffer);
  *data = g_received->giveNull || size > sizeof g_received->buffer ? nullptr : g_received->buffer;
}

// A dialog kind outside the basic family.
class PlainDialog : public dunmar::Dialog {
 public:
  using dunmar::Dialog::Dialog;
  // Both overloads return false without touching the query or the callback, so a perplexity
  // measured over this kind owes nothing to them.
  bool process(std::vector<int32_t>&, TextCallback) override { return false; }
  bool process(std::vector<int32_t>&, dunmar::ResponseCallback&) override { return false; }
};

// The helpers record every handle they make, and TearDown frees what is recorded. A test that
// frees such a handle itself must take it off its list, and a handle made by calling the interface
// directly is the test's own to free.
class AccuracyApi : public ::testing::Test {
 protected:
  void SetUp() override {
    g_received = &m_received;
    std::ofstream(m_fixture.dir() / "tokenizer.json") << perWordTokenizerJson(kVocab);
    // Only the path is set here. No dataset exists until a test writes one, and the tests that
    // expect a compute to answer 1 rely on that.
    m_dataset = (m_fixture.dir() / "data.txt").string();
  }
  void TearDown() override {
    // The statuses are ignored here, so a test that cares about the result of a free has to check
    // it in its own body.
    for (auto handle : m_accuracies) TevraAccuracy_free(handle);
    for (auto handle : m_dialogs) TevraDialog_free(handle);
    for (auto handle : m_configs) TevraAccuracyConfig_free(handle);
    g_received = nullptr;
  }

  // A dialog of context size `window` over a scripted engine handing out `rows` of logits.
  TevraDialog_Handle_t dialog(uint32_t window, const json& rows, const std::string& kind = "") {
    setScriptedBackend({{"position-logits", rows}});
    const json context = {{"version", 1}, {"size", window}, {"n-vocab", kVocab}, {"bos-token", 0}, {"eos-token", 1}};
    TevraDialogConfig_Handle_t config = m_fixture.makeConfig(m_fixture.config({{"context", context}}));
    if (!kind.empty()) useTestKind(config, kind, constructorOf<PlainDialog>());
    TevraDialog_Handle_t handle = nullptr;
    EXPECT_EQ(TevraDialog_create(config, &handle), TEVRA_STATUS_SUCCESS);
    // The dialog does not need its configuration after creation, so the handle is freed at once
    // and is not recorded for TearDown.
    TevraDialogConfig_free(config);
    m_dialogs.push_back(handle);
    return handle;
  }
  TevraAccuracyConfig_Handle_t config(json document = json::object()) {
    // The type is always overwritten, while a dataset given by the caller is kept. A document
    // holding only "engine" thus becomes a complete perplexity configuration.
    document["type"] = "perplexity";
    if (!document.contains("dataset")) document["dataset"] = m_dataset;
    TevraAccuracyConfig_Handle_t handle = nullptr;
    EXPECT_EQ(TevraAccuracyConfig_createFromJson(document.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
    m_configs.push_back(handle);
    return handle;
  }
  TevraAccuracy_Handle_t evaluator(TevraAccuracyConfig_Handle_t config, TevraDialog_Handle_t dialog) {
    TevraAccuracy_Handle_t handle = nullptr;
    EXPECT_EQ(TevraAccuracy_createFromDialog(config, dialog, &handle), TEVRA_STATUS_SUCCESS);
    m_accuracies.push_back(handle);
    return handle;
  }
  Tevra_Status_t compute(TevraAccuracy_Handle_t handle) {
    // The pointer handed back is dropped; tests look at the text through m_received.buffer, which
    // the callback gave out.
    const char* text = nullptr;
    return TevraAccuracy_compute(handle, allocate, &text);
  }
  // A logger at level 3, bound twice (the second binding changes nothing).
  void bindTraceLogger(TevraAccuracyConfig_Handle_t config) {
    log::Logger::get(reinterpret_cast<uint64_t>(m_log.handle))->setLevel(TEVRA_LOG_LEVEL_INFO);
    // A fatal assertion leaves only this helper, not the test that called it, so the test goes on
    // even when the binding fails.
    ASSERT_EQ(TevraAccuracyConfig_bindLogger(config, m_log.handle), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(TevraAccuracyConfig_bindLogger(config, m_log.handle), TEVRA_STATUS_SUCCESS);
  }

  // Members are destroyed after TearDown, so the dataset's directory and the logger are still
  // there while the recorded handles are freed.
  DialogApiFixture m_fixture;
  std::string m_dataset;
  Received m_received;
  RecordingLogger m_log;
  std::vector<TevraDialog_Handle_t> m_dialogs;
  std::vector<TevraAccuracyConfig_Handle_t> m_configs;
  std::vector<TevraAccuracy_Handle_t> m_accuracies;
};

// The dataset's words are tokenised by the dialog's tokenizer; uniform logits over 8 ids give
// a perplexity of 8, handed out as the text and its NUL in a buffer of exactly that size.
TEST_F(AccuracyApi, ComputesTheDatasetsPerplexityAndHandsOutTheText) {
  // 17 ids make two full windows of six and leave five, one too few for a third.
  const std::vector<int32_t> ids = seededIds(2 * 6 + 5, kVocab, 2);
  writeDataset(m_dataset, ids);
  // Equal logits give each of the 8 ids a probability of 1/8, so the mean negative log-likelihood
  // is ln 8 and its exponential is 8, whatever the ids are.
  const TevraAccuracy_Handle_t handle = evaluator(config(), dialog(6, json::array({std::vector<float>(kVocab, 1.0f)})));
  ASSERT_EQ(compute(handle), TEVRA_STATUS_SUCCESS);
  const std::string text = "{\n  \"perplexity\": 8.0\n}";
  EXPECT_EQ(m_received.sizes, std::vector<size_t>{text.size() + 1});
  EXPECT_STREQ(m_received.buffer, text.c_str());
  // The engine was fed the words' ids: two windows of five, the tail unused.
  ScriptedEngine* engine = lastScriptedEngine();
  ASSERT_NE(engine, nullptr);
  // The ids at positions 5 and 11 are missing on purpose: each is the last of its window, a target
  // to predict with nothing after it to be fed for. Positions 12 to 16 are the tail.
  std::vector<int32_t> fed(ids.begin(), ids.begin() + 5);
  fed.insert(fed.end(), ids.begin() + 6, ids.begin() + 11);
  EXPECT_EQ(engine->fedTokens, fed);

  // A callback that leaves no buffer gets nothing copied.
  m_received.giveNull = true;
  EXPECT_EQ(compute(handle), TEVRA_STATUS_ERROR_GENERAL);
}

// One evaluator goes through all the refusals while the file under it changes, so the dataset must
// be read at each compute and not at creation. The final success shows that the failures leave the
// evaluator usable.
TEST_F(AccuracyApi, ComputeRefusals) {
  const TevraDialog_Handle_t d = dialog(4, json::array({std::vector<float>(kVocab, 0.0f)}));
  const TevraAccuracy_Handle_t handle = evaluator(config(), d);
  const char* text = nullptr;
  EXPECT_EQ(TevraAccuracy_compute(nullptr, allocate, &text), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraAccuracy_compute(handle, nullptr, &text), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraAccuracy_compute(handle, allocate, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraAccuracy_compute(reinterpret_cast<TevraAccuracy_Handle_t>(0x1234), allocate, &text),
            TEVRA_STATUS_ERROR_INVALID_HANDLE);
  // No dataset file: 1. Fewer words than one window: -1. The callback is never called.
  EXPECT_EQ(compute(handle), 1);
  writeDataset(m_dataset, {1, 2, 3});
  EXPECT_EQ(compute(handle), TEVRA_STATUS_ERROR_GENERAL);
  // Six words are in the file, enough for a window of four, but only two stand before the NUL, so
  // the refusal proves the cut. The write takes an explicit length to carry the inner NUL and
  // leave out the literal's own.
  const char cut[] = "w1 w2\0w3 w4 w5 w6";
  std::ofstream(m_dataset, std::ios::binary).write(cut, sizeof cut - 1);
  EXPECT_EQ(compute(handle), TEVRA_STATUS_ERROR_GENERAL) << "the text ends at its first NUL";
  EXPECT_TRUE(m_received.sizes.empty());
  // An unknown role is the engine mapping's -8.
  writeDataset(m_dataset, {1, 2, 3, 4});
  // Configuration and evaluator are both created with the unknown role; it is refused only when
  // the compute runs.
  const TevraAccuracy_Handle_t judged = evaluator(config({{"engine", {{"role", "judge"}}}}), d);
  EXPECT_EQ(compute(judged), TEVRA_STATUS_ERROR_JSON_SCHEMA);
  EXPECT_EQ(compute(handle), TEVRA_STATUS_SUCCESS);
}

TEST_F(AccuracyApi, CreationChecksAndTrace) {
  const TevraAccuracyConfig_Handle_t c = config();
  const TevraDialog_Handle_t d = dialog(4, json::array({std::vector<float>(kVocab, 0.0f)}));
  TevraAccuracy_Handle_t handle = nullptr;
  // A null output pointer is an invalid handle here, whereas creating a configuration calls it an
  // invalid argument.
  EXPECT_EQ(TevraAccuracy_createFromDialog(c, d, nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraAccuracy_createFromDialog(nullptr, d, &handle), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraAccuracy_createFromDialog(c, nullptr, &handle), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraAccuracy_createFromNode(c, nullptr, &handle), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  bindTraceLogger(c);
  // The count is taken after the binding, so lines logged by the binding itself do not enter the
  // trace.
  size_t seen = m_log.lines().size();
  // The value is not null but names no dialog, so it gets past the null check and is refused as an
  // argument, not as a handle.
  EXPECT_EQ(TevraAccuracy_createFromDialog(c, reinterpret_cast<TevraDialog_Handle_t>(0x99), &handle),
            TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  const std::vector<std::string> trace = traceSince(m_log, seen);
  ASSERT_EQ(trace.size(), 2u) << ::testing::PrintToString(trace);
  // A search limited to position 0 is a prefix test; what follows the colon is left unchecked.
  EXPECT_EQ(trace[0].rfind("Entering TevraAccuracy_createFromDialog [TevraAccuracy:", 0), 0u) << trace[0];
  EXPECT_EQ(trace[1].rfind("Returning from TevraAccuracy_createFromDialog [TevraAccuracy:", 0), 0u) << trace[1];
  // No node is a text generator yet.
  EXPECT_EQ(TevraAccuracy_createFromNode(c, reinterpret_cast<TevraNode_Handle_t>(0x99), &handle),
            TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // None of the refusals above wrote the handle, unlike the refusal of a non-basic dialog, which
  // does.
  EXPECT_EQ(handle, nullptr);
  // The evaluator takes the configuration's logger: its compute and free are traced.
  const TevraAccuracy_Handle_t accuracy = evaluator(c, d);
  seen = m_log.lines().size();
  // The dataset file is absent, so this compute fails with 1, and a failed call still leaves two
  // trace lines.
  EXPECT_EQ(compute(accuracy), 1);
  EXPECT_EQ(traceSince(m_log, seen).size(), 2u);
}

// A dialog of another kind is refused without "convert-to-basic", after the evaluator was
// registered and its handle written; with the flag it is measured as it is.
TEST_F(AccuracyApi, NonBasicDialogNeedsConvertToBasic) {
  writeDataset(m_dataset, {1, 2, 3, 4});
  const TevraDialog_Handle_t d = dialog(4, json::array({std::vector<float>(kVocab, 0.0f)}), "plain");
  TevraAccuracy_Handle_t handle = nullptr;
  EXPECT_EQ(TevraAccuracy_createFromDialog(config(), d, &handle), TEVRA_STATUS_ERROR_JSON_VALUE);
  ASSERT_NE(handle, nullptr);
  // The handle left by the refused creation cannot compute, yet it is registered and the caller
  // has to free it, once.
  EXPECT_EQ(compute(handle), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraAccuracy_free(handle), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraAccuracy_free(handle), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  const TevraAccuracy_Handle_t converted = evaluator(config({{"engine", {{"convert-to-basic", true}}}}), d);
  EXPECT_EQ(compute(converted), TEVRA_STATUS_SUCCESS);
}

// The evaluator's share keeps the dialog working after its handle and the configuration are
// freed; the evaluator's free then tears it down.
TEST_F(AccuracyApi, EvaluatorOutlivesDialogHandleAndConfiguration) {
  writeDataset(m_dataset, {1, 2, 3, 4, 5, 6, 7, 0});
  TevraAccuracyConfig_Handle_t c = config();
  const TevraDialog_Handle_t d = dialog(4, json::array({std::vector<float>(kVocab, 0.0f)}));
  TevraAccuracy_Handle_t handle = nullptr;
  ASSERT_EQ(TevraAccuracy_createFromDialog(c, d, &handle), TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(TevraDialog_free(d), TEVRA_STATUS_SUCCESS);
  // The handle is already freed, so the list is emptied to keep TearDown from freeing it again.
  m_dialogs.clear();
  ASSERT_EQ(TevraAccuracyConfig_free(c), TEVRA_STATUS_SUCCESS);
  m_configs.clear();
  // The counter is shared by all scripted engines, so only differences count. Had the engine died
  // with the dialog's handle, that would already be in this baseline and the final check for one
  // more would fail.
  const int destroyed = ScriptedEngine::destroyed();
  EXPECT_EQ(compute(handle), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(compute(handle), TEVRA_STATUS_SUCCESS) << "a second computation starts from the same state";
  EXPECT_STREQ(m_received.buffer, "{\n  \"perplexity\": 8.0\n}");
  EXPECT_EQ(ScriptedEngine::destroyed(), destroyed);
  EXPECT_EQ(TevraAccuracy_free(handle), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(ScriptedEngine::destroyed(), destroyed + 1);
}

}  // namespace accuracy_api_test
}  // namespace
}  // namespace tevra::test
