#include "dunmar/common/ThreadPool.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Capture.hpp"

namespace {
namespace threadpool_concurrency_test {

using dunmar::ThreadPool;
using namespace std::chrono_literals;

size_t countOccurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

TEST(ThreadPool, StartGivesDistinctWorkersAndZeroMeansHardwareCount) {
  ThreadPool pool;
  EXPECT_TRUE(pool.getThreadIds().empty());
  pool.start(3);
  EXPECT_EQ(pool.threadCount(), 3u);
  const auto ids = pool.getThreadIds();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), 3u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), std::this_thread::get_id()), 0);
  pool.stop();
  EXPECT_TRUE(pool.getThreadIds().empty());

  ThreadPool all;
  all.start(0);
  const uint64_t expected = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(all.threadCount(), expected);
  EXPECT_EQ(all.getThreadIds().size(), expected);
  all.stop();
}

TEST(ThreadPool, TasksStartInArrivalOrderOnOneWorker) {
  ThreadPool pool;
  pool.start(1);
  std::vector<int> order;
  std::latch done(50);
  std::vector<ThreadPool::Task> tasks;
  for (int i = 0; i < 50; ++i) {
    tasks.emplace_back([&order, &done, i] {
      order.push_back(i);
      done.count_down();
    });
  }
  pool.enqueue(tasks);
  done.wait();
  pool.stop();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// The queue is a reused ring: tasks queued while it has wrapped around, and while it grows in
// that state, still start in arrival order.
TEST(ThreadPool, ArrivalOrderHoldsAcrossTheQueuesWrapAroundAndGrowth) {
  // Declared before the pool, which joins its worker when the test ends; the gates open before
  // that join in any case, so a failed assertion does not leave the worker waiting at one.
  std::vector<int> order;
  std::atomic<int> gateReached{0};
  std::atomic<bool> open1{false}, open2{false};
  ThreadPool pool;
  struct OpenAtExit {
    std::atomic<bool>& a;
    std::atomic<bool>& b;
    ~OpenAtExit() { a = b = true; }
  } openAtExit{open1, open2};
  pool.start(1);
  const auto gate = [&gateReached](std::atomic<bool>& open) {
    return [&gateReached, &open] {
      gateReached.fetch_add(1);
      while (!open.load()) std::this_thread::yield();
    };
  };
  const auto numbered = [&order](int first, int count) {
    std::vector<ThreadPool::Task> tasks;
    for (int i = first; i < first + count; ++i) tasks.emplace_back([&order, i] { order.push_back(i); });
    return tasks;
  };
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done();
  };
  // Move the ring's head well into the buffer: 200 tasks run behind a gate, a second gate
  // holds the worker with the queue empty.
  pool.enqueue({gate(open1)});
  ASSERT_TRUE(waitFor([&] { return gateReached.load() == 1; }));
  pool.enqueue(numbered(0, 200));
  pool.enqueue({gate(open2)});
  open1 = true;
  ASSERT_TRUE(waitFor([&] { return gateReached.load() == 2; }));
  ASSERT_EQ(order.size(), 200u);
  // Now 300 tasks: they wrap around the end of the buffer and outgrow it while wrapped.
  std::latch done(1);
  for (int first = 200; first < 500; first += 30) pool.enqueue(numbered(first, 30));
  pool.enqueue({[&done] { done.count_down(); }});
  open2 = true;
  done.wait();
  pool.stop();
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(order[i], i) << "at " << i;
}

TEST(ThreadPool, StopDropsTasksQueuedBehindARunningOne) {
  ThreadPool pool;
  pool.start(1);
  std::latch started(1);
  std::latch release(1);
  std::atomic<int> ranAfter{0};
  pool.enqueue({[&] {
    started.count_down();
    release.wait();
  }});
  started.wait();
  std::vector<ThreadPool::Task> behind(20, [&ranAfter] { ranAfter.fetch_add(1); });
  pool.enqueue(behind);

  std::thread stopper([&] { pool.stop(); });
  // stop() raises the flag before it joins; give it time to do so, then let the task end.
  std::this_thread::sleep_for(100ms);
  release.count_down();
  stopper.join();
  EXPECT_EQ(ranAfter.load(), 0);
  EXPECT_TRUE(pool.getThreadIds().empty());

  pool.stop();  // a second stop has nothing to join
  pool.enqueue(behind);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ranAfter.load(), 0);
}

TEST(ThreadPool, DestructorWithoutStopJoinsWorkers) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool;
    pool.start(2, 0, true);
    std::latch done(2);
    pool.enqueue({[&] { ran++; done.count_down(); }, [&] { ran++; done.count_down(); }});
    done.wait();
  }
  EXPECT_EQ(ran.load(), 2);

  // Never started, or started then stopped: destruction is trivial too.
  { ThreadPool idle; }
  {
    ThreadPool stopped;
    stopped.start(1);
    stopped.stop();
  }
}

