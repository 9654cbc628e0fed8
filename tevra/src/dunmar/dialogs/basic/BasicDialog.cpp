/*
 * Answers a query on the engine and sampler registered as "primary": the prompt runs through the
 * engine, the sampler picks a token, and a loop feeds each token back until end of sequence, a
 * pause, a refusing callback, an error or a full context. Token, embedding and multi-row prompts
 * have their own process overloads, and the overloads taking plain callbacks only wrap them in a
 * ResponseCallback. The paths share m_counters, whose nPast is the next free cache position and
 * must move together with the engine's updateKV. A pause leaves the pending input in
 * m_unprocessedTokens or m_unprocessedEmbedding and the stage in m_pausedQuery, from which a later
 * process call goes on.
 */
#include "dunmar/dialogs/basic/BasicDialog.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/GpioMarker.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/PrimaryRole.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Elapsed.hpp"
#include "support/Exception.hpp"
#include "support/Logger.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

using detail::primaryOf;

}  // namespace

BasicDialog::BasicDialog(const std::shared_ptr<Env>& env, const std::string& name,
                         const nlohmann::json& config)
    : Dialog(env, name, config) {
  // Dialog::completeInit is named explicitly, and checkPrimary follows it because it looks at the
  // engine map. If that map is still empty, m_primaryReady stays false and a later completeInit
  // tries again.
  if (!m_primaryReady) {
    Dialog::completeInit();
    checkPrimary();
  }
}

BasicDialog::~BasicDialog() = default;

void BasicDialog::completeInit() {
  // Once the primary engine has been found, further calls do nothing, so the base initialisation
  // is not repeated.
  if (m_primaryReady) return;
  Dialog::completeInit();
  checkPrimary();
}

void BasicDialog::checkPrimary() {
  // No engines at all is not an error here; the flag simply stays unset. Only a filled map that
  // lacks the "primary" key is reported.
  if (m_engines.empty()) return;
  if (m_engines.count("primary") != 0) {
    m_primaryReady = true;
  } else {
    error("\"primary\" engine not present in config!");
  }
}

// Throws std::out_of_range when there is no "primary" entry, unlike the process methods, which
// look the engine up with primaryOf and return false.
uint64_t BasicDialog::getEngineEmbeddings() { return m_engines.at("primary")->getEmbeddingVectors(); }

void BasicDialog::logKpis() {
  if (const auto logger = loggerAt(kVerbose)) {
    tevra::logf(logger, kVerbose, "{}", kpisToString(m_kpis, " ", 1));
  }
}

// Common ending of the process overloads. They drop the return value of processFollowOnGeneration,
// so the result reported to the caller comes from failed() alone. The generate time runs from
// start, which is taken after the prompt has been handled.
bool BasicDialog::finishGeneration(std::chrono::steady_clock::time_point start) {
  m_busy.store(false, std::memory_order_release);
  m_gpioMarker->set();
  m_gpioMarker->clear();
  m_kpis.generate.add(microsecondsSince(start));
  logKpis();
  return !failed();
}

// Moves the dialog past count prompt positions the engine has already taken. Embedding prompts
// pass null tokens because they have no ids to record. With nPast 10 and three tokens, the ids are
// checkpointed at 10, 11 and 12, nPast becomes 13 and updateKV receives 13. The counters have
// already moved when updateKV reports failure.
bool BasicDialog::commitPromptPart(Engine& engine, const int32_t* tokens, size_t count) {
  if (tokens != nullptr) {
    for (size_t j = 0; j < count; ++j) {
      engine.updateTokenCheckpoint(tokens[j], static_cast<int32_t>(m_counters.nPast + j));
    }
  }
  // Must come after the loop, which derives each position from the old nPast.
  m_counters.nPast += static_cast<uint32_t>(count);
  m_counters.nPrompt += static_cast<uint32_t>(count);
  return engine.updateKV(m_counters.nPast);
}

bool BasicDialog::process(std::vector<int32_t>& tokens, TextCallback callback) {
  ResponseCallback response = ResponseCallback::text(std::move(callback));
  return process(tokens, response);
}

// Tokens that still fit in the context. The comparison guards the unsigned subtraction: with a
// context of 4096, nPast 4000 gives 96, while nPast 4096 or more gives 0 instead of wrapping
// round.
size_t BasicDialog::promptTokenRoom() const {
  const uint64_t nCtx = m_ctx->nCtx();
  return m_counters.nPast < nCtx ? static_cast<size_t>(nCtx - m_counters.nPast) : 0;
}

