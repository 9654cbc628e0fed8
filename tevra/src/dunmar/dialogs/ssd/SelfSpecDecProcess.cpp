// The "ssd-q1" query with one stream: prompt, first token, the first step (the token and L
// forecast ids) and the tree steps, each verifying the previous tree and drawing the next.
#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialog/PrimaryRole.hpp"
#include "dunmar/dialogs/ssd/SelfSpecDecDialog.hpp"
#include "dunmar/dialogs/ssd/SelfSpecDecInput.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Exception.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

using ssd::kNoToken;
using ssd::kUnfilled;
using ssd::microsecondsSince;

}  // namespace

bool SelfSpecDecDialog::process(std::vector<int32_t>& tokens, TextCallback callback) {
  tevra::profiling::TraceScope scope(this, "process");
  if (failed()) return false;
  // The dialog accepts one input form: 1 for tokens, 2 for embeddings. The check comes before run,
  // so a wrong call leaves the state of a held query alone.
  if (m_inputType != 1) {
    tevra::logf(loggerAt(kError), kError, "Input type for model is not tokens.");
    return false;
  }
  Input input;
  input.kind = 1;
  input.tokens = &tokens;
  return run(input, callback);
}

bool SelfSpecDecDialog::process(std::vector<uint8_t>& embeddings, T2ECallback t2e, TextCallback callback) {
  tevra::profiling::TraceScope scope(this, "process");
  if (failed()) return false;
  if (m_inputType != 2) {
    tevra::logf(loggerAt(kError), kError, "Input type for model is not embeddings.");
    return false;
  }
  Input input;
  input.kind = 2;
  // Input keeps a pointer to the caller's vector, and step later refills that same vector with the
  // rows of each step. The prompt embeddings are gone once generation has begun.
  input.embeddings = &embeddings;
  input.t2e = std::move(t2e);
  return run(input, callback);
}

// Must run before the positions go to the engine. Filling the context exactly is allowed: with a
// context of 4096 and nPast 4090, a step of 6 passes and one of 8 throws.
void SelfSpecDecDialog::checkContext(size_t positions) const {
  if (m_counters.nPast + positions <= m_ctx->nCtx()) return;
  tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, positions,
              m_ctx->nCtx());
  throw tevra::ContextLimitException("Context Size was exceeded.");
}

// Runs one batch in the dialog's input form and returns the engine's count, which callers compare
// with tokens.size() to detect a stopped or failed step. An embedding batch is first rebuilt from
// the token ids through the stored callback.
size_t SelfSpecDecDialog::step(Input& input, Engine& engine, const std::vector<int32_t>& tokens,
                               const std::vector<int32_t>& attention, bool allLogits) {
  if (input.kind == 1) {
    return attention.empty() ? engine.process(tokens, input.logits, allLogits)
                             : engine.process(tokens, attention, input.logits, allLogits);
  }
  input.embeddings->clear();
  tokensToEmbeddings(tokens, *input.embeddings, input.rowBytes, m_tokenToEmbedding);
  return engine.process(*input.embeddings, attention, input.logits, allLogits);
}

// histogram[j] is the number of tree steps that accepted j + 1 tokens.
void SelfSpecDecDialog::logSummary(const std::vector<int32_t>& histogram) const {
  const auto verbose = loggerAt(kVerbose);
  if (!verbose) return;
  tevra::logf(verbose, kVerbose,
              "SSD{{draft:{}, branch:{}, greedy:{}}}: accepted counts: {}, accept rate = {} tokens/iteration",
              m_nLevels, m_branches, m_sampler->greedy, histogram, m_kpis.acceptanceRate);
}

