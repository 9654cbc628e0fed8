// The NPU language model's state between runs: the token history file, the KV cache dump and
// load forwarded to the KV manager once no update job touches the cache, the IO buffers a caller
// asks for by tensor name, the cross-attention hidden states, the vision parameters and the reset
// to plain text positions.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "support/Trace.hpp"
#include "support/pal/RegularFile.hpp"

namespace dunmar {

namespace {
constexpr Scope kAllSplits{false, -1};
}  // namespace

// Writes the history as raw int32_t values with no header or count; loadTokenHistory recovers the
// count from the file size, so 3 tokens are exactly 12 bytes. With tracking off or an empty
// history it returns true without touching the path, and a file already there stays as it was.
bool QnnNspModel::saveTokenHistory(const std::string& path) {
  if (!m_trackTokenHistory || m_tokenHistory.empty()) return true;
  const auto logger = env ? env->getLogger() : nullptr;
  const pal::files::Descriptor out = pal::files::createRegular(path);
  if (!out) {
    tevra::logf(logger, kError, "Failed to open file for writing: {}", path);
    return false;
  }
  if (!pal::files::writeAll(out.get(), m_tokenHistory.data(), m_tokenHistory.size() * sizeof(int32_t))) {
    tevra::logf(logger, kError, "Failed to write token history to: {}", path);
    return false;
  }
  return true;
}

bool QnnNspModel::loadTokenHistory(const std::string& path) {
  const auto logger = env ? env->getLogger() : nullptr;
  const pal::files::Descriptor in = pal::files::openRegular(path);
  // errno has to be read before another call can overwrite it, which is why the logger is fetched
  // ahead of the open. A missing file is only a warning; other open failures fall through to the
  // error below.
  if (!in && errno == ENOENT) {
    tevra::logf(logger, kWarn, "Token history file not found: {}", path);
    return false;
  }
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0) {
    tevra::logf(logger, kError, "Failed to open file for reading: {}", path);
    return false;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0) {
    tevra::logf(logger, kError, "Token history file is empty or invalid: {}", path);
    return false;
  }
  // A size of 10 leaves a remainder of 2 and is refused. Up to this point a refusal leaves the
  // history in memory unchanged.
  if (size % sizeof(int32_t) != 0) {
    tevra::logf(logger, kError, "Improper file size (not multiple of int32_t): {}", path);
    return false;
  }
  // The old history is given up here, before the read, so a later failure cannot bring it back.
  m_tokenHistory.assign(static_cast<size_t>(size / sizeof(int32_t)), 0);
  if (!pal::files::readExactly(in.get(), m_tokenHistory.data(), static_cast<size_t>(size))) {
    tevra::logf(logger, kError, "Failed to read tokens from {}", path);
    // A short read would leave real tokens followed by the zeros from assign, so the history is
    // emptied rather than kept half filled.
    m_tokenHistory.clear();
    return false;
  }
  return true;
}

// Runs one cache operation on the KV manager after waiting for its pending work, then copies a
// manager failure into the model's own error state. Without a manager the result is a
// value-initialised Result: false for the dumps, 0 for the loads. The call's result is returned
// even when a failure was recorded.
template <class Result, class Call>
Result QnnNspModel::forwardToKV(Call&& call) {
  if (!m_kvManager) return Result{};
  m_kvManager->block(kAllSplits);
  const Result result = call(*m_kvManager);
  if (m_kvManager->failed()) {
    m_lastError = m_kvManager->m_lastError;
    // The message is stored before the flag is released, so a thread that reads the flag with
    // acquire order also sees the message. Keep this order.
    m_error.store(true, std::memory_order_release);
  }
  return result;
}

bool QnnNspModel::dumpKVCache(const std::string& path) {
  return forwardToKV<bool>([&](KVManager& kv) { return kv.dumpKVCache(path); });
}

