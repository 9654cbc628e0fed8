// The linear-attention layers of a cache group, registered variant by variant.
#include <cstdint>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/kv/KVManager.hpp"

namespace dunmar {

// The first variant to register a layer creates its entry and supplies convIn, recurrentIn and
// recurrentOut; later variants of that layer add only their own convOut.
void KVManager::registerLinearAttentionTensor(CacheGroup& group, int32_t variant, const LinearAttentionFound& found) {
  const auto logger = m_env ? m_env->getLogger() : nullptr;
  const auto address = [](const QnnUtils::Tensor* t) { return reinterpret_cast<uintptr_t>(t); };
  for (const auto& [layer, t] : found) {
    // All four tensors are needed. The test comes before the map is touched, so a layer with a
    // null pointer leaves no half-filled entry and the other layers still register.
    if (!t.convIn || !t.convOut || !t.recurrentIn || !t.recurrentOut) {
      tevra::logf(logger, kError,
                  "Skipping linear attention layer {} variant {}: null tensor in array (conv_in={:#x}, conv_out={:#x}, "
                  "recurrent_in={:#x}, recurrent_out={:#x})",
                  layer, variant, address(t.convIn), address(t.convOut), address(t.recurrentIn),
                  address(t.recurrentOut));
      continue;
    }
    const int32_t key = static_cast<int32_t>(layer);
    auto it = group.linearAttention.find(key);
    if (it == group.linearAttention.end()) {
      it = group.linearAttention.try_emplace(key, m_traceLogger, layer).first;
      it->second.convIn = t.convIn;
      it->second.recurrentIn = t.recurrentIn;
      it->second.recurrentOut = t.recurrentOut;
    }
    // Stored by variant on both paths; registering the same variant again replaces its pointer.
    it->second.convOut[variant] = t.convOut;
    tevra::logf(logger, kVerbose, "Registered linear attention tensors for layer {} variant {}", layer, variant);
  }
}

}  // namespace dunmar