// Drives one query, new or resumed. The state at entry picks the starting point: the prompt, the
// first step, or a tree that was already drawn. The helpers returning an optional use a value to
// end the query with that result and nullopt to carry on.
bool SelfSpecDecDialog::run(Input& input, const TextCallback& callback) {
  m_busy.store(false, std::memory_order_release);
  // A cancel left over from before this query is dropped here, so it can't stop the new one.
  m_cancel.store(false, std::memory_order_release);
  clearError();
  const std::shared_ptr<Engine> engineRef = detail::primaryOf(m_engines);
  if (!engineRef || m_sampler == nullptr) return false;
  Engine& engine = *engineRef;
  if (!prepareEmbeddingInput(input, engine)) return false;
  if (engine.hasFeature(Engine::DYNAMIC_LOAD)) engine.load();
  tevra::logf(loggerAt(kVerbose), kVerbose, "{}", kpisToString(kpis(), " ", 1));
  input.start = std::chrono::steady_clock::now();
  const auto t0 = input.start;
  const PauseGuard pause(m_pausedQuery, [this](bool) { m_busy.store(false, std::memory_order_release); });
  // Read once at entry: the hold calls further down change the paused state for the next query,
  // not the path of this one.
  const ProcessState entryState = pause.entryState();

  engine.set(nlohmann::json{{"kv-prefix-skip", m_forecastPrefix}});
  std::vector<int32_t>& current = input.current;
  bool firstAccepted = false;
  if (entryState < ProcessState::kBeforeFirstStep) {
    if (const std::optional<bool> ended = processPrompt(input, engine, callback)) return *ended;
    firstAccepted = true;
  } else {
    if (m_nStreams > 1) return processStreams(input, engine, callback);
    // A resumed token query gets its held tokens from the caller, while an embedding query takes
    // them from m_unprocessedTokens. They are one token before the first step, or the N tokens of
    // a tree in generation.
    current = input.kind == 1 ? *input.tokens : m_unprocessedTokens;
  }

  // exchange reads and clears the request in one go, so a single pause request can't stop two
  // queries.
  if (m_pauseRequested.exchange(false, std::memory_order_acq_rel)) {
    // A held tree (kInGeneration) stays held; otherwise the first step waits.
    m_pausedQuery.hold(std::max(m_pausedQuery.state(), ProcessState::kBeforeFirstStep));
    return true;
  }
  m_kpis.prompt.add(microsecondsSince(t0));
  const auto t1 = std::chrono::steady_clock::now();
  m_busy.store(true, std::memory_order_release);

  bool result = true;
  if (firstAccepted || entryState == ProcessState::kBeforeFirstStep) {
    if (const std::optional<bool> ended = runFirstStep(input, engine, callback)) return *ended;
    // After the first step the tree still has to be drawn from its logits, so resumed is false. A
    // query held in generation brings its tree along and goes straight to the loop.
    result = processFollowOnGeneration(input, engine, callback, false);
  } else if (entryState == ProcessState::kInGeneration) {
    result = processFollowOnGeneration(input, engine, callback, true);
  }
  // A query paused during generation leaves before its time is added to the generate figure.
  if (m_pausedQuery.pausedNow()) return result;
  m_kpis.generate.add(microsecondsSince(t1));
  tevra::logf(loggerAt(kVerbose), kVerbose, "{}", kpisToString(kpis(), " ", 1));
  return result;
}

bool SelfSpecDecDialog::prepareEmbeddingInput(Input& input, Engine& engine) {
  if (input.kind != 2) return true;
  // Stored even when empty, so a callback from an earlier query can't be used by this one. step
  // and processPrompt read the member, not the input.
  m_tokenToEmbedding = std::move(input.t2e);
  input.rowBytes = engine.getEmbeddingVectors();
  // Without a callback the row stays zero-filled and is handed to the engine like that.
  std::vector<uint8_t> eos(input.rowBytes, 0);
  if (m_tokenToEmbedding) {
    m_tokenToEmbedding(*this, m_ctx->eosToken(), eos.data(), static_cast<uint32_t>(input.rowBytes));
  }
  if (!engine.cacheEosEmbedding(eos)) {
    tevra::logf(loggerAt(kVerbose), kVerbose, "Failed to set the eos token embedding.");
    return false;
  }
  return true;
}