// Token prompt, or the resumption of a held one. True also covers a pause, an immediate end of
// sequence and a callback that declines more output; false means a refused or failed query. A
// prompt that does not fit throws ContextLimitException. The caller's vector is used as working
// storage and ends up holding the last sampled token.
bool BasicDialog::process(std::vector<int32_t>& tokens, ResponseCallback& callback) {
  tevra::profiling::TraceScope scope(this, "process");
  if (failed()) return false;
  const auto t0 = std::chrono::steady_clock::now();
  if (m_inputType != 1) {
    tevra::logf(loggerAt(kError), kError, "Input type for model is not tokens.");
    return false;
  }
  m_gpioMarker->set();
  Tensor logits;
  m_busy.store(false, std::memory_order_release);
  // Cancel and error state start clean for each query, but m_pauseRequested is left alone, so a
  // pause requested before this call still takes effect.
  m_cancel.store(false, std::memory_order_release);
  clearError();

  const std::shared_ptr<Sampler> sampler = primaryOf(m_samplers);
  const std::shared_ptr<Engine> engine = primaryOf(m_engines);
  if (!sampler || !engine) return false;
  if (engine->hasFeature(Engine::DYNAMIC_LOAD)) engine->load();

  // Held by a local so that it covers each way out below, exceptions included. Leftover embedding
  // rows are dropped only when the callback is told that the query was resumed.
  const PauseGuard pause(m_pausedQuery, [this](bool resumed) {
    if (resumed) m_unprocessedEmbedding.clear();
  });
  bool firstToken = false;
  Sentence::Code firstCode = Sentence::BEGIN;

  // Below kBeforeFirstStep there is still prompt to run. A query held during generation skips this
  // block and goes on to stream its held token.
  if (m_pausedQuery.state() < ProcessState::kBeforeFirstStep) {
    // Checked before the engine runs, so a prompt that is too long throws with the counters and
    // the cache position unchanged.
    if (tokens.size() > promptTokenRoom()) {
      tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, tokens.size(),
                  m_ctx->nCtx());
      throw tevra::ContextLimitException("Context Size was exceeded.");
    }

    // A result of 1 is the single logits row of a finished prompt; a larger value below the prompt
    // length is the number of tokens taken before the engine stopped.
    size_t result = engine->process(tokens, logits, false);
    // The engine keeps a pause request until a step over two or more inputs sees it, so a
    // pause this dialog honoured in an earlier answer can stop it here: the part it took is
    // committed and the rest runs on.
    while (result > 1 && result < tokens.size() && !engine->failed() &&
           !m_pauseRequested.load(std::memory_order_acquire)) {
      // Commit first, erase second: the commit reads the leading tokens that the erase removes.
      // For 100 tokens and a result of 64, positions for 64 are committed and the remaining 36 are
      // submitted next.
      if (!commitPromptPart(*engine, tokens.data(), result)) {
        return abort("KV cache update failed. " + engine->m_lastError, callback);
      }
      tokens.erase(tokens.begin(), tokens.begin() + static_cast<ptrdiff_t>(result));
      result = engine->process(tokens, logits, false);
    }
    if (result != 1 || engine->failed()) {
      // A result of 1 is not treated as a pause here, because the prompt is complete; the check
      // after sampling picks up that request. A result of 0 with a pause pending holds the whole
      // prompt.
      if (result != 1 && m_pauseRequested.load(std::memory_order_acquire) && !engine->failed()) {
        // Paused inside the prompt: what the engine took is committed, the rest is held.
        m_pauseRequested.store(false, std::memory_order_release);
        // Capped at the prompt length so that the iterator below cannot run past the end of
        // tokens.
        const size_t consumed = std::min(result, tokens.size());
        m_unprocessedTokens.assign(tokens.begin() + static_cast<ptrdiff_t>(consumed), tokens.end());
        m_pausedQuery.hold(ProcessState::kInPrompt);
        if (!commitPromptPart(*engine, tokens.data(), consumed)) {
          return abort("KV cache update failed. " + engine->m_lastError, callback);
        }
        return true;
      }
      tevra::logf(loggerAt(kError), kError,
                  "Engine processing failed. Engine returned {} logits. Failed={} Error={}", result,
                  engine->failed(), engine->m_lastError);
      return abort("Engine prompt processing failed. " + engine->m_lastError, callback);
    }

    // By now tokens holds only what earlier partial commits left over, so its full size is the
    // amount still missing from nPast.
    if (!commitPromptPart(*engine, tokens.data(), tokens.size()) || engine->failed()) {
      return abort("KV cache update failed. " + engine->m_lastError, callback);
    }

    // The commit above counted the put-back token as prompt, so that count is taken back and the
    // token is counted as generated instead. It opens the reply with BEGIN, which is why the token
    // sampled below has to go out with CONTINUE.
    if (m_rewindAtBoundary) {
      // The only prompt token is the cached token the prefix reuse put back.
      --m_counters.nPrompt;
      m_streamedTokenInCache = true;
      if (!callback.deliver(tokens.data(), 1, Sentence::BEGIN, *m_tokenizer)) return true;
      ++m_counters.nGenerated;
      firstCode = Sentence::CONTINUE;
    }

    const int32_t token = sampler->process(logits, 0);
    // Negative values mean that no token was chosen. This is tested before the token reaches the
    // counters, the sampler history or the engine.
    if (token < 0) return abort("Sampling failed: the sampler returned no token.", callback);
    m_counters.lastToken = token;
    tokens.assign(1, token);
    sampler->updateTokenHistory(token, 0);
    // Kept in case the pause check below holds the query before this token has been streamed.
    m_unprocessedTokens.assign(1, token);
    // The token is recorded at the position it will occupy once it is fed. After a five-token
    // prompt on an empty cache, positions 0 to 4 are filled and this token is noted at 5.
    engine->updateTokenCheckpoint(m_counters.lastToken, static_cast<int32_t>(m_counters.nPast));
    ++m_counters.nGenerated;
    firstToken = true;
  }

  // A pause seen here holds the sampled token, not streamed yet.
  if (m_pauseRequested.exchange(false, std::memory_order_acq_rel)) {
    m_pausedQuery.hold(ProcessState::kInGeneration);
    return true;
  }

  m_gpioMarker->set();
  // Prompt time covers loading the engine and sampling the first token here. A query that pauses
  // above adds nothing to it.
  m_kpis.prompt.add(microsecondsSince(t0));
  logKpis();
  const auto t1 = std::chrono::steady_clock::now();

  // On a resumed query the token to stream is read from the caller's vector, while the end check
  // uses m_counters.lastToken. The vector must therefore hold the pending token when process is
  // called again.
  if (firstToken || m_pausedQuery.state() == ProcessState::kInGeneration) {
    if (m_ctx->isEos(m_counters.lastToken)) {
      callback.sendCode(Sentence::END, *m_tokenizer);
      return true;
    }
    // The sampled token has been chosen but not yet fed to the engine; the first pass of the
    // follow-on loop does that.
    m_streamedTokenInCache = false;
    if (!callback.deliver(tokens.data(), 1, firstCode, *m_tokenizer)) return true;
    m_busy.store(true, std::memory_order_release);
    processFollowOnGeneration(tokens, logits, callback);
  }
  return finishGeneration(t1);
}

