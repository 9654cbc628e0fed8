// The random source of the U-Net's training noise and timesteps: the 64-bit Mersenne Twister
// (MT19937-64, seeded the standard way from a 32-bit seed) with a Box-Muller normal sampler
// that keeps the second value of each pair for the next draw. Not synchronised.
#pragma once

#include <cstdint>
#include <random>

namespace dunmar {

class CPUGenerator {
 public:
  explicit CPUGenerator(uint32_t seed) : m_engine(uint64_t{seed}) {}

  // The next 64-bit output as the nearest double times 2^-64: in [0, 1], 1.0 included.
  double uniform() noexcept { return toUnit(m_engine()); }

  // A standard normal value. A fresh pair draws two outputs per attempt until the first is
  // above 2^-52; r = sqrt(-2 ln u1), theta = 2 pi u2: r cos(theta) is returned and
  // r sin(theta) kept for the next call.
  double normal() noexcept;

 private:
  static double toUnit(uint64_t word) noexcept { return static_cast<double>(word) * 0x1.0p-64; }

  std::mt19937_64 m_engine;
  bool m_hasCached = false;
  double m_cached = 0.0;
};

}  // namespace dunmar
