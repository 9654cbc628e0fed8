// The language model's construction, teardown and small operations.
#include "dunmar/models/language/QnnNspModel.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/common/ThreadPool.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "support/ResourceManager.hpp"

namespace dunmar {

namespace fs = std::filesystem;

namespace {

// Maps each tensor role to its name in the graphs. Binding looks tensors up by these names, and
// initializeUnconnectedInputs treats every name in the table as connected, so an input added here
// is no longer zeroed there.
LayerNameMap defaultLayerNames() {
  return {{NspLayer::INPUT, "input_ids"},
          {NspLayer::LOGITS, "logits"},
          {NspLayer::ATTENTION_MASK, "attention_mask"},
          {NspLayer::ANCHOR_BUFFER, "anchor_buffer"},
          {NspLayer::VALID_TOKEN_MASK, "valid_token_mask"},
          {NspLayer::POS_SIN, "position_ids_sin"},
          {NspLayer::POS_COS, "position_ids_cos"},
          {NspLayer::POS_IDS, "position_ids"},
          {NspLayer::CACHE_INDEX, "cache_index"},
          {NspLayer::TOKEN_TYPE_IDS, "token_type_ids"},
          {NspLayer::POOLED_OUTPUT, "pooled_output"},
          {NspLayer::SEQUENCE_OUTPUT, "sequence_output"},
          {NspLayer::INPUTS_EMBEDS, "inputs_embeds"},
          {NspLayer::PER_LAYER_INPUTS, "per_layer_inputs"},
          {NspLayer::ENCODER_HIDDEN_STATES, "encoder_hidden_states"},
          {NspLayer::ENCODER_ATTENTION_MASK, "encoder_attention_mask"},
          {NspLayer::HIDDEN_STATES, "hidden_states"},
          {NspLayer::LAST_HIDDEN_STATES, "last_hidden_states"},
          {NspLayer::TARGET_HIDDEN_STATES, "target_hidden_states"},
          {NspLayer::LINEAR_ATTN_MASK, "linear_attn_mask"},
          {NspLayer::FULL_TEXT_ROW_MASK, "full_text_row_masked_out_mask"}};
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out + "]";
}

}  // namespace

// Prepares the model without binding tensors: it records the options, resolves the file paths,
// passes the KV settings to the QNN layer and starts the thread pool. A missing model file or an
// uncreatable debug directory ends construction with an exception.
QnnNspModel::QnnNspModel(std::shared_ptr<Env> environment, const NspEngineParams& params)
    : QnnNspBaseModel(std::move(environment), params),
      m_layerNames(defaultLayerNames()),
      m_cacheGroups(params.cacheGroups) {
  tevra::profiling::TraceScope scope(this, "QnnNspModel");
  const std::shared_ptr<tevra::log::Logger> logger = env ? env->getLogger() : nullptr;

  m_kvDim = params.kvDim;
  for (const auto& [prefix, config] : params.positionalEncodings) {
    // Only rotary encodings have a dimension to record; the other types get their position tensor
    // later, in bindVariantTensors.
    if (config.type != PositionalEncodingConfig::ROPE) continue;
    m_positionInputs.addRope(prefix, static_cast<uint32_t>(config.ropeDim));
  }

  if (m_params.enableGraphSwitching && !m_params.useMmap)
    tevra::logf(logger, kWarn, "Graph switching with non-mmaped implementation can cause high sustained memory usage");

  if (!m_params.executeSelectGraphs.empty())
    tevra::logf(logger, kVerbose, "qnn-htp : Execute selected graphs = {}", joinNames(m_params.executeSelectGraphs));

  if (params.kvUpdateMethod == "SHIFT_CONCAT" || params.kvUpdateMethod == "POINTER_SHIFT")
    tevra::logf(logger, kWarn, "kv-update-method is deprecated. Defaulting to SMART_MASK or NATIVE_KV");
  // The configured method has no influence here: whatever kvUpdateMethod says, the model and the
  // QNN layer both get SMART_MASK, and the two must agree.
  m_kvUpdateMethod = SMART_MASK;

  resolveModelFiles(params);

  qnnApi->setKVDim(static_cast<uint32_t>(m_kvDim));
  qnnApi->setContextSize(contextSize());
  qnnApi->setKVUpdateMethod(SMART_MASK);
  qnnApi->setDataAlignmentSize(dataAlignmentSize());

  // The prefixes are kept as a member too, because initializeUnconnectedInputs later uses them to
  // leave cache group inputs alone.
  for (const auto& entry : m_cacheGroups) m_cacheGroupPrefixes.insert(entry.first);
  qnnApi->setCacheGroupPrefixes(m_cacheGroupPrefixes);

  // The existence test has to come first: create_directories returns false for a directory that is
  // already there, which would be taken for a failure below.
  if ((m_params.debugSpecs || m_params.debugTensors) && !fs::exists(debugDirectory())) {
    if (!fs::create_directories(debugDirectory()))
      throw std::runtime_error("Could not create debug directory : " + debugDirectory());
  }

  // With zero threads no pool is created and m_threadPool stays null, so code that uses the pool
  // must test the pointer, as the destructor does.
  if (m_params.nThreads != 0) {
    tevra::logf(logger, kVerbose, "nsp-model: starting threadpool : n_threads {} params. {:#x} poll {}",
                m_params.nThreads, m_params.cpuMask, m_params.poll);
    m_threadPool = std::make_shared<ThreadPool>();
    m_threadPool->start(m_params.nThreads, m_params.cpuMask, m_params.poll);
  }
}

// Fills m_modelPaths in the order of params.modelFiles. An entry "part1.bin" with the model
// directory "/models" becomes "/models/part1.bin", while an entry with a root directory is kept as
// it is.
void QnnNspModel::resolveModelFiles(const NspEngineParams& params) {
  const std::shared_ptr<tevra::ResourceManager>& rm = env ? env->getResourceManager() : nullptr;
  const bool dlc = rm && rm->hasDlc();
  const bool cached = env && env->getCache();
  m_modelPaths.reserve(params.modelFiles.size());
  for (const std::string& entry : params.modelFiles) {
    // With a DLC or a cache the entry need not be a file on disk, so it is passed on unchanged and
    // without a check.
    if (dlc || cached) {
      m_modelPaths.push_back(entry);
      continue;
    }
    fs::path path(entry);
    if (!path.has_root_directory()) path = params.modelDir / path;
    // The error_code overload does not throw on a file system error; an unreadable path simply
    // counts as no regular file and gets the message below.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      const std::string text = path.string();
      tevra::logf(env ? env->getLogger() : nullptr, kError, "NSPModel: Can't access model file : {}", text);
      throw std::runtime_error("NSPModel: Can't access model file : " + text);
    }
    m_modelPaths.push_back(path.string());
  }
}

