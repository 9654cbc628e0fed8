// The sampler object behind TevraSampler_* and its configuration.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tevra {

class Sampler {
 public:
  class SamplerConfig {
   public:
    // A "sampler" object with its "token-penalty" object; the dialog validation reuses it.
    static void validate(const nlohmann::json& sampler);
  };

  // When `input` is an object holding "sampler", writes the engine sampler's configuration
  // into `output`["sampler"]: "type" (default "basic"), "role" "primary", the sampling
  // parameters and the token penalties that the input holds. Otherwise writes nothing.
  static void translateConfig(const nlohmann::json& input, nlohmann::json& output);
};

}  // namespace tevra