bool QnnNspModel::dumpKVCacheToBuffer(KVCacheBuffer& buffer) {
  return forwardToKV<bool>([&](KVManager& kv) { return kv.dumpKVCache(buffer); });
}

// The unnamed flag is ignored. A return of 0 is also what the caller gets when there is no KV
// manager.
size_t QnnNspModel::loadKVCache(const std::string& path, bool) {
  return forwardToKV<size_t>([&](KVManager& kv) { return kv.loadKVCache(path); });
}

size_t QnnNspModel::loadKVCacheFromBuffer(KVCacheBuffer& buffer, bool) {
  return forwardToKV<size_t>([&](KVManager& kv) { return kv.loadKVCache(buffer); });
}

// Waits as forwardToKV does, but does not copy a manager failure into the model's error state; the
// same goes for getKVHead.
bool QnnNspModel::getCacheSpec(CacheFileSpec& spec) {
  if (!m_kvManager) return false;
  m_kvManager->block(kAllSplits);
  return m_kvManager->getCacheSpec(spec);
}

bool QnnNspModel::getKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data,
                            double* scales) {
  if (!m_kvManager) return false;
  m_kvManager->block(kAllSplits);
  return m_kvManager->getKVHead(spec, layer, head, static_cast<uint8_t*>(data), scales);
}

// Returns the token count of the variant it looked in, or 0 when there are no variants. That count
// comes back even if no tensor has the name, and `buffer` is then left untouched, so the caller
// must preset it to tell the two apart.
int64_t QnnNspModel::getIOBufferByName(const std::string& name, void*& buffer, bool isPrompt) {
  if (variantGraphCount.empty()) return 0;
  // Keys sort by token count first, so prompts take the largest variant and generation the
  // smallest. With keys (1, 4096) and (128, 4096), a prompt lookup uses and returns 128.
  const VariantKey key = isPrompt ? variantGraphCount.rbegin()->first : variantGraphCount.begin()->first;
  const auto logger = env ? env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "getIOBufferByName isPrompt {} token {} ctxt {}", isPrompt, key.first, key.second);
  for (QnnNspGraph& graph : graphs) {
    const auto it = graph.variants.find(key);
    if (it == graph.variants.end()) continue;
    GraphVariant* variant = it->second;
    // An output wins over an input of the same name, and the first graph that has either ends the
    // search.
    const QnnUtils::Tensor* found = variant->findOutput(name);
    const bool output = found != nullptr;
    if (!output) found = variant->findInput(name);
    if (found == nullptr) continue;
    buffer = bufferOf(found);
    tevra::logf(logger, kVerbose, "qnn-htp: getIOBufferByNam {} tensor_name {} address {} buffer_size {}",
                output ? "output" : "input", name, buffer, found->dims.getSize());
    break;
  }
  return key.first;
}

