// Counts the allocations the current thread makes while `tevra::test::AllocationCount` is
// alive. It replaces the global operator new, so include it in exactly one source file of a
// test program.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tevra::test {

inline thread_local bool t_countAllocations = false;
inline thread_local size_t t_allocations = 0;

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

// The replacements pair malloc with free; the compiler cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (tevra::test::t_countAllocations) ++tevra::test::t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (tevra::test::t_countAllocations) ++tevra::test::t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
