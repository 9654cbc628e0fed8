/*
 * Builds paired sine and cosine tables for rotary position embeddings, one row per position and
 * one column per frequency. compute sizes both buffers and picks the quantisation, then
 * fillRopeTables takes the column frequencies from ropeFrequencies, multiplies them by position
 * ids and hands each angle to Store, which converts and writes it. With vision records and a
 * multimodal scaling type, mropePositionIds first gives every row three ids instead of one.
 * copyRopeRows copies finished rows by position, so compute has to run before it. Bad settings
 * surface either as exceptions or as a failed RopeFillResult.
 */
#include "dunmar/nsp/RopeTables.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dunmar/common/Fp16.hpp"
#include "dunmar/qnn/QnnUtils.hpp"

namespace dunmar {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

bool isMrope(RopeScalingType type) {
  return type == RopeScalingType::QWEN2VL_MROPE || type == RopeScalingType::QWEN3VL_MROPE;
}

// Clamps before the cast, because converting an out-of-range double to an integer is undefined.
// For uint8_t, 300.7 gives 255, -3 gives 0 and 41.9 gives 41.
template <class Q>
Q quantise(double value) {
  constexpr double top = static_cast<double>(std::numeric_limits<Q>::max());
  if (!(value > 0.0)) return 0;  // negative and NaN
  if (value >= top) return std::numeric_limits<Q>::max();
  return static_cast<Q>(value);  // truncation toward zero
}

// Stores element `index` of both tables.
struct Store {
  Qnn_DataType_t type;
  double a, scale, offset;
  void* sinTable;
  void* cosTable;
  void operator()(size_t index, double angle) const {
    // Inverts real = (code + offset) * scale after applying the attention factor a. With a = 1,
    // scale 2/65535 and offset -32768, a sine of 0 becomes 32768, and a sine of 1 becomes 65535.5,
    // which quantise caps at 65535.
    const double s = std::sin(angle) * a / scale - offset;
    const double c = std::cos(angle) * a / scale - offset;
    switch (type) {
      case QNN_DATATYPE_FLOAT_32:
        static_cast<float*>(sinTable)[index] = static_cast<float>(s);
        static_cast<float*>(cosTable)[index] = static_cast<float>(c);
        break;
      case QNN_DATATYPE_FLOAT_16:
        static_cast<uint16_t*>(sinTable)[index] = fp32ToFp16(static_cast<float>(s));
        static_cast<uint16_t*>(cosTable)[index] = fp32ToFp16(static_cast<float>(c));
        break;
      case QNN_DATATYPE_UFIXED_POINT_8:
        static_cast<uint8_t*>(sinTable)[index] = quantise<uint8_t>(s);
        static_cast<uint8_t*>(cosTable)[index] = quantise<uint8_t>(c);
        break;
      // Only UFIXED_POINT_16 arrives here, since fillRopeTables turns other types away before
      // building a Store.
      default:
        static_cast<uint16_t*>(sinTable)[index] = quantise<uint16_t>(s);
        static_cast<uint16_t*>(cosTable)[index] = quantise<uint16_t>(c);
        break;
    }
  }
};

}  // namespace

// Solves for the frequency index that completes numRotations turns over maxPositions positions.
// For dim 128, base 10000 and 4096 positions, 32 turns give about 20.95 and 1 turn about 45.03.
double yarnCorrectionDim(double numRotations, double dim, double base, double maxPositions) {
  return dim * std::log(maxPositions / (numRotations * 2.0 * kPi)) / (2.0 * std::log(base));
}

// Rounds the two indices outwards, so 20.95 and 45.03 become 20 and 46. low is only held at 0 or
// above and high at dim - 1 or below, so they can still meet or cross.
std::pair<int32_t, int32_t> yarnCorrectionRange(double dim, double maxPositions, double betaFast, double betaSlow,
                                                double base) {
  const double lowRaw = yarnCorrectionDim(betaFast, dim, base, maxPositions);
  const double highRaw = yarnCorrectionDim(betaSlow, dim, base, maxPositions);
  // The negated test also catches NaN, which the casts to int32_t below could not represent.
  const auto outside = [](double v) { return !(v >= -2147483648.0 && v <= 2147483647.0); };
  if (outside(lowRaw) || outside(highRaw))
    throw std::runtime_error("YaRN correction range calculation resulted in values outside valid integer range");
  const double top = dim >= 1.0 ? dim - 1.0 : 0.0;
  const double low = std::max(std::floor(lowRaw), 0.0);
  const double high = std::min(std::ceil(highRaw), top);
  return {static_cast<int32_t>(low), static_cast<int32_t>(high)};
}

