// The queries whose input is already token ids or embedding rows: sentence-code rules, pause
// and resume checks and the hand-over to processing, without prompt assembly.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/encoders/Encoder.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Logger.hpp"

namespace dunmar {

namespace {

// Output for text queries whose code does not generate: the piece is dropped and the answer is
// false.
bool refuseText(const std::string&, Sentence::Code) { return false; }

// The token-callback counterpart of refuseText.
ResponseCallback feedOnly() {
  return ResponseCallback::tokens([](const int32_t*, uint32_t, Sentence::Code) { return false; });
}

// Codes that start generation in these queries: COMPLETE, END and RESUME.
bool generates(Sentence::Code code) {
  return code == Sentence::COMPLETE || code == Sentence::END || code == Sentence::RESUME;
}

}  // namespace

// Returns the reason a query may not run, or null when it may. RESUME needs a dialog that supports
// pausing and a held query; every other code needs that none is held. The texts are literals, so
// nobody frees them.
const char* Dialog::pauseRefusal(Sentence::Code code) {
  if (code == Sentence::RESUME) {
    if (!supportsPauseResume()) return "Pause/Resume is not supported on this dialog. ";
    if (!m_pausedQuery.held()) return "Cannot resume a query which is not paused. ";
  } else if (m_pausedQuery.held()) {
    return "Need to resume a paused query. ";
  }
  return nullptr;
}

// Shared start of both embedding queries: fills in missing conversions, resets per-query state,
// counts the query and checks pause rules. A non-null result is the refusal the caller must abort
// with.
const char* Dialog::embeddingQueryPrologue(std::vector<uint8_t>& embeddings, const std::vector<uint8_t>& perLayer,
                                           Sentence::Code code, T2ECallback& t2e, T2ECallback& perLayerT2e) {
  if (!t2e) t2e = defaultEmbeddingConversion();
  // Needed only when per-layer rows are given; without them the callers choose the process
  // overload that takes no such conversion.
  if (!perLayer.empty() && !perLayerT2e) perLayerT2e = defaultPerLayerEmbeddingConversion();
  m_rewindAtBoundary = false;
  // A resumed answer goes on with the bytes of a character the paused one left unfinished.
  if (code != Sentence::RESUME) m_tokenizer->resetDecoder();
  ++m_nQueries;  // refused queries count too
  if (const char* refusal = pauseRefusal(code)) return refusal;
  if (code == Sentence::RESUME) {
    // Overwrites the caller's own vector: whatever rows were passed with RESUME are replaced by
    // those saved at the pause.
    embeddings = m_unprocessedEmbedding;
    if (const auto verbose = loggerAt(kVerbose)) {
      tevra::logf(verbose, kVerbose, "Resuming dialog-query with: {}", embeddings);
    }
  }
  return nullptr;
}

bool Dialog::query(const std::vector<int32_t>& callerTokens, Sentence::Code code, ResponseCallback callback) {
  std::vector<int32_t> tokens;
  tokens.reserve(1024);
  // A resumed answer goes on with the bytes of a character the paused one left unfinished.
  if (code != Sentence::RESUME) m_tokenizer->resetDecoder();
  m_rewindAtBoundary = false;

  // A new turn first closes the previous one. With last token 42, end token 2, start token 1 and
  // an earlier query, the list begins 42, 2, 1 and the caller's tokens follow; if the last token
  // was already 2, it begins 2, 1. Negative ids mean there is no such token.
  if (code == Sentence::COMPLETE || code == Sentence::BEGIN) {
    m_counters.nPrompt = 0;
    m_counters.nGenerated = 0;
    m_counters.decodeSteps = 0;
    // The last sampled token, an end token included, has not been fed yet.
    if (m_counters.lastToken >= 0 && !m_heldStop.hit) tokens.push_back(m_counters.lastToken);
    // Cleared only after the line above has read it; the other order would feed the last token
    // even after a stop sequence hit.
    m_heldStop.hit = false;
    const int32_t end = m_ctx->eosToken();
    if (m_nQueries != 0 && end >= 0 && m_counters.lastToken != end) tokens.push_back(end);
    if (m_ctx->bosToken() >= 0) tokens.push_back(m_ctx->bosToken());
  }

  const std::shared_ptr<tevra::log::Logger> verbose = loggerAt(kVerbose);
  if (const char* refusal = pauseRefusal(code)) return abort(refusal, callback);
  if (code == Sentence::RESUME) {
    // The caller's tokens are ignored on RESUME; the saved ones take their place.
    tokens = m_unprocessedTokens;
    if (verbose) tevra::logf(verbose, kVerbose, "Resuming dialog-query with: {}", tokens);
  } else {
    tokens.insert(tokens.end(), callerTokens.begin(), callerTokens.end());
  }
  if (verbose) tevra::logf(verbose, kVerbose, "dialog-tokens: {} {}", m_ctx->getName(), tokens);

  const bool lut = m_encoder && m_encoder->type() == "lut";
  if (code == Sentence::REWIND) {
    // Comes before encoding and recording, so both work on the list as the rewind leaves it.
    reuseKVPrefix(tokens);
    if (verbose) tevra::logf(verbose, kVerbose, "dialog-tokens-after-KV$-rewind: {} {}", m_ctx->getName(), tokens);
    if (lut) {
      m_counters.nPrompt = 0;
      m_counters.nGenerated = 0;
      // generates() does not accept REWIND, so passing it on unchanged would silence the answer in
      // the embedding query.
      code = Sentence::COMPLETE;
    }
  }

  if (lut) {
    std::vector<uint8_t> embeddings;
    if (!m_encoder->encode(tokens, embeddings)) return false;
    recordPromptTokens(tokens);
    prepareEmbeddingRows(embeddings);
    std::vector<uint8_t> noPerLayer;
    // The empty per-layer vector selects processing without per-layer rows. The embedding query
    // does the counting for this path.
    return query(embeddings, noPerLayer, code, defaultEmbeddingConversion(), T2ECallback(), std::move(callback));
  }

  // Reached only without a "lut" encoder, so a query is not counted twice. Refused token queries
  // have returned earlier and are not counted.
  ++m_nQueries;
  recordPromptTokens(tokens);
  if (generates(code)) return process(tokens, callback);
  ResponseCallback silent = feedOnly();
  return process(tokens, silent);
}

bool Dialog::query(std::vector<uint8_t>& embeddings, std::vector<uint8_t>& perLayerEmbeddings, Sentence::Code code,
                   T2ECallback t2e, T2ECallback perLayerT2e, TextCallback callback) {
  if (const char* refusal = embeddingQueryPrologue(embeddings, perLayerEmbeddings, code, t2e, perLayerT2e)) {
    return abort(refusal, callback);
  }

  const auto run = [&](TextCallback output) {
    if (perLayerEmbeddings.empty()) return process(embeddings, t2e, std::move(output));
    return process(embeddings, perLayerEmbeddings, t2e, perLayerT2e, std::move(output));
  };
  // Leaves before the resets below, so feeding part of a prompt keeps the counters as they are.
  if (!generates(code)) return run(TextCallback(refuseText));

  m_counters.nPrompt = 0;
  m_counters.nGenerated = 0;
  m_counters.decodeSteps = 0;
  m_heldStop.hit = false;
  if (m_stopSequences.empty()) return run(callback);
  // A resumed answer goes on with its partial match and held pieces.
  if (code != Sentence::RESUME) resetStopSequenceFilter();
  // The filter sits between processing and the caller's callback, which it captures by reference;
  // it must not be kept beyond this call.
  const bool result = run([this, &callback](const std::string& piece, Sentence::Code c) {
    return filterStopSequences(piece, c, callback);
  });
  if (m_heldStop.hit) {
    // Takes the stop sequence's rows out of the conversation count. The minimum keeps the unsigned
    // count from wrapping: 120 rows less 3 gives 117, while 5 less 7 gives 0.
    m_counters.nPast -= std::min(stopSequenceRowsInCache(), m_counters.nPast);
    // The engines must follow the reduced count before the hold is cleared; if they cannot, the
    // query aborts with the hold still in place.
    if (!syncEnginesKV()) return abort("Removal of stop sequence tokens from KV cache failed. ", callback);
    clearStopSequenceHold();
  }
  return result;
}

// The token-callback variant does no stop-sequence filtering and leaves m_heldStop alone. Token
// queries with a "lut" encoder end up here.
bool Dialog::query(std::vector<uint8_t>& embeddings, std::vector<uint8_t>& perLayerEmbeddings, Sentence::Code code,
                   T2ECallback t2e, T2ECallback perLayerT2e, ResponseCallback callback) {
  if (const char* refusal = embeddingQueryPrologue(embeddings, perLayerEmbeddings, code, t2e, perLayerT2e)) {
    return abort(refusal, callback);
  }

  const auto run = [&](ResponseCallback& output) {
    if (perLayerEmbeddings.empty()) return process(embeddings, t2e, output);
    return process(embeddings, perLayerEmbeddings, t2e, perLayerT2e, output);
  };
  if (!generates(code)) {
    // A named local because run takes its callback by non-const reference, which a temporary
    // cannot bind to.
    ResponseCallback silent = feedOnly();
    return run(silent);
  }
  m_counters.nPrompt = 0;
  m_counters.nGenerated = 0;
  m_counters.decodeSteps = 0;
  return run(callback);
}

}  // namespace dunmar
