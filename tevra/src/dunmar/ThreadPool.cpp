/*
 * Runs queued tasks on a fixed set of threads. enqueue() appends tasks under the mutex and wakes
 * the workers, and each worker takes one from the front and runs it unlocked. An idle worker
 * either sleeps on the condition variable or, while m_polling is set, naps briefly and looks
 * again. stop() raises a flag that workers check after each task or wait, then joins them, so
 * tasks still queued at that point are not run.
 */
#include "dunmar/ThreadPool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>

namespace dunmar {

namespace {

constexpr int kAffinityCpus = 1024;

// Pins the calling thread to the CPUs of `mask`; returns 0 or the error number.
int pinCurrentThread(uint64_t mask) {
  // Bit n of the mask stands for CPU n: 0x5 selects CPUs 0 and 2.
  cpu_set_t* set = CPU_ALLOC(kAffinityCpus);
  if (set == nullptr) return ENOMEM;
  const size_t size = CPU_ALLOC_SIZE(kAffinityCpus);
  CPU_ZERO_S(size, set);
  for (int cpu = 0; cpu < 64; ++cpu) {
    if ((mask >> cpu) & 1u) CPU_SET_S(cpu, size, set);
  }
  // This call returns the error number itself and does not report through errno.
  const int rc = pthread_setaffinity_np(pthread_self(), size, set);
  CPU_FREE(set);
  return rc;
}

// Sleeps 50 microseconds. When a signal interrupts it, nanosleep writes the time left into the
// same variable, so the loop sleeps only the rest.
void pollSleep() {
  timespec remaining{0, 50000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

ThreadPool::~ThreadPool() {
  // Destroying a joinable std::thread ends the process, so running workers must be joined first.
  const bool running = std::any_of(m_workers.begin(), m_workers.end(),
                                   [](const std::thread& t) { return t.joinable(); });
  if (running) stop();
}

void ThreadPool::start(uint32_t count, uint64_t cpumask, bool poll) {
  m_poll = poll;
  // hardware_concurrency() may return 0 when the number is unknown, hence the floor of one.
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  m_threadCount = count;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_polling = false;
  }
  // Workers read the mask without the lock, so it must be set before the first thread is created.
  m_cpumask = cpumask;
  m_workers.reserve(m_workers.size() + count);
  for (uint32_t i = 0; i < count; ++i) {
    m_workers.emplace_back(&ThreadPool::worker, this, static_cast<size_t>(i));
  }
}

void ThreadPool::enqueue(std::span<const Task> tasks) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_polling = m_poll;
    m_queue.insert(m_queue.end(), tasks.begin(), tasks.end());
  }
  m_wakeup.notify_all();
}

// Napping workers see the change on their next pass and move to the condition variable, where they
// stay until the next enqueue() or stop().
void ThreadPool::clearPolling() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_polling = false;
}

void ThreadPool::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag is atomic but still set under the mutex. Otherwise a worker could test it, miss the
    // notification and then wait forever.
    m_stop.store(true);
  }
  m_wakeup.notify_all();
  for (std::thread& t : m_workers) {
    if (t.joinable()) t.join();
  }
  m_workers.clear();
}

std::vector<std::thread::id> ThreadPool::getThreadIds() const {
  std::vector<std::thread::id> ids;
  ids.reserve(m_workers.size());
  for (const std::thread& t : m_workers) ids.push_back(t.get_id());
  return ids;
}

// A failing task must not take the worker (and the process) down: report it and go on.
void ThreadPool::runTask(Task& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "warn: thread pool task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "warn: thread pool task failed with an unknown exception\n");
  }
}

void ThreadPool::worker(size_t /*index*/) {
  if (m_cpumask != 0) {
    const int err = pinCurrentThread(m_cpumask);
    if (err != 0) {
      std::fprintf(stderr, "warn: failed to set affinity mask 0x%llx (err %d)\n",
                   static_cast<unsigned long long>(m_cpumask), err);
    }
  }
  if (m_stop.load()) return;
  for (;;) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_queue.empty()) {
      if (m_polling) {
        lock.unlock();
        pollSleep();
      } else {
        m_wakeup.wait(lock, [this] { return m_stop.load() || !m_queue.empty(); });
        lock.unlock();
      }
    } else {
      // Moving the task out lets the lock go before it runs, so other workers can proceed and the
      // task itself may call enqueue().
      Task task = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      runTask(task);
    }
    if (m_stop.load()) return;
  }
}

}  // namespace dunmar
