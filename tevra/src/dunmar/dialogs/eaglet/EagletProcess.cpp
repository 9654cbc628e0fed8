// The generation loop of the "eaglet" dialog: the prompt on both engines in turns (the
// target on a worker thread), then accept, stream, jump forward over grammar-forced tokens,
// draft, prune and verify.
#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialog/GrammarMatcher.hpp"
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"
#include "dunmar/encoders/Encoder.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/nsp/TurnGuard.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Exception.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

// The engines' turn flag and paired mode, dropped on every way out of the prompt.
class Pairing {
 public:
  Pairing(Engine& target, Engine& draft, std::atomic<int32_t>& turn) : m_target(target), m_draft(draft) {
    m_target.setSyncFlag(&turn);
    m_draft.setSyncFlag(&turn);
  }
  ~Pairing() { release(); }
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  void release() noexcept {
    if (!m_held) return;
    m_held = false;
    m_target.clearSyncFlag();
    m_draft.clearSyncFlag();
    m_target.setParallelMode(false);
    m_draft.setParallelMode(false);
  }

 private:
  Engine& m_target;
  Engine& m_draft;
  bool m_held = true;
};

// The target's prompt run on a thread of its own. Once either run has ended the turns end
// (the flag released for good), so neither waits for a partner that stopped; the thread is
// joined on every way out, and a throw on it counts as a failed run.
class PromptWorker {
 public:
  explicit PromptWorker(std::atomic<int32_t>& turn) : m_turn(turn) {}
  ~PromptWorker() { finish(); }
  PromptWorker(const PromptWorker&) = delete;
  PromptWorker& operator=(const PromptWorker&) = delete;

  template <class Run>
  void start(Run run) {
    m_thread = std::thread([this, run = std::move(run)]() mutable {
      try {
        m_ok = run();
      } catch (...) {
        m_ok = false;
      }
      TurnGuard::release(m_turn);
    });
  }
  // The partner's run has ended: release, join.
  void finish() noexcept {
    if (!m_thread.joinable()) return;
    TurnGuard::release(m_turn);
    m_thread.join();
  }
  bool ok() const noexcept { return m_ok; }

 private:
  std::atomic<int32_t>& m_turn;
  bool m_ok = false;
  std::thread m_thread;
};

}  // namespace

