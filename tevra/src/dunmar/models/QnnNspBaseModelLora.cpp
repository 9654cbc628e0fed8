// LoRA weight inputs and alpha tensors of the NPU base model: reset to the quantised zero,
// weights loaded from raw float files, and strengths written as a list or a matrix.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"
#include "support/pal/RegularFile.hpp"

namespace dunmar {

namespace {

// Quantisation into an unsigned fixed-point tensor of `levels` + 1 codes, truncating; values
// below the range (and NaN) become 0, above it `levels`. The range is worked out once per
// tensor (its width as one fused multiply-subtract).
struct Quantizer {
  // `levels` doubles as a bit mask, so it must be all ones in binary, as 0xFF and 0xFFFF are. m is
  // the real value of code 0 and range the span up to code `levels`. With scale 0.5, offset -10
  // and 255 levels, negOffset is 10, m is -5 and range is 0.5 * 245 + 5 = 127.5; 0.0 then becomes
  // 5 * 255 / 127.5 = 10, and 1.0 becomes 12.
  double L, m, range;
  Quantizer(double scale, int32_t offset, uint32_t levels) : L(levels) {
    const int64_t negOffset = -static_cast<int64_t>(offset);
    m = -static_cast<double>(static_cast<uint32_t>(negOffset) & levels) * scale;
    range = std::fma(scale, L - static_cast<double>(negOffset), -m);
  }
  template <typename T>
  T operator()(double v) const {
    const double q = (v - m) * L / range;
    // Both bounds are tested before the cast, because converting a double that does not fit the
    // integer type is undefined.
    if (q > L) return static_cast<T>(L);
    if (q >= 0.0 && q <= L) return static_cast<T>(q);
    return 0;
  }
};

// Fills `count` elements of `size` bytes with the first element's bytes: one small block
// made by doubling, then copied block by block from cache.
void fillPattern(void* buffer, size_t size, size_t count) {
  // The first element must already be in the buffer, and `size` must be from 1 to 4096 so that a
  // block holds at least one whole element. For 3000 elements of 2 bytes, total is 6000 and block
  // 4096: doubling grows the filled part from 2 to 4, 8 and so on up to 4096, no second full block
  // fits, and the last line copies the remaining 1904 bytes.
  auto* out = static_cast<uint8_t*>(buffer);
  const size_t total = size * count;
  const size_t block = std::min<size_t>(total, (size_t{4096} / size) * size);
  size_t done = size;
  while (done < block) {
    const size_t n = std::min(done, block - done);
    std::memcpy(out + done, out, n);
    done += n;
  }
  for (; done + block <= total; done += block) std::memcpy(out + done, out, block);
  if (done < total) std::memcpy(out + done, out, total - done);
}

// Has to list the same types as the cases in writeValues: the alpha writers test it first, and
// applyLoraStrength2D does not look at what writeValues returns.
bool isLoraWriteType(Qnn_DataType_t t) {
  return t == QNN_DATATYPE_UFIXED_POINT_8 || t == QNN_DATATYPE_UFIXED_POINT_16 || t == QNN_DATATYPE_FLOAT_16;
}

// Writes `count` floats into a tensor buffer by its data type; false for another type.
bool writeValues(void* buffer, const QnnUtils::Tensor& t, const float* values, size_t count) {
  // Only the first quantisation entry is used, so one scale and offset cover the whole tensor.
  const QnnUtils::QuantParam q = t.quantParams.empty() ? QnnUtils::QuantParam{} : t.quantParams[0];
  switch (t.dtype) {
    case QNN_DATATYPE_UFIXED_POINT_8: {
      const Quantizer quantize(q.scale, q.offset, 0xFFu);
      auto* out = static_cast<uint8_t*>(buffer);
      for (size_t i = 0; i < count; ++i) out[i] = quantize.operator()<uint8_t>(values[i]);
      return true;
    }
    case QNN_DATATYPE_UFIXED_POINT_16: {
      const Quantizer quantize(q.scale, q.offset, 0xFFFFu);
      auto* out = static_cast<uint16_t*>(buffer);
      for (size_t i = 0; i < count; ++i) out[i] = quantize.operator()<uint16_t>(values[i]);
      return true;
    }
    case QNN_DATATYPE_FLOAT_16:
      if (count) fp32ToFp16(static_cast<uint16_t*>(buffer), values, count);
      return true;
    default:
      return false;
  }
}

// One path component: no separators, NUL, and not "." or "..".
bool isSafeComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

}  // namespace

// Walks the variants and fills the inputs whose names contain "lora" with the code that stands for
// 0.0, which is the negated offset. It stops at the first missing buffer or unsupported type, so
// inputs handled before that are already reset when it returns false. releaseLoraAdapter calls it
// once the applied adapter's name has been cleared.
bool QnnNspBaseModel::flushLoraWeights() {
  const auto logger = env ? env->getLogger() : nullptr;
  if (!hasLoraWeights) {
    tevra::logf(logger, kError, "qnn-htp: Model does not support LoRA weights.");
    return false;
  }
  for (auto& variant : variants) {
    for (auto& [name, t] : variant.inputs) {
      if (name.find("lora") == std::string::npos) continue;
      void* buffer = ioTensor ? ioTensor->getBuffer(t.tensor) : nullptr;
      if (!buffer) return false;
      const size_t n = t.dims.getNumElements();
      const int32_t offset = t.quantParams.empty() ? 0 : t.quantParams[0].offset;
      // Widened to 64 bits before negating, as the lowest int32_t value has no positive
      // counterpart. An offset of -128 gives 128, which is byte 0x80 in an 8-bit tensor.
      const uint32_t negOffset = static_cast<uint32_t>(-static_cast<int64_t>(offset));
      switch (t.dtype) {
        case QNN_DATATYPE_UFIXED_POINT_8:
          std::memset(buffer, static_cast<int>(negOffset & 0xFFu), n);
          break;
        case QNN_DATATYPE_UFIXED_POINT_16: {
          const uint16_t zero = static_cast<uint16_t>(negOffset & 0xFFFFu);
          if (n) {
            // fillPattern repeats the first element, so that one is written before the call; a
            // tensor with no elements has no room even for it.
            std::memcpy(buffer, &zero, sizeof zero);
            fillPattern(buffer, sizeof zero, n);
          }
          break;
        }
        case QNN_DATATYPE_FLOAT_16: {
          const uint16_t zero = fp32ToFp16(static_cast<float>(-static_cast<int64_t>(offset)));
          if (n) {
            std::memcpy(buffer, &zero, sizeof zero);
            fillPattern(buffer, sizeof zero, n);
          }
          break;
        }
        default:
          tevra::logf(logger, kError, "Unsupported {} datatype for {} tensor", QnnUtils::DataType(t.dtype).name(),
                      name);
          return false;
      }
    }
  }
  return true;
}

// Refreshes the adapter's strength list from the configuration, then writes that list into the
// first variant that has the alpha tensor and returns; later variants are not visited. False means
// that no variant has the tensor, its buffer is missing or its type cannot be written. loraConfig
// must be set, which applyAlphaTensorFor checks before calling.
bool QnnNspBaseModel::writeAlphaValues(const LoraAdapter& constAdapter) {
  const auto logger = env ? env->getLogger() : nullptr;
  const std::string alphaTensor = loraConfig->getAlphaTensorName();
  // The configuration holds the strengths; the adapter's list follows it.
  auto& adapter = const_cast<LoraAdapter&>(constAdapter);
  for (size_t i = 0; i < adapter.alphaValues.size() && i < adapter.alphaNames.size(); ++i)
    adapter.alphaValues[i] = loraConfig->getAlphaValue(adapter.alphaNames[i]);
  for (auto& variant : variants) {
    QnnUtils::Tensor* t = variant.getInput(alphaTensor);
    if (!t) continue;
    void* buffer = ioTensor ? ioTensor->getBuffer(t->tensor) : nullptr;
    if (!buffer) return false;
    if (!isLoraWriteType(t->dtype)) {
      tevra::logf(logger, kError, "Unsupported alpha tensor dtype {}", QnnUtils::DataType(t->dtype).name());
      return false;
    }
    // Never past the tensor, whatever the adapter lists.
    const size_t count = std::min<size_t>(adapter.alphaValues.size(), t->dims.getNumElements());
    return writeValues(buffer, *t, adapter.alphaValues.data(), count);
  }
  return false;
}

bool QnnNspBaseModel::applyAlphaTensor(const std::string& alphaName, float alpha) {
  return applyAlphaTensorFor(alphaName, alpha, loraConfig ? loraConfig->getAppliedAdapter() : nullptr);
}

// Stores one strength, then rewrites the adapter's whole list through writeAlphaValues. Passing
// the adapter in lets applyLoraWeights and applyLoraAdapter write strengths for an adapter that is
// not yet recorded as applied.
bool QnnNspBaseModel::applyAlphaTensorFor(const std::string& alphaName, float alpha,
                                          const std::shared_ptr<LoraAdapter>& adapter) {
  if (!loraConfig || loraConfig->getAlphaTensorName().empty() || alphaName.empty()) return true;
  const auto logger = env ? env->getLogger() : nullptr;
  if (!loraConfig->hasAlphaTensor(alphaName)) {
    tevra::logf(logger, kError, "qnn-htp: Could not find lora alpha tensor to apply");
    return false;
  }
  loraConfig->setAlphaValue(alphaName, alpha);
  // The stored value is picked up when an adapter's strengths are next written, since
  // writeAlphaValues reads the configuration again.
  if (!adapter) return true;
  if (!writeAlphaValues(*adapter)) return false;
  tevra::logf(logger, kVerbose, "qnn-htp: applyAlphaTensor alpha = {}", alpha);
  return true;
}

// Flattens the matrix row by row and writes it to the first variant whose alpha tensor has exactly
// rows times columns elements. A 2 by 3 matrix fits a tensor of 6 elements and passes over one of
// 12; if no variant fits, the result is false.
bool QnnNspBaseModel::applyLoraStrength2D(const std::string& name, const std::vector<std::vector<float>>& matrix) {
  (void)name;
  if (!loraConfig || loraConfig->getAlphaTensorName().empty()) return true;
  const auto logger = env ? env->getLogger() : nullptr;
  const std::string alphaTensor = loraConfig->getAlphaTensorName();
  const size_t rows = matrix.size();
  const size_t cols = rows ? matrix[0].size() : 0;
  std::vector<float> flat;
  flat.reserve(rows * cols);
  for (const auto& row : matrix) flat.insert(flat.end(), row.begin(), row.end());
  for (auto& variant : variants) {
    QnnUtils::Tensor* t = variant.getInput(alphaTensor);
    if (!t) continue;
    const size_t n = t->dims.getNumElements();
    if (n != rows * cols) {
      tevra::logf(
          logger, kVerbose,
          "qnn-htp: applyLoraStrength2D skipping variant n_tokens={} \xE2\x80\x94 tensor size {} != matrix size {}",
          variant.inputSize, n, rows * cols);
      continue;
    }
    void* buffer = ioTensor ? ioTensor->getBuffer(t->tensor) : nullptr;
    if (!buffer) return false;
    if (!isLoraWriteType(t->dtype)) {
      tevra::logf(logger, kError, "Unsupported alpha tensor dtype {}", QnnUtils::DataType(t->dtype).name());
      return false;
    }
    // Rows shorter than the first leave the rest of the tensor as it was.
    writeValues(buffer, *t, flat.data(), std::min(flat.size(), n));
    tevra::logf(logger, kVerbose, "qnn-htp: applyLoraStrength2D {}x{} \xE2\x86\x92 variant n_tokens={}", rows, cols,
                variant.inputSize);
    return true;
  }
  return false;
}

// Loads an adapter of LoRA version 1: strengths first, then one raw float file for each LoRA input
// of the variants. A failure part-way returns false with the earlier inputs already overwritten
// and the recorded adapter name unchanged.
bool QnnNspBaseModel::applyLoraWeights(const std::string& adapterName) {
  const auto logger = env ? env->getLogger() : nullptr;
  if (!hasLoraWeights) {
    tevra::logf(logger, kError, "qnn-htp: Model does not support LoRA weights.");
    return false;
  }
  if (loraVersion != 1 || !loraConfig) {
    tevra::logf(logger, kError, "qnn-htp: LoRA config is not enable for input weights");
    return false;
  }
  const auto adapter = loraConfig->getAdapter(adapterName);
  if (!adapter) {
    tevra::logf(logger, kError, "qnn-htp: Could not find lora weights config to apply ");
    return false;
  }
  if (adapter->weightsPath.empty()) {
    tevra::logf(logger, kError, "qnn-htp: LoRA weights dir is empty for {}", adapterName);
    return false;
  }
  for (const auto& alphaName : adapter->alphaNames) {
    if (!applyAlphaTensorFor(alphaName, loraConfig->getAlphaValue(alphaName), adapter)) {
      tevra::logf(logger, kError, "qnn-htp: Could not apply Alpha tensor ");
      return false;
    }
  }
  const std::string alphaTensor = loraConfig->getAlphaTensorName();
  // An absolute weightsPath replaces the model directory here, as the / operator of
  // std::filesystem does.
  const std::filesystem::path dir = m_params.modelDir / adapter->weightsPath;
  std::vector<float> values;
  for (auto& variant : variants) {
    for (auto& [name, t] : variant.inputs) {
      // The alpha tensor may have "lora" in its name too, but its content comes from the strengths
      // written above, not from a file.
      if (name.find("lora") == std::string::npos || name == alphaTensor) continue;
      void* buffer = ioTensor ? ioTensor->getBuffer(t.tensor) : nullptr;
      if (!buffer) return false;
      if (!isSafeComponent(name)) {
        tevra::logf(logger, kError, "NSPModel: Refusing LoRA weight tensor name {}", name);
        return false;
      }
      const std::string path = (dir / (name + ".raw")).string();
      const size_t n = t.dims.getNumElements();
      const pal::files::Descriptor file = pal::files::openRegular(path);
      if (!file) {
        tevra::logf(logger, kError, "NSPModel: Error opening file: {}", path);
        return false;
      }
      // One vector serves the inputs in turn and is resized to the tensor's element count; 1024
      // elements need 4096 bytes from the file, whatever type the tensor itself has.
      values.resize(n);
      if (!pal::files::readExactly(file.get(), values.data(), n * sizeof(float))) {
        tevra::logf(logger, kError, "NSPModel: Could not load {} - expected file size {}", path, n * 4);
        return false;
      }
      if (!writeValues(buffer, t, values.data(), n)) {
        tevra::logf(logger, kError, "Unsupported {} datatype for {} tensor", QnnUtils::DataType(t.dtype).name(), name);
        return false;
      }
    }
  }
  // Recorded so that strengths set later go to this adapter.
  loraConfig->setAppliedAdapterName(adapterName);
  return true;
}

}  // namespace dunmar
