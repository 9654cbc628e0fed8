// Registrars bind QNN tensor descriptors to allocations of their allocator: they write the
// descriptor's memory fields, register the memory with the backend where the memory type
// needs it and keep the tables that make deregistration and freeing happen exactly once.
// ClientRegs: heap memory, a plain pointer and size in the descriptor, nothing registered.
// RpcRegs: DSP shared memory, a QNN memory handle per (fd, offset, context) location.
// DmaRegs: one dma-buf (or ION) buffer per allocation, registered whole, with cache
// maintenance (DMA_BUF_IOCTL_SYNC) in the four CPU-access hooks.
// Tensors are identified by descriptor address; the caller keeps descriptors in place while
// they are bound. No locks. Failures write one standard-error line and answer false, null,
// -1 or 0.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "QnnInterface.h"
#include "QnnTypes.h"
#include "dunmar/qnn/BufferAlloc.hpp"

namespace dunmar {

class IBufferRegs {
 public:
  virtual ~IBufferRegs() = default;
  virtual bool initialize() = 0;
  virtual void* getBuffer(Qnn_Tensor_t* tensor) = 0;
  virtual int32_t getFd(Qnn_Tensor_t* tensor) = 0;
  virtual uint64_t getOffset(Qnn_Tensor_t* tensor) = 0;
  virtual uint64_t getBufferSize(Qnn_Tensor_t* tensor) = 0;
  virtual uint64_t getTotalBufferSize(Qnn_Tensor_t* tensor) = 0;
  virtual bool allocateTensorBuffer(Qnn_Tensor_t* tensor, uint64_t size) = 0;
  virtual bool freeTensorBuffer(Qnn_Tensor_t* tensor) = 0;
  virtual bool useSameMemory(Qnn_Tensor_t* dst, Qnn_Tensor_t* src) = 0;
  virtual bool useExternalMemory(Qnn_Tensor_t* tensor, void* memory) = 0;
  virtual bool mapFusedBufferOffset(Qnn_Tensor_t* tensor, uint64_t index, uint64_t offset,
                                    Qnn_ContextHandle_t context, uint64_t size) = 0;
  virtual bool deregisterFusedBuffer(Qnn_Tensor_t* tensor) = 0;
  virtual bool memRegisterTensor(Qnn_Tensor_t* tensor, uint64_t index) = 0;
  virtual bool memDeregisterTensor(Qnn_Tensor_t* tensor) = 0;
  virtual bool bindTensorToAllocation(Qnn_Tensor_t* tensor, uint64_t index, uint64_t size) = 0;
  // Cache maintenance around CPU access; nothing to do for heap and DSP shared memory.
  virtual bool beforeWriteToBuffer(Qnn_Tensor_t*) { return false; }
  virtual bool afterWriteToBuffer(Qnn_Tensor_t*) { return false; }
  virtual bool beforeReadFromBuffer(Qnn_Tensor_t*) { return false; }
  virtual bool afterReadFromBuffer(Qnn_Tensor_t*) { return false; }

 protected:
  IBufferRegs() = default;
};

class ClientRegs final : public IBufferRegs {
 public:
  explicit ClientRegs(std::shared_ptr<ClientAllocator> allocator);
  ~ClientRegs() override;
  ClientRegs(const ClientRegs&) = delete;
  ClientRegs& operator=(const ClientRegs&) = delete;

  bool initialize() override;
  void* getBuffer(Qnn_Tensor_t* tensor) override;
  int32_t getFd(Qnn_Tensor_t* tensor) override;
  uint64_t getOffset(Qnn_Tensor_t*) override { return 0; }
  uint64_t getBufferSize(Qnn_Tensor_t* tensor) override;
  uint64_t getTotalBufferSize(Qnn_Tensor_t* tensor) override { return getBufferSize(tensor); }
  bool allocateTensorBuffer(Qnn_Tensor_t* tensor, uint64_t size) override;
  bool freeTensorBuffer(Qnn_Tensor_t* tensor) override;
  bool useSameMemory(Qnn_Tensor_t* dst, Qnn_Tensor_t* src) override;
  bool useExternalMemory(Qnn_Tensor_t* tensor, void* memory) override;
  bool mapFusedBufferOffset(Qnn_Tensor_t* tensor, uint64_t index, uint64_t offset,
                            Qnn_ContextHandle_t context, uint64_t size) override;
  bool deregisterFusedBuffer(Qnn_Tensor_t*) override { return false; }
  bool memRegisterTensor(Qnn_Tensor_t* tensor, uint64_t index) override;
  bool memDeregisterTensor(Qnn_Tensor_t* tensor) override;
  bool bindTensorToAllocation(Qnn_Tensor_t* tensor, uint64_t index, uint64_t size) override;

