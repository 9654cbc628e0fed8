/*
 * Generates text with two engines: a draft engine proposes a few tokens one by one, and a target
 * engine checks them in a single pass. process runs the prompt through both, samples the first
 * token from the target and hands over to processFollowOnGeneration, which loops over drafting,
 * checking and trimming the caches. rejectionSampling decides how many drafted tokens stand and
 * adds one token from the target's side, so the output follows the target's sampler.
 * m_counters.nPast is the committed length that both caches return to when an iteration or a query
 * ends; the newest token is not part of it yet, because it is the next input.
 */
#include "dunmar/dialogs/spec-dec/SpecDecDialog.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialogs/LogitsRow.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Elapsed.hpp"
#include "support/Exception.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

constexpr const char* kNoToken = "Sampling failed: the sampler returned no token.";

// A draw u in [0, 1) from two generator outputs: 27 and 26 bits.
double uniformOf(std::mt19937& rng) {
  // Two separate statements fix the order in which the generator is read, so the same seed gives
  // the same draw.
  const uint64_t a = rng() >> 5;
  const uint64_t b = rng() >> 6;
  // a * 2^26 + b is a 53-bit integer, scaled by 2^-53. With a = 1 and b = 0 the draw is 2^-27; the
  // largest value is 1 - 2^-53, so 1 is not reached.
  return static_cast<double>(a * 67108864u + b) * (1.0 / 9007199254740992.0);
}

// "draft-len": a JSON number from 1 to the context size.
uint64_t readDraftLen(const nlohmann::json& config, uint64_t nCtx) {
  // Without the key, three tokens are drafted per iteration.
  if (!config.is_object() || !config.contains("draft-len")) return 3;
  const nlohmann::json& value = config.at("draft-len");
  if (!value.is_number()) return value.get<uint64_t>();  // the library's type error
  const double asDouble = value.get<double>();
  // The range is tested on the double, so -1 is refused instead of wrapping to a huge unsigned
  // length; the negated comparison refuses NaN too.
  if (!(asDouble >= 1.0) || asDouble > static_cast<double>(nCtx)) {
    throw std::runtime_error(fmt::format("\"draft-len\" must lie between 1 and the context size {}, not {}",
                                         nCtx, value.dump()));
  }
  // A fraction is cut off: 2.7 drafts two tokens.
  return value.is_number_float() ? static_cast<uint64_t>(asDouble) : value.get<uint64_t>();
}

// An exception_ptr does not reveal its type, so the exception is thrown again and sorted by the
// catch clauses.
bool isContextLimit(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const tevra::ContextLimitException&) {
    return true;
  } catch (...) {
    return false;
  }
}

