// The buffer registrars over the HTP and DSP stand-ins: one backend registration per
// (fd, offset, context), shared handles for descriptors at one location and their release,
// re-mapping, descriptors holding handles this registrar never gave, the refusals of the
// shared-memory registrar and the heap registrar's allocation sharing.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BufferSim.hpp"
#include "QnnBuilders.hpp"
#include "dunmar/qnn/BufferRegs.hpp"
#include "support/Capture.hpp"

namespace {
namespace buffer_regs_test {

using dunmar::ClientAllocator;
using dunmar::ClientRegs;
using dunmar::Estimator;
using dunmar::RpcAllocator;
using dunmar::RpcRegs;
using tevra::test::FdCapture;
using tevra::test::handleText;
using tevra::test::QnnBuilder;
using tevra::test::QnnSim;
using tevra::test::QnnStack;
using tevra::test::records;
using tevra::test::RpcSim;
using tevra::test::named;
using tevra::test::TensorSpec;

// A 64-byte and a 100-byte shared allocation (indexes 1 and 2) on the stand-ins.
struct SharedFixture {
  QnnSim sim;
  RpcSim rpc;
  // Two contexts, so that one location can be registered in each of them.
  QnnStack stack{2};
  // No plan is needed because the tests allocate chunk by chunk. The alignment of 4096 makes the
  // rounded size differ from the requested 64 and 100 bytes.
  std::shared_ptr<RpcAllocator> alloc = std::make_shared<RpcAllocator>(nullptr, 4096);
  QnnBuilder build;

