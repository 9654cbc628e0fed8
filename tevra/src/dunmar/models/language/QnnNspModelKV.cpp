// The NPU language model's KV manager: built from the key/value tensor pairs of the loaded
// graphs, one cache group per configured prefix, cleared, and told which variants produce
// logits; and the commit of the positions a run processed.
#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/kv/ContextManager.hpp"
#include "dunmar/kv/KeyDiff.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "dunmar/qnn/QnnUtils.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

const char* kvMethodName(KVManagerMode mode) {
  switch (mode) {
    case POINTER_SHIFT: return "POINTER_SHIFT";
    case SHIFT_CONCAT: return "SHIFT_CONCAT";
    case SMART_MASK: return "SMART_MASK";
    case NATIVE_KV: return "NATIVE_KV";
  }
  return "";
}

KVId kvIdOf(const std::string& name) { return kvIdOfName(name); }

// The length test comes first because s.size() - n would wrap around for a string shorter than the
// tail.
bool endsWith(const std::string& s, const char* tail) {
  const size_t n = std::char_traits<char>::length(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Per variant size of the first decoder-like split: whether the group's first KV output is in
// the native layout. Sizes without such an output get no flag (flat).
std::map<Variant, bool> nativeOutputFlags(const std::vector<QnnNspGraph>& graphs,
                                          const std::map<Variant, int32_t>& sizes, const std::string& prefix,
                                          const std::shared_ptr<tevra::log::Logger>& logger) {
  std::map<Variant, bool> flags;
  // Everything below reads sizes.begin(), so an empty map has to leave here, with no flags at all.
  if (sizes.empty()) return flags;
  const auto decoderLike = [](GraphType t) { return t == DEFAULT || t == DECODER || t == DECODER_PREFILL; };
  const Variant smallest = sizes.begin()->first;
  for (const QnnNspGraph& graph : graphs) {
    // A split is judged by its type at the first size in map order, and splits that are not
    // decoder-like are passed over.
    if (!decoderLike(graph.findVariant(smallest.first, smallest.second)->type)) continue;
    for (const auto& [size, count] : sizes) {
      const GraphVariant* v = graph.findVariant(size.first, size.second);
      // This ends the walk over the sizes, not just this one, so the sizes after it get no flag
      // either.
      if (!decoderLike(v->type)) break;
      for (const auto& [name, tensor] : v->outputs) {
        // Only names with the group prefix, an "_in" or "_out" ending and "key" or "value"
        // somewhere inside count as KV outputs.
        if (name.compare(0, prefix.size(), prefix) != 0 || !(endsWith(name, "_in") || endsWith(name, "_out")) ||
            (name.find("key") == std::string::npos && name.find("value") == std::string::npos))
          continue;
        // An output with no tensor behind it counts as not native, which also keeps the format
        // read from following a null pointer.
        const bool native = tensor.tensor != nullptr && tensor.tensor->v1.dataFormat == 8;
        flags[size] = native;
        if (!native)
          tevra::logf(logger, kWarn, "The graph {}'s KVCache has Native input and FlatBuffer output", v->graphName);
        // The first matching output speaks for the whole size; the remaining outputs are not
        // compared with it.
        break;
      }
    }
    break;
  }
  return flags;
}

}  // namespace

// The message is written before the flag is released, so a thread that reads the flag as true with
// acquire ordering also sees the finished message.
void QnnNspModel::failSetup(const std::string& message) {
  m_lastError = message;
  m_error.store(true, std::memory_order_release);
}

// Builds the manager in a fixed order: register the variants, add and bind the groups, check their
// layouts, set the per-group flags, then initialize and dispatch an empty update. It relies on
// groupScatter, groupContextSize and m_groupVariantMap, which analyzeCacheGroupKV fills, so that
// analysis has to come first.
bool QnnNspModel::initializeKVManager() {
  tevra::profiling::TraceScope trace(this, "initializeKVManager");
  // With a shared engine nothing is built here and m_kvManager keeps whatever it held, yet the
  // call counts as a success.
  if (sharedEngine) return true;
  const auto logger = env ? env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "Initializing with KV$ update method = {}", kvMethodName(m_kvUpdateMethod));

  m_kvManager = std::make_shared<KVManager>(env, qnnApi.get(), ioTensor, m_threadPool);
  // Every split registers its own variants, so a size held by several splits is passed to the
  // manager once for each of them. Variants whose second key part is -1 are left out.
  for (QnnNspGraph& graph : graphs)
    for (const auto& [key, variant] : graph.variants)
      if (key.second != -1) m_kvManager->registerVariant(key.first, key.second, static_cast<int32_t>(variant->type));

  // Filled by addCacheGroups and read by bindCacheGroups. The descriptions hold raw pointers to
  // tensors inside graphs, so those tensors must stay in place while the pointers are in use.
  std::map<std::string, KVPairDescriptions> descriptions;
  // The steps run left to right and stop at the first failure; each has already stored its message
  // through failSetup, so returning false is enough here.
  if (!addCacheGroups(descriptions) || !bindCacheGroups(descriptions) || !slidingWindowLayoutsAgree()) return false;
  if (m_params.linearAttention) registerLinearAttentionTensors();
  if (m_kvUpdateMethod == NATIVE_KV) {
    for (auto& [prefix, group] : m_kvManager->getCacheGroups())
      group.setNativeOutputVariants(nativeOutputFlags(graphs, variantGraphCount, prefix, logger));
  }

  m_kvManager->initialize(static_cast<int32_t>(contextSize()), m_params.defaultCacheGroup);
  // The result of this update is not looked at; the failed() test below covers both it and
  // initialize. The update is skipped if initialize has already failed, which keeps the first
  // error message.
  if (!m_kvManager->failed()) m_kvManager->dispatchUpdate(0, {});
  if (m_kvManager->failed()) {
    State::error(m_kvManager->m_lastError);
    return false;
  }
  markLogitVariants();
  return true;
}

