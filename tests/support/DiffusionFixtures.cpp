/*
 * Turns vectors of plain values into tensors that own their data, and turns tensors back into
 * vectors for comparison. The typed functions are thin wrappers that pair an element type with its
 * tensor type code over two shared templates, owning and elementsOf.
 */
#include "DiffusionFixtures.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "dunmar/common/OwnedTensor.hpp"

namespace tevra::test {

namespace {

// T must have the width of an element of `type`, because the copy is sized by T. The dimensions
// are not checked against the number of values.
template <class T>
dunmar::Tensor owning(int32_t type, const std::vector<T>& values, std::vector<uint32_t> dims) {
  dunmar::Tensor tensor = dunmar::detail::makeOwnedTensor(type, values.size());
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(tensor.data, values.data(), values.size() * sizeof(T));
  tensor.dims = std::move(dims);
  return tensor;
}

template <class T>
std::vector<T> elementsOf(const dunmar::Tensor& tensor, int32_t type) {
  // Checked before copying, since an element of another width would make the byte count wrong.
  if (tensor.type != type) throw std::logic_error("tensor of another type");
  std::vector<T> values(static_cast<size_t>(tensor.count));
  if (!values.empty()) std::memcpy(values.data(), tensor.data, values.size() * sizeof(T));
  return values;
}

}  // namespace

std::filesystem::path writeTextFile(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& text) {
  const std::filesystem::path path = dir / name;
  // Binary mode keeps line endings as given on every platform.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

dunmar::Tensor floatTensor(const std::vector<float>& values, std::vector<uint32_t> dims) {
  return owning(dunmar::Tensor::FLOAT_32, values, std::move(dims));
}

// Takes raw half-precision bit patterns, not numbers: 0x3C00 stands for 1.0.
dunmar::Tensor halfTensor(const std::vector<uint16_t>& words, std::vector<uint32_t> dims) {
  return owning(dunmar::Tensor::FLOAT_16, words, std::move(dims));
}

dunmar::Tensor int64Tensor(const std::vector<int64_t>& values, std::vector<uint32_t> dims) {
  return owning(dunmar::Tensor::INT_64, values, std::move(dims));
}

dunmar::Tensor int32Tensor(const std::vector<int32_t>& values, std::vector<uint32_t> dims) {
  return owning(dunmar::Tensor::INT_32, values, std::move(dims));
}

std::vector<float> floatsOf(const dunmar::Tensor& tensor) { return elementsOf<float>(tensor, dunmar::Tensor::FLOAT_32); }

std::vector<uint16_t> halvesOf(const dunmar::Tensor& tensor) {
  return elementsOf<uint16_t>(tensor, dunmar::Tensor::FLOAT_16);
}

std::vector<int64_t> int64sOf(const dunmar::Tensor& tensor) { return elementsOf<int64_t>(tensor, dunmar::Tensor::INT_64); }

uint32_t bitsOf(float value) {
  uint32_t bits;
  // Copying the bytes avoids the undefined behaviour of reading a float through an integer
  // pointer. 0.0 gives 0 and -0.0 gives 0x80000000, although the two compare equal as floats.
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::vector<uint32_t> bitsOf(const std::vector<float>& values) {
  std::vector<uint32_t> out;
  out.reserve(values.size());
  for (const float value : values) out.push_back(bitsOf(value));
  return out;
}

}  // namespace tevra::test
