// DLC containers: a dialog configuration made from a use-case (4 KB of metadata, a 10 KB
// dialog record) with the share spent reading the two records, the use-case list of 100
// use-cases, and the release of a configuration holding a 512 MB mapped buffer. The
// containers are written in the simulated system library's format; the library is found in
// the binary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "Dlc.hpp"
#include "Tevra.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Container layout: "TVRDLC01", version, record count; per record type, name length, data
// length, name, data, each section padded as the format requires.
void writeContainer(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& records,
                    const std::string& metadata) {
  // Bytes gather in memory first, so every padding below is worked out from the offset within the
  // whole file, header included.
  std::string out("TVRDLC01", 8);
  const auto put32 = [&out](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  const auto put64 = [&out](uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
  // The outer remainder makes the padding zero when the offset is already aligned. The header
  // takes 16 bytes and a record's fixed fields 16 more, so the 18-byte name genai.artifact.llm
  // ends at 50, and 14 zeros bring its data to offset 64.
  const auto pad = [&out](size_t to) { out.append((to - out.size() % to) % to, '\0'); };
  put32(1);
  // One more than the list, for the metadata record appended last.
  put32(static_cast<uint32_t>(records.size() + 1));
  const auto record = [&](uint32_t type, const std::string& name, const std::string& data) {
    put32(type);
    // Both lengths are stored without their padding.
    put32(static_cast<uint32_t>(name.size()));
    put64(data.size());
    out += name;
    pad(64);
    out += data;
    pad(8);
  };
  for (const auto& [name, data] : records) record(0, name, data);
  record(17, "genai_metadata", metadata);
  // The temporary stream closes at the end of this statement, so the file is written out before a
  // caller opens it.
  std::ofstream(path, std::ios::binary) << out;
}

// Grows a minimal dialog with stop sequences until its serialised text reaches the given size; 0
// leaves the minimal dialog as it is.
json dialogRecord(size_t bytes) {
  json dialog = json::parse(R"({"version": 1, "type": "basic",
    "context": {"version": 1, "size": 4096, "n-vocab": 32000, "bos-token": 1, "eos-token": 2},
    "tokenizer": {"version": 1, "path": "tokenizer.json"},
    "engine": {"version": 1, "n-threads": 2,
      "backend": {"version": 1, "type": "QnnHtp", "QnnHtp": {"version": 1, "spill-fill-bufsize": 0,
                  "mmap-budget": 0, "use-mmap": true, "cpu-mask": "0xe0", "poll": true}},
      "model": {"version": 1, "type": "binary", "binary": {"version": 1, "ctx-bins": ["record://m.bin"]}}}})");
  json root{{"dialog", dialog}};
  for (int i = 0; root.dump().size() < bytes; ++i) {
    // The first pass creates the key as null, which push_back turns into an array.
    root["dialog"]["stop-sequence"].push_back("<|stop sequence " + std::to_string(i) + "|>");
  }
  return root;
}

std::string metadata(size_t useCases, size_t bytes) {
  // Starting from an explicit array makes zero use-cases serialise as [] and not null.
  json list = json::array();
  for (size_t i = 0; i < useCases; ++i) {
    list.push_back({{"name", "case" + std::to_string(i)}, {"config", {{"name", "llm"}}}});
  }
  json root{{"use-cases", list}};
  for (int i = 0; root.dump().size() < bytes; ++i) root["notes"].push_back("metadata note number " + std::to_string(i));
  return root.dump();
}

// Owns both the file and the handle, so it must not be copied: each copy would free the handle and
// remove the file.
struct Container {
  explicit Container(size_t useCases, size_t metadataBytes) {
    // The process id keeps parallel runs apart, but within a process the path is the same, so only
    // one Container may be alive at a time.
    path = fs::temp_directory_path() / ("tevra_dlc_bench_" + std::to_string(getpid()) + ".dlc");
    writeContainer(path, {{"genai.artifact.llm", dialogRecord(10 * 1024).dump()}}, metadata(useCases, metadataBytes));
    TevraDlcConfig_Handle_t config = nullptr;
    // The second call runs only if the first returned 0, so it is never given a null config.
    if (TevraDlcConfig_create(path.c_str(), nullptr, &config) != 0 || TevraDlc_create(config, &dlc) != 0) {
      std::fprintf(stderr, "cannot open the benchmark container\n");
      std::abort();
    }
    TevraDlcConfig_free(config);
  }
  ~Container() {
    TevraDlc_free(dlc);
    fs::remove(path);
  }
  fs::path path;
  TevraDlc_Handle_t dlc = nullptr;
};

void BM_CreateFromDlc(benchmark::State& state) {
  Container container(8, 4 * 1024);
  for (auto _ : state) {
    TevraDialogConfig_Handle_t config = nullptr;
    if (TevraDialogConfig_createFromDlc(container.dlc, "case0", nullptr, &config) != 0) state.SkipWithError("failed");
    TevraDialogConfig_free(config);
  }
}
BENCHMARK(BM_CreateFromDlc)->Unit(benchmark::kMicrosecond);

// The part of a creation spent reading the container: the metadata and the dialog record.
void BM_ReadBothRecords(benchmark::State& state) {
  // Same sizes as in BM_CreateFromDlc, so the two times can be set against each other.
  Container container(8, 4 * 1024);
  auto dlc = tevra::Dlc::get(reinterpret_cast<uint64_t>(container.dlc));
  for (auto _ : state) {
    // A new buffer per iteration, so no storage carries over from the previous one.
    tevra::Dlc::RecordBuffer buffer;
    uint64_t length = 0;
    dlc->getGenAiMetadata(buffer, length);
    dlc->readRecord("genai.artifact.llm", buffer, length);
    benchmark::DoNotOptimize(buffer.get());
  }
}
BENCHMARK(BM_ReadBothRecords)->Unit(benchmark::kMicrosecond);

// The allocation callback has no user argument, hence a global. Its capacity is kept between
// calls, and the pointer handed out holds only until the next resize.
std::vector<char> g_text;
void allocate(size_t size, const char** data) {
  g_text.resize(size);
  *data = g_text.data();
}

void BM_GetUseCases(benchmark::State& state) {
  Container container(100, 0);
  for (auto _ : state) {
    const char* data = nullptr;
    if (TevraDlc_getUseCases(container.dlc, &allocate, &data) != 0) state.SkipWithError("failed");
  }
  state.counters["bytes"] = static_cast<double>(g_text.size());
}
BENCHMARK(BM_GetUseCases)->Unit(benchmark::kMicrosecond);

// Releasing a configuration whose preload record maps a 512 MB file with every page read.
void BM_FreeMappedBuffer(benchmark::State& state) {
  constexpr uint64_t kSize = 512ull << 20;
  const fs::path path = fs::temp_directory_path() / ("tevra_dlc_bench_map_" + std::to_string(getpid()));
  {
    // The inner scope closes the stream, so all 512 chunks are in the file before it is mapped.
    std::ofstream out(path, std::ios::binary);
    const std::string chunk(1 << 20, 'w');
    for (uint64_t written = 0; written < kSize; written += chunk.size()) out << chunk;
  }
  const std::string text = dialogRecord(0).dump();
  for (auto _ : state) {
    state.PauseTiming();
    auto config = std::make_unique<tevra::Dialog::Config>(text.c_str());
    // A failed open gives -1, which makes mmap fail too, so the check below covers both.
    const int fd = open(path.c_str(), O_RDONLY);
    void* data = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    uint64_t sum = 0;
    // One byte per 4096 faults the pages in, 131,072 reads in all; untouched pages would leave the
    // release little to undo.
    for (uint64_t offset = 0; offset < kSize; offset += 4096) sum += static_cast<const uint8_t*>(data)[offset];
    benchmark::DoNotOptimize(sum);
    // The configuration takes over the mapping and the descriptor here, so nothing else in the
    // loop may unmap or close them.
    config->getPreloadedModels().buffers.push_back({kSize, fd, true, static_cast<uint8_t*>(data)});
    state.ResumeTiming();
    config.reset();  // munmap, posix_fadvise, close
  }
  fs::remove(path);
}
// The count is fixed because the costly preparation is untimed: a count chosen from timed work
// alone could repeat it many times.
BENCHMARK(BM_FreeMappedBuffer)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
