// Asynchronous context creation with notifications from several stand-in threads, in any
// order: every graph ends with its own context, and its tensors are registered in it.
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BufferSim.hpp"
#include "SimFixtures.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "support/Capture.hpp"

namespace {
namespace qnn_htp_async_concurrency_test {

namespace fx = tevra::sim::fixtures;
using dunmar::IOTensor;
using dunmar::QnnApi;
using dunmar::QnnApiTestAccess;
using nlohmann::json;

// Builds the spec of one graph that copies eight bytes from "x" to an output named after the
// graph, so "g3a" writes "g3a_out". The input name is the same in all twelve graphs while the
// output names differ, which lets the registration check below rest on "x" alone.
json graph(const std::string& name) {
  auto t = [](const std::string& n, const char* type) {
    return json{{"name", n}, {"type", type}, {"data_type", "ufixed8"}, {"quant", {{"scale", 1.0}, {"offset", 0}}},
                {"dims", {1, 8}}};
  };
  return {{"name", name},
          {"inputs", {t("x", "APP_WRITE")}},
          {"outputs", {t(name + "_out", "APP_READ")}},
          {"program", {{"copy", "out0", "in0"}}}};
}

TEST(QnnHtpAsyncConcurrency, NotificationsFromManyThreads) {
  tevra::test::QnnSim sim;
  tevra::test::RpcSim rpc;
  tevra::test::SimLib htp("libQnnHtp.so");
  ASSERT_EQ(htp.sym<TvSimHtp_setDevice_t>("TvSimHtp_setDevice")(R"({"async_threads": 4})"), 0);
  tevra::test::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    const auto p = dir.path() / ("m" + std::to_string(i) + ".bin");
    fx::writeBytes(p, fx::makeContextBinary({{"graphs", {graph("g" + std::to_string(i) + "a"),
                                                          graph("g" + std::to_string(i) + "b")}}}));
    paths.push_back(p.string());
  }
  // Thread interleaving differs from run to run, so the whole start-up is repeated with a new
  // wrapper and a new IOTensor each round.
  for (int round = 0; round < 5; ++round) {
    auto api = std::make_unique<QnnApi>(nullptr, std::make_shared<tevra::ResourceManager>());
    auto io = std::make_shared<IOTensor>(IOTensor::kSharedMemory, api->getInterface());
    api->setIOTensor(io);
    ASSERT_TRUE(api->populateGraphBinaryInfo(paths, true));
    tevra::test::FdCapture err(2);
    // The ninth argument selects the asynchronous list. populateGraphBinaryInfo has to come first,
    // because notifications are matched to the graphs recorded there.
    ASSERT_TRUE(api->initializeHtp(tevra::test::htpPath(), paths, {"", ""}, {}, true, false, 0, true, true, 0,
                                   false, false, {}, false, false, false, QNN_LOG_LEVEL_WARN, {}));
    err.take();
    const auto& byIndex = QnnApiTestAccess::contextByIndex(*api);
    ASSERT_EQ(byIndex.size(), 6u);
    const auto& ofGraph = QnnApiTestAccess::contextIndexOfGraph(*api);
    for (uint32_t g = 0; g < api->getGraphsCount(); ++g) {
      GraphInfo_t* record = (*api->getGraphsInfo())[g];
      EXPECT_NE(record->graph, nullptr);
      // The context is looked up in two ways, through the graph record and through graph index,
      // context index and handle. Both must agree whatever thread reported the context and
      // whenever it did.
      EXPECT_EQ(api->getContextOfGraph(record), byIndex.at(ofGraph.at(g)));
      EXPECT_NE(io->getBuffer(&record->outputTensors[0]), nullptr);
    }
    // "x" is shared by every binary: one registration in each of the six contexts.
    std::set<std::string> contexts;
    // The set folds repeated handles, so six entries mean that six different contexts received
    // registrations; it does not count the registrations themselves.
    for (const auto& r : tevra::test::records(sim, "memRegister")) contexts.insert(r["context"].get<std::string>());
    EXPECT_EQ(contexts.size(), 6u);
    // The wrapper goes before the simulator is reset, so that its releases still meet the state it
    // was built on. The device setting is then made again for the next round.
    api.reset();
    sim.reset();
    ASSERT_EQ(htp.sym<TvSimHtp_setDevice_t>("TvSimHtp_setDevice")(R"({"async_threads": 4})"), 0);
  }
}

}  // namespace qnn_htp_async_concurrency_test
}  // namespace
