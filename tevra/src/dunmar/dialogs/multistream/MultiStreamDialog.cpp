/*
 * Generates several answers to one prompt side by side in a single context. Both text queries run
 * the prompt through the engine and meet in afterPrompt, which commits it, lets getTopK open the
 * streams and enters the generation loop. Each pass of the loop feeds the last token of every
 * active stream as one batch, with a mask that hides the streams from each other, then samples one
 * token for each. The streams share the prompt and the nPast counter, which grows by the number of
 * active streams in a pass. A stream is sent as text when it ends or when the context is full.
 */
#include "dunmar/dialogs/multistream/MultiStreamDialog.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialog/PrimaryRole.hpp"
#include "dunmar/dialogs/StreamsAtFullContext.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Exception.hpp"
#include "support/Logger.hpp"
#include "support/Trace.hpp"

namespace dunmar {

// Gives each stream a row of nPast ones, so they all see the whole prompt. Capacity is reserved
// for the full context up front, so the rows can grow in step without being reallocated.
void StreamMasks::start(size_t streams, size_t nPast, size_t nCtx) {
  m_rows.resize(streams);
  for (std::vector<int32_t>& row : m_rows) {
    row.reserve(std::max(nCtx, nPast));
    row.assign(nPast, 1);
  }
  m_step.reserve(streams * std::max(nCtx, nPast));
  m_step.clear();
}

// Returns one mask row for each active stream, joined in the order of active. The reference points
// at a member and holds good until the next step or start.
const std::vector<int32_t>& StreamMasks::step(const std::vector<uint32_t>& active) {
  const size_t m = active.size();
  m_step.clear();
  for (size_t a = 0; a < m; ++a) {
    std::vector<int32_t>& row = m_rows[active[a]];
    const size_t past = row.size();
    // The step adds m columns, one for each active stream, and a stream sees only its own. After a
    // prompt of 5 with streams 0, 1 and 2, stream 1 gets 11111 010. If it then ends, stream 2 goes
    // from 11111 001 to 11111 001 01. Active rows stay equal in length because each grew in every
    // earlier step.
    row.resize(past + m, 0);
    row[past + a] = 1;
    m_step.insert(m_step.end(), row.begin(), row.end());
  }
  // Rows of streams that ended keep their length; only the active rows take new positions.
  return m_step;
}

namespace {

template <class T>
T numberOr(const nlohmann::json& config, const char* key, T fallback) {
  if (!config.contains(key)) return fallback;
  // Numbers and booleans convert; every other type is the JSON library's type error.
  return config.at(key).get<T>();
}

}  // namespace

// Settings are read only from a JSON object; any other config leaves the members at their
// defaults. Zero streams is refused with an exception, so no dialog is built.
MultiStreamDialog::MultiStreamDialog(const std::shared_ptr<Env>& env, const std::string& name,
                                     const nlohmann::json& config)
    : Dialog(env, name, config) {
  nVocab = static_cast<uint32_t>(m_ctx->nVocab());
  if (config.is_object()) {
    nStreams = numberOr<uint32_t>(config, "n-streams", 1);
    pThreshold = numberOr<float>(config, "p-threshold", 0.0f);
  }
  if (nStreams == 0) throw std::runtime_error("\"n-streams\" must be at least 1");
}

MultiStreamDialog::~MultiStreamDialog() = default;

// This dialog answers through the text callback only, so the token-response form reports failure
// without touching any state.
bool MultiStreamDialog::process(std::vector<int32_t>&, ResponseCallback&) { return false; }

// Common start of both queries; null means the query must not go on. A wrong input type is refused
// before the flags change. The returned shared pointer keeps the engine alive while the caller
// works with it.
std::shared_ptr<Engine> MultiStreamDialog::beginQuery(uint32_t inputType, const char* refusal) {
  if (m_inputType != inputType) {
    tevra::logf(loggerAt(kError), kError, "{}", refusal);
    return nullptr;
  }
  m_busy.store(false, std::memory_order_release);
  // Clearing the flag means a cancel raised before this point does not stop the new query.
  m_cancel.store(false, std::memory_order_release);
  clearError();
  std::shared_ptr<Engine> engine = detail::primaryOf(m_engines);
  if (!engine || !detail::primaryOf(m_samplers)) return nullptr;
  if (engine->hasFeature(Engine::DYNAMIC_LOAD)) engine->load();
  return engine;
}

bool MultiStreamDialog::process(std::vector<int32_t>& tokens, TextCallback callback) {
  tevra::profiling::TraceScope scope(this, "process");
  if (failed()) return false;
  const uint64_t start = steadyClockUs();
  const std::shared_ptr<Engine> engine = beginQuery(1, "Input type for model is not tokens.");
  if (!engine) return false;
  Tensor logits;

  const uint64_t nCtx = m_ctx->nCtx();
  // Checked before the engine runs, so the counters are unchanged when the exception leaves. An
  // exact fit is allowed: 4000 past plus 96 new tokens pass with a context of 4096.
  if (nCtx < m_counters.nPast + tokens.size()) {
    tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, tokens.size(), nCtx);
    throw tevra::ContextLimitException("Context Size was exceeded.");
  }
  if (engine->process(tokens, logits, false) == 0 || engine->failed()) {
    return abort("engine prompt processing failed", callback);
  }
  return afterPrompt(*engine, tokens.size(), logits, callback, start);
}

