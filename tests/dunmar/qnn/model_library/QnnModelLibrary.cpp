// A tiny QNN model library for the wrapper's tests. QnnModel_composeGraphs creates its graphs
// in the given context through the backend's table (one by default, named "composed", with
// an 8-byte input "x" and output "y") and fills graph records of the shared layout with
// malloc'd copies; QnnModel_freeGraphsInfo releases them. Built without the free entry
// (TV_MODEL_LIBRARY_GENAI_ONLY) it offers only the CPU path's compose entry.
//
// Test control, reached with dlopen/dlsym on the same file:
//   int         TvModelLib_configure(json)  {"graphs": [names], "result": code}; null resets
//   const char* TvModelLib_lastCall(void)   the arguments of the last compose call, as JSON
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/qnn/QnnApiModelLibrary.hpp"

// C linkage keeps the plain names that dlsym looks up, and default visibility exports them even
// when the library is built with hidden symbols.
#define TV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using nlohmann::json;

// The member defaults are the reset state: TvModelLib_configure starts from a fresh Settings, so a
// key absent from the JSON falls back to these values and not to the previous ones.
struct Settings {
  std::vector<std::string> graphs = {"composed"};
  uint32_t result = 0;
};

// Guards g_settings and g_lastCall, which compose, configure and lastCall share; freeing touches
// neither and takes no lock.
std::mutex g_mutex;
Settings g_settings;
std::string g_lastCall = "null";

[[maybe_unused]] std::string handleText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

[[maybe_unused]] char* copyText(const char* s) {
  const size_t n = std::strlen(s) + 1;
  auto* out = static_cast<char*>(std::malloc(n));
  std::memcpy(out, s, n);
  return out;
}

// One application tensor of 8 bytes; names and dimensions are malloc'd like every record.
[[maybe_unused]] Qnn_Tensor_t makeTensor(const char* name, uint32_t id, Qnn_TensorType_t type) {
  Qnn_Tensor_t t{};
  t.version = QNN_TENSOR_VERSION_1;
  t.v1.id = id;
  t.v1.name = copyText(name);
  t.v1.type = type;
  t.v1.dataType = QNN_DATATYPE_UFIXED_POINT_8;
  t.v1.quantizeParams.encodingDefinition = QNN_DEFINITION_DEFINED;
  t.v1.quantizeParams.quantizationEncoding = QNN_QUANTIZATION_ENCODING_SCALE_OFFSET;
  // Scale 1 and offset 0 make the stored byte equal the real value; 1 x 8 one-byte elements give
  // the 8 bytes.
  t.v1.quantizeParams.scaleOffsetEncoding = {1.0f, 0};
  t.v1.rank = 2;
  t.v1.dimensions = static_cast<uint32_t*>(std::malloc(2 * sizeof(uint32_t)));
  t.v1.dimensions[0] = 1;
  t.v1.dimensions[1] = 8;
  t.v1.memType = QNN_TENSORMEMTYPE_RAW;
  return t;
}

// Undoes makeTensor for each tensor before freeing the list that holds its pointers. The graph
// handle is not released here, since it belongs to the context.
[[maybe_unused]] void freeRecord(GraphInfo_t* g) {
  if (!g) return;
  for (auto [list, n] : {std::pair{g->inputTensors, g->numInputTensors}, std::pair{g->outputTensors, g->numOutputTensors}}) {
    for (uint32_t i = 0; i < n; ++i) {
      std::free(const_cast<char*>(list[i].v1.name));
      std::free(list[i].v1.dimensions);
    }
    std::free(list);
  }
  std::free(g->graphName);
  std::free(g);
}

[[maybe_unused]] json describe(const QnnModelGraphConfigInfo* slot) {
  if (!slot) return nullptr;
  json configs = json::array();
  // A null list pointer and the terminating null entry both end the loop, so a slot without
  // configs gives an empty array.
  for (size_t k = 0; slot->graphConfigs && slot->graphConfigs[k]; ++k)
    configs.push_back({{"option", slot->graphConfigs[k]->option}, {"priority", slot->graphConfigs[k]->priority}});
  return {{"name", slot->graphName ? slot->graphName : ""}, {"configs", configs}};
}

}  // namespace

#ifndef TV_MODEL_LIBRARY_GENAI_ONLY

