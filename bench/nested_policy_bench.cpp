// The "qwen3-omni" policy's set-up: 15 embedding tables of 1024 x 2048 float32 values (8 MB
// each) loaded and checked, against reading the same files whole into buffers held already
// and into fresh buffers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialogs/nested/Qwen3NestedExecutionPolicy.hpp"
#include "support/ResourceManager.hpp"
#include "support/AdaptorEngine.hpp"

namespace {

// The same constants size the files, the read buffers and the contexts' n-embd and n-vocab, so a
// change here keeps them in step. One pass over the tables moves 15 x 8 MiB = 120 MiB.
constexpr uint32_t kEmbd = 2048, kVocab = 1024, kTables = 15;

struct Files {
  // The process id in the name keeps two runs at the same time from sharing a directory that
  // either would remove on exit.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("nested-policy-bench-" + std::to_string(::getpid()));
  std::vector<std::string> tables;
  std::string trailing, pad;
  Files() {
    std::filesystem::create_directories(dir);
    std::vector<float> values(uint64_t{kEmbd} * kVocab);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 251) / 251.0f;
    // Writes the first `count` floats of `values`, so `count` must not exceed its size. The stream
    // is a temporary, closed at the end of its statement, so the data has left it before the path
    // is returned.
    auto write = [&](const std::string& name, uint64_t count) {
      const std::string path = (dir / name).string();
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values.data()),
                                                  static_cast<std::streamsize>(count * sizeof(float)));
      return path;
    };
    for (uint32_t t = 0; t < kTables; ++t) tables.push_back(write("table" + std::to_string(t), values.size()));
    // Four rows of kEmbd floats (32768 bytes) here, and a single row (8192 bytes) for the pad.
    trailing = write("trailing", uint64_t{kEmbd} * 4);
    pad = write("pad", kEmbd);
  }
  ~Files() { std::filesystem::remove_all(dir); }
};

const Files& files() {
  // Built on the first call and shared by the benchmarks from then on; its destructor removes the
  // directory at program exit.
  static const Files f;
  return f;
}

void BM_ReadTablesWhole(benchmark::State& state) {
  // Filled with zeros before the loop, so the pages are already resident and the reads do not pay
  // for faulting them in.
  std::vector<std::vector<float>> buffers(kTables, std::vector<float>(uint64_t{kEmbd} * kVocab));
  for (auto _ : state) {
    for (uint32_t t = 0; t < kTables; ++t) {
      std::ifstream in(files().tables[t], std::ios::binary);
      in.read(reinterpret_cast<char*>(buffers[t].data()), static_cast<std::streamsize>(buffers[t].size() * 4));
    }
    benchmark::DoNotOptimize(buffers.back().data());
  }
}
BENCHMARK(BM_ReadTablesWhole)->Unit(benchmark::kMillisecond);

// The same reads into fresh buffers, as a loader must make them (zeroed, then faulted in).
void BM_ReadTablesIntoFreshBuffers(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::vector<float>> buffers;
    for (uint32_t t = 0; t < kTables; ++t) {
      // Appends exactly one zeroed buffer per table, which is what makes buffers[t] valid below.
      // When the outer vector grows it moves the inner ones, without copying their floats.
      buffers.emplace_back(uint64_t{kEmbd} * kVocab);
      std::ifstream in(files().tables[t], std::ios::binary);
      in.read(reinterpret_cast<char*>(buffers[t].data()), static_cast<std::streamsize>(buffers[t].size() * 4));
    }
    benchmark::DoNotOptimize(buffers.back().data());
    // Freeing the 120 MiB is kept out of the measured time.
    state.PauseTiming();
    buffers.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReadTablesIntoFreshBuffers)->Unit(benchmark::kMillisecond);

void BM_PolicySetupLoadsTables(benchmark::State& state) {
  auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), nlohmann::json());
  const nlohmann::json context = {{"n-embd", kEmbd}, {"n-vocab", kVocab}};
  auto talkerCtx = dunmar::Context::create(env, "talker", context);
  auto predictorCtx = dunmar::Context::create(env, "predictor", context);
  nlohmann::json parameters = {{"embedding-weight-paths", files().tables},
                               {"trailing-text-hidden-path", files().trailing},
                               {"tts-pad-embed-path", files().pad}};
  for (auto _ : state) {
    // Building the policy and the two engines is not timed, and a new policy each iteration means
    // no tables are carried over from the last one.
    state.PauseTiming();
    auto policy = std::make_shared<dunmar::Qwen3NestedExecutionPolicy>(env, parameters);
    tevra::test::AdaptorEngine talker(*talkerCtx), predictor(*predictorCtx);
    state.ResumeTiming();
    if (!policy->setup(&talker, &predictor)) state.SkipWithError("setup failed");
    benchmark::DoNotOptimize(policy->embeddingTables().data());
    state.PauseTiming();
    // Releases this reference while both engines are still alive, so the pointers given to setup
    // stay valid up to here.
    policy.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PolicySetupLoadsTables)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
