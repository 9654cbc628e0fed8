// Diagnostics of the QNN wrapper and its buffers: one line on standard error per message,
// printed whether or not a logger is bound.
#pragma once

namespace dunmar::qnn {

enum class LineLevel { Error, Warn, Info };

// Writes the prefix ("[ERROR] ", "[WARN]  " or "[INFO]  "), the printf-formatted message
// between double quotes and a newline, as one write. Outside text (names, paths, exception
// texts) goes in as a "%s" argument, never as the format.
void printLine(LineLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace dunmar::qnn

#define QNN_ERROR(...) ::dunmar::qnn::printLine(::dunmar::qnn::LineLevel::Error, __VA_ARGS__)
#define QNN_WARN(...) ::dunmar::qnn::printLine(::dunmar::qnn::LineLevel::Warn, __VA_ARGS__)
#define QNN_INFO(...) ::dunmar::qnn::printLine(::dunmar::qnn::LineLevel::Info, __VA_ARGS__)
