/*
 * Computes position ids and attention masks for runs of a fixed-size graph, in which cached
 * entries and new tokens occupy slots of a context row. The AttentionMaskSpec constructor picks a
 * mode from the length of the caller's mask and rejects bad input by throwing. For each query row,
 * maskRuns turns the mode into runs of attended slots that writeAttentionMask paints, while a
 * custom mask is copied cell by cell. The batch functions assume left-padded sequences and accept
 * only a spec without a caller mask. The window functions rework a finished mask, so the main mask
 * must be written first.
 */
#include "dunmar/nsp/AttentionMask.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "dunmar/nsp/BatchPads.hpp"

namespace dunmar {

namespace {

constexpr const char* kInvalidRelational = "Invalid attention mask provided by the Dialog";
constexpr const char* kInvalidMask = "Invalid attention mask provided";

// A run of equal elements: memset when every byte of the value is the same, else whole
// vector stores of the repeated value.
// Fills `n` bytes from a 64-byte pattern that repeats every 64 bytes (the masked value of a
// float16 mask is not one repeated byte, so memset cannot write it).
typedef uint8_t Block32 __attribute__((vector_size(32)));
typedef uint8_t Block64 __attribute__((vector_size(64)));

// Repeats the first sizeof(Block) bytes of the pattern. This is correct because the element size
// divides the block size, so each block starts on an element boundary. The tail restarts the
// pattern for the same reason: 100 bytes with 32-byte blocks leave 4 at offset 96. memcpy lets `p`
// be unaligned.
template <class Block>
inline void fillPatternBody(uint8_t* p, size_t n, const uint8_t* pattern) noexcept {
  Block v;
  std::memcpy(&v, pattern, sizeof v);
  size_t i = 0;
  for (; i + sizeof v <= n; i += sizeof v) std::memcpy(p + i, &v, sizeof v);
  std::memcpy(p + i, pattern, n - i);
}

#if defined(__x86_64__)
// The same body in the widest stores the processor has.
__attribute__((target("avx512f"))) void fillPatternAvx512(uint8_t* p, size_t n, const uint8_t* pattern) noexcept {
  // The target attribute enables these instructions for this function alone, so it may be entered
  // only after the processor test in fillPattern; elsewhere they would fault.
  fillPatternBody<Block64>(p, n, pattern);
}
__attribute__((target("avx2"))) void fillPatternAvx2(uint8_t* p, size_t n, const uint8_t* pattern) noexcept {
  fillPatternBody<Block32>(p, n, pattern);
}
void fillPatternPlain(uint8_t* p, size_t n, const uint8_t* pattern) noexcept {
  fillPatternBody<Block32>(p, n, pattern);
}
void fillPattern(uint8_t* p, size_t n, const uint8_t* pattern) noexcept {
  using Fill = void (*)(uint8_t*, size_t, const uint8_t*) noexcept;
  // Chosen once, on the first call, and kept; the initialisation of a local static is thread-safe.
  // The widest set is tested first because a processor with AVX-512 also reports AVX2.
  static const Fill fill = __builtin_cpu_supports("avx512f") ? fillPatternAvx512
                           : __builtin_cpu_supports("avx2")  ? fillPatternAvx2
                                                             : fillPatternPlain;
  fill(p, n, pattern);
}
#else
void fillPattern(uint8_t* p, size_t n, const uint8_t* pattern) noexcept { fillPatternBody<Block32>(p, n, pattern); }
#endif

// Fills n elements by the cheapest of three ways. Values such as 0 or 0xFFFF have equal bytes and
// go to memset; 0xFC00 does not, and takes a plain loop or the vector pattern depending on length.
template <class T>
inline void fillWords(T* p, size_t n, T value) noexcept {
  if (n == 0) return;
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  bool uniform = true;
  for (size_t b = 1; b < sizeof(T); ++b) uniform = uniform && bytes[b] == bytes[0];
  if (uniform) {
    std::memset(p, bytes[0], n * sizeof(T));
    return;
  }
  // Below one full pattern a loop is enough: 31 uint16_t are 62 bytes and stay here, 32 go to
  // fillPattern.
  if (n * sizeof(T) < 64) {
    for (size_t i = 0; i < n; ++i) p[i] = value;
    return;
  }
  alignas(64) T pattern[64 / sizeof(T)];
  for (T& w : pattern) w = value;
  fillPattern(reinterpret_cast<uint8_t*>(p), n * sizeof(T), reinterpret_cast<const uint8_t*>(pattern));
}

// Clips the range to the row before filling. With width 8, start -2 and length 5, the two cells
// before the row are dropped and cells 0 to 2 are written. A range wholly outside writes nothing.
template <class T>
void fillRange(T* buffer, size_t width, int64_t start, int64_t length, T value) {
  if (length <= 0 || start >= static_cast<int64_t>(width)) return;
  if (start < 0) {
    length += start;
    start = 0;
  }
  const int64_t end = std::min<int64_t>(start + length, static_cast<int64_t>(width));
  if (end > start) fillWords(buffer + start, static_cast<size_t>(end - start), value);
}

// Writes a whole row in one pass from sorted, disjoint runs: masked between them, attended
// inside. False (the row partly written) when the runs are not in that order.
template <class T>
bool writeRowFromRuns(T* row, size_t width, const std::vector<MaskRun>& runs, T attend, T masked) {
  size_t pos = 0;
  for (const MaskRun& r : runs) {
    // Runs reaching past the row are cut at its width, so a run that starts beyond it becomes
    // empty.
    const size_t start = static_cast<size_t>(std::min<uint64_t>(r.start, width));
    const size_t end = static_cast<size_t>(std::min<uint64_t>(r.start + r.length, width));
    // Runs may touch but not overlap or go backwards. Cells already written stay, so the caller
    // has to mask the row again after a false.
    if (start < pos) return false;
    fillWords(row + pos, start - pos, masked);
    fillWords(row + start, end - start, attend);
    pos = end;
  }
  fillWords(row + pos, width - pos, masked);
  return true;
}

}  // namespace

// The mask's length alone decides the mode. With 3 tokens and nPast 5, 3 values are parent links,
// 24 a full 3 x 8 matrix, and 27 that matrix followed by 3 positions; other lengths throw.
AttentionMaskSpec::AttentionMaskSpec(const std::vector<int32_t>& mask, uint64_t nPast, uint64_t pastCount,
                                     uint64_t tokenCount, uint64_t prefixOffset, uint64_t prefixSkip,
                                     uint64_t contextSize)
    : mask(mask),
      nPast(nPast),
      pastCount(pastCount),
      tokenCount(tokenCount),
      prefixOffset(prefixOffset),
      prefixSkip(prefixSkip) {
  const uint64_t n = tokenCount;
  // A context size of 0 switches off the upper bound; negative positions are refused either way.
  const auto outOfContext = [&](int64_t position) {
    return position < 0 || (contextSize != 0 && static_cast<uint64_t>(position) >= contextSize);
  };
  if (mask.empty()) {
    mode = NONE;
    // The first position of the query; the last one is the planner's to refuse.
    if (n != 0 && static_cast<int64_t>(nPast) - static_cast<int64_t>(prefixSkip) < 0)
      throw std::runtime_error(kInvalidMask);
    return;
  }
  // Tested before the matrix form, so a single value for one token with no past, which would fit
  // both, is read as a parent link.
  if (mask.size() == n) {
    mode = RELATIONAL;
    treePositions.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      // A parent must come before its child. That rules out cycles and means the parent's position
      // is already known in this single pass.
      const int64_t parent = mask[i];
      // A later root -m attends pastCount - m past entries, so m may not exceed the past;
      // token 0's own parent only places it.
      if (parent >= static_cast<int64_t>(i) || (i > 0 && parent < -static_cast<int64_t>(pastCount)))
        throw std::runtime_error(kInvalidRelational);
      // A child sits one position after its parent. A root -m sits at nPast + 1 - m, less the
      // skipped prefix: with nPast 10 and no prefix, -1 gives 10 and -3 gives 8.
      const int64_t position = parent >= 0
                                   ? int64_t{treePositions[parent]} + 1
                                   : parent + static_cast<int64_t>(nPast) + 1 - static_cast<int64_t>(prefixSkip);
      if (outOfContext(position)) throw std::runtime_error(kInvalidRelational);
      treePositions[i] = static_cast<int32_t>(position);
    }
    return;
  }
  const uint64_t square = n * (nPast + n);
  if (mask.size() == square) {
    mode = CUSTOM;
    return;
  }
  if (mask.size() == square + n) {
    mode = CUSTOM;
    // The last n values are positions; the matrix in front of them is still indexed from the start
    // of `mask`.
    explicitPositions.assign(mask.end() - static_cast<std::ptrdiff_t>(n), mask.end());
    for (const int32_t p : explicitPositions)
      if (outOfContext(p)) throw std::runtime_error(kInvalidMask);
    return;
  }
  throw std::runtime_error(kInvalidMask);
}

