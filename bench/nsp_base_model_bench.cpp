// The NPU base model per step and per load: a split's execute against a direct execute by name
// on a no-op table, the adaptor hooks with none and with two adaptors, the binary16 conversion
// and the LoRA weight flush against memcpy and memset, LoRA weight loading from raw files, and
// making and registering 64 variants of 300 tensors.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/engines/NspEngineParams.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "support/ResourceManager.hpp"

namespace dunmar {

// Gives the wrapper a table and graph records without a backend.
struct QnnApiTestAccess {
  // Returns the table by reference, so a benchmark can replace single entries in place.
  static QNN_INTERFACE_VER_TYPE& table(QnnApi& q) { return q.m_qnnInterface; }
  static void addGraph(QnnApi& q, GraphInfo_t* g) {
    // The index is taken before the count grows: with 3 graphs held, the new one gets index 3 and
    // the array is resized to 4. The array, the name map and the context map must all agree on
    // this index.
    const uint32_t index = q.m_graphsCount++;
    // Only the array of pointers may move here; the records themselves stay where they are, so
    // pointers to them remain valid.
    q.m_graphsInfo = static_cast<GraphInfo_t**>(std::realloc(q.m_graphsInfo, sizeof(GraphInfo_t*) * q.m_graphsCount));
    q.m_graphsInfo[index] = g;
    q.m_graphIndexByName[g->graphName] = index;
    q.m_contextIndexOfGraph[index] = 0;
  }
};

}  // namespace dunmar

namespace {

using dunmar::QnnApi;
using dunmar::QnnApiTestAccess;

// Has the signature of the table's graphExecute entry and reports success at once, so the time
// measured is that of the code around the call.
Qnn_ErrorHandle_t noOpExecute(Qnn_GraphHandle_t, const Qnn_Tensor_t*, uint32_t, Qnn_Tensor_t*, uint32_t,
                              Qnn_ProfileHandle_t, Qnn_SignalHandle_t) {
  return QNN_SUCCESS;
}

// A record (released by whoever owns it with releaseGraphInfo) of `n` inputs named
// prefix_<i> of `elements` values of `type`, and one output "out".
GraphInfo_t* makeGraph(const std::string& name, const std::string& prefix, uint32_t n, uint32_t elements,
                       Qnn_DataType_t type = QNN_DATATYPE_UFIXED_POINT_16) {
  // calloc leaves the fields not set below at zero or null. The record, its names and its
  // dimensions all come from the C heap.
  auto* g = static_cast<GraphInfo_t*>(std::calloc(1, sizeof(GraphInfo_t)));
  g->graphName = strdup(name.c_str());
  auto fill = [&](Qnn_Tensor_t& tensor, const std::string& tensorName, uint32_t count) {
    tensor.version = QNN_TENSOR_VERSION_1;
    Qnn_TensorV1_t& t = tensor.v1;
    t.name = strdup(tensorName.c_str());
    t.dataType = type;
    t.quantizeParams.encodingDefinition = QNN_DEFINITION_DEFINED;
    t.quantizeParams.quantizationEncoding = QNN_QUANTIZATION_ENCODING_SCALE_OFFSET;
    // A stored value q stands for (q - 32768) x 0.5, so 32768 is zero and a u16 covers -16384 to
    // 16383.5.
    t.quantizeParams.scaleOffsetEncoding = {0.5f, -32768};
    t.rank = 2;
    // The shape is [1, count]; BenchModel::bind relies on the element count being in
    // dimensions[1].
    t.dimensions = static_cast<uint32_t*>(std::malloc(2 * sizeof(uint32_t)));
    t.dimensions[0] = 1;
    t.dimensions[1] = count;
  };
  g->numInputTensors = n;
  g->inputTensors = static_cast<Qnn_Tensor_t*>(std::calloc(n, sizeof(Qnn_Tensor_t)));
  for (uint32_t i = 0; i < n; ++i) fill(g->inputTensors[i], prefix + "_" + std::to_string(i), elements);
  g->numOutputTensors = 1;
  g->outputTensors = static_cast<Qnn_Tensor_t*>(std::calloc(1, sizeof(Qnn_Tensor_t)));
  fill(g->outputTensors[0], "out", elements);
  return g;
}

std::shared_ptr<dunmar::Env> makeEnv() { return dunmar::Env::create(std::make_shared<tevra::ResourceManager>()); }

// Variants are given the address of this map, so it has to outlive them, hence its place at
// namespace scope.
const dunmar::LayerNameMap kLayers = {{dunmar::LAYER_INPUT, "input_ids"}, {dunmar::LAYER_OUTPUT, "logits"}};

// A model over in-memory records whose tensors live in heap buffers.
class BenchModel : public dunmar::QnnNspBaseModel {
 public:
  // Does by hand what a load would: creates the heap tensors, makes one variant per record and
  // gives each tensor a buffer. The model takes over the records and releases them in its
  // destructor.
  BenchModel(std::shared_ptr<dunmar::Env> env, const dunmar::NspEngineParams& params,
             const std::vector<GraphInfo_t*>& records)
      : QnnNspBaseModel(env, params) {
    ioTensor = std::make_shared<dunmar::IOTensor>(dunmar::IOBuffer::kHeapMemory, nullptr);
    ioTensor->initialize(nullptr, 0, std::make_shared<dunmar::Estimator>());
    qnnApi->setIOTensor(ioTensor);
    // Reserving up front keeps the variants already made from being moved as more are added.
    variants.reserve(records.size());
    for (GraphInfo_t* g : records) {
      m_records.push_back(g);
      variants.emplace_back(g, &kLayers, env, std::unordered_set<std::string>{"past_"}, "past_", 1);
      for (uint32_t i = 0; i < g->numInputTensors; ++i) bind(g->inputTensors[i]);
      // makeGraph creates exactly one output, so index 0 covers them.
      bind(g->outputTensors[0]);
    }
    // Set directly, because the initialization steps overridden below do nothing.
    hasLoraWeights = true;
  }
  ~BenchModel() override {
    // The model's reference and the one handed to qnnApi are dropped before the records are
    // released, since the tensors mapped through ioTensor are part of those records.
    ioTensor.reset();
    qnnApi->setIOTensor(nullptr);
    for (GraphInfo_t* g : m_records) {
      dunmar::releaseGraphInfo(g);
    }
  }
  bool initializeModel() override { return true; }
  bool validateModel() override { return true; }
  bool initializeIOTensors() override { return true; }
  bool initializeTensorPointers() override { return true; }

