// The locate-anything query path: the prefill, the first token and the decode loop of MTP
// and AR steps, with its timing and summary lines on standard output.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialogs/locate/LocateAnythingMtpDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Elapsed.hpp"
#include "support/Exception.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Dividing as a double keeps the fraction, so 1234 microseconds give 1.234.
double msSince(SteadyClock::time_point start) { return static_cast<double>(microsecondsSince(start)) / 1000.0; }

// Flushing after each line makes it visible at once even when standard output is a buffered pipe.
void printLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The figures of one response's decode loop.
struct Summary {
  uint64_t decode_forwards = 0;
  // Counts whole windows accepted in one MTP step; a box finished by AR steps is not included.
  uint64_t accepted_box_windows = 0;
  uint64_t accepted_ref_windows = 0;
  float engine_forward_ms = 0, kv_update_ms = 0, filter_ms = 0, emit_ms = 0;
  float commit_ms = 0, commit_engine_process_ms = 0, commit_checkpoint_ms = 0, commit_kv_update_ms = 0;
  // deferred_real_tokens adds up the pending tokens of each step, while max_forward_tokens is the
  // size of the largest planned forward.
  uint64_t commit_calls = 0, commit_tokens = 0, deferred_real_tokens = 0, max_forward_tokens = 0;

  // Called on the normal ways out of the decode loop; paths that abort or throw print no summary.
  void print() const {
    printLine(fmt::format("[LOCATE_MTP] decode_forwards={} accepted_box_windows={} accepted_ref_windows={}\n",
                          decode_forwards, accepted_box_windows, accepted_ref_windows));
    printLine(fmt::format(
        "[LOCATE_MTP_DETAIL] engine_forward_ms={:.3f} kv_update_ms={:.3f} filter_ms={:.3f} emit_ms={:.3f} "
        "commit_ms={:.3f} commit_engine_process_ms={:.3f} commit_checkpoint_ms={:.3f} commit_kv_update_ms={:.3f} "
        "commit_calls={} commit_tokens={} deferred_real_tokens={} max_forward_tokens={}\n",
        engine_forward_ms, kv_update_ms, filter_ms, emit_ms, commit_ms, commit_engine_process_ms,
        commit_checkpoint_ms, commit_kv_update_ms, commit_calls, commit_tokens, deferred_real_tokens,
        max_forward_tokens));
  }
};

}  // namespace

// Drops a cancel request left from an earlier query, which would otherwise stop the decode loop
// before its first step. The release store pairs with the acquire load in that loop.
void LocateAnythingMtpDialog::startQuery() {
  m_cancel.store(false, std::memory_order_release);
  m_busy.store(false, std::memory_order_release);
  clearError();
}

// Runs the prompt through the engine, moves the position counters and hands the logits to
// answerFromPrompt. The failure and input type tests come before startQuery, so a refused call
// leaves the cancel and busy flags as they were.
bool LocateAnythingMtpDialog::process(std::vector<int32_t>& tokens, TextCallback callback) {
  tevra::profiling::TraceScope scope(this, "process");
  if (failed()) return false;
  if (m_inputType != 1) {
    tevra::logf(loggerAt(kError), kError, "Input type for model is not tokens.");
    return false;
  }
  // Both clocks start before a dynamic load, so the prefill figures include it.
  const auto t0 = SteadyClock::now();
  const auto t1 = SteadyClock::now();
  startQuery();

  Engine& engine = *m_engines.at("primary");
  Tensor logits;
  if (engine.hasFeature(Engine::DYNAMIC_LOAD)) engine.load();
  // Tested before the engine runs, so the counters are unchanged when this throws. With 4000 past
  // tokens and a limit of 4096, 96 more fit and 97 do not.
  if (m_counters.nPast + tokens.size() > m_ctx->nCtx()) {
    tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, tokens.size(),
                m_ctx->nCtx());
    throw tevra::ContextLimitException("Context Size was exceeded.");
  }
  if (engine.process(tokens, logits, false) == 0) return abort("engine prompt processing failed", callback);
  // Each checkpoint is the token's absolute position, so this must run before nPast moves on.
  for (size_t i = 0; i < tokens.size(); ++i)
    engine.updateTokenCheckpoint(tokens[i], static_cast<int32_t>(m_counters.nPast + i));
  m_counters.nPast += static_cast<uint32_t>(tokens.size());
  m_counters.nPrompt += static_cast<uint32_t>(tokens.size());
  // updateKV takes the new total, not the number of tokens just added.
  if (!engine.updateKV(m_counters.nPast)) return abort("KV update failed", callback);

  return answerFromPrompt(logits, callback, t0, t1, true);
}

