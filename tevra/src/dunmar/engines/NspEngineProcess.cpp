// The NPU engine's per-step operations: the process forms, KV updates, reset and the token
// checkpoints. Per token nothing here allocates or formats unless a logger takes verbose lines.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/engines/NspEngine.hpp"
#include "dunmar/engines/PrefixMatch.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"
#include "support/Elapsed.hpp"
#include "support/Exception.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

using Clock = std::chrono::steady_clock;

// The arguments a form does not take.
const std::vector<int32_t> kNoInts;
const std::vector<uint8_t> kNoBytes;
const std::vector<bool> kNoSelection;

}  // namespace

// Copies the model's failure into the engine and requires a model. A model that has not failed
// changes nothing, so an earlier engine error stays. The text is written before the flag is stored
// with release order: a thread that reads the flag as true with acquire order also sees this text.
void NspEngine::takeModelFailure() {
  if (!m_model->failed()) return;
  m_lastError = m_model->m_lastError;
  m_error.store(true, std::memory_order_release);
}

// One model run with the engine's bookkeeping around it: on-demand load, start and end lines,
// the model's failure taken over, one process KPI entry.
template <class Run>
size_t NspEngine::runStep(size_t inputSize, StepKind kind, Run&& run) {
  // A failed model setup leaves load() as an exception and so passes through to the caller of
  // process(). The clock starts after this line, which keeps the time of an on-demand load out of
  // the process KPI.
  if (!m_model && !load()) return 0;
  const auto start = Clock::now();
  const auto& log = logger();
  tevra::logf(log, kVerbose, "qnn-htp: inference start: n_tokens {}", inputSize);
  // If the run throws, the steps below are skipped: no failure is taken over and no KPI entry is
  // added.
  const size_t result = run(*m_model);
  // Image runs report failure through a zero result, which gets a fixed text here. For the other
  // kinds a zero result alone raises no error; the model's own failure flag decides.
  if (kind != StepKind::IMAGE) {
    takeModelFailure();
  } else if (result == 0) {
    m_lastError = "qnn-htp : runInference failed!";
    m_error.store(true, std::memory_order_release);
  }
  const uint64_t us = microsecondsSince(start);
  if (kind == StepKind::BATCH) {
    tevra::logf(log, kVerbose, "qnn-htp: multi-batch inference complete : {} usec", us);
  } else {
    tevra::logf(log, kVerbose, "qnn-htp: inference complete : {} usec", us);
  }
  // Runs that returned 0 are counted as well, so the number of entries is not the number of
  // successes.
  m_kpis.process.add(us);
  return result;
}

// The forms without an attention map pass an empty one to the full form, so runStep() is entered
// once per call.
size_t NspEngine::process(const std::vector<int32_t>& tokens, std::vector<float>& logits,
                          bool logits_all) {
  return process(tokens, kNoInts, logits, logits_all);
}

size_t NspEngine::process(const std::vector<int32_t>& tokens, Tensor& logits, bool logits_all) {
  return process(tokens, kNoInts, logits, logits_all);
}

size_t NspEngine::process(const std::vector<int32_t>& tokens, const std::vector<uint64_t>& lengths,
                          std::vector<Tensor>& logits, bool logits_all) {
  return process(tokens, kNoInts, lengths, logits, logits_all);
}

// The constants fill the places where the feature forms below pass features, selected, start and
// draft: nullptr, an empty list, 0 and false.
size_t NspEngine::process(const std::vector<int32_t>& tokens,
                          const std::vector<int32_t>& attention_map, std::vector<float>& logits,
                          bool logits_all) {
  return runStep(tokens.size(), StepKind::SINGLE, [&](QnnNspBaseModel& model) {
    return model.runInference(tokens, kNoBytes, nullptr, kNoInts, 0, false, attention_map, logits,
                              logits_all);
  });
}

// The size given to runStep() feeds only the start line; here it counts embedding bytes, not
// tokens.
size_t NspEngine::process(const std::vector<uint8_t>& embeddings,
                          const std::vector<int32_t>& attention_map, std::vector<float>& logits,
                          bool logits_all) {
  return runStep(embeddings.size(), StepKind::SINGLE, [&](QnnNspBaseModel& model) {
    return model.runInference(kNoInts, embeddings, nullptr, kNoInts, 0, false, attention_map,
                              logits, logits_all);
  });
}

// The Tensor overload of the model takes one more byte vector, for per-layer embeddings, which is
// empty for token input.
size_t NspEngine::process(const std::vector<int32_t>& tokens,
                          const std::vector<int32_t>& attention_map, Tensor& logits,
                          bool logits_all) {
  return runStep(tokens.size(), StepKind::SINGLE, [&](QnnNspBaseModel& model) {
    return model.runInference(tokens, kNoBytes, kNoBytes, nullptr, kNoInts, 0, false,
                              attention_map, logits, logits_all);
  });
}

