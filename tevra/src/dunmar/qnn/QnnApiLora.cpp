// LoRA adapters as binary sections of the loaded graphs: applied at once, or cached per graph
// and applied right before that graph runs.
#include <limits>
#include <memory>
#include <string>

#include "dunmar/qnn/QnnApi.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "support/ResourceManager.hpp"

namespace dunmar {

namespace {

// Both the immediate and the cached path pass this section type to contextApplyBinarySection.
constexpr QnnContext_SectionType_t kUpdatableSection = 1;

// Wraps the bytes without copying them: the result holds just a pointer and a size. Whoever keeps
// the buffer must keep the bytes alive for as long. applyBinarySection does so with a local, while
// cached sections depend on m_adapterBinaries.
QnnContext_Buffer_t sectionBuffer(void* data, uint64_t size) {
  QnnContext_Buffer_t b{};
  b.version = QNN_CONTEXT_BUFFER_VERSION_1;
  b.v1.memType = QNN_CONTEXTMEMTYPE_RAW;
  b.v1.binaryBuf.data = data;
  b.v1.binaryBuf.dataSize = size;
  return b;
}

}  // namespace

// Patches one graph at once. The file is read anew on each call, bypassing m_adapterBinaries, and
// its bytes are released on return, so nothing may hold on to the section afterwards.
bool QnnApi::applyBinarySection(uint64_t graphIndex, const std::string& path) {
  if (graphIndex >= m_graphsCount) {
    QNN_ERROR("Passed split %zu base Model graphcount %zu", static_cast<size_t>(graphIndex),
              static_cast<size_t>(m_graphsCount));
    return false;
  }
  uint64_t size = 0;
  // A throwing size query is folded into size 0, so an unreadable file and an empty one take the
  // same failure branch below.
  try {
    size = m_resourceManager->getBufferSize(path);
  } catch (const std::exception&) {
    size = 0;
  }
  std::shared_ptr<unsigned char> bytes;
  // The array deleter is needed because the memory comes from new[]. For size 0 nothing is
  // allocated, and the next test stops before the null pointer reaches the reader.
  if (size != 0)
    bytes = std::shared_ptr<unsigned char>(new unsigned char[size], std::default_delete<unsigned char[]>());
  if (size == 0 || !tevra::ResourceManager::readBinaryFromFile(path, bytes, size)) {
    QNN_ERROR("Failed to read binary data for context index = %zu", static_cast<size_t>(graphIndex));
    return false;
  }
  // The hooks bracket the backend call: a failure here stops the patch before the graph is
  // touched, whereas a failing after hook reports false with the section already applied.
  if (auto* ext = extensions()) {
    if (!ext->beforeContextApplyBinarySection()) {
      QNN_ERROR("Extensions Failure in beforeContextApplyBinarySection() graph = %zu", static_cast<size_t>(graphIndex));
      return false;
    }
  }
  if (m_qnnInterface.contextApplyBinarySection == nullptr) {
    QNN_ERROR("contextApplyBinarySection interface not supported!!");
    return false;
  }
  Qnn_ContextHandle_t context = contextOfGraphIndex(graphIndex);
  Qnn_GraphHandle_t graph = m_graphsInfo[graphIndex]->graph;
  if (context == nullptr || graph == nullptr) {
    QNN_ERROR(" contexthandle or graph handle is null for patch no = %zu", static_cast<size_t>(graphIndex));
    return false;
  }
  const QnnContext_Buffer_t section = sectionBuffer(bytes.get(), size);
  const Qnn_ErrorHandle_t e =
      m_qnnInterface.contextApplyBinarySection(context, graph, kUpdatableSection, &section, nullptr, nullptr);
  if (e != QNN_SUCCESS) {
    QNN_ERROR("Could not apply patch for graph = %zu errocode = %zu", static_cast<size_t>(graphIndex),
              static_cast<size_t>(e));
    return false;
  }
  if (auto* ext = extensions()) {
    if (!ext->afterContextApplyBinarySection()) {
      QNN_ERROR("Extensions Failure in afterContextApplyBinarySection() graph = %zu", static_cast<size_t>(graphIndex));
      return false;
    }
  }
  return true;
}

bool QnnApi::applyBinarySectionByName(const std::string& graphName, const std::string& path) {
  // Uses find rather than operator[], so an unknown name does not add an entry pointing at graph
  // 0.
  auto it = m_graphIndexByName.find(graphName);
  if (it == m_graphIndexByName.end()) {
    QNN_ERROR("No graph named %s", graphName.c_str());
    return false;
  }
  return applyBinarySection(it->second, path);
}

// Applies one adapter file to all graphs of a split, either now or by storing a section for
// applyCachedLoraAdapter. The graphs per split, d, come from the adapter itself, so split 1 with d
// = 2 covers graphs 2 and 3 and needs at least 4 loaded graphs.
bool QnnApi::applyBinarySectionsToSplit(uint64_t split, const std::string& path, bool useMmap, bool graphSwitching,
                                        const std::string& policy, bool weightShared) {
  if (m_qnnInterface.contextApplyBinarySection == nullptr) {
    QNN_ERROR("contextApplyBinarySection Interface not suported!!");
    return false;
  }
  // A cheap first check before any file work. The exact range can be tested only once d is known.
  if (split >= m_graphsCount) {
    QNN_ERROR("Passed split %zu base Model graphcount %zu", static_cast<size_t>(split),
              static_cast<size_t>(m_graphsCount));
    return false;
  }
  // An adapter loaded earlier under the same path is reused with its stored size, so a file
  // changed on disk since then is not read again.
  const auto held = m_adapterBinaries.find(path);
  uint64_t size = 0;
  if (held != m_adapterBinaries.end()) {
    size = held->second.size;
  } else {
    try {
      size = m_resourceManager->getBufferSize(path);
    } catch (const std::exception&) {
      size = 0;
    }
  }
  const auto& system = m_resourceManager->getSystemInterface();
  // From here on, each return has to free this handle first, until it is released after the graph
  // count is read.
  QnnSystemContext_Handle_t handle = nullptr;
  if (system.systemContextCreate == nullptr || system.systemContextCreate(&handle) != QNN_SUCCESS) {
    QNN_ERROR("Could not create system handle for context index = %zu", static_cast<size_t>(split));
    return false;
  }
  const QnnSystemContext_BinaryInfo_t* info = nullptr;
  std::shared_ptr<uint8_t> adapter;
  // The held bytes still have to be parsed again, because info belongs to the system handle and
  // the handle of the earlier call is gone.
  if (held != m_adapterBinaries.end()) {
    adapter = held->second.bytes;
    Qnn_ContextBinarySize_t infoSize = 0;
    if (system.systemContextGetBinaryInfo(handle, adapter.get(), size, &info, &infoSize) != QNN_SUCCESS) {
      QNN_ERROR("Failed to get context binary info for context index = %zu", static_cast<size_t>(split));
      system.systemContextFree(handle);
      return false;
    }
  } else {
    // Adapters are read from their own path: a preloaded cache holds model binaries only.
    if (size == 0 || !mapBinary(useMmap, adapter, path, size, split, graphSwitching, handle, info)) {
      QNN_ERROR("Failed to map context Binary for contextIdx: %zu", static_cast<size_t>(split));
      system.systemContextFree(handle);
      return false;
    }
    // This reference keeps the bytes alive after the call returns, which the raw pointers in
    // m_cachedSections need. It is stored only after a successful mapping, so a failed path is
    // tried afresh next time.
    m_adapterBinaries[path] = HeldAdapter{adapter, size};
  }
  // The count must be taken before the handle is freed, since info points into memory that goes
  // with it.
  const uint64_t d = getNumGraphInBinary(info);
  system.systemContextFree(handle);
  // Zero must be refused here because the range check divides by d. That division keeps (split +
  // 1) * d from overflowing. With split 1, d = 2 and 3 loaded graphs, 4 > 3 fails.
  if (d == 0) {
    QNN_ERROR(" numAdapterGraph is <=0 ");
    return false;
  }
  // The adapter names how many graphs a split has: the whole split must be loaded.
  if (split + 1 > std::numeric_limits<uint64_t>::max() / d || (split + 1) * d > m_graphsCount) {
    QNN_ERROR("Passed split %zu base Model graphcount %zu", static_cast<size_t>(split),
              static_cast<size_t>(m_graphsCount));
    return false;
  }
  // Weight sharing defers in either mode, while the policy counts only with graph switching. So
  // "lazy" without switching or weight sharing still applies at once.
  const bool deferred = graphSwitching ? (policy == "lazy" || weightShared) : weightShared;
  // One buffer serves every graph of the split, as they are all patched from the same adapter
  // bytes.
  const QnnContext_Buffer_t section = sectionBuffer(adapter.get(), size);
  // Graphs are handled in index order, and a failure returns at once without undoing those already
  // patched or cached.
  for (uint64_t g = split * d; g < split * d + d; ++g) {
    Qnn_ContextHandle_t context = contextOfGraphIndex(g);
    Qnn_GraphHandle_t graph = m_graphsInfo[g]->graph;
    if (context == nullptr || graph == nullptr) {
      QNN_ERROR("Contexthandle or graph handle is null for patch no = %zu ", static_cast<size_t>(g));
      return false;
    }
    // The hooks run for deferred graphs too, although no backend call lies between them;
    // applyCachedBinarySection runs them again when the section is really applied.
    if (auto* ext = extensions()) {
      if (!ext->beforeContextApplyBinarySection()) {
        QNN_ERROR("Extensions Failure in beforeContextApplyBinarySection() graph = %zu", static_cast<size_t>(g));
        return false;
      }
    }
    if (deferred) {
      // Keyed by graph handle, so a later adapter for the same graph replaces this entry. The
      // context is stored as well, which spares a lookup by index at apply time.
      m_cachedSections[graph] = CachedSection{false, g, section, context};
    } else {
      const Qnn_ErrorHandle_t e =
          m_qnnInterface.contextApplyBinarySection(context, graph, kUpdatableSection, &section, nullptr, nullptr);
      if (e != QNN_SUCCESS) {
        QNN_ERROR("Could not Apply Patch for graph = %zu error code = %zu ", static_cast<size_t>(g),
                  static_cast<size_t>(e));
        return false;
      }
    }
    if (auto* ext = extensions()) {
      if (!ext->afterContextApplyBinarySection()) {
        QNN_ERROR("Extensions Failure in afterContextApplyBinarySection() graph = %zu", static_cast<size_t>(g));
        return false;
      }
    }
  }
  // Runs once for the whole split, after the loop, and in the deferred case as well. split * d is
  // its first graph.
  if (!updateGraphsFromBinary(adapter, size, split * d)) {
    QNN_ERROR("qnn-htp: Adapter updateIOEncodings failed");
    return false;
  }
  return true;
}

// Expects applyBinarySectionsToSplit to have stored a section for this graph, since operator[]
// would insert a default entry. applyCachedLoraAdapter calls it with m_loraMutex held.
bool QnnApi::applyCachedBinarySection(Qnn_GraphHandle_t graph) {
  CachedSection& entry = m_cachedSections[graph];
  Qnn_ErrorHandle_t e = QNN_SUCCESS;
  if (auto* ext = extensions()) {
    if (!ext->beforeContextApplyBinarySection()) {
      QNN_ERROR("Extensions Failure in beforeContextApplyBinarySection() graph = %zu",
                static_cast<size_t>(entry.graphIndex));
      return false;
    }
    if (m_qnnInterface.contextApplyBinarySection)
      e = m_qnnInterface.contextApplyBinarySection(entry.context, graph, kUpdatableSection, &entry.buffer, nullptr,
                                                   nullptr);
  } else if (m_qnnInterface.contextApplyBinarySection == nullptr) {
    entry.applied = true;
    return true;
  } else {
    e = m_qnnInterface.contextApplyBinarySection(entry.context, graph, kUpdatableSection, &entry.buffer, nullptr,
                                                 nullptr);
  }
  if (e != QNN_SUCCESS) {
    QNN_ERROR("Could not apply patch for graph = %zu error code = %zu ", static_cast<size_t>(entry.graphIndex),
              static_cast<size_t>(e));
    return false;
  }
  if (auto* ext = extensions()) {
    if (!ext->afterContextApplyBinarySection()) {
      QNN_ERROR("Extensions Failure in afterContextApplyBinarySection() graph = %zu",
                static_cast<size_t>(entry.graphIndex));
      return false;
    }
  }
  entry.applied = true;
  return true;
}

// Remembers just the last graph it patched, by handle. A repeated call for that graph returns at
// once, but running A, B, A applies three sections. The mutex makes the comparison, the apply and
// the update one step.
bool QnnApi::applyCachedLoraAdapter(Qnn_GraphHandle_t graph) {
  std::lock_guard<std::mutex> lock(m_loraMutex);
  const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(graph));
  if (key == m_appliedCachedSection) return true;
  if (!applyCachedBinarySection(graph)) {
    QNN_ERROR("Could not apply weight-shared cached lora adapter.Requires an adapter to be applied before execution");
    return false;
  }
  // Set only after success, so a graph whose section failed is tried again on its next call.
  m_appliedCachedSection = key;
  return true;
}

}  // namespace dunmar
