// The wrapper of the QNN runtime: one per NPU model. It loads the backend library, copies
// the chosen provider's function table and owns every QNN object made through it (log
// handle, backend, device, contexts and their graphs), releasing them in order when it is
// destroyed. Failures are reported as one standard-error line and a false result; only the
// constructor throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "QnnContext.h"
#include "QnnInterface.h"
#include "QnnSystemInterface.h"
#include "support/Trace.hpp"
#include "dunmar/qnn/BackendExtensions.hpp"
#include "dunmar/qnn/ContextConfig.hpp"
#include "dunmar/qnn/Estimator.hpp"
#include "dunmar/qnn/GraphInfo.hpp"
#include "dunmar/qnn/GraphType.hpp"
#include "dunmar/qnn/QnnApiModelLibrary.hpp"
#include "dunmar/qnn/QnnLogForwarder.hpp"
#include "dunmar/qnn/QnnUtils.hpp"
#include "dunmar/engines/PerformanceProfile.hpp"

namespace tevra {
class ResourceManager;
}

namespace dunmar {

class Env;
class IOTensor;
class Estimator;

class QnnApi : public tevra::profiling::Traceable {
 public:
  // Tensor name to (allocation index, offset inside the allocation).
  using TensorAllocInfo = dunmar::TensorAllocInfo;
  // Event name to (total microseconds, count), the caller's profiling output of executions.
  using TimingMap = std::map<std::string, std::pair<double, uint16_t>>;
  using ComposeGraphsFn = QnnModelComposeGraphsFn_t;
  using FreeGraphsInfoFn = QnnModelFreeGraphsInfoFn_t;
  // The alternative compose entry of the CPU path.
  using GenAiComposeGraphsFn = QnnModelGenAiComposeGraphsFn_t;

  // A weight-shared LoRA binary section ready to apply to its graph.
  struct CachedSection {
    bool applied = false;
    uint64_t graphIndex = 0;
    QnnContext_Buffer_t buffer{};
    Qnn_ContextHandle_t context = nullptr;
  };

  // Without a resource manager a default one is made; when that fails the constructor
  // throws std::runtime_error. The environment is optional: without one no preloaded
  // binaries are served.
  QnnApi(std::shared_ptr<tevra::profiling::TraceLogger> traceLogger,
         std::shared_ptr<tevra::ResourceManager> resourceManager,
         std::shared_ptr<Env> env = nullptr);
  ~QnnApi() override;
  QnnApi(const QnnApi&) = delete;
  QnnApi& operator=(const QnnApi&) = delete;

  const char* getTraceName() const override { return "QnnApi"; }

  // Opens the backend library and copies the table of the first provider of core API
  // 2.37 or later.
  bool getQnnInterface(const std::string& backendPath);

  // Installs a non-empty `logFunction` process-wide and creates the backend's log handle
  // with the forwarding callback (or the silent one).
  bool initializeLogging(const QnnLog_Level_t& level, bool forwardLogs, const qnn::LogFunction& logFunction);
  void terminateLogging();

  // Loads the extensions library and sets its object up; both paths empty loads nothing.
  // A failure is a warning and false, and the wrapper goes on without extensions.
  bool initializeBackendExtensions(const BackendExtensionsConfig& config, bool forwardLogs, QnnLog_Level_t level);

  bool initializeBackend();
  bool terminateBackend();
  bool createDevice();
  bool freeDevice();
  bool createContext();
  bool freeContexts();
  bool finalizeGraphs();
  bool freeGraphs();

  // The IO buffer manager of the wrapper's graphs (shared with the model that made it).
  std::shared_ptr<IOTensor> getIOTensor() const { return m_ioTensor; }
  void setIOTensor(std::shared_ptr<IOTensor> ioTensor) { m_ioTensor = std::move(ioTensor); }

  // Appends the options of a context made from a binary: the graphs to enable, then for a
  // persistent binary the memory-limit hint 1024 and the persistent-binary option.
  bool makeContextConfigs(std::vector<std::shared_ptr<QnnContextConfig>>& configs, bool persistent,
                          const std::vector<std::string>& graphNames, bool enableGraphs);

  // Whether the backend creates contexts from a binary list asynchronously (property 212).
  bool checkAsyncInitCapability(bool& supported);

