/*
 * Formats timing statistics as one line of text, turning the stored microseconds into milliseconds
 * with two decimals.
 */
#include "Kpi.hpp"

#include <fmt/format.h>

namespace dunmar {

std::string Kpi::toString(std::string_view sep) const {
  // Without samples the total is not divided by the count, which avoids a division by zero. A
  // total of 3000 over 2 samples gives 1.50.
  const double avg = count != 0 ? static_cast<double>(total) / static_cast<double>(count) / 1000.0
                                : static_cast<double>(total) / 1000.0;
  return fmt::format("last:{:.2f}{}total:{:.2f}{}min:{:.2f}{}max:{:.2f}{}avg:{:.2f} (msec){}count:{}",
                     static_cast<double>(last) / 1000.0, sep, static_cast<double>(total) / 1000.0,
                     sep, static_cast<double>(min) / 1000.0, sep, static_cast<double>(max) / 1000.0,
                     sep, avg, sep, count);
}

std::string EngineKpis::toString(std::string_view sep) const {
  return fmt::format("load:[{}]{}process:[{}]{}update-kv:[{}]{}unload:[{}]", load.toString(" "),
                     sep, process.toString(" "), sep, updateKv.toString(" "), sep,
                     unload.toString(" "));
}

}  // namespace dunmar
