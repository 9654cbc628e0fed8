// Locate-anything answers decoded in MTP windows against one token per step, through the C
// interface on the real NPU engine over the simulated backend: a position-keyed model (every
// row's logits peak at the token its position keys), so each window is accepted whole and
// the answer is the same in every mode. Reports tokens per decode forward (graph executions
// after the prompt's) and tokens per second, for the "basic" dialog, the locate dialog with
// MTP off, and MTP windows of 4, 6 and 8 tokens; on the simulated backend alone and with a
// fixed cost per forward added (forward_us).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QnnInterface.h"
#include "SimFixtures.hpp"
#include "TevraDialog.h"
#include "support/CountingNew.hpp"
#include "support/DialogFixtures.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int32_t kBos = tevra::test::kBosToken, kEos = tevra::test::kEosToken;
constexpr uint32_t kVocab = 4096;
constexpr uint32_t kAnswerEnd = 200;  // positions keyed to text; the end token after them

std::atomic<uint64_t> g_executions{0};
std::atomic<uint32_t> g_forwardUs{0};
decltype(QNN_INTERFACE_VER_TYPE::graphExecute) g_graphExecute = nullptr;

// Counts each graph execution and, when asked, waits a fixed time in it: a device forward
// costs about the same for one row as for a few (its weights are read once), while the
// simulated backend's cost grows with the rows it writes.
Qnn_ErrorHandle_t countedGraphExecute(Qnn_GraphHandle_t graph, const Qnn_Tensor_t* inputs, uint32_t numInputs,
                                      Qnn_Tensor_t* outputs, uint32_t numOutputs, Qnn_ProfileHandle_t profile,
                                      Qnn_SignalHandle_t signal) {
  g_executions.fetch_add(1, std::memory_order_relaxed);
  const uint32_t us = g_forwardUs.load(std::memory_order_relaxed);
  if (us != 0) {
    const auto until = Clock::now() + std::chrono::microseconds(us);
    while (Clock::now() < until) {
    }
  }
  return g_graphExecute(graph, inputs, numInputs, outputs, numOutputs, profile, signal);
}

