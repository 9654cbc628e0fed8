// The KV cache as the engine sees it: one KVTensor per key/value pair of a graph split, and
// cache groups of the tensors whose names share a prefix and one layout.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dunmar/engines/NspEngineConfig.hpp"
#include "dunmar/kv/InferenceStep.hpp"
#include "dunmar/qnn/QnnUtils.hpp"
#include "support/Trace.hpp"

namespace dunmar {

class Env;
class QnnApi;
class CacheManager;
class ContextManager;

// (AR, CL): autoregression width and context length of a graph variant.
using Variant = std::pair<int32_t, int32_t>;

// Layer in the high 16 bits, head in the low 16.
using KVId = uint32_t;
constexpr KVId makeKVId(uint32_t layer, uint32_t head) { return (layer << 16) | (head & 0xFFFFu); }
// The first two runs of decimal digits in a tensor name as layer and head, each kept to 16
// bits; 0 for a run the name does not hold.
KVId kvIdOfName(const std::string& name);

class KVTensor : public tevra::profiling::Traceable {
 public:
  KVTensor(std::shared_ptr<tevra::profiling::TraceLogger> traceLogger, KVId id,
           const QnnUtils::Tensor* keyTensor, const QnnUtils::Tensor* valueTensor);
  KVTensor(KVTensor&& other) noexcept;
  KVTensor& operator=(KVTensor&&) = delete;
  KVTensor(const KVTensor&) = delete;
  ~KVTensor() override = default;

  const char* getTraceName() const override { return traceName; }

  KVId id = 0;
  uint8_t* key = nullptr;
  uint8_t* val = nullptr;
  uint32_t n_heads = 0;
  const QnnUtils::Tensor* keyTensor = nullptr;
  const QnnUtils::Tensor* valueTensor = nullptr;
  double keyScale = 1.0;
  int32_t keyOffset = 0;
  double valueScale = 1.0;
  int32_t valueOffset = 0;
  const QnnUtils::Tensor* anchorIn = nullptr;
  const QnnUtils::Tensor* anchorOut = nullptr;
  uint16_t anchorZeroPoint = 0;
  void* anchorInBuffer = nullptr;
  void* anchorOutBuffer = nullptr;
  void* scores = nullptr;
  std::vector<std::deque<int32_t>> headQueues;
  const char* traceName = nullptr;
};

// Convolution and recurrent state of one linear-attention layer.
class LinearAttentionTensor : public tevra::profiling::Traceable {
 public:
  LinearAttentionTensor(std::shared_ptr<tevra::profiling::TraceLogger> traceLogger, uint32_t layer)
      : Traceable(std::move(traceLogger)), layer(layer) {}
  const char* getTraceName() const override { return "LinearAttentionTensor"; }

  uint32_t layer = 0;
  const QnnUtils::Tensor* convIn = nullptr;
  std::map<int32_t, const QnnUtils::Tensor*> convOut;  // by variant AR-n
  const QnnUtils::Tensor* recurrentIn = nullptr;
  const QnnUtils::Tensor* recurrentOut = nullptr;
};

// The four state tensors of one linear-attention layer as one variant names them.
struct LinearAttentionTensors {
  const QnnUtils::Tensor* convIn = nullptr;
  const QnnUtils::Tensor* convOut = nullptr;
  const QnnUtils::Tensor* recurrentIn = nullptr;
  const QnnUtils::Tensor* recurrentOut = nullptr;
};
// What one variant holds, by layer number.
using LinearAttentionFound = std::map<uint32_t, LinearAttentionTensors>;

// What the model's set-up found for one KV id of one split.
struct KVPairDescription {
  const QnnUtils::Tensor* keyIn = nullptr;  // may be null
  uint64_t keyCacheBytes = 0;               // bytes of key cache the key input holds
  const QnnUtils::Tensor* keyOut = nullptr;
  const QnnUtils::Tensor* valueIn = nullptr;  // may be null
  const QnnUtils::Tensor* valueOut = nullptr;
};
using KVPairDescriptions = std::map<int32_t, std::map<KVId, KVPairDescription>>;

class CacheGroup {
 public:
  CacheGroup(std::shared_ptr<Env> env, std::string prefix, bool scatter,
             const ContextManagementConfig& config);
  CacheGroup(CacheGroup&&) noexcept;
  CacheGroup(const CacheGroup&) = delete;
  CacheGroup& operator=(const CacheGroup&) = delete;
  CacheGroup& operator=(CacheGroup&&) = delete;
  ~CacheGroup();

  // Turns the descriptions into KV tensors and picks the cache manager.
  void buildKVTensors(const KVPairDescriptions& descriptions);
  // Binds every tensor to its buffer and lets the cache manager finish.
  bool initialize(QnnApi* qnnApi);

  Variant translateVariant(int32_t ar, int32_t cl) const {
    const auto it = variantMap.find({ar, cl});
    return it == variantMap.end() ? Variant{ar, cl} : it->second;
  }
  void setNativeOutputVariants(const std::map<Variant, bool>& flags);
  // The step as this group sees it.
  InferenceStep mapInferenceStep(InferenceStep step) const;
  // Points the context manager at this group (after the group reached its final place).
  void bindContextManager();

  std::shared_ptr<Env> env;
  std::string prefix;
  uint8_t nBytes = 1;
  uint64_t nElem = 0;
  uint32_t n_embed = 0;
  bool quantized = true;
  bool scatter = false;
  uint32_t clear = 0;
  std::unique_ptr<CacheManager> cacheManager;
  std::unique_ptr<ContextManager> contextManager;
  int32_t n_kv = 0;
  Variant activeVariant{-1, -1};
  std::map<Variant, Variant> variantMap;
  std::map<int32_t, std::vector<KVTensor>> tensors;
  std::map<KVId, KVTensor*> tensorsById;
  std::map<Variant, bool> nativeOutput;
  std::map<int32_t, LinearAttentionTensor> linearAttention;
};

}  // namespace dunmar
