// Whole-cache dump and load at model size: 32 layers x 8 KV heads x 128 elements x 4096
// entries, 8-bit (256 MiB of keys and values), against the plain copies of the same bytes:
//   - dump into and load from memory against memcpy of the cache's bytes
//   - dump to and load from a file (page cache) against plain 1 MiB-block write and read
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/GraphType.hpp"
#include "dunmar/kv/CacheManager.hpp"
#include "dunmar/kv/KVManager.hpp"
#include "support/ResourceManager.hpp"

namespace {

using dunmar::KVTensor;
using dunmar::QnnUtils::Tensor;

constexpr uint32_t kLayers = 32;
constexpr uint32_t kHeads = 8;
constexpr uint32_t kEmbed = 128;
constexpr int32_t kEntries = 4096;
// 8 x 128 x 4096 is 4 MiB. The size_t operand comes first so that the whole product is computed in
// that width.
constexpr size_t kTensorBytes = size_t{kHeads} * kEmbed * kEntries;  // keys or values of one layer
// Keys and values of 32 layers: 2 x 32 x 4 MiB = 256 MiB.
constexpr size_t kCacheBytes = 2 * kLayers * kTensorBytes;

Tensor descriptor(uint32_t d2, uint32_t d3) {
  Tensor t;
  t.name = std::string(1, 't');  // (a literal here trips a false -Wrestrict in gcc 12)
  t.dtype = QNN_DATATYPE_UFIXED_POINT_8;
  t.dims = dunmar::QnnUtils::Dims(kHeads, d2, d3, 1);
  t.quantParams.push_back({1.0, 0});
  return t;
}

// A full cache (AR-1 CL-4097: rows of 4096 entries) over heap buffers.
struct Cache {
  std::shared_ptr<dunmar::Env> env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  // Keys and values are laid out transposed to each other: a key tensor has one row per element
  // with the entries along it, a value tensor one row per entry. The output tensors hold a single
  // entry.
  Tensor keyIn = descriptor(kEmbed, kEntries), keyOut = descriptor(kEmbed, 1);
  Tensor valIn = descriptor(kEntries, kEmbed), valOut = descriptor(1, kEmbed);
  // The KV tensors keep pointers to the inner buffers. Growing the outer vectors moves the inner
  // ones without relocating their data, so pointers taken earlier stay valid.
  std::vector<std::vector<uint8_t>> keys, vals;
  // Declared last and so destroyed first, while the buffers and descriptors handed to it still
  // exist.
  std::unique_ptr<dunmar::KVManager> kv;

