// Heap allocations per generated token once warm, over 4,096 generated tokens of one
// conversation, for "basic" and the speculative kinds built over it ("spd", "lade", "eaglet",
// "ssd-q1") on tevra-run's tiny model with a context of 4,608 over the simulated backend, the
// sampler recording a penalty window of 64 tokens. The allocations of every thread are counted
// from each answer's second piece to its last, in all (allocs_per_token) and less those the
// simulated backend makes inside its graph executions (lib_allocs_per_token); tokens_per_s
// beside them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "SimFixtures.hpp"
#include "TevraDialog.h"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialog/PrimaryRole.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/CountingNew.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ExecuteAllocations.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kGenerated = 4096;
// Leaves 4,608 - 4,096 = 512 positions for the first prompt and those of later turns. writeModel
// puts the same number into each model, so the dialog's context size and the models agree.
constexpr uint32_t kContext = 4608;             // the prompts and kGenerated tokens
constexpr uint32_t kHidden = 64, kVocab = 258;  // tevra-run's tiny model
// The forecast ids come right after the vocabulary: 258 and 259.
constexpr uint32_t kForecastIds = 2, kPrefix = 16;
// The order is the benchmark's argument: BM_TokenAllocations casts 0 to 4 straight to a Kind, so a
// new kind needs the range and the list at the registration changed too.
enum Kind { kBasic, kSpd, kLade, kEaglet, kSsd };

// A missing or malformed file makes json::parse throw, so it does not show up as Setup::ok being
// false.
json readJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

const std::filesystem::path& appsDir() {
  static const std::filesystem::path dir = std::filesystem::path(TEVRA_SOURCE_DIR) / "apps" / "tevra-run";
  return dir;
}

