/*
 * Keeps an 8-bit key/value cache in a tiled, sign-flipped form and converts it to and from flat
 * rows. KeyTiles and ValueTiles turn a position and a dimension into a byte offset inside one
 * head, and the update, reduce, move, reshape, load and dump methods reach the buffers through
 * these offsets or through the block strides they imply. In each buffer the cache of all heads
 * comes first and the new rows of a step follow it, which is where updateKV reads them.
 * completeInit has to accept the group's variants first, because the offset arithmetic stays
 * inside a head only for lengths and widths that layoutFits allows.
 */
#include "dunmar/kv/NativeKV.hpp"

#include <algorithm>
#include <cstring>
#include <istream>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "dunmar/kv/CacheGroup.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

using tevra::profiling::TraceScope;

// XOR with this bit maps unsigned bytes centred on 128 to signed bytes centred on 0, and is its
// own inverse: flat 0x80 is stored as 0x00, and flat 0x83 as 0x03. A zeroed tile therefore reads
// back as 0x80.
constexpr uint8_t kSign = 0x80;

// Key offsets inside one head block laid out for `positions` positions: the offset of (p, j)
// is pos(p) + quad(j / 4) + j % 4.
struct KeyTiles {
  // Positions per key block: the whole length up to 256, then 256. The lower bound of 1 keeps the
  // divisions in pos() defined for a length of zero.
  uint64_t pk;
  uint64_t E;
  KeyTiles(uint64_t positions, uint64_t embed) : pk(std::clamp<uint64_t>(positions, 1, 256)), E(embed) {}
  // Block, then column within a strip, then group of 32 positions within the block. With 512
  // positions and E = 64, p = 300 gives 1 x 256 x 64 + 4 x 12 + 1024 x 1 = 17456.
  uint64_t pos(uint64_t p) const { return (p / pk) * pk * E + 4 * (p % 32) + 1024 * ((p % pk) / 32); }
  // Eight quads fill a 1024-byte tile of 32 positions by 32 dimensions, and the next 32 dimensions
  // start pk x 32 bytes on. With pk = 256, quad 9 (dimensions 36 to 39) is at 8192 + 128 = 8320.
  uint64_t quad(uint64_t q) const { return (q / 8) * pk * 32 + 128 * (q % 8); }
  // Dimension group g (32 dimensions) of the block holding 32-aligned position p.
  uint64_t tile(uint64_t p, uint64_t g) const { return pos(p) + g * pk * 32; }
};

// Value offsets inside one head block laid out for `positions` positions: the offset of
// (p, j) is pos(p) + chunk(j / 32) + 4 (j % 32).
struct ValueTiles {
  uint64_t positions;
  // Dimensions per value block: 64, or the whole width when it is smaller. It depends on embed
  // alone, so two layouts of different lengths share it.
  uint64_t pv;
  ValueTiles(uint64_t positions, uint64_t embed) : positions(positions), pv(std::min<uint64_t>(embed, 64)) {}
  // Four positions interleave byte by byte in a strip, and eight strips make a group of 32. With
  // pv = 64, p = 37 gives 2048 + 1 + 128 = 2177.
  uint64_t pos(uint64_t p) const { return (p / 32) * pv * 32 + (p % 4) + 128 * ((p / 4) % 8); }
  uint64_t chunk(uint64_t c) const {
    const uint64_t j = 32 * c;
    // A whole dimension block spans all positions before the next begins. With 512 positions and
    // pv = 64, chunk 3 starts at dimension 96, so its offset is 1 x 512 x 64 + 1024 = 33792.
    return (j / pv) * positions * pv + 1024 * ((j % pv) / 32);
  }
};

