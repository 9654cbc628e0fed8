// The language model's QNN bring-up: graph selection into splits and variants, cache-group
// completion from the graphs' input names, and the wrapper's start-up.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <set>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "support/Logger.hpp"

namespace dunmar {

namespace {

// The separator goes in front of each name but the first, so an empty list gives "[]" and two
// names give "[a, b]".
std::string listText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out + "]";
}

// The map's own order sorts the text by input size and then by context length: two graphs at (1,
// 4096) and two at (128, 4096) read "{(1, 4096): 2, (128, 4096): 2}".
std::string countsText(const std::map<QnnNspBaseModel::VariantKey, int32_t>& counts) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, count] : counts) {
    out += fmt::format("{}({}, {}): {}", first ? "" : ", ", key.first, key.second, count);
    first = false;
  }
  return out + "}";
}

// The default group accepts the bare role name as well as the prefixed form. Another group needs
// the input to begin with its prefix and to hold the role anywhere in the name, so "swa_mask" fits
// the prefix "swa_" and the role "mask", while plain "mask" fits the default group alone.
bool matchesRole(const std::string& input, const std::string& role, const std::string& prefix, bool isDefault) {
  if (isDefault && input == role) return true;
  return input.compare(0, prefix.size(), prefix) == 0 && prefix.size() <= input.size() &&
         input.find(role) != std::string::npos;
}

}  // namespace

// Each stage feeds the next: the graphs' tensor names complete the cache groups, the graphs become
// variants, the variants are arranged into splits, and the backend starts last with the settings
// derived from them. Nothing is rolled back on a false return, so members filled by the earlier
// stages keep their contents.
bool QnnNspModel::initializeModel() {
  tevra::profiling::TraceScope scope(this, "initializeModel");
  const auto start = std::chrono::steady_clock::now();
  const std::shared_ptr<tevra::log::Logger> logger = env ? env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "qnn-htp: model init start");

  const std::string backend = m_params.backendLib.empty() ? std::string("libQnnHtp.so") : m_params.backendLib;
  const std::string systemLib = "libQnnSystem.so";
  const std::string extensionLib = "libQnnHtpNetRunExtensions.so";
  if (m_params.backendExtConfig.empty()) tevra::logf(logger, kInfo, "No backend extension config provided");
  tevra::logf(logger, kInfo, "Backend library : {}", backend);
  tevra::logf(logger, kInfo, "System library  : {}", systemLib);
  tevra::logf(logger, kInfo, "Model dir   : {}", m_params.modelDir.string());
  tevra::logf(logger, kInfo, "Model files : {}", listText(m_modelPaths));
  tevra::logf(logger, kInfo, "Backend extensions lib path : {}", extensionLib);
  tevra::logf(logger, kInfo, "Backend extensions config path : {}", m_params.backendExtConfig);

  // QNN's messages go straight to the bound logger's sink when asked for.
  int32_t logLevel = 1;
  // Left empty, with level 1, unless QNN debugging is on and a logger exists. The lambda captures
  // the shared pointer by value, which keeps the logger alive for as long as the callback itself
  // is held.
  qnn::LogFunction forward;
  if (m_params.debugQnn && logger) {
    logLevel = logger->getLevel();
    forward = [logger](const char* format, QnnLog_Level_t level, uint64_t timestamp, va_list args) {
      const TevraLog_Callback_t sink = logger->callback ? logger->callback : tevra::log::defaultLogSink;
      sink(reinterpret_cast<TevraLog_Handle_t>(logger->handle), format, static_cast<TevraLog_Level_t>(level),
           timestamp, args);
    };
  }

  // The graph count and the graph table are read only after this has succeeded.
  if (!qnnApi->populateGraphBinaryInfo(m_modelPaths, m_params.useMmap)) {
    tevra::logf(logger, kError, "populateGraphBinaryInfo failed");
    return false;
  }
  if (m_params.debugSpecs) dumpTensorSpecs();

  const uint32_t n = qnnApi->getGraphsCount();
  GraphInfo_t** infos = *qnnApi->getGraphsInfo();
  tevra::logf(logger, kInfo, "qnn-api initialized with {} graph(s)", n);

  // Comes before the variants are built: they receive a pointer to m_layerNames, and this step may
  // still enter the cross-attention names there.
  if (!completeCacheGroups(infos, n)) return false;
  std::map<VariantKey, std::set<std::string>> namesBySize;
  selectVariants(infos, n, namesBySize);
  // Folds away the sizes without a determined context length, so the counts logged below and the
  // largest context length are taken over the final sizes.
  arrangeSplits(namesBySize);
  detectNativeKv();
  for (const GraphVariant& v : variants) graphTypes[v.graphName] = v.type;
  tevra::logf(logger, kInfo, "qnn-htp: Graphs loaded ((AR-n, CL-x): #splits): {}", countsText(variantGraphCount));

  int64_t maxCL = 0;
  for (const auto& entry : variantGraphCount) maxCL = std::max<int64_t>(maxCL, entry.first.second);
  // maxCL starts at 0, so a remaining -1 cannot lower it and the unsigned cast cannot wrap. A
  // configured context of 4096 with a largest loaded length of 2048 is refused unless long context
  // is enabled.
  if (static_cast<uint64_t>(maxCL) < contextSize() && !isLongContextEnabled()) {
    error(fmt::format("Config specifies context->size={}, but loaded max-CL={}", contextSize(), maxCL));
    return false;
  }

  if (!analyzeCacheGroupKV()) return false;

  // These settings go to the API ahead of initializeHtp, as the update method from detectNativeKv
  // already did, so that they are in place when the backend starts.
  qnnApi->setGraphTypes(graphTypes);
  qnnApi->setGroupContextSize(groupContextSize);
  qnnApi->setGroupScatter(groupScatter);

  // Receives the same model paths and mmap choice as populateGraphBinaryInfo, so the backend
  // starts on the files whose graph info was used above.
  if (!qnnApi->initializeHtp(backend, m_modelPaths, {extensionLib, m_params.backendExtConfig}, {}, true, false,
                             m_params.spillFillBufSize, m_params.useMmap, m_params.useAsyncInit, m_params.mmapBudget,
                             m_params.debugQnn, m_params.enableGraphSwitching, m_params.executeSelectGraphs,
                             m_params.loadSelectGraphs, m_params.skipLoraValidation, sharedEngine, logLevel, forward)) {
    tevra::logf(logger, kError, "qnn-api initialization failed!");
    return false;
  }
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  tevra::logf(logger, kVerbose, "qnn-htp: Model Init complete: {} usec", static_cast<long long>(usec.count()));
  return true;
}

