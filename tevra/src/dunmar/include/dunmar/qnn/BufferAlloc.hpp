// Allocators of the memory behind graph IO tensors. An allocator hands out allocations named
// by an index (counting from 1; 0 names none) and, from the IO size plan, allocates every IO
// buffer at once, recording where each tensor lives. ClientAllocator uses the heap,
// RpcAllocator the DSP shared memory of libcdsprpc.so, DmaAllocator one dma-buf (or ION)
// buffer per tensor for zero-copy access. No locks: one allocator is driven by
// the thread that drives its IO buffer manager. Failures write one standard-error line and
// answer false, null, -1 or 0.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "DmaMem.h"
#include "RpcMem.h"
#include "dunmar/qnn/Estimator.hpp"

namespace dunmar {

// One allocation: its descriptor (-1 for none), data, requested size and size after rounding
// to the allocator's alignment. The record does not free its memory; the allocator does.
struct BufferAllocation {
  int32_t fd = -1;
  void* data = nullptr;
  uint64_t size = 0;
  uint64_t totalSize = 0;
};

class IBufferAlloc {
 public:
  virtual ~IBufferAlloc() = default;
  virtual bool initialize() = 0;
  // A buffer not entered in the allocation map; its memory is the caller's.
  virtual std::unique_ptr<BufferAllocation> allocateFusedBuffer(uint64_t size, int32_t& fd) = 0;
  virtual bool allocateBuffers() = 0;
  virtual TensorAllocInfo& getTensorAllocInfo() = 0;
  virtual uint64_t allocateChunk(uint64_t size) = 0;
  virtual void freeBuffer(uint64_t index) = 0;
  virtual void* getBuffer(uint64_t index) = 0;
  virtual int32_t getFd(uint64_t index) = 0;
  virtual uint64_t getBufferSize(uint64_t index) = 0;
  virtual uint64_t getTotalBufferSize(uint64_t index) = 0;

 protected:
  IBufferAlloc() = default;
};

class ClientAllocator final : public IBufferAlloc {
 public:
  // `fused`: one buffer per chunk instead of one per tensor.
  ClientAllocator(std::shared_ptr<Estimator> estimator, bool fused);
  ~ClientAllocator() override;
  ClientAllocator(const ClientAllocator&) = delete;
  ClientAllocator& operator=(const ClientAllocator&) = delete;

  bool initialize() override { return true; }
  std::unique_ptr<BufferAllocation> allocateFusedBuffer(uint64_t size, int32_t& fd) override;
  bool allocateBuffers() override;
  TensorAllocInfo& getTensorAllocInfo() override { return m_tensorAllocInfo; }
  uint64_t allocateChunk(uint64_t size) override;
  void freeBuffer(uint64_t index) override;
  void* getBuffer(uint64_t index) override;
  // The allocator's descriptor value for any index: -1 until allocateBuffers succeeded, then
  // 0 (heap memory has no descriptor).
  int32_t getFd(uint64_t index) override;
  uint64_t getBufferSize(uint64_t index) override;
  uint64_t getTotalBufferSize(uint64_t index) override;

 private:
  const BufferAllocation* find(uint64_t index) const;

  uint64_t m_lastIndex = 0;
  std::shared_ptr<Estimator> m_estimator;
  std::unordered_map<uint64_t, std::unique_ptr<BufferAllocation>> m_allocations;
  TensorAllocInfo m_tensorAllocInfo;
  int32_t m_fd = -1;
  bool m_fused = false;
};

class RpcAllocator final : public IBufferAlloc {
 public:
  // Every allocation is rounded up to a multiple of `alignment` (0: no rounding).
  RpcAllocator(std::shared_ptr<Estimator> estimator, uint32_t alignment);
  ~RpcAllocator() override;
  RpcAllocator(const RpcAllocator&) = delete;
  RpcAllocator& operator=(const RpcAllocator&) = delete;