template <class Map>
typename Map::mapped_type roleOf(const Map& map, const char* role) {
  const auto it = map.find(role);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace

SpecDecDialog::SpecDecDialog(const std::shared_ptr<Env>& env, const std::string& name,
                             const nlohmann::json& config)
    : Dialog(env, name, config) {
  // The length must be known before completeInit, which sizes acceptedCounts by it.
  draftLen = readDraftLen(config, m_ctx->nCtx());
  if (config.is_object() && config.contains("parallel")) parallel = config.at("parallel").get<bool>();
  completeInit();
}

SpecDecDialog::~SpecDecDialog() = default;

// Takes effect once. A missing role leaves m_rolesPresent false, so a later call checks again.
void SpecDecDialog::completeInit() {
  if (m_rolesPresent) return;
  Dialog::completeInit();
  // The target goes by the role name "primary" and the draft by "secondary", here and in the
  // engine lookups below.
  const std::shared_ptr<Sampler> target = roleOf(m_samplers, "primary");
  if (!target) return error("\"target\" sampler not present in config!");
  if (m_engines.count("primary") == 0) return error("\"target\" engine not present in config!");
  if (m_engines.count("secondary") == 0) return error("\"draft\" engine not present in config!");
  const std::shared_ptr<Sampler> draft = roleOf(m_samplers, "secondary");
  targetSampler = target.get();
  // Without a sampler of its own the draft shares the target's, including its random generator and
  // its penalty.
  draftSampler = draft ? draft.get() : target.get();
  // Slot e - 1 counts the iterations that emitted e tokens. An iteration emits from 1 to draftLen
  // + 1 of them, hence the extra slot.
  acceptedCounts.assign(draftLen + 1, 0);
  m_rolesPresent = true;
}

void SpecDecDialog::reset() {
  Dialog::reset();
  std::fill(acceptedCounts.begin(), acceptedCounts.end(), 0);
}

// This form does no work and reports failure; generation goes through the overload with a
// TextCallback.
bool SpecDecDialog::process(std::vector<int32_t>&, ResponseCallback&) { return false; }

// Does not return. A nonzero `start` means that generation was under way, so its time is recorded
// before the throw; the prompt check passes 0.
void SpecDecDialog::contextLimit(uint64_t past, uint64_t size, uint64_t start) {
  tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", past, size, m_ctx->nCtx());
  if (start != 0) {
    m_kpis.generate.add(Dialog::steadyClockUs() - start);
    tevra::logf(loggerAt(kVerbose), kVerbose, "{}", kpisToString(m_kpis, " ", 1));
  }
  throw tevra::ContextLimitException("Context Size was exceeded.");
}

// Takes both caches back to the committed past. Each engine has its own try block, so a failure in
// one does not keep the other from being rolled back, and no exception replaces the one being
// reported.
void SpecDecDialog::rollBack() noexcept {
  for (const char* role : {"primary", "secondary"}) {
    try {
      m_engines.at(role)->updateKV(m_counters.nPast);
    } catch (...) {
    }
  }
}

// Handles one query. False means a failure; an end-of-sequence token or a callback that wants no
// more text counts as success.
bool SpecDecDialog::process(std::vector<int32_t>& tokens, TextCallback callback) {
  tevra::profiling::TraceScope scope(this, "process");
  if (failed()) return false;
  const auto t0 = std::chrono::steady_clock::now();
  Tensor targetLogits;
  Tensor draftLogits;
  std::vector<int32_t> holder(1, -1);
  m_busy.store(false, std::memory_order_release);
  // A cancel request left from before this point is dropped; one that arrives later is seen by the
  // generation loop.
  m_cancel.store(false, std::memory_order_release);
  clearError();
  Engine& target = *m_engines.at("primary");
  Engine& draft = *m_engines.at("secondary");

  // Checked before either engine runs, so a prompt that cannot fit leaves both caches untouched.
  if (m_counters.nPast + tokens.size() > m_ctx->nCtx()) contextLimit(m_counters.nPast, tokens.size(), 0);

  // Each engine's outcome and exception. A full context in either engine is the query's
  // status, whichever thread met it; the engine that went on is first taken back to the
  // committed past, so that the next query starts where this one did.
  bool draftOk = false;
  bool targetOk = false;
  std::exception_ptr draftError;
  std::exception_ptr targetError;
  // Catches everything because an exception that leaves a std::thread function ends the program;
  // the caller looks at the stored pointer afterwards.
  const auto run = [&tokens](Engine& engine, Tensor& logits, bool& ok, std::exception_ptr& error) {
    try {
      ok = engine.process(tokens, logits, false) != 0;
    } catch (...) {
      ok = false;
      error = std::current_exception();
    }
  };
  if (parallel) {
    // Each thread touches only its engine, its tensor, its flag and its exception.
    std::thread draftThread(run, std::ref(draft), std::ref(draftLogits), std::ref(draftOk), std::ref(draftError));
    std::thread targetThread(run, std::ref(target), std::ref(targetLogits), std::ref(targetOk),
                             std::ref(targetError));
    // Both threads must have ended before the flags and exceptions are read, and before the locals
    // they refer to go away.
    draftThread.join();
    targetThread.join();
  } else {
    run(draft, draftLogits, draftOk, draftError);
    // In sequence, the target is spared the prompt when the draft has already failed.
    if (draftOk) run(target, targetLogits, targetOk, targetError);
  }
  if (isContextLimit(draftError) || isContextLimit(targetError)) {
    // nPast has not been raised yet, so this returns both engines to where the query began.
    rollBack();
    std::rethrow_exception(isContextLimit(draftError) ? draftError : targetError);
  }
  // On the caller's thread another exception leaves the call as it is; in a prompt thread it
  // counts as that engine's failure.
  if (!parallel && (draftError || targetError)) std::rethrow_exception(draftError ? draftError : targetError);
  if (!draftOk) return abort("draft engine prompt processing failed", callback);
  if (!targetOk) return abort("target engine prompt processing failed", callback);

  // Positions count from the old past, so this must run before nPast is raised: with nPast 10 and
  // three tokens they are 10, 11 and 12.
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto position = static_cast<int32_t>(m_counters.nPast + i);
    target.updateTokenCheckpoint(tokens[i], position);
    draft.updateTokenCheckpoint(tokens[i], position);
  }
  const uint32_t before = m_counters.nPast;
  m_counters.nPast += static_cast<uint32_t>(tokens.size());
  m_counters.nPrompt += static_cast<uint32_t>(tokens.size());
  try {
    if (!target.updateKV(m_counters.nPast)) return abort("target KV update failed", callback);
    if (!draft.updateKV(m_counters.nPast)) return abort("draft KV update failed", callback);
  } catch (const tevra::ContextLimitException&) {
    // The prompt did not fit one of the caches: neither keeps it.
    m_counters.nPast = before;
    m_counters.nPrompt -= static_cast<uint32_t>(tokens.size());
    rollBack();
    throw;
  }

  // The single-token form opens its own "process" scope on the sampler.
  const int32_t first = targetSampler->process(targetLogits, 0);
  if (first < 0) return abort(kNoToken, callback);
  // This token is in neither cache, and nPast does not count it. It becomes the first input of
  // both engines in processFollowOnGeneration.
  m_counters.lastToken = first;
  ++m_counters.nGenerated;
  targetSampler->updateTokenHistory(first, 0);

  m_kpis.prompt.add(microsecondsSince(t0));
  tevra::logf(loggerAt(kVerbose), kVerbose, "{}", kpisToString(m_kpis, " ", 1));

  holder[0] = m_counters.lastToken;
  // The end token itself is not decoded: the callback gets empty text with END.
  if (m_ctx->isEos(m_counters.lastToken)) {
    callback("", Sentence::END);
    return true;
  }
  if (!callback(m_tokenizer->decode(holder), Sentence::CONTINUE)) return true;

  m_busy.store(true, std::memory_order_release);
  const auto t1 = std::chrono::steady_clock::now();
  const bool result = processFollowOnGeneration(tokens, targetLogits, draftLogits, callback);
  m_busy.store(false, std::memory_order_release);
  m_kpis.generate.add(microsecondsSince(t1));

  const int64_t iterations = std::accumulate(acceptedCounts.begin(), acceptedCounts.end(), int64_t{0});
  // This is the mean number of tokens per iteration, not a share of accepted drafts: nGenerated 11
  // over 4 iterations gives 10 / 4 = 2.5. One is taken off because the first token came from the
  // prompt pass.
  m_kpis.acceptanceRate =
      iterations == 0 ? 0.0f : static_cast<float>(m_counters.nGenerated - 1) / static_cast<float>(iterations);
  if (const auto verbose = loggerAt(kVerbose)) {
    tevra::logf(verbose, kVerbose, "{}", kpisToString(m_kpis, " ", 1));
    tevra::logf(verbose, kVerbose, "spec-dec: accepted counts: {}",
                fmt::format("[{}]", fmt::join(acceptedCounts, ", ")));
  }
  return result;
}

