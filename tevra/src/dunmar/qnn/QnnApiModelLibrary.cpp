// Start-up of the QNN wrapper from a model library: the library is opened and its entry
// points resolved, then it composes the one graph of the wrapper's first context.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/qnn/QnnApi.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "support/pal/DynamicLoading.hpp"

namespace dunmar {

namespace {

constexpr QnnLog_Level_t kModelLibraryLogLevel = QNN_LOG_LEVEL_VERBOSE;

// dlError gives null when no error is pending, and null must not reach a %s format.
const char* loaderError() {
  const char* e = pal::dynamicloading::dlError();
  return e ? e : "";
}

}  // namespace

// Has to succeed before composeGraphs, which calls through the pointers resolved here. It also
// accepts a library offering just the GenAI entry point, which composeGraphs then refuses.
bool QnnApi::loadModel(const std::string& path) {
  // Reading the error clears it, so a message logged below cannot stem from an earlier loader
  // call.
  pal::dynamicloading::dlError();
  m_modelLibrary = pal::dynamicloading::dlOpen(path.c_str(), pal::dynamicloading::OpenNow);
  if (m_modelLibrary == nullptr) {
    QNN_ERROR("Unable to load model. dlerror(): %s", loaderError());
    return false;
  }
  m_composeGraphsFn = reinterpret_cast<ComposeGraphsFn>(
      pal::dynamicloading::dlSym(m_modelLibrary, "QnnModel_composeGraphs"));
  // The second name is looked up only when the first is absent, so finding neither is what makes
  // this step fail.
  if (m_composeGraphsFn == nullptr) {
    m_genAiComposeGraphsFn = reinterpret_cast<GenAiComposeGraphsFn>(
        pal::dynamicloading::dlSym(m_modelLibrary, "QnnModel_GenAI_composeGraphs"));
    if (m_genAiComposeGraphsFn == nullptr) {
      QNN_ERROR("Did not find QnnModel_GenAI_composeGraphs function: %s", loaderError());
      return false;
    }
  }
  m_freeGraphsInfoFn = reinterpret_cast<FreeGraphsInfoFn>(
      pal::dynamicloading::dlSym(m_modelLibrary, "QnnModel_freeGraphsInfo"));
  if (m_freeGraphsInfoFn == nullptr) {
    QNN_ERROR("Did not find QnnModel_freeGraphsInfo function: %s", loaderError());
    return false;
  }
  return true;
}

// Merges the caller's priorities with the extensions' configurations by graph name, then hands the
// library one slot per name. The library fills m_graphsInfo and m_graphsCount.
bool QnnApi::composeGraphs(std::vector<GraphConfigRequest> requests) {
  // A library with only the CPU path's compose entry cannot serve here.
  if (m_composeGraphsFn == nullptr) {
    QNN_ERROR("The model library has no QnnModel_composeGraphs function");
    return false;
  }
  ::qnn::tools::netrun::GraphConfigInfo* extra = nullptr;
  uint32_t extraCount = 0;
  if (auto* ext = extensions()) {
    if (!ext->beforeComposeGraphs(&extra, &extraCount)) {
      QNN_ERROR("Extensions Failure in beforeComposeGraphs()");
      return false;
    }
  }
  // The priority records made here; the extensions' own stay theirs.
  std::vector<std::unique_ptr<QnnGraph_Config_t>> made;
  // The map supplies the name order and also owns the strings that the records point to with
  // c_str(), so it must stay unchanged until the compose call is over.
  std::map<std::string, std::vector<const QnnGraph_Config_t*>> byGraph;
  auto listOf = [&](const std::string& name) -> std::vector<const QnnGraph_Config_t*>& {
    auto [it, added] = byGraph.try_emplace(name);
    if (added) it->second.reserve(16);
    return it->second;
  };
  for (const GraphConfigRequest& r : requests) {
    // The list is created before the priority test, so a graph requested without a priority still
    // gets its slot, a null one.
    auto& list = listOf(r.graphName);
    if (!r.hasPriority) continue;
    auto config = std::make_unique<QnnGraph_Config_t>();
    config->option = QNN_GRAPH_CONFIG_OPTION_PRIORITY;
    config->priority = static_cast<Qnn_Priority_t>(r.priority);
    list.push_back(config.get());
    // Moving the pointer leaves the config at its heap address, so the raw pointer already in the
    // list stays valid even when made grows.
    made.push_back(std::move(config));
  }
  for (uint32_t i = 0; i < extraCount && extra; ++i) {
    const auto& entry = extra[i];
    // Configurations are filed by name, so one without a name could not be assigned to a slot.
    if (entry.graphName == nullptr || entry.graphName[0] == '\0') {
      QNN_ERROR("Graph configs specified without a graph name in the backend extensions.");
      return false;
    }
    auto& list = listOf(entry.graphName);
    // The extension's array ends with a null pointer, and a missing array adds nothing. These
    // entries follow a priority set by the caller for the same graph.
    for (size_t k = 0; entry.graphConfigs && entry.graphConfigs[k]; ++k) list.push_back(entry.graphConfigs[k]);
  }

  // One slot per graph in name order; a graph without configurations leaves its slot null.
  std::vector<std::vector<const QnnGraph_Config_t*>> terminated;
  std::vector<QnnModelGraphConfigInfo> records;
  terminated.reserve(byGraph.size());
  // Needed for correctness: slots keeps addresses of elements in records, and a reallocation would
  // leave them dangling.
  records.reserve(byGraph.size());
  std::vector<const QnnModelGraphConfigInfo*> slots;
  // With "b" given a priority and "a" none, slots becomes {null, record of b} and the count passed
  // is 2.
  for (const auto& [name, list] : byGraph) {
    if (list.empty()) {
      slots.push_back(nullptr);
      continue;
    }
    auto& copy = terminated.emplace_back(list);
    // The library gets no length, so the list must end in null. data() is taken after this push,
    // which may move the array.
    copy.push_back(nullptr);
    records.push_back({name.c_str(), copy.data()});
    slots.push_back(&records.back());
  }

  // The result is kept rather than tested at once, so the cleanup and the after hook run even when
  // composing failed.
  const uint32_t result =
      m_composeGraphsFn(m_backendHandle, m_qnnInterface, m_contexts.empty() ? nullptr : m_contexts[0],
                        slots.empty() ? nullptr : slots.data(), static_cast<uint32_t>(slots.size()), &m_graphsInfo,
                        &m_graphsCount, m_debugMode, nullptr, kModelLibraryLogLevel);
  // Cleared from the outside in: slots point into records, records into terminated, and terminated
  // to the configs in made.
  slots.clear();
  records.clear();
  terminated.clear();
  made.clear();

  if (auto* ext = extensions()) {
    if (!ext->afterComposeGraphs()) {
      QNN_ERROR("Extensions Failure in afterComposeGraphs()");
      return false;
    }
  }
  if (result != 0) {
    QNN_ERROR("Failed in composeGraphs()");
    return false;
  }
  // Zero graphs fail here as well as several, even though the library reported success.
  if (m_graphsCount != 1) {
    QNN_ERROR("Only one graph is supported by framework");
    return false;
  }
  return true;
}

}  // namespace dunmar
