// Test-only hook of the encoder factory: tests register encoder constructors under type names
// the shipped factory does not build, which Encoder::create then builds. Not part of the
// library's interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dunmar {
class Encoder;
class Env;
}  // namespace dunmar

namespace dunmar::detail {

using EncoderConstructor = std::function<std::unique_ptr<Encoder>(
    const std::shared_ptr<Env>& env, const std::string& name, const nlohmann::json& config)>;

// Registers (or, with an empty function, removes) the constructor of a test encoder type.
void registerTestEncoder(const std::string& type, EncoderConstructor make);

}  // namespace dunmar::detail
