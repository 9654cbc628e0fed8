// Cost of appending profile records and of building the report at 10^4 records of 6 events
// and at 10^5 trace events: build time, text size and resident memory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Profiler.hpp"
#include "support/Kpi.hpp"
#include "support/Trace.hpp"

namespace {

using tevra::ProfileStat;
using tevra::Profiler;

// The second number in /proc/self/statm is the resident set in pages, so it is multiplied by the
// page size to give bytes. If the file cannot be opened or two numbers cannot be read from it, the
// result is 0.
size_t residentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Varies each record by i so that the report does not format identical ones: i = 5 gives a prompt
// time of 1205, a second constructor argument of 5000 and the id "dialog1". The ids repeat after
// four records.
std::shared_ptr<ProfileStat> queryRecord(uint64_t i) {
  dunmar::DialogKpis kpis;
  kpis.prompt.add(1200 + i);
  kpis.generate.add(35000 + i);
  kpis.promptTokens = 32;
  kpis.generatedTokens = 128;
  kpis.promptRate = 26.5f;
  kpis.generateRate = 36.6f;
  auto stat = std::make_shared<ProfileStat>(TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY, 1000 * i,
                                            "dialog" + std::to_string(i % 4),
                                            TEVRA_PROFILE_COMPONENTTYPE_DIALOG);
  stat->setDuration(900);
  stat->translateDialogKpis(TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY, kpis);  // 6 events
  return stat;
}

// The same shared record is appended in each iteration, so the time covers the append and not the
// making of a record.
void BM_AddProfileStat(benchmark::State& state) {
  Profiler profiler;
  auto stat = queryRecord(0);
  for (auto _ : state) profiler.addProfileStat(stat);
}
// Records are never dropped: a fixed run length bounds the list.
BENCHMARK(BM_AddProfileStat)->Iterations(2000000);

// The rate flag multiplies items by the iterations and divides by the time, and kInvert turns that
// over into seconds per item: 10 builds of 10000 records in 1 s give 1e-5.
void reportCounters(benchmark::State& state, size_t items, size_t size, size_t before) {
  state.counters["text_bytes"] = static_cast<double>(size);
  state.counters["rss_MiB"] = static_cast<double>(residentBytes()) / (1024.0 * 1024.0);
  // Both readings become double before the subtraction, so a resident set that has shrunk shows as
  // a negative growth instead of wrapping around.
  state.counters["rss_growth_MiB"] =
      (static_cast<double>(residentBytes()) - static_cast<double>(before)) / (1024.0 * 1024.0);
  state.counters["per_item"] = benchmark::Counter(
      static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate |
                                      benchmark::Counter::kInvert);
}

void BM_ReportRecords(benchmark::State& state) {
  const auto records = static_cast<size_t>(state.range(0));
  // The baseline is taken before the profiler and its records exist, so the growth counts the
  // records as well as the report text.
  const size_t before = residentBytes();
  Profiler profiler;
  for (size_t i = 0; i < records; ++i) profiler.addProfileStat(queryRecord(i));
  size_t size = 0;
  for (auto _ : state) size = profiler.buildJsonReport();
  reportCounters(state, records, size, before);
}
BENCHMARK(BM_ReportRecords)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ReportTraceEvents(benchmark::State& state) {
  const auto events = static_cast<size_t>(state.range(0));
  const size_t before = residentBytes();
  // The trace section is switched on because the events below go in through this profiler's trace
  // logger.
  auto config = std::make_shared<Profiler::Config>(
      R"({"profile":{"version":1,"trace":{"enable":true,"version":1}}})");
  Profiler profiler(config);
  auto& collector = *profiler.getTraceLogger();
  for (size_t i = 0; i < events; ++i) {
    // Event 5 carries the numbers 50, 7 and 2; the last one cycles through 0, 1 and 2.
    collector.append(tevra::profiling::TraceEvent{"QnnNspModel", "runInference", i * 10, 7, i % 3});
  }
  size_t size = 0;
  for (auto _ : state) size = profiler.buildJsonReport();
  reportCounters(state, events, size, before);
}
BENCHMARK(BM_ReportTraceEvents)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
