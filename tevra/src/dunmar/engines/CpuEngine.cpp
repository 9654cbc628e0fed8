/*
 * Runs a model on the CPU through QnnCpuModel, adding option checks, timing, logging and error
 * state around it. The constructor turns the engine config into model parameters and then brings
 * the model up step by step, throwing at the first step that fails. The process overloads share
 * runStep, which runs inference and then fetches the logits. The cache position moves through
 * updateKV, and reset and rewinding follow that with a matching cut of m_checkpoints, the list of
 * token and position pairs.
 */
#include "dunmar/engines/CpuEngine.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/engines/PrefixMatch.hpp"
#include "dunmar/models/QnnCpuModel.hpp"
#include "support/Elapsed.hpp"
#include "support/Exception.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

}  // namespace

// Options are read and checked before the model is created, so a config with a bad value fails
// without loading anything. The timer starts ahead of both, so the load time covers the parsing as
// well.
CpuEngine::CpuEngine(Context& ctx, const nlohmann::json& config) : Engine(ctx, "qnn-cpu", config) {
  m_features = 7;
  tevra::profiling::TraceScope scope(this, "CpuEngine");
  const auto start = Clock::now();
  const auto logger = m_env ? m_env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "qnn-cpu: init start");
  const std::string prefix = m_type + "-engine:";

  QnnCpuModel::Params p;
  const std::string input = optionalConfig<std::string>(config, "model-input", "tokens");
  if (input == "tokens") {
    p.inputType = 1;
  } else if (input == "embeddings") {
    p.inputType = 2;
  } else {
    throw std::runtime_error("Only tokens and embeddings outputs are supported. Invalid output supplied : " + input);
  }
  const std::string output = optionalConfig<std::string>(config, "model-output", "logits");
  if (output == "logits") {
    p.outputType = 0;
  } else if (output == "embeddings") {
    p.outputType = 1;
  } else {
    throw std::runtime_error("Only logits and embeddings outputs are supported. Invalid output supplied : " + output);
  }
  // The key's presence is enough to refuse the config; what it holds is not examined.
  if (findConfig(config, "longcontext") != nullptr) throw std::runtime_error("Long Context is not supported on CPU.");

  // An absolute base directory replaces the models path.
  p.modelDir = (m_env ? m_env->getModelsPath() : std::filesystem::path()) /
               optionalConfig<std::string>(config, "model-basedir", "");
  // Looks up a required string and throws with the key and the whole config if it is absent. The
  // keys are read one after another, so a config that lacks several reports the first. A value of
  // another type throws from get.
  const auto mandatory = [&](const char* key) {
    const json* value = findConfig(config, key);
    if (value == nullptr) {
      throw std::runtime_error(prefix + " mandatory config key : (" + key + ") not found in : " + compactJson(config) +
                               "\n");
    }
    return value->get<std::string>();
  };
  p.modelBinPath = mandatory("model-bin-path");
  p.modelLib = mandatory("model");
  p.backendLib = mandatory("backend-lib");
  p.activation = optionalConfig<std::string>(config, "activation", "");
  p.threads = optionalConfig<uint32_t>(config, "n-threads", 6);
  p.logitsCount = optionalConfig<uint32_t>(config, "n_logits", 1);
  p.layers = optionalConfig<uint32_t>(config, "n_layer", 32);
  p.embedding = optionalConfig<uint32_t>(config, "n_embd", 4096);
  p.heads = optionalConfig<uint32_t>(config, "n_heads", 32);
  p.kvHeads = optionalConfig<uint32_t>(config, "n_kv_heads", 32);
  p.useMmap = optionalConfig<bool>(config, "use-mmap", false);
  p.kvQuantization = optionalConfig<bool>(config, "kv-quantization", false);
  p.sharedEngine = optionalConfig<bool>(config, "shared-engine", false);
  // The context size, the vocabulary size and the embedding type come from the context, not from
  // the engine's own config.
  p.contextSize = static_cast<uint32_t>(ctx.nCtx());
  p.vocabSize = static_cast<int64_t>(ctx.nVocab());
  p.embeddingDatatype = ctx.embeddingDatatype();
  p.loraVersion = 0;
  // Records whether the config states the model's shape, which the numbers cannot show: 32 layers
  // look the same whether given or defaulted. Any one of the three keys is enough, while
  // "n_kv_heads" alone does not count.
  p.dimsConfigured = findConfig(config, "n_layer") || findConfig(config, "n_embd") || findConfig(config, "n_heads");

  if (const json* lora = findConfig(config, "loraConfig")) {
    // A runtime_error from the LoRA settings is reported through error() and thrown again with a
    // prefix that says where it arose. The JSON library's exceptions are not runtime_errors, so
    // they pass through unchanged.
    try {
      p.loraConfig = std::make_shared<LoraConfig>(*lora, "loraConfig", m_env);
    } catch (const std::runtime_error& e) {
      const std::string message = std::string("Error in parsing params - ") + e.what();
      error(message);
      throw std::runtime_error(message);
    }
    // The version is taken from the parsed settings; without "loraConfig" it stays at the 0 set
    // above.
    p.loraVersion = p.loraConfig->getLoraVersion();
  }

  m_model = std::make_unique<QnnCpuModel>(m_env, p);
  // The four steps run in this order, and the first that returns false ends construction. m_model
  // already owns the model at that point, so it is freed as the exception leaves the constructor.
  if (!m_model->initializeModel()) throw std::runtime_error("Failure to initialize model");
  if (!m_model->initializeIOTensors()) throw std::runtime_error("Error in setting up IO Tensors");
  if (!m_model->validateModel()) throw std::runtime_error("Error validating model. Please check your I/O");
  tevra::logf(logger, kVerbose, "qnn-cpu: model has been validated!");
  if (!m_model->initializeTensorPointers()) {
    throw std::runtime_error("Error : Could not find I/O tensors in loaded graphs");
  }
  // Reached only when every step has succeeded, so failed loads do not enter the figures.
  m_kpis.load.add(microsecondsSince(start));
}

