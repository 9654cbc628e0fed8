/*
 * Sets up one group of KV tensors and picks the two objects that run it: a context manager, chosen
 * by the configured type, and a cache manager, chosen by the data format of the key tensors.
 * buildKVTensors comes before initialize, which fetches the buffers and hands the finished group
 * to the cache manager. A group that was given no tensors gets an EmptyManager there instead.
 * tensorsById points into the vectors of `tensors`, so those must not grow or be replaced once it
 * is filled.
 */
#include "dunmar/kv/CacheGroup.hpp"

#include <cctype>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/kv/CacheManager.hpp"
#include "dunmar/kv/ContextManager.hpp"
#include "dunmar/kv/KeyDiff.hpp"
#include "dunmar/kv/NativeKV.hpp"
#include "dunmar/kv/SlidingWindow.hpp"
#include "dunmar/kv/SmartMask.hpp"
#include "dunmar/qnn/QnnApi.hpp"

namespace dunmar {

namespace {

// Data format of the backend's own KV layout.
constexpr uint32_t kNativeKVFormat = 8;

// A null tensor or one without quantization parameters leaves both outputs as they were, so the
// members keep their initial values.
void firstQuant(const QnnUtils::Tensor* t, double& scale, int32_t& offset) {
  if (t != nullptr && !t->quantParams.empty()) {
    scale = t->quantParams.front().scale;
    offset = t->quantParams.front().offset;
  }
}

}  // namespace

// Takes the first two runs of digits in the name and leaves a missing one at 0: "key_3_h12" gives
// (3, 12), "key_3" gives (3, 0). Each number keeps its low 16 bits, so 65537 becomes 1, and
// masking at each digit keeps long runs from overflowing.
KVId kvIdOfName(const std::string& name) {
  uint32_t numbers[2] = {0, 0};
  size_t found = 0;
  for (size_t i = 0; i < name.size() && found < 2;) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
      ++i;
      continue;
    }
    uint32_t value = 0;
    for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i)
      value = (value * 10 + static_cast<uint32_t>(name[i] - '0')) & 0xFFFFu;
    numbers[found++] = value;
  }
  return makeKVId(numbers[0], numbers[1]);
}

KVTensor::KVTensor(std::shared_ptr<tevra::profiling::TraceLogger> traceLogger, KVId id,
                   const QnnUtils::Tensor* keyTensor, const QnnUtils::Tensor* valueTensor)
    : Traceable(std::move(traceLogger)),
      id(id),
      n_heads(keyTensor ? keyTensor->dims.height : 0),
      keyTensor(keyTensor),
      valueTensor(valueTensor) {
  firstQuant(keyTensor, keyScale, keyOffset);
  firstQuant(valueTensor, valueScale, valueOffset);
}

// The buffer and tensor pointers are copied, so only the head queues leave the source. The
// object's address changes, which breaks a tensorsById entry made before the move.
KVTensor::KVTensor(KVTensor&& o) noexcept
    : Traceable(std::move(o.m_traceLogger)),
      id(o.id),
      key(o.key),
      val(o.val),
      n_heads(o.n_heads),
      keyTensor(o.keyTensor),
      valueTensor(o.valueTensor),
      keyScale(o.keyScale),
      keyOffset(o.keyOffset),
      valueScale(o.valueScale),
      valueOffset(o.valueOffset),
      anchorIn(o.anchorIn),
      anchorOut(o.anchorOut),
      anchorZeroPoint(o.anchorZeroPoint),
      anchorInBuffer(o.anchorInBuffer),
      anchorOutBuffer(o.anchorOutBuffer),
      scores(o.scores),
      headQueues(std::move(o.headQueues)),
      traceName(o.traceName) {
  o.headQueues.clear();
}

CacheGroup::CacheGroup(std::shared_ptr<Env> env, std::string prefix, bool scatter,
                       const ContextManagementConfig& config)
    : env(std::move(env)), prefix(std::move(prefix)), scatter(scatter) {
  if (config.type == ContextManagementConfig::SLIDING_WINDOW) {
    contextManager = std::make_unique<SlidingWindow>(this->env, config);
  } else if (config.type == ContextManagementConfig::KEYDIFF) {
    contextManager = std::make_unique<KeyDiff>(this->env, config);
  } else {
    contextManager = std::make_unique<ContextManager>(this->env, config);
  }
}

CacheGroup::CacheGroup(CacheGroup&&) noexcept = default;

// The lookup by id goes before the tensors it points into, and both managers go last.
CacheGroup::~CacheGroup() {
  linearAttention.clear();
  nativeOutput.clear();
  tensorsById.clear();
  tensors.clear();
  variantMap.clear();
  contextManager.reset();
  cacheManager.reset();
}

