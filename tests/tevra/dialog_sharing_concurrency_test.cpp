// Threads around dialogs through the C interface: two dialogs sharing one engine, one querying
// while the other is refused at once, many alternations of both, and a pause signalled from
// another thread then resumed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Dialog.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace tevra::test {
namespace {
namespace dialog_sharing_concurrency_test {

using nlohmann::json;

// The handle's pointer value, as an integer, is the key by which Dialog::get finds the inner
// dialog.
uint64_t key(const void* handle) { return reinterpret_cast<uint64_t>(handle); }

// The C callback takes its user pointer as const, so the cast restores the caller's counter, which
// must be a non-const std::atomic<int>.
void countCalls(const char*, TevraDialog_SentenceCode_t, const void* user) {
  static_cast<std::atomic<int>*>(const_cast<void*>(user))->fetch_add(1);
}
void countTokens(const uint32_t*, uint32_t, TevraDialog_SentenceCode_t, const void* user) {
  static_cast<std::atomic<int>*>(const_cast<void*>(user))->fetch_add(1);
}

// Two dialogs made from one config with "shared-engine" set, so both run on the engine that
// m_engine points to; the tests watch its m_busy flag and hook its processing.
class SharedDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string script;
    // 50 rounds of ten letters give a 500-letter script; the tests cap the tokens per query to
    // keep each one short.
    for (int i = 0; i < 50; ++i) script += "abcdefghij";
    setScriptedBackend({{"script", spell(script)}, {"lora-adapters", {"style"}}});
    m_config = m_fixture.makeConfig(m_fixture.config(json::object(), {{"shared-engine", true}}, 4096));
    ASSERT_EQ(TevraDialog_create(m_config, &m_a), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(TevraDialog_create(m_config, &m_b), TEVRA_STATUS_SUCCESS);
    // Only m_b's logger is bound here, so the refusals it logs can be compared as an exact list.
    Dialog::get(key(m_b))->bindLoggers({m_log.logger()});
    // A borrowed pointer, not to be deleted here. The cast relies on the scripted backend having
    // been set before the dialogs were created.
    m_engine = static_cast<ScriptedEngine*>(
        dunmar::DialogTestAccess::sharedEngines(Dialog::get(key(m_a))->inner()).at("primary").get());
  }
  void TearDown() override {
    TevraDialog_free(m_a);
    TevraDialog_free(m_b);
    TevraDialogConfig_free(m_config);
  }