bool BasicDialog::process(std::vector<uint8_t>& embeddings, T2ECallback t2e,
                          TextCallback callback) {
  // An empty buffer and an empty converter stand for a model input without per-layer rows.
  std::vector<uint8_t> perLayer;
  return process(embeddings, perLayer, std::move(t2e), T2ECallback(), std::move(callback));
}

bool BasicDialog::process(std::vector<uint8_t>& embeddings, std::vector<uint8_t>& perLayer,
                          T2ECallback t2e, T2ECallback perLayerT2e, TextCallback callback) {
  ResponseCallback response = ResponseCallback::text(std::move(callback));
  return process(embeddings, perLayer, std::move(t2e), std::move(perLayerT2e), response);
}

bool BasicDialog::process(std::vector<uint8_t>& embeddings, T2ECallback t2e,
                          ResponseCallback& callback) {
  std::vector<uint8_t> perLayer;
  return process(embeddings, perLayer, std::move(t2e), T2ECallback(), callback);
}

// Gives the engine the embedding rows of the end-of-sequence token. Without a converter the row
// stays filled with zeros. Both rows are offered even if the first is refused, and one refusal is
// enough to make the caller give up the query.
bool BasicDialog::cacheEosRows(Engine& engine, size_t rowBytes, size_t perLayerBytes) {
  std::vector<uint8_t> eos(rowBytes, 0);
  if (m_tokenToEmbedding) {
    m_tokenToEmbedding(*this, m_ctx->eosToken(), eos.data(), static_cast<uint32_t>(rowBytes));
  }
  const bool eosTaken = engine.cacheEosEmbedding(eos);
  std::vector<uint8_t> perLayerEos(perLayerBytes, 0);
  if (m_tokenToPerLayerEmbedding) {
    m_tokenToPerLayerEmbedding(*this, m_ctx->eosToken(), perLayerEos.data(), static_cast<uint32_t>(perLayerBytes));
  }
  const bool perLayerEosTaken = engine.cacheEosPerLayerEmbedding(perLayerEos);
  if (!eosTaken || !perLayerEosTaken) {
    tevra::logf(loggerAt(kVerbose), kVerbose, "Failed to set the eos token embedding.");
    return false;
  }
  return true;
}