std::optional<bool> SelfSpecDecDialog::processPrompt(Input& input, Engine& engine, const TextCallback& callback) {
  std::vector<int32_t>& current = input.current;
  size_t n = 0;
  if (input.kind == 1) {
    n = input.tokens->size();
  } else {
    const size_t bytes = input.embeddings->size();
    // The row size is tested for zero before each division. For 10000 bytes and rows of 4096, n is
    // 2 and the message names 12288, the next full multiple, as the expected size.
    n = input.rowBytes == 0 ? 0 : bytes / input.rowBytes;
    if (input.rowBytes == 0 || bytes % input.rowBytes != 0) {
      tevra::logf(loggerAt(kVerbose), kVerbose, "Input is wrong expected {} and found {}.", input.rowBytes * (n + 1),
                  bytes);
      return abort("Input is not an multiple for the embedding Length", callback);
    }
  }
  m_counters.nPrompt += static_cast<uint32_t>(n);
  // A prompt holds no forecast positions, so the offset spans all n of them. runFirstStep sets it
  // to 1 and processFollowOnGeneration to N, in each case the number of positions ahead of the
  // forecast ids.
  engine.set(nlohmann::json{{"kv-prefix-offset", static_cast<uint64_t>(n)}});
  checkContext(n);
  const size_t count = input.kind == 1 ? engine.process(*input.tokens, input.logits, false)
                                       : engine.process(*input.embeddings, {}, input.logits, false);
  if (count == 0) return abort("engine prompt processing failed", callback);
  // The prompt runs without allLogits, and a count of 1 is accepted as complete just like n.
  // Partial thus means 2 to n - 1, which is valid when a pause was asked for and an error
  // otherwise.
  const bool partial = count != 1 && count < n;
  if (partial && m_pauseRequested.exchange(false, std::memory_order_acq_rel)) {
    if (input.kind == 1) {
      for (size_t j = 0; j < count; ++j) {
        // The checkpoint positions count from the old nPast, so this loop has to come before nPast
        // is advanced.
        engine.updateTokenCheckpoint((*input.tokens)[j], static_cast<int32_t>(m_counters.nPast + j));
      }
      m_unprocessedTokens.assign(input.tokens->begin() + static_cast<ptrdiff_t>(count), input.tokens->end());
    } else {
      m_unprocessedEmbedding.assign(input.embeddings->begin() + static_cast<ptrdiff_t>(count * input.rowBytes),
                                    input.embeddings->end());
    }
    m_counters.nPast += static_cast<uint32_t>(count);
    // The rest of the prompt is counted again when it is resumed. With n 100 and count 64, nPast
    // grows by 64 and nPrompt loses 36, which the next call adds back.
    m_counters.nPrompt -= static_cast<uint32_t>(n - count);
    m_pausedQuery.hold(ProcessState::kInPrompt);
    if (!engine.updateKV(m_counters.nPast)) return abort("KV update failed", callback);
    return true;
  }
  if (count != 1 && count != n) return abort("engine prompt processing failed", callback);
  if (input.kind == 1) {
    for (size_t j = 0; j < n; ++j) {
      engine.updateTokenCheckpoint((*input.tokens)[j], static_cast<int32_t>(m_counters.nPast + j));
    }
  }
  m_counters.nPast += static_cast<uint32_t>(n);
  if (!engine.updateKV(m_counters.nPast)) return abort("KV update failed", callback);
  if (m_nStreams > 1) return processStreams(input, engine, callback);

  Sentence::Code code = Sentence::BEGIN;
  if (input.kind == 1 && m_rewindAtBoundary) {
    // The only prompt token is the cached token the prefix reuse put back.
    --m_counters.nPrompt;
    // The callback returning false means the listener wants no more text. That ends the query as a
    // success, here and after each later token.
    if (!callback(m_tokenizer->decode(*input.tokens), Sentence::BEGIN)) return true;
    ++m_counters.nGenerated;
    // The text of the cached token has already opened the answer, so the sampled token continues
    // it.
    code = Sentence::CONTINUE;
  }
  // The prompt ran without allLogits, so the one row to sample is row 0.
  const int32_t token = sampleRow(input.logits, 0);
  if (token < 0) return abort(kNoToken, callback);
  if (input.kind == 2) m_sampler->updateTokenHistory(token, 0);
  current.assign(1, token);
  m_unprocessedTokens.assign(1, token);
  // The sampled token is not in the cache yet. It stays pending until runFirstStep feeds it at
  // position nPast.
  m_counters.lastToken = token;
  if (m_ctx->isEos(token)) {
    callback("", Sentence::END);
    return true;
  }
  if (!callback(m_tokenizer->decode(current), code)) return true;
  ++m_counters.nGenerated;
  // Without a callback the token can't be turned into an embedding for the next step, so the
  // answer ends after this first token.
  if (input.kind == 2 && !m_tokenToEmbedding) {
    callback("", Sentence::END);
    return true;
  }
  return std::nullopt;
}

