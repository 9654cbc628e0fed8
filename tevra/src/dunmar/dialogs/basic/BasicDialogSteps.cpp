// Step-wise generation: a prompt step and single-token decode steps driven by the host.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialog/PrimaryRole.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/kv/KVCacheBuffer.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Logger.hpp"

namespace dunmar {

namespace {

// Chosen when m_lutTokenToEmbedding is unset, in the embedding prompt step and in the embedding
// branch of the decode step.
constexpr const char* kNotEmbedding = "Entering embedding inference function while model input type is 'token'.";

}  // namespace

// The base versions of the three steps refuse, so a dialog type that does not override them
// reports failure and leaves the output untouched.
bool Dialog::processTokensStep(std::vector<int32_t>&, std::vector<int32_t>&, std::vector<int32_t>&) { return false; }

bool Dialog::processEmbeddingsStep(const void*, size_t, std::vector<int32_t>&, std::vector<int32_t>&) {
  return false;
}

bool Dialog::processNextStep(const std::vector<int32_t>&, std::vector<int32_t>&, std::vector<int32_t>&) {
  return false;
}

// True by default, so a host loop that stops at end of sequence stops at once on a dialog without
// its own answer.
bool Dialog::isEos(int32_t) { return true; }

bool BasicDialog::isEos(int32_t token) { return m_ctx->isEos(token); }
int32_t BasicDialog::getBosToken() { return m_ctx->bosToken(); }
int32_t BasicDialog::getEosToken() { return m_ctx->eosToken(); }
int32_t BasicDialog::getPadToken() { return m_ctx->padToken(); }
size_t BasicDialog::getContextSize() { return static_cast<size_t>(m_ctx->nCtx()); }
size_t BasicDialog::getVocabSize() { return static_cast<size_t>(m_ctx->nVocab()); }

// Updates only lastToken and the sampler history. Position, generated count and checkpoint are
// left to the caller, because a prompt step and a decode step advance them differently.
int32_t BasicDialog::sampleStepToken(Sampler& sampler, const Tensor& logits) {
  const int32_t token = sampler.process(logits, 0);
  if (token < 0) {
    tevra::logf(loggerAt(kError), kError, "Sampling failed: the sampler returned no token.");
    return -1;
  }
  m_counters.lastToken = token;
  sampler.updateTokenHistory(token, 0);
  return token;
}

// Runs a whole prompt and returns its first generated token in out, reusing whatever the cache
// shares with the previous conversation. The token is not in the cache yet: the host passes it to
// processNextStep. Errors, a full context included, are logged and returned as false rather than
// thrown.
bool BasicDialog::processTokensStep(std::vector<int32_t>& tokens, std::vector<int32_t>&,
                                    std::vector<int32_t>& out) {
  // The cached prefix already holds the first token.
  if (!m_prefixKvCache.empty() && !tokens.empty()) tokens.erase(tokens.begin());
  m_tokenizer->resetDecoder();
  Tensor logits;
  const std::shared_ptr<Sampler> sampler = detail::primaryOf(m_samplers);
  const std::shared_ptr<Engine> engine = detail::primaryOf(m_engines);
  if (!sampler || !engine) return false;
  if (engine->hasFeature(Engine::DYNAMIC_LOAD)) engine->load();

  const bool fresh = m_counters.nPast == 0;
  uint32_t reused = 0;
  if (!fresh) {
    const auto [count, next] = engine->rewindKVCacheToPrefixMatch(tokens, m_counters.nPast);
    reused = count;
    if (reused != 0) {
      // Only the part after the match is fed. If 30 of 40 tokens are reused, 10 remain; the cap
      // covers a match reported longer than the prompt.
      tokens.erase(tokens.begin(), tokens.begin() + static_cast<ptrdiff_t>(std::min<size_t>(reused, tokens.size())));
      // Set to the reused part because commitPromptPart adds the rest: 30 plus 10 gives the full
      // 40.
      m_counters.nPrompt = reused;
      // A complete match leaves nothing to feed, yet sampling needs fresh logits, so the token the
      // engine names is run again. A value of -1 means it named none.
      if (tokens.empty() && next != -1) tokens.assign(1, next);
    }
  }
  if (fresh || reused == 0) {
    // With nothing to reuse, the old conversation is dropped before the prefix is restored;
    // resetting afterwards would discard the restored state.
    reset();
    if (!m_prefixKvCache.empty()) {
      KVCacheBuffer image{m_prefixKvCache.data(), m_prefixKvCache.size(), 0};
      // Without the image in the cache every later position would be wrong.
      if (engine->restore(image, true) == 0) {
        tevra::logf(loggerAt(kError), kError, "Prefix KV cache restore failed. {}", engine->m_lastError);
        return false;
      }
      // The restored prefix occupies position 0, the place of the token erased at the top. A
      // prompt of 8 tokens thus feeds 7, at positions 1 to 7.
      m_counters.nPast = 1;
    }
  }

  const uint64_t nCtx = m_ctx->nCtx();
  if (m_counters.nPast + tokens.size() > nCtx) {
    tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, tokens.size(), nCtx);
    return false;
  }
  const size_t result = engine->process(tokens, logits, false);
  // There is no pause handling in a step, so a partly consumed prompt counts as a failure.
  if (result != 1 || engine->failed()) {
    tevra::logf(loggerAt(kError), kError, "Engine processing failed. Engine returned {} logits. Failed={} Error={}",
                result, engine->failed(), engine->m_lastError);
    return false;
  }
  if (!commitPromptPart(*engine, tokens.data(), tokens.size()) || engine->failed()) {
    tevra::logf(loggerAt(kError), kError, "KV cache update failed. {}", engine->m_lastError);
    return false;
  }
  const int32_t token = sampleStepToken(*sampler, logits);
  if (token < 0) return false;
  // Noted at the position that the next decode step will fill with it.
  engine->updateTokenCheckpoint(token, static_cast<int32_t>(m_counters.nPast));
  ++m_counters.nGenerated;
  out.assign(1, token);
  return true;
}

