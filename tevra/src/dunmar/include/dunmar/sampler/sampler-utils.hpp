// Logit kernels of the sampler: the candidate list of one logits row (stored codes or floats,
// token ids, probabilities) with penalties, softmax, log-softmax, top-k and top-p, the penalty
// history they read, and the draws from a candidate list.
//
// The kernels work on the stored values in place and dequantise on the fly: no dequantised
// copy of a row is ever made.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/Tensor.hpp"
#include "dunmar/sampler/KernelWorkspace.hpp"
#include "dunmar/sampler/RowScan.hpp"
#include "support/Trace.hpp"

namespace dunmar::detail {
[[noreturn]] inline void samplerAssertFailed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "DUNMAR_ASSERT: %s:%d: %s\n", file, line, condition);
  throw std::runtime_error(condition);
}
}  // namespace dunmar::detail

#ifndef DUNMAR_ASSERT
// Precondition check of the engine headers: one line on standard error, then a runtime error
// whose message is the condition text.
#define DUNMAR_ASSERT(cond) \
  ((cond) ? static_cast<void>(0) : ::dunmar::detail::samplerAssertFailed(__FILE__, __LINE__, #cond))
#endif

namespace dunmar {

// The recently accepted tokens of one row, oldest first, in a ring that grows only when the
// window outgrows it: once reserved to the window, recording a token never allocates.
class TokenWindow {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = int32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const int32_t*;
    using reference = const int32_t&;
    const_iterator() = default;
    const_iterator(const TokenWindow* w, size_t i) : m_w(w), m_i(i) {}
    reference operator*() const { return m_w->at(m_i); }
    const_iterator& operator++() {
      ++m_i;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++m_i;
      return old;
    }
    bool operator==(const const_iterator& o) const { return m_i == o.m_i; }
    bool operator!=(const const_iterator& o) const { return m_i != o.m_i; }

   private:
    const TokenWindow* m_w = nullptr;
    size_t m_i = 0;
  };

  size_t size() const noexcept { return m_size; }
  bool empty() const noexcept { return m_size == 0; }
  int32_t front() const noexcept { return m_ring[m_head]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, m_size}; }
  // Room for `n` tokens, the order kept.
  void reserve(size_t n);
  void push_back(int32_t token) {
    if (m_size == m_ring.size()) reserve(std::max<size_t>(2 * m_size, 1));
    m_ring[wrap(m_head + m_size)] = token;
    ++m_size;
  }
  void pop_front() noexcept {
    m_head = wrap(m_head + 1);
    --m_size;
  }

 private:
  const int32_t& at(size_t i) const noexcept { return m_ring[wrap(m_head + i)]; }
  size_t wrap(size_t i) const noexcept { return i >= m_ring.size() ? i - m_ring.size() : i; }
  std::vector<int32_t> m_ring;
  size_t m_head = 0;
  size_t m_size = 0;
};

// The counts of the distinct tokens of one window, as (token, count) pairs in no particular
// order, in a list reserved to the window (a window of n tokens holds at most n of them).
class TokenCounts {
 public:
  using value_type = std::pair<int32_t, int32_t>;
  using const_iterator = std::vector<value_type>::const_iterator;
  const_iterator begin() const noexcept { return m_entries.begin(); }
  const_iterator end() const noexcept { return m_entries.end(); }
  size_t size() const noexcept { return m_entries.size(); }
  bool empty() const noexcept { return m_entries.empty(); }
  void reserve(size_t n) { m_entries.reserve(n); }
  void add(int32_t token) {
    for (value_type& e : m_entries)
      if (e.first == token) {
        ++e.second;
        return;
      }
    m_entries.emplace_back(token, 1);
  }
  // One count less for `token`, the pair dropped at zero.
  void remove(int32_t token) noexcept {
    for (value_type& e : m_entries)
      if (e.first == token) {
        if (--e.second <= 0) {
          e = m_entries.back();
          m_entries.pop_back();
        }
        return;
      }
  }

 private:
  std::vector<value_type> m_entries;
};

// Penalty settings of a sampler and, per batch row, the window of recently accepted tokens
// with their counts.
struct TokenPenalty {
  int32_t window = 0;  // "penalize-last-n"; 0 (or negative) records nothing
  std::vector<TokenCounts> counts;
  std::vector<TokenWindow> history;
  float presence = 0.f;    // "presence-penalty"
  float frequency = 0.f;   // "frequency-penalty"
  float repetition = 1.f;  // "repetition-penalty"; absent or 0 means 1 (no effect)

  TokenPenalty() = default;
  // Reads the settings of a "token-penalty" object (any other value gives the defaults).
  // Throws the JSON library's type error for a value that is no number, and
  // std::runtime_error for a negative repetition factor.
  explicit TokenPenalty(const nlohmann::json& config);

  // Records one accepted token in the window of `row`, creating rows up to it.
  void updateTokenHistory(int32_t token, int32_t row);
  // Drops every row of history and counts; the settings stay.
  void reset();

  // The repetition factor as applied: 0 stands for 1.
  float effectiveRepetition() const noexcept { return repetition == 0.f ? 1.f : repetition; }
};

// Applies the penalties of history row `row` to a row of stored values in place. Tokens
// outside the row and rows outside the history are skipped.
template <class T>
void penalizeLogits(T* data, uint64_t count, double scale, int32_t offset,
                    const TokenPenalty& penalty, int32_t row) {
  static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                std::is_same_v<T, float>);
  if (penalty.counts.empty() || row < 0 || static_cast<size_t>(row) >= penalty.counts.size()) {
    return;
  }
  const float repetition = penalty.effectiveRepetition();
  const float fOffset = static_cast<float>(offset);
  for (const auto& [tokenIdx, tokenFreq] : penalty.counts[static_cast<size_t>(row)]) {
    DUNMAR_ASSERT(tokenIdx >= 0);
    DUNMAR_ASSERT(tokenFreq > 0);
    if (static_cast<uint64_t>(tokenIdx) >= count) continue;
    T& stored = data[tokenIdx];
    float x = static_cast<float>(static_cast<double>(static_cast<float>(stored) + fOffset) * scale);
    x = x <= 0.f ? x * repetition : x / repetition;
    x = x - std::fma(static_cast<float>(tokenFreq), penalty.frequency, penalty.presence);
    const double q = static_cast<double>(x) / scale - static_cast<double>(offset);
    if constexpr (std::is_same_v<T, float>) {
      stored = static_cast<float>(q);
    } else {
      // Truncation toward zero, saturated to the codes of the element type (NaN gives 0).
      constexpr double top = static_cast<double>(std::numeric_limits<T>::max());
      stored = q > 0.0 ? (q >= top ? std::numeric_limits<T>::max() : static_cast<T>(q)) : T{0};
    }
  }
}

