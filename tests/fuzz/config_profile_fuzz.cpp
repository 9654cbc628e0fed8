// The profile configuration family: TevraProfileConfig_createFromJson, then free.
#include "ConfigTarget.hpp"
#include "TevraProfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tevra::fuzz::fuzzConfig(data, size, "TevraProfileConfig", &TevraProfileConfig_createFromJson, &TevraProfileConfig_free);
  return 0;
}
