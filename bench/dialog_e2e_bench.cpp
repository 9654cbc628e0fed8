// End-to-end text queries through the C interface (configuration, dialog, TevraDialog_query)
// over an engine whose step costs nothing: what is left per token is the library's own work
// (frame, stream wrapper, decode loop, sampling over the vocabulary, detokenising), to be set
// beside the simulator's decode-step time of the same model (bench_sim_decode). Reports the
// time to the first token, tokens per second and heap allocations per generated token after
// the first.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "TevraDialog.h"
#include "dunmar/Dialog.hpp"
#include "dunmar/Context.hpp"
#include "dunmar/Engine.hpp"
#include "dunmar/detail/EngineFactory.hpp"

#include "AllocationCounter.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int32_t kToken = 'a' - 32;  // every step's logits point at "a"
constexpr int32_t kBos = 95;
constexpr int32_t kEos = 96;
constexpr uint32_t kTokens = 256;     // generated per query

// Hands out one precomputed logits row, borrowed, for every step.
class RowEngine : public dunmar::Engine {
 public:
  RowEngine(dunmar::Context& ctx, const json& config) : Engine(ctx, "bench-row", config) {
    m_features = OUTPUT_LOGITS;
    row.assign(ctx.nVocab(), 0);
    row[kToken] = 60000;
    checkpoint.reserve(1 << 16);
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor& out, bool) override {
    out.data = row.data();
    out.type = dunmar::Tensor::UFIXED_16;
    out.scale = 0.001;
    out.offset = 0;
    out.count = row.size();
    out.borrowed = true;
    return 1;
  }
  bool updateKV(size_t) override { return true; }
  bool updateTokenCheckpoint(int32_t token, int32_t position) override {
    while (!checkpoint.empty() && checkpoint.back().second >= position) checkpoint.pop_back();
    checkpoint.emplace_back(token, position);
    return true;
  }
  void reset() override { checkpoint.clear(); }
  bool setPerformancePolicy(const dunmar::PerformanceProfile&) override { return true; }

  std::vector<uint16_t> row;
  std::vector<std::pair<int32_t, int32_t>> checkpoint;
};

struct Stream {
  Clock::time_point start;
  Clock::time_point first;
  uint64_t allocationsAtFirst = 0;
  uint32_t pieces = 0;
};

void onCode(TevraDialog_SentenceCode_t code, Stream* stream) {
  if (code != TEVRA_DIALOG_SENTENCE_BEGIN && code != TEVRA_DIALOG_SENTENCE_CONTINUE) return;
  if (stream->pieces++ == 0) {
    stream->first = Clock::now();
    stream->allocationsAtFirst = g_allocations.load(std::memory_order_relaxed);
  }
}

void onPiece(const char*, TevraDialog_SentenceCode_t code, const void* user) {
  onCode(code, static_cast<Stream*>(const_cast<void*>(user)));
}

void onTokens(const uint32_t*, uint32_t, TevraDialog_SentenceCode_t code, const void* user) {
  onCode(code, static_cast<Stream*>(const_cast<void*>(user)));
}

