// Element conversions of the NPU language model's step inputs and outputs: dequantising
// logits and embeddings into floats, quantising floats into an input tensor, and the small
// per-step fills (cache indexes, the valid-token mask word, ALiBi distances). All loops are
// plain and allocation-free so that they vectorise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "QnnTypes.h"
#include "dunmar/kv/InferenceStep.hpp"

namespace dunmar {

// Float values of `count` elements of `type`: float32 copied, float16 widened exactly,
// unsigned 8/16-bit fixed point as (q + offset) * scale computed in double and rounded to
// float. False for any other type (nothing written).
bool dequantizeToFloat(Qnn_DataType_t type, const void* source, size_t count, double scale, int32_t offset,
                       float* out) noexcept;
// The same for fixed point with q, offset and scale each taken as float first.
bool dequantizeToFloatSingle(Qnn_DataType_t type, const void* source, size_t count, double scale, int32_t offset,
                             float* out) noexcept;

// Writes `count` float values into elements `start`.. of a tensor buffer of `type`:
// float32 as is, float16 rounded to nearest even, unsigned 8/16-bit fixed point as
// trunc(x / scale - offset) clamped to the type's range. False for any other type.
bool quantizeFloats(Qnn_DataType_t type, double scale, int32_t offset, const float* values, size_t count,
                    void* buffer, size_t start) noexcept;

// The 16-bit word of a valid-token mask entry: trunc((numerator / n) / scale - offset),
// negative results 0, kept modulo 2^16.
uint16_t validMaskWord(double numerator, int32_t n, double scale, int32_t offset) noexcept;

// `variant` x `ctx_size` int32 distances from each query row's position to each cache slot's
// position; every other entry holds ctx_size. Bounded by `elements`.
void writeAlibiDistances(int32_t* tensor, size_t elements, const InferenceStep& step) noexcept;

// newIdx, newIdx + 1, ... into `count` int32 entries.
void writeCacheIndex(int32_t* tensor, size_t count, int32_t newIdx) noexcept;

// A tensor or prefix name made into one safe path component: "/", "\", NUL and control
// characters become "_". Empty for a name that would still step out of a directory ("", ".",
// "..").
std::string safePathComponent(const std::string& name);

}  // namespace dunmar
