// Set-up of the GPU model: the model files, the backend bring-up with the graphs indexed by
// query length, the IO buffers of every graph (the smaller graphs sharing the largest one's,
// the KV outputs their inputs') and the named tensors with their initial contents.
#include "dunmar/models/QnnGpuModel.hpp"

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/models/HalfMask.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "support/Logger.hpp"

namespace dunmar {

namespace {

// Passed by bare name to the backend bring-up in initializeModel.
constexpr const char* kBackendLibrary = "libQnnGpu.so";

std::shared_ptr<tevra::log::Logger> loggerOf(const std::shared_ptr<Env>& env) {
  return env ? env->getLogger() : nullptr;
}

// Tells cache outputs from the others: "past_key_0_out" matches, "logits" does not. A match must
// end in "out", because kvInputName replaces the last three characters.
bool isKVOutput(const std::string& name) { return name.size() > 4 && name.compare(0, 5, "past_") == 0; }

// The KV input an output updates in place: "..._out" pairs with "..._in".
std::string kvInputName(const std::string& output) { return output.substr(0, output.size() - 3) + "in"; }

// Formats the names for the log, for example ["a.bin", "b.bin"]; an empty list gives [].
std::string listText(const std::vector<std::string>& files) {
  std::string s = "[";
  for (size_t i = 0; i < files.size(); ++i) s += (i ? ", \"" : "\"") + files[i] + "\"";
  return s + "]";
}

}  // namespace

// Only checks and records the model files; the backend is started by initializeModel. The trace
// logger is taken from env before env is moved into m_env, so the body must use m_env. A missing
// file throws, which leaves no half-built model behind.
QnnGpuModel::QnnGpuModel(std::shared_ptr<Env> env, const Params& params)
    : Traceable(env ? env->getTraceLogger() : nullptr),
      m_modelDir(params.modelDir),
      m_contextSize(params.contextSize),
      m_kvHeads(params.kvHeads),
      m_headDim(params.headDim),
      m_vocabSize(params.vocabSize),
      m_sharedEngine(params.sharedEngine),
      m_env(std::move(env)) {
  m_qnnApi = std::make_unique<QnnApi>(getTraceLogger(), m_env ? m_env->getResourceManager() : nullptr, m_env);
  for (const std::string& name : params.modelList) {
    const std::filesystem::path path = m_modelDir / name;
    std::error_code ec;
    // The error_code overload turns a file system error into false, so an unreadable path ends in
    // the same message as a missing file.
    if (!std::filesystem::is_regular_file(path, ec)) {
      tevra::logf(loggerOf(m_env), kError, "Qnn-Gpu-Model : Can't access model file : {}", path.string());
      throw std::runtime_error("Qnn-Gpu-Model : Can't access model file : " + path.string());
    }
    m_modelFiles.push_back(path.string());
  }
}

// The order matters. The tensor arrays are torn down through m_io, so that happens while it still
// exists, and the maps pointing at those tensors are emptied before it goes. m_qnnApi is released
// last, since m_io was built on its interface and one of its contexts.
QnnGpuModel::~QnnGpuModel() {
  if (m_io) {
    for (auto& [array, count] : m_arrays) m_io->tearDownTensors(array, count);
    m_io->resetRegistrar();
  }
  m_arrays.clear();
  m_saved.clear();
  tevra::logf(loggerOf(m_env), kInfo, "Qnn-Gpu-Model : model destruct complete");
  m_live = TensorSet{};
  m_io.reset();
  m_qnnApi.reset();
}

// Starts the backend and fills m_graphs, which maps a query length to the index and name of a
// graph. It makes no buffers; initializeIOTensors and initializeTensorPointers come after it and
// depend on m_graphs not being empty.
bool QnnGpuModel::initializeModel() {
  const auto start = std::chrono::steady_clock::now();
  const auto logger = loggerOf(m_env);
  tevra::logf(logger, kInfo, "Qnn-Gpu-Model : Model Init Start");
  tevra::logf(logger, kInfo, "Backend Library : {}", kBackendLibrary);
  tevra::logf(logger, kInfo, "Model Files : {}", listText(m_modelFiles));

  // Without a logger these defaults stand: no forwarding and an empty callback.
  bool forward = false;
  int32_t level = 1;
  qnn::LogFunction callback;
  if (logger) {
    forward = true;
    level = static_cast<int32_t>(logger->getLevel());
    // The lambda holds its own shared pointer, so the logger lives as long as the backend keeps
    // the callback.
    callback = [logger](const char* format, QnnLog_Level_t lineLevel, uint64_t timestamp, va_list args) {
      // The logger's own callback takes precedence; the default sink is used when none is set.
      const TevraLog_Callback_t sink = logger->callback ? logger->callback : tevra::log::defaultLogSink;
      sink(reinterpret_cast<TevraLog_Handle_t>(logger->handle), format, static_cast<TevraLog_Level_t>(lineLevel),
           timestamp, args);
    };
  }
  if (!m_qnnApi->initializeGpu(kBackendLibrary, m_modelFiles, forward, level, callback)) {
    tevra::logf(logger, kError, "Qnn-Api : Initialization Failed!");
    return false;
  }
  m_graphCount = m_qnnApi->getGraphsCount();
  tevra::logf(logger, kInfo, "Qnn-Gpu-Model : initialized with {} graph(s)", m_graphCount);
  GraphInfo_t** infos = *m_qnnApi->getGraphsInfo();
  for (uint32_t i = 0; i < m_graphCount; ++i) {
    const GraphInfo_t& g = *infos[i];
    uint32_t query = 0;
    bool found = false;
    // Looks for the graph's "input_ids" and stops at the first match. Its dimension at index 3 is
    // the query length, so a value of 128 there files the graph under 128.
    for (uint32_t t = 0; t < g.numInputTensors && !found; ++t) {
      const QnnUtils::Tensor wrapped(&g.inputTensors[t], 1);
      if (wrapped.name != "input_ids") continue;
      found = true;
      // 32-bit ids only: the model writes them as such.
      if (wrapped.dtype == QNN_DATATYPE_INT_32 || wrapped.dtype == QNN_DATATYPE_UINT_32) query = wrapped.dims.at(3);
    }
    // One graph without usable ids fails the whole set-up. A query of 0 also covers ids of another
    // data type, for which the length was never read.
    if (!found || query == 0) {
      tevra::logf(logger, kInfo, "Qnn-Gpu-Model : model with invalid query length found");
      return false;
    }
    tevra::logf(logger, kInfo, "Qnn-Gpu-Model : Loading Model QueryLen : {}, Idx {}, Name {}", query, i,
                g.graphName);
    m_graphs.emplace(query, std::make_pair(i, std::string(g.graphName)));  // an earlier graph stays
  }
  if (m_graphs.empty()) {
    tevra::logf(logger, kError, "Qnn-Gpu-Model : model without graphs");
    return false;
  }
  const auto us =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 1000;
  tevra::logf(logger, kInfo, "Qnn-Gpu-Model : model init complete: {} usec", us);
  return true;
}

// Linear search by name. The result points into the data of m_qnnApi and is null for an unknown
// name, which callers must check.
const GraphInfo_t* QnnGpuModel::graphInfo(const std::string& name) const {
  GraphInfo_t** infos = *m_qnnApi->getGraphsInfo();
  for (uint32_t i = 0; i < m_qnnApi->getGraphsCount(); ++i)
    if (name == infos[i]->graphName) return infos[i];
  return nullptr;
}

// Can be called repeatedly: once m_io exists it returns at once. m_io is assigned only after
// initialize succeeded, so a failed attempt leaves it null and can be repeated.
bool QnnGpuModel::makeBufferManager() {
  if (m_io) return true;
  const std::vector<Qnn_ContextHandle_t>& contexts = *m_qnnApi->getContexts();
  auto io = std::make_shared<IOTensor>(IOBuffer::kDmaMemory, m_qnnApi->getInterface());
  // The empty test must come first, because back() on an empty vector is undefined.
  if (contexts.empty() || !io->initialize(contexts.back(), 0, nullptr)) {
    tevra::logf(loggerOf(m_env), kError, "Qnn-Gpu-Model : failure to initialize IOTensor");
    return false;
  }
  m_io = std::move(io);
  return true;
}

// The first entry of m_graphs is set up with buffers of its own and the others borrow from it, so
// the map must order the largest graph first. logEach also selects the failure handling: when
// true, progress is logged and the caller only gets false; when false, the error is logged and the
// graph's tensor state is cleaned up here.
bool QnnGpuModel::setUpAllGraphs(bool logEach) {
  const auto logger = loggerOf(m_env);
  const auto& [bigIndex, bigName] = m_graphs.begin()->second;
  if (logEach) tevra::logf(logger, kInfo, "Qnn-Gpu-Model : Initialized IO for {} {}", bigIndex, bigName);
  const GraphInfo_t* big = graphInfo(bigName);
  // The empty third argument means there is nothing to share, so this graph allocates.
  if (big == nullptr || !setupGraphTensors(*big, bigName, "")) {
    if (!logEach) {
      tevra::logf(logger, kError, "Failed to initialize IO tensors for max graph");
      cleanUpTensorState(bigName);
    }
    return false;
  }
  // The remaining graphs need the tensors of the first one, which is why they follow it.
  for (auto it = std::next(m_graphs.begin()); it != m_graphs.end(); ++it) {
    const auto& [index, name] = it->second;
    if (logEach)
      tevra::logf(logger, kInfo, "Initialized IO for {} {} shared with {} {}", index, name, bigIndex, bigName);
    const GraphInfo_t* g = graphInfo(name);
    if (g == nullptr || !setupGraphTensors(*g, name, bigName)) {
      if (!logEach) {
        tevra::logf(logger, kError, "Failed to initialize IO tensors for graph {}", name);
        cleanUpTensorState(name);
      }
      return false;
    }
  }
  return true;
}

// With a shared engine this returns true although no buffers exist yet: m_io is still null, and
// buffer() returns null until it is made.
bool QnnGpuModel::initializeIOTensors() {
  if (m_sharedEngine) {
    tevra::logf(loggerOf(m_env), kInfo, "Qnn-Gpu-Model : Lazy initialization enabled, skipping IO tensor allocation");
    return true;
  }
  return makeBufferManager() && setUpAllGraphs(true);
}

// Works in two passes, inputs and then outputs, because the KV outputs reuse input tensors that
// must already be set up. In each pass it wraps the graph's tensors by name, collects sizes and
// tensors to reuse, lets m_io build the array and then points the wrappers at it. With a
// sharedName, each tensor must also exist under the same name in that graph.
bool QnnGpuModel::setupGraphTensors(const GraphInfo_t& graph, const std::string& name, const std::string& sharedName) {
  const auto logger = loggerOf(m_env);
  tevra::logf(logger, kVerbose, "Qnn-Gpu-Model : GraphName {}, numInputTensors {} numOutputTensors {}", name,
              graph.numInputTensors, graph.numOutputTensors);
  const bool sharing = !sharedName.empty();
  // The reference stays valid while other graphs are looked up or added, since an unordered_map
  // does not move its elements.
  WrapperMap& inputs = m_live.inputs[name];
  IOTensor::SizeMap sizes;
  IOTensor::TensorMap reuse;
  for (uint32_t i = 0; i < graph.numInputTensors; ++i) {
    auto w = std::make_shared<QnnUtils::Tensor>(&graph.inputTensors[i], 1);
    sizes[w->name] = w->dims.getSize();
    if (sharing) {
      auto other = m_live.inputs[sharedName].find(w->name);
      if (other == m_live.inputs[sharedName].end()) {
        QNN_ERROR("Qnn-Gpu-Model : Error in setting up Iutput Tensors for graph %s", name.c_str());
        return false;
      }
      // Naming an existing tensor here makes setupTensors use that tensor's memory for this graph.
      reuse[w->name] = other->second->tensor;
    }
    // std::move is only a cast, so w->name is still read before the assignment empties w.
    inputs[w->name] = std::move(w);
  }
  Qnn_Tensor_t* inArray = nullptr;
  IOTensor::TensorMap inByName;
  if (!m_io->setupTensors(inArray, inByName, graph.numInputTensors, graph.inputTensors, sizes, reuse)) {
    QNN_ERROR("Qnn-Gpu-Model : Error in setting up Iutput Tensors for graph %s", name.c_str());
    return false;
  }
  // Noted straight away so that the destructor can tear the array down even if the output pass
  // below fails.
  m_arrays.emplace_back(inArray, graph.numInputTensors);
  m_live.inputArrays[name] = inArray;
  // Until here the wrappers refer to the graph's own description; now they refer to the tensors
  // that have buffers. Graphs set up later pick up these tensors for reuse.
  for (auto& [tensorName, w] : inputs) w->tensor = inByName.at(tensorName);
  tevra::logf(logger, kVerbose, "Qnn-Gpu-Model : Input Tensor Allocated for {}", name);

  WrapperMap& outputs = m_live.outputs[name];
  sizes.clear();
  reuse.clear();
  std::vector<KVEntry> found;
  for (uint32_t i = 0; i < graph.numOutputTensors; ++i) {
    auto w = std::make_shared<QnnUtils::Tensor>(&graph.outputTensors[i], 1);
    sizes[w->name] = w->dims.getAlignedSize();
    if (sharing) {
      auto other = m_live.outputs[sharedName].find(w->name);
      if (other == m_live.outputs[sharedName].end()) {
        QNN_ERROR("Qnn-Gpu-Model : Error in setting up Output Tensors for graph %s", name.c_str());
        return false;
      }
      reuse[w->name] = other->second->tensor;
    } else if (isKVOutput(w->name)) {
      // A cache output writes into the memory of its input, so "past_key_3_out" needs
      // "past_key_3_in". Sharing graphs skip this: the output they borrow already uses that
      // input's memory.
      auto in = inputs.find(kvInputName(w->name));
      if (in == inputs.end()) {
        QNN_ERROR("Qnn-Gpu-Model : Error in setting up Output Tensors for graph %s", name.c_str());
        return false;
      }
      reuse[w->name] = in->second->tensor;
      const auto [layer, kind] = parseKVTensorName(w->name);
      // The entry keeps a plain pointer to the input wrapper, which m_live.inputs owns, so the
      // entry must not outlive that map's content.
      found.push_back({kind == 1, layer, in->second.get()});
    }
    outputs[w->name] = std::move(w);
  }
  // Runs for the allocating graph only, and reads the cache shape from its tensors. Keys have the
  // head size at index 2 and values at index 3: a key of 1, 8, 64, 1024 and a value of 1, 8, 1024,
  // 64 both give 8 heads of size 64.
  if (!sharing && !found.empty()) {
    uint32_t heads = 0, dim = 0;
    for (const KVEntry& e : found)
      if (e.isKey && e.tensor) {
        heads = e.tensor->dims.at(1);
        dim = e.tensor->dims.at(2);
        break;
      }
    // Falls back to the first value tensor when no key gave a usable shape.
    if (heads == 0 || dim == 0) {
      heads = dim = 0;
      for (const KVEntry& e : found)
        if (!e.isKey && e.tensor) {
          heads = e.tensor->dims.at(1);
          dim = e.tensor->dims.at(3);
          break;
        }
    }
    // The model's shape is adopted only if both configured numbers are 0. Otherwise the configured
    // numbers stay and a difference is just a warning.
    if (m_kvHeads == 0 && m_headDim == 0) {
      m_kvHeads = heads;
      m_headDim = dim;
      tevra::logf(logger, kInfo, "Qnn-Gpu-Model : Extracted from KV cache: num_heads={}, head_dim={}", heads, dim);
    } else if (heads != m_kvHeads || dim != m_headDim) {
      tevra::logf(logger, kWarn, "Qnn-Gpu-Model : KV cache dimensions ({}, {}) differ from config ({}, {})", heads,
                  dim, m_kvHeads, m_headDim);
    }
  }
  Qnn_Tensor_t* outArray = nullptr;
  IOTensor::TensorMap outByName;
  if (!m_io->setupTensors(outArray, outByName, graph.numOutputTensors, graph.outputTensors, sizes, reuse)) {
    QNN_ERROR("Qnn-Gpu-Model : Error in setting up Output Tensors for graph %s", name.c_str());
    return false;
  }
  m_arrays.emplace_back(outArray, graph.numOutputTensors);
  m_live.outputArrays[name] = outArray;
  for (auto& [tensorName, w] : outputs) w->tensor = outByName.at(tensorName);
  // Added only once the outputs are set up, so a failed pass leaves no entries. For a sharing
  // graph found is empty, so the list is not extended a second time for the same memory.
  m_live.kv.insert(m_live.kv.end(), found.begin(), found.end());
  tevra::logf(logger, kVerbose, "Qnn-Gpu-Model : Output Tensor Allocated {} {}", name, m_live.outputArrays.size());
  return true;
}

// Returns the layer and the kind, 1 for a key and 2 for a value; names without the prefix give {0,
// 0}. "past_key_12_out" is cut at 9 to "12_out" and gives {12, 1}; "past_value_3_in" is cut at 11
// to "3_in" and gives {3, 2}.
std::pair<uint32_t, uint32_t> QnnGpuModel::parseKVTensorName(const std::string& name) {
  if (name.size() <= 4 || name.compare(0, 4, "past") != 0 || name[4] != '_') return {0, 0};
  const bool key = name.compare(0, 8, "past_key") == 0;
  const size_t start = key ? 9 : 11;
  const std::string rest = name.substr(start);
  const size_t end = rest.find('_');
  // A name with the prefix must have a number at this place, because std::stoi throws when there
  // are no digits.
  const int layer = std::stoi(rest.substr(0, end));
  return {static_cast<uint32_t>(layer), key ? 1u : 2u};
}

// Needs the buffers of every graph. For each one it looks up the four tensors the model works
// with, writes the starting contents and checks the vocabulary size. The pointers stored are owned
// by the wrappers in m_live.
bool QnnGpuModel::initializeTensorPointers() {
  const auto logger = loggerOf(m_env);
  for (const auto& [query, graph] : m_graphs) {
    const std::string& name = graph.second;
    // Uses find() on both levels, so a missing graph or tensor gives null and no empty entry is
    // created.
    auto find = [&](std::unordered_map<std::string, WrapperMap>& maps, const char* tensor) -> QnnUtils::Tensor* {
      auto g = maps.find(name);
      if (g == maps.end()) return nullptr;
      auto t = g->second.find(tensor);
      return t == g->second.end() ? nullptr : t->second.get();
    };
    NamedTensors n;
    n.inputIds = find(m_live.inputs, "input_ids");
    n.attentionMask = find(m_live.inputs, "attention_mask");
    n.positionIds = find(m_live.inputs, "position_ids");
    n.logits = find(m_live.outputs, "logits");
    if (!n.inputIds || !n.attentionMask || !n.positionIds || !n.logits) {
      tevra::logf(logger, kError, "Qnn-Gpu-Model : error in setting up named tensor pointers for graph {}.", name);
      return false;
    }
    // Kept with the pointers so that the type of the mask need not be looked up again; it also
    // decides whether the mask is filled below.
    n.maskIsHalf = n.attentionMask->dtype == QNN_DATATYPE_FLOAT_16;
    // Inputs start as padding: token 0, every position masked, positions at the last slot.
    const bool cleared =
        writeTensor(n.inputIds,
                    [&](uint8_t* b) { std::memset(b, 0, uint64_t{n.inputIds->dims.getNumElements()} * 4); }) &&
        (!n.maskIsHalf || writeTensor(n.attentionMask,
                                      [&](uint8_t* b) {
                                        detail::fillHalves(reinterpret_cast<uint16_t*>(b),
                                                           n.attentionMask->dims.getNumElements(), detail::kMaskedHalf);
                                      })) &&
        writeTensor(n.positionIds, [&](uint8_t* b) {
          // Positions are 32-bit; a context size of 4096 fills them with 4095.
          auto* p = reinterpret_cast<int32_t*>(b);
          std::fill(p, p + n.positionIds->dims.getNumElements(), static_cast<int32_t>(m_contextSize) - 1);
        });
    if (!cleared) return false;
    // Rows of logits are as wide as this dimension, so a configured size that differs is refused
    // instead of being used to step through them.
    if (n.logits->dims.at(3) != m_vocabSize) {
      tevra::logf(logger, kError, "Incorrect Vocab Size specified in the config.");
      return false;
    }
    // Stored only after all checks of this graph passed; entries of graphs handled before a
    // failure remain.
    m_live.named[query] = n;
  }
  return true;
}

// Gives null for a null tensor or before the buffers exist, so callers can test the result.
uint8_t* QnnGpuModel::buffer(const QnnUtils::Tensor* t) const {
  return t && m_io ? static_cast<uint8_t*>(m_io->getBuffer(t->tensor)) : nullptr;
}
// This and the three functions below enclose access to the memory from buffer(): begin before
// touching it, end afterwards. Unlike buffer() they use m_io and t without a test, so both must be
// set.
bool QnnGpuModel::beginWrite(const QnnUtils::Tensor* t) const { return m_io->beforeWriteToBuffer(t->tensor); }
bool QnnGpuModel::endWrite(const QnnUtils::Tensor* t) const { return m_io->afterWriteToBuffer(t->tensor); }
bool QnnGpuModel::beginRead(const QnnUtils::Tensor* t) const { return m_io->beforeReadFromBuffer(t->tensor); }
bool QnnGpuModel::endRead(const QnnUtils::Tensor* t) const { return m_io->afterReadFromBuffer(t->tensor); }

}  // namespace dunmar
