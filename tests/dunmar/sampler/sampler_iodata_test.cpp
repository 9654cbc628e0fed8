/*
 * Checks how a JSON data config is read into an IODataConfig. Type names are looked up through
 * dataTypeFromName, while dimensions, element count and quantisation come out of fromJson, which
 * returns a config or throws. The tests share no state, so each table row stands alone and can be
 * changed without touching the others.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "dunmar/common/IODataConfig.hpp"

namespace {
namespace sampler_iodata_test {

using dunmar::DataType;
using dunmar::IODataConfig;
using nlohmann::json;

TEST(IODataConfig, DataTypeNames) {
  const std::pair<const char*, DataType> names[] = {
      {"char", DataType::CHAR},     {"uint8_t", DataType::UINT8},   {"int8_t", DataType::INT8},
      {"uint16_t", DataType::UINT16}, {"int16_t", DataType::INT16}, {"uint32_t", DataType::UINT32},
      {"int32_t", DataType::INT32}, {"uint64_t", DataType::UINT64}, {"int64_t", DataType::INT64},
      {"float", DataType::FLOAT},   {"float32", DataType::FLOAT},   {"double", DataType::DOUBLE},
      {"Float", DataType::UNDEFINED}, {"", DataType::UNDEFINED},
  };
  // The lookup is case sensitive: "float" and "float32" both give FLOAT, but "Float" gives
  // UNDEFINED rather than an exception.
  for (const auto& [name, type] : names) EXPECT_EQ(IODataConfig::dataTypeFromName(name), type) << name;
}

TEST(IODataConfig, Dimensions) {
  struct Case {
    const char* config;
    std::vector<uint32_t> dims;
    uint64_t count;
  };
  // Fractions are cut, so 2.9 becomes 2, and booleans count as 1 and 0. An object gives its values
  // in key order, because the JSON library sorts its keys: the 5 under "a" comes before the 3
  // under "b". With null or an empty array no factor is left, and the empty product is 1.
  const Case cases[] = {
      {R"({"dimensions": [1, 128], "data-type": "int32_t"})", {1, 128}, 128},
      {R"({"dimensions": [2.9, true, false], "data-type": "float"})", {2, 1, 0}, 0},
      {R"({"dimensions": {"b": 3, "a": 5}, "data-type": "float"})", {5, 3}, 15},
      {R"({"dimensions": 7, "data-type": "float"})", {7}, 7},
      {R"({"dimensions": null, "data-type": "float"})", {}, 1},
      {R"({"dimensions": [], "data-type": "float"})", {}, 1},
      // The largest count taken, and a zero dimension after an oversized product.
      {R"({"dimensions": [65537, 65535], "data-type": "int32_t"})", {65537, 65535}, 0xFFFFFFFFull},
      {R"({"dimensions": [65536, 65536, 0], "data-type": "int32_t"})", {65536, 65536, 0}, 0},
  };
  for (const Case& c : cases) {
    const IODataConfig config = IODataConfig::fromJson(json::parse(c.config));
    EXPECT_EQ(config.dimensions, c.dims) << c.config;
    // 65537 * 65535 is 2^32 - 1, one below the count that the Refusals test expects to be
    // rejected.
    EXPECT_EQ(config.elementCount, c.count) << c.config;
    // None of these configs has a quant-params key, so the optional must stay empty.
    EXPECT_FALSE(config.quantParams.has_value());
  }
}

TEST(IODataConfig, QuantParams) {
  auto read = [](const char* text) { return IODataConfig::fromJson(json::parse(text)).quantParams; };
  const auto full = read(R"({"dimensions": [1], "data-type": "uint8_t", "quant-params": {"scale": 0.05, "offset": -128}})");
  // Stops the test here if the optional is empty, since the next lines dereference it.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->scale, 0.05);
  EXPECT_EQ(full->offset, -128);
  // A quant-params key that is present but gives no scale or offset, even a plain number, still
  // yields a value, with both fields 0.
  for (const char* text : {R"({"dimensions": [1], "data-type": "uint8_t", "quant-params": {}})",
                           R"({"dimensions": [1], "data-type": "uint8_t", "quant-params": 3})"}) {
    const auto q = read(text);
    ASSERT_TRUE(q) << text;
    EXPECT_EQ(q->scale, 0.0);
    EXPECT_EQ(q->offset, 0);
  }
}

TEST(IODataConfig, Refusals) {
  struct Case {
    const char* config;
    const char* text;
  };
  // An array at the top level is reported as missing dimensions, and an unknown type name gets the
  // same message as an absent one.
  const Case cases[] = {
      {R"({"data-type": "float"})", "dimensions not found in the data config."},
      {R"([1, 2])", "dimensions not found in the data config."},
      {R"({"dimensions": [1]})", "Encountered undefined dataType during i/o data config."},
      {R"({"dimensions": [1], "data-type": "half"})", "Encountered undefined dataType during i/o data config."},
      {R"({"dimensions": ["1"], "data-type": "float"})", "type must be number, but is string"},
      {R"({"dimensions": [1], "data-type": 9})", "type must be string, but is number"},
      // 2^32 elements: as 4-byte elements that is 16 GiB, and 2^62 of them wrap a 64-bit size.
      {R"({"dimensions": [65536, 65536], "data-type": "int32_t"})", "Data config element count is too large"},
      {R"({"dimensions": [4294967295, 4294967295, 4294967295, 4], "data-type": "int32_t"})",
       "Data config element count is too large"},
  };
  for (const Case& c : cases) {
    try {
      IODataConfig::fromJson(json::parse(c.config));
      // Reached only when fromJson returned instead of throwing.
      ADD_FAILURE() << c.config;
    } catch (const std::exception& e) {
      // Looks for a part of the message, because the JSON library puts its own exception id in
      // front of the text.
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

}  // namespace sampler_iodata_test
}  // namespace