// A 128-byte strip holds `count` (at most 32) columns of four bytes; row k of the flat form
// starts at rows + k x stride. Conversions flip the sign bit on the way.
// Sixteen strip columns from or to four rows: strip[4 i + k] = rows[k x stride + i] ^ 0x80,
// i < 16. Vector byte interleaving where the target has it.
inline void toStrip16(uint8_t* strip, const uint8_t* rows, uint64_t stride) {
#if defined(__SSE2__)
  const __m128i sign = _mm_set1_epi8(static_cast<char>(kSign));
  // Unaligned loads, because a flat row can start at any byte address.
  auto row = [&](uint64_t k) {
    return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + k * stride)), sign);
  };
  const __m128i r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
  // The byte interleave pairs rows 0 and 1, and rows 2 and 3; the 16-bit interleave below then
  // joins the pairs, so each column comes out as r0[i], r1[i], r2[i], r3[i].
  const __m128i lo01 = _mm_unpacklo_epi8(r0, r1), lo23 = _mm_unpacklo_epi8(r2, r3);
  const __m128i hi01 = _mm_unpackhi_epi8(r0, r1), hi23 = _mm_unpackhi_epi8(r2, r3);
  __m128i* out = reinterpret_cast<__m128i*>(strip);
  _mm_storeu_si128(out, _mm_unpacklo_epi16(lo01, lo23));
  _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(lo01, lo23));
  _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(hi01, hi23));
  _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(hi01, hi23));
#elif defined(__ARM_NEON)
  const uint8x16_t sign = vdupq_n_u8(kSign);
  uint8x16x4_t v;
  for (int k = 0; k < 4; ++k) v.val[k] = veorq_u8(vld1q_u8(rows + k * stride), sign);
  vst4q_u8(strip, v);
#else
  for (uint64_t i = 0; i < 16; ++i)
    for (uint64_t k = 0; k < 4; ++k) strip[4 * i + k] = rows[k * stride + i] ^ kSign;
#endif
}

// Exact inverse of toStrip16: 64 strip bytes become 16 bytes in each of four rows.
inline void fromStrip16(const uint8_t* strip, uint8_t* rows, uint64_t stride) {
#if defined(__SSE2__)
  const __m128i sign = _mm_set1_epi8(static_cast<char>(kSign));
  const __m128i* in = reinterpret_cast<const __m128i*>(strip);
  const __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1);
  const __m128i v2 = _mm_loadu_si128(in + 2), v3 = _mm_loadu_si128(in + 3);
  // Three rounds of byte interleaving gather each row's bytes; the last splits the halves.
  const __m128i t0 = _mm_unpacklo_epi8(v0, v1), t1 = _mm_unpackhi_epi8(v0, v1);
  const __m128i t2 = _mm_unpacklo_epi8(v2, v3), t3 = _mm_unpackhi_epi8(v2, v3);
  const __m128i u0 = _mm_unpacklo_epi8(t0, t1), u1 = _mm_unpackhi_epi8(t0, t1);
  const __m128i u2 = _mm_unpacklo_epi8(t2, t3), u3 = _mm_unpackhi_epi8(t2, t3);
  const __m128i w0 = _mm_unpacklo_epi8(u0, u1), w1 = _mm_unpackhi_epi8(u0, u1);
  const __m128i w2 = _mm_unpacklo_epi8(u2, u3), w3 = _mm_unpackhi_epi8(u2, u3);
  auto store = [&](uint64_t k, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows + k * stride), _mm_xor_si128(v, sign));
  };
  // By now w0 holds columns 0 to 7 of rows 0 and 1, and w2 columns 8 to 15 of the same rows; w1
  // and w3 do so for rows 2 and 3. Joining equal halves completes each row.
  store(0, _mm_unpacklo_epi64(w0, w2));
  store(1, _mm_unpackhi_epi64(w0, w2));
  store(2, _mm_unpacklo_epi64(w1, w3));
  store(3, _mm_unpackhi_epi64(w1, w3));
#elif defined(__ARM_NEON)
  const uint8x16_t sign = vdupq_n_u8(kSign);
  const uint8x16x4_t v = vld4q_u8(strip);
  for (int k = 0; k < 4; ++k) vst1q_u8(rows + k * stride, veorq_u8(v.val[k], sign));
#else
  for (uint64_t i = 0; i < 16; ++i)
    for (uint64_t k = 0; k < 4; ++k) rows[k * stride + i] = strip[4 * i + k] ^ kSign;
#endif
}