 private:
  void bind(Qnn_Tensor_t& t) {
    // The buffer size follows from the shape and data type: 1048576 elements of u16 take 2 MiB.
    const uint64_t size = static_cast<uint64_t>(t.v1.dimensions[1]) * dunmar::QnnUtils::DataType(t.v1.dataType).size();
    const uint64_t index = ioTensor->allocateChunk(size);
    // Each tensor has a chunk of its own, so its offset is 0 and no two tensors overlap.
    ioTensor->mapFusedBufferOffset(&t, index, 0, nullptr, size);
  }
  std::vector<GraphInfo_t*> m_records;
};

// ---- execution ------------------------------------------------------------------------------

struct ExecFixture {
  // Members are destroyed in reverse order, so the variants go before the api that was given the
  // same records.
  QnnApi api{nullptr, std::make_shared<tevra::ResourceManager>()};
  std::shared_ptr<dunmar::Env> env = makeEnv();
  std::vector<std::unique_ptr<dunmar::GraphVariant>> variants;
  ExecFixture() {
    QnnApiTestAccess::table(api).graphExecute = noOpExecute;
    // Makes llm_ar1_cl4096 up to llm_ar128_cl4096, doubling each time; g = 5 is llm_ar32_cl4096,
    // the one the direct benchmark runs.
    for (int g = 0; g < 8; ++g) {
      GraphInfo_t* info = makeGraph("llm_ar" + std::to_string(1 << g) + "_cl4096", "in", 4, 4);
      QnnApiTestAccess::addGraph(api, info);
      variants.push_back(std::make_unique<dunmar::GraphVariant>(info, &kLayers, env, std::unordered_set<std::string>{},
                                                               "past_", 1));
    }
  }
};

void BM_DirectExecuteByName(benchmark::State& state) {
  ExecFixture f;
  const GraphInfo_t* g = f.variants[5]->graphInfo;
  // Copied once outside the loop, so building the string is not part of the time per call.
  const std::string name = g->graphName;
  QnnApi::TimingMap timing;
  for (auto _ : state) benchmark::DoNotOptimize(f.api.graphExecuteByName(g->inputTensors, g->outputTensors, name, timing));
}
BENCHMARK(BM_DirectExecuteByName);

void BM_SplitExecute(benchmark::State& state) {
  ExecFixture f;
  dunmar::QnnNspGraph graph(0, f.env, &f.api, nullptr);
  // The split gets raw pointers; the fixture keeps the variants alive and at fixed addresses
  // through its unique_ptrs.
  for (auto& v : f.variants) graph.addVariant(v.get());
  const std::string policy = "lazy";
  // 32 and 4096 match llm_ar32_cl4096, the graph BM_DirectExecuteByName executes, so the
  // difference between the two is the split's own work.
  for (auto _ : state) benchmark::DoNotOptimize(graph.execute(32, 4096, 3, true, policy, false));
}
BENCHMARK(BM_SplitExecute);

// ---- adaptor hooks ------------------------------------------------------------------------------

class CountingAdaptor : public dunmar::ModelIOAdaptor {
 public:
  bool setup(std::shared_ptr<dunmar::Env>, dunmar::ModelIOSpec*) override { return true; }
  bool prepareInputs(const dunmar::InferenceInfo& info, const dunmar::ModelIOSpec::TensorMap& inputs) override {
    // Using the map's size and n_past keeps the compiler from dropping the arguments, while the
    // adaptor itself adds next to no work.
    benchmark::DoNotOptimize(inputs.size() + static_cast<size_t>(info.n_past));
    return true;
  }
  void handleOutputs(const dunmar::InferenceInfo&, const dunmar::ModelIOSpec::TensorMap& outputs) override {
    benchmark::DoNotOptimize(outputs.size());
  }
  const std::string& getName() const override { return m_name; }