// The tensor form, for a logits row of element type 1, 2 or 6 (others are left alone).
void penalizeLogits(Tensor& logits, const TokenPenalty& penalty, int32_t row);

// Position of the largest value after adding Gumbel noise from two generator outputs per
// value; the first one on ties; 0 for an empty input.
size_t sampleUsingGumbelMax(const float* values, size_t count, std::mt19937& rng);

// Perturbs every value with its own Gumbel noise (two generator outputs per value).
void addGumbelNoise(float* values, size_t count, std::mt19937& rng);

// Position drawn from `count` probabilities (normalised here) with two generator outputs;
// with fewer than two values, 0 and no draw.
size_t sampleFromProbs(const float* probs, size_t count, std::mt19937& rng);

// nth-element selection of the pairs by descending probability: the standard introselect,
// leaving the pairs in exactly the order std::nth_element leaves them.
void selectMostProbable(ProbPair* first, ProbPair* nth, ProbPair* last);

// Reorders the pairs so that the front holds the smallest set of most probable pairs whose
// mass reaches p, and returns its size (at least minKeep, at most n). Block-wise selection:
// a first block of half the pairs (chunkHint < 1) or of chunkHint pairs, halving towards the
// cut.
size_t topPPartition(ProbPair* pairs, size_t n, int64_t chunkHint, uint64_t minKeep, float p);