// Writes only the `count` columns and `nrows` rows it is given; the other bytes of the strip keep
// their contents. Partial strips arise at the end of a head whose entry count is not a multiple of
// 32 for keys or of 4 for values.
void toStrip(uint8_t* strip, const uint8_t* rows, uint64_t stride, uint64_t count, uint64_t nrows) {
  if (nrows == 4 && count == 32) {
    toStrip16(strip, rows, stride);
    // The second half starts 16 columns on, which is 64 bytes in the strip but only 16 in each
    // row.
    toStrip16(strip + 64, rows + 16, stride);
    return;
  }
  if (nrows == 4) {
    const uint8_t* r0 = rows;
    const uint8_t* r1 = rows + stride;
    const uint8_t* r2 = rows + 2 * stride;
    const uint8_t* r3 = rows + 3 * stride;
    for (uint64_t i = 0; i < count; ++i) {
      strip[4 * i] = r0[i] ^ kSign;
      strip[4 * i + 1] = r1[i] ^ kSign;
      strip[4 * i + 2] = r2[i] ^ kSign;
      strip[4 * i + 3] = r3[i] ^ kSign;
    }
    return;
  }
  // Fewer than four rows: the last value strip of a head, when n is not a multiple of 4.
  for (uint64_t k = 0; k < nrows; ++k)
    for (uint64_t i = 0; i < count; ++i) strip[4 * i + k] = rows[k * stride + i] ^ kSign;
}

// Mirror of toStrip with the same three paths. Columns and rows outside the counts are not written
// to the flat side, so a partial strip cannot spill into the next row.
void fromStrip(const uint8_t* strip, uint8_t* rows, uint64_t stride, uint64_t count, uint64_t nrows) {
  if (nrows == 4 && count == 32) {
    fromStrip16(strip, rows, stride);
    fromStrip16(strip + 64, rows + 16, stride);
    return;
  }
  if (nrows == 4) {
    uint8_t* r0 = rows;
    uint8_t* r1 = rows + stride;
    uint8_t* r2 = rows + 2 * stride;
    uint8_t* r3 = rows + 3 * stride;
    for (uint64_t i = 0; i < count; ++i) {
      r0[i] = strip[4 * i] ^ kSign;
      r1[i] = strip[4 * i + 1] ^ kSign;
      r2[i] = strip[4 * i + 2] ^ kSign;
      r3[i] = strip[4 * i + 3] ^ kSign;
    }
    return;
  }
  for (uint64_t k = 0; k < nrows; ++k)
    for (uint64_t i = 0; i < count; ++i) rows[k * stride + i] = strip[4 * i + k] ^ kSign;
}

// Flat head of n entries (keys [E][n], values [n][E]) to or from one tiled head block of
// `positions` positions, walking the side being written in memory order.
void tileHead(uint8_t* tiled, const uint8_t* flat, uint64_t n, uint64_t positions, uint64_t E, bool keys) {
  // Flat keys keep one row of n bytes per dimension, so quad q starts 4 x q rows down and the
  // stride is n. With n = 40, the strip at p = 32 takes only 8 columns.
  if (keys) {
    const KeyTiles kt(positions, E);
    for (uint64_t block = 0; block < n; block += kt.pk)
      for (uint64_t g = 0; g < E / 32; ++g)
        for (uint64_t p = block; p < std::min(n, block + kt.pk); p += 32)
          for (uint64_t q = 8 * g; q < 8 * g + 8; ++q)
            toStrip(tiled + kt.pos(p) + kt.quad(q), flat + 4 * q * n + p, n, std::min<uint64_t>(32, n - p), 4);
    return;
  }
  const ValueTiles vt(positions, E);
  // 32-dimension chunks per value block, one or two. The loops below go block, position group,
  // chunk, strip, which is the order of the offsets in ValueTiles. Flat values have one row of E
  // bytes per position, so here the stride is E.
  const uint64_t halves = vt.pv / 32;
  for (uint64_t b = 0; b < E / vt.pv; ++b)
    for (uint64_t group = 0; group < n; group += 32)
      for (uint64_t c = b * halves; c < (b + 1) * halves; ++c)
        for (uint64_t p = group; p < std::min(n, group + 32); p += 4)
          toStrip(tiled + vt.pos(p) + vt.chunk(c), flat + p * E + 32 * c, E, 32, std::min<uint64_t>(4, n - p));
}