 private:
  // A member rather than a local, because getName returns a reference to it.
  std::string m_name = "count";
};

void BM_AdaptorHooks(benchmark::State& state) {
  dunmar::NspEngineParams params;
  std::vector<GraphInfo_t*> records;
  for (int g = 0; g < 4; ++g) records.push_back(makeGraph("llm_ar" + std::to_string(1 << g) + "_cl4096", "in", 16, 4));
  BenchModel model(makeEnv(), params, records);
  for (int64_t i = 0; i < state.range(0); ++i) model.registerModelIOAdaptor(std::make_shared<CountingAdaptor>());
  // The first two values match the record llm_ar4_cl4096, made at g = 2.
  const dunmar::InferenceInfo info{4, 4096, 10, 0, 4, 4, true};
  for (auto _ : state) {
    // Reset on each pass, so a value set by one call does not reach the next.
    bool skip = false;
    benchmark::DoNotOptimize(model.prepareAdaptorInputs(info, skip));
    benchmark::DoNotOptimize(model.handleAdaptorOutputs(info));
  }
}
// The run with 0 adaptors is the base cost of the two hooks; what the run with 2 adds is the cost
// of the adaptors.
BENCHMARK(BM_AdaptorHooks)->Arg(0)->Arg(2);

// ---- conversions and LoRA buffers ----------------------------------------------------------------

constexpr size_t kValues = 1u << 20;

void BM_Fp32ToFp16(benchmark::State& state) {
  std::vector<float> src(kValues);
  // The ramp runs from -1000 to about 386973 and passes 65504, the largest finite binary16 value,
  // near i = 179741, so the input holds values both inside and beyond the target's range.
  for (size_t i = 0; i < kValues; ++i) src[i] = static_cast<float>(i) * 0.37f - 1000.0f;
  std::vector<uint16_t> dst(kValues);
  for (auto _ : state) {
    dunmar::fp32ToFp16(dst.data(), src.data(), kValues);
    benchmark::ClobberMemory();
  }
  // Counts the 4 MiB of floats read, not the 2 MiB written, to match the rate of the memcpy
  // benchmark.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValues * sizeof(float)));
}
BENCHMARK(BM_Fp32ToFp16)->Unit(benchmark::kMicrosecond);

void BM_MemcpyFloats4MB(benchmark::State& state) {
  std::vector<float> src(kValues, 1.0f), dst(kValues);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kValues * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValues * sizeof(float)));
}
BENCHMARK(BM_MemcpyFloats4MB)->Unit(benchmark::kMicrosecond);

// 16 MB of u16 LoRA weight inputs: 8 tensors of 1M elements.
std::vector<GraphInfo_t*> loraRecords(uint32_t elements = 1u << 20) {
  return {makeGraph("lora_ar1_cl4096", "lora", 8, elements)};
}

