// The QNN wrapper over the stand-in backend: provider choice, logging, backend, device and
// context bring-up, construction without a resource manager and ordered teardown.
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QnnApiTestAccess.hpp"
#include "QnnSim.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "support/Capture.hpp"
#include "support/ResourceManager.hpp"
#include "support/pal/DynamicLoading.hpp"

namespace {
namespace qnn_api_test {

using dunmar::QnnApi;
using dunmar::QnnApiTestAccess;
using tevra::test::FdCapture;
using tevra::test::htpPath;
using tevra::test::QnnSim;

// Passing a ResourceManager keeps the constructor off its default path, whose INFO line would
// otherwise appear on stderr (see DefaultResourceManager).
std::unique_ptr<QnnApi> makeApi() {
  return std::make_unique<QnnApi>(nullptr, std::make_shared<tevra::ResourceManager>());
}

// The choice is the first match in list order, not the newest: 2.36.0 is below the minimum of
// 2.37.0, 2.40.0 is taken, and 2.41.0 is not preferred to it. The null graphCreate shows that the
// table is copied as the provider gives it and that this missing entry does not rule the provider
// out.
TEST(QnnApiProviders, FirstCompatibleProviderTableIsCopied) {
  QnnSim sim;
  sim.setProviders(R"({"providers": [{"core": [2, 36, 0], "id": 1},
                                     {"core": [2, 40, 0], "id": 2, "null_entries": ["graphCreate"]},
                                     {"core": [2, 41, 0], "id": 3}]})");
  auto api = makeApi();
  ASSERT_TRUE(api->getQnnInterface(htpPath()));
  EXPECT_EQ(QnnApiTestAccess::backendId(*api), 2u);
  EXPECT_EQ(QnnApiTestAccess::table(*api).graphCreate, nullptr);
  EXPECT_NE(QnnApiTestAccess::table(*api).backendCreate, nullptr);
  EXPECT_EQ(QnnApiTestAccess::perfProfile(*api), 3u);
}

// "2.37.0 or later" holds within major version 2: 3.0.0 is numerically later, yet it is refused
// along with 2.36.0.
TEST(QnnApiProviders, NoCompatibleProvider) {
  QnnSim sim;
  sim.setProviders(R"({"providers": [{"core": [2, 36, 0]}, {"core": [3, 0, 0]}]})");
  auto api = makeApi();
  // Descriptor 2 is stderr. The capture has to start before the call under test, and comparing the
  // whole text also proves that no other line was printed.
  FdCapture err(2);
  EXPECT_FALSE(api->getQnnInterface(htpPath()));
  EXPECT_EQ(err.take(),
            "[ERROR] \"Unable to find a compatible QNN API interface.\"\n"
            "[ERROR] \"Expected API version 2.37.0 or later\"\n"
            "[ERROR] \"Available API versions: 2.36.0, 3.0.0\"\n");
  EXPECT_EQ(QnnApiTestAccess::backendLibrary(*api), nullptr);
}

