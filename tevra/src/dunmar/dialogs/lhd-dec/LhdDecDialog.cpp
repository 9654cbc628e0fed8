/*
 * Generates several tokens per engine pass by lookahead decoding. After the prompt gives a first
 * token, each cycle sends one batch: a window of guessed tokens, plus n-grams from a pool that
 * start with the last token. The sampler's draws confirm n-gram tokens one after another until one
 * differs, and the window's columns supply the pool with new n-grams. The batch is a tree
 * described by parent indices, and its layout ties together the input lists, the logits rows and
 * the keep mask, so the code that builds it and the code that computes positions must change
 * together.
 */
#include "dunmar/dialogs/lhd-dec/LhdDecDialog.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialogs/LogitsRow.hpp"
#include "dunmar/dialogs/lhd-dec/NgramPool.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Elapsed.hpp"
#include "support/Exception.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

constexpr const char* kNoToken = "Sampling failed: the sampler returned no token.";
// Steps of a cycle are bounded far below this, so (N - 1) x (W + G) cannot overflow.
constexpr uint64_t kLargest = uint64_t{1} << 24;

// A JSON number as a count: the library's type error for another type, std::runtime_error
// naming the key for a negative, fractional-overflowing or oversized value.
uint64_t readCount(const nlohmann::json& config, const char* key, uint64_t fallback) {
  // A missing key, or a config that is not an object, gives the fallback.
  if (!config.is_object() || !config.contains(key)) return fallback;
  const nlohmann::json& value = config.at(key);
  if (!value.is_number()) return value.get<uint64_t>();
  const double asDouble = value.get<double>();
  // Written as a negation so that NaN is refused too. Fractions pass and are cut below: 3.7
  // becomes 3.
  if (!(asDouble >= 0.0) || asDouble >= static_cast<double>(kLargest)) {
    throw std::runtime_error(std::string("\"") + key + "\" is out of range: " + value.dump());
  }
  return value.is_number_float() ? static_cast<uint64_t>(asDouble) : value.get<uint64_t>();
}

}  // namespace

LhdDecDialog::LhdDecDialog(const std::shared_ptr<Env>& env, const std::string& name,
                           const nlohmann::json& config)
    : Dialog(env, name, config) {
  window = readCount(config, "window", 8);
  ngram = readCount(config, "ngram", 3);
  gcap = readCount(config, "gcap", 8);
  if (config.is_object() && config.contains("lhd-update-mode")) {
    updateMode = config.at("lhd-update-mode").get<std::string>();
  }
  // The window has ngram - 1 rows, and the code indexes the first and the last of them, so there
  // must be at least one.
  if (ngram < 2) throw std::runtime_error("\"ngram\" must be at least 2");
  if (window < 1) throw std::runtime_error("\"window\" must be at least 1");
  if (gcap < 1) throw std::runtime_error("\"gcap\" must be at least 1");
  // In this mode runCycle refills columns from window - k on, with k at most ngram - 1. A smaller
  // window would make that unsigned start wrap.
  if (updateMode == "FWD_MAX_HIT" && ngram - 1 > window) {
    throw std::runtime_error("\"ngram\" - 1 must not exceed \"window\" with \"FWD_MAX_HIT\"");
  }
  completeInit();
}

LhdDecDialog::~LhdDecDialog() = default;

void LhdDecDialog::completeInit() {
  Dialog::completeInit();
  const auto engine = m_engines.find("primary");
  if (engine == m_engines.end()) {
    if (!m_engines.empty()) error("\"primary\" engine not present in config!");
    return;
  }
  // This is the largest batch of a cycle: ngram - 1 rows of window positions, plus gcap candidates
  // of ngram - 1 tokens. The defaults give 2 * (8 + 8) = 32.
  if (engine->second->getMaxSingleTurnInputLength() < (ngram - 1) * (window + gcap)) {
    throw std::runtime_error("Lade values exceeds the length of single turn execution.");
  }
}

