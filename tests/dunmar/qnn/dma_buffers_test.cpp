// The zero-copy buffers over the dma-buf heap and ION stand-ins: the device probe, where each
// buffer comes from and how it is mapped, whole-buffer registration with the backend, the
// cache maintenance of the four CPU-access hooks, the registrar's sharing and release, and
// that no buffer outlives its allocator.
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BufferSim.hpp"
#include "QnnBuilders.hpp"
#include "dunmar/common/IOBuffer.hpp"
#include "dunmar/qnn/BufferAlloc.hpp"
#include "dunmar/qnn/BufferRegs.hpp"
#include "support/Capture.hpp"

namespace {
namespace dma_buffers_test {

using dunmar::DmaAllocator;
using dunmar::DmaRegs;
using dunmar::Estimator;
using tevra::test::DmaDevice;
using tevra::test::DmaLibSim;
using tevra::test::FdCapture;
using tevra::test::handleText;
using tevra::test::named;
using tevra::test::QnnBuilder;
using tevra::test::QnnSim;
using tevra::test::QnnStack;
using tevra::test::records;

// Each entry is a mask with its (name, size) tensors. The chunk grouping has no effect on these
// buffers, since each tensor gets its own.
std::shared_ptr<Estimator> plan(Estimator::Chunks chunks) { return std::make_shared<Estimator>(std::move(chunks)); }

// The stand-ins behind one zero-copy registrar on the HTP stand-in's first context.
struct Fixture {
  // The device nodes are put in place first, before an allocator can probe for them; the tests
  // create their allocators from a finished fixture.
  explicit Fixture(DmaDevice::Nodes nodes) : device(nodes) {}
  DmaDevice device;
  QnnSim sim;
  // Both libraries are present whichever nodes a test asks for, so the nodes alone decide which
  // one is used.
  DmaLibSim heap{"libdmabufheap.so", "TvSimDmaHeap"};
  DmaLibSim ion{"libion.so", "TvSimIon"};
  QnnStack stack{1};
  QnnBuilder build;