// Runs the pending token followed by L forecast ids. Row 0 then gives the next token and rows 1 to
// L the candidates for the levels of the first tree, which is why all logits are requested. With
// two levels three positions run, yet nPast grows by 1: the forecast positions are not kept.
std::optional<bool> SelfSpecDecDialog::runFirstStep(Input& input, Engine& engine, const TextCallback& callback) {
  std::vector<int32_t>& current = input.current;
  current.resize(1);
  gen_forecast_tokens(1, input.forecast);
  current.insert(current.end(), input.forecast.begin(), input.forecast.end());
  engine.set(nlohmann::json{{"kv-prefix-offset", 1}});
  checkContext(current.size());
  const size_t count = step(input, engine, current, {}, true);
  if (count != current.size()) {
    if (count != 0 && m_pauseRequested.exchange(false, std::memory_order_acq_rel)) {
      m_unprocessedTokens.assign(1, current[0]);
      m_pausedQuery.hold(ProcessState::kBeforeFirstStep);
      return true;
    }
    return abort("initial inference for SSD pipeline failed", callback);
  }
  // Even a completed step is held without being committed, because its logits live in the Input of
  // this query and end with it. The resumed query runs the step again from the same nPast.
  if (m_pauseRequested.exchange(false, std::memory_order_acq_rel)) {
    m_unprocessedTokens.assign(1, current[0]);
    m_pausedQuery.hold(ProcessState::kBeforeFirstStep);
    return true;
  }
  if (input.kind == 1) engine.updateTokenCheckpoint(current[0], static_cast<int32_t>(m_counters.nPast));
  ++m_counters.nPast;
  if (!engine.updateKV(m_counters.nPast)) return abort("KV update failed", callback);
  return std::nullopt;
}

