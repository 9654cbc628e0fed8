// The sampler object behind TevraSampler_* and its configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "Binding.hpp"

namespace dunmar {
class Sampler;
}

namespace tevra {

class Sampler : public LoggerBindings {
 public:
  using Samplers = std::unordered_map<std::string, std::shared_ptr<dunmar::Sampler>>;

  // A dialog's samplers by inner role, under the dialog's sampler name.
  Sampler(std::string name, Samplers samplers);
  const std::string& getName() const noexcept { return m_name; }
  const Samplers& samplers() const noexcept { return m_samplers; }

  // The sampler handle registry.
  static uint64_t add(std::shared_ptr<Sampler> sampler);
  static std::shared_ptr<Sampler> get(uint64_t handle);
  static void remove(uint64_t handle);

  class SamplerConfig {
   public:
    // A "sampler" object with its "token-penalty" object; the dialog validation reuses it.
    static void validate(const nlohmann::json& sampler);
  };

  // When `input` is an object holding "sampler", writes the engine sampler's configuration
  // into `output`["sampler"]: "type" (default "basic"), "role" "primary", the sampling
  // parameters and the token penalties that the input holds. Otherwise writes nothing.
  static void translateConfig(const nlohmann::json& input, nlohmann::json& output);

 private:
  std::string m_name;
  Samplers m_samplers;
};

}  // namespace tevra
