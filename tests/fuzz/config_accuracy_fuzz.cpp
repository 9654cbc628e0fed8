// The accuracy configuration family: TevraAccuracyConfig_createFromJson, then free.
#include "ConfigTarget.hpp"
#include "TevraAccuracy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tevra::fuzz::fuzzConfig(data, size, "TevraAccuracyConfig", &TevraAccuracyConfig_createFromJson, &TevraAccuracyConfig_free);
  return 0;
}
