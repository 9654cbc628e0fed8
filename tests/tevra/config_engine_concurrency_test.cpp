// The pos-id-dim and rope-theta marks belong to one validation run: configurations validated
// on several threads at once never see each other's marks.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "tevra/ConfigExpect.hpp"

namespace {
namespace config_engine_concurrency_test {

using nlohmann::json;

// Each text is valid by itself, but a mark left by pos-id-dim makes a positional-encoding in the
// same run an error. A mark leaking from the first thread into the second would therefore make its
// constructor throw.
TEST(EngineValidationConcurrency, MarksStayWithTheirRun) {
  json marking = tevra::test::validDialog();
  marking["engine"]["backend"]["QnnHtp"]["pos-id-dim"] = 64;
  marking["engine"]["backend"]["QnnHtp"]["rope-theta"] = 10000;
  json encoding = tevra::test::validDialog();
  encoding["engine"]["model"]["positional-encoding"] = {{"type", "rope"}, {"rope-dim", 64}};
  const std::string markingText = json{{"dialog", marking}}.dump();
  const std::string encodingText = json{{"dialog", encoding}}.dump();

  constexpr int kRuns = 1000;
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  // Both workers spin on go, so that they begin together and their 1000 runs overlap.
  const auto worker = [&](const std::string& text) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRuns; ++i) {
      try {
        tevra::Dialog::Config config(text.c_str());
      } catch (...) {
        // Counted, not rethrown: an exception that leaves a thread's function ends the process
        // through std::terminate.
        failures.fetch_add(1);
      }
    }
  };
  std::thread first(worker, markingText);
  std::thread second(worker, encodingText);
  go.store(true);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace config_engine_concurrency_test
}  // namespace