// Reads back only the first n positions, so whatever the tiled head holds beyond them never
// reaches the flat side.
void untileHead(const uint8_t* tiled, uint8_t* flat, uint64_t n, uint64_t positions, uint64_t E, bool keys) {
  if (keys) {
    const KeyTiles kt(positions, E);
    for (uint64_t q = 0; q < E / 4; ++q)
      for (uint64_t p = 0; p < n; p += 32)
        fromStrip(tiled + kt.pos(p) + kt.quad(q), flat + 4 * q * n + p, n, std::min<uint64_t>(32, n - p), 4);
    return;
  }
  const ValueTiles vt(positions, E);
  for (uint64_t p = 0; p < n; p += 4)
    for (uint64_t c = 0; c < E / 32; ++c)
      fromStrip(tiled + vt.pos(p) + vt.chunk(c), flat + p * E + 32 * c, E, 32, std::min<uint64_t>(4, n - p));
}

// Moves `count` stretches of `len` bytes inside `base`, stretch i from oldAt(i) to newAt(i);
// both are ascending in i and stretches do not overlap. Growing (newAt(i) >= oldAt(i)) walks
// from the last stretch and zeroes every byte of [0, end) that no stretch lands on; shrinking
// walks from the first.
template <typename Old, typename New>
void relocate(uint8_t* base, uint64_t count, uint64_t len, Old oldAt, New newAt, bool grow, uint64_t end) {
  // When shrinking, each target lies at or below its source, so an ascending walk overwrites only
  // stretches already moved. memmove is needed because a stretch may overlap its own old place.
  // Bytes past the last stretch are left as they are.
  if (!grow) {
    for (uint64_t i = 0; i < count; ++i) std::memmove(base + newAt(i), base + oldAt(i), len);
    return;
  }
  // `placed` is the start of the part already finished. Sources still to be moved end at or below
  // the current source, which is at or below `to`, so zeroing from the end of this stretch up to
  // `placed` cannot destroy them.
  uint64_t placed = end;
  for (uint64_t i = count; i-- > 0;) {
    const uint64_t to = newAt(i);
    std::memmove(base + to, base + oldAt(i), len);
    std::memset(base + to + len, 0, placed - (to + len));
    placed = to;
  }
  std::memset(base, 0, placed);
}

// Only at multiples of 32 do source and destination begin at the same place inside a tile, which
// lets updateKV copy whole tiles as raw bytes.
bool aligned(const Range& r) { return r.source % 32 == 0 && r.destination % 32 == 0 && r.count % 32 == 0; }

}  // namespace

// Lengths must fill whole groups of 32 and, past 256, whole key blocks; widths must fill whole
// chunks and, past 64, whole value blocks. A length of 288 with E = 64 fails: a head has 18432
// bytes, but its second key block would place its second dimension group at 16384 + 8192 = 24576.
bool NativeKV::layoutFits(int64_t positions, uint32_t embed) {
  return positions > 0 && positions % 32 == 0 && (positions <= 256 || positions % 256 == 0) && embed > 0 &&
         embed % 32 == 0 && (embed <= 64 || embed % 64 == 0);
}

// On failure the error flag and message are set and the caller returns at once, so loadCache and
// dumpCache leave their streams where they were.
bool NativeKV::checkEightBit(const CacheGroup& group) {
  if (group.nBytes == 1 && group.quantized) return true;
  m_error.store(true, std::memory_order_release);
  m_lastError = "Native KV only supports 8-bit KV$";
  return false;
}

void NativeKV::completeInit(CacheGroup& group) {
  // Zero is the cleared value of the stored form, matching the memsets in clear(), reduceKV and
  // relocate.
  group.clear = 0;
  if (group.nBytes != 1 || !group.quantized) {
    m_error.store(true, std::memory_order_release);
    m_lastError = "Native KV only supports uint8.";
    return;
  }
  // Every variant the group is laid out for must tile, and so must the new rows of the
  // variants whose outputs are native; anything else would place bytes outside the heads.
  auto refuse = [&](const char* what, int32_t positions) {
    m_error.store(true, std::memory_order_release);
    m_lastError = fmt::format("Native KV cannot tile {} {} with n_embed {} for CacheGroup {}", what, positions,
                              group.n_embed, group.prefix);
  };
  for (const auto& [model, variant] : group.variantMap) {
    // A variant whose two numbers are equal is exempt from the check; for the others the second is
    // the cache length L of the tile offsets.
    if (variant.first != variant.second && !layoutFits(variant.second, group.n_embed)) {
      refuse("CL", variant.second);
      return;
    }
  }
  for (const auto& [variant, native] : group.nativeOutput) {
    // Only native outputs arrive tiled. A flat output is read by plain row strides, so its row
    // count may be any number.
    if (native && variant.first != variant.second && !layoutFits(variant.first, group.n_embed)) {
      refuse("AR", variant.first);
      return;
    }
  }
}

