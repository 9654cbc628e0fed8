// The tensor value passed between dialogs, engines, samplers, pipeline nodes, the training
// step and the diffusion model: a buffer with its element type, quantisation and shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace dunmar {

struct Tensor {
  // Element type codes.
  enum : int32_t {
    UFIXED_8 = 1,   // unsigned 8-bit, quantised
    UFIXED_16 = 2,  // unsigned 16-bit, quantised
    INT_32 = 3,
    INT_64 = 4,
    FLOAT_16 = 5,
    FLOAT_32 = 6,
    NO_TYPE = 255,
  };

  void* data = nullptr;
  int32_t type = NO_TYPE;
  double scale = 1.0;   // a quantised q stands for (q + offset) * scale
  int32_t offset = 0;
  uint64_t count = 0;   // elements
  std::vector<uint32_t> dims;  // outermost first
  // The buffer belongs to someone else (an engine's output buffer, say) and is never freed
  // here.
  bool borrowed = true;
  // The tensor's own value storage: a producer may fill it and point `data` into it. Such a
  // `data` is never freed, and a copy points into the copy's storage.
  std::vector<float> values;

  Tensor() = default;
  // Owned data is duplicated (malloc'd copy of count x element size bytes; none for an unknown
  // type or a zero count); borrowed data is shared. Throws std::bad_alloc when the copy cannot
  // be allocated or its size overflows.
  Tensor(const Tensor& other);
  Tensor& operator=(const Tensor& other);
  // The buffer (and its ownership) moves; the source is left a default tensor.
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  ~Tensor();

  // Bytes of one element of a type code; 0 for codes outside 1 to 6.
  static size_t elementSize(int32_t type) noexcept;

  // True when `data` points into `values`.
  bool dataInValues() const noexcept {
    if (data == nullptr || values.empty()) return false;
    const auto p = reinterpret_cast<uintptr_t>(data);
    const auto begin = reinterpret_cast<uintptr_t>(values.data());
    return p >= begin && p - begin < values.size() * sizeof(float);
  }
  // True when the destructor frees `data`.
  bool ownsData() const noexcept { return !borrowed && data != nullptr && !dataInValues(); }
};

// Named inputs of a training step: per input, a list of batches, each a list of tensors.
using TrainingData = std::unordered_map<std::string, std::vector<std::vector<Tensor>>>;

}  // namespace dunmar
