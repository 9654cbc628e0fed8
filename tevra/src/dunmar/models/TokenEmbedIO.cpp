/*
 * Feeds a caller's token buffer to the model's input tensor, one inference step at a time.
 * updateDataConfig checks the buffer against a described element type and count, stores the
 * caller's pointer without copying the data, and rewinds the cursor. Each writeInput then copies
 * the next n_process tokens into the tensor and moves the cursor on. The caller's buffer must
 * therefore stay alive and unchanged until the last step has been written, and steps must be
 * written in order.
 */
#include "dunmar/models/TokenEmbedIO.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOBuffer.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/kv/InferenceStep.hpp"
#include "dunmar/qnn/QnnUtils.hpp"

namespace dunmar {

namespace {

constexpr int32_t kTokenInput = 1;
constexpr uint64_t kElementBytes = 4;

// Null, {} and [] all mean "keep the description of the last call"; any other value goes to the
// parser.
bool reusesConfig(const nlohmann::json& config) {
  return config.is_null() || ((config.is_object() || config.is_array()) && config.empty());
}

}  // namespace

TokenEmbedIO::TokenEmbedIO(ExternalBufferType bufferType, int32_t inputType, int32_t padToken,
                           std::shared_ptr<Env> env, std::shared_ptr<IOBuffer> buffers, QnnUtils::Tensor* input)
    : m_bufferType(bufferType),
      m_env(std::move(env)),
      m_input(input),
      m_inputType(inputType),
      m_padToken(padToken),
      m_buffers(std::move(buffers)) {}

uint64_t TokenEmbedIO::updateDataConfig(const void* data, size_t byteSize, const nlohmann::json& config) {
  const auto logger = m_env ? m_env->getLogger() : nullptr;
  if (reusesConfig(config)) {
    if (!m_config) throw std::runtime_error("No data Config passed.");
    tevra::logf(logger, kVerbose, "Using previous data Config");
  } else {
    m_config = IODataConfig::fromJson(config);
    if (logger && logger->admits(kVerbose))
      tevra::logf(logger, kVerbose, "Data Config is updated, config:: {}", config.dump());
  }
  const IODataConfig& current = *m_config;
  if (m_inputType == kTokenInput && current.dataType != DataType::UINT32 && current.dataType != DataType::INT32)
    throw std::runtime_error("Token input requires INT32 or UINT32 data type");
  // The element count is bounded by the description's reader, so the product fits 64 bits.
  const uint64_t expected = current.elementCount * kElementBytes;
  // Both accepted token types are four bytes wide, so a description of 10 elements needs exactly
  // 40 bytes; a shorter or a longer buffer is refused.
  if (static_cast<uint64_t>(byteSize) != expected)
    throw std::runtime_error("Data size mismatch. Expected " + std::to_string(expected) + " bytes but got " +
                             std::to_string(byteSize) + " bytes");
  if (m_bufferType != ExternalBufferType::PERSISTENT) throw std::runtime_error("Unsupported Buffer Type is supplied.");
  // The total, pointer and cursor change only after the checks above, so a refused call leaves the
  // earlier buffer and read position in place.
  m_total = current.elementCount;
  m_data = static_cast<const int32_t*>(data);
  m_cursor = 0;
  return current.elementCount;
}

uint32_t TokenEmbedIO::writeInput(const InferenceStep& step) {
  const uint64_t count = static_cast<uint64_t>(std::max(step.n_process, 0));
  if (m_total < m_cursor + count) throw std::runtime_error("Encountered overflow data access");
  if (m_inputType != kTokenInput) throw std::runtime_error("Unsupported Input Type");
  if (!m_buffers || !m_input) throw std::runtime_error("IO Tensors are not existing");
  auto* destination = static_cast<int32_t*>(m_buffers->getBuffer(m_input->tensor));
  // The tensor is filled to the graph's width even when the step has fewer tokens. With variant 32
  // and n_process 5, 32 slots get the pad token and the first 5 are then overwritten, leaving 27
  // pads at the end.
  const uint64_t rows = static_cast<uint64_t>(std::max(step.variant, step.n_process));
  if (!destination || m_buffers->getBufferSize(m_input->tensor) < rows * kElementBytes)
    throw std::runtime_error("IO Tensors are not existing");
  if (count < rows) std::fill(destination, destination + rows, m_padToken);
  if (count != 0) std::memcpy(destination, m_data + m_cursor, count * kElementBytes);
  m_cursor += static_cast<uint32_t>(count);
  return m_cursor;
}

}  // namespace dunmar
