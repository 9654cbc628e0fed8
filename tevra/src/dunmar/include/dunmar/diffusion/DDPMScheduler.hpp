// The noise scheduler of denoising diffusion probabilistic models, built from a JSON settings
// file: {"num_train_timesteps": N, "beta_start", "beta_end", "beta_schedule": "linear" or
// "scaled_linear", "_class_name": "DDPMScheduler"}. All schedule and noise arithmetic is
// IEEE binary32 with round to nearest even; nothing is computed in double precision.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/diffusion/DiffusionScheduler.hpp"

namespace dunmar {

class DDPMScheduler final : public DiffusionScheduler {
 public:
  // Reads the settings file at `path`. Throws std::runtime_error "Failed to open config file:
  // <path>", the JSON library's parse error, its type error 305 for a document that is neither
  // an object nor null, its type error 302 for a missing or non-numeric "num_train_timesteps",
  // a non-numeric "beta_start" or "beta_end" or a non-string "beta_schedule", and
  // std::length_error for a negative "num_train_timesteps" or one above 2^20 (a schedule of
  // that many timesteps is refused before it is allocated). A class name other than
  // "DDPMScheduler" is a warning only; an unknown schedule is an error line only and leaves
  // the schedule empty (every add_noise then fails).
  DDPMScheduler(std::shared_ptr<Env> env, const std::string& path);
  ~DDPMScheduler() override;

  // Refusals, in this order (level 1): sizes differ, types differ, a type other than float16
  // or float32, the dimensions' product differs from the count (an empty shape holds one
  // element), the timestep count differs from the batch (the first dimension), a timestep
  // outside [0, schedule size); the last three and an empty result add "Failed to add noise".
  // Element i of batch item b: fma(sqrt(a), x_i, round(sqrt(1 - a) * noise_i)), a the
  // cumulative alpha of the item's timestep; float16 data is widened exactly and the result
  // narrowed to nearest even.
  Tensor add_noise(const Tensor& original_samples, const Tensor& noise,
                   const std::vector<int32_t>& timesteps) const override;

  // cumulative_alphas()[t]: the product over s = 0..t of (1 - beta_s), one per timestep.
  const std::vector<float>& cumulative_alphas() const noexcept { return m_cumulativeAlphas; }

 private:
  std::vector<float> m_cumulativeAlphas;
};

}  // namespace dunmar
