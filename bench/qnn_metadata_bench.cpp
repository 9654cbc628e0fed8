// Graph records at model load: copying the metadata of 10 graphs x 300 tensors, releasing
// the records, and building tensor descriptors from them.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/dunmar/QnnBuilders.hpp"
#include "dunmar/qnn/GraphInfo.hpp"
#include "dunmar/qnn/QnnUtils.hpp"

// Specs name only the fields that matter to a case; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using tevra::test::GraphSpec;
using tevra::test::TensorSpec;

// Describes equal graphs of `tensors` tensors each and lets the builder turn them into binary
// info. Both callers keep the builder in scope for as long as they use the returned pointer.
const QnnSystemContext_BinaryInfo_t* metadata(tevra::test::QnnBuilder& b, int graphs, int tensors) {
  std::vector<GraphSpec> specs;
  for (int g = 0; g < graphs; ++g) {
    GraphSpec s{.name = "graph_" + std::to_string(g), .version = 3};
    for (int t = 0; t < tensors; ++t) {
      // The first half of the tensors become inputs and the rest outputs: of 300, numbers 0 to 149
      // are inputs. The name ends in "_in" for both halves.
      TensorSpec ts{.name = "past_key_" + std::to_string(t) + "_in", .dims = {1, 8, 128, 4096}};
      // Odd tensors get a scale-offset encoding and even ones keep the default, so both kinds pass
      // through the copy.
      if (t % 2) ts.encoding = QNN_QUANTIZATION_ENCODING_SCALE_OFFSET;
      (t < tensors / 2 ? s.inputs : s.outputs).push_back(ts);
    }
    specs.push_back(std::move(s));
  }
  return b.binaryInfo(3, specs);
}

void BM_CopyAndReleaseMetadata(benchmark::State& state) {
  tevra::test::QnnBuilder b;
  const int tensors = static_cast<int>(state.range(0));
  const auto* info = metadata(b, 10, tensors);
  for (auto _ : state) {
    // Each pass starts from a null list and a zero count, and releases what it copied, so the
    // figure holds both the allocation and the freeing.
    GraphInfo_t** records = nullptr;
    uint32_t count = 0;
    dunmar::copyMetadataToGraphsInfo(info, records, count);
    dunmar::releaseGraphsInfo(records, count);
  }
  // An item is one tensor: with 300 tensors in each of 10 graphs, an iteration counts 3000. A cost
  // linear in the tensors shows the same rate for each argument.
  state.SetItemsProcessed(state.iterations() * 10 * tensors);
}
BENCHMARK(BM_CopyAndReleaseMetadata)->Arg(30)->Arg(300)->Arg(3000);

void BM_TensorDescriptors(benchmark::State& state) {
  tevra::test::QnnBuilder b;
  const int tensors = static_cast<int>(state.range(0));
  const auto* info = metadata(b, 10, tensors);
  GraphInfo_t** records = nullptr;
  uint32_t count = 0;
  // The records are copied once, outside the timing, and must outlive the loop, because the
  // descriptors are built from pointers into them.
  dunmar::copyMetadataToGraphsInfo(info, records, count);
  for (auto _ : state) {
    for (uint32_t g = 0; g < count; ++g) {
      for (uint32_t i = 0; i < records[g]->numInputTensors; ++i)
        benchmark::DoNotOptimize(dunmar::QnnUtils::Tensor(&records[g]->inputTensors[i], 1));
      for (uint32_t i = 0; i < records[g]->numOutputTensors; ++i)
        benchmark::DoNotOptimize(dunmar::QnnUtils::Tensor(&records[g]->outputTensors[i], 1));
    }
  }
  dunmar::releaseGraphsInfo(records, count);
  state.SetItemsProcessed(state.iterations() * 10 * tensors);
}
BENCHMARK(BM_TensorDescriptors)->Arg(30)->Arg(300)->Arg(3000);

}  // namespace

BENCHMARK_MAIN();
