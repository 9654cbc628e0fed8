// Set-up of the CPU model: the model file's hyper-parameters against the configuration, the
// backend bring-up with the model library's dimensions and parameters, the IO tensors of every
// graph, the named tensors of the last one, and the buffers taken over through engine states.
#include "dunmar/models/QnnCpuModel.hpp"

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/gguf/GGUF.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "support/Logger.hpp"

namespace dunmar {

namespace {

constexpr uint32_t kMissing = 0xFFFFFFFF;
// Position i is the name bound to m_x[i] in initializeTensorPointers, so reordering the entries
// changes which tensor each slot reads.
constexpr const char* kInputNames[9] = {"x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8"};

// Numbers the IO set-ups of every CPU model of the process.
std::atomic<uint32_t> g_setNumber{0};

std::shared_ptr<tevra::log::Logger> loggerOf(const std::shared_ptr<Env>& env) {
  return env ? env->getLogger() : nullptr;
}

Qnn_Param_t scalarParam(const char* name, Qnn_DataType_t type) {
  Qnn_Param_t p{};
  p.name = name;
  p.scalarParam.dataType = type;
  return p;
}

}  // namespace

QnnCpuModel::QnnCpuModel(std::shared_ptr<Env> env, const Params& params)
    : Traceable(env ? env->getTraceLogger() : nullptr),
      m_env(std::move(env)),
      m_model_dir(params.modelDir),
      m_backend_lib(params.backendLib),
      m_model_bin_path(params.modelBinPath),
      m_model_lib(params.modelLib),
      m_input_type(params.inputType),
      m_output_type(params.outputType),
      m_embedding_datatype(params.embeddingDatatype),
      m_n_ctx(params.contextSize),
      m_n_layer(params.layers),
      m_n_embd(params.embedding),
      m_n_heads(params.heads),
      m_n_kv_heads(params.kvHeads),
      m_max_tokens(params.contextSize),
      m_n_threads(params.threads),
      m_num_last_logits(params.logitsCount),
      m_n_vocab(static_cast<uint64_t>(params.vocabSize)),
      m_use_mmap(params.useMmap),
      m_kv_quantization(params.kvQuantization),
      m_activation(params.activation),
      m_dims_configured(params.dimsConfigured),
      m_lora_version(params.loraVersion),
      m_shared_engine(params.sharedEngine) {
  // env has been moved from by now, so the body has to use m_env.
  m_qnnApi = std::make_unique<QnnApi>(getTraceLogger(), m_env ? m_env->getResourceManager() : nullptr, m_env);
  if (m_lora_version != 0) m_lora_config = params.loraConfig;
}

// Tensor arrays are torn down while m_io_tensor still exists, and the IOTensor is released before
// the API that supplied its contexts. The reset drops this model's share only, as an engine state
// may hold the same IOTensor.
QnnCpuModel::~QnnCpuModel() {
  if (m_io_tensor) {
    for (const std::string& name : m_graph_names) {
      auto in = m_input_tensors.find(name);
      if (in != m_input_tensors.end())
        m_io_tensor->tearDownTensors(in->second, static_cast<uint32_t>(m_input_specs[name].size()));
      auto out = m_output_tensors.find(name);
      if (out != m_output_tensors.end())
        m_io_tensor->tearDownTensors(out->second, static_cast<uint32_t>(m_output_specs[name].size()));
    }
  }
  m_io_tensor.reset();
  m_qnnApi.reset();
}

// Each step feeds the next: the file's dimensions shape the tensors, the backend starts with those
// shapes, and the graphs are read from the started backend. A bad model file gives false, whereas
// a backend failure throws. The IO tensors are set up by a separate call.
bool QnnCpuModel::initializeModel() {
  if (!readModelFile()) return false;
  deriveTensorDims();
  initializeBackend();
  collectGraphs();
  return true;
}

bool QnnCpuModel::readModelFile() {
  const auto logger = loggerOf(m_env);
  std::error_code ec;
  if (!std::filesystem::exists(m_model_bin_path, ec)) {
    tevra::logf(logger, kError, "qnn-cpu: Model binary path does not exist: {}", m_model_bin_path);
    return false;
  }
  gguf::GGUFContext* file = nullptr;
  if (!gguf::readFile(m_model_bin_path.c_str(), &file)) {
    tevra::logf(logger, kError, "qnn-cpu: Failed to read model file: {}", m_model_bin_path);
    return false;
  }
  const std::unique_ptr<gguf::GGUFContext, void (*)(gguf::GGUFContext*)> owned(file, gguf::freeContext);

  m_rope_aos = gguf::isRopeAoS(file);
  bool half = false;
  // A non-empty override replaces the file's own answer, and only the exact text FP16 sets half.
  // The flag decides nothing but the warning below.
  if (!m_activation.empty()) {
    half = m_activation == "FP16";
    tevra::logf(logger, kVerbose, "qnn-cpu: activation override: {} -> model_tensor_type_fp16 = {}", m_activation,
                half);
  } else {
    half = gguf::isF16Model(file);
  }
  // The backend computes in float32 only: caches, scales and files stay float32.
  if (half) tevra::logf(logger, kWarn, "Device doesn't support FP16 precision. Falling back to FP32");
  m_cross_attention = gguf::isCrossAttentionDecoder(file);

  struct Dimension {
    const char* name;
    uint32_t (*read)(const gguf::GGUFContext*);
    uint64_t* field;
  };
  const Dimension dimensions[] = {{"n-layer", gguf::getBlockCount, &m_n_layer},
                                  {"n-embd", gguf::getEmbeddingLength, &m_n_embd},
                                  {"n-heads", gguf::getHeadCount, &m_n_heads},
                                  {"n-kv-heads", gguf::getHeadCountKv, &m_n_kv_heads}};
  for (const Dimension& d : dimensions) {
    const uint32_t value = d.read(file);
    if (value == kMissing) {
      tevra::logf(logger, kError, "qnn-cpu: Failed to query {} from model file", d.name);
      return false;
    }
    // The file wins over the configuration: 32 configured layers against 28 in the file leave
    // m_n_layer at 28, and the warning appears only if dimensions were configured. A failed query
    // returns with the earlier fields already overwritten.
    if (value != *d.field && m_dims_configured)
      tevra::logf(logger, kWarn, "qnn-cpu: {} from config.json {} does not match {} {} from model file using {}",
                  d.name, *d.field, d.name, value, value);
    *d.field = value;
  }

  const uint32_t perHead = gguf::getEmbeddingPerHead(file);
  // A head size stored in the file is taken as it is. Otherwise it is embedding / heads, such as
  // 4096 / 32 = 128, and must divide evenly; testing for zero heads first keeps the remainder from
  // dividing by zero.
  if (perHead != kMissing) {
    m_head_dim = perHead;
  } else if (m_n_heads == 0 || m_n_embd % m_n_heads != 0) {
    tevra::logf(logger, kError, "qnn-cpu: Invalid head dimension calculation: embd={}, num_heads={}", m_n_embd,
                m_n_heads);
    return false;
  } else {
    m_head_dim = static_cast<uint32_t>(m_n_embd / m_n_heads);
  }
  return true;
}

// Caches get one row more than the context, so 4096 tokens give 4097 rows, and the scales have one
// entry per kBlock elements of a row. Must run after readModelFile and before initializeBackend,
// which passes these vectors on.
void QnnCpuModel::deriveTensorDims() {
  const auto u32 = [](uint64_t v) { return static_cast<uint32_t>(v); };
  const uint32_t rows = u32(m_n_ctx + 1);
  m_kv_scale_dims = {u32(m_n_layer), u32(m_n_kv_heads), rows, m_head_dim / cpukv::kBlock};
  m_kv_dims = {u32(m_n_layer), u32(m_n_kv_heads), rows, m_head_dim};
  if (m_input_type == 1)
    m_input_dims = {1, u32(m_n_ctx)};
  else if (m_input_type == 2)
    m_input_dims = {u32(m_n_ctx), u32(m_n_embd)};
  // Output type 1 has an embedding row for each context position, so m_num_last_logits is set to
  // the context size here, before initializeBackend sends it as num_last_logits.
  if (m_output_type == 0) {
    m_output_dims = {m_num_last_logits, u32(m_n_vocab)};
  } else if (m_output_type == 1) {
    m_num_last_logits = u32(m_n_ctx);
    m_output_dims = {u32(m_n_ctx), u32(m_n_embd)};
  }
  if (m_embedding_datatype == "QNN_DATATYPE_FLOAT_32") m_embedding_row_bytes = 4 * m_n_embd;
}

void QnnCpuModel::initializeBackend() {
  const auto logger = loggerOf(m_env);
  const auto u32 = [](uint64_t v) { return static_cast<uint32_t>(v); };
  Qnn_Param_t params[6] = {scalarParam("model_bin_path", QNN_DATATYPE_STRING),
                           scalarParam("num_thread", QNN_DATATYPE_UINT_32),
                           scalarParam("num_context", QNN_DATATYPE_UINT_32),
                           scalarParam("num_last_logits", QNN_DATATYPE_UINT_32),
                           scalarParam("use_mmap", QNN_DATATYPE_BOOL_8),
                           scalarParam("input_type", QNN_DATATYPE_UINT_32)};
  // The parameter keeps the address of the member string's characters, not a copy, so the path
  // must not change while the backend reads it.
  params[0].scalarParam.stringValue = m_model_bin_path.c_str();
  params[1].scalarParam.uint32Value = m_n_threads;
  params[2].scalarParam.uint32Value = u32(m_n_ctx);
  params[3].scalarParam.uint32Value = m_num_last_logits;
  params[4].scalarParam.bool8Value = m_use_mmap ? 1 : 0;
  params[5].scalarParam.uint32Value = static_cast<uint32_t>(m_input_type);

  // The backend's lines go to the logger's sink unchanged (from the backend's threads too).
  bool forward = false;
  int32_t level = 1;
  qnn::LogFunction callback;
  if (logger) {
    forward = true;
    level = logger->getLevel();
    // Capturing logger by value keeps it alive as long as the backend holds the callback. The sink
    // is looked up for each line, so a callback set later takes effect, and defaultLogSink serves
    // when there is none.
    callback = [logger](const char* format, QnnLog_Level_t lineLevel, uint64_t timestamp, va_list args) {
      const TevraLog_Callback_t sink = logger->callback ? logger->callback : tevra::log::defaultLogSink;
      sink(reinterpret_cast<TevraLog_Handle_t>(logger->handle), format, static_cast<TevraLog_Level_t>(lineLevel),
           timestamp, args);
    };
  }
  // The 6 must match the length of params. m_kv_scale_dims is passed without a count, unlike the
  // other three shapes, so a change in its length would not be visible to the callee.
  if (!m_qnnApi->initializeCpu(m_backend_lib, m_model_lib, {}, m_input_dims.data(),
                               static_cast<uint32_t>(m_input_dims.size()), m_output_dims.data(),
                               static_cast<uint32_t>(m_output_dims.size()), m_kv_dims.data(),
                               static_cast<uint32_t>(m_kv_dims.size()), m_kv_scale_dims.data(), false,
                               m_kv_quantization, params, 6, false, forward, level, callback)) {
    QNN_ERROR("Backend library : %s", m_backend_lib.c_str());
    throw std::runtime_error("QNN initialization failed!");
  }
}

// Names are appended in the API's order, and initializeTensorPointers later binds the tensors of
// the last one. The stored GraphInfo pointers come from m_qnnApi and depend on it staying alive.
void QnnCpuModel::collectGraphs() {
  m_io_tensor = std::make_shared<IOTensor>(IOBuffer::kHeapMemory, nullptr);
  m_graph_count = m_qnnApi->getGraphsCount();
  GraphInfo_t** infos = *m_qnnApi->getGraphsInfo();
  for (uint32_t i = 0; i < m_graph_count; ++i) {
    const std::string name = infos[i]->graphName;
    m_graph_info[name] = infos[i];
    m_graph_names.push_back(name);
    m_graph_context[name] = m_qnnApi->getContextOfGraph(infos[i]);
  }
}

bool QnnCpuModel::initializeIOTensors() {
  const std::vector<Qnn_ContextHandle_t>& contexts = *m_qnnApi->getContexts();
  if (contexts.empty() || !m_io_tensor->initialize(contexts.front(), 0, nullptr)) {
    QNN_ERROR("Failure to initialize IOTensor");
    return false;
  }
  // The number is advanced only after all graphs succeed, so a failed set-up returns without using
  // it up.
  const uint32_t set = g_setNumber.load();
  for (uint32_t i = 0; i < m_graph_count; ++i) {
    const std::string& name = m_graph_names[i];
    GraphInfo_t* info = m_graph_info[name];
    // Each graph's buffers belong to the context that owns it.
    const Qnn_ContextHandle_t context = m_graph_context[name];
    struct Side {
      Qnn_Tensor_t* source;
      uint32_t count;
      std::unordered_map<std::string, QnnUtils::Tensor>& specs;
      std::unordered_map<std::string, Qnn_Tensor_t*>& arrays;
      bool input;
    };
    Side sides[] = {{info->inputTensors, info->numInputTensors, m_input_specs[name], m_input_tensors, true},
                    {info->outputTensors, info->numOutputTensors, m_output_specs[name], m_output_tensors, false}};
    for (Side& side : sides) {
      IOTensor::SizeMap sizes;
      for (uint32_t t = 0; t < side.count; ++t) {
        QnnUtils::Tensor spec(&side.source[t], 1);
        const uint64_t size = spec.dims.getAlignedSize();
        sizes[spec.name] = size;
        // Sizes are keyed by tensor name across graphs, so when two graphs use one name the later
        // size stays.
        m_size_table[set][spec.name] = size;
        side.specs[spec.name] = std::move(spec);
      }
      Qnn_Tensor_t* array = nullptr;
      IOTensor::TensorMap byName;
      const bool ok = side.input
                          ? m_io_tensor->setupInputTensors(array, byName, *info, sizes, context, m_shared_engine)
                          : m_io_tensor->setupOutputTensors(array, byName, *info, sizes, context, m_shared_engine);
      if (!ok) {
        QNN_ERROR(side.input ? "Error in setting up Input Tensors for graph %s"
                             : "Error in setting up Output Tensors for graph %s",
                  name.c_str());
        return false;
      }
      side.arrays[name] = array;
      // Points each spec at the tensor the set-up produced; data, bytes and the memory
      // registration go through this pointer to reach the client buffer.
      for (auto& [tensorName, spec] : side.specs) {
        auto it = byName.find(tensorName);
        if (it != byName.end()) spec.tensor = it->second;
      }
    }
  }
  g_setNumber.fetch_add(1);
  m_size_estimate = std::make_shared<Estimator>(m_size_table);
  return true;
}

// Needs initializeIOTensors to have filled the spec maps. The bindings are pointers to map values,
// which survive rehashing but not the removal of an entry.
bool QnnCpuModel::initializeTensorPointers() {
  if (m_graph_names.empty()) return false;
  const std::string& last = m_graph_names.back();
  auto& inputs = m_input_specs[last];
  auto& outputs = m_output_specs[last];
  // Cache quantization adds two inputs: x0 to x8 are then required, otherwise x0 to x6. A missing
  // one fails the call, whereas output_npast below may be absent.
  const size_t named = m_kv_quantization ? 9 : 7;
  for (size_t i = 0; i < named; ++i) {
    auto it = inputs.find(kInputNames[i]);
    if (it == inputs.end()) return false;
    m_x[i].spec = &it->second;
  }
  auto logits = outputs.find("output_genAI");
  if (logits == outputs.end()) return false;
  m_logits.spec = &logits->second;
  auto npast = outputs.find("output_npast");
  if (npast != outputs.end()) m_npast.spec = &npast->second;
  m_run_timing = &m_timings["Run Inference (cpp) "];
  return true;
}

template <class T>
T* QnnCpuModel::data(const Bound& bound) const {
  // Null means unbound or without a tensor, so callers have to test for it. The cast to T is
  // unchecked, and the caller must know the element type.
  if (bound.spec == nullptr || bound.spec->tensor == nullptr) return nullptr;
  return static_cast<T*>(bound.spec->tensor->v1.clientBuf.data);
}

uint64_t QnnCpuModel::bytes(const Bound& bound) const {
  if (bound.spec == nullptr || bound.spec->tensor == nullptr) return 0;
  return bound.spec->tensor->v1.clientBuf.dataSize;
}

// The template body is in this source file, so other files can link only to the types instantiated
// here; a new element type needs its own line.
template int32_t* QnnCpuModel::data<int32_t>(const Bound&) const;
template float* QnnCpuModel::data<float>(const Bound&) const;
template uint8_t* QnnCpuModel::data<uint8_t>(const Bound&) const;
template uint16_t* QnnCpuModel::data<uint16_t>(const Bound&) const;

// Writes the outputs only for kind 0 with x0 bound; otherwise they keep the caller's values.
void QnnCpuModel::getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                                 uint64_t& byteWidth) const {
  if (kind != 0 || m_x[0].spec == nullptr) return;
  describeTensor(*m_x[0].spec, dataType, scale, offset, byteWidth);
}

