// One locate-anything block forward's host side at n_past 4096 with 16 entries: the attention
// map and position ids against a memset of the same bytes, with the allocations per plan once
// warm; the candidate list of one 152k-entry probability row against the pass over it and
// against the sampler's probability pass the box path makes for that row; and a whole MTP
// step of the step interface (plan, forward over an engine handing out ready rows, commit,
// window filter on a coordinate box) at V 152k, f32 and u16 rows, with its allocations.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AllocationCounter.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialogs/locate/LocateAnythingMtpDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/CountingNew.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ResourceManager.hpp"

namespace {

using nlohmann::json;

struct Setup {
  Setup() {
    dir = std::filesystem::temp_directory_path() / ("tevra-locate-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "tokenizer.json") << tevra::test::perCharTokenizerJson();
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json{{"path", {{"models", dir.string()}}}});
    const json config = {{"type", "locateanything-mtp"},
                         {"context", {{"size", 8192}, {"n-vocab", 95}}},
                         {"tokenizer", "tokenizer.json"},
                         {"sampler", {{"temp", 0.0}}}};
    dialog = std::make_unique<dunmar::LocateAnythingMtpDialog>(env, "dialog0", config);
  }
  ~Setup() {
    dialog.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::shared_ptr<dunmar::Env> env;
  std::unique_ptr<dunmar::LocateAnythingMtpDialog> dialog;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

constexpr uint32_t kPast = 4096;
const std::vector<int32_t> kPending(10, 7);  // 10 real tokens + a block of 6: 16 entries

void BM_BlockForwardPlan(benchmark::State& state) {
  dunmar::LocateAnythingMtpDialog& d = *setup().dialog;
  dunmar::DialogTestAccess::counters(d).nPast = kPast;
  dunmar::LocateAnythingMtpDialog::StepPlan plan;
  d.planStep(kPending, true, plan);  // warm
  const uint64_t before = tevra::test::allocationsSoFar();
  for (auto _ : state) {
    d.planStep(kPending, true, plan);
    benchmark::DoNotOptimize(plan.attentionMap.data());
  }
  state.counters["allocs/plan"] =
      static_cast<double>(tevra::test::allocationsSoFar() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plan.attentionMap.size() * sizeof(int32_t)));
}
BENCHMARK(BM_BlockForwardPlan);

void BM_MemsetOfTheMap(benchmark::State& state) {
  const size_t count = 16;
  std::vector<int32_t> map(count * (kPast + count) + count);
  for (auto _ : state) {
    std::memset(map.data(), 1, map.size() * sizeof(int32_t));
    benchmark::DoNotOptimize(map.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * map.size() * sizeof(int32_t)));
}
BENCHMARK(BM_MemsetOfTheMap);

// The box path's candidate heap (k 4) over one row of 152k probabilities, and a plain pass.
std::vector<float> probabilities() {
  std::vector<float> p(152000);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (float& x : p) x = u(rng);
  return p;
}

void BM_CandidateHeap(benchmark::State& state) {
  const std::vector<float> p = probabilities();
  std::vector<int32_t> out;
  std::vector<std::pair<float, int32_t>> heap;
  for (auto _ : state) {
    dunmar::topKIndices(p.data(), p.size(), 4, out, heap);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CandidateHeap);

void BM_ProbabilityPass(benchmark::State& state) {
  const std::vector<float> p = probabilities();
  for (auto _ : state) {
    float best = 0.0f;
    for (const float x : p) best = x > best ? x : best;
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_ProbabilityPass);

constexpr uint64_t kVocab = 152000;
constexpr size_t kEntries = 16;  // 10 real tokens, the anchor and 5 mask slots
constexpr int32_t kBoxStart = 151668, kBoxEnd = 151669, kFirstCoord = 151700;

// An embedding-input engine whose every forward returns the same borrowed logits rows.
class RowsEngine : public dunmar::Engine {
 public:
  RowsEngine(dunmar::Context& ctx, const json& config) : Engine(ctx, "bench-locate-rows", config) {
    m_features = OUTPUT_LOGITS;
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 1; }
  size_t process(const std::vector<uint8_t>& embeddings, const std::vector<uint8_t>&, const std::vector<int32_t>&,
                 dunmar::Tensor& logits, bool) override {
    logits.data = rows->data;
    logits.type = rows->type;
    logits.scale = rows->scale;
    logits.offset = rows->offset;
    logits.count = rows->count;
    logits.borrowed = true;
    return embeddings.size() / sizeof(int32_t);
  }
  bool updateKV(size_t) override { return true; }
  bool updateKV(size_t, const std::vector<bool>&) override { return true; }
  bool updateTokenCheckpoint(int32_t, int32_t) override { return true; }
  size_t getEmbeddingVectors() override { return sizeof(int32_t); }
  uint32_t getModelInputType() override { return 2; }
  static inline const dunmar::Tensor* rows = nullptr;
};

// 16 rows of V logits: from row 10 on a coordinate box (start, four coordinates, end) peaked
// well above the rest, the rows before it text.
struct StepRows {
  explicit StepRows(int32_t type) {
    std::vector<int32_t> peaks(kEntries, 40);
    peaks[10] = kBoxStart;
    for (int j = 0; j < 4; ++j) peaks[11 + static_cast<size_t>(j)] = kFirstCoord + 37 * j;
    peaks[15] = kBoxEnd;
    tensor.type = type;
    tensor.count = kEntries * kVocab;
    if (type == dunmar::Tensor::FLOAT_32) {
      f32.assign(tensor.count, 0.0f);
      for (size_t r = 0; r < kEntries; ++r) f32[r * kVocab + static_cast<size_t>(peaks[r])] = 30.0f;
      tensor.data = f32.data();
    } else {
      // (q - 32768) / 256: 0 at 32768, the peak 30.
      tensor.scale = 1.0 / 256.0;
      tensor.offset = -32768;
      u16.assign(tensor.count, 32768);
      for (size_t r = 0; r < kEntries; ++r) u16[r * kVocab + static_cast<size_t>(peaks[r])] = 32768 + 30 * 256;
      tensor.data = u16.data();
    }
    const auto* bytes = static_cast<const uint8_t*>(tensor.data);
    pristine.assign(bytes, bytes + tensor.count * dunmar::Tensor::elementSize(type));
  }
  // The box path's probability passes rewrite the rows they read (the sampler works in place):
  // rows `first` .. `first` + n - 1 as they were made, outside the timed region.
  void restore(benchmark::State& state, size_t first, size_t n) {
    state.PauseTiming();
    const size_t row = kVocab * dunmar::Tensor::elementSize(tensor.type);
    std::memcpy(static_cast<uint8_t*>(tensor.data) + first * row, pristine.data() + first * row, n * row);
    state.ResumeTiming();
  }
  std::vector<float> f32;
  std::vector<uint16_t> u16;
  std::vector<uint8_t> pristine;
  dunmar::Tensor tensor;
};

struct StepSetup {
  StepSetup() {
    dunmar::detail::registerTestEngine(
        "bench-locate-rows", [](dunmar::Context& ctx, const json& config) -> std::shared_ptr<dunmar::Engine> {
          return std::make_shared<RowsEngine>(ctx, config);
        });
    const json config = {{"type", "locateanything-mtp"},
                         {"context", {{"size", 8192}, {"n-vocab", kVocab}}},
                         {"tokenizer", "tokenizer.json"},
                         {"sampler", {{"temp", 0.0}}},
                         {"engine", json::array({{{"type", "bench-locate-rows"}, {"role", "primary"}}})},
                         {"locateanything-mtp", {{"mtp-block", 6}, {"decode-ar", 16}}}};
    dialog = dunmar::Dialog::create(setup().env, "locate-step", config);
    locate = dynamic_cast<dunmar::LocateAnythingMtpDialog*>(dialog.get());
    if (locate != nullptr)
      dunmar::DialogTestAccess::lutTokenToEmbedding(*locate) = [](dunmar::Dialog&, int32_t token, void* row,
                                                                  uint32_t bytes) {
        if (bytes >= sizeof(token)) std::memcpy(row, &token, sizeof(token));
      };
  }
  std::unique_ptr<dunmar::Dialog> dialog;
  dunmar::LocateAnythingMtpDialog* locate = nullptr;
};

StepSetup& stepSetup() {
  static StepSetup instance;
  return instance;
}

// One MTP step of the step interface from n_past 4096 over 10 pending tokens; the rows give a
// whole coordinate box, so the box path (probability passes and candidate heaps) runs.
void BM_MtpStep(benchmark::State& state, int32_t type) {
  StepSetup& s = stepSetup();
  if (s.locate == nullptr || s.locate->failed()) {
    state.SkipWithError("dialog not created");
    return;
  }
  StepRows rows(type);
  RowsEngine::rows = &rows.tensor;
  dunmar::LocateAnythingMtpDialog& d = *s.locate;
  const std::vector<int32_t> pending(10, 40);
  std::vector<int32_t> scratch, out;
  out.reserve(16);
  auto step = [&] {
    dunmar::DialogTestAccess::counters(d).nPast = kPast;
    d.use_mtp = true;
    return d.processNextStep(pending, scratch, out);
  };
  const std::vector<int32_t> box = {kBoxStart, kFirstCoord, kFirstCoord + 37, kFirstCoord + 74, kFirstCoord + 111,
                                    kBoxEnd};
  if (!step() || out != box) {
    std::string got;
    for (const int32_t t : out) got += std::to_string(t) + " ";
    state.SkipWithError(("the window is not the box: " + got).c_str());
    return;
  }
  {
    tevra::bench::AllocationCounter allocations(state);
    for (auto _ : state) {
      rows.restore(state, 10, 6);
      benchmark::DoNotOptimize(step());
    }
  }
  state.counters["box_tokens"] = static_cast<double>(out.size());
  if (out != box) state.SkipWithError("a timed step's window is not the box");
}
BENCHMARK_CAPTURE(BM_MtpStep, f32, dunmar::Tensor::FLOAT_32)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MtpStep, u16, dunmar::Tensor::UFIXED_16)->Unit(benchmark::kMicrosecond);

// The window filter alone on the step's rows (f32): the box window (greedy draws, then the
// probability pass and the candidate heap of each position) against a text window of the
// same rows (greedy draws only); and the candidate heaps alone over probabilities of the box
// path's shape (152k entries, all 0 but the chosen coordinate's).
void filterOnly(benchmark::State& state, bool box) {
  StepSetup& s = stepSetup();
  if (s.locate == nullptr || s.locate->failed()) {
    state.SkipWithError("dialog not created");
    return;
  }
  dunmar::LocateAnythingMtpDialog& d = *s.locate;
  StepRows rows(dunmar::Tensor::FLOAT_32);
  dunmar::WindowFilterResult result;
  const uint64_t first = box ? 10 : 0;  // rows 0-5 are text
  d.filterWindow(rows.tensor, first, result);
  if (result.tokens.size() != 6 || (result.kind == dunmar::WindowKind::Box) != box) {
    state.SkipWithError("unexpected window");
    return;
  }
  {
    tevra::bench::AllocationCounter allocations(state);
    for (auto _ : state) {
      rows.restore(state, first, 6);
      d.filterWindow(rows.tensor, first, result);
      benchmark::DoNotOptimize(result.tokens.data());
    }
  }
  if (result.tokens.size() != 6 || (result.kind == dunmar::WindowKind::Box) != box)
    state.SkipWithError("a timed window is not the one expected");
}
void BM_FilterBoxWindow(benchmark::State& state) { filterOnly(state, true); }
void BM_FilterTextWindow(benchmark::State& state) { filterOnly(state, false); }
BENCHMARK(BM_FilterBoxWindow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilterTextWindow)->Unit(benchmark::kMicrosecond);

void BM_BoxCandidateHeaps(benchmark::State& state) {
  std::vector<float> probs(kVocab, 0.0f);
  probs[kFirstCoord] = 1.0f;
  std::vector<int32_t> out;
  std::vector<std::pair<float, int32_t>> heap;
  for (auto _ : state) {
    for (int j = 0; j < 4; ++j) dunmar::topKIndices(probs.data(), probs.size(), 4, out, heap);
    dunmar::topKIndices(probs.data(), probs.size(), 5, out, heap);  // the end position
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BoxCandidateHeaps)->Unit(benchmark::kMicrosecond);

// One coordinate row of the box path: the sampler's probability pass over it (temperature 1,
// every entry by token id), alone and followed by that row's candidate heap (k 4); the
// difference is what the heap adds to the pass.
void boxRow(benchmark::State& state, int32_t type, bool heap) {
  StepSetup& s = stepSetup();
  if (s.locate == nullptr || s.locate->failed()) {
    state.SkipWithError("dialog not created");
    return;
  }
  dunmar::LocateAnythingMtpDialog& d = *s.locate;
  dunmar::Sampler& sampler = *dunmar::DialogTestAccess::samplers(d).at("primary");
  const float temp = sampler.temp;
  sampler.temp = 1.0f;
  StepRows rows(type);
  const dunmar::Tensor row = d.logitsRowView(rows.tensor, 11);
  std::vector<float> probs;
  std::vector<int32_t> out;
  std::vector<std::pair<float, int32_t>> scratch;
  {
    tevra::bench::AllocationCounter allocations(state);
    for (auto _ : state) {
      rows.restore(state, 11, 1);
      probs.clear();
      (void)sampler.process(row, &probs, 0, 0, 0, true);
      if (heap) dunmar::topKIndices(probs.data(), probs.size(), 4, out, scratch);
      benchmark::DoNotOptimize(probs.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  sampler.temp = temp;
  if (heap && (out.empty() || out.front() != kFirstCoord)) state.SkipWithError("the row's peak is not first");
}
void BM_BoxRowProbabilities(benchmark::State& state, int32_t type) { boxRow(state, type, false); }
void BM_BoxRowProbabilitiesAndHeap(benchmark::State& state, int32_t type) { boxRow(state, type, true); }
BENCHMARK_CAPTURE(BM_BoxRowProbabilities, f32, dunmar::Tensor::FLOAT_32)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BoxRowProbabilitiesAndHeap, f32, dunmar::Tensor::FLOAT_32)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BoxRowProbabilities, u16, dunmar::Tensor::UFIXED_16)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BoxRowProbabilitiesAndHeap, u16, dunmar::Tensor::UFIXED_16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