  // Deletes the non-null parameter records of an asynchronous list creation.
  static bool freeContextParams(QnnContext_Params_t** params, uint32_t count);
  // The same, refusing a null array or a null first record.
  static bool freeContextParamsChecked(QnnContext_Params_t** params, uint32_t count);

  static std::string tensorDataFormatName(uint32_t dataFormat);

  // ---- context binaries ---------------------------------------------------------------
  // Brings a binary's bytes into memory (preloaded cache, mapping or heap copy) and asks the
  // system library for its information record, valid while `systemContext` lives.
  bool mapAndGetContextBinaryInfo(bool useMmap, std::shared_ptr<uint8_t>& buffer, const std::string& path,
                                  uint64_t size, uint64_t contextIndex, bool persistent,
                                  QnnSystemContext_Handle_t systemContext,
                                  const QnnSystemContext_BinaryInfo_t*& binaryInfo);
  // Reads the graph metadata of every binary, in order, without creating contexts. The bytes
  // brought in stay for the context creation that follows.
  bool populateGraphBinaryInfo(const std::vector<std::string>& paths, bool useMmap);
  // mapAndGetContextBinaryInfo for a context creation: the bytes the metadata read left for
  // this binary (same path, size and form) are taken over instead of being read again.
  bool mapForCreation(bool useMmap, std::shared_ptr<uint8_t>& buffer, const std::string& path, uint64_t size,
                      uint64_t contextIndex, bool persistent, QnnSystemContext_Handle_t systemContext,
                      const QnnSystemContext_BinaryInfo_t*& binaryInfo);

  // ---- IO size plan, allocation and registration ---------------------------------------
  bool parseIOTensorsAndAccumulate();
  bool allocateIOBuffers();
  bool registerGraphIOTensors(uint64_t graphIndex);
  bool registerAllGraphIOTensors();

  // ---- contexts from binaries ------------------------------------------------------------
  bool createFromBinaryHtp(std::vector<std::string> paths, uint64_t spillFillSize, uint64_t mmapBudgetMb,
                           bool persistent, const std::vector<std::string>& graphNames, bool enableOnly,
                           bool skipSectionValidation);
  bool createFromBinaryListAsyncHtp(std::vector<std::string> paths, uint64_t mmapBudgetMb, bool persistent,
                                    const std::vector<std::string>& graphNames, bool enableOnly,
                                    bool skipSectionValidation, bool sharedEngine);
  // Their shared steps: the binary count against the metadata read; one binary's size and
  // mapping (`indexInError`: the mapping's error line names the index); the context configs;
  // the read budget and section validation options.
  bool checkBinaryCount(size_t count) const;
  bool mapBinaryForContext(const std::string& path, size_t index, bool persistent, std::shared_ptr<uint8_t>& buffer,
                           uint64_t& size, bool indexInError);
  bool addContextConfigs(ConfigList& list, bool persistent, const std::vector<std::string>& graphNames,
                         bool enableOnly);
  void addReadOptions(ConfigList& list, uint64_t mmapBudgetMb, bool skipSectionValidation);
  // createFromBinaryHtp's own: IO memory estimation on a single-core device; context `i` (the
  // spill-fill group of the first when a size is given); the graphs of context `i`, from
  // `graphIndex` on.
  bool addSingleCoreOption(ConfigList& list);
  bool createContext(size_t i, const ConfigList& common, Qnn_ContextHandle_t firstGroup, uint64_t spillFillSize,
                     const std::shared_ptr<uint8_t>& buffer, uint64_t size, Qnn_ContextHandle_t& context);
  bool retrieveGraphs(size_t i, Qnn_ContextHandle_t context, uint64_t& graphIndex);
  // Called by QNN on its own threads while the list creation runs.
  static void contextNotifyCallback(Qnn_ContextHandle_t context, Qnn_GraphHandle_t graph, const char* graphName,
                                    QnnContext_createFromBinaryAsyncNotifyType_t type, void* param,
                                    Qnn_ErrorHandle_t status);

  // ---- start-up --------------------------------------------------------------------------
  struct GraphConfigRequest {
    std::string graphName;
    bool hasPriority = false;
    int32_t priority = 0;
  };

