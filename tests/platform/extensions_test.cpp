// The simulated backend-extensions library: slot numbers of the shared interface header,
// hook results and config arrays as configured, the call log, creation and destruction.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BackendExtensionsInterface.hpp"
#include "QnnHtp.h"
#include "SimLib.hpp"
#include "TevraSimControl.h"
#include "support/Capture.hpp"

namespace {
namespace extensions_test {

using json = nlohmann::json;
using Iface = qnn::tools::netrun::BackendExtensionsInterface;

// Slot of a virtual member function: under the Itanium C++ ABI a pointer to a virtual
// member holds 1 + its byte offset in the virtual table.
template <typename F>
size_t slotOf(F f) {
  // A pointer to member function takes two words under this ABI, and only the first holds the
  // slot, so the copy stops at the size of raw. On a 64-bit build the member in slot 2 reads as 1
  // + 2 * 8 = 17, and (17 - 1) / 8 gives 2 again.
  ptrdiff_t raw = 0;
  std::memcpy(&raw, &f, sizeof raw);
  return static_cast<size_t>(raw - 1) / sizeof(void*);
}

// Needs no library, because the numbers come from the header as compiled into this test. Code
// built separately on either side of the interface agrees only by slot, so adding, removing or
// reordering a virtual member shifts each later one and shows up here from the first moved slot
// on. Slots missing from the list, such as 4, 6 and 8, are not checked by themselves, but they
// still have to exist for the later numbers to hold.
TEST(ExtensionsInterface, SlotsFollowTheFixedNumbering) {
  EXPECT_EQ(slotOf(&Iface::setupLogging), 2u);
  EXPECT_EQ(slotOf(&Iface::initialize), 3u);
  EXPECT_EQ(slotOf(&Iface::setPerfProfile), 5u);
  EXPECT_EQ(slotOf(&Iface::loadConfig), 7u);
  EXPECT_EQ(slotOf(&Iface::beforeBackendInitialize), 9u);
  EXPECT_EQ(slotOf(&Iface::afterBackendInitialize), 10u);
  EXPECT_EQ(slotOf(&Iface::beforeContextCreate), 11u);
  EXPECT_EQ(slotOf(&Iface::afterContextCreate), 12u);
  EXPECT_EQ(slotOf(&Iface::beforeComposeGraphs), 13u);
  EXPECT_EQ(slotOf(&Iface::afterComposeGraphs), 14u);
  EXPECT_EQ(slotOf(&Iface::beforeGraphFinalize), 16u);
  EXPECT_EQ(slotOf(&Iface::afterGraphFinalize), 17u);
  EXPECT_EQ(slotOf(&Iface::beforeExecute), 20u);
  EXPECT_EQ(slotOf(&Iface::afterExecute), 21u);
  EXPECT_EQ(slotOf(&Iface::beforeContextFree), 22u);
  EXPECT_EQ(slotOf(&Iface::afterContextFree), 23u);
  EXPECT_EQ(slotOf(&Iface::beforeBackendTerminate), 24u);
  EXPECT_EQ(slotOf(&Iface::afterBackendTerminate), 25u);
  EXPECT_EQ(slotOf(&Iface::beforeCreateFromBinary), 26u);
  EXPECT_EQ(slotOf(&Iface::afterCreateFromBinary), 27u);
  EXPECT_EQ(slotOf(&Iface::beforeCreateContextsFromBinaryList), 29u);
  EXPECT_EQ(slotOf(&Iface::afterCreateContextsFromBinaryList), 30u);
  EXPECT_EQ(slotOf(&Iface::beforeCreateDevice), 31u);
  EXPECT_EQ(slotOf(&Iface::afterCreateDevice), 32u);
  EXPECT_EQ(slotOf(&Iface::beforeFreeDevice), 33u);
  EXPECT_EQ(slotOf(&Iface::afterfreeDevice), 34u);
  // The numbering jumps from 34 to 43, so these two lines also pin how many virtual members the
  // header declares in between.
  EXPECT_EQ(slotOf(&Iface::beforeContextApplyBinarySection), 43u);
  EXPECT_EQ(slotOf(&Iface::afterContextApplyBinarySection), 44u);
}

// Opens the library anew for each test and resolves its entry points before the body runs. A fatal
// failure in SetUp keeps the body from running.
class ExtensionsSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.loaded());
    create = lib.sym<CreateBackendInterfaceFn_t>("createBackendInterface");
    destroy = lib.sym<DestroyBackendInterfaceFn_t>("destroyBackendInterface");
    configure = lib.sym<TvSimExt_configure_t>("TvSimExt_configure");
    live = lib.sym<TvSimExt_liveCount_t>("TvSimExt_liveCount");
    callLog = lib.sym<const char* (*)()>("TvSimExt_callLog");
    inject = lib.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimExt_inject");
    // Comes last in SetUp so that each test starts from an empty log and no live interfaces. The
    // tests compare the log from its first record and expect exact live counts, so anything left
    // by an earlier test would break them.
    lib.sym<void (*)()>("TvSimExt_reset")();
  }
  // The function pointers below point into this library and are valid only while it is open, which
  // is as long as the fixture object exists.
  tevra::test::SimLib lib{"libQnnHtpNetRunExtensions.so"};
  CreateBackendInterfaceFn_t create = nullptr;
  DestroyBackendInterfaceFn_t destroy = nullptr;
  TvSimExt_configure_t configure = nullptr;
  TvSimExt_liveCount_t live = nullptr;
  const char* (*callLog)() = nullptr;
  int (*inject)(const char*, uint64_t, uint32_t) = nullptr;
};

