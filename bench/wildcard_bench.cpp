// Wildcard connections: a consumer step's copySegment of a [1, 128, 2048] segment into a u8
// model input, from u16 (requantised) and from u8, against a memcpy of the source; and one
// producer step plus one consumer step, with the heap allocations per step.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "AllocationCounter.hpp"
#include "dunmar/dialog/InjectiveConsumer.hpp"
#include "dunmar/dialog/InjectiveProducer.hpp"
#include "dunmar/dialog/TensorSequence.hpp"
#include "support/CountingNew.hpp"
#include "support/ModelIOSpecDouble.hpp"

namespace {

using dunmar::Tensor;
constexpr uint32_t kEntries = 128, kWidth = 2048;
constexpr uint64_t kElements = uint64_t{kEntries} * kWidth;

// A borrowed tensor over `bytes` of [1, 128, 2048] elements of `type`.
Tensor over(std::vector<uint8_t>& bytes, int32_t type, double scale, int32_t offset) {
  bytes.assign(kElements * Tensor::elementSize(type), 0);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  Tensor t;
  t.type = type;
  t.scale = scale;
  t.offset = offset;
  t.count = kElements;
  t.dims = {1, kEntries, kWidth};
  t.data = bytes.data();
  return t;
}

void memcpySource(benchmark::State& state, int32_t type) {
  std::vector<uint8_t> source, out(kElements * Tensor::elementSize(type));
  (void)over(source, type, 1.0, 0);
  for (auto _ : state) {
    std::memcpy(out.data(), source.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_MemcpySourceU16(benchmark::State& state) { memcpySource(state, Tensor::UFIXED_16); }
BENCHMARK(BM_MemcpySourceU16);
void BM_MemcpySourceU8(benchmark::State& state) { memcpySource(state, Tensor::UFIXED_8); }
BENCHMARK(BM_MemcpySourceU8);

// The segment is borrowed, so re-appending it each iteration copies no data.
void copySegment(benchmark::State& state, int32_t sourceType, double sourceScale, int32_t sourceOffset) {
  std::vector<uint8_t> sourceBytes, destinationBytes;
  const dunmar::TensorSegment segment{over(sourceBytes, sourceType, sourceScale, sourceOffset), 0, kEntries};
  Tensor destination = over(destinationBytes, Tensor::UFIXED_8, 1.0 / 16, -128);
  dunmar::TensorSequence sequence;
  for (auto _ : state) {
    sequence.clear();
    sequence.append(segment);
    sequence.copySegment(destination, kEntries);
    benchmark::DoNotOptimize(destinationBytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * Tensor::elementSize(sourceType)));
}
void BM_CopySegmentU16ToU8(benchmark::State& state) { copySegment(state, Tensor::UFIXED_16, 1.0 / 4096, -32768); }
BENCHMARK(BM_CopySegmentU16ToU8);
void BM_CopySegmentU8ToU8(benchmark::State& state) { copySegment(state, Tensor::UFIXED_8, 1.0 / 16, -128); }
BENCHMARK(BM_CopySegmentU8ToU8);

// One producer step (its output copied into a segment) and one consumer step reading it.
void BM_ProducerAndConsumerStep(benchmark::State& state) {
  auto tracker = std::make_shared<dunmar::InputSequenceTracker>();
  auto sequences = std::make_shared<dunmar::TensorSequenceMap>();
  auto producer = std::make_shared<dunmar::InjectiveProducer>(tracker, sequences);
  dunmar::InjectiveConsumer consumer(tracker, sequences, producer);
  tevra::test::ModelIOSpecDouble out, in;
  out.output({0, -1}, "extra", Tensor::UFIXED_16, {1, 1, kEntries, kWidth}, 1.0 / 4096, -32768);
  in.input({kEntries, 4096}, "extra", Tensor::UFIXED_8, {1, 1, kEntries, kWidth}, 1.0 / 16, -128);
  producer->setup(nullptr, &out);
  consumer.setup(nullptr, &in);
  dunmar::InferenceInfo step;
  step.arSize = kEntries;
  step.clSize = 4096;
  step.n_process = kEntries;
  tevra::bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    producer->handleOutputs({}, out.outputs({0, -1}));
    step.n_past = static_cast<int32_t>(tracker->position);
    consumer.prepareInputs(step, in.inputs({kEntries, 4096}));
    benchmark::DoNotOptimize(in.inputs({kEntries, 4096}).at("extra")->data);
  }
}
BENCHMARK(BM_ProducerAndConsumerStep);

}  // namespace

BENCHMARK_MAIN();