TEST(QnnApiProviders, ProviderQueryFailures) {
  struct Case {
    const char* providers;
    const char* line;
  };
  const Case cases[] = {
      {R"({"result": 1100})", "[ERROR] \"Failed to get interface providers.\"\n"},
      {R"({"null_list": true})",
       "[ERROR] \"Failed to get interface providers: null interface providers received.\"\n"},
      {R"({"count": 0})", "[ERROR] \"Failed to get interface providers: 0 interface providers.\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.providers);
    QnnSim sim;
    sim.setProviders(c.providers);
    auto api = makeApi();
    FdCapture err(2);
    EXPECT_FALSE(api->getQnnInterface(htpPath()));
    EXPECT_EQ(err.take(), c.line);
  }
  auto api = makeApi();
  FdCapture err(2);
  EXPECT_FALSE(api->getQnnInterface("/nonexistent/libQnnHtp.so"));
  // The loader's own text after the prefix varies by system, so this is a starts-with test: rfind
  // with position 0 can match only at the start.
  EXPECT_EQ(err.take().rfind("[ERROR] \"Unable to load backend. dlerror(): ", 0), 0u);
}

// Code 1000 is taken as an unsupported feature and tolerated with a warning, while 4001 from the
// same entry is a failure. Both calls use one wrapper, so an earlier success does not keep the
// entry from being called again.
TEST(QnnApiBringUp, DeviceNotSupportedCountsAsSuccess) {
  QnnSim sim;
  sim.inject("deviceCreate", 1000);
  auto api = makeApi();
  ASSERT_TRUE(api->getQnnInterface(htpPath()));
  FdCapture err(2);
  EXPECT_TRUE(api->createDevice());
  EXPECT_EQ(err.take(), "[WARN]  \"Device feature unsupported\"\n");
  sim.inject("deviceCreate", 4001);
  FdCapture err2(2);
  EXPECT_FALSE(api->createDevice());
  EXPECT_EQ(err2.take(), "[ERROR] \"Failed to create device: 4001\"\n");
}

TEST(QnnApiBringUp, BackendAndLoggingResults) {
  QnnSim sim;
  sim.inject("backendCreate", 5);
  auto api = makeApi();
  ASSERT_TRUE(api->getQnnInterface(htpPath()));
  FdCapture err(2);
  EXPECT_FALSE(api->initializeBackend());
  EXPECT_EQ(err.take(), "[ERROR] \"Could not initialize backend due to error = 5\"\n");
  EXPECT_FALSE(QnnApiTestAccess::backendInitialized(*api));

  QnnSim fresh;
  // Each entry removed here is the one a step below depends on: logging tolerates its absence,
  // while the backend step and the capability query return false.
  fresh.setProviders(R"({"providers": [{"null_entries": ["logCreate", "backendCreate", "propertyHasCapability"]}]})");
  auto bare = makeApi();
  ASSERT_TRUE(bare->getQnnInterface(htpPath()));
  FdCapture err2(2);
  EXPECT_TRUE(bare->initializeLogging(QNN_LOG_LEVEL_ERROR, true, {}));
  EXPECT_FALSE(bare->initializeBackend());
  bool async = true;
  EXPECT_FALSE(bare->checkAsyncInitCapability(async));
  EXPECT_EQ(err2.take(),
            "[WARN]  \"Logging not available in the backend.\"\n"
            "[ERROR] \"BackendCreate API is not supported for this backend\"\n"
            "[ERROR] \"propertyHasCapability is nullptr.......\"\n");
  // Logging returned true although no logger exists, so this mark tells the outcomes apart.
  // LogCreateFailureIsOnlyAWarning covers the other case: an entry that exists but refuses leaves
  // the mark set.
  EXPECT_FALSE(QnnApiTestAccess::loggingInitialized(*bare));
}

TEST(QnnApiBringUp, AsyncCapabilityAndContextOptions) {
  QnnSim sim;
  auto api = makeApi();
  ASSERT_TRUE(api->getQnnInterface(htpPath()));
  bool async = false;
  EXPECT_TRUE(api->checkAsyncInitCapability(async));
  EXPECT_TRUE(async);
  // With this code the query still counts as answered, and the answer is no: the call returns true
  // and async turns from true to false.
  sim.inject("propertyHasCapability", 1000);
  EXPECT_TRUE(api->checkAsyncInitCapability(async));
  EXPECT_FALSE(async);

  std::vector<std::shared_ptr<dunmar::QnnContextConfig>> configs;
  // Each option becomes its own entry, in the order graph names, memory limit, persistent binary.
  // The names keep the caller's order, so "b" stays ahead of "a".
  EXPECT_TRUE(api->makeContextConfigs(configs, true, {"b", "a"}, true));
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_EQ(configs[0]->get()->option, QNN_CONTEXT_CONFIG_ENABLE_GRAPHS);
  EXPECT_STREQ(configs[0]->get()->enableGraphs[0], "b");
  EXPECT_EQ(configs[1]->get()->option, QNN_CONTEXT_CONFIG_MEMORY_LIMIT_HINT);
  EXPECT_EQ(configs[1]->get()->memoryLimitHint, 1024u);
  EXPECT_EQ(configs[2]->get()->option, QNN_CONTEXT_CONFIG_PERSISTENT_BINARY);
  EXPECT_EQ(configs[2]->get()->isPersistentBinary, 1u);
  configs.clear();
  // With the first flag false, neither the last flag nor a list of names adds an entry.
  EXPECT_TRUE(api->makeContextConfigs(configs, false, {}, true));
  EXPECT_TRUE(api->makeContextConfigs(configs, false, {"x"}, false));
  EXPECT_TRUE(configs.empty());

  // The null in the middle must be passed over. The function nulls the slots it releases, but the
  // array itself stays with the caller, hence the delete[] below.
  auto** params = new QnnContext_Params_t*[3]{new QnnContext_Params_t{}, nullptr, new QnnContext_Params_t{}};
  EXPECT_TRUE(QnnApi::freeContextParams(params, 3));
  EXPECT_EQ(params[2], nullptr);
  // The checked variant refuses what the call above has just emptied, and a null array as well.
  EXPECT_FALSE(QnnApi::freeContextParamsChecked(params, 3));
  EXPECT_FALSE(QnnApi::freeContextParamsChecked(nullptr, 3));
  delete[] params;

  EXPECT_EQ(QnnApi::tensorDataFormatName(0), "QNN_TENSOR_DATA_FORMAT_FLAT_BUFFER");
  EXPECT_EQ(QnnApi::tensorDataFormatName(8), "QNN_TENSOR_DATA_FORMAT_HMX_WEIGHT_LAYOUT");
  EXPECT_EQ(QnnApi::tensorDataFormatName(3), "3");
}

TEST(QnnApiConstruction, DefaultResourceManager) {
  QnnSim sim;
  FdCapture err(2);
  QnnApi api(nullptr, nullptr);
  EXPECT_EQ(err.take(), "[INFO]  \"Null ResourceManager passed. Creating a default ResourceManager.\"\n");
  ASSERT_NE(QnnApiTestAccess::resourceManager(api), nullptr);
  EXPECT_NE(QnnApiTestAccess::resourceManager(api)->getSystemInterface().systemContextCreate, nullptr);
  EXPECT_STREQ(api.getTraceName(), "QnnApi");
}

TEST(QnnApiConstruction, FailingDefaultResourceManagerThrows) {
  QnnSim sim;
  // The failing provider query keeps the default manager from initializing. The constructor logs
  // the cause and then throws, so the caller is not left with a half-built wrapper.
  sim.setSystemProviders(R"({"result": 30001})");
  FdCapture err(2);
  try {
    QnnApi api(nullptr, nullptr);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "QnnApi: ResourceManager initialization failed");
  }
  const std::string text = err.take();
  EXPECT_NE(text.find("[ERROR] \"QnnApi: Failed to initialize ResourceManager: Resource manager not "
                      "able to create QnnSystemInterface\"\n"),
            std::string::npos)
      << text;
}

