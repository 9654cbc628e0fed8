/*
 * Keeps a value that set() flips between 0 and 1 and clear() resets to 0, both idle while enabled
 * is 0.
 */
#include "dunmar/GpioMarker.hpp"

#include <nlohmann/json.hpp>

namespace dunmar {

std::unique_ptr<GpioMarker> GpioMarker::create(const nlohmann::json& /*config*/) {
  return std::make_unique<GpioMarker>();
}

void GpioMarker::set() {
  if (enabled == 0) return;
  value = value == 0 ? 1 : 0;
}

void GpioMarker::clear() {
  if (enabled == 0) return;
  value = 0;
}

}  // namespace dunmar
