// Marks the phases of a query on a GPIO line for an outside measuring device: each `set` flips
// the line through a configured command-line tool, `clear` drives it to 0. The tool is started
// directly from its path (no shell, no search of PATH) with the configured command words and
// "<gpio-num>=<value>" as its arguments, and waited for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dunmar {

class GpioMarker {
 public:
  // From a "gpio" object: "tool-path" and "command" (strings, default ""), "gpio-num" (a
  // number or boolean, a fraction cut toward zero and saturated to int32; default -1). A key of
  // another type is the JSON library's type error 302; a value that is not an object leaves
  // every default. The marker is enabled when "tool-path" names an existing entry (a path that
  // cannot be examined throws std::filesystem::filesystem_error); an enabled marker clears the
  // line at once. Otherwise it is disabled and never runs anything.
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

 private:
  // Runs the tool with `lineValue` and waits for it; a tool that fails or cannot be started
  // changes nothing.
  void write(int32_t lineValue) const;

  std::vector<std::string> m_words;  // `command` split at blanks
};

}  // namespace dunmar
