// The pipeline's data paths: the accumulator appending 1024 rows of 4096 floats as float or
// as 16-bit fixed point (against a memcpy of the 16 MB source, within the reserved capacity;
// also timed beside a memcpy in every iteration, in this thread's processor time),
// and the data loader taking 1 MB tensors (against a memcpy of them). The nodes over
// zero-cost engines: a text generator's query of 64 tokens through a pipeline against the
// same query on its dialog, and a language-model executor's step (set data, execute, get the
// logits) against the same calls on its engine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Accumulator.hpp"
#include "AllocationCounter.hpp"
#include "Dialog.hpp"
#include "Engine.hpp"
#include "RowEngine.hpp"
#include "TevraDialog.h"
#include "TevraNode.h"
#include "TevraPipeline.h"
#include "dunmar/dialog/Dialog.hpp"
#include "pipeline/DataLoader.hpp"
#include "pipeline/Node.hpp"
#include "pipeline/TextGenerator.hpp"
#include "support/CountingNew.hpp"

namespace {

// One source is 4,194,304 floats, 16 MiB, and the rows lie one after another, so a whole set can
// be copied or appended in a single call. Stored as 16-bit values the same rows take 8 MiB.
constexpr uint64_t kRows = 1024, kWidth = 4096, kElements = kRows * kWidth;

// Built on the first call and shared by every benchmark afterwards, so the copies and the appends
// read identical bytes from the same memory.
const std::vector<float>& source() {
  static const std::vector<float> s = [] {
    std::vector<float> v(kElements);
    // A repeating ramp that stays between -0.5 and just under 0.5: index 0 gives -0.5, index 996
    // about 0.499, and index 997 starts again at -0.5. The values therefore fit the fixed-point
    // range used below without clamping.
    for (uint64_t i = 0; i < kElements; ++i) v[i] = static_cast<float>(i % 997) / 997.0f - 0.5f;
    return v;
  }();
  return s;
}

void BM_Memcpy16MB(benchmark::State& state) {
  const std::vector<float>& rows = source();
  // The vector zeroes its elements, which touches every destination page before the timed loop
  // begins.
  std::vector<uint8_t> out(kElements * sizeof(float));
  for (auto _ : state) {
    std::memcpy(out.data(), rows.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Memcpy16MB);

// The accumulator of appendRows, its reserved pages touched once by an untimed append, as by
// a pipeline's first execution (the memcpy baseline's destination is touched before timing too).
tevra::Accumulator warmAccumulator(const char* type, int32_t offset, double scale, float bytes) {
  // The capacity is in bytes and is computed in integers, so the element width must be a whole
  // number: 4.0f reserves 16 MiB and 2.0f reserves 8 MiB.
  tevra::Accumulator accumulator(kElements * static_cast<uint64_t>(bytes), kWidth);
  accumulator.setQuantization(type, offset, scale, bytes);
  // This append fills the reserved capacity completely, so a caller has to clear the accumulator
  // before it appends the rows again.
  accumulator.append(source().data(), "QNN_DATATYPE_FLOAT_32", 0, kElements, kRows, 1.0);
  return accumulator;
}

// This thread's processor time: what a load on other cores or a preemption does not add.
std::chrono::nanoseconds threadTime() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Both fields are needed, since tv_nsec holds only the part below one second: 2 s and 5 ns
  // become 2,000,000,005 ns. The value is useful only as a difference between two calls on the
  // same thread.
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

void appendRows(benchmark::State& state, const char* type, int32_t offset, double scale, float bytes) {
  tevra::Accumulator accumulator = warmAccumulator(type, offset, scale, bytes);
  // Made once before the loop, so that building the string is not part of each timed append.
  const std::string sourceType = "QNN_DATATYPE_FLOAT_32";
  const std::vector<float>& rows = source();
  // Created after the warm-up and the string, so their allocations come before the counter exists.
  tevra::bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    // Without the clear, each iteration would add another 4,194,304 elements and outgrow the
    // reserved capacity, and the loop would measure growth instead of the append.
    accumulator.clear();
    accumulator.append(rows.data(), sourceType, 0, kElements, kRows, 1.0);
    benchmark::DoNotOptimize(accumulator.data());
  }
  // Counts the bytes read, not the bytes stored. The 16-bit variant writes half as much, yet its
  // rate stays directly comparable with the float variant and with BM_Memcpy16MB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * sizeof(float)));
}

void BM_AccumulatorFloatToFloat(benchmark::State& state) { appendRows(state, "QNN_DATATYPE_FLOAT_32", 0, 1.0, 4.0f); }
BENCHMARK(BM_AccumulatorFloatToFloat);

void BM_AccumulatorFloatToU16(benchmark::State& state) {
  // By the QNN convention, real = (stored + offset) x scale, these parameters cover -1 up to just
  // below 1: stored 0 means -1, 32768 means 0, and the source's lowest value, -0.5, corresponds to
  // 16384.
  appendRows(state, "QNN_DATATYPE_UFIXED_POINT_16", -32768, 1.0 / 32768.0, 2.0f);
}
BENCHMARK(BM_AccumulatorFloatToU16);

// The bound in the same run: each iteration times a memcpy of the source into a warm buffer,
// then the append, so a shared machine's state weighs on both alike.
void appendAgainstMemcpy(benchmark::State& state, const char* type, int32_t offset, double scale, float bytes) {
  tevra::Accumulator accumulator = warmAccumulator(type, offset, scale, bytes);
  const std::string sourceType = "QNN_DATATYPE_FLOAT_32";
  const std::vector<float>& rows = source();
  std::vector<uint8_t> out(kElements * sizeof(float));
  // The braces matter: a duration declared without an initialiser holds an indeterminate count,
  // and both are accumulated with += below.
  std::chrono::nanoseconds copying{}, appending{};
  for (auto _ : state) {
    const auto t0 = threadTime();
    std::memcpy(out.data(), rows.data(), out.size());
    // Makes the compiler treat the copied bytes as observed, so it can neither drop the copy nor
    // move its writes past the clock reading that follows.
    benchmark::ClobberMemory();
    // One reading ends the copy and starts the append, so the clear is charged to the append.
    const auto t1 = threadTime();
    accumulator.clear();
    accumulator.append(rows.data(), sourceType, 0, kElements, kRows, 1.0);
    benchmark::ClobberMemory();
    const auto t2 = threadTime();
    copying += t1 - t0;
    appending += t2 - t1;
  }
  // A ratio of the two totals, not a mean of per-iteration ratios, so one odd iteration weighs
  // little: 30 ms of appending against 10 ms of copying reports 3.0. The lower bound of 1 ns keeps
  // a clock that never advanced from causing a division by zero.
  state.counters["append_per_memcpy"] =
      static_cast<double>(appending.count()) / static_cast<double>(std::max<int64_t>(copying.count(), 1));
}

void BM_AccumulatorFloatToFloatPerMemcpy(benchmark::State& state) {
  appendAgainstMemcpy(state, "QNN_DATATYPE_FLOAT_32", 0, 1.0, 4.0f);
}
BENCHMARK(BM_AccumulatorFloatToFloatPerMemcpy);

void BM_AccumulatorFloatToU16PerMemcpy(benchmark::State& state) {
  appendAgainstMemcpy(state, "QNN_DATATYPE_UFIXED_POINT_16", -32768, 1.0 / 32768.0, 2.0f);
}
BENCHMARK(BM_AccumulatorFloatToU16PerMemcpy);

void BM_Memcpy1MB(benchmark::State& state) {
  std::vector<uint8_t> out(1 << 20);
  for (auto _ : state) {
    std::memcpy(out.data(), source().data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Memcpy1MB);

// The fair baseline of a stored copy: a fresh 1 MB block per tensor, kept until 64 are held.
void BM_MallocAndMemcpy1MB(benchmark::State& state) {
  std::vector<void*> held;
  held.reserve(64);
  for (auto _ : state) {
    // The blocks are released in batches with the clock stopped. Freeing each one at once would
    // let malloc hand back the same warm block, which a loader that keeps its tensors cannot
    // benefit from.
    if (held.size() == 64) {
      state.PauseTiming();
      for (void* p : held) std::free(p);
      held.clear();
      state.ResumeTiming();
    }
    void* block = std::malloc(1 << 20);
    // malloc does not write the block, so when the allocator supplies fresh pages their
    // first-touch cost falls into this timed copy.
    std::memcpy(block, source().data(), 1 << 20);
    held.push_back(block);
    benchmark::DoNotOptimize(block);
  }
  for (void* p : held) std::free(p);
}
BENCHMARK(BM_MallocAndMemcpy1MB);

void BM_DataLoaderAdd1MB(benchmark::State& state) {
  tevra::pipeline::DataLoader loader;
  loader.setBatchSize(64);
  loader.setMaxIterations(1);
  uint64_t added = 0;
  for (auto _ : state) {
    // The clear comes before the 64th, 128th and later multiples are added, so the loader never
    // holds more than 64 tensors, like the malloc baseline, and memory stays bounded at about 64
    // MiB of data.
    if (++added % 64 == 0) {
      state.PauseTiming();
      loader.clear();
      state.ResumeTiming();
    }
    // The byte size and the dimensions must agree: 1 x 262144 floats of 4 bytes are exactly 1 <<
    // 20 bytes.
    loader.addTensorData("x", source().data(), 1 << 20, "float32", 0, {1, 262144}, 1.0);
  }
}
BENCHMARK(BM_DataLoaderAdd1MB);

using nlohmann::json;

constexpr uint32_t kAnswer = 64;

// The process id keeps simultaneous runs apart, and the label keeps the two generator benchmarks
// apart within one run. The caller removes the directory when it has finished.
std::filesystem::path benchDir(const char* what) {
  const auto dir = std::filesystem::temp_directory_path() / (std::string("tevra-pipeline-bench-") + what + "-" +
                                                             std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Pieces streamed, and the allocations made from the first piece to the last.
struct Stream {
  uint32_t pieces = 0;
  uint64_t atFirst = 0;
  uint64_t atLast = 0;
  void piece() {
    const uint64_t now = tevra::test::allocationsSoFar();
    // The counter is a running total, so only differences mean anything: pieces seen at 100, 103
    // and 106 leave atFirst at 100 and atLast at 106, six allocations. A single piece sets both
    // alike and gives zero.
    if (pieces++ == 0) atFirst = now;
    atLast = now;
  }
};

void onDialogPiece(const char*, TevraDialog_SentenceCode_t code, const void* user) {
  // Only these two codes count as pieces; other events neither raise the count nor move the
  // allocation snapshots. onNodePiece applies the same filter, so the two query benchmarks count
  // alike.
  if (code == TEVRA_DIALOG_SENTENCE_BEGIN || code == TEVRA_DIALOG_SENTENCE_CONTINUE) {
    // The pointer is the Stream passed with the query. That object is not const itself, so casting
    // the const away and modifying it is well defined.
    static_cast<Stream*>(const_cast<void*>(user))->piece();
  }
}

int onNodePiece(const char*, TevraNode_TextOutput_SentenceCode_t code, const void* user) {
  if (code == TEVRA_NODE_SENTENCE_BEGIN || code == TEVRA_NODE_SENTENCE_CONTINUE) {
    static_cast<Stream*>(const_cast<void*>(user))->piece();
  }
  return 0;
}

void reportStreams(benchmark::State& state, uint64_t pieces, uint64_t allocations) {
  // Both arguments are sums over all iterations: 640 pieces and 1280 allocations report 2.0.
  state.counters["allocs_per_token"] = static_cast<double>(allocations) / static_cast<double>(pieces);
  state.SetItemsProcessed(static_cast<int64_t>(pieces));
}

// TevraDialog_query of 64 tokens from a fresh conversation (the reset is not timed).
void BM_GeneratorDirectQuery(benchmark::State& state) {
  const auto dir = benchDir("dialog");
  tevra::bench::registerRowEngine();
  const std::string text = tevra::bench::rowDialogConfig(dir, 512, kAnswer).dump();
  TevraDialogConfig_Handle_t config = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
  // The second call runs only if the first succeeded, so the dialog is never created from a null
  // configuration.
  if (TevraDialogConfig_createFromJson(text.c_str(), &config) != 0 || TevraDialog_create(config, &dialog) != 0) {
    state.SkipWithError("dialog not created");
    return;
  }
  // The handle's numeric value is the key to the object behind it, which gives access to the inner
  // dialog's reset below.
  const auto object = tevra::Dialog::get(reinterpret_cast<uint64_t>(dialog));
  uint64_t pieces = 0, allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Without the reset, each query would continue the previous conversation and the iterations
    // would not do equal work.
    object->inner().reset();
    state.ResumeTiming();
    Stream stream;
    if (TevraDialog_query(dialog, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, onDialogPiece, &stream) != 0) {
      state.SkipWithError("query failed");
      break;
    }
    pieces += stream.pieces;
    // Covers the span from the first piece to the last, which leaves out the allocations of prompt
    // handling and of ending the query.
    allocations += stream.atLast - stream.atFirst;
  }
  reportStreams(state, pieces, allocations);
  TevraDialog_free(dialog);
  TevraDialogConfig_free(config);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GeneratorDirectQuery)->Unit(benchmark::kMicrosecond);

// The same query as a text generator node's text input and one pipeline execution.
void BM_GeneratorNodeQuery(benchmark::State& state) {
  const auto dir = benchDir("node");
  tevra::bench::registerRowEngine();
  const std::string text =
      json{{"text-generator", tevra::bench::rowDialogConfig(dir, 512, kAnswer)["dialog"]}}.dump();
  TevraNodeConfig_Handle_t config = nullptr;
  TevraNode_Handle_t node = nullptr;
  TevraPipelineConfig_Handle_t pipelineConfig = nullptr;
  TevraPipeline_Handle_t pipeline = nullptr;
  if (TevraNodeConfig_createFromJson(text.c_str(), &config) != 0 || TevraNode_create(config, &node) != 0 ||
      TevraPipelineConfig_createFromJson("", &pipelineConfig) != 0 ||
      TevraPipeline_create(pipelineConfig, &pipeline) != 0 || TevraPipeline_addNode(pipeline, node) != 0 ||
      TevraNode_setTextCallback(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT, onNodePiece) != 0) {
    state.SkipWithError("pipeline not created");
    return;
  }
  // The cast reaches the generator's dialog, which has to be reset between executions just as in
  // the direct benchmark.
  const auto generator = std::dynamic_pointer_cast<tevra::pipeline::TextGenerator>(
      tevra::pipeline::Node::get(reinterpret_cast<uint64_t>(node)));
  uint64_t pieces = 0, allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    generator->dialog()->inner().reset();
    state.ResumeTiming();
    Stream stream;
    // The size of 2 is the letter and its terminating zero. The input must be set before each
    // execution, and the stream given to the execution arrives in onNodePiece as its user pointer.
    if (TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT, "q", 2, nullptr) != 0 ||
        TevraPipeline_execute(pipeline, &stream) != 0) {
      state.SkipWithError("execution failed");
      break;
    }
    pieces += stream.pieces;
    allocations += stream.atLast - stream.atFirst;
  }
  reportStreams(state, pieces, allocations);
  TevraPipeline_free(pipeline);
  TevraPipelineConfig_free(pipelineConfig);
  TevraNode_free(node);
  TevraNodeConfig_free(config);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GeneratorNodeQuery)->Unit(benchmark::kMicrosecond);

// An engine whose step costs nothing: the caller's input length, one logits row handed out
// with its description.
class StepEngine : public dunmar::Engine {
 public:
  // The row and its description are built once here from the vocabulary size, so a step allocates
  // nothing in the engine: with 512 entries the row is 2048 bytes and the dimensions are 1 x 512.
  StepEngine(dunmar::Context& ctx, const json& config)
      : Engine(ctx, "bench-step", config), m_row(ctx.nVocab(), 0.5f),
        m_description({{"data-type", "float32"}, {"dimensions", {1, ctx.nVocab()}}}) {}
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 1; }
  // Converts bytes to a count of 4-byte tokens without reading them, so one int32 gives 1. The
  // direct benchmark adds this result to its running position.
  size_t setInputBufferData(int32_t, const void*, size_t size, const json&) override { return size / 4; }
  size_t processPresetInput(const json&) override { return 1; }
  bool updateKV(size_t) override { return true; }
  bool getOutputBufferData(uint32_t, uint64_t, OutputCallback callback) override {
    // Hands out the engine's own row without copying it; the pointer is valid only while the
    // engine lives. The callback's result becomes the return value.
    return callback(m_row.data(), m_row.size() * sizeof(float), m_description);
  }

 private:
  std::vector<float> m_row;
  json m_description;
};

// Shared by both step benchmarks, which wrap it under different keys, so the node and the bare
// engine run with the same context and model settings.
json stepEngineDocument() {
  return {{"version", 1},
          {"context", {{"version", 1}, {"size", 8192}, {"n-vocab", 512}, {"bos-token", 1}, {"eos-token", 2}}},
          {"engine",
           {{"version", 1},
            {"n-threads", 1},
            {"backend", {{"version", 1}, {"type", "QnnGenAiTransformer"}, {"QnnGenAiTransformer", {{"version", 1}}}}},
            {"model", {{"version", 1}, {"type", "library"}, {"library", {{"version", 1}, {"model-bin", "model.bin"}}}}}}}};
}

void registerStepEngine() {
  dunmar::detail::registerTestEngine("qnn-cpu", [](dunmar::Context& ctx, const json& config) {
    return std::make_shared<StepEngine>(ctx, config);
  });
}

void onLogits(const void* data, size_t, const char*, const void*) { benchmark::DoNotOptimize(data); }

// The node receives this as text on every step, whereas the direct benchmark parses it once before
// its loop.
constexpr const char* kTokenDescription = R"({"dimensions":[1],"data-type":"int32_t"})";

// One step on the engine itself: the input, the run, the commit and the logits.
void BM_ExecutorStepDirect(benchmark::State& state) {
  registerStepEngine();
  tevra::Engine engine(json{{"standalone-engine", stepEngineDocument()}}, nullptr, nullptr, nullptr);
  const json description = json::parse(kTokenDescription);
  const json none;
  const int32_t token = 7;
  size_t nPast = 0;
  const tevra::Engine::OutputCallback callback = [](void* data, size_t, json& d) {
    // Serialises the description on each step, so the direct path also pays for producing the text
    // form that onLogits takes.
    const std::string text = d.dump();
    onLogits(data, 0, text.c_str(), nullptr);
    return true;
  };
  tevra::bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    // The position is a running total, not an increment: with one token per step, updateKV
    // receives 1, then 2, then 3.
    nPast += engine.setInputBufferData(0, &token, sizeof(token), description);
    engine.execute(none);
    engine.updateKV(static_cast<uint32_t>(nPast));
    engine.getOutputBufferData(1, 0, callback);
  }
}
BENCHMARK(BM_ExecutorStepDirect);

// The same step through TevraNode_setData, TevraNode_execute and TevraNode_getData.
void BM_ExecutorStepNode(benchmark::State& state) {
  registerStepEngine();
  json document = stepEngineDocument();
  // Has to be added before the document is wrapped and dumped, because the node sees only the
  // resulting text.
  document["execution-strategy"] = "explicit";
  const std::string text = json{{"lm-executor", document}}.dump();
  TevraNodeConfig_Handle_t config = nullptr;
  TevraNode_Handle_t node = nullptr;
  if (TevraNodeConfig_createFromJson(text.c_str(), &config) != 0 || TevraNode_create(config, &node) != 0) {
    state.SkipWithError("executor not created");
    return;
  }
  const int32_t token = 7;
  tevra::bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    // The short-circuit evaluation keeps the order input, run, logits, and stops at the first call
    // that fails.
    if (TevraNode_setData(node, TEVRA_NODE_LM_EXECUTOR_TOKEN_INPUT, &token, sizeof(token), kTokenDescription) != 0 ||
        TevraNode_execute(node, nullptr, nullptr) != 0 ||
        TevraNode_getData(node, TEVRA_NODE_LM_EXECUTOR_LOGIT_OUTPUT, nullptr, onLogits, nullptr) != 0) {
      state.SkipWithError("step failed");
      break;
    }
  }
  TevraNode_free(node);
  TevraNodeConfig_free(config);
}
BENCHMARK(BM_ExecutorStepNode);

}  // namespace

BENCHMARK_MAIN();
