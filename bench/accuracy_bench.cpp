// The perplexity evaluator: the log-softmax of one logits row beside one pass of
// single-precision exp over the row (summed in order into a double), and an evaluation of
// tevra-run's tiny model on the simulated backend with the engine's calls timed apart, so that
// the evaluator's own share is reported (own_over_engine), with a chunk's logits in bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Accuracy.hpp"
#include "Dialog.hpp"
#include "SimFixtures.hpp"
#include "TevraDialog.h"
#include "dunmar/common/Context.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/DialogTestAccess.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The generator has a fixed seed, so BM_LogSoftmax and BM_ExpPass see the same row whenever their
// counts match. Values stay within -12 to 12, where exp runs from about 6e-6 to 1.6e5 and so
// cannot overflow a float.
std::vector<float> logitsRow(size_t count) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> logit(-12.0f, 12.0f);
  std::vector<float> row(count);
  for (float& x : row) x = logit(random);
  return row;
}

void BM_LogSoftmax(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const std::vector<float> row = logitsRow(count);
  // Allocated once outside the loop, so the timing holds no allocation.
  std::vector<float> out(count);
  for (auto _ : state) {
    tevra::Accuracy::logSoftmax(row.data(), count, out.data());
    // The pointer escapes here and the clobber below makes memory observable; without the pair the
    // compiler could drop the stores into out.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Items are row elements, not rows, which makes items per second directly comparable with
  // BM_ExpPass.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_LogSoftmax)->Arg(32000)->Arg(151936);

// The yardstick: exp of every element in single precision, added in order to a double.
void BM_ExpPass(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const std::vector<float> row = logitsRow(count);
  for (auto _ : state) {
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum += static_cast<double>(std::exp(row[i]));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_ExpPass)->Arg(32000)->Arg(151936);

// Forwards the calls the evaluation makes to the dialog's engine and times them.
class TimedEngine : public dunmar::Engine {
 public:
  // Running total over the forwarded calls. Nothing resets it, so it is read once, after the
  // benchmark loop.
  double seconds = 0.0;

 private:
  // Runs the call between two clock readings and adds the difference to seconds. The result is
  // held in a variable so that the second reading comes after the call; a void call therefore
  // cannot go through here directly. If the call throws, its time is not added.
  template <class Call>
  std::invoke_result_t<Call> timed(Call&& call) {
    const auto start = Clock::now();
    auto result = call();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return result;
  }
  // Shared ownership keeps the wrapped engine alive once its entry in the dialog's engine map is
  // replaced by the wrapper.
  std::shared_ptr<dunmar::Engine> m_inner;

 public:
  // The base gets the dialog's context but an empty configuration, as the real one was already
  // consumed by inner. Virtual calls not overridden below end in the Engine base, not in inner, so
  // an evaluation that uses another one needs a forward here.
  TimedEngine(dunmar::Context& ctx, std::shared_ptr<dunmar::Engine> inner)
      : Engine(ctx, "timed", json::object()), m_inner(std::move(inner)) {}
  size_t process(const std::vector<int32_t>& tokens, std::vector<float>& logits, bool all) override {
    return timed([&] { return m_inner->process(tokens, logits, all); });
  }
  size_t process(const std::vector<int32_t>& tokens, dunmar::Tensor& logits, bool all) override {
    return timed([&] { return m_inner->process(tokens, logits, all); });
  }
  bool updateKV(size_t past) override {
    return timed([&] { return m_inner->updateKV(past); });
  }
  void reset() override {
    // The lambda returns a dummy 0 because timed stores the result of its call.
    timed([&] {
      m_inner->reset();
      return 0;
    });
  }
};

void BM_AccuracyTinyModel(benchmark::State& state) {
  const std::filesystem::path apps = std::filesystem::path(TEVRA_SOURCE_DIR) / "apps" / "tevra-run";
  // The process id keeps simultaneous runs from sharing a directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tevra-accuracy-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Loaded before the dialog is created. The handles are dropped, so the libraries stay loaded
  // until the process ends, and RTLD_GLOBAL lets libraries loaded later resolve symbols against
  // them.
  for (const char* name : {"libQnnSystem.so", "libQnnHtp.so", "libcdsprpc.so", "libQnnHtpNetRunExtensions.so"}) {
    dlopen((std::string(TEVRA_OUTPUT_DIR) + "/" + name).c_str(), RTLD_NOW | RTLD_GLOBAL);
  }
  const json set = json::parse(std::ifstream(apps / "tiny-model.json"));
  // The context binary is generated from its JSON description, and the configuration is then
  // pointed at the generated file.
  tevra::sim::fixtures::writeBytes(dir / "tiny.bin",
                                   tevra::sim::fixtures::makeContextBinary(set["files"]["tiny.bin"]["context"]));
  json config = json::parse(std::ifstream(apps / "tiny-dialog.json"));
  config["dialog"]["tokenizer"]["path"] = (apps / "tokenizer.json").string();
  // The braces make a one-element array, not a plain string.
  config["dialog"]["engine"]["model"]["binary"]["ctx-bins"] = {(dir / "tiny.bin").string()};
  TevraDialogConfig_Handle_t configHandle = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
  if (TevraDialogConfig_createFromJson(config.dump().c_str(), &configHandle) != TEVRA_STATUS_SUCCESS ||
      TevraDialog_create(configHandle, &dialog) != TEVRA_STATUS_SUCCESS) {
    state.SkipWithError("dialog not created");
    return;
  }
  dunmar::Dialog& inner = tevra::Dialog::get(reinterpret_cast<uint64_t>(dialog))->inner();
  // The current engine must be fetched before the map entry is overwritten below. After the swap,
  // looking up "primary" yields the wrapper, which still calls the original.
  auto timed = std::make_shared<TimedEngine>(*dunmar::DialogTestAccess::ctx(inner),
                                             dunmar::DialogTestAccess::engines(inner).at("primary"));
  dunmar::DialogTestAccess::engines(inner)["primary"] = timed;

  const auto window = static_cast<uint32_t>(dunmar::DialogTestAccess::ctx(inner)->nCtx());
  std::vector<int32_t> tokens;
  // The loop relies on encode appending to tokens. It stops at four windows or slightly more,
  // since the sentence is added whole: a window of 64 would need at least 256 tokens.
  for (std::string text = "Once upon a time a small fox found a door in the hill. "; tokens.size() < 4 * window;) {
    dunmar::DialogTestAccess::tokenizer(inner)->encode(text, tokens);
  }
  double total = 0.0;
  for (auto _ : state) {
    float perplexity = 0.0f;
    // Timed by hand with the clock TimedEngine uses, because the two totals are subtracted from
    // each other below.
    const auto start = Clock::now();
    if (tevra::Accuracy::computeFromTokens(inner, "primary", tokens, perplexity) != 0) {
      state.SkipWithError("evaluation failed");
      break;
    }
    total += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(perplexity);
  }
  const double engine = timed->seconds;
  // The total includes the engine's calls, so the difference is the evaluator's share: 1.2 s in
  // total with 1.0 s in the engine gives 0.2. A run without engine time reports 0 instead of
  // dividing by zero.
  state.counters["own_over_engine"] = engine > 0 ? (total - engine) / engine : 0.0;
  // kAvgIterations divides by the iteration count, giving seconds per evaluation.
  state.counters["engine_s"] = benchmark::Counter(engine, benchmark::Counter::kAvgIterations);
  state.counters["own_s"] = benchmark::Counter(total - engine, benchmark::Counter::kAvgIterations);
  // A chunk is capped both by kMaxChunk and by one less than the window. A chunk of 63 tokens over
  // a vocabulary of 100 would take 63 * 100 * 4 = 25,200 bytes.
  const uint64_t chunk = std::min(window - 1, tevra::Accuracy::kMaxChunk);
  state.counters["chunk_logits_bytes"] =
      static_cast<double>(chunk * dunmar::DialogTestAccess::ctx(inner)->nVocab() * sizeof(float));
  TevraDialog_free(dialog);
  TevraDialogConfig_free(configHandle);
  // With an error code, a failed removal does not throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_AccuracyTinyModel)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
