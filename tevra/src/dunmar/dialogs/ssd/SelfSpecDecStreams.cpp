// The "ssd-q1" query with several streams: the best first tokens start streams that share
// each step under a tiled mask; a stream's text is delivered whole when it ends.
#include <algorithm>
#include <chrono>
#include <numeric>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialogs/StreamsAtFullContext.hpp"
#include "dunmar/dialogs/ssd/SelfSpecDecDialog.hpp"
#include "dunmar/dialogs/ssd/SelfSpecDecInput.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Exception.hpp"
#include "support/Trace.hpp"

namespace dunmar {

using ssd::kNoToken;
using ssd::kUnfilled;
using ssd::microsecondsSince;

namespace {

// A stream's whole text and "\n" with CONTINUE; false when the callback ends the query.
bool deliverStream(Tokenizer& tokenizer, const std::vector<int32_t>& stream, const Dialog::TextCallback& callback) {
  return callback(tokenizer.decode(stream) + "\n", Sentence::CONTINUE);
}

}  // namespace

// Seeds one stream per token that getTopK picks, runs one engine step in which all streams share
// the batch, keeps their first tokens in the KV cache and leaves the logits of that step in input
// for processStreamSteps, which does the rest of the generation.
bool SelfSpecDecDialog::processStreams(Input& input, Engine& engine, const TextCallback& callback) {
  const uint64_t L = m_nLevels;
  std::vector<std::vector<int32_t>> streams;
  getTopK(input.logits, streams, m_nStreams, callback, m_pThreshold);
  const uint64_t k = streams.size();

  // Without a token-to-embedding function the sampled tokens cannot be fed back for this kind of
  // input, so the query ends with the first tokens alone. It returns before m_busy is set, so
  // there is no flag to clear.
  if (input.kind == 2 && !m_tokenToEmbedding) {
    for (const std::vector<int32_t>& stream : streams) {
      if (!callback(m_tokenizer->decode(stream) + "\n", Sentence::BEGIN)) break;
    }
    callback("", Sentence::END);
    return true;
  }
  m_kpis.prompt.add(microsecondsSince(input.start));
  const auto t1 = std::chrono::steady_clock::now();
  m_busy.store(true, std::memory_order_release);
  if (k == 0) {
    callback("\n", Sentence::END);
    return true;
  }

  // Each forecast token hangs from the one before it, and -1 marks the root: for L = 3 the chain
  // is {-1, 0, 1, 2}.
  std::vector<int32_t> chain(L + 1);
  for (uint64_t j = 0; j <= L; ++j) chain[j] = static_cast<int32_t>(j) - 1;
  std::vector<uint64_t> active(k);
  std::iota(active.begin(), active.end(), uint64_t{0});
  tileAttentionMask(chain, active, {}, 1, input.mask);
  gen_forecast_tokens(1, input.forecast);
  std::vector<int32_t>& current = input.current;
  current.clear();
  // Every stream takes a block of L + 1 tokens, its own first token and then the forecast tokens.
  // Later row numbers rely on this layout: for L = 3, stream 2 starts at row 8.
  for (const std::vector<int32_t>& stream : streams) {
    current.push_back(stream.front());
    current.insert(current.end(), input.forecast.begin(), input.forecast.end());
  }
  // A full context delivers the streams as they are, their first tokens.
  const size_t count = detail::stepDeliveringAtFullContext(
      [&] {
        checkContext(current.size());
        return step(input, engine, current, input.mask, true);
      },
      active, [&](uint64_t s) { return deliverStream(*m_tokenizer, streams[s], callback); }, m_busy);
  if (count != current.size()) {
    return abort("initial inference for SSD pipeline failed", callback);
  }
  // Only the real token of each block stays in the cache; the forecast tokens are placeholders and
  // are dropped. For k = 2 and L = 3, positions 0 and 4 of 8 are kept and nPast grows by 2.
  input.selection.assign(current.size(), false);
  for (uint64_t s = 0; s < k; ++s) input.selection[s * (L + 1)] = true;
  m_counters.nPast += static_cast<uint32_t>(k);
  if (!engine.updateKV(m_counters.nPast, input.selection)) return abort("KV update failed", callback);

  const bool result = processStreamSteps(input, engine, streams, callback);
  m_kpis.generate.add(microsecondsSince(t1));
  tevra::logf(loggerAt(kVerbose), kVerbose, "{}", kpisToString(kpis(), " ", 1));
  return result;
}

// Each round runs one draft tree per active stream in a single batch, accepts the tokens that
// verify and builds the next trees from the same logits. On entry input.logits must still hold the
// rows of the initial step, L + 1 per stream.
bool SelfSpecDecDialog::processStreamSteps(Input& input, Engine& engine, std::vector<std::vector<int32_t>>& streams,
                                           const TextCallback& callback) {
  tevra::profiling::TraceScope scope(this, "processFollowOnGeneration");
  const uint64_t N = m_treeSize;
  const uint64_t L = m_nLevels;
  // Rows per stream in a tree step: N tree tokens, then L forecast tokens for each of them. N = 5
  // and L = 3 give 20.
  const uint64_t B = N + N * L;
  const uint64_t k = streams.size();
  std::vector<uint64_t> active(k);
  std::iota(active.begin(), active.end(), uint64_t{0});
  // The owning stream of each token cached after the prompt, in cache order. It starts with the
  // one token per stream that processStreams kept, and entries of ended streams stay, because
  // their tokens still occupy the cache.
  std::vector<uint64_t> cachedStreams = active;
  m_counters.nGenerated += static_cast<uint32_t>(k);
  m_counters.decodeSteps += static_cast<uint32_t>(k);

  std::vector<int32_t> histogram(L + 1, 0);
  // Pass false when the callback has already ended the query, so that it is not called again. The
  // histogram gets one entry per stream and round, so steps counts those rather than engine calls.
  const auto finish = [&](bool closed) {
    if (closed) callback("\n", Sentence::END);
    m_busy.store(false, std::memory_order_release);
    const int32_t steps = std::accumulate(histogram.begin(), histogram.end(), 0);
    m_kpis.acceptanceRate =
        steps == 0 ? 0.0f : static_cast<float>(m_counters.nGenerated - 1) / static_cast<float>(steps);
    logSummary(histogram);
    return true;
  };
  const auto deliver = [&](uint64_t s) { return deliverStream(*m_tokenizer, streams[s], callback); };
  // Delivers and drops every active stream that ended; false when the callback ends the query.
  const auto deliverEnded = [&]() {
    for (auto it = active.begin(); it != active.end();) {
      if (!m_ctx->isEos(streams[*it].back())) {
        ++it;
        continue;
      }
      if (!deliver(*it)) return false;
      it = active.erase(it);
    }
    return true;
  };

  std::vector<std::vector<int32_t>> trees(k);
  // Row s * (L + 1) belongs to the stream's real token and gives its next token; the L rows after
  // it are the forecasts from which the first tree is drafted.
  for (uint64_t s = 0; s < k; ++s) {
    const int32_t token = sampleRow(input.logits, s * (L + 1));
    if (token < 0) return abort(kNoToken, callback);
    if (!build_sample_tree(token, input.logits, s * (L + 1) + 1, static_cast<int32_t>(s), trees[s])) {
      return abort(kUnfilled, callback);
    }
    streams[s].push_back(token);
  }
  // A stream whose first sampled token ends it is complete before any tree step.
  if (!deliverEnded()) return finish(false);
  if (active.empty()) return finish(true);
  // The initial step had one token ahead of the forecast tokens; from here each of the N tree
  // tokens has its own L.
  gen_forecast_tokens(N, input.forecast);
  engine.set(nlohmann::json{{"kv-prefix-offset", N}});

  std::vector<int32_t>& current = input.current;
  while (!m_cancel.load(std::memory_order_acquire)) {
    // A round adds at least one token per active stream. With nCtx 4096, nPast 4093 and 4 active
    // streams that cannot fit, so the texts so far are delivered and the query closes normally.
    if (m_ctx->nCtx() < m_counters.nPast + active.size()) {
      for (const uint64_t s : active) {
        if (!deliver(s)) return finish(false);
      }
      return finish(true);
    }
    current.clear();
    for (const uint64_t s : active) {
      current.insert(current.end(), trees[s].begin(), trees[s].end());
      current.insert(current.end(), input.forecast.begin(), input.forecast.end());
    }
    // Rebuilt every round, since active shrinks and cachedStreams grows.
    tileAttentionMask(m_attentionMap, active, cachedStreams, N, input.mask);
    // The whole step may not fit although a token per stream does: the streams so far are
    // delivered before the full context is reported.
    const size_t count = detail::stepDeliveringAtFullContext(
        [&] {
          checkContext(current.size());
          return step(input, engine, current, input.mask, true);
        },
        active, deliver, m_busy);
    if (count != current.size()) {
      return abort("engine processing failed", callback);
    }
    input.selection.clear();
    // Blocks follow the order of active, so p finds the rows and s the stream's state. With active
    // {0, 2}, stream 2 has p = 1 and its rows start at B.
    for (size_t p = 0; p < active.size(); ++p) {
      const uint64_t s = active[p];
      if (!verify_draft_tree(trees[s], input.logits, p * B, input.accepted, input.positions)) {
        return abort(kNoToken, callback);
      }
      const size_t n = input.accepted.size();
      const size_t begin = input.selection.size();
      input.selection.resize(begin + B, false);
      for (const uint32_t position : input.positions) input.selection[begin + position] = true;
      // Appended stream by stream, the order in which the selection keeps the tokens, so owners
      // stay aligned with the cache.
      cachedStreams.insert(cachedStreams.end(), n, s);
      ++histogram[n - 1];
      m_counters.nPast += static_cast<uint32_t>(n);
      streams[s].insert(streams[s].end(), input.accepted.begin(), input.accepted.end());
      m_counters.nGenerated += static_cast<uint32_t>(n);
      m_counters.decodeSteps += static_cast<uint32_t>(n);
      // Forecast rows follow the N tree rows, L per tree position, and those of the last accepted
      // position draft the next tree. For N = 5, L = 3, p = 1 and position 2 the first is 20 + 5 +
      // 6 = 31.
      if (!build_sample_tree(input.accepted.back(), input.logits, p * B + N + L * input.positions.back(),
                             static_cast<int32_t>(s), trees[s])) {
        return abort(kUnfilled, callback);
      }
      m_sampler->updateTokenHistory(input.accepted, static_cast<int32_t>(s));
    }
    // One update covers all blocks of the step, so it must wait for the loop to finish the
    // selection, and ended streams may leave active only afterwards.
    if (!engine.updateKV(m_counters.nPast, input.selection)) return abort("KV update failed", callback);
    if (!deliverEnded()) return finish(false);
    if (active.empty()) break;
  }
  return finish(true);
}

}  // namespace dunmar