namespace detail {

// The standard library's heap sift-down and sift-up of `value` from `hole` over `more`.
template <class V, class More>
void adjustHeap(V* first, ptrdiff_t hole, ptrdiff_t len, V value, More more) {
  const ptrdiff_t top = hole;
  ptrdiff_t child = hole;
  while (child < (len - 1) / 2) {
    child = 2 * (child + 1);
    if (more(first[child], first[child - 1])) child--;
    first[hole] = first[child];
    hole = child;
  }
  if ((len & 1) == 0 && child == (len - 2) / 2) {
    child = 2 * (child + 1);
    first[hole] = first[child - 1];
    hole = child - 1;
  }
  ptrdiff_t parent = (hole - 1) / 2;
  while (hole > top && more(first[parent], value)) {
    first[hole] = first[parent];
    hole = parent;
    parent = (hole - 1) / 2;
  }
  first[hole] = value;
}

// Heap entries of topEntries: a position, whose value the row holds.
template <class T>
struct PositionEntries {
  using Entry = int32_t;
  const T* values;
  Entry at(uint64_t i) const noexcept { return static_cast<int32_t>(i); }
  T valueOf(Entry e) const noexcept { return values[e]; }
  bool more(Entry a, Entry b) const noexcept { return values[a] > values[b]; }
  int32_t position(Entry e) const noexcept { return e; }
};

// Heap entries of topEntries over 8-bit codes of a row shorter than 2^24: the code in the top
// byte and the position below, so that the comparisons (by code alone, as the positions' would
// be) read no row entry.
struct CodeEntries {
  using Entry = uint32_t;
  const uint8_t* values;
  Entry at(uint64_t i) const noexcept { return uint32_t{values[i]} << 24 | static_cast<uint32_t>(i); }
  uint8_t valueOf(Entry e) const noexcept { return static_cast<uint8_t>(e >> 24); }
  // a's code above b's: a exceeds every entry of b's code.
  bool more(Entry a, Entry b) const noexcept { return a > (b | 0xFFFFFFu); }
  int32_t position(Entry e) const noexcept { return static_cast<int32_t>(e & 0xFFFFFFu); }
};

// The heap steps of std::partial_sort over positions 0..size-1 by descending value, on n heap
// entries made by `entries`: the first n positions form the heap, a later position replaces its
// top only when its value is strictly greater, and the heap is sorted at the end. `heap` holds
// the n entries in that sorted order.
template <class T, class Entries>
void topEntries(const T* values, uint64_t size, uint64_t n, typename Entries::Entry* heap, const Entries& entries) {
  using Entry = typename Entries::Entry;
  const auto more = [&entries](Entry a, Entry b) { return entries.more(a, b); };
  const auto len = static_cast<ptrdiff_t>(n);
  for (ptrdiff_t i = 0; i < len; ++i) heap[i] = entries.at(static_cast<uint64_t>(i));
  if (len >= 2) {
    for (ptrdiff_t parent = (len - 2) / 2;; --parent) {
      adjustHeap(heap, parent, len, heap[parent], more);
      if (parent == 0) break;
    }
  }
  if (len > 0) {
    T least = entries.valueOf(heap[0]);
    if constexpr (std::is_same_v<T, float>) {
      // Replacements are rare in a float row: one scan call each.
      for (uint64_t i = findGreater(values, n, size, least); i < size; i = findGreater(values, i + 1, size, least)) {
        adjustHeap(heap, ptrdiff_t{0}, len, entries.at(i), more);
        least = entries.valueOf(heap[0]);
      }
    } else {
      // Codes tie often and replacements come in runs: the row is scanned in blocks whose mask of
      // codes above the top is walked. The top only grows, so a mask taken against an earlier
      // top holds every replacement; each set bit is checked again against the current top.
      uint64_t mask = 0;
      for (uint64_t p = findGreaterMask(values, n, size, least, mask); p < size;
           p = findGreaterMask(values, p + 64, size, least, mask)) {
        for (; mask != 0; mask &= mask - 1) {
          const uint64_t i = p + static_cast<uint64_t>(std::countr_zero(mask));
          if (values[i] <= least) continue;
          adjustHeap(heap, ptrdiff_t{0}, len, entries.at(i), more);
          least = entries.valueOf(heap[0]);
        }
      }
    }
  }
  for (ptrdiff_t last = len; last > 1;) {
    --last;
    const Entry value = heap[last];
    heap[last] = heap[0];
    adjustHeap(heap, ptrdiff_t{0}, last, value, more);
  }
}

// The first n positions of 0..size-1 after std::partial_sort by descending value, without
// an array of all positions.
template <class T>
void topPositions(const T* values, uint64_t size, uint64_t n, int32_t* heap) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    if (size < (uint64_t{1} << 24)) {
      const CodeEntries entries{values};
      auto* keys = reinterpret_cast<uint32_t*>(heap);
      topEntries(values, size, n, keys, entries);
      for (uint64_t i = 0; i < n; ++i) heap[i] = entries.position(keys[i]);
      return;
    }
  }
  topEntries(values, size, n, heap, PositionEntries<T>{values});
}

}  // namespace detail

