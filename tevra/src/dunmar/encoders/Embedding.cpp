/*
 * Turns query text into float embedding rows by running a prompt through an engine. Text is
 * tokenized and fitted to the context size, then either handed to the engine as token ids or, when
 * a "lut" table encoder is configured, looked up as table rows and converted to the engine's input
 * type. The scale ratio and offset for that conversion are worked out once in the constructor.
 * Both routes meet in runEngine, which records dimensions, token totals and timings, and the
 * result passes through m_output into the caller's byte vector.
 */
#include "dunmar/encoders/Embedding.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/encoders/EncoderSetup.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/PerformanceProfile.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Numeric.hpp"

namespace dunmar {

namespace {

// Bytes per element of the table's type: 4, 2, 1 or 0.5; 4 for any other name.
float elementSizeOf(const std::string& dataType) {
  if (dataType == "QNN_DATATYPE_SFIXED_POINT_16" || dataType == "QNN_DATATYPE_UFIXED_POINT_16") return 2.0f;
  if (dataType == "QNN_DATATYPE_SFIXED_POINT_8" || dataType == "QNN_DATATYPE_UFIXED_POINT_8") return 1.0f;
  if (dataType == "QNN_DATATYPE_UFIXED_POINT_4") return 0.5f;
  return 4.0f;
}

// Bytes a requantisation writes per element of `type` (0 for types it never writes).
size_t writtenWidth(EmbeddingType type) {
  switch (type) {
    case EmbeddingType::Float32: return 4;
    case EmbeddingType::SFixed16:
    case EmbeddingType::UFixed16: return 2;
    case EmbeddingType::SFixed8:
    case EmbeddingType::UFixed8: return 1;
    default: return 0;
  }
}

bool isSigned(EmbeddingType type) { return type == EmbeddingType::SFixed8 || type == EmbeddingType::SFixed16; }
bool isUnsigned(EmbeddingType type) { return type == EmbeddingType::UFixed8 || type == EmbeddingType::UFixed16; }

// The one copy of a query's rows into the caller's bytes (its capacity reused).
void copyFloats(const std::vector<float>& values, std::vector<uint8_t>& bytes) {
  bytes.resize(values.size() * sizeof(float));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
}

}  // namespace

Embedding::Embedding(const std::shared_ptr<Env>& env, const nlohmann::json& config)
    : Encoder(env, "basicTextEncoder", config) {
  const int64_t start = nowNs();
  detail::readQuantParam(config, m_embeddingScale, m_embeddingOffset);
  m_tags = detail::readTags(config);
  const nlohmann::json* context = findConfig(config, "context");
  // Created before the tokenizer and the engine, which are both built from it; a config with no
  // "context" section passes a null JSON value instead.
  m_context = Context::create(m_env, type(), context != nullptr ? *context : nlohmann::json());
  m_embeddingType = m_context->embeddingDatatype();
  m_embeddingElementSize = elementSizeOf(m_embeddingType);
  m_tokenizer = detail::makeTokenizer(m_env, *m_context, config);
  const nlohmann::json* engine = findConfig(config, "engine");
  if (engine == nullptr) throwMissingConfigKey(config, "engine");
  m_engine = Engine::create(*m_context, *engine);
  m_truncate = detail::readTruncate(config);
  if (findConfig(config, "lut-path") != nullptr) {
    // The table encoder is built from a copy of this same config with only "type" replaced, so it
    // sees the other settings unchanged.
    nlohmann::json table = config;
    table["type"] = "lut";
    m_table = Encoder::create(m_env, table);
  }
  m_engine->getTensorParam(0, m_inputType, m_inputScale, m_inputOffset, m_inputElementSize);
  m_from = embeddingTypeOf(m_embeddingType);
  m_to = embeddingTypeOf(m_inputType);
  // With real = scale * (q + offset) on both sides, the input value is q * ratio + (ratio *
  // embeddingOffset - inputOffset). For example, scales 0.5 and 0.25 with offsets -10 and -20 give
  // ratio 2 and requantisation offset 0, so table value 30 becomes 60 and both stand for 10.0.
  m_ratio = m_embeddingScale / m_inputScale;
  m_requantOffset = tevra::config::saturatingCast<int32_t>(m_ratio * m_embeddingOffset - m_inputOffset);
  if (!m_engine->hasFeature(Engine::OUTPUT_EMBEDDINGS)) throw std::runtime_error("engine must output embeddings");
  PerformanceProfile policy{};
  if (m_engine->getPerformancePolicy(policy)) m_policy = static_cast<uint32_t>(policy);
  // Dropped only after the context, tokenizer, engine and table have been created with this Env.
  if (m_env && m_env->getCache()) m_env->setCache(nullptr);
  record(m_kpis.init, start);
}

Embedding::~Embedding() = default;

// Output is reported as plain floats, so scale 1 and offset 0 leave the values as they are.
void Embedding::outputTensorQuantParam(std::string& dataType, double& scale, int32_t& offset, float& elementBytes) {
  dataType = "QNN_DATATYPE_FLOAT_32";
  scale = 1.0;
  offset = 0;
  elementBytes = 4.0f;
}

EncoderKpis& Embedding::kpis() {
  // With no prompt tokens yet, the stored figures are returned untouched, which also avoids
  // dividing by zero. The average is an integer: a total of 500000 over 100 tokens gives 5000 and
  // a rate of 200, while a total smaller than the token count gives average 0 and the fallback
  // rate 1.
  if (m_promptTokens != 0) {
    m_kpis.promptTokens = m_promptTokens;
    const uint64_t average = m_kpis.prompt.total / m_promptTokens;
    m_kpis.promptRate = average != 0 ? 1000000.0f / static_cast<float>(average) : 1.0f;
  }
  return m_kpis;
}

std::string Embedding::kpisToString(const EncoderKpis& kpis, const std::string& separator) {
  return fmt::format("init:[{}]{}prompt:[{}]{} tps-prompt:{:.2f}", kpis.init.toString(" "), separator,
                     kpis.prompt.toString(" "), separator, kpis.promptRate);
}

void Embedding::logKpis() {
  const auto logger = this->logger();
  // Checked first so that the text is not formatted when verbose logging is off.
  if (!logger || !logger->admits(kVerbose)) return;
  tevra::logf(logger, kVerbose, "{}", kpisToString(kpis(), " "));
}

void Embedding::requantizeEmbeddings(const void* source, void* destination, size_t count) const {
  // Two 4-bit elements share a byte, so this source needs its own routine; count is still in
  // elements, not bytes. An unsupported target throws here even when count is 0, unlike the other
  // types below.
  if (m_from == EmbeddingType::UFixed4) {
    if (!requantizeNibbles(static_cast<const uint8_t*>(source), m_to, destination, count, m_ratio, m_requantOffset)) {
      throw std::runtime_error("Unsupported requantization operation.");
    }
    return;
  }
  if (count == 0) return;
  if (m_from == EmbeddingType::Float32 && m_to == EmbeddingType::Float32) {
    std::memcpy(destination, source, count * sizeof(float));
    return;
  }
  // Stricter than the rule table behind requantizeElements: signed 8-bit to unsigned 16-bit has a
  // kernel there but is refused here because the signs differ.
  const bool paired = (isSigned(m_from) && isSigned(m_to)) || (isUnsigned(m_from) && isUnsigned(m_to));
  if (!paired || !requantizeElements(m_from, m_to, source, destination, count, m_ratio, m_requantOffset)) {
    throw std::runtime_error("Unsupported requantization operation.");
  }
}

// Takes exactly one source: converted embedding bytes if input is set, otherwise tokens, which
// must then not be null.
bool Embedding::runEngine(const std::vector<uint8_t>* input, const std::vector<int32_t>* tokens,
                          std::vector<float>& output, uint64_t tokenCount) {
  const int64_t start = nowNs();
  clearFailure();
  static const std::vector<int32_t> kNoAttention;
  const size_t rows = input != nullptr ? m_engine->process(*input, kNoAttention, output, false)
                                       : m_engine->process(*tokens, kNoAttention, output, false);
  if (rows == 0) {
    markFailure("engine prompt processing failed");
    return false;
  }
  // Tokens and time are both added before logKpis, so the logged rate includes this run.
  m_promptTokens += tokenCount;
  const uint64_t width = m_context->nEmbd();
  m_dimensions = {static_cast<uint32_t>(rows), static_cast<uint32_t>(width)};
  output.resize(rows * width);
  record(m_kpis.prompt, start);
  logKpis();
  return true;
}

bool Embedding::processPrompt(const std::vector<int32_t>& tokens, std::vector<float>& output) {
  return runEngine(nullptr, &tokens, output, tokens.size());
}

bool Embedding::encodeTokens(const std::vector<int32_t>& tokens, std::vector<uint8_t>& embeddings) {
  if (!processPrompt(tokens, m_output)) {
    // A failed run leaves the caller with an empty result rather than an earlier query's bytes.
    embeddings.clear();
    return false;
  }
  copyFloats(m_output, embeddings);
  return true;
}

bool Embedding::encode(const std::string& text, std::vector<uint8_t>& embeddings, std::vector<int32_t>&) {
  return encode(text, embeddings);
}

bool Embedding::encode(const std::string& text, std::vector<uint8_t>& embeddings) {
  const size_t limit = m_context->nCtx();
  std::vector<int32_t> ids;
  ids.reserve(limit);
  const auto logger = this->logger();
  detail::tokenizeQuery(logger, *m_tokenizer, m_tags, text, ids);
  detail::fitToContext(ids, limit, 0, m_truncate, *m_tokenizer, m_tags[1]);

  // Without a lookup table the engine takes the token ids directly.
  if (!m_table || m_table->type() != "lut") {
    if (!processPrompt(ids, m_output)) return false;
    copyFloats(m_output, embeddings);
    return true;
  }

  // Input embeddings: table rows converted to the engine input's type.
  const size_t rowSize = m_engine->getEmbeddingVectors();
  std::vector<uint8_t> rows;
  if (!m_table->encode(ids, rows)) return false;
  std::vector<uint8_t> padRow;
  // The pad token's row goes through the same conversion as the prompt rows, since the engine is
  // given both in its input type.
  if (!m_table->encode(std::vector<int32_t>{m_context->padToken()}, padRow)) return false;
  // The buffers hold what the conversion writes even when the engine states a smaller
  // row or element size; they are then cut to the engine's sizes.
  const size_t width = m_context->nEmbd();
  std::vector<uint8_t> pad(std::max(rowSize, width * writtenWidth(m_to)), 0);
  requantizeEmbeddings(padRow.data(), pad.data(), width);
  pad.resize(rowSize);
  if (!m_engine->cacheEosEmbedding(pad)) {
    tevra::logf(logger, kVerbose, "Failed to set the pad token embedding.");
    return false;
  }
  // Scales the byte count by the ratio of element sizes. Three rows of width 4 in 4-bit form take
  // 6 bytes, and 6 * 2 / 0.5 gives 24 bytes of 16-bit input.
  const auto inputBytes = static_cast<size_t>(static_cast<float>(rows.size()) *
                                              static_cast<float>(m_inputElementSize) / m_embeddingElementSize);
  const size_t count = ids.size() * width;
  std::vector<uint8_t> input(std::max(inputBytes, count * writtenWidth(m_to)));
  requantizeEmbeddings(rows.data(), input.data(), count);
  input.resize(inputBytes);
  // The token count is recovered from the input size, so 24 bytes with 8-byte rows count as 3; a
  // row size of 0 counts as no tokens instead of dividing by it.
  if (!runEngine(&input, nullptr, m_output, rowSize != 0 ? input.size() / rowSize : 0)) return false;
  copyFloats(m_output, embeddings);
  return true;
}

}  // namespace dunmar
