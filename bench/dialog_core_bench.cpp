// Dialog core: the stop-sequence filter over streamed pieces, text delivery against a bare
// decode, construction with a slow engine beside a large tokenizer definition, the sharing
// work of every query on shared engines (and its refusal), and a LoRA switch against the
// engine call alone.
#include <benchmark/benchmark.h>

#include <algorithm>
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

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialog/ResponseCallback.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/CountingNew.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ResourceManager.hpp"

// Heap allocations of the whole process, to show what a filtered piece costs.

namespace {

using nlohmann::json;

// Sleeps in its constructor: a model load.
class SlowEngine : public dunmar::Engine {
 public:
  // `delay-ms` falls back to 0 when the configuration lacks it, so without that key the
  // constructor doesn't block.
  SlowEngine(dunmar::Context& ctx, const json& config) : Engine(ctx, "bench-slow", config) {
    m_features = OUTPUT_LOGITS;
    std::this_thread::sleep_for(std::chrono::milliseconds(config.value("delay-ms", 0)));
  }
  using Engine::process;
  // Reports one row without writing any logits. That is enough here because the benchmark using
  // this engine only builds and destroys its dialog.
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 1; }
};

// A shared engine as the NPU engine behaves between queries: the state it takes over records
// IO_NO_EVENT (nothing to redo), and its run-time settings are a small object. Its LoRA switch
// spins for `loraUs` microseconds.
class SharedEngine : public dunmar::Engine {
 public:
  SharedEngine(dunmar::Context& ctx, const json& config) : Engine(ctx, "bench-shared", config) {
    m_features = OUTPUT_LOGITS;
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 1; }
  // The state is stored before the check, so getEngineState() returns it even when this reports
  // false. True means nothing has to be redone: the state has no IO tensor, the tensor is null, or
  // its event is IO_NO_EVENT.
  bool applyEngineState(const std::shared_ptr<dunmar::EngineState>& state) override {
    m_state = state;
    return !state->hasIOTensor() || state->getIOTensor() == nullptr ||
           state->getIOTensor()->getEvent() == dunmar::IO_NO_EVENT;
  }
  std::shared_ptr<dunmar::EngineState> getEngineState() override { return m_state; }
  json get() override { return m_settings; }
  // Replaces the whole settings object rather than merging keys, so a later get() returns exactly
  // what was passed last.
  bool set(const json& settings) override {
    m_settings = settings;
    return true;
  }
  bool applyLoraAdapter(const std::string&) override {
    // Spins against a deadline instead of sleeping, because a sleep can overrun by the scheduler's
    // wake-up delay and blur the small difference between the two LoRA benchmarks.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(loraUs);
    while (std::chrono::steady_clock::now() < until) {
    }
    return true;
  }
  int64_t loraUs = 1000;

 private:
  std::shared_ptr<dunmar::EngineState> m_state;
  json m_settings = {{"kv-prefix-offset", 0}, {"kv-prefix-skip", 0}, {"n-threads", 2}};
};

