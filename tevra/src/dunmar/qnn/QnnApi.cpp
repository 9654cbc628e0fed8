/*
 * Implements the steps that bring a QNN backend up and take it down: loading its library, choosing
 * an interface, then logging, backend, device, context and graph finalization. The backend,
 * device, context and finalize steps run a before and an after hook when extensions are present,
 * and a hook that refuses ends its step with false. Handles and flags that one step leaves in
 * members are what later steps and the destructor work from. The destructor frees in an order that
 * keeps a resource until those built on it have been dealt with.
 */
#include "dunmar/qnn/QnnApi.hpp"

#include <cstdlib>
#include <memory>
#include <vector>
#include <exception>
#include <stdexcept>
#include <string>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "support/ResourceManager.hpp"
#include "support/model/ModelBuffer.hpp"
#include "support/pal/DynamicLoading.hpp"

namespace dunmar {

namespace {

constexpr uint32_t kRequiredMajor = 2;
constexpr uint32_t kRequiredMinor = 37;
constexpr uint32_t kRequiredPatch = 0;
constexpr QnnProperty_Key_t kAsyncBinaryListProperty = 212;

// A refusing extension hook ends the step it guards.
bool hookFailed(bool ok, const char* hook) {
  if (!ok) QNN_ERROR("Extensions Failure in %s()", hook);
  return !ok;
}

}  // namespace

QnnApi::QnnApi(std::shared_ptr<tevra::profiling::TraceLogger> traceLogger,
               std::shared_ptr<tevra::ResourceManager> resourceManager, std::shared_ptr<Env> env)
    : Traceable(std::move(traceLogger)),
      m_env(std::move(env)),
      m_resourceManager(std::move(resourceManager)) {
  // createFromOneBinary uses the manager without a null check, so construction throws rather than
  // leave it null.
  if (!m_resourceManager) {
    QNN_INFO("Null ResourceManager passed. Creating a default ResourceManager.");
    try {
      m_resourceManager = std::make_shared<tevra::ResourceManager>();
    } catch (const std::exception& e) {
      QNN_ERROR("QnnApi: Failed to initialize ResourceManager: %s", e.what());
      throw std::runtime_error("QnnApi: ResourceManager initialization failed");
    }
  }
}

QnnApi::~QnnApi() {
  // Registrations of the graphs' tensors go before the records and contexts they refer to.
  if (m_ioTensor) m_ioTensor->resetRegistrar();
  freeGraphs();
  if (m_scorerGraph) {
    releaseGraphInfo(m_scorerGraph);
    m_scorerGraph = nullptr;
  }
  // freeContexts lowers m_contextsCreated once the contexts are freed. If it stops earlier the
  // flag stays up and the kept binaries below are not released, since a live context may still
  // read them.
  if (m_contextsCreated) freeContexts();
  // Preloaded binaries of persistent contexts outlive their contexts only.
  if (m_keptPreloaded && !m_contextsCreated) {
    auto* cache = static_cast<Env::Cache*>(m_keptPreloaded.get());
    for (uint64_t index : m_keptPreloadedIndices)
      if (index < cache->buffers.size()) tanzo::sorvik::releaseModelBuffer(cache->buffers[index]);
  }
  // The device goes before the backend, and logging after both, because backend and device were
  // created with the log handle.
  if (m_deviceCreated && !freeDevice()) QNN_ERROR("Device Free failure");
  if (m_backendInitialized) terminateBackend();
  if (m_loggingInitialized) {
    terminateLogging();
    m_loggingInitialized = false;
  }
  // The hooks in the steps above still need the extensions, and the extensions were given the
  // backend library's handle, so they are destroyed between those steps and dlClose.
  m_backendExtensions.reset();
  if (m_backendLibrary) {
    pal::dynamicloading::dlClose(m_backendLibrary);
    m_backendLibrary = nullptr;
  }
  if (m_modelLibrary) {
    pal::dynamicloading::dlClose(m_modelLibrary);
    m_modelLibrary = nullptr;
  }
}

// Loads the library and takes the first provider whose core API has major version 2 and minor 37
// or higher: 2.36 and 3.0 are refused, 2.40 is accepted. The patch number appears only in the
// error text. The library has to stay loaded afterwards, since the chosen function table points
// into it.
bool QnnApi::getQnnInterface(const std::string& backendPath) {
  m_backendLibrary =
      tevra::ResourceManager::openLibrary(backendPath.c_str(), pal::dynamicloading::OpenNow);
  if (m_backendLibrary == nullptr) {
    const char* error = pal::dynamicloading::dlError();
    QNN_ERROR("Unable to load backend. dlerror(): %s", error ? error : "");
    return false;
  }
  auto getProviders = reinterpret_cast<QnnInterfaceGetProvidersFn_t>(
      pal::dynamicloading::dlSym(m_backendLibrary, "QnnInterface_getProviders"));
  if (getProviders == nullptr) return false;

  const QnnInterface_t** providers = nullptr;
  uint32_t count = 0;
  if (getProviders(&providers, &count) != QNN_SUCCESS) {
    QNN_ERROR("Failed to get interface providers.");
    return false;
  }
  if (providers == nullptr) {
    QNN_ERROR("Failed to get interface providers: null interface providers received.");
    return false;
  }
  if (count == 0) {
    QNN_ERROR("Failed to get interface providers: 0 interface providers.");
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const QnnInterface_t* p = providers[i];
    if (p == nullptr) continue;
    const Qnn_Version_t& v = p->apiVersion.coreApiVersion;
    if (v.major == kRequiredMajor && v.minor >= kRequiredMinor) {
      m_qnnInterface = p->QNN_INTERFACE_VER_NAME;
      m_backendId = p->backendId;
      return true;
    }
  }
  std::string available;
  for (uint32_t i = 0; i < count; ++i) {
    if (providers[i] == nullptr) continue;
    const Qnn_Version_t& v = providers[i]->apiVersion.coreApiVersion;
    if (!available.empty()) available += ", ";
    available += std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  }
  QNN_ERROR("Unable to find a compatible QNN API interface.");
  QNN_ERROR("Expected API version %u.%u.%u or later", kRequiredMajor, kRequiredMinor, kRequiredPatch);
  QNN_ERROR("Available API versions: %s", available.c_str());
  m_backendLibrary = nullptr;
  return false;
}

// Logging is optional: a backend without logCreate, or one whose logCreate fails, gives a warning
// and still returns true, and initializeBackend goes on with whatever m_logHandle holds.
bool QnnApi::initializeLogging(const QnnLog_Level_t& level, bool forwardLogs,
                               const qnn::LogFunction& logFunction) {
  if (m_qnnInterface.logCreate == nullptr) {
    QNN_WARN("Logging not available in the backend.");
    return true;
  }
  if (logFunction) qnn::setLogFunction(logFunction);
  QnnLog_Callback_t callback = forwardLogs ? qnn::forwardLog : qnn::silentLog;
  if (m_qnnInterface.logCreate(callback, level, &m_logHandle) != QNN_SUCCESS)
    QNN_WARN("Unable to initialize logging in the backend.");
  // The flag only means the step ran; terminateLogging decides by the handle whether there is
  // anything to free.
  m_loggingInitialized = true;
  return true;
}

void QnnApi::terminateLogging() {
  if (m_qnnInterface.logFree && m_logHandle) {
    if (m_qnnInterface.logFree(m_logHandle) != QNN_SUCCESS)
      QNN_WARN("Unable to terminate logging in the backend.");
    m_logHandle = nullptr;
  }
}

bool QnnApi::initializeBackendExtensions(const BackendExtensionsConfig& config, bool forwardLogs,
                                         QnnLog_Level_t level) {
  // Extensions are optional: with neither path given the step succeeds without making an object.
  // One path alone is enough to try.
  if (config.sharedLibraryPath.empty() && config.configFilePath.empty()) return true;
  try {
    auto extensions = std::make_unique<BackendExtensions>(
        config, m_backendLibrary, forwardLogs, forwardLogs ? qnn::forwardLog : qnn::silentLog, level,
        m_resourceManager);
    m_backendExtensions = std::move(extensions);
  } catch (const std::exception& e) {
    QNN_WARN("%s", e.what());
    m_backendExtensions.reset();
    return false;
  }
  if (!m_backendExtensions) {
    QNN_ERROR("Unable to create backend extensions object.");
    return false;
  }
  return true;
}

bool QnnApi::initializeBackend() {
  if (m_qnnInterface.backendCreate == nullptr) {
    QNN_ERROR("BackendCreate API is not supported for this backend");
    return false;
  }
  QnnBackend_Config_t** extra = nullptr;
  uint32_t count = 0;
  if (auto* ext = extensions()) {
    if (hookFailed(ext->beforeBackendInitialize(&extra, &count), "beforeBackendInitialize")) return false;
  }
  // The extension's options and a null terminator; without options no list is passed.
  const QnnBackend_Config_t** configs = nullptr;
  if (count != 0) {
    configs = static_cast<const QnnBackend_Config_t**>(std::calloc(count + 1, sizeof(QnnBackend_Config_t*)));
    if (configs == nullptr) {
      QNN_ERROR("Could not allocate memory for allBackendConfigs");
      return false;
    }
    for (uint32_t i = 0; i < count && extra; ++i) configs[i] = extra[i];
  }
  const Qnn_ErrorHandle_t e = m_qnnInterface.backendCreate(m_logHandle, configs, &m_backendHandle);
  if (e != QNN_SUCCESS) {
    QNN_ERROR("Could not initialize backend due to error = %lu", static_cast<unsigned long>(e));
    std::free(configs);
    return false;
  }
  // Raised before the after hook runs, so a refusal there still leaves the destructor a backend to
  // terminate.
  m_backendInitialized = true;
  std::free(configs);
  if (auto* ext = extensions()) {
    if (hookFailed(ext->afterBackendInitialize(), "afterBackendInitialize")) return false;
  }
  return true;
}

// A refusal from the before hook returns with the backend still alive and the flag up. A failing
// backendFree is only logged: the flag is lowered regardless, so the free is not tried twice.
bool QnnApi::terminateBackend() {
  if (auto* ext = extensions()) {
    if (hookFailed(ext->beforeBackendTerminate(), "beforeBackendTerminate")) return false;
  }
  if (m_backendInitialized && m_qnnInterface.backendFree) {
    if (m_qnnInterface.backendFree(m_backendHandle) != QNN_SUCCESS) QNN_ERROR("Could not free backend");
  }
  m_backendInitialized = false;
  if (auto* ext = extensions()) {
    if (hookFailed(ext->afterBackendTerminate(), "afterBackendTerminate")) return false;
  }
  return true;
}

// Does not touch m_deviceCreated; the destructor frees the device only if that flag was raised
// elsewhere.
bool QnnApi::createDevice() {
  QnnDevice_Config_t** extra = nullptr;
  uint32_t count = 0;
  if (auto* ext = extensions()) {
    if (hookFailed(ext->beforeCreateDevice(&extra, &count, 0), "beforeCreateDevice")) return false;
  }
  // One slot more than count, so the list ends in null; with no options it is a list of a single
  // null, where initializeBackend passes no list at all.
  std::vector<const QnnDevice_Config_t*> configs(count + 1, nullptr);
  for (uint32_t i = 0; i < count && extra; ++i) configs[i] = extra[i];
  if (m_qnnInterface.deviceCreate) {
    const Qnn_ErrorHandle_t e = m_qnnInterface.deviceCreate(m_logHandle, configs.data(), &m_deviceHandle);
    // A backend without device support is not an error: the step carries on to the after hook and
    // can still succeed.
    if (e == QNN_COMMON_ERROR_NOT_SUPPORTED) {
      QNN_WARN("Device feature unsupported");
    } else if (e != QNN_SUCCESS) {
      QNN_ERROR("Failed to create device: %lu", static_cast<unsigned long>(e));
      return false;
    }
  }
  if (auto* ext = extensions()) {
    if (hookFailed(ext->afterCreateDevice(), "afterCreateDevice")) return false;
  }
  return true;
}

bool QnnApi::freeDevice() {
  if (auto* ext = extensions()) {
    if (hookFailed(ext->beforeFreeDevice(), "beforeFreeDevice")) return false;
  }
  if (m_qnnInterface.deviceFree) {
    const Qnn_ErrorHandle_t e = m_qnnInterface.deviceFree(m_deviceHandle);
    if (e == QNN_COMMON_ERROR_NOT_SUPPORTED) {
      QNN_WARN("Device feature unsupported");
    } else if (e != QNN_SUCCESS) {
      QNN_ERROR("Failed to free device: %lu", static_cast<unsigned long>(e));
      return false;
    }
  }
  if (auto* ext = extensions()) {
    if (hookFailed(ext->afterfreeDevice(), "afterfreeDevice")) return false;
  }
  return true;
}

bool QnnApi::createContext() {
  QnnContext_Config_t** extra = nullptr;
  uint32_t count = 0;
  if (auto* ext = extensions()) {
    if (hookFailed(ext->beforeContextCreate(&extra, &count), "beforeContextCreate")) return false;
  }
  ConfigList list = ConfigList::fromArray(extra, count);
  Qnn_ContextHandle_t context = nullptr;
  // The null second argument means the context is not bound to the device handle.
  if (m_qnnInterface.contextCreate == nullptr ||
      m_qnnInterface.contextCreate(m_backendHandle, nullptr, list.asArray(), &context) != QNN_SUCCESS) {
    QNN_ERROR("Could not create context");
    return false;
  }
  // Recorded before the after hook, so that a refusal there still leaves the context where
  // freeContexts finds it.
  m_contexts.push_back(context);
  m_contextsCreated = true;
  if (auto* ext = extensions()) {
    if (hookFailed(ext->afterContextCreate(), "afterContextCreate")) return false;
  }
  return true;
}

// Stops at the first context that cannot be freed. The flag, not the vector, tells whether
// contexts are live, because m_contexts keeps its handles after they are freed.
bool QnnApi::freeContexts() {
  if (auto* ext = extensions()) {
    if (hookFailed(ext->beforeContextFree(&m_contexts), "beforeContextFree")) return false;
  }
  for (Qnn_ContextHandle_t context : m_contexts) {
    if (context == nullptr) continue;
    if (m_qnnInterface.contextFree == nullptr ||
        m_qnnInterface.contextFree(context, nullptr) != QNN_SUCCESS) {
      QNN_ERROR("Could not free context");
      return false;
    }
  }
  m_contextsCreated = false;
  if (auto* ext = extensions()) {
    if (hookFailed(ext->afterContextFree(), "afterContextFree")) return false;
  }
  return true;
}

// Expects each record's graph handle to be set already, as composing does; the first failure ends
// the loop and skips the after hook.
bool QnnApi::finalizeGraphs() {
  if (auto* ext = extensions()) {
    if (hookFailed(ext->beforeGraphFinalize(), "beforeGraphFinalize")) return false;
  }
  for (uint32_t i = 0; i < m_graphsCount; ++i) {
    if (m_qnnInterface.graphFinalize == nullptr ||
        m_qnnInterface.graphFinalize(m_graphsInfo[i]->graph, nullptr, nullptr) != QNN_SUCCESS)
      return false;
  }
  if (auto* ext = extensions()) {
    if (hookFailed(ext->afterGraphFinalize(), "afterGraphFinalize")) return false;
  }
  return true;
}

bool QnnApi::freeGraphs() {
  // Nulls m_graphsInfo through the reference, so calling freeGraphs again frees nothing; the false
  // returned for a null list is ignored.
  releaseGraphsInfo(m_graphsInfo, m_graphsCount);
  if (m_graphsInfo) std::free(m_graphsInfo);
  m_graphsCount = 0;
  m_graphsInfo = nullptr;
  return true;
}

// Appends to configs, which shares ownership of the entries. A persistent context with one enabled
// graph name gets three: the graph list, the memory hint and the persistent-binary mark. Without
// names no graph list is added, even if enableGraphs is set.
bool QnnApi::makeContextConfigs(std::vector<std::shared_ptr<QnnContextConfig>>& configs,
                                bool persistent, const std::vector<std::string>& graphNames,
                                bool enableGraphs) {
  if (enableGraphs && !graphNames.empty())
    configs.push_back(std::make_shared<ContextEnableGraphsConfig>(graphNames));
  if (persistent) {
    QnnContext_Config_t hint{};
    hint.option = QNN_CONTEXT_CONFIG_MEMORY_LIMIT_HINT;
    hint.memoryLimitHint = 1024;
    configs.push_back(std::make_shared<QnnContextConfig>(hint));
    // Tells the backend it may rely on the binary's bytes for the context's whole life, which is
    // why the destructor releases kept binaries only after the contexts.
    QnnContext_Config_t binary{};
    binary.option = QNN_CONTEXT_CONFIG_PERSISTENT_BINARY;
    binary.isPersistentBinary = 1;
    configs.push_back(std::make_shared<QnnContextConfig>(binary));
  }
  return true;
}

// The return value says whether the question could be asked, and supported holds the answer. If
// the function is missing, supported keeps the caller's value.
bool QnnApi::checkAsyncInitCapability(bool& supported) {
  if (m_qnnInterface.propertyHasCapability == nullptr) {
    QNN_ERROR("propertyHasCapability is nullptr.......");
    return false;
  }
  supported = m_qnnInterface.propertyHasCapability(kAsyncBinaryListProperty) == QNN_SUCCESS;
  return true;
}

// Entries must come from new, since delete frees them. The array itself stays with the caller, its
// slots nulled so that a second call frees nothing.
bool QnnApi::freeContextParams(QnnContext_Params_t** params, uint32_t count) {
  if (params == nullptr) return true;
  for (uint32_t i = 0; i < count; ++i) {
    delete params[i];
    params[i] = nullptr;
  }
  return true;
}

// Treats a null first entry as nothing to free and reports false, where freeContextParams reports
// true. It reads params[0] whatever count is, so the array needs at least one slot.
bool QnnApi::freeContextParamsChecked(QnnContext_Params_t** params, uint32_t count) {
  if (params == nullptr || params[0] == nullptr) return false;
  return freeContextParams(params, count);
}

std::string QnnApi::tensorDataFormatName(uint32_t dataFormat) {
  if (dataFormat == 0) return "QNN_TENSOR_DATA_FORMAT_FLAT_BUFFER";
  if (dataFormat == 8) return "QNN_TENSOR_DATA_FORMAT_HMX_WEIGHT_LAYOUT";
  return std::to_string(dataFormat);
}

}  // namespace dunmar