// Rises from 0 at low to 1 at high: with bounds 20 and 46, index 33 gives 13/26 = 0.5. Equal or
// crossed bounds give all zeros, which also avoids a division by zero.
std::vector<double> yarnLinearRampMask(double low, double high, uint64_t count) {
  std::vector<double> out(count, 0.0);
  if (low >= high) return out;
  for (uint64_t i = 0; i < count; ++i)
    out[i] = std::clamp((static_cast<double>(i) - low) / (high - low), 0.0, 1.0);
  return out;
}

double yarnMscale(double factor) { return factor <= 1.0 ? 1.0 : 0.1 * std::log(factor) + 1.0; }

std::vector<double> ropeFrequencies(const PositionalEncodingConfig& config, uint32_t rows, uint32_t width,
                                    double& attentionFactor) {
  const RopeScalingConfig& rs = config.ropeScaling;
  const uint32_t n = width;
  double theta = config.ropeTheta;
  if (rs.ropeType == RopeScalingType::HUNYUAN)
    theta *= std::pow(rs.hunyuan.baseFactor, rs.hunyuan.dimFactor / (rs.hunyuan.dimFactor - rs.hunyuan.offsetFactor));
  std::vector<double> f(n);
  for (uint32_t k = 0; k < n; ++k) {
    double exponent = static_cast<double>(k) / n;
    // The concatenated layout repeats n/2 frequencies in both halves: with n = 8, columns 1 and 5
    // both get exponent 0.25. Widths below 2 skip the modulo, whose divisor would be 0.
    if (config.ropeFreqsType == PositionalEncodingConfig::FREQS_CONCAT)
      exponent = n < 2 ? 2.0 * k / n : 2.0 * static_cast<double>(k % (n / 2)) / n;
    f[k] = 1.0 / std::pow(theta, exponent);
  }
  attentionFactor = 1.0;
  switch (rs.ropeType) {
    case RopeScalingType::LLAMA3: {
      const auto& p = rs.llama3;
      const double L = p.originalMaxPositionEmbeddings;
      // With an original length of 8192 and low and high factors of 1 and 4, wavelengths above
      // 8192 are divided by factor, those below 2048 stay, and those between are blended.
      const double lowWavelen = L / p.lowFreqFactor;
      const double highWavelen = L / p.highFreqFactor;
      for (double& fk : f) {
        const double w = kTwoPi / fk;
        if (w < highWavelen) continue;
        if (w > lowWavelen) {
          fk = fk / p.factor;
        } else {
          // s runs from 0 at lowWavelen to 1 at highWavelen, so the blend joins both neighbouring
          // cases without a jump. In that example a wavelength of 4096 gives s = (2 - 1) / 3.
          const double s = (L / w - p.lowFreqFactor) / (p.highFreqFactor - p.lowFreqFactor);
          fk = (1.0 - s) * fk / p.factor + s * fk;
        }
      }
      break;
    }
    case RopeScalingType::LONGROPE: {
      const auto& p = rs.longrope;
      // The table length picks the list, not the position in use, so one table never mixes the
      // two.
      const auto& list =
          static_cast<int64_t>(rows) > int64_t{p.originalMaxPositionEmbeddings} ? p.longFactor : p.shortFactor;
      if (list.size() != n)
        throw RopeConfigError(fmt::format("long-factor (len={}) and short-factor (len={}) must have length rope-dim={}",
                                          p.longFactor.size(), p.shortFactor.size(), n));
      for (uint32_t k = 0; k < n; ++k) f[k] /= list[k];
      attentionFactor =
          std::sqrt(1.0 + std::log(p.factor) / std::log(static_cast<double>(p.originalMaxPositionEmbeddings)));
      break;
    }
    case RopeScalingType::YARNROPE: {
      const auto& p = rs.yarn;
      const uint64_t D = p.dim;
      if (D == 0 || D % 2 != 0) throw RopeConfigError("YaRN dim must be a positive even number");
      const auto [low, high] =
          yarnCorrectionRange(static_cast<double>(D), p.originalMaxPositionEmbeddings, p.betaFast, p.betaSlow, theta);
      const uint64_t half = D / 2;
      const std::vector<double> ramp = yarnLinearRampMask(low, high, half);
      // Columns past the row stay out of the table.
      for (uint64_t j = 0; j < half && j < n; ++j) {
        const double power = std::pow(theta, static_cast<double>(j) / static_cast<double>(half));
        // mask is the share of the unscaled frequency. With extrapolationFactor 1 and factor 4, a
        // ramp of 0 keeps the frequency, 1 divides it by 4, and 0.5 gives 0.5/4 + 0.5 = 0.625 of
        // it.
        const double mask = (1.0 - ramp[j]) * p.extrapolationFactor;
        f[j] = (1.0 - mask) * 1.0 / (power * p.factor) + mask * 1.0 / power;
      }
      attentionFactor = yarnMscale(p.factor) * p.attnFactor;
      break;
    }
    case RopeScalingType::LINEAR:
      for (double& fk : f) fk /= rs.linear.factor;
      break;
    case RopeScalingType::PROPORTIONAL: {
      // Columns from keep on get frequency 0, so they hold sine 0 and cosine 1 at every position.
      // With n = 64 and a partialRotaryFactor of 0.25, the first 16 columns still rotate.
      const double m = static_cast<double>(n) * rs.proportional.partialRotaryFactor;
      const uint32_t keep = m > 0.0 ? static_cast<uint32_t>(std::min<double>(m, n)) : 0u;
      for (uint32_t k = keep; k < n; ++k) f[k] = 0.0;
      for (double& fk : f) fk /= rs.proportional.factor;
      break;
    }
    default:
      break;
  }
  return f;
}