  // EXPECT is used because a failing ASSERT returns from the function, which GoogleTest does not
  // support in a constructor or in a function that returns a value.
  SharedFixture() {
    EXPECT_TRUE(alloc->initialize());
    EXPECT_EQ(alloc->allocateChunk(64), 1u);
    EXPECT_EQ(alloc->allocateChunk(100), 2u);
  }
  // The registrar is built on context 0, but each mapping names its own context and may choose
  // another. Callers declare their tensors before the registrar, so that it is destroyed while
  // they still exist.
  std::unique_ptr<RpcRegs> regs() {
    auto r = std::make_unique<RpcRegs>(stack.context(0), stack.table(), alloc);
    EXPECT_TRUE(r->initialize());
    return r;
  }
  // An 8-byte tensor (4 × u16).
  Qnn_Tensor_t tensor(const std::string& name) { return build.tensor(named(name)); }
  // Counts the registration calls made so far. It does not fall when a handle is released;
  // sim.live("memHandle") gives the number still held.
  size_t registrations() { return records(sim, "memRegister").size(); }
  uint8_t* base(uint64_t index) { return static_cast<uint8_t*>(alloc->getBuffer(index)); }
};

TEST(RpcRegs, OneRegistrationPerLocationAndContext) {
  SharedFixture f;
  // The descriptors outlive the registry, whose destructor deregisters them.
  Qnn_Tensor_t inGraph1 = f.tensor("x"), inGraph2 = f.tensor("x"), otherContext = f.tensor("x");
  auto regs = f.regs();
  // The arguments after the tensor are the allocation index, the byte offset, the context and the
  // size in bytes.
  ASSERT_TRUE(regs->mapFusedBufferOffset(&inGraph1, 1, 8, f.stack.context(0), 8));
  ASSERT_TRUE(regs->mapFusedBufferOffset(&inGraph2, 1, 8, f.stack.context(0), 8));
  // The second descriptor found the first one's registration and took its handle, so the backend
  // was called once.
  EXPECT_EQ(f.registrations(), 1u);
  for (Qnn_Tensor_t* t : {&inGraph1, &inGraph2}) {
    EXPECT_EQ(t->v1.memType, QNN_TENSORMEMTYPE_MEMHANDLE);
    EXPECT_EQ(t->v1.memHandle, inGraph1.v1.memHandle);
    EXPECT_EQ(regs->getBuffer(t), f.base(1) + 8);
  }
  // The equality checks above would also hold if both handles were null.
  ASSERT_NE(inGraph1.v1.memHandle, nullptr);

  // The allocation and offset are the same as before, but a handle belongs to one context, so this
  // needs a second registration.
  ASSERT_TRUE(regs->mapFusedBufferOffset(&otherContext, 1, 8, f.stack.context(1), 8));
  EXPECT_NE(otherContext.v1.memHandle, inGraph1.v1.memHandle);
  const auto calls = records(f.sim, "memRegister");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["context"], handleText(f.stack.context(0)));
  EXPECT_EQ(calls[1]["context"], handleText(f.stack.context(1)));
  // The shared-buffer descriptor: type 1, the allocation's requested size, its fd, the offset.
  const auto& d = calls[0]["descriptors"][0];
  EXPECT_EQ(d["memType"], QNN_MEM_TYPE_CUSTOM);
  EXPECT_EQ(d["type"], 1);
  // The allocator rounded this block up to 4096 bytes, but the backend is told the 64 that were
  // requested.
  EXPECT_EQ(d["size"], 64);
  EXPECT_EQ(d["fd"], f.alloc->getFd(1));
  EXPECT_EQ(d["offset"], 8);
  EXPECT_EQ(d["dataType"], QNN_DATATYPE_UFIXED_POINT_16);
  EXPECT_EQ(calls[0]["handles"][0], handleText(inGraph1.v1.memHandle));
  // inGraph2 made no backend call of its own, yet the registrar answers for it as it does for the
  // tensor that registered.
  EXPECT_EQ(regs->getOffset(&inGraph2), 8u);
  // The registrar's total is the requested 64 too, not the rounded size of the allocation.
  EXPECT_EQ(regs->getTotalBufferSize(&inGraph2), 64u);
  EXPECT_EQ(regs->getFd(&otherContext), f.alloc->getFd(1));
  EXPECT_EQ(regs->getAllocIdx(&otherContext), 1u);
  // Three descriptors share two handles, one for each context.
  EXPECT_EQ(f.sim.live("memHandle"), 2);
}

TEST(RpcRegs, RemappingInPlaceCostsNothingElsewhereReRegisters) {
  SharedFixture f;
  // The tensor that first maps a location owns its handle, and later ones at that location borrow
  // it. In this test owner registers, alias borrows, and alias later becomes the owner for
  // follower.
  Qnn_Tensor_t owner = f.tensor("x"), alias = f.tensor("x"), follower = f.tensor("x");
  auto regs = f.regs();
  ASSERT_TRUE(regs->mapFusedBufferOffset(&owner, 1, 8, f.stack.context(0), 8));
  ASSERT_TRUE(regs->mapFusedBufferOffset(&alias, 1, 8, f.stack.context(0), 8));
  // Kept because the move below replaces the handle in the descriptor.
  const Qnn_MemHandle_t first = owner.v1.memHandle;
  // Mapping to the place a tensor already has returns true without a backend call, for the owner
  // and for the borrower alike.
  for (Qnn_Tensor_t* t : {&owner, &alias}) EXPECT_TRUE(regs->mapFusedBufferOffset(t, 1, 8, f.stack.context(0), 8));
  EXPECT_EQ(f.registrations(), 1u);
  EXPECT_TRUE(records(f.sim, "memDeregister").empty());

  // Moving the owner drops its handle: the descriptor sharing it must not keep it, and the
  // old location is registered afresh for the next comer.
  ASSERT_TRUE(regs->mapFusedBufferOffset(&owner, 1, 16, f.stack.context(0), 0));
  const auto deregs = records(f.sim, "memDeregister");
  ASSERT_EQ(deregs.size(), 1u);
  EXPECT_EQ(deregs[0]["handles"][0], handleText(first));
  EXPECT_EQ(f.registrations(), 2u);
  EXPECT_EQ(regs->getBuffer(&owner), f.base(1) + 16);
  // The move passed 0 as the size and the registrar still reports 8, which it can take from the
  // tensor's shape: 4 elements of 2 bytes.
  EXPECT_EQ(regs->getBufferSize(&owner), 8u);
  // A borrower left with the old handle would point the backend at a registration that is gone, so
  // it is unbound and has to be mapped again.
  EXPECT_EQ(alias.v1.memType, QNN_TENSORMEMTYPE_UNDEFINED);
  EXPECT_EQ(alias.v1.memHandle, nullptr);
  ASSERT_TRUE(regs->mapFusedBufferOffset(&alias, 1, 8, f.stack.context(0), 8));
  // The calls so far are offset 8, offset 16, and offset 8 again for alias.
  EXPECT_EQ(f.registrations(), 3u);
  EXPECT_NE(alias.v1.memHandle, owner.v1.memHandle);
  // Three registrations less one release: owner at offset 16 and alias at offset 8.
  EXPECT_EQ(f.sim.live("memHandle"), 2);

  // A sharing descriptor that moves leaves the owner's registration alone.
  ASSERT_TRUE(regs->mapFusedBufferOffset(&follower, 1, 8, f.stack.context(0), 8));
  EXPECT_EQ(follower.v1.memHandle, alias.v1.memHandle);
  ASSERT_TRUE(regs->mapFusedBufferOffset(&follower, 2, 0, f.stack.context(0), 8));
  EXPECT_EQ(regs->getBuffer(&alias), f.base(1) + 8);
  EXPECT_EQ(regs->getBuffer(&follower), f.base(2));
  // Still the one release from the owner's move; moving follower added none.
  EXPECT_EQ(records(f.sim, "memDeregister").size(), 1u);
}

TEST(RpcRegs, ReleaseClearsEverySharedHandle) {
  SharedFixture f;
  Qnn_Tensor_t owner = f.tensor("x"), alias = f.tensor("x"), single = f.tensor("y");
  {
    auto regs = f.regs();
    ASSERT_TRUE(regs->mapFusedBufferOffset(&owner, 1, 0, f.stack.context(0), 8));
    ASSERT_TRUE(regs->mapFusedBufferOffset(&alias, 1, 0, f.stack.context(0), 8));
    ASSERT_TRUE(regs->mapFusedBufferOffset(&single, 2, 0, f.stack.context(0), 8));
    // Three tensors at two locations hold two handles when the registrar's destructor runs at the
    // end of this scope.
    EXPECT_EQ(f.sim.live("memHandle"), 2);
  }
  EXPECT_EQ(f.sim.live("memHandle"), 0);
  for (Qnn_Tensor_t* t : {&owner, &alias, &single}) {
    EXPECT_EQ(t->v1.memType, QNN_TENSORMEMTYPE_UNDEFINED);
    EXPECT_EQ(t->v1.memHandle, nullptr);
  }
  // Releasing the sharing descriptor alone lets go of its handle only.
  auto regs = f.regs();
  // The descriptors were reset by the first registrar, so they can be mapped by a new one.
  ASSERT_TRUE(regs->mapFusedBufferOffset(&owner, 1, 0, f.stack.context(0), 8));
  ASSERT_TRUE(regs->mapFusedBufferOffset(&alias, 1, 0, f.stack.context(0), 8));
  EXPECT_TRUE(regs->deregisterFusedBuffer(&alias));
  EXPECT_EQ(alias.v1.memHandle, nullptr);
  EXPECT_EQ(regs->getBuffer(&owner), f.base(1));
  // The one handle left is the owner's; the borrower's release made no call that ended it.
  EXPECT_EQ(f.sim.live("memHandle"), 1);
}

TEST(RpcRegs, HandlesFromElsewhereCountAsUnregistered) {
  SharedFixture f;
  // A descriptor still holding a handle of a registrar that is gone...
  Qnn_Tensor_t stale = f.tensor("x");
  stale.v1.memType = QNN_TENSORMEMTYPE_MEMHANDLE;
  // A made-up value that this registrar has no record of. The mapping has to go through as for an
  // unbound tensor, neither failing nor trying to release it.
  stale.v1.memHandle = reinterpret_cast<Qnn_MemHandle_t>(uintptr_t{0x1000});
  auto first = f.regs();
  ASSERT_TRUE(first->mapFusedBufferOffset(&stale, 1, 0, f.stack.context(0), 8));
  EXPECT_EQ(first->getBuffer(&stale), f.base(1));

  // ... or of one still alive: the second registration is its own, and the first
  // registrar releases its handle without touching the descriptor.
  auto second = f.regs();
  ASSERT_TRUE(second->mapFusedBufferOffset(&stale, 1, 0, f.stack.context(1), 8));
  // Saved to show below that destroying the first registrar leaves it in place.
  const Qnn_MemHandle_t mine = stale.v1.memHandle;
  EXPECT_EQ(f.registrations(), 2u);
  EXPECT_EQ(f.sim.live("memHandle"), 2);
  FdCapture err(2);
  // The destructor ends its own registration but finds another registrar's handle in the
  // descriptor. Clearing it there would unbind a tensor that the second registrar still serves.
  first.reset();
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(f.sim.live("memHandle"), 1);
  EXPECT_EQ(stale.v1.memHandle, mine);
  EXPECT_EQ(second->getBuffer(&stale), f.base(1));
}

TEST(RpcRegs, Refusals) {
  SharedFixture f;
  Qnn_Tensor_t a = f.tensor("a"), b = f.tensor("b");
  auto regs = f.regs();
  int memory = 0;
  FdCapture err(2);
  EXPECT_FALSE(regs->useExternalMemory(&a, &memory));
  // The source is looked up first, and b has no registration yet.
  EXPECT_FALSE(regs->useSameMemory(&a, &b));
  EXPECT_TRUE(regs->mapFusedBufferOffset(&b, 1, 0, f.stack.context(0), 8));
  // The source now exists, so the same call gets further and fails on the destination: a was never
  // registered.
  EXPECT_FALSE(regs->useSameMemory(&a, &b));
  EXPECT_FALSE(regs->mapFusedBufferOffset(nullptr, 1, 0, f.stack.context(0), 8));
  // The largest 64-bit value is rejected as an allocation index before the backend is called.
  EXPECT_FALSE(regs->memRegisterTensor(&a, UINT64_MAX));
  EXPECT_EQ(regs->getBuffer(&a), nullptr);
  EXPECT_EQ(err.take(),
            "[ERROR] \"We don't support external memory feature for shared buffers yet!\"\n"
            "[ERROR] \"Src Tensor not found\"\n"
            "[ERROR] \"Tensor is not registered with the backend.\"\n"
            "[ERROR] \"Received nullptr for tensor\"\n"
            "[ERROR] \"RpcRegs: Received invalid allocation Id.\"\n"
            "[ERROR] \"getBuffer : Couldn't find tensor " + handleText(&a) + "\"\n");

  // A refused registration leaves the descriptor unbound.
  f.sim.inject("memRegister", 7);
  FdCapture err2(2);
  EXPECT_FALSE(regs->mapFusedBufferOffset(&a, 2, 4, f.stack.context(0), 8));
  // Searched in pieces because the second message goes on with the descriptor's number, which is
  // not fixed.
  const std::string text = err2.take();
  EXPECT_NE(text.find("[ERROR] \"memRegister ERROR(7)\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR] \"Failed to register fused tensor buffer for a for fd: "), std::string::npos);
  // The handle is stored after a successful registration alone, so a failed call leaves nothing
  // that a later user could take for a valid one.
  EXPECT_EQ(a.v1.memHandle, nullptr);
}

TEST(RpcRegs, OwnBuffersAndSharedDescriptors) {
  SharedFixture f;
  Qnn_Tensor_t src = f.tensor("src"), dst = f.tensor("dst");
  auto regs = f.regs();
  // Each of these tensors gets a block of its own, so four are live together with the fixture's
  // two.
  ASSERT_TRUE(regs->allocateTensorBuffer(&src, 8));
  ASSERT_TRUE(regs->allocateTensorBuffer(&dst, 8));
  EXPECT_EQ(f.rpc.live(), 4);
  // The first tensor gives up its memory and takes the second one's; the order of the arguments
  // decides whose buffer is freed.
  ASSERT_TRUE(regs->useSameMemory(&dst, &src));
  EXPECT_EQ(f.rpc.live(), 3);  // dst's own buffer went
  EXPECT_EQ(regs->getBuffer(&dst), regs->getBuffer(&src));
  // Releasing the sharer keeps src's buffer and registration.
  EXPECT_TRUE(regs->freeTensorBuffer(&dst));
  EXPECT_NE(regs->getBuffer(&src), nullptr);
  // Writing touches the memory itself, which a non-null pointer alone would not prove usable.
  std::memset(regs->getBuffer(&src), 1, 8);
  EXPECT_EQ(f.rpc.live(), 3);
  // src is the last user of the block, so this release frees it and leaves the fixture's two.
  EXPECT_TRUE(regs->freeTensorBuffer(&src));
  EXPECT_EQ(f.rpc.live(), 2);
  EXPECT_EQ(f.sim.live("memHandle"), 0);
}

struct HeapFixture {
  // Declared before the registrar, which is initialized from it; members are built in the order of
  // declaration.
  std::shared_ptr<ClientAllocator> alloc = std::make_shared<ClientAllocator>(nullptr, false);
  ClientRegs regs{alloc};
  QnnBuilder build;
};

TEST(ClientRegs, AllocationLivesWhileATensorUsesIt) {
  HeapFixture f;
  ASSERT_TRUE(f.regs.initialize());
  const uint64_t index = f.alloc->allocateChunk(32);
  Qnn_Tensor_t a = f.build.tensor(named("a")), b = f.build.tensor(named("b"));
  ASSERT_TRUE(f.regs.bindTensorToAllocation(&a, index, 32));
  // b uses the second half of the 32-byte allocation, bytes 16 to 31, while a is bound to all of
  // it. Heap memory is not registered with a backend, so the context may be null.
  ASSERT_TRUE(f.regs.mapFusedBufferOffset(&b, index, 16, nullptr, 16));
  EXPECT_EQ(f.regs.getBuffer(&b), static_cast<uint8_t*>(f.alloc->getBuffer(index)) + 16);
  EXPECT_EQ(f.regs.getBufferSize(&b), 16u);
  EXPECT_TRUE(f.regs.freeTensorBuffer(&a));
  EXPECT_EQ(a.v1.memType, QNN_TENSORMEMTYPE_UNDEFINED);
  // b still uses the allocation, so releasing a must not free it.
  EXPECT_NE(f.alloc->getBuffer(index), nullptr);
  EXPECT_TRUE(f.regs.freeTensorBuffer(&b));
  FdCapture err(2);
  // The index was valid a few lines earlier. The release of b, the last user, freed the buffer and
  // removed its index from the allocator.
  EXPECT_EQ(f.alloc->getBuffer(index), nullptr);
  EXPECT_EQ(f.regs.getFd(&a), -1);
  EXPECT_EQ(f.regs.getOffset(&a), 0u);
  EXPECT_FALSE(f.regs.freeTensorBuffer(&a));
  EXPECT_FALSE(f.regs.deregisterFusedBuffer(&a));
  // Five calls on released objects give three lines, so two of them answer without logging.
  EXPECT_EQ(err.take(),
            "[ERROR] \"ClientAllocator: Invalid alloc Idx: " + std::to_string(index) + "\"\n"
            "[WARN]  \"getFd: This is not ION memory\"\n"
            "[ERROR] \"Tensor is not registered with the backend.\"\n");
}

TEST(ClientRegs, SharingAnOwnBufferNeverFreesItUnderItsOwner) {
  HeapFixture f;
  Qnn_Tensor_t src = f.build.tensor(named("src")), dst = f.build.tensor(named("dst"));
  ASSERT_TRUE(f.regs.allocateTensorBuffer(&src, 8));
  ASSERT_TRUE(f.regs.allocateTensorBuffer(&dst, 8));
  // dst's own 8 bytes are dropped here, and from now on both tensors point at src's buffer.
  ASSERT_TRUE(f.regs.useSameMemory(&dst, &src));
  EXPECT_EQ(f.regs.getBuffer(&dst), f.regs.getBuffer(&src));
  EXPECT_TRUE(f.regs.freeTensorBuffer(&dst));
  // src's memory is still there to be written (ASan would see a freed buffer).
  std::memset(f.regs.getBuffer(&src), 7, 8);

  // Two ints give the 8 bytes that the tensor needs.
  int external[2] = {};
  ASSERT_TRUE(f.regs.useExternalMemory(&src, external));
  EXPECT_EQ(src.v1.clientBuf.data, external);
  // No size is passed with external memory, so the 8 comes from the tensor's shape.
  EXPECT_EQ(src.v1.clientBuf.dataSize, 8u);
  // The memory now belongs to the test's stack, so this release must let go of the pointer without
  // freeing it.
  EXPECT_TRUE(f.regs.freeTensorBuffer(&src));
}

}  // namespace buffer_regs_test
}  // namespace
