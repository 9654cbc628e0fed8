#include "dunmar/detail/sampler-utils.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

namespace dunmar {

template class IndexedQuantLogits<uint8_t>;
template class IndexedQuantLogits<uint16_t>;
template class IndexedQuantLogits<float>;

TokenPenalty::TokenPenalty(const nlohmann::json& config) {
  if (config.is_object()) {
    if (const auto it = config.find("penalize-last-n"); it != config.end()) {
      window = it->get<int32_t>();
    }
    if (const auto it = config.find("presence-penalty"); it != config.end()) {
      presence = it->get<float>();
    }
    if (const auto it = config.find("frequency-penalty"); it != config.end()) {
      frequency = it->get<float>();
    }
    if (const auto it = config.find("repetition-penalty"); it != config.end()) {
      const float value = it->get<float>();
      if (value < 0.f) {
        throw std::runtime_error("token-penalty: repetition-penalty must not be negative");
      }
      // A factor of 0 would divide every positive logit by zero: it means no penalty.
      repetition = value == 0.f ? 1.f : value;
    }
  }
  reset();
}

void TokenPenalty::updateTokenHistory(int32_t token, int32_t row) {
  if (window <= 0 || row < 0) return;
  const auto r = static_cast<size_t>(row);
  if (history.size() <= r) {
    history.resize(r + 1);
    counts.resize(r + 1);
  }
  auto& queue = history[r];
  auto& rowCounts = counts[r];
  // Also trims a row whose window was lowered since it was filled.
  while (queue.size() >= static_cast<size_t>(window)) {
    const int32_t oldest = queue.front();
    const auto it = rowCounts.find(oldest);
    if (it != rowCounts.end() && --it->second <= 0) rowCounts.erase(it);
    queue.pop_front();
  }
  queue.push_back(token);
  ++rowCounts[token];
}

void TokenPenalty::reset() {
  counts.clear();
  history.clear();
}

void penalizeLogits(Tensor& logits, const TokenPenalty& penalty, int32_t row) {
  switch (logits.type) {
    case Tensor::UFIXED_8:
      penalizeLogits(static_cast<uint8_t*>(logits.data), logits.count, logits.scale, logits.offset,
                     penalty, row);
      break;
    case Tensor::UFIXED_16:
      penalizeLogits(static_cast<uint16_t*>(logits.data), logits.count, logits.scale,
                     logits.offset, penalty, row);
      break;
    case Tensor::FLOAT_32:
      penalizeLogits(static_cast<float*>(logits.data), logits.count, logits.scale, logits.offset,
                     penalty, row);
      break;
    default:
      break;
  }
}

namespace {

// One Gumbel sample -ln(-ln u) from two generator outputs, u strictly inside (0, 1).
inline double gumbelNoise(std::mt19937& rng) {
  const uint32_t a = static_cast<uint32_t>(rng()) >> 5;
  const uint32_t b = static_cast<uint32_t>(rng()) >> 6;
  const double w = std::fma(static_cast<double>(a), 0x1p26, static_cast<double>(b)) * 0x1p-53;
  const double u = std::fma(w, 1.0 - 0x1p-23, 0x1p-126);
  return -std::log(-std::log(u));
}

}  // namespace

size_t sampleUsingGumbelMax(const float* values, size_t count, std::mt19937& rng) {
  size_t best = 0;
  float bestValue = -std::numeric_limits<float>::infinity();
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    const float v = static_cast<float>(static_cast<double>(values[i]) + gumbelNoise(rng));
    if (!any || v > bestValue) {
      best = i;
      bestValue = v;
      any = true;
    }
  }
  return best;
}

void addGumbelNoise(float* values, size_t count, std::mt19937& rng) {
  for (size_t i = 0; i < count; ++i) {
    values[i] = static_cast<float>(static_cast<double>(values[i]) + gumbelNoise(rng));
  }
}

size_t sampleFromProbs(const float* probs, size_t count, std::mt19937& rng) {
  if (count < 2) return 0;
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(probs[i]);
  const uint32_t y1 = static_cast<uint32_t>(rng());
  const uint32_t y2 = static_cast<uint32_t>(rng());
  double u = (static_cast<double>(y1) + static_cast<double>(y2) * 0x1p32) * 0x1p-64;
  if (u >= 1.0) u = std::nextafter(1.0, 0.0);
  double cumulative = 0.0;
  for (size_t i = 0; i + 1 < count; ++i) {
    cumulative += static_cast<double>(probs[i]) / sum;
    if (cumulative >= u) return i;
  }
  return count - 1;
}

size_t topPPartition(ProbPair* pairs, size_t n, int64_t chunkHint, uint64_t minKeep, float p) {
  if (n == 0) return 0;
  const auto moreProbable = [](const ProbPair& x, const ProbPair& y) { return x.p > y.p; };
  size_t a = 0;
  float mass = 0.f;
  size_t end = n;
  size_t d = chunkHint < 1 ? n / 2 : std::min(static_cast<size_t>(chunkHint), n);
  while (d > 0 && a < end) {
    const size_t e = a + d;
    std::nth_element(pairs + a, pairs + e, pairs + end, moreProbable);
    float block = 0.f;
    for (size_t i = a; i < e; ++i) block += pairs[i].p;
    const float t = block + mass;
    if (t < p) {
      a = e;
      mass = t;
      d = (end - e) / 2;
    } else {
      end = e;
      d /= 2;
    }
  }
  size_t kept = a + 1;
  if (kept < minKeep) kept = static_cast<size_t>(std::min<uint64_t>(minKeep, n));
  return std::min(kept, n);
}

float halfToFloat(uint16_t bits) noexcept {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
  uint32_t exponent = (bits >> 10) & 0x1fu;
  uint32_t mantissa = bits & 0x3ffu;
  uint32_t out = 0;
  if (exponent == 0x1fu) {
    out = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    out = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  } else if (mantissa != 0) {
    // Subnormal: normalise the mantissa.
    exponent = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    out = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
  } else {
    out = sign;
  }
  float f = 0.f;
  std::memcpy(&f, &out, sizeof f);
  return f;
}

}  // namespace dunmar
