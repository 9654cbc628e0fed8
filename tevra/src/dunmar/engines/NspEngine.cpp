/*
 * Fills the engine's parameter record from the JSON configuration and then loads the model, unless
 * "dynamic-load" postpones that. The constructor walks a table of member functions that share one
 * ConfigInput and write into m_params, so a later step can rely on fields an earlier one has set.
 * A step refuses a bad value by throwing, which ends the construction before loadModel is reached.
 * Where a step uses fail, the message is also passed to error() before the throw.
 */
#include "dunmar/engines/NspEngine.hpp"

#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

using nlohmann::json;

// The match is exact and case-sensitive; any other name gives UNSUPPORTED, not an exception. The
// keys are views of string literals, which last as long as the program, so the static map owns no
// text.
ExternalBufferType bufferTypeOf(const std::string& name) {
  static const std::unordered_map<std::string_view, ExternalBufferType> types{
      {"persistent", ExternalBufferType::PERSISTENT},
      {"regular", ExternalBufferType::REGULAR},
  };
  const auto it = types.find(name);
  return it == types.end() ? ExternalBufferType::UNSUPPORTED : it->second;
}

// Automatic base as std::stoull ("0x" hexadecimal, a leading "0" octal), plus "0b" binary.
uint64_t parseCpuMask(const std::string& text) {
  // "0b1010" gives 10 here, while "0xF0" gives 240 and "017" gives 15 through the last call.
  // Without this branch, a C library whose base 0 does not know "0b" would stop after the leading
  // zero and return 0. "0b" alone leaves an empty string, for which std::stoull throws
  // std::invalid_argument.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    return std::stoull(text.substr(2), nullptr, 2);
  }
  return std::stoull(text, nullptr, 0);
}

}  // namespace

// What every reading step of the constructor sees.
struct NspEngine::ConfigInput {
  // Holds references, one of them to a local of the constructor, so a step must not keep this
  // struct for use after construction.
  Context& ctx;
  const nlohmann::json& config;
  const std::shared_ptr<tevra::log::Logger>& logger;
};

NspEngine::NspEngine(Context& ctx, const nlohmann::json& config) : Engine(ctx, "qnn-htp", config) {
  m_features = 15;
  tevra::profiling::TraceScope scope(this, "NspEngine");
  const std::shared_ptr<tevra::log::Logger> logger = m_env ? m_env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "qnn-htp: init start");

  // A key the configuration lacks leaves the initial value of NspEngineParams.
  // The reading order: later steps read what earlier ones set (the architecture, the model
  // type, the cache groups), and the first refusal is the one reported.
  static constexpr ConfigStep kConfigSteps[] = {
      &NspEngine::readModelFiles,   &NspEngine::readRuntimeSettings,      &NspEngine::readPositionalEncodings,
      &NspEngine::readLoraConfig,   &NspEngine::readCacheGroups,          &NspEngine::readVisionParam,
      &NspEngine::checkCacheGroups, &NspEngine::readHostAndDebugSettings,
  };
  const ConfigInput in{ctx, config, logger};
  for (const ConfigStep step : kConfigSteps) (this->*step)(in);

  if (!optionalConfig(config, "dynamic-load", false)) loadModel();
}