bool QnnCpuModel::allocateIOBuffers() {
  // applyEngineState comes here with a new IOTensor, which still has to be initialized and is
  // given the size estimate from initializeIOTensors. One already initialized goes straight to
  // allocation.
  if (!m_io_tensor->isInitialized()) {
    const std::vector<Qnn_ContextHandle_t>& contexts = *m_qnnApi->getContexts();
    if (contexts.empty() || !m_io_tensor->initialize(contexts.front(), 0, m_size_estimate)) {
      QNN_ERROR("Qnn-Api: failure to initialize IOTensor");
      return false;
    }
  }
  if (!m_io_tensor->allocateBuffers()) {
    QNN_ERROR("Qnn-Api: Failed to allocate the Memory across the context buffers.");
    return false;
  }
  if (TensorAllocInfo* info = m_io_tensor->getTensorAllocInfo()) m_alloc_info = *info;
  return true;
}

bool QnnCpuModel::registerGraphIOTensors(const std::string& graph) {
  for (auto* specs : {&m_input_specs[graph], &m_output_specs[graph]}) {
    for (auto& [name, spec] : *specs) {
      // A tensor missing from the allocation table is registered with index 0.
      auto it = m_alloc_info.find(name);
      const uint64_t index = it == m_alloc_info.end() ? 0 : it->second.first;
      if (!m_io_tensor->memRegisterTensor(spec.tensor, index)) {
        QNN_ERROR("mem registration failed for the clientBuffer");
        return false;
      }
    }
  }
  return true;
}

