// Description of a caller's raw buffer: its dimensions, element type and quantisation, read
// from a data-configuration JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dunmar {

enum class DataType : int32_t {
  CHAR = 0,
  UINT8 = 1,
  INT8 = 2,
  UINT16 = 3,
  INT16 = 4,
  UINT32 = 5,
  INT32 = 6,
  UINT64 = 7,
  INT64 = 8,
  FLOAT = 9,  // "float" and "float32"
  DOUBLE = 10,
  UNDEFINED = 11,
};

struct IODataConfig {
  struct QuantParams {
    double scale = 0.0;
    int32_t offset = 0;
  };

  // The largest element count a description may give.
  static constexpr uint64_t kMaxElements = 0xFFFFFFFFull;

  std::vector<uint32_t> dimensions;
  uint64_t elementCount = 1;  // product of the dimensions, at most kMaxElements
  DataType dataType = DataType::UNDEFINED;
  std::optional<QuantParams> quantParams;

  // Reads {"dimensions": [...], "data-type": "<name>", "quant-params": {"scale", "offset"}}.
  // Throws std::runtime_error without "dimensions", with an unknown data type or with more
  // than kMaxElements elements ("Data config element count is too large"), and the JSON
  // library's type errors for values of the wrong type.
  static IODataConfig fromJson(const nlohmann::json& value);

  // The type of a name ("uint8_t", "float32", ...); UNDEFINED for any other text.
  static DataType dataTypeFromName(const std::string& name) noexcept;
};

}  // namespace dunmar
