// The tokenizer's own reading of a definition's vocabulary, and the byte-level tables
// between bytes and the characters that stand for them. The streamed decoder uses them to
// hold back ids whose text ends inside a UTF-8 character.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace dunmar {

// Built when the library is loaded, read-only afterwards.
extern const std::unordered_map<uint8_t, std::string> byteToUnicode;
extern const std::unordered_map<std::string, uint8_t> unicodeToByte;

class TokenizerEX {
 public:
  // Reads "model"."vocab" of the definition; false (with one line on standard output)
  // when the definition is refused. `sourcePath` only selects the message form.
  bool init(const std::string& definition, const std::string* sourcePath = nullptr);

  // Bytes of the last characters (at most 4) of the ids' token texts.
  std::string tailBytes(const std::vector<int32_t>& ids) const;
  // One id per byte, 0 for a byte without a token.
  std::vector<int32_t> bytesToIds(const std::string& bytes) const;
  // Ids that stand for the bytes of an unfinished last character; empty when nothing is
  // to be held (also when one of those bytes has no token).
  std::vector<int32_t> incompleteTailIds(const std::vector<int32_t>& ids) const;

  const std::unordered_map<int32_t, std::string>& idToToken() const { return m_idToToken; }
  const std::unordered_map<std::string, int32_t>& tokenToId() const { return m_tokenToId; }

 private:
  std::unordered_map<int32_t, std::string> m_idToToken;
  std::unordered_map<std::string, int32_t> m_tokenToId;
};

}  // namespace dunmar
