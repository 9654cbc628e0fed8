// End-to-end text queries through the C interface (configuration, dialog, TevraDialog_query)
// over an engine whose step costs nothing: what is left per token is the library's own work
// (frame, stream wrapper, decode loop, sampling over the vocabulary, detokenising), to be set
// beside the simulator's decode-step time of the same model (bench_sim_decode). Reports the
// time to the first token, tokens per second and heap allocations per generated token after
// the first. The same queries on the real NPU engine over the simulated backend are timed
// beside the graph executions they make; on the same model, a standalone engine's creation
// and freeing beside the model's load and unload alone, dialogs sharing one engine, and
// queries by one holder of a shared engine or by two in turn;
// and four prompts answered as one batch of a model compiled for four sequences against the
// same four prompts asked one by one; text queries on a model imported from a GGUF file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "Engine.hpp"
#include "QnnInterface.h"
#include "RowEngine.hpp"
#include "SimFixtures.hpp"
#include "TevraDialog.h"
#include "TevraEngine.h"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "support/CountingNew.hpp"
#include "support/DialogFixtures.hpp"
#include "support/GgufLlama.hpp"
#include "support/GgufWriter.hpp"
#include "support/ResourceManager.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int32_t kBos = tevra::bench::kRowBos;
constexpr int32_t kEos = tevra::bench::kRowEos;
constexpr uint32_t kTokens = 256;  // generated per query

using tevra::bench::RowEngine;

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
    stream->allocationsAtFirst = tevra::test::allocationsSoFar();
  }
}

void onPiece(const char*, TevraDialog_SentenceCode_t code, const void* user) {
  onCode(code, static_cast<Stream*>(const_cast<void*>(user)));
}

void onTokens(const uint32_t*, uint32_t, TevraDialog_SentenceCode_t code, const void* user) {
  onCode(code, static_cast<Stream*>(const_cast<void*>(user)));
}

// A dialog and its configuration, made from a configuration text, and the temporary directory
// of their files, released together.
struct OwnedDialog {
  OwnedDialog() = default;
  OwnedDialog(const OwnedDialog&) = delete;
  OwnedDialog& operator=(const OwnedDialog&) = delete;
  ~OwnedDialog() {
    if (dialog != nullptr) TevraDialog_free(dialog);
    if (configHandle != nullptr) TevraDialogConfig_free(configHandle);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // False (and no dialog) when the configuration or the dialog is refused.
  bool create(const std::string& text) {
    if (TevraDialogConfig_createFromJson(text.c_str(), &configHandle) != TEVRA_STATUS_SUCCESS ||
        TevraDialog_create(configHandle, &dialog) != TEVRA_STATUS_SUCCESS) {
      dialog = nullptr;
      return false;
    }
    return true;
  }
  std::filesystem::path dir;
  TevraDialogConfig_Handle_t configHandle = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
};

// A dialog over the row engine with a vocabulary of `vocab` entries.
struct Setup : OwnedDialog {
  explicit Setup(uint32_t vocab) {
    dir = std::filesystem::temp_directory_path() / ("tevra-e2e-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    tevra::bench::registerRowEngine();
    const json config = tevra::bench::rowDialogConfig(dir, vocab, kTokens);
    create(config.dump());
  }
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
    const uint64_t allocations = tevra::test::allocationsSoFar();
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

// Time spent inside the simulated backend's graph executions: the bench swaps the entry of the
// backend's function table for a timing forwarder before the library reads the table.
std::atomic<uint64_t> g_executeNs{0};
std::atomic<uint64_t> g_executeCount{0};
std::atomic<uint64_t> g_executeAllocations{0};  // made by the backend inside the executions
decltype(QNN_INTERFACE_VER_TYPE::graphExecute) g_graphExecute = nullptr;

Qnn_ErrorHandle_t timedGraphExecute(Qnn_GraphHandle_t graph, const Qnn_Tensor_t* inputs, uint32_t numInputs,
                                    Qnn_Tensor_t* outputs, uint32_t numOutputs, Qnn_ProfileHandle_t profile,
                                    Qnn_SignalHandle_t signal) {
  const auto start = Clock::now();
  const uint64_t allocations = tevra::test::allocationsSoFar();
  const Qnn_ErrorHandle_t result = g_graphExecute(graph, inputs, numInputs, outputs, numOutputs, profile, signal);
  g_executeAllocations.fetch_add(tevra::test::allocationsSoFar() - allocations, std::memory_order_relaxed);
  g_executeNs.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()),
                        std::memory_order_relaxed);
  g_executeCount.fetch_add(1, std::memory_order_relaxed);
  return result;
}

// Time spent in the backend's context loads and frees (the model's load and unload).
std::atomic<uint64_t> g_contextNs{0};

template <int Tag, typename Fn>
struct TimedEntry;
template <int Tag, typename... Args>
struct TimedEntry<Tag, Qnn_ErrorHandle_t (*)(Args...)> {
  static inline Qnn_ErrorHandle_t (*original)(Args...) = nullptr;
  static Qnn_ErrorHandle_t call(Args... args) {
    const auto start = Clock::now();
    const Qnn_ErrorHandle_t result = original(args...);
    g_contextNs.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()),
        std::memory_order_relaxed);
    return result;
  }
};

