// The dialog controls of the C interface over scripted engines: signals, stop sequences and
// the token limit, save, restore and reset, the performance policy, execution priority, the
// tokenizer and sampler handles, and the values a dialog reports.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Dialog.hpp"
#include "TevraLog.h"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "support/Capture.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogFixtures.hpp"
#include "support/ScriptedEngine.hpp"

namespace tevra::test {
namespace {
namespace dialog_controls_api_test {

using nlohmann::json;
using Pieces = std::vector<std::pair<std::string, int>>;

// The lines a registered logger received (trace lines need a registered logger).
std::mutex g_traceMutex;
// Guarded by g_traceMutex, since the sink may be called from any thread that logs.
std::vector<std::string> g_trace;
// Formats into a local buffer before taking the lock; a line longer than 255 characters is cut,
// which does no harm as the tests compare only its start.
__attribute__((format(printf, 2, 0))) void traceSink(TevraLog_Handle_t, const char* fmt, TevraLog_Level_t, uint64_t,
                                                      va_list args) {
  char buffer[256];
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  std::lock_guard<std::mutex> lock(g_traceMutex);
  g_trace.emplace_back(buffer);
}
// Hands over the lines gathered so far and leaves the list empty, so each check sees only what was
// logged since the previous take.
std::vector<std::string> takeTrace() {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  return std::exchange(g_trace, {});
}

// What the stub kind's save, restore and reset do.
enum class Outcome { Succeed, Refuse, Throw };
// Drives save and restore alike. Both this and g_throwingReset outlive a test, so a test that
// changes one has to put it back.
Outcome g_save = Outcome::Succeed;
bool g_throwingReset = false;

// The basic kind with scripted save, restore and reset, and without pause.
class StubDialog : public dunmar::BasicDialog {
 public:
  using dunmar::BasicDialog::BasicDialog;
  bool save(const std::string& path) override { return outcome("save " + path); }
  bool restore(const std::string& path) override { return outcome("restore " + path); }
  void reset() override {
    // Thrown before the base reset runs, so a refused reset leaves the dialog's state as it was.
    if (g_throwingReset) throw std::runtime_error("reset refused");
    dunmar::BasicDialog::reset();
  }
  bool supportsPauseResume() override { return false; }

