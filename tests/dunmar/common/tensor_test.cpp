/*
 * Checks who owns a Tensor's buffer through copy, assignment, move and destruction. An owned
 * tensor gets a deep copy, a borrowed one shares the caller's pointer, and data pointing into the
 * tensor's own values vector is redirected into the copy's vector. The cases set the public fields
 * by hand, often through owned(), then compare pointers and bytes. Destructors run at the end of
 * inner blocks, so what is read afterwards shows whether a buffer survived them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dunmar/common/Tensor.hpp"

namespace {
namespace tensor_test {

using dunmar::Tensor;

// An owned tensor over a malloc'd buffer of `count` elements of `type`.
Tensor owned(int32_t type, uint64_t count) {
  Tensor t;
  t.type = type;
  t.count = count;
  t.borrowed = false;
  const size_t bytes = Tensor::elementSize(type) * count;
  // malloc(0) may return null, so an empty tensor still gets 8 bytes and a real pointer.
  t.data = std::malloc(bytes == 0 ? 8 : bytes);
  auto* p = static_cast<unsigned char*>(t.data);
  // Byte i holds i * 7 + 1 modulo 256, so neighbours differ and a shifted copy fails memcmp; byte
  // 39 is 274 - 256 = 18.
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(i * 7 + 1);
  return t;
}

TEST(Tensor, DefaultAndItsCopyHaveNoData) {
  const Tensor t;
  const Tensor copy(t);
  for (const Tensor* x : {&t, &copy}) {
    EXPECT_EQ(x->data, nullptr);
    EXPECT_EQ(x->type, 255);
    EXPECT_EQ(x->scale, 1.0);
    EXPECT_EQ(x->offset, 0);
    EXPECT_EQ(x->count, 0u);
    EXPECT_TRUE(x->borrowed);
    EXPECT_TRUE(x->dims.empty());
    EXPECT_TRUE(x->values.empty());
  }
}

TEST(Tensor, ElementSizes) {
  const std::vector<std::pair<int32_t, size_t>> sizes = {
      {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 2}, {6, 4}, {0, 0}, {7, 0}, {255, 0}, {-1, 0}};
  for (const auto& [type, size] : sizes) EXPECT_EQ(Tensor::elementSize(type), size) << type;
}

TEST(Tensor, OwnedCopyIsDeepAndKeepsEveryField) {
  Tensor source = owned(Tensor::FLOAT_32, 10);
  source.scale = 0.25;
  source.offset = -3;
  source.dims = {2, 5};
  {
    const Tensor copy(source);
    ASSERT_NE(copy.data, nullptr);
    EXPECT_NE(copy.data, source.data);
    // 10 floats of 4 bytes each.
    EXPECT_EQ(std::memcmp(copy.data, source.data, 40), 0);
    EXPECT_FALSE(copy.borrowed);
    EXPECT_EQ(copy.type, 6);
    EXPECT_EQ(copy.scale, 0.25);
    EXPECT_EQ(copy.offset, -3);
    EXPECT_EQ(copy.count, 10u);
    EXPECT_EQ(copy.dims, (std::vector<uint32_t>{2, 5}));
  }
  // The copy freed its own buffer: the source's is still readable (ASan checks both frees).
  EXPECT_EQ(static_cast<unsigned char*>(source.data)[39], static_cast<unsigned char>(39 * 7 + 1));
}

TEST(Tensor, BorrowedCopySharesTheBuffer) {
  std::vector<float> buffer(152, 1.5f);
  Tensor source;
  source.type = Tensor::FLOAT_32;
  source.count = buffer.size();
  // borrowed keeps its default of true, so the tensor must leave the vector's memory alone.
  source.data = buffer.data();
  {
    const Tensor copy(source);
    EXPECT_EQ(copy.data, buffer.data());
    EXPECT_TRUE(copy.borrowed);
    Tensor assigned = owned(Tensor::UFIXED_8, 4);
    assigned = source;  // frees the owned buffer, then shares
    EXPECT_EQ(assigned.data, buffer.data());
    EXPECT_TRUE(assigned.borrowed);
  }
  // Nothing freed the caller's buffer.
  EXPECT_EQ(buffer[151], 1.5f);
}

TEST(Tensor, OwnedSourceWithoutCopyableDataGivesNullData) {
  struct Case {
    int32_t type;
    uint64_t count;
  };
  for (const Case& c : {Case{Tensor::FLOAT_32, 0}, Case{255, 4}, Case{0, 4}}) {
    // Types 255 and 0 have element size 0, so the buffer is built as UFIXED_8 and relabelled
    // afterwards: data is then non-null, but its byte size comes out as 0.
    Tensor source = owned(c.type == 255 || c.type == 0 ? Tensor::UFIXED_8 : c.type, c.count);
    source.type = c.type;
    const Tensor copy(source);
    EXPECT_EQ(copy.data, nullptr) << c.type << " x " << c.count;
    EXPECT_FALSE(copy.borrowed);
    // Assignment onto a borrowed tensor never keeps the old borrowed pointer.
    int32_t old = 7;
    Tensor target;
    target.data = &old;
    target = source;
    EXPECT_EQ(target.data, nullptr);
    EXPECT_FALSE(target.borrowed);
  }
}

TEST(Tensor, AssignmentReplacesAndFreesTheOldBuffer) {
  Tensor target = owned(Tensor::INT_64, 3);
  const Tensor source = owned(Tensor::UFIXED_16, 5);
  target = source;
  EXPECT_NE(target.data, source.data);
  EXPECT_EQ(target.type, 2);
  // 5 elements of 2 bytes, where the replaced buffer held 3 of 8.
  EXPECT_EQ(std::memcmp(target.data, source.data, 10), 0);
  // Self-assignment changes nothing.
  void* before = target.data;
  Tensor& alias = target;
  target = alias;
  EXPECT_EQ(target.data, before);
  EXPECT_EQ(std::memcmp(target.data, source.data, 10), 0);
}

TEST(Tensor, DataInOwnStorageIsRebasedInCopies) {
  for (const bool borrowed : {true, false}) {
    Tensor source;
    source.type = Tensor::FLOAT_32;
    source.borrowed = borrowed;
    source.values = {1.0f, 2.0f, 3.0f, 4.0f};
    // Data starts one element into values, so a copy must keep that offset rather than the
    // address; index 2 from there is values[3], 4.0. With borrowed false the pointer must still
    // not be freed, because the vector owns the memory.
    source.data = source.values.data() + 1;
    source.count = 3;
    const Tensor copy(source);
    EXPECT_EQ(copy.data, copy.values.data() + 1) << borrowed;
    EXPECT_EQ(static_cast<const float*>(copy.data)[2], 4.0f);
    Tensor assigned = owned(Tensor::FLOAT_32, 2);
    assigned = source;
    EXPECT_EQ(assigned.data, assigned.values.data() + 1);
    Tensor moved(std::move(assigned));
    EXPECT_EQ(moved.data, moved.values.data() + 1);
    EXPECT_EQ(assigned.data, nullptr);
  }
}

TEST(Tensor, OverlargeOwnedCopyThrowsWithoutReading) {
  float small[4] = {};
  Tensor source;
  source.type = Tensor::FLOAT_32;
  source.borrowed = false;
  // 2^61 elements of 4 bytes make 2^63 bytes, which fits in 64 bits but is more than malloc can
  // give. The source really has 16 bytes, so the allocation has to fail before anything is read.
  source.count = uint64_t{1} << 61;
  source.data = small;
  EXPECT_THROW({ Tensor copy(source); }, std::bad_alloc);
  Tensor target = owned(Tensor::UFIXED_8, 2);
  void* before = target.data;
  // This holds only if the new buffer is allocated before the old one is freed.
  EXPECT_THROW(target = source, std::bad_alloc);
  // A failed assignment leaves the target as it was.
  EXPECT_EQ(target.data, before);
  EXPECT_EQ(target.count, 2u);
  // Element count times size overflowing 64 bits.
  source.type = Tensor::INT_64;
  source.count = ~uint64_t{0};
  EXPECT_THROW({ Tensor copy(source); }, std::bad_alloc);
  // With borrowed false, the destructor would otherwise pass a stack array to free.
  source.data = nullptr;  // the source never owned `small`
}

TEST(Tensor, MoveTakesOwnership) {
  Tensor source = owned(Tensor::INT_32, 4);
  void* buffer = source.data;
  Tensor moved(std::move(source));
  EXPECT_EQ(moved.data, buffer);
  EXPECT_FALSE(moved.borrowed);
  // Null data marked as borrowed leaves the moved-from tensor nothing to free, so the buffer has
  // one owner.
  EXPECT_EQ(source.data, nullptr);
  EXPECT_TRUE(source.borrowed);
  Tensor other = owned(Tensor::INT_32, 1);
  other = std::move(moved);
  EXPECT_EQ(other.data, buffer);
  EXPECT_EQ(moved.data, nullptr);
}

}  // namespace tensor_test
}  // namespace
