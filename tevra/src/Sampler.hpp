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
};

}  // namespace tevra
