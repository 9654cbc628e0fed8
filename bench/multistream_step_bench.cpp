// Whole multi-stream answers against "basic" answers over one bench engine: its prompt row
// offers k equally likely first tokens, every later row points at "a" until the answer's 64th
// step, whose rows end every stream. A step answers the m rows of its tokens (the mask's rows).
// With "step_us" 0 the engine costs nothing and the figures are the library's own work; with a
// fixed cost per engine call (spun, the same for one token or m, as one accelerator graph run
// costs for any m up to its width) they show what extending m streams per step buys.
// Reports tokens per engine step, tokens per second and heap allocations per token, at
// n_past 8 and 4096 before the answer.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "RowEngine.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "support/CountingNew.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ResourceManager.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kVocab = 32000, kSteps = 64, kMaxStreams = 4;
constexpr int32_t kFirst = 'a' - 32;  // the first candidates are kFirst, kFirst + 1, ...

class StepEngine : public dunmar::Engine {
 public:
  StepEngine(dunmar::Context& ctx, const json& config) : Engine(ctx, "bench-steps", config) {
    m_features = OUTPUT_LOGITS;
    m_costUs = config.value("step_us", 0);
    const uint32_t streams = config.value("streams", 1u);
    m_prompt.assign(kVocab, 0);
    for (uint32_t i = 0; i < streams; ++i) m_prompt[kFirst + i] = 60000;
    m_next.assign(static_cast<size_t>(kMaxStreams) * kVocab, 0);
    m_last.assign(m_next.size(), 0);
    for (uint32_t j = 0; j < kMaxStreams; ++j) {
      m_next[j * kVocab + tevra::bench::kRowToken] = 60000;
      m_last[j * kVocab + tevra::bench::kRowEos] = 60000;
    }
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  // The prompt (n_past 0 after a reset), then the steps of "basic".
  size_t process(const std::vector<int32_t>& tokens, dunmar::Tensor& out, bool) override {
    if (m_prompted) return step(1, out);
    m_prompted = true;
    m_step = 0;
    spin();
    point(out, m_prompt, tokens.empty() ? 0 : 1);
    return 1;
  }
  // The steps of "multistream": m rows, one per token.
  size_t process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& mask, dunmar::Tensor& out,
                 bool) override {
    if (tokens.empty() || tokens.size() > kMaxStreams || mask.size() % tokens.size() != 0) return 0;
    return step(tokens.size(), out);
  }
  bool updateKV(size_t) override { return true; }
  void reset() override { m_prompted = false; }

  uint64_t steps = 0, rows = 0;  // engine calls after the prompts, and the rows they answered

 private:
  size_t step(size_t m, dunmar::Tensor& out) {
    spin();
    ++steps;
    rows += m;
    point(out, ++m_step < kSteps ? m_next : m_last, m);
    return m;
  }
  void point(dunmar::Tensor& out, std::vector<uint16_t>& rows, size_t m) {
    out.data = rows.data();
    out.type = dunmar::Tensor::UFIXED_16;
    out.scale = 0.001;
    out.offset = 0;
    out.count = m * kVocab;
    out.borrowed = true;
  }
  void spin() const {
    if (m_costUs <= 0) return;
    const auto until = Clock::now() + std::chrono::microseconds(m_costUs);
    while (Clock::now() < until) {
    }
  }
  int m_costUs = 0;
  bool m_prompted = false;
  uint32_t m_step = 0;
  std::vector<uint16_t> m_prompt, m_next, m_last;
};

struct Setup {
  Setup() {
    std::filesystem::create_directories(dir);
    tevra::bench::rowDialogConfig(dir, kVocab, 1);  // writes the tokenizer
    resources = std::make_shared<tevra::ResourceManager>();
    dunmar::detail::registerTestEngine("bench-steps", [](dunmar::Context& ctx, const json& config) {
      return std::shared_ptr<dunmar::Engine>(std::make_shared<StepEngine>(ctx, config));
    });
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::unique_ptr<dunmar::Dialog> dialog(const char* type, uint32_t streams, int stepUs) const {
    json config = {{"type", type},
                   {"context", {{"size", 8192}, {"n-vocab", kVocab}, {"bos-token", tevra::bench::kRowBos},
                                {"eos-token", tevra::bench::kRowEos}}},
                   {"tokenizer", (dir / "tokenizer.json").string()},
                   {"sampler", {{"temp", 0.0}}},
                   {"engine", json::array({{{"type", "bench-steps"},
                                            {"role", "primary"},
                                            {"streams", streams},
                                            {"step_us", stepUs}}})}};
    if (std::string(type) == "multistream") {
      config["n-streams"] = streams;
      config["p-threshold"] = 0.0;
    }
    return dunmar::Dialog::create(dunmar::Env::create(resources), "dialog0", config);
  }
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("tevra-multistream-bench-" + std::to_string(::getpid()));
  std::shared_ptr<tevra::ResourceManager> resources;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Arguments: streams (0: "basic"), n_past before the answer, the engine's cost per call in us.
void BM_Answer(benchmark::State& state) {
  const auto streams = static_cast<uint32_t>(state.range(0));
  const auto past = static_cast<size_t>(state.range(1));
  auto dialog = setup().dialog(streams == 0 ? "basic" : "multistream", std::max(streams, 1u),
                               static_cast<int>(state.range(2)));
  if (!dialog) {
    state.SkipWithError("dialog not created");
    return;
  }
  auto& engine = dynamic_cast<StepEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  const std::vector<int32_t> prompt(past, 'q' - 32);
  uint64_t tokens = 0, steps = 0, stepRows = 0, allocations = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dialog->reset();
    std::vector<int32_t> input = prompt;
    const uint64_t stepsBefore = engine.steps, rowsBefore = engine.rows;
    bool ended = false;
    state.ResumeTiming();
    const uint64_t allocationsBefore = tevra::test::allocationsSoFar();
    const auto start = Clock::now();
    const bool ok = dialog->process(input, [&](const std::string&, dunmar::Sentence::Code code) {
      ended = ended || code == dunmar::Sentence::END;
      return true;
    });
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    allocations += tevra::test::allocationsSoFar() - allocationsBefore;
    // Every stream's first token comes from the prompt's row, every later one from a step's.
    const uint64_t rows = engine.rows - rowsBefore;
    if (!ok || !ended || rows != static_cast<uint64_t>(std::max(streams, 1u)) * kSteps) {
      state.SkipWithError("answer failed");
      return;
    }
    tokens += rows + std::max(streams, 1u);
    steps += engine.steps - stepsBefore;
    stepRows += rows;
  }
  state.counters["tokens_per_step"] = static_cast<double>(stepRows) / static_cast<double>(steps);
  state.counters["tokens_per_s"] = static_cast<double>(tokens) / seconds;
  state.counters["allocs_per_token"] = static_cast<double>(allocations) / static_cast<double>(tokens);
}
BENCHMARK(BM_Answer)
    ->ArgNames({"streams", "past", "step_us"})
    ->ArgsProduct({{0, 1, 2, 4}, {8, 4096}, {0}})
    ->ArgsProduct({{0, 1, 2, 4}, {8}, {200}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
