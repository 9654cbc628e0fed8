// The text encoder ("basicTextEncoder", the factory's default): wraps a query in the two
// configured tags, tokenises it, keeps it within the context size and runs its engine. With a
// "lut-path" the ids first become table rows through a nested look-up table, converted to the
// engine input's data type. The result is rows x embedding size 32-bit floats.
//
// Bounds: a successful encode replaces the caller's bytes with exactly rows x embedding size
// floats; a failed engine run leaves them, the dimensions and the statistics unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/encoders/EmbeddingRequant.hpp"
#include "dunmar/encoders/Encoder.hpp"

namespace dunmar {

class Context;
class Tokenizer;

class Embedding : public Encoder {
 public:
  // Throws the mandatory-key error for "engine" (and "tokenizer" without preloaded buffers),
  // std::runtime_error "engine must output embeddings", the JSON library's type errors and
  // whatever the context, tokenizer, engine and table constructors throw.
  Embedding(const std::shared_ptr<Env>& env, const nlohmann::json& config);
  ~Embedding() override;

  // The query: true with the rows in `embeddings`; false when the engine run fails (the
  // State then holds "engine prompt processing failed"). Throws std::runtime_error "Input
  // exceeds the context of the model." for an over-long prompt without truncation, and the
  // tokenizer's, table's and requantisation's errors.
  bool encode(const std::string& text, std::vector<uint8_t>& embeddings);
  // The query; `tokens` is left untouched.
  bool encode(const std::string& text, std::vector<uint8_t>& embeddings, std::vector<int32_t>& tokens) override;
  // The given ids through the engine (no tags, no bound, no table); the bytes are emptied
  // when the run fails.
  bool encodeTokens(const std::vector<int32_t>& tokens, std::vector<uint8_t>& embeddings) override;
  using Encoder::encode;

  void output_dimensions(std::vector<uint32_t>& dimensions) override { dimensions = m_dimensions; }
  // The output is plain float32 whatever the model's types.
  void outputTensorQuantParam(std::string& dataType, double& scale, int32_t& offset, float& elementBytes) override;
  EncoderKpis& kpis() override;

  bool processPrompt(const std::vector<int32_t>& tokens, std::vector<float>& output);
  // `count` elements of the table's type at `source` into the engine input's type at
  // `destination` (which must hold them): q_out = offset + ratio x q_in, saturated to the
  // destination's range. std::runtime_error "Unsupported requantization operation." for a
  // pair without a rule (per-element pairs only when count > 0).
  void requantizeEmbeddings(const void* source, void* destination, size_t count) const;
  static std::string kpisToString(const EncoderKpis& kpis, const std::string& separator);

  double requantRatio() const noexcept { return m_ratio; }
  int32_t requantOffset() const noexcept { return m_requantOffset; }

 private:
  bool runEngine(const std::vector<uint8_t>* input, const std::vector<int32_t>* tokens, std::vector<float>& output,
                 uint64_t tokenCount);
  void logKpis();

  std::shared_ptr<Context> m_context;
  std::shared_ptr<Tokenizer> m_tokenizer;
  bool m_truncate = false;
  std::vector<std::string> m_tags{"", ""};
  std::vector<uint32_t> m_dimensions;
  std::vector<float> m_output;  // the engine's rows, reused between queries
  uint64_t m_promptTokens = 0;
  std::unique_ptr<Encoder> m_table;
  std::string m_inputType = "QNN_DATATYPE_FLOAT_32";
  double m_inputScale = 1.0;
  int32_t m_inputOffset = 0;
  uint64_t m_inputElementSize = 4;
  std::string m_embeddingType = "QNN_DATATYPE_FLOAT_32";
  EmbeddingType m_from = EmbeddingType::Float32;
  EmbeddingType m_to = EmbeddingType::Float32;
  double m_embeddingScale = 1.0;
  int32_t m_embeddingOffset = 0;
  float m_embeddingElementSize = 4.0f;
  double m_ratio = 1.0;
  int32_t m_requantOffset = 0;
};

}  // namespace dunmar