// Embedding counterpart of the token overload. The prompt arrives as raw rows, but sampling yields
// token ids, so t2e is needed to turn each generated token into the next input row.
bool BasicDialog::process(std::vector<uint8_t>& embeddings, std::vector<uint8_t>& perLayer,
                          T2ECallback t2e, T2ECallback perLayerT2e, ResponseCallback& callback) {
  tevra::profiling::TraceScope scope(this, "process");
  if (failed()) return false;
  auto t0 = std::chrono::steady_clock::now();
  if (m_inputType != 2) {
    tevra::logf(loggerAt(kError), kError, "Input type for model is not embeddings.");
    return false;
  }
  m_gpioMarker->set();
  Tensor logits;
  m_busy.store(false, std::memory_order_release);
  m_cancel.store(false, std::memory_order_release);
  clearError();

  const std::shared_ptr<Sampler> sampler = primaryOf(m_samplers);
  const std::shared_ptr<Engine> engine = primaryOf(m_engines);
  if (!sampler || !engine) return false;
  // Stored before cacheEosRows, which calls them, and kept in members because the follow-on loop
  // calls them again for each generated token.
  m_tokenToEmbedding = std::move(t2e);
  m_tokenToPerLayerEmbedding = std::move(perLayerT2e);

  // Used as the size of one row in bytes: the prompt's byte count is divided by it to get the
  // number of rows.
  const size_t rowBytes = engine->getEmbeddingVectors();
  const size_t perLayerBytes = engine->getPerLayerEmbeddingVectors();
  if (!cacheEosRows(*engine, rowBytes, perLayerBytes)) return false;
  if (engine->hasFeature(Engine::DYNAMIC_LOAD)) engine->load();
  logKpis();
  // The clock restarts here, so caching the end rows and loading the engine do not count towards
  // this overload's prompt time.
  t0 = std::chrono::steady_clock::now();

  const PauseGuard pause(m_pausedQuery, [this](bool resumed) {
    if (resumed) m_unprocessedEmbedding.clear();
  });
  // The -1 is a placeholder, replaced by the sampled token or by the held one before anything is
  // streamed.
  std::vector<int32_t> tokens(1, -1);
  bool firstToken = false;

  if (m_pausedQuery.state() < ProcessState::kBeforeFirstStep) {
    switch (runEmbeddingPrompt(*engine, embeddings, perLayer, rowBytes, perLayerBytes, logits, callback)) {
      case PromptRun::kCommitted:
        break;
      case PromptRun::kPaused:
        return true;
      case PromptRun::kAborted:
        return false;
    }
    const int32_t token = sampler->process(logits, 0);
    if (token < 0) return abort("Sampling failed: the sampler returned no token.", callback);
    m_counters.lastToken = token;
    tokens[0] = token;
    sampler->updateTokenHistory(token, 0);
    m_unprocessedTokens.assign(1, token);
    ++m_counters.nGenerated;
    firstToken = true;
  } else if (m_pausedQuery.state() == ProcessState::kInGeneration) {
    // The held token is restored from the dialog, so the caller need not supply it. If none was
    // stored, the last sampled token takes its place.
    tokens = m_unprocessedTokens;
    if (tokens.empty()) tokens.assign(1, m_counters.lastToken);
  }

  if (m_pauseRequested.exchange(false, std::memory_order_acq_rel)) {
    m_pausedQuery.hold(ProcessState::kInGeneration);
    return true;
  }

  m_gpioMarker->set();
  m_kpis.prompt.add(microsecondsSince(t0));
  logKpis();
  const auto t1 = std::chrono::steady_clock::now();

  if (firstToken || m_pausedQuery.state() == ProcessState::kInGeneration) {
    if (m_ctx->isEos(m_counters.lastToken)) {
      callback.sendCode(Sentence::END, *m_tokenizer);
      return true;
    }
    m_streamedTokenInCache = false;
    if (!callback.deliver(tokens.data(), 1, Sentence::BEGIN, *m_tokenizer)) return true;
    if (!m_tokenToEmbedding) {
      // Generated tokens cannot be fed back without a converter.
      callback.sendCode(Sentence::END, *m_tokenizer);
    } else {
      m_busy.store(true, std::memory_order_release);
      processFollowOnGeneration(tokens, logits, callback);
    }
  }
  return finishGeneration(t1);
}