void NspEngine::readModelFiles(const ConfigInput& in) {
  const json& config = in.config;
  NspEngineParams& p = m_params;
  // A relative base directory is taken inside the environment's models path.
  p.modelDir = optionalConfig<std::string>(config, "model-basedir", p.modelDir.string());
  // "m" with a models path of "/data" becomes "/data/m", while "/srv/m" stays as it is. Without an
  // environment the left side is an empty path, and joining to that leaves "m" unchanged.
  if (!p.modelDir.has_root_directory()) {
    p.modelDir = (m_env ? m_env->getModelsPath() : std::filesystem::path()) / p.modelDir;
  }

  const json* modelList = findConfig(config, "model-list");
  if (!modelList) {
    throw std::runtime_error(m_type + "-engine: mandatory config key : (model-list) not found in : " +
                             compactJson(config) + "\n");
  }
  p.modelFiles = modelList->get<std::vector<std::string>>();

  // The template argument is spelled out because the literal default would not deduce std::string.
  // The results, isEncoder and m_modelType, decide the default encoding in
  // readPositionalEncodings.
  const std::string architecture = optionalConfig<std::string>(config, "model-architecture-type", "decoder");
  m_modelType = optionalConfig<std::string>(config, "model-type", "text");
  if (architecture == "decoder") {
    p.isEncoder = false;
  } else if (architecture == "encoder") {
    p.isEncoder = true;
  } else {
    throw std::runtime_error(
        "Only Encoder and Decoder architectures are supported. Invalid architecture supplied : " +
        architecture);
  }
}

void NspEngine::readRuntimeSettings(const ConfigInput& in) {
  const json& config = in.config;
  Context& ctx = in.ctx;
  NspEngineParams& p = m_params;
  p.backendLib = optionalConfig(config, "backend-lib", p.backendLib);
  p.backendExtConfig = optionalConfig(config, "backend-ext-conf", p.backendExtConfig);
  p.sharedEngine = optionalConfig(config, "shared-engine", p.sharedEngine);
  p.draftTokenMap = optionalConfig(config, "draft-token-map", p.draftTokenMap);
  p.contextSize = static_cast<int64_t>(ctx.nCtx());
  p.mmapBudget = optionalConfig(config, "mmap-budget", p.mmapBudget);
  p.maskType = optionalConfig(config, "mask-type", p.maskType);
  p.crossAttention = optionalConfig(config, "cross-attention", p.crossAttention);
  p.linearAttention = optionalConfig(config, "linear-attention", p.linearAttention);
  p.useMmap = optionalConfig(config, "use-mmap", p.useMmap);
  p.dataAlignmentSize = optionalConfig(config, "data-alignment-size", p.dataAlignmentSize);
  p.useAsyncInit = optionalConfig(config, "use-async-Init", p.useAsyncInit);
  p.spillFillBufSize = optionalConfig(config, "spill-fill-bufsize", p.spillFillBufSize);
  p.kvDim = optionalConfig(config, "kv-dim", p.kvDim);
  p.batchSize = optionalConfig(config, "batch-size", p.batchSize);

  p.padToken = ctx.padToken();
  p.imgToken = ctx.imgToken();
  p.embeddingSize = ctx.nEmbd();
  p.perLayerEmbeddingSize = ctx.nPerLayerEmbd();
  p.latencyMap.clear();

  p.disableKvCache = optionalConfig(config, "disable-kv-cache", p.disableKvCache);
  p.pooledOutput = optionalConfig(config, "pooled-output", p.pooledOutput);
  p.lmheadWeightDir = optionalConfig(config, "lmhead-weight-dir", p.lmheadWeightDir);
  p.enableGraphSwitching = optionalConfig(config, "enable-graph-switching", p.enableGraphSwitching);
  p.graphSwitchingLoraPolicy = optionalConfig(config, "graph-switching-lora-policy", p.graphSwitchingLoraPolicy);
  p.weightSharedLora = optionalConfig(config, "weight-shared-lora", p.weightSharedLora);
  p.skipLoraValidation = optionalConfig(config, "skip-lora-validation", p.skipLoraValidation);

  if (const json* graphs = findConfig(config, "execute-select-graphs")) {
    p.executeSelectGraphs = graphs->get<std::vector<std::string>>();
  }
  p.loadSelectGraphs = optionalConfig(config, "load-select-graphs", p.loadSelectGraphs);
  if (const json* type = findConfig(config, "buffer-type")) p.bufferType = bufferTypeOf(type->get<std::string>());

  // Member names are decimal numbers (an array's indices); a later equal number replaces.
  if (const json* latency = findConfig(config, "latency-map")) {
    // The array [5, 7] is read as 0 to 5 and 1 to 7, the same as {"0": 5, "1": 7}. A name that
    // does not begin with a number makes std::stoi throw std::invalid_argument.
    for (const auto& member : latency->items()) {
      const int32_t key = std::stoi(member.key());
      p.latencyMap[key] = config::toI32(member.value());
    }
  }

  p.kvUpdateMethod = optionalConfig(config, "kv-update-method", p.kvUpdateMethod);
  p.nThreads = optionalConfig(config, "n-threads", p.nThreads);
  p.dlcPath = optionalConfig(config, "dlc-path", p.dlcPath);
  // Has to follow the reading of "n-threads", or a configured count would replace the zero again.
  if (p.disableKvCache) p.nThreads = 0;
  p.poll = optionalConfig(config, "poll", p.poll);
}

