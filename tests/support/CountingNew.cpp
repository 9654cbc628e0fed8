// The global operator new of programs that count their allocations (see CountingNew.hpp).
#include "CountingNew.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

// The linker's bounds of the program's code.
extern "C" const char __executable_start;
extern "C" const char etext;

namespace tevra::test {

namespace {
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_programAllocations{0};

void count(const void* caller) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_countAllocations) ++t_allocations;
  if (caller >= &__executable_start && caller < &etext) g_programAllocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

uint64_t allocationsSoFar() noexcept { return g_allocations.load(std::memory_order_relaxed); }
uint64_t programAllocationsSoFar() noexcept { return g_programAllocations.load(std::memory_order_relaxed); }

}  // namespace tevra::test

// The replacements pair malloc with free; the compiler cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  tevra::test::count(__builtin_return_address(0));
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  tevra::test::count(__builtin_return_address(0));
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
