/*
 * Wraps QNN context options in C++ objects, some of which hold the storage that the C structs
 * point at, and describes them as JSON or text. The base toJson writes the option name and the
 * field that belongs to it; the HTP variant calls it first and then fills in the custom part.
 * ConfigList gathers configs through add or fromArray, and asArray turns them into a
 * null-terminated pointer array for the C API. That call closes the list, and add throws from then
 * on.
 */
#include "dunmar/qnn/ContextConfig.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace dunmar {

namespace {

// The table is indexed by the numeric option value, so its order must follow the enum. Slot 3 has
// no name of its own and keeps the later entries in place: option 4 gives the queue depth name,
// while 3 and 10 both give UNKNOWN.
const char* optionName(uint32_t option) {
  static const char* const kNames[] = {
      "QNN_CONTEXT_CONFIG_OPTION_CUSTOM",
      "QNN_CONTEXT_CONFIG_OPTION_PRIORITY",
      "QNN_CONTEXT_CONFIG_OPTION_ERROR_REPORTING",
      "UNKNOWN",
      "QNN_CONTEXT_CONFIG_ASYNC_EXECUTION_QUEUE_DEPTH",
      "QNN_CONTEXT_CONFIG_ENABLE_GRAPHS",
      "QNN_CONTEXT_CONFIG_MEMORY_LIMIT_HINT",
      "QNN_CONTEXT_CONFIG_PERSISTENT_BINARY",
      "QNN_CONTEXT_CONFIG_BINARY_COMPATIBILITY",
      "QNN_CONTEXT_CONFIG_OPTION_DEFER_GRAPH_INIT",
  };
  return option < 10 ? kNames[option] : "UNKNOWN";
}

// Works like optionName for the HTP options, whose named values start at 1; slot 0 fills the gap.
// A new option needs both a table entry and a higher bound in the test below.
const char* htpOptionName(uint32_t option) {
  static const char* const kNames[] = {
      "UNKNOWN",
      "QNN_HTP_CONTEXT_CONFIG_OPTION_WEIGHT_SHARING_ENABLED",
      "QNN_HTP_CONTEXT_CONFIG_OPTION_REGISTER_MULTI_CONTEXTS",
      "QNN_HTP_CONTEXT_CONFIG_OPTION_FILE_READ_MEMORY_BUDGET",
      "QNN_HTP_CONTEXT_CONFIG_OPTION_DSP_MEMORY_PROFILING_ENABLED",
      "QNN_HTP_CONTEXT_CONFIG_OPTION_SHARE_RESOURCES",
      "QNN_HTP_CONTEXT_CONFIG_OPTION_IO_MEM_ESTIMATION",
      "QNN_HTP_CONTEXT_CONFIG_OPTION_PREPARE_ONLY",
      "QNN_HTP_CONTEXT_CONFIG_OPTION_INIT_ACCELERATION",
      "QNN_HTP_CONTEXT_CONFIG_OPTION_SKIP_VALIDATION_ON_BINARY_SECTION",
  };
  return option < 10 ? kNames[option] : "UNKNOWN";
}

}  // namespace

void QnnContextConfig::toJson(nlohmann::json& j) const {
  const QnnContext_Config_t& c = m_config;
  j["option"] = optionName(c.option);
  switch (c.option) {
    case QNN_CONTEXT_CONFIG_OPTION_CUSTOM:
      // Null is a placeholder here, because the base class cannot tell what the custom pointer
      // refers to. ContextCustomHtpConfig::toJson replaces it with an object.
      j["customConfig"] = nullptr;
      break;
    case QNN_CONTEXT_CONFIG_OPTION_PRIORITY:
      j["priority"] = static_cast<uint32_t>(c.priority);
      break;
    case QNN_CONTEXT_CONFIG_OPTION_ERROR_REPORTING:
      j["errorConfig"] = {{"reportingLevel", c.errorConfig.reportingLevel},
                          {"storageLimit", c.errorConfig.storageLimit}};
      break;
    case QNN_CONTEXT_CONFIG_ASYNC_EXECUTION_QUEUE_DEPTH:
      j["asyncExeQueueDepth"] = c.asyncExeQueueDepth.depth;
      break;
    case QNN_CONTEXT_CONFIG_ENABLE_GRAPHS: {
      nlohmann::json names = nlohmann::json::array();
      // The names end at a null pointer, as there is no count. A null array or one without names
      // leaves the key out instead of writing an empty list.
      for (size_t i = 0; c.enableGraphs && c.enableGraphs[i]; ++i) names.push_back(c.enableGraphs[i]);
      if (!names.empty()) j["enableGraphs"] = std::move(names);
      break;
    }
    case QNN_CONTEXT_CONFIG_MEMORY_LIMIT_HINT:
      j["memoryLimitHint"] = c.memoryLimitHint;
      break;
    case QNN_CONTEXT_CONFIG_PERSISTENT_BINARY:
      j["isPersistentBinary"] = static_cast<unsigned>(c.isPersistentBinary);
      break;
    case QNN_CONTEXT_CONFIG_BINARY_COMPATIBILITY:
      j["binaryCompatibilityType"] = static_cast<uint32_t>(c.binaryCompatibilityType);
      break;
    case QNN_CONTEXT_CONFIG_OPTION_DEFER_GRAPH_INIT:
      j["isGraphInitDeferred"] = static_cast<unsigned>(c.isGraphInitDeferred);
      break;
    default:
      break;
  }
}