bool LhdDecDialog::process(std::vector<int32_t>& tokens, TextCallback callback) {
  ResponseCallback response = ResponseCallback::text(std::move(callback));
  return process(tokens, response);
}

// Guessed positions count as well: a batch needs room for all of its positions, even though few
// may be kept.
void LhdDecDialog::checkContext(size_t positions) const {
  if (m_counters.nPast + positions <= m_ctx->nCtx()) return;
  tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, positions,
              m_ctx->nCtx());
  throw tevra::ContextLimitException("Context Size was exceeded.");
}

// Samples from one row of the logits through a reused view. It leaves the token history alone,
// because window guesses are drawn here too; callers add just the accepted tokens. The sampler
// pointer must have been set by process.
int32_t LhdDecDialog::draw(const Tensor& logits, size_t position) {
  detail::logitsRow(logits, m_ctx->nVocab(), position, m_rowView);
  return m_sampler->process(m_rowView, 0);
}

// Lays the window out row by row, with entry (r, c) at position r * window + c. The first row is a
// chain whose head is the real last token, not the stored entry; each lower entry hangs on the one
// above it. With a window of 8, row 1 column 2 is position 10 and its parent is 2.
void LhdDecDialog::buildWindowInput() {
  const uint64_t W = window;
  inputTokens.clear();
  inputParents.clear();
  inputTokens.push_back(m_counters.lastToken);
  inputParents.push_back(-1);
  for (uint64_t c = 1; c < W; ++c) {
    inputTokens.push_back(lookaheadWindow[0][c]);
    inputParents.push_back(static_cast<int32_t>(c - 1));
  }
  for (uint64_t r = 1; r + 1 < ngram; ++r) {
    for (uint64_t c = 0; c < W; ++c) {
      inputTokens.push_back(lookaheadWindow[r][c]);
      inputParents.push_back(static_cast<int32_t>((r - 1) * W + c));
    }
  }
}

// Must follow buildWindowInput, since the candidates' positions start right after the window's.
// Each candidate repeats the last token as its token 0, which is not sent again: its token 1 hangs
// on position 0.
void LhdDecDialog::appendCandidates(const NgramPool& pool) {
  const uint64_t K = pool.count(m_counters.lastToken);
  candidates.resize(K);
  for (uint64_t g = 0; g < K; ++g) {
    LookaheadCandidate& candidate = candidates[g];
    candidate.alive = true;
    candidate.branchNumber = static_cast<uint32_t>(window + g + 1);
    candidate.steps.resize(ngram);
    candidate.tokens.resize(ngram);
    candidate.tokens[0] = m_counters.lastToken;
    const int32_t* tail = pool.slot(m_counters.lastToken, g);
    for (uint64_t j = 0; j < ngram; ++j) candidate.steps[j] = static_cast<int32_t>(j);
    for (uint64_t j = 1; j < ngram; ++j) candidate.tokens[j] = tail[j - 1];
  }
  for (uint64_t g = 0; g < K; ++g) {
    for (uint64_t j = 1; j < ngram; ++j) {
      // The parent is pushed before the token, so the size minus one is still the position of the
      // candidate's previous token.
      inputParents.push_back(j == 1 ? 0 : static_cast<int32_t>(inputTokens.size() - 1));
      inputTokens.push_back(candidates[g].tokens[j]);
    }
  }
}