// Repeats draft, check and trim until the callback stops, an end token is emitted or a cancel is
// seen. Entered with the last token pending and both caches at nPast. On a normal end both caches
// are at nPast again, with the newest token still pending.
bool SpecDecDialog::processFollowOnGeneration(std::vector<int32_t>&, Tensor& targetLogits, Tensor& draftLogits,
                                              TextCallback callback) {
  tevra::profiling::TraceScope scope(this, "processFollowOnGeneration");
  Engine& target = *m_engines.at("primary");
  Engine& draft = *m_engines.at("secondary");
  const uint64_t nCtx = m_ctx->nCtx();
  const uint64_t vocab = m_ctx->nVocab();
  const uint64_t start = Dialog::steadyClockUs();

  // The target's input is the pending token followed by the drafted ones, so it holds at most
  // draftLen + 1 tokens.
  std::vector<int32_t> targetInput(1, m_counters.lastToken);
  targetInput.reserve(draftLen + 1);
  std::vector<int32_t> draftInput(1, m_counters.lastToken);
  draftInput.reserve(2);
  // The number of tokens in the draft's cache. It runs ahead of nPast while drafting and can be
  // one behind after a fully accepted draft.
  uint64_t draftPosition = m_counters.nPast;
  std::vector<float> draftProbs;
  draftProbs.reserve(vocab * draftLen);
  std::vector<int32_t> parents;
  parents.reserve(draftLen + 1);
  std::vector<bool> keep;
  keep.reserve(draftLen + 1);
  bool keepGoing = true;
  std::vector<int32_t> holder(1, -1);

  // Passes one token on and records in keepGoing whether the loop may continue. lastToken is set
  // first, so it also holds a token that ends the answer.
  const std::function<bool(int32_t)> emitToken = [&](int32_t token) {
    m_counters.lastToken = token;
    holder[0] = token;
    if (m_ctx->isEos(token)) {
      keepGoing = false;
      callback("", Sentence::END);
      return false;
    }
    keepGoing = callback(m_tokenizer->decode(holder), Sentence::CONTINUE);
    return keepGoing;
  };

  // A full context met mid-iteration (by the checks here or inside either engine) leaves both
  // engines at the committed past, as an answer that ends does, before it is reported.
  try {
    while (!m_cancel.load(std::memory_order_acquire) && keepGoing) {
      // The rows must start at the front in each iteration, as rejectionSampling finds the row of
      // drafted token i at i * vocab.
      draftProbs.clear();
      for (uint64_t i = 0; i < draftLen; ++i) {
        if (draftPosition + draftInput.size() > nCtx) contextLimit(draftPosition, draftInput.size(), start);
        if (draft.process(draftInput, draftLogits, false) == 0) {
          return abort("draft engine gen processing failed", callback);
        }
        // With nPast 10 and draftLen 3, the passes feed the pending token, d1 and d2, which brings
        // this to 13. The last drafted token, d3, is not fed to the draft here.
        draftPosition += draftInput.size();
        if (!draft.updateKV(draftPosition)) return abort("draft KV update failed", callback);
        // Only the target's sampler is told of emitted tokens, so a separate draft sampler takes
        // over its penalty before it proposes.
        if (draftSampler != targetSampler) draftSampler->penalty = targetSampler->penalty;
        const int32_t token = proposeDraft(draftLogits, draftProbs);
        if (token < 0) return abort(kNoToken, callback);
        draftInput.assign(1, token);
        targetInput.push_back(token);
        // Nothing sensible follows an end token. It is already in targetInput, so the target still
        // decides whether it stands.
        if (m_ctx->isEos(token)) break;
      }

      if (m_counters.nPast + targetInput.size() > nCtx) contextLimit(m_counters.nPast, targetInput.size(), start);
      parents.resize(targetInput.size());
      // Each token's parent is the one before it, so four tokens get {-1, 0, 1, 2}: a plain chain
      // with no branches.
      for (size_t p = 0; p < parents.size(); ++p) parents[p] = static_cast<int32_t>(p) - 1;
      const size_t reported = target.process(targetInput, parents, targetLogits, true);
      // Logits are needed for each input position: one row per drafted token and one more for the
      // token after the last.
      if (reported != targetInput.size()) return abort("target engine gen processing failed", callback);

      const size_t drafted = reported - 1;
      bool sampled = true;
      const size_t emitted = rejectionSampling(targetInput.data() + 1, drafted, targetLogits, draftProbs.data(),
                                               draftProbs.size(), emitToken, sampled);
      if (!sampled) return abort(kNoToken, callback);
      m_counters.nGenerated += static_cast<uint32_t>(emitted);
      m_counters.decodeSteps += static_cast<uint32_t>(emitted);
      m_counters.nPast += static_cast<uint32_t>(emitted);
      // A failed sampling has already left, so emitted is at least 1 and the index does not wrap.
      ++acceptedCounts[emitted - 1];

      // The whole draft stood. With nPast 10 and draftLen 3, emitted is 4 and nPast becomes 14,
      // but the draft's cache holds only 13, as d3 was never fed to it. The next draft input
      // therefore carries d3 and the new token. An accepted end token stops the answer earlier and
      // does not come here.
      if (emitted == draftLen + 1) {
        draftInput.assign({targetInput.back(), m_counters.lastToken});
        draftPosition = m_counters.nPast - 1;
      } else {
        // Otherwise the draft has seen each token that counts and perhaps more. If only d1 stood,
        // emitted is 2 and nPast 12, so its cache is cut from 13 back to 12.
        draftInput.assign(1, m_counters.lastToken);
        draftPosition = m_counters.nPast;
      }
      tevra::logf(loggerAt(kVerbose), kVerbose, "spec-dec: draft_len {} n_generated {} n_accepted {} n_past {}",
                  draftLen, m_counters.nGenerated, emitted, m_counters.nPast);

      // One flag per target input position. With emitted 2 of four inputs this is {true, true,
      // false, false}: the old pending token and d1 stay, while the replacement was never an
      // input. It must be sized before targetInput is shortened.
      keep.assign(targetInput.size(), false);
      for (size_t p = 0; p < emitted && p < keep.size(); ++p) keep[p] = true;
      targetInput.assign(1, m_counters.lastToken);
      if (!target.updateKV(m_counters.nPast, keep)) return abort("target KV update failed", callback);
      if (!draft.updateKV(draftPosition)) return abort("draft KV update failed", callback);
    }
  } catch (const tevra::ContextLimitException&) {
    // A failure during this clean-up is swallowed, so that the throw below still passes on the
    // context limit.
    try {
      target.updateKV(m_counters.nPast);
      if (draftPosition + 1 == m_counters.nPast) {
        // The draft lacks the last accepted token, the first of its pending input.
        draft.updateKV(draftPosition);
        draftInput.resize(1);
        if (draft.process(draftInput) != 0) draft.updateKV(m_counters.nPast);
      } else {
        draft.updateKV(m_counters.nPast);
      }
    } catch (...) {
    }
    throw;
  }

  // After a fully accepted draft the draft's cache is one token short. Feeding only the first
  // pending token closes the gap, and the newest one stays pending for a later query.
  if (draftPosition == m_counters.nPast) return true;
  draftInput.resize(1);
  if (draft.process(draftInput) == 0) return abort("draft engine gen processing failed", callback);
  if (!draft.updateKV(m_counters.nPast)) return abort("draft KV update failed", callback);
  return true;
}