// The files, libraries and base configuration that all kinds share. The steps of the constructor
// build on each other: the directory precedes the models, and the forecast prefix comes last
// because it runs a dialog on ssd.bin with the finished base.
struct Setup {
  Setup() {
    // The process id keeps runs at the same time from writing into each other's directory.
    dir = std::filesystem::temp_directory_path() / ("tevra-token-allocs-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // RTLD_GLOBAL offers the symbols of these libraries to those loaded after them. The handles
    // are dropped, so nothing here unloads them before the process ends.
    for (const char* name : {"libQnnSystem.so", "libQnnHtp.so", "libcdsprpc.so", "libQnnHtpNetRunExtensions.so"})
      dlopen((std::string(TEVRA_OUTPUT_DIR) + "/" + name).c_str(), RTLD_NOW | RTLD_GLOBAL);
    counting = tevra::test::countExecuteAllocations(TEVRA_OUTPUT_DIR);
    writeModel("target.bin", json::object());
    writeModel("draft.bin", {{"seed", 29}});
    writeModel("eaglet-target.bin", {{"input", "embeddings"}, {"last_hidden_states", true}});
    writeModel("eaglet-draft.bin", {{"prefix", "draft"},
                                    {"seed", 29},
                                    {"lm_head_seed", 28},
                                    {"input", "embeddings"},
                                    {"last_hidden_states", true},
                                    {"target_hidden_states", "read"}});
    writeModel("ssd.bin", {{"forecast", kForecastIds}});
    // The eaglet target's embedding table: any values serve.
    std::vector<float> table(kVocab * kHidden);
    // A fixed seed gives the same table in every run: 258 rows of 64 floats, 66,048 bytes.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (float& x : table) x = value(rng);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a dialog reads it.
    std::ofstream(dir / "embed.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size() * sizeof(float)));
    base = readJson(appsDir() / "tiny-dialog.json");
    json& d = base["dialog"];
    d["max-num-tokens"] = kGenerated;
    d["context"]["size"] = kContext;
    d["tokenizer"]["path"] = (appsDir() / "tokenizer.json").string();
    d["sampler"]["token-penalty"] = {{"version", 1}, {"penalize-last-n", 64}, {"repetition-penalty", 1.0}};
    // The braces around the one string make a JSON array of one path, not a plain string.
    d["engine"]["model"]["binary"]["ctx-bins"] = {(dir / "target.bin").string()};
    ok = counting && makeForecastPrefix();
  }
  ~Setup() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The tiny model with `changes` over its description and a context of kContext.
  void writeModel(const char* file, json changes) {
    json set = readJson(appsDir() / "tiny-model.json");
    json context = set["files"]["tiny.bin"]["context"];
    changes["cl"] = {kContext};
    // A merge patch goes into nested objects but replaces arrays whole, so "cl" becomes exactly
    // [4608] whatever the tiny model lists. Only the first model of the context is changed.
    context["models"][0].merge_patch(changes);
    tevra::sim::fixtures::writeBytes(dir / file, tevra::sim::fixtures::makeContextBinary(context));
  }

  // Works on a copy of base, whose "engine" is still a single object; config() turns it into an
  // array only afterwards, for the kinds with a draft.
  json withModel(const char* file) const {
    json config = base;
    config["dialog"]["engine"]["model"]["binary"]["ctx-bins"] = {(dir / file).string()};
    return config;
  }

  // The forecast prefix of "ssd-q1": kPrefix forecast ids run from position 0 and saved.
  bool makeForecastPrefix() {
    TevraDialogConfig_Handle_t config = nullptr;
    TevraDialog_Handle_t dialog = nullptr;
    if (TevraDialogConfig_createFromJson(withModel("ssd.bin").dump().c_str(), &config) != TEVRA_STATUS_SUCCESS ||
        TevraDialog_create(config, &dialog) != TEVRA_STATUS_SUCCESS)
      return false;
    bool saved = false;
    {
      // This block ends the shared hold on the engine before the dialog is freed below.
      const std::shared_ptr<dunmar::Engine> engine = dunmar::detail::primaryOf(
          dunmar::DialogTestAccess::engines(tevra::Dialog::get(reinterpret_cast<uint64_t>(dialog))->inner()));
      std::vector<int32_t> prefix;
      // Alternates the forecast ids: i = 0 gives 258, 1 gives 259, 2 gives 258 again, up to 16
      // ids.
      for (uint32_t i = 0; i < kPrefix; ++i) prefix.push_back(static_cast<int32_t>(kVocab + i % kForecastIds));
      std::vector<float> logits;
      std::filesystem::create_directories(dir / "forecast-prefix");
      // The order matters: the ids are run, then the KV state is advanced by their 16 positions,
      // then saved. The first step that fails stops the chain and leaves saved false, which makes
      // ok false.
      saved = engine && engine->process(prefix, logits, false) > 0 && engine->updateKV(prefix.size()) &&
              engine->save((dir / "forecast-prefix").string());
    }
    TevraDialog_free(dialog);
    TevraDialogConfig_free(config);
    return saved;
  }

  json config(Kind kind) const {
    json config = withModel(kind == kEaglet ? "eaglet-target.bin" : kind == kSsd ? "ssd.bin" : "target.bin");
    json& d = config["dialog"];
    switch (kind) {
      case kBasic:
        break;
      case kSpd:
      case kEaglet: {
        const bool eaglet = kind == kEaglet;
        if (eaglet) {
          d["type"] = "eaglet";
          d["eaglet"] = {{"version", 1},    {"eaglet-version", 1},    {"draft-len", 4},
                         {"n-branches", 2}, {"draft-kv-cache", true}, {"max-tokens-target-can-evaluate", 32}};
          d["context"]["n-embd"] = kHidden;
          d["embedding"] = {{"version", 1},
                            {"size", kHidden},
                            {"datatype", "float32"},
                            {"type", "lut"},
                            {"lut-path", (dir / "embed.bin").string()}};
        } else {
          d["type"] = "spd";
          d["spd"] = {{"version", 1}, {"draft-len", 3}};
        }
        // The engine is copied before "engine" is overwritten with the pair. The draft starts as a
        // copy of the target, so the two differ only in role and model file.
        json target = d["engine"];
        target["role"] = "target";
        json draft = target;
        draft["role"] = "draft";
        draft["model"]["binary"]["ctx-bins"] = {(dir / (eaglet ? "eaglet-draft.bin" : "draft.bin")).string()};
        d["engine"] = json::array({target, draft});
        break;
      }
      case kLade:
        d["type"] = "lade";
        d["lade"] = {{"version", 1}, {"window", 4}, {"ngram", 4}, {"gcap", 2}, {"update-mode", "FWD_LEVEL"}};
        break;
      case kSsd:
        d["type"] = "ssd-q1";
        // The prefix length and directory must match what makeForecastPrefix saved, and the token
        // count the "forecast" value written into ssd.bin.
        d["ssd-q1"] = {{"version", 1},
                       {"ssd-version", 1},
                       {"forecast-token-count", kForecastIds},
                       {"branches", {2, 2}},
                       {"forecast-prefix", kPrefix},
                       {"forecast-prefix-name", (dir / "forecast-prefix").string()}};
        break;
    }
    return config;
  }

  std::filesystem::path dir;
  json base;
  bool counting = false;
  bool ok = false;
};

Setup& setup() {
  // Built on the first call, then shared by all kinds; its directory is removed at program exit.
  static Setup instance;
  return instance;
}

// The pieces of an answer, and the program's and the backend's executions' allocations at its
// second and latest piece.
struct Count {
  uint32_t pieces = 0;
  uint64_t atSecond = 0, backendAtSecond = 0;
  uint64_t atLatest = 0, backendAtLatest = 0;
  static void onPiece(const char*, TevraDialog_SentenceCode_t code, const void* user) {
    // Both counters are read before anything else, so work done in this callback stays out of the
    // current reading.
    const uint64_t now = tevra::test::allocationsSoFar();
    const uint64_t backend = tevra::test::executeAllocations();
    if (code != TEVRA_DIALOG_SENTENCE_BEGIN && code != TEVRA_DIALOG_SENTENCE_CONTINUE) return;
    auto* self = static_cast<Count*>(const_cast<void*>(user));
    // Counting starts at the second piece, which leaves out the prompt's processing and the first
    // piece. With 10 pieces the difference from second to latest covers 8, hence the pieces - 2 in
    // BM_TokenAllocations.
    if (++self->pieces == 2) {
      self->atSecond = now;
      self->backendAtSecond = backend;
    }
    self->atLatest = now;
    self->backendAtLatest = backend;
  }
};

// Argument: the kind. Each iteration answers from the start of a conversation until 4,096
// tokens are generated (queries of the next turns when an answer ends early) or the context
// is full; the reset before it is not timed.
void BM_TokenAllocations(benchmark::State& state) {
  if (!setup().ok) {
    state.SkipWithError("no backend counter or no forecast prefix");
    return;
  }
  TevraDialogConfig_Handle_t handle = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
  if (TevraDialogConfig_createFromJson(setup().config(static_cast<Kind>(state.range(0))).dump().c_str(), &handle) !=
          TEVRA_STATUS_SUCCESS ||
      TevraDialog_create(handle, &dialog) != TEVRA_STATUS_SUCCESS) {
    state.SkipWithError("dialog not created");
    return;
  }
  const auto object = tevra::Dialog::get(reinterpret_cast<uint64_t>(dialog));
  uint64_t allocations = 0;
  uint64_t backendAllocations = 0;
  uint64_t counted = 0;
  uint64_t generated = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    object->inner().reset();
    state.ResumeTiming();
    const auto start = Clock::now();
    uint64_t tokens = 0;
    // The total is checked only between answers, so the last answer may carry it past kGenerated.
    for (const char* prompt = "Once upon a time"; tokens < kGenerated;) {
      Count count;
      const Tevra_Status_t status =
          TevraDialog_query(dialog, prompt, TEVRA_DIALOG_SENTENCE_COMPLETE, Count::onPiece, &count);
      // A full context is an expected end: the pieces delivered before it are still added below,
      // and then the loop is left.
      if (status != TEVRA_STATUS_SUCCESS && status != TEVRA_STATUS_CONTEXT_EXCEEDED) {
        state.SkipWithError("query failed");
        break;
      }
      tokens += count.pieces;
      if (count.pieces >= 2) {
        allocations += count.atLatest - count.atSecond;
        backendAllocations += count.backendAtLatest - count.backendAtSecond;
        counted += count.pieces - 2;
      }
      // An answer without pieces would leave tokens unchanged and could repeat the loop forever.
      if (status == TEVRA_STATUS_CONTEXT_EXCEEDED || count.pieces == 0) break;
      prompt = " and then";
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    generated += tokens;
  }
  // Each piece counts as one token. Without any counted piece the factor is 0, so the counters
  // read 0 instead of dividing by zero.
  const double perToken = counted ? 1.0 / static_cast<double>(counted) : 0.0;
  state.counters["allocs_per_token"] = static_cast<double>(allocations) * perToken;
  // For example, 900 allocations over 100 counted tokens, 800 of them in the backend, give 9 per
  // token in all and 1 here.
  state.counters["lib_allocs_per_token"] = static_cast<double>(allocations - backendAllocations) * perToken;
  state.counters["tokens"] = static_cast<double>(generated) / static_cast<double>(state.iterations());
  // Unlike the allocation counters, this takes in every piece and the whole time of the queries,
  // prompt processing included.
  state.counters["tokens_per_s"] = static_cast<double>(generated) / seconds;
  TevraDialog_free(dialog);
  TevraDialogConfig_free(handle);
}
// One iteration already spans a whole conversation, so the count is fixed at 1 rather than left to
// the library.
BENCHMARK(BM_TokenAllocations)
    ->ArgName("kind")  // 0 basic, 1 spd, 2 lade, 3 eaglet, 4 ssd-q1
    ->DenseRange(0, 4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
