// Start-up of the QNN wrapper from a model library (tests/dunmar/qnn/model_library): one
// context, the library's graph composed in it with the requested and the extensions' graph
// configurations, finalized and executable; and the failure of each step.
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BufferSim.hpp"
#include "support/Capture.hpp"
#include "support/Paths.hpp"

namespace {
namespace qnn_htp_model_library_test {

using dunmar::QnnApi;
using dunmar::QnnApiTestAccess;
using nlohmann::json;
using tevra::test::FdCapture;
using tevra::test::handleText;
using tevra::test::htpPath;
using tevra::test::QnnSim;
using tevra::test::records;
using tevra::test::SimLib;

// The result is a full path in the test output directory, which the failure cases also use for a
// file that does not exist and for libraries that lack an entry point.
std::string binPath(const std::string& name) { return std::string(::tevra::test::outputDir()) + "/" + name; }
const std::string kLibrary = binPath("libTvQnnModel.so");

// Clears the library's configuration when it is made and again when it goes, so a spec set by one
// test does not reach the next. Declare it before the wrapper, so that the wrapper is destroyed
// first.
class ModelLibrary {
 public:
  ModelLibrary() : m_lib("libTvQnnModel.so") { configure(nullptr); }
  ~ModelLibrary() { configure(nullptr); }
  // ASSERT_EQ may be used here because the function returns void. A failure leaves this function
  // only, and the calling test runs on.
  void configure(const char* spec) { ASSERT_EQ(m_lib.sym<int (*)(const char*)>("TvModelLib_configure")(spec), 0); }
  // The result is a JSON null when no compose call has been recorded since the last configure,
  // which the refusal test below relies on.
  json lastCall() { return json::parse(m_lib.sym<const char* (*)()>("TvModelLib_lastCall")()); }

