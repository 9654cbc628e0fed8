// LM-head weights at load (vocabulary 152k x hidden 3584, 2.2 GB of float32): quantising one
// variant's input against a memcpy of the float source, and the whole load for 2 and 8
// variants with weight.raw mapped once for all against re-reading it for every variant.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "dunmar/common/MmappedFile.hpp"
#include "dunmar/nsp/LmHeadQuant.hpp"
#include "support/pal/RegularFile.hpp"

namespace {

using dunmar::nsp::LmHeadShape;
using dunmar::QnnUtils::QuantParam;

// 1 x 152064 x 3584 is 544,997,376 weights, so the float source takes 2,179,989,504 bytes and each
// quantised copy, at one byte per weight, a quarter of that.
const LmHeadShape kShape{1, 152064, 3584};

// One entry per vocabulary row (width), not per hidden channel. The divisor cycles through 96 to
// 156, so neighbouring rows differ: row 0 gets 1/96, row 60 gets 1/156 and row 61 gets 1/96 again.
std::vector<QuantParam> channelParams() {
  std::vector<QuantParam> p(kShape.width);
  for (size_t j = 0; j < p.size(); ++j) p[j] = {1.0 / (96.0 + static_cast<double>(j % 61)), -128};
  return p;
}

// weight.raw under /tmp, written once: small values of both signs.
const std::string& weightFile() {
  // The static initialiser runs once per process; later calls just return the path.
  static const std::string path = [] {
    const std::string p = "/tmp/tevra-bench-lmhead-weight.raw";
    const uint64_t bytes = kShape.elements() * sizeof(float);
    // Size alone decides reuse. A file cut short by an interrupted run is written again, but after
    // a change to the fill formula at the same shape the old file has to be deleted by hand.
    if (access(p.c_str(), R_OK) == 0) {
      mmapped::File existing(p);
      if (existing.size() == bytes) return p;
    }
    FILE* out = std::fopen(p.c_str(), "wb");
    // One row of 3584 floats (14,336 bytes) is reused for every write, so the full matrix is never
    // held in memory here.
    std::vector<float> row(kShape.channel);
    for (uint32_t j = 0; j < kShape.width; ++j) {
      for (uint32_t k = 0; k < kShape.channel; ++k) row[k] = static_cast<float>(((j * 31 + k * 7) % 255) - 127) / 128.0f;
      std::fwrite(row.data(), sizeof(float), row.size(), out);
    }
    std::fclose(out);
    return p;
  }();
  return path;
}

const dunmar::nsp::Int8Range kU8 = dunmar::nsp::int8RangeOf(QNN_DATATYPE_UFIXED_POINT_8);

void BM_LmHeadMemcpyFloatSource(benchmark::State& state) {
  // In an unfiltered run this benchmark comes first, so a missing weight file is written here,
  // before the timed loop.
  mmapped::File file(weightFile());
  std::vector<float> copy(kShape.elements());
  std::memcpy(copy.data(), file.data(), file.size());  // first touch outside the timing
  for (auto _ : state) {
    std::memcpy(copy.data(), file.data(), kShape.elements() * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kShape.elements() * sizeof(float)));
}
BENCHMARK(BM_LmHeadMemcpyFloatSource)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LmHeadQuantizeOneVariant(benchmark::State& state) {
  mmapped::File file(weightFile());
  const std::vector<QuantParam> params = channelParams();
  // The fill writes the whole buffer before timing starts, which keeps first-touch page faults on
  // the destination out of the result.
  std::vector<uint8_t> destination(kShape.elements(), 1);
  for (auto _ : state) {
    dunmar::nsp::quantizeLmHead(static_cast<const float*>(file.data()), kShape, params.data(), kU8,
                                destination.data());
    benchmark::ClobberMemory();
  }
  // Counts source floats, not the bytes written, so the rate compares directly with the memcpy
  // benchmark's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kShape.elements() * sizeof(float)));
}
BENCHMARK(BM_LmHeadQuantizeOneVariant)->Unit(benchmark::kMillisecond)->Iterations(5);

// Every variant's input from one mapping (as the loader does) or from its own read of the file.
void loadAll(benchmark::State& state, bool mapOnce) {
  const size_t variants = static_cast<size_t>(state.range(0));
  const std::vector<QuantParam> params = channelParams();
  std::vector<std::vector<uint8_t>> inputs(variants, std::vector<uint8_t>(kShape.elements(), 1));
  std::vector<float> staging;
  // Allocated once outside the loop, and only for the re-reading form, so neither form is timed
  // allocating it.
  if (!mapOnce) staging.resize(kShape.elements());
  for (auto _ : state) {
    // Scoped to one iteration, so each simulated load pays for its own mapping; within it the
    // first variant maps and the rest share.
    std::unique_ptr<mmapped::File> file;
    for (auto& input : inputs) {
      const float* source = nullptr;
      if (mapOnce) {
        if (!file) file = std::make_unique<mmapped::File>(weightFile());
        source = static_cast<const float*>(file->data());
      } else {
        const pal::files::Descriptor fd = pal::files::openRegular(weightFile());
        if (!pal::files::readExactly(fd.get(), staging.data(), staging.size() * sizeof(float))) {
          state.SkipWithError("short read");
          return;
        }
        source = staging.data();
      }
      dunmar::nsp::quantizeLmHead(source, kShape, params.data(), kU8, input.data());
    }
    benchmark::ClobberMemory();
  }
  // Both forms give the same codes.
  mmapped::File file(weightFile());
  // Zero-filled while the inputs start as 1, so an element the quantiser left unwritten would show
  // up as a difference. All variants use the same parameters, hence one reference is enough; only
  // the last variant is compared.
  std::vector<uint8_t> once(kShape.elements());
  dunmar::nsp::quantizeLmHead(static_cast<const float*>(file.data()), kShape, params.data(), kU8, once.data());
  if (inputs.back() != once) state.SkipWithError("the variants differ from one quantisation of the file");
  state.counters["variants"] = static_cast<double>(variants);
}

void BM_LmHeadLoadMappedOnce(benchmark::State& state) { loadAll(state, true); }
void BM_LmHeadLoadRereading(benchmark::State& state) { loadAll(state, false); }
BENCHMARK(BM_LmHeadLoadMappedOnce)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2);
// With 8 variants each iteration reads the file 8 times, about 17.4 GB, where the mapped form
// opens it once.
BENCHMARK(BM_LmHeadLoadRereading)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
