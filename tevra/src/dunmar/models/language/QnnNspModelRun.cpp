// The NPU language model's single-request inference run: the KV manager plans the steps;
// each step waits for its turn (when two models alternate), writes the inputs, lets the
// adaptors prepare, runs every split between `block` and `unblock` (so that the worker pool
// applies one split's cache update while the next split executes), and reads the outputs.
#include <atomic>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "dunmar/nsp/AttentionMask.hpp"
#include "dunmar/nsp/TurnGuard.hpp"
#include "support/Trace.hpp"

namespace dunmar {

// Carries one request through a planned series of steps: the runInference overloads pack their
// arguments into this struct, runCommon sizes the output and loops over the KV manager's steps,
// and runStep prepares inputs, executes the splits and reads rows. Rows are read either at each
// step or once after the loop by readLastRow, depending on the output shape. The count of
// processed rows ties the steps together, as it is both the input position and the output offset.
// Failures end the run with 0 or with an exception, depending on the stage.
struct QnnNspModel::RunRequest {
  // The vectors are references to the caller's arguments, so a request must not outlive the call
  // that built it.
  const std::vector<int32_t>& tokens;
  const uint8_t* embeddings;
  size_t embeddingBytes;
  const std::vector<uint8_t>& perLayerEmbeddings;
  const void* features;
  const std::vector<int32_t>& selection;
  uint64_t inputRowOffset;
  bool holdSavedFeature;
  const std::vector<int32_t>& attentionMap;
  // Exactly one of floats and tensor is set by each overload, and the code relies on this: where
  // floats is null, tensor is dereferenced without a check.
  std::vector<float>* floats;  // slot 23
  Tensor* tensor;              // slots 27 and 28
  bool logitsAll;
};

// Takes the past length and cache fill as they are now, so it has to be called before the steps
// advance them. Without a default group the fill counts as 0.
AttentionMaskSpec QnnNspModel::maskSpecFor(const std::vector<int32_t>& attentionMap, uint64_t n) const {
  const CacheGroup* primary = m_kvManager->getDefaultGroup();
  return AttentionMaskSpec(attentionMap, static_cast<uint64_t>(m_kvManager->getNPast()),
                           primary ? static_cast<uint64_t>(primary->n_kv) : 0, n, kvPrefixOffset, kvPrefixSkip,
                           contextSize());
}

// A pause is honoured only after more than one row has been processed; until then the flag stays
// set for a later check. Honouring it clears the flag, so one request stops one run.
bool QnnNspModel::pauseRequested(uint64_t processed) {
  if (processed <= 1 || !m_pauseFlag.load()) return false;
  m_pauseFlag.store(false);
  return true;
}

// The text is stored before the flag with release order, so a thread that sees the flag through an
// acquire load also sees the message.
void QnnNspModel::takeKvFailure() {
  m_lastError = m_kvManager->m_lastError;
  m_error.store(true, std::memory_order_release);
}

QnnNspModel::SplitsRun QnnNspModel::runSplits(const InferenceStep& step, bool rowsWanted, bool isLast, bool execute) {
  for (QnnNspGraph& graph : graphs) {
    // Splits of the first type run on the last step only, even when every row is wanted. The LM
    // head joins them only if a single row is needed, which saves computing logits that nobody
    // reads.
    const bool onlyLast = graph.type == KV_SHARE_NO_KV_OUTPUT || (graph.type == LMHEAD && !rowsWanted);
    if (onlyLast && !isLast) continue;
    const Scope scope{true, static_cast<int32_t>(graph.index)};
    // block and unblock take the same scope and run even when execute is false, so the cache
    // hand-off between splits continues when an adaptor asks to skip execution.
    if (!m_kvManager->block(scope)) return {SplitsEnd::BLOCK_FAILED, graph.index};
    if (execute &&
        !graph.execute(step.variant, step.ctx_size, static_cast<int32_t>(iteration), m_params.enableGraphSwitching,
                       m_params.graphSwitchingLoraPolicy, m_params.weightSharedLora))
      return {SplitsEnd::EXECUTE_FAILED, graph.index};
    if (!m_kvManager->unblock(scope)) return {SplitsEnd::UNBLOCK_FAILED, graph.index};
  }
  return {SplitsEnd::DONE, 0};
}

// What a single-request run decides once, before its steps: the output shape, and the
// logger with its verbose switch (read once, not per step).
struct QnnNspModel::RunShape {
  uint64_t n;          // input rows
  bool encoderOutput;  // an encoder's embeddings into the float output
  bool rowsWanted;     // every row read at its step, else the last row after the loop
  bool copy;           // tensor output copied out of the model's buffers
  bool verbose;
  // Refers to a local variable of runCommon, which lives longer than the steps that use it.
  const std::shared_ptr<tevra::log::Logger>& logger;
};

// Returns the number of output rows, not values: n when every row is wanted, else 1. A paused run
// returns the input rows processed so far, and 0 means no input or a failure. Exceptions from
// runStep pass through.
size_t QnnNspModel::runCommon(const RunRequest& r) {
  tevra::profiling::TraceScope trace(this, "runInference");
  const auto start = std::chrono::steady_clock::now();
  const auto logger = env ? env->getLogger() : nullptr;
  const bool verbose = logger && logger->admits(kVerbose);
  if (r.floats && verbose)
    tevra::logf(logger, kVerbose, "runInference logits_all={} tokens={} featureVector {}", r.logitsAll,
                r.tokens, reinterpret_cast<uintptr_t>(r.features));
  if (r.tokens.empty() && r.embeddingBytes == 0) return 0;
  if (!m_kvManager) {
    failSetup("runInference: the KV manager is not set up");
    return 0;
  }

  const uint64_t rowBytes = m_embeddingRowBytes;
  // Only whole rows count: 10000 bytes with 4096-byte rows give 2 rows, and 1808 bytes are left
  // unused. With 3 tokens as well, n is 5.
  const uint64_t embeddingRows = rowBytes == 0 ? 0 : r.embeddingBytes / rowBytes;
  // Embedding rows have no token ids, so a history would have gaps from here on; tracking stops
  // and this run does not restart it.
  if (rowBytes != 0 && r.embeddingBytes >= rowBytes) m_trackTokenHistory = false;
  const uint64_t n = r.tokens.size() + embeddingRows;
  // Embedding bytes short of one row carry no input: nothing to run, as for an empty request.
  if (n == 0) return 0;
  const AttentionMaskSpec maskSpec = maskSpecFor(r.attentionMap, n);
  if (!m_kvManager->prepareInferenceStrategy(static_cast<int32_t>(n), r.logitsAll)) {
    State::error(m_kvManager->m_lastError);
    return 0;
  }

  const bool encoderOutput = m_params.isEncoder && r.floats;
  // A pooled encoder yields one row for the whole input, so it is read after the loop like a
  // last-row request.
  const bool rowsWanted = encoderOutput ? !pooledOutput() : r.logitsAll;
  const uint64_t width = encoderOutput ? m_params.embeddingSize : vocab;
  const uint64_t rows = rowsWanted ? n : 1;
  if (r.floats) {
    // Sized before the loop because each step writes at its own offset. A vocabulary of 32000
    // needs 320000 floats for 10 rows, or 32000 for the last row alone.
    r.floats->resize(width * rows);
    tevra::logf(logger, kVerbose, "runInference output ={}", r.floats->size());
  } else {
    r.tensor->count = 0;
  }
  // Tensor rows are copied only when no features are given and the plan has several steps, since a
  // later step may overwrite the buffer that holds earlier rows.
  const RunShape shape{n,       encoderOutput, rowsWanted, r.features == nullptr && m_kvManager->getPlan().size() > 1,
                       verbose, logger};

  uint64_t processed = 0;
  InferenceStep step;
  InferenceStep last;
  bool any = false;
  while (m_kvManager->nextInferenceStep(step)) {
    // Checked between steps, so a running step is not interrupted. The early return bypasses the
    // last-row read and the history update below.
    if (pauseRequested(processed)) return processed;
    if (!runStep(r, shape, maskSpec, step, processed, last)) return 0;
    any = true;
  }
  // A plan that produced no step leaves last unset, so the row must not be read.
  if (!any || !readLastRow(r, shape, last)) return 0;
  if (m_trackTokenHistory) {
    // Reserved to the context at the first run: the history then grows without allocating
    // until the conversation outgrows the context.
    if (m_tokenHistory.capacity() < contextSize()) m_tokenHistory.reserve(contextSize());
    m_tokenHistory.insert(m_tokenHistory.end(), r.tokens.begin(), r.tokens.end());
  }
  tevra::logf(logger, kVerbose, "qnn-htp: run-inference complete : {} usec ",
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  return rows;
}

// Runs one step in a fixed order: wait for the turn, write inputs, prepare adaptors, run splits,
// complete the step and read rows. The counters move only after all of this has succeeded.
bool QnnNspModel::runStep(const RunRequest& r, const RunShape& shape, const AttentionMaskSpec& maskSpec,
                          const InferenceStep& step, uint64_t& processed, InferenceStep& last) {
  const auto& logger = shape.logger;
  if (shape.verbose) {
    if (r.floats)
      tevra::logf(logger, kVerbose, "Inference step {}: {}", iteration, step.format());
    else
      tevra::logf(logger, kVerbose, "Inference step {} : {}", iteration, step.format());
  }
  // The turn number depends on the request: 1 without features, 0 with them. The turn is handed
  // over only after the outputs have been read.
  TurnGuard turn(syncFlag, r.features == nullptr ? 1 : 0);
  turn.wait();
  if (!setupInput(step, processed, r.tokens, r.embeddings, r.embeddingBytes, r.perLayerEmbeddings, r.features,
                  r.selection, r.inputRowOffset, r.holdSavedFeature, maskSpec, false))
    throw std::runtime_error("Error setting up input tensors");

  const bool isLast = m_kvManager->isLastStep();
  // Here processed is still the number of rows before this step, which is the position of its
  // first row in the request.
  const InferenceInfo info{step.variant,   step.ctx_size,
                           step.n_past,    static_cast<int32_t>(processed),
                           step.n_process, static_cast<int32_t>(shape.n),
                           isLast};
  bool skip = false;
  if (!prepareAdaptorInputs(info, skip)) {
    tevra::logf(logger, kError, "nsp-model: prepareAdaptorInputs failed");
    return false;
  }
  const SplitsRun splits = runSplits(step, shape.rowsWanted, isLast, !skip);
  // A block failure is recorded as the model's error and ends the run with 0 rows, whereas
  // failures to execute or unblock throw.
  switch (splits.end) {
    case SplitsEnd::DONE:
      break;
    case SplitsEnd::BLOCK_FAILED:
      takeKvFailure();
      return false;
    case SplitsEnd::EXECUTE_FAILED:
      throw std::runtime_error(fmt::format("Failed to execute graph {}", splits.graph));
    case SplitsEnd::UNBLOCK_FAILED:
      throw std::runtime_error(m_kvManager->m_lastError);
  }
  if (!handleAdaptorOutputs(info)) {
    tevra::logf(logger, kError, "nsp-model: handleAdaptorOutputs failed");
    return false;
  }
  m_kvManager->onStepComplete();
  if (!readStepRows(r, shape, step, processed)) return false;
  // Advanced after the rows are read, so debug dumps carry the number of the step that produced
  // them.
  ++iteration;
  // Must follow readStepRows, which uses the old value as its offset. Steps of 32, 32 and 6 rows
  // write from rows 0, 32 and 64.
  processed += static_cast<uint64_t>(step.n_process);
  last = step;
  turn.handOver();
  return true;
}

bool QnnNspModel::readStepRows(const RunRequest& r, const RunShape& shape, const InferenceStep& step,
                               uint64_t processed) {
  // A logits read that fails has recorded why; the run reports no rows.
  if (shape.rowsWanted) {
    // Encoder embeddings are not read here even when every row is wanted; readLastRow fetches them
    // after the loop.
    if (r.floats && !shape.encoderOutput) {
      if (getDequantLogits(r.floats->data() + processed * vocab, static_cast<size_t>(step.n_process) * vocab, step,
                           step.n_process) == 0)
        return false;
    } else if (r.tensor) {
      if (getLogits(*r.tensor, step, step.n_process, shape.copy) == 0) return false;
    }
  }
  if (m_params.dumpOutputs) {
    if (shape.encoderOutput) {
      debugOutputs(step, m_layerNames[NspLayer::POOLED_OUTPUT]);
      debugOutputs(step, m_layerNames[NspLayer::SEQUENCE_OUTPUT]);
    } else {
      debugOutputs(step, m_layerNames[NspLayer::LOGITS]);
      if (r.tensor) debugOutputs(step, m_layerNames[NspLayer::HIDDEN_STATES]);
    }
  }
  return true;
}

// Runs once after the loop, on the buffers of the final step. The hidden state is saved first if
// requested. A lone tensor row is not copied, as no further step of this run can overwrite it.
bool QnnNspModel::readLastRow(const RunRequest& r, const RunShape& shape, const InferenceStep& last) {
  if (r.holdSavedFeature) cacheLastHiddenState(last);
  if (r.floats) {
    if (shape.encoderOutput) {
      getEmbeddings(r.floats->data(), r.floats->size(), last);
    } else if (!shape.rowsWanted && getDequantLogits(r.floats->data(), vocab, last, 1) == 0) {
      return false;
    }
  } else if (!shape.rowsWanted && getLogits(*r.tensor, last, 1, false) == 0) {
    return false;
  }
  return true;
}

size_t QnnNspModel::runInference(const std::vector<int32_t>& tokens, const std::vector<uint8_t>& embeddings,
                                 const void* features, const std::vector<int32_t>& selection, int32_t inputRowOffset,
                                 bool holdSavedFeature, const std::vector<int32_t>& attentionMap,
                                 std::vector<float>& output, bool logitsAll) {
  // RunRequest needs a vector to refer to, and this overload has no per-layer embeddings, so one
  // empty vector is shared by its calls.
  static const std::vector<uint8_t> none;
  // A negative row offset becomes 0 before the cast, which would otherwise wrap it to a huge
  // unsigned value.
  return runCommon({tokens, embeddings.data(), embeddings.size(), none, features, selection,
                    static_cast<uint64_t>(std::max(inputRowOffset, 0)), holdSavedFeature, attentionMap, &output,
                    nullptr, logitsAll});
}

size_t QnnNspModel::runInference(const std::vector<int32_t>& tokens, const std::vector<uint8_t>& embeddings,
                                 const std::vector<uint8_t>& perLayerEmbeddings, const void* features,
                                 const std::vector<int32_t>& selection, int32_t inputRowOffset, bool holdSavedFeature,
                                 const std::vector<int32_t>& attentionMap, Tensor& output, bool logitsAll) {
  return runCommon({tokens, embeddings.data(), embeddings.size(), perLayerEmbeddings, features, selection,
                    static_cast<uint64_t>(std::max(inputRowOffset, 0)), holdSavedFeature, attentionMap, nullptr,
                    &output, logitsAll});
}

size_t QnnNspModel::runInference(const std::vector<int32_t>& tokens, const void* embeddings, size_t embeddingBytes,
                                 const std::vector<uint8_t>& perLayerEmbeddings, const void* features,
                                 const std::vector<int32_t>& selection, int32_t inputRowOffset, bool holdSavedFeature,
                                 const std::vector<int32_t>& attentionMap, Tensor& output, bool logitsAll) {
  // A null pointer counts as no embeddings, whatever size comes with it.
  const size_t bytes = embeddings ? embeddingBytes : 0;
  return runCommon({tokens, static_cast<const uint8_t*>(embeddings), bytes, perLayerEmbeddings, features, selection,
                    static_cast<uint64_t>(std::max(inputRowOffset, 0)), holdSavedFeature, attentionMap, nullptr,
                    &output, logitsAll});
}

void QnnNspModel::setHigherVariant() {
  if (!m_kvManager || variantGraphCount.empty()) return;
  // The map is ordered by its pair key, so the last entry has the largest first value: keys
  // starting with 1, 32 and 128 give 128. A refused move is only logged as a warning.
  const int32_t ar = variantGraphCount.rbegin()->first.first;
  if (!m_kvManager->setActiveVariant(ar, -1))
    tevra::logf(env ? env->getLogger() : nullptr, kWarn,
                "setHigherVariant: could not move to AR-{} (KV$ budget exceeded?)", ar);
}

}  // namespace dunmar
