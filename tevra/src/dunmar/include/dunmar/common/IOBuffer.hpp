// The IO buffer manager of a model: the memory behind its graph input and output tensors.
// For a memory type fixed at construction it owns one allocator and one registrar and
// forwards every buffer question to them. The manager is shared: an engine that takes it
// over reads the recorded IO event to know what it must redo.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "QnnInterface.h"
#include "QnnTypes.h"
#include "dunmar/qnn/Estimator.hpp"

namespace dunmar {

class IBufferAlloc;
class IBufferRegs;

// What an engine taking a buffer manager over must redo.
enum IOEVENT : uint8_t {
  IO_NO_EVENT = 0,
  IO_ALLOCATE_EVENT = 1,
  IO_REGISTER_EVENT = 2,
  IO_ALLOCATE_REGISTER_EVENT = 3,
};

// "IO_NO_EVENT" .. "IO_ALLOCATE_REGISTER_EVENT", built when the library is loaded.
extern const std::unordered_map<IOEVENT, std::string> ioEventNames;

class IOBuffer {
 public:
  // Memory types: 2 DSP shared memory and 3 dma-buf (or ION) buffers, each with the QNN
  // function table that registers them; 4 is refused at initialisation; every other value
  // is heap memory.
  static constexpr uint8_t kHeapMemory = 1;
  static constexpr uint8_t kSharedMemory = 2;
  static constexpr uint8_t kDmaMemory = 3;

  explicit IOBuffer(uint8_t memoryType = kHeapMemory, const QNN_INTERFACE_VER_TYPE* qnnInterface = nullptr);
  virtual ~IOBuffer();
  IOBuffer(const IOBuffer&) = delete;
  IOBuffer& operator=(const IOBuffer&) = delete;

  // Stores the context, alignment and size plan, then makes the allocator and registrar.
  bool initialize(Qnn_ContextHandle_t context, uint32_t alignment, std::shared_ptr<Estimator> estimator);
  bool initializeAllocator();
  bool initializeRegistrar();
  // Drops the registrar (which deregisters its tensors); the buffers stay and the event
  // becomes IO_REGISTER_EVENT.
  void resetRegistrar();
  // Binds the manager to the function table and context of the wrapper that takes it over;
  // called before initializeRegistrar, so no registrar keeps a table its wrapper took along.
  void rebind(const QNN_INTERFACE_VER_TYPE* qnnInterface, Qnn_ContextHandle_t context) noexcept {
    m_qnnInterface = qnnInterface;
    m_context = context;
  }

  // Records the event when the manager is initialised; otherwise records nothing.
  bool setEvent(uint8_t event) noexcept {
    if (!m_isInitialized) return false;
    m_event = static_cast<IOEVENT>(event);
    return true;
  }
  IOEVENT getEvent() const noexcept { return m_event; }
  bool isInitialized() const noexcept { return m_isInitialized; }
  uint8_t getMemoryType() const noexcept { return m_memoryType; }
  const std::string& getName() const noexcept { return m_name; }
  uint32_t getAlignment() const noexcept { return m_alignment; }

  // Tensor forms ask the registrar (null, -1 or 0 without one); index forms the allocator.
  void* getBuffer(Qnn_Tensor_t* tensor);
  void* getBuffer(uint64_t index);
  int32_t getFd(Qnn_Tensor_t* tensor);
  int32_t getFd(uint64_t index);
  uint64_t getOffset(Qnn_Tensor_t* tensor);
  uint64_t getOffset(uint64_t) const noexcept { return 0; }
  uint64_t getBufferSize(Qnn_Tensor_t* tensor);
  uint64_t getBufferSize(uint64_t index);
  uint64_t getTotalBufferSize(Qnn_Tensor_t* tensor);
  uint64_t getTotalBufferSize(uint64_t index);

  bool allocateBuffers();
  // The allocator's map of tensor name to (allocation index, offset); null without one.
  TensorAllocInfo* getTensorAllocInfo();
  // One more allocation; 0 on failure.
  uint64_t allocateChunk(uint64_t size);
  // allocateChunk, then the new allocation's descriptor and data (null on failure).
  void* allocateBuffer(uint64_t size, int32_t& fd);

  bool mapFusedBufferOffset(Qnn_Tensor_t* tensor, uint64_t index, uint64_t offset,
                            Qnn_ContextHandle_t context, uint64_t size);
  // Binds the tensor to allocation `index` through the registrar; false without one.
  bool memRegisterTensor(Qnn_Tensor_t* tensor, uint64_t index);
  bool useSameMemory(Qnn_Tensor_t* dst, Qnn_Tensor_t* src);
  bool useExternalMemory(Qnn_Tensor_t* tensor, void* memory);

  bool beforeWriteToBuffer(Qnn_Tensor_t* tensor);
  bool afterWriteToBuffer(Qnn_Tensor_t* tensor);
  bool beforeReadFromBuffer(Qnn_Tensor_t* tensor);
  bool afterReadFromBuffer(Qnn_Tensor_t* tensor);

  virtual void emptyHook() {}

 protected:
  // A manager sharing the other's settings, allocator, registrar and size plan, named after
  // it with "_copy" appended.
  IOBuffer(const IOBuffer& other, const std::string& name);

  std::string m_name;
  bool m_isInitialized = false;
  IOEVENT m_event = IO_ALLOCATE_REGISTER_EVENT;
  uint8_t m_memoryType = kHeapMemory;
  uint32_t m_alignment = 0;
  const QNN_INTERFACE_VER_TYPE* m_qnnInterface = nullptr;
  Qnn_ContextHandle_t m_context = nullptr;
  std::shared_ptr<IBufferAlloc> m_allocator;
  std::shared_ptr<IBufferRegs> m_registrar;
  std::shared_ptr<Estimator> m_estimator;
};

}  // namespace dunmar
