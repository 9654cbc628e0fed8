#include "dunmar/kv/SmartMask.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DUNMAR_SMARTMASK_AVX2 1
#endif

#include "dunmar/kv/CacheGroup.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

using tevra::profiling::TraceScope;

// Copies `count` elements of `width` bytes; a single element is one store.
inline void copyElements(uint8_t* dst, const uint8_t* src, uint64_t count, uint32_t width) {
  if (count == 1) {
    switch (width) {
      case 1: *dst = *src; return;
      case 2: std::memcpy(dst, src, 2); return;
      case 4: std::memcpy(dst, src, 4); return;
      default: break;
    }
  }
  std::memcpy(dst, src, count * width);
}

// Copies `rows` rows of `Bytes` bytes between two strided row sets, in 16-byte pieces the
// compiler keeps in registers (no call per row).
// Destination rows lie a cache row apart (a page or more): each one is prefetched for writing
// this many rows ahead, so that their misses overlap.
constexpr uint64_t kPrefetchRows = 8;

template <uint64_t Bytes>
inline void prefetchRow(uint8_t* row) noexcept {
  for (uint64_t b = 0; b < Bytes; b += 64) __builtin_prefetch(row + b, 1);
  __builtin_prefetch(row + Bytes - 1, 1);
}

template <uint64_t Bytes>
void copyRowsOf(uint8_t* dst, uint64_t dstStride, const uint8_t* src, uint64_t srcStride, uint64_t rows) {
  for (uint64_t i = 0; i < rows; ++i, dst += dstStride, src += srcStride) {
    if (i + kPrefetchRows < rows) prefetchRow<Bytes>(dst + kPrefetchRows * dstStride);
    if constexpr (Bytes < 16) {
      std::memcpy(dst, src, Bytes);
    } else {
      for (uint64_t b = 0; b < Bytes; b += 16) std::memcpy(dst + b, src + b, 16);
    }
  }
}

#if defined(DUNMAR_SMARTMASK_AVX2)
// The same in 32-byte pieces: half the stores, each of which waits on a missing line.
template <uint64_t Bytes>
__attribute__((target("avx2"))) void copyRowsAvx2(uint8_t* dst, uint64_t dstStride, const uint8_t* src,
                                                  uint64_t srcStride, uint64_t rows) {
  static_assert(Bytes % 32 == 0);
  for (uint64_t i = 0; i < rows; ++i, dst += dstStride, src += srcStride) {
    if (i + kPrefetchRows < rows) prefetchRow<Bytes>(dst + kPrefetchRows * dstStride);
    for (uint64_t b = 0; b < Bytes; b += 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + b),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + b)));
  }
}

// Whole cache lines at a line-aligned place by streaming stores, which write the lines
// without first reading them: a key row of a step sits on a page of its own, and a prompt
// step's value blocks land at positions no step has written since, so a store that reads its
// line first waits on a miss. The callers' fence orders them before the caller's release.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) void streamLines(uint8_t* dst, const uint8_t* src,
                                                                              uint64_t bytes) {
  for (uint64_t b = 0; b < bytes; b += 32)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + b),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + b)));
}

// Rows of whole lines at line-aligned places, streamed.
template <uint64_t Bytes>
__attribute__((target("avx2"))) void streamRowsAvx2(uint8_t* dst, uint64_t dstStride, const uint8_t* src,
                                                    uint64_t srcStride, uint64_t rows) {
  static_assert(Bytes % 64 == 0);
  for (uint64_t i = 0; i < rows; ++i, dst += dstStride, src += srcStride) streamLines(dst, src, Bytes);
  _mm_sfence();
}

// One block of whole lines at a line-aligned place, streamed.
__attribute__((target("avx2"))) void streamBlockAvx2(uint8_t* dst, const uint8_t* src, uint64_t bytes) {
  streamLines(dst, src, bytes);
  _mm_sfence();
}