// Feeds the rows and commits their positions. On kCommitted the logits are ready for sampling; on
// kPaused the unread rows are held; on kAborted the callback has already been passed to abort. It
// consumes embeddings and perLayer from the front as parts are accepted.
BasicDialog::PromptRun BasicDialog::runEmbeddingPrompt(Engine& engine, std::vector<uint8_t>& embeddings,
                                                       std::vector<uint8_t>& perLayer, size_t rowBytes,
                                                       size_t perLayerBytes, Tensor& logits,
                                                       ResponseCallback& callback) {
  const auto abortPrompt = [&](const std::string& message) {
    abort(message, callback);
    return PromptRun::kAborted;
  };
  // Without a row size no prompt length can be known.
  if (rowBytes == 0) return abortPrompt("engine prompt processing failed");
  // Rows of the prompt not committed yet.
  size_t length = embeddings.size() / rowBytes;
  const uint64_t nCtx = m_ctx->nCtx();
  if (m_counters.nPast + length > nCtx) {
    tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, length, nCtx);
    throw tevra::ContextLimitException("Context Size was exceeded.");
  }
  size_t result = engine.process(embeddings, perLayer, {}, logits, false);
  // Zero is a failure here even when a pause is pending, whereas the token path holds the prompt
  // in that case.
  if (result == 0 || engine.failed()) {
    return abortPrompt("engine prompt processing failed");
  }
  const bool crossAttention = engine.usesCrossAttention();
  // As for tokens: an engine stopped by a pause honoured earlier goes on with the rows it did
  // not take. With cross attention the result counts positions, not rows, so it never does.
  while (!crossAttention && result > 1 && result < length && !m_pauseRequested.load(std::memory_order_acquire)) {
    if (!commitPromptPart(engine, nullptr, result)) {
      return abortPrompt("KV cache update failed. " + engine.m_lastError);
    }
    // Both buffers must lose the same rows, or the per-layer data would no longer line up with the
    // embeddings. With 100 rows and a result of 64, 64 rows go from each and length drops to 36.
    embeddings.erase(embeddings.begin(), embeddings.begin() + static_cast<ptrdiff_t>(result * rowBytes));
    // The cap covers a per-layer buffer that is empty or shorter than the rows taken.
    const size_t perLayerTaken = std::min(perLayer.size(), result * perLayerBytes);
    perLayer.erase(perLayer.begin(), perLayer.begin() + static_cast<ptrdiff_t>(perLayerTaken));
    length -= result;
    result = engine.process(embeddings, perLayer, {}, logits, false);
    if (result == 0 || engine.failed()) {
      return abortPrompt("engine prompt processing failed");
    }
  }
  if (result != 1 && m_pauseRequested.load(std::memory_order_acquire)) {
    m_pauseRequested.store(false, std::memory_order_release);
    const size_t consumed = std::min(result, length);
    m_unprocessedEmbedding.assign(embeddings.begin() + static_cast<ptrdiff_t>(consumed * rowBytes), embeddings.end());
    m_pausedQuery.hold(ProcessState::kInPrompt);
    if (!commitPromptPart(engine, nullptr, consumed)) {
      return abortPrompt("KV cache update failed. " + engine.m_lastError);
    }
    return PromptRun::kPaused;
  }
  if (result != 1 && !crossAttention) return abortPrompt("engine prompt processing failed");
  // With cross attention the result itself is the number of positions to advance. Otherwise the
  // result is just the one logits row, and the rows still uncommitted are counted by length.
  if (!commitPromptPart(engine, nullptr, crossAttention ? result : length)) {
    return abortPrompt("KV update failed");
  }
  return PromptRun::kCommitted;
}

