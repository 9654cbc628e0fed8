// The bytes of each id of a byte-level or pieces definition (its piece's bytes, or its decode
// after a context), laid out for a streamed decode of one id at a time without a call per id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tokjson {

struct ByteTable {
  // Bytes readable from the start of any entry: the bytes end in this much padding.
  static constexpr size_t kReadable = 16;
  // Blocks of kReadable at most that `append` copies instead of calling a copy.
  static constexpr size_t kBlocks = 4;

  const char* bytes = nullptr;
  const uint32_t* offsets = nullptr;  // the bytes of id lie in [offsets[id], offsets[id + 1])
  // kReadable bytes per id, whether those bytes are complete: non-empty valid UTF-8 that
  // does not end in U+FFFD. Last byte: 0, not complete; kReadable, complete and at least that
  // long; otherwise complete, their length, and they lie before it (zeros up to it).
  const char* whole = nullptr;
  const uint64_t* unfinished = nullptr;  // byte-level: bit id: their decode alone ends in U+FFFD
  const uint64_t* continues = nullptr;   // pieces: bit id: a context ending in id leaves what
                                         // follows to decode alone; null for byte-level
  const uint16_t* cuts = nullptr;        // byte-level: per id, `cutOf` its bytes
  size_t ids = 0;                        // ids with an entry; 0 without a table
  // Pieces with the byte-fallback step: per id, kFallbackByte with the byte for a byte token
  // (kFallbackKeeps too for one below 0x80 whose character is not `strip`), kFallbackNoPiece
  // for an id without a piece (dropped before the decoder: it does not end a run of byte
  // tokens, which decodes as one text), 0 for any other piece; null for other definitions.
  const uint16_t* fallback = nullptr;
  std::string_view strip;  // pieces: the character the leading strip removes, empty without
  static constexpr uint16_t kFallbackByte = 0x100;
  static constexpr uint16_t kFallbackKeeps = 0x200;
  static constexpr uint16_t kFallbackNoPiece = 0x400;
  // The suffix form: per id, the spaces that begin the text of the next id after it (the
  // suffix the id's decode dropped as the last one), kLeadNoPiece for an id without a piece,
  // kLeadOther when that text begins otherwise; null for other definitions.
  const uint8_t* leads = nullptr;
  bool repeats = false;  // the suffix form: an id after itself adds nothing (CTC)
  static constexpr uint8_t kLeadOther = 0xFE;
  static constexpr uint8_t kLeadNoPiece = 0xFF;
  uint8_t leadOf(uint32_t id) const noexcept { return id < ids ? leads[id] : kLeadNoPiece; }
  bool complete(uint32_t id) const noexcept { return id < ids && whole[size_t{id} * kReadable + kReadable - 1] != 0; }

  // Replaces `out` with the bytes of `id` when they are complete in that sense (false, `out`
  // unchanged, otherwise). A short entry is one block of kReadable from `whole` into reused
  // storage, cut to its length: one load for the id.
  [[gnu::always_inline]] bool assignComplete(uint32_t id, std::string& out) const {
    if (id >= ids) return false;
    const char* entry = whole + size_t{id} * kReadable;
    const size_t length = static_cast<unsigned char>(entry[kReadable - 1]);
    if (length == 0) return false;
    out.clear();
    if (length < kReadable && out.capacity() >= kReadable) {
      out.append(entry, kReadable);
      out.resize(length);
      return true;
    }
    return append(id, out);
  }
  bool endsUnfinished(uint32_t id) const noexcept { return id < ids && ((unfinished[id / 64] >> (id % 64)) & 1u) != 0; }
  uint16_t fallbackOf(uint32_t id) const noexcept {
    return fallback == nullptr ? 0 : id < ids ? fallback[id] : kFallbackNoPiece;
  }
  bool continuesAfter(uint32_t id) const noexcept {
    return continues != nullptr && id < ids && ((continues[id / 64] >> (id % 64)) & 1u) != 0;
  }
  // Appends the bytes of `id`; false for an id without an entry. Bytes of up to
  // kBlocks * kReadable go in as blocks of kReadable when `out` has room for them all, then
  // `out` is cut to their end: reused storage takes them without a copy call.
  [[gnu::always_inline]] bool append(uint32_t id, std::string& out) const {
    if (id >= ids) return false;
    const char* from = bytes + offsets[id];
    const size_t length = offsets[id + 1] - offsets[id];
    const size_t size = out.size();
    if (length <= kBlocks * kReadable && out.capacity() - size >= length + kReadable) {
      for (size_t k = 0; k < length; k += kReadable) out.append(from + k, kReadable);
      out.resize(size + length);
    } else {
      out.append(from, length);
    }
    return true;
  }

  // Byte-level, after a context whose bytes end a character: the `held` ids (at most
  // `maxHeld`) and `id` decided from their bytes joined, when those are whole characters with
  // at most a cut one at the end, so that every prefix of them decodes to itself or ends in
  // U+FFFD. `text` gets the text of the first `emit` of them, the fewest trailing ids held
  // back so that it does not end in U+FFFD. False (`text` unspecified) for any other bytes,
  // an id without an entry, more than `maxHeld` held ids, or a text that would still end in
  // U+FFFD with `maxHeld` ids held.
  bool joinHeld(const int32_t* held, size_t count, int32_t id, size_t maxHeld, std::string& text,
                size_t& emit) const;

  // How bytes meet characters that id boundaries cut, for bytes of the form: k continuation
  // bytes (k <= 3), valid UTF-8, then at most a cut character (a valid beginning of one). A
  // held run of such ids whose bytes end inside a character is completed or continued by
  // the next id from these facts alone, as joinHeld decides it. 0 for any other bytes and
  // for bytes without either end cut. Fields (the four ranges of a continuation byte:
  // 80-8F, 90-9F, A0-AF, B0-BF):
  static constexpr uint16_t kCutOpen = 0x3;         // continuation bytes the cut character lacks
  static constexpr uint16_t kCutLead = 0x3 << 2;    // k
  static constexpr uint16_t kCutFirst = 0xF << 4;   // k > 0: the range of the first byte, as one bit
  static constexpr uint16_t kCutNext = 0xF << 8;    // kCutOpen: the ranges the next byte may take
  static constexpr uint16_t kCutOnly = 1u << 12;    // nothing but the k continuation bytes
  static uint16_t cutOf(std::string_view bytes);
  // The cut of a lone lead byte of a character of two to four bytes (kCutOpen, kCutNext);
  // 0 for any other byte.
  static constexpr uint16_t leadCut(unsigned char lead) noexcept {
    if (lead >= 0xC2 && lead <= 0xDF) return 1 | 0xF << 8;
    if (lead >= 0xE0 && lead <= 0xEF)
      return static_cast<uint16_t>(2 | (lead == 0xE0 ? 0xC : lead == 0xED ? 0x3 : 0xF) << 8);
    if (lead >= 0xF0 && lead <= 0xF4)
      return static_cast<uint16_t>(3 | (lead == 0xF0 ? 0xE : lead == 0xF4 ? 0x1 : 0xF) << 8);
    return 0;
  }
  uint16_t cut(uint32_t id) const noexcept { return id < ids ? cuts[id] : 0; }  // byte-level only
};

}  // namespace tokjson