// Covers nElem elements of each buffer, whatever part of them is currently laid out as cache.
void NativeKV::clear(CacheGroup& group, KVTensor& tensor) {
  std::memset(tensor.key, 0, group.nElem * group.nBytes);
  std::memset(tensor.val, 0, group.nElem * group.nBytes);
}

// Copies a step's new rows into the cache slots named by the runs, head by head. Native outputs
// are already tiled and sign-flipped, so their bytes move unchanged; flat outputs are tiled and
// flipped on the way. Source positions count within the A new rows, destinations within the L
// cached ones.
void NativeKV::updateKV(CacheGroup& group, KVTensor& tensor, int32_t ar, int32_t cl,
                        const UpdateStrategy& strategy) {
  TraceScope scope(&tensor, "updateKV");
  // A variant with no entry in nativeOutput counts as flat.
  const auto flag = group.nativeOutput.find({ar, cl});
  const bool native = flag != group.nativeOutput.end() && flag->second;
  const uint64_t E = group.n_embed;
  const uint64_t H = tensor.n_heads;
  const uint64_t L = static_cast<uint64_t>(cl);
  const uint64_t A = static_cast<uint64_t>(ar);
  // Cache and new rows need separate layouts, as their key block sizes can differ: A = 128 gives
  // 128-position blocks, while L = 1024 gives blocks of 256.
  const KeyTiles kc(L, E);
  const KeyTiles kn(A, E);
  const ValueTiles vc(L, E);
  const ValueTiles vn(A, E);
  const uint64_t quads = E / 4;
  const uint64_t chunks = E / 32;
  std::vector<Range> scratch;
  for (uint64_t h = 0; h < H; ++h) {
    const std::vector<Range>& runs = headRuns(strategy, tensor, static_cast<int>(h), scratch);
    uint8_t* const keyHead = tensor.key + h * L * E;
    uint8_t* const valHead = tensor.val + h * L * E;
    // New rows start after the cache of all H heads, so this offset moves whenever L changes.
    const uint8_t* const newKeys = tensor.key + H * L * E + h * A * E;
    const uint8_t* const newVals = tensor.val + H * L * E + h * A * E;
    for (const Range& r : runs) {
      const uint64_t s0 = static_cast<uint64_t>(r.source);
      const uint64_t d0 = static_cast<uint64_t>(r.destination);
      if (native && aligned(r)) {
        // Whole tiles: per 32-dimension group one copy per stretch inside a key block, per
        // value dimension block one copy of every position group.
        for (uint64_t g = 0; g < E / 32; ++g)
          for (uint64_t k = 0; k < r.count;) {
            const uint64_t s = s0 + k;
            const uint64_t d = d0 + k;
            // A copy stops at the nearer block edge of either side. With A = 128, L = 1024 and a
            // run 0 -> 192 of 128 entries, the first copy takes 64 and ends the cache block at
            // 256, and the second takes the other 64. Every length stays a multiple of 32, so s
            // and d stay aligned.
            const uint64_t len = std::min({r.count - k, kn.pk - s % kn.pk, kc.pk - d % kc.pk});
            std::memcpy(keyHead + kc.tile(d, g), newKeys + kn.tile(s, g), len * 32);
            k += len;
          }
        // Inside a value dimension block the position groups follow one another without gaps, so
        // an aligned run is a single stretch of count x pv bytes.
        for (uint64_t b = 0; b < E / vc.pv; ++b)
          std::memcpy(valHead + b * L * vc.pv + d0 * vc.pv, newVals + b * A * vn.pv + s0 * vn.pv,
                      r.count * vc.pv);
        continue;
      }
      // Runs that are not aligned, and all flat outputs, go entry by entry.
      for (uint64_t k = 0; k < r.count; ++k) {
        const uint64_t s = s0 + k;
        const uint64_t d = d0 + k;
        uint8_t* const key = keyHead + kc.pos(d);
        uint8_t* const val = valHead + vc.pos(d);
        if (native) {
          const uint8_t* const from = newKeys + kn.pos(s);
          for (uint64_t q = 0; q < quads; ++q) std::memcpy(key + kc.quad(q), from + kn.quad(q), 4);
          const uint8_t* const vfrom = newVals + vn.pos(s);
          for (uint64_t c = 0; c < chunks; ++c) {
            uint8_t* to = val + vc.chunk(c);
            const uint8_t* src = vfrom + vn.chunk(c);
            // One position owns every fourth byte of a strip; the bytes between belong to its
            // three neighbours and must not be touched, which rules out a block copy.
            for (uint64_t i = 0; i < 32; ++i) to[4 * i] = src[4 * i];
          }
        } else {
          for (uint64_t q = 0; q < quads; ++q) {
            uint8_t* to = key + kc.quad(q);
            // Flat keys are [E][A], so the four dimensions of a quad lie A bytes apart. With A =
            // 32, quad 2 of position 5 starts at 8 x 32 + 5 = 261.
            const uint8_t* src = newKeys + 4 * q * A + s;
            to[0] = src[0] ^ kSign;
            to[1] = src[A] ^ kSign;
            to[2] = src[2 * A] ^ kSign;
            to[3] = src[3 * A] ^ kSign;
          }
          const uint8_t* const vfrom = newVals + s * E;
          for (uint64_t c = 0; c < chunks; ++c) {
            uint8_t* to = val + vc.chunk(c);
            const uint8_t* src = vfrom + 32 * c;
            for (uint64_t i = 0; i < 32; ++i) to[4 * i] = src[i] ^ kSign;
          }
        }
      }
    }
  }
}

