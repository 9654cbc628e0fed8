// The tokenizer object behind TevraTokenizer_*, which a dialog registers for its tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Binding.hpp"

namespace dunmar {
class Tokenizer;
}

namespace tevra {

class Tokenizer : public LoggerBindings {
 public:
  // A tokenizer of the dialog tokenizer's definition with a decoder of its own, so that
  // decoding here never touches the dialog's streamed text.
  explicit Tokenizer(const dunmar::Tokenizer& dialogTokenizer);
  // Unbinds the loggers.
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Results are kept until copied out: encode appends the ids of the text (no special tokens
  // added) to the kept ids and returns how many it appended; 0 and no change for a null text.
  // The tokenizer's refusal of text that is not valid UTF-8 passes on.
  uint32_t encode(const char* text);
  // Decodes the ids as the continuation of this object's earlier decodes (the ids of an
  // unfinished trailing UTF-8 character wait for the next call), keeps the text in place of
  // the kept one and returns its length plus one; 0 and no change for null ids or count 0.
  uint32_t decode(const int32_t* ids, uint32_t count);

  // Copy the kept result to *destination and forget it. The size must be what the result
  // takes (4 bytes per id; the text's length plus one, for its NUL), else tevra::Exception
  // -3 "Encoded TokenIds buffer size mismatch." / "Decoded String buffer size mismatch.". A
  // null *destination gets nothing and returns false. Whatever the outcome, the result is
  // forgotten, so that a refused copy does not spoil the next one.
  bool copyEncodedIds(const int32_t** destination, size_t byteSize);
  bool copyDecodedText(const char** destination, size_t size);

  // The tokenizer handle registry.
  static uint64_t add(std::shared_ptr<Tokenizer> tokenizer);
  static std::shared_ptr<Tokenizer> get(uint64_t handle);
  static void remove(uint64_t handle);

 private:
  std::unique_ptr<dunmar::Tokenizer> m_tokenizer;
  std::vector<int32_t> m_encodedIds;
  std::string m_decodedText;
};

}  // namespace tevra