bool EagletDialog::process(std::vector<uint8_t>& embeddings, T2ECallback t2e, TextCallback callback) {
  tevra::profiling::TraceScope scope(this, "process");
  if (failed()) return false;
  if (!m_initComplete) {
    tevra::logf(loggerAt(kError), kError, "EagletDialog: a \"target\" and a \"draft\" engine are needed");
    return false;
  }
  tevra::logf(loggerAt(kInfo), kInfo, "EagletDialog::process started ");
  const uint64_t t0 = steadyClockUs();
  m_busy.store(false, std::memory_order_release);
  m_cancel.store(false, std::memory_order_release);
  clearError();
  std::atomic<int32_t> turn{0};
  Engine& target = *m_engines.at("primary");
  Engine& draft = *m_engines.at("secondary");
  if (target.hasFeature(Engine::DYNAMIC_LOAD)) target.load();
  if (draft.hasFeature(Engine::DYNAMIC_LOAD)) draft.load();
  m_tokenToEmbedding = std::move(t2e);

  const size_t rowBytes = target.getEmbeddingVectors();
  embeddingByteSize = static_cast<int32_t>(rowBytes);
  {
    std::vector<uint8_t> eos(rowBytes, 0);
    if (m_tokenToEmbedding) m_tokenToEmbedding(*this, m_ctx->eosToken(), eos.data(), static_cast<uint32_t>(rowBytes));
    if (!target.cacheEosEmbedding(eos)) {
      tevra::logf(loggerAt(kError), kError, "Failed to set the eos token embedding for target engine.");
      return false;
    }
    if (!draft.cacheEosEmbedding(eos)) {
      tevra::logf(loggerAt(kError), kError, "Failed to set the eos token embedding for draft engine.");
      return false;
    }
  }
  draft.updatedEmbeddingLength(static_cast<int32_t>(embeddingSize));
  target.updatedEmbeddingLength(static_cast<int32_t>(embeddingSize));
  Pairing pairing(target, draft, turn);

  // The engines continue from what they committed: the token streamed last is not in the
  // target's cache (it roots the next tree), so a following prompt brings it again.
  m_counters.nPast = targetPast;
  const uint64_t n = rowBytes == 0 ? 0 : embeddings.size() / rowBytes;
  if (n == 0) throw std::length_error("cannot create std::vector larger than max_size()");
  if (m_counters.nPast + n > m_ctx->nCtx()) {
    tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, n, m_ctx->nCtx());
    throw tevra::ContextLimitException("Context Size was exceeded.");
  }
  const std::vector<uint8_t> shifted(embeddings.begin() + static_cast<std::ptrdiff_t>(rowBytes), embeddings.end());

  void* hidden = nullptr;
  const int64_t width = target.getIOBufferByName(hidden, targetHiddenName, true);
  rowsPerTargetStep = static_cast<uint8_t>(width);
  if (!hidden) {
    tevra::logf(loggerAt(kError), kError, "EagletDialog::Required tensor '{}' not found in target model.",
                targetHiddenName);
    return false;
  }
  const uint64_t w = rowsPerTargetStep;
  std::vector<int32_t> rows;
  rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) rows.push_back(static_cast<int32_t>(w == 0 ? i : i % w));

  target.setParallelMode(true);
  bool draftOk = true;
  std::exception_ptr draftError;
  {
    PromptWorker worker(turn);
    worker.start([&target, &embeddings, this] {
      return target.process(embeddings, std::vector<int32_t>(), targetLogits, false) != 0;
    });
    // A one-token prompt leaves the draft nothing to run.
    if (!shifted.empty()) {
      try {
        draftOk = draft.process(shifted, hidden, rows, 0, false, std::vector<int32_t>(), draftLogits, false) != 0;
      } catch (...) {
        draftError = std::current_exception();
      }
    }
    worker.finish();
    if (draftError) std::rethrow_exception(draftError);
    if (!draftOk) return abort("draft engine prompt processing failed", callback);
    if (!worker.ok()) return abort("target engine prompt processing failed", callback);
  }
  targetPast += static_cast<uint32_t>(n);
  if (!target.updateKV(targetPast)) return abort("target KV update failed", callback);
  lastRunRow = static_cast<int32_t>(w == 0 ? n - 1 : (n - 1) % w);

  // The first tree is the prompt's last token alone: the first acceptance only samples.
  resetDraftTree();
  const int32_t root = m_encoder ? m_encoder->getLastToken() : -1;
  treeTokens.assign(1, root);
  treeParents.assign(1, -1);
  treeProbs.assign(1, 1.0f);
  if (!sequences.empty()) sequences.front().nodes.assign(1, 0);
  sequencesInUse = 1;

  draftPast += static_cast<uint32_t>(n - 1);
  if (!draft.updateKV(draftPast)) return abort("draft KV update failed", callback);
  m_counters.nPast += static_cast<uint32_t>(n);
  m_counters.nPrompt += static_cast<uint32_t>(n);
  pairing.release();
  m_kpis.prompt.add(steadyClockUs() - t0);

  callback("", Sentence::BEGIN);
  m_busy.store(true, std::memory_order_release);
  const bool result = generate(target, draft, callback);
  m_busy.store(false, std::memory_order_release);
  return result;
}