// Zeroes the entries named by each run's source and count; the destination is not used. Other
// positions in the same strips keep their bytes.
void NativeKV::reduceKV(CacheGroup& group, KVTensor& tensor, int32_t, int32_t cl,
                        const UpdateStrategy& strategy) {
  TraceScope scope(&tensor, "reduceKV");
  const uint64_t E = group.n_embed;
  const uint64_t L = static_cast<uint64_t>(cl);
  const KeyTiles kt(L, E);
  const ValueTiles vt(L, E);
  std::vector<Range> scratch;
  // The runs of head 0 are applied to every head, unlike in updateKV and moveKV, which ask for
  // them per head.
  const std::vector<Range>& runs = headRuns(strategy, tensor, 0, scratch);
  for (uint64_t h = 0; h < tensor.n_heads; ++h) {
    uint8_t* const keyHead = tensor.key + h * L * E;
    uint8_t* const valHead = tensor.val + h * L * E;
    for (const Range& r : runs)
      for (uint64_t k = 0; k < r.count; ++k) {
        const uint64_t p = static_cast<uint64_t>(r.source) + k;
        for (uint64_t q = 0; q < E / 4; ++q) std::memset(keyHead + kt.pos(p) + kt.quad(q), 0, 4);
        for (uint64_t c = 0; c < E / 32; ++c) {
          uint8_t* to = valHead + vt.pos(p) + vt.chunk(c);
          for (uint64_t i = 0; i < 32; ++i) to[4 * i] = 0;
        }
      }
  }
}

