// Worker pool costs on the shapes the KV-cache manager produces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dunmar/common/ThreadPool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using dunmar::ThreadPool;

void spinFor(std::chrono::nanoseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

void waitZero(const std::atomic<int>& pending) {
  while (pending.load(std::memory_order_acquire) != 0) {
  }
}

// One model step: 32 graph splits, each queuing 4 update tasks of 5 us; the step ends when all
// are done. Reports the pool's cost per task above the ideal work / workers.
void BM_KvStep(benchmark::State& state) {
  const bool poll = state.range(0) != 0;
  constexpr int kSplits = 32;
  constexpr int kTasksPerSplit = 4;
  constexpr int kWorkers = 4;
  constexpr auto kWork = std::chrono::microseconds(5);

  ThreadPool pool;
  pool.start(kWorkers, 0, poll);
  std::atomic<int> pending{0};
  std::vector<ThreadPool::Task> split(kTasksPerSplit, [&pending, kWork] {
    spinFor(kWork);
    pending.fetch_sub(1, std::memory_order_acq_rel);
  });

  double totalUs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int s = 0; s < kSplits; ++s) {
      pending.fetch_add(kTasksPerSplit, std::memory_order_acq_rel);
      pool.enqueue(split);
    }
    waitZero(pending);
    totalUs += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  pool.stop();
  const double tasks = static_cast<double>(state.iterations()) * kSplits * kTasksPerSplit;
  const double idealUs = tasks * 5.0 / kWorkers;
  state.counters["overhead_us_per_task"] = (totalUs - idealUs) / tasks;
  state.SetLabel(poll ? "poll" : "condvar");
}
BENCHMARK(BM_KvStep)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Time from enqueue to the start of the task on an idle pool.
void BM_QueueToStart(benchmark::State& state) {
  const bool poll = state.range(0) != 0;
  ThreadPool pool;
  pool.start(4, 0, poll);
  std::atomic<int64_t> startedAt{0};
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  const std::vector<ThreadPool::Task> one{[&startedAt] {
    startedAt.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  }};
  for (auto _ : state) {
    startedAt.store(0, std::memory_order_relaxed);
    const auto queued = Clock::now();
    pool.enqueue(one);
    int64_t t;
    while ((t = startedAt.load(std::memory_order_acquire)) == 0) {
    }
    latencies.push_back(
        std::chrono::duration<double, std::micro>(Clock::duration(t) - queued.time_since_epoch())
            .count());
    // Let the workers go idle again, as between two splits.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.ResumeTiming();
  }
  pool.stop();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  state.SetLabel(poll ? "poll" : "condvar");
}
BENCHMARK(BM_QueueToStart)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The caller's cost of one hand-off of 4 short tasks (2 us each) queued every `gap` us, as a
// generating model queues a split's update after each split's execution: the enqueue call
// alone, and from enqueue to the last task's end. Workers idle between hand-offs.
void BM_HandOffEvery(benchmark::State& state) {
  const auto gap = std::chrono::microseconds(state.range(0));
  ThreadPool pool;
  pool.start(4);
  std::atomic<int> pending{0};
  const std::vector<ThreadPool::Task> split(4, [&pending] {
    spinFor(std::chrono::microseconds(2));
    pending.fetch_sub(1, std::memory_order_acq_rel);
  });
  std::vector<double> enqueueUs, doneUs;
  enqueueUs.reserve(1 << 14);
  doneUs.reserve(1 << 14);
  for (auto _ : state) {
    pending.store(4, std::memory_order_release);
    const auto start = Clock::now();
    pool.enqueue(split);
    const auto queued = Clock::now();
    waitZero(pending);
    const auto done = Clock::now();
    enqueueUs.push_back(std::chrono::duration<double, std::micro>(queued - start).count());
    doneUs.push_back(std::chrono::duration<double, std::micro>(done - start).count());
    spinFor(gap);  // the next split's execution
  }
  pool.stop();
  const auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  double sum = 0;
  for (double v : enqueueUs) sum += v;
  state.counters["enqueue_us_mean"] = enqueueUs.empty() ? 0.0 : sum / static_cast<double>(enqueueUs.size());
  state.counters["enqueue_us_p50"] = median(enqueueUs);
  state.counters["done_us_p50"] = median(doneUs);
}
BENCHMARK(BM_HandOffEvery)->ArgName("gap_us")->Arg(200)->Arg(1000)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Throughput of 10^5 empty tasks, queued in batches of 1000.
void BM_EmptyTasks(benchmark::State& state) {
  const auto workers = static_cast<uint32_t>(state.range(0));
  constexpr int kTasks = 100000;
  constexpr int kBatch = 1000;
  ThreadPool pool;
  pool.start(workers);
  std::atomic<int> pending{0};
  const std::vector<ThreadPool::Task> batch(
      kBatch, [&pending] { pending.fetch_sub(1, std::memory_order_acq_rel); });
  for (auto _ : state) {
    pending.store(kTasks, std::memory_order_release);
    for (int i = 0; i < kTasks; i += kBatch) pool.enqueue(batch);
    waitZero(pending);
  }
  pool.stop();
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_EmptyTasks)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