// The context manager keeps a pointer to this group, and the defaulted move does not renew it.
// Call this once the group is at its final address.
void CacheGroup::bindContextManager() {
  if (contextManager) contextManager->setGroup(this);
}

void CacheGroup::buildKVTensors(const KVPairDescriptions& descriptions) {
  // Returning here leaves cacheManager unset, which initialize takes as a group without tensors.
  if (descriptions.empty() || descriptions.begin()->second.empty()) return;
  // The first pair speaks for the whole group: element size, width, quantization and layout are
  // read from it alone, and its keyOut must be set.
  const KVPairDescription& first = descriptions.begin()->second.begin()->second;
  nBytes = static_cast<uint8_t>(QnnUtils::DataType(first.keyOut->dtype).size());
  n_embed = first.keyOut->dims.width;
  quantized = QnnUtils::DataType(first.keyOut->dtype).typeClass() != 2;

  for (const auto& [split, byId] : descriptions) {
    std::vector<KVTensor>& list = tensors[split];
    list.reserve(list.size() + byId.size());
    for (const auto& [id, d] : byId) {
      list.emplace_back(nullptr, id, d.keyIn ? d.keyIn : d.keyOut, d.valueIn ? d.valueIn : d.valueOut);
    }
  }
  // Pointers are taken only after each list is complete, since growing a vector moves its
  // elements. An id found in several splits ends up at the last one visited.
  for (auto& [split, list] : tensors)
    for (KVTensor& t : list) tensorsById[t.id] = &t;

  // For quantized data this is the middle of the unsigned range, such as 0x80 = 128 for one byte.
  if (quantized) {
    if (nBytes == 1) clear = 0x80u;
    else if (nBytes == 2) clear = 0x8000u;
    else if (nBytes == 4) clear = 0x80000000u;
  } else {
    clear = 0;
  }

  const QnnUtils::Tensor* keyDesc = first.keyIn ? first.keyIn : first.keyOut;
  if (keyDesc->tensor != nullptr && keyDesc->tensor->v1.dataFormat == kNativeKVFormat) {
    cacheManager = std::make_unique<NativeKV>(env, scatter);
  } else {
    cacheManager = std::make_unique<SmartMask>(env, scatter);
  }

  // Elements of the first key cache: 4096 bytes at 2 bytes each give 2048. Without scatter one key
  // output is added, so dims of 1 x 1 x 32 x 4 make it 2176.
  nElem = nBytes == 0 ? 0 : first.keyCacheBytes / nBytes;
  if (!scatter) {
    const QnnUtils::Dims& d = first.keyOut->dims;
    nElem += static_cast<uint64_t>(d.batch) * d.height * d.width * d.channel;
  }
}

bool CacheGroup::initialize(QnnApi* qnnApi) {
  std::shared_ptr<IOTensor> io = qnnApi ? qnnApi->getIOTensor() : nullptr;
  if (!cacheManager) cacheManager = std::make_unique<EmptyManager>(env, scatter);
  for (auto& [split, list] : tensors) {
    for (KVTensor& t : list) {
      // Without an IOTensor the buffer pointers stay as they are, and completeInit still runs.
      if (!io) break;
      t.key = static_cast<uint8_t*>(io->getBuffer(t.keyTensor->tensor));
      t.val = static_cast<uint8_t*>(io->getBuffer(t.valueTensor->tensor));
      if (t.anchorIn) t.anchorInBuffer = io->getBuffer(t.anchorIn->tensor);
      if (t.anchorOut) t.anchorOutBuffer = io->getBuffer(t.anchorOut->tensor);
    }
  }
  cacheManager->completeInit(*this);
  if (cacheManager->failed()) return false;
  if (auto* keydiff = dynamic_cast<KeyDiff*>(contextManager.get())) keydiff->qnnApi = qnnApi;
  return true;
}

// Flags are stored under the translated variant, so variantMap must be filled first. When two
// variants translate to the same one, the later flag wins.
void CacheGroup::setNativeOutputVariants(const std::map<Variant, bool>& flags) {
  for (const auto& [variant, flag] : flags) {
    const auto it = variantMap.find(variant);
    nativeOutput[it == variantMap.end() ? variant : it->second] = flag;
  }
}

InferenceStep CacheGroup::mapInferenceStep(InferenceStep step) const {
  const Variant v = translateVariant(step.variant, step.ctx_size);
  step.variant = v.first;
  step.ctx_size = v.second;
  step.n_kv = n_kv;
  // Computed last because getNewIndex reads the translated variant and n_kv from the step.
  step.new_idx = cacheManager ? cacheManager->getNewIndex(step) : 0;
  return step;
}

}  // namespace dunmar