// The explicit resets fix the order of release, with the shared state first and the model last,
// whatever the order in which the members are declared.
CpuEngine::~CpuEngine() {
  tevra::logf(m_env ? m_env->getLogger() : nullptr, kVerbose, "qnn-cpu: destroyed");
  m_engineState.reset();
  m_checkpoints.clear();
  m_model.reset();
}

bool CpuEngine::usesCrossAttention() { return m_model->usesCrossAttention(); }
bool CpuEngine::isKVQuantized() { return m_model->isKVQuantized(); }
bool CpuEngine::getRopePermute() { return m_model->getRopePermute(); }

// Common frame of the process overloads: run performs inference and returns false on failure, and
// logits fetches the output and returns its row count. Both are called before this returns, so the
// lambdas may capture the caller's arguments by reference. A failed run returns 0 without calling
// logits, which leaves the caller's output untouched by this engine.
template <class Run, class Logits>
size_t CpuEngine::runStep(size_t inputSize, Run&& run, Logits&& logits) {
  const auto start = Clock::now();
  const auto logger = m_env ? m_env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "qnn-cpu: inference start: n_tokens {}", inputSize);
  if (!run()) {
    // No rows from a run that did not complete.
    tevra::logf(logger, kError, "qnn-cpu: inference failed");
    // The message is written before the flag is released, so a reader that sees m_error set with
    // acquire order can also read the reason.
    m_lastError = "inference failed";
    m_error.store(true, std::memory_order_release);
    return 0;
  }
  tevra::logf(logger, kVerbose, "qnn-cpu: inference complete : {} usec", microsecondsSince(start));
  const auto logitsStart = Clock::now();
  const size_t rows = logits();
  tevra::logf(logger, kVerbose, "qnn-cpu: get-logits complete : {} usec", microsecondsSince(logitsStart));
  // Measured from the start of inference, so the figure covers the run and the fetching of logits
  // together; logitsStart serves just the log line. Failed runs are not added.
  m_kpis.process.add(microsecondsSince(start));
  return rows;
}

