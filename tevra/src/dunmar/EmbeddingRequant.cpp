#include "dunmar/EmbeddingRequant.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace dunmar {

EmbeddingType embeddingTypeOf(std::string_view dataType) noexcept {
  if (dataType == "QNN_DATATYPE_FLOAT_32") return EmbeddingType::Float32;
  if (dataType == "QNN_DATATYPE_SFIXED_POINT_8") return EmbeddingType::SFixed8;
  if (dataType == "QNN_DATATYPE_UFIXED_POINT_8") return EmbeddingType::UFixed8;
  if (dataType == "QNN_DATATYPE_SFIXED_POINT_16") return EmbeddingType::SFixed16;
  if (dataType == "QNN_DATATYPE_UFIXED_POINT_16") return EmbeddingType::UFixed16;
  if (dataType == "QNN_DATATYPE_UFIXED_POINT_4") return EmbeddingType::UFixed4;
  return EmbeddingType::Other;
}

template <class Out>
Out requantizeValue(double x, double scale, int32_t offset) noexcept {
  const double y = std::fma(scale, x, static_cast<double>(offset));
  if (std::isnan(y)) return 0;
  constexpr double lo = std::numeric_limits<Out>::min();
  constexpr double hi = std::numeric_limits<Out>::max();
  if (y <= lo) return std::numeric_limits<Out>::min();
  if (y >= hi) return std::numeric_limits<Out>::max();
  return static_cast<Out>(y);  // toward zero
}

template uint8_t requantizeValue<uint8_t>(double, double, int32_t) noexcept;
template int8_t requantizeValue<int8_t>(double, double, int32_t) noexcept;
template uint16_t requantizeValue<uint16_t>(double, double, int32_t) noexcept;
template int16_t requantizeValue<int16_t>(double, double, int32_t) noexcept;

namespace {

// Rows longer than this from 8-bit sources go through a table of the 256 results, built by
// the element rule, so both forms give the same values.
constexpr size_t kTableThreshold = 512;

template <class In, class Out>
void requantizeRow(const void* source, void* destination, size_t count, double scale, int32_t offset) noexcept {
  const auto* in = static_cast<const unsigned char*>(source);
  auto* out = static_cast<unsigned char*>(destination);
  if constexpr (sizeof(In) == 1) {
    if (count >= kTableThreshold) {
      Out table[256];
      for (int v = 0; v < 256; ++v) {
        const auto x = static_cast<In>(static_cast<uint8_t>(v));
        table[v] = requantizeValue<Out>(static_cast<double>(x), scale, offset);
      }
      for (size_t i = 0; i < count; ++i) std::memcpy(out + i * sizeof(Out), &table[in[i]], sizeof(Out));
      return;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    In x;
    std::memcpy(&x, in + i * sizeof(In), sizeof(In));
    const Out y = requantizeValue<Out>(static_cast<double>(x), scale, offset);
    std::memcpy(out + i * sizeof(Out), &y, sizeof(Out));
  }
}

using RowKernel = void (*)(const void*, void*, size_t, double, int32_t) noexcept;

struct RequantRule {
  EmbeddingType from;
  EmbeddingType to;
  RowKernel kernel;
};

constexpr RequantRule kRequantRules[] = {
    {EmbeddingType::SFixed8, EmbeddingType::SFixed8, &requantizeRow<int8_t, int8_t>},
    {EmbeddingType::SFixed8, EmbeddingType::SFixed16, &requantizeRow<int8_t, int16_t>},
    {EmbeddingType::SFixed8, EmbeddingType::UFixed16, &requantizeRow<int8_t, uint16_t>},
    {EmbeddingType::UFixed8, EmbeddingType::UFixed8, &requantizeRow<uint8_t, uint8_t>},
    {EmbeddingType::UFixed8, EmbeddingType::UFixed16, &requantizeRow<uint8_t, uint16_t>},
    {EmbeddingType::SFixed16, EmbeddingType::SFixed8, &requantizeRow<int16_t, int8_t>},
    {EmbeddingType::SFixed16, EmbeddingType::SFixed16, &requantizeRow<int16_t, int16_t>},
    {EmbeddingType::UFixed16, EmbeddingType::UFixed8, &requantizeRow<uint16_t, uint8_t>},
    {EmbeddingType::UFixed16, EmbeddingType::UFixed16, &requantizeRow<uint16_t, uint16_t>},
};

template <class Out>
void requantizeNibbleRow(const uint8_t* source, void* destination, size_t count, double scale,
                         int32_t offset) noexcept {
  Out table[16];
  for (int v = 0; v < 16; ++v) table[v] = requantizeValue<Out>(static_cast<double>(v), scale, offset);
  auto* out = static_cast<unsigned char*>(destination);
  for (size_t k = 0; k < count / 2; ++k) {
    const Out pair[2] = {table[source[k] & 0x0F], table[source[k] >> 4]};
    std::memcpy(out + 2 * k * sizeof(Out), pair, sizeof(pair));
  }
}

}  // namespace

bool requantizeElements(EmbeddingType from, EmbeddingType to, const void* source, void* destination,
                        size_t count, double scale, int32_t offset) noexcept {
  for (const RequantRule& rule : kRequantRules) {
    if (rule.from == from && rule.to == to) {
      rule.kernel(source, destination, count, scale, offset);
      return true;
    }
  }
  return false;
}

bool requantizeNibbles(const uint8_t* source, EmbeddingType to, void* destination, size_t count,
                       double scale, int32_t offset) noexcept {
  if (to == EmbeddingType::UFixed16) {
    requantizeNibbleRow<uint16_t>(source, destination, count, scale, offset);
    return true;
  }
  if (to == EmbeddingType::UFixed8) {
    requantizeNibbleRow<uint8_t>(source, destination, count, scale, offset);
    return true;
  }
  return false;
}

}  // namespace dunmar
