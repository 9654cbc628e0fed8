// The NPU language model's output readers: logits (dequantised, or the quantised rows as
// they lie in the output buffer), encoder embeddings, the model's own logits buffer for a
// caller's callback, and raw dumps of output tensors into the debug directory.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Trace.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/Log.hpp"
#include "dunmar/QnnNspModel.hpp"
#include "dunmar/nsp/StepData.hpp"

namespace dunmar {

namespace {

int64_t since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

namespace {

// The logits tensor of the step and the first of the n rows to read; null after recording
// the failure on the model.
struct LogitsSource {
  // Null marks a failed lookup; callers test this field before using the others.
  const QnnUtils::Tensor* tensor = nullptr;
  // Points into the IO buffer, which this struct does not own.
  const uint8_t* data = nullptr;
  size_t elementBytes = 0;
};

}  // namespace

// Shared by the logits readers to find where the requested rows start. It takes the output from
// the last graph, so graphs must not be empty. Each failure is reported through fail and returns a
// source with a null tensor.
static LogitsSource findLogits(const std::vector<QnnNspGraph>& graphs, const std::string& name, uint64_t vocab,
                               const InferenceStep& step, int n, IOTensor* io,
                               const std::function<void(const std::string&)>& fail) {
  LogitsSource s;
  GraphVariant* variant = graphs.back().findVariant(step.variant, step.ctx_size);
  const QnnUtils::Tensor* tensor = variant->findOutput(name);
  if (!tensor) {
    fail("Failed to get output layer tensor spec");
    return s;
  }
  const size_t elements = tensor->dims.getNumElements() * size_t{tensor->dims.batch};
  // Counts rows over all batches, while rowsPerBatch below counts those of one. With 4 rows per
  // batch and a batch of 2, this is 8. The zero test avoids a division by zero.
  const size_t heldRows = vocab == 0 ? 0 : elements / vocab;
  // A single row is let through here even if the graph holds few; the range test below decides
  // whether it is the right one.
  if (n > 1 && static_cast<size_t>(n) > heldRows) {
    fail("Requested all logits, but graph only produces one logit");
    return s;
  }
  // The processed rows are rows n_process - n .. n_process - 1 of the window. A graph that
  // holds fewer rows than its window holds the window's last rows.
  const size_t window = static_cast<size_t>(std::max(step.variant, 0));
  const size_t rowsPerBatch = vocab == 0 ? 0 : tensor->dims.getNumElements() / vocab;
  const size_t endRow = static_cast<size_t>(std::max(step.n_process, 0));
  const size_t wanted = endRow >= static_cast<size_t>(n) ? endRow - static_cast<size_t>(n) : 0;
  // The window row that the tensor's first row stands for. With a window of 128 and 1 row held it
  // is 127; with all 128 rows held it is 0.
  const size_t heldFrom = rowsPerBatch < window ? window - rowsPerBatch : 0;
  // With a window of 128, 1 row held and n = 1, a step of 128 tokens wants row 127 and passes, but
  // a step of 10 wants row 9 and fails. The first test also shields the second from unsigned
  // wrap-around when endRow lies before heldFrom.
  if (wanted < heldFrom || endRow - heldFrom > heldRows) {
    fail(fmt::format("The graph's logits hold only the last {} of {} rows; row {} of the step is not among them",
                     rowsPerBatch, window, endRow == 0 ? 0 : endRow - 1));
    return s;
  }
  // Converts a row of the window into a row of the tensor: window row 127 with heldFrom 127 is
  // tensor row 0.
  const size_t firstRow = wanted - heldFrom;
  const uint8_t* buffer = static_cast<const uint8_t*>(io ? io->getBuffer(tensor->tensor) : nullptr);
  if (!buffer) {
    fail("Failed to get output layer tensor spec");
    return s;
  }
  s.tensor = tensor;
  s.elementBytes = QnnUtils::DataType(tensor->dtype).size();
  // The offset is in bytes: with a vocabulary of 1000, row 3 and 2-byte elements, it is 6000.
  s.data = buffer + vocab * firstRow * s.elementBytes;
  return s;
}

// Writes n * vocab floats to out, which must have room for them. Returns the number of floats, not
// rows, or 0 after the failure has been recorded through failSetup.
size_t QnnNspModel::getDequantLogits(float* out, size_t capacity, const InferenceStep& step, int n) {
  (void)capacity;
  tevra::profiling::TraceScope trace(this, "getDequantLogits");
  const auto start = std::chrono::steady_clock::now();
  const auto logger = env ? env->getLogger() : nullptr;
  const auto fail = [this](const std::string& message) { failSetup(message); };
  const LogitsSource s = findLogits(graphs, layerNames[NspLayer::LOGITS], vocab, step, n, ioTensor.get(), fail);
  if (!s.tensor) return 0;
  if (logger && logger->admits(kVerbose))
    tevra::logf(logger, kVerbose, "qnn-htp: getDequantLogits Returning {}*{} from [{}]", n, vocab, step.format());
  // The first entry serves the whole tensor. A tensor with no parameters gets scale 1.0 and offset
  // 0.
  const QnnUtils::QuantParam q = s.tensor->quantParams.empty() ? QnnUtils::QuantParam{1.0, 0} : s.tensor->quantParams[0];
  const size_t count = static_cast<size_t>(n) * vocab;
  // The converter decides which element types are supported; a false result becomes a recorded
  // failure.
  if (!dequantizeToFloat(s.tensor->dtype, s.data, count, q.scale, q.offset, out)) {
    failSetup(fmt::format("Unsupported logits dtype {}", QnnUtils::DataType(s.tensor->dtype).name()));
    return 0;
  }
  tevra::logf(logger, kVerbose, "qnn-htp: getDequantLogits complete. Returning {} outputs in {} usec", n,
              since(start));
  return count;
}

// Delivers the rows in one of two ways: converted to float and appended to the storage of out, or
// as a view of the model's output buffer. The copy flag and the element type choose between them.
size_t QnnNspModel::getLogits(Tensor& out, const InferenceStep& step, int n, bool copy) {
  const auto start = std::chrono::steady_clock::now();
  const auto logger = env ? env->getLogger() : nullptr;
  const auto fail = [this](const std::string& message) { failSetup(message); };
  const LogitsSource s = findLogits(graphs, layerNames[NspLayer::LOGITS], vocab, step, n, ioTensor.get(), fail);
  if (!s.tensor) return 0;
  if (logger && logger->admits(kVerbose))
    tevra::logf(logger, kVerbose, "qnn-htp: getLogits Returning {}*{} from [{}]", n, vocab, step.format());
  const size_t count = static_cast<size_t>(n) * vocab;
  const QnnUtils::QuantParam q = s.tensor->quantParams.empty() ? QnnUtils::QuantParam{1.0, 0} : s.tensor->quantParams[0];
  const Qnn_DataType_t type = s.tensor->dtype;
  // Successive calls accumulate. With 1000 values already in out and 2 rows of 500 to add, storage
  // grows to 2000 and writing starts at index 1000.
  const auto append = [&](bool singlePrecision) {
    const size_t m = out.count;
    // Grows the storage but does not shrink it, so a larger buffer from earlier use is kept.
    if (out.values.size() < m + count) out.values.resize(m + count);
    if (singlePrecision)
      dequantizeToFloatSingle(type, s.data, count, q.scale, q.offset, out.values.data() + m);
    else
      dequantizeToFloat(type, s.data, count, q.scale, q.offset, out.values.data() + m);
    // Taken again after the resize, which may have moved the storage and left the old pointer
    // dangling.
    out.data = out.values.data();
    out.count = m + count;
    out.type = Tensor::FLOAT_32;
    out.scale = 1.0;
    out.offset = 0;
  };
  // Replaces the description in out instead of appending. The data remains in the IO buffer, so
  // whatever is written there later shows through, and the view must not outlive that buffer.
  const auto view = [&](int32_t kind, double scale, int32_t offset) {
    out.data = const_cast<uint8_t*>(s.data);
    out.count = count;
    out.type = kind;
    out.scale = scale;
    out.offset = offset;
    out.borrowed = true;
  };
  switch (type) {
    // Half floats are converted even when copy is false, so the caller receives FLOAT_32.
    case QNN_DATATYPE_FLOAT_16:
      append(false);
      break;
    case QNN_DATATYPE_FLOAT_32:
      if (copy)
        append(false);
      else
        view(Tensor::FLOAT_32, 1.0, 0);
      break;
    case QNN_DATATYPE_UFIXED_POINT_8:
    case QNN_DATATYPE_UFIXED_POINT_16:
      if (copy)
        append(true);
      else
        view(type == QNN_DATATYPE_UFIXED_POINT_8 ? Tensor::UFIXED_8 : Tensor::UFIXED_16, q.scale, q.offset);
      break;
    default:
      failSetup(fmt::format("Unsupported logits dtype {}", QnnUtils::DataType(type).name()));
      return 0;
  }
  tevra::logf(logger, kVerbose, "qnn-htp: getLogits complete. Returning {} outputs in {} usec", n, since(start));
  return count;
}

// Batched form: fills one Tensor per query and, unlike the single-tensor form, replaces its former
// contents instead of appending. Returns the number of values over all queries.
size_t QnnNspModel::getLogits(std::vector<Tensor>& outs, const InferenceStep& step, int n, bool copy) {
  const auto start = std::chrono::steady_clock::now();
  const auto logger = env ? env->getLogger() : nullptr;
  const auto fail = [this](const std::string& message) { failSetup(message); };
  const uint64_t queries = std::max<uint64_t>(batchCount, 1);
  // Locates the rows of the first query; the others lie at the same place within their own share
  // of the tensor.
  const LogitsSource s = findLogits(graphs, layerNames[NspLayer::LOGITS], vocab, step, n, ioTensor.get(), fail);
  if (!s.tensor) return 0;
  if (logger && logger->admits(kVerbose))
    tevra::logf(logger, kVerbose, "qnn-htp: getLogits Returning {}*{} from [{}]", n * queries, vocab,
                step.format());
  // Bytes from one query's rows to the next. A tensor of 8000 bytes with a batch size of 2 gives
  // 4000, so query 1 is read 4000 bytes after query 0.
  const size_t stride = static_cast<size_t>(s.tensor->dims.getSize()) / std::max<uint32_t>(batchSize, 1);
  const Qnn_DataType_t type = s.tensor->dtype;
  // Checked before the loop so that an unsupported type leaves all of the output tensors
  // untouched.
  if (type != QNN_DATATYPE_FLOAT_16 && type != QNN_DATATYPE_FLOAT_32 && type != QNN_DATATYPE_UFIXED_POINT_8 &&
      type != QNN_DATATYPE_UFIXED_POINT_16) {
    failSetup(fmt::format("Unsupported logits dtype {}", QnnUtils::DataType(type).name()));
    return 0;
  }
  const size_t count = static_cast<size_t>(n) * vocab;
  const QnnUtils::QuantParam q = s.tensor->quantParams.empty() ? QnnUtils::QuantParam{1.0, 0} : s.tensor->quantParams[0];
  for (uint64_t i = 0; i < queries; ++i) {
    // outs must already hold an entry for each query; at() throws std::out_of_range if it is too
    // short.
    Tensor& out = outs.at(i);
    Tensor fresh;
    const uint8_t* data = s.data + i * stride;
    // Half floats have no view form here, so they are converted whatever copy says.
    const bool converted = copy || type == QNN_DATATYPE_FLOAT_16;
    if (converted) {
      fresh.values.resize(count);
      if (type == QNN_DATATYPE_UFIXED_POINT_8 || type == QNN_DATATYPE_UFIXED_POINT_16)
        dequantizeToFloatSingle(type, data, count, q.scale, q.offset, fresh.values.data());
      else
        dequantizeToFloat(type, data, count, q.scale, q.offset, fresh.values.data());
      fresh.data = fresh.values.data();
      fresh.type = Tensor::FLOAT_32;
    } else {
      fresh.data = const_cast<uint8_t*>(data);
      fresh.type = type == QNN_DATATYPE_FLOAT_32 ? Tensor::FLOAT_32
                                                 : (type == QNN_DATATYPE_UFIXED_POINT_8 ? Tensor::UFIXED_8 : Tensor::UFIXED_16);
      fresh.scale = type == QNN_DATATYPE_FLOAT_32 ? 1.0 : q.scale;
      fresh.offset = type == QNN_DATATYPE_FLOAT_32 ? 0 : q.offset;
    }
    fresh.count = count;
    // Moved because data may point into values: moving a vector hands over its storage, whereas a
    // copy would leave data pointing at the buffer destroyed with fresh.
    out = std::move(fresh);
  }
  tevra::logf(logger, kVerbose, "qnn-htp: getLogits complete. Returning {} outputs in {} usec", n * queries,
              since(start));
  return count * queries;
}

// A missing tensor or buffer throws, while an unsupported type or a start beyond the tensor
// returns 0. The result is the number of floats written, which can be less than requested when the
// tensor is shorter.
size_t QnnNspModel::getEmbeddings(float* out, size_t capacity, const InferenceStep& step) {
  (void)capacity;
  const auto start = std::chrono::steady_clock::now();
  const auto logger = env ? env->getLogger() : nullptr;
  // Cross-attention takes precedence over pooling when the output is chosen.
  const std::string& name = layerNames[crossAttention   ? NspLayer::ENCODER_HIDDEN_STATES
                                       : pooledOutput ? NspLayer::POOLED_OUTPUT
                                                      : NspLayer::SEQUENCE_OUTPUT];
  GraphVariant* variant = graphs.back().findVariant(step.variant, step.ctx_size);
  const QnnUtils::Tensor* tensor = variant->findOutput(name);
  const uint8_t* buffer = static_cast<const uint8_t*>(bufferOf(tensor));
  if (!tensor || !buffer) {
    tevra::logf(logger, kError, "encountered null buffer");
    throw std::runtime_error("Model is not supporting per token embedding");
  }
  const size_t e = embeddingSize;
  const size_t nProcess = static_cast<size_t>(std::max(step.n_process, 0));
  // Pooled output is one vector for the whole input; otherwise there is one vector per processed
  // token.
  size_t count = pooledOutput ? e : e * nProcess;
  size_t firstRow = 0;
  if (!pooledOutput && !crossAttention)
    firstRow = step.variant == step.ctx_size ? static_cast<size_t>(step.variant) - nProcess
                                             : (nProcess > 0 ? nProcess - 1 : 0);
  const size_t elementBytes = QnnUtils::DataType(tensor->dtype).size();
  // Capacity in elements, not bytes, so it compares directly with firstRow * e and count.
  const size_t held = elementBytes == 0 ? 0 : static_cast<size_t>(tensor->dims.getSize()) / elementBytes;
  // Never past the tensor's end.
  if (firstRow * e >= held) return 0;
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

// Passes the model's own float buffer to the callback without copying it, and returns the
// callback's verdict. Just the logits layer is supported.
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
  // Whole rows present in the buffer; a zero vocabulary gives 0 instead of a division by zero.
  const uint64_t rows = vocab == 0 ? 0 : ownLogits.size() / vocab;
  // The JSON library turns the outer list of name-value pairs into an object, and the pair of
  // numbers into an array.
  nlohmann::json description = {{"data-type", "float32"}, {"dimensions", {rows, vocab}}};
  const bool ok = callback(ownLogits.data(), ownLogits.size() * sizeof(float), description);
  if (!ok) tevra::logf(logger, kError, "getOutput: callback returned false");
  return ok;
}

// Having no graph or no matching variant counts as nothing to dump and returns true. A missing
// tensor or a failed write returns false.
bool QnnNspModel::debugOutputs(const InferenceStep& step, const std::string& tensorName) {
  tevra::profiling::TraceScope trace(this, "debugOutputs");
  const auto logger = env ? env->getLogger() : nullptr;
  if (graphs.empty()) return true;
  GraphVariant* variant = nullptr;
  try {
    // The lookup can report a missing variant by throwing; this is folded into the null case
    // handled below.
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
  // An encoder's dump covers the full context, a decoder's the processed rows. With 2-byte logits,
  // a vocabulary of 1000 and 4 processed tokens, that is 8000 bytes.
  const size_t wanted = elementBytes * (isEncoder ? embeddingSize * static_cast<size_t>(std::max(step.ctx_size, 0))
                                                  : vocab * static_cast<size_t>(std::max(step.n_process, 0)));
  // The tensor may hold fewer rows than the step processed, so the size is capped to avoid reading
  // past its end.
  const size_t bytes = std::min(wanted, static_cast<size_t>(tensor->dims.getSize()));
  const std::string component = safePathComponent(tensorName);
  // The iteration is padded to three digits, so 7 becomes "007" and file names sort in order up to
  // 999.
  const std::string path = fmt::format("{}/{}/{:03d}", debugDirectory(), component, iteration);
  bool written = false;
  // A tensor name that yields no usable path component is not written, and is reported as a failed
  // dump.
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

// Saves the hidden state of the last processed token in savedFeatureRow, so that it survives later
// writes to the output buffer. With nothing to read, the previously saved row stays unchanged.
void QnnNspModel::cacheLastHiddenState(const InferenceStep& last) {
  const uint8_t* buffer = static_cast<const uint8_t*>(bufferOf(lastHiddenStatesTensor));
  const size_t row = lastHiddenStateRowBytes;
  if (!buffer || row == 0 || last.n_process <= 0) return;
  const size_t held = static_cast<size_t>(lastHiddenStatesTensor->dims.getSize()) / row;
  if (held == 0) return;
  // Picks the last processed row, or the last row held if the tensor is shorter. Five tokens with
  // 128 rows held give index 4; with 1 row held they give index 0. The earlier tests for zero keep
  // the subtraction from wrapping.
  const size_t index = std::min(static_cast<size_t>(last.n_process), held) - 1;
  // The buffer grows when needed and is otherwise reused, so it may be longer than the row; the
  // first lastHiddenStateRowBytes bytes are the current ones.
  if (savedFeatureRow.size() < row) savedFeatureRow.resize(row, 0);
  std::memcpy(savedFeatureRow.data(), buffer + index * row, row);
}

}  // namespace dunmar