// Collects the group's key and value tensors from the largest variant of each split, filed by
// split index and then by KV id. The value names are derived from the key output's name, so only
// key outputs are searched for. variantGraphCount must not be empty, which addCacheGroups checks
// before calling.
bool QnnNspModel::describeKVPairs(const std::string& prefix, KVPairDescriptions& found) {
  const auto logger = env ? env->getLogger() : nullptr;
  const VariantKey largest = variantGraphCount.rbegin()->first;
  const VariantKey smallest = variantGraphCount.begin()->first;
  for (QnnNspGraph& graph : graphs) {
    const auto it = graph.variants.find(largest);
    // A split that lacks the largest size adds nothing to the group.
    if (it == graph.variants.end()) continue;
    GraphVariant* v = it->second;
    const bool prefill = v->type == DECODER_PREFILL;
    for (auto& [name, tensor] : v->outputs) {
      if (name.compare(0, prefix.size(), prefix) != 0 || name.find("key") == std::string::npos) continue;
      const KVId id = kvIdOf(name);
      // For a prefill variant the cache inputs are looked up in the same split's smallest size,
      // while the outputs still come from the prefill variant itself.
      GraphVariant* inputs = prefill ? graph.findVariant(smallest.first, smallest.second) : v;
      const std::string keyInName = toInputTensorName(name);
      // Only the "_key" part changes, so "past_key_0_out" pairs with "past_value_0_out", and the
      // input names pair in the same way.
      const std::string valueOutName = QnnUtils::replaceFirst(name, "_key", "_value");
      const std::string valueInName = QnnUtils::replaceFirst(keyInName, "_key", "_value");
      KVPairDescription d;
      d.keyIn = inputs->findInput(keyInName);
      d.valueIn = inputs->findInput(valueInName);
      d.keyOut = &tensor;
      d.valueOut = v->findOutput(valueOutName);

      // The capacity is looked up under the configured prefix that matches the input name, not
      // under the prefix argument. No match, or a match with no recorded capacity, leads to the
      // fallback below.
      const std::string q = QnnUtils::getMatchingPrefix(keyInName, m_cacheGroupPrefixes);
      const auto capacity = q.empty() ? groupContextSize.end() : groupContextSize.find(q);
      uint64_t contexts = 0;
      if (capacity == groupContextSize.end()) {
        tevra::logf(logger, kWarn, "Missing context size for key input prefix: {}. Using fallback value: {}",
                    q.empty() ? std::string("empty") : q, largest.second);
        // Clamping at zero keeps a negative context length from turning into a huge unsigned
        // count.
        contexts = static_cast<uint64_t>(std::max(largest.second, 0));
      } else {
        contexts = capacity->second;
        // The recorded capacity is the attention mask's length, which in the concat layout also
        // covers the positions of the current run. With a mask of 4096 and a key output of 128
        // positions, 3968 remain to be cached; a scatter group keeps all 4096.
        if (!groupScatter[q]) contexts -= tensor.dims.channel;
        // Without a key input there is no past to feed back, so nothing is reserved. Prefill
        // variants are exempt because their inputs were looked up in another variant.
        if (!d.keyIn && !prefill) contexts = 0;
      }
      const QnnUtils::Dims& dims = tensor.dims;
      // The cached length takes the place of the output's channel dimension. Widening the first
      // factor makes the whole product 64-bit, so a large cache does not overflow.
      d.keyCacheBytes = uint64_t{dims.batch} * dims.height * dims.width * dims.bitwidth * contexts;

      auto& bySplit = found[static_cast<int32_t>(graph.index)];
      const auto taken = bySplit.find(id);
      // An id holds the layer above the low 16 bits and the head in them: 196610 is 3 * 65536 + 2,
      // so layer 3, head 2. Duplicates are looked for within one split only, as each split has its
      // own map.
      if (taken != bySplit.end()) {
        // Two key outputs that name the same layer and head would lose one pair.
        failSetup(fmt::format("Error in layer {} head {}. Found Key {} and Key {} for the same cache entry", id >> 16,
                              id & 0xFFFFu, taken->second.keyOut->name, name));
        return false;
      }
      bySplit[id] = d;
      // A prefill variant may lack the value output; for other types a key without its value fails
      // the setup.
      if (!prefill && !d.valueOut) {
        failSetup(fmt::format("Error in layer {} head {}. ", id >> 16, id & 0xFFFFu) +
                  fmt::format("Found Key {} but no Value {}", name, valueOutName));
        return false;
      }
    }
  }
  return true;
}