// Writes the positions of the step that starts at query token `offset`. Rows beyond `count` or
// beyond the query keep 0. Explicit positions are tested first because they come with CUSTOM mode,
// which would otherwise count its matrix row.
void AttentionMaskSpec::positionIds(uint64_t offset, uint64_t count, uint64_t rows, int32_t* out) const {
  std::fill(out, out + rows, 0);
  const uint64_t width = nPast + tokenCount;
  for (uint64_t i = 0; i < count && i < rows && offset + i < tokenCount; ++i) {
    const uint64_t t = offset + i;
    if (!explicitPositions.empty()) {
      out[i] = explicitPositions[t];
    } else if (mode == RELATIONAL) {
      out[i] = treePositions[t];
    } else if (mode == CUSTOM) {
      const int32_t* row = mask.data() + t * width;
      // Columns of tokens that belong to later steps are left out of the count.
      const uint64_t end = std::min(width, nPast + offset + count);
      int32_t attended = 0;
      for (uint64_t c = prefixSkip; c < end; ++c) attended += row[c] != 0;
      // The token itself is taken off, so the position is the number of entries it follows. With
      // nPast 4, token 1 and the row 1 1 0 1 1 1, five cells are set and the position is 4.
      attended -= row[nPast + t] != 0;
      out[i] = attended;
    } else {
      out[i] = static_cast<int32_t>(static_cast<int64_t>(nPast + t) - static_cast<int64_t>(prefixSkip));
    }
  }
}

