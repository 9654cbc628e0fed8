// The NPU engine's parameter record: every setting the engine and its NPU models read, filled
// once by the engine's constructor from its configuration and the dialog's context. The
// initial values here are the defaults of absent keys. Each NPU model keeps a const copy and
// reads its settings from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/engines/NspEngineConfig.hpp"

namespace dunmar {

class LoraConfig;

// How caller-provided input buffers are kept: "persistent" 0, "regular" 1, any other text 2.
enum class ExternalBufferType : uint32_t {
  PERSISTENT = 0,
  REGULAR = 1,
  UNSUPPORTED = 2,
};

struct NspEngineParams {
  bool isEncoder = false;  // "model-architecture-type": "encoder"
  std::filesystem::path modelDir;
  std::vector<std::string> modelFiles;
  std::map<int32_t, int32_t> latencyMap;
  std::vector<std::string> executeSelectGraphs;
  bool loadSelectGraphs = false;
  bool useMmap = true;
  uint64_t dataAlignmentSize = 0;
  bool useAsyncInit = true;
  bool sharedEngine = false;
  uint64_t mmapBudget = 0;
  uint64_t spillFillBufSize = 0;
  int64_t contextSize = 0;
  int32_t kvDim = 128;
  int32_t batchSize = 1;
  int32_t padToken = -1;
  int32_t imgToken = -1;
  uint64_t embeddingSize = 0;
  uint64_t perLayerEmbeddingSize = 0;
  uint32_t nThreads = 4;  // 0 when "disable-kv-cache" is set
  uint64_t cpuMask = 0;
  bool poll = false;
  std::string backendLib;
  std::string backendExtConfig;
  std::string debugPath = "tevra_debug";
  std::string draftTokenMap;
  bool debugSpecs = false;
  bool debugTensors = false;
  bool dumpOutputs = false;
  bool debugQnn = false;
  std::string kvUpdateMethod = "POINTER_SHIFT";
  std::string lmheadWeightDir;
  std::string maskType;
  bool crossAttention = false;
  bool linearAttention = false;
  bool enableGraphSwitching = false;
  int32_t embeddingLength = -1;
  std::string embeddingDataType;
  bool pooledOutput = true;
  bool disableKvCache = false;
  std::string graphSwitchingLoraPolicy;
  uint8_t loraVersion = 0;
  bool hasLora = false;  // a "loraConfig" was given
  bool weightSharedLora = false;
  bool skipLoraValidation = false;
  std::shared_ptr<LoraConfig> loraConfig;
  PositionalEncodingTable positionalEncodings;
  std::string defaultCacheGroup = "past_";
  CacheGroupTable cacheGroups;
  VisionParamConfig visionParam;
  ExternalBufferType bufferType = ExternalBufferType::PERSISTENT;
  std::string dlcPath;
};

}  // namespace dunmar
