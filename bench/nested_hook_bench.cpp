// The nested generator dialog's cost in the outer model's steps: the adaptor hook of one
// step (before and after the graphs, a policy whose `execute` does no work) with its
// allocations; and text queries through the C interface on the real NPU engine over the
// simulated backend (a position-keyed model, so that the steps themselves cost little),
// nested with that policy against the plain "basic" dialog: tokens per second of each.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AllocationCounter.hpp"
#include "SimFixtures.hpp"
#include "TevraDialog.h"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/DialogFactory.hpp"
#include "dunmar/dialogs/nested/NestedDialog.hpp"
#include "dunmar/dialogs/nested/NestedDialogExecutionPolicy.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "support/CountingNew.hpp"
#include "support/DialogFixtures.hpp"
#include "support/ResourceManager.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs nothing: what is left is the hook's own work.
class IdlePolicy : public dunmar::NestedDialogExecutionPolicy {
 public:
  void executeTokens(std::vector<int32_t>&, dunmar::ResponseCallback) override {}
  bool skipNestedOutputs() override { return false; }
  bool execute(dunmar::Dialog&, const dunmar::InferenceInfo&) override {
    // The count lets the benchmarks check or report how often the hook reached the policy.
    ++executed;
    return true;
  }
  uint64_t executed = 0;
};

// Lets the inner dialog be created without a model. Its process calls report one row and leave the
// output untouched, so it suits runs in which the policy never asks the inner dialog to generate.
class IdleEngine : public dunmar::Engine {
 public:
  IdleEngine(dunmar::Context& ctx, const json& config) : Engine(ctx, "bench-nested-idle", config) {
    m_features = OUTPUT_LOGITS;
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 1; }
};

constexpr int32_t kBos = tevra::test::kBosToken, kEos = tevra::test::kEosToken;
constexpr uint32_t kVocab = 4096;

