// readBuffer's own allocation, seen through a replaced array operator new.
#include "support/ResourceManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "support/Capture.hpp"

namespace {
namespace resource_alloc_test {
bool g_recording = false;
std::vector<size_t>* g_sizes = nullptr;
}  // namespace resource_alloc_test
}  // namespace

void* operator new[](size_t size) {
  using namespace resource_alloc_test;
  if (g_recording && g_sizes != nullptr) {
    g_recording = false;  // the vector's own growth is not recorded
    g_sizes->push_back(size);
    g_recording = true;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {
namespace resource_alloc_test {

TEST(ResourceManagerAllocation, ReadBufferAllocatesExactlyTheSizeAskedFor) {
  auto manager = std::make_shared<tevra::ResourceManager>();
  tevra::test::TempDir dir;
  const std::string path = (dir.path() / "data.bin").string();
  std::ofstream(path, std::ios::binary) << std::string(5000, 'x');

  for (uint64_t size : {1u, 4096u, 4999u, 5000u}) {
    SCOPED_TRACE(size);
    std::vector<size_t> sizes;
    sizes.reserve(16);
    std::shared_ptr<unsigned char> buffer;
    g_sizes = &sizes;
    g_recording = true;
    const bool ok = manager->readBuffer(path, buffer, size);
    g_recording = false;
    g_sizes = nullptr;
    ASSERT_TRUE(ok);
    // The first array is the buffer; the file stream's own buffer may follow.
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), size);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), size_t{size}), 1);
  }
}

}  // namespace resource_alloc_test
}  // namespace
