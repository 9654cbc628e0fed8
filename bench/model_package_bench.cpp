// Model packages: loading a set through the dialog preloading entry (heap and map mode)
// against a plain read() and an mmap with every page touched, the decoder on sets of growing
// size, the NPU-count scan against a memchr pass, and decoding large private data against one
// plain JSON parse. Sets live on /dev/shm (tmpfs).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "TevraPreload.hpp"
#include "support/model/ModelDecoder.hpp"
#include "support/model/TevraMeta.hpp"
#include "support/package/PackageWriter.hpp"
#include "tanzo_ex/PackageFiles.hpp"

namespace {

namespace pkg = tevra::test::package;
using Clock = std::chrono::steady_clock;

// tevra-run's dialog configuration.
const char* kDialog = R"({
  "dialog": {
    "version": 1,
    "type": "basic",
    "max-num-tokens": 64,
    "context": {"version": 1, "size": 256, "n-vocab": 258, "bos-token": 256, "eos-token": 257},
    "tokenizer": {"version": 1, "path": "tokenizer.json"},
    "sampler": {"version": 1, "seed": 1, "temp": 0.0},
    "engine": {
      "version": 1,
      "n-threads": 2,
      "backend": {
        "version": 1,
        "type": "QnnHtp",
        "QnnHtp": {"version": 1, "spill-fill-bufsize": 0, "mmap-budget": 0, "use-mmap": false, "poll": false, "cpu-mask": "0x0",
                   "kv-dim": 16, "allow-async-init": false}
      },
      "model": {
        "version": 1,
        "type": "binary",
        "binary": {"version": 1, "ctx-bins": ["tiny.bin"]},
        "positional-encoding": {"type": "rope", "rope-dim": 8, "rope-theta": 10000}
      }
    }
  }
})";

// A two-file set of `mb` MB in all under /dev/shm, made once per size: headers and the
// record from the writer, then payload bytes appended.
std::vector<std::string> packageSet(int64_t mb) {
  const std::filesystem::path dir = "/dev/shm/tevra-bench-package-" + std::to_string(mb);
  pkg::PackageSpec spec;
  spec.payloads = {pkg::markerPayload(64, 0, "num_nsps=4"), pkg::markerPayload(64, 0, "")};
  spec.texts = {{"htp_cfg", kDialog}, {"tokenizer_cfg", "{}"}, {"htp_backend_cfg", "{}"}};
  const std::vector<std::string> paths = {(dir / "model0.pkg").string(), (dir / "model1.pkg").string()};
  if (std::filesystem::exists(paths[1])) return paths;
  std::filesystem::create_directories(dir);
  pkg::writeFiles(spec, dir);
  std::vector<char> block(1 << 20, 0x5a);
  for (const std::string& path : paths) {
    FILE* out = std::fopen(path.c_str(), "ab");
    for (int64_t i = 0; i < mb / 2; ++i) std::fwrite(block.data(), 1, block.size(), out);
    std::fclose(out);
  }
  return paths;
}

void touchPages(const uint8_t* data, uint64_t size, uint64_t& sum) {
  for (uint64_t i = 0; i < size; i += 4096) sum += data[i];
}

// The entry; map mode also touches every page, as the context loaders then do. The release
// (freeing the configuration) is reported apart.
void BM_EntryLoad(benchmark::State& state) {
  const std::vector<std::string> paths = packageSet(state.range(0));
  const bool mapped = state.range(1) != 0;
  double releaseSeconds = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    tanzo::sorvik::TevraDialogConfigParams params{paths, "", mapped};
    TevraDialogConfig_Handle_t handle = nullptr;
    if (tanzo::sorvik::TevraDialogConfig_createFromJson(params, &handle, "") != 0) {
      state.SkipWithError("entry failed");
      break;
    }
    if (mapped) {
      for (const auto& b : tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(handle))->getPreloadedModels().buffers)
        touchPages(b.data, b.size, sum);
    }
    const auto loaded = Clock::now();
    TevraDialogConfig_free(handle);
    const auto released = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(loaded - start).count());
    releaseSeconds += std::chrono::duration<double>(released - loaded).count();
  }
  benchmark::DoNotOptimize(sum);
  state.counters["release_ms"] = benchmark::Counter(releaseSeconds * 1e3 / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}
