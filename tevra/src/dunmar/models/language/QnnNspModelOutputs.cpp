// The NPU language model's output readers: logits (dequantised, or the quantised rows as
// they lie in the output buffer), encoder embeddings, the model's own logits buffer for a
// caller's callback, and raw dumps of output tensors into the debug directory.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "dunmar/nsp/LogitsReader.hpp"
#include "dunmar/nsp/StepData.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

// Reads results from the output buffers of the last graph after a step has run. The logits readers
// share one path: locate the rows for the step, check their type, then let m_logitsReader convert
// or wrap them, with 0 returned on failure. Embeddings are dequantised here directly, while
// getOutput serves m_ownLogits and does not touch the graphs. The buffers describe the step that
// ran last, so a caller must read, dump or save a row before another step overwrites it.
int64_t since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Fills rows with the place of n logits rows for this step. On failure the reader's reason is
// recorded through failSetup, so callers just return 0.
bool QnnNspModel::locateLogits(const InferenceStep& step, int n, nsp::LogitsRows& rows) {
  GraphVariant* variant = graphs.back().findVariant(step.variant, step.ctx_size);
  const QnnUtils::Tensor* tensor = variant->findOutput(m_layerNames[NspLayer::LOGITS]);
  std::string error;
  if (m_logitsReader.locate(tensor, bufferOf(tensor), step, n, rows, error)) return true;
  failSetup(error);
  return false;
}

// Needs rows already filled by locateLogits, since it reads the type from rows.tensor.
bool QnnNspModel::logitsTypeSupported(const nsp::LogitsRows& rows) {
  if (nsp::LogitsReader::supports(rows.tensor->dtype)) return true;
  failSetup(fmt::format("Unsupported logits dtype {}", QnnUtils::DataType(rows.tensor->dtype).name()));
  return false;
}

size_t QnnNspModel::getDequantLogits(float* out, size_t capacity, const InferenceStep& step, int n) {
  tevra::profiling::TraceScope trace(this, "getDequantLogits");
  const auto start = std::chrono::steady_clock::now();
  const auto logger = env ? env->getLogger() : nullptr;
  nsp::LogitsRows rows;
  if (!locateLogits(step, n, rows)) return 0;
  // The level is tested first because step.format() would otherwise build its string even when the
  // message is dropped.
  if (logger && logger->admits(kVerbose))
    tevra::logf(logger, kVerbose, "qnn-htp: getDequantLogits Returning {}*{} from [{}]", n, vocab, step.format());
  if (!logitsTypeSupported(rows)) return 0;
  const size_t written = m_logitsReader.dequantize(rows, out, capacity);
  tevra::logf(logger, kVerbose, "qnn-htp: getDequantLogits complete. Returning {} outputs in {} usec", n,
              since(start));
  return written;
}

size_t QnnNspModel::getLogits(Tensor& out, const InferenceStep& step, int n, bool copy) {
  const auto start = std::chrono::steady_clock::now();
  const auto logger = env ? env->getLogger() : nullptr;
  nsp::LogitsRows rows;
  if (!locateLogits(step, n, rows)) return 0;
  if (logger && logger->admits(kVerbose))
    tevra::logf(logger, kVerbose, "qnn-htp: getLogits Returning {}*{} from [{}]", n, vocab, step.format());
  if (!logitsTypeSupported(rows)) return 0;
  const size_t count = m_logitsReader.toTensor(rows, out, copy);
  tevra::logf(logger, kVerbose, "qnn-htp: getLogits complete. Returning {} outputs in {} usec", n, since(start));
  return count;
}

size_t QnnNspModel::getLogits(std::vector<Tensor>& outs, const InferenceStep& step, int n, bool copy) {
  const auto start = std::chrono::steady_clock::now();
  const auto logger = env ? env->getLogger() : nullptr;
  // A batch count of 0 is treated as one query. The logged totals are n times this value, so n of
  // 1 with 4 queries is reported as 4.
  const uint64_t queries = std::max<uint64_t>(m_batchCount, 1);
  nsp::LogitsRows rows;
  if (!locateLogits(step, n, rows)) return 0;
  if (logger && logger->admits(kVerbose))
    tevra::logf(logger, kVerbose, "qnn-htp: getLogits Returning {}*{} from [{}]", n * queries, vocab,
                step.format());
  if (!logitsTypeSupported(rows)) return 0;
  const size_t count = m_logitsReader.toTensors(rows, outs, queries, copy);
  tevra::logf(logger, kVerbose, "qnn-htp: getLogits complete. Returning {} outputs in {} usec", n * queries,
              since(start));
  return count;
}

