// A KV manager over host buffers: graph tensors from a table, an environment with a capturing
// logger, optional worker pool, and access to the job machinery's inner state.
#pragma once

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/GraphType.hpp"
#include "dunmar/common/ThreadPool.hpp"
#include "dunmar/kv/CacheManager.hpp"
#include "dunmar/kv/ContextManager.hpp"
#include "dunmar/kv/KVManager.hpp"
#include "support/CapturingLogger.hpp"
#include "support/ResourceManager.hpp"
#include "support/GraphTensors.hpp"

namespace dunmar {

struct KVManagerTestAccess {
  static std::map<int32_t, KVManager::SplitState>& states(KVManager& kv) { return kv.m_splitStates; }
  static void runner(KVManager& kv, KVManager::SplitState* state) { kv.runner(state); }
  static void setNPast(KVManager& kv, int32_t n) { kv.m_nPast = n; }
};

}  // namespace dunmar

namespace tevra::test {

// Between minRuns and maxRuns tries at a run of 1 to maxCount positions; kept when its
// destinations, inside [0, dstLimit), are free. Sources lie inside [0, srcLimit).
inline std::vector<dunmar::Range> randomRuns(std::mt19937& rng, uint32_t srcLimit, uint32_t dstLimit,
                                             uint32_t maxRuns, uint32_t maxCount = 3, uint32_t minRuns = 0) {
  std::vector<dunmar::Range> runs;
  std::vector<bool> used(dstLimit, false);
  const uint32_t n = minRuns + rng() % (maxRuns - minRuns + 1);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t count = 1 + rng() % std::min(maxCount, std::min(srcLimit, dstLimit));
    const uint32_t src = rng() % (srcLimit - count + 1);
    const uint32_t dst = rng() % (dstLimit - count + 1);
    bool free = true;
    for (uint32_t c = 0; c < count; ++c) free = free && !used[dst + c];
    if (!free) continue;
    for (uint32_t c = 0; c < count; ++c) used[dst + c] = true;
    runs.push_back({static_cast<int32_t>(src), static_cast<int32_t>(dst), count});
  }
  return runs;
}

struct KVFixture {
  CapturingLogger capture{4};
  std::shared_ptr<dunmar::Env> env;
  GraphTensors graph;
  std::shared_ptr<dunmar::ThreadPool> pool;
  std::shared_ptr<dunmar::KVManager> kv;

  explicit KVFixture(uint32_t batch = 1) : graph(batch) {
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
    env->addLogger(capture.logger());
  }
  ~KVFixture() {
    if (pool) pool->stop();
  }

  void startPool(uint32_t workers, bool poll = false) {
    pool = std::make_shared<dunmar::ThreadPool>();
    pool->start(workers, 0, poll);
  }
  // After the graph was built.
  dunmar::KVManager& make() {
    kv = std::make_shared<dunmar::KVManager>(env, graph.api(), graph.io(), pool);
    return *kv;
  }
  // A group of `layers` pairs (head 0) in each of `splits` splits; layer ids run on across splits.
  dunmar::CacheGroup& addGroup(const std::string& prefix, bool scatter, uint32_t splits, uint32_t layers,
                               const dunmar::ContextManagementConfig& config = {},
                               uint32_t firstLayer = 0) {
    dunmar::CacheGroup group(env, prefix, scatter, config);
    dunmar::KVPairDescriptions d;
    for (uint32_t s = 0; s < splits; ++s)
      for (uint32_t l = 0; l < layers; ++l) {
        const uint32_t layer = firstLayer + s * layers + l;
        d[static_cast<int32_t>(s)][dunmar::makeKVId(layer, 0)] = graph.kvPair(prefix, layer, 0);
      }
    group.buildKVTensors(d);
    return kv->addCacheGroup(std::move(group));
  }
};

}  // namespace tevra::test
