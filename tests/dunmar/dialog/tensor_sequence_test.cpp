// Tensor sequences and the two ends of a wildcard connection: what copySegment delivers
// from segments, gaps and partly consumed segments, its refusals, the consumer's shape
// checks at registration, and a producer step carried into consumer steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dunmar/dialog/InjectiveConsumer.hpp"
#include "dunmar/dialog/InjectiveProducer.hpp"
#include "dunmar/dialog/TensorSequence.hpp"
#include "support/Exception.hpp"
#include "support/ModelIOSpecDouble.hpp"

namespace tevra::test {
namespace {
namespace tensor_sequence_test {

using dunmar::Tensor;
using dunmar::TensorSegment;
using dunmar::TensorSequence;

constexpr uint32_t kEntry = 3;     // elements per entry
constexpr int32_t kOffset = -10;   // the destination's zero is the code 10
constexpr uint8_t kZero = 10;

// The code position p's element j carries (never the zero code).
uint8_t code(uint32_t p, uint32_t j) { return static_cast<uint8_t>(20 + (p * kEntry + j) % 200); }

// A u8 buffer of [1, entries, kEntry] that a tensor borrows.
struct Buffer {
  std::vector<uint8_t> bytes;
  Tensor tensor;
  explicit Buffer(uint32_t entries, int32_t type = Tensor::UFIXED_8, int32_t offset = kOffset) {
    bytes.assign(entries * kEntry * Tensor::elementSize(type) + 1, 0xEE);
    tensor.type = type;
    tensor.offset = offset;
    tensor.dims = {1, entries, kEntry};
    tensor.count = entries * kEntry;
    tensor.data = bytes.data();
  }
};

// An owned segment [start, end) of u8 codes with the destination's quantisation.
TensorSegment segment(uint32_t start, uint32_t end) {
  Buffer b(end - start);
  for (uint32_t p = start; p < end; ++p)
    for (uint32_t j = 0; j < kEntry; ++j) b.bytes[(p - start) * kEntry + j] = code(p, j);
  TensorSegment s{b.tensor, start, end};
  s.tensor.borrowed = false;
  s.tensor.data = std::malloc(b.tensor.count);
  std::memcpy(s.tensor.data, b.bytes.data(), b.tensor.count);
  return s;
}

// Moves the cursor of `sequence` to `cursor` through a read of an empty stretch.
void advance(TensorSequence& sequence, uint32_t cursor) {
  Buffer scratch(cursor);
  sequence.copySegment(scratch.tensor, cursor);
}

TEST(TensorSequence, CopySegmentDeliversSegmentsAndZeros) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> segments;
    uint32_t cursor;
    uint32_t n;
    uint32_t capacity;
    uint32_t cursorAfter;
    size_t segmentsLeft;
  };
  const std::vector<Case> cases{
      {"empty sequence", {}, 0, 3, 4, 3, 0},
      {"gap, then the segment's first entries", {{5, 8}}, 3, 4, 4, 7, 1},
      {"two adjoining segments fill the destination", {{0, 2}, {2, 4}}, 0, 4, 4, 4, 1},
      {"request ending before the front segment", {{10, 12}}, 0, 4, 6, 4, 1},
      {"request ending where the segment starts", {{4, 6}}, 0, 4, 4, 4, 1},
      {"n 0", {{0, 2}}, 0, 0, 3, 0, 1},
      {"segments passed before the cursor are dropped", {{0, 2}, {3, 5}}, 2, 3, 4, 5, 1},
      {"segment longer than the request", {{0, 9}}, 1, 2, 5, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TensorSequence sequence;
    advance(sequence, c.cursor);
    for (auto [s, e] : c.segments) sequence.append(segment(s, e));
    Buffer dest(c.capacity);
    sequence.copySegment(dest.tensor, c.n);
    EXPECT_EQ(sequence.cursor(), c.cursorAfter);
    EXPECT_EQ(sequence.segments().size(), c.segmentsLeft);
    // Entry k holds position cursor + k where a segment covers it, else the zero.
    for (uint32_t k = 0; k < c.capacity; ++k) {
      const uint32_t p = c.cursor + k;
      bool covered = false;
      for (auto [s, e] : c.segments) covered = covered || (k < c.n && p >= s && p < e);
      for (uint32_t j = 0; j < kEntry; ++j)
        EXPECT_EQ(dest.bytes[k * kEntry + j], covered ? code(p, j) : kZero) << "entry " << k << " element " << j;
    }
    EXPECT_EQ(dest.bytes.back(), 0xEE) << "written past the destination";
  }
}

TEST(TensorSequence, ReadsContinueWhereTheCursorStopped) {
  TensorSequence sequence;
  sequence.append(segment(0, 6));
  Buffer first(4), second(4);
  sequence.copySegment(first.tensor, 4);
  sequence.copySegment(second.tensor, 4);
  for (uint32_t j = 0; j < kEntry; ++j) {
    EXPECT_EQ(first.bytes[3 * kEntry + j], code(3, j));
    EXPECT_EQ(second.bytes[0 * kEntry + j], code(4, j));
    EXPECT_EQ(second.bytes[1 * kEntry + j], code(5, j));
    EXPECT_EQ(second.bytes[2 * kEntry + j], kZero);
  }
  EXPECT_EQ(sequence.cursor(), 8u);
  // The segment was dropped once the cursor passed its end; clear starts over.
  Buffer third(1);
  sequence.copySegment(third.tensor, 1);
  EXPECT_TRUE(sequence.segments().empty());
  sequence.clear();
  EXPECT_EQ(sequence.cursor(), 0u);
}

TEST(TensorSequence, SixteenBitSegmentsAreRequantisedAndZerosFollowTheOffset) {
  // u16 codes 4k at scale 0.25 stand for k; the u8 destination at offset -10 holds k + 10.
  TensorSequence sequence;
  Buffer source(2, Tensor::UFIXED_16, 0);
  source.tensor.scale = 0.25;
  auto* q = reinterpret_cast<uint16_t*>(source.bytes.data());
  for (uint32_t i = 0; i < 2 * kEntry; ++i) q[i] = static_cast<uint16_t>(4 * (i + 1));
  sequence.append(TensorSegment{source.tensor, 0, 2});
  Buffer dest(3);
  sequence.copySegment(dest.tensor, 3);
  for (uint32_t i = 0; i < 2 * kEntry; ++i) EXPECT_EQ(dest.bytes[i], i + 1 + 10) << i;
  for (uint32_t i = 2 * kEntry; i < 3 * kEntry; ++i) EXPECT_EQ(dest.bytes[i], kZero);
  // A 16-bit destination's zero is (-offset) mod 65536.
  Buffer wide(2, Tensor::UFIXED_16, 300);
  sequence.copySegment(wide.tensor, 2);
  const auto* w = reinterpret_cast<const uint16_t*>(wide.bytes.data());
  for (uint32_t i = 0; i < 2 * kEntry; ++i) EXPECT_EQ(w[i], 65536 - 300);
}

TEST(TensorSequence, Refusals) {
  auto message = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  TensorSequence sequence;
  sequence.append(segment(0, 4));
  // One entry more than the destination holds: nothing consumed.
  Buffer four(4);
  try {
    sequence.copySegment(four.tensor, 5);
    ADD_FAILURE() << "no refusal";
  } catch (const tevra::Exception& e) {
    EXPECT_EQ(e.status(), -1);
    EXPECT_STREQ(e.what(), "Requested tensor segment of 5 entries, which exceeds the size of the destination tensor: 4");
  }
  EXPECT_EQ(sequence.cursor(), 0u);
  EXPECT_EQ(sequence.segments().size(), 1u);
  // Overlapping, or starting at the same position (a second step with the tracker still).
  for (const auto& range : {std::pair<uint32_t, uint32_t>{3, 5}, {0, 4}, {1, 2}}) {
    EXPECT_EQ(message([&] { sequence.append(segment(range.first, range.second)); }),
              "Attempted to add overlapping or non-chronological tensor segment.")
        << range.first;
  }
  EXPECT_EQ(sequence.segments().size(), 1u);
  sequence.append(segment(4, 5));
  // Float destinations have no zero fill, even when segments cover every entry.
  Buffer floats(4, Tensor::FLOAT_32, 0);
  EXPECT_EQ(message([&] { sequence.copySegment(floats.tensor, 4); }), "Unsupported quantization type for zero fill.");
  Buffer ints(4, Tensor::INT_32, 0);
  EXPECT_EQ(message([&] { sequence.copySegment(ints.tensor, 4); }), "Unsupported quantization type.");
  // A segment whose entries are not the destination's size is not read.
  TensorSequence other;
  TensorSegment wide = segment(0, 2);
  wide.tensor.dims = {1, 2, kEntry};
  wide.tensor.count = 2 * kEntry;
  Buffer narrow(2);
  narrow.tensor.dims = {1, 2, 1};
  narrow.tensor.count = 2;
  other.append(wide);
  EXPECT_EQ(message([&] { other.copySegment(narrow.tensor, 2); }),
            "Mismatch in wildcard tensor dimension between consumer and producer.");
}

// ---- the two adaptors ----------------------------------------------------------------------

struct Connection {
  std::shared_ptr<dunmar::InputSequenceTracker> tracker = std::make_shared<dunmar::InputSequenceTracker>();
  std::shared_ptr<dunmar::TensorSequenceMap> sequences = std::make_shared<dunmar::TensorSequenceMap>();
  std::shared_ptr<dunmar::InjectiveProducer> producer = std::make_shared<dunmar::InjectiveProducer>(tracker, sequences);
  std::shared_ptr<dunmar::InjectiveConsumer> consumer =
      std::make_shared<dunmar::InjectiveConsumer>(tracker, sequences, producer);
};

std::pair<int, std::string> setupRefusal(dunmar::ModelIOAdaptor& adaptor, ModelIOSpecDouble& spec) {
  try {
    EXPECT_TRUE(adaptor.setup(nullptr, &spec));
  } catch (const tevra::Exception& e) {
    return {e.status(), e.what()};
  }
  return {0, ""};
}

TEST(InjectiveConsumer, SetupMatchesNamesAndChecksShapes) {
  struct Case {
    const char* what;
    std::vector<uint32_t> produced, consumed;
    const char* message;
  };
  const char* dimension = "Mismatch in wildcard tensor dimension between consumer and producer.";
  const std::vector<Case> cases{
      {"sequence dimension differs", {1, 128, 2048}, {1, 64, 2048}, ""},
      {"equal shapes", {1, 1, 8, 4}, {1, 1, 8, 4}, ""},
      {"two dimensions differ", {1, 128, 2048}, {1, 64, 1024}, dimension},
      {"one dimension differs, not the sequence one", {1, 1, 64, 8}, {1, 1, 64, 4}, dimension},
      {"rank", {1, 64, 2048}, {64, 2048}, "Mismatched wildcard tensor rank between consumer and producer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection k;
    ModelIOSpecDouble producer, consumer;
    // The first variant is the smallest pair; later variants are not compared.
    producer.output({1, 64}, "x", Tensor::UFIXED_8, c.produced);
    producer.output({1, 64}, "only_produced", Tensor::UFIXED_8, {1, 4});
    producer.output({8, 64}, "later", Tensor::UFIXED_8, {1, 4});
    consumer.input({1, 32}, "x", Tensor::UFIXED_8, c.consumed);
    consumer.input({1, 32}, "only_consumed", Tensor::UFIXED_8, {1, 4});
    consumer.input({1, 32}, "later", Tensor::UFIXED_8, {1, 7, 9});
    consumer.input({4, 32}, "x", Tensor::UFIXED_8, {3});
    EXPECT_TRUE(k.producer->setup(nullptr, &producer));
    const auto [status, message] = setupRefusal(*k.consumer, consumer);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(status, *c.message ? -1 : 0);
    // Only the shared name travels.
    ASSERT_EQ(k.sequences->size(), 1u);
    EXPECT_EQ(k.sequences->count("x"), 1u);
  }
}

TEST(InjectiveConsumer, ANameGoesToOneEngineOnly) {
  Connection k;
  ModelIOSpecDouble producer, first, second, unrelated;
  producer.output({0, -1}, "extra", Tensor::UFIXED_16, {1, 1, 8, 4});
  first.input({1, 64}, "extra", Tensor::UFIXED_8, {1, 1, 1, 4});
  second.input({8, 64}, "extra", Tensor::UFIXED_8, {1, 1, 8, 4});
  unrelated.input({1, 64}, "input_ids", Tensor::INT_32, {1, 1});
  EXPECT_TRUE(k.producer->setup(nullptr, &producer));
  EXPECT_EQ(setupRefusal(*k.consumer, first), std::make_pair(0, std::string()));
  EXPECT_EQ(setupRefusal(*k.consumer, second),
            std::make_pair(-1, std::string("Unsupported operation: Cannot broadcast wildcard tensors to multiple "
                                           "engines in the same generator.")));
  // An engine without the name takes nothing and is accepted.
  EXPECT_EQ(setupRefusal(*k.consumer, unrelated), std::make_pair(0, std::string()));
  // The first engine set up again on its rebuilt description (a buffer take-over) keeps its
  // name and what the sequence holds; the other engine is still refused.
  k.sequences->at("extra").append(segment(0, 1));
  ModelIOSpecDouble rebuilt;
  rebuilt.input({1, 64}, "extra", Tensor::UFIXED_8, {1, 1, 1, 4});
  EXPECT_EQ(setupRefusal(*k.consumer, rebuilt), std::make_pair(0, std::string()));
  EXPECT_EQ(setupRefusal(*k.consumer, first), std::make_pair(0, std::string()));
  ASSERT_EQ(k.sequences->size(), 1u);
  EXPECT_EQ(k.sequences->at("extra").segments().size(), 1u);
  EXPECT_EQ(setupRefusal(*k.consumer, second).first, -1);
  // A producer not set up has nothing to match against.
  Connection fresh;
  EXPECT_EQ(setupRefusal(*fresh.consumer, first).first, -1);
}

TEST(InjectiveAdaptors, AProducerStepFeedsTheConsumerSteps) {
  Connection k;
  ModelIOSpecDouble producer, consumer;
  // Producer: 3 entries of 16-bit codes 4(i + 1) at scale 0.25 (the values i + 1), and an
  // output of the same shape no consumer takes, sorting before it: only the named one travels.
  Tensor& out = producer.output({0, -1}, "extra", Tensor::UFIXED_16, {1, 1, 3, kEntry}, 0.25, 0);
  Tensor& uncarried = producer.output({0, -1}, "aaa_hidden", Tensor::UFIXED_16, {1, 1, 3, kEntry}, 0.25, 0);
  // The consumer's variants: AR 2 and AR 1, whose one row is [1, 1, 1, kEntry].
  Tensor& in = consumer.input({2, 16}, "extra", Tensor::UFIXED_8, {1, 1, 2, kEntry}, 1.0, kOffset);
  Tensor& one = consumer.input({1, 16}, "extra", Tensor::UFIXED_8, {1, 1, 1, kEntry}, 1.0, kOffset);
  ASSERT_TRUE(k.producer->setup(nullptr, &producer));
  ASSERT_TRUE(k.consumer->setup(nullptr, &consumer));
  auto* q = static_cast<uint16_t*>(out.data);
  for (uint32_t i = 0; i < 3 * kEntry; ++i) q[i] = static_cast<uint16_t>(4 * (i + 1));
  std::fill_n(static_cast<uint16_t*>(uncarried.data), 3 * kEntry, uint16_t{400});
  k.tracker->position = 1;  // a row the accumulator held before the image
  k.producer->handleOutputs({}, producer.outputs({0, -1}));
  // The model reuses its buffer: the segment kept its own copy.
  std::memset(out.data, 0, 3 * kEntry * 2);
  // A second step before the tracker moves would start at the same position.
  EXPECT_THROW(k.producer->handleOutputs({}, producer.outputs({0, -1})), tevra::Exception);

  const auto* got = static_cast<const uint8_t*>(in.data);
  auto step = [&](int32_t nPast, int32_t nProcess, int32_t ar = 2) {
    dunmar::InferenceInfo info;
    info.arSize = ar;
    info.clSize = 16;
    info.n_past = nPast;
    info.n_process = nProcess;
    EXPECT_TRUE(k.consumer->prepareInputs(info, consumer.inputs({ar, 16})));
    EXPECT_EQ(k.tracker->position, static_cast<uint32_t>(nPast + nProcess));
  };
  // Positions 0-1: the text row, then the image's first entry.
  step(0, 2);
  for (uint32_t j = 0; j < kEntry; ++j) {
    EXPECT_EQ(got[j], kZero);
    EXPECT_EQ(got[kEntry + j], 1 + j + 10);
  }
  // Positions 2-3, one of them processed: the image's second entry, then the zero.
  step(2, 1);
  for (uint32_t j = 0; j < kEntry; ++j) {
    EXPECT_EQ(got[j], kEntry + 1 + j + 10);
    EXPECT_EQ(got[kEntry + j], kZero);
  }
  // Position 3 at AR 1: the last image entry fills the one row (not kEntry one-element
  // entries).
  const auto* row = static_cast<const uint8_t*>(one.data);
  step(3, 1, 1);
  for (uint32_t j = 0; j < kEntry; ++j) EXPECT_EQ(row[j], 2 * kEntry + 1 + j + 10);
  EXPECT_EQ(k.sequences->at("extra").cursor(), 4u);
  // A cache reset on either side empties the sequences; the tracker keeps its place.
  k.consumer->reset();
  EXPECT_EQ(k.sequences->at("extra").cursor(), 0u);
  EXPECT_TRUE(k.sequences->at("extra").segments().empty());
  EXPECT_EQ(k.tracker->position, 4u);
  // A consumer step without the input in its variant leaves the cursor alone.
  dunmar::InferenceInfo other;
  other.n_past = 4;
  other.n_process = 1;
  ModelIOSpecDouble::TensorMap none;
  EXPECT_TRUE(k.consumer->prepareInputs(other, none));
  EXPECT_EQ(k.sequences->at("extra").cursor(), 0u);
  EXPECT_EQ(k.tracker->position, 5u);
  EXPECT_EQ(k.producer->getName(), "InjectiveProducer");
  EXPECT_EQ(k.consumer->getName(), "InjectiveConsumer");
}

}  // namespace tensor_sequence_test
}  // namespace
}  // namespace tevra::test
