// Cost of the interface frame around one call, of a dropped log message and of handle lookups.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <memory>

#include "Frame.hpp"
#include "Profiler.hpp"
#include "support/Logger.hpp"
#include "support/Registry.hpp"

namespace {

struct Object {
  std::string name = "bench";
  tevra::LoggerSet loggers;
  tevra::ProfilerSet profilers;
};
using Registry = tevra::HandleRegistry<Object>;

// The frame of a profiled object function, as the interface families write it.
Tevra_Status_t frameCall(uint64_t handle, const int* arg) {
  // Declared outside the guarded lambda, so it outlives the object lookup and the trace and is
  // destroyed only after guard has returned.
  tevra::CallProfile profile;
  // Zero is refused before the guard and the registry lookup are entered; an unknown handle other
  // than zero is refused by the lookup below.
  if (handle == 0) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(tevra::Catches{tevra::Catches::kQuery}, [&]() -> Tevra_Status_t {
    auto object = Registry::instance().get(handle);
    if (!object) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    tevra::ApiCallTrace trace(tevra::firstLogger(object->loggers), "Bench_call", "Bench", __LINE__);
    // Profiling can begin only here because the profilers belong to the object found by the
    // lookup. A null argument returns after begin without reaching finish.
    profile.begin(object->profilers, TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY, object->name,
                  TEVRA_PROFILE_COMPONENTTYPE_DIALOG);
    if (arg == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
    benchmark::DoNotOptimize(*arg);
    profile.finish();
    return TEVRA_STATUS_SUCCESS;
  });
}

// Takes the message and ignores it, so what is measured is the logger's own work up to the
// callback.
void discard(TevraLog_Handle_t, const char*, TevraLog_Level_t, uint64_t, va_list) {}

// create yields a handle and get turns it into the shared pointer. Callers remove the handle when
// done; the made flag is not needed here.
std::shared_ptr<tevra::log::Logger> makeLogger(int level) {
  bool made = false;
  return tevra::log::Logger::get(tevra::log::Logger::create(discard, level, made));
}

void BM_FrameNothingBound(benchmark::State& state) {
  auto object = std::make_shared<Object>();
  const uint64_t handle = Registry::instance().add(object);
  const int arg = 1;
  for (auto _ : state) benchmark::DoNotOptimize(frameCall(handle, &arg));
  Registry::instance().remove(handle);
}
BENCHMARK(BM_FrameNothingBound);

void BM_FrameVerboseDiscardingLogger(benchmark::State& state) {
  auto object = std::make_shared<Object>();
  auto logger = makeLogger(TEVRA_LOG_LEVEL_VERBOSE);
  object->loggers.insert(logger);
  const uint64_t handle = Registry::instance().add(object);
  const int arg = 1;
  for (auto _ : state) benchmark::DoNotOptimize(frameCall(handle, &arg));
  Registry::instance().remove(handle);
  tevra::log::Logger::remove(logger->handle);
}
BENCHMARK(BM_FrameVerboseDiscardingLogger);

void BM_FrameWithProfilers(benchmark::State& state) {
  auto object = std::make_shared<Object>();
  const uint64_t handle = Registry::instance().add(object);
  const int arg = 1;
  int64_t sinceReset = 0;
  // Replaces the bound profilers with state.range(0) new ones, which drops the records held by the
  // old ones.
  auto rebind = [&] {
    object->profilers.clear();
    for (int64_t i = 0; i < state.range(0); ++i) object->profilers.insert(std::make_shared<tevra::Profiler>());
  };
  rebind();
  for (auto _ : state) {
    benchmark::DoNotOptimize(frameCall(handle, &arg));
    if (++sinceReset == 100000) {
      // Profilers keep every record: start afresh now and then to bound memory.
      state.PauseTiming();
      rebind();
      sinceReset = 0;
      state.ResumeTiming();
    }
  }
  Registry::instance().remove(handle);
}
BENCHMARK(BM_FrameWithProfilers)->Arg(1)->Arg(4);

void BM_RegistryGet(benchmark::State& state) {
  // Static, so all threads look up the one handle. Thread 0 sets it before the loop and removes it
  // afterwards; the library's barriers at loop start and end keep the other threads' lookups
  // between the two.
  static uint64_t handle = 0;
  if (state.thread_index() == 0) handle = Registry::instance().add(std::make_shared<Object>());
  for (auto _ : state) benchmark::DoNotOptimize(Registry::instance().get(handle));
  if (state.thread_index() == 0) Registry::instance().remove(handle);
}
// Wall-clock time is used so that waiting between threads shows in the result.
BENCHMARK(BM_RegistryGet)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// The logger is set to ERROR and the message is VERBOSE, so this times the refusal of a line;
// BM_DroppedLogfMessage does the same through logf and its brace format.
void BM_DroppedLogMessage(benchmark::State& state) {
  auto logger = makeLogger(TEVRA_LOG_LEVEL_ERROR);
  for (auto _ : state) logger->log(TEVRA_LOG_LEVEL_VERBOSE, "value %d", 42);
  tevra::log::Logger::remove(logger->handle);
}
BENCHMARK(BM_DroppedLogMessage);

void BM_DroppedLogfMessage(benchmark::State& state) {
  auto logger = makeLogger(TEVRA_LOG_LEVEL_ERROR);
  for (auto _ : state) tevra::logf(logger, TEVRA_LOG_LEVEL_VERBOSE, "value {}", 42);
  tevra::log::Logger::remove(logger->handle);
}
BENCHMARK(BM_DroppedLogfMessage);

}  // namespace

BENCHMARK_MAIN();
