// The simulated DSP shared memory: allocations are shared mappings of a descriptor, freed
// exactly once, counted, and can be made to fail.
#include <sys/mman.h>

#include <cstring>

#include <gtest/gtest.h>

#include "RpcMem.h"
#include "SimLib.hpp"
#include "TevraSimControl.h"

namespace {
namespace cdsprpc_test {

using tevra::test::SimLib;

TEST(RpcMemSim, DescriptorMapsTheSameBytesAndFreeReleases) {
  SimLib lib("libcdsprpc.so");
  auto alloc = lib.sym<RpcMemAllocFn_t>("rpcmem_alloc");
  auto release = lib.sym<RpcMemFreeFn_t>("rpcmem_free");
  auto toFd = lib.sym<RpcMemToFdFn_t>("rpcmem_to_fd");
  auto live = lib.sym<TvSimRpc_liveCount_t>("TvSimRpc_liveCount");

  auto* a = static_cast<uint8_t*>(alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, 8192));
  auto* b = static_cast<uint8_t*>(alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, 100));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(live(), 2);
  const int fd = toFd(a);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fd, toFd(b));
  EXPECT_EQ(toFd(a + 1), -1);

  // Bytes written through the pointer are seen through a second mapping, and back.
  std::memset(a, 0, 8192);
  std::memcpy(a + 4096, "shared", 6);
  void* m = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* view = static_cast<uint8_t*>(m);
  EXPECT_EQ(std::memcmp(view + 4096, "shared", 6), 0);
  view[10] = 0x5A;
  EXPECT_EQ(a[10], 0x5A);
  munmap(m, 8192);

  release(a);
  EXPECT_EQ(toFd(a), -1);
  release(a);  // a second free of the same pointer is ignored
  release(b);
  EXPECT_EQ(live(), 0);
  EXPECT_EQ(alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, 0), nullptr);
  EXPECT_EQ(alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, -5), nullptr);
}

TEST(RpcMemSim, FailureInjection) {
  SimLib lib("libcdsprpc.so");
  auto alloc = lib.sym<RpcMemAllocFn_t>("rpcmem_alloc");
  auto release = lib.sym<RpcMemFreeFn_t>("rpcmem_free");
  auto toFd = lib.sym<RpcMemToFdFn_t>("rpcmem_to_fd");
  auto inject = lib.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimRpc_inject");
  auto live = lib.sym<TvSimRpc_liveCount_t>("TvSimRpc_liveCount");
  auto count = lib.sym<uint64_t (*)(const char*)>("TvSimRpc_callCount");
  lib.sym<void (*)()>("TvSimRpc_reset")();

  ASSERT_EQ(inject("rpcmem_alloc", 1, 2), 0);
  void* first = alloc(25, 1, 64);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(alloc(25, 1, 64), nullptr);
  ASSERT_EQ(inject("rpcmem_alloc", 0, 0), 0);
  ASSERT_EQ(inject("rpcmem_to_fd", 1, 1), 0);
  EXPECT_EQ(toFd(first), -1);
  release(first);
  EXPECT_EQ(live(), 0);
  EXPECT_EQ(count("rpcmem_alloc"), 2u);
}

}  // namespace cdsprpc_test
}  // namespace