// Follows the token path, but measures the prompt in embedding rows and records no token
// checkpoints. The converter is kept because later steps must turn generated tokens into
// embeddings.
bool LocateAnythingMtpDialog::process(std::vector<uint8_t>& embeddings, T2ECallback t2e, TextCallback callback) {
  tevra::profiling::TraceScope scope(this, "process");
  if (failed()) return false;
  if (m_inputType != 2) {
    tevra::logf(loggerAt(kError), kError, "Input type for model is not embeddings.");
    return false;
  }
  const auto t0 = SteadyClock::now();
  const auto t1 = SteadyClock::now();
  startQuery();
  // Replaces the previous query's converter even when the new one is empty; answerFromPrompt tests
  // for that.
  m_tokenToEmbedding = std::move(t2e);

  Engine& engine = *m_engines.at("primary");
  Tensor logits;
  const size_t rowBytes = engine.getEmbeddingVectors();
  // The zero test comes first because the remainder would divide by it. With rows of 4096 bytes,
  // an input of 10000 leaves 1808 over and is refused.
  if (rowBytes == 0 || embeddings.size() % rowBytes != 0) {
    return abort("Input is not a multiple of the embedding length", callback);
  }
  // Without a converter the engine is given an all-zero end embedding of the right size.
  std::vector<uint8_t> eos(rowBytes, 0);
  if (m_tokenToEmbedding) m_tokenToEmbedding(*this, m_ctx->eosToken(), eos.data(), static_cast<uint32_t>(rowBytes));
  if (!engine.cacheEosEmbedding(eos)) {
    tevra::logf(loggerAt(kVerbose), kVerbose, "Failed to set the eos token embedding.");
    return false;
  }
  const size_t count = embeddings.size() / rowBytes;
  if (engine.hasFeature(Engine::DYNAMIC_LOAD)) engine.load();
  if (m_counters.nPast + count > m_ctx->nCtx()) {
    tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, count,
                m_ctx->nCtx());
    throw tevra::ContextLimitException("Context Size was exceeded.");
  }
  static const std::vector<uint8_t> noPerLayer;
  const size_t rows = engine.process(embeddings, noPerLayer, {}, logits, false);
  if (rows == 0) return abort("engine prompt processing failed", callback);
  // With cross attention the positions used are the rows the engine reports, which may differ from
  // the number of input rows.
  const size_t committed = engine.usesCrossAttention() ? rows : count;
  m_counters.nPast += static_cast<uint32_t>(committed);
  m_counters.nPrompt += static_cast<uint32_t>(committed);
  if (!engine.updateKV(m_counters.nPast)) return abort("KV update failed", callback);

  return answerFromPrompt(logits, callback, t0, t1, false);
}

// Samples and delivers the first token, then runs the decode loop for the rest. A token that could
// not be sampled aborts before any counter changes.
bool LocateAnythingMtpDialog::answerFromPrompt(Tensor& logits, const TextCallback& callback,
                                               std::chrono::steady_clock::time_point t0,
                                               std::chrono::steady_clock::time_point t1, bool tokenInput) {
  Sampler& sampler = *m_samplers.at("primary");
  const int32_t token = sampler.process(logits);
  if (token < 0) return abort("Sampling failed: the sampler returned no token.", callback);
  m_counters.lastToken = token;
  sampler.updateTokenHistory(token, 0);
  ++m_counters.nGenerated;
  // The new token has not been through the engine yet, so its position is nPast itself and nPast
  // does not advance here.
  if (tokenInput) m_engines.at("primary")->updateTokenCheckpoint(token, static_cast<int32_t>(m_counters.nPast));
  m_kpis.prompt.add(microsecondsSince(t0));
  printLine(fmt::format("[LOCATE_TIMING] prefill_ms={:.3f}\n", msSince(t1)));

  if (m_ctx->isEos(token)) {
    printLine("[LOCATE_TIMING] decode_ms=0.000\n");
    callback(std::string(), Sentence::END);
    return true;
  }
  // A callback that returns false has asked to stop, which is a normal end: the result is true and
  // no END follows.
  if (!callback(m_tokenizer->decode(&token, 1), Sentence::BEGIN)) return true;
  // Later steps of an embedding prompt cannot be embedded without a converter.
  if (!tokenInput && !m_tokenToEmbedding) {
    callback(std::string(), Sentence::END);
    return true;
  }

  // The first token has been shown to the user but not processed, so it becomes the input of the
  // first decode step.
  std::vector<int32_t> pending{token};
  m_busy.store(true, std::memory_order_release);
  const auto decodeStart = SteadyClock::now();
  const TextCallback copy = callback;
  const bool result = processFollowOnGeneration(pending, logits, copy);
  m_busy.store(false, std::memory_order_release);
  printLine(fmt::format("[LOCATE_TIMING] decode_ms={:.3f}\n", msSince(decodeStart)));
  // Measured from t0, so this figure covers the prefill as well as the decoding.
  m_kpis.generate.add(microsecondsSince(t0));
  // Testing the logger first avoids building the report when verbose logging is off.
  if (const auto logger = loggerAt(kVerbose)) tevra::logf(logger, kVerbose, "{}", kpisToString(kpis(), " ", 1));
  return result;
}

