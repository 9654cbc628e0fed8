// The dialog's training step on 8 batches of one 2048-token input each, over an engine that
// takes the batch and does nothing: labels, masks and base-path tensors written per step,
// beside a memcpy of the same bytes (the target: at most twice that).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/OwnedTensor.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "support/ResourceManager.hpp"

namespace {

using nlohmann::json;

// Times a dialog's training call against a plain memcpy of the bytes that call is expected to
// write. Setup builds a throwaway model directory, registers a stub engine and creates a dialog on
// top of it, so the engine's own training adds almost nothing to the timing. Train then feeds the
// same inputs each iteration and restores the short targets outside the timed span. Both
// benchmarks take their byte count from one function, which keeps their throughput figures
// comparable.
constexpr size_t kBatches = 8;
constexpr size_t kTokens = 2048;
constexpr size_t kTargets = kTokens - 1;
const std::string kModel = "/data/models/base/model.bin";

class TrainingSink : public dunmar::Engine {
 public:
  TrainingSink(dunmar::Context& ctx, const json& config) : Engine(ctx, "bench-train", config) {
    m_features = OUTPUT_LOGITS;
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 1; }
  std::vector<float> run_on_device_training(dunmar::TrainingData&) override { return {}; }
};

// Returns a zero-filled tensor of shape {1, count}; for 2047 targets that clears 16376 bytes.
dunmar::Tensor int64Tensor(size_t count) {
  dunmar::Tensor t = dunmar::detail::makeOwnedTensor(dunmar::Tensor::INT_64, count);
  t.dims = {1, static_cast<uint32_t>(count)};
  std::memset(t.data, 0, count * sizeof(int64_t));
  return t;
}

struct Setup {
  Setup() {
    dir = std::filesystem::temp_directory_path() / ("tevra-train-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    json vocab = json::object();
    // Printable ASCII maps to ids 0 to 94 ('A' is 65, so 33), which has to agree with the n-vocab
    // of 95 given to the dialog.
    for (int c = 32; c < 127; ++c) vocab[std::string(1, static_cast<char>(c))] = c - 32;
    // The temporary stream closes at the end of this statement, so the tokenizer is fully on disk
    // before the dialog is created.
    std::ofstream(dir / "tokenizer.json")
        << json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array()}}}}.dump();
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json{{"path", {{"models", dir.string()}}}});
    // Must precede Dialog::create, whose config selects the engine by this name.
    dunmar::detail::registerTestEngine("bench-train", [](dunmar::Context& ctx, const json& config) {
      return std::shared_ptr<dunmar::Engine>(std::make_shared<TrainingSink>(ctx, config));
    });
    dialog = dunmar::Dialog::create(
        env, "dialog0",
        json{{"context", {{"size", 4096}, {"n-vocab", 95}}},
             {"tokenizer", "tokenizer.json"},
             {"sampler", {{"temp", 0.0}}},
             {"engine", {{"type", "bench-train"}, {"training_config", {{"model_basedir", kModel}}}}}});
  }
  ~Setup() {
    // Members are destroyed only after this body ends, so the dialog is released explicitly before
    // its directory goes.
    dialog.reset();
    std::error_code ec;
    // The error_code overload reports failure without throwing out of the destructor.
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::shared_ptr<dunmar::Env> env;
  std::unique_ptr<dunmar::Dialog> dialog;
};

// Labels and masks (8 bytes a token) and the base path, per batch.
size_t bytesWritten() {
  // 8 * (2 * 2048 * 8 + 17) = 262280 bytes, 17 being the length of "/data/models/base".
  return kBatches * (2 * kTokens * sizeof(int64_t) + std::filesystem::path(kModel).parent_path().string().size());
}

void Train(benchmark::State& state) {
  Setup setup;
  dunmar::TrainingData data;
  for (size_t b = 0; b < kBatches; ++b) {
    data["input_ids"].push_back({int64Tensor(kTokens)});
    data["targets"].push_back({int64Tensor(kTargets)});
  }
  const dunmar::TrainingData fresh = data;
  for (auto _ : state) {
    data["targets"] = fresh.at("targets");  // short targets again, so every step pads
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(setup.dialog->train(data));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesWritten()));
}

void MemcpyOfTheWrittenBytes(benchmark::State& state) {
  const size_t bytes = bytesWritten();
  // Filling both buffers touches their pages before timing starts.
  std::vector<uint8_t> from(bytes, 1), to(bytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Manual time makes the reported figure come from SetIterationTime, leaving out the targets copy.
BENCHMARK(Train)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(MemcpyOfTheWrittenBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