  // Interface, logging, extensions, backend, device, then the contexts of the binaries with
  // their graphs and IO buffers (`fromBinaries`), or one context whose graph a model
  // library composes.
  bool initializeHtp(const std::string& backendPath, const std::vector<std::string>& modelPaths,
                     const std::pair<std::string, std::string>& extensions,
                     const std::vector<GraphConfigRequest>& graphConfigs, bool fromBinaries, bool debugMode,
                     uint64_t spillFillSize, bool useMmap, bool asyncInit, uint64_t mmapBudgetMb,
                     bool forwardLogs, bool persistentBinaries, const std::vector<std::string>& graphNames,
                     bool enableOnly, bool skipSectionValidation, bool sharedEngine, int32_t logLevel,
                     const qnn::LogFunction& logCallback);
  // The CPU backend: interface, logging (a failure is reported and passed over), backend,
  // the model library, one context and the graph "qnn_model" its GenAI entry composes from
  // the dimension lists, flags and scalar parameters (handed over unchanged), finalized and
  // mapped by name. No device; the graph configurations are not used.
  bool initializeCpu(const std::string& backendPath, const std::string& modelPath,
                     const std::vector<GraphConfigRequest>& graphConfigs, const uint32_t* inputDims,
                     uint32_t inputRank, const uint32_t* outputDims, uint32_t outputRank, const uint32_t* kvDims,
                     uint32_t kvRank, const uint32_t* kvScaleDims, bool halfPrecision, bool kvQuantization,
                     const Qnn_Param_t* params, uint32_t paramCount, bool debugMode, bool forwardLogs,
                     int32_t logLevel, const qnn::LogFunction& logCallback);
  // The GPU backend: exactly one context binary, whose context is made and whose graphs are
  // retrieved and mapped by name. No device.
  bool initializeGpu(const std::string& backendPath, const std::vector<std::string>& modelPaths, bool forwardLogs,
                     int32_t logLevel, const qnn::LogFunction& logCallback);
  // Opens a model library and resolves its compose and free entry points.
  bool loadModel(const std::string& path);
  // Composes the one graph of the first context through the model library, with the
  // requested priorities and the extensions' graph configurations.
  bool composeGraphs(std::vector<GraphConfigRequest> requests);
  void setCacheGroupPrefixes(const std::unordered_set<std::string>& prefixes) { m_cacheGroupPrefixes = prefixes; }
  bool graphExecuteByName(Qnn_Tensor_t* inputs, Qnn_Tensor_t* outputs, const std::string& graphName,
                          TimingMap& timing);

  // ---- LoRA binary sections ---------------------------------------------------------------
  bool applyBinarySection(uint64_t graphIndex, const std::string& path);
  bool applyBinarySectionByName(const std::string& graphName, const std::string& path);
  // Applies (or, for lazy and weight-shared adapters, caches) an adapter's sections to the
  // graphs of split `split`.
  bool applyBinarySectionsToSplit(uint64_t split, const std::string& path, bool useMmap, bool graphSwitching,
                                  const std::string& policy, bool weightShared);
  bool applyCachedBinarySection(Qnn_GraphHandle_t graph);
  bool applyCachedLoraAdapter(Qnn_GraphHandle_t graph);

  // ---- KV scorer ------------------------------------------------------------------------
  // Where the KV cache manager keeps one layer's anchors and key cache.
  struct ScorerInputPlacement {
    uint64_t anchorOffset = 0;
    uint32_t anchorAllocIdx = 0;
    uint64_t keyOffset = 0;
    uint32_t keyAllocIdx = 0;
  };
  // Creates the scoring network's context, binds its inputs to the placements (by layer key)
  // and its outputs to a new chunk whose addresses it hands back per layer key.
  bool initializeScorer(const std::string& path, const std::map<uint32_t, ScorerInputPlacement>& inputs,
                        std::map<uint32_t, uint8_t*>& scores, uint64_t expectedScores, int32_t kvDataFormat);
  // initializeScorer's steps: the context and its one graph from the file; the inputs onto
  // the placements; the outputs into a new chunk.
  bool createScorerContext(const std::string& path, Qnn_ContextHandle_t& context);
  bool bindScorerInputs(Qnn_ContextHandle_t context, const std::map<uint32_t, ScorerInputPlacement>& inputs,
                        int32_t kvDataFormat);
  bool bindScorerOutputs(Qnn_ContextHandle_t context, std::map<uint32_t, uint8_t*>& scores, uint64_t expectedScores);
  // Layer key of a tensor: its first run of digits (modulo 65536) shifted left by 16.
  static uint32_t layerKey(const std::string& name);

