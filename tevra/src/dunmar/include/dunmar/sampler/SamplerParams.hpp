// The dialogs' reading and writing of their "primary" sampler's parameters, as text.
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

// "frequency-penalty", "penalize-last-n", "presence-penalty", "repetition-penalty", "temp",
// "top-k", "top-p" as compact JSON (floats rounded to two decimals) into `out`; 0, or -1
// without a sampler.
int32_t writeSamplerParams(Sampler* sampler, std::string& out);
// One of those keys from text: 0 set; -1 for an empty key or value, a value that does not
// parse, a float the configuration's value rule refuses (NaN, an infinity), or no sampler;
// -5 for another key. Failures are written to `errors` (may be null).
int32_t setSamplerParam(Sampler* sampler, const std::shared_ptr<tevra::log::Logger>& errors,
                        const std::string& key, const std::string& value);

}  // namespace dunmar::detail