  DialogApiFixture m_fixture;
  CapturingLogger m_log{2};
  TevraDialogConfig_Handle_t m_config = nullptr;
  TevraDialog_Handle_t m_a = nullptr;
  TevraDialog_Handle_t m_b = nullptr;
  ScriptedEngine* m_engine = nullptr;
};

TEST_F(SharedDialogs, WhileOneQueriesTheOtherIsRefusedAtOnce) {
  std::atomic<bool> inside{false};
  std::atomic<bool> letGo{false};
  // Runs inside m_a's query on the other thread and holds it there until letGo is set, so the
  // engine stays busy for as long as the checks on m_b need.
  m_engine->onProcess = [&] {
    inside.store(true);
    while (!letGo.load()) std::this_thread::yield();
  };
  Dialog::get(key(m_a))->setMaxNumTokens(2);
  std::atomic<int> aCalls{0};
  Tevra_Status_t aStatus = 99;
  // aStatus is a plain variable: the thread writes it, and it is read only after join. Its start
  // value 99 would fail the check if it were never written.
  std::thread first([&] { aStatus = TevraDialog_query(m_a, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, countCalls, &aCalls); });
  while (!inside.load()) std::this_thread::yield();

  std::atomic<int> bCalls{0};
  const uint32_t tokens[] = {1};
  // letGo is set only further down on this same thread, so a call on m_b that waited for the
  // engine would hang the test instead of returning.
  EXPECT_EQ(TevraDialog_query(m_b, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, countCalls, &bCalls), TEVRA_STATUS_ERROR_QUERY_FAILED);
  EXPECT_EQ(TevraDialog_tokenQuery(m_b, tokens, 1, TEVRA_DIALOG_SENTENCE_COMPLETE, countTokens, &bCalls),
            TEVRA_STATUS_ERROR_QUERY_FAILED);
  EXPECT_EQ(TevraDialog_applyLora(m_b, "primary", "style"), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_EQ(bCalls.load(), 0);
  EXPECT_EQ(m_log.texts(), (std::vector<std::string>{"All engines are not free.", "All engines are not free.",
                                                     "dialog-applyLoraAdapter: failed for style as shared engine primary is busy"}));
  // The three refused calls must leave the flag that m_a's query holds as it was.
  EXPECT_TRUE(m_engine->m_busy.load());

  letGo.store(true);
  first.join();
  EXPECT_EQ(aStatus, TEVRA_STATUS_SUCCESS);
  EXPECT_GT(aCalls.load(), 0);
  EXPECT_FALSE(m_engine->m_busy.load());
  // The same call that was refused above succeeds once m_a's query has released the engine.
  EXPECT_EQ(TevraDialog_applyLora(m_b, "primary", "style"), TEVRA_STATUS_SUCCESS);
}

TEST_F(SharedDialogs, AlternatingQueriesOnTwoThreads) {
  m_engine->onProcess = nullptr;
  for (const auto handle : {m_a, m_b}) Dialog::get(key(handle))->setMaxNumTokens(1);
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  const auto loop = [&](TevraDialog_Handle_t dialog) {
    for (int i = 0; i < 500; ++i) {
      // A fresh counter per query ties the callbacks to that query's status: some on success, none
      // on a refusal.
      std::atomic<int> calls{0};
      const Tevra_Status_t status = TevraDialog_query(dialog, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, countCalls, &calls);
      if (status == TEVRA_STATUS_SUCCESS) {
        ran.fetch_add(1);
        EXPECT_GT(calls.load(), 0);
      } else {
        EXPECT_EQ(status, TEVRA_STATUS_ERROR_QUERY_FAILED);
        EXPECT_EQ(calls.load(), 0);
        refused.fetch_add(1);
      }
    }
  };
  std::thread one(loop, m_a);
  std::thread two(loop, m_b);
  one.join();
  two.join();
  // Each pass adds to exactly one counter, so two loops of 500 give 1000.
  EXPECT_EQ(ran.load() + refused.load(), 1000);
  // No such check on refused: if the threads never overlap, it may rightly be 0.
  EXPECT_GT(ran.load(), 0);
  EXPECT_FALSE(m_engine->m_busy.load());
}

// A stream whose first piece waits until another thread has paused the dialog.
struct PausedStream {
  TevraDialog_Handle_t dialog;
  std::vector<std::string> pieces;
  Tevra_Status_t signalled = 99;
  static void callback(const char* text, TevraDialog_SentenceCode_t, const void* user) {
    auto* self = static_cast<PausedStream*>(const_cast<void*>(user));
    self->pieces.emplace_back(text);
    // Only the first piece sends the signal; later ones are just collected.
    if (self->pieces.size() != 1) return;
    std::thread signaller([self] { self->signalled = TevraDialog_signal(self->dialog, TEVRA_DIALOG_SIGNAL_PAUSE); });
    // Joining inside the callback holds the query at its first piece until the signal call has
    // returned, and makes signalled safe to read afterwards.
    signaller.join();
  }
};

TEST(DialogPause, SignalledFromAnotherThreadThenResumed) {
  DialogApiFixture fixture;
  setScriptedBackend({{"script", spell("abcdef")}});
  const auto config = fixture.makeConfig(fixture.config());
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);

  PausedStream stream{dialog, {}};
  EXPECT_EQ(TevraDialog_query(dialog, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, &PausedStream::callback, &stream),
            TEVRA_STATUS_QUERY_PAUSED);
  EXPECT_EQ(stream.signalled, TEVRA_STATUS_SUCCESS);
  TextStream resumed;
  // Resuming takes no prompt; the rest of the answer goes to a new stream.
  EXPECT_EQ(TevraDialog_query(dialog, nullptr, TEVRA_DIALOG_SENTENCE_RESUME, &TextStream::callback, &resumed),
            TEVRA_STATUS_SUCCESS);
  std::string all;
  for (const std::string& piece : stream.pieces) all += piece;
  // Wherever the pause cuts the answer, the two parts joined must give the whole script, with no
  // letter lost or repeated.
  EXPECT_EQ(all + resumed.text(), "abcdef");

  TevraDialog_free(dialog);
  TevraDialogConfig_free(config);
}

}  // namespace dialog_sharing_concurrency_test
}  // namespace
}  // namespace tevra::test
