// The engine configuration family: TevraEngineConfig_createFromJson, then free.
// Other standard exceptions, the JSON library's type errors among them, give -1 here.
#include "ConfigTarget.hpp"
#include "TevraEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tevra::fuzz::fuzzConfig(data, size, "TevraEngineConfig", &TevraEngineConfig_createFromJson, &TevraEngineConfig_free,
                          tevra::fuzz::OtherExceptions::General);
  return 0;
}
