// The CPU model's KV cache: saving and restoring 32 layers of 8 KV heads of 1024 positions
// of 128 float32 values (256 MiB) against writing and reading the same bytes in one stream,
// and one head copied from 8-bit data (1024 rows of 128) against a memcpy of the floats it
// produces.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dunmar/cpu/CpuKVCache.hpp"

namespace {

using namespace dunmar::cpukv;

// Has 1025 rows although the benchmarks save 1024 positions, so buffers must be sized by rows and
// file sizes by positions.
Layout bigLayout() {
  Layout l;
  l.layers = 32;
  l.kvHeads = 8;
  l.headDim = 128;
  l.rows = 1025;
  l.attentionHeads = 32;
  return l;
}

struct Cache {
  Layout layout = bigLayout();
  std::vector<float> keys, values;
  std::string path = (std::filesystem::temp_directory_path() / ("tevra-kv-bench-" + std::to_string(::getpid()))).string();
  Cache() {
    // The cast comes first so that the whole product is computed as size_t: 32 * 8 * 1025 * 128 =
    // 33,587,200 floats for keys and as many for values.
    const size_t n = static_cast<size_t>(layout.layers) * layout.kvHeads * layout.rows * layout.headDim;
    keys.assign(n, 0.5f);
    values.assign(n, -0.25f);
  }
  ~Cache() { std::filesystem::remove(path); }
  // The scale pointers are null because these buffers hold plain floats; BM_WriteHead fills them
  // for its quantized layout.
  Buffers buffers() { return {keys.data(), values.data(), nullptr, nullptr}; }
  // Keys and values of 1024 positions, 2 * 32 * 8 * 1024 * 128 * 4 = 268,435,456 bytes, plus 16.
  // Starting from 2ll keeps the arithmetic in 64 bits.
  int64_t fileBytes() const { return 16 + 2ll * layout.layers * layout.kvHeads * 1024 * layout.headDim * 4; }
};

// Built on first use and shared by the save, restore and stream benchmarks, so the large buffers
// are allocated once and what one benchmark writes into them is seen by the next.
Cache& cache() {
  static Cache c;
  return c;
}

void BM_Save(benchmark::State& state) {
  Cache& c = cache();
  for (auto _ : state) save(c.path, c.layout, c.buffers(), 1024);
  state.SetBytesProcessed(state.iterations() * c.fileBytes());
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_Restore(benchmark::State& state) {
  Cache& c = cache();
  // Saving first makes the benchmark independent of which others ran before it.
  save(c.path, c.layout, c.buffers(), 1024);
  for (auto _ : state) benchmark::DoNotOptimize(load(c.path, c.layout, c.buffers()).positions);
  state.SetBytesProcessed(state.iterations() * c.fileBytes());
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond);

// The same bytes as one stream, written and read in 1 MiB pieces.
void BM_StreamWrite(benchmark::State& state) {
  Cache& c = cache();
  const auto* bytes = reinterpret_cast<const char*>(c.keys.data());
  // The last offset bound at which a whole 1 MiB piece still fits in keys. The file is about twice
  // as large as keys, so offsets wrap: at 134,217,728 bytes done, the piece starts at 134,217,728
  // % 133,300,224 = 917,504.
  const int64_t span = static_cast<int64_t>(c.keys.size() * sizeof(float)) - (1 << 20);
  for (auto _ : state) {
    std::FILE* f = std::fopen(c.path.c_str(), "wb");
    for (int64_t done = 0; done < c.fileBytes() - 16; done += 1 << 20) std::fwrite(bytes + done % span, 1, 1 << 20, f);
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * c.fileBytes());
}
BENCHMARK(BM_StreamWrite)->Unit(benchmark::kMillisecond);

void BM_StreamRead(benchmark::State& state) {
  Cache& c = cache();
  // Written anew because BM_StreamWrite leaves a file of other content and size under the same
  // path.
  save(c.path, c.layout, c.buffers(), 1024);
  auto* bytes = reinterpret_cast<char*>(c.keys.data());
  const size_t span = c.keys.size() * sizeof(float) - (1 << 20);
  for (auto _ : state) {
    std::FILE* f = std::fopen(c.path.c_str(), "rb");
    // The offset stays below span, so each read of up to 1 MiB ends within keys. The reads
    // overwrite keys with raw file bytes, so its values no longer matter after this benchmark.
    size_t n = 0, at = 0;
    while ((n = std::fread(bytes + at, 1, 1 << 20, f)) > 0) at = (at + n) % span;
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * c.fileBytes());
}
BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond);

void BM_WriteHead(benchmark::State& state) {
  Layout l;
  l.layers = 1;
  l.kvHeads = 1;
  l.headDim = 128;
  l.rows = 1025;
  l.quantized = state.range(0) != 0;
  // Each buffer holds two equal halves. The destinations have 1025 rows per half, the 8-bit source
  // 1024.
  std::vector<uint8_t> codes(2ull * 1025 * 128), data(2ull * 1024 * 128, 130);
  std::vector<float> floats(2ull * 1025 * 128), scales(2ull * 1025 * 4);
  // The second half starts after 1025 * 128 = 131,200 elements, or 1025 * 4 scales; these offsets
  // must follow the sizes above.
  Buffers b = l.quantized ? Buffers{codes.data(), codes.data() + 1025 * 128, scales.data(), scales.data() + 1025 * 4}
                          : Buffers{floats.data(), floats.data() + 1025 * 128, nullptr, nullptr};
  const HeadData d{0, 0, 1, 128, 1024, data.data(), 0.01, 0.02};
  for (auto _ : state) benchmark::DoNotOptimize(writeHead(l, b, d, false));
  // Counted as floats for both layouts, 1 MiB per call, which is exactly what BM_MemcpyHeadFloats
  // copies.
  state.SetBytesProcessed(state.iterations() * 2ll * 1024 * 128 * 4);
}
// Argument 0 writes into float buffers, 1 into 8-bit codes with scales.
BENCHMARK(BM_WriteHead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MemcpyHeadFloats(benchmark::State& state) {
  std::vector<float> src(2ull * 1024 * 128, 1.0f), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size() * sizeof(float)));
}
BENCHMARK(BM_MemcpyHeadFloats)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
