// Cache manager of plain row-major caches: entries stay where they were written, a step's
// new rows go to free slots and the attention mask marks the valid ones.
//
// Per tensor, with W bytes per element, E = n_embed, H heads, L the row length of a variant
// (CL for scatter groups, CL - AR for concat groups) and B cache copies:
//   keys   [copy][head][E][L]   followed by the step's new keys   [copy][head][E][AR]
//   values [copy][head][L][E]   followed by the step's new values [copy][head][AR][E]
#pragma once

#include <functional>

#include "dunmar/kv/CacheManager.hpp"

namespace dunmar {

class SmartMask final : public CacheManager {
 public:
  using CacheManager::CacheManager;

  const char* getTraceName() const override { return "SmartMask"; }
  void completeInit(CacheGroup& group) override;
  void clear(CacheGroup& group, KVTensor& tensor) override;
  int32_t getNewIndex(const InferenceStep& step) override {
    return scatter ? step.n_kv : step.ctx_size - step.variant;
  }
  void updateKV(CacheGroup& group, KVTensor& tensor, int32_t ar, int32_t cl,
                const UpdateStrategy& strategy) override;
  void reduceKV(CacheGroup& group, KVTensor& tensor, int32_t ar, int32_t cl,
                const UpdateStrategy& strategy) override;
  void moveKV(CacheGroup& group, KVTensor& tensor, int32_t ar, int32_t cl,
              const UpdateStrategy& strategy) override;
  void reshapeCache(CacheGroup& group, KVTensor& tensor, int32_t arOld, int32_t clOld,
                    int32_t arNew, int32_t clNew) override;
  void loadCache(CacheGroup& group, KVTensor& tensor, std::istream& in, bool keys, uint16_t n,
                 uint16_t maxHeads, int32_t ar, int32_t cl) override;
  void dumpCache(CacheGroup& group, KVTensor& tensor, std::ostream& out, bool keys, uint16_t n,
                 uint16_t maxHeads, int32_t ar, int32_t cl) override;
  void dumpTensor(CacheGroup& group, KVTensor& tensor, KVCacheBuffer& out, bool keys, uint16_t n,
                  uint16_t maxHeads, int32_t ar, int32_t cl) override;
  void copyHead(CacheGroup& group, const KVTensor& tensor, uint32_t head, uint32_t n, int32_t ar,
                int32_t cl, uint8_t* out) const override;

 private:
  int64_t rowLength(int32_t ar, int32_t cl) const { return scatter ? cl : cl - ar; }

  // Fills `count` elements with the group's clear value.
  std::function<void(void*, size_t)> m_clearer;
};

}  // namespace dunmar