void NspEngine::readPositionalEncodings(const ConfigInput& in) {
  const json& config = in.config;
  NspEngineParams& p = m_params;
  if (const json* encodings = findConfig(config, "positional-encoding")) {
    try {
      from_json(*encodings, p.positionalEncodings);
    } catch (const std::runtime_error& e) {
      fail(std::string("Error in positional-encoding - ") + e.what());
    }
  } else {
    // Stored under the same "default_" key that a configured encoding without a prefix gets, so
    // both ways lead to the same entry.
    PositionalEncodingConfig& pe = p.positionalEncodings["default_"];
    pe.prefix = "default_";
    // An encoder gets no more than its type: the rope keys below are read for a decoder only, and
    // the rope fields keep their initial values.
    if (p.isEncoder) {
      pe.type = m_modelType == "image" ? PositionalEncodingConfig::UNDEFINED
                                       : PositionalEncodingConfig::ABSOLUTE;
    } else {
      pe.type = PositionalEncodingConfig::ROPE;
      pe.ropeDim = 64;
      if (const json* dim = findConfig(config, "pos-id-dim")) {
        // Numbers only: a boolean is the library's type error.
        if (!dim->is_number()) (void)dim->get<double>();
        pe.ropeDim = config::toI32(*dim);
      }
      // This key wins over "pos-id-dim": with 32 there and 48 here ropeDim is 48, and with neither
      // it stays 64.
      pe.ropeDim = optionalConfig(config, "pos-id-dims", pe.ropeDim);
      pe.ropeTheta = optionalConfig(config, "rope-theta", 10000.0);
      pe.ropeFreqsType = optionalConfig<std::string>(config, "rope-freqs-type", "default") == "concat"
                             ? PositionalEncodingConfig::FREQS_CONCAT
                             : PositionalEncodingConfig::FREQS_DEFAULT;
      pe.ropeScaling = RopeScalingConfig{};
      // Not wrapped: its errors keep their own text here.
      if (const json* scaling = findConfig(config, "rope-scaling")) from_json(*scaling, pe.ropeScaling);
    }
  }
}

void NspEngine::readLoraConfig(const ConfigInput& in) {
  NspEngineParams& p = m_params;
  // 0 remains when there is no "loraConfig". hasLora is set after the parse has succeeded, so it
  // goes together with a filled loraConfig pointer.
  p.loraVersion = 0;
  if (const json* lora = findConfig(in.config, "loraConfig")) {
    // Only std::runtime_error is given the prefix. The JSON library's exceptions derive straight
    // from std::exception and pass through with their own text, as they do in the other steps with
    // this catch.
    try {
      p.loraConfig = std::make_shared<LoraConfig>(*lora, "loraConfig", m_env);
    } catch (const std::runtime_error& e) {
      fail(std::string("Error in parsing params - ") + e.what());
    }
    p.loraVersion = p.loraConfig->getLoraVersion();
    p.hasLora = true;
  }
}

