// One locate-anything block forward's host side at n_past 4096 with 16 entries: the attention
// map and position ids against a memset of the same bytes, with the allocations per plan once
// warm; and the candidate list of one 152k-entry probability row against the pass over it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ResourceManager.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/LocateAnythingMtpDialog.hpp"
#include "support/CountingNew.hpp"

namespace {

using nlohmann::json;

struct Setup {
  Setup() {
    dir = std::filesystem::temp_directory_path() / ("tevra-locate-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    json vocab = json::object();
    for (int c = 32; c < 127; ++c) vocab[std::string(1, static_cast<char>(c))] = c - 32;
    std::ofstream(dir / "tokenizer.json")
        << json{{"decoder", {{"type", "Fuse"}}}, {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array()}}}}
               .dump();
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json{{"path", {{"models", dir.string()}}}});
    const json config = {{"type", "locateanything-mtp"},
                         {"context", {{"size", 8192}, {"n-vocab", 95}}},
                         {"tokenizer", "tokenizer.json"},
                         {"sampler", {{"temp", 0.0}}}};
    dialog = std::make_unique<dunmar::LocateAnythingMtpDialog>(env, "dialog0", config);
  }
  ~Setup() {
    dialog.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::shared_ptr<dunmar::Env> env;
  std::unique_ptr<dunmar::LocateAnythingMtpDialog> dialog;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

constexpr uint32_t kPast = 4096;
const std::vector<int32_t> kPending(10, 7);  // 10 real tokens + a block of 6: 16 entries

void BM_BlockForwardPlan(benchmark::State& state) {
  dunmar::LocateAnythingMtpDialog& d = *setup().dialog;
  d.m_nPast = kPast;
  dunmar::LocateAnythingMtpDialog::StepPlan plan;
  d.planStep(kPending, true, plan);  // warm
  const uint64_t before = tevra::test::allocationsSoFar();
  for (auto _ : state) {
    d.planStep(kPending, true, plan);
    benchmark::DoNotOptimize(plan.attentionMap.data());
  }
  state.counters["allocs/plan"] =
      static_cast<double>(tevra::test::allocationsSoFar() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plan.attentionMap.size() * sizeof(int32_t)));
}
BENCHMARK(BM_BlockForwardPlan);

void BM_MemsetOfTheMap(benchmark::State& state) {
  const size_t count = 16;
  std::vector<int32_t> map(count * (kPast + count) + count);
  for (auto _ : state) {
    std::memset(map.data(), 1, map.size() * sizeof(int32_t));
    benchmark::DoNotOptimize(map.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * map.size() * sizeof(int32_t)));
}
BENCHMARK(BM_MemsetOfTheMap);

// The box path's candidate heap (k 4) over one row of 152k probabilities, and a plain pass.
std::vector<float> probabilities() {
  std::vector<float> p(152000);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (float& x : p) x = u(rng);
  return p;
}

void BM_CandidateHeap(benchmark::State& state) {
  const std::vector<float> p = probabilities();
  std::vector<int32_t> out;
  std::vector<std::pair<float, int32_t>> heap;
  for (auto _ : state) {
    dunmar::topKIndices(p.data(), p.size(), 4, out, heap);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CandidateHeap);

void BM_ProbabilityPass(benchmark::State& state) {
  const std::vector<float> p = probabilities();
  for (auto _ : state) {
    float best = 0.0f;
    for (const float x : p) best = x > best ? x : best;
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_ProbabilityPass);

}  // namespace

BENCHMARK_MAIN();