// The order matters: the KV manager's registrar is reset while the manager and the base are still
// alive, and the pool is stopped before the members and the base release their memory.
QnnNspModel::~QnnNspModel() {
  const auto start = std::chrono::steady_clock::now();
  if (m_kvManager) m_kvManager->resetRegistrar();
  releaseRopeTables();
  m_savedFeatureRow.clear();
  // clear() alone keeps the capacity, so the vector is asked to give its memory back as well.
  m_savedFeatureRow.shrink_to_fit();
  syncFlag = nullptr;
  // Jobs of the pool may still touch the buffers freed below and in the base.
  if (m_threadPool) m_threadPool->stop();
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  tevra::logf(env ? env->getLogger() : nullptr, kVerbose, "qnn-htp: model destruct complete: {} usec",
              static_cast<long long>(usec.count()));
  m_externalInput.reset();
}

void QnnNspModel::releaseRopeTables() noexcept { m_positionInputs.releaseRopeTables(); }

// Without an input tensor or quantization parameters both arguments keep their values, so the
// caller must set defaults beforehand. Otherwise the first parameter entry is used.
void QnnNspModel::getInputQuantParams(double& scale, int32_t& offset) {
  if (!m_inputTensor || m_inputTensor->quantParams.empty()) return;
  scale = m_inputTensor->quantParams.front().scale;
  offset = m_inputTensor->quantParams.front().offset;
}

// Only the token input and the per-layer input are described. For another layer, or a tensor that
// was not bound, the output arguments are left untouched and no error is reported.
void QnnNspModel::getTensorParam(LayerType layer, std::string& dataType, double& scale, int32_t& offset,
                                 uint64_t& elementSize) {
  const QnnUtils::Tensor* tensor = layer == NspLayer::INPUT              ? m_inputTensor
                                   : layer == NspLayer::PER_LAYER_INPUTS ? m_perLayerInputTensor
                                                                         : nullptr;
  if (tensor) QnnUtils::describeTensor(*tensor, dataType, scale, offset, elementSize);
}

// One group with disabled context management is enough to turn the answer to false, and so is
// having no cache groups at all.
bool QnnNspModel::isLongContextEnabled() {
  if (m_cacheGroups.empty()) return false;
  for (const auto& entry : m_cacheGroups)
    if (entry.second.longcontext.type == ContextManagementConfig::DISABLED) return false;
  return true;
}

std::string QnnNspModel::toInputTensorName(const std::string& name) {
  return QnnUtils::replaceFirst(name, "_out", "_in");
}

// The prefix "default_" marks the unprefixed set: "position_ids_sin" stays as it is there, whereas
// a prefix "local_" gives "local_position_ids_sin".
std::string QnnNspModel::prefixedTensorName(const PositionalEncodingConfig& config, const std::string& name) {
  return config.prefix == "default_" ? name : config.prefix + name;
}

}  // namespace dunmar
