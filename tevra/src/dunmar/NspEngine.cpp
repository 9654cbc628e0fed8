/*
 * Builds the engine's parameter set from its JSON configuration and the Context, then loads the
 * model unless "dynamic-load" is set. The constructor reads keys through Reader into m_params,
 * fills in defaults, and checks the values that depend on each other. The order matters: later
 * defaults use the model type and architecture read earlier, and loading comes last because the
 * model is made from m_params. Bad configuration surfaces as an exception, so a constructed engine
 * has passed the checks made here.
 */
#include "dunmar/NspEngine.hpp"

#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "Trace.hpp"
#include "dunmar/ConfigUtils.hpp"
#include "dunmar/Context.hpp"
#include "dunmar/EngineState.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/Log.hpp"
#include "dunmar/LoraConfig.hpp"
#include "dunmar/QnnNspBaseModel.hpp"

namespace dunmar {

namespace {

using nlohmann::json;

// Unknown names map to UNSUPPORTED instead of throwing, so a misspelt buffer type does not stop
// construction here. The string_view keys refer to literals, which live as long as the static map.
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
  // The prefix is cut off by hand because base 0 may stop at the "b" and yield 0. "0b1010" becomes
  // "1010" in base 2, which is 10. A bare "0b" leaves an empty string, for which std::stoull
  // throws std::invalid_argument.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    return std::stoull(text.substr(2), nullptr, 2);
  }
  // "0xF0" gives 240, "010" gives 8 and "12" gives 12. Text without a leading number throws
  // std::invalid_argument, and a value above 64 bits throws std::out_of_range.
  return std::stoull(text, nullptr, 0);
}

// Reads the keys of one configuration object with the engine's conversions; absent keys (or a
// configuration that is not an object) give the defaults.
class Reader {
 public:
  // Keeps a reference, so the configuration must outlive the Reader.
  explicit Reader(const json& config) : m_config(config) {}

  // The pointer refers into the configuration itself. A key that is present with a JSON null still
  // counts as found, so the fallback covers absence, not null.
  const json* find(const char* key) const {
    if (!m_config.is_object()) return nullptr;
    const auto it = m_config.find(key);
    return it == m_config.end() ? nullptr : &*it;
  }
  bool has(const char* key) const { return find(key) != nullptr; }

  // The conversion is strict: a number such as 1 raises the JSON library's type error instead of
  // becoming true.
  bool boolean(const char* key, bool fallback) const {
    const json* v = find(key);
    return v ? v->get<bool>() : fallback;
  }
  std::string text(const char* key, const char* fallback) const {
    const json* v = find(key);
    return v ? v->get<std::string>() : std::string(fallback);
  }
  int32_t i32(const char* key, int32_t fallback) const {
    const json* v = find(key);
    return v ? config::toI32(*v) : fallback;
  }
  uint32_t u32(const char* key, uint32_t fallback) const {
    const json* v = find(key);
    return v ? config::toU32(*v) : fallback;
  }
  uint64_t u64(const char* key, uint64_t fallback) const {
    const json* v = find(key);
    return v ? config::toU64(*v) : fallback;
  }
  double f64(const char* key, double fallback) const {
    const json* v = find(key);
    return v ? v->get<double>() : fallback;
  }

 private:
  const json& m_config;
};

}  // namespace

