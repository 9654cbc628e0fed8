/*
 * Runs the part of an encoder node that comes after encoding. A derived class creates m_embedding
 * and fills m_output; execute then passes those bytes to the registered callback and empties the
 * buffer. The LoRA calls go straight to the embedding.
 */
#include "pipeline/EncoderNode.hpp"

#include <nlohmann/json.hpp>

#include "Accumulator.hpp"
#include "Embedding.hpp"
#include "support/Exception.hpp"

namespace tevra::pipeline {

uint64_t OutputQuantization::elements(uint64_t bytes) const noexcept {
  return elementsInBytes(bytes, bytesPerElement);
}

// m_embedding stays null here, so the derived constructor must set it before any other method
// runs. The message pointer is stored, not copied, and must outlive the node.
EncoderNode::EncoderNode(const nlohmann::json& config, int32_t outputName, const char* outputRefusal)
    : Node(config), m_outputName(outputName), m_outputRefusal(outputRefusal) {}

EncoderNode::~EncoderNode() = default;

OutputQuantization EncoderNode::outputQuantization() {
  OutputQuantization q;
  m_embedding->getOutputQuantParam(q.dataType, q.scale, q.offset, q.bytesPerElement);
  return q;
}

int32_t EncoderNode::execute(const void* userData, const std::shared_ptr<ProfileStat>&, const nlohmann::json&) {
  m_embedding->getOutputDimensions(m_dimensions);
  if (m_callback != nullptr) {
    m_callback(m_dimensions.data(), static_cast<uint32_t>(m_dimensions.size()), m_output.size(), m_output.data(),
               userData);
  }
  // The dimensions stay, so a second execute without a new encoding reports them with 0 bytes.
  m_output.clear();
  return 0;
}

int32_t EncoderNode::applyLora(const std::string& adapterName, const std::string& role,
                               const std::shared_ptr<ProfileStat>&) {
  return m_embedding->applyLora(adapterName, role);
}

int32_t EncoderNode::applyLoraStrength(const std::string& tensorName, const std::string& role, float strength) {
  return m_embedding->applyLoraStrength(tensorName, role, strength);
}

int32_t EncoderNode::setEmbeddingOutputCallback(int32_t name, TevraNode_EmbeddingOutputCallback_t callback) {
  if (name != m_outputName) throw Exception(TEVRA_STATUS_ERROR_GENERAL, m_outputRefusal);
  // A null callback turns delivery off.
  m_callback = callback;
  return 0;
}

}  // namespace tevra::pipeline
