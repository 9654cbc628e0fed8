// The forwarding QNN log callback on 1 and 8 threads: a message dropped while no function
// is installed, and a message forwarded to a trivial sink while another thread replaces the
// function every millisecond.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <thread>

#include <benchmark/benchmark.h>

#include "dunmar/qnn/QnnLogForwarder.hpp"

namespace {

void logOnce(const char* format, ...) {
  va_list args;
  va_start(args, format);
  dunmar::qnn::forwardLog(format, QNN_LOG_LEVEL_WARN, 0, args);
  va_end(args);
}

thread_local uint64_t t_sunk = 0;

void installSink() {
  dunmar::qnn::setLogFunction([](const char*, QnnLog_Level_t, uint64_t, va_list) { ++t_sunk; });
}

std::atomic<bool> g_stopReplacer{false};
std::thread g_replacer;

void BM_DroppedMessage(benchmark::State& state) {
  if (state.thread_index() == 0) dunmar::qnn::setLogFunction({});
  for (auto _ : state) logOnce("value %d", 1);
}
BENCHMARK(BM_DroppedMessage)->Threads(1)->Threads(8)->UseRealTime();

void BM_ForwardedMessageWhileReplaced(benchmark::State& state) {
  if (state.thread_index() == 0) {
    installSink();
    g_stopReplacer = false;
    g_replacer = std::thread([] {
      while (!g_stopReplacer.load()) {
        installSink();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto _ : state) logOnce("value %d", 1);
  benchmark::DoNotOptimize(t_sunk);
  if (state.thread_index() == 0) {
    g_stopReplacer = true;
    g_replacer.join();
  }
}
BENCHMARK(BM_ForwardedMessageWhileReplaced)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
