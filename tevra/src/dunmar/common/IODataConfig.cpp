#include "dunmar/common/IODataConfig.hpp"

#include <cmath>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dunmar {

namespace {

// One dimension: integers and booleans give their value, floating values their integral part.
uint32_t dimensionOf(const nlohmann::json& value) {
  if (value.is_number_float()) {
    const double whole = std::trunc(value.get<double>());
    // Out-of-range values wrap like integers instead of being undefined conversions.
    if (!std::isfinite(whole) || std::fabs(whole) >= 0x1p63) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(whole));
  }
  return value.get<uint32_t>();
}

}  // namespace

DataType IODataConfig::dataTypeFromName(const std::string& name) noexcept {
  struct Entry {
    std::string_view name;
    DataType type;
  };
  static constexpr Entry kTable[] = {
      {"char", DataType::CHAR},       {"uint8_t", DataType::UINT8},   {"int8_t", DataType::INT8},
      {"uint16_t", DataType::UINT16}, {"int16_t", DataType::INT16},   {"uint32_t", DataType::UINT32},
      {"int32_t", DataType::INT32},   {"uint64_t", DataType::UINT64}, {"int64_t", DataType::INT64},
      {"float", DataType::FLOAT},     {"float32", DataType::FLOAT},   {"double", DataType::DOUBLE},
  };
  for (const Entry& entry : kTable) {
    if (entry.name == name) return entry.type;
  }
  return DataType::UNDEFINED;
}

IODataConfig IODataConfig::fromJson(const nlohmann::json& value) {
  IODataConfig config;
  if (!value.is_object() || !value.contains("dimensions")) {
    throw std::runtime_error("dimensions not found in the data config.");
  }
  // A single number iterates as itself, null as nothing, an object by its values. The count
  // stays at most kMaxElements, so every byte size derived from it fits 64 bits.
  bool tooLarge = false;
  for (const auto& dimension : value.at("dimensions")) {
    const uint32_t d = dimensionOf(dimension);
    config.dimensions.push_back(d);
    if (d == 0) {
      config.elementCount = 0;
      tooLarge = false;
    } else if (config.elementCount != 0 && (tooLarge || config.elementCount > kMaxElements / d)) {
      tooLarge = true;
    } else {
      config.elementCount *= d;
    }
  }
  if (const auto it = value.find("data-type"); it != value.end()) {
    config.dataType = dataTypeFromName(it->get<std::string>());
  }
  if (config.dataType == DataType::UNDEFINED) {
    throw std::runtime_error("Encountered undefined dataType during i/o data config.");
  }
  if (tooLarge) throw std::runtime_error("Data config element count is too large");
  if (const auto it = value.find("quant-params"); it != value.end()) {
    QuantParams params;
    if (it->is_object()) {
      if (const auto s = it->find("scale"); s != it->end()) params.scale = s->get<double>();
      if (const auto o = it->find("offset"); o != it->end()) params.offset = o->get<int32_t>();
    }
    config.quantParams = params;
  }
  return config;
}

}  // namespace dunmar
