#include "pipeline/TextEncoder.hpp"

#include <nlohmann/json.hpp>

#include "Accumulator.hpp"
#include "Embedding.hpp"
#include "Exception.hpp"
#include "config/EmbeddingValidation.hpp"
#include "pipeline/DataLoader.hpp"
#include "pipeline/EncoderOutput.hpp"

namespace tevra::pipeline {

using nlohmann::json;

TextEncoder::TextEncoder(const json& config, const Context& context) : Node(config) {
  const json& v = config.begin().value();
  config::validateEmbeddingConfig(v, false);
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
  if (loader == nullptr && hasPrimaryConnection()) accumulator = &boundAccumulator("setTextInputData");
  if (!m_embedding->encode(text, m_output, nullptr)) {
    throw Exception(TEVRA_STATUS_ERROR_GENERATE_FAILED, "TextEncoder::setTextInputData failed");
  }
  m_embedding->getOutputDimensions(m_dimensions);
  if (loader != nullptr) {
    const OutputQuantization q = outputQuantization(*m_embedding);
    loader->addTensorData("encoder_hidden_states", m_output.data(), m_output.size(), q.dataType, q.offset,
                          m_dimensions, q.scale);
  } else if (accumulator != nullptr) {
    const OutputQuantization q = outputQuantization(*m_embedding);
    const int32_t rows = m_dimensions.empty() ? 0 : static_cast<int32_t>(m_dimensions[0]);
    accumulator->append(m_output.data(), q.dataType, q.offset, q.elements(m_output.size()), rows, q.scale);
  }
  return 0;
}

int32_t TextEncoder::execute(const void* userData, const std::shared_ptr<ProfileStat>&, const json&) {
  m_embedding->getOutputDimensions(m_dimensions);
  if (m_callback != nullptr) {
    m_callback(m_dimensions.data(), static_cast<uint32_t>(m_dimensions.size()), m_output.size(), m_output.data(),
               userData);
  }
  m_output.clear();
  return 0;
}

int32_t TextEncoder::applyLora(const std::string& adapterName, const std::string& role,
                               const std::shared_ptr<ProfileStat>&) {
  return m_embedding->applyLora(adapterName, role);
}

int32_t TextEncoder::applyLoraStrength(const std::string& tensorName, const std::string& role, float strength) {
  return m_embedding->applyLoraStrength(tensorName, role, strength);
}

int32_t TextEncoder::setEmbeddingOutputCallback(int32_t name, TevraNode_EmbeddingOutputCallback_t callback) {
  if (name != TEVRA_NODE_TEXT_ENCODER_EMBEDDING_OUTPUT) {
    throw Exception(TEVRA_STATUS_ERROR_GENERAL,
                    "setEmbeddingOutputCallback can only be set for TEVRA_NODE_TEXT_ENCODER_EMBEDDING_OUTPUT");
  }
  m_callback = callback;
  return 0;
}

}  // namespace tevra::pipeline
