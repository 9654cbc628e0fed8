// Simulated QNN model library of the CPU path (libQnnGenAiTransformerModel.so).
// QnnModel_GenAI_composeGraphs composes one graph through the backend's function table: the
// inputs "x0" .. "x6" (and "x7", "x8" with KV quantisation), the outputs "output_genAI" and
// "output_npast", and one "GenAiTransformer" node carrying the scalar parameters (the
// backend reads the model file they name). QnnModel_freeGraphsInfo releases the records.
// TvSimGenAiModel_setHalfLogits(1) makes the logits output float16 in later compositions.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GenAiNames.hpp"
#include "SimControlCore.hpp"
#include "dunmar/qnn/QnnApiModelLibrary.hpp"

using json = nlohmann::json;
using tevra::sim::ControlCore;
using tevra::sim::hexHandle;

namespace {

ControlCore& core() { return tevra::sim::lasting<ControlCore>(); }

// Set by TvSimGenAiModel_setHalfLogits: "output_genAI" is float16 whatever the call asks.
std::atomic<bool>& halfLogits() { return tevra::sim::lasting<std::atomic<bool>>(); }

// Allocated with malloc because freeTensors and freeRecord release names with free. Returns null
// when the allocation fails.
char* copyText(const char* s) {
  const size_t n = std::strlen(s) + 1;
  auto* out = static_cast<char*>(std::malloc(n));
  if (out) std::memcpy(out, s, n);
  return out;
}

struct TensorPlan {
  // Borrowed; makeTensor makes the copy that the tensor owns.
  const char* name;
  Qnn_TensorType_t type;
  Qnn_DataType_t dataType;
  std::vector<uint32_t> dims;
};

// The returned tensor owns its name and dimensions until freeTensors releases them. Returning or
// assigning it copies only the pointers, so just the copy placed in the record may be freed.
Qnn_Tensor_t makeTensor(const TensorPlan& plan, uint32_t id) {
  Qnn_Tensor_t t{};
  t.version = QNN_TENSOR_VERSION_1;
  t.v1.id = id;
  t.v1.name = copyText(plan.name);
  t.v1.type = plan.type;
  t.v1.dataFormat = QNN_TENSOR_DATA_FORMAT_FLAT_BUFFER;
  t.v1.dataType = plan.dataType;
  // Set even for the 8-bit caches: their scales travel as the separate inputs "x7" and "x8", not
  // in the tensor's own parameters.
  t.v1.quantizeParams.encodingDefinition = QNN_DEFINITION_UNDEFINED;
  t.v1.quantizeParams.quantizationEncoding = QNN_QUANTIZATION_ENCODING_UNDEFINED;
  t.v1.rank = static_cast<uint32_t>(plan.dims.size());
  t.v1.dimensions = static_cast<uint32_t*>(std::malloc(plan.dims.size() * sizeof(uint32_t)));
  std::memcpy(t.v1.dimensions, plan.dims.data(), plan.dims.size() * sizeof(uint32_t));
  // The client buffer stays null with size 0 from the zeroed struct, so the tensor describes a
  // shape and type but holds no data.
  t.v1.memType = QNN_TENSORMEMTYPE_RAW;
  return t;
}

// A null list is fine whatever n says: the loop is skipped and free accepts null.
void freeTensors(Qnn_Tensor_t* list, uint32_t n) {
  for (uint32_t i = 0; list && i < n; ++i) {
    std::free(const_cast<char*>(list[i].v1.name));
    std::free(list[i].v1.dimensions);
  }
  std::free(list);
}

// Releases the record's memory only; the graph handle stored in it is not closed here.
void freeRecord(GraphInfo_t* g) {
  if (!g) return;
  freeTensors(g->inputTensors, g->numInputTensors);
  freeTensors(g->outputTensors, g->numOutputTensors);
  std::free(g->graphName);
  std::free(g);
}

std::vector<uint32_t> dimsOf(const uint32_t* dims, uint32_t rank) {
  // Null dimensions give an empty vector. For input, output and cache shapes this then fails the
  // rank test in QnnModel_GenAI_composeGraphs.
  return dims ? std::vector<uint32_t>(dims, dims + rank) : std::vector<uint32_t>{};
}

}  // namespace

