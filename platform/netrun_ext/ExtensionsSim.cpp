// Simulated backend-extensions library (libQnnHtpNetRunExtensions.so): an interface object
// whose hooks log their calls, answer the configured results and hand out the configured
// configuration arrays.
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "BackendExtensionsInterface.hpp"
#include "QnnHtp.h"
#include "SimConfiguredObjects.hpp"
#include "SimControlCore.hpp"

using json = nlohmann::json;
namespace netrun = qnn::tools::netrun;

namespace {

// Creates extension objects whose hooks pass through one gate that records the call and decides
// whether it succeeds, then build the arrays they return from the JSON configuration. The control
// core and the shared state (configuration, set of existing objects, live count) serve the whole
// library, while the arrays and the configs they point to belong to the object that built them.
// The caller therefore has to finish with an array before destroying its object. Creation
// registers an object in the shared set, and destruction acts just on objects still found there.
tevra::sim::ControlCore& core() { return tevra::sim::lasting<tevra::sim::ControlCore>(); }

using Shared = tevra::sim::ConfiguredObjects<netrun::BackendExtensionsInterface>;

Shared& shared() { return tevra::sim::lasting<Shared>(); }

// Returns a copy, so a hook works on its own snapshot, and two calls within one hook may see
// different configurations.
json config() { return shared().configCopy(); }

// The member stores are changed without a lock, so hooks that return arrays must not run at the
// same time on one object.
class SimExtensions final : public netrun::BackendExtensionsInterface {
 public:
  ~SimExtensions() override {
    // Takes the shared mutex itself, so an object must not be deleted by a thread that already
    // holds it.
    std::lock_guard<std::mutex> lock(shared().mutex);
    --shared().live;
  }

