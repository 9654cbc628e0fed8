// The CPU and GPU bring-ups of the QNN wrapper on the stand-ins: the CPU path composes the
// graph "qnn_model" through the GenAI entry of the CPU model library with everything handed
// over unchanged, creates no device, and passes over a failed logging set-up; each other step
// failing gives its line and false. The GPU path takes exactly one context binary, refusing
// two before any library is opened, and retrieves the binary's graphs.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BufferSim.hpp"
#include "QnnSim.hpp"
#include "SimFixtures.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "support/Capture.hpp"
#include "support/Paths.hpp"
#include "support/ResourceManager.hpp"
#include "support/GgufLlama.hpp"

namespace {
namespace qnn_cpu_gpu_startup_test {

using dunmar::QnnApi;
using nlohmann::json;
using tevra::test::FdCapture;
using tevra::test::SimLib;

std::string binPath(const std::string& name) { return std::string(::tevra::test::outputDir()) + "/" + name; }
const std::string kCpuBackend = binPath("libQnnGenAiTransformer.so");
const std::string kCpuModel = binPath("libQnnGenAiTransformerModel.so");

constexpr uint32_t kCtx = 32;

// CpuArguments mirrors these numbers: 258 is the output width, the 2 layers and 2 kv_heads open
// the kv dimensions, and 64 / 4 = 16 closes them. Change both together.
json llamaDecoder() {
  return {{"kind", "decoder"}, {"layers", 2}, {"hidden", 64}, {"heads", 4}, {"kv_heads", 2},
          {"ffn", 96}, {"vocab", 258}, {"ar", {1}}, {"cl", {64}}, {"seed", 11}};
}

// The stand-ins of the CPU path, reset around each test.
class CpuSim {
 public:
  // Resetting on both sides keeps injected codes and call logs from crossing between tests,
  // whichever test ran before or runs after.
  CpuSim() { reset(); }
  ~CpuSim() { reset(); }
  void reset() {
    m_backend.sym<void (*)()>("TvSimCpu_reset")();
    m_model.sym<void (*)()>("TvSimGenAiModel_reset")();
  }
  // composeGraphs is the one name routed to the model library; other names go to the backend. The
  // two control functions share one signature, so a single cast serves both.
  void inject(const char* entry, uint64_t code) {
    const bool model = std::strcmp(entry, "composeGraphs") == 0;
    (model ? m_model : m_backend).sym<int (*)(const char*, uint64_t, uint32_t)>(model ? "TvSimGenAiModel_inject"
                                                                                       : "TvSimCpu_inject")(entry, code, 1);
  }
  std::vector<std::string> backendCalls() {
    std::vector<std::string> out;
    for (const json& r : json::parse(m_backend.sym<const char* (*)()>("TvSimCpu_callLog")())) out.push_back(r["entry"]);
    return out;
  }
  json modelCalls() { return json::parse(m_model.sym<const char* (*)()>("TvSimGenAiModel_callLog")()); }