bool QnnNspModel::setCrossAttentionHiddenStates(const std::vector<float>& values) {
  const auto logger = env ? env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "nsp-model: setting cross attention hidden states of size {}",
              m_params.embeddingSize == 0 ? uint64_t{0} : values.size() / m_params.embeddingSize);
  // Zeroed before any check, so each refusal below leaves the model with no hidden states counted.
  m_crossAttentionCount = 0;
  const QnnUtils::Tensor* t = m_encoderHiddenStatesTensor;
  void* destination = bufferOf(t);
  const auto refuse = [this](const std::string& message) {
    m_lastError = message;
    m_error.store(true, std::memory_order_release);
    return false;
  };
  if (t == nullptr || destination == nullptr)
    return refuse("Cross attention: the model has no encoder_hidden_states input");
  // Despite its name, bitwidth counts bytes per element here: a 4096-byte tensor of width 2 takes
  // 2048 values. The max with 1 keeps a width of 0 from dividing by zero.
  const uint64_t width = t->dims.bitwidth;
  // Every write stays inside the tensor's buffer.
  if (values.size() > t->dims.getSize() / std::max<uint64_t>(width, 1))
    return refuse(fmt::format("Cross attention: {} values do not fit encoder_hidden_states ({} bytes)", values.size(),
                              t->dims.getSize()));
  if (t->dtype == QNN_DATATYPE_FLOAT_32) {
    std::memcpy(destination, values.data(), values.size() * sizeof(float));
  } else if (t->dtype == QNN_DATATYPE_FLOAT_16) {
    fp32ToFp16(static_cast<uint16_t*>(destination), values.data(), values.size());
  } else if (t->dtype == QNN_DATATYPE_UFIXED_POINT_16 && !t->quantParams.empty()) {
    // Only the first quantisation entry is used. A stored q stands for (q + offset) * scale, so
    // with scale 0.5 and offset -10 the minimum is -5 and the value 0 becomes 10.
    const double scale = t->quantParams[0].scale;
    const double minimum = t->quantParams[0].offset * scale;
    const double range = 65535.0 * scale;
    auto* out = static_cast<uint16_t*>(destination);
    for (size_t i = 0; i < values.size(); ++i) {
      const double q = range == 0 ? 0.0 : (values[i] - minimum) * 65535.0 / range;
      // Values outside the representable range saturate at 0 or 65535; those inside are truncated,
      // not rounded, so 10.9 becomes 10.
      out[i] = q < 0 ? uint16_t{0} : q > 65535.0 ? uint16_t{65535} : static_cast<uint16_t>(q);
    }
  } else {
    return refuse(fmt::format("Cross attention: encoder_hidden_states of data type {:#x} is not float32, float16 or "
                              "ufixed16", static_cast<uint32_t>(t->dtype)));
  }
  // Counts single values, not rows of embeddingSize as the log line above does.
  m_crossAttentionCount = values.size();
  return true;
}

bool QnnNspModel::setVisionParam(const std::vector<int32_t>& values) {
  const bool mrope =
      std::any_of(m_params.positionalEncodings.begin(), m_params.positionalEncodings.end(), [](const auto& entry) {
        const RopeScalingType type = entry.second.ropeScaling.ropeType;
        return type == RopeScalingType::QWEN2VL_MROPE || type == RopeScalingType::QWEN3VL_MROPE;
      });
  // An empty list is a no-op that returns true; it does not clear stored parameters, which reset()
  // does.
  if (!mrope || values.empty() || values == m_visionParam) return true;
  m_visionParam = values;
  // Rotary tables built from the former parameters no longer count as ready once these are stored.
  m_ropeReady = false;
  tevra::logf(env ? env->getLogger() : nullptr, kInfo,
              "after copy visionParam to m_visionParam, visionParam: {}, m_visionParam: {}", values, m_visionParam);
  return calculate_rope_embeddings();
}

// Both sides must be cleared: while the manager still reports a failure, the next forwarded cache
// call would copy it back into the model.
void QnnNspModel::clearFailures() {
  QnnNspBaseModel::clearFailures();
  if (m_kvManager) m_kvManager->clearFailure();
}

void QnnNspModel::reset() {
  QnnNspBaseModel::reset();
  if (!m_visionParam.empty()) {
    m_visionParam.clear();
    m_ropeReady = false;
    // A shared engine's model skips the rebuild; this one must happen. The flag comes back
    // however the rebuild ends.
    struct Restore {
      bool& flag;
      bool value;
      ~Restore() { flag = value; }
    } restore{sharedEngine, sharedEngine};
    // Must stay after the guard's declaration, which has already copied the old value; setting the
    // flag earlier would make the guard restore false.
    sharedEngine = false;
    (void)calculate_rope_embeddings();
  }
  // The group pointer is null when there is no linear attention group, and there is then no state
  // to reset.
  if (CacheGroup* group = linearAttentionGroup()) {
    resetLinearAttentionState(*group);
    m_lastLinearAttentionVariant = 0;
  }
}

}  // namespace dunmar