bool QnnNspModel::addCacheGroups(std::map<std::string, KVPairDescriptions>& descriptions) {
  // With no variants no group is added, and describeKVPairs is not reached, where the largest and
  // smallest sizes are read without a check.
  if (variantGraphCount.empty()) return true;
  for (const auto& [prefix, config] : m_cacheGroups) {
    // The entry is created even if nothing is found, so bindCacheGroups later finds an empty
    // description for such a group.
    KVPairDescriptions& found = descriptions[prefix];
    if (!describeKVPairs(prefix, found)) return false;
    bool scatter = false;
    if (found.empty()) {
      // A prefix that matches no key output is a configuration error, except for an encoder, whose
      // group is still added, with no tensors and scatter off.
      if (!m_params.isEncoder) {
        failSetup(fmt::format("Invalid cache-group prefix detected: {}", prefix));
        return false;
      }
    } else {
      scatter = groupScatter[prefix];
    }
    m_kvManager->addCacheGroup(CacheGroup(env, prefix, scatter, config.longcontext));
  }
  return true;
}

// Runs over the groups already held by the manager. The context manager is bound first because the
// cast below inspects it, and the tensors are built before wireKeyDiff, which goes through
// group.tensorsById.
bool QnnNspModel::bindCacheGroups(std::map<std::string, KVPairDescriptions>& descriptions) {
  for (auto& [prefix, group] : m_kvManager->getCacheGroups()) {
    group.bindContextManager();
    const auto described = descriptions.find(prefix);
    group.buildKVTensors(described == descriptions.end() ? KVPairDescriptions{} : described->second);
    const auto map = m_groupVariantMap.find(prefix);
    // This is the table from analyzeCacheGroupKV that turns a graph's variant size into the size
    // this group sees; a group without one keeps its existing map.
    if (map != m_groupVariantMap.end()) group.variantMap = map->second;
    // The cast gives null for other kinds of context manager, so only KeyDiff groups need a
    // scorer.
    if (auto* keydiff = dynamic_cast<KeyDiff*>(group.contextManager.get())) {
      if (!wireKeyDiff(group, *keydiff, descriptions[prefix])) return false;
    }
  }
  return true;
}