// Positions for one sequence of a left-padded batch, where `pad` is how far it falls short of the
// longest. With a caller mask all rows stay 0.
void AttentionMaskSpec::batchPositionIds(uint64_t offset, uint64_t count, uint64_t rows, uint64_t batchLength,
                                         uint64_t maxLength, int32_t* out, uint64_t earlierPads) const {
  std::fill(out, out + rows, 0);
  if (mode != NONE) return;
  const int64_t pad = static_cast<int64_t>(maxLength) - static_cast<int64_t>(batchLength);
  const int64_t skip = static_cast<int64_t>(prefixSkip);
  const int64_t off = static_cast<int64_t>(offset);
  const uint64_t limit = std::min(count, rows);
  if (nPast != 0) {
    // Padding left in the cache by earlier queries takes up slots but no positions. With nPast 10,
    // 2 such pads and pad 1, the padding row gets 7 and the first real token 8. The clamp below
    // keeps padding rows from going negative.
    const int64_t first = static_cast<int64_t>(nPast) - static_cast<int64_t>(std::min(earlierPads, nPast));
    for (uint64_t i = 0; i < limit; ++i)
      out[i] = static_cast<int32_t>(std::max<int64_t>(first + off - pad + static_cast<int64_t>(i) - skip, 0));
  } else if (pad < off) {
    // The padding ended in an earlier step, so numbering simply continues: offset 8 and pad 3
    // start this step at 5.
    for (uint64_t i = 0; i < limit; ++i) out[i] = static_cast<int32_t>(off - pad + static_cast<int64_t>(i) - skip);
  } else if (pad - off < static_cast<int64_t>(rows)) {
    // The padding ends inside this step: with pad 3 at offset 0, rows 0 to 2 keep 0 and row 3
    // starts the count. If it reaches beyond the step's rows, all of them stay 0.
    int32_t next = static_cast<int32_t>(-skip);
    for (uint64_t i = static_cast<uint64_t>(pad - off); i < limit; ++i) out[i] = next++;
  }
}

// Maps query token k to its context slot; `offset` is the number of query tokens run in earlier
// steps. With n_kv 14, offset 4, past_idx 0 and new_idx 100, token 1 is in the cache at slot 11
// and token 5 is new at slot 101.
int64_t AttentionMaskSpec::slotOf(int64_t k, int64_t offset, int32_t n_kv, int32_t past_idx, int32_t new_idx) {
  // Query tokens of earlier steps of the same query follow the original past in the cache.
  if (k >= offset) return new_idx + (k - offset);
  return past_idx + (n_kv - offset) + k;
}