// Each round plans a forward from the pending tokens, runs it, emits what was accepted and makes
// those tokens the next pending ones. A round that accepts several tokens therefore feeds them all
// to the next forward. Cancelling, an end token and a callback that declines more text all return
// true.
bool LocateAnythingMtpDialog::processFollowOnGeneration(std::vector<int32_t>& tokens, Tensor& logits,
                                                        const TextCallback& callback) {
  tevra::profiling::TraceScope scope(this, "processFollowOnGeneration");
  Summary summary;
  bool mtp = enable_mtp;
  // Sized once for the longest step; each step's accepted tokens are swapped in.
  std::vector<int32_t> pending;
  pending.reserve(decode_ar + 1);
  pending.assign(tokens.begin(), tokens.end());
  if (pending.empty()) pending.assign(1, m_counters.lastToken);
  tokens.reserve(decode_ar + 1);
  StepResult& step = m_step;
  std::string failure;

  // Cancellation is seen only between steps, so a forward already running is completed and its
  // tokens are emitted.
  while (!m_cancel.load(std::memory_order_acquire)) {
    if (pending.empty()) return abort("locateanything-mtp has no pending token to process", callback);
    const size_t real = pending.size();
    if (m_counters.nPast + real > m_ctx->nCtx()) {
      tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, real,
                  m_ctx->nCtx());
      throw tevra::ContextLimitException("Context Size was exceeded.");
    }
    // This only logs; the mode used is the one planStep returns. With a block of 6 and decode_ar
    // of 8, two pending tokens fit and three do not.
    if (mtp && real + mtp_block > decode_ar) {
      tevra::logf(loggerAt(kWarn), kWarn,
                  "locateanything-mtp PBD forward would exceed decode-ar: real={} future={} forward_size={} "
                  "decode_ar={}, switching this step to AR",
                  real, mtp_block, real + mtp_block, decode_ar);
    }
    const bool stepMtp = planStep(pending, mtp, m_plan);
    tevra::logf(loggerAt(kInfo), kInfo,
                "locateanything-mtp state mode={} n_past={} pending={} forward_size={} decode_offset={} all_logits={}",
                stepMtp ? "mtp" : "ar", m_counters.nPast, pending, m_plan.forward.size(), m_plan.decodeOffset, stepMtp);
    if (m_plan.forward.size() > summary.max_forward_tokens) summary.max_forward_tokens = m_plan.forward.size();

    if (!runStep(pending, StepCaller::Loop, logits, step, failure)) return abort(failure, callback);
    ++summary.decode_forwards;
    summary.engine_forward_ms += step.forwardMs;
    summary.deferred_real_tokens += real;
    summary.kv_update_ms += step.kvMs;
    summary.filter_ms += step.filterMs;
    // A reference into m_step, whose token buffer is exchanged with pending at the end of the
    // round.
    WindowFilterResult& accepted = step.accepted;
    if (!stepMtp) {
      tevra::logf(loggerAt(kInfo), kInfo, "locateanything-mtp ar sampled token: {}", accepted.tokens);
    } else if (accepted.kind == WindowKind::Box) {
      ++summary.accepted_box_windows;
    } else if (accepted.kind == WindowKind::Ref) {
      ++summary.accepted_ref_windows;
    }

    const auto emitStart = SteadyClock::now();
    // Tokens go out one at a time, so those behind an end token in the same window are never
    // shown.
    for (const int32_t token : accepted.tokens) {
      if (!emitToken(token, Sentence::CONTINUE, callback)) {
        summary.emit_ms += static_cast<float>(msSince(emitStart));
        summary.print();
        return true;
      }
    }
    // Needs a non-empty list, which the window filter provides by keeping at least the first
    // token.
    m_counters.lastToken = accepted.tokens.back();
    summary.emit_ms += static_cast<float>(msSince(emitStart));
    if (accepted.terminal || isEnd(m_counters.lastToken)) {
      callback(std::string(), Sentence::END);
      summary.print();
      return true;
    }

    // Once a step has run as AR the following ones stay AR, whether the filter asked for it or the
    // plan did not allow a window.
    mtp = stepMtp && !accepted.switch_to_ar;
    // Accepting box_end leads back to windows if they are enabled. After [start, c1, c2] was cut
    // short, AR steps supply c3, c4 and box_end, and the next step may use MTP again.
    if (m_counters.lastToken == box_end_token_id && !mtp) mtp = enable_mtp;
    tevra::logf(loggerAt(kInfo), kInfo, "locateanything-mtp accepted tokens={} next_mode={}", accepted.tokens,
                mtp ? "mtp" : "ar");
    // Swapping avoids a copy: pending takes the accepted tokens and the step gets the old buffer
    // for reuse. The caller's vector then mirrors the tokens still to be processed.
    pending.swap(accepted.tokens);
    tokens.assign(pending.begin(), pending.end());
  }
  // Reached only through cancellation, since the other exits return inside the loop.
  callback(std::string(), Sentence::END);
  summary.print();
  return true;
}

}  // namespace dunmar