bool QnnNspModel::slidingWindowLayoutsAgree() {
  // A sliding-window group's own mask is gathered column for column from the main mask, so
  // the group must place its entries the way the default group does.
  const auto main = m_kvManager->getCacheGroups().find(m_params.defaultCacheGroup);
  for (const auto& [prefix, group] : m_kvManager->getCacheGroups()) {
    // The missing-default test must stay first, since the last test reads main->second. If the
    // default group does not exist, every group is skipped and the check passes.
    if (main == m_kvManager->getCacheGroups().end() || prefix == m_params.defaultCacheGroup || !group.contextManager ||
        group.contextManager->type != ContextManagementConfig::SLIDING_WINDOW || group.scatter == main->second.scatter)
      continue;
    const auto layout = [](bool scatter) { return scatter ? "scatters" : "concatenates"; };
    failSetup(
        fmt::format("Cache group {} {} its entries while the default group {} {} them; a sliding-window "
                    "group must share the default group's layout",
                    prefix, layout(group.scatter), m_params.defaultCacheGroup, layout(main->second.scatter)));
    return false;
  }
  return true;
}

void QnnNspModel::markLogitVariants() {
  std::set<Variant> logitVariants;
  std::set<Variant> lastRowLogitVariants;
  if (!graphs.empty()) {
    const std::string& logitsName = m_layerNames[NspLayer::LOGITS];
    // Only the last split is searched for logits.
    for (const auto& [key, variant] : graphs.back().variants) {
      const QnnUtils::Tensor* logits = variant->findOutput(logitsName);
      if (!logits) continue;
      logitVariants.insert(key);
      // Dividing the element count by the vocabulary size gives the rows of logits. With a
      // vocabulary of 32000 and 128 input positions, 4096000 elements are 128 rows, while 32000
      // elements are one row and mark the variant as last-row. An unknown vocabulary counts as
      // zero rows.
      const uint64_t rows = vocab == 0 ? 0 : logits->dims.getNumElements() / vocab;
      if (rows < static_cast<uint64_t>(std::max(key.first, 0))) lastRowLogitVariants.insert(key);
    }
  }
  m_kvManager->setLogitVariants(std::move(logitVariants));
  m_kvManager->setLastRowLogitVariants(std::move(lastRowLogitVariants));
}

