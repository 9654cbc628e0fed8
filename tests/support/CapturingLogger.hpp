// A logger that keeps every line it is handed (level and formatted text), for tests that check
// what the engine layer logs. Not registered as a handle. The logger may outlive this object
// (an environment holds it); the lines stay valid for as long as either exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "support/Logger.hpp"

namespace tevra::test {

class CapturingLogger {
 public:
  struct Line {
    int32_t level;
    std::string text;
    bool operator==(const Line& other) const {
      return level == other.level && text == other.text;
    }
    friend std::ostream& operator<<(std::ostream& out, const Line& line) {
      return out << line.level << " \"" << line.text << "\"";
    }
  };
  struct Store {
    std::mutex mutex;
    std::vector<Line> lines;
    size_t formatted = 0;  // lines the sink has formatted, kept across clear()
  };

  // A logger at the given level (0 admits nothing, 4 everything).
  explicit CapturingLogger(int32_t level = 4);

  const std::shared_ptr<log::Logger>& logger() const noexcept { return m_logger; }
  std::vector<Line> lines() const;
  std::vector<std::string> texts() const;
  // Whether a line equal to `text`, or one starting with `prefix`, was logged.
  bool logged(const std::string& text) const;
  bool loggedPrefix(const std::string& prefix) const;
  // How many lines reached the logger's sink and were formatted there: lines the logger's
  // level refuses are never formatted and never counted.
  size_t formatted() const;
  void clear();

 private:
  std::shared_ptr<Store> m_store;
  std::shared_ptr<log::Logger> m_logger;
};

}  // namespace tevra::test
