// The global operator new of programs that count their allocations (see CountingNew.hpp).
#include "CountingNew.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace tevra::test {

namespace {
std::atomic<uint64_t> g_allocations{0};

void count() noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_countAllocations) ++t_allocations;
}
}  // namespace

uint64_t allocationsSoFar() noexcept { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace tevra::test

// The replacements pair malloc with free; the compiler cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  tevra::test::count();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  tevra::test::count();
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
