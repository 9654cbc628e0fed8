// Opening and first-touch reading of a mapped file against plain read() of the same file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dunmar/common/MmappedFile.hpp"

namespace {

// A cached file of the given size in MB under /tmp, made once per size.
std::string fixture(int64_t mb) {
  const std::string path = "/tmp/tevra-bench-mmap-" + std::to_string(mb) + ".bin";
  if (access(path.c_str(), R_OK) != 0) {
    FILE* out = std::fopen(path.c_str(), "wb");
    // The block is 1 MiB and is written mb times, so Arg(64) gives 67108864 bytes.
    std::vector<char> block(1 << 20, 0x5a);
    for (int64_t i = 0; i < mb; ++i) std::fwrite(block.data(), 1, block.size(), out);
    std::fclose(out);
  }
  return path;
}

void BM_MmapOpen(benchmark::State& state) {
  const std::string path = fixture(state.range(0));
  for (auto _ : state) {
    // Construction and destruction both fall inside the iteration, and the loop itself reads none
    // of the mapped bytes.
    mmapped::File file(path);
    benchmark::DoNotOptimize(file.data());
  }
}
BENCHMARK(BM_MmapOpen)->Arg(64)->Arg(256);

void BM_MmapFirstTouchScan(benchmark::State& state) {
  const std::string path = fixture(state.range(0));
  for (auto _ : state) {
    mmapped::File file(path);
    const auto* bytes = static_cast<const uint64_t*>(file.data());
    uint64_t sum = 0;
    // Reads whole 8-byte words; the fixtures are whole MiB, so no tail is left over.
    for (uint64_t i = 0; i < file.size() / 8; ++i) sum += bytes[i];
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}
BENCHMARK(BM_MmapFirstTouchScan)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_ReadScan(benchmark::State& state) {
  const std::string path = fixture(state.range(0));
  // Allocated and zeroed once before the loop, so the timed reads don't pay for first use of the
  // buffer's memory.
  std::vector<uint64_t> buffer(static_cast<size_t>(state.range(0)) * (1 << 20) / 8);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    char* out = reinterpret_cast<char*>(buffer.data());
    size_t done = 0;
    const size_t want = buffer.size() * 8;
    // read() may return fewer bytes than asked, so each call continues at done; zero or a negative
    // result ends the loop.
    while (done < want) {
      const ssize_t n = ::read(fd, out + done, want - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    uint64_t sum = 0;
    // The same sum over 8-byte words as in the mapped scan, so the two differ in how the bytes
    // arrive.
    for (uint64_t v : buffer) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}
BENCHMARK(BM_ReadScan)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
