// The locate-anything step interface of the plug-in backend: an embedding prompt, then one
// decode step (MTP or AR) per call, reported by the result and a log line.
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialogs/locate/LocateAnythingMtpDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"

namespace dunmar {

// Starts a new answer: resets the dialog, runs the prompt embeddings and returns one sampled token
// in out. That token has not been through the engine, so nPast does not include it; it gets
// counted when it is passed to processNextStep.
bool LocateAnythingMtpDialog::processEmbeddingsStep(const void* data, size_t bytes, std::vector<int32_t>&,
                                                    std::vector<int32_t>& out) {
  if (!m_lutTokenToEmbedding) {
    tevra::logf(loggerAt(kError), kError, "Entering embedding inference function while model input type is 'token'.");
    return false;
  }
  reset();
  // enable_mtp is the setting and use_mtp the current mode, which processNextStep switches back
  // and forth between calls. Each new prompt starts from the setting.
  use_mtp = enable_mtp;
  Sampler& sampler = *m_samplers.at("primary");
  Engine& engine = *m_engines.at("primary");
  Tensor logits;
  const size_t rowBytes = engine.getEmbeddingVectors();
  // The zero test comes first because the remainder and the later division would divide by zero.
  if (rowBytes == 0 || bytes % rowBytes != 0) {
    tevra::logf(loggerAt(kError), kError, "Input is not a multiple of the embedding length");
    return false;
  }
  std::vector<uint8_t> eos(rowBytes, 0);
  m_lutTokenToEmbedding(*this, m_ctx->eosToken(), eos.data(), static_cast<uint32_t>(rowBytes));
  if (!engine.cacheEosEmbedding(eos)) {
    tevra::logf(loggerAt(kVerbose), kVerbose, "Failed to set the eos token embedding.");
    return false;
  }
  if (engine.hasFeature(Engine::DYNAMIC_LOAD)) engine.load();
  const size_t count = bytes / rowBytes;
  if (m_counters.nPast + count > m_ctx->nCtx()) {
    tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, count,
                m_ctx->nCtx());
    return false;
  }
  const size_t rows = engine.process(data, bytes, {}, logits, false);
  if (rows == 0) {
    tevra::logf(loggerAt(kError), kError, "engine prompt processing failed");
    return false;
  }
  // With cross attention the engine's returned row count is what gets committed; otherwise it is
  // the number of embedding rows passed in.
  const size_t committed = engine.usesCrossAttention() ? rows : count;
  m_counters.nPast += static_cast<uint32_t>(committed);
  m_counters.nPrompt += static_cast<uint32_t>(committed);
  if (!engine.updateKV(m_counters.nPast)) {
    tevra::logf(loggerAt(kError), kError, "KV update failed");
    return false;
  }
  const int32_t token = sampler.process(logits);
  if (token < 0) {
    tevra::logf(loggerAt(kError), kError, "Sampling failed: the sampler returned no token.");
    return false;
  }
  m_counters.lastToken = token;
  sampler.updateTokenHistory(token, 0);
  ++m_counters.nGenerated;
  out.assign(1, token);
  return true;
}

// Forwards the given tokens, commits them and returns the newly accepted ones. The plan, logits
// and result are members, so their buffers are reused from call to call.
bool LocateAnythingMtpDialog::processNextStep(const std::vector<int32_t>& tokens, std::vector<int32_t>&,
                                              std::vector<int32_t>& out) {
  // planStep reads the last token and computes real - 1, so an empty list must stop here.
  if (tokens.empty()) {
    tevra::logf(loggerAt(kError), kError, "locateanything-mtp has no pending token to process");
    return false;
  }
  if (!m_lutTokenToEmbedding) {
    tevra::logf(loggerAt(kError), kError, "Entering embedding inference function while model input type is 'token'.");
    return false;
  }
  Tensor& logits = m_stepLogits;
  const size_t rowBytes = m_engines.at("primary")->getEmbeddingVectors();
  if (rowBytes == 0) {
    tevra::logf(loggerAt(kError), kError, "Input is not a multiple of the embedding length");
    return false;
  }
  const size_t real = tokens.size();
  // Only the real tokens are checked against the context, as the anchor and mask slots are not
  // committed.
  if (m_counters.nPast + real > m_ctx->nCtx()) {
    tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, real, m_ctx->nCtx());
    return false;
  }
  // planStep makes the same test for its own plan; doing it here as well changes the mode kept for
  // later calls. With 30 tokens, a block of 6 and decode_ar = 32, the sum 36 turns MTP off.
  if (use_mtp && real + mtp_block > decode_ar) use_mtp = false;
  const bool stepMtp = planStep(tokens, use_mtp, m_plan);
  StepResult& step = m_step;
  std::string failure;
  if (!runStep(tokens, StepCaller::Steps, logits, step, failure)) {
    tevra::logf(loggerAt(kError), kError, "{}", failure);
    return false;
  }
  const WindowFilterResult& accepted = step.accepted;
  // An AR step that closes a box returns to MTP for the next call. Reading back() is fine because
  // runStep fails rather than return an empty list.
  if (!stepMtp && enable_mtp && accepted.tokens.back() == box_end_token_id) use_mtp = true;
  if (use_mtp && accepted.switch_to_ar) use_mtp = false;
  // lastToken is assigned below, so this test sees the token from before this step. It comes after
  // the fallback test and can therefore turn MTP on again when the previous step ended with a box
  // end.
  if (!use_mtp && m_counters.lastToken == box_end_token_id) use_mtp = enable_mtp;
  out = accepted.tokens;
  // Taken before the end token is appended, so lastToken remains the last token the model produced
  // and the box-end test of the next call works on that.
  m_counters.lastToken = out.back();
  if (accepted.terminal) out.push_back(im_end_token_id);
  return true;
}

}  // namespace dunmar