 private:
  bool bind(Qnn_Tensor_t* tensor, uint64_t index);

  std::shared_ptr<ClientAllocator> m_allocator;
  std::unordered_map<Qnn_Tensor_t*, uint64_t> m_registered;
  std::unordered_map<uint64_t, std::unordered_set<Qnn_Tensor_t*>> m_tensorsOf;
  std::unordered_set<Qnn_Tensor_t*> m_callerMemory;
};

// One registration of a location inside a shared allocation.
struct RpcBufferData {
  int32_t fd = -1;
  void* data = nullptr;        // the allocation's data plus the offset
  uint64_t size = 0;           // the tensor's bytes
  uint64_t totalBufSize = 0;   // the allocation's requested size
  uint64_t offset = 0;         // bytes from the allocation's start
  uint64_t allocIdx = 0;
  // Bookkeeping of the registrar: the descriptor that made the registration, the context it
  // was made for, whether it is the location table's entry, and the descriptors that took
  // its handle from the location table.
  Qnn_Tensor_t* owner = nullptr;
  Qnn_ContextHandle_t context = nullptr;
  bool located = false;
  std::unordered_set<Qnn_Tensor_t*> aliases;
};

class RpcRegs final : public IBufferRegs {
 public:
  RpcRegs(Qnn_ContextHandle_t context, const QNN_INTERFACE_VER_TYPE* qnnInterface,
          std::shared_ptr<RpcAllocator> allocator);
  ~RpcRegs() override;
  RpcRegs(const RpcRegs&) = delete;
  RpcRegs& operator=(const RpcRegs&) = delete;

  bool initialize() override;
  void* getBuffer(Qnn_Tensor_t* tensor) override;
  int32_t getFd(Qnn_Tensor_t* tensor) override;
  uint64_t getOffset(Qnn_Tensor_t* tensor) override;
  uint64_t getBufferSize(Qnn_Tensor_t* tensor) override;
  uint64_t getTotalBufferSize(Qnn_Tensor_t* tensor) override;
  bool allocateTensorBuffer(Qnn_Tensor_t* tensor, uint64_t size) override;
  bool freeTensorBuffer(Qnn_Tensor_t* tensor) override;
  bool useSameMemory(Qnn_Tensor_t* dst, Qnn_Tensor_t* src) override;
  bool useExternalMemory(Qnn_Tensor_t* tensor, void* memory) override;
  bool mapFusedBufferOffset(Qnn_Tensor_t* tensor, uint64_t index, uint64_t offset,
                            Qnn_ContextHandle_t context, uint64_t size) override;
  bool deregisterFusedBuffer(Qnn_Tensor_t* tensor) override;
  bool memRegisterTensor(Qnn_Tensor_t* tensor, uint64_t index) override;
  bool memDeregisterTensor(Qnn_Tensor_t* tensor) override;
  bool bindTensorToAllocation(Qnn_Tensor_t* tensor, uint64_t index, uint64_t size) override;

  uint64_t getAllocIdx(Qnn_Tensor_t* tensor);

 private:
  using Location = std::tuple<int32_t, uint64_t, Qnn_ContextHandle_t>;

  bool registerSharedBuffer(Qnn_Tensor_t* tensor, RpcBufferData* record, Qnn_ContextHandle_t context);
  // The record a descriptor reaches through its memory handle, or null.
  RpcBufferData* recordOf(const Qnn_Tensor_t* tensor) const;
  // The handle this registrar gave the descriptor (as owner or alias), or null.
  Qnn_MemHandle_t handleOf(Qnn_Tensor_t* tensor) const;
  void detachAlias(Qnn_Tensor_t* tensor);
  void leaveAllocation(Qnn_Tensor_t* tensor, uint64_t index);
  void adopt(Qnn_Tensor_t* tensor, Qnn_MemHandle_t handle, std::unique_ptr<RpcBufferData> record);