// Half-precision bits to single precision.
float halfToFloat(uint16_t bits) noexcept;

// A float32 view of a float16 row (element type 5): `storage` receives the widened values
// (count of them) and the view borrows it, with the row's scale, offset and dimensions.
Tensor widenHalfRow(const Tensor& halves, std::vector<float>& storage);
// The same into an existing view, whose buffers are reused.
void widenHalfRow(const Tensor& halves, std::vector<float>& storage, Tensor& view);

// The working form of one logits row while tokens are chosen.
template <class T>
class IndexedQuantLogits final : public tevra::profiling::Traceable {
  static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                std::is_same_v<T, float>);

 public:
  // Copies the tensor (borrowed data is shared, owned data duplicated): the kernels rewrite
  // the leading stored values of the copy in place. Works in buffers of its own; `indices`
  // starts as 0..n-1.
  IndexedQuantLogits(std::shared_ptr<tevra::profiling::TraceLogger> traceLogger,
                     std::mt19937& generator, const Tensor& logitsTensor, TokenPenalty* tokenPenalty);
  // The same in the caller's buffers, which it reuses from row to row. `indices` holds ids
  // only once the entries have left token order: idAt reads either form.
  IndexedQuantLogits(std::shared_ptr<tevra::profiling::TraceLogger> traceLogger,
                     std::mt19937& generator, const Tensor& logitsTensor, TokenPenalty* tokenPenalty,
                     KernelWorkspace& workspace);

  const char* getTraceName() const override { return "IndexedLogits"; }

  void penalizeLogits(int32_t row);
  void softmax(float temp);
  void logSoftmax(float temp);
  void topK(int32_t k);
  void topP(float p, uint64_t minKeep);
  // softmax(temp) then topK(k), without a probability row for all entries: the kept entries
  // get exactly the probabilities softmax gives them (the whole row's normaliser, the same
  // float operations), most probable first.
  void topKSoftmax(int32_t k, float temp);

  // Token id at a position drawn from `probs` (the first entry's id with fewer than two
  // entries); -1 for an empty row.
  int32_t sampleFromProbs();
  // Token id at the Gumbel-max position over `probs` read as log-probabilities; -1 for an
  // empty row.
  int32_t sampleUsingGumbelMax();

  // Token id of entry i (i < size).
  int32_t idAt(uint64_t i) const noexcept {
    return m_tokenOrder ? static_cast<int32_t>(i) : indices[static_cast<size_t>(i)];
  }

 private:
  IndexedQuantLogits(std::shared_ptr<tevra::profiling::TraceLogger> traceLogger,
                     std::mt19937& generator, const Tensor& logitsTensor, TokenPenalty* tokenPenalty,
                     std::unique_ptr<KernelWorkspace> own);

  std::unique_ptr<KernelWorkspace> m_ownWorkspace;  // null when the caller lends one
  KernelWorkspace& m_ws;

 public:
  std::mt19937& rng;
  Tensor& tensor;
  T* logits;
  uint64_t size;
  std::vector<float>& probs;
  std::vector<int32_t>& indices;
  TokenPenalty* penalty;
  bool probs_valid = false;
  bool sorted = false;

 private:
  // The largest stored value of the kept entries (the first when sorted).
  T maxValue() const;
  // Hoisted constants of the exponent: q * w + shift = ((q + offset) * scale - g) / T, g the
  // dequantised largest value m.
  void exponentConstants(T m, float temp, double& w, double& shift) const;
  // The exponent constants; for an unsorted row of codes at least twice as long as its range
  // of codes, also that range (true, lowest code and number of codes): a table of per-code
  // terms then costs less than a term per entry, and holds the same values.
  bool prepare(float temp, double& w, double& shift, T& lo, uint64_t& range) const;
  // sink(i, term) for every entry in order; returns the float sum of the terms in that order.
  template <class Sink>
  float forEachTerm(float temp, double& w, double& shift, Sink&& sink);
  // One softmax term: the exponent in double precision, stored as a float.
  static float expTerm(T stored, double w, double shift) {
    return static_cast<float>(std::exp(std::fma(static_cast<double>(stored), w, shift)));
  }
  // One log-softmax exponent, before the normaliser is subtracted.
  static float logTerm(T stored, double w, double shift) {
    return static_cast<float>(std::fma(static_cast<double>(stored), w, shift));
  }

  // Entries are in token order (position i holds token i).
  bool m_tokenOrder = true;
};

