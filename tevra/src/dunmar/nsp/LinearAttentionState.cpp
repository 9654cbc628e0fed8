/*
 * Pairs the state tensors of linear attention layers, carries convolution state from a graph's
 * output to its input, and writes the mask of processed rows. The finder records a layer only when
 * its four tensors exist and the output is at least as wide as the input, the same width rule
 * carryConvState checks before it copies.
 */
#include "dunmar/nsp/LinearAttentionState.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "dunmar/common/Log.hpp"

namespace dunmar::nsp {

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const QnnUtils::Tensor* find(const GraphVariant::TensorMap& map, const std::string& name) {
  const auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

uintptr_t address(const QnnUtils::Tensor* t) { return reinterpret_cast<uintptr_t>(t); }

}  // namespace

void findLinearAttentionTensors(const GraphVariant::TensorMap& inputs, const GraphVariant::TensorMap& outputs,
                                int32_t ar, int32_t cl, const std::shared_ptr<tevra::log::Logger>& logger,
                                LinearAttentionFound& found) {
  for (const auto& [name, tensor] : outputs) {
    // The convolution output drives the search; the names of the other three tensors are derived
    // from its name.
    if (name.find("conv_state_") == std::string::npos || !endsWith(name, "_out")) continue;
    const uint32_t layer = kvIdOfName(name) >> 16;
    const std::string recurrentOutName = QnnUtils::replaceFirst(name, "conv_state_", "recurrent_state_");
    LinearAttentionTensors t;
    t.convOut = &tensor;
    t.convIn = find(inputs, QnnUtils::replaceFirst(name, "_out", "_in"));
    t.recurrentOut = find(outputs, recurrentOutName);
    t.recurrentIn = find(inputs, QnnUtils::replaceFirst(recurrentOutName, "_out", "_in"));
    if (!t.convIn || !t.recurrentIn || !t.recurrentOut) {
      tevra::logf(logger, kError,
                  "Linear attention layer {} variant {}x{} missing tensors: conv_in={:#x} conv_out={:#x} "
                  "recurrent_in={:#x} recurrent_out={:#x} - skipping",
                  layer, ar, cl, address(t.convIn), address(t.convOut), address(t.recurrentIn),
                  address(t.recurrentOut));
      // A skipped layer gets no new entry in found, while the remaining layers are still
      // collected.
      continue;
    }
    if (t.convOut->dims.width < t.convIn->dims.width) {
      tevra::logf(logger, kError, "Linear attention layer {} variant {}x{}: conv_out.width ({}) < conv_in.width ({})",
                  layer, ar, cl, t.convOut->dims.width, t.convIn->dims.width);
      continue;
    }
    found[layer] = t;
  }
}

// Copies the last inDims.width columns of each row, the newest part of a wider output. Returns
// false on mismatched dimensions before touching the input; the buffers must not overlap, as
// memcpy requires.
bool carryConvState(const uint8_t* out, const QnnUtils::Dims& outDims, uint8_t* in, const QnnUtils::Dims& inDims) {
  if (outDims.width < inDims.width || outDims.height < inDims.height || outDims.channel != inDims.channel ||
      outDims.bitwidth != inDims.bitwidth)
    return false;
  const uint64_t element = uint64_t{inDims.channel} * inDims.bitwidth;
  const uint64_t rowBytes = uint64_t{inDims.width} * element;
  // Output width 7 and input width 3 skip 4 columns per row. The width check above keeps this
  // unsigned subtraction from wrapping.
  const uint64_t skip = uint64_t{outDims.width - inDims.width} * element;
  const uint64_t outRow = uint64_t{outDims.width} * element;
  for (uint32_t h = 0; h < inDims.height; ++h) std::memcpy(in + h * rowBytes, out + h * outRow + skip, rowBytes);
  return true;
}

void writeLinearAttnMask(uint16_t* mask, size_t capacity, size_t nProcess, size_t variant,
                         const QnnUtils::QuantParam& quant) {
  // The quantized form of 1.0: scale 0.25 and offset -10 give 4 + 10 = 14. Clamping comes before
  // the cast because converting an out-of-range double to uint16_t is undefined.
  double one = std::trunc(1.0 / quant.scale - quant.offset);
  one = one > 0.0 ? one : 0.0;  // NaN gives 0
  one = one < 65535.0 ? one : 65535.0;
  const auto word = static_cast<uint16_t>(one);
  // With variant 8, capacity 6 and nProcess 3, three entries get the word and three get 0; entries
  // past rows keep their content.
  const size_t rows = std::min(variant, capacity);
  const size_t marked = std::min(nProcess, rows);
  std::fill(mask, mask + marked, word);
  std::fill(mask + marked, mask + rows, uint16_t{0});
}

}  // namespace dunmar::nsp
