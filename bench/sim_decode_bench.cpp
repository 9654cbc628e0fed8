// One decode step of a generated model on the simulated HTP backend, through the function
// table as the library drives it: the yardstick for end-to-end figures on this machine.
// Models: the acceptance model (4 layers, hidden 64, vocabulary 512) and a 4-layer,
// 256-wide, 4k-vocabulary model, with 256 cached positions of a CL-512 graph; flat u16 and
// native tiled u8 caches; the shape of the models imported from the tests' GGUF files.
#include <dlfcn.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "QnnInterface.h"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"

namespace {

using json = nlohmann::json;

// Owns the loaded backend library and the handles made through it, so a benchmark that returns
// early still releases everything.
struct Sim {
  Sim() {
    const std::string path = std::string(TEVRA_OUTPUT_DIR) + "/libQnnHtp.so";
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a timed call;
    // RTLD_LOCAL keeps the library's symbols out of global lookup, so they are fetched by dlsym
    // below.
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(dlerror());
    auto get = reinterpret_cast<QnnInterfaceGetProvidersFn_t>(dlsym(lib, "QnnInterface_getProviders"));
    resetLog = reinterpret_cast<void (*)()>(dlsym(lib, "TvSimHtp_reset"));
    const QnnInterface_t** list = nullptr;
    uint32_t n = 0;
    // The order matters: both symbols are tested before `get` is called, and list[0] is read only
    // once n is known to be nonzero.
    if (!get || !resetLog || get(&list, &n) != QNN_SUCCESS || n == 0) throw std::runtime_error("no provider");
    qnn = list[0]->QNN_INTERFACE_VER_NAME;
    qnn.backendCreate(nullptr, nullptr, &backend);
    qnn.deviceCreate(nullptr, nullptr, &device);
  }
  // Teardown runs in reverse of creation. The library closes last because the functions in `qnn`
  // live inside it; `ctx` is still null if the benchmark stopped before creating a context.
  ~Sim() {
    if (ctx) qnn.contextFree(ctx, nullptr);
    qnn.deviceFree(device);
    qnn.backendFree(backend);
    dlclose(lib);
  }
  void* lib = nullptr;
  void (*resetLog)() = nullptr;
  QNN_INTERFACE_VER_TYPE qnn{};
  Qnn_BackendHandle_t backend = nullptr;
  Qnn_DeviceHandle_t device = nullptr;
  Qnn_ContextHandle_t ctx = nullptr;
};

// Buffers of one graph, its cache holding `past` positions and the mask attending them.
struct Step {
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<std::vector<uint32_t>> dims;
  std::vector<Qnn_Tensor_t> in, out;
};

// Appends one zeroed buffer per tensor to `s`, then describes each to QNN in `target`. The
// descriptors borrow their memory, so `s` must outlive every execution.
void bind(const std::vector<tevra::sim::TensorDesc>& list, Step& s, std::vector<Qnn_Tensor_t>& target) {
  for (const auto& t : list) {
    s.buffers.emplace_back(tevra::sim::elementCount(t.dims) * tevra::sim::elementBytes(t.dataType), 0);
    s.dims.push_back(t.dims);
  }
  // Position of this list's first buffer: 0 for the inputs, bound first, and the input count for
  // the outputs.
  const size_t first = s.buffers.size() - list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    Qnn_Tensor_t q{};
    q.version = QNN_TENSOR_VERSION_1;
    q.v1.id = list[i].id;
    q.v1.dataType = static_cast<Qnn_DataType_t>(list[i].dataType);
    q.v1.rank = static_cast<uint32_t>(list[i].dims.size());
    // This pointer survives later growth of `s.dims`, since moving an inner vector keeps its heap
    // storage; the same holds for the buffers.
    q.v1.dimensions = s.dims[first + i].data();
    q.v1.memType = QNN_TENSORMEMTYPE_RAW;
    q.v1.clientBuf = {s.buffers[first + i].data(), static_cast<uint32_t>(s.buffers[first + i].size())};
    target.push_back(q);
  }
}