extern template class IndexedQuantLogits<uint8_t>;
extern template class IndexedQuantLogits<uint16_t>;
extern template class IndexedQuantLogits<float>;

// ---- implementation ----

template <class T>
IndexedQuantLogits<T>::IndexedQuantLogits(std::shared_ptr<tevra::profiling::TraceLogger> traceLogger,
                                          std::mt19937& generator, const Tensor& logitsTensor,
                                          TokenPenalty* tokenPenalty)
    : IndexedQuantLogits(std::move(traceLogger), generator, logitsTensor, tokenPenalty,
                         std::make_unique<KernelWorkspace>()) {
  indices.resize(size);
  for (uint64_t i = 0; i < size; ++i) indices[i] = static_cast<int32_t>(i);
}

template <class T>
IndexedQuantLogits<T>::IndexedQuantLogits(std::shared_ptr<tevra::profiling::TraceLogger> traceLogger,
                                          std::mt19937& generator, const Tensor& logitsTensor,
                                          TokenPenalty* tokenPenalty, std::unique_ptr<KernelWorkspace> own)
    : IndexedQuantLogits(std::move(traceLogger), generator, logitsTensor, tokenPenalty, *own) {
  m_ownWorkspace = std::move(own);
}

template <class T>
IndexedQuantLogits<T>::IndexedQuantLogits(std::shared_ptr<tevra::profiling::TraceLogger> traceLogger,
                                          std::mt19937& generator, const Tensor& logitsTensor,
                                          TokenPenalty* tokenPenalty, KernelWorkspace& workspace)
    : Traceable(std::move(traceLogger)),
      m_ws(workspace),
      rng(generator),
      tensor(workspace.tensor),
      logits(nullptr),
      size(0),
      probs(workspace.probs),
      indices(workspace.indices),
      penalty(tokenPenalty) {
  tevra::profiling::TraceScope scope(this, "IndexedQuantLogits");
  tensor = logitsTensor;
  logits = static_cast<T*>(tensor.data);
  size = tensor.count;
  probs.clear();
  indices.clear();
}

template <class T>
void IndexedQuantLogits<T>::penalizeLogits(int32_t row) {
  tevra::profiling::TraceScope scope(this, "penalizeLogits");
  if (penalty == nullptr) return;
  dunmar::penalizeLogits<T>(logits, tensor.count, tensor.scale, tensor.offset, *penalty, row);
}

template <class T>
T IndexedQuantLogits<T>::maxValue() const {
  if (sorted) return logits[0];
  // The first of the largest values, as a running std::max keeps it.
  return logits[detail::argmaxFirst(logits, size)];
}

template <class T>
void IndexedQuantLogits<T>::exponentConstants(T m, float temp, double& w, double& shift) const {
  const double scale = tensor.scale;
  const float g = static_cast<float>(
      static_cast<double>(static_cast<float>(m) + static_cast<float>(tensor.offset)) * scale);
  w = scale / static_cast<double>(temp);
  shift = static_cast<double>(tensor.offset) * scale / static_cast<double>(temp) -
          static_cast<double>(g / temp);
}

template <class T>
bool IndexedQuantLogits<T>::prepare(float temp, double& w, double& shift, T& lo, uint64_t& range) const {
  if constexpr (!std::is_same_v<T, float>) {
    if (!sorted) {
      T hi{};
      detail::minMax(logits, size, lo, hi);
      exponentConstants(hi, temp, w, shift);
      range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
      return 2 * range <= size;
    }
  }
  exponentConstants(maxValue(), temp, w, shift);
  return false;
}

