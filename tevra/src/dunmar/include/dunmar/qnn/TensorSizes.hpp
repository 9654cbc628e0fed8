// The platform layer's tensor-size services. They live with the engine, not with the rest of
// the platform layer (pal/Files.hpp), because element sizes come from the engine's table of
// QNN data types (dunmar/qnn/QnnNames.hpp).
#pragma once

#include <cstdint>
#include <vector>

namespace pal::sizes {

// Element size of the QNN data type (fractional for sub-byte types) times the product of
// the dimensions.
uint64_t tensorBytes(uint32_t dataType, const std::vector<uint32_t>& dims);
uint64_t tensorBytes(uint32_t dataType, const std::vector<uint64_t>& dims);
// The element size truncated to an integer first.
uint32_t tensorBytesTruncated(uint32_t dataType, const std::vector<uint32_t>& dims);
double tensorBytesExact(uint32_t dataType, const std::vector<uint32_t>& dims);
// False when the size is 0.
bool tensorBytes(uint32_t dataType, const std::vector<uint32_t>& dims, uint64_t& bytes);
uint64_t elementCount(const std::vector<uint32_t>& dims);

}  // namespace pal::sizes
