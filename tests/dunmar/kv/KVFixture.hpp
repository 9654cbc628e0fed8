// A KV manager over host buffers: graph tensors from a table, an environment with a capturing
// logger, optional worker pool, and access to the job machinery's inner state.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ResourceManager.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/GraphType.hpp"
#include "dunmar/ThreadPool.hpp"
#include "dunmar/kv/CacheManager.hpp"
#include "dunmar/kv/ContextManager.hpp"
#include "dunmar/kv/KVManager.hpp"
#include "support/CapturingLogger.hpp"
#include "support/graph-tensors.hpp"

namespace dunmar {

struct KVManagerTestAccess {
  static std::map<int32_t, KVManager::SplitState>& states(KVManager& kv) { return kv.m_splitStates; }
  static void runner(KVManager& kv, KVManager::SplitState* state) { kv.runner(state); }
  static void setNPast(KVManager& kv, int32_t n) { kv.m_nPast = n; }
};

}  // namespace dunmar

namespace tevra::test {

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
