#include "dunmar/kv/KVManager.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <stdexcept>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/GraphType.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/common/ThreadPool.hpp"
#include "dunmar/kv/CacheManager.hpp"
#include "dunmar/kv/ContextManager.hpp"
#include "support/Exception.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace kvdetail {
std::atomic<void (*)()> runnerIdleHook{nullptr};
}  // namespace kvdetail

namespace {

using tevra::profiling::TraceScope;

// Tasks a slot holds before its ring grows: a step hands each slot one per job.
constexpr size_t kSlotRoom = 16;
// Cache lines an update writes below which a split's update costs less on the calling thread
// than handing it to a worker (measured with the update benchmark's decode token): every key
// element of a new row lands on a line of its own, values are whole rows per head.
constexpr uint64_t kInlineUpdateLines = 1024;

// Update records made at initialisation, and runs each record's strategies hold room for.
constexpr size_t kRecordsInUse = 2;
constexpr size_t kRangesRoom = 4;

constexpr const char* kOverBudget = "KV$ exceeded budget, but longcontext is not enabled for CacheGroup ";

// Copies the ranges into the list's own storage, so a reused strategy keeps its capacity.
void assignKeepingCapacity(UpdateStrategy& to, UpdateStrategy&& from) {
  to.kind = from.kind;
  to.ranges.assign(from.ranges.begin(), from.ranges.end());
  to.rangesFor = std::move(from.rangesFor);
  to.prepare = std::move(from.prepare);
}

const IOTensor& sourceOf(const std::shared_ptr<IOTensor>& io) {
  static const IOTensor none;
  return io ? *io : none;
}

}  // namespace

KVManager::KVManager(std::shared_ptr<Env> env, QnnApi* qnnApi, const std::shared_ptr<IOTensor>& ioTensor,
                     std::shared_ptr<ThreadPool> threadPool)
    : State(env ? env->getTraceLogger() : nullptr),
      IOTensor(sourceOf(ioTensor)),
      m_env(std::move(env)),
      m_threadPool(std::move(threadPool)),
      m_qnnApi(qnnApi) {}

KVManager::~KVManager() {
  m_plan.clear();
  m_pendingUpdate.reset();
  m_handedUpdate.reset();
  m_splitStates.clear();
  m_logitVariants.clear();
  m_lastRowLogitVariants.clear();
  m_variants.clear();
  m_defaultGroup = nullptr;
  m_cacheGroups.clear();
  m_splitTensors.clear();
  m_splits.clear();
  m_workerTraces.clear();
  m_threadPool.reset();
  m_env.reset();
}

bool KVManager::verbose() const {
  if (!m_env) return false;
  const auto logger = m_env->getLogger();
  return logger && logger->admits(kVerbose);
}

#define KV_LOG(...)                                                          \
  do {                                                                       \
    if (m_env) tevra::logf(m_env->getLogger(), kVerbose, __VA_ARGS__);       \
  } while (0)

void KVManager::fail(const std::string& message) {
  m_lastError = message;
  m_error.store(true, std::memory_order_release);
}

void KVManager::failContext(const std::string& message) {
  fail(message);
  throw tevra::ContextLimitException("Context Size was exceeded.");
}