TV_EXPORT uint32_t QnnModel_composeGraphs(Qnn_BackendHandle_t backend, QNN_INTERFACE_VER_TYPE qnn,
                                          Qnn_ContextHandle_t context, const QnnModelGraphConfigInfo** configs,
                                          uint32_t configCount, GraphInfo_t*** graphsInfo, uint32_t* graphsCount,
                                          bool debug, QnnLog_Callback_t logCallback, QnnLog_Level_t logLevel) {
  // Held for the whole call, so a concurrent configure can't change the graph names while they are
  // being walked.
  std::lock_guard<std::mutex> lock(g_mutex);
  json call = {{"backend", handleText(backend)}, {"context", handleText(context)}, {"slots", json::array()},
               {"debug", debug},       {"logCallback", logCallback != nullptr},    {"logLevel", logLevel}};
  for (uint32_t i = 0; configs && i < configCount; ++i) call["slots"].push_back(describe(configs[i]));
  // Recorded before the early returns, so a test can read the arguments of a refused call too.
  g_lastCall = call.dump();
  if (g_settings.result != 0) return g_settings.result;
  if (!graphsInfo || !graphsCount || !qnn.graphCreate || !qnn.tensorCreateGraphTensor) return 1;

  const uint32_t n = static_cast<uint32_t>(g_settings.graphs.size());
  // calloc of zero items may return null, which QnnModel_freeGraphsInfo rejects with 1; one spare
  // slot keeps an empty graph list a valid array.
  auto** records = static_cast<GraphInfo_t**>(std::calloc(n ? n : 1, sizeof(GraphInfo_t*)));
  for (uint32_t g = 0; g < n; ++g) {
    const std::string& name = g_settings.graphs[g];
    const QnnGraph_Config_t** graphConfigs = nullptr;
    // There is no break, so the last slot with a matching name wins; without a match graphConfigs
    // stays null and the graph is created without options.
    for (uint32_t i = 0; configs && i < configCount; ++i)
      if (configs[i] && configs[i]->graphName && name == configs[i]->graphName) graphConfigs = configs[i]->graphConfigs;
    auto* r = static_cast<GraphInfo_t*>(std::calloc(1, sizeof(GraphInfo_t)));
    records[g] = r;
    r->graphName = copyText(name.c_str());
    r->numInputTensors = 1;
    r->inputTensors = static_cast<Qnn_Tensor_t*>(std::calloc(1, sizeof(Qnn_Tensor_t)));
    r->inputTensors[0] = makeTensor("x", 1, QNN_TENSOR_TYPE_APP_WRITE);
    r->numOutputTensors = 1;
    r->outputTensors = static_cast<Qnn_Tensor_t*>(std::calloc(1, sizeof(Qnn_Tensor_t)));
    r->outputTensors[0] = makeTensor("y", 2, QNN_TENSOR_TYPE_APP_READ);
    if (qnn.graphCreate(context, name.c_str(), graphConfigs, &r->graph) != QNN_SUCCESS ||
        qnn.tensorCreateGraphTensor(r->graph, &r->inputTensors[0]) != QNN_SUCCESS ||
        qnn.tensorCreateGraphTensor(r->graph, &r->outputTensors[0]) != QNN_SUCCESS) {
      // The bound is inclusive because records[g] is already stored: a failure at g = 1 frees
      // records 0 and 1. The caller's outputs stay untouched.
      for (uint32_t k = 0; k <= g; ++k) freeRecord(records[k]);
      std::free(records);
      return 2;
    }
  }
  *graphsInfo = records;
  *graphsCount = n;
  return 0;
}

// graphsCount has to be the count that compose reported, as the array carries no terminator.
// Nulling the caller's pointer makes a second call return 1 instead of freeing twice.
TV_EXPORT uint32_t QnnModel_freeGraphsInfo(GraphInfo_t*** graphsInfo, uint32_t graphsCount) {
  if (!graphsInfo || !*graphsInfo) return 1;
  for (uint32_t g = 0; g < graphsCount; ++g) freeRecord((*graphsInfo)[g]);
  std::free(*graphsInfo);
  *graphsInfo = nullptr;
  return 0;
}

#else

TV_EXPORT uint32_t QnnModel_GenAI_composeGraphs() { return 1; }

#endif

TV_EXPORT int TvModelLib_configure(const char* text) {
  Settings s;
  if (text) {
    // With exceptions off, bad JSON yields a discarded value, so the parse throws nothing across
    // the C entry.
    const json spec = json::parse(text, nullptr, false);
    if (spec.is_discarded() || !spec.is_object()) return -1;
    try {
      // value() throws on a wrong type, such as "graphs": 3. s is a local copy, so g_settings
      // keeps its old state when -1 is returned.
      s.graphs = spec.value("graphs", s.graphs);
      s.result = spec.value("result", s.result);
    } catch (const std::exception&) {
      return -1;
    }
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings = s;
  g_lastCall = "null";
  return 0;
}

// The pointer leads into g_lastCall's buffer and the lock ends with the return, so copy or parse
// the text before the next compose or configure call.
TV_EXPORT const char* TvModelLib_lastCall() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lastCall.c_str();
}
