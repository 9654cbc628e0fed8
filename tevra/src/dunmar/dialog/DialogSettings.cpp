// Settings the dialog forwards to its engines: LoRA adapters and strengths on one role's
// engine, execution priority, and for every engine the performance policy, vision parameters,
// cross-attention states and model I/O adaptors; and the requantisation of look-up-table
// embeddings that follows an engine's input quantisation.
#include "dunmar/dialog/Dialog.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "dunmar/common/Log.hpp"
#include "support/Logger.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/ModelIOAdaptor.hpp"

namespace dunmar {

namespace {


constexpr int32_t kEmbeddingInput = 0;
constexpr int32_t kPerLayerEmbeddingInput = 15;

// Truncation toward zero into int32, saturating; NaN gives 0.
int32_t truncateToInt32(double value) noexcept {
  // NaN fails both comparisons below, so without this test it would reach the cast, which is
  // undefined for a value int32 cannot hold.
  if (std::isnan(value)) return 0;
  // The limits are tested before the cast because converting an out-of-range double is undefined
  // behaviour. Inside them the fraction is dropped: 7.9 gives 7 and -7.9 gives -7.
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The log lines of one LoRA operation ({} = role; name and role; name).
struct LoraLines {
  fmt::format_string<const std::string&> invalidRole;
  fmt::format_string<const std::string&, const std::string&> busy;
  fmt::format_string<const std::string&> failure;
};

constexpr LoraLines kApplyLines{
    "Dialog::applyLoraAdapter: specified {} engine type is invalid for apply LoRA adapters.",
    "dialog-applyLoraAdapter: failed for {} as shared engine {} is busy", "dialog-applyLoraAdapter: failed for {}"};
constexpr LoraLines kStrengthLines{
    "Dialog::applyLoraAdapter: specified {} engine type is invalid for set LoRA strength.",
    "dialog-setStrength: failed for {} as shared engine {} is busy", "dialog-applyLoraStrength: failed for {}"};
constexpr LoraLines kReleaseLines{"Dialog::releaseLoraAdapter: special {} engine type is invalid.",
                                  "dialog-releaseLoraAdapter: failed for {} as shared engine {} is busy",
                                  "dialog-releaseLoraAdapter: failed for {}"};

}  // namespace

// Derives the factors that turn a table code into an engine code: code * requantScale +
// requantOffset. They follow from equating (code + offset) * scale on both sides. With a table of
// scale 0.5 and offset -10 and an engine of scale 0.25 and offset -4, requantScale is 2 and
// requantOffset is 2 * -10 + 4 = -16; table code 30 stands for 10.0 and becomes 44, which the
// engine also reads as 10.0.
void setRequantization(EmbeddingQuant& table, const EngineInputQuant& engine) noexcept {
  // A zero engine scale cannot be divided by; the identity factors 1 and 0 then leave codes
  // unchanged.
  if (engine.scale == 0.0) {
    table.requantScale = 1.0;
    table.requantOffset = 0;
    return;
  }
  // Must be stored before the offset, which is computed from it.
  table.requantScale = table.scale / engine.scale;
  // The fused operation rounds once, after the subtraction. Rounding the product separately could
  // move a result across an integer, and truncation would then change the offset by one.
  table.requantOffset = truncateToInt32(
      std::fma(table.requantScale, static_cast<double>(table.offset), -static_cast<double>(engine.offset)));
}

namespace {

// The pattern of the three LoRA operations on the role's engine: claimed for the call, and
// refused when it is a shared engine another dialog holds (its claim is left alone).
// `before` runs once the role is known, `operation` on the claimed engine, `onSuccess` while
// the engine is still claimed.
template <class Before, class Operation, class OnSuccess>
bool loraOperation(const std::shared_ptr<tevra::log::Logger>& logger, const Dialog::EngineMap& engines,
                   const Dialog::EngineMap& shared, const std::string& name, const std::string& role,
                   const LoraLines& lines, Before&& before, Operation&& operation, OnSuccess&& onSuccess) {
  // The lookup comes first, so an unknown role returns before any hook has run or any flag has
  // been touched.
  const auto it = engines.find(role);
  if (it == engines.end()) {
    tevra::logf(logger, kError, lines.invalidRole, role);
    return false;
  }
  // Runs ahead of the claim, so its effects remain when the engine turns out busy or the operation
  // fails: a failed adapter switch leaves loraSwitch with last and total at 0.
  before();
  Engine& engine = *it->second;
  // Setting the flag and reading its old value is one atomic step, so of two callers racing for a
  // free engine just one sees false. The acquire pairs with the release stores below and makes the
  // previous holder's changes visible.
  const bool wasBusy = engine.m_busy.exchange(true, std::memory_order_acquire);
  // A flag that was already set stops the call only for a role listed in `shared`; for other roles
  // the operation goes ahead.
  if (wasBusy && shared.count(role) != 0) {
    tevra::logf(logger, kError, lines.busy, name, role);
    return false;
  }
  if (!operation(engine)) {
    tevra::logf(logger, kWarn, lines.failure, name);
    // The claim is given back on failure too; otherwise later LoRA calls on a shared engine would
    // be refused as busy.
    engine.m_busy.store(false, std::memory_order_release);
    return false;
  }
  onSuccess();
  engine.m_busy.store(false, std::memory_order_release);
  return true;
}

// Strength and release pass this for both hooks, so they neither touch the loraSwitch timing nor
// recompute the look-up-table factors.
void nothing() noexcept {}

}  // namespace

// An unknown role gives an empty string and a warning rather than an exception. The busy flag is
// not consulted here.
std::string Dialog::getAppliedLoraAdapter(const std::string& role) {
  const auto it = m_engines.find(role);
  if (it == m_engines.end()) {
    tevra::logf(loggerAt(kWarn), kWarn, "Dialog::getAppliedLoraAdapter: engine role {} not found", role);
    return std::string();
  }
  return it->second->getAppliedLoraAdapter();
}

bool Dialog::applyLoraAdapter(const std::string& name, const std::string& role) {
  // Set by the first hook and read by the last, both through a reference capture; the measured
  // time therefore covers the claim, the engine's switch and the requantisation update.
  uint64_t start = 0;
  return loraOperation(
      m_env->getLogger(), m_engines, m_sharedEngines, name, role, kApplyLines,
      [&] {
        m_kpis.loraSwitch.last = 0;
        m_kpis.loraSwitch.total = 0;
        start = m_clock();
      },
      [&](Engine& engine) { return engine.applyLoraAdapter(std::string(name)); },
      [&] {
        if (!m_engines.empty()) {
          // The factors depend on the engine's input scale and offset, so they are derived again
          // after a switch, each set only when its encoder exists.
          if (m_encoder) updateLutQuantParams();
          if (m_perLayerEncoder) updatePerLayerLutQuantParams();
        }
        // last and total were cleared above: both hold this switch; count, min and max all.
        m_kpis.loraSwitch.add(m_clock() - start);
      });
}

bool Dialog::applyLoraStrength(const std::string& tensor, const std::string& role, float strength) {
  return loraOperation(
      m_env->getLogger(), m_engines, m_sharedEngines, tensor, role, kStrengthLines, nothing,
      [&](Engine& engine) { return engine.setLoraStrength(std::string(tensor), strength); }, nothing);
}

bool Dialog::releaseLoraAdapter(const std::string& name, const std::string& role) {
  return loraOperation(
      m_env->getLogger(), m_engines, m_sharedEngines, name, role, kReleaseLines, nothing,
      [&](Engine& engine) { return engine.releaseLoraAdapter(std::string(name)); }, nothing);
}

bool Dialog::setExecutionPriority(const std::string& role, uint32_t priority) {
  const auto it = m_engines.find(role);
  if (it == m_engines.end()) {
    tevra::logf(loggerAt(kError), kError,
                "Dialog::setExecutionPriority: specified {} engine type is invalid for execution priority setting.",
                role);
    return false;
  }
  if (it->second->setExecutionPriority(priority)) return true;
  // The message names the refused priority, not the role.
  tevra::logf(loggerAt(kWarn), kWarn, "Dialog::setExecutionPriority: failed for {}", priority);
  return false;
}

// The policy is remembered in the dialog first, so it is kept even when there are no engines.
// Engine outcomes are not reported.
void Dialog::setPerformancePolicy(PerformanceProfile policy) {
  m_performancePolicy = policy;
  for (auto& [role, engine] : m_engines) {
    const PerformanceProfile copy = m_performancePolicy;
    engine->setPerformancePolicy(copy);
  }
}

bool Dialog::setVisionParam(const std::vector<int32_t>& params) {
  bool all = true;
  // The engine call stands left of && so that one failure does not keep the remaining engines from
  // being called. Results true, false, true still reach three engines and return false; with no
  // engines the result is true.
  for (auto& [role, engine] : m_engines) all = engine->setVisionParam(params) && all;
  return all;
}

bool Dialog::setCrossAttentionHiddenStates(const std::vector<float>& states) {
  tevra::logf(loggerAt(kInfo), kInfo, "Dialog::setCrossAttentionHiddenStates");
  bool all = true;
  for (auto& [role, engine] : m_engines) all = engine->setCrossAttentionHiddenStates(states) && all;
  return all;
}

bool Dialog::registerModelAdaptor(std::shared_ptr<ModelIOAdaptor> adaptor) {
  tevra::logf(loggerAt(kInfo), kInfo, "Dialog::registerModelAdaptor");
  bool all = true;
  // Every engine is offered the same adaptor object, and a refusal by one does not undo the
  // registrations made before it.
  for (auto& [role, engine] : m_engines) all = engine->registerModelAdaptor(adaptor) && all;
  return all;
}

void Dialog::updateLutQuantParams() {
  if (m_engines.empty()) return;
  // Uses whichever engine the map yields first, not one looked up by role. The members passed here
  // are the ones setRequantization reads next, so this call has to precede it.
  m_engines.begin()->second->getTensorParam(kEmbeddingInput, m_engineInputQuant.dataType, m_engineInputQuant.scale,
                                            m_engineInputQuant.offset, m_embeddingInputBytes);
  setRequantization(m_embeddingQuant, m_engineInputQuant);
}

// Same steps as updateLutQuantParams, but with the per-layer tensor and its own set of members, so
// the two tables keep independent factors.
void Dialog::updatePerLayerLutQuantParams() {
  if (m_engines.empty()) return;
  m_engines.begin()->second->getTensorParam(kPerLayerEmbeddingInput, m_perLayerEngineInputQuant.dataType,
                                            m_perLayerEngineInputQuant.scale, m_perLayerEngineInputQuant.offset,
                                            m_perLayerEmbeddingInputBytes);
  setRequantization(m_perLayerEmbeddingQuant, m_perLayerEngineInputQuant);
}

}  // namespace dunmar
