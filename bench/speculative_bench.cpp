// Speed-up of the speculative kinds on tevra-run's tiny model over the simulated backend:
// one text query of up to 128 greedy tokens from the start of a conversation, for "basic",
// "spd" (draft-len 1 to 5, drafts: the same model, a one-layer model of the same seed, a model
// of another seed) and "lade" (a grid of window, n-gram and cap). Reports the target tokens
// per target step (tokens_per_step: 1 for "basic", the acceptance rate otherwise) and the
// tokens per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "SimFixtures.hpp"
#include "TevraDialog.h"
#include "dunmar/dialog/Dialog.hpp"
#include "support/DialogTestAccess.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

json readJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

const std::filesystem::path& appsDir() {
  static const std::filesystem::path dir = std::filesystem::path(TEVRA_SOURCE_DIR) / "apps" / "tevra-run";
  return dir;
}

// The tiny model with `changes` over its description, written to `file`.
void writeModel(const std::filesystem::path& file, const json& changes) {
  json set = readJson(appsDir() / "tiny-model.json");
  json context = set["files"]["tiny.bin"]["context"];
  context["models"][0].merge_patch(changes);
  tevra::sim::fixtures::writeBytes(file, tevra::sim::fixtures::makeContextBinary(context));
}

struct Setup {
  Setup() {
    dir = std::filesystem::temp_directory_path() / ("tevra-spec-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const char* name : {"libQnnSystem.so", "libQnnHtp.so", "libcdsprpc.so", "libQnnHtpNetRunExtensions.so"}) {
      dlopen((std::string(TEVRA_OUTPUT_DIR) + "/" + name).c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
    writeModel(dir / "target.bin", json::object());
    writeModel(dir / "same.bin", json::object());
    writeModel(dir / "layer.bin", {{"layers", 1}, {"splits", 1}});
    writeModel(dir / "seed.bin", {{"seed", 29}});
    base = readJson(appsDir() / "tiny-dialog.json");
    base["dialog"]["max-num-tokens"] = 128;
    base["dialog"]["tokenizer"]["path"] = (appsDir() / "tokenizer.json").string();
    base["dialog"]["engine"]["model"]["binary"]["ctx-bins"] = {(dir / "target.bin").string()};
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  json base;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void run(benchmark::State& state, const json& config) {
  TevraDialogConfig_Handle_t handle = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
  if (TevraDialogConfig_createFromJson(config.dump().c_str(), &handle) != TEVRA_STATUS_SUCCESS ||
      TevraDialog_create(handle, &dialog) != TEVRA_STATUS_SUCCESS) {
    state.SkipWithError("dialog not created");
    return;
  }
  const auto object = tevra::Dialog::get(reinterpret_cast<uint64_t>(dialog));
  double seconds = 0.0;
  double tokens = 0.0;
  double perStep = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    object->inner().reset();
    state.ResumeTiming();
    uint32_t pieces = 0;
    const auto start = Clock::now();
    const Tevra_Status_t status = TevraDialog_query(
        dialog, "Once upon a time", TEVRA_DIALOG_SENTENCE_COMPLETE,
        [](const char*, TevraDialog_SentenceCode_t code, const void* user) {
          if (code == TEVRA_DIALOG_SENTENCE_BEGIN || code == TEVRA_DIALOG_SENTENCE_CONTINUE) {
            ++*static_cast<uint32_t*>(const_cast<void*>(user));
          }
        },
        &pieces);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (status != TEVRA_STATUS_SUCCESS) {
      state.SkipWithError("query failed");
      break;
    }
    tokens += pieces;
    const float rate = dunmar::DialogTestAccess::kpis(object->inner()).acceptanceRate;
    perStep += rate == 0.0f ? 1.0 : rate;
  }
  state.counters["tokens_per_step"] = perStep / static_cast<double>(state.iterations());
  state.counters["tokens_per_s"] = tokens / seconds;
  TevraDialog_free(dialog);
  TevraDialogConfig_free(handle);
}

void BM_Basic(benchmark::State& state) { run(state, setup().base); }
BENCHMARK(BM_Basic)->Unit(benchmark::kMillisecond);

// Argument 1: draft-len; argument 2: draft 0 the same model, 1 one layer, 2 another seed.
void BM_Spd(benchmark::State& state) {
  static const char* drafts[] = {"same.bin", "layer.bin", "seed.bin"};
  json config = setup().base;
  json& dialog = config["dialog"];
  dialog["type"] = "spd";
  dialog["spd"] = {{"version", 1}, {"draft-len", state.range(0)}};
  json target = dialog["engine"];
  target["role"] = "target";
  json draft = target;
  draft["role"] = "draft";
  draft["model"]["binary"]["ctx-bins"] = {(setup().dir / drafts[state.range(1)]).string()};
  dialog["engine"] = json::array({target, draft});
  run(state, config);
}
BENCHMARK(BM_Spd)->ArgNames({"draft_len", "draft"})->ArgsProduct({{1, 2, 3, 4, 5}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// Arguments: window, n-gram, cap (mode "ALWAYS_FWD_ONE").
void BM_Lade(benchmark::State& state) {
  json config = setup().base;
  config["dialog"]["type"] = "lade";
  config["dialog"]["lade"] = {{"version", 1},
                              {"window", state.range(0)},
                              {"ngram", state.range(1)},
                              {"gcap", state.range(2)},
                              {"update-mode", "ALWAYS_FWD_ONE"}};
  run(state, config);
}
BENCHMARK(BM_Lade)
    ->ArgNames({"W", "N", "G"})
    ->Args({8, 3, 8})
    ->Args({4, 4, 2})
    ->Args({2, 2, 1})
    ->Args({4, 3, 4})
    ->Args({5, 4, 3})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