 private:
  SimLib m_lib;
};

// The fifth argument is false, so the single path is taken as a model library and not as a context
// binary. No graph metadata is read beforehand, unlike the start from binaries.
bool start(QnnApi& api, const std::string& library, const std::vector<QnnApi::GraphConfigRequest>& requests,
           const std::pair<std::string, std::string>& extensions = {"", ""}) {
  return api.initializeHtp(htpPath(), {library}, extensions, requests, false, false, 0, true, false, 0, false, false,
                           {}, false, false, false, QNN_LOG_LEVEL_WARN, {});
}

TEST(QnnHtpModelLibrary, ComposesFinalizesAndRunsTheLibrarysGraph) {
  QnnSim sim;
  ModelLibrary lib;
  QnnApi api(nullptr, std::make_shared<tevra::ResourceManager>());
  FdCapture err(2);
  // The streamed err.take() is evaluated only if the assertion fails, so on success the captured
  // text is still there for the next check.
  ASSERT_TRUE(start(api, kLibrary, {{"composed", true, QNN_PRIORITY_HIGH}, {"other", false, 0}})) << err.take();
  EXPECT_EQ(err.take(), "");

  // One slot per requested graph in name order; a graph without configurations has none.
  const json call = lib.lastCall();
  ASSERT_EQ(call["slots"].size(), 2u) << call.dump();
  // "composed" asked for a priority and gets a slot with one configuration, while "other" passed
  // false and leaves a null slot in its place. The outer parentheses keep the commas inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(call["slots"][0], (json{{"name", "composed"}, {"configs", {{{"option", 3}, {"priority", QNN_PRIORITY_HIGH}}}}}));
  EXPECT_TRUE(call["slots"][1].is_null());
  EXPECT_EQ(call["context"], handleText(api.getContexts()->at(0)));
  EXPECT_EQ(call["debug"], false);
  EXPECT_EQ(call["logCallback"], false);
  EXPECT_EQ(call["logLevel"], 4);

  // The log is filtered to these five names in call order. contextCreateFromBinary is in the
  // filter to show by its absence that the context was created empty and the graph composed into
  // it.
  EXPECT_EQ(sim.calls({"contextCreate", "graphCreate", "tensorCreateGraphTensor", "graphFinalize",
                       "contextCreateFromBinary"}),
            (std::vector<std::string>{"contextCreate", "graphCreate", "tensorCreateGraphTensor",
                                      "tensorCreateGraphTensor", "graphFinalize"}));
  ASSERT_EQ(api.getGraphsCount(), 1u);
  GraphInfo_t* g = (*api.getGraphsInfo())[0];
  EXPECT_STREQ(g->graphName, "composed");
  ASSERT_NE(g->graph, nullptr);

  // The finalized graph runs on the caller's buffers.
  uint8_t in[8] = {}, out[8] = {};
  g->inputTensors[0].v1.clientBuf = {in, sizeof in};
  g->outputTensors[0].v1.clientBuf = {out, sizeof out};
  QnnApi::TimingMap timing;
  EXPECT_TRUE(api.graphExecute(g, g->inputTensors, g->outputTensors, timing));
  // The two arrays are destroyed before api, which was declared earlier, so the tensor records
  // must not keep pointing at them.
  g->inputTensors[0].v1.clientBuf = {nullptr, 0};
  g->outputTensors[0].v1.clientBuf = {nullptr, 0};
}

TEST(QnnHtpModelLibrary, ExtensionConfigsJoinTheRequestedOnes) {
  QnnSim sim;
  ModelLibrary lib;
  SimLib ext("libQnnHtpNetRunExtensions.so");
  auto configure = ext.sym<TvSimExt_configure_t>("TvSimExt_configure");
  tevra::test::TempDir dir;
  const std::string cfg = (dir.path() / "ext.json").string();
  // An empty JSON object is enough as the configuration file, since the graph configurations of
  // this test come from the configure call on the extensions library.
  std::ofstream(cfg) << "{}";
  const std::pair<std::string, std::string> extensions = {binPath("libQnnHtpNetRunExtensions.so"), cfg};
  {
    // One entry names a graph that was also requested and the other a new one, which covers both
    // merging into a slot and adding a slot.
    ASSERT_EQ(configure(R"({"graph_configs": [{"graph": "composed", "priority": 100}, {"graph": "extra", "priority": 200}]})"), 0);
    QnnApi api(nullptr, std::make_shared<tevra::ResourceManager>());
    FdCapture err(2);
    ASSERT_TRUE(start(api, kLibrary, {{"composed", true, QNN_PRIORITY_HIGH}}, extensions)) << err.take();
    err.take();
    const json slots = lib.lastCall()["slots"];
    ASSERT_EQ(slots.size(), 2u) << slots.dump();
    // Both priorities stay in the slot, the requested one first and the extension's 100 after it;
    // neither replaces the other.
    EXPECT_EQ(slots[0]["configs"], (json{{{"option", 3}, {"priority", QNN_PRIORITY_HIGH}}, {{"option", 3}, {"priority", 100}}}));
    EXPECT_EQ(slots[1], (json{{"name", "extra"}, {"configs", {{{"option", 3}, {"priority", 200}}}}}));
    // The hook runs once for the start-up, although two slots were passed.
    EXPECT_EQ(ext.sym<uint64_t (*)(const char*)>("TvSimExt_callCount")("afterComposeGraphs"), 1u);
  }
  {
    // Configurations without a graph name are refused before the library is called.
    ASSERT_EQ(configure(R"({"graph_configs": [{"priority": 100}]})"), 0);
    // Forgets the compose call of the block above, so that the null checked at the end speaks for
    // this start alone.
    lib.configure(nullptr);
    QnnApi api(nullptr, std::make_shared<tevra::ResourceManager>());
    FdCapture err(2);
    EXPECT_FALSE(start(api, kLibrary, {}, extensions));
    EXPECT_EQ(err.take(),
              "[ERROR] \"Graph configs specified without a graph name in the backend extensions.\"\n"
              "[ERROR] \"composeGraphs FAILED!\"\n");
    EXPECT_TRUE(lib.lastCall().is_null());
  }
  configure(nullptr);
}

TEST(QnnHtpModelLibrary, EachFailingStepEndsTheStartUp) {
  // A null librarySpec leaves the library at its default behaviour, and a null inject means that
  // no backend entry is made to fail.
  struct Case {
    const char* name;
    std::string library;
    const char* librarySpec;  // how the library composes
    const char* inject;       // a backend entry that fails
    std::string err;          // the lines on standard error, or their start
  };
  // The cases follow the order of the start-up: load the library, find its two entry points,
  // create the context, compose, count the graphs, finalize. Each one passes the steps of the
  // cases above it and stops at its own.
  const std::vector<Case> cases = {
      {"no such library", binPath("libTvNoSuchModel.so"), nullptr, nullptr,
       "[ERROR] \"Unable to load model. dlerror(): " + binPath("libTvNoSuchModel.so")},
      {"no compose entry", binPath("libcdsprpc.so"), nullptr, nullptr,
       "[ERROR] \"Did not find QnnModel_GenAI_composeGraphs function: "},
      {"no free entry", binPath("libTvQnnModelGenAi.so"), nullptr, nullptr,
       "[ERROR] \"Did not find QnnModel_freeGraphsInfo function: "},
      {"context refused", kLibrary, nullptr, "contextCreate",
       "[ERROR] \"Could not create context\"\n[ERROR] \"Qnn createContext FAILED!\"\n"},
      {"compose fails", kLibrary, R"({"result": 5})", nullptr,
       "[ERROR] \"Failed in composeGraphs()\"\n[ERROR] \"composeGraphs FAILED!\"\n"},
      {"two graphs", kLibrary, R"({"graphs": ["a", "b"]})", nullptr,
       "[ERROR] \"Only one graph is supported by framework\"\n[ERROR] \"composeGraphs FAILED!\"\n"},
      {"finalize refused", kLibrary, nullptr, "graphFinalize", "[ERROR] \"finalizeGraphs FAILED!\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both objects live outside the inner block, so they outlast the wrapper and the simulator can
    // still be asked what is alive after the wrapper is gone.
    QnnSim sim;
    ModelLibrary lib;
    lib.configure(c.librarySpec);
    if (c.inject) sim.inject(c.inject, 1000);
    {
      QnnApi api(nullptr, std::make_shared<tevra::ResourceManager>());
      FdCapture err(2);
      EXPECT_FALSE(start(api, c.library, {}));
      const std::string text = err.take();
      // rfind with position 0 is a prefix test. The loader's own message follows the expected
      // start in the first three cases and varies with the system.
      EXPECT_EQ(text.rfind(c.err, 0), 0u) << text;
      // These are the three loading cases, whose expected text stops before the closing line. That
      // line is searched for anywhere because the text before it is not fixed.
      if (std::string(c.err).find("FAILED!") == std::string::npos) {
        EXPECT_NE(text.find("[ERROR] \"Loading model FAILED!\"\n"), std::string::npos) << text;
      }
    }
    // Whatever was made before the failing step is released with the wrapper.
    for (const char* kind : {"context", "device", "backend", "log"}) EXPECT_EQ(sim.live(kind), 0) << kind;
  }
}

}  // namespace qnn_htp_model_library_test
}  // namespace
