// The QNN wrapper per step and per load: executing a graph by name against a no-op execute
// of a stand-in table (the wrapper's own cost on top of the backend's), the IO size plan
// over 4 contexts x 8 graphs x 300 tensors, the graph metadata of a 64 KiB and a 2 GiB
// (sparse) binary in mmap mode, 4 contexts made one by one or as an asynchronous list
// on the simulated backend when each takes 20 ms, and the load of an 84 MB binary with and
// without mmap against its yardsticks (mmap and touch of every page; one read of the file).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "TevraSimControl.h"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "support/ResourceManager.hpp"

namespace dunmar {

// Gives the wrapper a table and graph records without a backend.
struct QnnApiTestAccess {
  static QNN_INTERFACE_VER_TYPE& table(QnnApi& q) { return q.m_qnnInterface; }
  static void addGraph(QnnApi& q, GraphInfo_t* g, uint64_t context) {
    const uint32_t index = q.m_graphsCount++;
    q.m_graphsInfo = static_cast<GraphInfo_t**>(std::realloc(q.m_graphsInfo, sizeof(GraphInfo_t*) * q.m_graphsCount));
    q.m_graphsInfo[index] = g;
    q.m_graphIndexByName[g->graphName] = index;
    q.m_contextIndexOfGraph[index] = context;
  }
  static void clearPlan(QnnApi& q) {
    q.m_graphTensors.clear();
    q.m_chunkSizes.clear();
  }
};

}  // namespace dunmar

