/*
 * Holds what contexts share: the resource manager, loggers and the model and cache paths. create()
 * takes the paths from an optional "path" object and gives each environment a numbered name, which
 * update() uses to tell whether two environments are the same.
 */
#include "dunmar/common/Env.hpp"

#include <atomic>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace dunmar {

namespace {
std::atomic<uint64_t> g_envCounter{0};
}

// Written out to fix the order of release, with the decoder gone before the model buffers; members
// would otherwise go in reverse order of declaration.
Env::Cache::~Cache() {
  std::vector<void*>().swap(payloads);
  std::string().swap(prefix_path);
  decoder.reset();
  tanzo::sorvik::releaseModelBuffers(buffers);
  std::string().swap(tokenizer_cfg);
}

Env::Env(Token, std::shared_ptr<tevra::ResourceManager> resourceManager)
    : m_resourceManager(std::move(resourceManager)) {}

std::shared_ptr<Env> Env::create(std::shared_ptr<tevra::ResourceManager> resourceManager) {
  return create(std::move(resourceManager), nlohmann::json());
}

std::shared_ptr<Env> Env::create(std::shared_ptr<tevra::ResourceManager> resourceManager,
                                 const nlohmann::json& config) {
  if (!resourceManager) throw std::invalid_argument("Env requires a non-null ResourceManager");
  auto env = std::make_shared<Env>(Token{}, std::move(resourceManager));
  if (config.is_object()) {
    const auto path = config.find("path");
    if (path != config.end() && path->is_object()) {
      if (const auto models = path->find("models"); models != path->end()) {
        env->m_modelsPath = models->get<std::string>();
      }
      if (const auto cache = path->find("cache"); cache != path->end()) {
        env->m_cachePath = cache->get<std::string>();
      }
    }
  }
  // The atomic counter keeps names distinct across threads: env0, env1 and so on.
  env->m_name = "env" + std::to_string(g_envCounter.fetch_add(1));
  return env;
}

bool Env::update(const std::shared_ptr<Env>& other) {
  if (!other || m_name == other->m_name) return true;
  // Taking over the name makes a repeated update from the same environment return early. The
  // resource manager stays this environment's own.
  m_name = other->m_name;
  if (other.get() != this) m_loggers = other->m_loggers;
  m_modelsPath = other->m_modelsPath;
  m_cachePath = other->m_cachePath;
  return true;
}

}  // namespace dunmar