// Moves the rows up by one, draws a new last row from the logits of the batch's last window row,
// and adds one n-gram per column to the pool. The key is the column's top token before the move,
// which runCycle saves in rowSnapshot first. With ngram 3 that is the old row 0, then the old row
// 1 and the new token.
bool LhdDecDialog::advance(const Tensor& logits, NgramPool& pool) {
  const uint64_t W = window;
  const uint64_t rows = ngram - 1;
  for (uint64_t r = 0; r + 1 < rows; ++r) lookaheadWindow[r] = lookaheadWindow[r + 1];
  for (uint64_t c = 0; c < W; ++c) {
    const int32_t token = draw(logits, static_cast<size_t>((rows - 1) * W + c));
    if (token < 0) return false;
    lookaheadWindow[rows - 1][c] = token;
  }
  m_tail.resize(rows);
  for (uint64_t c = 0; c < W; ++c) {
    for (uint64_t r = 0; r < rows; ++r) m_tail[r] = lookaheadWindow[r][c];
    pool.add(rowSnapshot[c], m_tail.data());
  }
  return true;
}

// Adjusts the window after the s-th accepted candidate token. Mode 1 moves columns left by one per
// call, so after s calls the last s columns are stale and runCycle refills them. Mode 2 moves rows
// up and repeats the new first row at the end: A, B, C becomes B, C, B. Other modes leave the
// window as it is.
void LhdDecDialog::shiftWindow(uint64_t s) {
  const uint64_t W = window;
  const uint64_t rows = ngram - 1;
  if (updateModeCode == 1 && s < W) {
    for (uint64_t r = 0; r < rows; ++r) {
      std::vector<int32_t>& row = lookaheadWindow[r];
      for (uint64_t c = 0; c + s < W; ++c) row[c] = row[c + 1];
    }
  } else if (updateModeCode == 2) {
    for (uint64_t r = 0; r + 1 < rows; ++r) lookaheadWindow[r] = lookaheadWindow[r + 1];
    lookaheadWindow[rows - 1] = lookaheadWindow[0];
  }
}

bool LhdDecDialog::process(std::vector<int32_t>& tokens, ResponseCallback& callback) {
  tevra::profiling::TraceScope scope(this, "process");
  if (failed()) return false;
  const auto t0 = std::chrono::steady_clock::now();
  m_busy.store(false);
  m_cancel.store(false);
  m_error.store(false);
  m_lastError.clear();

  const std::shared_ptr<Sampler> samplerRef = m_samplers["primary"];
  const std::shared_ptr<Engine> engineRef = m_engines["primary"];
  if (!samplerRef || !engineRef) return false;
  Sampler& sampler = *samplerRef;
  Engine& engine = *engineRef;
  // A borrowed pointer for draw; the shared pointer above keeps the sampler alive during the turn.
  m_sampler = samplerRef.get();
  if (engine.hasFeature(Engine::DYNAMIC_LOAD)) engine.load();

  Tensor logits;
  // An empty optional means generation goes on; a value ends the turn with that result.
  if (const std::optional<bool> ended = processPrompt(engine, sampler, tokens, logits, callback, t0)) return *ended;
  m_busy.store(true, std::memory_order_release);

  seedWindow(tokens);
  // The pool lives for one turn, so n-grams are not carried into the next.
  NgramPool pool(m_ctx->nVocab(), gcap, ngram - 1);
  if (!fillLevels(engine, logits, callback)) return false;

  updateModeCode = updateMode == "FWD_MAX_HIT" ? 1 : updateMode == "FWD_LEVEL" ? 2 : 0;
  const auto t1 = std::chrono::steady_clock::now();
  uint64_t cycles = 0;
  while (true) {
    if (m_cancel.load()) {
      callback.sendCode(Sentence::END, *m_tokenizer);
      break;
    }
    const Cycle cycle = runCycle(engine, sampler, logits, pool, callback);
    if (cycle == Cycle::kFailed) return false;
    ++cycles;
    if (cycle == Cycle::kEnd) break;
  }

  m_busy.store(false, std::memory_order_release);
  m_kpis.generate.add(microsecondsSince(t1));
  // The first token came from the prompt pass, not from a cycle, hence the minus one: 13 tokens in
  // 4 cycles give 3.0. A cancel before the first cycle leaves zero cycles, which must not divide.
  m_kpis.acceptanceRate =
      cycles == 0 ? 0.0f : static_cast<float>(m_counters.nGenerated - 1) / static_cast<float>(cycles);
  tevra::logf(loggerAt(kVerbose), kVerbose, "lhd-dec: n_generated = {} ---------- n_accept = {}", m_counters.nGenerated,
              acceptCount);
  return !failed();
}

