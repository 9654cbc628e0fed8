/*
 * Drives a marker line by running an external tool once per write. The create function reads the
 * config and, when the tool path exists, enables the marker and puts the line at 0. After that set
 * and clear go through write, which starts the tool and waits for it to end; while disabled, both
 * do nothing.
 */
#include "dunmar/common/GpioMarker.hpp"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"

extern char** environ;

namespace dunmar {

namespace {

// Runs of blanks yield no empty words. Quotes get no special treatment, so a single argument
// cannot contain a space.
std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::unique_ptr<GpioMarker> GpioMarker::create(const nlohmann::json& config) {
  auto marker = std::make_unique<GpioMarker>();
  marker->toolPath = optionalConfig<std::string>(config, "tool-path", "");
  marker->command = optionalConfig<std::string>(config, "command", "");
  marker->gpioNum = optionalConfig<int32_t>(config, "gpio-num", -1);
  marker->m_words = splitAtBlanks(marker->command);
  if (!marker->toolPath.empty() && std::filesystem::exists(std::filesystem::path(marker->toolPath))) {
    marker->enabled = 1;
    marker->clear();
  }
  return marker;
}

void GpioMarker::set() {
  if (enabled == 0) return;
  // Successive calls alternate: the first one after clear writes 1, the next writes 0.
  value = value == 0 ? 1 : 0;
  write(value);
}

void GpioMarker::clear() {
  if (enabled == 0) return;
  write(0);
  value = 0;
}

void GpioMarker::write(int32_t lineValue) const {
  const std::string line = std::to_string(gpioNum) + "=" + std::to_string(lineValue);
  std::vector<char*> argv;
  // The three extra slots hold the tool path, the line argument (17=1 for gpioNum 17 set high) and
  // the closing null.
  argv.reserve(m_words.size() + 3);
  argv.push_back(const_cast<char*>(toolPath.c_str()));
  for (const std::string& word : m_words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(line.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn takes the path as given: no shell and no search of PATH.
  if (posix_spawn(&pid, toolPath.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace dunmar