// Writes the model, the tokenizer and the nested configuration to a directory of this process, and
// keeps the plain configuration in memory. The constructor's order matters in one place: plain
// must be filled before nested.json is written from it.
struct Files {
  Files() {
    dir = std::filesystem::temp_directory_path() / ("tevra-nested-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<int32_t> table;
    // The values run from 65 to 90 and repeat after 26 entries, so p = 27 gives 66.
    for (uint32_t p = 0; p < 250; ++p) table.push_back(static_cast<int32_t>('a' - 32 + p % 26));
    const json model = {{"kind", "position_keyed"}, {"prefix", "llm"}, {"heads", 4}, {"kv_heads", 2},
                        {"head_dim", 16}, {"vocab", kVocab}, {"ar", {1, 32}}, {"cl", {256}},
                        {"kv", {{"layout", "concat"}, {"data_type", "ufixed16"}, {"range", 8}}},
                        {"logits", {{"data_type", "ufixed16"}, {"range", 16}, {"rows", "all"}}},
                        {"table", table}, {"table_end", kEos}};
    tevra::sim::fixtures::writeBytes(dir / "model.bin", tevra::sim::fixtures::makeContextBinary({{"models", {model}}}));
    // kVocab - kEos - 1 is the number of ids above kEos, so this argument follows both constants
    // when either changes.
    std::ofstream(dir / "tokenizer.json") << tevra::test::perCharTokenizerJson(kVocab - kEos - 1);
    plain = {
        {"version", 1},
        {"type", "basic"},
        {"max-num-tokens", 128},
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
    // The inner generator gets the same settings as the outer dialog, under the root key
    // "text-generator" instead of "dialog".
    std::ofstream(dir / "nested.json") << json{{"text-generator", plain}}.dump();
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Works on a copy, so plain stays unchanged. The two variants differ by the nested-policy entry
  // alone, and its type must match the name BM_NestedQuery registers.
  json config(bool nested) const {
    json d = plain;
    if (nested) d["nested-policy"] = {{"type", "bench-idle"}, {"nested-generator-config-path", (dir / "nested.json").string()}};
    return {{"dialog", d}};
  }
  std::filesystem::path dir;
  json plain;
};

// One outer step's hook calls (prepare, then handle) on the step that ends its request.
void BM_NestedHookStep(benchmark::State& state) {
  // Has to come before Dialog::create below, whose configuration names this engine type.
  dunmar::detail::registerTestEngine(
      "bench-nested-idle", [](dunmar::Context& ctx, const json& config) -> std::shared_ptr<dunmar::Engine> {
        return std::make_shared<IdleEngine>(ctx, config);
      });
  // The benchmark library may call this function several times while choosing an iteration count;
  // a static keeps the files from being written again on each call.
  static const Files files;
  // The configuration below names its tokenizer without a directory, so the models path given here
  // has to point at the fixture's files.
  const auto env =
      dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json{{"path", {{"models", files.dir.string()}}}});
  const json config = {{"type", "basic"},
                       {"context", {{"size", 256}, {"n-vocab", kVocab}}},
                       {"tokenizer", "tokenizer.json"},
                       {"sampler", {{"temp", 0.0}}},
                       {"engine", json::array({{{"type", "bench-nested-idle"}, {"role", "primary"}}})}};
  std::shared_ptr<dunmar::Dialog> nested = dunmar::Dialog::create(env, "inner", config);
  auto policy = std::make_shared<IdlePolicy>();
  dunmar::NestedARModelAdaptor adaptor(policy, nested);
  // The same info serves all iterations, so each one repeats an identical step.
  const dunmar::InferenceInfo info{1, 256, 40, 0, 1, 1, true};
  const dunmar::ModelIOSpec::TensorMap none;
  {
    // The enclosing block ends the counter's life right after the loop, keeping the setup above
    // and the check below out of its span.
    tevra::bench::AllocationCounter allocations(state);
    for (auto _ : state) {
      benchmark::DoNotOptimize(adaptor.prepareInputs(info, none));
      adaptor.handleOutputs(info, none);
    }
  }
  // The hook pair must run the policy exactly once per iteration; with any other count the time
  // would not be that of one step, so the result is rejected.
  if (policy->executed != static_cast<uint64_t>(state.iterations())) state.SkipWithError("execute not called once per step");
}
BENCHMARK(BM_NestedHookStep);

// Per-query state handed to onPiece through the user pointer. The time in first is meaningful once
// pieces is above zero.
struct Stream {
  uint32_t pieces = 0;
  Clock::time_point first;
};

// Counts pieces with a begin or continue code and ignores other codes. Casting away const is
// allowed because the caller passes a Stream that isn't const.
void onPiece(const char*, TevraDialog_SentenceCode_t code, const void* user) {
  auto* s = static_cast<Stream*>(const_cast<void*>(user));
  if (code != TEVRA_DIALOG_SENTENCE_BEGIN && code != TEVRA_DIALOG_SENTENCE_CONTINUE) return;
  // The post-increment yields the old count, so the time is taken for the first piece and not
  // overwritten later.
  if (s->pieces++ == 0) s->first = Clock::now();
}

// Tokens per second after the first token, plain (0) or nested (1).
void BM_NestedQuery(benchmark::State& state) {
  // A separate object from the one in BM_NestedHookStep, but with the same directory, since the
  // name depends on the process id; building both writes the same contents twice.
  static const Files files;
  // The libraries are loaded before any dialog exists. RTLD_NOW makes an unresolved function fail
  // here rather than during a query, and RTLD_GLOBAL offers their symbols to libraries loaded
  // later.
  for (const char* name : {"libQnnSystem.so", "libQnnHtp.so", "libcdsprpc.so", "libQnnHtpNetRunExtensions.so"})
    if (dlopen((std::string(TEVRA_OUTPUT_DIR) + "/" + name).c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      state.SkipWithError("no simulated backend");
      return;
    }
  // One policy outlives repeated calls of this function, so its counter keeps growing;
  // executedBefore below takes the starting value for the difference.
  static std::shared_ptr<IdlePolicy> policy = std::make_shared<IdlePolicy>();
  dunmar::detail::registerTestNestedPolicy("bench-idle", [](const std::shared_ptr<dunmar::Env>&, const json&) {
    return std::shared_ptr<dunmar::NestedDialogExecutionPolicy>(policy);
  });
  const std::string text = files.config(state.range(0) != 0).dump();
  TevraDialogConfig_Handle_t config = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
  if (TevraDialogConfig_createFromJson(text.c_str(), &config) != TEVRA_STATUS_SUCCESS ||
      TevraDialog_create(config, &dialog) != TEVRA_STATUS_SUCCESS) {
    state.SkipWithError("dialog not created");
    return;
  }
  double seconds = 0;
  uint64_t tokens = 0;
  const uint64_t executedBefore = policy->executed;
  for (auto _ : state) {
    // The reset stays out of the reported time and gives every query the same starting state.
    state.PauseTiming();
    TevraDialog_reset(dialog);
    state.ResumeTiming();
    Stream s;
    const Tevra_Status_t status = TevraDialog_query(dialog, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, onPiece, &s);
    const auto end = Clock::now();
    // At least two pieces are needed, because a single one leaves no token after the first to
    // measure.
    if (status != TEVRA_STATUS_SUCCESS || s.pieces < 2) {
      state.SkipWithError("query failed");
      break;
    }
    // Measured from the first piece to the return of the query, which leaves prompt processing out
    // of the rate.
    seconds += std::chrono::duration<double>(end - s.first).count();
    // The first piece only starts the clock, so 100 pieces count as 99 tokens.
    tokens += s.pieces - 1;
  }
  TevraDialog_free(dialog);
  TevraDialogConfig_free(config);
  // Without a successful query both sums are zero, and the rate would divide by zero.
  if (tokens == 0) return;
  state.counters["tokens_per_s"] = static_cast<double>(tokens) / seconds;
  state.counters["executes_per_query"] =
      static_cast<double>(policy->executed - executedBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NestedQuery)->ArgName("nested")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