// Replaces `out` with the slots that one query token attends. fillMaskRow and writeAttentionMask
// handle a custom matrix before coming here, since this method does not read one.
void AttentionMaskSpec::maskRuns(uint64_t queryIndex, uint64_t row, int32_t n_kv, int32_t past_idx, int32_t new_idx,
                                 std::vector<MaskRun>& out) const {
  out.clear();
  const auto add = [&out](int64_t start, int64_t length) {
    if (length > 0 && start >= 0) out.push_back({static_cast<uint64_t>(start), static_cast<uint64_t>(length)});
  };
  if (mode == RELATIONAL) {
    // A row past the end of the query gets no runs and so ends up fully masked.
    if (queryIndex >= tokenCount) return;
    const int64_t offset = static_cast<int64_t>(queryIndex) - static_cast<int64_t>(row);
    int64_t k = static_cast<int64_t>(queryIndex);
    // Follows parent links towards the root. The loop stops at token 0 or at a negative root
    // value, and what is left in k then decides how much of the past is visible.
    while (k > 0) {
      add(slotOf(k, offset, n_kv, past_idx, new_idx), 1);
      k = mask[static_cast<size_t>(k)];
    }
    // Token 0 is attended only as an ancestor; a root with parent -m sees pastCount - m past
    // entries and none of the query's other branches.
    if (k == 0) add(slotOf(0, offset, n_kv, past_idx, new_idx), 1);
    add(past_idx, static_cast<int64_t>(pastCount) + k);
    // The walk yields slots from newest to oldest with the past last, while writeRowFromRuns needs
    // ascending, disjoint runs. The merge below joins touching or overlapping ones, so slots 4, 5
    // and 6 become one run of length 3.
    std::sort(out.begin(), out.end(), [](const MaskRun& a, const MaskRun& b) { return a.start < b.start; });
    size_t w = 0;
    for (size_t r = 1; r < out.size(); ++r) {
      if (out[r].start <= out[w].start + out[w].length) {
        out[w].length = std::max(out[w].length, out[r].start + out[r].length - out[w].start);
      } else {
        out[++w] = out[r];
      }
    }
    if (!out.empty()) out.resize(w + 1);
  } else if (past_idx + n_kv == new_idx) {
    // The new tokens directly follow the past, so one run covers both: past_idx 0, n_kv 10 and row
    // 2 give slots 0 to 12. Otherwise the gap between them needs two runs.
    add(past_idx, static_cast<int64_t>(n_kv) + static_cast<int64_t>(row) + 1);
  } else {
    add(past_idx, n_kv);
    add(new_idx, static_cast<int64_t>(row) + 1);
  }
  // Tokens before prefixOffset must not see the slots below prefixSkip. With a skip of 4, a run
  // over slots 0 to 9 becomes 4 to 9, and runs wholly inside the prefix are dropped. Writing in
  // place works because w never passes the run being read.
  if (prefixSkip != 0 && queryIndex < prefixOffset) {
    size_t w = 0;
    for (const MaskRun& r : out) {
      if (r.start + r.length <= prefixSkip) continue;
      if (r.start < prefixSkip) {
        out[w++] = {prefixSkip, r.start + r.length - prefixSkip};
      } else {
        out[w++] = r;
      }
    }
    out.resize(w);
  }
}

