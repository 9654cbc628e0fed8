// Dialog queries through the C interface over scripted engines: argument checks, the stream
// contract (token limit, endings, failures), shared engines held by another dialog's query,
// batches and the profiling records of the calls.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Dialog.hpp"
#include "Profiler.hpp"
#include "TevraProfile.h"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/Capture.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace tevra::test {
namespace {
namespace dialog_query_test {

using nlohmann::json;
using Pieces = std::vector<std::pair<std::string, int>>;

// The pointer value of a C handle is also its lookup key: Dialog::get and Profiler::get take it as
// an integer, which lets a test reach the object behind the handle.
uint64_t key(const void* handle) { return reinterpret_cast<uint64_t>(handle); }

// One dialog over a scripted engine, made through the C interface.
class DialogQuery : public ::testing::Test {
 protected:
  // The script has to be installed before TevraDialog_create, because the engine is built during
  // creation. A failed assertion here returns only from this helper, so the calling test goes on;
  // by then m_config is already set, and TearDown still frees it.
  void make(const json& script, const json& dialogExtras = json::object(), uint32_t contextSize = 64) {
    setScriptedBackend({{"script", script}});
    m_config = m_fixture.makeConfig(m_fixture.config(dialogExtras, json::object(), contextSize));
    ASSERT_EQ(TevraDialog_create(m_config, &m_dialog), TEVRA_STATUS_SUCCESS);
    // Read straight after creation, so the last engine made is this dialog's. The fixture only
    // borrows the pointer and does not free it.
    m_engine = lastScriptedEngine();
  }
  // Frees the dialog before its configuration. The null checks let a test free a handle itself,
  // provided it then nulls the member. This method does not null the members, so a test that calls
  // it midway must do that before going on, or the handles are freed twice.
  void TearDown() override {
    if (m_dialog != nullptr) {
      EXPECT_EQ(TevraDialog_free(m_dialog), TEVRA_STATUS_SUCCESS);
    }
    if (m_config != nullptr) {
      EXPECT_EQ(TevraDialogConfig_free(m_config), TEVRA_STATUS_SUCCESS);
    }
  }
  // The address of the stream travels as user data, so the stream must outlive the call. A null
  // text is passed on unchanged, which the profiling test uses to provoke a refusal.
  Tevra_Status_t ask(const char* text, TextStream& stream, TevraDialog_SentenceCode_t code = TEVRA_DIALOG_SENTENCE_COMPLETE) {
    return TevraDialog_query(m_dialog, text, code, &TextStream::callback, &stream);
  }