int32_t KVManager::pendingCount(int32_t split) const {
  const auto it = m_splitStates.find(split);
  return it == m_splitStates.end() ? 0 : it->second.pending.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------
// Set-up

void KVManager::registerVariant(int32_t variant, int32_t ctxSize, int32_t graphType) {
  if (ctxSize == -1) return;
  m_variants[ctxSize].insert({variant, graphType});
}

CacheGroup& KVManager::addCacheGroup(CacheGroup&& group) {
  std::string key = group.prefix;
  auto [it, inserted] = m_cacheGroups.try_emplace(std::move(key), std::move(group));
  (void)inserted;
  it->second.bindContextManager();
  return it->second;
}

void KVManager::initialize(int32_t maxContext, const std::string& defaultGroup) {
  m_maxContext = maxContext;
  if (!m_cacheGroups.empty()) {
    const auto it = m_cacheGroups.find(defaultGroup);
    if (it == m_cacheGroups.end()) {
      fail("No KV tensors found for default CacheGroup \"" + defaultGroup + "\"");
      return;
    }
    m_defaultGroup = &it->second;
  } else {
    CacheGroup& g = addCacheGroup(CacheGroup(m_env, "", false, ContextManagementConfig{}));
    m_defaultGroup = &g;
  }
  reservePlans();

  // Every (group, tensor) pair of a split, by id and then by prefix: groups may hold tensors
  // of the same id, and each must still be cleared, updated and reshaped.
  std::map<int32_t, std::vector<Pair>> bySplit;
  for (auto& [prefix, group] : m_cacheGroups)
    for (auto& [split, list] : group.tensors)
      for (KVTensor& t : list) bySplit[split].emplace_back(&group, &t);
  for (auto& [split, pairs] : bySplit) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) { return a.second->id < b.second->id; });
    if (pairs.empty()) continue;
    std::vector<Pair>& out = m_splitTensors[split];
    out.insert(out.end(), pairs.begin(), pairs.end());
  }
  for (const auto& [split, pairs] : m_splitTensors) m_splits.push_back(split);

  const size_t slots = m_threadPool && m_threadPool->threadCount() > 0 ? m_threadPool->threadCount() : 1;
  for (int32_t split : m_splits) {
    SplitState& state = m_splitStates[split];
    state.slots.clear();
    for (size_t i = 0; i < slots; ++i) {
      state.slots.push_back(std::make_unique<JobSlot>());
      state.slots.back()->incoming.reserve(kSlotRoom);
    }
    state.runners.clear();
    if (m_threadPool)
      state.runners.assign(static_cast<size_t>(m_threadPool->threadCount()), [this, s = &state] {
        s->waitingRunners.fetch_sub(1, std::memory_order_acq_rel);
        runner(s);
      });
    state.pending.store(0, std::memory_order_release);
    state.waitingRunners.store(0, std::memory_order_release);
  }

  if (m_variants.empty()) {
    fail("Tevra is not able to determine the context length for some of the graphs. Please name the graph properly.");
    return;
  }
  const int32_t cl0 = m_variants.begin()->first;
  const int32_t ar0 = m_variants.begin()->second.rbegin()->first;
  KV_LOG("Initializing to AR-{} CL-{}", ar0, cl0);
  for (auto& [prefix, group] : m_cacheGroups) group.activeVariant = group.translateVariant(ar0, cl0);

  for (auto& [prefix, group] : m_cacheGroups) {
    if (!group.initialize(m_qnnApi)) {
      State::error("Failed to initialize CacheGroups");
      return;
    }
  }

  // A generating step holds two records at once (the last token's, still read by the later
  // splits' tasks, and the new one): both exist from here on, so no token makes one.
  while (m_updateRecords.size() < kRecordsInUse) makeUpdateRecord();

  if (m_traceLogger && m_threadPool) {
    for (const std::thread::id& id : m_threadPool->getThreadIds()) {
      if (m_workerTraces.count(id) != 0) continue;
      std::shared_ptr<tevra::profiling::TraceLogger> child = m_traceLogger->createChild();
      if (child) m_workerTraces.emplace(id, std::move(child));
    }
  }

  if (!verbose()) return;
  KV_LOG("KVManager initialization complete wtih {} splits ", m_splits.size());
  std::string configs;
  for (const auto& [cl, pairs] : m_variants)
    for (const auto& [ar, type] : pairs) configs += fmt::format("AR-{} CL-{}, ", ar, cl);
  if (configs.size() >= 2) configs.resize(configs.size() - 2);
  KV_LOG("Supported configurations= [{}]", configs);
  for (const auto& [prefix, group] : m_cacheGroups) {
    KV_LOG("Group {}: nElem={} @ nBytes={} n_embed={} quantized={} scatter={}", prefix, group.nElem,
           static_cast<uint32_t>(group.nBytes), group.n_embed, group.quantized, group.scatter);
    KV_LOG("clear=({}u8, {}u16, {}u32)", static_cast<uint32_t>(static_cast<uint8_t>(group.clear)),
           static_cast<uint16_t>(group.clear), group.clear);
    std::string variants;
    for (const auto& [from, to] : group.variantMap)
      variants += fmt::format("({}, {}) -> ({}, {}), ", from.first, from.second, to.first, to.second);
    if (variants.size() >= 2) variants.resize(variants.size() - 2);
    KV_LOG("Group {} variants = [{}]", prefix, variants);
    KV_LOG("#Splits = {}", group.tensors.size());
    for (const auto& [split, list] : group.tensors) {
      KV_LOG("Graph[{}] #Tensors = {}", split, list.size());
      for (const KVTensor& t : list) {
        KV_LOG("\tlayer={} head={} n_heads={} key={:p} val={:p} anchor=({:p}:{:p}->{:p}:{:p}, {}) scores={:p}",
               t.id >> 16, t.id & 0xFFFFu, t.n_heads, static_cast<const void*>(t.key),
               static_cast<const void*>(t.val), static_cast<const void*>(t.anchorIn), t.anchorInBuffer,
               static_cast<const void*>(t.anchorOut), t.anchorOutBuffer, t.anchorZeroPoint, t.scores);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Planning

int32_t KVManager::chooseVariant(const std::set<std::pair<int32_t, int32_t>>& pairs, int32_t r,
                                 bool excludePrefill) const {
  int32_t below = 0;
  for (const auto& [ar, type] : pairs) {
    if (excludePrefill && type == DECODER_PREFILL) continue;
    if (ar >= r) return ar;
    below = std::max(below, ar);
  }
  return below;
}

int32_t KVManager::chooseHolding(const std::set<std::pair<int32_t, int32_t>>& pairs, int32_t cl, int32_t kv,
                                 int32_t r, bool excludePrefill, bool closing) const {
  CacheManager& cm = *m_defaultGroup->cacheManager;
  int32_t below = 0;
  for (const auto& [ar, type] : pairs) {
    if (ar == cl || (excludePrefill && type == DECODER_PREFILL)) continue;
    const int32_t capacity = cm.getPastCapacity(ar, cl);
    const int32_t n = std::min(ar, r);
    if (closing ? kv > capacity || n < r : kv + n > capacity) continue;
    if (ar >= r) return ar;
    below = std::max(below, ar);
  }
  return below;
}

// A plan of the whole context runs the smallest variant's rows a step, with one short step at
// each change of variant and two closing steps: both plan lists hold that from the set-up on,
// so that no plan allocates once the variants are registered.
void KVManager::reservePlans() {
  int32_t smallest = 0;
  size_t pairs = 0;
  for (const auto& byContext : m_variants) {
    for (const auto& variant : byContext.second) {
      const int32_t ar = variant.first;
      if (ar > 0 && (smallest == 0 || ar < smallest)) smallest = ar;
      ++pairs;
    }
  }
  if (m_maxContext <= 0 || smallest == 0) return;
  const size_t steps = static_cast<size_t>((m_maxContext + smallest - 1) / smallest) + pairs + 2;
  m_plan.reserve(steps);
  m_planScratch.reserve(steps);
}

// Where the planning of prepareInferenceStrategy stands: the context length (`it`, `cl`) and
// variant (`ar`) chosen, and the cache entries, past and tokens the next step starts from.
struct KVManager::PlanPosition {
  VariantsByContext::const_iterator it;
  int32_t cl = 0;
  int32_t ar = 0;
  int32_t kv = 0;
  int32_t nPast = 0;
  int32_t r = 0;
  bool excludePrefill = false;
};

bool KVManager::prepareInferenceStrategy(int32_t n, bool excludePrefill) {
  TraceScope scope(this, "prepareInferenceStrategy");
  m_planRows = 0;
  if (m_batchCount > 1 && !batchedQueryAllowed()) return false;
  const int32_t total = m_nPast + n;
  if (total > m_maxContext) failContext("Requested input exceeds the maximum context size.");

  CacheGroup& group = *m_defaultGroup;
  PlanPosition pos{m_variants.end(), 0, 0, group.n_kv, m_nPast, n, excludePrefill};
  if (!choosePair(pos, total)) return false;

  // Built in a scratch list kept across calls (no allocation once warm); a failure below
  // leaves the current plan as it was.
  std::vector<InferenceStep>& plan = m_planScratch;
  plan.clear();
  const bool longContext = group.contextManager && group.contextManager->type != ContextManagementConfig::DISABLED;
  planSteps(pos, longContext, plan);
  endOnLogitVariant(plan, longContext);
  endOnLastRowLogits(plan, longContext);
  if (plan.empty()) {
    KV_LOG("Failed to prepare the Inference strategy");
    return false;
  }
  if (!longContext) checkPlanHoldsCache(plan);
  return commitPlan(plan);
}

bool KVManager::batchedQueryAllowed() {
  // KeyDiff keeps one score row and one eviction queue per head: the batch rows of a batched
  // model would share them, each row draining the queue the others' evictions need.
  for (const auto& [prefix, group] : m_cacheGroups) {
    if (!group.contextManager || group.contextManager->type != ContextManagementConfig::KEYDIFF) continue;
    fail(
        fmt::format("KeyDiff eviction is not supported in multi-batch queries: CacheGroup {} would share its "
                    "eviction queues between {} batch rows",
                    prefix, m_batchCount));
    return false;
  }
  // The batched mask places every row's entries by their positions alone: it does not follow
  // a window on the default group once the window evicts entries and reuses their slots.
  if (m_defaultGroup->contextManager &&
      m_defaultGroup->contextManager->type == ContextManagementConfig::SLIDING_WINDOW) {
    fail(
        fmt::format("Sliding window attention is not supported in multi-batch queries: CacheGroup {} would move "
                    "the entries of {} batch rows under a mask that does not follow them",
                    m_defaultGroup->prefix, m_batchCount));
    return false;
  }
  return true;
}

inline KVManager::VariantsByContext::const_iterator KVManager::eligibleFrom(
    const PlanPosition& pos, VariantsByContext::const_iterator it) const {
  while (it != m_variants.end() && chooseVariant(it->second, std::max(pos.r, 1), pos.excludePrefill) == 0) ++it;
  return it;
}

inline bool KVManager::choosePair(PlanPosition& pos, int32_t total) {
  CacheManager& cm = *m_defaultGroup->cacheManager;
  pos.it = eligibleFrom(pos, m_variants.lower_bound(pos.kv));
  if (pos.it == m_variants.end()) {
    KV_LOG("Failed to prepare the Inference strategy");
    return false;
  }
  pos.cl = pos.it->first;
  pos.ar = chooseVariant(pos.it->second, pos.r, pos.excludePrefill);
  for (;;) {
    const bool acceptable = pos.ar == pos.cl ? total <= pos.cl : cm.getPastCapacity(pos.ar, pos.cl) >= pos.kv;
    if (acceptable) break;
    const auto next = eligibleFrom(pos, std::next(pos.it));
    if (next == m_variants.end()) break;
    pos.it = next;
    pos.cl = pos.it->first;
    pos.ar = chooseVariant(pos.it->second, pos.r, pos.excludePrefill);
  }

  if (pos.ar == pos.cl) {
    if (total > pos.cl) failContext("Input is too large for maximum context length available");
    pos.kv = 0;
    pos.nPast = 0;
    pos.r = total;
  }
  return true;
}

inline int32_t KVManager::heldAfter(const InferenceStep& s, bool longContext) const {
  const int32_t held = s.n_kv + s.n_process;
  return longContext && s.variant != s.ctx_size
             ? std::min(held, m_defaultGroup->cacheManager->getPastCapacity(s.variant, s.ctx_size))
             : held;
}

inline bool KVManager::rechoose(PlanPosition& pos, bool closing) const {
  for (auto c = pos.it; c != m_variants.end(); ++c) {
    const int32_t held = chooseHolding(c->second, c->first, pos.kv, pos.r, pos.excludePrefill, closing);
    if (held == 0) continue;
    pos.it = c;
    pos.cl = c->first;
    pos.ar = held;
    return true;
  }
  return false;
}

inline void KVManager::planSteps(PlanPosition& pos, bool longContext, std::vector<InferenceStep>& plan) {
  CacheManager& cm = *m_defaultGroup->cacheManager;
  // A long-context group holding more than the first pair can evicts down to its capacity
  // when the plan switches to that pair, before the first step runs: the steps start there.
  if (longContext && pos.ar != pos.cl) pos.kv = std::min(pos.kv, cm.getPastCapacity(pos.ar, pos.cl));
  while (pos.r > 0) {
    int32_t nProcess = std::min(pos.ar, pos.r);
    if (pos.ar != pos.cl && pos.ar + pos.kv > cm.getPastCapacity(pos.ar, pos.cl)) {
      const auto next = eligibleFrom(pos, std::next(pos.it));
      if (next != m_variants.end()) {
        pos.it = next;
        pos.cl = pos.it->first;
        pos.ar = chooseVariant(pos.it->second, pos.r, pos.excludePrefill);
        nProcess = std::min(pos.ar, pos.r);
      }
    }
    if (!longContext && pos.ar != pos.cl && pos.kv + nProcess > cm.getPastCapacity(pos.ar, pos.cl)) {
      if (!rechoose(pos, false) && !rechoose(pos, true)) failContext("Input is too large and cannot be processed");
      nProcess = std::min(pos.ar, pos.r);
    }
    const int32_t limit = pos.ar == pos.cl ? 0 : pos.cl - pos.ar;
    InferenceStep step{pos.ar, pos.cl, pos.nPast, pos.kv, nProcess, 0, limit};
    step.new_idx = cm.getNewIndex(step);
    plan.push_back(step);
    pos.r -= nProcess;
    pos.nPast += nProcess;
    pos.kv = heldAfter(step, longContext);
    if (pos.r > 0 && pos.ar != pos.cl && pos.kv > limit && !longContext) {
      failContext("Input is too large and cannot be processed");
    }
  }
}

inline void KVManager::endOnLogitVariant(std::vector<InferenceStep>& plan, bool longContext) {
  if (plan.empty() || m_logitVariants.empty()) return;
  InferenceStep& last = plan.back();
  if (m_logitVariants.count({last.variant, last.ctx_size}) != 0) return;
  CacheManager& cm = *m_defaultGroup->cacheManager;
  KV_LOG("Post-processing so that last step contains a logit containing variant");
  // The first logit variant of the step's own context length, so that the final step
  // still holds the cache; otherwise the first logit variant of all.
  auto chosen = m_logitVariants.begin();
  for (auto lv = m_logitVariants.begin(); lv != m_logitVariants.end(); ++lv)
    if (lv->second == last.ctx_size) {
      chosen = lv;
      break;
    }
  const auto [arL, clL] = *chosen;
  if (last.n_process > arL) {
    last.n_process -= arL;
    InferenceStep extra{arL, clL, last.n_past + last.n_process, heldAfter(last, longContext), arL, 0, 0};
    extra.new_idx = cm.getNewIndex(extra);
    plan.push_back(extra);
  } else {
    // The replacement starts where the step before it ended; an only step where it began.
    const InferenceStep base = plan.size() >= 2 ? plan[plan.size() - 2] : InferenceStep{};
    const int32_t startPast = plan.size() >= 2 ? base.n_past + base.n_process : last.n_past;
    const int32_t startKv = plan.size() >= 2 ? heldAfter(base, longContext) : last.n_kv;
    InferenceStep replaced{arL, clL, startPast, startKv, last.n_process, 0, 0};
    replaced.new_idx = cm.getNewIndex(replaced);
    last = replaced;
  }
}

// A graph whose logits hold only the window's last rows answers for the last token only
// when the final step fills its window: a short final step hands its last tokens to a
// smaller logit variant of the same context length that they fill.
inline void KVManager::endOnLastRowLogits(std::vector<InferenceStep>& plan, bool longContext) {
  if (plan.empty() || m_lastRowLogitVariants.count({plan.back().variant, plan.back().ctx_size}) == 0 ||
      plan.back().n_process >= plan.back().variant) {
    return;
  }
  InferenceStep& last = plan.back();
  int32_t tail = 0;
  for (const auto& [ar, cl] : m_logitVariants)
    if (cl == last.ctx_size && ar < last.variant && ar <= last.n_process) tail = std::max(tail, ar);
  if (tail == 0) return;
  KV_LOG("Post-processing so that the last step fills a variant holding the last logits");
  last.n_process -= tail;
  InferenceStep extra{tail, last.ctx_size, last.n_past + last.n_process, heldAfter(last, longContext), tail, 0, 0};
  extra.new_idx = m_defaultGroup->cacheManager->getNewIndex(extra);
  if (last.n_process == 0)
    last = extra;
  else
    plan.push_back(extra);
}

// The steps that end on a logit variant must hold their cache as well: every step's past
// within its variant's capacity, and the tokens of each step before the last besides.
inline void KVManager::checkPlanHoldsCache(const std::vector<InferenceStep>& plan) {
  CacheManager& cm = *m_defaultGroup->cacheManager;
  for (size_t i = 0; i < plan.size(); ++i) {
    const InferenceStep& s = plan[i];
    if (s.variant == s.ctx_size) continue;
    const int32_t capacity = cm.getPastCapacity(s.variant, s.ctx_size);
    const int32_t held = i + 1 < plan.size() ? s.n_kv + s.n_process : s.n_kv;
    if (held > capacity) failContext("Input is too large and cannot be processed");
  }
}

inline bool KVManager::commitPlan(std::vector<InferenceStep>& plan) {
  m_plan.swap(plan);
  m_planCursor = 0;
  m_planActive = true;
  if (verbose()) {
    KV_LOG("Inference strategy prepared.");
    for (size_t i = 0; i < m_plan.size(); ++i) KV_LOG("Step {}: {}", i, m_plan[i].format());
  }
  const InferenceStep& first = m_plan.front();
  if (Variant{first.variant, first.ctx_size} == m_defaultGroup->activeVariant) return true;
  if (setActiveVariant(first.variant, first.ctx_size)) return true;
  m_plan.clear();
  m_planCursor = 0;
  m_planActive = false;
  return false;
}

bool KVManager::nextInferenceStep(InferenceStep& out) {
  if (m_planCursor < m_plan.size()) {
    out = m_plan[m_planCursor++];
    m_lastStepFlag = m_planCursor >= m_plan.size();
    return true;
  }
  m_planActive = false;
  m_plan.clear();
  m_planCursor = 0;
  return false;
}

// ---------------------------------------------------------------------------------------
// Updates

bool KVManager::runPrepare(UpdateStrategy& strategy) {
  if (!strategy.prepare) return true;
  block(Scope{false, -1});
  return strategy.prepare();
}

bool KVManager::dispatchUpdate(int32_t n, const std::vector<bool>& selection) {
  KV_LOG("n_past: {}, m_n_past: {}", n, m_nPast);
  if (m_splitTensors.empty()) return true;

  if (n == 0) {
    KV_LOG("clearCache()");
    // The policies' reset empties state that running jobs may still read (scored eviction's
    // head queues).
    block(Scope{false, -1});
    prepareJob(Scope{false, -1}, Job{"clear", [](CacheGroup& g, KVTensor& t) { g.cacheManager->clear(g, t); }});
    restartAt(0);
    const auto smallest = m_variants.begin();
    const int32_t cl = smallest == m_variants.end() ? 0 : smallest->first;
    const int32_t ar = smallest == m_variants.end() ? 0 : smallest->second.rbegin()->first;
    m_lastStep = InferenceStep{ar, cl, 0, 0, 0, 0, 0};
    for (auto& [prefix, group] : m_cacheGroups) group.activeVariant = group.translateVariant(ar, cl);
    return true;
  }
  // After a plan of several runs a selection may cover the earlier runs' rows as well.
  if (m_planRows > 0 &&
      selection.size() == static_cast<size_t>(m_planRows) + static_cast<size_t>(std::max(m_lastStep.n_process, 0)))
    return selectAcrossRuns(n, selection);
  if (n == m_nPast) return true;

  if (n < m_nPast) {
    if (!selection.empty()) {
      fail("Selective KV$ removal not supported");
      return false;
    }
    std::map<std::string, UpdateStrategy> strategies;
    if (!reduceStrategies(n, strategies)) return false;
    KV_LOG("reduce(AR-{} CL-{}, n_past={} -> {})", m_lastStep.variant, m_lastStep.ctx_size, m_nPast, n);
    const Variant from{m_lastStep.variant, m_lastStep.ctx_size};
    prepareJob(Scope{false, -1},
               Job{"remove", [strategies = std::move(strategies), from](CacheGroup& g, KVTensor& t) {
                     const Variant v = g.translateVariant(from.first, from.second);
                     g.cacheManager->reduceKV(g, t, v.first, v.second, strategies.at(g.prefix));
                   }});
    m_nPast = n;
    m_planRows = 0;
    return true;
  }

  if (!acceptLastStep(n, selection)) return false;
  m_planRows = 0;
  return true;
}

void KVManager::restartAt(int32_t entries) {
  m_nPast = entries;
  m_planRows = 0;
  for (auto& [prefix, group] : m_cacheGroups) {
    group.contextManager->reset();
    group.n_kv = entries;
  }
}

bool KVManager::acceptLastStep(int32_t n, const std::vector<bool>& selection) {
  const auto registered = m_variants.find(m_lastStep.ctx_size);
  const int32_t ar0 = registered == m_variants.end() || registered->second.empty()
                          ? m_lastStep.variant
                          : registered->second.begin()->first;
  if (!processUpdate(m_lastStep, n, ar0, -1, selection)) return false;
  m_pendingUpdate->job.name = "accept";
  handOutUpdate(Scope{false, -1}, m_pendingUpdate);
  m_pendingUpdate.reset();
  m_handedUpdate.reset();
  return true;
}

bool KVManager::reduceStrategies(int32_t to, std::map<std::string, UpdateStrategy>& strategies) {
  for (auto& [prefix, group] : m_cacheGroups) {
    UpdateStrategy s = group.contextManager->processReduce(m_nPast, to);
    if (s.kind == UpdateStrategy::OVER_BUDGET) {
      fail("KV$ removal is disabled after longcontext triggers for CacheGroup " + prefix);
      return false;
    }
    strategies[prefix] = std::move(s);
  }
  return true;
}

bool KVManager::selectAcrossRuns(int32_t n, const std::vector<bool>& selection) {
  const int32_t early = m_planRows;
  const int32_t base = m_nPast - early;
  const auto split = selection.begin() + early;
  const int32_t keptEarly = static_cast<int32_t>(std::count(selection.begin(), split, true));
  const int32_t kept = keptEarly + static_cast<int32_t>(std::count(split, selection.end(), true));
  if (static_cast<int64_t>(n) - base != kept) {
    fail(fmt::format("Invalid selection mask. It selects {} entries but {} are committed", kept,
                     static_cast<int64_t>(n) - base));
    return false;
  }
  // The earlier runs' rows sit in the slots of their positions only while no group has evicted.
  for (const auto& [prefix, group] : m_cacheGroups) {
    if (group.n_kv != m_nPast) {
      fail("Selective KV$ update across graph runs is disabled after longcontext triggers for CacheGroup " + prefix);
      return false;
    }
  }
  const int32_t keep = base + keptEarly;
  KV_LOG("select(AR-{} CL-{}, n_past={} -> {}, {} of {} earlier rows kept)", m_lastStep.variant,
         m_lastStep.ctx_size, m_nPast, n, keptEarly, early);
  if (keep < m_nPast) {
    // Kept rows move down in ascending order: a run never overwrites a later run's source.
    UpdateStrategy moves;
    moves.kind = UpdateStrategy::RANGES;
    int32_t to = base;
    for (int32_t i = 0; i < early; ++i) {
      if (!selection[static_cast<size_t>(i)]) continue;
      const int32_t from = base + i;
      if (from != to) {
        if (!moves.ranges.empty() &&
            moves.ranges.back().source + static_cast<int32_t>(moves.ranges.back().count) == from)
          ++moves.ranges.back().count;
        else
          moves.ranges.push_back({from, to, 1});
      }
      ++to;
    }
    // Then the freed tail is removed as a rewind would remove it.
    std::map<std::string, UpdateStrategy> clears;
    if (!reduceStrategies(keep, clears)) return false;
    const Variant from{m_lastStep.variant, m_lastStep.ctx_size};
    prepareJob(Scope{false, -1},
               Job{"select", [moves = std::move(moves), clears = std::move(clears), from](CacheGroup& g, KVTensor& t) {
                     const Variant v = g.translateVariant(from.first, from.second);
                     if (!moves.ranges.empty()) g.cacheManager->moveKV(g, t, v.first, v.second, moves);
                     g.cacheManager->reduceKV(g, t, v.first, v.second, clears.at(g.prefix));
                   }});
    m_nPast = keep;
  }
  if (m_lastStep.n_process > 0) {
    // The last run's rows, still in its outputs, follow as an ordinary selective commit.
    m_lastRunSelection.assign(split, selection.end());
    if (!acceptLastStep(n, m_lastRunSelection)) return false;
  } else {
    m_lastStep.n_past = n;
    m_lastStep.n_kv = m_defaultGroup->n_kv;
  }
  m_planRows = 0;
  return true;
}

void KVManager::logStrategies(const InferenceStep& step, const std::map<std::string, UpdateStrategy>& strategies,
                              Variant to) {
  KV_LOG("Processing updates for InferenceStep {}", step.format());
  for (const auto& [prefix, s] : strategies) {
    KV_LOG("CacheGroup prefix={}", prefix);
    if (s.kind == UpdateStrategy::RANGES) {
      for (const Range& r : s.ranges)
        KV_LOG("\tsource={} destination={} count={}", r.source, r.destination, r.count);
    } else if (s.kind == UpdateStrategy::PER_HEAD) {
      KV_LOG("\tUpdateStrategy created with lambdas");
    }
    const CacheGroup& g = m_cacheGroups.at(prefix);
    const Variant a = g.translateVariant(step.variant, step.ctx_size);
    const Variant b = g.translateVariant(to.first, to.second);
    if (a != b) KV_LOG("\tReshape[{}] AR-{} CL-{} -> AR-{} CL-{}", prefix, a.first, a.second, b.first, b.second);
  }
}

bool KVManager::processUpdate(InferenceStep& step, int32_t newNPast, int32_t ar, int32_t cl,
                              const std::vector<bool>& selection) {
  TraceScope scope(this, "processUpdate");
  const uint32_t count = static_cast<uint32_t>(newNPast - m_nPast);
  KV_LOG("KV$ Update {}/{} @ AR-{} CL-{}", count, step.n_process, step.variant, step.ctx_size);
  if (count > static_cast<uint32_t>(std::max(step.n_process, 0))) {
    fail("KV update count exceeds the total processed inputs from last inference");
    return false;
  }
  if (!selection.empty() && selection.size() != static_cast<size_t>(step.n_process)) {
    fail(fmt::format("Invalid selection mask size. Found {} but expected 0 or {}", selection.size(),
                     step.n_process));
    return false;
  }
  std::vector<int32_t>& accepted = m_accepted;
  accepted.clear();
  accepted.reserve(count);
  if (selection.empty()) {
    for (uint32_t i = 0; i < count; ++i) accepted.push_back(static_cast<int32_t>(i));
  } else {
    for (size_t i = 0; i < selection.size(); ++i)
      if (selection[i]) accepted.push_back(static_cast<int32_t>(i));
    // Each accepted entry is one committed token: the mask must select exactly count.
    if (accepted.size() != count) {
      fail(fmt::format("Invalid selection mask. It selects {} entries but {} are committed", accepted.size(),
                       count));
      return false;
    }
  }
  if (ar == -1) ar = step.variant;
  if (cl == -1) cl = step.ctx_size;

  std::shared_ptr<UpdateRecord> record = freeUpdateRecord();
  auto strategy = record->strategies.begin();
  for (auto& [prefix, group] : m_cacheGroups) {
    if (strategy == record->strategies.end()) strategy = record->strategies.emplace(strategy);
    strategy->first = &group;
    UpdateStrategy& s = strategy->second;
    if (group.activeVariant.first == group.activeVariant.second) {
      group.n_kv = step.n_process;
      assignKeepingCapacity(s, group.contextManager->processMove(ar, cl));
    } else {
      group.contextManager->processUpdateInto(step, accepted, s);
    }
    if (s.kind == UpdateStrategy::OVER_BUDGET) failContext(kOverBudget + prefix);
    if (!runPrepare(s)) return false;
    ++strategy;
    group.activeVariant = group.translateVariant(ar, cl);
  }
  record->strategies.erase(strategy, record->strategies.end());
  if (verbose()) {
    std::map<std::string, UpdateStrategy> strategies;
    for (const auto& [group, s] : record->strategies) strategies[group->prefix] = s;
    logStrategies(step, strategies, {ar, cl});
  }

  record->from = Variant{step.variant, step.ctx_size};
  record->to = Variant{ar, cl};
  record->batchCount = m_batchCount;
  m_pendingUpdate = std::move(record);
  m_handedUpdate.reset();
  m_nPast = newNPast;
  m_lastStep = InferenceStep{ar, cl, newNPast, m_defaultGroup->n_kv, 0, 0, 0};
  return true;
}

std::shared_ptr<KVManager::UpdateRecord> KVManager::freeUpdateRecord() {
  // Free: only this list holds it (no queued task, pending job or pending update), and every
  // task it was handed to has run; the acquire pairs with the runner's release, so what those
  // tasks read is done before the record is written again.
  for (const std::shared_ptr<UpdateRecord>& record : m_updateRecords)
    if (record->inFlight.load(std::memory_order_acquire) == 0 && record.use_count() == 1) return record;
  return makeUpdateRecord();
}

std::shared_ptr<KVManager::UpdateRecord> KVManager::makeUpdateRecord() {
  auto record = std::make_shared<UpdateRecord>();
  // A strategy per group with room for a few runs, which processUpdate fills in place.
  record->strategies.resize(m_cacheGroups.size());
  for (auto& [group, strategy] : record->strategies) strategy.ranges.reserve(kRangesRoom);
  UpdateRecord* self = record.get();
  record->job.fn = [self](CacheGroup& g, KVTensor& t) { applyUpdate(*self, g, t); };
  m_updateRecords.push_back(record);
  return record;
}

void KVManager::applyUpdate(const UpdateRecord& record, CacheGroup& g, KVTensor& t) {
  const UpdateStrategy* s = nullptr;
  for (const auto& [group, strategy] : record.strategies)
    if (group == &g) s = &strategy;
  if (!s) throw std::out_of_range("No update strategy for CacheGroup " + g.prefix);
  const Variant f = g.translateVariant(record.from.first, record.from.second);
  const Variant d = g.translateVariant(record.to.first, record.to.second);
  g.cacheManager->setBatchCount(record.batchCount);
  if (f.first != f.second) g.cacheManager->updateKV(g, t, f.first, f.second, *s);
  if (f != d) g.cacheManager->reshapeCache(g, t, f.first, f.second, d.first, d.second);
}

bool KVManager::smallUpdate(const UpdateRecord& record, int32_t split) const {
  if (record.from != record.to) return false;  // a reshape moves the whole cache
  const auto pairs = m_splitTensors.find(split);
  if (pairs == m_splitTensors.end()) return true;
  uint64_t lines = 0;
  for (const Pair& pair : pairs->second) {
    const UpdateStrategy* s = nullptr;
    for (const auto& [group, strategy] : record.strategies)
      if (group == pair.first) s = &strategy;
    if (s == nullptr || s->kind == UpdateStrategy::PER_HEAD) return false;
    uint64_t rows = 0;
    for (const Range& r : s->ranges) rows += r.count;
    const uint64_t embed = pair.first->n_embed;
    const uint64_t perHeadRow = embed + (embed * pair.first->nBytes + 63) / 64;
    lines += rows * pair.second->n_heads * perHeadRow * record.batchCount;
    if (lines >= kInlineUpdateLines) return false;
  }
  return true;
}

void KVManager::handOutUpdate(Scope scope, const std::shared_ptr<UpdateRecord>& record) {
  const std::shared_ptr<const Job> job(record, &record->job);
  // Inline only behind nothing: the split's earlier jobs must have run first.
  if (!m_threadPool || !scope.single_split || pendingCount(scope.split_idx) != 0 ||
      !smallUpdate(*record, scope.split_idx)) {
    prepareShared(scope, job, &record->inFlight);
    return;
  }
  const auto pairs = m_splitTensors.find(scope.split_idx);
  if (pairs == m_splitTensors.end()) return;
  TraceScope trace(this, "prepareJob");
  const std::vector<Pair>& list = pairs->second;
  runTask(Task{this, &list, 0, list.size(), list.size(), job, nullptr}, &m_traceLogger);
}

bool KVManager::setActiveVariant(int32_t ar, int32_t cl) {
  const Variant cur = m_defaultGroup->activeVariant;
  if (ar == -1) ar = cur.first;
  if (cl == -1) cl = cur.second;
  if (ar == cl) return true;
  for (auto& [prefix, group] : m_cacheGroups) {
    if (!group.contextManager->checkBudget(ar, cl)) {
      fail(kOverBudget + prefix);
      return false;
    }
  }
  std::map<std::string, UpdateStrategy> strategies;
  for (auto& [prefix, group] : m_cacheGroups) {
    UpdateStrategy s = group.contextManager->processMove(ar, cl);
    if (s.kind == UpdateStrategy::OVER_BUDGET) {
      fail(kOverBudget + prefix);
      return false;
    }
    if (!runPrepare(s)) return false;
    strategies[prefix] = std::move(s);
  }
  KV_LOG("reshapeCache(AR-{} CL-{} -> AR-{} CL-{})", cur.first, cur.second, ar, cl);
  const Variant target{ar, cl};
  prepareJob(Scope{false, -1},
             Job{"reshapeCache", [cur, target, strategies = std::move(strategies)](CacheGroup& g, KVTensor& t) {
                   const Variant f = g.translateVariant(cur.first, cur.second);
                   const Variant d = g.translateVariant(target.first, target.second);
                   if (f == d) return;
                   const UpdateStrategy& s = strategies.at(g.prefix);
                   if (s.kind != UpdateStrategy::NONE) g.cacheManager->moveKV(g, t, f.first, f.second, s);
                   g.cacheManager->reshapeCache(g, t, f.first, f.second, d.first, d.second);
                 }});
  return true;
}

// ---------------------------------------------------------------------------------------
// Jobs

void KVManager::recordJobFailure(const char* name, const char* what) {
  std::lock_guard<std::mutex> lock(m_jobErrorMutex);
  State::error(fmt::format("KV update job {} failed: {}", name, what));
  m_jobFailed.store(true, std::memory_order_release);
}

void KVManager::runTask(const Task& task, const std::shared_ptr<tevra::profiling::TraceLogger>* own) {
  std::shared_ptr<tevra::profiling::TraceLogger> trace;
  if (own != nullptr) {
    trace = *own;
  } else if (!m_workerTraces.empty()) {
    const auto it = m_workerTraces.find(std::this_thread::get_id());
    if (it != m_workerTraces.end()) trace = it->second;
  }
  const size_t end = std::min(task.end, task.length);
  try {
    for (size_t i = task.start; i < end; ++i) {
      const Pair& pair = (*task.pairs)[i];
      pair.second->setTraceLogger(trace);
      pair.second->traceName = pair.first->cacheManager->getTraceName();
      task.job->fn(*pair.first, *pair.second);
    }
  } catch (const std::exception& e) {
    recordJobFailure(task.job->name.c_str(), e.what());
  } catch (...) {
    recordJobFailure(task.job->name.c_str(), "unknown exception");
  }
}

void KVManager::handOver(int32_t split, const std::shared_ptr<const Job>& job, std::atomic<int32_t>* inFlight) {
  const auto pairs = m_splitTensors.find(split);
  if (pairs == m_splitTensors.end()) return;
  const std::vector<Pair>& list = pairs->second;
  if (!m_threadPool || m_threadPool->threadCount() == 0) {
    runTask(Task{this, &list, 0, list.size(), list.size(), job, nullptr}, &m_traceLogger);
    return;
  }
  SplitState& state = m_splitStates.at(split);
  const size_t n = list.size();
  const size_t w = state.slots.size();
  if (inFlight) inFlight->fetch_add(static_cast<int32_t>(w), std::memory_order_relaxed);
  state.pending.fetch_add(static_cast<int32_t>(w), std::memory_order_acq_rel);
  size_t start = 0;
  for (size_t i = 0; i < w; ++i) {
    const size_t len = n / w + (i < n % w ? 1 : 0);
    JobSlot& slot = *state.slots[i];
    {
      std::lock_guard<std::mutex> lock(slot.slotMutex);
      slot.incoming.push_back(Task{this, &list, start, start + len, n, job, inFlight});
    }
    start += len;
  }
  queueJob(split);
}

void KVManager::prepareJob(Scope scope, Job job) { prepareShared(scope, std::make_shared<const Job>(std::move(job))); }

void KVManager::prepareShared(Scope scope, const std::shared_ptr<const Job>& shared, std::atomic<int32_t>* inFlight) {
  TraceScope trace(this, "prepareJob");
  if (!scope.single_split) {
    for (int32_t split : m_splits) handOver(split, shared, inFlight);
  } else {
    handOver(scope.split_idx, shared, inFlight);
  }
}

void KVManager::queueJob(int32_t split) {
  const auto it = m_splitStates.find(split);
  if (it == m_splitStates.end() || !m_threadPool) return;
  SplitState& state = it->second;
  // A runner not yet started looks at every slot when it starts, so it also takes the tasks
  // just appended: only the runners missing from one per pool thread are queued. Workers kept
  // from running (a loaded machine) then leave a bounded queue instead of one more set of
  // runners per hand-off, which would grow the pool's ring. The tasks are in their slots
  // before the count is read, and a runner lowers the count before it looks at a slot.
  const auto all = static_cast<int32_t>(state.runners.size());
  const int32_t waiting = std::clamp(state.waitingRunners.load(std::memory_order_acquire), 0, all);
  const auto missing = static_cast<size_t>(all - waiting);
  state.waitingRunners.fetch_add(static_cast<int32_t>(missing), std::memory_order_acq_rel);
  m_threadPool->enqueue(std::span<const ThreadPool::Task>(state.runners.data(), missing));
}

void KVManager::runner(SplitState* state, const std::shared_ptr<tevra::profiling::TraceLogger>* own) {
  for (auto& slotPtr : state->slots) {
    JobSlot& slot = *slotPtr;
    for (;;) {
      if (!slot.runMutex.try_lock()) break;
      for (;;) {
        Task task;
        {
          std::lock_guard<std::mutex> lock(slot.slotMutex);
          if (slot.incoming.empty()) break;
          task = slot.incoming.pop_front();
        }
        // The count falls even when the task fails, so block() cannot wait for it forever.
        // The task lets its job go first: a caller that sees the counts fall finds the update
        // record free again (freeUpdateRecord) instead of making another one.
        struct Done {
          Task& task;
          std::atomic<int32_t>& pending;
          ~Done() {
            std::atomic<int32_t>* inFlight = task.inFlight;
            task.job.reset();
            if (inFlight) inFlight->fetch_sub(1, std::memory_order_release);
            pending.fetch_sub(1, std::memory_order_acq_rel);
          }
        } done{task, state->pending};
        runTask(task, own);
      }
      if (auto hook = kvdetail::runnerIdleHook.load(std::memory_order_acquire)) hook();
      slot.runMutex.unlock();
      // A task appended while this runner held the slot was skipped by the runners queued
      // for it: look again now that the slot is free.
      bool more = false;
      {
        std::lock_guard<std::mutex> lock(slot.slotMutex);
        more = !slot.incoming.empty();
      }
      if (!more) break;
    }
  }
}

bool KVManager::block(Scope scope) {
  if (!scope.single_split) {
    for (int32_t split : m_splits) block(Scope{true, split});
    return !m_jobFailed.load(std::memory_order_acquire);
  }
  const auto it = m_splitStates.find(scope.split_idx);
  if (it == m_splitStates.end() || m_splitTensors.count(scope.split_idx) == 0)
    return !m_jobFailed.load(std::memory_order_acquire);
  TraceScope trace(this, "block");
  KV_LOG("Blocking for graph {}", scope.split_idx);
  // Tasks no worker has taken yet run here: the wait never includes a worker's wake-up.
  if (m_threadPool && it->second.pending.load(std::memory_order_acquire) != 0) runner(&it->second, &m_traceLogger);
  while (it->second.pending.load(std::memory_order_acquire) != 0) {
  }
  return !m_jobFailed.load(std::memory_order_acquire);
}

bool KVManager::unblock(Scope scope) {
  if (!scope.single_split || !m_planActive || m_splitTensors.count(scope.split_idx) == 0) return true;
  TraceScope trace(this, "unblock");
  InferenceStep s = m_plan.at(m_planCursor - 1);
  const int32_t first = m_splits.front();
  const int32_t last = m_splits.back();
  const bool isLast = m_planCursor >= m_plan.size();
  bool update = true;
  if (!isLast) {
    if (scope.split_idx == first) {
      const InferenceStep& next = m_plan.at(m_planCursor);
      if (!processUpdate(s, s.n_past + s.n_process, next.variant, next.ctx_size, {})) return false;
      m_planRows += s.n_process;
    }
  } else if (s.n_process == 1) {
    if (scope.split_idx == first) {
      const auto registered = m_variants.find(s.ctx_size);
      const int32_t ar0 = registered == m_variants.end() || registered->second.empty()
                              ? s.variant
                              : registered->second.begin()->first;
      if (!processUpdate(s, s.n_past + 1, ar0, -1, {})) return false;
      if (m_plan.size() > 1) m_planRows += 1;
    }
  } else {
    update = false;
  }
  for (auto& [prefix, group] : m_cacheGroups) group.contextManager->refreshAnchors(scope.split_idx, s);
  if (update) {
    // One job per update, handed to every split; its record is reused once all have run it.
    if (m_pendingUpdate) {
      m_pendingUpdate->job.name = "splitUpdate";
      m_handedUpdate = std::move(m_pendingUpdate);
    }
    if (m_handedUpdate) handOutUpdate(scope, m_handedUpdate);
    if (scope.split_idx == last) m_handedUpdate.reset();
  } else {
    m_lastStep = s;
  }
  return !m_jobFailed.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------
// Inspection

bool KVManager::getKVHead(CacheFileSpec spec, uint32_t index, uint32_t head, uint8_t* destination,
                          double* scales) {
  uint32_t position = 0;
  for (const auto& [split, pairs] : m_splitTensors) {
    if (index >= position + pairs.size()) {
      position += static_cast<uint32_t>(pairs.size());
      continue;
    }
    const Pair& pair = pairs[index - position];
    CacheGroup& g = *pair.first;
    g.cacheManager->copyHead(g, *pair.second, head, spec.update_size, g.activeVariant.first,
                             g.activeVariant.second, destination);
    scales[0] = pair.second->keyScale;
    scales[1] = pair.second->valueScale;
    return true;
  }
  return false;
}

}  // namespace dunmar