// Gives the attended slots of one row of a left-padded sequence and returns how many of the two
// entries it filled. It returns 0 for a row that is itself padding.
size_t AttentionMaskSpec::batchMaskRuns(uint64_t row, int32_t n_kv, int32_t past_idx, int32_t new_idx,
                                        uint64_t batchLength, uint64_t maxLength, MaskRun (&out)[2]) {
  size_t n = 0;
  const int64_t pad = static_cast<int64_t>(maxLength) - static_cast<int64_t>(batchLength);
  const int64_t i = static_cast<int64_t>(row);
  const auto add = [&out, &n](int64_t start, int64_t length) {
    if (length > 0 && start >= 0) out[n++] = {static_cast<uint64_t>(start), static_cast<uint64_t>(length)};
  };
  if (past_idx + n_kv == new_idx) {
    // The padding comes off the front of the single run. With no past and pad 2, rows 0 and 1 get
    // nothing and row 2 attends slot 2 alone.
    if (pad < n_kv + i + 1) add(past_idx + pad, n_kv + i + 1 - pad);
  } else if (n_kv >= static_cast<int64_t>(maxLength) || pad < n_kv) {
    // The padding lies inside the cached part, so only the past run is shortened.
    add(past_idx + pad, n_kv - pad);
    add(new_idx, i + 1);
  } else if (pad - n_kv < i + 1) {
    // The padding covers the whole cached part and reaches into the new tokens. With n_kv 4, pad 6
    // and row 3, the run starts at new_idx + 2 and has length 2.
    add(new_idx + pad - n_kv, n_kv + i + 1 - pad);
  }
  return n;
}

// Writes only attended cells, so the row has to be masked beforehand.
template <class T>
void AttentionMaskSpec::fillMaskRow(T* rowBuffer, size_t width, const InferenceStep& step, uint64_t row,
                                    T attend) const {
  const int64_t offset = static_cast<int64_t>(step.n_past) - static_cast<int64_t>(nPast);
  if (mode == CUSTOM) {
    const int64_t cols = static_cast<int64_t>(nPast + tokenCount);
    const int64_t r = offset + static_cast<int64_t>(row);
    if (r < 0 || r >= static_cast<int64_t>(tokenCount)) return;
    const int32_t* line = mask.data() + r * cols;
    for (int32_t j = 0; j < step.n_kv; ++j) {
      // The cache holds the last n_kv entries before n_past, so with n_past 12 and n_kv 8 the
      // first cached slot takes matrix column 4. Columns outside the matrix and slots outside the
      // row are skipped.
      const int64_t c = int64_t{step.n_past} - step.n_kv + j;
      const int64_t slot = int64_t{step.past_idx} + j;
      if (c >= 0 && c < cols && line[c] != 0 && slot >= 0 && slot < static_cast<int64_t>(width))
        rowBuffer[slot] = attend;
    }
    for (int32_t j = 0; j < step.n_process; ++j) {
      const int64_t c = int64_t{step.n_past} + j;
      const int64_t slot = int64_t{step.new_idx} + j;
      if (c >= 0 && c < cols && line[c] != 0 && slot >= 0 && slot < static_cast<int64_t>(width))
        rowBuffer[slot] = attend;
    }
    return;
  }
  // Kept per thread rather than per AttentionMaskSpec: one is made for every run.
  thread_local std::vector<MaskRun> runs;
  maskRuns(static_cast<uint64_t>(offset + static_cast<int64_t>(row)), row, step.n_kv, step.past_idx, step.new_idx,
           runs);
  for (const MaskRun& r : runs)
    fillRange(rowBuffer, width, static_cast<int64_t>(r.start), static_cast<int64_t>(r.length), attend);
}

// Expects a masked row, like fillMaskRow. The order matters: the query's own cells first, then the
// older past, then the padding inside that past masked again.
template <class T>
void AttentionMaskSpec::fillBatchMaskRow(T* rowBuffer, size_t width, const InferenceStep& step, uint64_t row,
                                         uint64_t batchLength, uint64_t maxLength,
                                         std::span<const MaskRun> earlierPads, T attend, T masked) const {
  if (mode == CUSTOM)
    throw std::runtime_error("CUSTOM attention mode currently is not supported in multi-batch query processing");
  if (mode == RELATIONAL)
    throw std::runtime_error("RELATIONAL attention mode currently is not supported in multi-batch query processing");
  // The past holds entries first .. n_past - 1 at slots past_idx on: those before the query
  // (`older`), then the query's own earlier steps.
  const int64_t first = int64_t{step.n_past} - step.n_kv;
  // Splits the cache into entries from before the query and those of its own earlier steps. With
  // nPast 10 and both n_past and n_kv at 14, 10 are older and 4 go to batchMaskRuns, whose start
  // is shifted accordingly.
  const int64_t older = std::clamp<int64_t>(static_cast<int64_t>(nPast) - first, 0, step.n_kv);
  MaskRun runs[2];
  const size_t n =
      batchMaskRuns(row, static_cast<int32_t>(step.n_kv - older), static_cast<int32_t>(step.past_idx + older),
                    step.new_idx, batchLength, maxLength, runs);
  // A padding row must not attend the older past either, so it returns before that is filled.
  if (n == 0) return;
  for (const MaskRun& r : std::span<const MaskRun>(runs, n))
    fillRange(rowBuffer, width, static_cast<int64_t>(r.start), static_cast<int64_t>(r.length), attend);
  fillRange(rowBuffer, width, step.past_idx, older, attend);
  for (const MaskRun& pad : earlierPads) {
    // Pad runs count in cache entries, so each is cut to the older part and then moved to slots by
    // past_idx - first.
    const int64_t lo = std::max<int64_t>(static_cast<int64_t>(pad.start), first);
    const int64_t hi = std::min<int64_t>(static_cast<int64_t>(pad.start + pad.length), first + older);
    if (lo < hi) fillRange(rowBuffer, width, step.past_idx + (lo - first), hi - lo, masked);
  }
}

