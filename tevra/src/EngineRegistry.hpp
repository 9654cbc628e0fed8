// The process-wide registry of engines that dialogs share: one engine per engine identity
// (the fields that decide which model is loaded and how), built by the first dialog that asks
// for it and dropped when the last dialog holding it lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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
class Engine;
class ProfileStat;

class Registry {
 public:
  // One shared engine: use count 1 for the registry's own reference plus one per acquisition.
  class RegEngine {
   public:
    RegEngine(std::shared_ptr<Engine> engine, std::string role, std::string keyText);
    const std::shared_ptr<Engine>& getEngine() const noexcept { return m_engine; }
    const std::string& getRole() const noexcept { return m_role; }
    const std::string& getKeyText() const noexcept { return m_keyText; }
    void incrementUseCount() noexcept { m_useCount.fetch_add(1, std::memory_order_acq_rel); }
    void decrementUseCount() noexcept { m_useCount.fetch_sub(1, std::memory_order_acq_rel); }
    int32_t getUseCount() const noexcept { return m_useCount.load(std::memory_order_acquire); }

   private:
    std::shared_ptr<Engine> m_engine;
    std::string m_role;
    std::string m_keyText;
    std::atomic<int32_t> m_useCount{1};
  };

  // One shared-engine entry of a dialog: its inner role, its key and the entry as parsed (its
  // engine is built from this copy, whatever happened to the configuration table meanwhile).
  struct Request {
    std::string role;
    uint64_t key = 0;
    std::shared_ptr<const std::string> keyText;
    std::shared_ptr<const nlohmann::json> entry;
  };
  using Requests = std::vector<Request>;
  using Engines = std::unordered_map<std::string, std::shared_ptr<dunmar::Engine>>;

  // Guards both tables; parsing, acquiring and releasing hold it for their whole run.
  static std::mutex& getMutex();

  // The identity text of an "engine" object: its length-prefixed key fields, so that no two
  // different field lists give one text. `fromContainer` marks entries of a container's use
  // case, whose file names resolve inside that container. A missing member throws
  // std::runtime_error naming it; a wrongly typed one the JSON library's type error.
  static std::string makeEngineKeyText(const nlohmann::json& engine, bool fromContainer = false);
  // The hash of that text.
  static uint64_t makeEngineKey(const nlohmann::json& engine, bool fromContainer = false);

  // One request per entry of `config`["shared-engines"] (an array, or an object's values in key
  // order), recording each entry in the configuration table. A key already held for another
  // identity text throws std::runtime_error.
  static Requests parseSharedEngines(const nlohmann::json& config, bool fromContainer = false);

  // Finds or builds the engine of every request and takes one use of it; all or nothing: when
  // one fails, the uses taken by this call are given back and the failure is rethrown.
  static Engines acquireEngines(const Requests& requests, const std::shared_ptr<ProfileStat>& stat,
                                const std::shared_ptr<log::Logger>& logger, const std::shared_ptr<dunmar::Env>& env);

  // Gives back one use per request; an engine back at 1 leaves both tables.
  static void releaseEngines(const Requests& requests) noexcept;

  // Use count of a key (0 when not registered), and the number of registered engines.
  static int32_t useCount(uint64_t key);
  static size_t size();
  // Whether the configuration table holds the key.
  static bool hasConfig(uint64_t key);
};

}  // namespace tevra