// Shared by the benchmarks of this program through setup(). The process id in the directory name
// keeps two runs at the same time from overwriting or deleting each other's tokenizer files.
struct Setup {
  Setup() {
    dir = std::filesystem::temp_directory_path() /
          ("tevra-dialog-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the definition is complete on
    // disk before a dialog reads it.
    std::ofstream(dir / "tokenizer.json") << tevra::test::perCharTokenizerJson();
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(),
                              json{{"path", {{"models", dir.string()}}}});
    // Both engine types must be registered before a configuration names them in `type`; doing it
    // here covers every benchmark that goes through setup().
    dunmar::detail::registerTestEngine(
        "bench-shared", [](dunmar::Context& ctx, const json& config) -> std::shared_ptr<dunmar::Engine> {
          return std::make_shared<SharedEngine>(ctx, config);
        });
    dunmar::detail::registerTestEngine(
        "bench-slow", [](dunmar::Context& ctx, const json& config) -> std::shared_ptr<dunmar::Engine> {
          return std::make_shared<SlowEngine>(ctx, config);
        });
  }
  ~Setup() {
    // The error_code overload reports failure without throwing, which matters because this
    // destructor runs during static destruction, where an escaping exception would end the
    // process.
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

// Built on the first call and kept until exit, so the environment and the directory are shared and
// their cost stays out of static initialisation.
Setup& setup() {
  static Setup instance;
  return instance;
}

// 1 MB of pieces of 1 to 8 bytes; the text now and then holds the start of a sequence.
std::vector<std::string> pieces() {
  // The fixed seed gives the same pieces on every run with the same standard library, so timings
  // of different builds can be compared.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> length(1, 8);
  std::uniform_int_distribution<int> letter(0, 63);
  std::vector<std::string> out;
  size_t total = 0;
  // The last piece may pass the limit: it starts at 1,048,575 bytes at most and adds up to 8, so
  // the total stays at or below 1,048,583.
  while (total < (1u << 20)) {
    std::string p;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) {
      // Of the 64 values, 0 gives '<', 1 gives '/', and the rest wrap into letters: 2 gives 'c',
      // and 63 gives 63 % 26 = 11, 'l'. A given pair of bytes is therefore "</" once in 4096,
      // about 256 times in the whole text.
      const int l = letter(rng);
      p.push_back(l == 0 ? '<' : l == 1 ? '/' : static_cast<char>('a' + l % 26));
    }
    total += p.size();
    out.push_back(std::move(p));
  }
  return out;
}

// The generated text has no digits and no '>', so a sequence such as "</stop0>" can begin but
// never complete. What is measured is scanning and partial matches, with 1, 8 or 64 sequences
// sharing the prefix "</stop".
void BM_StopSequenceFilter(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  json config = setup().config();
  std::vector<std::string> sequences;
  for (int i = 0; i < count; ++i) sequences.push_back("</stop" + std::to_string(i) + ">");
  config["prompt"] = {{"stop-sequence", sequences}};
  auto dialog = dunmar::Dialog::create(setup().env, "dialog0", config);
  // Static, so the runs with 1, 8 and 64 sequences filter identical pieces and the text is
  // generated only once.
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
    // Each pass starts from a reset filter, so a partial match at the end of the text cannot run
    // into the next pass. The reset comes before the allocation count is read, so only its time is
    // included.
    dialog->resetStopSequenceFilter();
    const uint64_t before = tevra::test::allocationsSoFar();
    for (const std::string& p : text) {
      // A false result resets the filter and the loop goes on, so every pass covers the whole text
      // and the byte total stays right.
      if (!dialog->filterStopSequences(p, dunmar::Sentence::CONTINUE, callback)) {
        dialog->resetStopSequenceFilter();
      }
    }
    allocations += tevra::test::allocationsSoFar() - before;
  }
  benchmark::DoNotOptimize(delivered);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["allocs/piece"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * text.size());
}
BENCHMARK(BM_StopSequenceFilter)->Arg(1)->Arg(8)->Arg(64);

// The tokenizer is made from a reference to the context. Members are destroyed in reverse order,
// so the tokenizer goes first; keep `ctx` declared above it.
struct DecodeFixture {
  DecodeFixture() {
    ctx = dunmar::Context::create(setup().env, "ctx", json::object());
    tokenizer = dunmar::Tokenizer::createFromJson(*ctx, tevra::test::perCharTokenizerJson());
  }
  std::shared_ptr<dunmar::Context> ctx;
  std::unique_ptr<dunmar::Tokenizer> tokenizer;
};

void BM_DecodeAlone(benchmark::State& state) {
  DecodeFixture f;
  // The id is 97 - 32 = 65. BM_DeliverText sends the same id through the same kind of tokenizer,
  // so the difference between the two results is the cost of delivery.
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
  // The callback holds `n` by reference, so `n` must stay declared before the response. Making the
  // response once keeps its construction out of the loop.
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
  // The text is built from the first call's `entries` and reused for every later file. Both
  // callers pass kEntries, so one definition serves them all and only the file name changes.
  static const std::string text = tevra::test::perCharTokenizerJson(entries);
  const std::string name = "tok" + std::to_string(serial++) + ".json";
  std::ofstream(setup().dir / name) << text;
  return name;
}

// Large enough that reading the definition takes noticeable time beside the engine's 200 ms sleep.
// If a dialog did the two one after the other, its time would approach their sum; if they overlap,
// it approaches the longer one.
constexpr size_t kEntries = 150000;
constexpr int kDelayMs = 200;