template <class T>
void writeAttentionMask(T* mask, size_t elements, const InferenceStep& step, const AttentionMaskSpec& spec, T attend,
                        T masked, bool encoder) {
  const size_t ctx = static_cast<size_t>(std::max(step.ctx_size, 0));
  if (encoder) {
    const size_t width = std::min(ctx, elements);
    fillWords(mask, width, masked);
    const int64_t count = int64_t{step.n_kv} + step.n_process;
    // An encoder has a single row. When the variant is as long as the context the tokens sit at
    // its end, so a context of 512 with 20 tokens starts at 492; otherwise they start at 0.
    const int64_t start = step.variant == step.ctx_size ? static_cast<int64_t>(ctx) - count : 0;
    fillRange(mask, width, start, count, attend);
    return;
  }
  const size_t total = std::min(ctx * static_cast<size_t>(std::max(step.variant, 0)), elements);
  if (spec.mode == AttentionMaskSpec::CUSTOM) {
    fillWords(mask, total, masked);
    for (int32_t i = 0; i < step.n_process && (static_cast<size_t>(i) + 1) * ctx <= total; ++i)
      spec.fillMaskRow(mask + static_cast<size_t>(i) * ctx, ctx, step, static_cast<uint64_t>(i), attend);
    return;
  }
  // Each word written once: the processed rows from their runs, the rest masked.
  thread_local std::vector<MaskRun> runs;
  // Tokens of this query already handled in earlier steps; added to the row number it gives the
  // query index.
  const int64_t offset = static_cast<int64_t>(step.n_past) - static_cast<int64_t>(spec.nPast);
  size_t done = 0;
  for (int32_t i = 0; i < step.n_process && done + ctx <= total; ++i, done += ctx) {
    T* row = mask + done;
    spec.maskRuns(static_cast<uint64_t>(offset + i), static_cast<uint64_t>(i), step.n_kv, step.past_idx,
                  step.new_idx, runs);
    if (writeRowFromRuns(row, ctx, runs, attend, masked)) continue;
    // Runs that overlap (new rows inside the past): mask the row, then fill each run.
    fillWords(row, ctx, masked);
    spec.fillMaskRow(row, ctx, step, static_cast<uint64_t>(i), attend);
  }
  // Covers the rows of the variant that this step does not use, so they attend nothing.
  fillWords(mask + done, total - done, masked);
}

template <class T>
void writeBatchAttentionMask(T* mask, size_t elements, const InferenceStep& step, const AttentionMaskSpec& spec,
                             const std::vector<uint64_t>& batchLengths, uint64_t batchSize, T attend, T masked,
                             const BatchPads* pads) {
  const size_t ctx = static_cast<size_t>(std::max(step.ctx_size, 0));
  const size_t rows = static_cast<size_t>(std::max(step.variant, 0));
  const size_t total = std::min(ctx * rows * batchSize, elements);
  fillWords(mask, total, masked);
  // Shorter sequences count as padded on the left up to this length.
  const uint64_t longest = batchLengths.empty() ? 0 : *std::max_element(batchLengths.begin(), batchLengths.end());
  for (size_t b = 0; b < batchLengths.size() && b < batchSize; ++b) {
    for (int32_t i = 0; i < step.n_process; ++i) {
      // Each sequence owns `variant` rows even if fewer are processed: with 32 rows, row 3 of
      // sequence 1 is row 35 of the tensor.
      const size_t start = (b * rows + static_cast<size_t>(i)) * ctx;
      if (start + ctx > total) break;
      spec.fillBatchMaskRow(mask + start, ctx, step, static_cast<uint64_t>(i), batchLengths[b], longest,
                            pads ? pads->runs(b) : std::span<const MaskRun>(), attend, masked);
    }
  }
}

