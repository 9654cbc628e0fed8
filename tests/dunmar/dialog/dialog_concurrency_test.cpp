// Threads around a dialog: the tokenizer thread of construction while engines load or fail,
// a pause requested from another thread, and aborts on worker threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_concurrency_test {

using dunmar::Sentence::Code;
using nlohmann::json;
using tevra::test::ScriptedEngine;

// Large enough that the tokenizer is still being built when the engine gives up.
constexpr size_t kLargeVocabulary = 60000;

// The scripted engine throws while the tokenizer task may still be working on the large
// definition. Creation has to pass on the engine's message and leave no task behind that still
// holds the cache.
TEST(DialogThreads, EngineFailureWhileTheTokenizerIsBuilt) {
  tevra::test::DialogFixture fixture;
  ScriptedEngine::resetCounters();
  json config = fixture.config();
  config["engine"]["throw"] = "engine refused";
  config.erase("tokenizer");
  for (int round = 0; round < 3; ++round) {
    auto cache = std::make_shared<dunmar::Env::Cache>();
    cache->tokenizer_cfg = tevra::test::perCharTokenizerJson(kLargeVocabulary);
    fixture.env()->setCache(cache);
    try {
      dunmar::Dialog::create(fixture.env(), "dialog0", config);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "engine refused");
    }
    // The cache stays with the environment; the task's copy of the text is gone.
    EXPECT_EQ(fixture.env()->getCache(), cache);
    // The two owners are the local pointer and the environment; a task still holding the cache
    // would make it three.
    EXPECT_EQ(cache.use_count(), 2);
  }
  EXPECT_EQ(ScriptedEngine::built(), 0);

  // The file form: the task over the resource manager is joined the same way.
  json fromFile = fixture.config();
  fromFile["engine"]["throw"] = "engine refused";
  // Without a cache, the definition comes from the tokenizer entry that this configuration still
  // has.
  fixture.env()->setCache(nullptr);
  EXPECT_THROW(dunmar::Dialog::create(fixture.env(), "dialog0", fromFile), std::runtime_error);
}

// Here the engine succeeds after a 100 ms delay, so both loads can overlap. In contrast to the
// failing case, the environment has dropped its cache by the time creation returns.
TEST(DialogThreads, TokenizerAndEngineOverlap) {
  tevra::test::DialogFixture fixture;
  json config = fixture.config();
  config["engine"]["delay-ms"] = 100;
  config.erase("tokenizer");
  auto cache = std::make_shared<dunmar::Env::Cache>();
  cache->tokenizer_cfg = tevra::test::perCharTokenizerJson(kLargeVocabulary);
  fixture.env()->setCache(cache);
  auto d = dunmar::Dialog::create(fixture.env(), "dialog0", config);
  EXPECT_NE(dunmar::DialogTestAccess::tokenizer(*d), nullptr);
  EXPECT_EQ(fixture.env()->getCache(), nullptr);
}

TEST(DialogThreads, PauseFromAnotherThreadReachesEveryEngine) {
  tevra::test::DialogFixture fixture;
  json config = fixture.config();
  config["engine"] = {{{"type", "scripted"}, {"role", "primary"}},
                      {{"type", "scripted"}, {"role", "secondary"}},
                      {{"type", "scripted"}, {"role", "draft"}}};
  auto d = dunmar::Dialog::create(fixture.env(), "dialog0", config);
  ScriptedEngine::clearCalls();
  std::vector<std::string> expected;
  // The expected calls follow the iteration order of the engine map, so the comparison below
  // checks the order of the pauses as well as their number.
  for (const auto& [role, engine] : dunmar::DialogTestAccess::engines(*d)) expected.push_back(role + ".pauseQuery");

  std::atomic<bool> started{false};
  std::thread pauser([&] {
    while (!started.load(std::memory_order_acquire)) std::this_thread::yield();
    d->pauseQuery();
  });
  // The query's thread meanwhile: polls the request between steps and takes it.
  started.store(true, std::memory_order_release);
  // The deadline turns a lost request into a failed expectation after ten seconds instead of a
  // hanging test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    // The exchange reads and clears the request in one step, so a request arriving in between
    // cannot be overwritten unseen.
    seen = dunmar::DialogTestAccess::pauseRequested(*d).exchange(false, std::memory_order_acq_rel);
  }
  // Seeing the flag does not prove that every engine has been called; the join does, and it must
  // come before the recorded calls are read.
  pauser.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(ScriptedEngine::calls(), expected);
  for (const auto& [role, engine] : dunmar::DialogTestAccess::engines(*d)) {
    EXPECT_EQ(static_cast<ScriptedEngine&>(*engine).pauseCount.load(), 1) << role;
  }
}