  DialogApiFixture m_fixture;
  TevraDialogConfig_Handle_t m_config = nullptr;
  TevraDialog_Handle_t m_dialog = nullptr;
  // Set only by make(); tests that create their dialog themselves leave it null.
  ScriptedEngine* m_engine = nullptr;
};

// These do nothing but are not null. A null callback is itself a refused argument, so rows about
// other arguments need a real one to fail for the reason they name.
void ignoreText(const char*, TevraDialog_SentenceCode_t, const void*) {}
void ignoreTokens(const uint32_t*, uint32_t, TevraDialog_SentenceCode_t, const void*) {}

TEST_F(DialogQuery, ArgumentChecksOfTheQueryFamily) {
  make(spell("abcdefghijklmnop"));
  const uint32_t one[] = {static_cast<uint32_t>(charToken('x'))};
  const char* texts[] = {"a", "b"};
  const char* withNull[] = {"a", nullptr};
  // Lets the table pass raw numbers, including 7, 9 and -1, which the interface must refuse. Code
  // 6 is the resume code.
  const auto code = [](int value) { return static_cast<TevraDialog_SentenceCode_t>(value); };

  struct Case {
    const char* name;
    // Holds the call back until the loop runs it, so that it happens while stderr is captured.
    std::function<Tevra_Status_t()> call;
    Tevra_Status_t expected;
  };
  // All rows use one dialog and run in table order. INVALID_ARGUMENT marks a refusal by the
  // interface's own checks, QUERY_FAILED a call that passed them and failed afterwards. Several
  // rows come in pairs that differ in one argument: null text is refused with code 0 but accepted
  // with code 6, and a batch of zero texts is refused with code 1 but accepted with code 6.
  const Case cases[] = {
      {"text: resume with text", [&] { return TevraDialog_query(m_dialog, "x", code(6), ignoreText, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {"text: code 7", [&] { return TevraDialog_query(m_dialog, "x", code(7), ignoreText, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {"text: code -1", [&] { return TevraDialog_query(m_dialog, "x", code(-1), ignoreText, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {"text: null callback", [&] { return TevraDialog_query(m_dialog, "x", code(0), nullptr, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {"text: null callback, resume", [&] { return TevraDialog_query(m_dialog, nullptr, code(6), nullptr, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {"text: null text", [&] { return TevraDialog_query(m_dialog, nullptr, code(0), ignoreText, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {"text: empty text is a query", [&] { return TevraDialog_query(m_dialog, "", code(0), ignoreText, nullptr); },
       TEVRA_STATUS_SUCCESS},
      // Accepted, then refused by the dialog: nothing is paused.
      {"text: resume without text", [&] { return TevraDialog_query(m_dialog, nullptr, code(6), ignoreText, nullptr); },
       TEVRA_STATUS_ERROR_QUERY_FAILED},
      {"tokens: resume with a token", [&] { return TevraDialog_tokenQuery(m_dialog, one, 1, code(6), ignoreTokens, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {"tokens: null array", [&] { return TevraDialog_tokenQuery(m_dialog, nullptr, 1, code(1), ignoreTokens, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {"tokens: null callback", [&] { return TevraDialog_tokenQuery(m_dialog, one, 1, code(0), nullptr, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {"tokens: code 9", [&] { return TevraDialog_tokenQuery(m_dialog, one, 1, code(9), ignoreTokens, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {"tokens: resume with none", [&] { return TevraDialog_tokenQuery(m_dialog, one, 0, code(6), ignoreTokens, nullptr); },
       TEVRA_STATUS_ERROR_QUERY_FAILED},
      {"batch: no texts", [&] { return TevraDialog_batchQuery(m_dialog, texts, 0, code(1), ignoreText, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {"batch: null entry", [&] { return TevraDialog_batchQuery(m_dialog, withNull, 2, code(0), ignoreText, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {"batch: null array", [&] { return TevraDialog_batchQuery(m_dialog, nullptr, 1, code(0), ignoreText, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {"batch: null callback", [&] { return TevraDialog_batchQuery(m_dialog, texts, 2, code(0), nullptr, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {"batch: resume with texts", [&] { return TevraDialog_batchQuery(m_dialog, texts, 2, code(6), ignoreText, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      // Taken by the interface; a batch without rows then has nothing to run.
      {"batch: resume without texts", [&] { return TevraDialog_batchQuery(m_dialog, nullptr, 0, code(6), ignoreText, nullptr); },
       TEVRA_STATUS_ERROR_QUERY_FAILED},
      {"unknown handle",
       [&] { return TevraDialog_query(reinterpret_cast<TevraDialog_Handle_t>(0x77), "x", code(0), ignoreText, nullptr); },
       TEVRA_STATUS_ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    // One capture per row keeps what the failing calls write to stderr out of the test's output;
    // the text itself is not checked.
    FdCapture err(2);
    EXPECT_EQ(c.call(), c.expected) << c.name;
  }
}

TEST_F(DialogQuery, TokenLimitCutsTheStreamAndClosesIt) {
  struct Case {
    // Held as JSON so that null can stand for "no limit set", apart from the number 0.
    json limit;
    std::string script;
    Pieces expected;
  };
  // With limit 3 and "abcd", "a" goes out as BEGIN (1), "b" and "c" as CONTINUE (2), then an empty
  // END (3) closes the stream and "d" is never seen. Limit 0 behaves like limit 1: the first piece
  // still goes out before the stream is closed.
  const Case cases[] = {
      {3, "abcd", {{"a", 1}, {"b", 2}, {"c", 2}, {"", 3}}},
      {0, "ab", {{"a", 1}, {"", 3}}},
      {1, "ab", {{"a", 1}, {"", 3}}},
      // The second piece is the dialog's own END: nothing is added.
      {2, "a", {{"a", 1}, {"", 3}}},
      {nullptr, "ab", {{"a", 1}, {"b", 2}, {"", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + " limit " + c.limit.dump());
    // Releases the previous case's dialog and configuration; on the first pass both are null and
    // nothing happens. The members are nulled right after, so that a make() that fails early
    // cannot leave stale handles for the final TearDown.
    TearDown();
    m_dialog = nullptr;
    m_config = nullptr;
    // The configuration takes limits of 1 and above; the object any.
    json extras = json::object();
    if (!c.limit.is_null() && c.limit != 0) extras["max-num-tokens"] = c.limit;
    // Enough script left for a second query of three pieces.
    std::vector<int32_t> script = spell(c.script);
    // For "abcd" the whole script becomes a, b, c, d, end token, x, y, z. The end token is what
    // finishes the cases whose limit is not reached first.
    script.push_back(kEosToken);
    for (const int32_t token : spell("xyz")) script.push_back(token);
    make(script, extras);
    // Has to follow make(), since the limit is set on the dialog object that make() creates.
    if (c.limit == 0) Dialog::get(key(m_dialog))->setMaxNumTokens(0);
    TextStream stream;
    EXPECT_EQ(ask("q", stream), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(stream.pieces, c.expected);

    TextStream next;
    EXPECT_EQ(ask("r", next), TEVRA_STATUS_SUCCESS);
    ASSERT_FALSE(next.pieces.empty());
    // Only the codes are compared, because the text depends on where in the script the first query
    // stopped. BEGIN first and END last show that neither the piece count nor the closed state of
    // the first stream carries over into the second.
    EXPECT_EQ(next.pieces.front().second, 1);
    EXPECT_EQ(next.pieces.back(), (std::pair<std::string, int>{"", 3}));
  }
}

// A context of 8 tokens fills long before the 26 scripted letters run out. The caller learns of it
// from the status and the log, while the stream still closes with END (3), unlike the failures in
// the next test, which close with ABORT (4).
TEST_F(DialogQuery, FullContextEndsWithEndAndStatusFour) {
  make(spell("abcdefghijklmnopqrstuvwxyz"), json::object(), 8);
  TextStream stream;
  FdCapture err(2);
  EXPECT_EQ(ask("q", stream), TEVRA_STATUS_CONTEXT_EXCEEDED);
  EXPECT_NE(err.take().find("Context Size was exceeded."), std::string::npos);
  // At least two pieces are required so that the first and the last are different ones. How many
  // letters fit in between is left open.
  ASSERT_GE(stream.pieces.size(), 2u);
  EXPECT_EQ(stream.pieces.front(), (std::pair<std::string, int>{"a", 1}));
  EXPECT_EQ(stream.pieces.back(), (std::pair<std::string, int>{"", 3}));
}

// Both failures and the final good query run on the same dialog, so the last part shows that
// neither failure leaves it unusable.
TEST_F(DialogQuery, OtherFailuresEndWithAbortAndTheNextQueryRuns) {
  make(spell("abcdefghijklmnopqrstuvwxyz"));
  // An exception in the dialog: the tokenizer refuses invalid UTF-8.
  TextStream broken;
  {
    FdCapture err(2);
    // The bytes 0xFF and 0xFE cannot occur in valid UTF-8. The text is refused before any answer
    // piece exists, which is why the stream below is exactly one ABORT.
    EXPECT_EQ(ask("\xff\xfe", broken), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_FALSE(err.take().empty());
  }
  EXPECT_EQ(broken.pieces, (Pieces{{"", 4}}));

  // An engine step that fails: the dialog ends the stream itself and reports failure.
  m_engine->failCall = m_engine->processCalls + 1;
  m_engine->failResult = 0;
  TextStream failed;
  EXPECT_EQ(ask("q", failed), TEVRA_STATUS_ERROR_QUERY_FAILED);
  ASSERT_FALSE(failed.pieces.empty());
  EXPECT_EQ(failed.pieces.back(), (std::pair<std::string, int>{"", 4}));

  TextStream next;
  EXPECT_EQ(ask("r", next), TEVRA_STATUS_SUCCESS);
  ASSERT_GE(next.pieces.size(), 2u);
  EXPECT_EQ(next.pieces.front().second, 1);
  EXPECT_EQ(next.pieces.back(), (std::pair<std::string, int>{"", 3}));
}

// Keeps one inner vector per callback, so that a call without tokens, such as the closing END,
// still shows up as an empty entry.
struct TokenStream {
  std::vector<std::vector<uint32_t>> pieces;
  std::vector<int> codes;
  static void callback(const uint32_t* tokens, uint32_t count, TevraDialog_SentenceCode_t code, const void* user) {
    auto* self = static_cast<TokenStream*>(const_cast<void*>(user));
    // A count of zero gives an empty range, so the array is not read in that case.
    self->pieces.emplace_back(tokens, tokens + count);
    self->codes.push_back(code);
  }
};

TEST_F(DialogQuery, TokenQueryStreamsIdsUnderTheLimit) {
  // The limit of 2 cuts the six scripted letters to "a" as BEGIN and "b" as CONTINUE, followed by
  // an END that carries no ids.
  make(spell("abcdef"), {{"max-num-tokens", 2}});
  const uint32_t prompt[] = {static_cast<uint32_t>(kBosToken), static_cast<uint32_t>(charToken('q'))};
  TokenStream stream;
  EXPECT_EQ(TevraDialog_tokenQuery(m_dialog, prompt, 2, TEVRA_DIALOG_SENTENCE_COMPLETE, &TokenStream::callback, &stream),
            TEVRA_STATUS_SUCCESS);
  const std::vector<std::vector<uint32_t>> expected{{static_cast<uint32_t>(charToken('a'))},
                                                     {static_cast<uint32_t>(charToken('b'))},
                                                     {}};
  EXPECT_EQ(stream.pieces, expected);
  EXPECT_EQ(stream.codes, (std::vector<int>{1, 2, 3}));
}

// Two dialogs sharing one engine; the first one's query holds it while its stream runs.
class SharedEngineQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    setScriptedBackend({{"script", spell("abcdefghijklmnop")}});
    // Both dialogs come from this one configuration, and "shared-engine" makes them use the same
    // engine instead of one each.
    m_config = m_fixture.makeConfig(m_fixture.config(json::object(), {{"shared-engine", true}}));
    ASSERT_EQ(TevraDialog_create(m_config, &m_holder), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(TevraDialog_create(m_config, &m_other), TEVRA_STATUS_SUCCESS);
  }
  void TearDown() override {
    TevraDialog_free(m_holder);
    TevraDialog_free(m_other);
    TevraDialogConfig_free(m_config);
  }

  DialogApiFixture m_fixture;
  TevraDialogConfig_Handle_t m_config = nullptr;
  TevraDialog_Handle_t m_holder = nullptr;
  TevraDialog_Handle_t m_other = nullptr;
};

// User data for the holder's stream and for the calls made from inside it: own collects the
// holder's pieces, results the statuses of the attempts on the other dialog, and otherCallbacks
// counts calls that a refused query should never make.
struct Intrusion {
  TevraDialog_Handle_t other;
  std::vector<Tevra_Status_t> results;
  int otherCallbacks = 0;
  Pieces own;
};

void countOther(const char*, TevraDialog_SentenceCode_t, const void* user) {
  ++static_cast<Intrusion*>(const_cast<void*>(user))->otherCallbacks;
}
void countOtherTokens(const uint32_t*, uint32_t, TevraDialog_SentenceCode_t, const void* user) {
  ++static_cast<Intrusion*>(const_cast<void*>(user))->otherCallbacks;
}

// On its first piece the holder's stream tries the other dialog with every query form.
void intrude(const char* text, TevraDialog_SentenceCode_t code, const void* user) {
  auto* self = static_cast<Intrusion*>(const_cast<void*>(user));
  self->own.emplace_back(text, code);
  // The piece was appended just above, so the size is 1 exactly once. Without this check each
  // later piece would repeat the attempts and results would hold more than three statuses.
  if (self->own.size() != 1) return;
  const uint32_t tokens[] = {static_cast<uint32_t>(charToken('t'))};
  const char* texts[] = {"u"};
  self->results.push_back(TevraDialog_query(self->other, "x", TEVRA_DIALOG_SENTENCE_COMPLETE, countOther, user));
  self->results.push_back(
      TevraDialog_tokenQuery(self->other, tokens, 1, TEVRA_DIALOG_SENTENCE_COMPLETE, countOtherTokens, user));
  // The batch form takes an array with one user pointer per text, where the other two forms take
  // the pointer itself.
  const void* users[] = {user};
  self->results.push_back(TevraDialog_batchQuery(self->other, texts, 1, TEVRA_DIALOG_SENTENCE_COMPLETE, countOther, users));
}

// The attempts run inside the holder's callback, and the holder's query cannot finish until that
// callback returns. A query that waited for the engine would therefore never come back, so the
// refusal has to be immediate.
TEST_F(SharedEngineQuery, BusyEngineRefusesEveryQueryFormAtOnce) {
  // Keeps the holder's answer short: three pieces, then the END.
  Dialog::get(key(m_holder))->setMaxNumTokens(3);
  Intrusion intrusion{m_other, {}, 0, {}};
  EXPECT_EQ(TevraDialog_query(m_holder, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, intrude, &intrusion), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(intrusion.results, (std::vector<Tevra_Status_t>{TEVRA_STATUS_ERROR_QUERY_FAILED,
                                                            TEVRA_STATUS_ERROR_QUERY_FAILED,
                                                            TEVRA_STATUS_ERROR_QUERY_FAILED}));
  EXPECT_EQ(intrusion.otherCallbacks, 0);
  // The holder's own stream ran to its end untouched.
  ASSERT_GE(intrusion.own.size(), 2u);
  EXPECT_EQ(intrusion.own.back(), (std::pair<std::string, int>{"", 3}));

  // Released with the query: the other dialog runs now.
  TextStream stream;
  // The same handle that was refused three times now succeeds, so the refusals left no lasting
  // mark on the other dialog.
  EXPECT_EQ(TevraDialog_query(m_other, "x", TEVRA_DIALOG_SENTENCE_COMPLETE, &TextStream::callback, &stream),
            TEVRA_STATUS_SUCCESS);
  EXPECT_FALSE(stream.text().empty());
}

struct BatchCall {
  std::string text;
  int code;
  // Compared by address, which tells the rows apart.
  const void* user;
  bool operator==(const BatchCall&) const = default;
};

// A global, because the user data is taken up by the row markers and the callback has no other way
// to reach a collector. Clear it before each batch query, or records of an earlier one stay in
// front.
std::vector<BatchCall> g_batch;
void collectBatch(const char* text, TevraDialog_SentenceCode_t code, const void* user) {
  g_batch.push_back({text, code, user});
}

// The rows advance together: every step streams each unfinished row's piece to its own user
// data; a finished row is silent, and the batch ends with one END.
TEST_F(DialogQuery, BatchStreamsTheRowsTogetherThenEndsOnce) {
  // One token list per row. In the first step the rows give "a" and "c"; in the second the first
  // row gives "b" while the second reaches its end token and sends nothing.
  setScriptedBackend({{"batch-script", {{charToken('a'), charToken('b'), kEosToken}, {charToken('c'), kEosToken}}}});
  m_config = m_fixture.makeConfig(m_fixture.config());
  ASSERT_EQ(TevraDialog_create(m_config, &m_dialog), TEVRA_STATUS_SUCCESS);
  const char* prompts[] = {"p", "q"};
  // The values are never read; only the two addresses matter, as markers for the rows.
  int first = 0;
  int second = 0;
  const void* users[] = {&first, &second};
  g_batch.clear();
  EXPECT_EQ(TevraDialog_batchQuery(m_dialog, prompts, 2, TEVRA_DIALOG_SENTENCE_COMPLETE, collectBatch, users),
            TEVRA_STATUS_SUCCESS);
  // Each row's first piece already has code 2, so a batch sends no BEGIN here, and the single
  // closing END carries the first row's user data.
  const std::vector<BatchCall> expected{{"a", 2, &first}, {"c", 2, &second}, {"b", 2, &first}, {"", 3, &first}};
  EXPECT_EQ(g_batch, expected);
}

// A kind that streams on after its answer's END, as a nested run forwarding into an ended
// answer would: BEGIN "a", END, then CONTINUE "b" and a second END.
class StreamsPastTheEnd : public dunmar::BasicDialog {
 public:
  using dunmar::BasicDialog::BasicDialog;
  using dunmar::BasicDialog::query;
  // Ignores the callback's return value apart from counting refusals, and goes on after one. A
  // dialog that stopped at the first false would never offer the second END.
  bool query(const std::string&, dunmar::Sentence::Code, TextCallback callback) override {
    for (const auto& [text, code] : kPieces) calls += callback(text, code) ? 0 : 1;
    return true;
  }
  bool query(const std::vector<std::string>& prompts, dunmar::Sentence::Code, BatchCallback callback) override {
    // The flags stay false for all four pieces, even with END, so the wrapper has to recognise the
    // end of the stream by its code.
    const std::vector<bool> open(prompts.size(), false);
    for (const auto& [text, code] : kPieces) calls += callback(std::vector<std::string>(prompts.size(), text), open, code) ? 0 : 1;
    return true;
  }
  bool query(const std::vector<int32_t>&, dunmar::Sentence::Code, dunmar::ResponseCallback callback) override {
    const int32_t ids[] = {7, 8};
    // Advances only on pieces with text: "a" carries id 7 and "b" id 8, while both ENDs pass a
    // null pointer with count 0.
    int i = 0;
    for (const auto& [text, code] : kPieces)
      calls += (*callback.tokenCallback)(text.empty() ? nullptr : &ids[i++], text.empty() ? 0 : 1, code) ? 0 : 1;
    return true;
  }
  // Pieces the wrapper refused.
  static inline int calls = 0;

 private:
  static inline const std::vector<std::pair<std::string, dunmar::Sentence::Code>> kPieces{
      {"a", dunmar::Sentence::BEGIN},
      {"", dunmar::Sentence::END},
      {"b", dunmar::Sentence::CONTINUE},
      {"", dunmar::Sentence::END}};
};

// After END nothing reaches the caller, in the text, token and batch streams alike; the
// pieces after it are refused.
TEST_F(DialogQuery, NothingReachesTheCallerAfterTheEnd) {
  // The three query overrides never run the engine, so the scripted letters cannot turn up in the
  // streams checked below.
  setScriptedBackend({{"script", spell("ab")}});
  m_config = m_fixture.makeConfig(m_fixture.config());
  // Has to come between making the configuration and creating the dialog, as creation picks the
  // kind.
  useTestKind(m_config, "streams-past-the-end", constructorOf<StreamsPastTheEnd>());
  ASSERT_EQ(TevraDialog_create(m_config, &m_dialog), TEVRA_STATUS_SUCCESS);

  StreamsPastTheEnd::calls = 0;
  TextStream text;
  EXPECT_EQ(ask("q", text), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(text.pieces, (Pieces{{"a", 1}, {"", 3}}));
  // Of the four pieces, "a" and the first END are accepted; "b" and the second END are refused.
  EXPECT_EQ(StreamsPastTheEnd::calls, 2);

  StreamsPastTheEnd::calls = 0;
  const uint32_t prompt[] = {1};
  IdStream ids;
  EXPECT_EQ(TevraDialog_tokenQuery(m_dialog, prompt, 1, TEVRA_DIALOG_SENTENCE_COMPLETE, IdStream::callback, &ids),
            TEVRA_STATUS_SUCCESS);
  // Id 8 belongs to the piece after END, so only 7 arrives.
  EXPECT_EQ(ids.ids, std::vector<uint32_t>{7});
  EXPECT_EQ(ids.codes, (std::vector<int>{1, 3}));
  EXPECT_EQ(StreamsPastTheEnd::calls, 2);

  StreamsPastTheEnd::calls = 0;
  const char* prompts[] = {"p"};
  int first = 0;
  const void* users[] = {&first};
  g_batch.clear();
  EXPECT_EQ(TevraDialog_batchQuery(m_dialog, prompts, 1, TEVRA_DIALOG_SENTENCE_COMPLETE, collectBatch, users),
            TEVRA_STATUS_SUCCESS);
  // The batch stream's own END follows the rows' END once.
  const std::vector<BatchCall> expected{{"a", 1, &first}, {"", 3, &first}, {"", 3, &first}};
  EXPECT_EQ(g_batch, expected);
  // Still 2, although the caller saw two ENDs: the extra one is not sent through the callback that
  // this kind counts.
  EXPECT_EQ(StreamsPastTheEnd::calls, 2);
}

TEST_F(DialogQuery, ProfilerReceivesCreateAndQueryRecords) {
  TevraProfile_Handle_t profile = nullptr;
  ASSERT_EQ(TevraProfile_create(nullptr, &profile), TEVRA_STATUS_SUCCESS);
  // Both scripts are needed, since the test runs a single query and a batch on the same dialog.
  setScriptedBackend({{"script", spell("abcdefghijklmnopqrstuvwxyz")}, {"batch-script", {spell("ab"), spell("cd")}}});
  m_config = m_fixture.makeConfig(m_fixture.config(json::object(), {{"shared-engine", true}}));
  // Bound before the dialog is created, so that the creation itself is recorded.
  ASSERT_EQ(TevraDialogConfig_bindProfiler(m_config, profile), TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(TevraDialog_create(m_config, &m_dialog), TEVRA_STATUS_SUCCESS);
  const auto profiler = Profiler::get(key(profile));
  // Reads the records afresh on each call and keeps their order, so every check sees the whole
  // history so far. In the lists below 0 is a creation, 1 a query and 2 the freeing of the dialog.
  const auto types = [&] {
    std::vector<int> out;
    for (const auto& stat : profiler->getProfileStats()) out.push_back(stat->eventType());
    return out;
  };
  ASSERT_EQ(types(), (std::vector<int>{TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE}));
  EXPECT_EQ(profiler->getProfileStats().front()->componentName(), Dialog::get(key(m_dialog))->getName());

  TextStream stream;
  EXPECT_EQ(ask("q", stream), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(ask(nullptr, stream), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);  // refused: nothing appended
  const char* prompts[] = {"p", "q"};
  EXPECT_EQ(TevraDialog_batchQuery(m_dialog, prompts, 2, TEVRA_DIALOG_SENTENCE_COMPLETE, ignoreText, nullptr),
            TEVRA_STATUS_SUCCESS);
  // A refusal by a busy shared engine is a query that ran: it is recorded.
  auto& engine = dunmar::DialogTestAccess::sharedEngines(Dialog::get(key(m_dialog))->inner()).at("primary");
  // Stands in for another dialog's query holding the engine, without needing a second dialog. The
  // flag is cleared again right after the refused query.
  engine->m_busy.store(true);
  EXPECT_EQ(ask("q", stream), TEVRA_STATUS_ERROR_QUERY_FAILED);
  engine->m_busy.store(false);
  // One creation, then the text query, the batch and the busy refusal. The batch counts as one
  // query however many rows it has.
  EXPECT_EQ(types(), (std::vector<int>{0, 1, 1, 1}));

  // Freed here instead of in TearDown because the freeing adds a record of its own. The profiler
  // is still readable afterwards, and nulling the member keeps TearDown from freeing the dialog
  // again.
  ASSERT_EQ(TevraDialog_free(m_dialog), TEVRA_STATUS_SUCCESS);
  m_dialog = nullptr;
  EXPECT_EQ(types(), (std::vector<int>{0, 1, 1, 1, 2}));
  // The configuration has the profile bound to it, so it is released first and the profile last.
  ASSERT_EQ(TevraDialogConfig_free(m_config), TEVRA_STATUS_SUCCESS);
  m_config = nullptr;
  EXPECT_EQ(TevraProfile_free(profile), TEVRA_STATUS_SUCCESS);
}

}  // namespace dialog_query_test
}  // namespace
}  // namespace tevra::test
