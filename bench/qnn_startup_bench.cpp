// The QNN wrapper per step and per load: executing a graph by name against a no-op execute
// of a stand-in table (the wrapper's own cost on top of the backend's), and the IO size plan
// over 4 contexts x 8 graphs x 300 tensors.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "ResourceManager.hpp"
#include "dunmar/qnn/QnnApi.hpp"

namespace dunmar {

// Gives the wrapper a table and graph records without a backend.
struct QnnApiTestAccess {
  static QNN_INTERFACE_VER_TYPE& table(QnnApi& q) { return q.m_qnnInterface; }
  static void addGraph(QnnApi& q, GraphInfo_t* g, uint64_t context) {
    const uint32_t index = q.m_graphsCount++;
    q.m_graphsInfo = static_cast<GraphInfo_t**>(std::realloc(q.m_graphsInfo, sizeof(GraphInfo_t*) * q.m_graphsCount));
    q.m_graphsInfo[index] = g;
    q.m_graphIndexByName[g->graphName] = index;
    q.m_contextIndexOfGraph[index] = context;
  }
  static void clearPlan(QnnApi& q) {
    q.m_graphTensors.clear();
    q.m_chunkSizes.clear();
  }
};

}  // namespace dunmar

namespace {

using dunmar::QnnApi;
using dunmar::QnnApiTestAccess;

Qnn_ErrorHandle_t noOpExecute(Qnn_GraphHandle_t, const Qnn_Tensor_t*, uint32_t, Qnn_Tensor_t*, uint32_t,
                              Qnn_ProfileHandle_t, Qnn_SignalHandle_t) {
  return QNN_SUCCESS;
}

// A record of its own (released by the wrapper) with `n` tensors of 4 x u16 as inputs.
GraphInfo_t* makeGraph(const std::string& name, uint32_t n, int graph) {
  auto* g = static_cast<GraphInfo_t*>(std::calloc(1, sizeof(GraphInfo_t)));
  g->graphName = strdup(name.c_str());
  g->numInputTensors = n;
  g->inputTensors = static_cast<Qnn_Tensor_t*>(std::calloc(n, sizeof(Qnn_Tensor_t)));
  for (uint32_t i = 0; i < n; ++i) {
    Qnn_TensorV1_t& t = g->inputTensors[i].v1;
    g->inputTensors[i].version = QNN_TENSOR_VERSION_1;
    // Half the names are shared by every graph, half are the graph's own.
    const std::string tensor = i % 2 ? "shared_" + std::to_string(i) : name + "_" + std::to_string(i);
    t.name = strdup(tensor.c_str());
    t.dataType = QNN_DATATYPE_UFIXED_POINT_16;
    t.quantizeParams.quantizationEncoding = QNN_QUANTIZATION_ENCODING_SCALE_OFFSET;
    t.rank = 2;
    t.dimensions = static_cast<uint32_t*>(std::malloc(2 * sizeof(uint32_t)));
    t.dimensions[0] = 1;
    t.dimensions[1] = 4 + static_cast<uint32_t>(graph % 3);
  }
  return g;
}

void BM_StubExecuteOnly(benchmark::State& state) {
  Qnn_Tensor_t in{}, out{};
  auto fn = &noOpExecute;
  benchmark::DoNotOptimize(fn);
  for (auto _ : state) benchmark::DoNotOptimize(fn(nullptr, &in, 1, &out, 1, nullptr, nullptr));
}
BENCHMARK(BM_StubExecuteOnly);

void BM_GraphExecuteByName(benchmark::State& state) {
  QnnApi api(nullptr, std::make_shared<tevra::ResourceManager>());
  QnnApiTestAccess::table(api).graphExecute = noOpExecute;
  for (int g = 0; g < 64; ++g) QnnApiTestAccess::addGraph(api, makeGraph("llm_ar1_cl4096_" + std::to_string(g) + "_of_64", 1, g), 0);
  const std::string name = "llm_ar1_cl4096_17_of_64";
  QnnApi::TimingMap timing;
  Qnn_Tensor_t in{}, out{};
  for (auto _ : state) benchmark::DoNotOptimize(api.graphExecuteByName(&in, &out, name, timing));
}
BENCHMARK(BM_GraphExecuteByName);

void BM_SizePlan(benchmark::State& state) {
  QnnApi api(nullptr, std::make_shared<tevra::ResourceManager>());
  for (int c = 0; c < 4; ++c)
    for (int g = 0; g < 8; ++g) QnnApiTestAccess::addGraph(api, makeGraph("c" + std::to_string(c) + "g" + std::to_string(g), 300, g), c);
  for (auto _ : state) {
    QnnApiTestAccess::clearPlan(api);
    if (!api.parseIOTensorsAndAccumulate()) state.SkipWithError("plan failed");
  }
}
BENCHMARK(BM_SizePlan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
