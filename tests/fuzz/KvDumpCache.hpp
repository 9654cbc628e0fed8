// The KV manager the kv_dump target loads into (geometry in KvDumpModel.hpp), over host
// buffers: one "past_" group, AR 1 over 64 positions, u8 keys and values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KvDumpModel.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/GraphType.hpp"
#include "dunmar/kv/CacheGroup.hpp"
#include "dunmar/kv/KVManager.hpp"
#include "support/ResourceManager.hpp"
#include "support/GraphTensors.hpp"

namespace tevra::fuzz::kvdump {

class Cache {
 public:
  // False from ok() when the manager refused its set-up (the reason in kv().m_lastError).
  Cache() {
    const int32_t cl = static_cast<int32_t>(kPositions) + 1;
    uint32_t layer = 0;
    for (const auto& split : splits())
      for (uint32_t heads : split) {
        m_graph.addKVPair("past_", layer, 0, heads, kEmbed, kPositions, 1, QNN_DATATYPE_UFIXED_POINT_8, 1, 0,
                          0.25f * (layer + 1));
        for (const char* kind : {"key", "value"})
          m_buffers.emplace_back(tevra::test::GraphTensors::kvName("past_", kind, layer, 0, true),
                                 uint64_t{heads} * kEmbed * kPositions);
        ++layer;
      }
    m_graph.build();
    m_kv = std::make_shared<dunmar::KVManager>(m_env, m_graph.api(), m_graph.io(), nullptr);
    m_kv->registerVariant(1, cl, dunmar::DECODER);
    dunmar::KVPairDescriptions d;
    layer = 0;
    for (size_t s = 0; s < splits().size(); ++s)
      for (size_t i = 0; i < splits()[s].size(); ++i, ++layer)
        d[static_cast<int32_t>(s)][dunmar::makeKVId(layer, 0)] = m_graph.kvPair("past_", layer, 0);
    dunmar::CacheGroup group(m_env, "past_", false, {});
    group.buildKVTensors(d);
    m_kv->addCacheGroup(std::move(group));
    m_kv->initialize(cl, "past_");
  }

  bool ok() const { return !m_kv->failed(); }
  dunmar::KVManager& kv() { return *m_kv; }

  // Every cache byte, for "nothing changed".
  std::vector<uint8_t> snapshot() {
    std::vector<uint8_t> all;
    for (const auto& [name, bytes] : m_buffers) {
      const uint8_t* p = m_graph.data(name);
      all.insert(all.end(), p, p + bytes);
    }
    return all;
  }
  void clearError() {
    m_kv->m_error.store(false);
    m_kv->m_lastError.clear();
  }
  // n_past and the group's entry count both n.
  bool holds(int32_t n) const { return m_kv->getNPast() == n && m_kv->getDefaultGroup()->n_kv == n; }

 private:
  std::shared_ptr<dunmar::Env> m_env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  tevra::test::GraphTensors m_graph;
  std::shared_ptr<dunmar::KVManager> m_kv;
  std::vector<std::pair<std::string, uint64_t>> m_buffers;  // every cache tensor and its bytes
};

}  // namespace tevra::fuzz::kvdump
