// Tensor data of a GGUF model file for the stand-ins and the test reference: the record of
// the library's reader (`gguf::readFile`, one parser for both), then each tensor's bytes
// from the data section, which starts at the end of the tensor descriptions rounded up to
// "general.alignment" (32 without it). F32 tensors are taken as stored and F16 tensors
// widened exactly; any other tensor type is refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tevra::sim::gguf {

inline constexpr uint32_t kTypeF32 = 0;
inline constexpr uint32_t kTypeF16 = 1;

struct Tensor {
  // The reader's order: outermost first (a matrix [out, in] of a file dimension list
  // (in, out) is {out, in}).
  std::vector<uint64_t> dims;
  uint32_t type = kTypeF32;  // as stored
  std::vector<float> values;  // row-major, dims' product elements
};

// Where a tensor's data lies: its description and the absolute offset of its bytes.
struct TensorPlace {
  std::vector<uint64_t> dims;  // as Tensor::dims
  uint32_t type = kTypeF32;
  uint64_t offset = 0;
  uint64_t elements = 0;
};

struct Model {
  // Integer metadata (any integer type, as 64-bit), float metadata and texts by key.
  std::map<std::string, uint64_t> integers;
  std::map<std::string, double> floats;
  std::map<std::string, std::string> texts;
  std::map<std::string, Tensor> tensors;
};

// Reads the whole file. False with a reason in `error` when the reader refuses the file, a
// tensor has an unsupported type, a duplicate name, or data outside the file.
bool load(const std::string& path, Model& out, std::string* error);

// The tensors' places by name, with every check of `load` but no data read.
bool index(const std::string& path, std::map<std::string, TensorPlace>& out, std::string* error);
// One tensor's values from its place (f16 widened exactly). False with a reason on a short read.
bool readTensor(const std::string& path, const std::string& name, const TensorPlace& place, std::vector<float>& values,
                std::string* error);

// A llama file stores the rotated rows of each query and key head in adjacent pairs: file row
// 2i and 2i + 1 rotate together by pos * base^(-2i / rotDim). Back to the half-split order of
// the simulated decoder: in each head of `headDim` rows of `columns` values, row i takes file
// row 2i and row rotDim / 2 + i file row 2i + 1 (i < rotDim / 2); rows from rotDim on stay.
// `rotDim` is even and at most headDim.
void halfSplitRows(std::vector<float>& matrix, uint32_t heads, uint32_t headDim, uint32_t rotDim, uint32_t columns);

}  // namespace tevra::sim::gguf
