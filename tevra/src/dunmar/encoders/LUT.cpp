/*
 * Turns text or token ids into embeddings by copying rows out of a ready-made table, without
 * running an engine. The constructor derives the row size from the context, loads the table and
 * makes the tokenizer. Encoding text tokenizes it, fits it to the context and then uses the same
 * row copy as encoding ids. m_table only borrows its memory from m_record or m_file, so the one in
 * use must stay alive as long as the table is read.
 */
#include "dunmar/encoders/LUT.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/common/MmappedFile.hpp"
#include "dunmar/encoders/EncoderSetup.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/ResourceManager.hpp"

namespace dunmar {

namespace {

[[noreturn]] void overflow() { throw std::runtime_error("Error: T2E conversion overflow."); }

}  // namespace

LUT::LUT(const std::shared_ptr<Env>& env, const nlohmann::json& config) : Encoder(env, "lut", config) {
  const int64_t start = nowNs();
  const auto logger = this->logger();
  if (logger && logger->admits(kVerbose)) {
    tevra::logf(logger, kVerbose, "LUT-new: {} config {}", type(), compactJson(config));
  }
  if (const nlohmann::json* path = findConfig(config, "lut-path")) m_tablePath = path->get<std::string>();
  detail::readQuantParam(config, m_scale, m_offset);
  m_tags = detail::readTags(config);
  const nlohmann::json* context = findConfig(config, "context");
  // The context comes before the steps below because the element type, the row size and the
  // tokenizer are all taken from it.
  m_context = Context::create(m_env, type(), context != nullptr ? *context : nlohmann::json());
  m_tableType = m_context->embeddingDatatype();
  m_elementBits = detail::elementBits(m_tableType);
  // Multiplying before dividing keeps elements smaller than a byte: 1024 elements of 4 bits give
  // 4096 / 8 = 512 bytes, while 4 / 8 on its own would be 0.
  m_rowBytes = m_context->nEmbd() * m_elementBits / 8;
  loadTable(m_tablePath);
  m_truncate = detail::readTruncate(config);
  m_tokenizer = detail::makeTokenizer(m_env, *m_context, config);
  record(m_kpis.init, start);
}

LUT::~LUT() = default;

void LUT::loadTable(const std::string& path) {
  if (tevra::ResourceManager::isDlcRecordPath(path)) {
    const auto& resources = m_env ? m_env->getResourceManager() : nullptr;
    if (!resources || !resources->loadBuffer(path, m_record) || !m_record) {
      throw std::runtime_error("ResourceManager failed to load embedding from: " + path);
    }
    m_tableSize = resources->getBufferSize(path);
    m_table = m_record.get();
    return;
  }
  // Mapped read-only and never copied; an empty file has nothing to map.
  auto file = std::make_shared<mmapped::File>(path);
  // The file is checked before it is moved into m_file, so a failed load leaves the members
  // unchanged.
  if (!file->valid() || file->size() == 0) throw std::runtime_error("Embedding File not present.");
  m_file = std::move(file);
  m_table = static_cast<const uint8_t*>(m_file->data());
  m_tableSize = m_file->size();
}

// The buffer is resized and overwritten from its start, so earlier contents are replaced. A token
// outside the table throws, and by then the rows before it have been written.
void LUT::appendRows(const std::vector<int32_t>& tokens, std::vector<uint8_t>& embeddings) const {
  embeddings.resize(tokens.size() * m_rowBytes);
  if (tokens.empty() || m_rowBytes == 0) return;
  uint8_t* out = embeddings.data();
  for (const int32_t token : tokens) {
    // A negative id counts as a large unsigned one; offsets are 64-bit.
    const uint64_t offset = static_cast<uint64_t>(static_cast<uint32_t>(token)) * m_rowBytes;
    // Testing the offset first keeps the subtraction from wrapping below zero. With 1000 bytes and
    // rows of 100, token 9 starts at 900 and just fits; token 10 starts at 1000, has 0 bytes left
    // and throws.
    if (offset > m_tableSize || m_tableSize - offset < m_rowBytes) overflow();
    std::memcpy(out, m_table + offset, m_rowBytes);
    out += m_rowBytes;
  }
}

bool LUT::encode(const std::vector<int32_t>& tokens, std::vector<uint8_t>& embeddings) {
  tevra::logf(logger(), kVerbose, "embedding-tokens: {}", tokens);
  appendRows(tokens, embeddings);
  return true;
}

bool LUT::encode(const std::string& text, std::vector<uint8_t>& embeddings, std::vector<int32_t>& tokens) {
  // Cleared first, so that an exception while tokenizing does not leave the dimensions of the
  // previous text.
  m_dimensions.clear();
  const size_t limit = m_context->nCtx();
  std::vector<int32_t> ids;
  ids.reserve(limit);
  const int32_t bos = m_context->bosToken();
  // A negative id means that the model has no such token. When there is one, fitToContext is told
  // to keep 1 leading id so that truncation cannot overwrite it.
  if (bos >= 0) ids.push_back(bos);
  const auto logger = this->logger();
  detail::tokenizeQuery(logger, *m_tokenizer, m_tags, text, ids);
  detail::fitToContext(ids, limit, bos >= 0 ? 1 : 0, m_truncate, *m_tokenizer, m_tags[1]);
  // An empty list keeps the last token of the previous encode.
  if (!ids.empty()) m_lastToken = ids.back();
  m_dimensions = {static_cast<uint32_t>(ids.size()), static_cast<uint32_t>(m_context->nEmbd())};
  appendRows(ids, embeddings);
  // The move comes last because the dimensions and the rows still need ids; if copying a row
  // throws, the caller's tokens are unchanged.
  tokens = std::move(ids);
  return true;
}

void LUT::outputTensorQuantParam(std::string& dataType, double& scale, int32_t& offset, float& elementBytes) {
  dataType = m_tableType;
  scale = m_scale;
  offset = m_offset;
  // Multiplying by 0.125 turns bits into bytes and keeps fractions: 4 bits give 0.5, 16 bits give
  // 2.
  elementBytes = static_cast<float>(m_elementBits) * 0.125f;
}

}  // namespace dunmar