  bool setupLogging(QnnLog_Callback_t callback, QnnLog_Level_t level) override {
    return hook("setupLogging", {{"callback", callback != nullptr}, {"level", level}});
  }
  bool initialize(void* backendLibraryHandle) override {
    return hook("initialize", {{"backendLibrary", tevra::sim::hexHandle(backendLibraryHandle)}});
  }
  bool setPerfProfile(netrun::PerfProfile profile) override {
    return hook("setPerfProfile", {{"profile", static_cast<uint32_t>(profile)}});
  }
  // Logs the file's text and its "devices" (when it can be read) so tests see what the
  // extension was given.
  bool loadConfig(const std::string& path) override {
    json args = {{"path", path}};
    std::ifstream in(path, std::ios::binary);
    args["readable"] = static_cast<bool>(in);
    if (in) {
      // Reading through the stream buffer leaves the stream's state flags alone, so the test of
      // `in` at the end still tells whether the file opened.
      args["content"] = std::string(std::istreambuf_iterator<char>(in), {});
      // The NPU selection the file names: its "devices", when it is a JSON object.
      const json doc = json::parse(args["content"].get<std::string>(), nullptr, false);
      // With exceptions turned off, malformed text parses to a discarded value, which is not an
      // object; "devices" is then left out of the log and the hook does not throw.
      if (doc.is_object() && doc.contains("devices")) args["devices"] = doc["devices"];
    }
    // The hook comes first so that an unreadable path is logged too before the result turns false.
    return hook("loadConfig", args) && static_cast<bool>(in);
  }
  bool beforeBackendInitialize(QnnBackend_Config_t*** configs, uint32_t* count) override {
    if (!hook("beforeBackendInitialize")) return false;
    // "backend_configs" is a number of options, not a list: 2 yields an array of two pointers, 0
    // or a missing key a null array with count 0 and still success.
    return custom(m_backend, config().value("backend_configs", 0u), configs, count);
  }
  bool afterBackendInitialize() override { return hook("afterBackendInitialize"); }
  bool beforeContextCreate(QnnContext_Config_t*** configs, uint32_t* count) override {
    return hook("beforeContextCreate") && contextList("context_configs", configs, count);
  }
  bool afterContextCreate() override { return hook("afterContextCreate"); }
  bool beforeComposeGraphs(netrun::GraphConfigInfo** infos, uint32_t* count) override {
    // The call is logged before the output pointers are checked, so a call with null outputs shows
    // up in the log as well.
    if (!hook("beforeComposeGraphs") || !infos || !count) return false;
    auto& list = m_infoLists.emplace_back();
    for (const auto& e : config().value("graph_configs", json::array())) {
      auto& name = m_names.emplace_back(e.value("graph", ""));
      auto& ptrs = m_graphPtrLists.emplace_back();
      if (e.contains("priority")) ptrs.push_back(graphPriority(e["priority"].get<uint32_t>()));
      // GraphConfigInfo gets no length for this array, so a null pointer ends it. An entry with
      // priority 3 yields {config, null}, one without a priority just {null}. The terminator must
      // go in before data() is taken, since growth may move the vector's storage.
      ptrs.push_back(nullptr);
      // An entry without "graph" passes a null name rather than an empty one.
      list.push_back({e.contains("graph") ? name.c_str() : nullptr,
                      const_cast<const QnnGraph_Config_t**>(ptrs.data())});
    }
    *infos = list.empty() ? nullptr : list.data();
    *count = static_cast<uint32_t>(list.size());
    return true;
  }
  bool afterComposeGraphs() override { return hook("afterComposeGraphs"); }
  bool beforeGraphFinalize() override { return hook("beforeGraphFinalize"); }
  bool afterGraphFinalize() override { return hook("afterGraphFinalize"); }
  bool beforeExecute(const char* graphName, QnnGraph_Config_t*** configs, uint32_t* count) override {
    if (!hook("beforeExecute", {{"graph", graphName ? graphName : ""}}) || !configs || !count) return false;
    const json e = config().value("execute", json::object());
    *configs = nullptr;
    *count = 0;
    // Produces a non-null array holding one null pointer together with count 0, a case distinct
    // from the null array given when nothing is configured. It takes precedence over "priority".
    if (e.value("count_zero", false)) {
      auto& ptrs = m_graphPtrLists.emplace_back(1, nullptr);
      *configs = ptrs.data();
    } else if (e.contains("priority")) {
      auto& ptrs = m_graphPtrLists.emplace_back();
      // Here the length travels in `count`, so no null terminator is added.
      ptrs.push_back(graphPriority(e["priority"].get<uint32_t>()));
      *configs = ptrs.data();
      *count = 1;
    }
    return true;
  }
  bool afterExecute() override { return hook("afterExecute"); }
  bool beforeContextFree(std::vector<Qnn_ContextHandle_t>* contexts) override {
    // A null vector is logged as 0 contexts, the same as an empty one.
    return hook("beforeContextFree", {{"contexts", contexts ? contexts->size() : 0}});
  }
  bool afterContextFree() override { return hook("afterContextFree"); }
  bool beforeBackendTerminate() override { return hook("beforeBackendTerminate"); }
  bool afterBackendTerminate() override { return hook("afterBackendTerminate"); }
  bool beforeCreateFromBinary(QnnContext_Config_t*** configs, uint32_t* count) override {
    return hook("beforeCreateFromBinary") && contextList("binary_configs", configs, count);
  }
  bool afterCreateFromBinary() override { return hook("afterCreateFromBinary"); }
  bool beforeCreateContextsFromBinaryList(netrun::BinaryContextConfigs* perBinary,
                                          QnnContext_Config_t*** configs, uint32_t* count) override {
    if (!hook("beforeCreateContextsFromBinaryList")) return false;
    if (perBinary) {
      const json per = config().value("per_binary", json::array());
      // Each element of "per_binary" is itself a list of context entries, and an empty one still
      // gets a key, with a null array and count 0.
      for (size_t i = 0; i < per.size(); ++i) {
        QnnContext_Config_t** list = nullptr;
        uint32_t n = 0;
        buildContextList(per[i], &list, &n);
        char key[24];
        // Padding to six digits makes text order match entry order: index 2 becomes "000002" and
        // sorts before "000010".
        std::snprintf(key, sizeof key, "%06zu", i);
        (*perBinary)[key] = {list, n};
      }
    }
    return contextList("list_configs", configs, count);
  }
  bool afterCreateContextsFromBinaryList() override { return hook("afterCreateContextsFromBinaryList"); }
  bool beforeCreateDevice(QnnDevice_Config_t*** configs, uint32_t* count, uint32_t deviceIndex) override {
    if (!hook("beforeCreateDevice", {{"deviceIndex", deviceIndex}})) return false;
    return custom(m_device, config().value("device_configs", 0u), configs, count);
  }
  bool afterCreateDevice() override { return hook("afterCreateDevice"); }
  bool beforeFreeDevice() override { return hook("beforeFreeDevice"); }
  bool afterfreeDevice() override { return hook("afterfreeDevice"); }
  bool beforeContextApplyBinarySection() override { return hook("beforeContextApplyBinarySection"); }
  bool afterContextApplyBinarySection() override { return hook("afterContextApplyBinarySection"); }

 private:
  // Common gate of the hooks: a true result from the core's enter() fails the call at once, before
  // "fail" is consulted. Otherwise the hook fails if its name is listed there, so "fail":
  // ["beforeExecute"] makes beforeExecute return false and leaves the others alone.
  static bool hook(const char* name, json args = json::object()) {
    if (core().enter(name, std::move(args))) return false;
    const json fail = config().value("fail", json::array());
    for (const auto& f : fail)
      if (f == name) return false;
    return true;
  }

  // Backend and device configs: custom options without payload.
  template <typename Config>
  bool custom(std::deque<std::vector<Config*>>& store, uint32_t n, Config*** configs, uint32_t* count) {
    if (!configs || !count) return false;
    auto& ptrs = store.emplace_back();
    for (uint32_t i = 0; i < n; ++i) {
      auto& c = m_anyConfigs.emplace_back();
      // A union shares its address with its members, so one storage type can serve both backend
      // and device pointers.
      ptrs.push_back(reinterpret_cast<Config*>(&c));
    }
    *configs = n ? ptrs.data() : nullptr;
    *count = n;
    return true;
  }

