// Talker steps per second of a "qwen3-omni" nested dialog on the real NPU engine over the
// simulated backend: tevra-run's tiny model as the talker (embedding input, last hidden
// states) and as the code predictor (15 step heads), each talker decode step running a whole
// 15-token code-predictor query inside it. Beside it, in the same run, the bounds it is made
// of: the talker alone (a plain embedding query of the same length) and the code predictor's
// own 15-token embedding query.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "TevraDialog.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The two special ids take the last two places of the vocabulary, so kVocab has to stay kEos + 1;
// the token table built in Setup counts on this.
constexpr uint32_t kHidden = 64, kVocab = 258;
constexpr int32_t kBos = 256, kEos = 257;
constexpr int kTalkerSteps = 8, kCodes = 15;

// Fills n floats from a xorshift generator, so a seed gives the same values on each run. The + 1
// keeps seed 0 from starting at state 0, which xorshift never leaves. The top 24 bits, 0 to 2^24 -
// 1, are divided by 2^23 and shifted down by 1, which gives the range [-1, 1); 24 bits fit a
// float's significand exactly.
std::vector<float> values(size_t n, uint64_t seed) {
  std::vector<float> v(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (float& f : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    f = static_cast<float>(x >> 40) / static_cast<float>(1ull << 23) - 1.0f;
  }
  return v;
}

void writeFloats(const std::filesystem::path& path, const std::vector<float>& v) {
  // The stream is a temporary that closes at the end of this statement, so the raw floats are on
  // disk before a path to them is handed on.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

bool loadStandIns() {
  for (const char* name : {"libQnnSystem.so", "libQnnHtp.so", "libcdsprpc.so", "libQnnHtpNetRunExtensions.so"}) {
    const std::string path = std::string(TEVRA_OUTPUT_DIR) + "/" + name;
    // The handle is not kept or closed, so the library stays loaded for the whole process, and a
    // later Setup just opens the same one again.
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) return false;
  }
  return true;
}

// The tiny model of `changes` as a dialog configuration over files in `dir`.
json dialogOf(const std::filesystem::path& dir, const std::string& name, const json& changes, int maxTokens) {
  json model = {{"kind", "decoder"}, {"prefix", "llm"}, {"layers", 2}, {"hidden", kHidden}, {"heads", 4},
                {"kv_heads", 2}, {"vocab", kVocab}, {"ar", {1, 32}}, {"cl", {256}}, {"splits", 2},
                {"seed", 28}, {"kv", {{"layout", "concat"}, {"data_type", "ufixed16"}, {"range", 8}}},
                {"input", "embeddings"}, {"embeddings", {{"data_type", "float32"}}},
                {"logits", {{"data_type", "float32"}, {"rows", "all"}}}};
  // merge_patch replaces keys that exist and adds the others: {"step_heads", true}, {"seed", 7}
  // turns seed 28 into 7 and adds step_heads, leaving the rest as it is.
  model.merge_patch(changes);
  // Building a configuration also writes its model, to `name`.bin in `dir`, and the configuration
  // below points at that path. Two models in one directory therefore need different names.
  tevra::sim::fixtures::writeBytes(dir / (name + ".bin"), tevra::sim::fixtures::makeContextBinary({{"models", {model}}}));
  return {{"version", 1},
          {"type", "basic"},
          {"max-num-tokens", maxTokens},
          {"context", {{"version", 1}, {"size", 256}, {"n-vocab", kVocab}, {"bos-token", kBos}, {"eos-token", kEos}}},
          {"tokenizer", {{"version", 1}, {"path", (dir / "tokenizer.json").string()}}},
          {"sampler", {{"version", 1}, {"seed", 1}, {"temp", 0.0}}},
          {"embedding", {{"version", 1}, {"size", kHidden}, {"datatype", "float32"}}},
          {"engine",
           {{"version", 1},
            {"n-threads", 0},
            {"backend",
             {{"version", 1},
              {"type", "QnnHtp"},
              {"QnnHtp",
               {{"version", 1}, {"spill-fill-bufsize", 0}, {"mmap-budget", 0}, {"use-mmap", false}, {"poll", false},
                {"cpu-mask", "0x0"}, {"kv-dim", 16}, {"allow-async-init", false}}}}},
            {"model",
             {{"version", 1},
              {"type", "binary"},
              {"binary", {{"version", 1}, {"ctx-bins", {(dir / (name + ".bin")).string()}}}},
              {"positional-encoding", {{"type", "rope"}, {"rope-dim", 8}, {"rope-theta", 10000}}}}}}}};
}

// Builds the files and the dialog of one case ("talker", "predictor" or "nested") and owns them
// until destruction. The directory name depends on the process id alone, so two live instances
// would share it and the first to go would delete the other's files; run keeps one at a time.
struct Setup {
  explicit Setup(const std::string& which) {
    dir = std::filesystem::temp_directory_path() / ("tevra-talker-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    json tokens = json::object();
    // Ids must cover 0 to 257 without gaps: the 95 printable characters take 0 to 94, the "t"
    // fillers 95 to 255, and the two special tokens 256 and 257.
    for (int c = 32; c < 127; ++c) tokens[std::string(1, static_cast<char>(c))] = c - 32;
    for (int32_t i = 95; i < kBos; ++i) tokens["t" + std::to_string(i)] = i;
    tokens["<s>"] = kBos;
    tokens["</s>"] = kEos;
    std::ofstream(dir / "tokenizer.json")
        << json{{"decoder", {{"type", "Fuse"}}}, {"model", {{"type", "BPE"}, {"vocab", tokens}, {"merges", json::array()}}}}
               .dump();
    // One row of kHidden floats per token id. Both the prompt and the t2e callback read this
    // table, so a token has the same embedding in either place.
    table = values(kVocab * kHidden, 2);
    // One first token, then 16 for each talker step, its own and 15 codes: 1 + 8 * 16 = 129. The
    // plain talker needs 1 + 8 = 9 for the same number of steps.
    const int nestedTokens = 1 + kTalkerSteps * (kCodes + 1);
    json dialog;
    if (which == "predictor") {
      dialog = dialogOf(dir, "predictor", {{"step_heads", true}, {"seed", 7}}, kCodes);
      tokensPerQuery = kCodes;
    } else {
      dialog = dialogOf(dir, "talker", {{"last_hidden_states", true}}, which == "nested" ? nestedTokens : kTalkerSteps + 1);
      tokensPerQuery = which == "nested" ? nestedTokens : kTalkerSteps + 1;
    }
    if (which == "nested") {
      json paths = json::array();
      for (int g = 0; g < kCodes; ++g) {
        const auto path = dir / ("codes." + std::to_string(g) + ".bin");
        writeFloats(path, values(kVocab * kHidden, 100 + g));
        paths.push_back(path.string());
      }
      writeFloats(dir / "trailing.bin", values(3 * kHidden, 3));
      writeFloats(dir / "padding.bin", values(kHidden, 4));
      // The nested predictor gets the same changes and token limit as the stand-alone "predictor"
      // case, which keeps the two comparable. This call also writes predictor.bin, so it has to
      // run before the dialog is created.
      std::ofstream(dir / "nested.json")
          << json{{"text-generator", dialogOf(dir, "predictor", {{"step_heads", true}, {"seed", 7}}, kCodes)}}.dump();
      dialog["nested-policy"] = {{"type", "qwen3-omni"},
                                 {"nested-generator-config-path", (dir / "nested.json").string()},
                                 {"parameters",
                                  {{"embedding-weight-paths", paths},
                                   {"trailing-text-hidden-path", (dir / "trailing.bin").string()},
                                   {"tts-pad-embed-path", (dir / "padding.bin").string()}}}};
    }
    // These ids pick table rows directly, without the tokenizer. The 12 rows of 64 floats make a
    // prompt of 3072 bytes.
    for (int32_t t : {kBos, 79, 110, 99, 101, 32, 117, 112, 111, 110, 32, 97}) {
      const float* row = table.data() + static_cast<size_t>(t) * kHidden;
      prompt.insert(prompt.end(), reinterpret_cast<const uint8_t*>(row),
                    reinterpret_cast<const uint8_t*>(row + kHidden));
    }
    // The prompt is counted in bytes: 2 * 64 * 4 = 512 keeps the first two rows.
    if (which == "predictor") prompt.resize(2 * kHidden * sizeof(float));
    const std::string text = json{{"dialog", dialog}}.dump();
    // The libraries are loaded first, then the configuration, then the dialog, and the first
    // failure stops the chain. A null handle is what tells run that setup failed; config may still
    // be set then, and the destructor frees it separately.
    if (!loadStandIns() || TevraDialogConfig_createFromJson(text.c_str(), &config) != TEVRA_STATUS_SUCCESS ||
        TevraDialog_create(config, &handle) != TEVRA_STATUS_SUCCESS)
      handle = nullptr;
  }
  ~Setup() {
    if (handle != nullptr) TevraDialog_free(handle);
    if (config != nullptr) TevraDialogConfig_free(config);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Copies the start of the token's row. A row is 64 * 4 = 256 bytes, so a larger `bytes` would
  // run into the next token's row, and the id must be below kVocab.
  static void t2e(int32_t token, void* out, uint32_t bytes, const void* user) {
    const auto* self = static_cast<const Setup*>(user);
    std::memcpy(out, self->table.data() + static_cast<size_t>(token) * kHidden, bytes);
  }
  static void onTokens(const uint32_t*, uint32_t count, TevraDialog_SentenceCode_t, const void* user) {
    // The callback passes user as const, but the Setup behind it is a non-const local of run, so
    // writing through the cast is well defined.
    const_cast<Setup*>(static_cast<const Setup*>(user))->received += count;
  }
  std::filesystem::path dir;
  std::vector<float> table;
  std::vector<uint8_t> prompt;
  int tokensPerQuery = 0;
  uint64_t received = 0;
  TevraDialogConfig_Handle_t config = nullptr;
  TevraDialog_Handle_t handle = nullptr;
};

// One embedding query per iteration, each from a reset dialog; steps_per_s counts the talker's
// decode steps (for the predictor, its queries).
void run(benchmark::State& state, const std::string& which) {
  Setup setup(which);
  if (setup.handle == nullptr) {
    state.SkipWithError("dialog not created");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TevraDialog_reset(setup.handle);
    setup.received = 0;
    state.ResumeTiming();
    const auto start = Clock::now();
    const Tevra_Status_t status =
        TevraDialog_embeddingTokenQuery(setup.handle, setup.prompt.data(), static_cast<uint32_t>(setup.prompt.size()),
                                        TEVRA_DIALOG_SENTENCE_COMPLETE, Setup::t2e, Setup::onTokens, &setup);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    // The token count is checked as well as the status, because an answer that ended early would
    // do less work and report too high a rate.
    if (status != TEVRA_STATUS_SUCCESS || setup.received != static_cast<uint64_t>(setup.tokensPerQuery)) {
      state.SkipWithError("query failed");
      return;
    }
  }
  const double queries = static_cast<double>(state.iterations());
  state.counters["ms_per_query"] = 1e3 * seconds / queries;
  if (which == "predictor") {
    state.counters["queries_per_s"] = queries / seconds;
  } else {
    // The time covers the whole query, prompt included, while only the 8 decode steps are counted:
    // 100 queries in 2 s give 400 steps per second and 20 ms per query.
    state.counters["steps_per_s"] = queries * kTalkerSteps / seconds;
  }
}

void BM_TalkerAlone(benchmark::State& state) { run(state, "talker"); }
BENCHMARK(BM_TalkerAlone)->Unit(benchmark::kMillisecond);
void BM_CodePredictorQuery(benchmark::State& state) { run(state, "predictor"); }
BENCHMARK(BM_CodePredictorQuery)->Unit(benchmark::kMillisecond);
// Its ms_per_query is best read against that of BM_TalkerAlone plus 8 times that of
// BM_CodePredictorQuery, one predictor query for each talker step.
void BM_TalkerNested(benchmark::State& state) { run(state, "nested"); }
BENCHMARK(BM_TalkerNested)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