  const QNN_INTERFACE_VER_TYPE* m_qnnInterface = nullptr;
  Qnn_ContextHandle_t m_context = nullptr;
  std::shared_ptr<RpcAllocator> m_allocator;
  std::unordered_map<Qnn_Tensor_t*, uint64_t> m_registered;
  std::unordered_map<Qnn_MemHandle_t, std::unique_ptr<RpcBufferData>> m_bufferData;
  std::unordered_map<uint64_t, std::unordered_set<Qnn_Tensor_t*>> m_tensorsOf;
  std::map<Location, Qnn_Tensor_t*> m_locations;
  // Descriptor to the handle it owns, and descriptor to the handle it shares.
  std::unordered_map<Qnn_Tensor_t*, Qnn_MemHandle_t> m_owned;
  std::unordered_map<Qnn_Tensor_t*, Qnn_MemHandle_t> m_aliases;
};

// The part of a registrar common to the zero-copy family: which tensor is bound to which
// allocation and which tensors share one. Descriptors carry a backend memory handle; the
// handle of an allocation is deregistered when its last tensor leaves.
class BaseBufferRegs : public IBufferRegs {
 public:
  ~BaseBufferRegs() override;
  BaseBufferRegs(const BaseBufferRegs&) = delete;
  BaseBufferRegs& operator=(const BaseBufferRegs&) = delete;

  bool initialize() override { return m_allocator && m_allocator->initialize(); }
  void* getBuffer(Qnn_Tensor_t* tensor) override;
  uint64_t getOffset(Qnn_Tensor_t* tensor) override;
  uint64_t getBufferSize(Qnn_Tensor_t* tensor) override;
  uint64_t getTotalBufferSize(Qnn_Tensor_t* tensor) override;
  bool allocateTensorBuffer(Qnn_Tensor_t* tensor, uint64_t size) override;
  bool freeTensorBuffer(Qnn_Tensor_t* tensor) override;
  bool useSameMemory(Qnn_Tensor_t* dst, Qnn_Tensor_t* src) override;
  bool useExternalMemory(Qnn_Tensor_t* tensor, void* memory) override;
  bool mapFusedBufferOffset(Qnn_Tensor_t* tensor, uint64_t index, uint64_t offset,
                            Qnn_ContextHandle_t context, uint64_t size) override;
  bool deregisterFusedBuffer(Qnn_Tensor_t* tensor) override;
  bool memDeregisterTensor(Qnn_Tensor_t* tensor) override;
  bool bindTensorToAllocation(Qnn_Tensor_t* tensor, uint64_t index, uint64_t size) override;

 protected:
  BaseBufferRegs(Qnn_ContextHandle_t context, const QNN_INTERFACE_VER_TYPE* qnnInterface,
                 std::shared_ptr<IBufferAlloc> allocator);
  // Deregisters every tensor still registered; derived destructors call it while their
  // overrides are still in place.
  void deregisterAll();
  // The allocation index of a registered tensor, or null.
  const uint64_t* indexOf(Qnn_Tensor_t* tensor) const;

  const QNN_INTERFACE_VER_TYPE* m_qnnInterface = nullptr;
  Qnn_ContextHandle_t m_context = nullptr;
  std::shared_ptr<IBufferAlloc> m_allocator;
  std::unordered_map<Qnn_Tensor_t*, uint64_t> m_registered;
  std::unordered_map<uint64_t, std::unordered_set<Qnn_Tensor_t*>> m_tensorsOf;
};

class DmaRegs final : public BaseBufferRegs {
 public:
  DmaRegs(Qnn_ContextHandle_t context, const QNN_INTERFACE_VER_TYPE* qnnInterface,
          std::shared_ptr<DmaAllocator> allocator);
  ~DmaRegs() override;

  int32_t getFd(Qnn_Tensor_t* tensor) override;
  bool memRegisterTensor(Qnn_Tensor_t* tensor, uint64_t index) override;
  // In ION mode no cache maintenance is needed: each answers true at once.
  bool beforeWriteToBuffer(Qnn_Tensor_t* tensor) override;
  bool afterWriteToBuffer(Qnn_Tensor_t* tensor) override;
  bool beforeReadFromBuffer(Qnn_Tensor_t* tensor) override;
  bool afterReadFromBuffer(Qnn_Tensor_t* tensor) override;

 private:
  enum class Sync { Done, NullTensor, NotFound, Failed };
  // DMA_BUF_IOCTL_SYNC with `flags` on the tensor's buffer (nothing in ION mode); `rc` the
  // call's result.
  Sync sync(uint64_t flags, Qnn_Tensor_t* tensor, int& rc);

  std::shared_ptr<DmaAllocator> m_dmaAllocator;
};

}  // namespace dunmar