// Takes the prompt as raw bytes in place, so data must stay valid during the call. The converter
// is checked first because the end-of-sequence row is built with it before the prompt runs.
bool BasicDialog::processEmbeddingsStep(const void* data, size_t bytes, std::vector<int32_t>&,
                                        std::vector<int32_t>& out) {
  if (!m_lutTokenToEmbedding) {
    tevra::logf(loggerAt(kError), kError, "{}", kNotEmbedding);
    return false;
  }
  // Every embedding prompt starts a new conversation.
  reset();
  Tensor logits;
  const std::shared_ptr<Sampler> sampler = detail::primaryOf(m_samplers);
  const std::shared_ptr<Engine> engine = detail::primaryOf(m_engines);
  if (!sampler || !engine) return false;
  const size_t rowBytes = engine->getEmbeddingVectors();
  std::vector<uint8_t> eos(rowBytes, 0);
  m_lutTokenToEmbedding(*this, m_ctx->eosToken(), eos.data(), static_cast<uint32_t>(rowBytes));
  if (!engine->cacheEosEmbedding(eos)) {
    tevra::logf(loggerAt(kVerbose), kVerbose, "Failed to set the eos token embedding.");
    return false;
  }
  if (engine->hasFeature(Engine::DYNAMIC_LOAD)) engine->load();

  // A zero row size gives zero rows instead of a division by zero; bytes beyond the last full row
  // are not counted.
  const size_t rows = rowBytes == 0 ? 0 : bytes / rowBytes;
  const uint64_t nCtx = m_ctx->nCtx();
  if (m_counters.nPast + rows > nCtx) {
    tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, rows, nCtx);
    return false;
  }
  const std::vector<int32_t> noMap;
  const size_t result = engine->process(data, bytes, noMap, logits, false);
  // With cross attention the result counts the positions taken; otherwise one logits row.
  const bool crossAttention = engine->usesCrossAttention();
  if (result == 0 || engine->failed() || (!crossAttention && result != 1)) {
    tevra::logf(loggerAt(kError), kError, "engine prompt processing failed");
    return false;
  }
  // No token ids exist for these rows, so null skips the checkpoints and only the position and
  // prompt count move.
  if (!commitPromptPart(*engine, nullptr, crossAttention ? result : rows)) {
    tevra::logf(loggerAt(kError), kError, "KV update failed");
    return false;
  }
  const int32_t token = sampleStepToken(*sampler, logits);
  if (token < 0) return false;
  ++m_counters.nGenerated;
  out.assign(1, token);
  return true;
}

// Feeds the token returned by the previous step and yields its successor, so a prompt step has to
// come first. Failures up to and including sampling leave nPast and the generated count unchanged.
bool BasicDialog::processNextStep(const std::vector<int32_t>& tokens, std::vector<int32_t>&,
                                  std::vector<int32_t>& out) {
  // One step per generated token: no ownership taken, no tensor made.
  Sampler* const sampler = detail::primaryPtrOf(m_samplers);
  Engine* const engine = detail::primaryPtrOf(m_engines);
  if (!sampler || !engine) return false;
  Tensor& logits = m_stepLogits;
  // The step advances the cache by one position, so it feeds exactly one token.
  if (tokens.size() != 1) {
    tevra::logf(loggerAt(kError), kError, "A decode step takes exactly one token, got {}", tokens.size());
    return false;
  }
  const uint64_t nCtx = m_ctx->nCtx();
  if (m_counters.nPast + 1 > nCtx) {
    tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + 1 > {})", m_counters.nPast, nCtx);
    return false;
  }

  size_t result = 0;
  if (m_inputType == 1) {
    result = engine->process(tokens, logits, false);
  } else if (m_inputType == 2) {
    if (!m_lutTokenToEmbedding) {
      tevra::logf(loggerAt(kError), kError, "{}", kNotEmbedding);
      return false;
    }
    const size_t rowBytes = engine->getEmbeddingVectors();
    // The buffer is a member, so repeated steps reuse its storage; zeroing removes the previous
    // token's row.
    m_stepRows.assign(rowBytes, 0);
    m_lutTokenToEmbedding(*this, tokens[0], m_stepRows.data(), static_cast<uint32_t>(rowBytes));
    const std::vector<int32_t> noMap;
    result = engine->process(m_stepRows.data(), m_stepRows.size(), noMap, logits, false);
  } else {
    tevra::logf(loggerAt(kError), kError, "No valid Input Type is used");
    return false;
  }
  if (result != 1 || engine->failed()) {
    tevra::logf(loggerAt(kError), kError, "Engine processing failed. {}", engine->m_lastError);
    return false;
  }

  const int32_t token = sampleStepToken(*sampler, logits);
  if (token < 0) return false;
  // Advances for the token just fed. From nPast 20, that token sits at 20, nPast becomes 21 and
  // the sampled one is checkpointed at 21.
  ++m_counters.nPast;
  ++m_counters.nGenerated;
  ++m_counters.decodeSteps;
  engine->updateTokenCheckpoint(token, static_cast<int32_t>(m_counters.nPast));
  if (!engine->updateKV(m_counters.nPast)) {
    tevra::logf(loggerAt(kError), kError, "KV update failed");
    return false;
  }
  // Written last, so a false return leaves the caller's output as it was.
  out.assign(1, token);
  return true;
}

}  // namespace dunmar