template <class T>
template <class Sink>
float IndexedQuantLogits<T>::forEachTerm(float temp, double& w, double& shift, Sink&& sink) {
  if (size == 0) return 0.f;
  T lo{};
  uint64_t range = 0;
  float sum = 0.f;
  [[maybe_unused]] const bool tabled = prepare(temp, w, shift, lo, range);
  if constexpr (!std::is_same_v<T, float>) {
    if (tabled) {
      std::vector<float>& table = m_ws.table;
      table.resize(range);
      for (uint64_t c = 0; c < range; ++c) table[c] = expTerm(static_cast<T>(lo + c), w, shift);
      for (uint64_t i = 0; i < size; ++i) {
        const float e = table[static_cast<size_t>(logits[i] - lo)];
        sink(i, e);
        sum += e;
      }
      return sum;
    }
  }
  for (uint64_t i = 0; i < size; ++i) {
    const float e = expTerm(logits[i], w, shift);
    sink(i, e);
    sum += e;
  }
  return sum;
}

template <class T>
void IndexedQuantLogits<T>::softmax(float temp) {
  tevra::profiling::TraceScope scope(this, "softmax");
  DUNMAR_ASSERT(temp > 0.f);
  probs.resize(size);
  if (size != 0) {
    double w = 0.0;
    double shift = 0.0;
    float* out = probs.data();
    const float sum = forEachTerm(temp, w, shift, [out](uint64_t i, float e) { out[i] = e; });
    detail::divideAll(out, size, sum);
  }
  probs_valid = true;
}

template <class T>
void IndexedQuantLogits<T>::logSoftmax(float temp) {
  tevra::profiling::TraceScope scope(this, "logSoftmax");
  DUNMAR_ASSERT(temp > 0.f);
  probs.resize(size);
  if (size != 0) {
    double w = 0.0;
    double shift = 0.0;
    T lo{};
    uint64_t range = 0;
    float sum = 0.f;
    float* out = probs.data();
    [[maybe_unused]] const bool tabled = prepare(temp, w, shift, lo, range);
    bool done = false;
    if constexpr (!std::is_same_v<T, float>) {
      if (tabled) {
        // The exponent and its float exp per code, read back per entry.
        std::vector<float>& exps = m_ws.table;
        std::vector<float>& ys = m_ws.logTable;
        exps.resize(range);
        ys.resize(range);
        for (uint64_t c = 0; c < range; ++c) {
          ys[c] = logTerm(static_cast<T>(lo + c), w, shift);
          exps[c] = std::exp(ys[c]);
        }
        for (uint64_t i = 0; i < size; ++i) {
          const auto c = static_cast<size_t>(logits[i] - lo);
          out[i] = ys[c];
          sum += exps[c];
        }
        done = true;
      }
    }
    if (!done) {
      for (uint64_t i = 0; i < size; ++i) {
        const float y = logTerm(logits[i], w, shift);
        out[i] = y;
        sum += std::exp(y);
      }
    }
    const float l = std::log(sum);
    for (uint64_t i = 0; i < size; ++i) out[i] -= l;
  }
  probs_valid = true;
}

template <class T>
void IndexedQuantLogits<T>::topK(int32_t k) {
  tevra::profiling::TraceScope scope(this, "topK");
  DUNMAR_ASSERT(k > 0);
  const uint64_t n = std::min<uint64_t>(size, static_cast<uint64_t>(k));
  tevra::profiling::TraceScope sortScope(this, "sort");
  if (sorted) {
    size = n;
    indices.resize(n);
    if (probs_valid) probs.resize(n);
    return;
  }
  std::vector<T>& chosen = m_ws.codes<T>();
  chosen.resize(n);
  std::vector<float>& chosenProbs = m_ws.chosenProbs;
  // Positions of the n largest values, in descending order of value; in token order they are
  // the token ids themselves.
  std::vector<int32_t>& positions = m_tokenOrder ? indices : m_ws.ids;
  if (positions.size() < n) positions.resize(n);
  detail::topPositions(logits, size, n, positions.data());
  for (uint64_t i = 0; i < n; ++i) chosen[i] = logits[positions[i]];
  if (probs_valid) {
    chosenProbs.resize(n);
    for (uint64_t i = 0; i < n; ++i) chosenProbs[i] = probs[static_cast<size_t>(positions[i])];
    probs.swap(chosenProbs);
  }
  if (!m_tokenOrder) {
    // Each position becomes the id it stood for; the id list then takes the new order.
    for (uint64_t i = 0; i < n; ++i) positions[i] = indices[static_cast<size_t>(positions[i])];
    indices.swap(positions);
  }
  indices.resize(n);
  std::copy(chosen.begin(), chosen.end(), logits);
  size = n;
  sorted = true;
  m_tokenOrder = false;
}

