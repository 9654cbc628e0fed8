// Set-up edges of the NPU language model: the backend's messages reach the bound logger only
// with "debug-qnn", and the LoRA strength input is never zeroed as an unconnected input.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dunmar/engines/LoraConfig.hpp"
#include "models/language/NspLanguageModelFixture.hpp"

namespace {
namespace nsp_model_load_edges_test {

using nlohmann::json;
using tevra::test::decoderGraph;
using tevra::test::LanguageModelTest;
using tevra::test::simTensor;

using LoadEdgesTest = LanguageModelTest;

TEST_F(LoadEdgesTest, QnnMessagesReachTheLoggerOnlyWithDebugQnn) {
  for (const bool debugQnn : {true, false}) {
    SCOPED_TRACE(debugQnn);
    // Both passes share the capture, so without clearing it the line forwarded in the first pass
    // would still be found in the second, where none may arrive.
    capture.clear();
    writeBinaries({json::array({decoderGraph("g_ar1_cl32", 1, 32)})});
    // Set before make(), as the model is built from these params.
    params.debugQnn = debugQnn;
    auto model = make();
    tevra::test::FdCapture err(2);
    ASSERT_TRUE(model->initializeModel()) << model->m_lastError;
    sim.emitLog(2, "message from a backend worker", true);
    // The text is dropped: the capture only keeps stderr output out of the test's own, and the
    // check below looks at the logger alone.
    err.take();
    bool forwarded = false;
    // Text and level must match on the same line, so a message forwarded at a level other than 2
    // does not count.
    for (const auto& line : capture.lines())
      forwarded = forwarded || (line.text.find("message from a backend worker") != std::string::npos && line.level == 2);
    EXPECT_EQ(forwarded, debugQnn);
  }
}

TEST_F(LoadEdgesTest, TheLoraStrengthInputIsNotZeroed) {
  json g = decoderGraph("g_ar1_cl32", 1, 32);
  // The two inputs share type, shape and quantisation. Only the name, which the LoRA config below
  // gives as its alpha tensor, can explain a different treatment.
  g["inputs"].push_back(simTensor("lora_alpha", "ufixed8", {1, 1, 1, 4}, 1.0, -3));
  g["inputs"].push_back(simTensor("extra_u8", "ufixed8", {1, 1, 1, 4}, 1.0, -3));
  writeBinaries({json::array({g})});
  params.loraConfig = std::make_shared<dunmar::LoraConfig>(
      json{{"lora-version", 1},
           {"lora", json::array({{{"adapter-name", "a"}, {"alpha-tensor-name", "lora_alpha"}, {"alphas", {"s"}},
                                  {"alpha-tensor-value", {0.5}}, {"path", "wa"}}})}},
      "loraConfig", env);
  params.loraVersion = 1;
  auto model = make();
  ASSERT_TRUE(model->initializeModel()) << model->m_lastError;
  ASSERT_TRUE(model->initializeIOTensors());
  // The buffers exist only after initializeIOTensors, and the pattern must be in place before
  // initializeUnconnectedInputs. 0xAB differs from the quantised zero, so an untouched buffer and
  // a zeroed one can be told apart.
  for (const char* name : {"lora_alpha", "extra_u8"}) std::memset(model->inputBuffer<uint8_t>("g_ar1_cl32", name), 0xAB, 4);
  model->initializeUnconnectedInputs();
  const auto bytes = [&](const char* name) {
    const uint8_t* p = model->inputBuffer<uint8_t>("g_ar1_cl32", name);
    return std::vector<uint8_t>(p, p + 4);
  };
  EXPECT_EQ(bytes("lora_alpha"), std::vector<uint8_t>(4, 0xAB));
  // Zero means the quantised zero, not byte 0: with scale 1.0 and offset -3, code 3 stands for (3
  // - 3) * 1.0 = 0.
  EXPECT_EQ(bytes("extra_u8"), std::vector<uint8_t>(4, 3));
  EXPECT_FALSE(logged("Found unconnected input tensor \"lora_alpha\": Initializing to zero."));
}

}  // namespace nsp_model_load_edges_test
}  // namespace
