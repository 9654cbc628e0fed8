// The shorter bring-ups of the CPU and GPU backends: the CPU path composes its one graph
// through a model library's GenAI entry; the GPU path creates one context from one context
// binary and retrieves its graphs. Neither creates a device or sets up IO buffers.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/qnn/QnnApi.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "support/ResourceManager.hpp"
#include "support/Trace.hpp"
#include "support/pal/DynamicLoading.hpp"

namespace dunmar {

namespace {

constexpr char kCpuGraphName[] = "qnn_model";
constexpr QnnLog_Level_t kModelLibraryLogLevel = QNN_LOG_LEVEL_VERBOSE;

}  // namespace

// Runs the steps in the order they depend on each other and returns false at the first one that
// fails, without undoing earlier ones; what they built stays in the members for the destructor.
bool QnnApi::initializeCpu(const std::string& backendPath, const std::string& modelPath,
                           const std::vector<GraphConfigRequest>& /*graphConfigs*/, const uint32_t* inputDims,
                           uint32_t inputRank, const uint32_t* outputDims, uint32_t outputRank, const uint32_t* kvDims,
                           uint32_t kvRank, const uint32_t* kvScaleDims, bool halfPrecision, bool kvQuantization,
                           const Qnn_Param_t* params, uint32_t paramCount, bool debugMode, bool forwardLogs,
                           int32_t logLevel, const qnn::LogFunction& logCallback) {
  tevra::profiling::TraceScope scope(this, "initializeCpu");
  m_debugMode = debugMode;
  if (m_debugMode) QNN_WARN("Warning: Debug mode set to true.");
  if (!getQnnInterface(backendPath)) {
    QNN_ERROR("Qnn getQnnInterface FAILED!");
    return false;
  }
  // A logging failure is reported but does not stop this path, whereas initializeGpu returns false
  // on it.
  if (!initializeLogging(static_cast<QnnLog_Level_t>(logLevel), forwardLogs, logCallback))
    QNN_ERROR("Unable to Initialize logging in backend");
  if (!initializeBackend()) {
    QNN_ERROR("Qnn initializeBackend FAILED!");
    return false;
  }
  // No device is made here, so the destructor must not call freeDevice.
  m_deviceCreated = false;
  bool loaded = loadModel(modelPath);
  if (loaded && m_genAiComposeGraphsFn == nullptr) {
    // A library with both entries: loadModel took the HTP one.
    m_genAiComposeGraphsFn = reinterpret_cast<GenAiComposeGraphsFn>(
        pal::dynamicloading::dlSym(m_modelLibrary, "QnnModel_GenAI_composeGraphs"));
    if (m_genAiComposeGraphsFn == nullptr) {
      QNN_ERROR("Did not find QnnModel_GenAI_composeGraphs function");
      loaded = false;
    }
  }
  if (!loaded) {
    QNN_ERROR("Loading model FAILED!");
    return false;
  }
  if (!createContext()) {
    QNN_ERROR("Qnn createContext FAILED!");
    return false;
  }
  // The library builds the graph inside the context just created and fills m_graphsInfo and
  // m_graphsCount; 0 means success. The records it makes are later released through
  // releaseGraphsInfo, which uses std::free.
  const uint32_t result = m_genAiComposeGraphsFn(
      m_backendHandle, m_qnnInterface, m_contexts.front(), nullptr, 0, inputDims, inputRank, outputDims, outputRank,
      kvDims, kvRank, kvScaleDims, halfPrecision, kvQuantization, params, paramCount, kCpuGraphName, &m_graphsInfo,
      &m_graphsCount, m_debugMode, nullptr, kModelLibraryLogLevel);
  if (result != 0) {
    QNN_ERROR("composeGraphs FAILED!");
    return false;
  }
  m_graphsPerContext.push_back(m_graphsCount);
  // On a fresh object one context exists, so back() is the context passed as front() above, and
  // the index stored for a name is 1 - 1 = 0.
  for (uint32_t i = 0; i < m_graphsCount; ++i) {
    m_contextOfGraph[m_graphsInfo[i]] = m_contexts.back();
    m_contextIndexByName[m_graphsInfo[i]->graphName] = m_contexts.size() - 1;
  }
  // QNN requires a composed graph to be finalized before it is executed. m_graphIndexByName is
  // filled only afterwards, so a failure here adds no entry to it.
  if (!finalizeGraphs()) {
    QNN_ERROR("finalizeGraphs FAILED!");
    return false;
  }
  for (uint32_t i = 0; i < m_graphsCount; ++i) m_graphIndexByName[m_graphsInfo[i]->graphName] = i;
  return true;
}

bool QnnApi::initializeGpu(const std::string& backendPath, const std::vector<std::string>& modelPaths,
                           bool forwardLogs, int32_t logLevel, const qnn::LogFunction& logCallback) {
  tevra::profiling::TraceScope scope(this, "initializeGpu");
  // Exactly one binary: an empty list is refused with the same message as two or more.
  if (modelPaths.size() != 1) {
    QNN_ERROR("Multiple Files not supported for now!!");
    return false;
  }
  if (!getQnnInterface(backendPath)) {
    QNN_ERROR("Qnn getQnnInterface FAILED!");
    return false;
  }
  if (!initializeLogging(static_cast<QnnLog_Level_t>(logLevel), forwardLogs, logCallback)) {
    QNN_ERROR("Unable to Initialize logging in backend");
    return false;
  }
  if (!initializeBackend()) {
    QNN_ERROR("Qnn initializeBackend FAILED!");
    return false;
  }
  if (!createFromOneBinary(modelPaths[0])) {
    QNN_ERROR("Create From Binary FAILED!");
    return false;
  }
  // createFromOneBinary stores the context without raising this flag. Raising it before the graphs
  // are retrieved lets the destructor free the context if retrieval fails.
  m_contextsCreated = true;
  if (m_qnnInterface.graphRetrieve == nullptr) {
    QNN_ERROR("graphRetrieveFnHandle is nullptr.");
    // This nulls m_graphsInfo, and the count goes to 0 with it, so the destructor's freeGraphs
    // finds no records left to release.
    releaseGraphsInfo(m_graphsInfo, m_graphsCount);
    m_graphsCount = 0;
    return false;
  }
  // Graphs in a context binary are already finalized, so fetching their handles takes the place of
  // finalizeGraphs. The at() below throws for an unknown record, but createFromOneBinary has
  // entered each one.
  for (uint32_t i = 0; i < m_graphsCount; ++i) {
    GraphInfo_t* record = m_graphsInfo[i];
    if (m_qnnInterface.graphRetrieve(m_contextOfGraph.at(record), record->graphName, &record->graph) != QNN_SUCCESS) {
      QNN_ERROR("Unable to retrieve graph handle for graph index = %zu", static_cast<size_t>(i));
      releaseGraphsInfo(m_graphsInfo, m_graphsCount);
      m_graphsCount = 0;
      return false;
    }
  }
  for (uint32_t i = 0; i < m_graphsCount; ++i) m_graphIndexByName[m_graphsInfo[i]->graphName] = i;
  return true;
}

// The one context of the GPU path: the binary's graph records, then the context made from
// its bytes. Each failure writes its line; the caller adds its own.
bool QnnApi::createFromOneBinary(const std::string& path) {
  constexpr size_t index = 0;
  bool failed = false;
  const uint64_t size = binarySize(path, index, failed);
  // Tested before the size, so that a size that could not be determined is not reported as an
  // empty file.
  if (failed) return false;
  if (size == 0) {
    QNN_ERROR("Received path to an empty file for context index = %zu. Nothing to deserialize.", index);
    return false;
  }
  const auto& system = m_resourceManager->getSystemInterface();
  QnnSystemContext_Handle_t handle = nullptr;
  if (system.systemContextCreate == nullptr || system.systemContextCreate(&handle) != QNN_SUCCESS) {
    QNN_ERROR("Could not create system handle for context index = %zu", index);
    return false;
  }
  std::shared_ptr<uint8_t> buffer;
  const QnnSystemContext_BinaryInfo_t* info = nullptr;
  if (!mapAndGetContextBinaryInfo(true, buffer, path, size, index, false, handle, info)) {
    QNN_ERROR("Failed to map context Binary for contextIdx: %zu", index);
    system.systemContextFree(handle);
    return false;
  }
  // Held in a local until the context exists: each failure below releases it here, and
  // m_graphsInfo never points at records already freed.
  GraphInfo_t** list = nullptr;
  uint32_t count = 0;
  // The metadata behind info belongs to the system handle, so the records are deep copied before
  // systemContextFree; using info after that would read freed memory.
  if (!copyMetadataToGraphsInfo(info, list, count)) {
    QNN_ERROR("Failed to copy metadata for graph index = %zu", index);
    if (list) releaseGraphsInfo(list, count);
    system.systemContextFree(handle);
    return false;
  }
  system.systemContextFree(handle);
  m_graphsPerContext.push_back(count);
  if (m_qnnInterface.contextCreateFromBinary == nullptr) {
    QNN_ERROR("contextCreateFromBinaryFnHandle is nullptr for context index = %zu", index);
    releaseGraphsInfo(list, count);
    return false;
  }
  Qnn_ContextHandle_t context = nullptr;
  // The local buffer keeps the bytes alive through this call and drops its reference on return.
  // The first two null arguments mean no device and no context options.
  const Qnn_ErrorHandle_t e =
      m_qnnInterface.contextCreateFromBinary(m_backendHandle, nullptr, nullptr, buffer.get(), size, &context, nullptr);
  if (e != QNN_SUCCESS) {
    QNN_ERROR("Could not create context from binary for context index = %zu : err %zu", index, static_cast<size_t>(e));
    releaseGraphsInfo(list, count);
    return false;
  }
  m_contexts.push_back(context);
  m_contextByIndex[index] = context;
  m_graphsInfo = list;
  m_graphsCount = count;
  // The lookups are keyed by record pointer, by name and by position. With 3 graphs, positions 0,
  // 1 and 2 all map to context index 0. If a name repeats, the later graph's entry replaces the
  // earlier one.
  for (uint32_t g = 0; g < count; ++g) {
    m_contextOfGraph[list[g]] = context;
    m_graphInfoByName[list[g]->graphName] = list[g];
    m_contextIndexByName[list[g]->graphName] = index;
    m_contextIndexOfGraph[g] = index;
  }
  return true;
}

}  // namespace dunmar
