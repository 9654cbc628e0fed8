// Rotary tables computed the long way in double precision, for checking the model's tables:
// one angle per (position, column) from the scaling type's own formula, then sine and cosine
// times the attention factor.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dunmar/engines/NspEngineConfig.hpp"

namespace tevra::test::rope {

using dunmar::PositionalEncodingConfig;
using dunmar::RopeScalingType;

// Row-major: position p, column k is at p * width + k, with the attention factor already
// multiplied in.
struct Table {
  std::vector<double> sin, cos;  // rows x width
};

// Radians per position for column k of n. HUNYUAN rescales theta first and then takes the default
// branch; rows matters only to LONGROPE.
inline double frequency(const PositionalEncodingConfig& c, uint32_t rows, uint32_t n, uint32_t k) {
  const auto& s = c.ropeScaling;
  double theta = c.ropeTheta;
  if (s.ropeType == RopeScalingType::HUNYUAN) {
    const double e = s.hunyuan.dimFactor / (s.hunyuan.dimFactor - s.hunyuan.offsetFactor);
    theta = theta * std::pow(s.hunyuan.baseFactor, e);
  }
  const bool concat = c.ropeFreqsType == PositionalEncodingConfig::FREQS_CONCAT;
  // With concatenated frequencies the second half repeats the first: for n = 8, column 5 folds to
  // 1 and e = 0.25, the same as column 1. The n < 2 branch avoids a modulo by zero.
  const double e = concat ? (n < 2 ? 2.0 * k / n : 2.0 * static_cast<double>(k % (n / 2)) / n)
                          : static_cast<double>(k) / n;
  const double base = 1.0 / std::pow(theta, e);
  switch (s.ropeType) {
    case RopeScalingType::LLAMA3: {
      const double L = s.llama3.originalMaxPositionEmbeddings;
      const double wavelength = 6.283185307179586 / base;
      if (wavelength < L / s.llama3.highFreqFactor) return base;
      if (wavelength > L / s.llama3.lowFreqFactor) return base / s.llama3.factor;
      // Runs from 0 at wavelength L / lowFreqFactor to 1 at L / highFreqFactor, so the blend meets
      // both early returns without a jump. With L = 8192, factors 1 and 4 and a wavelength of
      // 4096, smooth is (2 - 1) / 3.
      const double smooth =
          (L / wavelength - s.llama3.lowFreqFactor) / (s.llama3.highFreqFactor - s.llama3.lowFreqFactor);
      return (1.0 - smooth) * base / s.llama3.factor + smooth * base;
    }
    case RopeScalingType::LONGROPE: {
      // The row count picks one factor list for the whole table, early positions included; exactly
      // the original maximum still takes the short list.
      const bool longer = static_cast<int64_t>(rows) > s.longrope.originalMaxPositionEmbeddings;
      return base / (longer ? s.longrope.longFactor : s.longrope.shortFactor).at(k);
    }
    case RopeScalingType::YARNROPE: {
      const uint64_t half = s.yarn.dim / 2;
      if (k >= half) return base;
      const double pi = 3.141592653589793;
      // The fractional column i that makes rot full turns over the original context length, from
      // solving theta^(2i / dim) = length / (2 pi rot).
      const auto corr = [&](double rot) {
        return static_cast<double>(s.yarn.dim) *
               std::log(s.yarn.originalMaxPositionEmbeddings / (rot * 2.0 * pi)) / (2.0 * std::log(theta));
      };
      const double low = std::max(std::floor(corr(s.yarn.betaFast)), 0.0);
      const double high = std::min(std::ceil(corr(s.yarn.betaSlow)), static_cast<double>(s.yarn.dim) - 1.0);
      double ramp = 0.0;
      // When the bounds meet, ramp stays 0 and the division by zero is avoided. Columns up to low
      // give 1 / p the weight extrapolationFactor; from high on the frequency is fully divided by
      // factor.
      if (low < high) ramp = std::clamp((static_cast<double>(k) - low) / (high - low), 0.0, 1.0);
      const double p = std::pow(theta, static_cast<double>(k) / static_cast<double>(half));
      const double m = (1.0 - ramp) * s.yarn.extrapolationFactor;
      return (1.0 - m) * 1.0 / (p * s.yarn.factor) + m * 1.0 / p;
    }
    case RopeScalingType::LINEAR:
      return base / s.linear.factor;
    case RopeScalingType::PROPORTIONAL: {
      // Truncated, so n = 8 with a factor of 0.3 keeps 2 columns. The others get frequency 0,
      // hence sine 0 and cosine 1 at every position.
      const auto kept = static_cast<uint32_t>(static_cast<double>(n) * s.proportional.partialRotaryFactor);
      return (k < kept ? base : 0.0) / s.proportional.factor;
    }
    default:
      return base;
  }
}

inline double attentionFactor(const PositionalEncodingConfig& c) {
  const auto& s = c.ropeScaling;
  if (s.ropeType == RopeScalingType::LONGROPE)
    return std::sqrt(1.0 + std::log(s.longrope.factor) / std::log(double(s.longrope.originalMaxPositionEmbeddings)));
  if (s.ropeType == RopeScalingType::YARNROPE)
    return (s.yarn.factor <= 1.0 ? 1.0 : 0.1 * std::log(s.yarn.factor) + 1.0) * s.yarn.attnFactor;
  return 1.0;
}

// Position ids (time, height, width) of every row for vision records {start, frames, rows,
// columns}, written straight from the description of the grid walk.
inline void visionIds(const std::vector<int32_t>& v, uint32_t rows, uint32_t step, uint32_t merge,
                      std::vector<uint32_t>& T, std::vector<uint32_t>& H, std::vector<uint32_t>& W) {
  T.assign(rows, 0), H.assign(rows, 0), W.assign(rows, 0);
  uint32_t row = 0, next = 0;
  for (size_t r = 0; r + 3 < v.size(); r += 4) {
    const uint32_t start = v[r];
    for (uint32_t base = row; row < start; ++row) T[row] = H[row] = W[row] = next + (row - base);
    // Record {2, 1, 4, 4} with merge 2 fills rows 2 to 5: T is 2 2 2 2, H is 2 2 3 3, W is 2 3 2
    // 3. Text after it resumes at 4, not at its row number 6.
    for (int32_t f = 0; f < v[r + 1]; ++f)
      for (uint32_t y = 0; y < uint32_t(v[r + 2]) / merge; ++y)
        for (uint32_t x = 0; x < uint32_t(v[r + 3]) / merge && row < rows; ++x, ++row) {
          T[row] = start + f * step;
          H[row] = start + y;
          W[row] = start + x;
        }
    // The last row written holds the block's largest ids, so one look is enough. The guard covers
    // a record at row 0 that wrote no rows.
    if (row > 0) next = std::max({T[row - 1], H[row - 1], W[row - 1]}) + 1;
  }
  for (uint32_t base = row; row < rows; ++row) T[row] = H[row] = W[row] = next + (row - base);
}

inline Table table(const PositionalEncodingConfig& c, uint32_t rows, uint32_t n, const std::vector<int32_t>& vision) {
  Table t;
  t.sin.resize(size_t{rows} * n);
  t.cos.resize(size_t{rows} * n);
  const double a = attentionFactor(c);
  const auto type = c.ropeScaling.ropeType;
  const bool mrope = (type == RopeScalingType::QWEN2VL_MROPE || type == RopeScalingType::QWEN3VL_MROPE) &&
                     !vision.empty();
  std::vector<uint32_t> T, H, W;
  if (mrope) visionIds(vision, rows, c.ropeScaling.mrope.timeStep, c.ropeScaling.mrope.spatialMergeSize, T, H, W);
  const auto& sec = c.ropeScaling.mrope.mropeSection;
  for (uint32_t p = 0; p < rows; ++p)
    for (uint32_t k = 0; k < n; ++k) {
      double position = p;
      if (mrope && type == RopeScalingType::QWEN2VL_MROPE) {
        position = k < sec[0] ? T[p] : k < sec[0] + sec[1] ? H[p] : W[p];
      } else if (mrope) {
        // Columns cycle through time, height and width until a section runs out, then stay on
        // time: with sec[1] = 20, column 58 (58 / 3 = 19) takes height but column 61 takes time.
        // Folding gives both concatenated halves the same ids.
        const uint32_t i = c.ropeFreqsType == PositionalEncodingConfig::FREQS_CONCAT ? k % (n / 2) : k;
        position = T[p];
        if (i % 3 == 1 && i / 3 < sec[1]) position = H[p];
        if (i % 3 == 2 && i / 3 < sec[2]) position = W[p];
      }
      const double angle = frequency(c, rows, n, k) * position;
      t.sin[size_t{p} * n + k] = std::sin(angle) * a;
      t.cos[size_t{p} * n + k] = std::cos(angle) * a;
    }
  return t;
}

}  // namespace tevra::test::rope
