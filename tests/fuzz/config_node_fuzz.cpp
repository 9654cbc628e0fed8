// The node configuration family: TevraNodeConfig_createFromJson, then free.
#include "ConfigTarget.hpp"
#include "TevraNode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tevra::fuzz::fuzzConfig(data, size, "TevraNodeConfig", &TevraNodeConfig_createFromJson, &TevraNodeConfig_free);
  return 0;
}