// Builds the mask of a cache group with its own context size by copying cells of the finished main
// mask in the order given by `ranges`, minus those that fell out of the attention window.
// `positions` needs an entry for each processed row.
template <class T>
void writeWindowGroupMask(T* groupMask, size_t groupElements, int32_t groupVariant, int32_t groupCtx,
                          const T* mainMask, size_t mainElements, const InferenceStep& step, int32_t groupNkv,
                          const std::vector<Range>& ranges, const int32_t* positions, int32_t windowSize,
                          uint64_t prefixSkip, T masked) {
  const size_t gctx = static_cast<size_t>(std::max(groupCtx, 0));
  const size_t mctx = static_cast<size_t>(std::max(step.ctx_size, 0));
  const size_t total = std::min(gctx * static_cast<size_t>(std::max(groupVariant, 0)), groupElements);
  fillWords(groupMask, total, masked);
  if (ranges.empty()) return;
  const int64_t lo = std::max<int64_t>(int64_t{step.n_kv} - groupNkv, static_cast<int64_t>(prefixSkip));
  for (int32_t i = 0; i < step.n_process; ++i) {
    T* dst = groupMask + static_cast<size_t>(i) * gctx;
    const T* src = mainMask + static_cast<size_t>(i) * mctx;
    if ((static_cast<size_t>(i) + 1) * gctx > total || (static_cast<size_t>(i) + 1) * mctx > mainElements) break;
    // Cells from `lo` up to `hi` are outside this row's window. With n_kv 100, window 32 and a row
    // two positions after the first, hi is 71: cached slots 71 to 99 plus 3 new tokens make 32. A
    // window size below 1 turns this off.
    const int64_t hi = int64_t{step.n_kv} - windowSize + 1 + positions[i] - positions[0];
    const bool gap = windowSize >= 1 && hi > lo;
    int64_t d = 0;
    for (const Range& r : ranges) {
      const int64_t length = static_cast<int64_t>(r.count);
      if (r.source >= 0) {
        for (int64_t k = 0; k < length; ++k) {
          const int64_t s = int64_t{r.source} + k;
          const int64_t t = d + k;
          if (t >= static_cast<int64_t>(gctx)) break;
          if (s >= static_cast<int64_t>(mctx)) break;
          // Skipped cells keep the masked value from the initial fill.
          if (gap && s >= lo && s < hi) continue;
          dst[t] = src[s];
        }
      }
      // Advances for a negative source too, which leaves that stretch of the group row masked.
      d += length;
    }
  }
}

// Reorders the past of each row in place to follow a moved cache. `scratch` must hold at least as
// many elements as a row has beyond the unmoved start.
template <class T>
void rearrangeWindowMask(T* mask, size_t elements, const InferenceStep& step, const std::vector<Range>& ranges,
                         T masked, T* scratch) {
  const int64_t ctx = std::max(step.ctx_size, 0);
  int64_t s = 0;
  // Leading ranges that are already in place are passed over: with (0, 4), (4, 2), (8, 3), s
  // becomes 6 and work starts at the third range.
  size_t k = 0;
  while (k < ranges.size() && ranges[k].source == s) s += static_cast<int64_t>(ranges[k++].count);
  if (s + step.variant - step.n_process >= ctx) return;
  for (int32_t i = 0; i < step.n_process; ++i) {
    if ((static_cast<int64_t>(i) + 1) * ctx > static_cast<int64_t>(elements)) break;
    T* row = mask + static_cast<size_t>(i) * static_cast<size_t>(ctx);
    // Sources and destinations can overlap within the row, so the tail is copied out before it is
    // overwritten.
    std::copy(row + s, row + ctx, scratch);
    int64_t d = s;
    for (size_t r = k; r < ranges.size() && d < ctx; ++r) {
      const int64_t length = std::min(static_cast<int64_t>(ranges[r].count), ctx - d);
      if (ranges[r].source < 0) {
        fillWords(row + d, static_cast<size_t>(length), masked);
      } else {
        // Sources are rebased because scratch starts at slot s; one that falls outside the copied
        // tail is written as masked.
        const int64_t from = int64_t{ranges[r].source} - s;
        for (int64_t j = 0; j < length; ++j) {
          const int64_t f = from + j;
          row[d + j] = (f >= 0 && f < ctx - s) ? scratch[f] : masked;
        }
      }
      d += static_cast<int64_t>(ranges[r].count);
    }
  }
}