  Cache() {
    kv = std::make_unique<dunmar::KVManager>(env, nullptr, nullptr, nullptr);
    kv->registerVariant(1, kEntries + 1, dunmar::DECODER);
    dunmar::CacheGroup group(env, "past_", false, dunmar::ContextManagementConfig{});
    dunmar::KVPairDescriptions d;
    // All layers have the same shape, so they share the same four descriptors; only the id
    // differs.
    for (uint32_t l = 0; l < kLayers; ++l)
      d[0][dunmar::makeKVId(l, 0)] = {&keyIn, keyIn.dims.getSize(), &keyOut, &valIn, &valOut};
    group.buildKVTensors(d);
    kv->addCacheGroup(std::move(group));
    kv->initialize(kEntries + 1, "past_");
    // The local group was moved from, so the tensors must be reached through the manager's own
    // copy, and the buffers are attached after initialize.
    dunmar::CacheGroup& g = kv->getCacheGroups().at("past_");
    for (KVTensor& t : g.tensors.at(0)) {
      // The extra 8 x 128 = 1,024 bytes are room for one more entry in every head. Keys hold 1 and
      // values 2 throughout.
      keys.emplace_back(kTensorBytes + size_t{kHeads} * kEmbed, 1);
      vals.emplace_back(kTensorBytes + size_t{kHeads} * kEmbed, 2);
      t.key = keys.back().data();
      t.val = vals.back().data();
    }
    // Marks all 4,096 entries as filled without running a model; the load benchmarks expect this
    // same count back.
    g.n_kv = kEntries;
  }
  // The size depends on the spec, so the manager has to fill that in first.
  uint64_t dumpSize() {
    dunmar::CacheFileSpec spec;
    kv->getCacheSpec(spec);
    return kv->getDumpSize(spec);
  }
};

// One path serves all the file benchmarks, so each removes the file when it ends and the next
// starts without it.
std::string scratchFile() { return (std::filesystem::temp_directory_path() / "tevra-kv-dump-bench.bin").string(); }

void BM_DumpToMemory(benchmark::State& state) {
  Cache c;
  // Filling the vector touches its pages up front, which keeps first-use page faults out of the
  // timed dumps.
  std::vector<uint8_t> out(c.dumpSize(), 0);
  for (auto _ : state) {
    // Built anew for each pass, so that every dump starts from the same buffer state.
    dunmar::KVCacheBuffer buffer{out.data(), out.size(), 0};
    if (!c.kv->dumpKVCache(buffer)) state.SkipWithError(c.kv->m_lastError.c_str());
    benchmark::ClobberMemory();
  }
  // Counts only the keys and values, not the size of the dump, so that the rate compares directly
  // with BM_Memcpy and the plain file runs.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCacheBytes));
}
BENCHMARK(BM_DumpToMemory)->Unit(benchmark::kMillisecond);

void BM_LoadFromMemory(benchmark::State& state) {
  Cache c;
  std::vector<uint8_t> dump(c.dumpSize(), 0);
  dunmar::KVCacheBuffer buffer{dump.data(), dump.size(), 0};
  // Gives the loop a valid dump to read; loading it has to return 4,096 entries, and any other
  // result is reported as an error.
  c.kv->dumpKVCache(buffer);
  for (auto _ : state) {
    if (c.kv->loadKVCache(dump) != kEntries) state.SkipWithError(c.kv->m_lastError.c_str());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCacheBytes));
}
BENCHMARK(BM_LoadFromMemory)->Unit(benchmark::kMillisecond);

// The same bytes copied between two flat buffers.
void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> a(kCacheBytes, 1), b(kCacheBytes, 2);
  for (auto _ : state) {
    std::memcpy(a.data(), b.data(), kCacheBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCacheBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_DumpToFile(benchmark::State& state) {
  Cache c;
  const std::string path = scratchFile();
  for (auto _ : state) {
    if (!c.kv->dumpKVCache(path)) state.SkipWithError(c.kv->m_lastError.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCacheBytes));
  // Removed after the loop, so every iteration but the first dumps over an existing file.
  std::remove(path.c_str());
}
BENCHMARK(BM_DumpToFile)->Unit(benchmark::kMillisecond);

void BM_LoadFromFile(benchmark::State& state) {
  Cache c;
  const std::string path = scratchFile();
  // The file is written once before timing, so the loop measures loads alone.
  c.kv->dumpKVCache(path);
  for (auto _ : state) {
    if (c.kv->loadKVCache(path) != kEntries) state.SkipWithError(c.kv->m_lastError.c_str());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCacheBytes));
  std::remove(path.c_str());
}
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond);

// Plain write and read of the same bytes in 1 MiB blocks.
constexpr size_t kBlock = 1u << 20;

// The cache is exactly 256 blocks of 1 MiB, so there is no partial last block and a short write
// counts as an error.
void BM_PlainWrite(benchmark::State& state) {
  std::vector<uint8_t> data(kCacheBytes, 3);
  const std::string path = scratchFile();
  for (auto _ : state) {
    // O_TRUNC empties the file each time, so every iteration pays for filling it again, not for
    // overwriting existing contents.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t at = 0; at < kCacheBytes; at += kBlock)
      if (::write(fd, data.data() + at, kBlock) != static_cast<ssize_t>(kBlock)) state.SkipWithError("write");
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCacheBytes));
  std::remove(path.c_str());
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);

void BM_PlainRead(benchmark::State& state) {
  std::vector<uint8_t> data(kCacheBytes, 3);
  const std::string path = scratchFile();
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loop opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), kCacheBytes);
  }
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    for (size_t at = 0; at < kCacheBytes; at += kBlock)
      if (::read(fd, data.data() + at, kBlock) != static_cast<ssize_t>(kBlock)) state.SkipWithError("read");
    ::close(fd);
    // Makes the compiler treat the bytes read as used, since nothing else looks at them.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCacheBytes));
  std::remove(path.c_str());
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
