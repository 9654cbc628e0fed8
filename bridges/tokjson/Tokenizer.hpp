// Tokenizer library: builds a tokenizer from a tokenizer.json definition and encodes
// text to ids, decodes ids to text, exports the vocabulary and serialises the definition.
// A built tokenizer is immutable and safe to use from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tokjson/ByteTable.hpp"

namespace tokjson {

class TokenizerImpl;

class Tokenizer {
 public:
  // Builds a tokenizer from definition text; nullptr (with `err`) when it is refused.
  static std::unique_ptr<Tokenizer> fromJson(std::string_view text, std::string* err = nullptr);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Encodes one sequence; `out` is replaced on success. False (with `err`) on failure,
  // `out` then unchanged. The text must be valid UTF-8.
  bool encode(std::string_view text, bool addSpecialTokens, std::vector<uint32_t>& out,
              std::string* err = nullptr) const;
  // The same, except that it may stop early once more than `limit` ids are made (the full
  // encoding has more than `limit` ids too): `out` then holds those ids as the model made
  // them, without post-processing. A definition that truncates is always encoded whole.
  bool encode(std::string_view text, bool addSpecialTokens, size_t limit, std::vector<uint32_t>& out,
              std::string* err = nullptr) const;
  // Decodes ids; unknown ids are dropped. False when the decoder chain failed.
  bool decode(const uint32_t* ids, size_t count, bool skipSpecialTokens, std::string& out) const;

  // Streamed decoding: how the decode of ids that follow a left context of ids relates to
  // their own decode (without special-token skipping).
  enum class StreamForm {
    kGeneral,  // no rule is known: decode them after the context
    kBytes,    // the context's decode followed by their `decodeContinuation`, whenever the
               // context's decode is empty or ends in a character other than U+FFFD
    kPieces,   // the same whenever `continuesAfter` holds for the context's last id
    kSuffix,   // the suffix and CTC decoders: after a context whose last id with a piece is
               // L, an id adds the spaces of ByteTable::leads for L, then its own decode;
               // CTC (ByteTable::repeats): nothing when it is L
  };
  StreamForm streamForm() const noexcept;
  // kPieces: whether a left context ending in `id` leaves the decode of what follows alone.
  bool continuesAfter(uint32_t id) const;
  // Decodes ids as the text that follows a context meeting the condition of `streamForm`.
  bool decodeContinuation(const uint32_t* ids, size_t count, std::string& out) const;
  // kBytes and kPieces: the table of each id's bytes (empty when the ids are too sparse for
  // one). An id whose bytes it marks complete has them as its continuation decode, which ends
  // a character other than U+FFFD. Valid as long as this tokenizer.
  ByteTable byteTable() const noexcept;

  // Calls f(token, id) for each model token and then each added token.
  void forEachVocab(void (*f)(void*, std::string_view, uint32_t), void* user) const;
  // Compact tokenizer.json text.
  std::string toJson() const;

 private:
  explicit Tokenizer(std::unique_ptr<TokenizerImpl> impl);
  std::unique_ptr<TokenizerImpl> m_impl;
};

}  // namespace tokjson
