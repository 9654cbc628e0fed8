// The IO buffer allocators: one DSP shared-memory block per chunk with rounding to the
// alignment and the RPC size limit, packed offsets, and release of every allocation; the
// heap allocator's per-tensor buffers.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "BufferSim.hpp"
#include "dunmar/qnn/BufferAlloc.hpp"
#include "support/Capture.hpp"

namespace {
namespace buffer_alloc_test {

using dunmar::ClientAllocator;
using dunmar::Estimator;
using dunmar::RpcAllocator;
using tevra::test::FdCapture;
using tevra::test::RpcSim;

// Each entry pairs a mask with that chunk's list of (name, size) tensors, so {{1, {{"t", 8}}}} is
// one chunk holding one 8-byte tensor.
std::shared_ptr<Estimator> plan(Estimator::Chunks chunks) { return std::make_shared<Estimator>(std::move(chunks)); }

TEST(RpcAllocator, ChunkSizesRoundToTheAlignment) {
  struct Case {
    // Zero switches rounding off: 5000 stays 5000.
    uint32_t alignment;
    uint64_t size;
    // The bytes asked of the library. 5000 at alignment 4096 needs two multiples, 8192, while a
    // size of 8192 is already a multiple and stays as it is.
    uint64_t total;
  };
  // Any alignment rounds up to its next multiple, not only powers of two.
  const Case cases[] = {{0, 5000, 5000}, {4096, 5000, 8192}, {4096, 8192, 8192}, {3000, 5000, 6000}, {7, 1, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alignment);
    RpcSim rpc;
    RpcAllocator alloc(plan({{1, {{"t", c.size}}}}), c.alignment);
    ASSERT_TRUE(alloc.initialize());
    FdCapture err(2);
    ASSERT_TRUE(alloc.allocateBuffers());
    // The log line reports the sum of the tensor sizes, not the rounded amount.
    EXPECT_EQ(err.take(), "[INFO]  \"Allocated total size = " + std::to_string(c.size) + " across 1 buffers\"\n");
    // The requested and the rounded size are kept apart: for 5000 at alignment 3000 this is 5000
    // and the total is 6000.
    EXPECT_EQ(alloc.getBufferSize(1), c.size);
    EXPECT_EQ(alloc.getTotalBufferSize(1), c.total);
    ASSERT_EQ(rpc.callLog().size(), 2u);  // rpcmem_alloc, rpcmem_to_fd
    EXPECT_EQ(rpc.callLog()[0]["size"], c.total);
    EXPECT_EQ(rpc.callLog()[0]["heap"], 25);
    EXPECT_EQ(rpc.callLog()[0]["flags"], 1);
    EXPECT_GE(alloc.getFd(1), 0);
  }
}

TEST(RpcAllocator, EmptyPlanAllocatesNothing) {
  RpcSim rpc;
  RpcAllocator alloc(plan({}), 4096);
  ASSERT_TRUE(alloc.initialize());
  FdCapture err(2);
  EXPECT_TRUE(alloc.allocateBuffers());
  EXPECT_EQ(err.take(), "[INFO]  \"Allocated total size = 0 across 0 buffers\"\n");
  EXPECT_EQ(rpc.calls("rpcmem_alloc"), 0u);

  // No plan at all is an error, unlike the empty plan above, which succeeds with zero buffers.
  RpcAllocator none(nullptr, 0);
  ASSERT_TRUE(none.initialize());
  FdCapture err2(2);
  EXPECT_FALSE(none.allocateBuffers());
  EXPECT_EQ(err2.take(), "[ERROR] \"RpcAllocator: Estimator is null\"\n");
}

TEST(RpcAllocator, SizeLimitIsCheckedBeforeTheLibrary) {
  RpcSim rpc;
  {
    // 2147483648 is one byte more than the largest size accepted.
    RpcAllocator alloc(plan({{1, {{"big", 2147483648ull}}}}), 0);
    ASSERT_TRUE(alloc.initialize());
    FdCapture err(2);
    EXPECT_FALSE(alloc.allocateBuffers());
    EXPECT_EQ(err.take(),
              "[ERROR] \"Buffer size 2147483648 exceeds maximum supported size for RPC allocation\"\n"
              "[ERROR] \"RpcAllocator: mem allocation failed for the chunk size: 2147483648, fd: -1\"\n");
    EXPECT_EQ(rpc.calls("rpcmem_alloc"), 0u);
  }
  // Rounding can push a size over the limit.
  RpcAllocator aligned(nullptr, 4096);
  ASSERT_TRUE(aligned.initialize());
  FdCapture err(2);
  // The next multiple of 4096 above 2147483647 is 2147483648. The first message names that rounded
  // size and the second the requested one; index 0 reports the failure.
  EXPECT_EQ(aligned.allocateChunk(2147483647ull), 0u);
  EXPECT_EQ(err.take(),
            "[ERROR] \"Buffer size 2147483648 exceeds maximum supported size for RPC allocation\"\n"
            "[ERROR] \"RpcAllocator: mem allocation failed for the chunk size: 2147483647, fd: -1\"\n");
  EXPECT_EQ(rpc.calls("rpcmem_alloc"), 0u);
  // The largest size is handed to the library (which refuses it here).
  rpc.inject("rpcmem_alloc", 1);
  // Alignment 0 keeps the size exactly at the limit, so it passes the check and reaches the
  // library.
  RpcAllocator largest(nullptr, 0);
  ASSERT_TRUE(largest.initialize());
  FdCapture err2(2);
  EXPECT_EQ(largest.allocateChunk(2147483647ull), 0u);
  EXPECT_EQ(err2.take(),
            "[ERROR] \"Not able to allocate fused buffer of size: 2147483647\"\n"
            "[ERROR] \"RpcAllocator: mem allocation failed for the chunk size: 2147483647, fd: -1\"\n");
  // The count moves from 0 to 1 here, which shows that the limit itself is still allowed.
  EXPECT_EQ(rpc.calls("rpcmem_alloc"), 1u);
}

TEST(RpcAllocator, ChunkWithoutBytesIsRefused) {
  RpcSim rpc;
  // Two ways to reach a total of zero: tensors that all have size 0, and a chunk with no tensors.
  // Both are refused with the same message.
  for (auto chunks : {Estimator::Chunks{{1, {{"a", 0}, {"b", 0}}}}, Estimator::Chunks{{1, {}}}}) {
    RpcAllocator alloc(plan(chunks), 0);
    ASSERT_TRUE(alloc.initialize());
    FdCapture err(2);
    EXPECT_FALSE(alloc.allocateBuffers());
    EXPECT_EQ(err.take(), "[ERROR] \"Unexpected chunk size detected. Please re-check IO allocations\"\n");
  }
  EXPECT_EQ(rpc.calls("rpcmem_alloc"), 0u);
}

TEST(RpcAllocator, ChunksArePackedAndIndexedInPlanOrder) {
  RpcSim rpc;
  // The chunks hold 100 + 30 + 7 = 137 and 64 + 1 = 65 bytes, 202 together. Their masks, 1 and 6,
  // leave a gap, yet the allocation indexes are 1 and 2: an index is a position in the plan, not a
  // mask.
  auto estimator = plan({{1, {{"a", 100}, {"b", 30}, {"c", 7}}}, {6, {{"x", 64}, {"y", 1}}}});
  RpcAllocator alloc(estimator, 64);
  ASSERT_TRUE(alloc.initialize());
  FdCapture err(2);
  ASSERT_TRUE(alloc.allocateBuffers());
  EXPECT_EQ(err.take(), "[INFO]  \"Allocated total size = 202 across 2 buffers\"\n");
  // One library allocation per chunk, never one per tensor.
  EXPECT_EQ(rpc.calls("rpcmem_alloc"), 2u);
  const auto& info = alloc.getTensorAllocInfo();
  EXPECT_EQ(info.size(), 5u);
  uint64_t index = 1;
  for (const auto& [mask, tensors] : estimator->chunks()) {
    // Offsets start again at zero in each chunk because each chunk is a block of its own.
    uint64_t offset = 0;
    for (const auto& [name, size] : tensors) {
      SCOPED_TRACE(name);
      // There is no padding between tensors: "b" starts at 100 and "c" at 130, although the
      // alignment is 64. The alignment applies to the size of the whole chunk.
      EXPECT_EQ(info.at(name), std::make_pair(index, static_cast<size_t>(offset)));
      offset += size;
    }
    // After the inner loop the offset equals the sum of the chunk's tensors, the size before
    // rounding.
    EXPECT_EQ(alloc.getBufferSize(index), offset);
    ++index;
  }
  EXPECT_NE(alloc.getBuffer(1), alloc.getBuffer(2));
  EXPECT_NE(alloc.getFd(1), alloc.getFd(2));
  // Later single allocations continue the numbering.
  EXPECT_EQ(alloc.allocateChunk(10), 3u);
}

TEST(RpcAllocator, NoAllocationOutlivesItsAllocator) {
  RpcSim rpc;
  {
    RpcAllocator alloc(plan({{1, {{"a", 10}}}, {2, {{"b", 10}}}}), 0);
    ASSERT_TRUE(alloc.initialize());
    ASSERT_TRUE(alloc.allocateBuffers());
    // This block is not part of the plan and takes index 3, after the two planned chunks.
    ASSERT_NE(alloc.allocateChunk(100), 0u);
    EXPECT_EQ(rpc.live(), 3);
    alloc.freeBuffer(3);
    EXPECT_EQ(rpc.live(), 2);

    // A buffer without a descriptor is handed back at once.
    rpc.inject("rpcmem_to_fd", 1);
    FdCapture err(2);
    // The library allocation succeeds and the step after it fails. Without the release on that
    // path the live count below would be 3 instead of 2.
    EXPECT_EQ(alloc.allocateChunk(100), 0u);
    EXPECT_EQ(err.take(),
              "[ERROR] \"Not able to get fd for the fused buffer of size: 100\"\n"
              "[ERROR] \"RpcAllocator: mem allocation failed for the chunk size: 100, fd: -1\"\n");
    EXPECT_EQ(rpc.live(), 2);
  }
  // The two planned chunks were never freed by hand, so the destructor has to return them.
  EXPECT_EQ(rpc.live(), 0);
}

TEST(RpcAllocator, UnknownIndexAndUnloadedLibrary) {
  RpcSim rpc;
  RpcAllocator alloc(nullptr, 0);
  FdCapture err(2);
  // Nothing has been loaded before initialize(), so the request fails with index 0; the same
  // object can still be initialized afterwards.
  EXPECT_EQ(alloc.allocateChunk(10), 0u);
  ASSERT_TRUE(alloc.initialize());
  // Indexes start at 1, so 0, the failure result of allocateChunk, never names a buffer.
  EXPECT_EQ(alloc.getBuffer(uint64_t{0}), nullptr);
  EXPECT_EQ(alloc.getFd(7), -1);
  EXPECT_EQ(alloc.getTotalBufferSize(7), 0u);
  // Freeing an unknown index logs an error and changes nothing.
  alloc.freeBuffer(7);
  EXPECT_EQ(err.take(),
            "[ERROR] \"RpcAllocator not initialized for fused buffer\"\n"
            "[ERROR] \"RpcAllocator: mem allocation failed for the chunk size: 10, fd: -1\"\n"
            "[ERROR] \"RpcAllocator: Invalid alloc Idx: 0\"\n"
            "[ERROR] \"RpcAllocator: Invalid alloc Idx: 7\"\n"
            "[ERROR] \"RpcAllocator: Invalid alloc Idx: 7\"\n"
            "[ERROR] \"RpcAllocator: Invalid alloc Idx: 7\"\n");
}

TEST(ClientAllocator, OneBufferPerTensorAtOffsetZero) {
  ClientAllocator alloc(plan({{1, {{"a", 16}, {"b", 8}}}, {2, {{"c", 4}}}}), false);
  ASSERT_TRUE(alloc.initialize());
  // For heap buffers this value works as a state mark: -1 until allocateBuffers() has succeeded,
  // then 0.
  EXPECT_EQ(alloc.getFd(1), -1);
  ASSERT_TRUE(alloc.allocateBuffers());
  EXPECT_EQ(alloc.getFd(1), 0);
  const auto& info = alloc.getTensorAllocInfo();
  // Two chunks with three tensors give three buffers, where the shared-memory allocator would make
  // two.
  ASSERT_EQ(info.size(), 3u);
  for (const auto& [name, where] : info) {
    SCOPED_TRACE(name);
    // Each tensor owns its buffer: a reader adding the offset stays inside it.
    EXPECT_EQ(where.second, 0u);
    EXPECT_NE(alloc.getBuffer(where.first), nullptr);
  }
  EXPECT_EQ(alloc.getBufferSize(info.at("a").first), 16u);
  // The heap allocator does not round, so the total equals the requested 4 bytes.
  EXPECT_EQ(alloc.getTotalBufferSize(info.at("c").first), 4u);
  // The three tensors took indexes 1 to 3.
  EXPECT_EQ(alloc.allocateChunk(3), 4u);
}

TEST(ClientAllocator, Refusals) {
  ClientAllocator zero(plan({{1, {{"empty", 0}}}}), false);
  FdCapture err(2);
  // A zero-byte tensor fails the whole plan. The word "empty" in the expected message is that
  // tensor's name.
  EXPECT_FALSE(zero.allocateBuffers());
  EXPECT_EQ(zero.allocateChunk(0), 0u);
  EXPECT_EQ(zero.getBuffer(uint64_t{0}), nullptr);
  ClientAllocator none(nullptr, false);
  EXPECT_FALSE(none.allocateBuffers());
  EXPECT_EQ(err.take(),
            "[ERROR] \"ClientAllocator: mem alloc for tensor empty and fd -1.\"\n"
            "[ERROR] \"ClientAllocator: mem alloc for buffer size 0 and fd -1.\"\n"
            "[ERROR] \"ClientAllocator: Invalid alloc Idx: 0\"\n"
            "[ERROR] \"ClientAllocator: Estimator is null\"\n");
  // The failed allocateBuffers() has left the mark at -1.
  EXPECT_EQ(zero.getFd(1), -1);
}

}  // namespace buffer_alloc_test
}  // namespace