bool MultiStreamDialog::process(std::vector<uint8_t>& embeddings, T2ECallback t2e, TextCallback callback) {
  tevra::profiling::TraceScope scope(this, "process");
  if (failed()) return false;
  const uint64_t start = steadyClockUs();
  const std::shared_ptr<Engine> engine = beginQuery(2, "Input type for model is not embeddings.");
  if (!engine) return false;
  Tensor logits;
  // Kept in a member because the generation loop needs it in each pass to turn the sampled tokens
  // into embedding rows.
  m_tokenToEmbedding = std::move(t2e);

  const size_t rowBytes = engine->getEmbeddingVectors();
  // Zeroed first, so the engine receives a defined row even without a callback to fill it.
  std::vector<uint8_t> eos(rowBytes, 0);
  if (m_tokenToEmbedding) {
    m_tokenToEmbedding(*this, m_ctx->eosToken(), eos.data(), static_cast<uint32_t>(rowBytes));
  }
  if (!engine->cacheEosEmbedding(eos)) {
    tevra::logf(loggerAt(kVerbose), kVerbose, "Failed to set the eos token embedding.");
    return false;
  }
  // The guard avoids dividing by zero when the engine reports no row size.
  const size_t count = rowBytes == 0 ? 0 : embeddings.size() / rowBytes;
  const uint64_t nCtx = m_ctx->nCtx();
  if (nCtx < m_counters.nPast + count) {
    tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, count, nCtx);
    throw tevra::ContextLimitException("Context Size was exceeded.");
  }
  if (engine->process(embeddings, std::vector<int32_t>(), logits, false) == 0 || engine->failed()) {
    return abort("engine prompt processing failed", callback);
  }
  return afterPrompt(*engine, count, logits, callback, start);
}

// Commits the prompt, opens the streams and times both phases. The prompt time runs from the entry
// of process and so includes the choice of the first tokens.
bool MultiStreamDialog::afterPrompt(Engine& engine, size_t count, Tensor& logits, const TextCallback& callback,
                                    uint64_t startUs) {
  // updateKV takes the new total, so the counter is advanced before the call.
  m_counters.nPast += static_cast<uint32_t>(count);
  m_counters.nPrompt += static_cast<uint32_t>(count);
  if (!engine.updateKV(m_counters.nPast)) return abort("KV update failed", callback);

  std::vector<std::vector<int32_t>> streams;
  getTopK(logits, streams, nStreams, callback, pThreshold);
  // Each stream returned by getTopK already holds its first token, which the loop reads through
  // back(); these are counted as generated here.
  m_counters.nGenerated += static_cast<uint32_t>(streams.size());
  m_kpis.prompt.add(steadyClockUs() - startUs);
  if (const auto logger = loggerAt(kVerbose)) tevra::logf(logger, kVerbose, "{}", kpisToString(kpis(), " ", 1));

  const uint64_t generateStart = steadyClockUs();
  const bool result = processFollowOnGeneration(streams, logits, callback);
  m_kpis.generate.add(steadyClockUs() - generateStart);
  if (const auto logger = loggerAt(kVerbose)) tevra::logf(logger, kVerbose, "{}", kpisToString(kpis(), " ", 1));
  return result;
}

// Sends one whole stream as a line of text. The result is the callback's own: false tells the
// caller to stop generating.
bool MultiStreamDialog::deliver(const std::vector<int32_t>& stream, const TextCallback& callback) {
  // Each stream is a text of its own: nothing of an earlier stream's decode runs into it.
  m_tokenizer->resetDecoder();
  m_tokenizer->decode(stream.data(), stream.size(), m_piece);
  m_piece.push_back('\n');
  return callback(m_piece, Sentence::CONTINUE);
}

