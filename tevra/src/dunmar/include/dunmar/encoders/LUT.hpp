// The look-up-table encoder ("lut"): one row of input embeddings per token id, read from a
// headless table file (or a container record) and converted without running a model.
//
// The table file: row t is the R bytes at offset t x R, R = floor(embedding size x element
// bits / 8), elements of the context's "embedding-datatype" in machine byte order (packed
// 4-bit: the even element in the low nibble). Scale and offset are the configuration's
// "context"."quant-param" (1.0 and 0 when absent). Tables may exceed 4 GiB.
//
// Bounds: a text encode or a conversion writes exactly ids x R bytes into the caller's
// vector, resized first; a row is copied only when it ends within the table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/encoders/Encoder.hpp"

namespace mmapped {
class File;
}

namespace dunmar {

class Context;
class Tokenizer;

class LUT : public Encoder {
 public:
  // Throws std::runtime_error "Embedding File not present." for a table file that cannot be
  // opened or holds nothing, "ResourceManager failed to load embedding from: <path>" for an
  // unreadable record, the mandatory-key error for a missing "tokenizer" (unless the
  // environment carries preloaded buffers), and the JSON library's type errors.
  LUT(const std::shared_ptr<Env>& env, const nlohmann::json& config);
  ~LUT() override;

  // Tags around the text, the beginning-of-sequence token first when the context has one;
  // over the context size: std::runtime_error "Input exceeds the context of the model."
  // unless truncating (the closing tag's ids are kept at the end; a tag that does not fit
  // refuses the input the same way).
  bool encode(const std::string& text, std::vector<uint8_t>& embeddings, std::vector<int32_t>& tokens) override;
  // The rows of `tokens`; an id whose row does not end within the table throws
  // std::runtime_error "Error: T2E conversion overflow." (the rows before it are written).
  bool encode(const std::vector<int32_t>& tokens, std::vector<uint8_t>& embeddings) override;
  using Encoder::encode;

  uint64_t getEmbeddingLutSize() const override { return m_tableSize; }
  const uint8_t* getEmbeddingLut() const override { return m_table; }
  int32_t getLastToken() override { return m_lastToken; }
  void output_dimensions(std::vector<uint32_t>& dimensions) override { dimensions = m_dimensions; }
  // The table's type, scale and offset; element bits / 8 bytes per element.
  void outputTensorQuantParam(std::string& dataType, double& scale, int32_t& offset, float& elementBytes) override;

  uint64_t rowBytes() const noexcept { return m_rowBytes; }

 private:
  void loadTable(const std::string& path);
  void appendRows(const std::vector<int32_t>& tokens, std::vector<uint8_t>& embeddings) const;

  std::shared_ptr<Tokenizer> m_tokenizer;
  std::shared_ptr<Context> m_context;
  std::vector<std::string> m_tags{"", ""};
  std::string m_tablePath;
  std::string m_tableType = "QNN_DATATYPE_FLOAT_32";
  uint64_t m_elementBits = 8;
  double m_scale = 1.0;
  int32_t m_offset = 0;
  bool m_truncate = false;
  std::vector<uint32_t> m_dimensions;
  uint64_t m_rowBytes = 0;
  uint64_t m_tableSize = 0;
  const uint8_t* m_table = nullptr;
  std::shared_ptr<mmapped::File> m_file;
  std::shared_ptr<unsigned char> m_record;
  int32_t m_lastToken = 0;
};

}  // namespace dunmar