// A pause from another thread stops a running answer at a safe point; the resumed query
// streams every remaining token exactly once.
TEST(DialogThreads, PauseARunningAnswerFromAnotherThread) {
  tevra::test::DialogFixture fixture;
  json config = fixture.config();
  // The context must hold the prompt and all 400 scripted tokens, otherwise the answer would hit
  // the limit before its end token.
  config["context"]["size"] = 4096;
  std::vector<int32_t> script(400, tevra::test::charToken('x'));
  script.push_back(tevra::test::kEosToken);
  config["engine"]["script"] = script;
  auto d = dunmar::Dialog::create(fixture.env(), "dialog0", config);

  // Atomic because the pausing thread polls it while the answer is being streamed.
  std::atomic<int> pieces{0};
  int ends = 0;
  const dunmar::Dialog::TextCallback callback = [&](const std::string& text, Code code) {
    if (code == dunmar::Sentence::END) ++ends;
    if (!text.empty()) pieces.fetch_add(1, std::memory_order_acq_rel);
    return true;
  };
  std::thread pauser([&] {
    while (pieces.load(std::memory_order_acquire) < 5) std::this_thread::yield();
    d->pauseQuery();
  });
  EXPECT_TRUE(d->query("a", dunmar::Sentence::COMPLETE, callback));
  pauser.join();
  // The pause races with the answer. If it took effect, END has not been delivered and a RESUME
  // must finish the rest; if the answer ended first, there is nothing to resume. The totals below
  // hold on both paths.
  if (dunmar::DialogTestAccess::pausedQuery(*d).state() == dunmar::ProcessState::kInGeneration) {
    EXPECT_EQ(ends, 0);
    EXPECT_TRUE(d->query("", dunmar::Sentence::RESUME, callback));
  }
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*d).state(), dunmar::ProcessState::kNone);
  // Each of the 400 scripted characters is one piece. The end token adds no text, so a repeated or
  // dropped token around the pause would change this number.
  EXPECT_EQ(pieces.load(), 400);
  EXPECT_EQ(ends, 1);
}

TEST(DialogThreads, AbortsOnWorkerThreads) {
  tevra::test::DialogFixture fixture;
  auto d = dunmar::Dialog::create(fixture.env(), "dialog0", fixture.config());
  std::atomic<int> closed{0};
  const dunmar::Dialog::TextCallback callback = [&closed](const std::string& text, Code code) {
    // Counts the closing calls, which carry an empty text and the ABORT code.
    if (text.empty() && code == dunmar::Sentence::ABORT) ++closed;
    return true;
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) d->abort("worker " + std::to_string(i), callback);
    });
  }
  for (std::thread& t : workers) t.join();
  // Four workers with 50 aborts each give 200 closing calls, so no abort may swallow another's
  // callback.
  EXPECT_EQ(closed.load(), 200);
  EXPECT_TRUE(d->failed());
  // Which worker wrote last depends on scheduling, so just the common prefix is checked.
  EXPECT_EQ(d->m_lastError.rfind("worker ", 0), 0u);
}

}  // namespace dialog_concurrency_test
}  // namespace
