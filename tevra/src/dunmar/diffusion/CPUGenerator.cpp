/*
 * Draws standard normal values with the Box-Muller transform, which turns two uniform draws into a
 * pair: one is returned, the other cached for the next call.
 */
#include "dunmar/diffusion/CPUGenerator.hpp"

#include <cmath>
#include <limits>

namespace dunmar {

double CPUGenerator::normal() noexcept {
  if (m_hasCached) {
    m_hasCached = false;
    return m_cached;
  }
  double u1 = 0.0;
  uint64_t w2 = 0;
  // Keeps log(u1) finite; a rejected u1 discards its w2 too.
  do {
    u1 = toUnit(m_engine());
    w2 = m_engine();
  } while (u1 <= std::numeric_limits<double>::epsilon());
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double theta = toUnit(w2) * 6.283185307179586;
  m_cached = r * std::sin(theta);
  m_hasCached = true;
  return r * std::cos(theta);
}

}  // namespace dunmar