// Everything before the state loop is untimed setup, repeated whenever the library calls the
// benchmark again. `model` is a copy, so patching it leaves the shared constants untouched.
void decodeStep(benchmark::State& state, json model) {
  const uint32_t past = 256, cl = 512;
  // merge_patch merges nested objects, so a model that already sets a logits data type keeps it
  // and gains "rows".
  model.merge_patch({{"kind", "decoder"}, {"prefix", "llm"}, {"ar", {1}}, {"cl", {cl}}, {"splits", 1},
                     {"logits", {{"rows", "last"}}}});
  const auto bytes = tevra::sim::fixtures::makeContextBinary({{"models", {model}}});
  tevra::sim::ContextBinary bin;
  tevra::sim::parseContextBinary(bytes.data(), bytes.size(), bin, nullptr);
  // The parsed description supplies the names, ids and shapes used to bind tensors; the backend
  // loads the same bytes separately.
  const auto& g = bin.graphs.at(0);
  Sim sim;
  if (sim.qnn.contextCreateFromBinary(sim.backend, sim.device, nullptr, bytes.data(), bytes.size(), &sim.ctx,
                                      nullptr) != QNN_SUCCESS) {
    state.SkipWithError("contextCreateFromBinary failed");
    return;
  }
  Qnn_GraphHandle_t graph = nullptr;
  if (sim.qnn.graphRetrieve(sim.ctx, g.name.c_str(), &graph) != QNN_SUCCESS) {
    state.SkipWithError("graphRetrieve failed");
    return;
  }
  Step s;
  s.buffers.reserve(g.inputs.size() + g.outputs.size());
  bind(g.inputs, s, s.in);
  bind(g.outputs, s, s.out);
  const bool native = model["kv"].value("layout", std::string()) == "native";
  // Inputs were bound first, so buffer i belongs to input i. An input matching none of the names
  // below keeps its zeros.
  for (size_t i = 0; i < g.inputs.size(); ++i) {
    const auto& t = g.inputs[i];
    auto& b = s.buffers[i];
    if (t.name.rfind("past_", 0) == 0) {
      // Arbitrary cache codes.
      uint32_t x = 12345;
      // A linear congruential generator, wrapping modulo 2^32, whose top byte is kept. From 12345
      // the first state is 87628868, giving byte 5. The seed restarts for each tensor, so runs see
      // identical caches.
      for (auto& v : b) v = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    } else if (t.name == "attention_mask") {
      // Concat layout: the cached slots and the new row's column; scatter: slots 0..past.
      const uint32_t eb = tevra::sim::elementBytes(t.dataType);
      // Native attends columns 0 to 256 without a gap; concat attends 0 to 255 plus 511. Both come
      // to 257 positions.
      const uint32_t newCol = native ? past : cl - 1;
      for (uint32_t c = 0; c < cl; ++c)
        if (c < past || c == newCol) std::memset(&b[c * eb], 0xFF, eb);
    } else if (t.name == "cache_index") {
      // Slots 0 to 255 are filled, so 256 is the first free one.
      const int32_t at = static_cast<int32_t>(past);
      std::memcpy(b.data(), &at, 4);
    } else if (t.name == "input_ids") {
      const int32_t token = 42;
      std::memcpy(b.data(), &token, 4);
    } else if (t.name == "position_ids_cos") {
      // A cosine of one throughout, which paired with a zero sine means no rotation.
      const float one = 1.0f;
      for (size_t k = 0; k < b.size(); k += 4) std::memcpy(&b[k], &one, 4);
    }
  }
  int64_t n = 0;
  for (auto _ : state) {
    if (sim.qnn.graphExecute(graph, s.in.data(), static_cast<uint32_t>(s.in.size()), s.out.data(),
                             static_cast<uint32_t>(s.out.size()), nullptr, nullptr) != QNN_SUCCESS) {
      state.SkipWithError("graphExecute failed");
      break;
    }
    benchmark::DoNotOptimize(s.buffers.back().data());
    // Clearing happens after steps 4096, 8192 and so on: often enough to bound the log, rarely
    // enough that pausing the timer barely weighs on the result.
    if (++n % 4096 == 0) {
      state.PauseTiming();
      sim.resetLog();  // the stand-in logs every call
      state.ResumeTiming();
    }
  }
  // One item is one decode step, so the reported items per second read as tokens per second.
  state.SetItemsProcessed(state.iterations());
}

const json kSmall = {{"layers", 4}, {"hidden", 64}, {"heads", 4}, {"kv_heads", 2}, {"vocab", 512},
                     {"kv", {{"layout", "concat"}}}};
const json kMid = {{"layers", 4}, {"hidden", 256}, {"heads", 4}, {"kv_heads", 2}, {"vocab", 4096},
                   {"kv", {{"layout", "concat"}}}};
// Differs from kMid only in its cache settings, so comparing the two isolates layout and cache
// type.
const json kMidNative = {{"layers", 4}, {"hidden", 256}, {"heads", 4}, {"kv_heads", 2}, {"vocab", 4096},
                         {"kv", {{"layout", "native"}, {"data_type", "ufixed8"}}}};

// The shape of a model imported from the tests' GGUF files: f16 KV, f32 logits, the file's
// 262-token vocabulary and a 32,000-token variant.
json ggufShape(uint32_t vocab) {
  // Only the vocabulary varies between callers, so the gap between their timings is the cost of
  // the larger vocabulary.
  return {{"layers", 2}, {"hidden", 64}, {"heads", 4}, {"kv_heads", 2}, {"ffn", 96}, {"vocab", vocab},
          {"kv", {{"layout", "concat"}, {"data_type", "float16"}}}, {"logits", {{"data_type", "float32"}}}};
}

void BM_SimDecodeStep_L4_H64_V512_U16(benchmark::State& s) { decodeStep(s, kSmall); }
void BM_SimDecodeStep_Gguf_L2_H64_V262_F16(benchmark::State& s) { decodeStep(s, ggufShape(262)); }
void BM_SimDecodeStep_Gguf_L2_H64_V32000_F16(benchmark::State& s) { decodeStep(s, ggufShape(32000)); }
void BM_SimDecodeStep_L4_H256_V4096_U16(benchmark::State& s) { decodeStep(s, kMid); }
void BM_SimDecodeStep_L4_H256_V4096_NativeU8(benchmark::State& s) { decodeStep(s, kMidNative); }

BENCHMARK(BM_SimDecodeStep_L4_H64_V512_U16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimDecodeStep_L4_H256_V4096_U16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimDecodeStep_L4_H256_V4096_NativeU8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimDecodeStep_Gguf_L2_H64_V262_F16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimDecodeStep_Gguf_L2_H64_V32000_F16)->Unit(benchmark::kMicrosecond);

}  // namespace
// Expands to main, which has to sit outside the unnamed namespace to be the program's entry point.
BENCHMARK_MAIN();