// Picks one token and appends its distribution to draftProbs as a row of vocab values, in log form
// when the sampler's gumbel flag is set. Returns a negative value if the sampler yields no token.
int32_t SpecDecDialog::proposeDraft(const Tensor& draftLogits, std::vector<float>& draftProbs) {
  const uint64_t vocab = m_ctx->nVocab();
  if (draftSampler->greedy) {
    // A greedy draft puts all its mass on its pick.
    const int32_t token = draftSampler->process(draftLogits, 0);
    // "No mass" is 0 as a probability and minus infinity as a logarithm; the pick gets 1 or its
    // logarithm, 0.
    const float none = draftSampler->gumbel ? -std::numeric_limits<float>::infinity() : 0.0f;
    const size_t begin = draftProbs.size();
    draftProbs.resize(begin + vocab, none);
    if (token >= 0 && static_cast<uint64_t>(token) < vocab) {
      draftProbs[begin + static_cast<size_t>(token)] = draftSampler->gumbel ? 0.0f : 1.0f;
    }
    return token;
  }
  if (draftSampler->gumbel) {
    // The token is drawn first from the perturbed form, then a second pass over the same logits
    // supplies the plain distribution.
    const int32_t token = draftSampler->process(draftLogits, 0);
    probabilityRow(*draftSampler, draftLogits, draftProbs);
    return token;
  }
  tevra::profiling::TraceScope sampling(draftSampler, "process");
  const std::vector<int32_t>& drawn = draftSampler->process(draftLogits, &draftProbs, 1, 0, 0, true);
  return drawn.empty() ? -1 : drawn.front();
}