void NativeKV::moveKV(CacheGroup& group, KVTensor& tensor, int32_t, int32_t cl,
                      const UpdateStrategy& strategy) {
  TraceScope scope(&tensor, "moveKV");
  const uint64_t E = group.n_embed;
  const uint64_t L = static_cast<uint64_t>(cl);
  const KeyTiles kt(L, E);
  const ValueTiles vt(L, E);
  std::vector<Range> scratch;
  // Entry by entry in ascending order, as the runs ask: a run may read what an earlier one
  // wrote.
  for (uint64_t h = 0; h < tensor.n_heads; ++h) {
    const std::vector<Range>& runs = headRuns(strategy, tensor, static_cast<int>(h), scratch);
    uint8_t* const keyHead = tensor.key + h * L * E;
    uint8_t* const valHead = tensor.val + h * L * E;
    for (const Range& r : runs)
      for (uint64_t k = 0; k < r.count; ++k) {
        const uint64_t s = static_cast<uint64_t>(r.source) + k;
        const uint64_t d = static_cast<uint64_t>(r.destination) + k;
        // An entry already in place is skipped, which also keeps memcpy from being given the same
        // bytes as source and target.
        if (s == d) continue;
        for (uint64_t q = 0; q < E / 4; ++q)
          std::memcpy(keyHead + kt.pos(d) + kt.quad(q), keyHead + kt.pos(s) + kt.quad(q), 4);
        for (uint64_t c = 0; c < E / 32; ++c) {
          uint8_t* to = valHead + vt.pos(d) + vt.chunk(c);
          const uint8_t* from = valHead + vt.pos(s) + vt.chunk(c);
          for (uint64_t i = 0; i < 32; ++i) to[4 * i] = from[4 * i];
        }
      }
  }
}

// Changes the cache length in place, for keys and values alike. When it grows, the new positions
// read as cleared; when it shrinks, entries at or past clNew are dropped, so those still wanted
// must lie below it beforehand. Equal lengths, or a length that cannot be tiled, leave the tensor
// untouched.
void NativeKV::reshapeCache(CacheGroup& group, KVTensor& tensor, int32_t, int32_t clOld, int32_t,
                            int32_t clNew) {
  TraceScope scope(&tensor, "reshapeCache");
  const uint32_t E = group.n_embed;
  if (clOld == clNew || !layoutFits(clOld, E) || !layoutFits(clNew, E)) return;
  const uint64_t H = tensor.n_heads;
  const uint64_t oL = static_cast<uint64_t>(clOld);
  const uint64_t nL = static_cast<uint64_t>(clNew);
  const uint64_t keep = std::min(oL, nL);
  const bool grow = nL > oL;
  const uint64_t end = H * nL * E;
  // Every surviving entry keeps its position. With both lengths in whole 256-position blocks
  // a key head keeps its inner offsets and moves as one; otherwise the survivors all sit in
  // the first block, one stretch per 32-dimension group at that length's group stride.
  if (oL >= 256 && nL >= 256) {
    relocate(
        tensor.key, H, keep * E, [&](uint64_t h) { return h * oL * E; }, [&](uint64_t h) { return h * nL * E; },
        grow, end);
  } else {
    // Growing from 128 to 512 with E = 64 gives two groups per head. Group 1 of head 0 moves from
    // 128 x 32 = 4096 to 256 x 32 = 8192, and the gap it leaves behind group 0 is zeroed.
    const uint64_t groups = E / 32;
    const uint64_t oPk = std::min<uint64_t>(oL, 256);
    const uint64_t nPk = std::min<uint64_t>(nL, 256);
    relocate(
        tensor.key, H * groups, keep * 32,
        [&](uint64_t i) { return (i / groups) * oL * E + (i % groups) * oPk * 32; },
        [&](uint64_t i) { return (i / groups) * nL * E + (i % groups) * nPk * 32; }, grow, end);
  }
  // Value dimension blocks keep their inner offsets for every length.
  const uint64_t pv = std::min<uint64_t>(E, 64);
  // Each stretch is one dimension block's surviving positions, and the block stride grows with the
  // length. With E = 128 and 256 -> 512, block 1 moves from 16384 to 32768.
  const uint64_t blocks = E / pv;
  relocate(
      tensor.val, H * blocks, keep * pv, [&](uint64_t i) { return (i / blocks) * oL * E + (i % blocks) * oL * pv; },
      [&](uint64_t i) { return (i / blocks) * nL * E + (i % blocks) * nL * pv; }, grow, end);
}

