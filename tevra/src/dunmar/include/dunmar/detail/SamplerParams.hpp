// The primary sampler's parameters as the dialogs read and write them by key: the seven keys
// in sorted order, floats rounded to two decimals.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tevra::log {
struct Logger;
}

namespace dunmar {
class Sampler;
}

namespace dunmar::detail {

// Compact JSON text of "frequency-penalty", "penalize-last-n", "presence-penalty",
// "repetition-penalty", "temp", "top-k" and "top-p" into `out`.
void writeSamplerParams(Sampler& sampler, std::string& out);
// One parameter from its text: 0 set; -1 for an empty key or value, a value that does not
// parse or is out of range (nothing set) or no sampler; -5 for an unknown key. Each refusal
// is logged at ERROR through `logger` when it is given.
int32_t applySamplerParam(Sampler* sampler, const std::string& key, const std::string& value,
                          const std::shared_ptr<tevra::log::Logger>& logger);

}  // namespace dunmar::detail