// Runs the streams until all have ended, the context is full, a cancel arrives or a step fails.
// logits is reused as the output of each pass.
bool MultiStreamDialog::processFollowOnGeneration(std::vector<std::vector<int32_t>>& streams, Tensor& logits,
                                                  const TextCallback& callback) {
  tevra::profiling::TraceScope scope(this, "processFollowOnGeneration");
  Sampler* sampler = detail::primaryPtrOf(m_samplers);
  Engine* engine = detail::primaryPtrOf(m_engines);
  if (sampler == nullptr || engine == nullptr) return false;
  // With no streams there is nothing to decode, but the receiver still gets its closing END.
  if (streams.empty()) {
    callback("\n", Sentence::END);
    return true;
  }
  const uint64_t nCtx = m_ctx->nCtx();
  m_masks.start(streams.size(), m_counters.nPast, nCtx);
  m_active.resize(streams.size());
  for (size_t s = 0; s < streams.size(); ++s) {
    m_active[s] = static_cast<uint32_t>(s);
    // A stream cannot outgrow the context, so this one reservation spares it reallocations in the
    // loop.
    streams[s].reserve(nCtx);
  }
  m_stepTokens.reserve(streams.size());
  const size_t rowBytes = m_inputType == 2 ? engine->getEmbeddingVectors() : 0;
  m_stepRows.reserve(streams.size() * rowBytes);
  Tensor row;
  row.dims.reserve(2);
  m_busy.store(true, std::memory_order_release);
  // Leaves the loop without an error. closeAnswer is false when the callback itself asked to stop,
  // so it is not called again; the result is true either way.
  const auto finish = [this, &callback](bool closeAnswer) {
    if (closeAnswer) callback("\n", Sentence::END);
    m_busy.store(false, std::memory_order_release);
    return true;
  };

  while (true) {
    // Looked at once per pass, before the engine is called. Streams still running at a cancel are
    // not delivered; the answer is just closed.
    if (m_cancel.load(std::memory_order_acquire)) return finish(true);
    const size_t m = m_active.size();
    // A pass takes one place for each active stream. With a context of 4096 and nPast = 4094, two
    // streams still fit but three do not, and then the unfinished ones are delivered as they
    // stand.
    if (nCtx < m_counters.nPast + m) {
      for (const uint32_t s : m_active) {
        if (!deliver(streams[s], callback)) return finish(false);
      }
      return finish(true);
    }
    m_stepTokens.clear();
    // The order of m_active fixes the batch: entry j is the token, mask row j and logits row j of
    // stream m_active[j].
    for (const uint32_t s : m_active) m_stepTokens.push_back(streams[s].back());
    const std::vector<int32_t>& mask = m_masks.step(m_active);

    // The engine may hold fewer places for a step of several rows than the context has.
    const size_t result = detail::stepDeliveringAtFullContext(
        [&] {
          if (m_inputType != 2) return engine->process(m_stepTokens, mask, logits, true);
          // Each row is zeroed before the callback writes it, so nothing from the previous pass
          // remains in it.
          m_stepRows.assign(m * rowBytes, 0);
          for (size_t j = 0; j < m; ++j) {
            m_tokenToEmbedding(*this, m_stepTokens[j], m_stepRows.data() + j * rowBytes,
                               static_cast<uint32_t>(rowBytes));
          }
          return engine->process(m_stepRows, mask, logits, true);
        },
        m_active, [&](uint32_t s) { return deliver(streams[s], callback); }, m_busy);
    if (result == 0 || engine->failed()) {
      // abort does not go through finish, so the busy flag has to be lowered by hand on each of
      // the error paths.
      m_busy.store(false, std::memory_order_release);
      return abort("engine gen processing failed", callback);
    }

    const size_t rowElements = nVocab;
    const size_t width = Tensor::elementSize(logits.type);
    for (size_t j = 0; j < m; ++j) {
      const uint32_t s = m_active[j];
      // row is a view of one stream's logits with no copy, marked as borrowed because the memory
      // belongs to logits. With no element size or no data it becomes an empty tensor instead of a
      // pointer computed from nothing.
      row.type = width == 0 ? Tensor::NO_TYPE : logits.type;
      row.scale = logits.scale;
      row.offset = logits.offset;
      row.borrowed = true;
      if (width == 0 || logits.data == nullptr) {
        row.data = nullptr;
        row.count = 0;
        row.dims.clear();
      } else {
        // Rows lie one after another, nVocab elements each. For j = 2, 1000 entries and 2-byte
        // elements the view starts at byte 4000.
        row.data = static_cast<uint8_t*>(logits.data) + j * rowElements * width;
        row.count = rowElements;
        row.dims.assign({1u, nVocab});
      }
      // Each stream samples and records under its own history row, as the branching set them.
      const int32_t token = sampler->process(row, static_cast<int32_t>(s));
      if (token < 0) {
        m_busy.store(false, std::memory_order_release);
        return abort("Sampling failed: the sampler returned no token.", callback);
      }
      m_counters.lastToken = token;
      sampler->updateTokenHistory(token, static_cast<int32_t>(s));
      streams[s].push_back(token);
    }

    // All m rows were written in this pass, so nPast moves by m and not by 1. decodeSteps likewise
    // counts stream steps, not passes of the loop.
    m_counters.nPast += static_cast<uint32_t>(m);
    m_counters.nGenerated += static_cast<uint32_t>(m);
    m_counters.decodeSteps += static_cast<uint32_t>(m);
    if (!engine->updateKV(m_counters.nPast)) {
      m_busy.store(false, std::memory_order_release);
      return abort("KV update failed", callback);
    }

    // Streams that ended are delivered in creation order; the others keep theirs.
    size_t kept = 0;
    // Closes the gaps in place. kept never exceeds j, so no unread entry is overwritten: with {0,
    // 1, 2} and stream 1 at its end, the list becomes {0, 2}. The order is preserved, which the
    // mask columns and the delivery order rely on.
    for (size_t j = 0; j < m; ++j) {
      const uint32_t s = m_active[j];
      if (m_ctx->isEos(streams[s].back())) {
        if (!deliver(streams[s], callback)) return finish(false);
      } else {
        m_active[kept++] = s;
      }
    }
    m_active.resize(kept);
    if (m_active.empty()) return finish(true);
  }
}

}  // namespace dunmar
