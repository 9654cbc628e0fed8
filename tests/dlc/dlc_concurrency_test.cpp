// Several threads list the use-cases of one container and make configurations from it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DlcHarness.hpp"

namespace {
namespace dlc_concurrency_test {

using namespace tevra::test;

// Four threads share one handle without any locking of their own. Each lists the use-cases 200
// times and then makes and frees two configurations.
TEST(DlcConcurrency, UseCasesAndConfigurationsOnOneContainer) {
  SystemControl control;
  TempDir dir;
  TevraDlc_Handle_t dlc = openDlc(writeContainer(dir.path(), json{{"llm", dialogRecord()}}, chatMetadata()));
  ASSERT_NE(dlc, nullptr);
  std::string expected;
  // Taken before the threads start, as the text which each concurrent listing must reproduce.
  ASSERT_EQ(useCases(dlc, expected), 0);

  constexpr int kThreads = 4;
  // The threads only count failures; the assertion is made once on the main thread.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string text;
        if (useCases(dlc, text) != 0 || text != expected) failures.fetch_add(1);
      }
      for (int i = 0; i < 2; ++i) {
        TevraDialogConfig_Handle_t config = nullptr;
        if (TevraDialogConfig_createFromDlc(dlc, "chat", nullptr, &config) != 0 ||
            TevraDialogConfig_free(config) != 0) {
          failures.fetch_add(1);
        }
      }
    });
  }
  // The threads use `dlc`, `expected` and `failures` by reference, so they must all have ended
  // before the results are read and the container is freed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The container was opened once, by the object's creation.
  EXPECT_EQ(control.callCount("dlcCreateFromFile"), 1u);
  EXPECT_EQ(TevraDlc_free(dlc), 0);
  EXPECT_EQ(control.liveCount("dlc"), 0);
}

}  // namespace dlc_concurrency_test
}  // namespace
