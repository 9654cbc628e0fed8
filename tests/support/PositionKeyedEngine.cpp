/*
 * Plays an engine whose logits depend on a token's position, not its value, and records the calls
 * for the test to inspect. The tensor and embedding forms of process() end in step(), which works
 * out positions, fills the rows and logs a Step. A step leaves the cache alone; the updateKV()
 * that follows commits the last step's tokens and checks the new length. reset() empties only the
 * cache, so the records and call counts run on.
 */
#include "PositionKeyedEngine.hpp"

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/engines/EngineFactory.hpp"

namespace tevra::test {

PositionKeyedEngine::PositionKeyedEngine(dunmar::Context& ctx, const nlohmann::json& config)
    : dunmar::Engine(ctx, "position-keyed", config) {
  m_features = config.value("features", uint32_t{OUTPUT_LOGITS});
  m_inputType = config.value("input-type", uint32_t{1});
  rowBytes = config.value("row-bytes", size_t{0});
  table = config.value("table", std::vector<int32_t>{});
}

size_t PositionKeyedEngine::process(const std::vector<int32_t>& tokens, std::vector<float>&, bool) {
  // Reaching this form is itself the error: it logs a violation and returns no rows.
  violations.push_back(fmt::format("float-vector step over {}", tokens));
  return 0;
}

size_t PositionKeyedEngine::process(const std::vector<int32_t>& tokens, dunmar::Tensor& logits, bool logits_all) {
  return step(tokens, {}, logits, logits_all);
}

size_t PositionKeyedEngine::process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attention_map,
                                    dunmar::Tensor& logits, bool logits_all) {
  return step(tokens, attention_map, logits, logits_all);
}

size_t PositionKeyedEngine::process(const std::vector<uint8_t>& embeddings, const std::vector<uint8_t>&,
                                    const std::vector<int32_t>& attention_map, dunmar::Tensor& logits,
                                    bool logits_all) {
  return process(embeddings.data(), embeddings.size(), attention_map, logits, logits_all);
}

size_t PositionKeyedEngine::process(const void* embeddings, size_t bytes, const std::vector<int32_t>& attention_map,
                                    dunmar::Tensor& logits, bool logits_all) {
  // Each row carries its token id in its first 4 bytes, hence the minimum. The default "row-bytes"
  // of 0 turns every embedding step into a violation.
  if (rowBytes < 4 || bytes % rowBytes != 0) {
    violations.push_back(fmt::format("{} embedding bytes in rows of {}", bytes, rowBytes));
    return 0;
  }
  std::vector<int32_t> tokens(bytes / rowBytes);
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::memcpy(&tokens[i], static_cast<const uint8_t*>(embeddings) + i * rowBytes, 4);
  }
  return step(tokens, attention_map, logits, logits_all);
}