// Runs without calling configure, so it shows the default behaviour: hooks succeed and hand out no
// configs.
TEST_F(ExtensionsSim, HealthyHooksAreLoggedInOrder) {
  Iface* ext = create();
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(live(), 1);
  tevra::test::TempDir dir;
  const auto cfg = dir.path() / "ext.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before loadConfig reads it.
  std::ofstream(cfg) << "{\"k\": 1}";
  EXPECT_TRUE(ext->setupLogging(nullptr, QNN_LOG_LEVEL_WARN));
  EXPECT_TRUE(ext->initialize(nullptr));
  EXPECT_TRUE(ext->loadConfig(cfg.string()));
  EXPECT_FALSE(ext->loadConfig((dir.path() / "missing.json").string()));
  EXPECT_TRUE(ext->setPerfProfile(static_cast<qnn::tools::netrun::PerfProfile>(4)));
  QnnBackend_Config_t** backendConfigs = nullptr;
  // Starts at a value other than zero, so that the check below proves the hook wrote the count and
  // did not just leave it alone.
  uint32_t n = 7;
  EXPECT_TRUE(ext->beforeBackendInitialize(&backendConfigs, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(backendConfigs, nullptr);
  QnnGraph_Config_t** graphConfigs = nullptr;
  EXPECT_TRUE(ext->beforeExecute("g0", &graphConfigs, &n));
  EXPECT_EQ(graphConfigs, nullptr);
  std::vector<Qnn_ContextHandle_t> contexts(3);
  EXPECT_TRUE(ext->beforeContextFree(&contexts));
  EXPECT_TRUE(ext->afterfreeDevice());
  destroy(ext);
  EXPECT_EQ(live(), 0);

  // Read after destroy, so that the destruction itself is among the records; the log outlives the
  // interface it describes.
  const json log = json::parse(callLog());
  std::vector<std::string> names;
  for (const auto& e : log) names.push_back(e["entry"]);
  EXPECT_EQ(names, (std::vector<std::string>{"createBackendInterface", "setupLogging", "initialize",
                                             "loadConfig", "loadConfig", "setPerfProfile",
                                             "beforeBackendInitialize", "beforeExecute",
                                             "beforeContextFree", "afterfreeDevice",
                                             "destroyBackendInterface"}));
  // Indexes follow the list above: 3 and 4 are the two loadConfig calls, the existing file first.
  // The call with the missing file returned false but is still logged, marked as not readable.
  EXPECT_EQ(log[3]["content"], "{\"k\": 1}");
  EXPECT_EQ(log[4]["readable"], false);
  EXPECT_EQ(log[5]["profile"], 4);
  EXPECT_EQ(log[7]["graph"], "g0");
  EXPECT_EQ(log[8]["contexts"], 3);
}

// Each key of the configuration feeds a different hook, and the array a hook hands out keeps the
// order of the configured list. Later calls to configure replace the whole configuration, even for
// an interface that is already alive.
TEST_F(ExtensionsSim, ConfiguredResultsAndConfigArrays) {
  ASSERT_EQ(configure(R"({
      "fail": ["afterExecute"],
      "backend_configs": 2, "device_configs": 1,
      "binary_configs": [{"priority": 200}, {"htp": 3, "value": 128}, {"memory_limit": 9}],
      "list_configs": [{"htp": 9, "value": 1}],
      "per_binary": [[{"priority": 0}], [], [{"htp": 2, "value": 4096}]],
      "graph_configs": [{"graph": "g", "priority": 150}, {"priority": 100}],
      "execute": {"priority": 200}})"),
            0);
  Iface* ext = create();
  ASSERT_NE(ext, nullptr);
  uint32_t n = 0;
  QnnBackend_Config_t** b = nullptr;
  ASSERT_TRUE(ext->beforeBackendInitialize(&b, &n));
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(b[1]->option, QNN_BACKEND_CONFIG_OPTION_CUSTOM);
  QnnDevice_Config_t** d = nullptr;
  ASSERT_TRUE(ext->beforeCreateDevice(&d, &n, 0));
  EXPECT_EQ(n, 1u);

  QnnContext_Config_t** c = nullptr;
  ASSERT_TRUE(ext->beforeCreateFromBinary(&c, &n));
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(c[0]->option, QNN_CONTEXT_CONFIG_OPTION_PRIORITY);
  EXPECT_EQ(c[0]->priority, 200u);
  ASSERT_EQ(c[1]->option, QNN_CONTEXT_CONFIG_OPTION_CUSTOM);
  // The custom config carries its value in a union, so the option has to be checked to know which
  // member may be read. The entry with htp 3 and value 128 arrives as a file read budget of 128.
  const auto* h = static_cast<const QnnHtpContext_CustomConfig_t*>(c[1]->customConfig);
  EXPECT_EQ(h->option, QNN_HTP_CONTEXT_CONFIG_OPTION_FILE_READ_MEMORY_BUDGET);
  EXPECT_EQ(h->fileReadMemoryBudgetInMb, 128u);
  EXPECT_EQ(c[2]->memoryLimitHint, 9u);

  qnn::tools::netrun::BinaryContextConfigs perBinary;
  // Fills two results at once: c and n receive the single entry of list_configs, while perBinary
  // gets one element for each of the three per_binary lists.
  ASSERT_TRUE(ext->beforeCreateContextsFromBinaryList(&perBinary, &c, &n));
  ASSERT_EQ(n, 1u);
  ASSERT_EQ(perBinary.size(), 3u);
  // The three lists hold 1, 0 and 1 configs, and the empty one keeps its place with a count of 0.
  // The iterator is advanced inside the checks below, so their order matters.
  auto it = perBinary.begin();
  EXPECT_EQ(it->second.second, 1u);
  EXPECT_EQ(it->second.first[0]->priority, 0u);
  EXPECT_EQ((++it)->second.second, 0u);
  const auto* group = static_cast<const QnnHtpContext_CustomConfig_t*>((++it)->second.first[0]->customConfig);
  EXPECT_EQ(group->groupRegistration.maxSpillFillBuffer, 4096u);

  qnn::tools::netrun::GraphConfigInfo* infos = nullptr;
  ASSERT_TRUE(ext->beforeComposeGraphs(&infos, &n));
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(infos[0].graphName, "g");
  EXPECT_EQ(infos[0].graphConfigs[0]->priority, 150u);
  // The config array of a graph ends with a null pointer, here after its one entry. The second
  // configured entry names no graph, and its graphName comes back null.
  EXPECT_EQ(infos[0].graphConfigs[1], nullptr);
  EXPECT_EQ(infos[1].graphName, nullptr);

  QnnGraph_Config_t** g = nullptr;
  ASSERT_TRUE(ext->beforeExecute("x", &g, &n));
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(g[0]->option, QNN_GRAPH_CONFIG_OPTION_PRIORITY);
  EXPECT_FALSE(ext->afterExecute());

  // This configuration has no fail list, so afterExecute, refused just before, succeeds again.
  // With count_zero the hook returns a pointer that is not null together with a count of 0, so a
  // caller has to go by the count.
  ASSERT_EQ(configure(R"({"execute": {"count_zero": true}})"), 0);
  ASSERT_TRUE(ext->beforeExecute("x", &g, &n));
  EXPECT_NE(g, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ext->afterExecute());
  // With 2 as the last argument the first call still succeeds and the second one fails.
  ASSERT_EQ(inject("afterGraphFinalize", 1, 2), 0);
  EXPECT_TRUE(ext->afterGraphFinalize());
  EXPECT_FALSE(ext->afterGraphFinalize());
  destroy(ext);

  // The earlier interface is destroyed first, so the live count of 0 shows that a refused creation
  // adds nothing to it.
  ASSERT_EQ(configure(R"({"create_null": true})"), 0);
  EXPECT_EQ(create(), nullptr);
  EXPECT_EQ(live(), 0);
  // Valid JSON that is not an object is refused with -1.
  EXPECT_EQ(configure("[1]"), -1);
}

}  // namespace extensions_test
}  // namespace
