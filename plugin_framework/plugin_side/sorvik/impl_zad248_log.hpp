// The backend's log line: the maker's logging library, empty tag, source "impl_zad248", the
// line of the call and a literal format prefixed "[SORVIK:Backend:ZAD248] ". Host texts and
// paths go in as "%s" arguments only.
#pragma once

#include "NektrowLog.hpp"

namespace tanzo::sorvik {
inline constexpr int kInfo = 0;
inline constexpr int kWarning = 1;
inline constexpr int kError = 2;
}  // namespace tanzo::sorvik

#define ZAD_LOG(level, format, ...)                                              \
  ::Morvek::Nektrow::clog_log("", level, "impl_zad248", __LINE__,               \
                              "[SORVIK:Backend:ZAD248] " format __VA_OPT__(, ) __VA_ARGS__)
