// Execution, performance profile, context priority and graph-record refresh of the QNN
// wrapper.
#include <cstdlib>
#include <exception>
#include <vector>

#include "dunmar/qnn/QnnApi.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "support/ResourceManager.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

// Runs graphs through the QNN function table and changes settings on contexts that already exist.
// executeScorer and graphExecuteByName both end in graphExecute, which calls the extension hooks
// around the backend call and applies graph configs the hook hands back. The performance profile
// lives in m_perfProfile, while priority is pushed to the handles in m_contexts, so contexts must
// be created first. updateGraphsFromBinary rewrites existing graph records from a new binary and
// creates no context. Failures are reported as false, mostly with a log line.
constexpr QnnProperty_Key_t kContextConfigProperty = 205;

}  // namespace

// Returns false on a null graph without logging. The timing map is left untouched, and tensor
// counts come from the graph record, so the arrays passed in must hold at least that many tensors.
bool QnnApi::graphExecute(GraphInfo_t* graph, Qnn_Tensor_t* inputs, Qnn_Tensor_t* outputs, TimingMap&) {
  tevra::profiling::TraceScope scope(this, "graphExecute");
  if (graph == nullptr) return false;
  if (auto* ext = extensions()) {
    QnnGraph_Config_t** configs = nullptr;
    uint32_t count = 0;
    if (!ext->beforeExecute(graph->graphName, &configs, &count)) {
      QNN_ERROR("Extensions Failure in beforeExecute()");
      return false;
    }
    // A null configs pointer means the hook has nothing to change. A non-null pointer with count 0
    // still goes in and fails there, which stops the run.
    if (configs != nullptr && !setGraphConfigsBeforeExecute(graph->graph, configs, count)) {
      QNN_ERROR("Failure in setGraphConfigsBeforeExecute()");
      return false;
    }
  }
  Qnn_ErrorHandle_t result = 0;
  try {
    // A missing function pointer becomes an error code, so it takes the same failure path below as
    // a failed execution.
    result = m_qnnInterface.graphExecute
                 ? m_qnnInterface.graphExecute(graph->graph, inputs, graph->numInputTensors, outputs,
                                               graph->numOutputTensors, nullptr, nullptr)
                 : QNN_COMMON_ERROR_NOT_SUPPORTED;
  } catch (const std::exception& e) {
    QNN_ERROR("ERROR executing inference ret=%zu err=%s", static_cast<size_t>(0), e.what());
    return false;
  } catch (...) {
    QNN_ERROR("ERROR executing inference ret=%zu", static_cast<size_t>(0));
    return false;
  }
  if (result != QNN_SUCCESS) {
    QNN_ERROR("Failed to execute graph. Error %zu", static_cast<size_t>(result));
    return false;
  }
  // Reached only after a successful run. If this hook fails, the call returns false although the
  // outputs were already computed.
  if (auto* ext = extensions()) {
    if (!ext->afterExecute()) {
      QNN_ERROR("Extensions Failure in afterExecute()");
      return false;
    }
  }
  return true;
}

bool QnnApi::setGraphConfigsBeforeExecute(Qnn_GraphHandle_t graph, QnnGraph_Config_t** configs, uint32_t count) {
  if (configs == nullptr || count == 0) {
    QNN_ERROR("No graph configs to set");
    return false;
  }
  // The backend takes a null-terminated array of pointers and no count, hence the copy with one
  // extra entry: 2 configs become 3 slots.
  std::vector<const QnnGraph_Config_t*> list(configs, configs + count);
  list.push_back(nullptr);
  if (m_qnnInterface.graphSetConfig == nullptr || m_qnnInterface.graphSetConfig(graph, list.data()) != QNN_SUCCESS) {
    QNN_ERROR("Failed to set graph configs.");
    return false;
  }
  return true;
}

bool QnnApi::executeScorer() {
  tevra::profiling::TraceScope scope(this, "executeScorer");
  TimingMap timing;
  // The null test comes first because the call's arguments already dereference the scorer graph.
  if (m_scorerGraph == nullptr ||
      !graphExecute(m_scorerGraph, m_scorerGraph->inputTensors, m_scorerGraph->outputTensors, timing)) {
    QNN_ERROR("Error executing scorer network");
    return false;
  }
  return true;
}

