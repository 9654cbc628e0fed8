// Marks the phases of a query on a GPIO line for an outside measuring device. This build
// drives no line: every marker is disabled and its operations do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dunmar {

class GpioMarker {
 public:
  // The configuration ("gpio" of a dialog, null when absent) is kept as given; nothing is
  // run from it.
  static std::unique_ptr<GpioMarker> create(const nlohmann::json& config);

  GpioMarker() = default;
  virtual ~GpioMarker() = default;
  GpioMarker(const GpioMarker&) = delete;
  GpioMarker& operator=(const GpioMarker&) = delete;

  // Flips the line when enabled.
  virtual void set();
  // Drives the line to 0 when enabled.
  virtual void clear();

  bool isEnabled() const noexcept { return enabled != 0; }

  std::string toolPath;
  std::string command;
  int32_t gpioNum = -1;
  int32_t value = 0;
  int32_t enabled = 0;
};

}  // namespace dunmar