void SpecDecDialog::probabilityRow(Sampler& sampler, const Tensor& row, std::vector<float>& out) {
  // The sampler perturbs its log form with noise; the test of a drafted token needs the
  // distribution itself, so the row is taken in probability form and its logarithm kept.
  tevra::profiling::TraceScope scope(&sampler, "process");
  const bool logForm = sampler.gumbel;
  const size_t begin = out.size();
  sampler.gumbel = false;
  sampler.process(row, &out, 0, 0, 0, true);
  sampler.gumbel = logForm;
  if (logForm) {
    // Only the new row is converted; the rows before `begin` are already logarithms.
    for (size_t i = begin; i < out.size(); ++i) out[i] = std::log(out[i]);
  }
}

// Returns how many tokens were emitted, counting one that the callback refused. Row i of the
// target's logits judges drafted[i], since input i is the token just before it. When sampled comes
// back false, the count covers only the accepted tokens before the failed pick.
size_t SpecDecDialog::rejectionSampling(const int32_t* drafted, size_t count, const Tensor& targetLogits,
                                        const float* draftProbs, size_t draftCount,
                                        const std::function<bool(int32_t)>& emit, bool& sampled) {
  tevra::profiling::TraceScope scope(this, "rejectionSampling");
  Sampler& sampler = *targetSampler;
  const uint64_t vocab = m_ctx->nVocab();
  Tensor& row = m_row;
  sampled = true;
  int32_t replacement = -1;
  size_t i = 0;
  for (; i < count; ++i) {
    detail::logitsRow(targetLogits, vocab, i, row);
    const int32_t d = drafted[i];
    // A greedy target keeps a drafted token only if it would have picked the same one; otherwise
    // its own pick takes the place.
    if (sampler.greedy) {
      const int32_t pick = sampler.process(row, 0);
      if (pick != d) {
        replacement = pick;
        break;
      }
    } else {
      m_targetProbs.clear();
      probabilityRow(sampler, row, m_targetProbs);
      const float* pd = draftProbs + i * vocab;
      const bool inRow = d >= 0 && static_cast<uint64_t>(d) < vocab && (i + 1) * vocab <= draftCount &&
                         m_targetProbs.size() == vocab;
      const double pt = inRow ? static_cast<double>(m_targetProbs[static_cast<size_t>(d)]) : 0.0;
      const double pq = inRow ? static_cast<double>(pd[d]) : 1.0;
      // Target probability over draft probability, or the exponential of the difference for
      // logarithms. With 0.3 against 0.6 the ratio is 0.5: a draw of 0.4 keeps the token and 0.7
      // rejects it. A ratio of 1 or more passes, as the draw stays below 1.
      const double ratio = sampler.gumbel ? std::exp(pt - pq) : pt / pq;
      const double u = uniformOf(sampler.rng);
      if (ratio < u) {
        // The replacement comes from what the target wants beyond the draft's share, which makes
        // the overall result follow the target's distribution.
        replacement = sampleFromModifiedDist(m_targetProbs.data(), m_targetProbs.size(), pd,
                                             inRow ? vocab : 0);
        break;
      }
    }
    // The answer ends at this token, so no replacement is drawn after it.
    if (!emit(d)) return i + 1;
    sampler.updateTokenHistory(d, 0);
  }
  // All drafted tokens stood, so the row after the last one yields an extra token without another
  // target pass.
  if (i == count) {
    detail::logitsRow(targetLogits, vocab, count, row);
    replacement = sampler.process(row, 0);
  }
  if (replacement < 0) {
    sampled = false;
    return i;
  }
  // The answer need not be looked at here, since the emitter keeps it in the caller's keepGoing.
  emit(replacement);
  sampler.updateTokenHistory(replacement, 0);
  return i + 1;
}

