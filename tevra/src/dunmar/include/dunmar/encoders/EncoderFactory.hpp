// Test-only hook of the encoder factory: tests register encoder constructors under type names,
// which Encoder::create then builds in place of the shipped kind of that name. Not part of the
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

using EncoderConstructor =
    std::function<std::unique_ptr<Encoder>(const std::shared_ptr<Env>& env, const nlohmann::json& config)>;

// Registers (or, with an empty function, removes) the constructor of a test encoder type.
void registerTestEncoder(const std::string& type, EncoderConstructor make);

}  // namespace dunmar::detail