TVSIM_EXPORT uint32_t QnnModel_GenAI_composeGraphs(
    Qnn_BackendHandle_t backend, QNN_INTERFACE_VER_TYPE qnn, Qnn_ContextHandle_t context,
    const QnnModelGraphConfigInfo** configs, uint32_t configCount, const uint32_t* inputDims, uint32_t inputRank,
    const uint32_t* outputDims, uint32_t outputRank, const uint32_t* kvDims, uint32_t kvRank,
    const uint32_t* kvScaleDims, bool halfPrecision, bool kvQuantization, const Qnn_Param_t* params,
    uint32_t paramCount, const char* graphName, GraphInfo_t*** graphsInfo, uint32_t* graphsCount, bool debug,
    QnnLog_Callback_t logCallback, QnnLog_Level_t logLevel) {
  json named = json::object();
  json types = json::array();
  for (uint32_t i = 0; params && i < paramCount; ++i) {
    // When a name repeats, the last value replaces the earlier one, while types keeps one entry
    // per parameter in call order. The two can therefore differ in length.
    named[params[i].name ? params[i].name : ""] = tevra::sim::genai::scalarJson(params[i].scalarParam);
    types.push_back(params[i].scalarParam.dataType);
  }
  // The scale shape has no rank of its own: kvScaleDims is read with kvRank, so a non-null pointer
  // must lead to that many entries.
  const std::vector<uint32_t> input = dimsOf(inputDims, inputRank), output = dimsOf(outputDims, outputRank),
                              kv = dimsOf(kvDims, kvRank), kvScale = dimsOf(kvScaleDims, kvRank);
  json call = {{"backend", hexHandle(backend)}, {"context", hexHandle(context)}, {"configs", hexHandle(configs)},
               {"configCount", configCount},    {"inputDims", input},          {"outputDims", output},
               {"kvDims", kv},                  {"kvScaleDims", kvScale},      {"halfPrecision", halfPrecision},
               {"kvQuantization", kvQuantization}, {"params", named},          {"paramTypes", types},
               {"graphName", graphName ? graphName : ""}, {"debug", debug}, {"logCallback", logCallback != nullptr},
               {"logLevel", logLevel}};
  // A nonzero result ends the call with that code before any argument is checked or anything is
  // allocated.
  if (uint64_t e = core().enter("composeGraphs", call)) return static_cast<uint32_t>(e);
  // Result 1 means unusable arguments or a missing backend function, 2 means the backend refused a
  // step. Input and output shapes need two dimensions and the cache shape four.
  if (!graphsInfo || !graphsCount || !graphName || input.size() != 2 || output.size() != 2 || kv.size() != 4)
    return 1;
  if (!qnn.graphCreate || !qnn.tensorCreateGraphTensor || !qnn.graphAddNode) return 1;

  const Qnn_DataType_t kvType = kvQuantization ? QNN_DATATYPE_INT_8 : QNN_DATATYPE_FLOAT_32;
  // Embedding rows are float32; token ids int32 (the row count is the first input dimension).
  const bool embeddings = named.value(tevra::sim::genai::kInputType, 1u) == 2u;
  std::vector<TensorPlan> inputs = {
      {"x0", QNN_TENSOR_TYPE_APP_WRITE, embeddings ? QNN_DATATYPE_FLOAT_32 : QNN_DATATYPE_INT_32, input},
      {"x1", QNN_TENSOR_TYPE_APP_WRITE, QNN_DATATYPE_INT_32, {1}},
      {"x2", QNN_TENSOR_TYPE_APP_WRITE, QNN_DATATYPE_INT_32, {1}},
      {"x3", QNN_TENSOR_TYPE_APP_WRITE, kvType, kv},
      {"x4", QNN_TENSOR_TYPE_APP_WRITE, kvType, kv},
      {"x5", QNN_TENSOR_TYPE_APP_WRITE, QNN_DATATYPE_INT_32, {1}},
      {"x6", QNN_TENSOR_TYPE_APP_WRITE, QNN_DATATYPE_FLOAT_32, {tevra::sim::genai::kAlphaSlots}}};
  // The scale shape is used only here, so kvScaleDims may be null when the caches are float32.
  if (kvQuantization) {
    inputs.push_back({"x7", QNN_TENSOR_TYPE_APP_WRITE, QNN_DATATYPE_FLOAT_32, kvScale});
    inputs.push_back({"x8", QNN_TENSOR_TYPE_APP_WRITE, QNN_DATATYPE_FLOAT_32, kvScale});
  }
  // The caller's flag and the switch are combined with "or": the switch can force float16 but
  // can't undo a caller's request for it.
  const std::vector<TensorPlan> outputs = {
      {"output_genAI", QNN_TENSOR_TYPE_APP_READ,
       halfPrecision || halfLogits().load() ? QNN_DATATYPE_FLOAT_16 : QNN_DATATYPE_FLOAT_32, output},
      {"output_npast", QNN_TENSOR_TYPE_APP_READ, QNN_DATATYPE_INT_32, {1}}};

  auto* record = static_cast<GraphInfo_t*>(std::calloc(1, sizeof(GraphInfo_t)));
  record->graphName = copyText(graphName);
  record->numInputTensors = static_cast<uint32_t>(inputs.size());
  record->inputTensors = static_cast<Qnn_Tensor_t*>(std::calloc(inputs.size(), sizeof(Qnn_Tensor_t)));
  record->numOutputTensors = static_cast<uint32_t>(outputs.size());
  record->outputTensors = static_cast<Qnn_Tensor_t*>(std::calloc(outputs.size(), sizeof(Qnn_Tensor_t)));
  // Ids run on from inputs to outputs, starting at 1. The outputs get 8 and 9 after seven inputs,
  // or 10 and 11 when the two scale inputs are present.
  uint32_t id = 1;
  for (size_t i = 0; i < inputs.size(); ++i) record->inputTensors[i] = makeTensor(inputs[i], id++);
  for (size_t i = 0; i < outputs.size(); ++i) record->outputTensors[i] = makeTensor(outputs[i], id++);

  // From here ok chains the steps: the first failure skips the remaining calls. The graph must
  // exist before its tensors, and the tensors before the node that refers to them.
  bool ok = qnn.graphCreate(context, graphName, nullptr, &record->graph) == QNN_SUCCESS;
  // The backend gets the address of the record's own tensor, so anything it writes there is also
  // what the node below and the caller see.
  for (uint32_t i = 0; ok && i < record->numInputTensors; ++i)
    ok = qnn.tensorCreateGraphTensor(record->graph, &record->inputTensors[i]) == QNN_SUCCESS;
  for (uint32_t i = 0; ok && i < record->numOutputTensors; ++i)
    ok = qnn.tensorCreateGraphTensor(record->graph, &record->outputTensors[i]) == QNN_SUCCESS;
  if (ok) {
    Qnn_OpConfig_t node{};
    node.name = graphName;
    node.packageName = tevra::sim::genai::kPackage;
    node.typeName = tevra::sim::genai::kOpType;
    node.numOfParams = paramCount;
    // The node borrows the caller's parameters and the record's tensors; nothing is copied or
    // handed over for freeing.
    node.params = params;
    node.numOfInputs = record->numInputTensors;
    node.inputTensors = record->inputTensors;
    node.numOfOutputs = record->numOutputTensors;
    node.outputTensors = record->outputTensors;
    ok = qnn.graphAddNode(record->graph, node) == QNN_SUCCESS;
  }
  // On failure the record is released and the caller's graphsInfo and graphsCount stay as they
  // were.
  if (!ok) {
    freeRecord(record);
    return 2;
  }
  // The caller receives an array of record pointers, here with one entry. Array and record are
  // separate allocations, and QnnModel_freeGraphsInfo frees both.
  auto** records = static_cast<GraphInfo_t**>(std::calloc(1, sizeof(GraphInfo_t*)));
  records[0] = record;
  *graphsInfo = records;
  *graphsCount = 1;
  return 0;
}

TVSIM_EXPORT uint32_t QnnModel_freeGraphsInfo(GraphInfo_t*** graphsInfo, uint32_t graphsCount) {
  if (uint64_t e = core().enter("freeGraphsInfo", {{"count", graphsCount}})) return static_cast<uint32_t>(e);
  // The pointer is set to null after a release, so a second call with the same variable returns 1
  // instead of freeing twice.
  if (!graphsInfo || !*graphsInfo) return 1;
  // graphsCount must be the count that came with the array, since the loop trusts it; null entries
  // are skipped by freeRecord.
  for (uint32_t g = 0; g < graphsCount; ++g) freeRecord((*graphsInfo)[g]);
  std::free(*graphsInfo);
  *graphsInfo = nullptr;
  return 0;
}

TVSIM_DEFINE_CONTROL(TvSimGenAiModel, core)

TVSIM_EXPORT void TvSimGenAiModel_reset(void) {
  core().reset();
  // The switch lives outside the control core, so resetting the core alone would leave float16
  // logits on for the next composition.
  halfLogits().store(false);
}

TVSIM_EXPORT void TvSimGenAiModel_setHalfLogits(int on) { halfLogits().store(on != 0); }