// Runs several queries at once, with their tokens in one list and lengths beside it. The copy goes
// into a member, so its capacity is reused from batch to batch.
size_t NspEngine::process(const std::vector<int32_t>& tokens,
                          const std::vector<int32_t>& attention_map,
                          const std::vector<uint64_t>& lengths, std::vector<Tensor>& logits,
                          bool logits_all) {
  return runStep(tokens.size(), StepKind::BATCH, [&](QnnNspBaseModel& model) {
    // The model rewrites the queries' tokens in place; the caller's stay as they are.
    m_batchTokens.assign(tokens.begin(), tokens.end());
    // This runs before runStep() calls takeModelFailure(). If the model's flag is set, that call
    // copies the text and raises the engine's flag; if not, the line below copies the text alone.
    const size_t rows = model.runInference(m_batchTokens, kNoBytes, attention_map, lengths, logits, logits_all);
    // A refused batch raises no flag, so the engine stays usable; its reason still reaches the caller.
    if (rows == 0 && !model.failed()) m_lastError = model.m_lastError;
    return rows;
  });
}

size_t NspEngine::process(const std::vector<uint8_t>& embeddings,
                          const std::vector<int32_t>& attention_map, Tensor& logits,
                          bool logits_all) {
  return process(embeddings, kNoBytes, attention_map, logits, logits_all);
}

size_t NspEngine::process(const std::vector<uint8_t>& embeddings,
                          const std::vector<uint8_t>& perLayerEmbeddings,
                          const std::vector<int32_t>& attention_map, Tensor& logits,
                          bool logits_all) {
  return runStep(embeddings.size(), StepKind::SINGLE, [&](QnnNspBaseModel& model) {
    return model.runInference(kNoInts, embeddings, perLayerEmbeddings, nullptr, kNoInts, 0, false,
                              attention_map, logits, logits_all);
  });
}

// Accepts a raw buffer for callers without a vector. The bytes are copied because the model takes
// a vector, so the caller's buffer is not needed after the return.
size_t NspEngine::process(const void* embeddings, size_t bytes,
                          const std::vector<int32_t>& attention_map, Tensor& output,
                          bool logits_all) {
  // Tested before any pointer arithmetic, so an impossible size throws even when the pointer is
  // null.
  if (bytes > m_embeddingBytes.max_size()) {
    throw std::length_error("cannot create std::vector larger than max_size()");
  }
  if (!embeddings && bytes != 0) {
    tevra::logf(logger(), kError, "qnn-htp: no embedding data for {} bytes", bytes);
    return 0;
  }
  // Kept between calls: the copy reuses its capacity instead of allocating per step.
  const auto* first = static_cast<const uint8_t*>(embeddings);
  // A null pointer gets here only with 0 bytes; the range is then empty and the model runs with
  // empty embeddings.
  m_embeddingBytes.assign(first, first + bytes);
  return runStep(bytes, StepKind::SINGLE, [&](QnnNspBaseModel& model) {
    return model.runInference(kNoInts, m_embeddingBytes, kNoBytes, nullptr, kNoInts, 0, false,
                              attention_map, output, logits_all);
  });
}

// The model's bool becomes 1 or 0, because runStep() treats 0 as the failure of an image run. The
// logged size is the number of named inputs.
size_t NspEngine::process(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs,
                          std::vector<uint8_t>& output) {
  return runStep(inputs.size(), StepKind::IMAGE, [&](QnnNspBaseModel& model) -> size_t {
    return model.runImageInference(inputs, output) ? 1 : 0;
  });
}

// The form that passes features, a selection, a start position and the draft flag through to the
// model; the simpler forms above fix these values.
size_t NspEngine::process(const std::vector<uint8_t>& embeddings, const void* features,
                          const std::vector<int32_t>& selected, int32_t start, bool draft,
                          const std::vector<int32_t>& attention_map, std::vector<float>& output,
                          bool logits_all) {
  return runStep(embeddings.size(), StepKind::SINGLE, [&](QnnNspBaseModel& model) {
    return model.runInference(kNoInts, embeddings, features, selected, start, draft, attention_map,
                              output, logits_all);
  });
}

size_t NspEngine::process(const std::vector<uint8_t>& embeddings, const void* features,
                          const std::vector<int32_t>& selected, int32_t start, bool draft,
                          const std::vector<int32_t>& attention_map, Tensor& output,
                          bool logits_all) {
  return runStep(embeddings.size(), StepKind::SINGLE, [&](QnnNspBaseModel& model) {
    return model.runInference(kNoInts, embeddings, kNoBytes, features, selected, start, draft,
                              attention_map, output, logits_all);
  });
}

// Keeps its own copy of the bookkeeping because runStep() would load a missing model, while this
// call refuses without one. That refusal is logged and returns 0 but leaves the engine's error
// flag alone.
size_t NspEngine::processPresetInput(const nlohmann::json& options) {
  const auto& log = logger();
  if (!m_model) {
    tevra::logf(log, kError, "qnn-htp: failed to execute preset input.");
    return 0;
  }
  const auto start = Clock::now();
  const size_t result = m_model->runPrefillInputInference(options);
  // Zero is the failure signal here; the fixed text replaces whatever error text the engine held.
  if (result == 0) {
    m_lastError = "qnn-htp : runInference failed!";
    m_error.store(true, std::memory_order_release);
  }
  const uint64_t us = microsecondsSince(start);
  tevra::logf(log, kVerbose, "qnn-htp: inference complete : {} usec", us);
  m_kpis.process.add(us);
  return result;
}