// Draws from the positive part of target minus draft. Target {0.5, 0.3, 0.2} and draft {0.2, 0.7,
// 0.1} leave {0.3, 0, 0.1}, which is {0.75, 0, 0.25} after scaling.
int32_t SpecDecDialog::sampleFromModifiedDist(const float* targetProbs, size_t targetCount,
                                              const float* draftProbs, size_t draftCount) {
  tevra::profiling::TraceScope scope(this, "sampleFromModifiedDist");
  Sampler& sampler = *targetSampler;
  const size_t n = targetCount;
  const auto draftAt = [&](size_t i) { return i < draftCount ? draftProbs[i] : 0.0f; };
  m_residual.resize(n);
  if (sampler.gumbel) {
    const float floor = std::numeric_limits<float>::min();
    for (size_t i = 0; i < n; ++i) {
      // The floor, the smallest normal float, keeps the logarithm finite where the draft has as
      // much mass as the target or more.
      m_residual[i] = std::log(std::max(std::exp(targetProbs[i]) - std::exp(draftAt(i)), floor));
    }
    if (sampler.greedy) {
      if (n == 0) return -1;
      return static_cast<int32_t>(std::max_element(m_residual.begin(), m_residual.end()) - m_residual.begin());
    }
    return static_cast<int32_t>(sampleUsingGumbelMax(m_residual.data(), n, sampler.rng));
  }
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    m_residual[i] = std::max(0.0f, targetProbs[i] - draftAt(i));
    sum += m_residual[i];
  }
  if (!(sum > 0.0f)) {
    // Equal rows leave no residual mass: the target row itself is the distribution.
    std::copy(targetProbs, targetProbs + n, m_residual.begin());
    sum = std::accumulate(m_residual.begin(), m_residual.end(), 0.0f);
  }
  for (size_t i = 0; i < n; ++i) m_residual[i] /= sum;
  if (sampler.greedy) {
    if (n == 0) return -1;
    return static_cast<int32_t>(std::max_element(m_residual.begin(), m_residual.end()) - m_residual.begin());
  }
  // The standard discrete distribution's draw over the weights, without its allocations.
  if (n < 2) return 0;
  m_cumulative.resize(n);
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) total += static_cast<double>(m_residual[i]);
  double running = 0.0;
  for (size_t i = 0; i < n; ++i) {
    running += static_cast<double>(m_residual[i]) / total;
    m_cumulative[i] = running;
  }
  // Rounding could leave the last sum slightly below 1. Setting it exactly ensures that the search
  // finds an entry for each draw below 1.
  m_cumulative[n - 1] = 1.0;
  const double g = std::generate_canonical<double, std::numeric_limits<double>::digits>(sampler.rng);
  // The first sum not below the draw wins. With sums {0.75, 0.75, 1}, a draw of 0.5 gives token 0
  // and 0.8 gives token 2; token 1, which has no weight, is passed over.
  return static_cast<int32_t>(std::lower_bound(m_cumulative.begin(), m_cumulative.end(), g) - m_cumulative.begin());
}

}  // namespace dunmar