std::optional<bool> LhdDecDialog::processPrompt(Engine& engine, Sampler& sampler, std::vector<int32_t>& tokens,
                                                Tensor& logits, ResponseCallback& callback,
                                                std::chrono::steady_clock::time_point t0) {
  checkContext(tokens.size());
  if (engine.process(tokens, logits, false) == 0) return abort("engine prompt processing failed", callback);
  // The first token drawn below is not included; it is counted when a later cycle feeds it as
  // position 0.
  m_counters.nPast += static_cast<uint32_t>(tokens.size());
  m_counters.nPrompt += static_cast<uint32_t>(tokens.size());
  if (!engine.updateKV(m_counters.nPast)) return abort("KV update failed", callback);

  const int32_t first = sampler.process(logits, 0);
  if (first < 0) return abort(kNoToken, callback);
  m_counters.lastToken = first;
  sampler.updateTokenHistory(first, 0);
  m_generated.assign(1, first);
  ++m_counters.nGenerated;
  m_kpis.prompt.add(microsecondsSince(t0));

  if (m_ctx->isEos(first)) {
    callback.sendCode(Sentence::END, *m_tokenizer);
    return true;
  }
  if (!callback.deliver(&first, 1, Sentence::BEGIN, *m_tokenizer)) return true;
  return std::nullopt;
}

// Gives the window starting guesses: random prompt tokens other than the first in row 0, and
// filler ids kept inside the vocabulary below. A prompt of one token uses the last token instead,
// which also avoids a modulo by zero.
void LhdDecDialog::seedWindow(const std::vector<int32_t>& tokens) {
  const uint64_t W = window;
  const uint64_t rows = ngram - 1;
  candidates.resize(gcap);
  lookaheadWindow.assign(rows, std::vector<int32_t>(W, 0));
  rowSnapshot.assign(W, 0);
  const uint64_t vocab = m_ctx->nVocab();
  for (uint64_t c = 0; c < W; ++c) {
    lookaheadWindow[0][c] =
        tokens.size() < 2 ? m_counters.lastToken : tokens[1 + static_cast<size_t>(std::rand()) % (tokens.size() - 1)];
  }
  for (uint64_t r = 1; r < rows; ++r) {
    for (uint64_t c = 0; c < W; ++c) lookaheadWindow[r][c] = static_cast<int32_t>((1000 + c) % vocab);
  }
}

// Replaces one filler row per pass with draws from the logits of the row above it. The past count
// stays as it is and no cache update follows, so these passes commit nothing to the conversation.
bool LhdDecDialog::fillLevels(Engine& engine, Tensor& logits, ResponseCallback& callback) {
  const uint64_t W = window;
  const uint64_t rows = ngram - 1;
  while (filledLevels < rows) {
    lookaheadWindow[0][0] = m_counters.lastToken;
    buildWindowInput();
    checkContext(inputTokens.size());
    if (engine.process(inputTokens, inputParents, logits, true) != inputTokens.size()) {
      return abort("engine lookahead branch processing failed", callback);
    }
    for (uint64_t c = 0; c < W; ++c) {
      const int32_t token = draw(logits, static_cast<size_t>((filledLevels - 1) * W + c));
      if (token < 0) return abort(kNoToken, callback);
      lookaheadWindow[filledLevels][c] = token;
    }
    ++filledLevels;
  }
  return true;
}