bool hasAvx2() noexcept {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

template <uint64_t Bytes>
void copyWideRows(uint8_t* dst, uint64_t dstStride, const uint8_t* src, uint64_t srcStride, uint64_t rows) {
#if defined(DUNMAR_SMARTMASK_AVX2)
  if (hasAvx2()) {
    if (((reinterpret_cast<uintptr_t>(dst) | dstStride) & 63) == 0)
      return streamRowsAvx2<Bytes>(dst, dstStride, src, srcStride, rows);
    return copyRowsAvx2<Bytes>(dst, dstStride, src, srcStride, rows);
  }
#endif
  copyRowsOf<Bytes>(dst, dstStride, src, srcStride, rows);
}

// A contiguous block (a head's values of a run): streamed when it is whole lines at a
// line-aligned place and large enough that its lines would miss (a decode token's row of
// values stays with memcpy).
constexpr uint64_t kStreamedBlockBytes = 4096;

void copyBlock(uint8_t* dst, const uint8_t* src, uint64_t bytes) {
#if defined(DUNMAR_SMARTMASK_AVX2)
  if (bytes >= kStreamedBlockBytes && ((reinterpret_cast<uintptr_t>(dst) | bytes) & 63) == 0 && hasAvx2())
    return streamBlockAvx2(dst, src, bytes);
#endif
  std::memcpy(dst, src, bytes);
}

// The same for any row size: the row sizes of the usual head widths get the fixed loops.
void copyRows(uint8_t* dst, uint64_t dstStride, const uint8_t* src, uint64_t srcStride, uint64_t rows,
              uint64_t bytes) {
  switch (bytes) {
    case 1: return copyRowsOf<1>(dst, dstStride, src, srcStride, rows);
    case 2: return copyRowsOf<2>(dst, dstStride, src, srcStride, rows);
    case 4: return copyRowsOf<4>(dst, dstStride, src, srcStride, rows);
    case 64: return copyWideRows<64>(dst, dstStride, src, srcStride, rows);
    case 128: return copyWideRows<128>(dst, dstStride, src, srcStride, rows);
    case 256: return copyWideRows<256>(dst, dstStride, src, srcStride, rows);
    case 512: return copyWideRows<512>(dst, dstStride, src, srcStride, rows);
    default:
      for (uint64_t i = 0; i < rows; ++i, dst += dstStride, src += srcStride) std::memcpy(dst, src, bytes);
  }
}

}  // namespace

void SmartMask::completeInit(CacheGroup& group) {
  const uint32_t value = group.clear;
  const uint32_t width = group.nBytes;
  if (value == 0) {
    m_clearer = [width](void* p, size_t n) { std::memset(p, 0, n * width); };
    return;
  }
  switch (width) {
    case 1:
      m_clearer = [value](void* p, size_t n) { std::memset(p, static_cast<int>(value & 0xFFu), n); };
      break;
    case 2:
      m_clearer = [value](void* p, size_t n) {
        std::fill_n(static_cast<uint16_t*>(p), n, static_cast<uint16_t>(value & 0xFFFFu));
      };
      break;
    case 4:
      m_clearer = [value](void* p, size_t n) { std::fill_n(static_cast<uint32_t*>(p), n, value); };
      break;
    default:
      break;
  }
}

void SmartMask::clear(CacheGroup& group, KVTensor& tensor) {
  m_clearer(tensor.key, group.nElem);
  m_clearer(tensor.val, group.nElem);
}