// Text rows get three equal ids, image rows separate time, height and width ids. For the record
// {2, 1, 4, 4} with merge 2 and 8 rows, rows 0 and 1 get 0 and 1; rows 2 to 5 get time 2, heights
// 2, 2, 3, 3 and widths 2, 3, 2, 3; rows 6 and 7 continue with 4 and 5.
bool mropePositionIds(const std::vector<int32_t>& vision, uint32_t rows, uint32_t timeStep, uint32_t merge,
                      std::vector<uint32_t>& t, std::vector<uint32_t>& h, std::vector<uint32_t>& w) {
  if (vision.size() % 4 != 0) return false;
  // Every record is checked before the outputs are touched, so a false return leaves t, h and w
  // unchanged.
  for (size_t r = 0, cursor = 0; r < vision.size(); r += 4) {
    const int32_t start = vision[r];
    if (start < 0 || vision[r + 1] < 0 || vision[r + 2] < 0 || vision[r + 3] < 0) return false;
    if (static_cast<uint64_t>(start) > rows || static_cast<size_t>(start) < cursor) return false;
    cursor = static_cast<size_t>(start);
  }
  t.assign(rows, 0);
  h.assign(rows, 0);
  w.assign(rows, 0);
  uint64_t o = 0;
  uint64_t d = 0;
  for (size_t r = 0; r < vision.size(); r += 4) {
    const uint32_t start = static_cast<uint32_t>(vision[r]);
    const uint32_t frames = static_cast<uint32_t>(vision[r + 1]);
    const uint32_t gridRows = static_cast<uint32_t>(vision[r + 2]);
    const uint32_t gridCols = static_cast<uint32_t>(vision[r + 3]);
    const uint64_t o0 = o;
    for (; o < start; ++o) t[o] = h[o] = w[o] = static_cast<uint32_t>(d + (o - o0));
    const uint64_t kRows = merge == 0 ? 1 : (gridRows >= merge ? gridRows / merge : 0);
    const uint64_t lCols = merge == 0 ? 1 : (gridCols >= merge ? gridCols / merge : 0);
    for (uint32_t j = 0; j < frames && o < rows; ++j) {
      const uint32_t time = start + j * timeStep;
      for (uint64_t k = 0; k < kRows && o < rows; ++k)
        for (uint64_t l = 0; l < lCols && o < rows; ++l, ++o) {
          t[o] = time;
          h[o] = static_cast<uint32_t>(start + k);
          w[o] = static_cast<uint32_t>(start + l);
        }
    }
    // The last cell of a grid holds its highest ids, so the text after it continues one above:
    // max(2, 3, 3) + 1 = 4 in the example.
    if (o > 0) d = uint64_t{std::max({t[o - 1], h[o - 1], w[o - 1]})} + 1;
  }
  for (uint64_t row = o; row < rows; ++row) t[row] = h[row] = w[row] = static_cast<uint32_t>(d + (row - o));
  return true;
}