// Runs one batch and accepts up to ngram tokens from it. With ngram 3 and a candidate a, b, c
// after last token a, position 0 must yield b, the position of b must yield c, and the position of
// c gives one more token d: three tokens from one pass.
LhdDecDialog::Cycle LhdDecDialog::runCycle(Engine& engine, Sampler& sampler, Tensor& logits, NgramPool& pool,
                                           ResponseCallback& callback) {
  const uint64_t W = window;
  const uint64_t N = ngram;
  const uint64_t rows = N - 1;
  const auto fail = [&](const char* message) {
    abort(message, callback);
    return Cycle::kFailed;
  };

  buildWindowInput();
  appendCandidates(pool);
  const size_t positions = inputTokens.size();
  // Positions start as rejected; each accepted draw marks the position it was read from.
  m_keepMask.assign(positions, false);
  checkContext(positions);
  if (engine.process(inputTokens, inputParents, logits, true) != positions) return fail("engine gen processing failed");

  uint64_t s = 0;
  uint64_t k = 0;
  size_t p = 0;
  while (true) {
    // Here s is the number of candidate tokens accepted so far, and k keeps its value at the
    // latest draw for the refill after the loop.
    k = s;
    m_keepMask[p] = true;
    const int32_t t = draw(logits, p);
    if (t < 0) return fail(kNoToken);
    m_counters.lastToken = t;
    sampler.updateTokenHistory(t, 0);
    m_generated.push_back(t);
    ++m_counters.nGenerated;
    ++m_counters.decodeSteps;
    // Raised once per position marked in the mask, so the count and the mask agree when the cache
    // is updated.
    ++m_counters.nPast;
    if (m_ctx->isEos(t)) break;
    if (!callback.deliver(&t, 1, Sentence::CONTINUE, *m_tokenizer)) {
      // Declined: the cycle's accepted positions stay, and the answer ends.
      if (!engine.updateKV(m_counters.nPast, m_keepMask)) return fail("KV update failed");
      return Cycle::kEnd;
    }
    for (LookaheadCandidate& candidate : candidates) {
      // The test for the last step comes first because a candidate has ngram tokens, and s + 1
      // would then read past its end.
      if (s == N - 1 || (candidate.alive && candidate.tokens[s + 1] != t)) candidate.alive = false;
    }
    rowSnapshot = lookaheadWindow[0];
    // New window tokens are drawn once per batch, at the first step; later accepted tokens only
    // shift what is there.
    if (s == 0) {
      if (!advance(logits, pool)) return fail(kNoToken);
    } else {
      shiftWindow(s);
    }
    ++s;
    if (s >= N) break;
    const LookaheadCandidate* next = nullptr;
    for (const LookaheadCandidate& candidate : candidates) {
      if (candidate.alive) {
        next = &candidate;
        break;
      }
    }
    if (next == nullptr) break;
    ++acceptCount;
    // The position of the candidate's token s, which equals the token just drawn, so its logits
    // give the next one. With window 8 and ngram 3, the second candidate has branch number 10, and
    // its step 1 sits at 9 * 2 + 1 - 1 = 18.
    p = static_cast<size_t>((next->branchNumber - 1) * rows + static_cast<uint64_t>(next->steps[s]) - 1);
  }

  // Fills the k stale columns on the right with random tokens of this answer. Index 0 is left out,
  // so at least two tokens are needed for a valid modulo.
  if (updateModeCode == 1 && k >= 1 && m_generated.size() >= 2) {
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t c = W - k; c < W; ++c) {
        lookaheadWindow[r][c] = m_generated[1 + static_cast<size_t>(std::rand()) % (m_generated.size() - 1)];
      }
    }
  }
  // One update commits the whole cycle: marked positions stay and the rest of the batch is
  // dropped. The end token leaves the loop early and also passes through here before the end is
  // reported.
  if (!engine.updateKV(m_counters.nPast, m_keepMask)) return fail("KV update failed");
  if (m_ctx->isEos(m_counters.lastToken)) {
    callback.sendCode(Sentence::END, *m_tokenizer);
    return Cycle::kEnd;
  }
  return Cycle::kGoOn;
}

}  // namespace dunmar
