// Linear-attention layers carry a convolution state and a recurrent state from one graph run
// to the next instead of a KV cache. This header finds a variant's state tensors by name and
// holds the per-step writers: the carry of the previous run's state outputs into the state
// inputs and the `linear_attn_mask` row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dunmar/kv/CacheGroup.hpp"
#include "dunmar/models/GraphVariant.hpp"
#include "dunmar/qnn/QnnUtils.hpp"
#include "support/Logger.hpp"

namespace dunmar::nsp {

// The linear-attention state tensors of one variant of size (ar, cl) into `found`, by the
// first digit run of the convolution output's name: every output containing "conv_state_"
// and ending in "_out" with its three partners (inputs for the "_in" names). A layer with a
// partner missing, or with a convolution output narrower than its input, is skipped with an
// error line; a later output of the same layer replaces an earlier one.
void findLinearAttentionTensors(const GraphVariant::TensorMap& inputs, const GraphVariant::TensorMap& outputs,
                                int32_t ar, int32_t cl, const std::shared_ptr<tevra::log::Logger>& logger,
                                LinearAttentionFound& found);

// Keeps the newest positions of the previous run's convolution output: for every height row
// h of the input, the last in.width positions of output row h (width out.width) go to input
// row h. Reads at most outDims.getSize() bytes of `out` and writes at most inDims.getSize()
// bytes of `in`; false, with nothing written, when the output is narrower or shorter than the
// input or their channels or element sizes differ.
bool carryConvState(const uint8_t* out, const QnnUtils::Dims& outDims, uint8_t* in, const QnnUtils::Dims& inDims);

// `linear_attn_mask` of a step: 16-bit entries 0 .. nProcess - 1 take the quantised 1.0,
// trunc(1 / scale - offset) saturated to 0 .. 65535, entries nProcess .. variant - 1 take 0.
// Writes at most `capacity` entries.
void writeLinearAttnMask(uint16_t* mask, size_t capacity, size_t nProcess, size_t variant,
                         const QnnUtils::QuantParam& quant);

}  // namespace dunmar::nsp