// Writes n ones, then up to ctxSize zeros, and leaves later elements alone. With n 3, ctxSize 5
// and 6 elements, the result is 1 1 1 0 0 0.
template <class T>
void writeCrossAttentionMask(T* target, size_t elements, uint64_t n, int32_t ctxSize) {
  const size_t ones = std::min<size_t>(n, elements);
  std::fill(target, target + ones, T{1});
  const size_t end = std::min<size_t>(n + static_cast<size_t>(std::max(ctxSize, 0)), elements);
  if (end > ones) std::fill(target + ones, target + end, T{0});
}

template <class T>
void writeCrossRowMask(T* cross, size_t crossBytes, T* flags, size_t flagElements, int32_t variant, int64_t firstImage,
                       uint64_t queryTokens) {
  if (variant <= 0) return;
  // 32-bit elements use the largest signed value, narrower ones all bits set. The outer cast
  // brings ~ back from int to T.
  const T full = sizeof(T) == 4 ? T(0x7FFFFFFF) : T(~T{0});
  const size_t rowElements = crossBytes / static_cast<size_t>(variant) / sizeof(T);
  const int64_t head = firstImage >= 1 ? std::min<int64_t>(firstImage, variant) : 0;
  // Flags are 0 for rows before the first image and rows past the query: firstImage 3, 10 tokens
  // and variant 16 set rows 3 to 9. The cross rows themselves are filled completely in each case.
  for (int64_t j = 0; j < variant; ++j) {
    if (static_cast<size_t>(j) < flagElements)
      flags[j] = (j < head || static_cast<uint64_t>(j) >= queryTokens) ? T{0} : full;
    if (rowElements != 0) std::fill(cross + j * rowElements, cross + (j + 1) * rowElements, full);
  }
}

// Produces text such as [(0, 4), (-1, 2)], source before count; an empty list gives [].
std::string formatWriteRanges(const std::vector<Range>& ranges) {
  std::string out = "[";
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({}, {})", ranges[i].source, ranges[i].count);
  }
  out += "]";
  return out;
}

// The template bodies live in this source file, so other units can link only the element types
// instantiated below. A new element type or a new public template has to be added here.
#define TEVRA_MASK_INSTANTIATE(T)                                                                                  \
  template void AttentionMaskSpec::fillMaskRow<T>(T*, size_t, const InferenceStep&, uint64_t, T) const;           \
  template void AttentionMaskSpec::fillBatchMaskRow<T>(T*, size_t, const InferenceStep&, uint64_t, uint64_t,       \
                                                       uint64_t, std::span<const MaskRun>, T, T) const;            \
  template void writeAttentionMask<T>(T*, size_t, const InferenceStep&, const AttentionMaskSpec&, T, T, bool);     \
  template void writeBatchAttentionMask<T>(T*, size_t, const InferenceStep&, const AttentionMaskSpec&,             \
                                           const std::vector<uint64_t>&, uint64_t, T, T, const BatchPads*);        \
  template void writeWindowGroupMask<T>(T*, size_t, int32_t, int32_t, const T*, size_t, const InferenceStep&,      \
                                        int32_t, const std::vector<Range>&, const int32_t*, int32_t, uint64_t, T); \
  template void rearrangeWindowMask<T>(T*, size_t, const InferenceStep&, const std::vector<Range>&, T, T*);        \
  template void writeCrossAttentionMask<T>(T*, size_t, uint64_t, int32_t);                                         \
  template void writeCrossRowMask<T>(T*, size_t, T*, size_t, int32_t, int64_t, uint64_t);

TEVRA_MASK_INSTANTIATE(uint8_t)
TEVRA_MASK_INSTANTIATE(uint16_t)
TEVRA_MASK_INSTANTIATE(uint32_t)

#undef TEVRA_MASK_INSTANTIATE

}  // namespace dunmar