// Each pass feeds the token streamed last, samples its successor, advances the cache by one and
// streams the new token. The caller must therefore have delivered the token in tokens already.
// True means end of sequence, a pause or a callback that wants no more; aborts report through the
// callback, and a full context throws.
bool BasicDialog::processFollowOnGeneration(std::vector<int32_t>& tokens, Tensor& logits,
                                            ResponseCallback& callback) {
  tevra::profiling::TraceScope scope(this, "processFollowOnGeneration");
  // The lookup throws if the entry is missing, but process has already established that both
  // primaries exist.
  const std::shared_ptr<Sampler>& sampler = m_samplers.at("primary");
  const std::shared_ptr<Engine>& engine = m_engines.at("primary");
  const uint64_t nCtx = m_ctx->nCtx();
  size_t rowBytes = 0;
  size_t perLayerBytes = 0;
  if (m_inputType == 2) {
    rowBytes = engine->getEmbeddingVectors();
    if (m_tokenToPerLayerEmbedding) perLayerBytes = engine->getPerLayerEmbeddingVectors();
  }

  while (true) {
    // One free position is needed per pass. With a context of 4096, a pass starting at nPast 4095
    // still runs and leaves 4096; the next one throws.
    if (m_counters.nPast + 1 > nCtx) {
      tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + 1 > {})", m_counters.nPast, nCtx);
      throw tevra::ContextLimitException("Context Size was exceeded.");
    }

    size_t result = 0;
    if (m_inputType == 1) {
      result = engine->process(tokens, logits, false);
    } else if (m_inputType == 2) {
      // Member buffers keep their capacity between passes, so a step need not allocate again. The
      // zero fill clears the previous token's row before the converter writes.
      m_stepRows.assign(tokens.size() * rowBytes, 0);
      m_stepPerLayerRows.assign(m_tokenToPerLayerEmbedding ? tokens.size() * perLayerBytes : 0, 0);
      for (size_t i = 0; i < tokens.size(); ++i) {
        // Called without a null check: the embedding overload enters this loop only when the
        // converter is set.
        m_tokenToEmbedding(*this, tokens[i], m_stepRows.data() + i * rowBytes,
                           static_cast<uint32_t>(rowBytes));
        if (m_tokenToPerLayerEmbedding) {
          m_tokenToPerLayerEmbedding(*this, tokens[i], m_stepPerLayerRows.data() + i * perLayerBytes,
                                     static_cast<uint32_t>(perLayerBytes));
        }
      }
      result = engine->process(m_stepRows, m_stepPerLayerRows, {}, logits, false);
    } else {
      return abort("No valid Input Type is used", callback);
    }
    if (result != 1 || engine->failed()) {
      return abort("Engine processing failed. " + engine->m_lastError, callback);
    }

    const int32_t token = sampler->process(logits, 0);
    if (token < 0) return abort("Sampling failed: the sampler returned no token.", callback);
    m_counters.lastToken = token;
    tokens.assign(1, token);
    sampler->updateTokenHistory(token, 0);
    ++m_counters.nGenerated;
    ++m_counters.decodeSteps;

    // Counts the token that was just fed, not the one just sampled. Feeding at nPast 12 fills
    // position 12, nPast becomes 13, and the new token is checkpointed at 13, where the next pass
    // will put it.
    ++m_counters.nPast;
    engine->updateTokenCheckpoint(m_counters.lastToken, static_cast<int32_t>(m_counters.nPast));
    if (!engine->updateKV(m_counters.nPast)) return abort("KV update failed", callback);

    // Tested before the pause, so a finished query ends instead of being held. The end token is
    // included in nGenerated but is neither streamed nor fed back.
    if (m_ctx->isEos(m_counters.lastToken)) {
      callback.sendCode(Sentence::END, *m_tokenizer);
      return true;
    }
    // Paused before streaming: the held token goes out once, when the query resumes.
    if (m_pauseRequested.exchange(false, std::memory_order_acq_rel)) {
      m_unprocessedTokens = tokens;
      m_pausedQuery.hold(ProcessState::kInGeneration);
      return true;
    }
    if (!callback.deliver(tokens.data(), 1, Sentence::CONTINUE, *m_tokenizer)) return true;
  }
}

}  // namespace dunmar

