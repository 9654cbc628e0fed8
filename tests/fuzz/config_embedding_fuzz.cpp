// The embedding configuration family: TevraEmbeddingConfig_createFromJson, then free.
#include "ConfigTarget.hpp"
#include "TevraEmbedding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tevra::fuzz::fuzzConfig(data, size, "TevraEmbeddingConfig", &TevraEmbeddingConfig_createFromJson, &TevraEmbeddingConfig_free);
  return 0;
}
