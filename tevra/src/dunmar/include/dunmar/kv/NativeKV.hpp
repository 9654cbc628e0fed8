// Cache manager of caches in the accelerator's own tiled layout, 8-bit elements stored
// signed (the flat unsigned byte XOR 0x80).
//
// Per tensor, with E = n_embed, H heads and CL the context length the cache is laid out for,
// each head occupies CL x E bytes for keys and as many for values, heads one after another:
//   key (p, j)   with Pk = min(CL, 256):
//     (p / Pk) Pk E + (j / 32) Pk 32 + (j % 4) + 4 (p % 32) + 128 ((j / 4) % 8) + 1024 ((p % Pk) / 32)
//   value (p, j) with Pv = min(E, 64):
//     (j / Pv) CL Pv + (p / 32) Pv 32 + (p % 4) + 4 (j % 32) + 128 ((p / 4) % 8) + 1024 ((j % Pv) / 32)
// The step's new rows follow the H cache heads: tiled the same way with AR in place of CL when
// the variant's outputs are native, else flat ([head][E][AR] keys, [head][AR][E] values).
// Dumps, loads and head exports are flat and unsigned, byte for byte as SmartMask's.
//
// The layout is consistent only for CL a multiple of 32 and at most 256 or a multiple of 256,
// and E a multiple of 32 and at most 64 or a multiple of 64: completeInit refuses other
// variants. Every write stays inside H x CL x E bytes of the cache for the CL given.
#pragma once

#include "dunmar/kv/CacheManager.hpp"

namespace dunmar {

class NativeKV final : public CacheManager {
 public:
  using CacheManager::CacheManager;

  const char* getTraceName() const override { return "NativeKV"; }
  void completeInit(CacheGroup& group) override;
  void clear(CacheGroup& group, KVTensor& tensor) override;
  int32_t getNewIndex(const InferenceStep& step) override { return roundUp32(step.n_kv); }
  int32_t getPastCapacity(int32_t ar, int32_t cl) override {
    if (ar == cl) return ar;
    return ar > 0 ? cl - roundUp32(ar) : cl;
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

  // Whether `positions` x `embed` can be laid out in tiles (see above).
  static bool layoutFits(int64_t positions, uint32_t embed);

 private:
  static int32_t roundUp32(int32_t n) { return (n + 31) / 32 * 32; }
  // False (and the State marked) unless the group is 8-bit quantised.
  bool checkEightBit(const CacheGroup& group);
};

}  // namespace dunmar