// Gathers the anchor inputs of the largest variant, pairs each with its output and with the key
// output of the same id, and gives their buffer placements to the scorer. The scores that come
// back are then registered with the KeyDiff manager together with the anchors.
bool QnnNspModel::wireKeyDiff(CacheGroup& group, KeyDiff& keydiff, const KVPairDescriptions& found) {
  const auto logger = env ? env->getLogger() : nullptr;
  const VariantKey largest = variantGraphCount.rbegin()->first;
  const std::string& anchorName = m_layerNames[NspLayer::ANCHOR_BUFFER];
  static const TensorAllocInfo kNoAllocations;
  const TensorAllocInfo& where = qnnApi->getTensorAllocInfo() ? *qnnApi->getTensorAllocInfo() : kNoAllocations;
  KeyDiff::AnchorMap anchors;
  std::map<uint32_t, QnnApi::ScorerInputPlacement> allocations;
  for (QnnNspGraph& graph : graphs) {
    GraphVariant* v = graph.findVariant(largest.first, largest.second);
    for (const auto& [name, tensor] : v->inputs) {
      if (name.compare(0, anchorName.size(), anchorName) != 0) continue;
      const KVId id = kvIdOf(name);
      anchors[id] = {&tensor, v->findOutput(QnnUtils::replaceFirst(name, "_in", "_out"))};
      // The same split index and id are used as in describeKVPairs, so the anchor and the key
      // belong to the same layer and head.
      const KVPairDescription& kv = found.at(static_cast<int32_t>(graph.index)).at(id);
      const auto& [anchorIdx, anchorOffset] = where.at(name);
      const auto& [keyIdx, keyOffset] = where.at(kv.keyOut->name);
      // The allocation table stores index then offset, while the placement takes offset then
      // index, so the order of these fields matters.
      allocations[id] = {anchorOffset, static_cast<uint32_t>(anchorIdx), keyOffset, static_cast<uint32_t>(keyIdx)};
    }
  }
  const std::string path = (m_params.modelDir / keydiff.scoringNetwork).string();
  tevra::logf(logger, kVerbose, "Initializing KeyDiff Scorer {}", path);
  KeyDiff::ScoreMap scores;
  // All placements must be collected before this call, which also receives the score map that
  // registerAnchors uses below.
  if (!qnnApi->initializeScorer(path, allocations, scores, static_cast<uint64_t>(std::max(largest.second, 0)),
                                m_kvDataFormat)) {
    failSetup("Failed to initialize scorer");
    return false;
  }
  // The scores of a head are a row of the network's context length, whatever the active one.
  keydiff.scoresPerHead = std::max(largest.second, 0);
  tevra::logf(logger, kVerbose, "cache group = {} keydiff.group={}", fmt::ptr(&group), fmt::ptr(keydiff.getGroup()));
  tevra::logf(logger, kVerbose, "anchor_tensors = [");
  for (const auto& [id, pair] : anchors) {
    const auto score = scores.find(id);
    tevra::logf(logger, kVerbose, "\t{}: [{}, {}, {}] {}", id, pair.first->name,
                pair.second ? pair.second->name : std::string("none"),
                fmt::ptr(score == scores.end() ? nullptr : score->second), group.tensorsById.count(id) > 0);
  }
  tevra::logf(logger, kVerbose, "]");
  try {
    // A runtime_error thrown here becomes an ordinary setup failure with its own text, so the
    // caller only has to test the return value.
    keydiff.registerAnchors(anchors, scores);
  } catch (const std::runtime_error& e) {
    failSetup(e.what());
    return false;
  }
  tevra::logf(logger, kVerbose, "Completed registerKeydiffBuffers");
  for (const auto& [id, t] : group.tensorsById)
    tevra::logf(logger, kVerbose, "\t{}:[anchor in={} out={} score={}]", id, fmt::ptr(t->anchorIn),
                fmt::ptr(t->anchorOut), fmt::ptr(t->scores));
  return true;
}

// Moves the cache to nPast first and adjusts the model's own records only when that worked, so a
// failed update leaves the pads, mask flag and token history as they were.
bool QnnNspModel::setKVCacheNPast(uint64_t nPast, const std::vector<bool>& selection) {
  tevra::profiling::TraceScope trace(this, "setKVCacheNPast");
  if (!m_kvManager || !m_kvManager->dispatchUpdate(static_cast<int32_t>(nPast), selection)) {
    const std::string message = m_kvManager ? m_kvManager->m_lastError : std::string("no KV manager");
    tevra::logf(env ? env->getLogger() : nullptr, kError, "qnn-htp: KV$ update failed. {}", message);
    m_lastError = message;
    m_error.store(true, std::memory_order_release);
    return false;
  }
  m_batchPads.truncate(nPast);
  // Going back to zero starts a new sequence, so state tied to the old one is dropped as well.
  if (nPast == 0) {
    m_validMaskEnabled = false;
    resetAdaptors();
  }
  if (m_trackTokenHistory) {
    if (selection.empty()) {
      // Without a selection the history is cut to nPast, or padded with token 0 if it was shorter.
      m_tokenHistory.resize(nPast, 0);
    } else {
      // The selection covers the last entries of the history, in order.
      const size_t m = std::min(selection.size(), m_tokenHistory.size());
      const size_t base = m_tokenHistory.size() - m;
      size_t w = base;
      // Kept tokens are moved forward in place; w never passes base + i, so no token is
      // overwritten before it is read. History 5, 6, 7, 8 with selection true, false, true has
      // base 1, keeps 6 and 8, and ends as 5, 6, 8.
      for (size_t i = 0; i < m; ++i)
        if (selection[selection.size() - m + i]) m_tokenHistory[w++] = m_tokenHistory[base + i];
      m_tokenHistory.resize(w);
    }
  }
  return true;
}

}  // namespace dunmar
