/*
 * Encodes image inputs by running them through an engine that must output embeddings. The
 * constructor creates a context, then an engine on it, and takes the output dimensions and the
 * performance policy from that engine; the later calls forward to it. encode reports a failed run
 * both by returning false and through the error state of the base class.
 */
#include "dunmar/encoders/ImageEncoder.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/PerformanceProfile.hpp"

namespace dunmar {

namespace {

constexpr int32_t kOutputTensor = 1;

}  // namespace

ImageEncoder::ImageEncoder(const std::shared_ptr<Env>& env, const nlohmann::json& config)
    : Encoder(env, "ImageEncoder", config) {
  const int64_t start = nowNs();
  const nlohmann::json* context = findConfig(config, "context");
  const std::shared_ptr<Context> ctx = Context::create(m_env, type(), context != nullptr ? *context : nlohmann::json());
  const nlohmann::json* engine = findConfig(config, "engine");
  if (engine == nullptr) throwMissingConfigKey(config, "engine");
  m_engine = Engine::create(*ctx, *engine);
  m_engine->getTensorDimensions(kOutputTensor, m_dimensions);
  // Throwing here also releases the engine, since m_engine is already a constructed member; no
  // encoder object with an unsuitable engine comes into being.
  if (!m_engine->hasFeature(Engine::OUTPUT_EMBEDDINGS)) throw std::runtime_error("engine must output embeddings");
  PerformanceProfile policy{};
  // If the engine reports no policy, m_policy keeps the value it had from the base class.
  if (m_engine->getPerformancePolicy(policy)) m_policy = static_cast<uint32_t>(policy);
  record(m_kpis.init, start);
}

ImageEncoder::~ImageEncoder() = default;

// The old error is cleared first, so that a success is not followed by the message of an earlier
// call. The engine returns a count, and zero is the one result treated as failure.
bool ImageEncoder::encode(const Inputs& inputs, std::vector<uint8_t>& embeddings) {
  clearFailure();
  if (m_engine->process(inputs, embeddings) != 0) return true;
  markFailure("engine image encoder failed");
  return false;
}

void ImageEncoder::input_names(std::unordered_set<std::string>& names) { m_engine->getInputTensorNames(names); }

void ImageEncoder::outputTensorQuantParam(std::string& dataType, double& scale, int32_t& offset, float& elementBytes) {
  // An engine that states no element size leaves the caller's value.
  constexpr uint64_t kUnset = ~uint64_t{0};
  uint64_t bytes = kUnset;
  m_engine->getTensorParam(kOutputTensor, dataType, scale, offset, bytes);
  // The interface takes a float because an element may be smaller than a byte, as in LUT, where 4
  // bits are given as 0.5; the engine's count is a whole number.
  if (bytes != kUnset) elementBytes = static_cast<float>(bytes);
}

// The caller chooses the tensor by number here, whereas the constructor and outputTensorQuantParam
// use kOutputTensor.
void ImageEncoder::get_dimensions(std::vector<uint32_t>& dimensions, uint32_t tensor) {
  if (!m_engine) throw std::runtime_error("Engine not initialized");
  m_engine->getTensorDimensions(static_cast<int32_t>(tensor), dimensions);
}

void ImageEncoder::get_tensorQuantParam(std::string& dataType, double& scale, int32_t& offset,
                                        uint64_t& elementBytes, uint32_t tensor) {
  if (!m_engine) throw std::runtime_error("Engine not initialized");
  m_engine->getTensorParam(static_cast<int32_t>(tensor), dataType, scale, offset, elementBytes);
}

}  // namespace dunmar
