// The environment that the parts of one library object share: the loggers engine-layer
// messages go to, the resource manager, the preloaded model buffers and two base directories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/State.hpp"
#include "support/Logger.hpp"
#include "support/model/ModelBuffer.hpp"
#include "support/model/ModelDecoder.hpp"

namespace tevra {
class ResourceManager;
}

namespace dunmar {

class Env : public State {
  struct Token {};

 public:
  // Model buffers preloaded into memory from model packages, with their decoder.
  struct Cache {
    int32_t tevra_dialog_ex_ver = 0;  // 2 for preloaded packages
    std::string tokenizer_cfg;
    std::vector<tanzo::sorvik::ModelBuffer> buffers;
    std::unique_ptr<tanzo::model::ModelDecoder> decoder;  // points into buffers
    std::string prefix_path;
    std::vector<void*> payloads;  // one context-binary pointer per model index

    Cache() = default;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    // Releases the payload list, prefix_path, the decoder (while the buffers it points into
    // still exist), the buffers and tokenizer_cfg, in that order.
    ~Cache();
  };

  using LoggerSet = std::unordered_set<std::shared_ptr<tevra::log::Logger>>;

  // Throws std::invalid_argument for a null resource manager, and the JSON library's type
  // error 302 when "path"/"models" or "path"/"cache" is not a string.
  static std::shared_ptr<Env> create(std::shared_ptr<tevra::ResourceManager> resourceManager,
                                     const nlohmann::json& config);
  static std::shared_ptr<Env> create(std::shared_ptr<tevra::ResourceManager> resourceManager);

  Env(Token, std::shared_ptr<tevra::ResourceManager> resourceManager);
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // The logger of the engine layer's messages (the first of the set), or null.
  std::shared_ptr<tevra::log::Logger> getLogger() const {
    return m_loggers.empty() ? nullptr : *m_loggers.begin();
  }

  // Follows another environment's name, loggers and paths; the cache and the resource manager
  // stay. Nothing changes when both carry the same name. Always true.
  bool update(const std::shared_ptr<Env>& other);

  // Inserting a logger already in the set changes nothing; null is ignored.
  void addLogger(const std::shared_ptr<tevra::log::Logger>& logger) {
    if (logger) m_loggers.insert(logger);
  }
  const LoggerSet& getLoggers() const noexcept { return m_loggers; }

  const std::string& getName() const noexcept { return m_name; }
  const std::filesystem::path& getModelsPath() const noexcept { return m_modelsPath; }
  const std::filesystem::path& getCachePath() const noexcept { return m_cachePath; }
  const std::shared_ptr<tevra::ResourceManager>& getResourceManager() const noexcept {
    return m_resourceManager;
  }
  const std::shared_ptr<Cache>& getCache() const noexcept { return m_cache; }
  void setCache(std::shared_ptr<Cache> cache) noexcept { m_cache = std::move(cache); }

 private:
  std::shared_ptr<Cache> m_cache;
  std::string m_name;
  std::filesystem::path m_modelsPath;
  std::filesystem::path m_cachePath;
  LoggerSet m_loggers;
  std::shared_ptr<tevra::ResourceManager> m_resourceManager;
};

}  // namespace dunmar