size_t QnnNspModel::getEmbeddings(float* out, size_t capacity, const InferenceStep& step) {
  (void)capacity;
  const auto start = std::chrono::steady_clock::now();
  const auto logger = env ? env->getLogger() : nullptr;
  // Cross-attention takes precedence over pooling in choosing the output, and the per-token
  // sequence output is the fallback.
  const std::string& name = m_layerNames[m_params.crossAttention ? NspLayer::ENCODER_HIDDEN_STATES
                                         : pooledOutput()        ? NspLayer::POOLED_OUTPUT
                                                                 : NspLayer::SEQUENCE_OUTPUT];
  GraphVariant* variant = graphs.back().findVariant(step.variant, step.ctx_size);
  const QnnUtils::Tensor* tensor = variant->findOutput(name);
  const uint8_t* buffer = static_cast<const uint8_t*>(bufferOf(tensor));
  // A missing output throws, unlike an unsupported data type further down, which is logged and
  // gives 0.
  if (!tensor || !buffer) {
    tevra::logf(logger, kError, "encountered null buffer");
    throw std::runtime_error("Model is not supporting per token embedding");
  }
  const size_t e = m_params.embeddingSize;
  const size_t nProcess = static_cast<size_t>(std::max(step.n_process, 0));
  // Pooled output is one row of e values, whatever the number of processed tokens; otherwise there
  // is one row per token.
  size_t count = pooledOutput() ? e : e * nProcess;
  size_t firstRow = 0;
  // When the variant spans the whole context, the processed rows are taken from its end: a variant
  // and context of 512 with 100 processed tokens start at row 412. Pooled and cross-attention
  // outputs start at row 0.
  if (!pooledOutput() && !m_params.crossAttention)
    firstRow = step.variant == step.ctx_size ? static_cast<size_t>(step.variant) - nProcess
                                             : (nProcess > 0 ? nProcess - 1 : 0);
  const size_t elementBytes = QnnUtils::DataType(tensor->dtype).size();
  // Size in elements, not bytes. A type of size 0 gives 0 here, which avoids the division and
  // makes the following check return 0.
  const size_t held = elementBytes == 0 ? 0 : static_cast<size_t>(tensor->dims.getSize()) / elementBytes;
  // Never past the tensor's end.
  if (firstRow * e >= held) return 0;
  // With e of 768 and 512 rows, held is 393216; starting at row 412 leaves 76800 values, exactly
  // the 100 rows asked for. A longer request is cut to what is left.
  count = std::min(count, held - firstRow * e);
  const QnnUtils::QuantParam q = tensor->quantParams.empty() ? QnnUtils::QuantParam{1.0, 0} : tensor->quantParams[0];
  tevra::logf(logger, kVerbose, "qnn-htp: get-embds for {} tokens. scale = {}, offset = {}, Returning {}",
              nProcess, q.scale, q.offset, count);
  if (!dequantizeToFloat(tensor->dtype, buffer + firstRow * e * elementBytes, count, q.scale, q.offset, out)) {
    tevra::logf(logger, kError, "Unsupported output datatype");
    return 0;
  }
  tevra::logf(logger, kVerbose, "qnn-htp: getEmbeddings complete : {} usec (return_size={})", since(start), count);
  return count;
}

bool QnnNspModel::getOutput(LayerType layer, size_t argument, OutputCallback callback) {
  (void)argument;
  const auto logger = env ? env->getLogger() : nullptr;
  if (layer != NspLayer::LOGITS) {
    tevra::logf(logger, kError, "Unsupported layer for getting the output");
    return false;
  }
  if (!callback) {
    tevra::logf(logger, kError, "getOutput requires a valid callback");
    return false;
  }
  // Whole rows only, and a vocabulary of 0 gives no rows instead of a division by zero.
  const uint64_t rows = vocab == 0 ? 0 : m_ownLogits.size() / vocab;
  nlohmann::json description = {{"data-type", "float32"}, {"dimensions", {rows, vocab}}};
  // The callback receives a pointer into the model's own buffer, with the size in bytes. Its
  // return value becomes the result of getOutput.
  const bool ok = callback(m_ownLogits.data(), m_ownLogits.size() * sizeof(float), description);
  if (!ok) tevra::logf(logger, kError, "getOutput: callback returned false");
  return ok;
}