size_t PositionKeyedEngine::step(const std::vector<int32_t>& tokens, const std::vector<int32_t>& map,
                                 dunmar::Tensor& out, bool logitsAll) {
  const size_t count = tokens.size();
  const size_t past = cache.size();
  const size_t width = past + count;
  Step s;
  s.tokens = tokens;
  s.map = map;
  s.logitsAll = logitsAll;
  // The map's size decides how positions are found. With 2 cached and 3 new tokens the width is 5:
  // an empty map or 15 entries gives positions 2, 3, 4, while 18 entries carry the three positions
  // at the end.
  if (map.empty() || map.size() == count * width) {
    for (size_t i = 0; i < count; ++i) s.positions.push_back(static_cast<int32_t>(past + i));
  } else if (map.size() == count * width + count) {
    s.positions.assign(map.end() - static_cast<std::ptrdiff_t>(count), map.end());
  } else {
    m_lastError = "Invalid attention mask provided";
    // A refused step is logged too, so it takes up a call number and becomes the last step.
    steps.push_back(std::move(s));
    return 0;
  }
  const uint64_t vocab = m_ctx.nVocab();
  const size_t first = logitsAll ? 0 : count - 1;
  size_t result = count - first;
  m_logits.assign(result * vocab, 0.0f);
  for (size_t r = 0; r < result; ++r) {
    const int32_t position = s.positions[first + r];
    float* row = m_logits.data() + r * vocab;
    const auto crafted = rows.find(position);
    if (crafted != rows.end()) {
      // A crafted row replaces the table's choice entirely; tokens it doesn't list stay at 0.
      for (const auto& [token, logit] : crafted->second) row[token] = logit;
      continue;
    }
    // With the table {5, 7}, position 0 favours token 5, position 1 token 7, and any other
    // position the end token, which lets a dialog finish.
    const int32_t top = position >= 0 && static_cast<size_t>(position) < table.size()
                            ? table[static_cast<size_t>(position)]
                            : m_ctx.eosToken();
    row[top] = 40.0f;
  }
  // Taken before this step is logged, so the scripted call numbers count from 0.
  const int call = static_cast<int>(steps.size());
  // Changes only the reported row count; the tensor below still describes the rows really
  // computed.
  if (call == rowsCall) result = rowsResult;
  s.rows = result;
  steps.push_back(std::move(s));
  out = dunmar::Tensor();
  out.data = m_logits.data();
  // Only the type label changes; the data stays floats.
  out.type = call == int32Call ? dunmar::Tensor::INT_32 : dunmar::Tensor::FLOAT_32;
  out.count = m_logits.size();
  out.dims = {static_cast<uint32_t>(m_logits.size() / vocab), static_cast<uint32_t>(vocab)};
  // The data belongs to m_logits, which the next accepted step overwrites, so a caller must use it
  // before then.
  out.borrowed = true;
  return result;
}

bool PositionKeyedEngine::updateKV(size_t n_past) {
  // Both updateKV forms share this counter, which starts from its initial value and advances on
  // failed calls too. A scripted failure leaves the cache unchanged.
  if (kvCalls++ == failKvCall) return false;
  // `n_past` is the length after the commit: 2 cached and a step of 3 tokens require 5.
  if (steps.empty() || n_past != cache.size() + steps.back().tokens.size()) {
    violations.push_back(fmt::format("updateKV({}) over {} cached", n_past, cache.size()));
    return false;
  }
  cache.insert(cache.end(), steps.back().tokens.begin(), steps.back().tokens.end());
  return true;
}

bool PositionKeyedEngine::updateKV(size_t n_past, const std::vector<bool>& selected) {
  selections.push_back(selected);
  if (kvCalls++ == failKvCall) return false;
  // The cache only gives the reference something to bind to when there is no step; the next check
  // then refuses the call.
  const std::vector<int32_t>& tokens = steps.empty() ? cache : steps.back().tokens;
  if (steps.empty() || selected.size() != tokens.size()) {
    violations.push_back(fmt::format("selection {} over the last step", selected));
    return false;
  }
  size_t kept = 0;
  for (const bool keep : selected) kept += keep ? 1 : 0;
  // Selecting the first and third of 3 tokens over 2 cached requires n_past 4. The check comes
  // before any append, so a mismatch leaves the cache intact.
  if (cache.size() + kept != n_past) {
    violations.push_back(fmt::format("updateKV({}) keeps {} over {} cached", n_past, kept, cache.size()));
    return false;
  }
  for (size_t i = 0; i < selected.size(); ++i) {
    if (selected[i]) cache.push_back(tokens[i]);
  }
  return true;
}

bool PositionKeyedEngine::updateTokenCheckpoint(int32_t token, int32_t position) {
  checkpoints.emplace_back(token, position);
  return true;
}

bool PositionKeyedEngine::cacheEosEmbedding(const std::vector<uint8_t>&) {
  ++eosEmbeddings;
  return true;
}

void PositionKeyedEngine::reset() { cache.clear(); }

void registerPositionKeyedEngine() {
  dunmar::detail::registerTestEngine(
      "position-keyed", [](dunmar::Context& ctx, const nlohmann::json& config) -> std::shared_ptr<dunmar::Engine> {
        return std::make_shared<PositionKeyedEngine>(ctx, config);
      });
}

}  // namespace tevra::test