bool EagletDialog::generate(Engine& target, Engine& draft, const TextCallback& callback) {
  const uint64_t start = steadyClockUs();
  const uint64_t nCtx = m_ctx->nCtx();
  // The draft's own cache takes up to n-branches tokens for every level but the last.
  const uint64_t draftRows = (settings.draftLen - 1) * settings.nBranches;
  acceptanceLengths.clear();
  iterations = 0;
  std::vector<int32_t> holder(1, -1);
  bool ended = false;
  bool full = false;
  // A tree was evaluated and not yet accepted: its root counts in targetPast, uncommitted.
  bool evaluated = false;
  while (!ended) {
    if (m_cancel.load(std::memory_order_acquire)) break;
    const std::vector<int32_t> accepted = acceptFromTree(draft, target);
    if (accepted.size() == 1 && accepted.front() == -1) return abort("error in accept_from_tree", callback);
    evaluated = false;
    uint64_t handled = 0;
    for (const int32_t token : accepted) {
      ++handled;
      m_counters.lastToken = token;
      ++m_counters.nGenerated;
      ++m_counters.decodeSteps;
      if (m_grammarMatcher && !m_grammarMatcher->acceptToken(token)) {
        return abort("Grammar rejected accepted token", callback);
      }
      if (m_ctx->isEos(token) || (m_grammarMatcher && m_grammarMatcher->isTerminated())) {
        callback("", Sentence::END);
        ended = true;
        break;
      }
      holder[0] = token;
      if (!callback(m_tokenizer->decode(holder), Sentence::CONTINUE)) {
        ended = true;
        break;
      }
      ++m_counters.nPast;
    }
    acceptanceLengths.push_back(handled);
    ++iterations;
    if (ended) break;

    if (m_grammarMatcher) {
      const std::vector<int32_t> forced = findJumpForwardTokens();
      if (!forced.empty()) {
        if (m_counters.nPast + forced.size() <= nCtx) {
          bool result = false;
          const int step = jumpForward(forced, target, draft, callback, result);
          if (step < 0) return result;
          if (step == 0) break;
          continue;
        }
        tevra::logf(loggerAt(kWarn), kWarn, "[JumpForward] JF would overflow context ({} + {} > {}), skipping",
                    m_counters.nPast, forced.size(), nCtx);
      }
    }

    // The answer goes on while the target has a position left for the tree's root (the token
    // streamed last) and the generation limit (the context size) is not reached; otherwise the
    // context is full.
    if (targetPast >= nCtx || m_counters.nGenerated >= generationLimit) {
      full = true;
      break;
    }
    // Near the end the tree is pruned to the positions left, and where the draft has no room
    // for its levels the root goes alone.
    if (draftPast + draftRows <= nCtx) {
      createDraftTokenTree(draft, target);
      pruneDraftTokenTree(static_cast<uint32_t>(std::min<uint64_t>(settings.targetBudget, nCtx - targetPast)));
      if (m_error.load(std::memory_order_acquire)) return abort(m_lastError, callback);
    }
    if (!evaluateDraftTokenTree(target)) return abort("target engine tree evaluation failed", callback);
    evaluated = true;
  }

  // Whichever way the answer ended, both caches keep every token before the pending one (the
  // last streamed, or the end token), which the next prompt brings again; what a tree left
  // uncommitted in either engine goes.
  if (evaluated) --targetPast;
  const uint32_t kept = std::min(m_counters.nPast, targetPast);
  if (!target.updateKV(kept)) return abort("target KV update failed", callback);
  targetPast = kept;
  draftPast = std::min(draftPast, kept);
  if (!draft.updateKV(draftPast)) return abort("draft KV update failed", callback);
  m_counters.nPast = kept;
  m_kpis.generate.add(steadyClockUs() - start);
  resetDraftTree();
  m_kpis.acceptanceRate = static_cast<float>(m_counters.nGenerated) / static_cast<float>(iterations - 1);
  if (const auto verbose = loggerAt(kVerbose)) {
    tevra::logf(verbose, kVerbose, "accept_len-{} Acceptance {}/{} {}",
                fmt::format("[{}]", fmt::join(acceptanceLengths, ", ")), m_counters.nGenerated, iterations - 1,
                m_kpis.acceptanceRate);
  }
  // As with the basic dialog, a full context is status 4: the interface closes the stream
  // with END.
  if (full) {
    tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} of {} used)", m_counters.nPast, nCtx);
    throw tevra::ContextLimitException("Context Size was exceeded.");
  }
  return true;
}

std::vector<int32_t> EagletDialog::findJumpForwardTokens() {
  if (!m_grammarMatcher || m_grammarMatcher->isTerminated()) return {};
  const std::string text = m_grammarMatcher->forcedText();
  if (text.empty()) return {};
  std::vector<int32_t> forced = m_tokenizer->encode(text);
  if (forced.size() < 2) return {};
  tevra::logf(loggerAt(kVerbose), kVerbose, "[JumpForward] found {} deterministic tokens from grammar", forced.size());
  return forced;
}

