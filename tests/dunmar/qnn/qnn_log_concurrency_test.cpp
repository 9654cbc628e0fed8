// The process-wide QNN log function replaced while backend threads log through it.
#include <atomic>
#include <cstdarg>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QnnSim.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "support/ResourceManager.hpp"

namespace {
namespace qnn_log_concurrency_test {

using dunmar::QnnApi;

TEST(QnnLogConcurrency, ReplacingTheFunctionWhileBackendThreadsLog) {
  tevra::test::QnnSim sim;
  auto manager = std::make_shared<tevra::ResourceManager>();
  QnnApi api(nullptr, manager);
  ASSERT_TRUE(api.getQnnInterface(tevra::test::htpPath()));
  std::atomic<uint64_t> first{0}, second{0};
  ASSERT_TRUE(api.initializeLogging(QNN_LOG_LEVEL_ERROR, true,
                                    [&first](const char*, QnnLog_Level_t, uint64_t, va_list) { ++first; }));

  std::atomic<bool> stop{false};
  auto emit = sim.emitLogFn();
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t)
    loggers.emplace_back([&] {
      while (!stop.load()) emit(QNN_LOG_LEVEL_ERROR, "message", 1);
    });

  // Each function keeps state of its own, destroyed when replaced.
  // Keep replacing until the logging threads have been seen running (slow under sanitizers).
  for (int i = 0; i < 200 || (first.load() + second.load() == 0 && i < 2000000); ++i) {
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    dunmar::qnn::setLogFunction([counter, &second](const char*, QnnLog_Level_t, uint64_t, va_list) {
      ++*counter;
      ++second;
    });
    std::this_thread::yield();
  }
  dunmar::qnn::setLogFunction({});
  stop = true;
  for (auto& t : loggers) t.join();
  EXPECT_GT(first.load() + second.load(), 0u);
}

}  // namespace qnn_log_concurrency_test
}  // namespace