// Swaps the backend's graph execution for a counting forwarder before the library reads it.
bool countGraphExecutions() {
  if (g_graphExecute != nullptr) return true;
  void* lib = dlopen((std::string(TEVRA_OUTPUT_DIR) + "/libQnnHtp.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) return false;
  auto get = reinterpret_cast<QnnInterfaceGetProvidersFn_t>(dlsym(lib, "QnnInterface_getProviders"));
  const QnnInterface_t** list = nullptr;
  uint32_t n = 0;
  if (get == nullptr || get(&list, &n) != QNN_SUCCESS || n == 0) return false;
  auto& table = const_cast<QnnInterface_t*>(list[0])->QNN_INTERFACE_VER_NAME;
  g_graphExecute = table.graphExecute;
  table.graphExecute = countedGraphExecute;
  return true;
}

struct Files {
  Files() {
    dir = std::filesystem::temp_directory_path() / ("tevra-locate-speedup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<int32_t> table;
    for (uint32_t p = 0; p < kAnswerEnd; ++p) table.push_back(static_cast<int32_t>('a' - 32 + p % 26));
    const json model = {{"kind", "position_keyed"}, {"prefix", "llm"}, {"heads", 4}, {"kv_heads", 2},
                        {"head_dim", 16}, {"vocab", kVocab}, {"ar", {1, 32}}, {"cl", {256}},
                        {"kv", {{"layout", "concat"}, {"data_type", "ufixed16"}, {"range", 8}}},
                        {"logits", {{"data_type", "ufixed16"}, {"range", 16}, {"rows", "all"}}},
                        {"table", table}, {"table_end", kEos}};
    tevra::sim::fixtures::writeBytes(dir / "model.bin", tevra::sim::fixtures::makeContextBinary({{"models", {model}}}));
    std::ofstream(dir / "tokenizer.json") << tevra::test::perCharTokenizerJson(kVocab - kEos - 1);
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // `mtpBlock` 0: the locate dialog with MTP off; -1: the "basic" dialog.
  json config(int mtpBlock) const {
    json dialog = {
        {"version", 1},
        {"type", mtpBlock < 0 ? "basic" : "locateanything-mtp"},
        {"max-num-tokens", 250},
        {"context", {{"version", 1}, {"size", 256}, {"n-vocab", kVocab}, {"bos-token", kBos}, {"eos-token", kEos}}},
        {"tokenizer", {{"version", 1}, {"path", (dir / "tokenizer.json").string()}}},
        {"sampler", {{"version", 1}, {"seed", 1}, {"temp", 0.0}}},
        {"engine",
         {{"version", 1},
          {"n-threads", 2},
          {"backend",
           {{"version", 1},
            {"type", "QnnHtp"},
            {"QnnHtp",
             {{"version", 1}, {"spill-fill-bufsize", 0}, {"mmap-budget", 0}, {"use-mmap", false}, {"poll", false},
              {"cpu-mask", "0x0"}, {"kv-dim", 16}, {"allow-async-init", false}}}}},
          {"model",
           {{"version", 1},
            {"type", "binary"},
            {"binary", {{"version", 1}, {"ctx-bins", {(dir / "model.bin").string()}}}},
            {"positional-encoding", {{"type", "absolute"}}}}}}}};
    if (mtpBlock >= 0) {
      dialog["locateanything-mtp"] = {{"version", 1}, {"enable-mtp", mtpBlock > 0}, {"decode-ar", 16},
                                      {"im-end-token-id", kEos}};
      if (mtpBlock > 0) dialog["locateanything-mtp"]["mtp-block"] = mtpBlock;
    }
    return {{"dialog", dialog}};
  }
  std::filesystem::path dir;
};

struct Stream {
  uint32_t pieces = 0;
  uint64_t executionsAtFirst = 0;
  uint64_t allocationsAtFirst = 0;
  Clock::time_point first;
};

void onPiece(const char*, TevraDialog_SentenceCode_t code, const void* user) {
  auto* s = static_cast<Stream*>(const_cast<void*>(user));
  if (code != TEVRA_DIALOG_SENTENCE_BEGIN && code != TEVRA_DIALOG_SENTENCE_CONTINUE) return;
  if (s->pieces++ == 0) {
    s->first = Clock::now();
    s->executionsAtFirst = g_executions.load(std::memory_order_relaxed);
    s->allocationsAtFirst = tevra::test::allocationsSoFar();
  }
}

// Standard output to /dev/null while alive (the locate dialog's trace lines).
struct QuietStdout {
  QuietStdout() {
    std::fflush(stdout);
    saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
  int saved = -1;
};

void BM_LocateDecode(benchmark::State& state) {
  static const Files files;
  if (!countGraphExecutions()) {
    state.SkipWithError("no simulated backend");
    return;
  }
  const std::string text = files.config(static_cast<int>(state.range(0))).dump();
  g_forwardUs.store(static_cast<uint32_t>(state.range(1)), std::memory_order_relaxed);
  TevraDialogConfig_Handle_t config = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
  if (TevraDialogConfig_createFromJson(text.c_str(), &config) != TEVRA_STATUS_SUCCESS ||
      TevraDialog_create(config, &dialog) != TEVRA_STATUS_SUCCESS) {
    state.SkipWithError("dialog not created");
    return;
  }
  double seconds = 0;
  uint64_t tokens = 0, forwards = 0, allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TevraDialog_reset(dialog);
    state.ResumeTiming();
    Stream s;
    Tevra_Status_t status;
    {
      QuietStdout quiet;
      status = TevraDialog_query(dialog, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, onPiece, &s);
    }
    const auto end = Clock::now();
    const uint64_t allocated = tevra::test::allocationsSoFar() - s.allocationsAtFirst;
    if (status != TEVRA_STATUS_SUCCESS || s.pieces < 2) {
      state.SkipWithError("query failed");
      break;
    }
    seconds += std::chrono::duration<double>(end - s.first).count();
    tokens += s.pieces - 1;
    forwards += g_executions.load(std::memory_order_relaxed) - s.executionsAtFirst;
    allocations += allocated;
  }
  g_forwardUs.store(0, std::memory_order_relaxed);
  TevraDialog_free(dialog);
  TevraDialogConfig_free(config);
  if (tokens == 0 || forwards == 0) return;
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
  state.counters["tokens_per_forward"] = static_cast<double>(tokens) / static_cast<double>(forwards);
  state.counters["tokens_per_s"] = static_cast<double>(tokens) / seconds;
  // From the first token to the query's end (its summary lines and KPIs included).
  state.counters["allocs_per_forward"] = static_cast<double>(allocations) / static_cast<double>(forwards);
}
BENCHMARK(BM_LocateDecode)
    ->ArgNames({"mtp_block", "forward_us"})
    ->ArgsProduct({{-1, 0, 4, 6, 8}, {0, 1000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