int EagletDialog::jumpForward(const std::vector<int32_t>& forced, Engine& target, Engine& draft,
                              const TextCallback& callback, bool& result) {
  if (!m_grammarMatcher->acceptTokens(forced)) {
    tevra::logf(loggerAt(kError), kError, "[JumpForward] grammar rejected JF token mid-sequence");
    result = abort("Grammar rejected jump-forward sequence", callback);
    return -1;
  }
  if (!jumpForwardPrefill(forced, target, draft)) {
    m_grammarMatcher->rollback(static_cast<uint32_t>(forced.size()));
    result = abort("jump-forward prefill failed", callback);
    return -1;
  }
  for (const int32_t token : forced) targetSampler->updateTokenHistory(token, 0);
  const auto count = static_cast<uint32_t>(forced.size());
  m_counters.nGenerated += count;
  m_counters.decodeSteps += count;
  m_counters.nPast += count;
  m_jumpForwardTokens += count;
  m_counters.lastToken = forced.back();
  std::vector<int32_t> holder(1, -1);
  for (const int32_t token : forced) {
    holder[0] = token;
    callback(m_tokenizer->decode(holder), Sentence::CONTINUE);
    if (m_ctx->isEos(token)) {
      callback("", Sentence::END);
      return 0;
    }
  }
  if (m_grammarMatcher->isTerminated() || m_counters.nGenerated >= generationLimit) {
    callback("", Sentence::END);
    return 0;
  }
  beginEmptyDraftTree(forced.back());
  return 1;
}

bool EagletDialog::jumpForwardPrefill(const std::vector<int32_t>& forced, Engine& target, Engine& draft) {
  const size_t rowBytes = target.getEmbeddingVectors();
  if (rowBytes == 0) {
    tevra::logf(loggerAt(kError), kError, "[JumpForward] target engine reports zero embedding buffer size");
    return false;
  }
  // The target has not run the last streamed token yet (it roots the next tree otherwise):
  // it goes first.
  std::vector<int32_t> tokens;
  tokens.reserve(forced.size() + 1);
  if (m_counters.lastToken >= 0 && m_counters.nPast > targetPast) tokens.push_back(m_counters.lastToken);
  tokens.insert(tokens.end(), forced.begin(), forced.end());
  m_targetInput.clear();
  m_targetInput.reserve(rowBytes * tokens.size());
  appendEmbeddings(tokens, rowBytes, m_targetInput);
  std::vector<int32_t> parents(tokens.size());
  for (size_t i = 0; i < parents.size(); ++i) parents[i] = static_cast<int32_t>(i) - 1;
  if (target.process(m_targetInput, parents, targetLogits, false) == 0 || target.failed()) {
    tevra::logf(loggerAt(kError), kError, "[JumpForward] target engine prefill failed: {}", target.m_lastError);
    return false;
  }
  const auto count = static_cast<uint32_t>(tokens.size());
  for (uint32_t i = 0; i < count; ++i) target.updateTokenCheckpoint(tokens[i], static_cast<int32_t>(targetPast + i));
  const auto rollBackTarget = [&](bool recommit) {
    targetPast -= count;
    target.removeTokenCheckpoint(count);
    if (recommit) target.updateKV(targetPast);
  };
  targetPast += count;
  if (!target.updateKV(targetPast)) {
    tevra::logf(loggerAt(kError), kError, "[JumpForward] target KV update failed");
    rollBackTarget(false);
    return false;
  }
  Tensor scratch;
  if (draft.process(forced, scratch, false) == 0 || draft.failed()) {
    tevra::logf(loggerAt(kError), kError, "[JumpForward] draft engine prefill failed: {}", draft.m_lastError);
    rollBackTarget(true);
    return false;
  }
  draftPast += static_cast<uint32_t>(forced.size());
  if (!draft.updateKV(draftPast)) {
    tevra::logf(loggerAt(kError), kError, "[JumpForward] draft KV update failed");
    draftPast -= static_cast<uint32_t>(forced.size());
    rollBackTarget(true);
    return false;
  }
  const uint64_t w = rowsPerTargetStep;
  lastRunRow = static_cast<int32_t>(w == 0 ? count - 1 : (count - 1) % w);
  treeEvaluated = false;
  return true;
}

}  // namespace dunmar
