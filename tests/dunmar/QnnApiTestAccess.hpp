// The one reach into the QNN wrapper's members for tests (QnnApi befriends it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dunmar/qnn/QnnApi.hpp"
#include "support/ResourceManager.hpp"

namespace dunmar {

// Opens the wrapper's private state to tests through static functions that take the wrapper as an
// argument. The getters that return references show the live members, not copies, so they are
// valid only while the wrapper lives and change as it changes. mutableTable, setDeviceCreated and
// addGraphs let a test alter that state without going through the wrapper's own calls.
struct QnnApiTestAccess {
  static const QNN_INTERFACE_VER_TYPE& table(QnnApi& q) { return q.m_qnnInterface; }
  static QNN_INTERFACE_VER_TYPE& mutableTable(QnnApi& q) { return q.m_qnnInterface; }
  static uint32_t backendId(QnnApi& q) { return q.m_backendId; }
  static bool loggingInitialized(QnnApi& q) { return q.m_loggingInitialized; }
  static bool backendInitialized(QnnApi& q) { return q.m_backendInitialized; }
  static void* backendLibrary(QnnApi& q) { return q.m_backendLibrary; }
  static uint32_t perfProfile(QnnApi& q) { return q.m_perfProfile; }
  static bool hasExtensions(QnnApi& q) { return q.m_backendExtensions != nullptr; }
  // Sets only the flag; no device is created and no handle is stored.
  static void setDeviceCreated(QnnApi& q) { q.m_deviceCreated = true; }
  static const std::shared_ptr<tevra::ResourceManager>& resourceManager(QnnApi& q) {
    return q.m_resourceManager;
  }
  static const std::vector<Qnn_ContextHandle_t>& contexts(QnnApi& q) { return q.m_contexts; }
  static const std::vector<uint32_t>& graphsPerContext(QnnApi& q) { return q.m_graphsPerContext; }
  static const std::unordered_map<uint64_t, uint64_t>& contextIndexOfGraph(QnnApi& q) {
    return q.m_contextIndexOfGraph;
  }
  static const std::unordered_map<uint32_t, std::unordered_map<std::string, uint64_t>>& chunkSizes(QnnApi& q) {
    return q.m_chunkSizes;
  }
  static const std::unordered_map<uint64_t, Qnn_ContextHandle_t>& contextByIndex(QnnApi& q) {
    return q.m_contextByIndex;
  }
  // Gives the wrapper `n` records of its own, as a model library's compose function does.
  static void addGraphs(QnnApi& q, uint32_t n) {
    q.m_graphsInfo = static_cast<GraphInfo_t**>(std::calloc(n, sizeof(GraphInfo_t*)));
    for (uint32_t i = 0; i < n; ++i) {
      // Zeroed, so each field but the name set below starts empty. Nothing is freed here, as the
      // records belong to the wrapper from now on.
      auto* g = static_cast<GraphInfo_t*>(std::calloc(1, sizeof(GraphInfo_t)));
      // "g" and up to ten digits of a 32-bit index.
      g->graphName = static_cast<char*>(std::malloc(12));
      std::snprintf(g->graphName, 12, "g%u", i);
      q.m_graphsInfo[i] = g;
    }
    q.m_graphsCount = n;
    // One more record besides the n counted ones, left zeroed, so its name is null.
    q.m_scorerGraph = static_cast<GraphInfo_t*>(std::calloc(1, sizeof(GraphInfo_t)));
  }
};

}  // namespace dunmar