bool QnnApi::setPerformanceProfile(const PerformanceProfile& profile) {
  const uint32_t code = static_cast<uint32_t>(QnnUtils::toPerfProfile(profile));
  if (auto* ext = extensions()) {
    // The extension is told only when the code changes; m_perfProfile is stored either way, so the
    // getter also works without extensions.
    if (code != m_perfProfile) ext->setPerfProfile(static_cast<::qnn::tools::netrun::PerfProfile>(code));
  }
  m_perfProfile = code;
  return true;
}

PerformanceProfile QnnApi::getPerformanceProfile() const {
  return QnnUtils::toPerformanceProfile(static_cast<::qnn::tools::netrun::PerfProfile>(m_perfProfile));
}

bool QnnApi::setContextPriority(Qnn_Priority_t priority) {
  if (m_qnnInterface.propertyHasCapability == nullptr) {
    QNN_ERROR("propertyHasCapability is nullptr.");
    return false;
  }
  if (m_qnnInterface.propertyHasCapability(kContextConfigProperty) != QNN_SUCCESS)
    QNN_ERROR("Backend does not support QNN_PROPERTY_CONTEXT_SUPPORT_CONFIGURATION");
  if (m_qnnInterface.contextSetConfig == nullptr) {
    QNN_ERROR("contextSetConfig is nullptr.");
    return false;
  }
  QnnContext_Config_t config{};
  config.option = QNN_CONTEXT_CONFIG_OPTION_PRIORITY;
  config.priority = priority;
  const QnnContext_Config_t* list[] = {&config, nullptr};
  // Stops at the first failure, and contexts handled before it keep the new priority. With no
  // contexts the loop does nothing and the result is true.
  for (Qnn_ContextHandle_t context : m_contexts) {
    if (m_qnnInterface.contextSetConfig(context, list) != QNN_SUCCESS) {
      QNN_ERROR("contextSetConfig for priority failed.");
      return false;
    }
  }
  return true;
}

bool QnnApi::updateGraphsFromBinary(const std::shared_ptr<uint8_t>& buffer, uint64_t size, uint64_t contextIndex) {
  const auto& system = m_resourceManager->getSystemInterface();
  QnnSystemContext_Handle_t handle = nullptr;
  if (system.systemContextCreate == nullptr || system.systemContextCreate(&handle) != QNN_SUCCESS) {
    QNN_ERROR("Could not create system handle for context index = %zu", static_cast<size_t>(contextIndex));
    return false;
  }
  const QnnSystemContext_BinaryInfo_t* info = nullptr;
  Qnn_ContextBinarySize_t infoSize = 0;
  // From here on failures are collected in ok instead of returning early, so the system handle is
  // freed on both outcomes.
  bool ok = system.systemContextGetBinaryInfo(handle, buffer.get(), size, &info, &infoSize) == QNN_SUCCESS;
  if (!ok) QNN_ERROR("Failed to get context binary info for context index = %zu", static_cast<size_t>(contextIndex));
  if (ok) {
    // The records to refresh start at this index (the LoRA loader passes its split's first graph).
    uint32_t first = static_cast<uint32_t>(contextIndex);
    // The range check runs before the copy, so an index at or past m_graphsCount leaves the
    // records unchanged.
    if (contextIndex >= m_graphsCount || !updateMetaDataToGraphsInfo(info, m_graphsInfo, m_graphsCount, first)) {
      QNN_ERROR("Failed to copy metadata for graph index = %zu", static_cast<size_t>(contextIndex));
      ok = false;
    }
  }
  system.systemContextFree(handle);
  return ok;
}

bool QnnApi::graphExecuteByName(Qnn_Tensor_t* inputs, Qnn_Tensor_t* outputs, const std::string& graphName,
                                TimingMap& timing) {
  auto it = m_graphIndexByName.find(graphName);
  // The second test keeps a recorded index that is outside the current graph array from being used
  // to read it.
  if (it == m_graphIndexByName.end() || it->second >= m_graphsCount) {
    QNN_ERROR("No graph named %s", graphName.c_str());
    return false;
  }
  return graphExecute(m_graphsInfo[it->second], inputs, outputs, timing);
}

}  // namespace dunmar
