// The IO buffer manager: events and names, memory types, copies that share the buffers,
// descriptor set-up and tear-down, mapping graphs into the fused allocations, and the
// hand-over of a manager from one QNN wrapper to another.
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BufferSim.hpp"
#include "QnnBuilders.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "support/Capture.hpp"

namespace {
namespace io_buffer_test {

using dunmar::Estimator;
using dunmar::IOTensor;
using tevra::test::FdCapture;
using tevra::test::handleText;
using tevra::test::QnnBuilder;
using tevra::test::QnnSim;
using tevra::test::QnnStack;
using tevra::test::records;
using tevra::test::RpcSim;
using tevra::test::named;
using tevra::test::TensorSpec;

// An empty chunk table is valid: it gives the manager no planned memory, which suits tests that
// let setupTensors or allocateChunk obtain the buffers. In {{1, {{"a", 16}}}} tensor "a" takes 16
// bytes of chunk 1.
std::shared_ptr<Estimator> plan(Estimator::Chunks chunks) { return std::make_shared<Estimator>(std::move(chunks)); }

// The result borrows the name and both vectors, so they must outlive it and must not be resized
// while it is in use. Mapping a graph therefore writes into the vectors' own descriptors, which is
// where the tests look for the handles.
GraphInfo_t graph(char* name, std::vector<Qnn_Tensor_t>& inputs, std::vector<Qnn_Tensor_t>& outputs) {
  return GraphInfo_t{nullptr, name, inputs.data(), static_cast<uint32_t>(inputs.size()), outputs.data(),
                     static_cast<uint32_t>(outputs.size())};
}

TEST(IOBuffer, NewManagerEventsAndNames) {
  IOTensor first;
  IOTensor second(IOTensor::kSharedMemory, nullptr);
  ASSERT_EQ(first.getName().rfind("iobuffer", 0), 0u);
  // Other tests in the same process also create managers, so the first number is read from the
  // name instead of being expected to be 0. Skipping the eight letters of "iobuffer" turns
  // "iobuffer12" into 12, and the next manager must then be "iobuffer13".
  const uint64_t n = std::stoull(first.getName().substr(8));
  EXPECT_EQ(second.getName(), "iobuffer" + std::to_string(n + 1));

  EXPECT_FALSE(first.isInitialized());
  // An event cannot be set before initialize has succeeded, and the refused call leaves the
  // current event at 3.
  EXPECT_FALSE(first.setEvent(dunmar::IO_NO_EVENT));
  EXPECT_EQ(first.getEvent(), 3);
  // Resetting moves the event to IO_REGISTER_EVENT even when no registrar was ever set up, so a
  // later user knows that registration has to be done again.
  first.resetRegistrar();
  EXPECT_EQ(first.getEvent(), dunmar::IO_REGISTER_EVENT);
  EXPECT_EQ(first.getBuffer(static_cast<Qnn_Tensor_t*>(nullptr)), nullptr);
  // An unknown tensor gives -1, which stays distinct from the 0 that a heap buffer reports as its
  // descriptor in the next test.
  EXPECT_EQ(first.getFd(static_cast<Qnn_Tensor_t*>(nullptr)), -1);
  EXPECT_EQ(first.getTensorAllocInfo(), nullptr);

  EXPECT_EQ(dunmar::ioEventNames.at(dunmar::IO_NO_EVENT), "IO_NO_EVENT");
  EXPECT_EQ(dunmar::ioEventNames.at(dunmar::IO_ALLOCATE_EVENT), "IO_ALLOCATE_EVENT");
  EXPECT_EQ(dunmar::ioEventNames.at(dunmar::IO_REGISTER_EVENT), "IO_REGISTER_EVENT");
  EXPECT_EQ(dunmar::ioEventNames.at(dunmar::IO_ALLOCATE_REGISTER_EVENT), "IO_ALLOCATE_REGISTER_EVENT");
}

TEST(IOBuffer, MemoryTypes) {
  {
    // Type 4 is refused here, where no QNN function table is given, and the manager must stay
    // uninitialised afterwards.
    IOTensor io(4, nullptr);
    // The capture takes over descriptor 2, standard error, so it has to exist before the call
    // whose message is checked.
    FdCapture err(2);
    EXPECT_FALSE(io.initialize(nullptr, 0, plan({})));
    EXPECT_EQ(err.take(), "[ERROR] \"Failed to initialize buffer manager allocator\"\n");
    EXPECT_FALSE(io.isInitialized());
  }
  // Any other type than 2, 3 and 4 is heap memory: one buffer per tensor, no descriptor.
  for (uint8_t heap : {0, 1, 9}) {
    IOTensor io(heap, nullptr);
    ASSERT_TRUE(io.initialize(nullptr, 0, plan({{1, {{"a", 16}}}})));
    EXPECT_TRUE(io.isInitialized());
    ASSERT_TRUE(io.allocateBuffers());
    ASSERT_NE(io.getTensorAllocInfo(), nullptr);
    // The pair is the allocation index and the offset inside that allocation. With a buffer of its
    // own, "a" starts at offset 0.
    EXPECT_EQ(io.getTensorAllocInfo()->at("a"), std::make_pair(uint64_t{1}, size_t{0}));
    EXPECT_EQ(io.getFd(uint64_t{1}), 0);
    EXPECT_EQ(io.getBufferSize(uint64_t{1}), 16u);
    EXPECT_TRUE(io.setEvent(dunmar::IO_NO_EVENT));
    EXPECT_EQ(io.getEvent(), dunmar::IO_NO_EVENT);
  }
}

// The allocator alone, without a registrar, is ready to hand out memory.
TEST(IOBuffer, AllocatorAloneIsInitialised) {
  // Declared before the managers, the simulated shared memory is destroyed after them, so they can
  // still release their chunks through it.
  RpcSim rpc;
  for (uint8_t type : {IOTensor::kHeapMemory, IOTensor::kSharedMemory}) {
    SCOPED_TRACE(static_cast<int>(type));
    IOTensor io(type, nullptr);
    ASSERT_TRUE(io.initializeAllocator());
    // isInitialized also asks for the registrar, so it stays false here although allocation
    // already works.
    EXPECT_FALSE(io.isInitialized());
    const uint64_t index = io.allocateChunk(64);
    // Index 0 is not a usable allocation, so it can stand for failure; the fused chunks start at
    // 1.
    ASSERT_NE(index, 0u);
    EXPECT_NE(io.getBuffer(index), nullptr);
    EXPECT_EQ(io.getBufferSize(index), 64u);
  }
}

TEST(IOBuffer, CopySharesBuffersButNotBindings) {
  RpcSim rpc;
  QnnBuilder build;
  auto io = std::make_shared<IOTensor>(IOTensor::kHeapMemory, nullptr);
  ASSERT_TRUE(io->initialize(nullptr, 0, plan({})));
  std::vector<Qnn_Tensor_t> source = {build.tensor(named("k"))};
  Qnn_Tensor_t* tensors = nullptr;
  IOTensor::TensorMap byName;
  IOTensor::SizeMap sizes = {{"k", 8}};
  ASSERT_TRUE(io->setupTensors(tensors, byName, 1, source.data(), sizes, nullptr, false));
  ASSERT_TRUE(io->setEvent(dunmar::IO_NO_EVENT));

  // The copy takes over the initialised state and the current event as well as the buffers, so it
  // can be used without another initialize call.
  IOTensor copy(*io);
  EXPECT_EQ(copy.getName(), io->getName() + "_copy");
  EXPECT_TRUE(copy.isInitialized());
  EXPECT_EQ(copy.getEvent(), dunmar::IO_NO_EVENT);
  EXPECT_EQ(copy.getMemoryType(), io->getMemoryType());
  EXPECT_EQ(copy.getBuffer(&tensors[0]), io->getBuffer(&tensors[0]));
  EXPECT_NE(copy.getBuffer(&tensors[0]), nullptr);
  // The copy outlives the original and still serves the buffers.
  io->resetRegistrar();
  // This drops the only reference to the original manager. The lookup that follows works only if
  // the copy shares ownership of the buffer records and does not merely point into the original.
  io.reset();
  EXPECT_NE(copy.getBuffer(&tensors[0]), nullptr);
  // Tear-down through the copy accepts descriptors that the original set up, and it clears the
  // caller's pointer through the reference so that it cannot be used again.
  EXPECT_TRUE(copy.tearDownTensors(tensors, 1));
  EXPECT_EQ(tensors, nullptr);
}

// Three descriptors cover the different ways a quantisation is carried over: an array that needs
// its own storage, a block encoding that is dropped, and a plain scale and offset held by value.
TEST(IOTensorDescriptors, CopyKeepsWhatItOwns) {
  IOTensor io;
  QnnBuilder build;
  TensorSpec axis = named("axis");
  axis.encoding = QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET;
  // Two pairs let the test check both that the array has a new address and that its second
  // element, offset -2, arrived.
  axis.pairs = {{0.5f, 1}, {0.25f, -2}};
  TensorSpec block = named("block");
  block.encoding = QNN_QUANTIZATION_ENCODING_BLOCK;
  std::vector<Qnn_Tensor_t> source = {build.tensor(axis), build.tensor(block), build.tensor(named("plain"))};
  source[2].v1.memType = QNN_TENSORMEMTYPE_RAW;
  // The address and the size 99 only make the client buffer non-null; nothing reads through them.
  // The copy has to come out with a null pointer instead.
  source[2].v1.clientBuf = {&source, 99};

  Qnn_Tensor_t copies[3];
  // With zeroed descriptors no stale pointer can pass for a result: the pointer checks below see
  // what copyTensorInfo stored, or null.
  std::memset(copies, 0, sizeof copies);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(io.copyTensorInfo(&copies[i], &source[i]));
  // A different address with equal text shows that the name was duplicated, so the copy stays
  // valid when the source goes away. The dimensions and the scale-offset array are held to the
  // same rule.
  EXPECT_NE(copies[0].v1.name, source[0].v1.name);
  EXPECT_STREQ(copies[0].v1.name, "axis");
  EXPECT_NE(copies[0].v1.dimensions, source[0].v1.dimensions);
  EXPECT_EQ(copies[0].v1.rank, 2u);
  EXPECT_EQ(copies[0].v1.dimensions[1], 4u);
  const auto& q = copies[0].v1.quantizeParams.axisScaleOffsetEncoding;
  ASSERT_EQ(q.numScaleOffsets, 2u);
  EXPECT_NE(q.scaleOffset, source[0].v1.quantizeParams.axisScaleOffsetEncoding.scaleOffset);
  EXPECT_EQ(q.scaleOffset[1].offset, -2);
  // A block encoding becomes UNDEFINED in the copy while the definition flag stays DEFINED, so
  // code reading a copy must look at the encoding and not at the flag alone.
  EXPECT_EQ(copies[1].v1.quantizeParams.quantizationEncoding, QNN_QUANTIZATION_ENCODING_UNDEFINED);
  EXPECT_EQ(copies[1].v1.quantizeParams.encodingDefinition, QNN_DEFINITION_DEFINED);
  EXPECT_EQ(copies[2].v1.quantizeParams.scaleOffsetEncoding.offset, -3);
  // Memory is never copied.
  EXPECT_EQ(copies[2].v1.clientBuf.data, nullptr);
  // The vector holds shallow copies of the same three structs, so the owned pointers must be torn
  // down once only, through the vector. Afterwards the copies array serves below just for the
  // address of its first element.
  std::vector<Qnn_Tensor_t> owned(copies, copies + 3);
  EXPECT_TRUE(io.tearDownTensors(owned));

  FdCapture err(2);
  // The destination is the first argument, but the message prints the source first, so this call
  // logs src=(nil) with the address as dst, and the next call the reverse.
  EXPECT_FALSE(io.copyTensorInfo(&copies[0], nullptr));
  EXPECT_FALSE(io.copyTensorInfo(nullptr, &copies[0]));
  EXPECT_EQ(err.take(), "[ERROR] \"Received nullptr for one of the tensor: src=(nil) dst=" +
                            handleText(&copies[0]) + "\"\n[ERROR] \"Received nullptr for one of the tensor: src=" +
                            handleText(&copies[0]) + " dst=(nil)\"\n");
}

TEST(IOTensorDescriptors, SetUpKeepsTheFirstOfEachName) {
  IOTensor io;
  ASSERT_TRUE(io.initialize(nullptr, 0, plan({})));
  QnnBuilder build;
  std::vector<Qnn_Tensor_t> source = {build.tensor(named("dup")), build.tensor(named("dup")),
                                      build.tensor(named("other"))};
  Qnn_Tensor_t* tensors = nullptr;
  IOTensor::TensorMap byName;
  IOTensor::SizeMap sizes = {{"dup", 8}};
  // All three descriptors are created, but the name map gets two entries: the second "dup" does
  // not replace the first, so a lookup by name finds tensors[0].
  ASSERT_TRUE(io.setupTensors(tensors, byName, 3, source.data(), sizes, nullptr, true));
  ASSERT_NE(tensors, nullptr);
  EXPECT_EQ(byName.size(), 2u);
  EXPECT_EQ(byName.at("dup"), &tensors[0]);
  EXPECT_EQ(sizes.at("other"), 0u);  // missing names count as 0 and are added
  EXPECT_TRUE(io.tearDownTensors(tensors, 3));

  // Nothing to set up: the out parameter stays as it was.
  Qnn_Tensor_t* untouched = nullptr;
  EXPECT_TRUE(io.setupTensors(untouched, byName, 0, source.data(), sizes, nullptr, false));
  EXPECT_EQ(untouched, nullptr);
  FdCapture err(2);
  EXPECT_FALSE(io.setupTensors(untouched, byName, 1, nullptr, sizes, nullptr, false));
  EXPECT_EQ(err.take(), "[ERROR] \"tensorWrappers is nullptr\"\n");

  // Engines sharing tensors between graphs: a named tensor takes the other's memory.
  Qnn_Tensor_t* first = nullptr;
  Qnn_Tensor_t* second = nullptr;
  IOTensor::TensorMap firstByName, secondByName;
  sizes = {{"dup", 8}, {"other", 8}};
  // This overload takes the name map of another graph to share memory with. An empty map offers
  // nothing to share, so "other" gets memory of its own.
  ASSERT_TRUE(io.setupTensors(first, firstByName, 1, &source[2], sizes, IOTensor::TensorMap{}));
  // Starting at source[1] passes "dup" and "other". second[1] finds "other" in firstByName and
  // takes its memory, while second[0] finds no "dup" there and gets a new buffer.
  ASSERT_TRUE(io.setupTensors(second, secondByName, 2, &source[1], sizes, firstByName));
  EXPECT_EQ(io.getBuffer(&second[1]), io.getBuffer(&first[0]));
  EXPECT_NE(io.getBuffer(&second[0]), io.getBuffer(&first[0]));
  // The borrowing set goes first. Its tear-down must not free the memory of "other", which first
  // still uses; writing all 8 bytes afterwards touches the buffer for real.
  EXPECT_TRUE(io.tearDownTensors(second, 2));
  EXPECT_NE(io.getBuffer(&first[0]), nullptr);
  std::memset(io.getBuffer(&first[0]), 0, 8);
  EXPECT_TRUE(io.tearDownTensors(first, 1));
}

TEST(IOTensorDescriptors, FailedSetUpLeavesNothingBehind) {
  struct Case {
    const char* what;
    uint8_t memoryType;
    bool failAlloc;
    const char* firstLine;
  };
  // On the heap, "ok" gets its 8 bytes and "bad" with 0 bytes fails, so there is a finished tensor
  // to undo. In the shared case the first request, 8 bytes for "ok", is already refused.
  const Case cases[] = {
      {"heap tensor of 0 bytes", IOTensor::kHeapMemory, false,
       "[ERROR] \"ClientAllocator: mem alloc for buffer size 0 and fd -1.\"\n"},
      {"shared chunk refused", IOTensor::kSharedMemory, true,
       "[ERROR] \"Not able to allocate fused buffer of size: 8\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QnnSim sim;
    RpcSim rpc;
    QnnStack stack;
    QnnBuilder build;
    IOTensor io(c.memoryType, stack.table());
    ASSERT_TRUE(io.initialize(stack.context(), 0, plan({})));
    std::vector<Qnn_Tensor_t> inputs = {build.tensor(named("ok")), build.tensor(named("bad"))};
    std::vector<Qnn_Tensor_t> outputs;
    char name[] = "g";
    GraphInfo_t g = graph(name, inputs, outputs);
    IOTensor::SizeMap sizes = {{"ok", 8}, {"bad", 0}};
    // The fault is injected after initialize, so it hits the allocation made during set-up and not
    // an earlier one.
    if (c.failAlloc) rpc.inject("rpcmem_alloc", 1);
    Qnn_Tensor_t* tensors = nullptr;
    IOTensor::TensorMap byName;
    FdCapture err(2);
    EXPECT_FALSE(io.setupInputTensors(tensors, byName, g, sizes, stack.context(), false));
    const std::string text = err.take();
    // rfind with position 0 tests for a prefix. Only the first line and the closing lines are
    // fixed; what is logged between them may vary.
    EXPECT_EQ(text.rfind(c.firstLine, 0), 0u) << text;
    const std::string tail =
        "[ERROR] \"Failure in setupInputTensors, cleaning up resources\"\n"
        "[ERROR] \"Failure in setupInputTensors, done cleaning up resources\"\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    // After a failure the caller sees neither descriptors nor names, and no registered handle is
    // left, so set-up can be tried again with the same variables.
    EXPECT_EQ(tensors, nullptr);
    EXPECT_TRUE(byName.empty());
    EXPECT_EQ(sim.live("memHandle"), 0);
  }
}

TEST(IOTensorMapping, GraphsMapIntoTheirLocations) {
  QnnSim sim;
  RpcSim rpc;
  QnnStack stack(2);
  QnnBuilder build;
  // The descriptors outlive the manager, whose registrar releases them.
  std::vector<Qnn_Tensor_t> in = {build.tensor(named("x")), build.tensor(named("unplaced"))};
  std::vector<Qnn_Tensor_t> out = {build.tensor(named("y"))};
  std::vector<Qnn_Tensor_t> more = {build.tensor(named("x"))};
  IOTensor io(IOTensor::kSharedMemory, stack.table());
  ASSERT_TRUE(io.initialize(stack.context(), 0, plan({{1, {{"x", 8}, {"y", 8}}}})));
  ASSERT_TRUE(io.allocateBuffers());
  char name[] = "g";
  GraphInfo_t g = graph(name, in, out);
  // An empty table places no tensor. That counts as success and must not reach memRegister.
  EXPECT_TRUE(io.mapTensorsToAllocations(&g, stack.context(), {}));
  EXPECT_TRUE(records(sim, "memRegister").empty());

  // Each entry holds allocation index, offset and size. "x" sits at 8 and "y" at 0, the reverse of
  // their order in the plan, so the addresses checked below must come from this table. "unplaced"
  // has no entry and is skipped, which leaves two registrations.
  const IOTensor::AllocationTable table = {{"x", {1, 8, 8}}, {"y", {1, 0, 8}}};
  ASSERT_TRUE(io.mapTensorsToAllocations(&g, stack.context(), table));
  EXPECT_EQ(records(sim, "memRegister").size(), 2u);
  auto* base = static_cast<uint8_t*>(io.getBuffer(uint64_t{1}));
  EXPECT_EQ(io.getBuffer(&in[0]), base + 8);
  EXPECT_EQ(io.getBuffer(&out[0]), base);
  EXPECT_EQ(in[1].v1.memType, QNN_TENSORMEMTYPE_RAW);  // untouched
  // The same location in another context is another registration; its refusal fails the graph.
  sim.inject("memRegister", 3);
  std::vector<Qnn_Tensor_t> none;
  GraphInfo_t other = graph(name, more, none);
  FdCapture err(2);
  EXPECT_FALSE(io.mapTensorsToAllocations(&other, stack.context(1), table));
  EXPECT_NE(err.take().find("[ERROR] \"memRegister ERROR(3)\"\n"), std::string::npos);
  // A refused registration leaves the tensor's handle null, so nothing can later use or release a
  // handle that was never made.
  EXPECT_EQ(more[0].v1.memHandle, nullptr);
}

// Wrapper A registers the manager and goes; wrapper B, whose graphs were registered
// through its own manager, adopts A's and maps its graphs into it again.
TEST(IOTensorMapping, HandOverToAnotherWrapper) {
  QnnSim sim;
  RpcSim rpc;
  QnnBuilder build;
  // The three 8-byte slots fill chunk 1 at offsets 0, 8 and 16. Both managers use the same plan,
  // so one table describes the memory of either.
  const IOTensor::AllocationTable table = {{"x", {1, 0, 8}}, {"y", {1, 8, 8}}, {"z", {1, 16, 8}}};
  auto estimator = plan({{1, {{"x", 8}, {"y", 8}, {"z", 8}}}});
  char name1[] = "g1", name2[] = "g2";
  std::vector<Qnn_Tensor_t> aIn1 = {build.tensor(named("x"))}, aOut1 = {build.tensor(named("y"))};
  std::vector<Qnn_Tensor_t> aIn2 = {build.tensor(named("x"))}, aOut2 = {build.tensor(named("z"))};
  GraphInfo_t a1 = graph(name1, aIn1, aOut1), a2 = graph(name2, aIn2, aOut2);

  auto stackA = std::make_unique<QnnStack>();
  auto shared = std::make_shared<IOTensor>(IOTensor::kSharedMemory, stackA->table());
  ASSERT_TRUE(shared->initialize(stackA->context(), 4096, estimator));
  ASSERT_TRUE(shared->allocateBuffers());
  ASSERT_TRUE(shared->mapTensorsToAllocations(&a1, stackA->context(), table));
  ASSERT_TRUE(shared->mapTensorsToAllocations(&a2, stackA->context(), table));
  // Four tensors give three handles, because the "x" of both graphs shares one location and one
  // context.
  EXPECT_EQ(sim.live("memHandle"), 3);
  // The registrations are released while A's context still exists, and the tensors' handles are
  // cleared with them. The chunk itself stays allocated, which is what B adopts.
  shared->resetRegistrar();
  EXPECT_EQ(shared->getEvent(), dunmar::IO_REGISTER_EVENT);
  EXPECT_EQ(sim.live("memHandle"), 0);
  for (auto* t : {&aIn1[0], &aOut1[0], &aIn2[0], &aOut2[0]}) EXPECT_EQ(t->v1.memHandle, nullptr);
  stackA.reset();

  auto stackB = std::make_unique<QnnStack>();
  std::vector<Qnn_Tensor_t> bIn1 = {build.tensor(named("x"))}, bOut1 = {build.tensor(named("y"))};
  std::vector<Qnn_Tensor_t> bIn2 = {build.tensor(named("x"))}, bOut2 = {build.tensor(named("z"))};
  GraphInfo_t b1 = graph(name1, bIn1, bOut1), b2 = graph(name2, bIn2, bOut2);
  auto own = std::make_shared<IOTensor>(IOTensor::kSharedMemory, stackB->table());
  ASSERT_TRUE(own->initialize(stackB->context(), 4096, estimator));
  ASSERT_TRUE(own->allocateBuffers());
  ASSERT_TRUE(own->mapTensorsToAllocations(&b1, stackB->context(), table));
  ASSERT_TRUE(own->mapTensorsToAllocations(&b2, stackB->context(), table));
  // The registrations made so far, by A and by B's own manager, are left out by starting at this
  // count.
  const size_t before = records(sim, "memRegister").size();

  // The table and context from A are gone, so rebind must come before initializeRegistrar, and
  // both before mapping. Mapping then replaces the handles that B's tensors got from its own
  // manager.
  shared->rebind(stackB->table(), stackB->context());
  ASSERT_TRUE(shared->initializeRegistrar());
  ASSERT_TRUE(shared->mapTensorsToAllocations(&b1, stackB->context(), table));
  ASSERT_TRUE(shared->mapTensorsToAllocations(&b2, stackB->context(), table));
  ASSERT_TRUE(shared->setEvent(dunmar::IO_NO_EVENT));

  // One registration per location, all in B's context.
  const auto calls = records(sim, "memRegister");
  ASSERT_EQ(calls.size(), before + 3);
  std::set<std::string> made;
  // The handles made by the adopted manager are collected so that each tensor can be shown to hold
  // one of these and not one left over from B's own mapping.
  for (size_t i = before; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i]["context"], handleText(stackB->context()));
    made.insert(calls[i]["handles"][0].get<std::string>());
  }
  auto* base = static_cast<uint8_t*>(shared->getBuffer(uint64_t{1}));
  const std::pair<Qnn_Tensor_t*, uint64_t> placed[] = {
      {&bIn1[0], 0}, {&bIn2[0], 0}, {&bOut1[0], 8}, {&bOut2[0], 16}};
  for (const auto& [t, offset] : placed) {
    SCOPED_TRACE(t->v1.name);
    EXPECT_EQ(t->v1.memType, QNN_TENSORMEMTYPE_MEMHANDLE);
    EXPECT_TRUE(made.count(handleText(t->v1.memHandle)));
    EXPECT_EQ(shared->getBuffer(t), base + offset);
  }
  EXPECT_EQ(bIn1[0].v1.memHandle, bIn2[0].v1.memHandle);
  EXPECT_EQ(sim.live("memHandle"), 6);  // B's own three and the adopted three

  // B's own manager releases its registrations without touching the adopted ones.
  FdCapture err(2);
  // B's tensors once held this manager's handles but now hold adopted ones. Its destructor must
  // release the three handles it made itself, not whatever the tensors hold now.
  own.reset();
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(sim.live("memHandle"), 3);
  EXPECT_EQ(shared->getBuffer(&bOut2[0]), base + 16);
  // The last owner goes while B's stack is still alive, so the remaining handles can be
  // deregistered and the shared chunks freed.
  shared.reset();
  EXPECT_EQ(sim.live("memHandle"), 0);
  EXPECT_EQ(rpc.live(), 0);
}

}  // namespace io_buffer_test
}  // namespace
