// The fixture tool's GGUF import of an f16 llama file of about 100 MB (8 layers, hidden 512,
// vocabulary 32,000), generated at start-up, against its bound: reading the file's bytes and
// writing as many bytes as the import writes. The import's peak memory is measured in a child
// process (its maximum resident set) beside the size of the model in f32.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "support/GgufLlama.hpp"
#include "support/GgufWriter.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tevra::test;
namespace sim = tevra::sim;

constexpr uint32_t kVocab = 32000;

const fs::path& workDir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("tevra-gguf-import-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] { fs::remove_all(workDir()); });
    return d;
  }();
  return dir;
}

const std::string& modelFile() {
  static const std::string path = [] {
    const json decoder = {{"kind", "decoder"}, {"layers", 8},  {"hidden", 512},   {"heads", 8},
                          {"kv_heads", 4},     {"ffn", 1024}, {"vocab", kVocab}, {"seed", 5}};
    GgufWriter w = llamaGguf(decoder, {.f16 = true});
    addVocabulary(w, byteVocabulary(letterMerges(kVocab - 258)));
    const std::string p = (workDir() / "model.gguf").string();
    w.write(p);
    return p;
  }();
  return path;
}

json importSet() {
  const json model = {{"kind", "decoder"}, {"gguf", modelFile()}, {"ar", json::array({1})},
                      {"cl", json::array({512})}, {"kv", {{"data_type", "float16"}}}};
  return {{"files", {{"model.bin", {{"context", {{"models", json::array({model})}}}}}}}};
}

uint64_t writtenBytes(const fs::path& dir) {
  uint64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) bytes += e.file_size();
  return bytes;
}

void BM_Import(benchmark::State& state) {
  const json set = importSet();
  const fs::path out = workDir() / "import";
  for (auto _ : state) sim::fixtures::writeFixtureSet(set, out);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(modelFile())) / 1e6;
  state.counters["written_MB"] = static_cast<double>(writtenBytes(out)) / 1e6;
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(3);

// The bound: the file read whole and the import's bytes written.
void BM_ReadAndWriteBound(benchmark::State& state) {
  const fs::path out = workDir() / "import";
  if (!fs::exists(out)) sim::fixtures::writeFixtureSet(importSet(), out);
  const uint64_t toWrite = writtenBytes(out);
  const fs::path sink = workDir() / "bound.bin";
  for (auto _ : state) {
    std::ifstream in(modelFile(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<char> payload(toWrite, 1);
    std::ofstream(sink, std::ios::binary | std::ios::trunc).write(payload.data(), static_cast<std::streamsize>(payload.size()));
    benchmark::DoNotOptimize(bytes.data());
  }
  fs::remove(sink);
}
BENCHMARK(BM_ReadAndWriteBound)->Unit(benchmark::kMillisecond)->Iterations(3);

// Peak resident memory of one import in a child process, beside the f32 model's size.
void BM_ImportPeakMemory(benchmark::State& state) {
  const json set = importSet();
  const std::string file = modelFile();
  long peakKiB = 0;
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        sim::fixtures::writeFixtureSet(set, workDir() / "peak");
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the import child failed");
      break;
    }
    peakKiB = usage.ru_maxrss;
  }
  // Parameters: f16 tensors of the file, 2 bytes each.
  const double f32Model = static_cast<double>(fs::file_size(file)) * 2.0;
  state.counters["peak_MB"] = static_cast<double>(peakKiB) * 1024.0 / 1e6;
  state.counters["f32_model_MB"] = f32Model / 1e6;
  state.counters["peak_ratio"] = static_cast<double>(peakKiB) * 1024.0 / f32Model;
}
BENCHMARK(BM_ImportPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
