// Test-only hook of the encoder-decoder model factory: tests register model constructors
// under type names of their own, which EncoderDecoder::create then builds. Not part of the
// library's interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dunmar {
class EncoderDecoder;
class Env;
}  // namespace dunmar

namespace dunmar::detail {

using EncoderDecoderConstructor =
    std::function<std::unique_ptr<EncoderDecoder>(const std::shared_ptr<Env>& env, const nlohmann::json& config)>;

// Registers (or, with an empty function, removes) the constructor of a test model type.
// "unet" cannot be replaced.
void registerTestEncoderDecoder(const std::string& type, EncoderDecoderConstructor make);

}  // namespace dunmar::detail