// Cache-group tensor names and cross-attention names from the graphs' inputs; false on a
// configuration the groups cannot serve.
bool QnnNspModel::completeCacheGroups(GraphInfo_t** infos, uint32_t n) {
  const std::shared_ptr<tevra::log::Logger> logger = env ? env->getLogger() : nullptr;
  const std::string maskRole = m_layerNames[NspLayer::ATTENTION_MASK];
  const std::string indexRole = m_layerNames[NspLayer::CACHE_INDEX];
  for (uint32_t g = 0; g < n; ++g) {
    const GraphInfo_t* info = infos[g];
    for (uint32_t t = 0; t < info->numInputTensors; ++t) {
      const char* raw = info->inputTensors[t].v1.name;
      // A std::string must not be built from a null pointer, so a tensor without a name is treated
      // as an empty one.
      const std::string s = raw ? raw : "";
      if (s == "cross_attention_states")
        m_layerNames[NspLayer::ENCODER_HIDDEN_STATES] = s;
      else if (s == "cross_attention_mask")
        m_layerNames[NspLayer::ENCODER_ATTENTION_MASK] = s;
      // Reset for each input tensor, because the groups are walked again for each one. Declared
      // outside the tensor loop, it would take a single KEYDIFF group met on the second input for
      // a second group.
      bool keydiffSeen = false;
      for (auto& [prefix, group] : m_cacheGroups) {
        if (group.longcontext.type == ContextManagementConfig::KEYDIFF) {
          if (keydiffSeen) {
            error("Unsupported configuration: Multiple keydiff objects.");
            return false;
          }
          keydiffSeen = true;
          // writeValidTokenMask uses this value as its numerator.
          m_validMaskNumerator = group.longcontext.anchorAlpha;
        }
        const bool isDefault = prefix == m_params.defaultCacheGroup;
        // The first match wins: a name that is already set, by an earlier graph or before this
        // call, is kept. When several inputs would fit, the order of graphs and tensors decides.
        if (group.attentionMaskTensorName.empty() && matchesRole(s, maskRole, prefix, isDefault))
          group.attentionMaskTensorName = s;
        if (group.cacheIndexTensorName.empty() && matchesRole(s, indexRole, prefix, isDefault))
          group.cacheIndexTensorName = s;
      }
    }
  }
  // The conversion to JSON is done only when the message will be admitted.
  if (logger && logger->admits(kVerbose)) {
    nlohmann::json groups = m_cacheGroups;
    tevra::logf(logger, kVerbose, "Detected CacheGroup parameters = {}", groups.dump());
  }
  for (const auto& [prefix, group] : m_cacheGroups) {
    // Only the default group must have a mask, since the other groups' masks are gathered from the
    // main one. A group left without its own mask tensor is passed over by setupAttentionMask, so
    // a warning is enough.
    if (group.attentionMaskTensorName.empty()) {
      tevra::logf(logger, kWarn, "Could not find attention mask tensor for CacheGroup {}", prefix);
      if (prefix == m_params.defaultCacheGroup) {
        error("Default Group " + prefix + " has no associated attention mask");
        return false;
      }
    }
    if (group.cacheIndexTensorName.empty())
      tevra::logf(logger, kVerbose, "Could not find cache index tensor for CacheGroup {}", prefix);
  }
  return true;
}

