// The turn flag two paired NPU language models share: strict alternation, the side without
// feature rows first, a step that ends early still handing the turn over, and the release
// that ends the turns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "dunmar/nsp/TurnGuard.hpp"

namespace {
namespace nsp_model_turn_concurrency_test {

using dunmar::TurnGuard;

TEST(TurnFlag, TwoSidesAlternateStrictlyStartingWithTheFeaturelessOne) {
  std::atomic<int32_t> flag{0};
  std::mutex m;
  std::string order;
  constexpr int kSteps = 200;
  const auto side = [&](int32_t marker, char name) {
    for (int i = 0; i < kSteps; ++i) {
      TurnGuard turn(&flag, marker);
      turn.wait();
      {
        std::lock_guard<std::mutex> lock(m);
        order += name;
      }
      turn.handOver();
    }
  };
  // The side with feature rows starts first and still has to wait.
  std::thread withFeatures(side, 0, 'F');
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread featureless(side, 1, 'T');
  featureless.join();
  withFeatures.join();
  std::string expected;
  for (int i = 0; i < kSteps; ++i) expected += "TF";
  EXPECT_EQ(order, expected);
}

TEST(TurnFlag, AStepEndingEarlyStillReleasesItsPartner) {
  std::atomic<int32_t> flag{0};
  auto partner = std::async(std::launch::async, [&] {
    TurnGuard turn(&flag, 0);
    turn.wait();  // released only by the other side's hand-over
    turn.handOver();
    return true;
  });
  try {
    TurnGuard turn(&flag, 1);
    turn.wait();
    throw std::runtime_error("Failed to execute graph 1");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(partner.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(partner.get());
  EXPECT_EQ(flag.load(), 0);

  // Without a flag nothing waits or changes.
  TurnGuard none(nullptr, 1);
  none.wait();
  none.handOver();
}

// Once the owner releases the flag (one side stopped), the other side runs every step at once,
// from either side's turn, and no hand-over takes the release back.
TEST(TurnFlag, AReleasedFlagEndsTheTurnsForGood) {
  for (const int32_t waiting : {0, 1}) {
    SCOPED_TRACE(waiting);
    // The flag holds the waiting side's marker: it waits until the release.
    std::atomic<int32_t> flag{waiting};
    auto side = std::async(std::launch::async, [&] {
      for (int i = 0; i < 50; ++i) {
        TurnGuard turn(&flag, waiting);
        turn.wait();
      }
      return true;
    });
    EXPECT_EQ(side.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    TurnGuard::release(flag);
    ASSERT_EQ(side.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(side.get());
    EXPECT_EQ(flag.load(), TurnGuard::kReleased);
  }
}

}  // namespace nsp_model_turn_concurrency_test
}  // namespace
