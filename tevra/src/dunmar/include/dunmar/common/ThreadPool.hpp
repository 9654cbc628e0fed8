// Fixed set of worker threads running queued tasks in arrival order. Each NPU language model
// owns one for its KV-cache update jobs. The queue is a ring reused from step to step, so
// queuing allocates nothing once warm; a worker that has just run a task spins briefly on the
// queue before it sleeps (the first idle one longest), and queuing wakes one sleeping worker
// only when no idle worker is awake; a worker that takes a task with more queued behind it
// wakes the next.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "dunmar/common/Ring.hpp"

namespace dunmar {

class ThreadPool {
 public:
  using Task = std::function<void()>;

  ThreadPool() = default;
  // Stops and joins the workers when the owner did not call stop().
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts `count` workers (0: one per hardware thread, at least one). A non-zero `cpumask`
  // pins every worker to the CPUs of its set bits; `poll` makes idle workers poll the queue
  // every 50 us once tasks have been queued. Called once per pool.
  void start(uint32_t count, uint64_t cpumask = 0, bool poll = false);

  // Appends the tasks at the back of the queue (in order) and, when no idle worker is awake,
  // wakes one sleeping worker. Also sets the polling mode from the poll setting of start(),
  // even for an empty list.
  void enqueue(std::span<const Task> tasks);
  void enqueue(std::initializer_list<Task> tasks) {
    enqueue(std::span<const Task>(tasks.begin(), tasks.size()));
  }

  // Idle workers go back to waiting on the condition variable.
  void clearPolling();

  // Ends every worker after its current task and joins them; tasks still queued never run.
  // A stopped pool cannot be restarted. Harmless when repeated.
  void stop();

  // Worker thread ids in start order (empty before start and after stop).
  std::vector<std::thread::id> getThreadIds() const;

  // Number of workers the last start() asked for.
  uint64_t threadCount() const noexcept { return m_threadCount; }

 private:
  void worker(size_t index);
  void runTask(Task& task) noexcept;
  // Spins up to the bound while the queue stays empty; true when a task arrived (or stop).
  bool spinForWork(std::chrono::microseconds bound) const noexcept;

  uint64_t m_threadCount = 0;
  std::atomic<bool> m_stop{false};
  bool m_polling = false;
  uint64_t m_cpumask = 0;
  bool m_poll = false;
  mutable std::mutex m_mutex;
  std::condition_variable m_wakeup;
  std::vector<std::thread> m_workers;
  Ring<Task> m_queue;
  std::atomic<size_t> m_queued{0};  // m_queue's size, readable without the mutex while spinning
  uint32_t m_sleepers = 0;          // workers waiting on m_wakeup
  uint32_t m_spinners = 0;          // idle workers watching m_queued (under m_mutex)
};

}  // namespace dunmar