void SmartMask::updateKV(CacheGroup& group, KVTensor& tensor, int32_t ar, int32_t cl,
                         const UpdateStrategy& strategy) {
  TraceScope scope(&tensor, "updateKV");
  const uint32_t W = group.nBytes;
  const uint64_t E = group.n_embed;
  const uint64_t H = tensor.n_heads;
  const uint64_t L = static_cast<uint64_t>(rowLength(ar, cl));
  const uint64_t A = static_cast<uint64_t>(ar);
  const uint64_t B = getBatchCount();
  const uint64_t S = H * E * L;
  uint8_t* const newKeys = tensor.key + B * S * W;
  uint8_t* const newVals = tensor.val + B * S * W;
  std::vector<Range> scratch;
  for (uint64_t b = 0; b < B; ++b) {
    for (uint64_t h = 0; h < H; ++h) {
      const std::vector<Range>& runs = headRuns(strategy, tensor, static_cast<int>(h), scratch);
      if (runs.empty()) continue;
      uint8_t* cacheRow = tensor.key + (b * S + h * E * L) * W;
      const uint8_t* newRow = newKeys + ((b * H + h) * E * A) * W;
      if (runs.size() == 1) {
        // One run (every prompt step and decode token without eviction): the head's E rows at
        // once, each a block of the run's elements.
        const Range& r = runs.front();
        copyRows(cacheRow + static_cast<uint64_t>(r.destination) * W, L * W,
                 newRow + static_cast<uint64_t>(r.source) * W, A * W, E, r.count * W);
      } else {
        for (uint64_t j = 0; j < E; ++j, cacheRow += L * W, newRow += A * W) {
          for (const Range& r : runs)
            copyElements(cacheRow + static_cast<uint64_t>(r.destination) * W,
                         newRow + static_cast<uint64_t>(r.source) * W, r.count, W);
        }
      }
      uint8_t* cacheVal = tensor.val + (b * S + h * L * E) * W;
      const uint8_t* newVal = newVals + ((b * H + h) * A * E) * W;
      for (const Range& r : runs)
        copyBlock(cacheVal + static_cast<uint64_t>(r.destination) * E * W,
                  newVal + static_cast<uint64_t>(r.source) * E * W, r.count * E * W);
    }
  }
}

void SmartMask::reduceKV(CacheGroup& group, KVTensor& tensor, int32_t ar, int32_t cl,
                         const UpdateStrategy& strategy) {
  TraceScope scope(&tensor, "reduceKV");
  const uint32_t W = group.nBytes;
  const uint64_t E = group.n_embed;
  const uint64_t H = tensor.n_heads;
  const uint64_t L = static_cast<uint64_t>(rowLength(ar, cl));
  // Every batch sequence holds H heads of its own, one after another.
  const uint64_t B = getBatchCount();
  std::vector<Range> scratch;
  const std::vector<Range>& runs = headRuns(strategy, tensor, 0, scratch);
  for (uint64_t row = 0; row < B * H * E; ++row) {
    uint8_t* base = tensor.key + row * L * W;
    for (const Range& r : runs) m_clearer(base + static_cast<uint64_t>(r.source) * W, r.count);
  }
  for (uint64_t h = 0; h < B * H; ++h) {
    uint8_t* base = tensor.val + h * L * E * W;
    for (const Range& r : runs) m_clearer(base + static_cast<uint64_t>(r.source) * E * W, r.count * E);
  }
}

void SmartMask::moveKV(CacheGroup& group, KVTensor& tensor, int32_t ar, int32_t cl,
                       const UpdateStrategy& strategy) {
  TraceScope scope(&tensor, "moveKV");
  const uint32_t W = group.nBytes;
  const uint64_t E = group.n_embed;
  const uint64_t H = tensor.n_heads;
  const uint64_t L = static_cast<uint64_t>(rowLength(ar, cl));
  const uint64_t B = getBatchCount();
  std::vector<Range> scratch;
  for (uint64_t bh = 0; bh < B * H; ++bh) {
    const uint64_t h = bh % H;
    const std::vector<Range>& runs = headRuns(strategy, tensor, static_cast<int>(h), scratch);
    for (uint64_t j = 0; j < E; ++j) {
      uint8_t* row = tensor.key + (bh * E + j) * L * W;
      for (const Range& r : runs)
        std::memmove(row + static_cast<uint64_t>(r.destination) * W,
                     row + static_cast<uint64_t>(r.source) * W, r.count * W);
    }
    uint8_t* base = tensor.val + bh * L * E * W;
    for (const Range& r : runs)
      std::memmove(base + static_cast<uint64_t>(r.destination) * E * W,
                   base + static_cast<uint64_t>(r.source) * E * W, r.count * E * W);
  }
}

