// IO buffer managers built on many threads at once are all named differently.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dunmar/common/IOTensor.hpp"

namespace {
namespace io_buffer_concurrency_test {

// Each thread writes only to its own list, and the outer vector has its full size before the first
// thread starts, so no lock is needed.
TEST(IOBufferConcurrency, ConcurrentConstructionsGetUniqueNames) {
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&names, t] {
      names[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) names[t].push_back(dunmar::IOTensor().getName());
    });
  }
  for (auto& t : threads) t.join();
  // Read only after every join. A name used twice would collapse in the set and leave fewer than 8
  // * 1000 = 8000.
  std::set<std::string> unique;
  for (const auto& list : names) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace io_buffer_concurrency_test
}  // namespace
