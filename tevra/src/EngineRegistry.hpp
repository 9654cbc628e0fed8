// The process-wide registry of engines that dialogs share: one engine per distinct engine
// configuration, created by the first dialog that asks for it and dropped when the last
// dialog using it lets go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dunmar {
class Engine;
class Env;
}  // namespace dunmar

namespace tevra {

namespace log {
struct Logger;
}
class ProfileStat;

class Registry {
 public:
  using Keys = std::vector<std::pair<std::string, uint64_t>>;
  using Engines = std::unordered_map<std::string, std::shared_ptr<dunmar::Engine>>;

  // The key of an engine configuration: equal configurations share one engine.
  static uint64_t makeEngineKey(const nlohmann::json& engine);

  // One (inner role, key) pair per entry of `shared`["shared-engines"] (standalone-engine
  // documents), in order.
  static Keys parseSharedEngines(const nlohmann::json& shared);

  // Finds or creates the engine of every pair (pair i from document i of `shared`) and
  // raises its use count; all or nothing:
  // when one cannot be created, the counts raised by this call are lowered again and the
  // failure is rethrown.
  static Engines acquireEngines(const Keys& keys, const nlohmann::json& shared,
                                const std::shared_ptr<ProfileStat>& stat,
                                const std::shared_ptr<log::Logger>& logger,
                                const std::shared_ptr<dunmar::Env>& env);

  // Lowers the use count of every pair; engines at 0 leave the registry.
  static void releaseEngines(const Keys& keys) noexcept;

  // Use count of a key (0 when not registered), and the number of registered engines.
  static uint32_t useCount(uint64_t key);
  static size_t size();
};

}  // namespace tevra