  // A missing key counts as an empty list, giving a null array, count 0 and success.
  bool contextList(const char* key, QnnContext_Config_t*** configs, uint32_t* count) {
    if (!configs || !count) return false;
    buildContextList(config().value(key, json::array()), configs, count);
    return true;
  }

  void buildContextList(const json& entries, QnnContext_Config_t*** configs, uint32_t* count) {
    auto& ptrs = m_contextPtrLists.emplace_back();
    // Each entry yields one config, chosen by the first match: "priority", then "memory_limit",
    // then an HTP option. {"priority": 1, "memory_limit": 64} therefore sets the priority alone.
    for (const auto& e : entries) {
      auto& c = m_contextConfigs.emplace_back();
      c = {};
      if (e.contains("priority")) {
        c.option = QNN_CONTEXT_CONFIG_OPTION_PRIORITY;
        c.priority = e["priority"].get<uint32_t>();
      } else if (e.contains("memory_limit")) {
        c.option = QNN_CONTEXT_CONFIG_MEMORY_LIMIT_HINT;
        c.memoryLimitHint = e["memory_limit"].get<uint64_t>();
      } else {
        auto& h = m_htpConfigs.emplace_back();
        h = {};
        // The option number decides which field receives "value". For an option other than the two
        // tested below, the value collapses to a boolean, so 5 is stored as true.
        h.option = e.value("htp", 0u);
        const uint64_t v = e.value("value", uint64_t{0});
        if (h.option == QNN_HTP_CONTEXT_CONFIG_OPTION_FILE_READ_MEMORY_BUDGET)
          h.fileReadMemoryBudgetInMb = v;
        else if (h.option == QNN_HTP_CONTEXT_CONFIG_OPTION_REGISTER_MULTI_CONTEXTS)
          h.groupRegistration = {nullptr, v};
        else
          h.ioMemEstimation = v != 0;  // the boolean options share one byte
        c.option = QNN_CONTEXT_CONFIG_OPTION_CUSTOM;
        // The config refers to the HTP struct by address, which is why that struct lives in a
        // member deque and not on the stack.
        c.customConfig = &h;
      }
      ptrs.push_back(&c);
    }
    *configs = ptrs.empty() ? nullptr : ptrs.data();
    *count = static_cast<uint32_t>(ptrs.size());
  }

  QnnGraph_Config_t* graphPriority(uint32_t p) {
    auto& g = m_graphConfigs.emplace_back();
    g = {};
    g.option = QNN_GRAPH_CONFIG_OPTION_PRIORITY;
    g.priority = p;
    return &g;
  }

  union AnyConfig {
    QnnBackend_Config_t backend;
    QnnDevice_Config_t device;
    AnyConfig() : backend{QNN_BACKEND_CONFIG_OPTION_CUSTOM, {nullptr}} {}
  };
  // Deques keep every handed-out array and config at its address for the object's life.
  std::deque<AnyConfig> m_anyConfigs;
  std::deque<std::vector<QnnBackend_Config_t*>> m_backend;
  std::deque<std::vector<QnnDevice_Config_t*>> m_device;
  std::deque<QnnContext_Config_t> m_contextConfigs;
  std::deque<QnnHtpContext_CustomConfig_t> m_htpConfigs;
  std::deque<std::vector<QnnContext_Config_t*>> m_contextPtrLists;
  std::deque<QnnGraph_Config_t> m_graphConfigs;
  std::deque<std::vector<QnnGraph_Config_t*>> m_graphPtrLists;
  // Short strings may keep their characters inside the string object, so the strings must not move
  // while a c_str() pointer is in use.
  std::deque<std::string> m_names;
  std::deque<std::vector<netrun::GraphConfigInfo>> m_infoLists;
};

}  // namespace

TVSIM_EXPORT netrun::BackendExtensionsInterface* createBackendInterface() {
  // The call is recorded even when "create_null" makes it return null; neither the live count nor
  // the set changes then.
  if (core().enter("createBackendInterface") || config().value("create_null", false)) return nullptr;
  auto* o = new SimExtensions;
  std::lock_guard<std::mutex> lock(shared().mutex);
  ++shared().live;
  shared().objects.insert(o);
  return o;
}

TVSIM_EXPORT void destroyBackendInterface(netrun::BackendExtensionsInterface* o) {
  core().enter("destroyBackendInterface");
  {
    std::lock_guard<std::mutex> lock(shared().mutex);
    // Erasing under the lock lets just one of two competing calls go on to the delete. A null
    // pointer is never registered, so it returns here too.
    if (!shared().objects.erase(o)) return;  // not one of ours, or destroyed already
  }
  // Runs after the lock's scope has closed because the destructor locks the same non-recursive
  // mutex and would otherwise deadlock.
  delete o;
}

TVSIM_DEFINE_CONTROL(TvSimExt, core)

TVSIM_DEFINE_CONFIGURED_CONTROL(TvSimExt, core, shared)
