// The text query: prompt assembly per sentence code, tokenisation, reuse of the cached
// prefix, hand-over to processing and removal of a completed stop sequence.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/encoders/Encoder.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Logger.hpp"

namespace dunmar {

namespace {

// Stands in for the user's callback where no answer is wanted; its false tells the producer not to
// go on.
bool refuseAll(const std::string&, Sentence::Code) { return false; }

bool refuseAllRows(const std::vector<std::string>&, const std::vector<bool>&, Sentence::Code) { return false; }

// Both settings must match; otherwise the prompt falls back to the plain tags.
bool harmonyChat(const HarmonySettings& harmony) {
  return harmony.type == "gpt-oss" && harmony.chatFormat == "harmony-gpt-oss";
}

}  // namespace

// Only the sampler of the primary role is told about the prompt; samplers of other roles keep
// their history.
void Dialog::recordPromptTokens(const std::vector<int32_t>& tokens) {
  for (auto& [role, sampler] : m_samplers) {
    if (role == "primary") sampler->updateTokenHistory(tokens, 0);
  }
}

// Drops the leading ids whose cache rows can be reused, so just the rest is processed. With 10 ids
// and 6 reused, 4 remain and nPrompt becomes 6.
bool Dialog::reuseKVPrefix(std::vector<int32_t>& tokens) {
  m_kpis.prompt.last = 0;
  m_kpis.prompt.total = 0;
  for (auto& [role, engine] : m_engines) {
    const auto [reused, next] = engine->rewindKVCacheToPrefixMatch(tokens, m_counters.nPast);
    if (reused == 0) continue;
    tokens.erase(tokens.begin(), tokens.begin() + std::min<size_t>(reused, tokens.size()));
    m_counters.nPrompt = reused;
    // The whole prompt was in the cache, which leaves nothing to process. The token the engine
    // reports as next takes its place, and the flag marks this case; -1 means there is none, and
    // the ids stay empty.
    if (tokens.empty() && next != -1) {
      m_rewindAtBoundary = true;
      tokens.assign(1, next);
    }
  }
  return true;
}

// The last held token may have been sampled but not yet fed to the model, in which case it has no
// cache row. Three held pieces then mean 2 rows instead of 3. The test for 0 keeps the unsigned
// subtraction from wrapping.
uint32_t Dialog::stopSequenceRowsInCache() const noexcept {
  const auto held = static_cast<uint32_t>(m_heldStop.pieces.size());
  return m_streamedTokenInCache || held == 0 ? held : held - 1;
}

// Takes a matched stop sequence out of the dialog's state after processing, so that the next query
// does not continue from it.
bool Dialog::removeStopSequenceTokens(const TextCallback& callback) {
  // Every held piece is one token of the checkpoints.
  const auto held = static_cast<uint32_t>(m_heldStop.pieces.size());
  // The minimum keeps the unsigned counter from wrapping: with 2 past tokens and 3 rows to drop it
  // ends at 0.
  m_counters.nPast -= std::min(stopSequenceRowsInCache(), m_counters.nPast);
  for (auto& [role, engine] : m_engines) {
    // Uses the full number of held pieces, whereas nPast above loses only those with a cache row;
    // the two may differ by one.
    if (!engine->removeTokenCheckpoint(held)) {
      return abort("Removal of stop sequence tokens from token checkpoint failed. " +
                       engine->m_lastError,
                   callback);
    }
    if (!engine->updateKV(m_counters.nPast)) {
      return abort("Removal of stop sequence tokens from KV cache failed. " + engine->m_lastError,
                   callback);
    }
  }
  // Reached only when each engine has succeeded; an abort leaves the held pieces in place.
  clearStopSequenceHold();
  return true;
}

// Begins a new turn. The ids are queued in the order pending token, end of the previous turn,
// start of the new one, and the encoded prompt text has to follow them.
void Dialog::startAnswer(std::string& prompt, std::vector<int32_t>& tokens) {
  // An end token is not queued here because the branch for later queries adds one itself. After a
  // stop sequence the last token belongs to the removed text. The test must come before the hit
  // flag is cleared below.
  if (m_counters.lastToken >= 0 && !m_ctx->isEos(m_counters.lastToken) && !m_heldStop.hit) {
    // Sampled at the end of the previous answer and not fed to the model yet.
    tokens.push_back(m_counters.lastToken);
  }
  m_counters.startAnswer();
  m_heldStop.hit = false;
  prompt = m_promptFormat.instTags[0];
  // Only the first query carries the system prompt; later ones find it in the context and close
  // the previous turn with an end token instead. Negative ids mean that the model has no such
  // token.
  if (m_nQueries == 0) {
    prompt += m_promptFormat.sysTags[0];
    prompt += m_promptFormat.sysPrompt;
    prompt += m_promptFormat.sysTags[1];
  } else if (m_ctx->eosToken() >= 0) {
    tokens.push_back(m_ctx->eosToken());
  }
  if (m_ctx->bosToken() >= 0) tokens.push_back(m_ctx->bosToken());
}

// Appends one piece of user text. The turn is left open in the harmony and plain formats, to be
// ended by closePrompt.
void Dialog::formatPrompt(std::string& prompt, const std::string& text) const {
  if (m_promptFormat.isLlama3()) {
    prompt += m_promptFormat.sysTags[0];
    prompt += m_promptFormat.roleTags[1];
    prompt += m_promptFormat.sysTags[1];
    prompt += text;
    prompt += m_promptFormat.instTags[2];
  } else if (harmonyChat(m_harmony)) {
    prompt += "<|start|>user<|message|>";
    prompt += text;
  } else {
    prompt += text;
  }
}

void Dialog::closePrompt(std::string& prompt) const {
  if (m_promptFormat.isLlama3()) {
    prompt += m_promptFormat.sysTags[0];
    prompt += m_promptFormat.roleTags[2];
    prompt += m_promptFormat.sysTags[1];
  } else if (harmonyChat(m_harmony)) {
    // Ends the user turn opened in formatPrompt and opens the assistant's, so that the model
    // continues with the answer.
    prompt += "<|end|> <|start|>assistant";
  } else {
    prompt += m_promptFormat.instTags[1];
  }
}

// Turns text into tokens, or into table rows when the encoder is a look-up table, and passes them
// to processing. BEGIN opens a prompt, END closes it, COMPLETE and REWIND do both, and RESUME
// continues from tokens left by a pause.
bool Dialog::query(const std::string& text, Sentence::Code code, TextCallback callback) {
  m_rewindAtBoundary = false;
  if (m_encoder && m_encoder->type() == "lut") {
    // The raw text as table rows; no tags, no prologue.
    std::vector<uint8_t> embeddings;
    std::vector<int32_t> ids;
    if (!m_encoder->encode(text, embeddings, ids)) return false;
    recordPromptTokens(ids);
    // The rows must be in the engine's input form before the hand-over. The conversion callbacks
    // passed along do the same for single tokens.
    prepareEmbeddingRows(embeddings);
    std::vector<uint8_t> perLayer;
    T2ECallback perLayerT2e;
    // Optional: without a per-layer table encoder, the per-layer rows and their callback are
    // passed on empty.
    if (m_perLayerEncoder && m_perLayerEncoder->type() == "lut") {
      std::vector<int32_t> perLayerIds;
      if (!m_perLayerEncoder->encode(text, perLayer, perLayerIds)) return false;
      preparePerLayerEmbeddingRows(perLayer);
      perLayerT2e = defaultPerLayerEmbeddingConversion();
    }
    return query(embeddings, perLayer, code, defaultEmbeddingConversion(), perLayerT2e, callback);
  }

  std::string prompt;
  std::vector<int32_t> tokens;
  tokens.reserve(1024);
  // A resumed answer goes on with the bytes of a character the paused one left unfinished.
  if (code != Sentence::RESUME) m_tokenizer->resetDecoder();

  // Makes startAnswer treat this as a first query: the system prompt is included and no pending
  // token is put in front. The ids then start as the cached ones did, which the prefix match
  // needs.
  if (code == Sentence::REWIND) {
    m_nQueries = 0;
    m_counters.lastToken = -1;
  }
  if (code == Sentence::COMPLETE || code == Sentence::BEGIN || code == Sentence::REWIND) startAnswer(prompt, tokens);
  formatPrompt(prompt, text);
  if (code == Sentence::COMPLETE || code == Sentence::END || code == Sentence::REWIND) closePrompt(prompt);

  const std::shared_ptr<tevra::log::Logger> verbose = loggerAt(kVerbose);
  if (verbose) {
    tevra::logf(verbose, kVerbose, "dialog-query: {} {}", m_ctx->getName(),
                compactJson(nlohmann::json{{"prompt", prompt}}));
  }
  // Comes after startAnswer, which uses the old value to recognise the first query.
  ++m_nQueries;

  if (const char* refusal = pauseRefusal(code)) return abort(refusal, callback);
  if (code == Sentence::RESUME) {
    // The saved ids replace whatever was assembled, so the text passed with RESUME does not reach
    // the model.
    tokens = m_unprocessedTokens;
    if (verbose) tevra::logf(verbose, kVerbose, "Resuming dialog-query with: {}", tokens);
  } else {
    // Processing refuses a prompt longer than it takes, so the ids past that are not made;
    // the prefix reuse of REWIND needs them all.
    const size_t room = code == Sentence::REWIND ? SIZE_MAX : promptTokenRoom();
    // The ids startAnswer queued count towards the limit: with room for 4096 and 2 queued, up to
    // 4094 more are made. The comparison avoids an unsigned wrap when the room is already used up.
    m_tokenizer->encodeBounded(prompt, tokens, room > tokens.size() ? room - tokens.size() : 0);
  }
  if (verbose) {
    tevra::logf(verbose, kVerbose, "dialog-tokens: {} {}", m_ctx->getName(), tokens);
    tevra::logf(verbose, kVerbose, "dialog-text: \"{}\"", prompt);
  }

  if (code == Sentence::REWIND) {
    reuseKVPrefix(tokens);
    if (verbose) {
      tevra::logf(verbose, kVerbose, "dialog-tokens-after-KV$-rewind: {} {}", m_ctx->getName(),
                  tokens);
    }
  }

  const bool generates = code == Sentence::COMPLETE || code == Sentence::END ||
                         code == Sentence::REWIND || code == Sentence::RESUME;
  // The remaining codes only feed the model; a later END or COMPLETE brings the answer.
  if (!generates) {
    recordPromptTokens(tokens);
    return process(tokens, TextCallback(refuseAll));
  }
  // The flag speaks of the answer that follows.
  m_heldStop.hit = false;
  if (m_stopSequences.empty()) {
    recordPromptTokens(tokens);
    return process(tokens, callback);
  }
  // A resumed answer goes on with its partial match and held pieces; any other answer
  // starts without them.
  if (code != Sentence::RESUME) resetStopSequenceFilter();
  // Captures the callback parameter by reference, so this wrapper must not be kept beyond the
  // current call.
  const TextCallback filtered = [this, &callback](const std::string& piece, Sentence::Code c) {
    return filterStopSequences(piece, c, callback);
  };
  recordPromptTokens(tokens);
  const bool result = process(tokens, filtered);
  // Done after processing has returned, since it changes the counters and caches that processing
  // works with. A failed removal overrides the result of processing.
  if (m_heldStop.hit && !removeStopSequenceTokens(callback)) return false;
  return result;
}

// Builds one flat id list for several prompts, with the row lengths beside it. Rows of 5 and 3 ids
// give 8 joined ids and the lengths 5 and 3, from which processing can find the borders.
bool Dialog::query(const std::vector<std::string>& prompts, Sentence::Code code, BatchCallback callback) {
  m_rewindAtBoundary = false;
  const std::shared_ptr<tevra::log::Logger> verbose = loggerAt(kVerbose);
  std::vector<int32_t> joined;
  std::vector<uint64_t> lengths;
  lengths.reserve(prompts.size());
  if (!prompts.empty()) {
    if (code == Sentence::REWIND) {
      m_tokenizer->resetDecoder();
      tevra::logf(loggerAt(kError), kError, "Sentence::REWIND operation is not yet supported in multi-batch queries.");
      return false;
    }
    joined.reserve(prompts.size() * 1024);
    std::string prompt;
    std::vector<int32_t> row;
    for (const std::string& text : prompts) {
      prompt.clear();
      // The buffers are reused between prompts, and startAnswer appends to the row, so old ids
      // would otherwise leak into the next prompt.
      row.clear();
      row.reserve(1024);
      m_tokenizer->resetDecoder();
      if (code == Sentence::COMPLETE || code == Sentence::BEGIN) startAnswer(prompt, row);
      formatPrompt(prompt, text);
      if (code == Sentence::COMPLETE || code == Sentence::END) closePrompt(prompt);
      if (verbose)
        tevra::logf(verbose, kVerbose, "dialog-query: {} {}", m_ctx->getName(),
                    compactJson(nlohmann::json{{"prompt", prompt}}));
      if (const char* refusal = pauseRefusal(code))
        return abort(refusal, callback);
      if (code == Sentence::RESUME) {
        row = m_unprocessedTokens;
        if (verbose) tevra::logf(verbose, kVerbose, "Resuming dialog-query with: {}", row);
      } else {
        m_tokenizer->encode(prompt, row);
      }
      lengths.push_back(row.size());
      joined.insert(joined.end(), row.begin(), row.end());
      if (verbose) {
        tevra::logf(verbose, kVerbose, "dialog-tokens: {} p_vec: {} p_vecs:{}", m_ctx->getName(), row, joined);
        tevra::logf(verbose, kVerbose, "dialog-text: \"{}\"", prompt);
      }
    }
  }
  // Counted once per batch and after the loop, so each prompt of a first batch gets the system
  // prompt.
  ++m_nQueries;
  const bool generates = code == Sentence::COMPLETE || code == Sentence::END || code == Sentence::RESUME;
  if (!generates) return process(joined, lengths, BatchCallback(refuseAllRows));
  // Checked only for codes that generate; a batch that merely feeds the model is accepted with
  // stop sequences set.
  if (!m_stopSequences.empty()) {
    tevra::logf(loggerAt(kError), kError, "Stop sequences are not currently supported in multi-batch queries.");
    return false;
  }
  return process(joined, lengths, callback);
}

// Signals missing batch support by an exception, not by false, so callers of the batch query above
// must be ready for it.
bool Dialog::process(std::vector<int32_t>&, const std::vector<uint64_t>&, BatchCallback) {
  throw std::runtime_error("multi-batch processing is not supported by dialog");
}

bool Dialog::process(std::vector<int32_t>&, const std::vector<uint64_t>&, ResponseCallback&) {
  throw std::runtime_error("multi-batch processing is not supported by dialog");
}

// Runs the text as a complete prompt but declines the answer through refuseAll.
bool Dialog::prefill(const std::string& text) {
  const bool result = query(text, Sentence::COMPLETE, TextCallback(refuseAll));
  // Replaces the token sampled for the declined answer. startAnswer does not queue an end token as
  // pending, so nothing of that answer enters the next query.
  m_counters.lastToken = m_ctx->eosToken();
  return result;
}

}  // namespace dunmar