size_t CpuEngine::process(const std::vector<int32_t>& tokens, std::vector<float>& logits, bool logits_all) {
  return runStep(
      tokens.size(), [&] { return m_model->runInference(tokens, logits_all); },
      [&] {
        tevra::logf(m_env ? m_env->getLogger() : nullptr, kVerbose, "qnn-cpu: get-logits start: all {}", logits_all);
        return m_model->getDequantLogits(logits, logits_all);
      });
}

size_t CpuEngine::process(const std::vector<int32_t>& tokens, Tensor& logits, bool logits_all) {
  return runStep(
      tokens.size(), [&] { return m_model->runInference(tokens, logits_all); },
      [&] {
        tevra::logf(m_env ? m_env->getLogger() : nullptr, kVerbose, "qnn-cpu: get-logits start: all {}", logits_all);
        return m_model->getDequantLogits(logits, logits_all);
      });
}

// The attention map is ignored, so the result is the same as from the call without one.
size_t CpuEngine::process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& /*attention_map*/,
                          std::vector<float>& logits, bool logits_all) {
  return process(tokens, logits, logits_all);
}

size_t CpuEngine::process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& /*attention_map*/,
                          Tensor& logits, bool logits_all) {
  return process(tokens, logits, logits_all);
}

// The embeddings go to the model as raw bytes with their length in bytes, and that length is also
// the input size that runStep logs. The per-layer data and the attention map are not used.
size_t CpuEngine::process(const std::vector<uint8_t>& embeddings, const std::vector<uint8_t>& /*perLayer*/,
                          const std::vector<int32_t>& /*attention_map*/, Tensor& logits, bool logits_all) {
  return runStep(
      embeddings.size(), [&] { return m_model->runInference(embeddings.data(), embeddings.size(), logits_all); },
      [&] {
        tevra::logf(m_env ? m_env->getLogger() : nullptr, kVerbose, "qnn-cpu: get-logits start: all {}", logits_all);
        return m_model->getDequantLogits(logits, logits_all);
      });
}

bool CpuEngine::updateKV(size_t n_past) {
  const auto start = Clock::now();
  const auto logger = m_env ? m_env->getLogger() : nullptr;
  // A position equal to the context size is allowed, since it describes a full cache: with a size
  // of 4096, 4096 passes and 4097 throws. The error state is set before throwing, so code that
  // looks at the flag learns of it as well as code that catches the exception. The model's cache
  // has not been touched by then.
  if (n_past > m_ctx.nCtx()) {
    tevra::logf(logger, kError, "qnn-cpu: context size exceeded : n_past {}", n_past);
    m_lastError = "context size exceeded";
    m_error.store(true, std::memory_order_release);
    throw tevra::ContextLimitException("Context Size was exceeded.");
  }
  tevra::logf(logger, kVerbose, "qnn-cpu: update-kv start : n_past {}", n_past);
  (void)m_model->setKVCacheNPast(n_past);
  const uint64_t us = microsecondsSince(start);
  tevra::logf(logger, kVerbose, "qnn-cpu: update-kv complete : {} usec", us);
  m_kpis.updateKv.add(us);
  return true;
}

// The selection is ignored, and the position is set for the whole cache.
bool CpuEngine::updateKV(size_t n_past, const std::vector<bool>& /*selected*/) { return updateKV(n_past); }

// The role is part of the file name, so engines with different roles can share a directory. For
// the directory "s" and the role "primary" the result is "s/kv-cache.primary.qnn-cpu". save and
// restore both use this name and so find the same file.
std::string CpuEngine::cacheFile(const std::string& dir) const {
  return (std::filesystem::path(dir) / ("kv-cache." + m_role + ".qnn-cpu")).string();
}

bool CpuEngine::save(const std::string& name) {
  tevra::profiling::TraceScope scope(this, "save");
  // A cache that could not be written fails the save, as the NPU engine's does: false with
  // the reason; the engine itself is not failed (its cache is intact).
  try {
    // Only a runtime_error becomes a false result; other exception types reach the caller.
    return m_model->saveKVCache(cacheFile(name));
  } catch (const std::runtime_error& e) {
    m_lastError = e.what();
    return false;
  }
}

// Returns the model's own count, and unlike save it lets exceptions from the model through.
size_t CpuEngine::restore(const std::string& name, bool /*flag*/) {
  tevra::profiling::TraceScope scope(this, "restore");
  return m_model->loadKVCache(cacheFile(name));
}