template <int Tag, typename Fn>
void timeEntry(Fn& entry) {
  using Timed = TimedEntry<Tag, Fn>;
  Timed::original = entry;
  entry = &Timed::call;
}

bool timeGraphExecutions() {
  if (g_graphExecute != nullptr) return true;
  void* lib = dlopen((std::string(TEVRA_OUTPUT_DIR) + "/libQnnHtp.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) return false;
  auto get = reinterpret_cast<QnnInterfaceGetProvidersFn_t>(dlsym(lib, "QnnInterface_getProviders"));
  const QnnInterface_t** list = nullptr;
  uint32_t n = 0;
  if (get == nullptr || get(&list, &n) != QNN_SUCCESS || n == 0) return false;
  // The provider records are the stand-in's own heap data.
  auto& table = const_cast<QnnInterface_t*>(list[0])->QNN_INTERFACE_VER_NAME;
  g_graphExecute = table.graphExecute;
  table.graphExecute = timedGraphExecute;
  timeEntry<0>(table.contextCreateFromBinary);
  timeEntry<1>(table.contextFree);
  return true;
}

// tevra-run's tiny model (2 layers, hidden 64, AR 1 and 32, CL 256, 2 splits, u16 KV) with a
// vocabulary of `vocab`, compiled for `batch` sequences, generated into a temporary directory,
// as a dialog on the real NPU engine over the simulated backend.
struct SimSetup : OwnedDialog {
  // `batch`: sequences the model is compiled for; `shared`: the engine is a shared engine (with
  // the asynchronous start sharing requires).
  SimSetup(uint32_t vocab, int threads, uint32_t batch = 1, bool shared = false) {
    dir = std::filesystem::temp_directory_path() / ("tevra-e2e-sim-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    json model = {{"kind", "decoder"}, {"prefix", "llm"}, {"layers", 2}, {"hidden", 64}, {"heads", 4},
                  {"kv_heads", 2}, {"vocab", vocab}, {"ar", {1, 32}}, {"cl", {256}}, {"splits", 2},
                  {"seed", 28},
                  {"kv", {{"layout", "concat"}, {"data_type", "ufixed16"}, {"range", 8}}},
                  {"logits", {{"data_type", "ufixed16"}, {"range", 16}, {"rows", "all"}}}};
    if (batch > 1) {
      model["batch"] = batch;
      model["logits"]["batch_axis"] = 1;
    }
    tevra::sim::fixtures::writeBytes(dir / "tiny.bin",
                                     tevra::sim::fixtures::makeContextBinary({{"models", {model}}}));
    std::ofstream(dir / "tokenizer.json") << tevra::test::perCharTokenizerJson(vocab - kEos - 1);
    const json config = {
        {"dialog",
         {{"version", 1},
          {"type", "basic"},
          {"max-num-tokens", kSimTokens},
          {"context", {{"version", 1}, {"size", 256}, {"n-vocab", vocab}, {"bos-token", kBos}, {"eos-token", kEos}}},
          {"tokenizer", {{"version", 1}, {"path", (dir / "tokenizer.json").string()}}},
          {"sampler", {{"version", 1}, {"seed", 1}, {"temp", 0.0}}},
          {"engine",
           {{"version", 1},
            {"n-threads", threads},
            {"backend",
             {{"version", 1},
              {"type", "QnnHtp"},
              {"QnnHtp",
               {{"version", 1}, {"spill-fill-bufsize", 0}, {"mmap-budget", 0}, {"use-mmap", false}, {"poll", false},
                {"cpu-mask", "0x0"}, {"kv-dim", 16}, {"allow-async-init", false}, {"batch-size", batch}}}}},
            {"model",
             {{"version", 1},
              {"type", "binary"},
              {"binary", {{"version", 1}, {"ctx-bins", {(dir / "tiny.bin").string()}}}},
              {"positional-encoding", {{"type", "rope"}, {"rope-dim", 8}, {"rope-theta", 10000}}}}}}}}}};
    document = config;
    if (shared) {
      json& htp = document["dialog"]["engine"]["backend"]["QnnHtp"];
      htp["shared-engine"] = true;
      htp["allow-async-init"] = true;
    }
    const std::string text = document.dump();
    const auto start = Clock::now();
    if (timeGraphExecutions()) create(text);
    createUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  static constexpr uint32_t kSimTokens = 128;
  json document;
  double createUs = 0.0;  // configuration and dialog
};

struct SimStream {
  Stream stream;
  uint64_t executeNsAtFirst = 0;
  uint64_t executeAllocationsAtFirst = 0;
};

void onSimPiece(const char*, TevraDialog_SentenceCode_t code, const void* user) {
  auto* s = static_cast<SimStream*>(const_cast<void*>(user));
  if ((code == TEVRA_DIALOG_SENTENCE_BEGIN || code == TEVRA_DIALOG_SENTENCE_CONTINUE) && s->stream.pieces == 0) {
    s->executeNsAtFirst = g_executeNs.load(std::memory_order_relaxed);
    s->executeAllocationsAtFirst = g_executeAllocations.load(std::memory_order_relaxed);
  }
  onCode(code, &s->stream);
}

// Text queries of 128 tokens on the real engine and the simulated NPU, each from the start of
// a conversation: time to the first token, time per later token, the graph executions' share
// of it (exec_us_per_token) and what remains for the library (overhead_pct of the executions),
// heap allocations per later token in all and outside the executions (lib_allocs_per_token);
// argument 2 is the engine's KV worker count (0: updates run on the calling thread).
void measureSimQueries(benchmark::State& state, TevraDialog_Handle_t dialog, const char* prompt) {
  double ttft = 0.0;
  double generate = 0.0;
  double execute = 0.0;
  uint64_t perTokenAllocations = 0;
  uint64_t backendAllocations = 0;
  uint64_t generated = 0;
  const auto object = tevra::Dialog::get(reinterpret_cast<uint64_t>(dialog));
  for (auto _ : state) {
    state.PauseTiming();
    object->inner().reset();
    state.ResumeTiming();
    SimStream s;
    s.stream.start = Clock::now();
    const Tevra_Status_t status =
        TevraDialog_query(dialog, prompt, TEVRA_DIALOG_SENTENCE_COMPLETE, onSimPiece, &s);
    const auto end = Clock::now();
    const uint64_t allocations = tevra::test::allocationsSoFar();
    const uint64_t executeNs = g_executeNs.load(std::memory_order_relaxed);
    const uint64_t executeAllocations = g_executeAllocations.load(std::memory_order_relaxed);
    if (status != TEVRA_STATUS_SUCCESS || s.stream.pieces < 2) {
      state.SkipWithError("query failed");
      return;
    }
    ttft += std::chrono::duration<double, std::micro>(s.stream.first - s.stream.start).count();
    generate += std::chrono::duration<double, std::micro>(end - s.stream.first).count();
    execute += static_cast<double>(executeNs - s.executeNsAtFirst) / 1e3;
    perTokenAllocations += allocations - s.stream.allocationsAtFirst;
    backendAllocations += executeAllocations - s.executeAllocationsAtFirst;
    generated += s.stream.pieces - 1;
  }
  const double n = static_cast<double>(state.iterations());
  const double tokens = static_cast<double>(generated);
  state.counters["ttft_us"] = ttft / n;
  state.counters["us_per_token"] = generate / tokens;
  state.counters["exec_us_per_token"] = execute / tokens;
  state.counters["overhead_pct"] = 100.0 * (generate - execute) / execute;
  state.counters["tokens_per_s"] = tokens / (generate / 1e6);
  state.counters["allocs_per_token"] = static_cast<double>(perTokenAllocations) / tokens;
  state.counters["lib_allocs_per_token"] = static_cast<double>(perTokenAllocations - backendAllocations) / tokens;
  state.SetItemsProcessed(static_cast<int64_t>(generated));
}

void BM_SimQueryPerToken(benchmark::State& state) {
  SimSetup setup(static_cast<uint32_t>(state.range(0)), static_cast<int>(state.range(1)));
  if (setup.dialog == nullptr) {
    state.SkipWithError("dialog not created");
    return;
  }
  measureSimQueries(state, setup.dialog, "q");
}
BENCHMARK(BM_SimQueryPerToken)
    ->ArgNames({"vocab", "threads"})
    ->Args({258, 0})
    ->Args({32000, 0})
    ->Args({258, 2})
    ->Args({32000, 2})
    ->Unit(benchmark::kMillisecond);

// A llama GGUF file of the tiny model's shape (2 layers, hidden 64, 4 heads, 2 KV heads, FF 96)
// with a byte-level vocabulary of `vocab` tokens, imported by the fixture tool (AR 1 and 32,
// CL 256, 2 splits, f16 KV, f32 logits) and run as the dialog configuration the import writes.
struct GgufSetup : OwnedDialog {
  GgufSetup(uint32_t vocab, int threads) {
    dir = std::filesystem::temp_directory_path() / ("tevra-e2e-gguf-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const json decoder = {{"kind", "decoder"}, {"layers", 2}, {"hidden", 64}, {"heads", 4}, {"kv_heads", 2},
                          {"ffn", 96},         {"vocab", vocab}, {"seed", 77}};
    tevra::test::GgufWriter w = tevra::test::llamaGguf(decoder);
    tevra::test::addVocabulary(w, tevra::test::byteVocabulary(tevra::test::letterMerges(vocab - 258)));
    const std::string file = (dir / "model.gguf").string();
    w.write(file);
    const json model = {{"kind", "decoder"}, {"gguf", file},        {"ar", {1, 32}},
                        {"cl", {256}},       {"splits", 2},         {"kv", {{"data_type", "float16"}}}};
    tevra::sim::fixtures::writeFixtureSet({{"files", {{"model.bin", {{"context", {{"models", {model}}}}}}}}}, dir);
    json document = json::parse(std::ifstream(dir / "dialog-config.json"));
    document["dialog"]["max-num-tokens"] = SimSetup::kSimTokens;
    document["dialog"]["engine"]["n-threads"] = threads;
    if (timeGraphExecutions()) create(document.dump());
  }
};

// The text queries of BM_SimQueryPerToken on a model imported from a GGUF file, with the
// file's vocabulary (262 tokens) and a 32,000-token variant.
void BM_GgufQueryPerToken(benchmark::State& state) {
  GgufSetup setup(static_cast<uint32_t>(state.range(0)), static_cast<int>(state.range(1)));
  if (setup.dialog == nullptr) {
    state.SkipWithError("dialog not created");
    return;
  }
  measureSimQueries(state, setup.dialog, "Once upon a time");
}
BENCHMARK(BM_GgufQueryPerToken)
    ->ArgNames({"vocab", "threads"})
    ->Args({262, 0})
    ->Args({32000, 0})
    ->Args({32000, 2})
    ->Unit(benchmark::kMillisecond);

// TevraDialog_save and TevraDialog_restore of a conversation on the tiny model (a 128-token
// answer in the cache): each iteration saves into a fresh directory and restores from it.
void BM_SimSaveRestore(benchmark::State& state) {
  SimSetup setup(258, 0);
  if (setup.dialog == nullptr) {
    state.SkipWithError("dialog not created");
    return;
  }
  SimStream s;
  if (TevraDialog_query(setup.dialog, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, onSimPiece, &s) != TEVRA_STATUS_SUCCESS) {
    state.SkipWithError("query failed");
    return;
  }
  double saveMs = 0.0;
  double restoreMs = 0.0;
  int round = 0;
  for (auto _ : state) {
    const std::string dir = (setup.dir / ("saved" + std::to_string(round++))).string();
    const auto start = Clock::now();
    const bool saved = TevraDialog_save(setup.dialog, dir.c_str()) == TEVRA_STATUS_SUCCESS;
    const auto middle = Clock::now();
    const bool restored = saved && TevraDialog_restore(setup.dialog, dir.c_str()) == TEVRA_STATUS_SUCCESS;
    const auto end = Clock::now();
    if (!restored) {
      state.SkipWithError("save or restore failed");
      return;
    }
    saveMs += std::chrono::duration<double, std::milli>(middle - start).count();
    restoreMs += std::chrono::duration<double, std::milli>(end - middle).count();
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["save_ms"] = saveMs / n;
  state.counters["restore_ms"] = restoreMs / n;
}
BENCHMARK(BM_SimSaveRestore)->Unit(benchmark::kMillisecond);

// TevraEngine_create + TevraEngine_free of the tiny model as a standalone engine against the
// model's load and unload alone: the NPU engine the call builds, made by the engine factory from
// the same translated configuration in an environment and context made beforehand. Each
// iteration times both, in turn, so that the machine's load weighs on them alike. Reported: the
// share of the C call's time spent outside the model's load and unload (target: at most 2%),
// and the backend's context loads and frees within it.
void BM_SimEngineCreateAndFree(benchmark::State& state) {
  SimSetup setup(258, 0);
  if (setup.dialog == nullptr) {
    state.SkipWithError("set-up failed");
    return;
  }
  const json& d = setup.document["dialog"];
  const std::string text =
      json{{"standalone-engine", {{"version", 1}, {"context", d["context"]}, {"engine", d["engine"]}}}}.dump();
  TevraEngineConfig_Handle_t config = nullptr;
  if (TevraEngineConfig_createFromJson(text.c_str(), &config) != TEVRA_STATUS_SUCCESS) {
    state.SkipWithError("engine configuration refused");
    return;
  }
  json inner = json::object();
  tevra::Engine::translateConfig(d["engine"], inner);
  json context = d["context"];
  context.erase("version");
  double total = 0.0;
  double model = 0.0;
  uint64_t backend = 0;
  for (auto _ : state) {
    const uint64_t before = g_contextNs.load(std::memory_order_relaxed);
    auto start = Clock::now();
    TevraEngine_Handle_t engine = nullptr;
    if (TevraEngine_create(config, &engine) != TEVRA_STATUS_SUCCESS || TevraEngine_free(engine) != TEVRA_STATUS_SUCCESS) {
      state.SkipWithError("engine create or free failed");
      break;
    }
    total += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    backend += g_contextNs.load(std::memory_order_relaxed) - before;

    state.PauseTiming();
    auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json());
    auto ctx = dunmar::Context::create(env, "bench-engine", context);
    start = Clock::now();
    auto loaded = dunmar::Engine::create(*ctx, inner);
    const bool ok = loaded != nullptr;
    loaded.reset();
    model += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    ctx.reset();
    env.reset();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("engine load failed");
      break;
    }
  }
  TevraEngineConfig_free(config);
  const double n = static_cast<double>(state.iterations());
  state.counters["total_us"] = total / n / 1e3;
  state.counters["model_load_unload_us"] = model / n / 1e3;
  state.counters["backend_context_us"] = static_cast<double>(backend) / n / 1e3;
  state.counters["overhead_pct"] = 100.0 * (total - model) / total;
}
BENCHMARK(BM_SimEngineCreateAndFree)->Unit(benchmark::kMillisecond);

// Dialogs 2..N created over the shared engine the first one built: each one's creation time
// against the first's (target: at most 5% each).
void BM_SimSharedDialogs(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  SimSetup setup(258, 0, 1, true);
  if (setup.dialog == nullptr) {
    state.SkipWithError("dialog not created");
    return;
  }
  double later = 0.0;
  double worst = 0.0;
  uint64_t created = 0;
  std::vector<TevraDialog_Handle_t> dialogs;
  for (auto _ : state) {
    for (int i = 1; i < count; ++i) {
      const auto start = Clock::now();
      TevraDialog_Handle_t dialog = nullptr;
      if (TevraDialog_create(setup.configHandle, &dialog) != TEVRA_STATUS_SUCCESS) {
        state.SkipWithError("shared dialog not created");
        break;
      }
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      later += us;
      worst = std::max(worst, us);
      ++created;
      dialogs.push_back(dialog);
    }
    state.PauseTiming();
    for (auto dialog : dialogs) TevraDialog_free(dialog);
    dialogs.clear();
    state.ResumeTiming();
  }
  const double mean = created != 0 ? later / static_cast<double>(created) : 0.0;
  state.counters["first_us"] = setup.createUs;
  state.counters["later_us"] = mean;
  state.counters["later_pct"] = 100.0 * mean / setup.createUs;
  state.counters["worst_pct"] = 100.0 * worst / setup.createUs;
}
BENCHMARK(BM_SimSharedDialogs)->ArgName("dialogs")->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

// A COMPLETE text query of up to 128 tokens on a shared engine, by one holder (argument 0) or
// by two dialogs in turn (argument 1), so that every alternating query takes the engine over.
void BM_SimSharedQuery(benchmark::State& state) {
  const bool alternate = state.range(0) != 0;
  SimSetup setup(258, 0, 1, true);
  TevraDialog_Handle_t other = nullptr;
  if (setup.dialog == nullptr || TevraDialog_create(setup.configHandle, &other) != TEVRA_STATUS_SUCCESS) {
    state.SkipWithError("dialogs not created");
    return;
  }
  TevraDialog_Handle_t holders[2] = {setup.dialog, alternate ? other : setup.dialog};
  const std::shared_ptr<tevra::Dialog> objects[2] = {tevra::Dialog::get(reinterpret_cast<uint64_t>(holders[0])),
                                                     tevra::Dialog::get(reinterpret_cast<uint64_t>(holders[1]))};
  uint64_t queries = 0;
  for (auto _ : state) {
    const int turn = static_cast<int>(queries++ % 2);
    state.PauseTiming();
    objects[turn]->inner().reset();
    state.ResumeTiming();
    Stream stream;
    if (TevraDialog_query(holders[turn], "q", TEVRA_DIALOG_SENTENCE_COMPLETE, onPiece, &stream) != TEVRA_STATUS_SUCCESS) {
      state.SkipWithError("query failed");
      break;
    }
  }
  TevraDialog_free(other);
}
BENCHMARK(BM_SimSharedQuery)->ArgName("alternating")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Four prompts per iteration from the start of a conversation (the reset is not timed): as one
// batch on the model compiled for four sequences (batched 1) or as four queries on the
// single-sequence model (0). Reported: generated tokens per second over all rows, and per
// engine step (prompt steps included; a batched step serves four rows) the time, the graph
// executions' share, what remains for the library, and the heap allocations outside the
// executions.
void onCountedPiece(const char*, TevraDialog_SentenceCode_t code, const void* user) {
  if (code == TEVRA_DIALOG_SENTENCE_BEGIN || code == TEVRA_DIALOG_SENTENCE_CONTINUE)
    ++*static_cast<uint64_t*>(const_cast<void*>(user));
}

const char* kFourPrompts[] = {"Once upon a time", "A", "The cat", "q"};
constexpr uint64_t kSplits = 2;

void BM_SimFourPrompts(benchmark::State& state) {
  const bool batched = state.range(1) != 0;
  SimSetup setup(static_cast<uint32_t>(state.range(0)), 0, batched ? 4 : 1);
  if (setup.dialog == nullptr) {
    state.SkipWithError("dialog not created");
    return;
  }
  const auto object = tevra::Dialog::get(reinterpret_cast<uint64_t>(setup.dialog));
  double total = 0.0;
  double execute = 0.0;
  uint64_t generated = 0;
  uint64_t executions = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    object->inner().reset();
    state.ResumeTiming();
    uint64_t pieces = 0;
    // Time and allocations of one query alone, the backend's executions counted apart.
    const auto measured = [&](auto&& query) {
      const uint64_t executeNs = g_executeNs.load(std::memory_order_relaxed);
      const uint64_t executeCount = g_executeCount.load(std::memory_order_relaxed);
      const uint64_t backendAllocations = g_executeAllocations.load(std::memory_order_relaxed);
      const uint64_t allocationsBefore = tevra::test::allocationsSoFar();
      const auto start = Clock::now();
      const Tevra_Status_t result = query();
      total += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      allocations += tevra::test::allocationsSoFar() - allocationsBefore -
                     (g_executeAllocations.load(std::memory_order_relaxed) - backendAllocations);
      execute += static_cast<double>(g_executeNs.load(std::memory_order_relaxed) - executeNs) / 1e3;
      executions += g_executeCount.load(std::memory_order_relaxed) - executeCount;
      return result;
    };
    Tevra_Status_t status = TEVRA_STATUS_SUCCESS;
    if (batched) {
      const void* users[] = {&pieces, &pieces, &pieces, &pieces};
      status = measured([&] {
        return TevraDialog_batchQuery(setup.dialog, kFourPrompts, 4, TEVRA_DIALOG_SENTENCE_COMPLETE, onCountedPiece,
                                      users);
      });
    } else {
      for (const char* prompt : kFourPrompts) {
        if (status != TEVRA_STATUS_SUCCESS) break;
        state.PauseTiming();
        object->inner().reset();
        state.ResumeTiming();
        status = measured([&] {
          return TevraDialog_query(setup.dialog, prompt, TEVRA_DIALOG_SENTENCE_COMPLETE, onCountedPiece, &pieces);
        });
      }
    }
    if (status != TEVRA_STATUS_SUCCESS || pieces == 0) {
      state.SkipWithError("query failed");
      return;
    }
    generated += pieces;
  }
  const double tokens = static_cast<double>(generated);
  const double steps = static_cast<double>(executions / kSplits);
  state.counters["tokens"] = tokens / static_cast<double>(state.iterations());
  state.counters["tokens_per_s"] = tokens / (total / 1e6);
  state.counters["us_per_step"] = total / steps;
  state.counters["exec_us_per_step"] = execute / steps;
  state.counters["lib_us_per_step"] = (total - execute) / steps;
  state.counters["allocs_per_step"] = static_cast<double>(allocations) / steps;
}
BENCHMARK(BM_SimFourPrompts)
    ->ArgNames({"vocab", "batched"})
    ->Args({258, 0})
    ->Args({258, 1})
    ->Args({32000, 0})
    ->Args({32000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