 private:
  SimLib m_backend{"libQnnGenAiTransformer.so"};
  SimLib m_model{"libQnnGenAiTransformerModel.so"};
};

// The CPU model's hand-over for a 32-position context of the test model.
struct CpuArguments {
  // params[0] points into modelPath's own buffer, which is why the path is moved into the member
  // first and c_str() is taken from the member. The object has to outlive start(), and a copy
  // would still point at the original's text.
  explicit CpuArguments(std::string path) : modelPath(std::move(path)) {
    params[0].name = "model_bin_path";
    params[0].scalarParam.dataType = QNN_DATATYPE_STRING;
    params[0].scalarParam.stringValue = modelPath.c_str();
    const char* names[] = {"num_thread", "num_context", "num_last_logits", "use_mmap", "input_type"};
    const uint32_t values[] = {6, kCtx, 1, 0, 1};
    for (int i = 0; i < 5; ++i) {
      // Slot 0 holds the path, so entry i goes to i + 1: the five names fill slots 1 to 5, and the
      // total of 6 is what start() passes.
      params[i + 1].name = names[i];
      params[i + 1].scalarParam.dataType = i == 3 ? QNN_DATATYPE_BOOL_8 : QNN_DATATYPE_UINT_32;
      // use_mmap (i == 3) is typed as an 8-bit bool yet written through the 32-bit member. Its
      // value 0 clears every byte of that member, so it reads as false.
      params[i + 1].scalarParam.uint32Value = values[i];
    }
  }
  bool start(QnnApi& api, const std::string& backend = kCpuBackend, const std::string& model = kCpuModel,
             bool debug = false) const {
    return api.initializeCpu(backend, model, {}, input, 2, output, 2, kv, 4, kvScale, false, false, params, 6, debug,
                             true, QNN_LOG_LEVEL_WARN, {});
  }
  std::string modelPath;
  // The kv length is one more than the context: 32 + 1 = 33. kvScale is passed without a count of
  // its own and has four entries like kv.
  uint32_t input[2] = {1, kCtx}, output[2] = {1, 258}, kv[4] = {2, 2, kCtx + 1, 16}, kvScale[4] = {2, 2, kCtx + 1, 0};
  Qnn_Param_t params[6] = {};
};

class QnnCpuGpuStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (dir.path() / "model.gguf").string();
    tevra::test::llamaGguf(llamaDecoder()).write(path);
  }
  tevra::test::TempDir dir;
  std::string path;
};

TEST_F(QnnCpuGpuStartup, CpuComposesTheGenAiGraphWithoutADevice) {
  CpuSim sim;
  const CpuArguments args(path);
  QnnApi api(nullptr, std::make_shared<tevra::ResourceManager>());
  FdCapture err(2);
  // The streamed message is evaluated only when the assertion fails, so on success the captured
  // text is still there for the check that follows.
  ASSERT_TRUE(args.start(api, kCpuBackend, kCpuModel, true)) << err.take();
  EXPECT_EQ(err.take(), "[WARN]  \"Warning: Debug mode set to true.\"\n");

  const json model = sim.modelCalls();
  ASSERT_EQ(model.size(), 1u);
  const json& call = model[0];
  EXPECT_EQ(call["context"], tevra::test::handleText(api.getContexts()->at(0)));
  EXPECT_EQ(call["configs"], "0x0");
  EXPECT_EQ(call["configCount"], 0);
  EXPECT_EQ(call["inputDims"], json({1, kCtx}));
  EXPECT_EQ(call["outputDims"], json({1, 258}));
  EXPECT_EQ(call["kvDims"], json({2, 2, kCtx + 1, 16}));
  EXPECT_EQ(call["kvScaleDims"], json({2, 2, kCtx + 1, 0}));
  EXPECT_EQ(call["halfPrecision"], false);
  EXPECT_EQ(call["kvQuantization"], false);
  EXPECT_EQ(call["params"]["model_bin_path"], path);
  EXPECT_EQ(call["params"]["num_context"], kCtx);
  EXPECT_EQ(call["graphName"], "qnn_model");
  EXPECT_EQ(call["debug"], true);
  EXPECT_EQ(call["logCallback"], false);
  EXPECT_EQ(call["logLevel"], 4);

  std::vector<std::string> steps;
  // The tensor calls vary with the model, so they are left out. The rest must match exactly, which
  // also shows that no deviceCreate happens.
  for (const std::string& e : sim.backendCalls())
    if (e != "tensorCreateGraphTensor") steps.push_back(e);
  EXPECT_EQ(steps, (std::vector<std::string>{"getProviders", "logCreate", "backendCreate", "contextCreate",
                                             "graphCreate", "graphAddNode", "graphFinalize"}));
  ASSERT_EQ(api.getGraphsCount(), 1u);
  GraphInfo_t* g = (*api.getGraphsInfo())[0];
  EXPECT_STREQ(g->graphName, "qnn_model");
  EXPECT_EQ(api.getContextOfGraph(g), api.getContexts()->at(0));

  // The graph runs by name on the caller's buffers: 3 tokens from position 0.
  std::vector<std::vector<uint8_t>> in(g->numInputTensors), out(g->numOutputTensors);
  // Points each tensor at a buffer owned by the test. bytes already has its n elements, so the
  // inner vectors don't move, and data() is taken after the resize; both keep the stored pointers
  // valid until the graph has run.
  auto bind = [](Qnn_Tensor_t* list, uint32_t n, std::vector<std::vector<uint8_t>>& bytes) {
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t size = (list[i].v1.dataType & 0xFF) / 8;
      for (uint32_t d = 0; d < list[i].v1.rank; ++d) size *= list[i].v1.dimensions[d];
      bytes[i].resize(size);
      list[i].v1.clientBuf = {bytes[i].data(), static_cast<uint32_t>(size)};
    }
  };
  bind(g->inputTensors, g->numInputTensors, in);
  bind(g->outputTensors, g->numOutputTensors, out);
  // The first input takes the tokens and the second their number, 3 here. The second output gives
  // the position after the run: 0 + 3 = 3.
  const int32_t tokens[] = {5, 42, 7}, rows = 3;
  std::memcpy(in[0].data(), tokens, sizeof tokens);
  std::memcpy(in[1].data(), &rows, sizeof rows);
  QnnApi::TimingMap timing;
  ASSERT_TRUE(api.graphExecuteByName(g->inputTensors, g->outputTensors, "qnn_model", timing)) << err.take();
  int32_t npast = 0;
  std::memcpy(&npast, out[1].data(), sizeof npast);
  EXPECT_EQ(npast, 3);
}

