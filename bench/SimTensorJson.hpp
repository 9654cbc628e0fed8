// One tensor of a hand-written simulated graph ({"graphs": [...]} of the fixture generator):
// an input the host writes, or an output it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tevra::bench {

inline nlohmann::json simTensor(const std::string& name, const char* type, std::vector<uint32_t> dims, double scale,
                                int32_t offset, bool out = false) {
  return {{"name", name}, {"type", out ? "APP_READ" : "APP_WRITE"}, {"data_type", type},
          {"quant", {{"scale", scale}, {"offset", offset}}}, {"dims", dims}};
}

}  // namespace tevra::bench