RopeFillResult fillRopeTables(const PositionalEncodingConfig& config, uint32_t rows, uint32_t width,
                              Qnn_DataType_t type, double scale, int32_t offset, const std::vector<int32_t>& vision,
                              void* sinTable, void* cosTable) {
  RopeFillResult result;
  if (type != QNN_DATATYPE_FLOAT_32 && type != QNN_DATATYPE_FLOAT_16 && type != QNN_DATATYPE_UFIXED_POINT_8 &&
      type != QNN_DATATYPE_UFIXED_POINT_16) {
    result.ok = false;
    result.error = fmt::format("Unsupported position ids datatype {}", QnnUtils::DataType(type).name());
    return result;
  }
  const bool floating = type == QNN_DATATYPE_FLOAT_32 || type == QNN_DATATYPE_FLOAT_16;
  double a = 1.0;
  const std::vector<double> f = ropeFrequencies(config, rows, width, a);
  const Store store{type, a, floating ? 1.0 : scale, floating ? 0.0 : static_cast<double>(offset), sinTable, cosTable};
  const uint32_t n = width;
  const RopeScalingType kind = config.ropeScaling.ropeType;
  // Without vision records all three ids would equal the row number, so the plain loop gives
  // multimodal types the same table.
  if (!isMrope(kind) || vision.empty()) {
    for (uint32_t p = 0; p < rows; ++p)
      for (uint32_t k = 0; k < n; ++k) store(size_t{p} * n + k, f[k] * p);
    return result;
  }
  const auto& mr = config.ropeScaling.mrope;
  const bool concat = config.ropeFreqsType == PositionalEncodingConfig::FREQS_CONCAT;
  // In the concatenated layout the QWEN3VL_MROPE sections describe one half, which the other
  // repeats: width 128 expects a sum of 64.
  const uint64_t expected = (kind == RopeScalingType::QWEN3VL_MROPE && concat) ? n / 2 : n;
  uint64_t sum = 0;
  for (const uint32_t s : mr.mropeSection) sum += s;
  if (mr.mropeSection.size() < 3 || sum != expected) {
    result.ok = false;
    result.release = true;
    result.error = fmt::format("The sum mrope-section {} is not equal to pos-dim {}", mr.mropeSection, expected);
    return result;
  }
  std::vector<uint32_t> T, H, W;
  if (!mropePositionIds(vision, rows, mr.timeStep, mr.spatialMergeSize, T, H, W)) {
    result.ok = false;
    result.error = fmt::format("Invalid vision parameters {}: expected records of four values with ordered starts "
                               "inside {} positions",
                               vision, rows);
    return result;
  }
  const uint32_t s0 = mr.mropeSection[0], s1 = mr.mropeSection[1], s2 = mr.mropeSection[2];
  for (uint32_t p = 0; p < rows; ++p)
    for (uint32_t k = 0; k < n; ++k) {
      uint32_t id;
      if (kind == RopeScalingType::QWEN2VL_MROPE) {
        id = k < s0 ? T[p] : (k < s0 + s1 ? H[p] : W[p]);
      } else {
        // Columns cycle through time, height and width, and a section that is used up gives its
        // turns to time. With sections 24, 20, 20, column 58 takes height (58 / 3 = 19) and column
        // 61 takes time (61 / 3 = 20).
        const uint32_t i = concat && n >= 2 ? k % (n / 2) : k;
        id = (i % 3 == 1 && i / 3 < s1) ? H[p] : ((i % 3 == 2 && i / 3 < s2) ? W[p] : T[p]);
      }
      store(size_t{p} * n + k, f[k] * id);
    }
  return result;
}

