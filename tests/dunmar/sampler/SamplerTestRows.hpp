// Logits rows for the sampler and kernel tests: fixed-seed rows of the three stored element
// types and borrowed tensor views over them.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "dunmar/common/Tensor.hpp"

namespace sampler_test {

template <class T>
constexpr int32_t typeCode() {
  if constexpr (std::is_same_v<T, uint8_t>) return dunmar::Tensor::UFIXED_8;
  if constexpr (std::is_same_v<T, uint16_t>) return dunmar::Tensor::UFIXED_16;
  return dunmar::Tensor::FLOAT_32;
}

// A tensor borrowing `row`.
template <class T>
dunmar::Tensor view(std::vector<T>& row, double scale = 1.0, int32_t offset = 0) {
  dunmar::Tensor t;
  t.data = row.data();
  t.type = typeCode<T>();
  t.count = row.size();
  t.dims = {1, static_cast<uint32_t>(row.size())};
  t.scale = scale;
  t.offset = offset;
  t.borrowed = true;
  return t;
}

// A row of n values from a fixed seed: uniform codes, or normal floats with spread `sigma`.
template <class T>
std::vector<T> randomRow(size_t n, uint32_t seed, double sigma = 2.0) {
  std::mt19937 gen(seed);
  std::vector<T> row(n);
  if constexpr (std::is_same_v<T, float>) {
    std::normal_distribution<float> dist(0.f, static_cast<float>(sigma));
    for (auto& v : row) v = dist(gen);
  } else {
    std::uniform_int_distribution<uint32_t> dist(0, std::numeric_limits<T>::max());
    for (auto& v : row) v = static_cast<T>(dist(gen));
  }
  return row;
}

// Quantisation that gives a useful spread of logits per element type.
template <class T>
struct Quant {
  static constexpr double scale = std::is_same_v<T, uint8_t> ? 0.05 : (std::is_same_v<T, uint16_t> ? 0.0002 : 1.0);
  static constexpr int32_t offset = std::is_same_v<T, uint8_t> ? -128 : (std::is_same_v<T, uint16_t> ? -32768 : 0);
};

}  // namespace sampler_test