  // ---- execution, performance and priority -----------------------------------------------
  bool graphExecute(GraphInfo_t* graph, Qnn_Tensor_t* inputs, Qnn_Tensor_t* outputs, TimingMap& timing);
  bool setGraphConfigsBeforeExecute(Qnn_GraphHandle_t graph, QnnGraph_Config_t** configs, uint32_t count);
  bool executeScorer();
  bool setPerformanceProfile(const PerformanceProfile& profile);
  PerformanceProfile getPerformanceProfile() const;
  bool setContextPriority(Qnn_Priority_t priority);
  // Refreshes graph records from a binary's metadata, its graphs in order from record
  // `contextIndex` on.
  bool updateGraphsFromBinary(const std::shared_ptr<uint8_t>& buffer, uint64_t size, uint64_t contextIndex);

  // ---- accessors ------------------------------------------------------------------------
  void setKVDim(uint32_t kvDim) noexcept { m_kvDim = kvDim; }
  void setContextSize(uint64_t contextSize) noexcept { m_contextSize = contextSize; }
  void setKVUpdateMethod(uint32_t method) noexcept { m_kvUpdateMethod = method; }
  void setDataAlignmentSize(uint32_t alignment) noexcept { m_dataAlignmentSize = alignment; }
  TensorAllocInfo* getTensorAllocInfo() const noexcept { return m_tensorAllocInfo; }
  bool hasWeightInput() const noexcept { return m_hasWeightInput; }
  bool hasLoraWeights() const noexcept { return m_hasLoraWeights; }
  const QNN_INTERFACE_VER_TYPE* getInterface() const noexcept { return &m_qnnInterface; }
  GraphInfo_t** const* getGraphsInfo() const noexcept { return &m_graphsInfo; }
  uint32_t getGraphsCount() const noexcept { return m_graphsCount; }
  const std::vector<Qnn_ContextHandle_t>* getContexts() const noexcept { return &m_contexts; }
  // std::out_of_range ("unordered_map::at") for a record of no context.
  Qnn_ContextHandle_t getContextOfGraph(const GraphInfo_t* graph) const { return m_contextOfGraph.at(graph); }
  void resetAppliedCachedAdapter() {
    std::lock_guard<std::mutex> lock(m_loraMutex);
    m_appliedCachedSection = 0;
  }
  bool releaseCachedAdapter(const std::string& name) { return m_adapterBinaries.erase(name) != 0; }
  // The deferred sections by graph handle; a graph looks its own up before it executes.
  const std::unordered_map<Qnn_GraphHandle_t, CachedSection>& getCachedSections() const noexcept {
    return m_cachedSections;
  }
  // Drops every deferred section; the record of the applied one stays.
  void clearCachedSections() { m_cachedSections.clear(); }
  // The maps the language model replaces before start-up.
  void setGraphTypes(std::unordered_map<std::string, GraphType> types) { m_graphTypes = std::move(types); }
  void setGroupContextSize(std::map<std::string, uint64_t> sizes) { m_groupContextSize = std::move(sizes); }
  void setGroupScatter(std::map<std::string, bool> scatter) { m_groupScatter = std::move(scatter); }

 private:
  friend struct QnnApiTestAccess;

  // The extensions object when one is attached, else null.
  BackendExtensions::Interface* extensions() const noexcept {
    return m_backendExtensions ? m_backendExtensions->interface() : nullptr;
  }
  // Size of binary `index`: from the preloaded cache (recording its payload) or the path; 0
  // after a line of its own.
  uint64_t binarySize(const std::string& path, uint64_t index, bool& failed);
  // The GPU path's context from one binary and its graph records.
  bool createFromOneBinary(const std::string& path);
  // Context handle of a graph index through its context index.
  Qnn_ContextHandle_t contextOfGraphIndex(uint64_t graphIndex) const;
  // Releases the preloaded buffer of binary `index` once its context exists; for a
  // persistent context it is kept until the destructor has freed the contexts.
  bool releasePreloadedBinary(uint64_t index, bool persistent);
  // Asks the system library for the information record of a binary in memory.
  bool binaryInfoOf(const uint8_t* bytes, uint64_t size, uint64_t contextIndex,
                    QnnSystemContext_Handle_t systemContext, const QnnSystemContext_BinaryInfo_t*& binaryInfo);
  // mapAndGetContextBinaryInfo from the path itself, whatever the environment preloaded.
  bool mapBinary(bool useMmap, std::shared_ptr<uint8_t>& buffer, const std::string& path, uint64_t size,
                 uint64_t contextIndex, bool persistent, QnnSystemContext_Handle_t systemContext,
                 const QnnSystemContext_BinaryInfo_t*& binaryInfo);

