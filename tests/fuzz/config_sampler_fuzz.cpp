// The sampler configuration family: TevraSamplerConfig_createFromJson, then free.
#include "ConfigTarget.hpp"
#include "TevraSampler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tevra::fuzz::fuzzConfig(data, size, "TevraSamplerConfig", &TevraSamplerConfig_createFromJson, &TevraSamplerConfig_free);
  return 0;
}