bool QnnCpuModel::registerIOBuffers() {
  // Read again because m_io_tensor may have been taken over from an engine state, in which case
  // this model never ran allocateIOBuffers on it.
  if (TensorAllocInfo* info = m_io_tensor->getTensorAllocInfo()) m_alloc_info = *info;
  for (uint32_t i = 0; i < m_graph_count; ++i) {
    if (!registerGraphIOTensors(m_graph_names[i])) {
      QNN_ERROR("Unable to MemRegister IO Tensors for graph index = %zu", static_cast<size_t>(i));
      return false;
    }
  }
  return true;
}

bool QnnCpuModel::applyEngineState(const std::shared_ptr<EngineState>& state) {
  const auto logger = loggerOf(m_env);
  std::shared_ptr<IOBuffer> shared = state && state->hasIOTensor() ? state->getIOTensor() : nullptr;
  // With no state, or a state without an IOTensor, the model allocates and registers buffers of
  // its own.
  const IOEVENT event = shared ? shared->getEvent() : IO_ALLOCATE_REGISTER_EVENT;
  tevra::logf(logger, kVerbose, "qnn-cpu: Event triggered {}", ioEventNames.at(event));
  if (event == IO_NO_EVENT) return true;
  // Done before m_io_tensor is replaced below, while the old registrations can still be reached
  // through it.
  if (m_io_tensor) m_io_tensor->resetRegistrar();

  if (event == IO_ALLOCATE_REGISTER_EVENT || event == IO_ALLOCATE_EVENT) {
    m_io_tensor = std::make_shared<IOTensor>(IOBuffer::kHeapMemory, nullptr);
    if (!allocateIOBuffers()) {
      tevra::logf(logger, kError, "Failed to Allocate buffers");
      return false;
    }
    if (event == IO_ALLOCATE_REGISTER_EVENT) {
      if (!registerIOBuffers()) {
        tevra::logf(logger, kError, "Failed to Register the buffers with IO Tensors");
        return false;
      }
      if (state) state->setIOTensor(m_io_tensor);
    }
    // A fresh allocation starts the count at zero in both the tensor and m_n_past. The register
    // branch goes the other way and reads x5 from the buffer taken over: 37 there gives an
    // m_n_past of 37, while a missing or negative value gives 0.
    if (int32_t* x5 = data<int32_t>(m_x[5])) *x5 = 0;
    m_n_past = 0;
  } else if (event == IO_REGISTER_EVENT) {
    auto taken = std::dynamic_pointer_cast<IOTensor>(shared);
    if (!taken || !taken->initializeRegistrar()) {
      QNN_ERROR("Failed to register the IO buffers.");
      return false;
    }
    m_io_tensor = taken;
    if (!registerIOBuffers()) {
      tevra::logf(logger, kError, "Failed to Register the buffers with IO Tensors");
      return false;
    }
    const int32_t* x5 = data<int32_t>(m_x[5]);
    m_n_past = x5 && *x5 > 0 ? static_cast<uint64_t>(*x5) : 0;
  }
  // The event is cleared only once the buffers are in place, so the failing returns above leave it
  // as it was.
  if (!state || !state->setIOEvent(IO_NO_EVENT)) {
    tevra::logf(logger, kError, "Error: Failed to set IO Event for engine states");
    return false;
  }
  if (!applyLoraState(state)) {
    tevra::logf(logger, kError, "EngineState: finalize Lora state failed");
    return false;
  }
  return true;
}

// A missing config or version 0 counts as success and leaves the model's own LoRA settings alone.
// Otherwise the config is shared with the state, and its adapter is applied to this model only if
// it has a name and is marked as applied.
bool QnnCpuModel::applyLoraState(const std::shared_ptr<EngineState>& state) {
  std::shared_ptr<LoraConfig> config = state ? state->getLoraConfig() : nullptr;
  if (!config || config->getLoraVersion() == 0) return true;
  const bool applied = config->isAdapterApplied();
  m_lora_config = config;
  m_lora_version = config->getLoraVersion();
  const std::string name = config->getAppliedAdapterName();
  if (!name.empty() && applied) return applyLoraAdapter(name);
  return true;
}

}  // namespace dunmar
