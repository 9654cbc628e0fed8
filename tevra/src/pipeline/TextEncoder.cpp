/*
 * Turns text into embedding rows as soon as it is set, and decides where they go. A data loader on
 * the pipeline comes first, then the accumulator if the node has a primary connection; with
 * neither, the result just stays in the node's output buffer. The engine type read at construction
 * becomes the node's mode, which is what makes a pipeline create its loader for "train".
 */
#include "pipeline/TextEncoder.hpp"

#include <nlohmann/json.hpp>

#include "Accumulator.hpp"
#include "Embedding.hpp"
#include "config/EmbeddingValidation.hpp"
#include "pipeline/DataLoader.hpp"
#include "support/Exception.hpp"

namespace tevra::pipeline {

using nlohmann::json;

TextEncoder::TextEncoder(const json& config, const Context& context)
    : EncoderNode(config, TEVRA_NODE_TEXT_ENCODER_EMBEDDING_OUTPUT,
                  "setEmbeddingOutputCallback can only be set for TEVRA_NODE_TEXT_ENCODER_EMBEDDING_OUTPUT") {
  const json& v = config.begin().value();
  config::validateEmbeddingConfig(v, false);
  // The entry may have arrived as "lut-encoder" or "text-encoder"; it is wrapped under "embedding"
  // for the Embedding constructor either way.
  const json embeddingConfig = {{"embedding", v}};
  m_embedding = std::make_shared<Embedding>(embeddingConfig, nullptr, context.logger, context.env);
  const auto engine = v.find("engine");
  if (engine != v.end() && engine->is_object() && engine->contains("type")) {
    m_mode = engine->at("type").get<std::string>();
  }
}

TextEncoder::~TextEncoder() = default;

int32_t TextEncoder::setTextInputData(int32_t name, const char* text, const std::shared_ptr<ProfileStat>&) {
  if (name != TEVRA_NODE_TEXT_ENCODER_TEXT_INPUT) {
    throw Exception(TEVRA_STATUS_ERROR_GENERAL,
                    "setTextInputData can only be set for TEVRA_NODE_TEXT_ENCODER_TEXT_INPUT");
  }
  DataLoader* loader = boundDataLoader();
  // A connected encoder needs somewhere to send its rows before it spends an encoding.
  Accumulator* accumulator = nullptr;
  // This throws for a connected node without an accumulator. The pointer stays null for an
  // unconnected one, which may still encode.
  if (loader == nullptr && hasPrimaryConnection()) accumulator = &boundAccumulator("setTextInputData");
  if (!m_embedding->encode(text, m_output, nullptr)) {
    throw Exception(TEVRA_STATUS_ERROR_GENERATE_FAILED, "TextEncoder::setTextInputData failed");
  }
  m_embedding->getOutputDimensions(m_dimensions);
  if (loader != nullptr) {
    const OutputQuantization q = outputQuantization();
    loader->addTensorData("encoder_hidden_states", m_output.data(), m_output.size(), q.dataType, q.offset,
                          m_dimensions, q.scale);
  } else if (accumulator != nullptr) {
    const OutputQuantization q = outputQuantization();
    // The first dimension counts the rows: dimensions of 77 and 768 append 77 rows, and empty
    // dimensions give 0.
    const int32_t rows = m_dimensions.empty() ? 0 : static_cast<int32_t>(m_dimensions[0]);
    accumulator->append(m_output.data(), q.dataType, q.offset, q.elements(m_output.size()), rows, q.scale);
  }
  return 0;
}

}  // namespace tevra::pipeline
