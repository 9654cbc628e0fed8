// Simulated QNN CPU backend (libQnnGenAiTransformer.so). Graphs are composed through the
// function table (graphCreate, tensorCreateGraphTensor, one "GenAiTransformer" node of
// platform/qnn_cpu/GenAiNames.hpp added with graphAddNode, graphFinalize); executing one runs
// the llama decoder of the model file its node names (GenAiDecoder.hpp) over the caller's
// raw buffers. Entries check their handles and arguments and answer QNN-style codes; the
// control functions at the end inject failures, read the call log and emit log lines.
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GenAiDecoder.hpp"
#include "GenAiNames.hpp"
#include "QnnInterface.h"
#include "SimControlCore.hpp"
#include "SimLogHandles.hpp"
#include "SimFormats.hpp"

using json = nlohmann::json;
using tevra::sim::ControlCore;
using tevra::sim::hexHandle;

namespace {

namespace genai = tevra::sim::genai;

// Chosen: the CPU backend's id.
constexpr uint32_t kBackendIdCpu = 3;

// Entries report to this one control core first: enter records the call, and a nonzero answer is
// handed back as the entry's own result before any of its arguments are checked.
ControlCore& core() { return tevra::sim::lasting<ControlCore>(); }
tevra::sim::LogHandles& logs() { return tevra::sim::lasting<tevra::sim::LogHandles>(); }

// An empty type: a backend is nothing but its address, which serves as the handle and is looked up
// in State::backends.
struct Backend {};
struct Context;

// A copy of what the caller declared for one graph tensor, so the caller's struct and its
// dimension array need not outlive tensorCreateGraphTensor. Later matching goes by name and
// position; the id is only stored.
struct TensorInfo {
  std::string name;
  uint32_t id = 0;
  Qnn_DataType_t dataType = 0;
  std::vector<uint32_t> dims;
};

// A graph goes through three stages: tensors are declared, the node sets decoder, then finalized
// becomes true. Each stage closes the one before it, so no tensor can be added once decoder is
// set, and graphExecute refuses a graph that is not finalized.
struct Graph {
  Context* context = nullptr;
  std::string name;
  std::vector<TensorInfo> inputs, outputs;
  std::unique_ptr<genai::Decoder> decoder;
  json params = json::object();
  bool finalized = false;
  std::vector<uint8_t*> in, out;  // resolved buffers, reused between executions
};

// Owns its graphs. State::graphs holds plain pointers to the same objects, so they have to leave
// that set before the context is deleted.
struct Context {
  Backend* backend = nullptr;
  std::vector<std::unique_ptr<Graph>> graphs;
};

// The sets are the registry of live handles. An entry casts the caller's handle and looks the
// address up before following it, so a stale or foreign handle gets an error code instead of being
// dereferenced. The mutex guards every field here and the objects the sets point to.
struct State {
  std::mutex mutex;
  std::set<Backend*> backends;
  std::set<Context*> contexts;
  std::set<Graph*> graphs;
  bool noOp = false;  // executions only check their tensors
  uint64_t executions = 0;
};

State& state() { return tevra::sim::lasting<State>(); }


// Multiplies the element size by each dimension, so a tensor of rank 0 counts as one element.
// Float32 with dimensions {2, 3} gives 4 * 2 * 3 = 24 bytes.
uint64_t tensorBytes(const TensorInfo& t) {
  uint64_t n = tevra::sim::elementBytes(t.dataType);
  for (uint32_t d : t.dims) n *= d;
  return n;
}

// Returns null when the name is absent and then leaves *index as it was. The index is useful
// because Graph::in and Graph::out run parallel to the inputs and outputs lists.
const TensorInfo* find(const std::vector<TensorInfo>& list, const char* name, size_t* index = nullptr) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].name == name) {
      if (index) *index = i;
      return &list[i];
    }
  return nullptr;
}

// ---- log, backend, context ---------------------------------------------------------------

Qnn_ErrorHandle_t logCreate(QnnLog_Callback_t cb, QnnLog_Level_t level, Qnn_LogHandle_t* out) {
  return logs().create(core(), cb, level, out);
}