BENCHMARK(BM_EntryLoad)->Args({64, 0})->Args({64, 1})->Args({1024, 0})->Args({1024, 1})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(5);

// The baselines: read() of each file into a new buffer, or mmap with every page touched.
void BM_PlainLoad(benchmark::State& state) {
  const std::vector<std::string> paths = packageSet(state.range(0));
  const bool mapped = state.range(1) != 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::pair<void*, uint64_t>> held;
    for (const std::string& path : paths) {
      const int fd = open(path.c_str(), O_RDONLY);
      const uint64_t size = static_cast<uint64_t>(lseek(fd, 0, SEEK_END));
      if (mapped) {
        void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        touchPages(static_cast<const uint8_t*>(p), size, sum);
        held.push_back({p, size});
      } else {
        auto* p = new uint8_t[size];
        for (uint64_t done = 0; done < size;) {
          const ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(done));
          if (n <= 0) break;
          done += static_cast<uint64_t>(n);
        }
        held.push_back({p, size});
      }
      close(fd);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    for (auto& [p, size] : held) {
      if (mapped) {
        munmap(p, size);
      } else {
        delete[] static_cast<uint8_t*>(p);
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}
BENCHMARK(BM_PlainLoad)->Args({64, 0})->Args({64, 1})->Args({1024, 0})->Args({1024, 1})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(5);

// Decoding a mapped set: independent of the payload size.
void BM_DecodeSet(benchmark::State& state) {
  const std::vector<std::string> paths = packageSet(state.range(0));
  std::vector<std::pair<uint8_t*, uint64_t>> files;
  for (const std::string& path : paths) {
    const int fd = open(path.c_str(), O_RDONLY);
    const uint64_t size = static_cast<uint64_t>(lseek(fd, 0, SEEK_END));
    files.push_back({static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0)), size});
    close(fd);
  }
  for (auto _ : state) {
    tanzo::model::ModelDecoder decoder(static_cast<int16_t>(files.size()));
    for (size_t i = 0; i < files.size(); ++i) decoder.decode(files[i].first, files[i].second, static_cast<int32_t>(i));
    benchmark::DoNotOptimize(decoder.get_meta_manager());
  }
  for (auto& [p, size] : files) munmap(p, size);
}
BENCHMARK(BM_DecodeSet)->Arg(2)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

// 5 MiB of binary bytes without the marker (and without the letter 'n').
// 5 MiB of pseudo-random bytes without the marker; with `noLetter` also without 'n' (the
// letter memchr looks for, so that its pass reads the whole window).
std::vector<uint8_t> scanWindow(bool noLetter) {
  std::vector<uint8_t> bytes(tanzo::sorvik::kNspScanWindow);
  uint32_t x = 12345;
  for (uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
    if (noLetter && b == 'n') b = 'm';
  }
  return bytes;
}

void BM_NspScan(benchmark::State& state) {
  const std::vector<uint8_t> bytes = scanWindow(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(tanzo::sorvik::scanNumNsps(bytes.data(), bytes.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_NspScan)->Arg(0)->Arg(1);

void BM_MemchrPass(benchmark::State& state) {
  const std::vector<uint8_t> bytes = scanWindow(true);
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(bytes.data(), 'n', bytes.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_MemchrPass);

// About 10 MB of private data: a record holding a tokenizer definition as its text.
std::string privateText() {
  std::string tokenizer = "{\"version\": \"1.0\", \"model\": {\"type\": \"BPE\", \"vocab\": {";
  for (int i = 0; tokenizer.size() < 9'500'000; ++i) {
    tokenizer += (i ? ", \"tok" : "\"tok") + std::to_string(i) + "\u00e9\": " + std::to_string(i);
  }
  tokenizer += "}}}";
  tanzo::model::TevraMeta meta;
  meta.set_tokenizer_cfg(tokenizer).set_htp_cfg(kDialog);
  meta.encode_private_data();
  return meta.get_private_text();
}

void BM_DecodePrivateData(benchmark::State& state) {
  const std::vector<uint8_t> record = pkg::rawRecord(1, privateText());
  for (auto _ : state) {
    tanzo::model::TevraMeta meta;
    benchmark::DoNotOptimize(meta.deserialize(record.data(), record.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(record.size()));
}
BENCHMARK(BM_DecodePrivateData)->Unit(benchmark::kMillisecond);

void BM_PlainParse(benchmark::State& state) {
  const std::string text = privateText();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