namespace nsp {

void RopeTables::setDataType(Qnn_DataType_t type) noexcept {
  // compute reuses buffers by row count alone, so a change of element size has to drop them here.
  // Types of equal size keep the buffers, whose old values stay until the next compute.
  if (QnnUtils::DataType(type).size() != QnnUtils::DataType(m_dataType).size()) releaseRopeTables();
  m_dataType = type;
}

size_t RopeTables::rowBytes() const noexcept { return size_t{m_width} * QnnUtils::DataType(m_dataType).size(); }

RopeFillResult RopeTables::compute(const PositionalEncodingConfig& config, size_t rows,
                                   const std::vector<int32_t>& vision) {
  const size_t bytes = rows * rowBytes();
  if (bytes == 0) return {};  // nothing to hold: no rows, no columns or no known type
  // Members are set only after both allocations succeed, so a failure leaves the object empty
  // rather than with one table.
  if (!allocated() || m_rows != rows) {
    releaseRopeTables();
    std::unique_ptr<uint8_t[]> sin(new (std::nothrow) uint8_t[bytes]);
    if (!sin) throw RopeConfigError("Failed to allocate rope_sin buffer");
    std::unique_ptr<uint8_t[]> cos(new (std::nothrow) uint8_t[bytes]);
    if (!cos) throw RopeConfigError("Failed to allocate rope_cos buffer");
    m_sin = std::move(sin);
    m_cos = std::move(cos);
    m_rows = rows;
  }
  double scale = 1.0;
  int32_t offset = 0;
  const bool floating = m_dataType == QNN_DATATYPE_FLOAT_16 || m_dataType == QNN_DATATYPE_FLOAT_32;
  if (!floating && m_cosTensor && !m_cosTensor->quantParams.empty()) {
    scale = m_cosTensor->quantParams[0].scale;
    offset = m_cosTensor->quantParams[0].offset;
  }
  return fillRopeTables(config, static_cast<uint32_t>(rows), m_width, m_dataType, scale, offset, vision, m_sin.get(),
                        m_cos.get());
}

void RopeTables::releaseRopeTables() noexcept {
  m_sin.reset();
  m_cos.reset();
  m_rows = 0;
}

// Copies row positions[j] of each table to row firstRow + j of its destination. Rows that do not
// fit in the smaller tensor are dropped silently: with 128-byte rows, a limit of 1024 and firstRow
// 6, only two are copied. An unknown position returns false after earlier rows have been written.
bool RopeTables::copyRopeRows(const int32_t* positions, size_t rows, size_t firstRow, void* sinDst, void* cosDst,
                              int32_t& outside) const noexcept {
  if (!sinDst || !cosDst || !allocated() || !m_sinTensor || !m_cosTensor) return true;
  const size_t row = rowBytes();
  const size_t limit =
      std::min(static_cast<size_t>(m_sinTensor->dims.getSize()), static_cast<size_t>(m_cosTensor->dims.getSize()));
  auto* sinOut = static_cast<uint8_t*>(sinDst);
  auto* cosOut = static_cast<uint8_t*>(cosDst);
  for (size_t j = 0; j < rows && (firstRow + j + 1) * row <= limit; ++j) {
    const int32_t p = positions[j];
    if (p < 0 || static_cast<size_t>(p) >= m_rows) {
      outside = p;
      return false;
    }
    const size_t to = (firstRow + j) * row;
    const size_t from = static_cast<size_t>(p) * row;
    std::memcpy(sinOut + to, m_sin.get() + from, row);
    std::memcpy(cosOut + to, m_cos.get() + from, row);
  }
  return true;
}

}  // namespace nsp

}  // namespace dunmar