// One variant per selected graph, by (AR-n, CL-n); the list never moves once filled.
void QnnNspModel::selectVariants(GraphInfo_t** infos, uint32_t n,
                                 std::map<VariantKey, std::set<std::string>>& namesBySize) {
  const std::shared_ptr<tevra::log::Logger> logger = env ? env->getLogger() : nullptr;
  // Room for all n graphs keeps emplace_back from reallocating. variantByGraphName and the splits
  // hold pointers into this vector, and a reallocation would leave them dangling.
  variants.reserve(n);
  for (uint32_t g = 0; g < n; ++g) {
    const char* rawName = infos[g]->graphName;
    const std::string name = rawName ? rawName : "";
    tevra::logf(logger, kVerbose, "qnn-htp: Graph {}", name);
    // Built in place before the filters run, because they test the variant's own input size and
    // name. A rejected variant is popped again before a pointer to it is stored.
    variants.emplace_back(infos[g], &m_layerNames, env, m_cacheGroupPrefixes, m_params.defaultCacheGroup, batchSize());
    const GraphVariant& candidate = variants.back();
    // An empty map admits each size; otherwise the input size must be one of its keys. With keys 1
    // and 128, a graph of input size 32 is dropped.
    if (!m_params.latencyMap.empty() && m_params.latencyMap.count(candidate.inputSize) == 0) {
      tevra::logf(logger, kWarn, "qnn-htp: Disabling {} based on conf file", candidate.graphName);
      variants.pop_back();
      continue;
    }
    if (!m_params.executeSelectGraphs.empty() &&
        std::find(m_params.executeSelectGraphs.begin(), m_params.executeSelectGraphs.end(), candidate.graphName) ==
            m_params.executeSelectGraphs.end()) {
      tevra::logf(logger, kVerbose, "qnn-htp: Graph {} is not selected to execute based on conf file",
                  candidate.graphName);
      variants.pop_back();
      continue;
    }
    GraphVariant& v = variants.back();
    variantByGraphName[v.graphName] = &v;
    const VariantKey key{v.inputSize, v.contextSize};
    ++variantGraphCount[key];
    namesBySize[key].insert(v.graphName);
  }
}

