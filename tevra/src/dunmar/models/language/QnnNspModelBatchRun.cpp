// The NPU language model's batched run over several left-padded token queries and its prefill
// run over a caller's token buffer. Both share one planned step loop without turn-taking or
// adaptor hooks; they differ in how a step's inputs are written and its outputs read.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/models/TokenEmbedIO.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "dunmar/nsp/AttentionMask.hpp"
#include "dunmar/nsp/LeftPad.hpp"
#include "support/Elapsed.hpp"
#include "support/Trace.hpp"

namespace dunmar {

// Runs the steps that prepareInferenceStrategy has planned, so that call must come first. For each
// step prepare writes the inputs, the splits run, and read takes the outputs. Both callbacks get
// the number of tokens finished before this step, which is the offset of its first token.
// processed and last are updated only once a step has gone through completely, so after a pause or
// a failure they still describe the last finished step.
template <class Prepare, class Read>
QnnNspModel::StepLoopEnd QnnNspModel::runPlannedSteps(bool rowsWanted, bool completeSteps, Prepare&& prepare,
                                                      Read&& read, uint64_t& processed, InferenceStep& last) {
  const auto logger = env ? env->getLogger() : nullptr;
  const bool verbose = logger && logger->admits(kVerbose);
  InferenceStep step;
  bool any = false;
  while (m_kvManager->nextInferenceStep(step)) {
    // Asked before the step's inputs are written, so a pause falls between steps and never leaves
    // one half run.
    if (pauseRequested(processed)) return StepLoopEnd::PAUSED;
    if (verbose) tevra::logf(logger, kVerbose, "Inference step: {}", step.format());
    if (!prepare(step, processed)) return StepLoopEnd::FAILED;
    const bool isLast = m_kvManager->isLastStep();
    const SplitsRun splits = runSplits(step, rowsWanted, isLast, true);
    // A graph that fails to execute is reported here by name; the remaining unfinished outcomes
    // get their error from takeKvFailure.
    if (splits.end == SplitsEnd::EXECUTE_FAILED) {
      State::error(fmt::format("Failed to execute graph {}", splits.graph));
      return StepLoopEnd::FAILED;
    }
    if (splits.end != SplitsEnd::DONE) {
      takeKvFailure();
      return StepLoopEnd::FAILED;
    }
    // Comes before read, and only the prefill run asks for it; runInference passes false.
    if (completeSteps) m_kvManager->onStepComplete();
    if (!read(step, processed)) return StepLoopEnd::FAILED;
    ++iteration;
    processed += static_cast<uint64_t>(step.n_process);
    last = step;
    any = true;
  }
  // A plan without a single step counts as a failure, since last would hold nothing that outputs
  // could be read from.
  return any ? StepLoopEnd::COMPLETE : StepLoopEnd::FAILED;
}

// Runs several queries as one batch, each padded on the left to the longest. It returns the number
// of result rows, the tokens processed so far when paused, or 0 when it was refused, failed or had
// no input. The padding is written into the caller's token vector, so tokens may differ after the
// call.
size_t QnnNspModel::runInference(std::vector<int32_t>& tokens, const std::vector<uint8_t>& embeddings,
                                 const std::vector<int32_t>& attentionMap, const std::vector<uint64_t>& lengths,
                                 std::vector<Tensor>& outputs, bool logitsAll) {
  tevra::profiling::TraceScope trace(this, "runInference");
  const auto start = std::chrono::steady_clock::now();
  // A refused argument: nothing ran and nothing changed, so no failure flag is raised (a raised
  // one would refuse every later query); the text is the reason, which the engine hands on.
  // Without a raised flag the text is only this run's: an earlier refusal's must not stay.
  if (!failed()) m_lastError.clear();
  const auto refuse = [this](std::string reason) {
    m_lastError = std::move(reason);
    return size_t{0};
  };
  if (tokens.empty() && embeddings.empty()) return 0;
  if (!m_kvManager) {
    failSetup("runInference: the KV manager is not set up");
    return 0;
  }
  // The queries must share out the tokens exactly; anything else would read past them.
  uint64_t sum = 0;
  // The sum saturates rather than wraps: lengths of UINT64_MAX and 2 would otherwise add up to 1
  // and could match a one-token input.
  for (const uint64_t length : lengths) sum = length > UINT64_MAX - sum ? UINT64_MAX : sum + length;
  if (lengths.empty() || sum != tokens.size()) {
    return refuse(fmt::format("Batch query lengths add up to {} but {} tokens were given", sum, tokens.size()));
  }
  const uint64_t queries = lengths.size();
  if (batchSize() < queries) {
    return refuse(fmt::format(
        "Query batch size ({}) exceeds model's configured batch size ({}). Please reduce the number of input "
        "queries.",
        queries, batchSize()));
  }
  // The two counts differ on purpose: m_batchCount is the number of queries given, while the KV
  // manager works with the configured batch size, which may be larger.
  m_batchCount = queries;
  m_kvManager->setBatchCount(batchSize());
  const uint64_t longest = *std::max_element(lengths.begin(), lengths.end());
  const uint64_t embeddingRows = m_embeddingRowBytes == 0 ? 0 : embeddings.size() / m_embeddingRowBytes;
  // Taken before the padding, so n counts the caller's own tokens. Lengths 3 and 5 give 8 here,
  // although the padded rows take 5 each.
  const uint64_t n = tokens.size() + embeddingRows;
  const AttentionMaskSpec maskSpec = maskSpecFor(attentionMap, n);
  if (n < attentionMap.size() && isLongContextEnabled()) {
    State::error("LongContext has not been enabled for this dialog");
    return 0;
  }
  // The plan covers the longest query only, because all rows of the batch advance together in each
  // step.
  if (!m_kvManager->prepareInferenceStrategy(static_cast<int32_t>(longest), logitsAll)) {
    State::error(m_kvManager->m_lastError);
    return 0;
  }
  // For queries of 3 and 5 tokens this is 8 rows when all logits are wanted, else 2, one for each
  // query.
  const size_t result = logitsAll ? n : queries;
  outputs.resize(queries);
  // resize keeps existing elements, so counts left by an earlier call with the same vector must be
  // cleared before rows are added.
  for (Tensor& output : outputs) output.count = 0;
  // A copy is requested only when rows from more than one step have to be gathered.
  const bool copy = logitsAll && m_kvManager->getPlan().size() > 1;
  if (queries > 1) leftPadQueries(tokens, lengths, longest);
  // The pad entries this prompt leaves in the cache, masked and uncounted by later steps.
  m_batchPads.add(static_cast<uint64_t>(m_kvManager->getNPast()), lengths, longest);

  uint64_t processed = 0;
  InferenceStep last;
  const StepLoopEnd end = runPlannedSteps(
      logitsAll, false,
      [&](const InferenceStep& step, uint64_t offset) { return setupInput(step, offset, tokens, lengths, maskSpec); },
      [&](const InferenceStep& step, uint64_t) {
        if (m_params.dumpOutputs) debugOutputs(step, m_layerNames[NspLayer::LOGITS]);
        return !logitsAll || getLogits(outputs, step, step.n_process, copy) != 0;
      },
      processed, last);
  // No logits are read after the loop on a pause. The count may be 0 if the pause came before the
  // first step.
  if (end == StepLoopEnd::PAUSED) return processed;
  if (end == StepLoopEnd::FAILED) return 0;
  // When only the final logits are wanted the read callback fetched nothing, so one row per query
  // is taken from the last step now.
  if (!logitsAll && getLogits(outputs, last, 1, false) == 0) return 0;
  tevra::logf(env ? env->getLogger() : nullptr, kVerbose, "qnn-htp: run-inference complete : {} usec ",
              microsecondsSince(start));
  return result;
}

void QnnNspModel::resizeOwnLogits(uint64_t rows) { m_ownLogits.resize(rows * vocab); }

// Runs the tokens given through setInput and keeps the results in m_ownLogits. The external
// input's cursor is rewound by setInput and not here, so a further run over the same tokens needs
// another setInput; otherwise writeInput throws because the data is used up.
size_t QnnNspModel::runPrefillInputInference(const nlohmann::json& options) {
  tevra::profiling::TraceScope trace(this, "runPrefillInputInference");
  const auto start = std::chrono::steady_clock::now();
  const auto logger = env ? env->getLogger() : nullptr;
  if (!m_externalInput) {
    State::error("No external input set for prefill");
    return 0;
  }
  const uint64_t n = m_externalInput->total();
  if (n == 0) return 0;
  bool outputAll = false;
  if (options.is_object() && !options.empty()) {
    // get<bool> throws when the option is present but not a JSON boolean, for example 1 or "true".
    if (const auto it = options.find("output-all"); it != options.end()) outputAll = it->get<bool>();
  }
  if (!m_kvManager) {
    failSetup("runInference: the KV manager is not set up");
    return 0;
  }
  // The buffer gets its size before the loop, so the read callback can write each step at a fixed
  // offset without the storage moving.
  if (outputAll) {
    resizeOwnLogits(n);
  } else if (m_ownLogits.empty()) {
    resizeOwnLogits(1);
  }
  static const std::vector<int32_t> noMap;
  const AttentionMaskSpec maskSpec = maskSpecFor(noMap, n);
  if (!m_kvManager->prepareInferenceStrategy(static_cast<int32_t>(n), outputAll)) {
    State::error(m_kvManager->m_lastError);
    return 0;
  }
  tevra::logf(logger, kVerbose, "runInference output ={}", m_ownLogits.size());

  // Empty arguments for setupInput: the tokens are already in the input tensor, put there by
  // writeInput.
  static const std::vector<int32_t> noTokens;
  static const std::vector<uint8_t> noBytes;
  // An encoder's result is fetched once after the loop, so only decoders collect rows step by
  // step.
  const bool decoderRows = outputAll && !m_params.isEncoder;
  uint64_t processed = 0;
  InferenceStep last;
  const StepLoopEnd end = runPlannedSteps(
      outputAll, true,
      [&](const InferenceStep& step, uint64_t offset) {
        // Moves the external input's cursor along with the loop's offset, so it must run exactly
        // once per step. It throws instead of returning false.
        m_externalInput->writeInput(step);
        return setupInput(step, offset, noTokens, nullptr, 0, noBytes, nullptr, noTokens, 0, false, maskSpec, true);
      },
      [&](const InferenceStep& step, uint64_t offset) {
        if (decoderRows) {
          // Each token has vocab floats. With a vocabulary of 1000, a step of 32 tokens at offset
          // 64 writes 32000 floats starting at index 64000.
          const size_t count = static_cast<size_t>(step.n_process) * vocab;
          if (getDequantLogits(m_ownLogits.data() + offset * vocab, count, step, step.n_process) == 0) return false;
        }
        if (m_params.dumpOutputs) {
          if (m_params.isEncoder) {
            debugOutputs(step, m_layerNames[NspLayer::POOLED_OUTPUT]);
            debugOutputs(step, m_layerNames[NspLayer::SEQUENCE_OUTPUT]);
          } else {
            debugOutputs(step, m_layerNames[NspLayer::LOGITS]);
          }
        }
        return true;
      },
      processed, last);
  if (end == StepLoopEnd::PAUSED) return processed;
  if (end == StepLoopEnd::FAILED) return 0;
  size_t result = outputAll ? n : 1;
  if (m_params.isEncoder) {
    // Encoder results come from the last step only, whether or not all outputs were requested.
    getEmbeddings(m_ownLogits.data(), m_ownLogits.size(), last);
  } else if (!outputAll) {
    if (getDequantLogits(m_ownLogits.data(), m_ownLogits.size(), last, 1) == 0) return 0;
    result = 1;
  }
  tevra::logf(logger, kVerbose, "qnn-htp: run-inference complete : {} usec ", microsecondsSince(start));
  return result;
}

// Accepts kind 0 only and returns the number of elements described. The first call must carry a
// full config; later ones may pass an empty one to reuse it.
size_t QnnNspModel::setInput(uint32_t kind, const void* data, size_t size, const nlohmann::json& config) {
  if (kind != 0) throw std::runtime_error("Unsupported Input setting requested.");
  // The object is created once and keeps the buffer manager and input tensor of that moment, so
  // the tensors must be bound before the first call. Keeping it is also what lets the earlier
  // description be reused.
  if (!m_externalInput)
    m_externalInput = std::make_shared<TokenEmbedIO>(m_params.bufferType, modelInputType, m_params.padToken, env,
                                                     ioTensor, m_inputTensor);
  return static_cast<size_t>(m_externalInput->updateDataConfig(data, size, config));
}

}  // namespace dunmar