TEST(ThreadPool, FailingTasksAreReportedAndThePoolGoesOn) {
  struct Case {
    const char* name;
    ThreadPool::Task task;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"std::exception", [] { throw std::runtime_error("kv job broke"); }, "kv job broke"},
      {"non-standard", [] { throw 42; }, "unknown exception"},
      {"empty", ThreadPool::Task{}, "bad_function_call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tevra::test::FdCapture err(2);
    ThreadPool pool;
    pool.start(1);
    std::latch after(1);
    pool.enqueue({c.task, [&after] { after.count_down(); }});
    after.wait();
    // The pool still runs tasks queued later.
    std::latch again(1);
    pool.enqueue({[&again] { again.count_down(); }});
    again.wait();
    pool.stop();
    const std::string text = err.take();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

TEST(ThreadPool, UnusableAffinityMaskWarnsOncePerWorkerAndTasksStillRun) {
  if (sysconf(_SC_NPROCESSORS_CONF) > 63) GTEST_SKIP() << "CPU 63 exists on this machine";
  tevra::test::FdCapture err(2);
  ThreadPool pool;
  pool.start(3, 1ull << 63);
  std::latch done(6);
  std::vector<ThreadPool::Task> tasks(6, [&done] { done.count_down(); });
  pool.enqueue(tasks);
  done.wait();
  pool.stop();
  const std::string text = err.take();
  EXPECT_EQ(countOccurrences(text, "warn: failed to set affinity mask 0x8000000000000000 (err 22)\n"),
            3u)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

TEST(ThreadPool, AffinityMaskPinsWorkers) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int cpu = -1;
  for (int i = 0; i < 64 && cpu < 0; ++i) {
    if (CPU_ISSET(i, &allowed)) cpu = i;
  }
  if (cpu < 0) GTEST_SKIP() << "no usable CPU below 64";

  ThreadPool pool;
  pool.start(2, 1ull << cpu);
  std::mutex m;
  std::vector<int> seen;
  std::latch done(8);
  std::vector<ThreadPool::Task> tasks(8, [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(sched_getcpu());
    }
    done.count_down();
  });
  pool.enqueue(tasks);
  done.wait();
  pool.stop();
  for (int c : seen) EXPECT_EQ(c, cpu);
}

TEST(ThreadPool, ManyTasksOnFourWorkersRunExactlyOnce) {
  for (bool poll : {false, true}) {
    SCOPED_TRACE(poll ? "poll" : "condition variable");
    constexpr int kTasks = 100000;
    std::vector<std::atomic<uint8_t>> runs(kTasks);
    std::latch done(kTasks);
    ThreadPool pool;
    pool.start(4, 0, poll);
    std::vector<ThreadPool::Task> batch;
    batch.reserve(1000);
    for (int base = 0; base < kTasks; base += 1000) {
      batch.clear();
      for (int i = base; i < base + 1000; ++i) {
        batch.emplace_back([&runs, &done, i] {
          runs[i].fetch_add(1, std::memory_order_relaxed);
          done.count_down();
        });
      }
      pool.enqueue(batch);
    }
    done.wait();
    pool.stop();
    int wrong = 0;
    for (auto& r : runs) wrong += r.load() != 1;
    EXPECT_EQ(wrong, 0);
  }
}

// Queuing wakes one sleeping worker, which wakes the next while tasks remain: a batch of as
// many tasks as workers, each waiting for all the others to start, only finishes when every
// worker was brought in. Rounds after a long pause (all asleep) and back to back (some awake).
TEST(ThreadPool, ABatchReachesEveryWorkerFromSleepOrSpin) {
  constexpr int kWorkers = 4;
  ThreadPool pool;
  pool.start(kWorkers);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 2 == 0) std::this_thread::sleep_for(20ms);
    std::atomic<int> started{0};
    std::atomic<int> together{0};
    std::latch done(kWorkers);
    std::vector<ThreadPool::Task> batch(kWorkers, [&] {
      started.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (started.load() < kWorkers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      if (started.load() == kWorkers) together.fetch_add(1);
      done.count_down();
    });
    pool.enqueue(batch);
    done.wait();
    ASSERT_EQ(together.load(), kWorkers);
  }
  pool.stop();
}

TEST(ThreadPool, EmptyEnqueueAndClearPollingKeepThePoolWorking) {
  ThreadPool pool;
  pool.start(2, 0, true);
  pool.enqueue(std::span<const ThreadPool::Task>{});
  pool.clearPolling();
  std::latch done(1);
  pool.enqueue({[&done] { done.count_down(); }});
  done.wait();
  pool.stop();
}

TEST(ThreadPool, WorkersStartedAfterStopEndAtOnce) {
  ThreadPool pool;
  pool.stop();
  pool.start(2);
  std::atomic<int> ran{0};
  pool.enqueue({[&ran] { ran++; }});
  pool.stop();
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace threadpool_concurrency_test
}  // namespace
