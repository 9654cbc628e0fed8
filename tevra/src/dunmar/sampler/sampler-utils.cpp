#include "dunmar/sampler/sampler-utils.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <nlohmann/json.hpp>

#include "dunmar/common/Fp16.hpp"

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
  const auto n = static_cast<size_t>(window);
  if (history.size() <= r) {
    history.resize(r + 1);
    counts.resize(r + 1);
  }
  auto& queue = history[r];
  auto& rowCounts = counts[r];
  // A row holds its whole window from its first token on (up to kReservedWindow tokens, past
  // which it grows by doubling): no allocation per token after it.
  constexpr size_t kReservedWindow = 8192;
  queue.reserve(std::min(n, kReservedWindow));
  rowCounts.reserve(std::min(n, kReservedWindow));
  // Also trims a row whose window was lowered since it was filled.
  while (queue.size() >= n) {
    rowCounts.remove(queue.front());
    queue.pop_front();
  }
  queue.push_back(token);
  rowCounts.add(token);
}

void TokenWindow::reserve(size_t n) {
  if (n <= m_ring.size()) return;
  std::vector<int32_t> ring(n);
  for (size_t i = 0; i < m_size; ++i) ring[i] = at(i);
  m_ring.swap(ring);
  m_head = 0;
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

namespace {

// The standard introselect by descending probability, step for step (pivot choice, swaps,
// heap fallback, final insertion sort), with the partition scans done block-wise without
// branches: the same pairs are swapped in the same order, so the result is identical.
struct Selection {
  static bool more(const ProbPair& x, const ProbPair& y) { return x.p > y.p; }

  static void moveMedianToFirst(ProbPair* result, ProbPair* a, ProbPair* b, ProbPair* c) {
    if (more(*a, *b)) {
      if (more(*b, *c)) {
        std::iter_swap(result, b);
      } else if (more(*a, *c)) {
        std::iter_swap(result, c);
      } else {
        std::iter_swap(result, a);
      }
    } else if (more(*a, *c)) {
      std::iter_swap(result, a);
    } else if (more(*b, *c)) {
      std::iter_swap(result, c);
    } else {
      std::iter_swap(result, b);
    }
  }

  // The element-wise partition around *pivot from the scan state (first, last).
  static ProbPair* scalarPartition(ProbPair* first, ProbPair* last, const ProbPair* pivot) {
    while (true) {
      while (more(*first, *pivot)) ++first;
      --last;
      while (more(*pivot, *last)) --last;
      if (!(first < last)) return first;
      std::iter_swap(first, last);
      ++first;
    }
  }

  // The element-wise scan swaps the k-th pair that may not stay left (probability at most
  // the pivot's) with the k-th pair from the right that may not stay right (at least the
  // pivot's) while the first lies left of the second. Blocks taken alternately from both
  // ends of the unscanned middle find those pairs in the same order; the rest, where the
  // scans meet, is left to the element-wise loop from the state it would have reached.
  static ProbPair* unguardedPartition(ProbPair* first, ProbPair* last, const ProbPair* pivot) {
    constexpr ptrdiff_t kBlock = 128;
    const float v = pivot->p;
    uint8_t offL[kBlock];
    uint8_t offR[kBlock];
    ptrdiff_t nL = 0, sL = 0, nR = 0, sR = 0;
    ProbPair* lo = first;  // unscanned middle [lo, hi)
    ProbPair* hi = last;
    ProbPair* baseL = first;
    ProbPair* baseR = last;
    ProbPair* f = first;  // scan state of the element-wise loop after the swaps done so far
    ProbPair* l = last;
    while (true) {
      if (nL == 0) {
        if (hi - lo < kBlock) break;
        baseL = lo;
        sL = 0;
        for (ptrdiff_t k = 0; k < kBlock; ++k) {
          offL[nL] = static_cast<uint8_t>(k);
          nL += !(lo[k].p > v);
        }
        lo += kBlock;
      }
      if (nR == 0) {
        if (hi - lo < kBlock) break;
        baseR = hi;
        sR = 0;
        for (ptrdiff_t k = 0; k < kBlock; ++k) {
          offR[nR] = static_cast<uint8_t>(k);
          nR += !(v > hi[-1 - k].p);
        }
        hi -= kBlock;
      }
      const ptrdiff_t m = std::min(nL, nR);
      for (ptrdiff_t t = 0; t < m; ++t) {
        std::iter_swap(baseL + offL[sL + t], baseR - 1 - offR[sR + t]);
      }
      if (m > 0) {
        f = baseL + offL[sL + m - 1] + 1;
        l = baseR - 1 - offR[sR + m - 1];
      }
      sL += m;
      nL -= m;
      sR += m;
      nR -= m;
    }
    return scalarPartition(f, l, pivot);
  }

  // The heap algorithms of the standard library over `more`.
  static void adjustHeap(ProbPair* first, ptrdiff_t hole, ptrdiff_t len, ProbPair value) {
    detail::adjustHeap(first, hole, len, value, [](const ProbPair& x, const ProbPair& y) { return more(x, y); });
  }

  static void heapSelect(ProbPair* first, ProbPair* middle, ProbPair* last) {
    const ptrdiff_t len = middle - first;
    if (len >= 2) {
      for (ptrdiff_t parent = (len - 2) / 2;; --parent) {
        adjustHeap(first, parent, len, first[parent]);
        if (parent == 0) break;
      }
    }
    for (ProbPair* i = middle; i < last; ++i) {
      if (more(*i, *first)) {
        const ProbPair value = *i;
        *i = *first;
        adjustHeap(first, 0, len, value);
      }
    }
  }

  static void insertionSort(ProbPair* first, ProbPair* last) {
    if (first == last) return;
    for (ProbPair* i = first + 1; i != last; ++i) {
      const ProbPair value = *i;
      if (more(value, *first)) {
        std::move_backward(first, i, i + 1);
        *first = value;
      } else {
        ProbPair* hole = i;
        ProbPair* next = i - 1;
        while (more(value, *next)) {
          *hole = *next;
          hole = next;
          --next;
        }
        *hole = value;
      }
    }
  }

  static void nthElement(ProbPair* first, ProbPair* nth, ProbPair* last) {
    if (first == last || nth == last) return;
    ptrdiff_t depth = 2 * (std::bit_width(static_cast<size_t>(last - first)) - 1);
    while (last - first > 3) {
      if (depth == 0) {
        heapSelect(first, nth + 1, last);
        std::iter_swap(first, nth);
        return;
      }
      --depth;
      ProbPair* mid = first + (last - first) / 2;
      moveMedianToFirst(first, first + 1, mid, last - 1);
      ProbPair* cut = unguardedPartition(first + 1, last, first);
      if (cut <= nth) {
        first = cut;
      } else {
        last = cut;
      }
    }
    insertionSort(first, last);
  }
};

}  // namespace

void selectMostProbable(ProbPair* first, ProbPair* nth, ProbPair* last) {
  Selection::nthElement(first, nth, last);
}

size_t topPPartition(ProbPair* pairs, size_t n, int64_t chunkHint, uint64_t minKeep, float p) {
  if (n == 0) return 0;
  size_t a = 0;
  float mass = 0.f;
  size_t end = n;
  size_t d = chunkHint < 1 ? n / 2 : std::min(static_cast<size_t>(chunkHint), n);
  while (d > 0 && a < end) {
    const size_t e = a + d;
    selectMostProbable(pairs + a, pairs + e, pairs + end);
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

void widenHalfRow(const Tensor& halves, std::vector<float>& storage, Tensor& view) {
  storage.resize(halves.count);
  fp16ToFp32(storage.data(), static_cast<const uint16_t*>(halves.data), halves.count);
  view.data = storage.data();
  view.type = Tensor::FLOAT_32;
  view.scale = halves.scale;
  view.offset = halves.offset;
  view.count = halves.count;
  view.dims = halves.dims;
  view.borrowed = true;
}

Tensor widenHalfRow(const Tensor& halves, std::vector<float>& storage) {
  Tensor view;
  widenHalfRow(halves, storage, view);
  return view;
}

}  // namespace dunmar