void SmartMask::reshapeCache(CacheGroup& group, KVTensor& tensor, int32_t arOld, int32_t clOld,
                             int32_t arNew, int32_t clNew) {
  TraceScope scope(&tensor, "reshapeCache");
  int64_t oldL = 0;
  int64_t newL = 0;
  if (scatter) {
    oldL = clOld;
    newL = clNew;
  } else {
    oldL = arOld == clOld ? clOld : clOld - arOld;
    newL = clNew - arNew;
  }
  if (oldL == newL || oldL < 0 || newL < 0) return;
  const uint64_t W = group.nBytes;
  const uint64_t E = group.n_embed;
  const uint64_t H = tensor.n_heads;
  const uint64_t oL = static_cast<uint64_t>(oldL);
  const uint64_t nL = static_cast<uint64_t>(newL);
  // Every batch sequence holds H heads of its own, one after another.
  const uint64_t B = getBatchCount();
  const uint64_t rows = B * H * E;
  if (nL < oL) {
    for (uint64_t r = 0; r < rows; ++r) std::memmove(tensor.key + r * nL * W, tensor.key + r * oL * W, nL * W);
    for (uint64_t h = 0; h < B * H; ++h)
      std::memmove(tensor.val + h * nL * E * W, tensor.val + h * oL * E * W, nL * E * W);
    return;
  }
  const uint64_t d = nL - oL;
  for (uint64_t r = rows; r-- > 0;) {
    std::memmove(tensor.key + r * nL * W, tensor.key + r * oL * W, oL * W);
    m_clearer(tensor.key + (r * nL + oL) * W, d);
  }
  for (uint64_t h = B * H; h-- > 0;) {
    std::memmove(tensor.val + h * nL * E * W, tensor.val + h * oL * E * W, oL * E * W);
    m_clearer(tensor.val + (h * nL + oL) * E * W, d * E);
  }
}

void SmartMask::loadCache(CacheGroup& group, KVTensor& tensor, std::istream& in, bool keys,
                          uint16_t n, uint16_t maxHeads, int32_t ar, int32_t cl) {
  TraceScope scope(&tensor, "loadCache");
  const uint64_t W = group.nBytes;
  const uint64_t E = group.n_embed;
  const uint64_t H = tensor.n_heads;
  const uint64_t L = static_cast<uint64_t>(rowLength(ar, cl));
  if (keys) {
    for (uint64_t r = 0; r < H * E; ++r)
      in.read(reinterpret_cast<char*>(tensor.key + r * L * W), static_cast<std::streamsize>(n * W));
  } else {
    for (uint64_t h = 0; h < H; ++h)
      in.read(reinterpret_cast<char*>(tensor.val + h * L * E * W), static_cast<std::streamsize>(n * E * W));
  }
  if (maxHeads > H) in.seekg(static_cast<std::streamoff>((maxHeads - H) * n * E * W), std::ios::cur);
}

void SmartMask::dumpCache(CacheGroup& group, KVTensor& tensor, std::ostream& out, bool keys,
                          uint16_t n, uint16_t maxHeads, int32_t ar, int32_t cl) {
  TraceScope scope(&tensor, "dumpCache");
  const uint64_t W = group.nBytes;
  const uint64_t E = group.n_embed;
  const uint64_t H = tensor.n_heads;
  const uint64_t L = static_cast<uint64_t>(rowLength(ar, cl));
  if (keys) {
    for (uint64_t r = 0; r < H * E; ++r)
      out.write(reinterpret_cast<const char*>(tensor.key + r * L * W), static_cast<std::streamsize>(n * W));
  } else {
    for (uint64_t h = 0; h < H; ++h)
      out.write(reinterpret_cast<const char*>(tensor.val + h * L * E * W),
                static_cast<std::streamsize>(n * E * W));
  }
  // The missing heads' space is written as zero bytes, so the block always has its full size.
  if (maxHeads > H) writeZeros(out, (maxHeads - H) * n * E * W);
}

