// The pipeline configuration family: TevraPipelineConfig_createFromJson, then free.
#include "ConfigTarget.hpp"
#include "TevraPipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tevra::fuzz::fuzzConfig(data, size, "TevraPipelineConfig", &TevraPipelineConfig_createFromJson, &TevraPipelineConfig_free);
  return 0;
}
