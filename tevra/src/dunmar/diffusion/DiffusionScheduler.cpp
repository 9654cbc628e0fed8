#include "dunmar/diffusion/DiffusionScheduler.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/diffusion/DDPMScheduler.hpp"

namespace dunmar {

namespace {

// Every scheduler made in the process, by the absolute path of its settings file. Entries are
// only added; the map and its schedulers go at process exit.
struct SchedulerCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DiffusionScheduler>> byPath;
};

SchedulerCache& schedulerCache() {
  static SchedulerCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<DiffusionScheduler> DiffusionScheduler::create(const std::shared_ptr<Env>& env,
                                                               const std::filesystem::path& path) {
  if (!std::filesystem::exists(std::filesystem::status(path))) {
    throw std::runtime_error(path.string() + ": file does not exist");
  }
  std::string key = std::filesystem::absolute(path).string();
  SchedulerCache& cache = schedulerCache();
  // Held over construction too: the file is read once, and concurrent first requests of one
  // path all receive the scheduler that was stored.
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto found = cache.byPath.find(key);
  if (found != cache.byPath.end()) return found->second;
  auto scheduler = std::make_shared<DDPMScheduler>(env, key);
  cache.byPath.emplace(std::move(key), scheduler);
  return scheduler;
}

DiffusionScheduler::DiffusionScheduler(std::shared_ptr<Env> env) : m_env(std::move(env)) {}

DiffusionScheduler::~DiffusionScheduler() = default;

Tensor DiffusionScheduler::add_noise(const Tensor& /*original_samples*/, const Tensor& /*noise*/,
                                     const std::vector<int32_t>& /*timesteps*/) const {
  tevra::logf(logger(), kError, "{}-DiffusionScheduler does not support add_noise", m_name);
  return Tensor();
}

std::shared_ptr<tevra::log::Logger> DiffusionScheduler::logger() const {
  return m_env ? m_env->getLogger() : nullptr;
}

}  // namespace dunmar
