// Base of the embedding encoders a dialog may hold. No encoder type is built in this build:
// the factory refuses every type.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/State.hpp"

namespace dunmar {

class Env;

class Encoder : public State {
 public:
  using State::State;
  ~Encoder() override = default;

  // Throws std::runtime_error "<type>: encoder not found" for a type this build does not
  // make (every type, for now).
  static std::unique_ptr<Encoder> create(const std::shared_ptr<Env>& env, const std::string& name,
                                         const nlohmann::json& config);
};

}  // namespace dunmar