  // Without a plan the allocator still serves single requests such as allocateChunk();
  // allocateBuffers() needs one.
  std::shared_ptr<DmaAllocator> allocator(std::shared_ptr<Estimator> p = nullptr) {
    auto a = std::make_shared<DmaAllocator>(std::move(p));
    EXPECT_TRUE(a->initialize());
    return a;
  }
  // The registrar shares ownership of the allocator, so buffers can live on after the registrar if
  // the test keeps its own pointer.
  std::unique_ptr<DmaRegs> regs(std::shared_ptr<DmaAllocator> a) {
    auto r = std::make_unique<DmaRegs>(stack.context(0), stack.table(), std::move(a));
    EXPECT_TRUE(r->initialize());
    return r;
  }
  // An 8-byte tensor (4 × u16).
  Qnn_Tensor_t tensor(const std::string& name) { return build.tensor(named(name)); }
};

TEST(DmaAllocator, DeviceNodesChooseTheLibrary) {
  // The expected result of initialize(), the expected mode, and the exact text logged, which is
  // empty on success.
  struct Case {
    DmaDevice::Nodes nodes;
    bool ok;
    bool ion;
    const char* line;
  };
  // The heap wins when both nodes exist; without either there is no zero-copy memory.
  const Case cases[] = {{DmaDevice::Heap, true, false, ""},
                        {DmaDevice::Both, true, false, ""},
                        {DmaDevice::Ion, true, true, ""},
                        {DmaDevice::None, false, false, "[ERROR] \"Zero Copy Memory Not Supported\"\n"}};
  // The stand-ins loaded from the build's directory first, as in the fixture: a sanitizer's
  // dlopen interceptor searches without the test program's run path.
  DmaLibSim heap{"libdmabufheap.so", "TvSimDmaHeap"};
  DmaLibSim ion{"libion.so", "TvSimIon"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodes);
    // Created before the allocator so that the probe in initialize() sees this case's nodes.
    DmaDevice device(c.nodes);
    DmaAllocator alloc(nullptr);
    FdCapture err(2);
    EXPECT_EQ(alloc.initialize(), c.ok);
    EXPECT_EQ(err.take(), c.line);
    // With no node the mode stays false, so false alone does not mean that the heap library is in
    // use.
    EXPECT_EQ(alloc.isIonMode(), c.ion);
  }
  // Before initialisation there is nothing to allocate from.
  DmaDevice device(DmaDevice::Heap);
  DmaAllocator alloc(nullptr);
  FdCapture err(2);
  // Index 0 marks the failure. The inner step logs the cause and the caller adds the size, hence
  // two lines.
  EXPECT_EQ(alloc.allocateChunk(16), 0u);
  EXPECT_EQ(err.take(),
            "[ERROR] \"DmaAllocator not initialized\"\n"
            "[ERROR] \"DmaAllocator: mem alloc failed for buffer of size 16 and fd -1.\"\n");
}

TEST(DmaAllocator, EveryTensorGetsASharedMappingOfItsOwn) {
  for (DmaDevice::Nodes nodes : {DmaDevice::Heap, DmaDevice::Ion}) {
    SCOPED_TRACE(nodes);
    Fixture f(nodes);
    // The library that should receive the calls; its log and live count are checked below.
    DmaLibSim& lib = nodes == DmaDevice::Heap ? f.heap : f.ion;
    {
      // Two chunks with three tensors must give three buffers, where the RPC allocator would make
      // one block per chunk.
      auto alloc = f.allocator(plan({{1, {{"a", 24}, {"b", 40}}}, {2, {{"c", 4096}}}}));
      ASSERT_TRUE(alloc->allocateBuffers());
      const auto& info = alloc->getTensorAllocInfo();
      ASSERT_EQ(info.size(), 3u);
      const std::pair<const char*, uint64_t> sizes[] = {{"a", 24}, {"b", 40}, {"c", 4096}};
      for (const auto& [name, size] : sizes) {
        SCOPED_TRACE(name);
        const auto [index, offset] = info.at(name);
        // The offset is zero even for "b", the second tensor of its chunk, because it does not
        // share a block with "a".
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(alloc->getBufferSize(index), size);
        // Both sizes are the tensor's own, even for 24 bytes, which is less than a page.
        EXPECT_EQ(alloc->getTotalBufferSize(index), size);
        // Shared: the bytes written through the allocator's mapping are those of the fd.
        auto* data = static_cast<uint8_t*>(alloc->getBuffer(index));
        ASSERT_NE(data, nullptr);
        std::memset(data, 0x5A, size);
        // A second mapping of the same descriptor must show the 0x5A bytes written through the
        // first. Had the allocator mapped it privately, those writes would have stayed in its own
        // copy.
        void* again = mmap(nullptr, size, PROT_READ, MAP_SHARED, alloc->getFd(index), 0);
        ASSERT_NE(again, MAP_FAILED);
        EXPECT_EQ(std::memcmp(again, data, size), 0);
        munmap(again, size);
      }
      EXPECT_EQ(lib.live(), 3);
      // Picks out the allocation calls, whose entry name depends on the library, to show one call
      // per tensor and its arguments.
      std::vector<nlohmann::json> allocs;
      for (const auto& r : lib.callLog())
        if (r["entry"] == (nodes == DmaDevice::Heap ? "DmabufHeapAlloc" : "ion_alloc_fd")) allocs.push_back(r);
      ASSERT_EQ(allocs.size(), 3u);
      for (const auto& r : allocs) {
        // The two libraries take different arguments: a heap name with alignment 0 for one, a heap
        // mask with alignment 4096 for the other.
        if (nodes == DmaDevice::Heap) {
          EXPECT_EQ(r["heap"], "system");
          EXPECT_EQ(r["flags"], 0);
          EXPECT_EQ(r["align"], 0);
        } else {
          EXPECT_EQ(r["align"], 4096);
          EXPECT_EQ(r["heapMask"], 0x2000000);
          EXPECT_EQ(r["flags"], 0);
        }
      }
      // Starts at -1 so that the check below proves the call has written a descriptor.
      int32_t fd = -1;
      // This buffer comes back as a pointer and a descriptor, without an index, and the test never
      // frees it. The live count of 0 after the scope shows that the allocator tracks it as well.
      auto unlisted = alloc->allocateFusedBuffer(100, fd);
      ASSERT_NE(unlisted, nullptr);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(lib.live(), 4);
      // Brings the count from four to three. The tensor's entry in the info map remains, so the
      // lookup below still finds an index, but that index no longer leads to a buffer.
      alloc->freeBuffer(info.at("a").first);
      EXPECT_EQ(lib.live(), 3);
      FdCapture err(2);
      EXPECT_EQ(alloc->getBuffer(info.at("a").first), nullptr);
      EXPECT_EQ(err.take(), "[ERROR] \"DmaAllocator: Invalid alloc Idx: " +
                                std::to_string(info.at("a").first) + "\"\n");
    }
    // No buffer, heap-allocator object or ION client outlives the allocator.
    EXPECT_EQ(lib.live(), 0);
    // Both counts are checked for both devices; the library that was not chosen should never have
    // made anything.
    EXPECT_EQ(f.heap.live("Allocators"), 0);
    EXPECT_EQ(f.ion.live("Clients"), 0);
  }
}

TEST(DmaAllocator, LibraryFailuresReleaseWhatWasMade) {
  struct Case {
    DmaDevice::Nodes nodes;
    const char* entry;
    // For the two allocation calls the code comes back negated in the message, 12 as -12; for the
    // create and open calls it makes them return null.
    uint64_t code;
    std::string lines;
  };
  const Case cases[] = {
      {DmaDevice::Heap, "CreateDmabufHeapBufferAllocator", 1,
       "[ERROR] \"DmaAllocator: nullptr returned for CreateDmabufHeapBufferAllocator().\"\n"},
      {DmaDevice::Heap, "DmabufHeapAlloc", 12, "[ERROR] \"DmaBufAlloc returned a invalid file descriptor = -12\"\n"},
      {DmaDevice::Ion, "ion_open", 1, "[ERROR] \"DmaAllocator: nullptr returned for ion_open().\"\n"},
      {DmaDevice::Ion, "ion_alloc_fd", 5, "[ERROR] \"DmaBufAlloc returned a invalid file descriptor = -5\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Fixture f(c.nodes);
    // The allocator is initialized before the failure is injected, and the create and open cases
    // still fail. Those calls are therefore made while allocating, not in initialize().
    auto alloc = f.allocator(plan({{1, {{"t", 64}}}}));
    (c.nodes == DmaDevice::Heap ? f.heap : f.ion).inject(c.entry, c.code);
    FdCapture err(2);
    EXPECT_FALSE(alloc->allocateBuffers());
    // Each case ends with the same closing line, which names the tensor and the unset descriptor;
    // the line before it gives the cause.
    EXPECT_EQ(err.take(), c.lines + "[ERROR] \"DmaAllocator: mem alloc failed for tensor t and fd -1.\"\n");
    // The allocator is still alive at this point. In the two allocation cases its library object
    // had already been made, so zero means the failure path released it without waiting for the
    // destructor.
    EXPECT_EQ(f.heap.live("Allocators"), 0);
    EXPECT_EQ(f.ion.live("Clients"), 0);
    EXPECT_EQ(f.heap.live() + f.ion.live(), 0);
  }
}

TEST(DmaRegs, WholeBufferRegistrationAndSharing) {
  Fixture f(DmaDevice::Heap);
  auto alloc = f.allocator();
  // Held by the test's own pointer and shared with the registrar, so that each side's cleanup can
  // be checked separately.
  const uint64_t index = alloc->allocateChunk(8);
  ASSERT_EQ(index, 1u);
  {
    // The descriptors outlive the registry, whose destructor deregisters them.
    Qnn_Tensor_t in = f.tensor("in"), out = f.tensor("out"), own = f.tensor("own");
    auto regs = f.regs(alloc);
    // Binding registers the buffer at once, in the registrar's own context; no mapping call is
    // needed.
    ASSERT_TRUE(regs->bindTensorToAllocation(&in, index, 8));
    const auto calls = records(f.sim, "memRegister");
    ASSERT_EQ(calls.size(), 1u);
    const auto& d = calls[0]["descriptors"][0];
    // This descriptor carries the file descriptor and the mapped address, where the RPC registrar
    // passes a custom one with an offset.
    EXPECT_EQ(d["memType"], QNN_MEM_TYPE_DMA_BUF);
    EXPECT_EQ(d["fd"], alloc->getFd(index));
    EXPECT_EQ(d["address"], handleText(alloc->getBuffer(index)));
    EXPECT_EQ(in.v1.memType, QNN_TENSORMEMTYPE_MEMHANDLE);
    EXPECT_NE(in.v1.memHandle, nullptr);
    EXPECT_EQ(regs->getBuffer(&in), alloc->getBuffer(index));
    EXPECT_EQ(regs->getFd(&in), alloc->getFd(index));
    EXPECT_EQ(regs->getBufferSize(&in), 8u);
    EXPECT_EQ(regs->getOffset(&in), 0u);

    // A tensor of its own, which then takes another's memory: its own buffer goes.
    ASSERT_TRUE(regs->allocateTensorBuffer(&own, 8));
    // One buffer from the test and one for own, each with its registration.
    EXPECT_EQ(f.heap.live(), 2);
    EXPECT_EQ(f.sim.live("memHandle"), 2);
    // own gives up its buffer and its registration, which takes both counts from 2 to 1.
    ASSERT_TRUE(regs->useSameMemory(&own, &in));
    // out had neither a buffer nor a registration before. Here that is accepted, while the RPC
    // registrar refuses such a destination.
    ASSERT_TRUE(regs->useSameMemory(&out, &in));
    EXPECT_EQ(f.heap.live(), 1);
    EXPECT_EQ(f.sim.live("memHandle"), 1);
    EXPECT_EQ(out.v1.memHandle, in.v1.memHandle);
    EXPECT_EQ(regs->getBuffer(&out), alloc->getBuffer(index));

    FdCapture err(2);
    // None of these five refusals may disturb the binding of in, which the releases below still
    // rely on.
    EXPECT_FALSE(regs->bindTensorToAllocation(&in, index, 8));
    EXPECT_FALSE(regs->allocateTensorBuffer(&in, 8));
    // Refused even though the address is the tensor's present buffer; the pointer makes no
    // difference.
    EXPECT_FALSE(regs->useExternalMemory(&in, alloc->getBuffer(index)));
    EXPECT_FALSE(regs->mapFusedBufferOffset(&in, index, 0, f.stack.context(0), 8));
    EXPECT_FALSE(regs->memRegisterTensor(&in, ~uint64_t{0}));
    // The fourth line ends in a backslash and the letter n as two characters inside the quotes,
    // followed by the real line break.
    EXPECT_EQ(err.take(),
              "[ERROR] \"BaseBufferRegs: Tensor already registered\"\n"
              "[ERROR] \"BaseBufferRegs: Tensor already allocated\"\n"
              "[WARN]  \"External Memory not supported!!\"\n"
              "[WARN]  \"Fused Buffers not supported\\n\"\n"
              "[ERROR] \"DmaRegs: Received invalid allocation Id.\"\n");

    // The shared handle stays registered until its last tensor leaves; then the buffer goes.
    ASSERT_TRUE(regs->freeTensorBuffer(&in));
    // in made the registration, yet leaving unbinds just that tensor. The RPC registrar differs:
    // there the handle goes when its owner moves.
    EXPECT_EQ(in.v1.memHandle, nullptr);
    ASSERT_TRUE(regs->freeTensorBuffer(&own));
    // out is the one user left, and it keeps both the handle and the buffer alive.
    EXPECT_EQ(f.sim.live("memHandle"), 1);
    EXPECT_EQ(f.heap.live(), 1);
    ASSERT_TRUE(regs->freeTensorBuffer(&out));
    EXPECT_EQ(f.sim.live("memHandle"), 0);
    EXPECT_EQ(f.heap.live(), 0);
    FdCapture again(2);
    // A second release finds no entry for the tensor and is refused, so nothing is freed twice.
    EXPECT_FALSE(regs->freeTensorBuffer(&out));
    EXPECT_EQ(again.take(), "[ERROR] \"Tensor is not registered with the backend.\"\n");

    // A refused registration frees an allocation no tensor uses.
    const uint64_t spare = alloc->allocateChunk(8);
    f.sim.inject("memRegister", 1);
    FdCapture refused(2);
    // in was released above, so it is free to be bound again and the call gets as far as the
    // backend.
    EXPECT_FALSE(regs->bindTensorToAllocation(&in, spare, 8));
    EXPECT_EQ(refused.take(),
              "[ERROR] \"DmaRegs: Failure to register ion memory with the backend\"\n"
              "[ERROR] \"BaseBufferRegs: Tensor in registration failed with the backend\"\n");
    // Switches the injected failure off, or the allocation below would fail as well.
    f.sim.inject("memRegister", 0);
    // The test never frees the spare buffer itself. The refused binding did, because no other
    // tensor was using it.
    EXPECT_EQ(f.heap.live(), 0);
    // Left bound on purpose, so that the registrar's destructor has a handle to release at the end
    // of this scope.
    ASSERT_TRUE(regs->allocateTensorBuffer(&in, 8));
  }
  // The registrar deregisters what it still holds; the allocator frees the rest.
  EXPECT_EQ(f.sim.live("memHandle"), 0);
  // The registrar is gone, so this drops the last reference to the allocator, and in's buffer goes
  // with it.
  alloc.reset();
  EXPECT_EQ(f.heap.live(), 0);
  EXPECT_EQ(f.heap.live("Allocators"), 0);
}

TEST(DmaRegs, CacheHooksBracketCpuAccess) {
  Fixture f(DmaDevice::Heap);
  auto alloc = f.allocator();
  // stranger is never given to the registrar and serves for the failed lookups below.
  Qnn_Tensor_t t = f.tensor("t"), stranger = f.tensor("x");
  auto regs = f.regs(alloc);
  ASSERT_TRUE(regs->allocateTensorBuffer(&t, 8));
  const int fd = regs->getFd(&t);

  EXPECT_TRUE(regs->beforeWriteToBuffer(&t));
  EXPECT_TRUE(regs->afterWriteToBuffer(&t));
  EXPECT_TRUE(regs->beforeReadFromBuffer(&t));
  EXPECT_TRUE(regs->afterReadFromBuffer(&t));
  // The access kind is 2 for writing and 1 for reading, and closing the access adds 4: 2 + 4 = 6
  // and 1 + 4 = 5. Each pair uses the tensor's own descriptor, and the order is that of the four
  // calls above.
  const std::vector<std::pair<int, uint64_t>> expected = {{fd, 2}, {fd, 6}, {fd, 1}, {fd, 5}};
  // Taking the list also empties it, so the loop below counts from zero.
  EXPECT_EQ(DmaDevice::takeSyncs(), expected);

  using Hook = bool (DmaRegs::*)(Qnn_Tensor_t*);
  struct Case {
    // A pointer to a member function lets one loop run the same three failures on each of the four
    // hooks.
    Hook hook;
    const char* name;
    // The part of the message that differs from hook to hook; the rest is built from the name.
    const char* failure;
  };
  const Case cases[] = {
      {&DmaRegs::beforeWriteToBuffer, "beforeWriteToBuffer", "Error preparing the cache for buffer writes."},
      {&DmaRegs::afterWriteToBuffer, "afterWriteToBuffer", "Error close the cache after buffer writing."},
      {&DmaRegs::beforeReadFromBuffer, "beforeReadFromBuffer", "Error preparing the cache for buffer reading."},
      {&DmaRegs::afterReadFromBuffer, "afterReadFromBuffer", "Error closing the cache after buffer reading."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    FdCapture err(2);
    DmaDevice::failSyncWith(-1);
    // unique_ptr has no ->* operator, so the raw pointer is needed to call through a member
    // pointer.
    EXPECT_FALSE((regs.get()->*c.hook)(&t));
    DmaDevice::failSyncWith(0);
    // A null tensor gives a warning and an unknown one an error, but both make the hook return
    // false.
    EXPECT_FALSE((regs.get()->*c.hook)(nullptr));
    EXPECT_FALSE((regs.get()->*c.hook)(&stranger));
    EXPECT_EQ(err.take(), "[ERROR] \"" + name + ": " + c.failure +
                              "\" \"The DMA_BUF_IOCTL_SYNC operation returned -1\"\n"
                              "[WARN]  \"" + name + ": received a null pointer to a tensor\"\n"
                              "[ERROR] \"" + name + ": Tensor not found with address = " +
                              handleText(&stranger) + "\"\n");
    // The one sync is the call that was made to fail. The null and the unknown tensor were turned
    // away before any sync was issued.
    EXPECT_EQ(DmaDevice::takeSyncs().size(), 1u);
  }
}

TEST(DmaRegs, IonNeedsNoCacheMaintenance) {
  Fixture f(DmaDevice::Ion);
  auto alloc = f.allocator();
  Qnn_Tensor_t t = f.tensor("t");
  auto regs = f.regs(alloc);
  ASSERT_TRUE(regs->allocateTensorBuffer(&t, 8));
  // With syncs set to fail, a hook that issued one would return false instead of true.
  DmaDevice::failSyncWith(-1);
  // The cast gives both list elements the same type, which the loop needs to deduce it. Null
  // succeeds here, unlike in heap mode, so the ION check comes before the look at the tensor.
  for (Qnn_Tensor_t* p : {&t, static_cast<Qnn_Tensor_t*>(nullptr)}) {
    EXPECT_TRUE(regs->beforeWriteToBuffer(p));
    EXPECT_TRUE(regs->afterWriteToBuffer(p));
    EXPECT_TRUE(regs->beforeReadFromBuffer(p));
    EXPECT_TRUE(regs->afterReadFromBuffer(p));
  }
  EXPECT_TRUE(DmaDevice::takeSyncs().empty());
}

TEST(DmaIOBuffer, MemoryTypeThreeIsZeroCopy) {
  {
    DmaDevice device(DmaDevice::None);
    // The null backend table is not reached, because initialization stops at the allocator.
    dunmar::IOBuffer io(dunmar::IOBuffer::kDmaMemory, nullptr);
    FdCapture err(2);
    EXPECT_FALSE(io.initialize(nullptr, 0, plan({})));
    // The allocator is what cannot start: the manager says so before making a registrar.
    EXPECT_EQ(err.take(),
              "[ERROR] \"Zero Copy Memory Not Supported\"\n"
              "[ERROR] \"Failed to initialize buffer manager allocator\"\n");
    EXPECT_FALSE(io.isInitialized());
  }
  Fixture f(DmaDevice::Heap);
  {
    // Declared before the buffer manager so that it still exists when the manager lets go of it.
    Qnn_Tensor_t a = f.tensor("a");
    dunmar::IOBuffer io(dunmar::IOBuffer::kDmaMemory, f.stack.table());
    ASSERT_TRUE(io.initialize(f.stack.context(0), 0, plan({{1, {{"a", 8}}}})));
    // Buffers have to exist before the tensor is registered: the next call takes its index from
    // the table that this one fills.
    ASSERT_TRUE(io.allocateBuffers());
    ASSERT_TRUE(io.memRegisterTensor(&a, io.getTensorAllocInfo()->at("a").first));
    // The plan's single tensor has index 1, so looking up by tensor and by index must lead to the
    // same buffer.
    EXPECT_EQ(io.getFd(&a), io.getFd(uint64_t{1}));
    EXPECT_EQ(io.getBuffer(&a), io.getBuffer(uint64_t{1}));
    EXPECT_TRUE(io.beforeWriteToBuffer(&a));
    EXPECT_TRUE(io.afterWriteToBuffer(&a));
    // One sync from each hook shows that the manager passes the calls on to the zero-copy
    // registrar.
    EXPECT_EQ(DmaDevice::takeSyncs().size(), 2u);
  }
  // The manager created its allocator itself, so leaving the scope has to free the buffer.
  EXPECT_EQ(f.heap.live(), 0);
}

}  // namespace dma_buffers_test
}  // namespace