void BM_FlushLoraWeights16MB(benchmark::State& state) {
  dunmar::NspEngineParams params;
  // The vector of records is a temporary, but the model copies its pointers and owns what they
  // point to.
  BenchModel model(makeEnv(), params, loraRecords());
  for (auto _ : state) {
    if (!model.flushLoraWeights()) state.SkipWithError("flush failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 16 * (1u << 20)));
}
BENCHMARK(BM_FlushLoraWeights16MB)->Unit(benchmark::kMicrosecond);

void BM_Memset16MB(benchmark::State& state) {
  // The vector's zero fill touches the pages before timing starts, so the loop does not include
  // first-touch faults.
  std::vector<uint8_t> buffer(16u << 20);
  for (auto _ : state) {
    std::memset(buffer.data(), 0x80, buffer.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_Memset16MB)->Unit(benchmark::kMicrosecond);

// Loading 8 x 1M float weights (32 MB of files, read from the page cache) into u16 inputs.
void BM_ApplyLoraWeights(benchmark::State& state) {
  namespace fs = std::filesystem;
  // The subdirectory "w" made below is the one the adapter's "path" names in the configuration.
  const fs::path dir = fs::temp_directory_path() / ("nsp_base_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "w");
  std::vector<float> values(1u << 20);
  // Values run from 0 to 9.99, well inside the -16384 to 16383.5 that the inputs' encoding can
  // hold.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000) * 0.01f;
  // Names follow the tensors that makeGraph creates with the prefix "lora": lora_0.raw belongs to
  // input lora_0, up to lora_7.raw. Each file is 4 MiB.
  for (int i = 0; i < 8; ++i)
    std::ofstream(dir / "w" / ("lora_" + std::to_string(i) + ".raw"), std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
  auto env = makeEnv();
  dunmar::NspEngineParams params;
  params.modelDir = dir;
  params.loraVersion = 1;
  params.loraConfig = std::make_shared<dunmar::LoraConfig>(
      nlohmann::json{{"lora-version", 1},
                     {"lora", {{{"adapter-name", "a"}, {"alpha-tensor-name", ""}, {"alphas", nlohmann::json::array()},
                                {"alpha-tensor-value", nlohmann::json::array()}, {"path", "w"}}}}},
      "loraConfig", env);
  {
    // The enclosing block destroys the model before its weight files are removed.
    BenchModel model(env, params, loraRecords());
    for (auto _ : state) {
      if (!model.applyLoraWeights("a")) state.SkipWithError("apply failed");
    }
    // Counts the 32 MiB of floats in the files rather than the 16 MiB of u16 they become, as
    // BM_MemcpyFloats32MB does.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 32 * (1u << 20)));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ApplyLoraWeights)->Unit(benchmark::kMicrosecond);

void BM_MemcpyFloats32MB(benchmark::State& state) {
  std::vector<float> src(8u << 20, 1.0f), dst(8u << 20);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size() * sizeof(float)));
}
BENCHMARK(BM_MemcpyFloats32MB)->Unit(benchmark::kMicrosecond);

// ---- per load -----------------------------------------------------------------------------------

// 64 variants of 300 tensors made and registered in their splits; reported per variant.
void BM_VariantsPerLoad(benchmark::State& state) {
  auto env = makeEnv();
  std::vector<GraphInfo_t*> records;
  // Each split gets the 32 combinations of 8 AR and 4 CL values once. For g = 45: 45 % 8 = 5 gives
  // ar6, 45 / 8 % 4 = 1 gives cl1024 and 45 / 32 = 1 gives split 2, so the name is
  // llm_ar6_cl1024_2_of_2.
  for (int g = 0; g < 64; ++g)
    records.push_back(makeGraph("llm_ar" + std::to_string(1 + g % 8) + "_cl" + std::to_string(512 << (g / 8 % 4)) + "_" +
                                    std::to_string(g / 32 + 1) + "_of_2",
                                "t" + std::to_string(g), 300, 4));
  for (auto _ : state) {
    std::vector<dunmar::GraphVariant> variants;
    // Needed for correctness as well as speed: the splits are given addresses of elements, which a
    // reallocation would leave dangling.
    variants.reserve(records.size());
    // Declared after the variants, so the splits are destroyed before the variants they were
    // given.
    std::vector<dunmar::QnnNspGraph> graphs;
    for (uint32_t s = 0; s < 2; ++s) graphs.emplace_back(s, env, nullptr, nullptr);
    for (size_t g = 0; g < records.size(); ++g) {
      variants.emplace_back(records[g], &kLayers, env, std::unordered_set<std::string>{"past_"}, "past_", 1);
      // Records 0 to 31 go to split 0 and 32 to 63 to split 1, in line with the "1_of_2" and
      // "2_of_2" in their names.
      graphs[g / 32].addVariant(&variants.back());
    }
    benchmark::DoNotOptimize(variants.data());
  }
  // kIsRate divides the variants made by the measured time and kInvert takes the reciprocal,
  // giving seconds per variant: 10 iterations in 0.064 s make 640 variants, 0.0001 s each.
  state.counters["us_per_variant"] = benchmark::Counter(static_cast<double>(state.iterations() * records.size()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The records are reused by every iteration and no BenchModel owns them here, so they are
  // released by hand once the loop's variants are gone.
  for (GraphInfo_t* g : records) dunmar::releaseGraphInfo(g);
}
BENCHMARK(BM_VariantsPerLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