template <class T>
void IndexedQuantLogits<T>::topKSoftmax(int32_t k, float temp) {
  double w = 0.0;
  double shift = 0.0;
  float sum = 0.f;
  {
    tevra::profiling::TraceScope scope(this, "softmax");
    DUNMAR_ASSERT(temp > 0.f);
    sum = forEachTerm(temp, w, shift, [](uint64_t, float) {});
  }
  probs_valid = false;
  topK(k);
  probs.resize(size);
  for (uint64_t i = 0; i < size; ++i) probs[i] = expTerm(logits[i], w, shift) / sum;
  probs_valid = true;
}

template <class T>
void IndexedQuantLogits<T>::topP(float p, uint64_t minKeep) {
  tevra::profiling::TraceScope scope(this, "topP");
  if (p >= 1.f) return;
  if (!probs_valid && (sorted || size == 0)) softmax(1.f);
  if (size == 0) return;
  if (sorted) {
    uint64_t left = size;
    if (size > 1) {
      const double limit = 1.0 - static_cast<double>(p);
      float acc = 0.f;
      for (uint64_t i = size - 1; i >= 1; --i) {
        acc += probs[i];
        if (static_cast<double>(acc) <= limit) {
          left = i;
        } else {
          break;
        }
      }
    }
    const uint64_t kept = std::min<uint64_t>(std::max<uint64_t>(minKeep, left), size);
    size = kept;
    probs.resize(kept);
    indices.resize(kept);
    return;
  }
  // Pairs carry the entry's position; in token order that is its token id. The pair list
  // only grows, so a warm one is written, never cleared.
  std::vector<ProbPair>& pairList = m_ws.pairs;
  if (pairList.size() < size) pairList.resize(size);
  ProbPair* pairs = pairList.data();
  if (probs_valid) {
    for (uint64_t i = 0; i < size; ++i) pairs[i] = ProbPair{static_cast<int32_t>(i), probs[i]};
  } else {
    // The softmax at temperature 1, written straight into the pairs.
    double w = 0.0;
    double shift = 0.0;
    const float sum = forEachTerm(1.f, w, shift, [pairs](uint64_t i, float e) {
      pairs[i] = ProbPair{static_cast<int32_t>(i), e};
    });
    for (uint64_t i = 0; i < size; ++i) pairs[i].p /= sum;
  }
  const int64_t hint = size < 8192 ? -1 : 4096;
  const size_t kept = topPPartition(pairs, static_cast<size_t>(size), hint, minKeep, p);
  std::vector<T>& values = m_ws.codes<T>();
  values.resize(kept);
  for (size_t i = 0; i < kept; ++i) values[i] = logits[pairs[i].id];
  if (!m_tokenOrder) {
    for (size_t i = 0; i < kept; ++i) pairs[i].id = indices[static_cast<size_t>(pairs[i].id)];
  }
  indices.resize(kept);
  probs.resize(kept);
  for (size_t i = 0; i < kept; ++i) {
    indices[i] = pairs[i].id;
    probs[i] = pairs[i].p;
  }
  std::copy(values.begin(), values.end(), logits);
  size = kept;
  probs_valid = true;
  m_tokenOrder = false;
}

template <class T>
int32_t IndexedQuantLogits<T>::sampleFromProbs() {
  tevra::profiling::TraceScope scope(this, "sampleFromProbs");
  if (size == 0) return -1;
  return idAt(dunmar::sampleFromProbs(probs.data(), static_cast<size_t>(size), rng));
}

template <class T>
int32_t IndexedQuantLogits<T>::sampleUsingGumbelMax() {
  tevra::profiling::TraceScope scope(this, "sampleUsingGumbelMax");
  if (size == 0) return -1;
  return idAt(dunmar::sampleUsingGumbelMax(probs.data(), static_cast<size_t>(size), rng));
}

}  // namespace dunmar
