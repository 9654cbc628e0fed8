// The dialog's engines by role: fetching and replacing one, sharing engines with other
// dialogs through the engines' busy flags and this dialog's engine states, and the checks
// that run over every engine.
#include "dunmar/dialog/Dialog.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Log.hpp"
#include "support/Logger.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/common/Env.hpp"

namespace dunmar {

namespace {


// A timing entry that holds exactly one sample.
void recordOnce(Kpi& kpi, uint64_t elapsed) noexcept {
  // Clearing first makes the entry show the latest call instead of an accumulation over calls.
  kpi.reset();
  kpi.add(elapsed);
}

// Claims an engine for this thread: false when another holder has it (acquire on success).
bool claim(Engine& engine) noexcept { return !engine.m_busy.exchange(true, std::memory_order_acquire); }

// The release order pairs with the acquire in claim, so the next holder sees what this one wrote.
// The flag does not record who set it; only the thread whose claim succeeded may call this.
void release(Engine& engine) noexcept { engine.m_busy.store(false, std::memory_order_release); }

}  // namespace

// Looks up an existing role and never adds one. An unknown role is logged and gives null, and
// leaves the timing entry as it was.
std::shared_ptr<Engine> Dialog::getEngine(const std::string& role) {
  const uint64_t start = m_clock();
  const auto it = m_engines.find(role);
  if (it == m_engines.end()) {
    tevra::logf(loggerAt(kError), kError, "Dialog::getEngine: specified {} engine type is invalid.", role);
    return nullptr;
  }
  recordOnce(m_kpis.getEngine, m_clock() - start);
  return it->second;
}

// Replaces the engine of a role the dialog already has. Each check comes before the first change,
// so a refused call leaves the dialog and both engines as they were.
bool Dialog::bindEngine(const std::string& role, std::shared_ptr<Engine> engine) {
  const uint64_t start = m_clock();
  if (!engine) {
    tevra::logf(loggerAt(kError), kError, "Dialog::bindEngine: cannot bind a null engine");
    return false;
  }
  // Also refuses to bind an engine again to the role it already fills, since its flag is still
  // set.
  if (engine->m_bound.load(std::memory_order_acquire)) {
    tevra::logf(loggerAt(kError), kError, "Dialog::bindEngine: failed to bind already bounded engine");
    return false;
  }
  const auto it = m_engines.find(role);
  if (it == m_engines.end()) {
    tevra::logf(loggerAt(kError), kError, "Dialog::bindEngine: specified {} engine type is invalid for binding.",
                role);
    return false;
  }
  // Frees the outgoing engine for binding elsewhere. The slot may exist with no engine in it,
  // hence the null test.
  if (it->second) it->second->m_bound.store(false, std::memory_order_release);
  // Has to precede the move, after which the local pointer is empty.
  engine->m_bound.store(true, std::memory_order_release);
  it->second = std::move(engine);
  recordOnce(m_kpis.bindEngine, m_clock() - start);
  return true;
}

// Holds the engine's busy flag just while the states are exchanged and gives it back on success,
// failure and exception alike. A null or busy engine is refused before the dialog changes.
bool Dialog::shareEngine(const std::string& role, const std::shared_ptr<Engine>& engine) {
  const uint64_t start = m_clock();
  if (!engine || !claim(*engine)) return false;
  // The role goes into m_sharedEngines and m_engineStates together; updateEngineStates relies on
  // both maps having the same roles.
  m_sharedEngines[role] = engine;
  m_engines[role] = engine;
  const auto lora = m_loraConfigs.find(role);
  m_engineStates[role] =
      std::make_shared<EngineState>(m_env, lora != m_loraConfigs.end() ? lora->second : nullptr);
  bool updated = false;
  try {
    updated = updateEngineStates();
  } catch (...) {
    // Without this the engine would stay marked busy, and later claims by any dialog would fail.
    release(*engine);
    throw;
  }
  if (!updated) {
    tevra::logf(loggerAt(kError), kError, "Error: Failed to share the engine.");
    release(*engine);
    return false;
  }
  recordOnce(m_kpis.bindEngine, m_clock() - start);
  release(*engine);
  return true;
}

void Dialog::bindSharedEngines(const EngineMap& engines) {
  for (const auto& [role, engine] : engines) {
    // The order of the test matters: shareEngine returns false for a null engine, so the flag is
    // not read through a null pointer. A flag set after shareEngine released it means that another
    // holder has claimed the engine meanwhile.
    if (!shareEngine(role, engine) || engine->m_busy.load(std::memory_order_acquire)) {
      throw std::runtime_error("Error: Failed to bind engine.");
    }
  }
}

bool Dialog::updateEngineStates() {
  const uint64_t start = m_clock();
  // Differing sizes would mean a state without its engine or the reverse, and the look-ups by role
  // below depend on the pairing.
  if (m_sharedEngines.size() != m_engineStates.size()) {
    throw std::runtime_error(fmt::format(
        "Error: expected same number of engine States as engine, but found {}engine states, for {}engines",
        m_engineStates.size(), m_sharedEngines.size()));
  }
  // First pass pushes the states into their engines; the second reads the resulting states back.
  // Keeping them apart means that no state is refreshed before each engine has accepted its own.
  for (const auto& [role, state] : m_engineStates) {
    if (!m_sharedEngines.at(role)->applyEngineState(state)) {
      tevra::logf(loggerAt(kError), kError, "Error: Failed to update engine states");
      return false;
    }
  }
  for (const auto& [role, state] : m_engineStates) {
    if (!state->update(m_sharedEngines.at(role)->getEngineState())) {
      tevra::logf(loggerAt(kError), kError, "Error: Failed to update engine states");
      return false;
    }
  }
  completeInit();

  if (!m_engines.empty()) {
    const auto primary = m_engines.find("primary");
    const bool cpuOrGpu = primary != m_engines.end() &&
                          (primary->second->getType() == "qnn-cpu" || primary->second->getType() == "qnn-gpu");
    if (!cpuOrGpu) {
      // Runs after the states are settled and completeInit has returned. Dialogs whose primary
      // engine is of CPU or GPU type skip this and the prefix reset.
      if (m_encoder) updateLutQuantParams();
      if (m_perLayerEncoder) updatePerLayerLutQuantParams();
      if (primary != m_engines.end()) {
        // A shared engine starts every query without another dialog's KV prefix reuse.
        nlohmann::json settings = primary->second->get();
        if (settings.is_object()) {
          // Resets the key only if the engine reports it, so no unknown setting is introduced. The
          // change is made on a local copy and takes effect through set below.
          if (const auto skip = settings.find("kv-prefix-skip"); skip != settings.end()) *skip = 0;
          if (const auto offset = settings.find("kv-prefix-offset"); offset != settings.end()) *offset = 0;
        }
        primary->second->set(settings);
      }
    }
  }
  recordOnce(m_kpis.applyEngineState, m_clock() - start);
  return true;
}

// More than a query: on true, this thread has claimed the shared engines, and they stay busy until
// releaseEngines is called. On false it holds none of them.
bool Dialog::areEnginesFree() {
  for (auto it = m_sharedEngines.begin(); it != m_sharedEngines.end(); ++it) {
    if (claim(*it->second)) continue;
    // Undoes only the claims made so far. If the third of three engines is busy, the first two are
    // released; the third is left alone, because its flag belongs to another holder.
    for (auto taken = m_sharedEngines.begin(); taken != it; ++taken) release(*taken->second);
    tevra::logf(loggerAt(kWarn), kWarn, "All engines are not free.");
    return false;
  }
  return true;
}

// Clears the flags without checking ownership, so it belongs after an areEnginesFree that returned
// true.
void Dialog::releaseEngines() noexcept {
  for (auto& [role, engine] : m_sharedEngines) release(*engine);
}

// Brings the engines to the dialog's count of past tokens. It stops at the first failure, with the
// engines before it already updated.
bool Dialog::syncEnginesKV() {
  for (auto& [role, engine] : m_engines) {
    if (!engine->updateKV(m_counters.nPast)) return false;
  }
  return true;
}

void Dialog::validateLongContext() {
  if (supportsLongContext()) return;
  for (auto& [role, engine] : m_engines) {
    if (engine->isLongContextEnabled()) throw std::runtime_error("Cannot enable Long Context on this dialog.");
  }
}

}  // namespace dunmar