// Position 0 is within the limit for any context size, so the check in updateKV cannot throw here.
// The checkpoints are dropped as well, because they describe tokens that the emptied cache no
// longer holds.
void CpuEngine::reset() {
  (void)updateKV(0);
  m_checkpoints.clear();
}

bool CpuEngine::setKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data, double* scales) {
  return m_model->setKVHead(spec, layer, head, data, scales);
}

size_t CpuEngine::getEmbeddingVectors() { return m_model->getEmbeddingRowSize(); }

uint32_t CpuEngine::getModelInputType() { return static_cast<uint32_t>(m_model->getModelInputType()); }

void CpuEngine::getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                               uint64_t& byteWidth) {
  m_model->getTensorParam(kind, dataType, scale, offset, byteWidth);
}

// The state is stored before the model is asked, so getEngineState returns the last state given
// here even if the model answered false.
bool CpuEngine::applyEngineState(const std::shared_ptr<EngineState>& state) {
  m_engineState = state;
  return m_model->applyEngineState(state);
}

std::shared_ptr<EngineState> CpuEngine::getEngineState() { return m_engineState; }

bool CpuEngine::applyLoraAdapter(const std::string& name) {
  tevra::profiling::TraceScope scope(this, "applyLoraAdapter");
  if (!m_model) {
    tevra::logf(m_env ? m_env->getLogger() : nullptr, kError,
                "qnn-cpu: applyLoraAdapter failed, model not initialized");
    return false;
  }
  return m_model->applyLoraAdapter(name);
}

bool CpuEngine::setLoraStrength(const std::string& tensor, float value) {
  if (!m_model) {
    tevra::logf(m_env ? m_env->getLogger() : nullptr, kError,
                "qnn-cpu: applyLoraStrength failed, model not initialized");
    return false;
  }
  return m_model->applyLoraStrength(tensor, value);
}

// Entries are added at the end, in the order of the calls. removeTokenCheckpoint and the rewind
// rely on that order, since both shorten the list from its end.
bool CpuEngine::updateTokenCheckpoint(int32_t token, int32_t position) {
  m_checkpoints.emplace_back(token, position);
  return true;
}

// Removes the newest entries. The count is limited to the size because the unsigned subtraction
// would otherwise wrap: with 3 entries and a count of 5, 3 are removed and the list is empty. The
// cache position does not move.
bool CpuEngine::removeTokenCheckpoint(uint64_t count) {
  if (!m_model) {
    tevra::logf(m_env ? m_env->getLogger() : nullptr, kError,
                "qnn-cpu: removeTokenCheckpoint failed model not initialized");
    return false;
  }
  // Never past empty.
  m_checkpoints.resize(m_checkpoints.size() - std::min<uint64_t>(count, m_checkpoints.size()));
  return true;
}

// Moves the cache back to the part it shares with tokens, so that part need not be computed again.
// Gives the new position in n_past and returns the number of checkpoints kept together with the
// match's next value.
std::pair<uint32_t, int32_t> CpuEngine::rewindKVCacheToPrefixMatch(const std::vector<int32_t>& tokens,
                                                                   uint32_t& n_past) {
  tevra::profiling::TraceScope scope(this, "rewindKVCacheToPrefixMatch");
  if (!m_model) {
    tevra::logf(m_env ? m_env->getLogger() : nullptr, kError,
                "qnn-cpu: rewindKVCacheToPrefixMatch failed, model not initialized");
    return {0, 0};
  }
  // The match yields two separate lengths: length is the cache position to return to, and matched
  // is the number of checkpoints to keep.
  const detail::PrefixMatch match = detail::matchCachedPrefix(tokens, m_checkpoints, m_ctx);
  (void)updateKV(match.length);
  // Set after updateKV, which can throw; in that case n_past and the checkpoints still hold their
  // old values.
  n_past = match.length;
  // Cuts the entries behind the match, so that the next checkpoint added follows directly on the
  // last one that still applies.
  m_checkpoints.resize(match.matched);
  return {static_cast<uint32_t>(match.matched), match.next};
}

}  // namespace dunmar
