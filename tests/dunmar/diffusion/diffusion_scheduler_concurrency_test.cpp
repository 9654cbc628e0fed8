// The scheduler factory from several threads at once: one object per path, the settings read
// once; and one scheduler mixing for several threads at once.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/CapturingLogger.hpp"
#include "support/Capture.hpp"
#include "support/DiffusionFixtures.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/diffusion/DiffusionScheduler.hpp"
#include "dunmar/common/Env.hpp"

namespace {
namespace diffusion_scheduler_concurrency_test {

using dunmar::DiffusionScheduler;
using dunmar::Tensor;

// Also the number of paths and result slots in the tests below, so that each thread has an index
// of its own.
constexpr int kThreads = 8;

// Runs `body(i)` on kThreads threads released together.
template <class Body>
void together(Body body) {
  // Each thread takes one off the counter and then spins until it reaches 0, so no body starts
  // before the last thread has arrived. That makes the calls overlap far more than thread creation
  // alone would.
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined before the function returns. The body
    // must not throw: an exception leaving a thread ends the process.
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      body(i);
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(DiffusionSchedulerConcurrency, EightThreadsOnOnePathGetOneScheduler) {
  tevra::test::TempDir dir;
  tevra::test::CapturingLogger log;
  auto env = tevra::test::makeTestEnv();
  env->addLogger(log.logger());
  // Without a class name each construction warns once: one line means one read.
  const auto path = tevra::test::writeTextFile(dir.path(), "shared.json", R"({"num_train_timesteps": 1000})");
  // Sized beforehand, so each thread writes to its own element and the vector never reallocates
  // while they run.
  std::vector<std::shared_ptr<DiffusionScheduler>> got(kThreads);
  together([&](int i) { got[i] = DiffusionScheduler::create(env, path); });
  // Checked first, since eight null pointers would also compare equal.
  ASSERT_NE(got[0], nullptr);
  for (const auto& scheduler : got) EXPECT_EQ(scheduler, got[0]);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(DiffusionSchedulerConcurrency, PathsOfTheirOwnOnEveryThread) {
  tevra::test::TempDir dir;
  auto env = tevra::test::makeTestEnv();
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < kThreads; ++i) {
    paths.push_back(tevra::test::writeTextFile(dir.path(), "s" + std::to_string(i) + ".json",
                                               R"({"num_train_timesteps": )" + std::to_string(10 + i) + "}"));
  }
  std::vector<std::shared_ptr<DiffusionScheduler>> got(kThreads);
  together([&](int i) {
    got[i] = DiffusionScheduler::create(env, paths[i]);
    // Each thread also asks for its neighbour's path, with thread 7 wrapping round to 0. Every
    // path is thus requested by two threads, and a mixed-up entry would show as a wrong count
    // between 10 and 17.
    EXPECT_EQ(DiffusionScheduler::create(env, paths[(i + 1) % kThreads])->num_train_timesteps(),
              10 + (i + 1) % kThreads);
  });
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(got[i]->num_train_timesteps(), 10 + i);
    // A later call must return the object the thread got, not an equal one read again.
    EXPECT_EQ(DiffusionScheduler::create(env, paths[i]), got[i]);
  }
}

TEST(DiffusionSchedulerConcurrency, OneSchedulerMixesForEveryThread) {
  tevra::test::TempDir dir;
  auto env = tevra::test::makeTestEnv();
  const auto scheduler = DiffusionScheduler::create(
      env, tevra::test::writeTextFile(dir.path(), "mix.json", R"({"num_train_timesteps": 1000})"));
  const std::vector<float> samples(4096, 1.5f);
  const std::vector<float> noise(4096, -0.25f);
  // Computed on one thread before the others start. The results are compared exactly, with no
  // tolerance.
  const auto expected = tevra::test::floatsOf(scheduler->add_noise(tevra::test::floatTensor(samples, {4, 1024}),
                                                                   tevra::test::floatTensor(noise, {4, 1024}),
                                                                   {1, 10, 100, 999}));
  together([&](int) {
    for (int round = 0; round < 20; ++round) {
      // The input tensors are made afresh in each round, so the scheduler is the one object the
      // threads share while mixing.
      const Tensor mixed = scheduler->add_noise(tevra::test::floatTensor(samples, {4, 1024}),
                                                tevra::test::floatTensor(noise, {4, 1024}), {1, 10, 100, 999});
      EXPECT_EQ(tevra::test::floatsOf(mixed), expected);
    }
  });
}

}  // namespace diffusion_scheduler_concurrency_test
}  // namespace