ContextCustomHtpConfig::ContextCustomHtpConfig(const QnnHtpContext_CustomConfig_t& custom)
    : m_custom(custom) {
  m_config.option = QNN_CONTEXT_CONFIG_OPTION_CUSTOM;
  // The C struct refers to m_custom instead of holding a copy, so m_config can be used only while
  // m_custom exists at this address.
  m_config.customConfig = &m_custom;
}

void ContextCustomHtpConfig::toJson(nlohmann::json& j) const {
  QnnContextConfig::toJson(j);
  // The base call has left null under this key. Assigning a member through the reference turns
  // that null into a JSON object in place, so the base call has to come first.
  nlohmann::json& c = j["customConfig"];
  c["backend"] = "HTP";
  c["option"] = htpOptionName(m_custom.option);
  switch (m_custom.option) {
    case QNN_HTP_CONTEXT_CONFIG_OPTION_WEIGHT_SHARING_ENABLED:
      c["weightSharingEnabled"] = m_custom.weightSharingEnabled;
      break;
    case QNN_HTP_CONTEXT_CONFIG_OPTION_REGISTER_MULTI_CONTEXTS:
      // JSON has no pointer type, so the handle is written as its address in integer form. It
      // identifies the handle within the running process and means nothing after it.
      c["groupRegistration"] = {
          {"firstGroupHandle",
           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(m_custom.groupRegistration.firstGroupHandle))},
          {"maxSpillFillBuffer", m_custom.groupRegistration.maxSpillFillBuffer}};
      break;
    case QNN_HTP_CONTEXT_CONFIG_OPTION_FILE_READ_MEMORY_BUDGET:
      c["fileReadMemoryBudgetInMb"] = m_custom.fileReadMemoryBudgetInMb;
      break;
    case QNN_HTP_CONTEXT_CONFIG_OPTION_DSP_MEMORY_PROFILING_ENABLED:
      c["dspMemoryProfilingEnabled"] = m_custom.dspMemoryProfilingEnabled;
      break;
    case QNN_HTP_CONTEXT_CONFIG_OPTION_SHARE_RESOURCES:
      c["shareResources"] = m_custom.shareResources;
      break;
    case QNN_HTP_CONTEXT_CONFIG_OPTION_IO_MEM_ESTIMATION:
      c["ioMemEstimation"] = m_custom.ioMemEstimation;
      break;
    case QNN_HTP_CONTEXT_CONFIG_OPTION_PREPARE_ONLY:
      c["isPrepareOnly"] = m_custom.isPrepareOnly;
      break;
    case QNN_HTP_CONTEXT_CONFIG_OPTION_INIT_ACCELERATION:
      c["initAcceleration"] = m_custom.initAcceleration;
      break;
    case QNN_HTP_CONTEXT_CONFIG_OPTION_SKIP_VALIDATION_ON_BINARY_SECTION:
      c["skipValidationOnBinarySection"] = m_custom.skipValidationOnBinarySection;
      break;
    default:
      break;
  }
}

ContextEnableGraphsConfig::ContextEnableGraphsConfig(std::vector<std::string> graphNames)
    : m_names(std::move(graphNames)) {
  // One slot more than there are names is reserved for the closing null: two names give three
  // pointers. The pointers refer to the text inside m_names, so changing those strings afterwards
  // would leave enableGraphs pointing at stale memory.
  m_pointers.reserve(m_names.size() + 1);
  for (const std::string& n : m_names) m_pointers.push_back(n.c_str());
  m_pointers.push_back(nullptr);
  m_config.option = QNN_CONTEXT_CONFIG_ENABLE_GRAPHS;
  m_config.enableGraphs = m_pointers.data();
}

template <typename T>
void ConfigView<T>::toJson(nlohmann::json& j) const {
  j["type"] = "ConfigView";
}

// The template's toJson is defined in this source file, so this instantiation supplies the code
// that other translation units link against.
template class ConfigView<QnnContext_Config_t>;

void ConfigList::add(std::shared_ptr<Config> config) {
  // A filled m_array means that asArray has run and a caller may hold its pointer. A config added
  // now would be missing from that array, so the call is refused. This holds for an empty list
  // too, since its array contains the closing null.
  if (!m_array.empty())
    throw std::runtime_error("Cannot modify ConfigList after it is cast to a C-style array.");
  m_configs.push_back(std::move(config));
}

// Takes exactly count entries and does not look for a closing null, so configs must hold at least
// that many pointers.
ConfigList ConfigList::fromArray(QnnContext_Config_t** configs, uint32_t count) {
  ConfigList list;
  for (uint32_t i = 0; i < count; ++i)
    list.add(std::make_shared<ConfigView<QnnContext_Config_t>>(configs[i]));
  return list;
}

// Builds the array on the first call and returns the same one later. Two configs give three
// entries, the last of them null. The array belongs to the list, so the result must not be used
// after the list is gone.
const QnnContext_Config_t** ConfigList::asArray() {
  if (m_array.empty()) {
    m_array.reserve(m_configs.size() + 1);
    for (const auto& c : m_configs) m_array.push_back(c->get());
    m_array.push_back(nullptr);
  }
  return m_array.data();
}

std::ostream& operator<<(std::ostream& out, const QnnContext_Config_t& config) {
  return out << "Option: " << optionName(config.option) << "\n";
}

}  // namespace dunmar
