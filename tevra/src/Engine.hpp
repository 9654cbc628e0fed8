// The standalone engine object behind TevraEngine_* and its configuration.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tevra {

class Engine {
 public:
  class EngineConfig {
   public:
    // The standalone engine's "context" object: the dialog-side rules without "img-token"
    // and "grammar".
    static void validateContext(const nlohmann::json& context);
  };
};

}  // namespace tevra
