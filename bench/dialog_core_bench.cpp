// Dialog core: the stop-sequence filter over streamed pieces, text delivery against a bare
// decode, and construction with a slow engine beside a large tokenizer definition.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ResourceManager.hpp"
#include "dunmar/Context.hpp"
#include "dunmar/Dialog.hpp"
#include "dunmar/Engine.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/ResponseCallback.hpp"
#include "dunmar/Tokenizer.hpp"
#include "dunmar/detail/EngineFactory.hpp"

// Heap allocations of the whole process, to show what a filtered piece costs.
#include "AllocationCounter.hpp"

namespace {

using nlohmann::json;

// One token per printable ASCII character (ids 0..94), plus `extra` unused entries.
std::string tokenizerJson(size_t extra) {
  json vocab = json::object();
  for (int c = 32; c < 127; ++c) vocab[std::string(1, static_cast<char>(c))] = c - 32;
  for (size_t i = 0; i < extra; ++i) vocab["t" + std::to_string(i)] = 95 + i;
  return json{{"decoder", {{"type", "Fuse"}}},
              {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array()}}}}
      .dump();
}

// Sleeps in its constructor: a model load.
class SlowEngine : public dunmar::Engine {
 public:
  SlowEngine(dunmar::Context& ctx, const json& config) : Engine(ctx, "bench-slow", config) {
    m_features = OUTPUT_LOGITS;
    std::this_thread::sleep_for(std::chrono::milliseconds(config.value("delay-ms", 0)));
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 1; }
};

struct Setup {
  Setup() {
    dir = std::filesystem::temp_directory_path() /
          ("tevra-dialog-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "tokenizer.json") << tokenizerJson(0);
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(),
                              json{{"path", {{"models", dir.string()}}}});
    dunmar::detail::registerTestEngine(
        "bench-slow", [](dunmar::Context& ctx, const json& config) -> std::shared_ptr<dunmar::Engine> {
          return std::make_shared<SlowEngine>(ctx, config);
        });
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  json config() const {
    return {{"context", {{"size", 4096}, {"n-vocab", 95}}},
            {"tokenizer", "tokenizer.json"},
            {"sampler", {{"temp", 0.0}}}};
  }
  std::filesystem::path dir;
  std::shared_ptr<dunmar::Env> env;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// 1 MB of pieces of 1 to 8 bytes; the text now and then holds the start of a sequence.
std::vector<std::string> pieces() {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> length(1, 8);
  std::uniform_int_distribution<int> letter(0, 63);
  std::vector<std::string> out;
  size_t total = 0;
  while (total < (1u << 20)) {
    std::string p;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) {
      const int l = letter(rng);
      p.push_back(l == 0 ? '<' : l == 1 ? '/' : static_cast<char>('a' + l % 26));
    }
    total += p.size();
    out.push_back(std::move(p));
  }
  return out;
}

void BM_StopSequenceFilter(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  json config = setup().config();
  std::vector<std::string> sequences;
  for (int i = 0; i < count; ++i) sequences.push_back("</stop" + std::to_string(i) + ">");
  config["prompt"] = {{"stop-sequence", sequences}};
  auto dialog = dunmar::Dialog::create(setup().env, "dialog0", config);
  static const std::vector<std::string> text = pieces();
  size_t bytes = 0;
  for (const std::string& p : text) bytes += p.size();
  uint64_t delivered = 0;
  const dunmar::Dialog::TextCallback callback = [&delivered](const std::string& t,
                                                             dunmar::Sentence::Code) {
    delivered += t.size();
    return true;
  };
  uint64_t allocations = 0;
  for (auto _ : state) {
    dialog->resetStopSequenceFilter();
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (const std::string& p : text) {
      if (!dialog->filterStopSequences(p, dunmar::Sentence::CONTINUE, callback)) {
        dialog->resetStopSequenceFilter();
      }
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  benchmark::DoNotOptimize(delivered);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["allocs/piece"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * text.size());
}
BENCHMARK(BM_StopSequenceFilter)->Arg(1)->Arg(8)->Arg(64);

struct DecodeFixture {
  DecodeFixture() {
    ctx = dunmar::Context::create(setup().env, "ctx", json::object());
    tokenizer = dunmar::Tokenizer::createFromJson(*ctx, tokenizerJson(0));
  }
  std::shared_ptr<dunmar::Context> ctx;
  std::unique_ptr<dunmar::Tokenizer> tokenizer;
};

void BM_DecodeAlone(benchmark::State& state) {
  DecodeFixture f;
  std::vector<int32_t> id{'a' - 32};
  size_t n = 0;
  for (auto _ : state) {
    std::string text = f.tokenizer->decode(id);
    n += text.size();
    benchmark::DoNotOptimize(text);
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_DecodeAlone);

void BM_DeliverText(benchmark::State& state) {
  DecodeFixture f;
  size_t n = 0;
  dunmar::ResponseCallback response =
      dunmar::ResponseCallback::text([&n](const std::string& text, dunmar::Sentence::Code) {
        n += text.size();
        return true;
      });
  const int32_t id = 'a' - 32;
  for (auto _ : state) {
    benchmark::DoNotOptimize(response.deliver(&id, 1, dunmar::Sentence::CONTINUE, *f.tokenizer));
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_DeliverText);

// Each construction reads its tokenizer from a path of its own: definitions are read once
// per path for the life of the process.
std::string freshTokenizer(size_t entries) {
  static int serial = 0;
  static const std::string text = tokenizerJson(entries);
  const std::string name = "tok" + std::to_string(serial++) + ".json";
  std::ofstream(setup().dir / name) << text;
  return name;
}

constexpr size_t kEntries = 150000;
constexpr int kDelayMs = 200;

void BM_TokenizerAlone(benchmark::State& state) {
  auto ctx = dunmar::Context::create(setup().env, "ctx", json::object());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = (setup().dir / freshTokenizer(kEntries)).string();
    state.ResumeTiming();
    auto tokenizer = dunmar::Tokenizer::create(*ctx, path, setup().env->getResourceManager());
    benchmark::DoNotOptimize(tokenizer);
    state.PauseTiming();
    tokenizer.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TokenizerAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ConstructionOverlap(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    json config = setup().config();
    config["tokenizer"] = freshTokenizer(kEntries);
    config["engine"] = {{"type", "bench-slow"}, {"delay-ms", kDelayMs}};
    state.ResumeTiming();
    auto dialog = dunmar::Dialog::create(setup().env, "dialog0", config);
    benchmark::DoNotOptimize(dialog);
    state.PauseTiming();
    dialog.reset();
    state.ResumeTiming();
  }
  state.counters["engine_ms"] = kDelayMs;
}
BENCHMARK(BM_ConstructionOverlap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