// Filter for sim.calls, which gives the matching calls in the order they were made. graphFinalize
// is listed although no test here expects it, so a teardown that finalizes graphs would fail the
// comparison.
const std::vector<std::string> kReleases = {"graphFinalize", "contextFree", "deviceFree",
                                            "backendFree", "logFree"};

// The inner scope ends the wrapper's life, so its destructor has run before the calls are checked.
// No context or device was created, so neither release may appear.
TEST(QnnApiTeardown, StoppedAfterBackendReleasesBackendAndLog) {
  QnnSim sim;
  {
    auto api = makeApi();
    ASSERT_TRUE(api->getQnnInterface(htpPath()));
    ASSERT_TRUE(api->initializeLogging(QNN_LOG_LEVEL_WARN, false, {}));
    ASSERT_TRUE(api->initializeBackend());
    EXPECT_EQ(sim.live("backend"), 1);
  }
  EXPECT_EQ(sim.calls(kReleases), (std::vector<std::string>{"backendFree", "logFree"}));
  EXPECT_EQ(sim.live("backend"), 0);
  EXPECT_EQ(sim.live("log"), 0);
}

TEST(QnnApiTeardown, FullTeardownInOrder) {
  QnnSim sim;
  {
    auto api = makeApi();
    ASSERT_TRUE(api->getQnnInterface(htpPath()));
    ASSERT_TRUE(api->initializeLogging(QNN_LOG_LEVEL_WARN, true, {}));
    ASSERT_TRUE(api->initializeBackend());
    ASSERT_TRUE(api->createDevice());
    QnnApiTestAccess::setDeviceCreated(*api);
    ASSERT_TRUE(api->createContext());
    ASSERT_TRUE(api->createContext());
    // Three graphs are added over two contexts, and the expected list has two contextFree calls:
    // contexts are released once each, not once per graph.
    QnnApiTestAccess::addGraphs(*api, 3);
    EXPECT_EQ(sim.live("context"), 2);
    EXPECT_EQ(sim.live("device"), 1);
  }
  // The releases run opposite to creation, so nothing is freed while something built on it still
  // lives.
  EXPECT_EQ(sim.calls(kReleases), (std::vector<std::string>{"contextFree", "contextFree", "deviceFree",
                                                            "backendFree", "logFree"}));
  for (const char* kind : {"context", "device", "backend", "log"}) EXPECT_EQ(sim.live(kind), 0) << kind;
}