Qnn_ErrorHandle_t logSetLogLevel(Qnn_LogHandle_t h, QnnLog_Level_t level) {
  return logs().setLevel(core(), h, level);
}

Qnn_ErrorHandle_t logFree(Qnn_LogHandle_t h) { return logs().free(core(), h); }

Qnn_ErrorHandle_t backendCreate(Qnn_LogHandle_t log, const QnnBackend_Config_t** config, Qnn_BackendHandle_t* out) {
  // Names this call's entry in the call log, so the new handle can be added to it once it exists.
  // A call refused below keeps its entry without a handle.
  size_t record = 0;
  if (uint64_t e = core().enter("backendCreate", {{"log", hexHandle(log)}, {"configs", config && config[0] ? 1 : 0}},
                                &record))
    return e;
  if (!out) return QNN_BACKEND_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  // A null log handle is accepted, but one that is given must be live.
  if (log && !logs().contains(log)) return QNN_BACKEND_ERROR_INVALID_HANDLE;
  auto* b = new Backend;
  state().backends.insert(b);
  *out = b;
  core().annotate(record, "backend", hexHandle(b));
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t backendGetApiVersion(Qnn_ApiVersion_t* v) {
  if (uint64_t e = core().enter("backendGetApiVersion")) return e;
  if (!v) return QNN_BACKEND_ERROR_INVALID_ARGUMENT;
  *v = {{2, 40, 0}, {1, 0, 0}};
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t backendGetBuildId(const char** id) {
  if (uint64_t e = core().enter("backendGetBuildId")) return e;
  if (!id) return QNN_BACKEND_ERROR_INVALID_ARGUMENT;
  *id = "tevra-sim-cpu";
  return QNN_SUCCESS;
}

// Needs the state lock. The graphs leave the registry first because deleting the context destroys
// them; after that their handles are answered as unknown.
void dropContext(Context* ctx) {
  for (auto& g : ctx->graphs) state().graphs.erase(g.get());
  state().contexts.erase(ctx);
  delete ctx;
}

Qnn_ErrorHandle_t backendFree(Qnn_BackendHandle_t h) {
  if (uint64_t e = core().enter("backendFree", {{"backend", hexHandle(h)}})) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* b = static_cast<Backend*>(h);
  if (!state().backends.erase(b)) return QNN_BACKEND_ERROR_INVALID_HANDLE;
  // Contexts still open die with their backend.
  for (auto it = state().contexts.begin(); it != state().contexts.end();) {
    // The iterator moves on before the drop: dropContext erases c from this same set, which would
    // invalidate an iterator still pointing at it.
    Context* c = *it++;
    if (c->backend == b) dropContext(c);
  }
  delete b;
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t contextCreate(Qnn_BackendHandle_t backend, Qnn_DeviceHandle_t device,
                                const QnnContext_Config_t** config, Qnn_ContextHandle_t* out) {
  size_t record = 0;
  if (uint64_t e = core().enter("contextCreate", {{"device", hexHandle(device)}, {"configs", config && config[0] ? 1 : 0}},
                                &record))
    return e;
  if (!out) return QNN_CONTEXT_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  if (!state().backends.count(static_cast<Backend*>(backend))) return QNN_CONTEXT_ERROR_INVALID_HANDLE;
  if (device) return QNN_CONTEXT_ERROR_INVALID_HANDLE;  // the CPU backend has no devices
  auto* ctx = new Context;
  ctx->backend = static_cast<Backend*>(backend);
  state().contexts.insert(ctx);
  *out = ctx;
  core().annotate(record, "context", hexHandle(ctx));
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t contextFree(Qnn_ContextHandle_t h, Qnn_ProfileHandle_t) {
  if (uint64_t e = core().enter("contextFree", {{"context", hexHandle(h)}})) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* ctx = static_cast<Context*>(h);
  if (!state().contexts.count(ctx)) return QNN_CONTEXT_ERROR_INVALID_HANDLE;
  dropContext(ctx);
  return QNN_SUCCESS;
}

// ---- graphs ------------------------------------------------------------------------------

Graph* findGraph(Context* ctx, const std::string& name) {
  // Names are unique within one context, because graphCreate refuses a second graph of the same
  // name, so the first match is the only one. Different contexts may use the same name.
  for (auto& g : ctx->graphs)
    if (g->name == name) return g.get();
  return nullptr;
}

Qnn_ErrorHandle_t graphCreate(Qnn_ContextHandle_t h, const char* name, const QnnGraph_Config_t**, Qnn_GraphHandle_t* out) {
  if (uint64_t e = core().enter("graphCreate", {{"name", name ? name : ""}})) return e;
  if (!name || !*name || !out) return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* ctx = static_cast<Context*>(h);
  if (!state().contexts.count(ctx)) return QNN_GRAPH_ERROR_INVALID_HANDLE;
  if (findGraph(ctx, name)) return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  auto g = std::make_unique<Graph>();
  g->context = ctx;
  g->name = name;
  *out = g.get();
  // The handle given out is the object's raw address. It stays valid when the owning pointer moves
  // into the context on the next line.
  state().graphs.insert(g.get());
  ctx->graphs.push_back(std::move(g));
  return QNN_SUCCESS;
}

// Written tensors become inputs, read ones outputs.
Qnn_ErrorHandle_t tensorCreateGraphTensor(Qnn_GraphHandle_t gh, Qnn_Tensor_t* t) {
  if (uint64_t e = core().enter("tensorCreateGraphTensor", {{"name", t && t->v1.name ? t->v1.name : ""}})) return e;
  if (!t || !t->v1.name || (t->v1.rank && !t->v1.dimensions)) return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* g = static_cast<Graph*>(gh);
  if (!state().graphs.count(g)) return QNN_GRAPH_ERROR_INVALID_HANDLE;
  // Once the node is there the tensors are fixed: checkTensors has compared them with the model,
  // and the decoder's reserve was sized from x0.
  if (g->finalized || g->decoder) return QNN_COMMON_ERROR_OPERATION_NOT_PERMITTED;
  TensorInfo d{t->v1.name, t->v1.id, t->v1.dataType, {t->v1.dimensions, t->v1.dimensions + t->v1.rank}};
  // A name may occur only once across inputs and outputs together, since the model's tensors are
  // looked up by name.
  if (find(g->inputs, d.name.c_str()) || find(g->outputs, d.name.c_str())) return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  // The order of these calls matters to the caller: graphExecute expects its tensors in the order
  // in which they were declared here.
  if (t->v1.type == QNN_TENSOR_TYPE_APP_WRITE) g->inputs.push_back(d);
  else if (t->v1.type == QNN_TENSOR_TYPE_APP_READ) g->outputs.push_back(d);
  else return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  return QNN_SUCCESS;
}

// Accepts null so that the result of find can be passed in directly; a missing tensor then counts
// as one that does not fit.
bool dimsAre(const TensorInfo* t, Qnn_DataType_t type, const std::vector<uint32_t>& dims) {
  return t && t->dataType == type && t->dims == dims;
}

// Checks the graph's tensors against the model (state lock held); the reason when they do
// not fit.
std::string checkTensors(Graph& g, const genai::Shape& s) {
  // An empty result means the tensors fit. Presence and rank of x0, x3 and output_genAI are
  // settled first, because the checks below index their dimensions directly.
  const TensorInfo* x0 = find(g.inputs, "x0");
  const TensorInfo* x3 = find(g.inputs, "x3");
  const TensorInfo* out = find(g.outputs, "output_genAI");
  if (!x0 || x0->dims.size() != 2 || !x3 || x3->dims.size() != 4 || !out || out->dims.size() != 2)
    return "the graph lacks x0, x3 or output_genAI";
  const bool quantized = x3->dataType == QNN_DATATYPE_INT_8;
  if (!quantized && x3->dataType != QNN_DATATYPE_FLOAT_32) return "caches are float32 or int8";
  // The caller chooses the number of cache rows; the other three dimensions have to match the
  // model. Whatever is chosen here also binds x4 and, for int8 caches, x7 and x8.
  const uint32_t rows = x3->dims[2];
  if (x3->dims != std::vector<uint32_t>{s.layers, s.kvHeads, rows, s.headDim})
    return "x3 is not [layers, KV heads, rows, head size] of the model";
  if (!dimsAre(find(g.inputs, "x4"), x3->dataType, x3->dims)) return "x4 differs from x3";
  for (const char* name : {"x1", "x2", "x5"})
    if (!dimsAre(find(g.inputs, name), QNN_DATATYPE_INT_32, {1})) return std::string(name) + " is not one int32";
  if (!find(g.inputs, "x6")) return "the graph lacks x6";
  if (quantized) {
    if (s.headDim % 32 != 0) return "8-bit caches need a head size of a multiple of 32";
    // One float scale for each block of 32 cached values. With caches of [2, 4, 128, 64], x7 and
    // x8 must both be [2, 4, 128, 2].
    const std::vector<uint32_t> scales = {s.layers, s.kvHeads, rows, s.headDim / 32};
    if (!dimsAre(find(g.inputs, "x7"), QNN_DATATYPE_FLOAT_32, scales) ||
        !dimsAre(find(g.inputs, "x8"), QNN_DATATYPE_FLOAT_32, scales))
      return "x7 and x8 are not the caches' block scales";
  }
  // Two forms of x0 are told apart by type and shape: int32 [1, n] holds n token ids, float32 [n,
  // hidden] holds n embedding rows.
  const bool tokens = x0->dataType == QNN_DATATYPE_INT_32 && x0->dims[0] == 1;
  const bool embeddings = x0->dataType == QNN_DATATYPE_FLOAT_32 && x0->dims[1] == s.hidden;
  if (!tokens && !embeddings) return "x0 holds neither token ids nor embedding rows";
  if (out->dataType != QNN_DATATYPE_FLOAT_32 && out->dataType != QNN_DATATYPE_FLOAT_16)
    return "output_genAI is float32 or float16";
  if (out->dims[1] != s.vocab && out->dims[1] != s.hidden) return "output_genAI has neither vocabulary nor hidden columns";
  if (!dimsAre(find(g.outputs, "output_npast"), QNN_DATATYPE_INT_32, {1})) return "output_npast is not one int32";
  return {};
}

Qnn_ErrorHandle_t graphAddNode(Qnn_GraphHandle_t gh, Qnn_OpConfig_t op) {
  // The parameters become JSON before enter is called, so a call that is refused or made to fail
  // is logged with them too.
  json params = json::object();
  for (uint32_t i = 0; op.params && i < op.numOfParams; ++i)
    params[op.params[i].name ? op.params[i].name : ""] = genai::scalarJson(op.params[i].scalarParam);
  if (uint64_t e = core().enter("graphAddNode", {{"name", op.name ? op.name : ""},
                                                 {"package", op.packageName ? op.packageName : ""},
                                                 {"type", op.typeName ? op.typeName : ""},
                                                 {"params", params}}))
    return e;
  if (!op.typeName || std::strcmp(op.typeName, genai::kOpType) != 0 || !op.packageName ||
      std::strcmp(op.packageName, genai::kPackage) != 0)
    return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  // Indexing a non-const JSON object adds a null for a missing key, so an absent path and one of
  // another type both end at the is_string test below.
  const json& path = params[genai::kModelBinPath];
  std::string reason;
  // The model file is loaded before the state lock is taken, so other entries need not wait for
  // it. In return, an unknown graph handle is noticed only after the load.
  std::unique_ptr<genai::Decoder> decoder;
  if (!path.is_string()) reason = "no model_bin_path";
  else decoder = genai::Decoder::load(path.get<std::string>(), &reason);
  std::unique_lock<std::mutex> lock(state().mutex);
  auto* g = static_cast<Graph*>(gh);
  if (!state().graphs.count(g)) return QNN_GRAPH_ERROR_INVALID_HANDLE;
  if (g->finalized || g->decoder) return QNN_COMMON_ERROR_OPERATION_NOT_PERMITTED;
  // Without a decoder the reason from above stands; with one, the declared tensors have the last
  // word.
  if (decoder) reason = checkTensors(*g, decoder->shape());
  if (!reason.empty()) {
    lock.unlock();
    logs().log(QNN_LOG_LEVEL_ERROR, "GenAiTransformer: %s", reason.c_str());
    return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  }
  const TensorInfo* x0 = find(g->inputs, "x0");
  // The row capacity sits in a different dimension for each form of x0: [1, 16] token ids and [16,
  // hidden] embeddings both reserve 16 rows.
  decoder->reserve(x0->dataType == QNN_DATATYPE_INT_32 ? x0->dims[1] : x0->dims[0]);
  // Copied, because the log line below runs without the lock, when another thread may already have
  // freed the graph that now owns the decoder.
  const genai::Shape s = decoder->shape();
  g->decoder = std::move(decoder);
  g->params = params;
  lock.unlock();
  logs().log(QNN_LOG_LEVEL_INFO, "GenAiTransformer: %u layers, hidden %u, %u heads, %u KV heads, vocabulary %u%s",
             s.layers, s.hidden, s.heads, s.kvHeads, s.vocab, s.aos ? ", AoS rotary pairs" : "");
  return QNN_SUCCESS;
}

// Finalizing only sets the flag graphExecute asks for. The decoder is stored only after
// checkTensors has passed, so a finalized graph is known to have x0 to x6 and both outputs.
Qnn_ErrorHandle_t graphFinalize(Qnn_GraphHandle_t gh, Qnn_ProfileHandle_t, Qnn_SignalHandle_t) {
  if (uint64_t e = core().enter("graphFinalize")) return e;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* g = static_cast<Graph*>(gh);
  if (!state().graphs.count(g)) return QNN_GRAPH_ERROR_INVALID_HANDLE;
  if (!g->decoder) return QNN_GRAPH_ERROR_INVALID_ARGUMENT;  // no node
  g->finalized = true;
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t graphRetrieve(Qnn_ContextHandle_t h, const char* name, Qnn_GraphHandle_t* out) {
  if (uint64_t e = core().enter("graphRetrieve", {{"name", name ? name : ""}})) return e;
  if (!name || !out) return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto* ctx = static_cast<Context*>(h);
  if (!state().contexts.count(ctx)) return QNN_CONTEXT_ERROR_INVALID_HANDLE;
  Graph* g = findGraph(ctx, name);
  if (!g) return QNN_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST;
  *out = g;
  return QNN_SUCCESS;
}

// Compares a caller tensor with the declaration at the same position. Name, type and shape must be
// equal, while the buffer may be larger than the tensor but not smaller. *bytes is written only on
// success.
Qnn_ErrorHandle_t resolve(const TensorInfo& want, const Qnn_Tensor_t& t, uint8_t** bytes) {
  if (t.version != QNN_TENSOR_VERSION_1 && t.version != QNN_TENSOR_VERSION_2) return QNN_GRAPH_ERROR_INVALID_TENSOR;
  const Qnn_TensorV1_t& v = t.v1;
  if (!v.name || want.name != v.name || v.dataType != want.dataType || v.rank != want.dims.size() ||
      (v.rank && !v.dimensions) || !std::equal(want.dims.begin(), want.dims.end(), v.dimensions))
    return QNN_GRAPH_ERROR_INVALID_TENSOR;
  if (v.memType != QNN_TENSORMEMTYPE_RAW || !v.clientBuf.data || v.clientBuf.dataSize < tensorBytes(want))
    return QNN_GRAPH_ERROR_INVALID_TENSOR;
  *bytes = static_cast<uint8_t*>(v.clientBuf.data);
  return QNN_SUCCESS;
}

// Copies the bytes instead of casting the pointer, because a caller's buffer need not be aligned
// for int32_t.
int32_t readInt(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Qnn_ErrorHandle_t graphExecute(Qnn_GraphHandle_t gh, const Qnn_Tensor_t* inputs, uint32_t numInputs,
                               Qnn_Tensor_t* outputs, uint32_t numOutputs, Qnn_ProfileHandle_t, Qnn_SignalHandle_t) {
  size_t record = 0;
  if (uint64_t e = core().enter("graphExecute", {{"inputs", numInputs}, {"outputs", numOutputs}}, &record)) return e;
  // Held through the whole decoder run, so executions take turns, even those of different graphs.
  // That is also what lets the graph reuse its in and out lists.
  std::unique_lock<std::mutex> lock(state().mutex);
  auto* g = static_cast<Graph*>(gh);
  if (!state().graphs.count(g)) return QNN_GRAPH_ERROR_INVALID_HANDLE;
  if (!g->finalized) return QNN_COMMON_ERROR_OPERATION_NOT_PERMITTED;
  if (numInputs != g->inputs.size() || numOutputs != g->outputs.size() || (numInputs && !inputs) ||
      (numOutputs && !outputs))
    return QNN_GRAPH_ERROR_INVALID_ARGUMENT;
  g->in.assign(numInputs, nullptr);
  g->out.assign(numOutputs, nullptr);
  for (uint32_t i = 0; i < numInputs; ++i)
    if (Qnn_ErrorHandle_t e = resolve(g->inputs[i], inputs[i], &g->in[i])) return e;
  for (uint32_t i = 0; i < numOutputs; ++i)
    if (Qnn_ErrorHandle_t e = resolve(g->outputs[i], outputs[i], &g->out[i])) return e;
  // Gives the caller's buffer for a named input, or null if the graph has no such tensor. The
  // names read without a null test below were required by checkTensors.
  auto input = [&](const char* name) {
    size_t i = 0;
    return find(g->inputs, name, &i) ? g->in[i] : nullptr;
  };
  auto output = [&](const char* name, const TensorInfo** info = nullptr) {
    size_t i = 0;
    const TensorInfo* t = find(g->outputs, name, &i);
    if (info) *info = t;
    return t ? g->out[i] : nullptr;
  };
  const TensorInfo* x0 = find(g->inputs, "x0");
  const TensorInfo* x3 = find(g->inputs, "x3");
  const TensorInfo* out = nullptr;
  genai::Run run;
  const int32_t rows = readInt(input("x1")), past = readInt(input("x5"));
  // Negative values are refused here, since the casts to unsigned below would turn them into huge
  // counts.
  if (rows < 0 || past < 0) return QNN_GRAPH_ERROR_EXECUTION;
  // Only the first alpha value is read, for the call log; nothing of x6 is passed on in run.
  float alpha = 0;
  std::memcpy(&alpha, input("x6"), sizeof alpha);
  core().annotate(record, "rows", rows);
  core().annotate(record, "past", past);
  core().annotate(record, "alpha", alpha);
  run.rows = static_cast<uint32_t>(rows);
  run.past = static_cast<uint32_t>(past);
  // Just one of tokens and embeddings is set, following the same split by type that checkTensors
  // made.
  if (x0->dataType == QNN_DATATYPE_INT_32) run.tokens = reinterpret_cast<const int32_t*>(input("x0"));
  else run.embeddings = reinterpret_cast<const float*>(input("x0"));
  run.keys = input("x3");
  run.values = input("x4");
  run.quantized = x3->dataType == QNN_DATATYPE_INT_8;
  if (run.quantized) {
    run.keyScales = reinterpret_cast<float*>(input("x7"));
    run.valueScales = reinterpret_cast<float*>(input("x8"));
  }
  run.cacheRows = x3->dims[2];
  run.out = output("output_genAI", &out);
  run.outRows = out->dims[0];
  run.outColumns = out->dims[1];
  run.outHalf = out->dataType == QNN_DATATYPE_FLOAT_16;
  std::string reason;
  // With no_op the decoder is skipped and output_genAI stays untouched, but output_npast and the
  // execution count move on as after a real run.
  if (!state().noOp && !g->decoder->run(run, &reason)) {
    lock.unlock();
    logs().log(QNN_LOG_LEVEL_ERROR, "graphExecute %s: %s", g->name.c_str(), reason.c_str());
    return QNN_GRAPH_ERROR_EXECUTION;
  }
  // The position after this run: 5 past rows and 3 new ones give 8.
  const int32_t npast = past + rows;
  std::memcpy(output("output_npast"), &npast, sizeof npast);
  ++state().executions;
  lock.unlock();
  logs().log(QNN_LOG_LEVEL_VERBOSE, "graphExecute %s: %d rows from position %d", g->name.c_str(), rows, past);
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t errorGetMessage(Qnn_ErrorHandle_t error, const char** message) {
  if (!message) return QNN_COMMON_ERROR_INVALID_ARGUMENT;
  *message = error == QNN_SUCCESS ? "success" : "simulated CPU backend error";
  return QNN_SUCCESS;
}

Qnn_ErrorHandle_t notSupported() { return QNN_COMMON_ERROR_NOT_SUPPORTED; }

QNN_INTERFACE_VER_TYPE table() {
  QNN_INTERFACE_VER_TYPE t{};
  auto** slots = reinterpret_cast<QnnInterface_ReservedFn_t*>(&t);
  // Seeing the table as an array of function pointers lets every slot start with an answer, so an
  // entry not assigned below reports not supported instead of being null.
  for (uint32_t i = 0; i < QNN_INTERFACE_TABLE_ENTRIES; ++i) slots[i] = notSupported;
  t.backendCreate = backendCreate;
  t.backendGetApiVersion = backendGetApiVersion;
  t.backendGetBuildId = backendGetBuildId;
  t.backendFree = backendFree;
  t.contextCreate = contextCreate;
  t.contextFree = contextFree;
  t.graphCreate = graphCreate;
  t.graphAddNode = graphAddNode;
  t.graphFinalize = graphFinalize;
  t.graphRetrieve = graphRetrieve;
  t.graphExecute = graphExecute;
  t.tensorCreateGraphTensor = tensorCreateGraphTensor;
  t.logCreate = logCreate;
  t.logSetLogLevel = logSetLogLevel;
  t.logFree = logFree;
  t.errorGetMessage = errorGetMessage;
  return t;
}

// The list points at the object's own provider member, so an instance must not be copied or moved.
// The only one is a static inside QnnInterface_getProviders.
struct Providers {
  QnnInterface_t provider{};
  const QnnInterface_t* list[1] = {&provider};
  Providers() {
    provider.backendId = kBackendIdCpu;
    provider.providerName = "tevra-sim-cpu";
    provider.apiVersion.coreApiVersion = {2, 40, 0};
    provider.apiVersion.backendApiVersion = {1, 0, 0};
    provider.QNN_INTERFACE_VER_NAME = table();
  }
};

}  // namespace

TVSIM_EXPORT Qnn_ErrorHandle_t QnnInterface_getProviders(const QnnInterface_t*** providerList, uint32_t* numProviders) {
  if (uint64_t e = core().enter("getProviders")) return e;
  if (!providerList || !numProviders) return QNN_COMMON_ERROR_INVALID_ARGUMENT;
  static Providers providers;
  *providerList = providers.list;
  *numProviders = 1;
  return QNN_SUCCESS;
}

TVSIM_DEFINE_CONTROL(TvSimCpu, core)

TVSIM_EXPORT int TvSimCpu_setExecution(const char* text) {
  bool noOp = false;
  if (text) {
    // Parsed without exceptions: malformed text comes back as discarded. The state is touched only
    // after the whole text has passed, and null text or a missing no_op switches real execution
    // back on.
    const json spec = json::parse(text, nullptr, false);
    if (spec.is_discarded() || !spec.is_object()) return -1;
    const json& v = spec.value("no_op", json(false));
    if (!v.is_boolean()) return -1;
    noOp = v.get<bool>();
  }
  std::lock_guard<std::mutex> lock(state().mutex);
  state().noOp = noOp;
  return 0;
}

// Answers -1 for a null or unknown kind, so that a mistyped name cannot be mistaken for a count of
// 0.
TVSIM_EXPORT int64_t TvSimCpu_liveCount(const char* kind) {
  if (!kind) return -1;
  std::lock_guard<std::mutex> lock(state().mutex);
  const std::string k = kind;
  if (k == "log") return logs().count();
  if (k == "backend") return static_cast<int64_t>(state().backends.size());
  if (k == "context") return static_cast<int64_t>(state().contexts.size());
  if (k == "graph") return static_cast<int64_t>(state().graphs.size());
  return -1;
}

TVSIM_EXPORT uint64_t TvSimCpu_executionCount(void) {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().executions;
}

TVSIM_EXPORT int TvSimCpu_emitLog(uint32_t level, const char* text, int fromWorker) {
  return logs().emit(level, text, fromWorker);
}

TVSIM_EXPORT void TvSimCpu_reset(void) {
  // Live objects are left alone: a graph finalized before the reset can still be executed after
  // it.
  core().reset();
  std::lock_guard<std::mutex> lock(state().mutex);
  state().noOp = false;
  state().executions = 0;
}
