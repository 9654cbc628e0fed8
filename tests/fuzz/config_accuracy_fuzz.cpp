// The accuracy configuration family: TevraAccuracyConfig_createFromJson, then free.
// Other standard exceptions, the JSON library's type errors among them, give -1 here.
#include "ConfigTarget.hpp"
#include "TevraAccuracy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tevra::fuzz::fuzzConfig(data, size, "TevraAccuracyConfig", &TevraAccuracyConfig_createFromJson, &TevraAccuracyConfig_free,
                          tevra::fuzz::OtherExceptions::General);
  return 0;
}