namespace {

using dunmar::QnnApi;
using dunmar::QnnApiTestAccess;

Qnn_ErrorHandle_t noOpExecute(Qnn_GraphHandle_t, const Qnn_Tensor_t*, uint32_t, Qnn_Tensor_t*, uint32_t,
                              Qnn_ProfileHandle_t, Qnn_SignalHandle_t) {
  return QNN_SUCCESS;
}

// A record of its own (released by the wrapper) with `n` tensors of 4 x u16 as inputs.
GraphInfo_t* makeGraph(const std::string& name, uint32_t n, int graph) {
  auto* g = static_cast<GraphInfo_t*>(std::calloc(1, sizeof(GraphInfo_t)));
  g->graphName = strdup(name.c_str());
  g->numInputTensors = n;
  g->inputTensors = static_cast<Qnn_Tensor_t*>(std::calloc(n, sizeof(Qnn_Tensor_t)));
  for (uint32_t i = 0; i < n; ++i) {
    Qnn_TensorV1_t& t = g->inputTensors[i].v1;
    g->inputTensors[i].version = QNN_TENSOR_VERSION_1;
    // Half the names are shared by every graph, half are the graph's own.
    const std::string tensor = i % 2 ? "shared_" + std::to_string(i) : name + "_" + std::to_string(i);
    t.name = strdup(tensor.c_str());
    t.dataType = QNN_DATATYPE_UFIXED_POINT_16;
    t.quantizeParams.quantizationEncoding = QNN_QUANTIZATION_ENCODING_SCALE_OFFSET;
    t.rank = 2;
    t.dimensions = static_cast<uint32_t*>(std::malloc(2 * sizeof(uint32_t)));
    t.dimensions[0] = 1;
    t.dimensions[1] = 4 + static_cast<uint32_t>(graph % 3);
  }
  return g;
}

void BM_StubExecuteOnly(benchmark::State& state) {
  Qnn_Tensor_t in{}, out{};
  auto fn = &noOpExecute;
  benchmark::DoNotOptimize(fn);
  for (auto _ : state) benchmark::DoNotOptimize(fn(nullptr, &in, 1, &out, 1, nullptr, nullptr));
}
BENCHMARK(BM_StubExecuteOnly);

void BM_GraphExecuteByName(benchmark::State& state) {
  QnnApi api(nullptr, std::make_shared<tevra::ResourceManager>());
  QnnApiTestAccess::table(api).graphExecute = noOpExecute;
  for (int g = 0; g < 64; ++g) QnnApiTestAccess::addGraph(api, makeGraph("llm_ar1_cl4096_" + std::to_string(g) + "_of_64", 1, g), 0);
  const std::string name = "llm_ar1_cl4096_17_of_64";
  QnnApi::TimingMap timing;
  Qnn_Tensor_t in{}, out{};
  for (auto _ : state) benchmark::DoNotOptimize(api.graphExecuteByName(&in, &out, name, timing));
}
BENCHMARK(BM_GraphExecuteByName);

void BM_SizePlan(benchmark::State& state) {
  QnnApi api(nullptr, std::make_shared<tevra::ResourceManager>());
  for (int c = 0; c < 4; ++c)
    for (int g = 0; g < 8; ++g) QnnApiTestAccess::addGraph(api, makeGraph("c" + std::to_string(c) + "g" + std::to_string(g), 300, g), c);
  for (auto _ : state) {
    QnnApiTestAccess::clearPlan(api);
    if (!api.parseIOTensorsAndAccumulate()) state.SkipWithError("plan failed");
  }
}
BENCHMARK(BM_SizePlan)->Unit(benchmark::kMillisecond);

namespace fs = std::filesystem;
namespace fx = tevra::sim::fixtures;
using nlohmann::json;

json copyGraph(const std::string& name) {
  auto t = [](const std::string& n, const char* type) {
    return json{{"name", n}, {"type", type}, {"data_type", "ufixed8"}, {"quant", {{"scale", 1.0}, {"offset", 0}}},
                {"dims", {1, 64}}};
  };
  return {{"name", name},
          {"inputs", {t("x", "APP_WRITE")}},
          {"outputs", {t(name + "_out", "APP_READ")}},
          {"program", {{"copy", "out0", "in0"}}}};
}

// A directory of its own under the system's temporary directory, removed with its files.
struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("tevra-qnn-startup-" + std::to_string(::getpid()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// One binary of one copy graph whose data region (no weights) stretches it to `size` bytes;
// everything past the first page is a hole of the file.
bool writeStretchedBinary(const fs::path& path, uint64_t size) {
  std::vector<uint8_t> b = fx::makeContextBinary({{"graphs", {copyGraph("g")}}});
  uint64_t dataOffset = 0;
  std::memcpy(&dataOffset, b.data() + 48, 8);
  if (dataOffset != b.size() || size < dataOffset) return false;
  const uint64_t dataSize = size - dataOffset;
  std::memcpy(b.data() + 24, &size, 8);
  std::memcpy(b.data() + 56, &dataSize, 8);
  fx::writeBytes(path, b);
  return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

void BM_PopulateMmap(benchmark::State& state) {
  ScratchDir dir;
  const fs::path path = dir.path / "model.bin";
  if (!writeStretchedBinary(path, static_cast<uint64_t>(state.range(0)))) {
    state.SkipWithError("cannot write the binary");
    return;
  }
  auto rm = std::make_shared<tevra::ResourceManager>();
  const std::vector<std::string> paths = {path.string()};
  for (auto _ : state) {
    QnnApi api(nullptr, rm);
    if (!api.populateGraphBinaryInfo(paths, true)) state.SkipWithError("populate failed");
  }
}
BENCHMARK(BM_PopulateMmap)->Arg(int64_t{64} << 10)->Arg(int64_t{2} << 30)->Unit(benchmark::kMicrosecond);

// The simulated backend as the wrapper loads it, with its device settings.
struct SimBackend {
  void* lib = dlopen((std::string(TEVRA_OUTPUT_DIR) + "/libQnnHtp.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ~SimBackend() {
    if (lib) dlclose(lib);
  }
  bool set(const char* device) {
    if (!lib) return false;
    reinterpret_cast<void (*)()>(dlsym(lib, "TvSimHtp_reset"))();
    return reinterpret_cast<TvSimHtp_setDevice_t>(dlsym(lib, "TvSimHtp_setDevice"))(device) == 0;
  }
};

// Four binaries, each context taking 20 ms to make: one by one (0) or as one list on four
// backend threads (1).
void BM_CreateContexts(benchmark::State& state) {
  const bool async = state.range(0) != 0;
  ScratchDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    const fs::path p = dir.path / ("model" + std::to_string(i) + ".bin");
    fx::writeBytes(p, fx::makeContextBinary({{"graphs", {copyGraph("g" + std::to_string(i))}}}));
    paths.push_back(p.string());
  }
  SimBackend sim;
  auto rm = std::make_shared<tevra::ResourceManager>();
  const std::string htp = std::string(TEVRA_OUTPUT_DIR) + "/libQnnHtp.so";
  for (auto _ : state) {
    state.PauseTiming();
    if (!sim.set(R"({"async_threads": 4, "create_delay_ms": 20})")) {
      state.SkipWithError("no simulated backend");
      break;
    }
    auto api = std::make_unique<QnnApi>(nullptr, rm);
    api->setIOTensor(std::make_shared<dunmar::IOTensor>(dunmar::IOTensor::kSharedMemory, api->getInterface()));
    const bool read = api->populateGraphBinaryInfo(paths, true);
    state.ResumeTiming();
    if (!read || !api->initializeHtp(htp, paths, {"", ""}, {}, true, false, 0, true, async, 0, false, false, {}, false,
                                     false, false, QNN_LOG_LEVEL_ERROR, {})) {
      state.SkipWithError("start-up failed");
      break;
    }
    state.PauseTiming();
    api.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateContexts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A binary of one copy graph whose data region stretches it to `size` bytes, every byte
// written (no holes), so that reading or touching it costs what a real model's does.
bool writeDenseBinary(const fs::path& path, uint64_t size) {
  if (!writeStretchedBinary(path, size)) return false;
  std::vector<uint8_t> head = fx::makeContextBinary({{"graphs", {copyGraph("g")}}});
  std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(head.size()));
  const std::vector<char> chunk(1 << 20, '\x5a');
  for (uint64_t left = size - head.size(); left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return static_cast<bool>(out);
}

constexpr uint64_t kLoadSize = uint64_t{84} << 20;

struct LoadFixture {
  ScratchDir dir;
  fs::path path = dir.path / "model.bin";
  bool ok = writeDenseBinary(path, kLoadSize);
};

// Metadata read and context creation of the binary (argument: use-mmap).
void BM_LoadBinary(benchmark::State& state) {
  const bool mmap = state.range(0) != 0;
  LoadFixture file;
  SimBackend sim;
  if (!file.ok || !sim.set(R"({"async_threads": 1, "create_delay_ms": 0})")) {
    state.SkipWithError("no binary or no simulated backend");
    return;
  }
  auto rm = std::make_shared<tevra::ResourceManager>();
  const std::string htp = std::string(TEVRA_OUTPUT_DIR) + "/libQnnHtp.so";
  const std::vector<std::string> paths = {file.path.string()};
  for (auto _ : state) {
    auto api = std::make_unique<QnnApi>(nullptr, rm);
    api->setIOTensor(std::make_shared<dunmar::IOTensor>(dunmar::IOTensor::kSharedMemory, api->getInterface()));
    if (!api->populateGraphBinaryInfo(paths, mmap) ||
        !api->initializeHtp(htp, paths, {"", ""}, {}, true, false, 0, mmap, false, 0, false, false, {}, false, false,
                            false, QNN_LOG_LEVEL_ERROR, {})) {
      state.SkipWithError("load failed");
      break;
    }
    state.PauseTiming();
    api.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadBinary)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Yardstick of the mmap load: map the file and read one byte of every page.
void BM_MmapTouch(benchmark::State& state) {
  LoadFixture file;
  const long page = ::sysconf(_SC_PAGESIZE);
  for (auto _ : state) {
    const int fd = ::open(file.path.c_str(), O_RDONLY);
    void* p = fd < 0 ? MAP_FAILED : ::mmap(nullptr, kLoadSize, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("cannot map");
      break;
    }
    unsigned sum = 0;
    for (uint64_t i = 0; i < kLoadSize; i += static_cast<uint64_t>(page)) sum += static_cast<const uint8_t*>(p)[i];
    benchmark::DoNotOptimize(sum);
    ::munmap(p, kLoadSize);
    ::close(fd);
  }
}
BENCHMARK(BM_MmapTouch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Yardstick of the load without mmap: one read of the whole file into a fresh buffer.
void BM_ReadOnce(benchmark::State& state) {
  LoadFixture file;
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kLoadSize]);
    std::ifstream in(file.path, std::ios::binary);
    in.read(reinterpret_cast<char*>(buffer.get()), static_cast<std::streamsize>(kLoadSize));
    benchmark::DoNotOptimize(buffer.get());
  }
}
BENCHMARK(BM_ReadOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
