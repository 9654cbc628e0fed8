// Tensor copies: the per-token copy of a borrowed logits tensor, and deep copies of owned
// tensors against malloc plus memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "dunmar/common/Tensor.hpp"

namespace {

using dunmar::Tensor;

constexpr uint64_t kVocab = 152064;

void BM_CopyBorrowedLogits(benchmark::State& state) {
  std::vector<float> logits(kVocab, 0.5f);
  // The borrowed flag stays at its default here, where ownedTensor clears it. The vector keeps the
  // memory and has to outlive the tensor.
  Tensor source;
  source.type = Tensor::FLOAT_32;
  source.count = logits.size();
  source.data = logits.data();
  for (auto _ : state) {
    Tensor copy(source);
    benchmark::DoNotOptimize(copy.data);
  }
}
BENCHMARK(BM_CopyBorrowedLogits);

void BM_AssignBorrowedLogits(benchmark::State& state) {
  std::vector<float> logits(kVocab, 0.5f);
  Tensor source;
  source.type = Tensor::FLOAT_32;
  source.count = logits.size();
  source.data = logits.data();
  // The target lives across iterations, so from the second one on the assignment replaces a tensor
  // that already holds the same view, and no construction or destruction is timed.
  Tensor target;
  for (auto _ : state) {
    target = source;
    benchmark::DoNotOptimize(target.data);
  }
}
BENCHMARK(BM_AssignBorrowedLogits);

// Owned tensors of {type, count}: 152k f32 logits (608 KB), 2048 x 4096 u16 (16 MB).
Tensor ownedTensor(int32_t type, uint64_t count) {
  Tensor t;
  t.type = type;
  t.count = count;
  t.borrowed = false;
  const size_t bytes = Tensor::elementSize(type) * count;
  t.data = std::malloc(bytes);
  // Writing the buffer makes the system back its pages with real memory before timing starts;
  // otherwise the first copy would also pay for page faults.
  std::memset(t.data, 1, bytes);
  return t;
}

void BM_CopyOwned(benchmark::State& state) {
  const Tensor source = ownedTensor(static_cast<int32_t>(state.range(0)),
                                    static_cast<uint64_t>(state.range(1)));
  for (auto _ : state) {
    // The copy dies at the end of each iteration, so its release is timed too, as the free is in
    // BM_MallocMemcpy.
    Tensor copy(source);
    benchmark::DoNotOptimize(copy.data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Tensor::elementSize(source.type) * source.count));
}
BENCHMARK(BM_CopyOwned)->Args({Tensor::FLOAT_32, kVocab})->Args({Tensor::UFIXED_16, 2048 * 4096});

void BM_MallocMemcpy(benchmark::State& state) {
  const size_t bytes = Tensor::elementSize(static_cast<int32_t>(state.range(0))) *
                       static_cast<size_t>(state.range(1));
  std::vector<unsigned char> source(bytes, 1);
  for (auto _ : state) {
    void* copy = std::malloc(bytes);
    std::memcpy(copy, source.data(), bytes);
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
    std::free(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
// The arguments have to match those of BM_CopyOwned for the pairs to compare: 152064 * 4 = 608256
// bytes and 2048 * 4096 * 2 = 16777216 bytes.
BENCHMARK(BM_MallocMemcpy)->Args({Tensor::FLOAT_32, kVocab})->Args({Tensor::UFIXED_16, 2048 * 4096});

}  // namespace

BENCHMARK_MAIN();