TEST(QnnApiTeardown, FailedReleaseIsReportedAndTeardownGoesOn) {
  QnnSim sim;
  FdCapture err(2);
  {
    auto api = makeApi();
    ASSERT_TRUE(api->getQnnInterface(htpPath()));
    ASSERT_TRUE(api->initializeLogging(QNN_LOG_LEVEL_WARN, false, {}));
    ASSERT_TRUE(api->initializeBackend());
    ASSERT_TRUE(api->createDevice());
    QnnApiTestAccess::setDeviceCreated(*api);
    ASSERT_TRUE(api->createContext());
    // Injected after bring-up and right before the scope ends, so the codes hit the releases made
    // by the destructor.
    sim.inject("contextFree", 5002);
    sim.inject("deviceFree", 4002);
  }
  EXPECT_EQ(err.take(),
            "[ERROR] \"Could not free context\"\n"
            "[ERROR] \"Failed to free device: 4002\"\n"
            "[ERROR] \"Device Free failure\"\n");
  EXPECT_EQ(sim.calls(kReleases), (std::vector<std::string>{"contextFree", "deviceFree", "backendFree",
                                                            "logFree"}));
  // Release what the refused calls left in the stand-in.
  sim.inject("contextFree", 0);
  sim.inject("deviceFree", 0);
  const QnnInterface_t** providers = nullptr;
  uint32_t count = 0;
  // The wrapper and its table are gone, so the test fetches a table of its own. Opening a library
  // that is already loaded yields the same instance, with the state that sim reads.
  void* lib = pal::dynamicloading::dlOpen(htpPath().c_str(), pal::dynamicloading::OpenNow);
  auto get = reinterpret_cast<QnnInterfaceGetProvidersFn_t>(
      pal::dynamicloading::dlSym(lib, "QnnInterface_getProviders"));
  ASSERT_EQ(get(&providers, &count), QNN_SUCCESS);
  for (const auto& r : sim.callLog()) {
    auto handle = [&r](const char* key) {
      // The log keeps handles as hex text; base 16 accepts the "0x" prefix, so "0x1f" gives 31,
      // which is cast back to a pointer.
      return reinterpret_cast<void*>(std::stoull(r[key].get<std::string>(), nullptr, 16));
    };
    if (r["entry"] == "contextCreate") providers[0]->v2.contextFree(handle("context"), nullptr);
    if (r["entry"] == "deviceCreate") providers[0]->v2.deviceFree(handle("device"));
  }
  pal::dynamicloading::dlClose(lib);
}

// recordLog runs on whatever thread the backend logs from, so it and the tests take this mutex
// before touching g_seen.
std::mutex g_seenMutex;
std::vector<std::string> g_seen;

// The 0 in the attribute says that the arguments come as a va_list, so the compiler checks the
// format string alone. Messages are cut to 255 characters plus the terminator.
__attribute__((format(printf, 1, 0))) void recordLog(const char* format, QnnLog_Level_t, uint64_t, va_list args) {
  char buf[256];
  std::vsnprintf(buf, sizeof buf, format, args);
  std::lock_guard<std::mutex> lock(g_seenMutex);
  g_seen.emplace_back(buf);
}

// The mark is set though nothing is forwarded. g_seen is process-wide and is not cleared between
// tests, so this one relies on running before ForwardingCallbackReachesTheProcessWideFunction, as
// it does in definition order.
TEST(QnnApiLogging, SilentCallbackForwardsNothing) {
  QnnSim sim;
  auto api = makeApi();
  ASSERT_TRUE(api->getQnnInterface(htpPath()));
  ASSERT_TRUE(api->initializeLogging(QNN_LOG_LEVEL_INFO, false, recordLog));
  EXPECT_TRUE(QnnApiTestAccess::loggingInitialized(*api));
  sim.emitLog(QNN_LOG_LEVEL_ERROR, "from the backend", true);
  std::lock_guard<std::mutex> lock(g_seenMutex);
  EXPECT_TRUE(g_seen.empty());
}

