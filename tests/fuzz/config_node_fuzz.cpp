// The node configuration family: TevraNodeConfig_createFromJson, then free.
// Other standard exceptions, the JSON library's type errors among them, give -1 here.
#include "ConfigTarget.hpp"
#include "TevraNode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tevra::fuzz::fuzzConfig(data, size, "TevraNodeConfig", &TevraNodeConfig_createFromJson, &TevraNodeConfig_free,
                          tevra::fuzz::OtherExceptions::General);
  return 0;
}