namespace dunmar {

// Samples one token per row, passing the row index so that the sampler can tell the rows'
// histories apart. It stops at the first negative token, by which time earlier rows are already in
// the history. Zero rows count as failure, and too few logits make at() throw.
bool BasicDialog::sampleRows(Sampler& sampler, const std::vector<Tensor>& logits, size_t rows,
                             std::vector<int32_t>& tokens) {
  tokens.resize(rows);
  for (size_t n = 0; n < rows; ++n) {
    const int32_t token = sampler.process(logits.at(n), static_cast<int32_t>(n));
    if (token < 0) return false;
    tokens[n] = token;
    sampler.updateTokenHistory(token, static_cast<int32_t>(n));
  }
  return rows != 0;
}

bool BasicDialog::process(std::vector<int32_t>& tokens, const std::vector<uint64_t>& lengths,
                          BatchCallback callback) {
  ResponseCallback response = ResponseCallback::batch(std::move(callback));
  return process(tokens, lengths, response);
}

// Multi-row prompt, with one entry in lengths per row. Pausing inside the prompt is refused, and
// the rows advance together under a single nPast.
bool BasicDialog::process(std::vector<int32_t>& tokens, const std::vector<uint64_t>& lengths,
                          ResponseCallback& callback) {
  tevra::profiling::TraceScope scope(this, "process");
  if (failed()) return false;
  const auto t0 = std::chrono::steady_clock::now();
  if (m_inputType != 1) {
    tevra::logf(loggerAt(kError), kError, "Input type for model is not tokens.");
    return false;
  }
  m_gpioMarker->set();
  std::vector<Tensor> logits;
  m_busy.store(false, std::memory_order_release);
  m_cancel.store(false, std::memory_order_release);
  clearError();
  const std::shared_ptr<Sampler> sampler = primaryOf(m_samplers);
  const std::shared_ptr<Engine> engine = primaryOf(m_engines);
  if (!sampler || !engine) return false;
  if (engine->hasFeature(Engine::DYNAMIC_LOAD)) engine->load();

  // A batch without rows has nothing to run and nothing to stream.
  const size_t rows = lengths.size();
  if (rows == 0) {
    tevra::logf(loggerAt(kError), kError, "Multi-batch processing received no queries.");
    return false;
  }
  // The row count is that of the first batch the engine processed (set below): a refused
  // batch fixes nothing for the batches after it.
  if (m_batchQueryCount != 0 && m_batchQueryCount != rows) {
    tevra::logf(loggerAt(kError), kError,
                "The number of queries mismatch for follow-up query: expected {} queries, but received {}.",
                m_batchQueryCount, rows);
    return false;
  }
  // Safe to dereference because a batch without rows has already been turned away.
  const uint64_t longest = *std::max_element(lengths.begin(), lengths.end());
  bool sampled = false;

  if (m_pausedQuery.state() < ProcessState::kBeforeFirstStep) {
    const uint64_t nCtx = m_ctx->nCtx();
    if (m_counters.nPast + longest > nCtx) {
      tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, longest, nCtx);
      throw tevra::ContextLimitException("Context Size was exceeded.");
    }
    const size_t result = engine->process(tokens, lengths, logits, false);
    // The engine must return one logits row per query; a smaller count cannot be sampled row by
    // row.
    if (result != rows || engine->failed()) {
      if (m_pauseRequested.load(std::memory_order_acquire) && !engine->failed()) {
        tevra::logf(loggerAt(kError), kError,
                    "Currently Pause/resume is not supported for multi-batch processing. Engine returned {} "
                    "batches but expected {}. ",
                    result, rows);
        return false;
      }
      tevra::logf(loggerAt(kError), kError, "Engine processing failed. Engine returned {} logits. Failed={} Error={}",
                  result, engine->failed(), engine->m_lastError);
      return abort("Engine prompt processing failed. " + engine->m_lastError, callback);
    }
    if (m_batchQueryCount == 0) m_batchQueryCount = static_cast<uint32_t>(rows);
    // The shared position moves by the longest row, while nPrompt grows by the size of the token
    // vector. Lengths of 3, 7 and 5 advance nPast by 7.
    m_counters.nPast += static_cast<uint32_t>(longest);
    m_counters.nPrompt += static_cast<uint32_t>(tokens.size());
    if (!engine->updateKV(m_counters.nPast) || engine->failed()) {
      return abort("KV cache update failed. " + engine->m_lastError, callback);
    }
    if (m_rewindAtBoundary) {
      tevra::logf(loggerAt(kError), kError,
                  "Boundary KV rewind (m_rewindAtBoundary) is not supported for multi-batch processing. This "
                  "feature is only available for single-batch inference. ");
      return false;
    }
    if (!sampleRows(*sampler, logits, rows, tokens)) {
      return abort("Sampling failed: the sampler returned no token.", callback);
    }
    m_unprocessedTokens = tokens;
    m_counters.nGenerated += static_cast<uint32_t>(rows);
    sampled = true;
  }

