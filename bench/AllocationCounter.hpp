// Heap allocations per benchmark iteration, from the counting operator new the benchmark links
// (its source includes support/CountingNew.hpp).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "support/CountingNew.hpp"

namespace tevra::bench {

// Counts over its own lifetime and reports "allocs/iter", measured over the timed loop.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : m_state(state), m_start(tevra::test::allocationsSoFar()) {}
  ~AllocationCounter() {
    const double n = static_cast<double>(tevra::test::allocationsSoFar() - m_start);
    m_state.counters["allocs/iter"] = benchmark::Counter(n / static_cast<double>(m_state.iterations()));
  }
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

 private:
  benchmark::State& m_state;
  uint64_t m_start;
};

}  // namespace tevra::bench
