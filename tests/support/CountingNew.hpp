// Allocation counting for tests and benchmarks. A program whose sources include this header
// links tests/support/CountingNew.cpp, which replaces the global operator new (the build does
// that by itself for every test and benchmark program that includes it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tevra::test {

inline thread_local bool t_countAllocations = false;
inline thread_local size_t t_allocations = 0;

// Allocations of every thread since the program started.
uint64_t allocationsSoFar() noexcept;

// Allocations of this thread from construction on.
class AllocationCount {
 public:
  AllocationCount() {
    t_allocations = 0;
    t_countAllocations = true;
  }
  ~AllocationCount() { t_countAllocations = false; }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  size_t value() const { return t_allocations; }
};

}  // namespace tevra::test