// Repeats one cycle until the answer ends: run the tree with its forecast ids, verify it, commit
// the confirmed path, deliver the tokens and draw the next tree from the forecast rows of the last
// confirmed node. At the top of each cycle the tree's root is the last delivered token, which is
// not yet in the cache.
bool SelfSpecDecDialog::processFollowOnGeneration(Input& input, Engine& engine, const TextCallback& callback,
                                                  bool resumed) {
  tevra::profiling::TraceScope scope(this, "processFollowOnGeneration");
  const uint64_t N = m_treeSize;
  const uint64_t L = m_nLevels;
  std::vector<int32_t>& current = input.current;
  std::vector<int32_t>& one = input.one;
  one.assign(1, m_counters.lastToken);
  bool keepGoing = true;
  if (resumed) {
    // The attention map and the row formulas assume exactly N tree tokens, so a held tree of any
    // other length is refused.
    if (current.size() != N) return abort(kUnfilled, callback);
  } else {
    const int32_t token = sampleRow(input.logits, 0);
    if (token < 0) return abort(kNoToken, callback);
    // Row 0 belongs to the token itself, so the forecast rows of the first step start at 1.
    if (!build_sample_tree(token, input.logits, 1, 0, current)) return abort(kUnfilled, callback);
    m_counters.lastToken = token;
    one[0] = token;
    ++m_counters.nGenerated;
    ++m_counters.decodeSteps;
    if (m_ctx->isEos(token)) {
      callback("", Sentence::END);
      keepGoing = false;
    } else {
      keepGoing = callback(m_tokenizer->decode(one), Sentence::CONTINUE);
    }
  }

  // The forecast ids are the same in every step, so they are made once and appended to each tree.
  gen_forecast_tokens(N, input.forecast);
  engine.set(nlohmann::json{{"kv-prefix-offset", N}});
  // A step accepts at least the root's sample and at most one more token per level, which gives L
  // + 1 possible counts.
  std::vector<int32_t> histogram(L + 1, 0);
  std::vector<bool>& selection = input.selection;
  std::vector<int32_t>& accepted = input.accepted;
  std::vector<uint32_t>& positions = input.positions;

  while (keepGoing && !m_cancel.load(std::memory_order_acquire)) {
    // Cuts off whatever follows the tree, so the forecast ids are appended at index N, where the
    // attention map expects them.
    current.resize(N);
    current.insert(current.end(), input.forecast.begin(), input.forecast.end());
    checkContext(current.size());
    const size_t count = step(input, engine, current, m_attentionMap, true);
    if (count != current.size()) {
      if (m_pauseRequested.exchange(false, std::memory_order_acq_rel)) {
        // The step stopped after a split of the tree: its positions are not committed, and
        // the resumed query runs the whole tree again from the committed past.
        if (!engine.updateKV(m_counters.nPast)) return abort("KV update failed", callback);
        current.resize(N);
        m_unprocessedTokens = current;
        m_pausedQuery.hold(ProcessState::kInGeneration);
        return true;
      }
      return abort("engine processing failed", callback);
    }
    if (!verify_draft_tree(current, input.logits, 0, accepted, positions)) return abort(kNoToken, callback);
    const size_t n = accepted.size();
    // Flags one entry for each position that was run, forecast positions included, so that the
    // cache keeps just the confirmed path. With N 4, L 1 and positions 0 and 2, there are 8 flags
    // with two set, and nPast grows by the same two.
    selection.assign(N + N * L, false);
    for (const uint32_t p : positions) selection[p] = true;
    ++histogram[n - 1];
    // The cache keeps the root and the drafted tokens of the confirmed path; the last
    // accepted token is the next root.
    for (size_t j = 0; j < n; ++j) {
      // accepted[j - 1] is also the token of node positions[j], because a node is confirmed by
      // matching the token accepted before it.
      const int32_t kept = j == 0 ? current[0] : accepted[j - 1];
      engine.updateTokenCheckpoint(kept, static_cast<int32_t>(m_counters.nPast + j));
      m_sampler->updateTokenHistory(accepted[j], 0);
    }
    m_counters.nPast += static_cast<uint32_t>(n);
    if (!engine.updateKV(m_counters.nPast, selection)) return abort("KV update failed", callback);

    size_t delivered = 0;
    while (keepGoing && delivered < n) {
      // The token counts as delivered before the callback is asked, so an end token or one the
      // listener stops at is not among the dropped ones.
      const int32_t t = accepted[delivered++];
      m_counters.lastToken = t;
      one[0] = t;
      ++m_counters.nGenerated;
      ++m_counters.decodeSteps;
      if (m_ctx->isEos(t)) {
        callback("", Sentence::END);
        keepGoing = false;
      } else {
        keepGoing = callback(m_tokenizer->decode(one), Sentence::CONTINUE);
      }
    }
    if (delivered < n) {
      // Tokens past the last one delivered leave the cache: the last delivered token is the
      // pending one, as after every answer.
      const auto dropped = static_cast<uint32_t>(n - delivered);
      // If three tokens were accepted and the first ended the answer, two positions are dropped.
      // What remains of this step is the old root, and the delivered token waits to be fed.
      m_counters.nPast -= dropped;
      if (!engine.updateKV(m_counters.nPast)) return abort("KV update failed", callback);
      engine.removeTokenCheckpoint(dropped);
      break;
    }
    if (!keepGoing) break;
    // The forecast rows of node p start at N + L * p. With 8 nodes, 2 levels and the last
    // confirmed node 4, these are rows 16 and 17.
    if (!build_sample_tree(accepted.back(), input.logits, N + L * positions.back(), 0, current)) {
      return abort(kUnfilled, callback);
    }
    if (m_pauseRequested.exchange(false, std::memory_order_acq_rel)) {
      // The finished tree is saved whole, without forecast ids, so the resumed query passes the
      // length test above and runs it from the committed nPast.
      m_unprocessedTokens = current;
      m_pausedQuery.hold(ProcessState::kInGeneration);
      return true;
    }
  }

  m_busy.store(false, std::memory_order_release);
  const int32_t steps = std::accumulate(histogram.begin(), histogram.end(), 0);
  // There may be no tree step at all, for instance when the first sampled token ends the answer,
  // hence the test for zero. Paused and aborted queries return earlier and leave the previous rate
  // in place.
  m_kpis.acceptanceRate = steps == 0 ? 0.0f : static_cast<float>(m_counters.nGenerated - 1) / static_cast<float>(steps);
  logSummary(histogram);
  return true;
}

}  // namespace dunmar
