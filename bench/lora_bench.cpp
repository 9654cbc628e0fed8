// Reading a LoRA configuration of 64 adapters x 8 binary sections, against the 512 file-status
// calls it cannot avoid.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "support/ResourceManager.hpp"

namespace {

namespace fs = std::filesystem;

// Two measurements share one fixture of one-byte files and a JSON configuration naming them:
// building a LoraConfig from that JSON, and asking the file status of each path. The fixture is
// created at first use, outside the timed loops, and its directory is removed at normal program
// exit. The second figure is the file-system share to compare with the first.
constexpr int kAdapters = 64;
constexpr int kSections = 8;

struct Sections {
  Sections() {
    base = fs::temp_directory_path() / ("tevra-lora-bench-" + std::to_string(::getpid()));
    fs::create_directories(base);
    nlohmann::json adapters = nlohmann::json::array();
    for (int a = 0; a < kAdapters; ++a) {
      nlohmann::json sections = nlohmann::json::array();
      for (int s = 0; s < kSections; ++s) {
        const std::string name = "adapter" + std::to_string(a) + "_split" + std::to_string(s) + ".bin";
        std::ofstream(base / name) << 'x';
        // The JSON takes the bare name, with the directory given once as binsection-basedir, while
        // paths keeps the full path for direct status calls.
        sections.push_back(name);
        paths.push_back(base / name);
      }
      adapters.push_back({{"adapter-name", "a" + std::to_string(a)},
                          {"alpha-tensor-name", "alpha"},
                          {"alphas", {"s" + std::to_string(a)}},
                          {"alpha-tensor-value", {0.5}},
                          {"bin-sections", sections}});
    }
    config = {{"lora-version", 2}, {"binsection-basedir", base.string()}, {"lora", adapters}};
  }
  ~Sections() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path base;
  std::vector<fs::path> paths;
  nlohmann::json config;
};

const Sections& sections() {
  static const Sections s;
  return s;
}

void BM_LoraConfig64x8(benchmark::State& state) {
  const Sections& s = sections();
  // Needs libQnnSystem.so (the platform stand-in) next to the benchmark.
  auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), nlohmann::json());
  for (auto _ : state) {
    // The object is also destroyed inside the iteration, so teardown counts towards the time.
    dunmar::LoraConfig config(s.config, "loraConfig", env);
    benchmark::DoNotOptimize(config.getLoraVersion());
  }
}
BENCHMARK(BM_LoraConfig64x8)->Unit(benchmark::kMicrosecond);

void BM_FileStatus512(benchmark::State& state) {
  const Sections& s = sections();
  for (auto _ : state) {
    for (const fs::path& p : s.paths) {
      std::error_code ec;
      benchmark::DoNotOptimize(fs::is_regular_file(p, ec));
    }
  }
}
BENCHMARK(BM_FileStatus512)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