  m_gpioMarker->set();
  m_kpis.prompt.add(microsecondsSince(t0));
  logKpis();
  const auto t1 = std::chrono::steady_clock::now();

  if (sampled || m_pausedQuery.state() == ProcessState::kInGeneration) {
    std::vector<bool> finished(rows, false);
    const auto verbose = loggerAt(kVerbose);
    for (size_t n = 0; n < rows; ++n) {
      if (!m_ctx->isEos(tokens[n])) continue;
      finished[n] = true;
      tevra::logf(verbose, kVerbose, "Batch {} finished (EOS).", n);
    }
    const bool all = std::all_of(finished.begin(), finished.end(), [](bool f) { return f; });
    // The receiver gets a token for each row, finished or not, and needs these flags to tell which
    // rows have ended. END is sent only once no row is left running.
    callback.finished = finished;
    const bool go = callback.deliver(tokens.data(), static_cast<uint32_t>(rows),
                                     all ? Sentence::END : Sentence::CONTINUE, *m_tokenizer);
    if (all || !go) return true;
    m_busy.store(true, std::memory_order_release);
    processFollowOnGeneration(tokens, logits, callback, std::move(finished));
  }
  return finishGeneration(t1);
}

// Keeps the batch at full width until the last row ends: finished rows are still fed and sampled,
// since the engine is given one length per row and must return as many logits. Their tokens are
// left out of the counters.
bool BasicDialog::processFollowOnGeneration(std::vector<int32_t>& tokens, std::vector<Tensor>& logits,
                                            ResponseCallback& callback, std::vector<bool> finished) {
  tevra::profiling::TraceScope scope(this, "processFollowOnGeneration");
  const std::shared_ptr<Sampler>& sampler = m_samplers.at("primary");
  const std::shared_ptr<Engine>& engine = m_engines.at("primary");
  const uint64_t nCtx = m_ctx->nCtx();
  const size_t rows = finished.size();
  const std::vector<uint64_t> ones(rows, 1);
  const auto verbose = loggerAt(kVerbose);
  while (true) {
    if (m_counters.nPast + 1 > nCtx) {
      tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + 1 > {})", m_counters.nPast, nCtx);
      throw tevra::ContextLimitException("Context Size was exceeded.");
    }
    if (m_inputType == 2) {
      return abort(
          "Multi-batch processing currently does not support EMBEDDINGS input type. Use TOKENS input type or switch "
          "to single-batch mode.",
          callback);
    }
    if (m_inputType != 1) return abort("No valid Input Type is used", callback);
    const size_t result = engine->process(tokens, ones, logits, false);
    if (result != rows || engine->failed()) {
      return abort("Engine processing failed. " + engine->m_lastError, callback);
    }
    if (!sampleRows(*sampler, logits, rows, tokens)) {
      return abort("Sampling failed: the sampler returned no token.", callback);
    }
    // One step adds one position for the whole batch, however many rows are still live.
    ++m_counters.nPast;
    if (!engine->updateKV(m_counters.nPast)) return abort("KV update failed", callback);
    bool all = true;
    for (size_t n = 0; n < rows; ++n) {
      // With three rows, one finished earlier and one ending now, both counters grow by 2. The
      // third row clears all, so the delivery is CONTINUE.
      if (finished[n]) continue;
      ++m_counters.nGenerated;
      ++m_counters.decodeSteps;
      if (m_ctx->isEos(tokens[n])) {
        finished[n] = true;
        tevra::logf(verbose, kVerbose, "Batch {} finished (EOS).", n);
      } else {
        all = false;
      }
    }
    callback.finished = finished;
    const bool go = callback.deliver(tokens.data(), static_cast<uint32_t>(rows),
                                     all ? Sentence::END : Sentence::CONTINUE, *m_tokenizer);
    if (!go || all) return true;
  }
}

}  // namespace dunmar