  std::shared_ptr<Env> m_env;
  std::unordered_map<Qnn_GraphHandle_t, CachedSection> m_cachedSections;
  uint64_t m_appliedCachedSection = 0;
  void* m_modelLibrary = nullptr;
  Qnn_BackendHandle_t m_backendHandle = nullptr;
  void* m_backendLibrary = nullptr;
  uint32_t m_backendId = 0;
  QNN_INTERFACE_VER_TYPE m_qnnInterface{};
  std::unique_ptr<BackendExtensions> m_backendExtensions;
  ComposeGraphsFn m_composeGraphsFn = nullptr;
  GenAiComposeGraphsFn m_genAiComposeGraphsFn = nullptr;
  FreeGraphsInfoFn m_freeGraphsInfoFn = nullptr;
  Qnn_LogHandle_t m_logHandle = nullptr;
  Qnn_DeviceHandle_t m_deviceHandle = nullptr;
  uint32_t m_perfProfile = 3;
  uint32_t m_graphsCount = 0;
  std::vector<uint32_t> m_graphsPerContext;
  std::vector<Qnn_ContextHandle_t> m_contexts;
  std::unordered_map<const GraphInfo_t*, Qnn_ContextHandle_t> m_contextOfGraph;
  GraphInfo_t** m_graphsInfo = nullptr;
  std::unordered_map<std::string, uint64_t> m_graphIndexByName;
  std::unordered_map<std::string, GraphInfo_t*> m_graphInfoByName;
  std::unordered_map<std::string, uint64_t> m_contextIndexByName;
  std::unordered_map<uint64_t, Qnn_ContextHandle_t> m_contextByIndex;
  std::mutex m_graphMapMutex;
  std::unordered_map<std::string, GraphType> m_graphTypes;
  std::map<std::string, uint64_t> m_groupContextSize;
  std::map<std::string, bool> m_groupScatter;
  std::shared_ptr<Estimator> m_estimator;
  std::unordered_map<uint64_t, std::map<std::string, QnnUtils::Tensor>> m_graphTensors;
  std::unordered_map<uint32_t, std::unordered_map<std::string, uint64_t>> m_chunkSizes;
  TensorAllocInfo* m_tensorAllocInfo = nullptr;
  std::unordered_map<uint64_t, uint64_t> m_contextIndexOfGraph;
  // Adapter files by path, with the size they had when read: a held adapter is applied from
  // these bytes, whatever became of its file since.
  struct HeldAdapter {
    std::shared_ptr<uint8_t> bytes;
    uint64_t size = 0;
  };
  std::unordered_map<std::string, HeldAdapter> m_adapterBinaries;
  std::mutex m_loraMutex;
  std::shared_ptr<IOTensor> m_ioTensor;
  uint64_t m_contextSize = 0;
  uint32_t m_kvDim = 0;
  uint32_t m_dataAlignmentSize = 0;
  bool m_hasLoraWeights = false;
  bool m_hasWeightInput = false;
  uint32_t m_kvUpdateMethod = 0;
  std::unordered_set<std::string> m_cacheGroupPrefixes;
  GraphInfo_t* m_scorerGraph = nullptr;
  bool m_contextsCreated = false;
  bool m_backendInitialized = false;
  bool m_deviceCreated = false;
  bool m_loggingInitialized = false;
  bool m_debugMode = false;
  bool m_useMmap = false;
  std::vector<std::shared_ptr<uint8_t>> m_persistentBinaries;
  // Per context index, the bytes the metadata read brought in, until a creation takes them.
  struct ReadBinary {
    std::string path;
    bool useMmap = false;
    uint64_t size = 0;
    std::shared_ptr<uint8_t> bytes;
  };
  std::vector<ReadBinary> m_readBinaries;
  // The preloaded cache (an Env::Cache) whose buffers of persistent contexts are released
  // after the contexts are freed.
  std::shared_ptr<void> m_keptPreloaded;
  std::vector<uint64_t> m_keptPreloadedIndices;
  // Notification parameters of the list creation: {wrapper, context index}.
  struct NotifyParam {
    QnnApi* api;
    uint64_t contextIndex;
  };
  std::shared_ptr<tevra::ResourceManager> m_resourceManager;
};

}  // namespace dunmar
