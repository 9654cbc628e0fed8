/*
 * Prints the failure lines of the decoder, the header manager and the registry, and holds the
 * index check they share.
 */
#include "support/model/Report.hpp"

#include <cstdarg>
#include <cstdio>

namespace tanzo::model {

void reportLine(const char* text) noexcept {
  // puts() adds a line break of its own, so a text that already ends in one is followed by a blank
  // line.
  std::puts(text);
  std::fflush(stdout);
}

void reportFormat(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

}  // namespace tanzo::model

namespace tanzo::model {

bool checkModelIndex(const char* owner, int count, int index) noexcept {
  // Count 2 accepts 0 and 1; count 0 accepts no index.
  if (index >= 0 && index < count) return true;
  reportFormat("[ERROR] %s check_model_index(): must be model_num(%d) > model_index(%d)\n\n", owner, count, index);
  return false;
}

}  // namespace tanzo::model
