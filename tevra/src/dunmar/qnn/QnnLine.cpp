/*
 * Formats one printf-style message, wraps it in a level prefix and double quotes, and writes it to
 * stderr as a single line.
 */
#include "dunmar/qnn/QnnLine.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace dunmar::qnn {

void printLine(LineLevel level, const char* format, ...) {
  const char* prefix = level == LineLevel::Error  ? "[ERROR] "
                       : level == LineLevel::Warn ? "[WARN]  "
                                                  : "[INFO]  ";
  char small[512];
  std::string line = prefix;
  line += '"';
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf uses up args, so a second pass needs its own copy. A text of 511 bytes
  // still fits in small beside its terminator; from 512 on, the copy is used.
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    line.append(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, copy);
    line.append(big.data(), static_cast<size_t>(n));
  }
  va_end(copy);
  line += "\"\n";
  // C stdio stays in order with lines written through it elsewhere.
  std::fflush(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace dunmar::qnn
