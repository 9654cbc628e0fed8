// Base of the diffusion noise schedulers: given clean samples, noise of the same size and one
// training timestep per batch item, a scheduler mixes the two in the proportions its schedule
// assigns to each timestep. Schedulers are shared: the factory keeps one per settings file for
// the life of the process, and a scheduler never changes once constructed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/common/Tensor.hpp"

namespace tevra::log {
struct Logger;
}

namespace dunmar {

class Env;

class DiffusionScheduler {
 public:
  // The scheduler of a settings file, made on the first request for the file's absolute path
  // (the current directory prepended, nothing else resolved) and returned again afterwards,
  // whatever environment is passed then. Safe to call from several threads at once: look-up,
  // construction and insertion hold one lock, so every caller of a path gets one object.
  // Throws std::runtime_error "<path as passed>: file does not exist", the standard library's
  // filesystem error when the file's status cannot be read otherwise, and whatever the
  // scheduler's constructor throws; nothing is kept then.
  static std::shared_ptr<DiffusionScheduler> create(const std::shared_ptr<Env>& env,
                                                    const std::filesystem::path& path);

  explicit DiffusionScheduler(std::shared_ptr<Env> env);
  virtual ~DiffusionScheduler();
  DiffusionScheduler(const DiffusionScheduler&) = delete;
  DiffusionScheduler& operator=(const DiffusionScheduler&) = delete;

  // The noised samples: a new tensor owning its buffer, of the samples' type, scale, offset,
  // count and dimensions. Bad input is never thrown: each refusal is logged at error level and
  // answered with a default (empty) tensor. The base refuses every call. Several threads may
  // call it at once.
  virtual Tensor add_noise(const Tensor& original_samples, const Tensor& noise,
                           const std::vector<int32_t>& timesteps) const;

  // The number of training timesteps of the schedule (1000 unless the kind sets it).
  int32_t num_train_timesteps() const noexcept { return m_numTrainTimesteps; }

 protected:
  // The environment's logger, or null.
  std::shared_ptr<tevra::log::Logger> logger() const;

  int32_t m_numTrainTimesteps = 1000;
  std::string m_name;
  std::shared_ptr<Env> m_env;
};

}  // namespace dunmar
