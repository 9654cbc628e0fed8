// "generator_abort" and the state query from another thread while a run streams: the run
// takes the request up at its next decoding pass, sends no closing event, and ends at state 3.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BackendTesting.hpp"
#include "SorvikHost.hpp"

namespace tevra::test::plugin {
namespace {
namespace generator_abort_concurrency_test {

using nlohmann::json;
using sorvik_host::Event;

TEST(PluginGeneratorAbort, AnotherThreadStopsTheRun) {
  e2e::loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  e2e::Fixture f;
  e2e::prepare(f, json::object());
  ASSERT_FALSE(HasFatalFailure());
  // An end token the model never gives: only the abort or the context ends the run.
  json config = f.dialogConfig;
  config["dialog"]["context"]["eos-token"] = 100000;
  const std::string file = writePackage(f.dir.path(), f.binary, config, f.tokenizerText, R"({"devices": [{}]})");
  SocId soc;
  Backend b(llmPreset({file}));
  ASSERT_EQ(b->init(), 0);
  ASSERT_EQ(b->create_generator(), 0);

  BackendLog log;
  std::atomic<bool> signalled{false}, runDone{false};
  std::vector<uint8_t> seen;
  std::thread watcher([&] {
    uint8_t state = 0;
    // Wait for the decoding passes, then ask for the abort.
    while (state != 2 && !runDone.load()) b->get_generator_state(&state);
    if (state != 2) return;
    b->signal("generator_abort");
    signalled.store(true);
    // Every state from then on, the last one read after the run returned.
    bool last = false;
    do {
      last = runDone.load();
      b->get_generator_state(&state);
      if (seen.empty() || seen.back() != state) seen.push_back(state);
    } while (!last);
  });
  std::vector<Event> events;
  const int32_t status = b->run_generator(
      "<s>Once upon a time", nullptr, 0,
      [&events, &signalled](const tanzo::sorvik::GenEvent& e, void*) {
        events.push_back({e.type, e.text});
        // The first decoded piece holds the run until the abort is asked for, so the abort
        // always lands while decoding, however the threads are scheduled.
        if (e.type == 2 && events.size() == 2) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
          while (!signalled.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }
      },
      nullptr);
  runDone.store(true);
  watcher.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(signalled.load());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().type, 1);
  for (size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].type, 2) << i;
  EXPECT_LT(events.size(), 200u) << "the run stopped before the context filled";
  uint8_t state = 0;
  b->get_generator_state(&state);
  EXPECT_EQ(state, 3);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 3);
  for (const uint8_t s : seen) EXPECT_TRUE(s == 2 || s == 3 || s == 4) << int(s);
  EXPECT_TRUE(log.has(kInfo, "Abort signal triggered."));
  EXPECT_TRUE(log.has(kWarning, "Generation abort!"));
}

}  // namespace generator_abort_concurrency_test
}  // namespace
}  // namespace tevra::test::plugin
