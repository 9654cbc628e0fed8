// The physical layout of one cache group's key and value buffers: where a step's new rows
// land, how many past entries a variant holds, and every data movement on the buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>

#include "dunmar/common/State.hpp"
#include "dunmar/kv/InferenceStep.hpp"
#include "dunmar/kv/KVCacheBuffer.hpp"
#include "dunmar/kv/KVUpdate.hpp"

namespace dunmar {

class Env;
class CacheGroup;
class KVTensor;

class CacheManager : public State {
 public:
  CacheManager(std::shared_ptr<Env> env, bool scatter) : env(std::move(env)), scatter(scatter) {}
  ~CacheManager() override = default;

  virtual void completeInit(CacheGroup& /*group*/) {}
  virtual void clear(CacheGroup& group, KVTensor& tensor) = 0;
  virtual bool reservedQuery() { return false; }
  virtual int32_t getNewIndex(const InferenceStep& step) { return step.ctx_size - step.variant; }
  virtual int32_t getPastCapacity(int32_t ar, int32_t cl) { return ar == cl ? ar : cl - ar; }
  virtual void setBatchCount(uint64_t count) { batchCount.store(count, std::memory_order_relaxed); }
  virtual void updateKV(CacheGroup& group, KVTensor& tensor, int32_t ar, int32_t cl,
                        const UpdateStrategy& strategy) = 0;
  virtual void reduceKV(CacheGroup& group, KVTensor& tensor, int32_t ar, int32_t cl,
                        const UpdateStrategy& strategy) = 0;
  virtual void moveKV(CacheGroup& group, KVTensor& tensor, int32_t ar, int32_t cl,
                      const UpdateStrategy& strategy) = 0;
  virtual void reshapeCache(CacheGroup& group, KVTensor& tensor, int32_t arOld, int32_t clOld,
                            int32_t arNew, int32_t clNew) = 0;
  virtual void loadCache(CacheGroup& group, KVTensor& tensor, std::istream& in, bool keys,
                         uint16_t n, uint16_t maxHeads, int32_t ar, int32_t cl) = 0;
  virtual void dumpCache(CacheGroup& group, KVTensor& tensor, std::ostream& out, bool keys,
                         uint16_t n, uint16_t maxHeads, int32_t ar, int32_t cl) = 0;
  virtual void dumpTensor(CacheGroup& group, KVTensor& tensor, KVCacheBuffer& out, bool keys,
                          uint16_t n, uint16_t maxHeads, int32_t ar, int32_t cl) = 0;
  virtual void copyHead(CacheGroup& group, const KVTensor& tensor, uint32_t head, uint32_t n,
                        int32_t ar, int32_t cl, uint8_t* out) const = 0;

  uint64_t getBatchCount() const noexcept { return batchCount.load(std::memory_order_relaxed); }

  std::shared_ptr<Env> env;
  bool scatter = false;

 protected:
  // The runs of one head: the strategy's own list for kind 1, else its per-head callable
  // (whose result lands in `scratch`).
  static const std::vector<Range>& headRuns(const UpdateStrategy& strategy, KVTensor& tensor, int head,
                                            std::vector<Range>& scratch);
  // Writes `bytes` zero bytes: the space of the heads a tensor lacks in a dump block.
  static void writeZeros(std::ostream& out, uint64_t bytes);

  // Every job of a group sets it (to the same value) before its updateKV, possibly from
  // several workers at once.
  std::atomic<uint64_t> batchCount{1};
};

// The manager of a group without KV tensors: nothing to move.
class EmptyManager final : public CacheManager {
 public:
  using CacheManager::CacheManager;

  void completeInit(CacheGroup& group) override;
  void clear(CacheGroup&, KVTensor&) override {}
  int32_t getNewIndex(const InferenceStep&) override { return 0; }
  void updateKV(CacheGroup&, KVTensor&, int32_t, int32_t, const UpdateStrategy&) override {}
  void reduceKV(CacheGroup&, KVTensor&, int32_t, int32_t, const UpdateStrategy&) override {}
  void moveKV(CacheGroup&, KVTensor&, int32_t, int32_t, const UpdateStrategy&) override {}
  void reshapeCache(CacheGroup&, KVTensor&, int32_t, int32_t, int32_t, int32_t) override {}
  void loadCache(CacheGroup&, KVTensor&, std::istream&, bool, uint16_t, uint16_t, int32_t,
                 int32_t) override {}
  void dumpCache(CacheGroup&, KVTensor&, std::ostream&, bool, uint16_t, uint16_t, int32_t,
                 int32_t) override {}
  void dumpTensor(CacheGroup&, KVTensor&, KVCacheBuffer&, bool, uint16_t, uint16_t, int32_t,
                  int32_t) override {}
  void copyHead(CacheGroup&, const KVTensor&, uint32_t, uint32_t, int32_t, int32_t,
                uint8_t*) const override {}
};

}  // namespace dunmar
