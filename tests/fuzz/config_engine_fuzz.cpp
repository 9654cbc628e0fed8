// The engine configuration family: TevraEngineConfig_createFromJson, then free.
#include "ConfigTarget.hpp"
#include "TevraEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tevra::fuzz::fuzzConfig(data, size, "TevraEngineConfig", &TevraEngineConfig_createFromJson, &TevraEngineConfig_free);
  return 0;
}