// Graphs of undetermined context length serve every determined one of their AR-n; then the
// splits, each variant under its index in its size's sorted names.
void QnnNspModel::arrangeSplits(std::map<VariantKey, std::set<std::string>>& namesBySize) {
  const std::shared_ptr<tevra::log::Logger> logger = env ? env->getLogger() : nullptr;
  // A context length of -1 marks a graph whose length is undetermined. The known lengths are
  // collected over all input sizes, so a length seen only at AR-128 is also given to an
  // undetermined AR-1 graph.
  std::set<int32_t> knownCL;
  for (const auto& entry : variantGraphCount)
    if (entry.first.second != -1) knownCL.insert(entry.first.second);
  // With counts (32, -1): 1, (32, 1024): 2 and (32, 2048): 2, the undetermined graph joins both
  // known sizes, which end at 3 each, and its own entry goes. Inserting during the walk is allowed
  // because std::map keeps its iterators valid, and the added keys never carry -1. If no length is
  // known, the entry is dropped without a replacement.
  for (auto it = variantGraphCount.begin(); it != variantGraphCount.end();) {
    if (it->first.second != -1) {
      ++it;
      continue;
    }
    const int32_t ar = it->first.first;
    const std::set<std::string> names = namesBySize[it->first];
    for (const int32_t cl : knownCL) {
      variantGraphCount[{ar, cl}] += static_cast<int32_t>(names.size());
      namesBySize[{ar, cl}].insert(names.begin(), names.end());
    }
    namesBySize.erase(it->first);
    it = variantGraphCount.erase(it);
  }

  if (!m_params.executeSelectGraphs.empty() && namesBySize.empty())
    tevra::logf(logger, kError, "No matching graphs based on conf file");

  // The size with the most graphs sets the number of splits; a size with fewer graphs fills only
  // the first ones.
  int32_t maxSplits = 0;
  for (const auto& entry : variantGraphCount) maxSplits = std::max(maxSplits, entry.second);
  graphs.reserve(static_cast<size_t>(maxSplits));
  for (int32_t i = 0; i < maxSplits; ++i) {
    graphs.emplace_back(static_cast<uint32_t>(i), env, qnnApi.get(), ioTensor);
    graphs.back().dumpEnabled = m_params.debugTensors;
    graphs.back().dumpPath = debugDirectory();
  }
  // The index is the name's place in text order, not a number read from it: "g_10" sorts before
  // "g_2". Names must therefore sort in split order, and alike for each size, if one split is to
  // hold matching graphs.
  for (const auto& [key, names] : namesBySize) {
    size_t idx = 0;
    for (const std::string& name : names) {
      tevra::logf(logger, kInfo, "Inserting graph {} as idx {} for AR-{} CL-{}", name, idx, key.first, key.second);
      GraphVariant* v = variantByGraphName.at(name);
      QnnNspGraph& split = graphs.at(idx);
      // A graph serving several context lengths may reach the same split twice under its
      // own key; it is registered there once.
      const auto held = split.variants.find({v->inputSize, v->contextSize});
      if (held == split.variants.end() || held->second != v) split.addVariant(v);
      ++idx;
    }
  }
}

// Native KV layout when any input uses data format 8.
void QnnNspModel::detectNativeKv() {
  // The inner break leaves only the loop over inputs; the flag ends the outer one. The first match
  // settles the layout for the whole model, in the member that setupInput checks for its cache
  // index limit as well as in the API.
  bool nativeFound = false;
  for (const GraphVariant& v : variants) {
    for (const auto& entry : v.inputs) {
      const Qnn_Tensor_t* t = entry.second.tensor;
      if (t && static_cast<uint32_t>(t->v1.dataFormat) == 8) {
        m_kvDataFormat = 8;
        m_kvUpdateMethod = NATIVE_KV;
        qnnApi->setKVUpdateMethod(NATIVE_KV);
        nativeFound = true;
        break;
      }
    }
    if (nativeFound) break;
  }
}

}  // namespace dunmar
