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
#include "Trace.hpp"
#include "dunmar/qnn/BackendExtensions.hpp"
#include "dunmar/qnn/ContextConfig.hpp"
#include "dunmar/qnn/GraphInfo.hpp"
#include "dunmar/qnn/GraphType.hpp"
#include "dunmar/qnn/QnnLogForwarder.hpp"
#include "dunmar/qnn/QnnUtils.hpp"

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
  using TensorAllocInfo = std::unordered_map<std::string, std::pair<uint64_t, size_t>>;
  using ComposeGraphsFn = void (*)();
  using FreeGraphsInfoFn = void (*)();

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

 private:
  friend struct QnnApiTestAccess;

  // The extensions object when one is attached, else null.
  BackendExtensions::Interface* extensions() const noexcept {
    return m_backendExtensions ? m_backendExtensions->interface() : nullptr;
  }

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
  ComposeGraphsFn m_genAiComposeGraphsFn = nullptr;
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
  std::unordered_map<std::string, std::shared_ptr<uint8_t>> m_adapterBinaries;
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
  std::shared_ptr<tevra::ResourceManager> m_resourceManager;
};

}  // namespace dunmar