TEST(QnnApiLogging, ForwardingCallbackReachesTheProcessWideFunction) {
  QnnSim sim;
  auto api = makeApi();
  ASSERT_TRUE(api->getQnnInterface(htpPath()));
  ASSERT_TRUE(api->initializeLogging(QNN_LOG_LEVEL_WARN, true, recordLog));
  sim.emitLog(QNN_LOG_LEVEL_ERROR, "from a worker", true);
  sim.emitLog(QNN_LOG_LEVEL_INFO, "not admitted", true);
  // A second wrapper with an empty function keeps the installed one.
  auto second = makeApi();
  ASSERT_TRUE(second->getQnnInterface(htpPath()));
  ASSERT_TRUE(second->initializeLogging(QNN_LOG_LEVEL_WARN, true, {}));
  // Both wrappers have a logger in the backend and forward to the one shared function, so a single
  // message is recorded twice: 1 + 2 = 3 entries.
  sim.emitLog(QNN_LOG_LEVEL_WARN, "twice", false);
  {
    // The block ends the lock early: g_seenMutex is not recursive, and the same thread locks it
    // again below.
    std::lock_guard<std::mutex> lock(g_seenMutex);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"from a worker", "twice", "twice"}));
  }
  // Unlike an empty function given to initializeLogging, an empty one set here does remove the
  // installed one, so the count stays at 3.
  dunmar::qnn::setLogFunction({});
  sim.emitLog(QNN_LOG_LEVEL_ERROR, "dropped", true);
  std::lock_guard<std::mutex> lock(g_seenMutex);
  EXPECT_EQ(g_seen.size(), 3u);
}

TEST(QnnApiLogging, LogCreateFailureIsOnlyAWarning) {
  QnnSim sim;
  sim.inject("logCreate", 2001);
  auto api = makeApi();
  ASSERT_TRUE(api->getQnnInterface(htpPath()));
  FdCapture err(2);
  EXPECT_TRUE(api->initializeLogging(QNN_LOG_LEVEL_WARN, true, {}));
  EXPECT_EQ(err.take(), "[WARN]  \"Unable to initialize logging in the backend.\"\n");
  EXPECT_TRUE(QnnApiTestAccess::loggingInitialized(*api));
}

TEST(PalDynamicLoading, FlagsHandlesAndNull) {
  // Without OpenNow the request has no binding mode and the loader refuses it.
  EXPECT_EQ(pal::dynamicloading::dlOpen(htpPath().c_str(), 0), nullptr);
  EXPECT_NE(pal::dynamicloading::dlError(), nullptr);
  void* h = pal::dynamicloading::dlOpen(htpPath().c_str(), pal::dynamicloading::OpenNow |
                                                                pal::dynamicloading::OpenLocal);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(pal::dynamicloading::dlSym(h, "QnnInterface_getProviders"), nullptr);
  // Local symbols stay out of the default search; the process's own are found there.
  EXPECT_EQ(pal::dynamicloading::dlSym(pal::dynamicloading::DefaultSearchHandle,
                                       "QnnInterface_getProviders"),
            nullptr);
  EXPECT_NE(pal::dynamicloading::dlSym(pal::dynamicloading::DefaultSearchHandle, "malloc"), nullptr);
  void* fn = pal::dynamicloading::dlSym(h, "TvSimHtp_reset");
  // An address one byte into the function resolves to the function's start, so the lookup does not
  // need an exact symbol address.
  EXPECT_EQ(pal::dynamicloading::dlAddrToSymbolAddress(static_cast<char*>(fn) + 1), fn);
  EXPECT_EQ(pal::dynamicloading::dlAddrToSymbolAddress(nullptr), nullptr);
  EXPECT_EQ(pal::dynamicloading::dlClose(h), 0);
  EXPECT_EQ(pal::dynamicloading::dlClose(nullptr), 0);
}

}  // namespace qnn_api_test
}  // namespace
