// Cost of trace scopes: untraced, traced on one thread and with 2 and 4 threads sharing one
// collector, and the memory a recorded event takes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "support/Trace.hpp"

namespace {

using tevra::profiling::TraceLogger;
using tevra::profiling::TraceScope;
using tevra::profiling::Traceable;

class Model : public Traceable {
 public:
  using Traceable::Traceable;
  const char* getTraceName() const override { return "QnnNspModel"; }
};

size_t residentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// First, so that no earlier run's freed memory is reused.
void BM_EventMemory(benchmark::State& state) {
  const auto events = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const size_t before = residentBytes();
    state.ResumeTiming();
    auto collector = std::make_shared<TraceLogger>();
    Model model(collector);
    for (size_t i = 0; i < events; ++i) TraceScope scope(&model, "step");
    state.PauseTiming();
    state.counters["bytes_per_event"] =
        static_cast<double>(residentBytes() - before) / static_cast<double>(events);
    state.counters["event_size"] = sizeof(tevra::profiling::TraceEvent);
    collector.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EventMemory)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ScopeUntraced(benchmark::State& state) {
  Model model;
  for (auto _ : state) {
    TraceScope scope(&model, "runInference");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScopeUntraced);

// Events are never dropped, so the runs have a fixed length to bound the collector's size.
std::shared_ptr<TraceLogger> g_collector;
std::unique_ptr<Model> g_model;

void BM_ScopeTraced(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_collector = std::make_shared<TraceLogger>();
    g_model = std::make_unique<Model>(g_collector);
  }
  // The framework starts every thread's timed loop together, after the set-up above.
  for (auto _ : state) {
    TraceScope scope(g_model.get(), "runInference");
    benchmark::ClobberMemory();
  }
  if (state.thread_index() == 0) {
    state.counters["threads"] = static_cast<double>(state.threads());
  }
}
BENCHMARK(BM_ScopeTraced)->Iterations(1000000)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
