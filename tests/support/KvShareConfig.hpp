// Configurations of the "kv-share" kind for tests and benchmarks: a one-engine dialog
// configuration turned into a kv-share one, and the CPU engine as its secondary.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace tevra::test {

// The dialog's type becomes "kv-share", its engine the "primary", and `secondary` joins it.
inline void makeKvShare(nlohmann::json& config, nlohmann::json secondary) {
  nlohmann::json& dialog = config["dialog"];
  dialog["type"] = "kv-share";
  nlohmann::json primary = dialog["engine"];
  primary["role"] = "primary";
  dialog["engine"] = nlohmann::json::array({std::move(primary), std::move(secondary)});
}

// The CPU engine on the GGUF file `modelBin`, with an 8-bit or a float cache, taking the cache
// over in memory or through files.
inline nlohmann::json cpuSecondary(const std::string& modelBin, bool quantized, bool inMemory) {
  return {{"version", 1},
          {"n-threads", 1},
          {"role", "secondary"},
          {"backend",
           {{"version", 1},
            {"type", "QnnGenAiTransformer"},
            {"QnnGenAiTransformer",
             {{"version", 1}, {"kv-quantization", quantized}, {"enable-in-memory-kv-share", inMemory}}}}},
          {"model", {{"version", 1}, {"type", "library"}, {"library", {{"version", 1}, {"model-bin", modelBin}}}}}};
}

}  // namespace tevra::test