void BM_TokenizerAlone(benchmark::State& state) {
  auto ctx = dunmar::Context::create(setup().env, "ctx", json::object());
  for (auto _ : state) {
    state.PauseTiming();
    // Tokenizer::create gets the full path, while BM_ConstructionOverlap puts the bare name in the
    // configuration and relies on the environment's models path.
    const std::string path = (setup().dir / freshTokenizer(kEntries)).string();
    state.ResumeTiming();
    auto tokenizer = dunmar::Tokenizer::create(*ctx, path, setup().env->getResourceManager());
    benchmark::DoNotOptimize(tokenizer);
    state.PauseTiming();
    tokenizer.reset();
    state.ResumeTiming();
  }
}
// The iteration count is fixed because each one writes a new definition file to the directory,
// which is removed only at exit.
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
// Real time is needed because a sleeping engine uses almost no CPU time, and the main thread's CPU
// time would not include work done on other threads.
BENCHMARK(BM_ConstructionOverlap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A dialog without engines of its own that shares `count` engines.
struct Sharing {
  // `count` may be 1 or 2, as `roles` has two names. The empty engine array leaves the dialog
  // without engines of its own; the shared ones are created on its context and bound together once
  // the map is complete.
  explicit Sharing(int count) {
    json config = setup().config();
    config["engine"] = json::array();
    dialog = dunmar::Dialog::create(setup().env, "dialog0", config);
    const char* roles[] = {"primary", "secondary"};
    for (int i = 0; i < count; ++i) {
      engines[roles[i]] = dunmar::Engine::create(*dunmar::DialogTestAccess::ctx(*dialog),
                                                 json{{"type", "bench-shared"}, {"role", roles[i]}});
    }
    dialog->bindSharedEngines(engines);
  }
  std::unique_ptr<dunmar::Dialog> dialog;
  dunmar::Dialog::EngineMap engines;
};

// What a query on shared engines adds: claim, take-over of the dialog's states (nothing to
// redo), the KV prefix reset through the settings, release.
void BM_SharingPerQuery(benchmark::State& state) {
  Sharing sharing(static_cast<int>(state.range(0)));
  dunmar::Dialog& dialog = *sharing.dialog;
  const uint64_t before = tevra::test::allocationsSoFar();
  for (auto _ : state) {
    // The claim comes first, and the short circuit skips the take-over when it is refused.
    // Releasing at the end of each pass lets every iteration measure the full cycle.
    if (!dialog.areEnginesFree() || !dialog.updateEngineStates()) {
      state.SkipWithError("refused");
      break;
    }
    dialog.releaseEngines();
  }
  // The lower bound of 1 avoids a division by zero if no iteration was completed.
  state.counters["allocs/query"] = static_cast<double>(tevra::test::allocationsSoFar() - before) /
                                   static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_SharingPerQuery)->Arg(1)->Arg(2);

// A query refused because another dialog holds the last shared engine.
void BM_RefusedQuery(benchmark::State& state) {
  Sharing sharing(static_cast<int>(state.range(0)));
  dunmar::Dialog& dialog = *sharing.dialog;
  // Marks "primary" when there is one engine and "secondary" when there are two. The flag is set
  // directly and not cleared, so it holds for the whole loop.
  sharing.engines.at(state.range(0) == 1 ? "primary" : "secondary")->m_busy.store(true);
  const uint64_t before = tevra::test::allocationsSoFar();
  for (auto _ : state) benchmark::DoNotOptimize(dialog.areEnginesFree());
  state.counters["allocs/query"] = static_cast<double>(tevra::test::allocationsSoFar() - before) /
                                   static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_RefusedQuery)->Arg(1)->Arg(2);

// A LoRA switch over an engine whose switch takes 1 ms, against that engine call alone.
void BM_LoraEngineCallAlone(benchmark::State& state) {
  Sharing sharing(1);
  dunmar::Engine& engine = *sharing.engines.at("primary");
  const std::string name = "adapter";
  for (auto _ : state) benchmark::DoNotOptimize(engine.applyLoraAdapter(name));
}
BENCHMARK(BM_LoraEngineCallAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LoraSwitch(benchmark::State& state) {
  Sharing sharing(1);
  dunmar::Dialog& dialog = *sharing.dialog;
  // Both strings are made before the loop so that building them doesn't count as part of the
  // switch.
  const std::string name = "adapter";
  const std::string role = "primary";
  for (auto _ : state) benchmark::DoNotOptimize(dialog.applyLoraAdapter(name, role));
}
BENCHMARK(BM_LoraSwitch)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
