/*
 * Loads one profiler from several threads and checks that records are neither lost nor torn. The
 * first test opens nested trace scopes in four threads while a fifth keeps building reports, then
 * counts the events. The second lets two threads fetch reports through the C interface while
 * another appends records. Each fetching thread owns a thread-local buffer, which the allocation
 * callback fills and the checks read before the next fetch replaces it. The threads are joined
 * before the final count and before the handle is freed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Profiler.hpp"
#include "TevraProfile.h"
#include "support/Trace.hpp"

namespace {
namespace profile_concurrency_test {

using tevra::Profiler;
using tevra::profiling::TraceScope;
using tevra::profiling::Traceable;

class Worker : public Traceable {
 public:
  using Traceable::Traceable;
  const char* getTraceName() const override { return "Worker"; }
};

constexpr size_t kGuard = 16;
thread_local std::vector<char> t_buffer;
thread_local size_t t_size = 0;

void allocate(size_t size, const char** data) {
  // The callback gets no context pointer, so the requested size is kept per thread for the checks
  // after the fetch.
  t_size = size;
  // Refilling may move the storage, so a pointer from an earlier fetch on this thread must not be
  // used after this.
  t_buffer.assign(size + kGuard, '#');
  *data = t_buffer.data();
}

TEST(ProfileConcurrency, ScopesFromFourThreadsAreAllRecordedWhileReportsAreBuilt) {
  constexpr int kThreads = 4;
  constexpr int kScopes = 10000;
  auto config = std::make_shared<Profiler::Config>(
      R"({"profile":{"version":1,"trace":{"enable":true,"version":1}}})");
  Profiler profiler(config);
  Worker worker(profiler.getTraceLogger());

  std::atomic<bool> done{false};
  std::thread reporter([&] {
    size_t last = 0;
    while (!done.load()) {
      std::shared_ptr<const std::string> text;
      profiler.buildJsonReport(&text);
      const auto events = nlohmann::json::parse(*text)["traceEvents"];
      const size_t count = events.is_null() ? 0 : events.size();
      // Events accumulate, so a later report may not list fewer than an earlier one; a null list
      // counts as 0.
      EXPECT_GE(count, last);
      last = count;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kScopes; ++i) {
        TraceScope outer(&worker, "outer");
        // Locals are destroyed in reverse order, so inner closes first, at depth 1 inside outer at
        // depth 0.
        TraceScope inner(&worker, "inner");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  done = true;
  reporter.join();

  profiler.buildJsonReport();
  std::vector<char> buffer(profiler.buildJsonReport());
  profiler.copyJsonData(buffer.data(), buffer.size());
  const auto events = nlohmann::json::parse(buffer.data())["traceEvents"];
  // Two scopes in each of 4 * 10000 iterations make 80000 events.
  ASSERT_EQ(events.size(), size_t{2} * kThreads * kScopes);
  size_t inner = 0;
  for (const auto& event : events) {
    const bool isInner = event["name"] == "Worker::inner";
    inner += isInner;
    EXPECT_EQ(event["args"]["stackDepth"], isInner ? 1 : 0);
  }
  EXPECT_EQ(inner, size_t{kThreads} * kScopes);
}

TEST(ProfileConcurrency, ConcurrentReportRequestsStayWithinTheirOwnBuffers) {
  TevraProfile_Handle_t profile = nullptr;
  ASSERT_EQ(TevraProfile_create(nullptr, &profile), 0);
  auto profiler = Profiler::get(reinterpret_cast<uint64_t>(profile));

  std::atomic<bool> done{false};
  std::thread appender([&] {
    for (int i = 0; i < 3000; ++i) {
      profiler->addProfileStat(std::make_shared<tevra::ProfileStat>(
          TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY, i, "dialog" + std::to_string(i % 7),
          TEVRA_PROFILE_COMPONENTTYPE_DIALOG));
    }
    done = true;
  });
  auto fetcher = [&] {
    int rounds = 0;
    // At least three rounds run even if the appender finishes before this thread starts.
    while (!done.load() || rounds < 3) {
      const char* data = nullptr;
      ASSERT_EQ(TevraProfile_getJsonData(profile, allocate, &data), 0);
      ASSERT_EQ(data, t_buffer.data());
      ASSERT_EQ(t_buffer[t_size - 1], '\0');
      ASSERT_EQ(std::strlen(data), t_size - 1);
      for (size_t i = t_size; i < t_buffer.size(); ++i) ASSERT_EQ(t_buffer[i], '#');
      ASSERT_TRUE(nlohmann::json::accept(data));
      ++rounds;
    }
  };
  std::thread a(fetcher);
  std::thread b(fetcher);
  appender.join();
  a.join();
  b.join();
  EXPECT_EQ(TevraProfile_free(profile), 0);
}

}  // namespace profile_concurrency_test
}  // namespace