 private:
  // Turns the scripted outcome into the two ways a kind can fail: returning false, or throwing
  // with the operation and path in the message, as in "save dir refused".
  static bool outcome(const std::string& what) {
    if (g_save == Outcome::Throw) throw std::runtime_error(what + " refused");
    return g_save == Outcome::Succeed;
  }
};

class DialogControls : public ::testing::Test {
 protected:
  // Builds the dialog in a fixed order: the scripted backend is set before the configuration is
  // made, and the logger and the stub kind are attached to the configuration before the dialog is
  // created from it. A failed ASSERT returns only from make, not from the test that called it.
  void make(const std::string& script, bool stub = false, json overlay = json::object()) {
    overlay["script"] = spell(script);
    setScriptedBackend(overlay);
    m_config = m_fixture.makeConfig(m_fixture.config());
    ASSERT_EQ(TevraLog_create(nullptr, traceSink, TEVRA_LOG_LEVEL_INFO, &m_log), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(TevraDialogConfig_bindLogger(m_config, m_log), TEVRA_STATUS_SUCCESS);
    if (stub) useTestKind(m_config, "stub", constructorOf<StubDialog>());
    ASSERT_EQ(TevraDialog_create(m_config, &m_handle), TEVRA_STATUS_SUCCESS);
    // The engine the creation above has just made, held as a plain pointer so that tests can
    // rewind its script or make it refuse calls; the fixture never frees it.
    m_engine = lastScriptedEngine();
    // Drops the lines logged during creation, so a test starts with an empty trace.
    takeTrace();
  }
  // Frees in the reverse order of creation: the dialog, its configuration, then the logger bound
  // to it. The null checks cover a make that stopped half way. The recorded calls are static and
  // would otherwise show up in the next test.
  void TearDown() override {
    if (m_handle != nullptr) TevraDialog_free(m_handle);
    if (m_config != nullptr) TevraDialogConfig_free(m_config);
    if (m_log != nullptr) TevraLog_free(m_log);
    ScriptedEngine::clearCalls();
  }
  // A handle is the registry's number carried in a pointer type, so the cast gives the key that
  // Dialog::get looks up.
  static uint64_t key(const void* handle) { return reinterpret_cast<uint64_t>(handle); }
  Dialog& dialog() { return *Dialog::get(key(m_handle)); }
  Tevra_Status_t ask(TextStream& stream, TevraDialog_SentenceCode_t code = TEVRA_DIALOG_SENTENCE_COMPLETE) {
    return TevraDialog_query(m_handle, "q", code, &TextStream::callback, &stream);
  }
  // A fresh answer of the whole script.
  std::string answer() {
    TevraDialog_reset(m_handle);
    // The position in the script belongs to the engine, so the test rewinds it itself; otherwise
    // the answer would start where the last one stopped.
    m_engine->scriptPos = 0;
    TextStream stream;
    EXPECT_EQ(ask(stream), TEVRA_STATUS_SUCCESS);
    return stream.text();
  }
  // The pair of lines one traced call leaves, in the shortened form that cut produces.
  static std::vector<std::string> traced(const char* function) {
    return {std::string("Entering ") + function + " [TevraDialog:", std::string("Returning from ") + function + " [TevraDialog:"};
  }
  // The trace lines cut before their line numbers.
  static std::vector<std::string> cut(std::vector<std::string> lines) {
    // Keeps everything up to and including the first colon, so "Entering f [TevraDialog:12]"
    // becomes "Entering f [TevraDialog:". A line without a colon becomes empty, because npos + 1
    // wraps to 0, and so matches no expected line.
    for (std::string& line : lines) line = line.substr(0, line.find(':') + 1);
    return lines;
  }

  DialogApiFixture m_fixture;
  TevraDialogConfig_Handle_t m_config = nullptr;
  TevraDialog_Handle_t m_handle = nullptr;
  TevraLog_Handle_t m_log = nullptr;
  ScriptedEngine* m_engine = nullptr;
};

TEST_F(DialogControls, SignalChecksTheActionAndAnIdleAbortIsForgotten) {
  make("abc");
  EXPECT_EQ(TevraDialog_signal(nullptr, TEVRA_DIALOG_SIGNAL_ABORT), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDialog_signal(m_handle, static_cast<TevraDialog_Signal_t>(3)), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // Two calls but one pair of lines: only the second call has a dialog, and the logger is bound
  // through the dialog's configuration.
  EXPECT_EQ(cut(takeTrace()), traced("TevraDialog_signal"));

  // No query is running, so the abort succeeds but must not be kept for the query that follows,
  // which still gives the whole script.
  EXPECT_EQ(TevraDialog_signal(m_handle, TEVRA_DIALOG_SIGNAL_ABORT), TEVRA_STATUS_SUCCESS);
  TextStream stream;
  EXPECT_EQ(ask(stream), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(stream.text(), "abc");
}

TEST_F(DialogControls, RefusedPauseLeavesTheNextQueryAlone) {
  make("abc", true);
  // The stub reports no support for pausing, so the signal is refused, and it must leave no
  // pending pause to stop the next answer.
  EXPECT_EQ(TevraDialog_signal(m_handle, TEVRA_DIALOG_SIGNAL_PAUSE), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  TextStream stream;
  EXPECT_EQ(ask(stream), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(stream.text(), "abc");
}

TEST_F(DialogControls, PriorityIsCheckedBeforeTheHandle) {
  make("a");
  // Both arguments are wrong here and the status names the priority; with the valid 100 on the
  // next line the null handle is what gets reported.
  EXPECT_EQ(TevraDialog_setPriority(nullptr, "primary", 50), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDialog_setPriority(nullptr, "primary", 100), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDialog_setPriority(m_handle, nullptr, 100), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(cut(takeTrace()), traced("TevraDialog_setPriority"));

  FdCapture err(2);
  // An unknown engine name gives only the general status, with nothing written to stderr.
  EXPECT_EQ(TevraDialog_setPriority(m_handle, "x", 100), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_EQ(err.take(), "");

  ScriptedEngine::clearCalls();
  // Each accepted value is passed on unchanged, and the name "target" reaches the engine recorded
  // as "primary".
  for (const uint32_t priority : {0u, 100u, 150u, 200u}) {
    EXPECT_EQ(TevraDialog_setPriority(m_handle, "target", priority), TEVRA_STATUS_SUCCESS);
  }
  EXPECT_EQ(ScriptedEngine::calls(), (std::vector<std::string>{
                                         "primary.setExecutionPriority(0)", "primary.setExecutionPriority(100)",
                                         "primary.setExecutionPriority(150)", "primary.setExecutionPriority(200)"}));
  // From here on the engine itself refuses the call, and that comes back as the general error.
  m_engine->refused.insert("setExecutionPriority");
  EXPECT_EQ(TevraDialog_setPriority(m_handle, "primary", 100), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_EQ(TevraDialog_setPriority(m_handle, "draft", 100), TEVRA_STATUS_ERROR_GENERAL);
}

const char* g_buffer = nullptr;
char g_storage[64];
size_t g_asked = 0;
// Serves the request from a static buffer and notes the size asked for; a request above 64 bytes
// gets null.
void allocate(size_t size, const char** data) {
  g_asked = size;
  *data = size <= sizeof g_storage ? g_storage : nullptr;
}
// Notes the size but supplies no memory, for the case where the caller's allocation fails.
void allocateNothing(size_t size, const char** data) {
  g_asked = size;
  *data = nullptr;
}

TEST_F(DialogControls, Values) {
  make("abc", false, {{"lora-adapters", {"style"}}});
  int32_t type = -1;
  uint32_t nPast = 0;
  {
    FdCapture err(2);
    EXPECT_EQ(TevraDialog_getValue(m_handle, 2, allocate, &type, &nPast), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(err.take(), "Invalid parameter key in TevraDialog_getValue\n");
  }
  EXPECT_EQ(TevraDialog_getValue(m_handle, 0, nullptr, nullptr, &nPast), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // For key 0 the null callback is not what is wrong: the same call succeeds below once both
  // outputs are given. Key 1 does need a callback, as the next line shows.
  EXPECT_EQ(TevraDialog_getValue(m_handle, 0, nullptr, &type, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDialog_getValue(m_handle, 1, nullptr, &type, &g_buffer), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);

  TextStream stream;
  ASSERT_EQ(ask(stream), TEVRA_STATUS_SUCCESS);
  // Makes the comparison below meaningful, since nPast starts at 0 and would match a dialog that
  // had counted nothing.
  ASSERT_GT(dialog().inner().counters().nPast, 0u);
  EXPECT_EQ(TevraDialog_getValue(m_handle, 0, nullptr, &type, &nPast), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(type, 12);
  EXPECT_EQ(nPast, dialog().inner().counters().nPast);

  ASSERT_EQ(TevraDialog_applyLora(m_handle, "primary", "style"), TEVRA_STATUS_SUCCESS);
  // Filled with a known byte so that the first call can be shown to write nothing, and the second
  // to write the terminator as well as the name.
  std::memset(g_storage, 'x', sizeof g_storage);
  type = -1;
  // A callback that supplies no memory is not an error: type and size are still reported, the
  // buffer pointer is null and nothing is copied.
  EXPECT_EQ(TevraDialog_getValue(m_handle, 1, allocateNothing, &type, &g_buffer), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(type, 30);
  // Five characters of "style" and the terminating zero.
  EXPECT_EQ(g_asked, 6u);
  EXPECT_EQ(g_buffer, nullptr);
  EXPECT_EQ(g_storage[0], 'x');
  EXPECT_EQ(TevraDialog_getValue(m_handle, 1, allocate, &type, &g_buffer), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(g_buffer, g_storage);
  EXPECT_EQ(std::memcmp(g_storage, "style\0", 6), 0);
}

TEST_F(DialogControls, StopSequencesAreReplacedOnlyByAValidText) {
  make("abXcd");
  struct Case {
    const char* text;
    Tevra_Status_t status;
    const char* error;
    const char* answer;
  };
  // The rows run in order on one dialog, so each answer depends on the stop list the earlier rows
  // left. The three refused texts keep "X" and the answer stays "ab"; a valid object without the
  // key clears the list, giving "abXcd"; "c" then stops at "abX"; a null text clears it again.
  const Case cases[] = {
      {R"({"stop-sequence": ["X"]})", TEVRA_STATUS_SUCCESS, "", "ab"},
      {R"({"stop-sequence": ["a", 1]})", TEVRA_STATUS_ERROR_JSON_VALUE, "stop-sequence must be an array of strings\n", "ab"},
      {R"({"stop-sequence": "a"})", TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "Invalid stop-sequence config: stop-sequence is not an array\n", "ab"},
      {"{", TEVRA_STATUS_ERROR_JSON_FORMAT, nullptr, "ab"},
      {R"({"x": 1})", TEVRA_STATUS_SUCCESS, "", "abXcd"},
      {R"({"stop-sequence": ["c"]})", TEVRA_STATUS_SUCCESS, "", "abX"},
      {nullptr, TEVRA_STATUS_SUCCESS, "", "abXcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "null");
    FdCapture err(2);
    EXPECT_EQ(TevraDialog_setStopSequence(m_handle, c.text), c.status);
    const std::string written = err.take();
    // A null error marks malformed JSON, where the wording is not pinned: it is enough that
    // something was written.
    if (c.error != nullptr) {
      EXPECT_EQ(written, c.error);
    } else {
      EXPECT_FALSE(written.empty());
    }
    EXPECT_EQ(answer(), c.answer);
  }
}

TEST_F(DialogControls, TokenLimitCutsTheNextAnswer) {
  make("abcdef");
  EXPECT_EQ(TevraDialog_setMaxNumTokens(m_handle, 3), TEVRA_STATUS_SUCCESS);
  TextStream stream;
  EXPECT_EQ(ask(stream), TEVRA_STATUS_SUCCESS);
  // The limit of 3 lets "a", "b" and "c" through; the answer then closes with an empty piece under
  // its own code, and "d" is never delivered.
  EXPECT_EQ(stream.pieces, (Pieces{{"a", 1}, {"b", 2}, {"c", 2}, {"", 3}}));
}

TEST_F(DialogControls, SaveAndRestore) {
  make("a", true);
  EXPECT_EQ(TevraDialog_save(m_handle, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(cut(takeTrace()), traced("TevraDialog_save"));
  EXPECT_EQ(TevraDialog_restore(m_handle, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(cut(takeTrace()), traced("TevraDialog_restore"));

  // A save that returns false is a failed query and stays silent, while one that throws becomes
  // the general error with the exception's text on stderr.
  const struct {
    Outcome outcome;
    Tevra_Status_t status;
    const char* saveError;
  } cases[] = {{Outcome::Succeed, TEVRA_STATUS_SUCCESS, ""},
               {Outcome::Refuse, TEVRA_STATUS_ERROR_QUERY_FAILED, ""},
               {Outcome::Throw, TEVRA_STATUS_ERROR_GENERAL, "save dir refused\n"}};
  for (const auto& c : cases) {
    g_save = c.outcome;
    FdCapture err(2);
    EXPECT_EQ(TevraDialog_save(m_handle, "dir"), c.status);
    // Taken before the restore, so only what save wrote is compared; restore is checked by its
    // status alone.
    EXPECT_EQ(err.take(), c.saveError);
    EXPECT_EQ(TevraDialog_restore(m_handle, "dir"), c.status);
  }
  g_save = Outcome::Succeed;
}

TEST_F(DialogControls, BasicKindCannotSaveYet) {
  make("a");
  // Without the stub, the basic kind over the scripted engine gives the same status as a save that
  // returned false.
  EXPECT_EQ(TevraDialog_save(m_handle, "dir"), TEVRA_STATUS_ERROR_QUERY_FAILED);
  EXPECT_EQ(TevraDialog_restore(m_handle, "dir"), TEVRA_STATUS_ERROR_QUERY_FAILED);
}

TEST_F(DialogControls, ThrowingResetFailsSilently) {
  make("a", true);
  EXPECT_EQ(TevraDialog_reset(nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDialog_reset(m_handle), TEVRA_STATUS_SUCCESS);
  // Raised only after a normal reset has succeeded, so the flag alone accounts for the failure.
  g_throwingReset = true;
  FdCapture err(2);
  EXPECT_EQ(TevraDialog_reset(m_handle), TEVRA_STATUS_ERROR_GENERAL);
  // Lowered before the last check, so later tests with the stub can reset again. Unlike a save
  // that throws, the reset leaves its exception's text unwritten.
  g_throwingReset = false;
  EXPECT_EQ(err.take(), "");
}

TEST_F(DialogControls, PerformancePolicyRoundTrip) {
  make("a");
  EXPECT_EQ(TevraDialog_getPerformancePolicy(m_handle, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // Forgets the calls made while the dialog was created, so the list compared below holds this
  // policy change alone.
  ScriptedEngine::clearCalls();
  EXPECT_EQ(TevraDialog_setPerformancePolicy(m_handle, 70), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(ScriptedEngine::calls(), std::vector<std::string>{"primary.setPerformancePolicy(70)"});
  Tevra_PerformancePolicy_t policy = -1;
  EXPECT_EQ(TevraDialog_getPerformancePolicy(m_handle, &policy), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(policy, 70);
  // As for an embedding, only the nine profiles: any other value is refused, reaches no engine
  // and leaves the policy as it was.
  ScriptedEngine::clearCalls();
  for (const Tevra_PerformancePolicy_t refused : {-7, 0, 7, 15, 95, 100, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(TevraDialog_setPerformancePolicy(m_handle, refused), TEVRA_STATUS_ERROR_INVALID_ARGUMENT) << refused;
  }
  EXPECT_EQ(ScriptedEngine::calls(), std::vector<std::string>{});
  EXPECT_EQ(TevraDialog_getPerformancePolicy(m_handle, &policy), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(policy, 70);
  // Each accepted value is read back, which shows that the refusals above did not leave the policy
  // stuck at 70.
  for (const Tevra_PerformancePolicy_t accepted : {10, 90}) {
    EXPECT_EQ(TevraDialog_setPerformancePolicy(m_handle, accepted), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialog_getPerformancePolicy(m_handle, &policy), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(policy, accepted);
  }
}

TEST_F(DialogControls, TokenizerAndSamplerHandlesOfTheCreation) {
  make("a");
  EXPECT_EQ(TevraDialog_getTokenizer(m_handle, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDialog_getSampler(m_handle, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // Asked twice, since each call must return the handle the dialog already holds instead of
  // registering a new one.
  for (int call = 0; call < 2; ++call) {
    TevraTokenizer_Handle_t tokenizer = nullptr;
    TevraSampler_Handle_t sampler = nullptr;
    EXPECT_EQ(TevraDialog_getTokenizer(m_handle, &tokenizer), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialog_getSampler(m_handle, &sampler), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(key(tokenizer), dialog().getTokenizer());
    EXPECT_EQ(key(sampler), dialog().getSampler());
    EXPECT_NE(tokenizer, nullptr);
    EXPECT_NE(sampler, nullptr);
  }
}

}  // namespace dialog_controls_api_test
}  // namespace
}  // namespace tevra::test