// A dialog over the row engine with a vocabulary of `vocab` entries.
struct Setup {
  explicit Setup(uint32_t vocab) {
    dir = std::filesystem::temp_directory_path() / ("tevra-e2e-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    json tokens = json::object();
    for (int c = 32; c < 127; ++c) tokens[std::string(1, static_cast<char>(c))] = c - 32;
    tokens["<s>"] = kBos;
    tokens["</s>"] = kEos;
    for (uint32_t i = kEos + 1; i < vocab; ++i) tokens["t" + std::to_string(i)] = i;
    std::ofstream(dir / "tokenizer.json")
        << json{{"decoder", {{"type", "Fuse"}}},
                {"model", {{"type", "BPE"}, {"vocab", tokens}, {"merges", json::array()}}}}
               .dump();
    dunmar::detail::registerTestEngine(
        "qnn-cpu", [](dunmar::Context& ctx, const json& config) -> std::shared_ptr<dunmar::Engine> {
          return std::make_shared<RowEngine>(ctx, config);
        });
    const json config = {
        {"dialog",
         {{"version", 1},
          {"type", "basic"},
          {"max-num-tokens", kTokens},
          {"context", {{"version", 1}, {"size", 8192}, {"n-vocab", vocab}, {"bos-token", kBos}, {"eos-token", kEos}}},
          {"tokenizer", {{"version", 1}, {"path", (dir / "tokenizer.json").string()}}},
          {"sampler", {{"version", 1}, {"temp", 0.0}}},
          {"engine",
           {{"version", 1},
            {"n-threads", 1},
            {"backend", {{"version", 1}, {"type", "QnnGenAiTransformer"}, {"QnnGenAiTransformer", {{"version", 1}}}}},
            {"model",
             {{"version", 1}, {"type", "library"}, {"library", {{"version", 1}, {"model-bin", "model.bin"}}}}}}}}}};
    const std::string text = config.dump();
    if (TevraDialogConfig_createFromJson(text.c_str(), &configHandle) != TEVRA_STATUS_SUCCESS ||
        TevraDialog_create(configHandle, &dialog) != TEVRA_STATUS_SUCCESS) {
      dialog = nullptr;
    }
  }
  ~Setup() {
    if (dialog != nullptr) TevraDialog_free(dialog);
    if (configHandle != nullptr) TevraDialogConfig_free(configHandle);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  TevraDialogConfig_Handle_t configHandle = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
};

// One query of kTokens generated tokens per iteration, each from the start of a conversation
// (the reset between queries is not timed); argument 1 selects the token query.
void BM_QueryPerToken(benchmark::State& state) {
  const bool tokenQuery = state.range(1) != 0;
  const uint32_t prompt[] = {kBos, 'q' - 32};
  Setup setup(static_cast<uint32_t>(state.range(0)));
  if (setup.dialog == nullptr) {
    state.SkipWithError("dialog not created");
    return;
  }
  double ttft = 0.0;
  double generate = 0.0;
  uint64_t perTokenAllocations = 0;
  uint64_t generated = 0;
  const auto object = tevra::Dialog::get(reinterpret_cast<uint64_t>(setup.dialog));
  for (auto _ : state) {
    state.PauseTiming();
    object->inner().reset();
    state.ResumeTiming();
    Stream stream;
    stream.start = Clock::now();
    const Tevra_Status_t status =
        tokenQuery ? TevraDialog_tokenQuery(setup.dialog, prompt, 2, TEVRA_DIALOG_SENTENCE_COMPLETE, onTokens, &stream)
                   : TevraDialog_query(setup.dialog, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, onPiece, &stream);
    const auto end = Clock::now();
    const uint64_t allocations = g_allocations.load(std::memory_order_relaxed);
    if (status != TEVRA_STATUS_SUCCESS || stream.pieces < 2) {
      state.SkipWithError("query failed");
      return;
    }
    ttft += std::chrono::duration<double, std::micro>(stream.first - stream.start).count();
    generate += std::chrono::duration<double, std::micro>(end - stream.first).count();
    perTokenAllocations += allocations - stream.allocationsAtFirst;
    generated += stream.pieces - 1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ttft_us"] = ttft / n;
  state.counters["us_per_token"] = generate / static_cast<double>(generated);
  state.counters["tokens_per_s"] = static_cast<double>(generated) / (generate / 1e6);
  state.counters["allocs_per_token"] = static_cast<double>(perTokenAllocations) / static_cast<double>(generated);
  state.SetItemsProcessed(static_cast<int64_t>(generated));
}
BENCHMARK(BM_QueryPerToken)
    ->ArgNames({"vocab", "tokens"})
    ->Args({512, 0})
    ->Args({32000, 0})
    ->Args({32000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
