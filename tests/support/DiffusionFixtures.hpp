// Helpers of the diffusion and encoder-decoder tests: settings files in a directory and
// tensors that own copies of given values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dunmar/common/Tensor.hpp"

namespace tevra::test {

// Writes `text` to dir/name and returns the path.
std::filesystem::path writeTextFile(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& text);

// Tensors owning a copy of the values, with the given dimensions.
dunmar::Tensor floatTensor(const std::vector<float>& values, std::vector<uint32_t> dims);
dunmar::Tensor halfTensor(const std::vector<uint16_t>& words, std::vector<uint32_t> dims);
dunmar::Tensor int64Tensor(const std::vector<int64_t>& values, std::vector<uint32_t> dims);
dunmar::Tensor int32Tensor(const std::vector<int32_t>& values, std::vector<uint32_t> dims);

// The elements of a float32, float16 or int64 tensor.
std::vector<float> floatsOf(const dunmar::Tensor& tensor);
std::vector<uint16_t> halvesOf(const dunmar::Tensor& tensor);
std::vector<int64_t> int64sOf(const dunmar::Tensor& tensor);

// The bit pattern of a float, for exact comparisons that also tell NaNs and zeros apart.
uint32_t bitsOf(float value);
std::vector<uint32_t> bitsOf(const std::vector<float>& values);

}  // namespace tevra::test