TEST_F(QnnCpuGpuStartup, CpuGoesOnWhenTheBackendsLoggingFails) {
  CpuSim sim;
  sim.inject("logCreate", QNN_LOG_ERROR_INVALID_ARGUMENT);
  const CpuArguments args(path);
  QnnApi api(nullptr, std::make_shared<tevra::ResourceManager>());
  FdCapture err(2);
  EXPECT_TRUE(args.start(api)) << err.take();
  EXPECT_EQ(err.take(), "[WARN]  \"Unable to initialize logging in the backend.\"\n");
  EXPECT_EQ(api.getGraphsCount(), 1u);
}

// Each case breaks a single step, by a bad path or by an injected code, and expects that step's
// line. A refused node shows up as a compose failure, since nodes are added while the model
// library composes.
TEST_F(QnnCpuGpuStartup, CpuStepFailuresNameTheStep) {
  struct Case {
    const char* name;
    const char* inject;  // an entry of the stand-ins, or none
    std::string backend, model;
    const char* line;
  };
  const Case cases[] = {
      {"no backend library", nullptr, binPath("libNoSuchBackend.so"), kCpuModel, "Qnn getQnnInterface FAILED!"},
      {"backend refused", "backendCreate", kCpuBackend, kCpuModel, "Qnn initializeBackend FAILED!"},
      {"no model library", nullptr, kCpuBackend, binPath("libNoSuchModel.so"), "Loading model FAILED!"},
      {"HTP-only model library", nullptr, kCpuBackend, binPath("libTvQnnModel.so"), "Loading model FAILED!"},
      {"context refused", "contextCreate", kCpuBackend, kCpuModel, "Qnn createContext FAILED!"},
      {"compose refused", "composeGraphs", kCpuBackend, kCpuModel, "composeGraphs FAILED!"},
      {"node refused", "graphAddNode", kCpuBackend, kCpuModel, "composeGraphs FAILED!"},
      {"finalize refused", "graphFinalize", kCpuBackend, kCpuModel, "finalizeGraphs FAILED!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset in CpuSim clears the previous case's injection. Being declared before the wrapper,
    // sim also outlives it.
    CpuSim sim;
    if (c.inject) sim.inject(c.inject, 1100);
    const CpuArguments args(path);
    FdCapture err(2);
    {
      // The inner block destroys the wrapper before the capture is read, so teardown after a
      // partial bring-up runs in each case and its output is part of the text.
      QnnApi api(nullptr, std::make_shared<tevra::ResourceManager>());
      EXPECT_FALSE(args.start(api, c.backend, c.model));
    }
    const std::string text = err.take();
    // Searched for, not compared, because the layers below may print detail lines around the
    // step's own line.
    EXPECT_NE(text.find(std::string("[ERROR] \"") + c.line + "\"\n"), std::string::npos) << text;
  }
}

TEST_F(QnnCpuGpuStartup, GpuTakesExactlyOneBinary) {
  tevra::test::QnnSim sim;
  const std::string binary = (dir.path() / "gpu.bin").string();
  // Two graphs, each copying four floats from input to output, so that the lookups below have to
  // tell graphs apart and can't just take the first.
  tevra::sim::fixtures::writeBytes(binary, tevra::sim::fixtures::makeContextBinary(
                                               {{"graphs",
                                                 {{{"name", "g0"},
                                                   {"inputs", {{{"name", "in"}, {"data_type", "float32"}, {"dims", {1, 4}}}}},
                                                   {"outputs", {{{"name", "out"}, {"data_type", "float32"}, {"dims", {1, 4}}}}},
                                                   {"program", {{"copy", "out0", "in0"}}}},
                                                  {{"name", "g1"},
                                                   {"inputs", {{{"name", "in"}, {"data_type", "float32"}, {"dims", {1, 4}}}}},
                                                   {"outputs", {{{"name", "out"}, {"data_type", "float32"}, {"dims", {1, 4}}}}},
                                                   {"program", {{"copy", "out0", "in0"}}}}}}}));
  {
    QnnApi api(nullptr, std::make_shared<tevra::ResourceManager>());
    FdCapture err(2);
    // Passing a valid file twice leaves the count as the reason for the refusal; zero getProviders
    // calls show that the check comes before the backend is asked for anything.
    EXPECT_FALSE(api.initializeGpu(tevra::test::htpPath(), {binary, binary}, true, QNN_LOG_LEVEL_WARN, {}));
    EXPECT_EQ(err.take(), "[ERROR] \"Multiple Files not supported for now!!\"\n");
    EXPECT_EQ(sim.calls({"getProviders"}).size(), 0u);
  }
  QnnApi api(nullptr, std::make_shared<tevra::ResourceManager>());
  FdCapture err(2);
  ASSERT_TRUE(api.initializeGpu(tevra::test::htpPath(), {binary}, true, QNN_LOG_LEVEL_WARN, {})) << err.take();
  // deviceCreate is in the filter but not in the expected list: the GPU path creates no device.
  // One graphRetrieve follows for each graph in the binary.
  EXPECT_EQ(sim.calls({"deviceCreate", "contextCreateFromBinary", "graphRetrieve"}),
            (std::vector<std::string>{"contextCreateFromBinary", "graphRetrieve", "graphRetrieve"}));
  ASSERT_EQ(api.getGraphsCount(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    GraphInfo_t* g = (*api.getGraphsInfo())[i];
    EXPECT_NE(g->graph, nullptr);
    EXPECT_EQ(api.getContextOfGraph(g), api.getContexts()->at(0));
  }
  // Graphs run by name.
  GraphInfo_t* g1 = (*api.getGraphsInfo())[1];
  float in[4] = {1, 2, 3, 4}, out[4] = {};
  // std::pair decays the arrays, so data is a float pointer and the size has to come from in: 4 x
  // 4 = 16 bytes. tensor is a pointer too, so the writes reach the record itself.
  for (auto [tensor, data] : {std::pair{&g1->inputTensors[0], in}, std::pair{&g1->outputTensors[0], out}}) {
    tensor->v1.memType = QNN_TENSORMEMTYPE_RAW;
    tensor->v1.clientBuf = {data, sizeof in};
  }
  QnnApi::TimingMap timing;
  ASSERT_TRUE(api.graphExecuteByName(g1->inputTensors, g1->outputTensors, "g1", timing)) << err.take();
  // The last of the four values, which shows that the copy reached the end of the buffer.
  EXPECT_EQ(out[3], 4.0f);
}

}  // namespace qnn_cpu_gpu_startup_test
}  // namespace