void NspEngine::readCacheGroups(const ConfigInput& in) {
  const json& config = in.config;
  const std::shared_ptr<tevra::log::Logger>& logger = in.logger;
  NspEngineParams& p = m_params;
  // Read ahead of the groups, because the entry made below is keyed by it.
  p.defaultCacheGroup = optionalConfig(config, "default-group", p.defaultCacheGroup);
  try {
    if (const json* groups = findConfig(config, "cache-groups")) {
      from_json(*groups, p.cacheGroups);
    } else {
      // Without "cache-groups" a single group is made under the default name, so checkCacheGroups
      // is sure to find it. The top-level "longcontext" is read in this case alone, since listed
      // groups carry their own.
      CacheGroupConfig group;
      if (const json* longcontext = findConfig(config, "longcontext")) {
        from_json(*longcontext, group.longcontext);
      }
      p.cacheGroups[p.defaultCacheGroup] = std::move(group);
    }
  } catch (const std::runtime_error& e) {
    fail(std::string("Error in parsing params - ") + e.what());
  }

  // Tested here because compactJson would otherwise turn the whole table into text before logf
  // could refuse the level.
  if (logger && logger->admits(kVerbose)) {
    tevra::logf(logger, kVerbose, "Cache groups parameters = {}", compactJson(json(p.cacheGroups)));
  }
}

void NspEngine::readVisionParam(const ConfigInput& in) {
  if (const json* vision = findConfig(in.config, "vision-param")) {
    try {
      from_json(*vision, m_params.visionParam);
    } catch (const std::runtime_error& e) {
      fail(std::string("Error in parsing params - ") + e.what());
    }
  }
}

void NspEngine::checkCacheGroups(const ConfigInput&) {
  const NspEngineParams& p = m_params;
  if (p.cacheGroups.find(p.defaultCacheGroup) == p.cacheGroups.end()) {
    fail("Default cache group set to " + p.defaultCacheGroup +
         " but no corresponding entry found in cache-groups config");
  }

  // No group's prefix may start with another's (map order puts the shorter one first).
  for (auto earlier = p.cacheGroups.begin(); earlier != p.cacheGroups.end(); ++earlier) {
    for (auto later = std::next(earlier); later != p.cacheGroups.end(); ++later) {
      const std::string& a = earlier->first;
      const std::string& b = later->first;
      // "kv_" and "kv_long_" clash, as the second starts with the first; "a_" and "b_" pass. An
      // empty prefix begins every string, so it is accepted only as the sole group. Testing both
      // directions keeps the result independent of the map's order.
      if (b.compare(0, a.size(), a) == 0 || a.compare(0, b.size(), b) == 0) {
        fail("Configuration error: Cache groups " + a + " and " + b + " are not unique");
      }
    }
  }
}

void NspEngine::readHostAndDebugSettings(const ConfigInput& in) {
  const json& config = in.config;
  NspEngineParams& p = m_params;
  p.embeddingLength = in.ctx.embeddingLength();
  p.embeddingDataType = in.ctx.embeddingDatatype();
  if (const json* mask = findConfig(config, "cpumask")) p.cpuMask = parseCpuMask(mask->get<std::string>());

  p.debugSpecs = optionalConfig(config, "debug-specs", p.debugSpecs);
  p.debugTensors = optionalConfig(config, "debug-tensors", p.debugTensors);
  p.dumpOutputs = optionalConfig(config, "debug-outputs", p.dumpOutputs);
  // Without the key, the setting is true exactly when the environment has a logger.
  p.debugQnn = optionalConfig(config, "debug-qnn", in.logger != nullptr);

  p.debugPath = optionalConfig(config, "debug-path", p.debugPath);
  if (!p.debugPath.empty()) {
    // "/dbg" with model type "text" and a role of "r" gives "/dbg/text_r". An empty path is left
    // empty, since joining would turn it into the relative directory "text_r".
    p.debugPath = (std::filesystem::path(p.debugPath) / (m_modelType + "_" + m_role)).string();
  }
}

// Does not return normally. Called from a catch block, its exception takes the place of the caught
// one, which is why callers put e.what() into the message first.
void NspEngine::fail(const std::string& message) {
  error(message);
  throw std::runtime_error(message);
}

}  // namespace dunmar
