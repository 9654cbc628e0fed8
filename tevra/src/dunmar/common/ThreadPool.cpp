#include "dunmar/common/ThreadPool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

namespace dunmar {

namespace {

constexpr int kAffinityCpus = 1024;

// How long a worker that has just run a task watches the queue before it sleeps: tasks of a
// generating model arrive split after split, and waking a sleeping worker costs the queuing
// thread a futex wake-up (tens of microseconds on a loaded or virtualised machine). The first
// worker to go idle watches for longer, so that a split's next hand-off usually finds it awake;
// the others stop soon. Bounded, so an idle pool does not keep its cores busy.
constexpr auto kSpinBound = std::chrono::microseconds(50);
constexpr auto kLeadSpinBound = std::chrono::microseconds(1000);
// Room queued before any growth: a model step queues one task per worker and split.
constexpr size_t kInitialQueue = 256;

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Pins the calling thread to the CPUs of `mask`; returns 0 or the error number.
int pinCurrentThread(uint64_t mask) {
  cpu_set_t* set = CPU_ALLOC(kAffinityCpus);
  if (set == nullptr) return ENOMEM;
  const size_t size = CPU_ALLOC_SIZE(kAffinityCpus);
  CPU_ZERO_S(size, set);
  for (int cpu = 0; cpu < 64; ++cpu) {
    if ((mask >> cpu) & 1u) CPU_SET_S(cpu, size, set);
  }
  const int rc = pthread_setaffinity_np(pthread_self(), size, set);
  CPU_FREE(set);
  return rc;
}

void pollSleep() {
  timespec remaining{0, 50000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

ThreadPool::~ThreadPool() {
  const bool running = std::any_of(m_workers.begin(), m_workers.end(),
                                   [](const std::thread& t) { return t.joinable(); });
  if (running) stop();
}

void ThreadPool::start(uint32_t count, uint64_t cpumask, bool poll) {
  m_poll = poll;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  m_threadCount = count;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_polling = false;
  }
  m_cpumask = cpumask;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.reserve(kInitialQueue);
  }
  m_workers.reserve(m_workers.size() + count);
  for (uint32_t i = 0; i < count; ++i) {
    m_workers.emplace_back(&ThreadPool::worker, this, static_cast<size_t>(i));
  }
}

void ThreadPool::enqueue(std::span<const Task> tasks) {
  bool sleeping = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_polling = m_poll;
    for (const Task& task : tasks) m_queue.push_back(task);
    m_queued.store(m_queue.size(), std::memory_order_release);
    // An idle worker that is awake takes the first task and brings in more (worker()).
    sleeping = m_sleepers != 0 && m_spinners == 0 && !m_queue.empty();
  }
  // A worker registers as sleeping or spinning under the mutex and checks the queue under it
  // before it waits, so no task is missed here. One wake-up only: the woken worker wakes the
  // next one while tasks remain, so the queuing thread pays for a single futex call.
  if (sleeping) m_wakeup.notify_one();
}

void ThreadPool::clearPolling() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_polling = false;
}

void ThreadPool::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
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

bool ThreadPool::spinForWork(std::chrono::microseconds bound) const noexcept {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (m_queued.load(std::memory_order_acquire) != 0 || m_stop.load(std::memory_order_relaxed)) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= end) return false;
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
  bool ranTask = false;  // since the last spin or sleep
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_stop.load()) return;
    if (!m_queue.empty()) {
      Task task = m_queue.pop_front();
      m_queued.store(m_queue.size(), std::memory_order_release);
      // Tasks left and no idle worker awake to take them: wake one sleeper, which does the
      // same in turn, so a batch spreads over the pool off the queuing thread.
      const bool wakeNext = !m_queue.empty() && m_spinners == 0 && m_sleepers != 0;
      lock.unlock();
      if (wakeNext) m_wakeup.notify_one();
      runTask(task);
      task = nullptr;  // its captures go now, outside the mutex
      ranTask = true;
      lock.lock();
    } else if (m_polling) {
      lock.unlock();
      pollSleep();
      lock.lock();
    } else if (ranTask) {
      ranTask = false;
      const bool lead = m_spinners == 0;
      ++m_spinners;
      lock.unlock();
      spinForWork(lead ? kLeadSpinBound : kSpinBound);
      lock.lock();
      --m_spinners;
    } else {
      ++m_sleepers;
      m_wakeup.wait(lock, [this] { return m_stop.load() || !m_queue.empty(); });
      --m_sleepers;
    }
  }
}

}  // namespace dunmar