  // Opens libcdsprpc.so and resolves its three functions.
  bool initialize() override;
  std::unique_ptr<BufferAllocation> allocateFusedBuffer(uint64_t size, int32_t& fd) override;
  bool allocateBuffers() override;
  TensorAllocInfo& getTensorAllocInfo() override { return m_tensorAllocInfo; }
  uint64_t allocateChunk(uint64_t size) override;
  void freeBuffer(uint64_t index) override;
  void* getBuffer(uint64_t index) override;
  int32_t getFd(uint64_t index) override;
  // The requested size.
  uint64_t getBufferSize(uint64_t index) override;
  // The size after rounding.
  uint64_t getTotalBufferSize(uint64_t index) override;

  uint32_t getAlignment() const noexcept { return m_alignment; }

 private:
  const BufferAllocation* find(uint64_t index) const;

  void* m_library = nullptr;
  RpcMemAllocFn_t m_alloc = nullptr;
  RpcMemFreeFn_t m_free = nullptr;
  RpcMemToFdFn_t m_toFd = nullptr;
  uint32_t m_alignment = 0;
  std::shared_ptr<Estimator> m_estimator;
  uint64_t m_lastIndex = 0;
  TensorAllocInfo m_tensorAllocInfo;
  std::unordered_map<uint64_t, std::unique_ptr<BufferAllocation>> m_allocations;
};

// The part of an allocator common to the zero-copy family: the size plan, the last index
// handed out and the tensor map.
class BaseAllocator : public IBufferAlloc {
 public:
  TensorAllocInfo& getTensorAllocInfo() override { return m_tensorAllocInfo; }
  uint64_t getTotalBufferSize(uint64_t index) override { return getBufferSize(index); }

 protected:
  explicit BaseAllocator(std::shared_ptr<Estimator> estimator) : m_estimator(std::move(estimator)) {}

  std::shared_ptr<Estimator> m_estimator;
  uint64_t m_lastIndex = 0;
  TensorAllocInfo m_tensorAllocInfo;
};

// One dma-buf (or ION) buffer, mapped shared for its whole size. The allocator unmaps it
// and closes its descriptors.
struct DmaAllocation {
  void* heapAllocator = nullptr;  // null in ION mode
  int32_t ionClient = -1;         // -1 in heap mode
  int32_t fd = -1;
  void* data = nullptr;
  uint64_t size = 0;
};

// Buffers from the dma-buf heap "system" when "/dev/dma_heap" exists, else from ION when
// "/dev/ion" exists; without either, initialize fails ("Zero Copy Memory Not Supported").
// Sizes are not rounded; every tensor of the plan gets a buffer of its own.
class DmaAllocator final : public BaseAllocator {
 public:
  explicit DmaAllocator(std::shared_ptr<Estimator> estimator);
  ~DmaAllocator() override;
  DmaAllocator(const DmaAllocator&) = delete;
  DmaAllocator& operator=(const DmaAllocator&) = delete;

  bool initialize() override;
  // A buffer outside the allocation map; the allocator still owns it and releases it when
  // destroyed (the returned record only describes it).
  std::unique_ptr<BufferAllocation> allocateFusedBuffer(uint64_t size, int32_t& fd) override;
  bool allocateBuffers() override;
  uint64_t allocateChunk(uint64_t size) override;
  void freeBuffer(uint64_t index) override;
  void* getBuffer(uint64_t index) override;
  int32_t getFd(uint64_t index) override;
  uint64_t getBufferSize(uint64_t index) override;

  bool isIonMode() const noexcept { return m_ionMode; }

 private:
  std::unique_ptr<DmaAllocation> makeBuffer(uint64_t size);
  void release(DmaAllocation& allocation);
  const DmaAllocation* find(uint64_t index) const;

  bool m_ionMode = false;
  void* m_heapLibrary = nullptr;
  CreateDmabufHeapBufferAllocatorFn_t m_createAllocator = nullptr;
  DmabufHeapAllocFn_t m_heapAlloc = nullptr;
  FreeDmabufHeapBufferAllocatorFn_t m_freeAllocator = nullptr;
  void* m_ionLibrary = nullptr;
  IonOpenFn_t m_ionOpen = nullptr;
  IonAllocFdFn_t m_ionAllocFd = nullptr;
  IonCloseFn_t m_ionClose = nullptr;
  std::unordered_map<uint64_t, std::unique_ptr<DmaAllocation>> m_allocations;
  std::vector<std::unique_ptr<DmaAllocation>> m_unlisted;
};

}  // namespace dunmar