// If anything here throws, the destructor of NspEngine does not run; the members already built are
// destroyed by their own destructors.
NspEngine::NspEngine(Context& ctx, const nlohmann::json& config) : Engine(ctx, "qnn-htp", config) {
  m_features = 15;
  tevra::profiling::TraceScope scope(this, "NspEngine");
  const std::shared_ptr<tevra::log::Logger> logger = m_env ? m_env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "qnn-htp: init start");

  const Reader cfg(config);
  NspEngineParams& p = m_params;

  // A relative base directory is taken inside the environment's models path.
  p.modelDir = cfg.text("model-basedir", "");
  // With a models path "/m", "a/b" becomes "/m/a/b" while "/a/b" stays as it is. Without an
  // environment the relative path is kept, and so resolves against the working directory.
  if (!p.modelDir.has_root_directory()) {
    p.modelDir = (m_env ? m_env->getModelsPath() : std::filesystem::path()) / p.modelDir;
  }

  const json* modelList = cfg.find("model-list");
  if (!modelList) {
    throw std::runtime_error(m_type + "-engine: mandatory config key : (model-list) not found in : " +
                             compactJson(config) + "\n");
  }
  // Anything other than an array of strings raises the JSON library's type error.
  p.modelFiles = modelList->get<std::vector<std::string>>();

  const std::string architecture = cfg.text("model-architecture-type", "decoder");
  m_modelType = cfg.text("model-type", "text");
  if (architecture == "decoder") {
    p.isEncoder = false;
  } else if (architecture == "encoder") {
    p.isEncoder = true;
  } else {
    throw std::runtime_error(
        "Only Encoder and Decoder architectures are supported. Invalid architecture supplied : " +
        architecture);
  }

  p.backendLib = cfg.text("backend-lib", "");
  p.backendExtConfig = cfg.text("backend-ext-conf", "");
  p.sharedEngine = cfg.boolean("shared-engine", false);
  p.draftTokenMap = cfg.text("draft-token-map", "");
  p.contextSize = static_cast<int64_t>(ctx.nCtx());
  p.mmapBudget = cfg.u64("mmap-budget", 0);
  p.maskType = cfg.text("mask-type", "");
  p.crossAttention = cfg.boolean("cross-attention", false);
  p.linearAttention = cfg.boolean("linear-attention", false);
  p.useMmap = cfg.boolean("use-mmap", true);
  p.dataAlignmentSize = cfg.u64("data-alignment-size", 0);
  // Keys match case-sensitively, and this one has a capital I; "use-async-init" would be ignored
  // and leave the default true.
  p.useAsyncInit = cfg.boolean("use-async-Init", true);
  p.spillFillBufSize = cfg.u64("spill-fill-bufsize", 0);
  p.kvDim = cfg.i32("kv-dim", 128);
  p.batchSize = cfg.i32("batch-size", 1);

  // The token ids and embedding sizes come from the Context, so configuration keys cannot override
  // them here.
  p.padToken = ctx.padToken();
  p.imgToken = ctx.imgToken();
  p.embeddingSize = ctx.nEmbd();
  p.perLayerEmbeddingSize = ctx.nPerLayerEmbd();
  p.latencyMap.clear();

  p.disableKvCache = cfg.boolean("disable-kv-cache", false);
  p.pooledOutput = cfg.boolean("pooled-output", true);
  p.lmheadWeightDir = cfg.text("lmhead-weight-dir", "");
  p.enableGraphSwitching = cfg.boolean("enable-graph-switching", false);
  p.graphSwitchingLoraPolicy = cfg.text("graph-switching-lora-policy", "");
  p.weightSharedLora = cfg.boolean("weight-shared-lora", false);
  p.skipLoraValidation = cfg.boolean("skip-lora-validation", false);

  if (const json* graphs = cfg.find("execute-select-graphs")) {
    p.executeSelectGraphs = graphs->get<std::vector<std::string>>();
  }
  p.loadSelectGraphs = cfg.boolean("load-select-graphs", false);
  p.bufferType = bufferTypeOf(cfg.text("buffer-type", "persistent"));

  // Member names are decimal numbers (an array's indices); a later equal number replaces.
  if (const json* latency = cfg.find("latency-map")) {
    for (const auto& member : latency->items()) {
      // std::stoi accepts trailing text, so "12x" is read as 12, while a name with no leading
      // number throws. An array [5, 7] gives the entries 0 to 5 and 1 to 7.
      const int32_t key = std::stoi(member.key());
      p.latencyMap[key] = config::toI32(member.value());
    }
  }

  p.kvUpdateMethod = cfg.text("kv-update-method", "POINTER_SHIFT");
  p.nThreads = cfg.u32("n-threads", 4);
  p.dlcPath = cfg.text("dlc-path", "");
  // Must follow the read of "n-threads": a disabled KV cache overrides even an explicitly
  // configured thread count.
  if (p.disableKvCache) p.nThreads = 0;
  p.poll = cfg.boolean("poll", false);

  if (const json* encodings = cfg.find("positional-encoding")) {
    try {
      // The handler below adds context to std::runtime_error. The JSON library's own exceptions
      // derive from std::exception directly, so they pass through without the prefix.
      from_json(*encodings, p.positionalEncodings);
    } catch (const std::runtime_error& e) {
      fail(std::string("Error in positional-encoding - ") + e.what());
    }
  } else {
    // Without a "positional-encoding" section, a single entry is built from the separate top-level
    // keys, under a name equal to its prefix.
    PositionalEncodingConfig& pe = p.positionalEncodings["default_"];
    pe.prefix = "default_";
    if (p.isEncoder) {
      // Image encoders get no positional encoding type, other encoders absolute positions;
      // decoders take the rotary branch below.
      pe.type = m_modelType == "image" ? PositionalEncodingConfig::UNDEFINED
                                       : PositionalEncodingConfig::ABSOLUTE;
    } else {
      pe.type = PositionalEncodingConfig::ROPE;
      pe.ropeDim = 64;
      if (const json* dim = cfg.find("pos-id-dim")) {
        // Numbers only: a boolean is the library's type error.
        if (!dim->is_number()) (void)dim->get<double>();
        pe.ropeDim = config::toI32(*dim);
      }
      // "pos-id-dims" wins over "pos-id-dim": with 48 and 32 the result is 48, with just
      // "pos-id-dim" 32 it is 32, and with neither it stays 64.
      pe.ropeDim = cfg.i32("pos-id-dims", pe.ropeDim);
      pe.ropeTheta = cfg.f64("rope-theta", 10000.0);
      // Any text other than "concat" selects the default layout without an error.
      pe.ropeFreqsType = cfg.text("rope-freqs-type", "default") == "concat"
                             ? PositionalEncodingConfig::FREQS_CONCAT
                             : PositionalEncodingConfig::FREQS_DEFAULT;
      pe.ropeScaling = RopeScalingConfig{};
      // Not wrapped: its errors keep their own text here.
      if (const json* scaling = cfg.find("rope-scaling")) from_json(*scaling, pe.ropeScaling);
    }
  }

  p.loraVersion = 0;
  if (const json* lora = cfg.find("loraConfig")) {
    try {
      p.loraConfig = std::make_shared<LoraConfig>(*lora, "loraConfig", m_env);
    } catch (const std::runtime_error& e) {
      fail(std::string("Error in parsing params - ") + e.what());
    }
    // The version is known once the section has been parsed; without the section it stays 0.
    p.loraVersion = p.loraConfig->getLoraVersion();
    p.hasLora = true;
  }

  p.defaultCacheGroup = cfg.text("default-group", "past_");
  try {
    if (const json* groups = cfg.find("cache-groups")) {
      from_json(*groups, p.cacheGroups);
    } else {
      // Without "cache-groups" one group is made under the default name. The top-level
      // "longcontext" key is read in this case alone; with "cache-groups" present it has no effect
      // here.
      CacheGroupConfig group;
      if (const json* longcontext = cfg.find("longcontext")) {
        from_json(*longcontext, group.longcontext);
      }
      p.cacheGroups[p.defaultCacheGroup] = std::move(group);
    }
  } catch (const std::runtime_error& e) {
    fail(std::string("Error in parsing params - ") + e.what());
  }

  // The level is tested first so that the groups are not serialised to JSON for a message that
  // would be dropped.
  if (logger && logger->admits(kVerbose)) {
    tevra::logf(logger, kVerbose, "Cache groups parameters = {}", compactJson(json(p.cacheGroups)));
  }

  if (const json* vision = cfg.find("vision-param")) {
    try {
      from_json(*vision, p.visionParam);
    } catch (const std::runtime_error& e) {
      fail(std::string("Error in parsing params - ") + e.what());
    }
  }

  // This can fail just when "cache-groups" was given, since the fallback above creates the default
  // entry itself.
  if (p.cacheGroups.find(p.defaultCacheGroup) == p.cacheGroups.end()) {
    fail("Default cache group set to " + p.defaultCacheGroup +
         " but no corresponding entry found in cache-groups config");
  }

  // No group's prefix may start with another's (map order puts the shorter one first).
  for (auto earlier = p.cacheGroups.begin(); earlier != p.cacheGroups.end(); ++earlier) {
    // Starting after the earlier entry compares each pair once and no group with itself.
    for (auto later = std::next(earlier); later != p.cacheGroups.end(); ++later) {
      const std::string& a = earlier->first;
      const std::string& b = later->first;
      // "past_" and "past_key_" clash, because the first five characters of the second equal the
      // first. An empty group name clashes with any other group.
      if (b.compare(0, a.size(), a) == 0 || a.compare(0, b.size(), b) == 0) {
        fail("Configuration error: Cache groups " + a + " and " + b + " are not unique");
      }
    }
  }

  p.embeddingLength = ctx.embeddingLength();
  p.embeddingDataType = ctx.embeddingDatatype();
  // The mask is read as a string, so a plain JSON number raises a type error.
  p.cpuMask = parseCpuMask(cfg.text("cpumask", "0"));

  p.debugSpecs = cfg.boolean("debug-specs", false);
  p.debugTensors = cfg.boolean("debug-tensors", false);
  p.dumpOutputs = cfg.boolean("debug-outputs", false);
  // QNN debugging defaults to on whenever a logger exists, unlike the other debug switches.
  p.debugQnn = cfg.boolean("debug-qnn", logger != nullptr);

  p.debugPath = cfg.text("debug-path", "tevra_debug");
  // An empty path stays empty. Otherwise a subdirectory of model type and role is added, so the
  // default for a text model starts with "tevra_debug/text_".
  if (!p.debugPath.empty()) {
    p.debugPath = (std::filesystem::path(p.debugPath) / (m_modelType + "_" + m_role)).string();
  }

  // With "dynamic-load" the engine is left without a model until load() is called. Otherwise a
  // load failure is thrown out of the constructor.
  if (!cfg.boolean("dynamic-load", false)) loadModel();
}

// Does not return normally, so callers need no return after it. The constructor calls it from
// catch handlers or outside try blocks, so its exception is not caught and prefixed a second time.
void NspEngine::fail(const std::string& message) {
  error(message);
  throw std::runtime_error(message);
}

}  // namespace dunmar