void SmartMask::dumpTensor(CacheGroup& group, KVTensor& tensor, KVCacheBuffer& out, bool keys,
                           uint16_t n, uint16_t maxHeads, int32_t ar, int32_t cl) {
  const uint64_t W = group.nBytes;
  const uint64_t E = group.n_embed;
  const uint64_t H = tensor.n_heads;
  const uint64_t L = static_cast<uint64_t>(rowLength(ar, cl));
  if (n == 0) {
    // An empty cache writes nothing (the target may have no memory at all).
  } else if (keys) {
    for (uint64_t r = 0; r < H * E; ++r) {
      std::memcpy(out.data + out.position, tensor.key + r * L * W, n * W);
      out.position += n * W;
    }
  } else {
    for (uint64_t h = 0; h < H; ++h) {
      std::memcpy(out.data + out.position, tensor.val + h * L * E * W, n * E * W);
      out.position += n * E * W;
    }
  }
  if (maxHeads > H) out.position += (maxHeads - H) * n * E * W;
}

namespace {

// The 8 x 8 bytes of eight words transposed: byte i of word k becomes byte k of word i
// (little-endian words), by swapping 4 x 4, 2 x 2 and 1 x 1 blocks.
inline void transposeBytes8(uint64_t w[8]) {
  for (int i = 0; i < 4; ++i) {
    const uint64_t a = w[i], b = w[i + 4];
    w[i] = (a & 0x00000000FFFFFFFFull) | (b << 32);
    w[i + 4] = (a >> 32) | (b & 0xFFFFFFFF00000000ull);
  }
  for (int i : {0, 1, 4, 5}) {
    const uint64_t a = w[i], b = w[i + 2], m = 0x0000FFFF0000FFFFull;
    w[i] = (a & m) | ((b & m) << 16);
    w[i + 2] = ((a >> 16) & m) | (b & ~m);
  }
  for (int i : {0, 2, 4, 6}) {
    const uint64_t a = w[i], b = w[i + 1], m = 0x00FF00FF00FF00FFull;
    w[i] = (a & m) | ((b & m) << 8);
    w[i + 1] = ((a >> 8) & m) | (b & ~m);
  }
}

// n columns of E rows of L bytes (keys [dim][position]) as n rows of E bytes, in 8 x 8 tiles
// where both counts allow, byte by byte elsewhere.
void transposeKeys(const uint8_t* keys, uint64_t E, uint64_t L, uint64_t n, uint8_t* out) {
  const uint64_t tiledE = std::endian::native == std::endian::little ? E / 8 * 8 : 0, tiledN = n / 8 * 8;
  for (uint64_t j = 0; j < tiledE; j += 8)
    for (uint64_t p = 0; p < tiledN; p += 8) {
      uint64_t w[8];
      for (uint64_t i = 0; i < 8; ++i) std::memcpy(&w[i], keys + (j + i) * L + p, 8);
      transposeBytes8(w);
      for (uint64_t i = 0; i < 8; ++i) std::memcpy(out + (p + i) * E + j, &w[i], 8);
    }
  for (uint64_t j = 0; j < E; ++j)
    for (uint64_t p = j < tiledE ? tiledN : 0; p < n; ++p) out[p * E + j] = keys[j * L + p];
}

}  // namespace

void SmartMask::copyHead(CacheGroup& group, const KVTensor& tensor, uint32_t head, uint32_t n,
                         int32_t ar, int32_t cl, uint8_t* out) const {
  const uint64_t W = group.nBytes;
  const uint64_t E = group.n_embed;
  const uint64_t L = static_cast<uint64_t>(rowLength(ar, cl));
  if (head >= tensor.n_heads) {
    std::memset(out, 0x80, 2 * n * E * W);
    return;
  }
  if (W == 1) {
    transposeKeys(tensor.key + head * E * L, E, L, n, out);
  } else {
    for (uint64_t j = 0; j < E; ++j) {
      const uint8_t* row = tensor.key + (head * E + j) * L * W;
      for (uint64_t p = 0; p < n; ++p) std::memcpy(out + (p * E + j) * W, row + p * W, W);
    }
  }
  std::memcpy(out + n * E * W, tensor.val + head * L * E * W, n * E * W);
}

}  // namespace dunmar
