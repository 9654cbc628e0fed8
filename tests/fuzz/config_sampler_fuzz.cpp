// The sampler configuration family: TevraSamplerConfig_createFromJson, then free.
// Other standard exceptions, the JSON library's type errors among them, give -1 here.
#include "ConfigTarget.hpp"
#include "TevraSampler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tevra::fuzz::fuzzConfig(data, size, "TevraSamplerConfig", &TevraSamplerConfig_createFromJson, &TevraSamplerConfig_free,
                          tevra::fuzz::OtherExceptions::General);
  return 0;
}
