// The kv-share dialog's engine switch beside the prompt it follows, through the C interface: a
// llama model written as a GGUF file runs the prompt on the real NPU engine over the simulated
// backend (an 8-bit cache), then the real CPU engine on the same file takes the cache over (in
// memory, or through converted files in a tmpfs working directory; a float or an 8-bit CPU
// cache) and answers. Per query: the prompt (start to the first piece), the switch and the
// first CPU step (first to second piece) and the CPU steps alone (their median over the next
// four pieces); the switch is the difference of the last two. The conversion alone is the
// dialog's "convertKV" trace scope.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "support/Trace.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "SimFixtures.hpp"
#include "TevraDialog.h"
#include "support/CpuEngineHook.hpp"
#include "support/KvShareConfig.hpp"
#include "support/GgufLlama.hpp"
#include "support/GgufWriter.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// 8 layers of 4 KV heads of 128 values; a prompt of 200 tokens in a context of 256.
constexpr uint32_t kLayers = 8, kHeads = 4, kDim = 128, kVocab = 262;
constexpr size_t kPromptTokens = 200;

constexpr int kPieces = 6;

struct Pieces {
  Clock::time_point start;
  Clock::time_point at[kPieces];
  int count = 0;
};

void onPiece(const char*, TevraDialog_SentenceCode_t code, const void* user) {
  auto* p = static_cast<Pieces*>(const_cast<void*>(user));
  if ((code == TEVRA_DIALOG_SENTENCE_BEGIN || code == TEVRA_DIALOG_SENTENCE_CONTINUE) && p->count < kPieces)
    p->at[p->count++] = Clock::now();
}

struct Setup {
  Setup(bool inMemory, bool quantized) {
    dir = std::filesystem::path(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") /
          ("tevra-kv-switch-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    tevra::test::registerCpuEngine();
    const json decoder = {{"kind", "decoder"}, {"layers", kLayers}, {"hidden", kHeads * kDim}, {"heads", kHeads},
                          {"kv_heads", kHeads}, {"ffn", 2 * kHeads * kDim}, {"vocab", kVocab}, {"seed", 52}};
    tevra::test::GgufWriter w = tevra::test::llamaGguf(decoder);
    tevra::test::addVocabulary(w, tevra::test::byteVocabulary(tevra::test::letterMerges(kVocab - 258)));
    const std::string file = (dir / "model.gguf").string();
    w.write(file);
    // The NPU cache in 8 bits with the conversion's zero point (offset -128).
    const json model = {{"kind", "decoder"}, {"gguf", file}, {"ar", {1, 32}}, {"cl", {256}}, {"splits", 2},
                        {"kv", {{"data_type", "ufixed8"}, {"range", 8}}}};
    tevra::sim::fixtures::writeFixtureSet({{"files", {{"model.bin", {{"context", {{"models", {model}}}}}}}}}, dir);
    json config = json::parse(std::ifstream(dir / "dialog-config.json"));
    json& dialog = config["dialog"];
    dialog["max-num-tokens"] = kPieces;
    dialog["sampler"]["temp"] = 0.0;
    tevra::test::makeKvShare(config, tevra::test::cpuSecondary(file, quantized, inMemory));
    // The shared-cache directory of the file route lies in the working directory.
    previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    if (TevraDialogConfig_createFromJson(config.dump().c_str(), &configHandle) != TEVRA_STATUS_SUCCESS ||
        TevraDialog_create(configHandle, &handle) != TEVRA_STATUS_SUCCESS)
      handle = nullptr;
  }
  ~Setup() {
    if (handle != nullptr) TevraDialog_free(handle);
    if (configHandle != nullptr) TevraDialogConfig_free(configHandle);
    std::filesystem::current_path(previous);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    tevra::test::registerCpuEngine(false);
  }
  std::filesystem::path dir, previous;
  TevraDialogConfig_Handle_t configHandle = nullptr;
  TevraDialog_Handle_t handle = nullptr;
};

// Arguments: in memory (else files), an 8-bit CPU cache (else float).
void BM_SwitchBesidePrompt(benchmark::State& state) {
  Setup setup(state.range(0) != 0, state.range(1) != 0);
  if (setup.handle == nullptr) {
    state.SkipWithError("dialog not created");
    return;
  }
  // Letters and spaces: one token per byte or merged pair.
  std::string prompt;
  while (prompt.size() < kPromptTokens) prompt += "the cache moves to the other engine. ";
  prompt.resize(kPromptTokens);
  const auto object = tevra::Dialog::get(reinterpret_cast<uint64_t>(setup.handle));
  const auto trace = std::make_shared<tevra::profiling::TraceLogger>();
  object->inner().setTraceLogger(trace);
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const auto us = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
  };
  std::vector<double> promptUs, switchUs, stepUs;
  for (auto _ : state) {
    state.PauseTiming();
    object->inner().reset();
    state.ResumeTiming();
    Pieces p;
    p.start = Clock::now();
    const Tevra_Status_t status =
        TevraDialog_query(setup.handle, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, onPiece, &p);
    if (status != TEVRA_STATUS_SUCCESS || p.count < kPieces) {
      state.SkipWithError("query failed");
      return;
    }
    std::vector<double> steps;
    for (int i = 1; i + 1 < kPieces; ++i) steps.push_back(us(p.at[i], p.at[i + 1]));
    promptUs.push_back(us(p.start, p.at[0]));
    stepUs.push_back(median(steps));
    switchUs.push_back(us(p.at[0], p.at[1]) - stepUs.back());
  }
  std::vector<double> convertUs;
  nlohmann::json events = nlohmann::json::array();
  trace->writeTraceEvents(events);
  for (const auto& e : events)
    if (e["name"].get<std::string>().find("convertKV") != std::string::npos) convertUs.push_back(e["dur"].get<double>());
  object->inner().setTraceLogger(nullptr);
  state.counters["prompt_us"] = median(promptUs);
  state.counters["switch_us"] = median(switchUs);
  state.counters["convert_us"] = convertUs.empty() ? 0.0 : median(convertUs);
  state.counters["cpu_step_us"] = median(stepUs);
  state.counters["switch_per_prompt"] = median(switchUs) / median(promptUs);
}
BENCHMARK(BM_SwitchBesidePrompt)
    ->ArgNames({"memory", "q8"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