// The empty selection means that the caller names no particular positions.
bool NspEngine::updateKV(size_t n_past) { return updateKV(n_past, kNoSelection); }

// Has three outcomes: true when the model took the new length, false when loading or the model
// refused, and an exception when n_past lies beyond the context.
bool NspEngine::updateKV(size_t n_past, const std::vector<bool>& selected) {
  if (!m_model && !load()) return false;
  const auto start = Clock::now();
  const auto& log = logger();
  // A full context is still allowed: with nCtx() at 4096, 4096 passes and 4097 throws.
  if (n_past > m_ctx.nCtx()) {
    tevra::logf(log, kError, "qnn-htp: context size exceeded : n_past {}", n_past);
    m_lastError = "context size exceeded";
    // Text and flag are set before the throw, so a caller that catches the exception still finds
    // the engine marked as failed.
    m_error.store(true, std::memory_order_release);
    throw tevra::ContextLimitException("Context Size was exceeded.");
  }
  // A refusal by the model is logged and returned, but sets no engine error here and adds no KPI
  // entry.
  if (!m_model->setKVCacheNPast(n_past, selected)) {
    tevra::logf(log, kError, "qnn-htp: Error updating KV$");
    return false;
  }
  const uint64_t us = microsecondsSince(start);
  tevra::logf(log, kVerbose, "qnn-htp: Dispatched KV$ Update (n_past={}) in {} usec", n_past, us);
  m_kpis.updateKv.add(us);
  return true;
}

// Loads a model if there is none, so a reset can take as long as a load and can throw like one.
// Failures are cleared first, then the KV cache goes back to length 0, the checkpoints are dropped
// and the model resets its own state.
void NspEngine::reset() {
  if (!m_model && !load()) return;
  // A failure short of fatal (a refused KV-cache load, a failed step) belonged to the
  // conversation the reset ends: it must not refuse every later one.
  clearFailure();
  // The model keeps a flag of its own. Were it left set, takeModelFailure() would raise the
  // engine's error again after the next step.
  m_model->clearFailures();
  (void)updateKV(0);
  // The checkpoints describe cached positions; kept past the rewind to 0, they would let a later
  // prefix match find tokens that are no longer cached.
  m_tokenCheckpoints.clear();
  m_model->reset();
}

bool NspEngine::updateTokenCheckpoint(int32_t token, int32_t position) {
  if (!m_model) {
    tevra::logf(logger(), kError, "qnn-htp: updateTokenCheckpoint failed model not initialized");
    return false;
  }
  m_tokenCheckpoints.emplace_back(token, position);
  return false;
}

// Drops the newest checkpoints from the end of the list and leaves the KV cache as it is.
bool NspEngine::removeTokenCheckpoint(uint64_t count) {
  const auto& log = logger();
  if (!m_model) {
    tevra::logf(log, kError, "qnn-htp: removeTokenCheckpoint failed model not initialized");
    return false;
  }
  const size_t have = m_tokenCheckpoints.size();
  if (count > have) {
    // More than were recorded: what exists goes, and the caller learns its count was wrong.
    m_tokenCheckpoints.clear();
    tevra::logf(log, kError, "qnn-htp: removeTokenCheckpoint: {} requested, only {} recorded",
                count, have);
    return false;
  }
  // The check above keeps this subtraction from wrapping. With 10 recorded, a count of 3 leaves 7
  // and a count of 10 leaves none, while 12 takes the branch above.
  m_tokenCheckpoints.resize(have - static_cast<size_t>(count));
  return true;
}

// Finds how much of the new prompt the checkpoints already cover and rewinds the cache to that
// point. Returns the number of matched checkpoints and the next value from the match, with the new
// cache length in n_past. Without a model it returns zeros and leaves n_past untouched.
std::pair<uint32_t, int32_t> NspEngine::rewindKVCacheToPrefixMatch(
    const std::vector<int32_t>& tokens, uint32_t& n_past) {
  tevra::profiling::TraceScope scope(this, "rewindKVCacheToPrefixMatch");
  if (!m_model) {
    tevra::logf(logger(), kError, "qnn-htp: revertKVCacheToToken failed model not initialized");
    return {0, 0};
  }
  const detail::PrefixMatch match = detail::matchCachedPrefix(tokens, m_tokenCheckpoints, m_ctx);
  const size_t matched = match.matched;
  const uint32_t length = match.length;
  const int32_t next = match.next;
  (void)updateKV(length);
  m_model->setHigherVariant();
  n_past = length;
  // Cuts the list to the matched entries, so that the next match compares against what the rewound
  // cache holds. If updateKV() throws, this line is not reached and both n_past and the
  // checkpoints keep their old values.
  m_tokenCheckpoints.resize(matched);
  return {static_cast<uint32_t>(matched), next};
}

}  // namespace dunmar
