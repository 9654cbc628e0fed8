// Element kernels of the embedding input conversion: a table element x becomes the engine
// element y = scale x x + offset (one fused multiply-add in double precision), converted
// toward zero and saturated to the output type's range (NaN gives 0). Rows of 8-bit and
// packed 4-bit sources, and long rows of 16-bit sources, are converted through the rule's
// results for every source value, rebuilt only when the settings change; a faster vector form
// (AVX-512, AVX2 or SSE2; SSSE3 for 4-bit sources) is taken only where it gives those same
// results for every source value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dunmar {

// Element types of embedding tables and engine inputs, by their data type names.
enum class EmbeddingType : uint8_t { Other, Float32, SFixed8, UFixed8, SFixed16, UFixed16, UFixed4 };

EmbeddingType embeddingTypeOf(std::string_view dataType) noexcept;

// One element by the rule above, into uint8_t, int8_t, uint16_t or int16_t.
template <class Out>
Out requantizeValue(double x, double scale, int32_t offset) noexcept;

// Requantises `count` elements of `from` at `source` into `count` elements of `to` at
// `destination` for the pairs with a rule: 8-bit and 16-bit, signed and unsigned, except
// unsigned into signed and signed 16-bit into unsigned 16-bit. Reads count x the source
// width and writes count x the output width; another pair writes nothing and returns false.
bool requantizeElements(EmbeddingType from, EmbeddingType to, const void* source, void* destination,
                        size_t count, double scale, int32_t offset) noexcept;

// Packed 4-bit source (two elements a byte, the low four bits first) into `to`, UFixed8 or
// UFixed16: reads count / 2 bytes, writes count rounded down to even elements. Another `to`
// writes nothing and returns false.
bool requantizeNibbles(const uint8_t* source, EmbeddingType to, void* destination, size_t count,
                       double scale, int32_t offset) noexcept;

namespace detail {

// Test hook: the widest vector form conversions may take from now on (0 none, 1 up to AVX2,
// 2 up to AVX-512; never more than the processor has), so that each form is checked on one
// machine. Returns the cap it replaces.
int capVectorForms(int cap) noexcept;

}  // namespace detail

}  // namespace dunmar
