// Resource-manager reads: files against plain read(), and DLC records of different sizes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/common/Env.hpp"
#include "support/ResourceManager.hpp"

namespace {

using Buffer = std::shared_ptr<unsigned char>;

// The directory is made on the first call and shared by the whole process. mkdtemp writes the
// final name over the X characters, which is why the template is a local array and not a literal.
// If it fails, the files go straight into /tmp.
std::string benchDir() {
  static const std::string dir = [] {
    char name[] = "/tmp/tevra-resource-bench-XXXXXX";
    return std::string(mkdtemp(name) != nullptr ? name : "/tmp");
  }();
  return dir;
}

// Writes in blocks of 1 MiB with a shorter last one if needed, so a file of 512 MiB does not need
// a buffer of its own size. The size is part of the name, which keeps files of different sizes
// apart.
std::string makeFile(uint64_t size) {
  const std::string path = benchDir() + "/data-" + std::to_string(size);
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20, 'x');
  for (uint64_t left = size; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

// A container in the stand-in's format holding one record "genai.artifact.r" of `size` bytes.
std::string makeDlc(uint64_t size) {
  const std::string path = benchDir() + "/records-" + std::to_string(size) + ".dlc";
  std::ofstream out(path, std::ios::binary);
  // Both helpers write the number's bytes as they lie in memory, in the byte order of the host.
  const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u64 = [&](uint64_t v) { out.write(reinterpret_cast<const char*>(&v), 8); };
  const std::string name = "genai.artifact.r";
  out.write("TVRDLC01", 8);
  u32(1);
  u32(1);
  u32(0);
  u32(static_cast<uint32_t>(name.size()));
  u64(size);
  out << name;
  // The text and two numbers before it take 16 bytes, the record's entry another 16, and the name
  // follows. Here the name has 16 characters, so `at` is 48, 16 zero bytes are added and the data
  // starts at 64. The outer remainder makes the padding empty when `at` is already a multiple of
  // 64.
  const uint64_t at = 16 + 16 + name.size();
  out << std::string((64 - at % 64) % 64, '\0');
  std::vector<char> block(1 << 20, 'r');
  for (uint64_t left = size; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

// The argument is in MiB. The buffer is declared inside the loop, so releasing it belongs to the
// measured cost, as it does in BM_PlainRead.
void BM_LoadBuffer(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0)) << 20;
  const std::string path = makeFile(size);
  auto manager = std::make_shared<tevra::ResourceManager>();
  for (auto _ : state) {
    Buffer buffer;
    if (!manager->loadBuffer(path, buffer)) state.SkipWithError("loadBuffer failed");
    benchmark::DoNotOptimize(buffer.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  // The library may call this function several times while it settles the iteration count; each
  // call writes its file anew and removes it here.
  std::remove(path.c_str());
}
BENCHMARK(BM_LoadBuffer)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: open, size, allocate, read() until done.
void BM_PlainRead(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0)) << 20;
  const std::string path = makeFile(size);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat st {};
    fstat(fd, &st);
    // Plain new[] leaves the bytes uninitialised, so no zeroing pass is added to the reference.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[st.st_size]);
    // read() may return fewer bytes than asked for, so the loop goes on from where it stopped. It
    // ends early on an error or at the end of the file.
    for (off_t done = 0; done < st.st_size;) {
      const ssize_t n = read(fd, buffer.get() + done, static_cast<size_t>(st.st_size - done));
      if (n <= 0) break;
      done += n;
    }
    close(fd);
    benchmark::DoNotOptimize(buffer.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  std::remove(path.c_str());
}
BENCHMARK(BM_PlainRead)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

// Zero copy: the cost does not depend on the record's size.
void BM_ReadBinaryFromDlc(benchmark::State& state) {
  // The argument is in KiB here, so the two registered sizes are 1 KiB and 64 MiB.
  const auto size = static_cast<uint64_t>(state.range(0)) << 10;
  const std::string path = makeDlc(size);
  auto manager = std::make_shared<tevra::ResourceManager>(path);
  for (auto _ : state) {
    Buffer buffer;
    // The record is asked for as "r" but stored as "genai.artifact.r"; the two names have to
    // change together.
    if (!manager->readBinaryFromDLC("r", buffer)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buffer.get());
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_ReadBinaryFromDlc)->Arg(1)->Arg(64 << 10);

// Every engine-layer log line starts here.
void BM_EnvGetLogger(benchmark::State& state) {
  // Environment and logger are set up once; the loop times fetching the logger and asking it about
  // level 4 while its own level is 2.
  auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  auto logger = std::make_shared<tevra::log::Logger>();
  logger->level = 2;
  env->addLogger(logger);
  for (auto _ : state) {
    auto l = env->getLogger();
    benchmark::DoNotOptimize(l && l->admits(4));
  }
}
BENCHMARK(BM_EnvGetLogger);
// Each of the four threads runs the whole function, including its own Env::create and addLogger,
// before the timed loop starts.
BENCHMARK(BM_EnvGetLogger)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
