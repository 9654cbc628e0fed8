// A "lut" table encoder for dialog tests, registered through the encoder factory's test hook:
//   "context"  {"embedding-datatype", "quant-param"} as the dialog reads them
//   "rows", "width"  table shape (default 16 x 8 elements; the width defaults to
//   "context"."n-embd" when given); "file" (or "lut-path") reads the table's bytes from a
//   file instead
// The generated table holds lutTableBytes(dataType, rows, width). Text encodes one token per
// character (the per-character tokenizer's ids); a token outside the table fails encoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dunmar/encoders/Encoder.hpp"

namespace tevra::test {

// Bytes of a generated table: element k (row-major) is k x 0.25 as float, k mod 256 (minus
// 128 for signed) for 8-bit types, k x 37 mod 65536 (minus 32768 for signed) for 16-bit
// types; a packed 4-bit table has byte j = j x 7 mod 256 (width / 2 bytes a row).
std::vector<uint8_t> lutTableBytes(const std::string& dataType, size_t rows, size_t width);

class LutEncoder : public dunmar::Encoder {
 public:
  LutEncoder(const std::shared_ptr<dunmar::Env>& env, const nlohmann::json& config);

  bool encode(const std::string& text, std::vector<uint8_t>& embeddings, std::vector<int32_t>& tokens) override;
  bool encode(const std::vector<int32_t>& tokens, std::vector<uint8_t>& embeddings) override;
  using dunmar::Encoder::encode;
  uint64_t getEmbeddingLutSize() const override { return m_table.size(); }
  const uint8_t* getEmbeddingLut() const override { return m_table.data(); }

  size_t rowBytes() const { return m_rowBytes; }
  // Calls of either encode form fail while set.
  static bool& failEncoding();

 private:
  std::vector<uint8_t> m_table;
  size_t m_rowBytes = 0;
};

// Makes "lut" encoders LutEncoder; idempotent.
void registerLutEncoder();
// Removes it again, so later tests of the same process build the shipped "lut" encoder.
void unregisterLutEncoder();

}  // namespace tevra::test