// Reads n flat entries per head and tiles them into the first n positions, so n must not exceed
// cl. Positions from n on keep what they held.
void NativeKV::loadCache(CacheGroup& group, KVTensor& tensor, std::istream& in, bool keys, uint16_t n,
                         uint16_t maxHeads, int32_t, int32_t cl) {
  TraceScope scope(&tensor, "loadCache");
  if (!checkEightBit(group)) return;
  const uint64_t E = group.n_embed;
  const uint64_t H = tensor.n_heads;
  const uint64_t L = static_cast<uint64_t>(cl);
  std::vector<uint8_t> flat(static_cast<size_t>(n) * E);
  uint8_t* const base = keys ? tensor.key : tensor.val;
  for (uint64_t h = 0; h < H; ++h) {
    in.read(reinterpret_cast<char*>(flat.data()), static_cast<std::streamsize>(flat.size()));
    tileHead(base + h * L * E, flat.data(), n, L, E, keys);
  }
  // The stream has room for maxHeads heads. Those this tensor lacks are skipped, so the next read
  // starts after the full block.
  if (maxHeads > H) in.seekg(static_cast<std::streamoff>((maxHeads - H) * n * E), std::ios::cur);
}

// Inverse of loadCache, in the same flat form: keys by dimension, values by position.
void NativeKV::dumpCache(CacheGroup& group, KVTensor& tensor, std::ostream& out, bool keys, uint16_t n,
                         uint16_t maxHeads, int32_t, int32_t cl) {
  TraceScope scope(&tensor, "dumpCache");
  if (!checkEightBit(group)) return;
  const uint64_t E = group.n_embed;
  const uint64_t H = tensor.n_heads;
  const uint64_t L = static_cast<uint64_t>(cl);
  std::vector<uint8_t> flat(static_cast<size_t>(n) * E);
  uint8_t* const base = keys ? tensor.key : tensor.val;
  for (uint64_t h = 0; h < H; ++h) {
    untileHead(base + h * L * E, flat.data(), n, L, E, keys);
    out.write(reinterpret_cast<const char*>(flat.data()), static_cast<std::streamsize>(flat.size()));
  }
  // Heads the tensor lacks are written as zero bytes, so the block has the size that loadCache
  // steps over.
  if (maxHeads > H) writeZeros(out, (maxHeads - H) * n * E);
}

void NativeKV::dumpTensor(CacheGroup& group, KVTensor& tensor, KVCacheBuffer& out, bool keys, uint16_t n,
                          uint16_t maxHeads, int32_t, int32_t cl) {
  if (!checkEightBit(group)) return;
  const uint64_t E = group.n_embed;
  const uint64_t H = tensor.n_heads;
  const uint64_t L = static_cast<uint64_t>(cl);
  const uint64_t bytes = uint64_t{n} * E;
  uint8_t* const base = keys ? tensor.key : tensor.val;
  // With no entries the output memory is not touched.
  if (bytes > 0) {
    for (uint64_t h = 0; h < H; ++h) {
      untileHead(base + h * L * E, out.data + out.position, n, L, E, keys);
      out.position += bytes;
    }
  }
  // Space for heads the tensor lacks is stepped over without being written.
  if (maxHeads > H) out.position += (maxHeads - H) * bytes;
}

// Writes n x E key bytes followed by n x E value bytes, so `out` must hold twice n x E. Both
// halves are position-major, unlike the keys from untileHead, which is why the keys have a loop of
// their own here.
void NativeKV::copyHead(CacheGroup& group, const KVTensor& tensor, uint32_t head, uint32_t n, int32_t,
                        int32_t cl, uint8_t* out) const {
  const uint64_t E = group.n_embed;
  const uint64_t L = static_cast<uint64_t>(cl);
  if (head >= tensor.n_heads) {
    // A head the tensor lacks reads as 0x80 throughout, the same as a head of cleared tiles.
    std::memset(out, kSign, 2 * uint64_t{n} * E);
    return;
  }
  // Keys position-major: the four dimensions of a strip column are adjacent in both forms.
  const KeyTiles kt(L, E);
  const uint8_t* const keyHead = tensor.key + head * L * E;
  for (uint64_t p = 0; p < n; ++p)
    for (uint64_t q = 0; q < E / 4; ++q) {
      const uint8_t* from = keyHead + kt.pos(p) + kt.quad(q);
      uint8_t* to = out + p * E + 4 * q;
      for (uint64_t i = 0; i < 4; ++i) to[i] = from[i] ^ kSign;
    }
  untileHead(tensor.val + head * L * E, out + uint64_t{n} * E, n, L, E, false);
}

}  // namespace dunmar