// Returns true when there is no graph or variant to dump, and false when the tensor is missing or
// the write fails. readStepRows ignores the result, so a failed dump does not end a run.
bool QnnNspModel::debugOutputs(const InferenceStep& step, const std::string& tensorName) {
  tevra::profiling::TraceScope trace(this, "m_params.dumpOutputs");
  const auto logger = env ? env->getLogger() : nullptr;
  if (graphs.empty()) return true;
  GraphVariant* variant = nullptr;
  try {
    variant = graphs.back().findVariant(step.variant, step.ctx_size);
  } catch (const std::out_of_range&) {
    variant = nullptr;
  }
  if (!variant) {
    tevra::logf(logger, kVerbose, "No outputs found for AR-{} CL-{}", step.variant, step.ctx_size);
    return true;
  }
  const QnnUtils::Tensor* tensor = variant->findOutput(tensorName);
  const void* buffer = bufferOf(tensor);
  if (!tensor || !buffer) {
    tevra::logf(logger, kVerbose, "qnn-htp: Couldn't find tensor {} in graph {}", tensorName, variant->graphName);
    return false;
  }
  const size_t elementBytes = QnnUtils::DataType(tensor->dtype).size();
  // An encoder dumps rows for the full context, other models only the processed rows. With 2-byte
  // logits, a vocabulary of 32000 and 4 processed tokens this is 256000 bytes.
  const size_t wanted =
      elementBytes * (m_params.isEncoder ? m_params.embeddingSize * static_cast<size_t>(std::max(step.ctx_size, 0))
                                         : vocab * static_cast<size_t>(std::max(step.n_process, 0)));
  // The wanted size uses the vocabulary even for tensors with narrower rows, such as hidden
  // states, so the tensor's own size has to bound the read.
  const size_t bytes = std::min(wanted, static_cast<size_t>(tensor->dims.getSize()));
  const std::string component = safePathComponent(tensorName);
  // An empty component means that the name cannot be used as a directory; the write is then
  // skipped and reported as failed.
  const std::string path = fmt::format("{}/{}/{:03d}", debugDirectory(), component, iteration);
  bool written = false;
  if (!component.empty()) {
    try {
      written = QnnUtils::writeRawData(buffer, bytes, path);
    } catch (const std::exception&) {
      written = false;  // a directory that cannot be made fails the dump, not the run
    }
  }
  if (!written) {
    tevra::logf(logger, kVerbose, "qnn-htp: Failed to save {}. Error when writing to {}", tensorName, path);
    return false;
  }
  return true;
}

// Saves the hidden-state row of the last processed token, so that it outlives the output buffer.
// Does nothing if the buffer, the row size or the processed count is missing.
void QnnNspModel::cacheLastHiddenState(const InferenceStep& last) {
  const uint8_t* buffer = static_cast<const uint8_t*>(bufferOf(m_lastHiddenStatesTensor));
  const size_t row = m_lastHiddenStateRowBytes;
  if (!buffer || row == 0 || last.n_process <= 0) return;
  const size_t held = static_cast<size_t>(m_lastHiddenStatesTensor->dims.getSize()) / row;
  if (held == 0) return;
  // Index of the last processed row, kept inside the tensor: 5 processed rows with 8 held give row
  // 4, with 3 held row 2. The zero check above keeps the subtraction from wrapping.
  const size_t index = std::min(static_cast<size_t>(last.n_process), held) - 1;
  // The buffer grows but does not shrink, so its size may exceed one row; only the first row bytes
  // are current.
  if (m_savedFeatureRow.size() < row) m_savedFeatureRow.resize(row, 0);
  std::memcpy(m_savedFeatureRow.data(), buffer + index * row, row);
}

}  // namespace dunmar
