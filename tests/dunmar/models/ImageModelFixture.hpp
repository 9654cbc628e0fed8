// The NPU image model over the simulated HTP backend: context binaries of small image graphs
// written at run time (op programs whose arithmetic a test can recompute), the model's set-up
// steps in the engine's load order, and references of the stand-in's element conversions.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BufferSim.hpp"
#include "QnnSim.hpp"
#include "SimFixtures.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/engines/ModelLoadSteps.hpp"
#include "dunmar/engines/NspEngineParams.hpp"
#include "dunmar/models/QnnNspImageModel.hpp"
#include "models/NspModelTestAccess.hpp"
#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"

namespace tevra::test {

namespace fs = std::filesystem;
using nlohmann::json;

inline json imageTensor(const std::string& name, const char* dataType, std::vector<uint32_t> dims, double scale = 1.0,
                        int32_t offset = 0, const char* type = "APP_WRITE") {
  return {{"name", name},
          {"type", type},
          {"data_type", dataType},
          {"quant", {{"scale", scale}, {"offset", offset}}},
          {"dims", dims}};
}

inline json imageGraph(const std::string& name, std::vector<json> inputs, std::vector<json> outputs,
                       std::vector<json> weights = {}, std::vector<json> program = {}) {
  return {{"name", name}, {"inputs", inputs}, {"outputs", outputs}, {"weights", weights}, {"program", program}};
}

// The bias the standard graph adds: element i is (i mod 7) / 8 - 0.25.
inline std::vector<double> standardBias(uint32_t count) {
  std::vector<double> b(count);
  for (uint32_t i = 0; i < count; ++i) b[i] = (i % 7) / 8.0 - 0.25;
  return b;
}

// features = pixels x 0.5 + bias, for pixel_values of `pixelType` (scale, offset) and u16
// image_features of scale 1/256; both [1, 1, rows, cols].
struct StandardGraph {
  const char* pixelType = "ufixed8";
  double pixelScale = 1.0 / 255;
  int32_t pixelOffset = 0;
  uint32_t rows = 4;
  uint32_t cols = 6;
  std::string name = "vit";
  std::string output = "image_features";
  double featureScale = 1.0 / 256;

  json graph() const {
    return imageGraph(name, {imageTensor("pixel_values", pixelType, {1, 1, rows, cols}, pixelScale, pixelOffset)},
                      {imageTensor(output, "ufixed16", {1, 1, rows, cols}, featureScale, 0, "APP_READ")},
                      {{{"name", "bias"},
                        {"data_type", "float32"},
                        {"dims", {1, 1, rows, cols}},
                        {"values", standardBias(rows * cols)}}},
                      {json::array({"load", "r0", "in:pixel_values"}), json::array({"scale", "r0", "r0", 0.5}),
                       json::array({"load", "r1", "w:bias"}), json::array({"add", "r0", "r0", "r1"}),
                       json::array({"store", "out:" + output, "r0"})});
  }
};

// The stand-in's conversions: fixed point reads (q + offset) x scale in float, stores round
// half away from zero and saturate.
inline float simLoad(double q, float scale, int32_t offset) {
  return static_cast<float>((q + offset) * static_cast<double>(scale));
}
inline uint16_t simStoreU16(float value, float scale, int32_t offset) {
  double q = std::round(value / static_cast<double>(scale) - offset);
  q = q < 0 ? 0 : (q > 65535 ? 65535 : q);
  return static_cast<uint16_t>(q);
}

// The caller's form of an input: float32 values as bytes.
inline std::vector<uint8_t> floatBytes(const std::vector<float>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(float));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

class TestImageModel : public dunmar::QnnNspImageModel {
 public:
  using QnnNspImageModel::QnnNspImageModel;

  // The buffer of a tensor of one variant (input or output), or null.
  template <typename T>
  T* buffer(const std::string& graph, const std::string& name) {
    auto* v = variantByGraphName.at(graph);
    auto* t = v->getInput(name);
    if (!t) t = v->getOutput(name);
    return t && ioTensor ? static_cast<T*>(ioTensor->getBuffer(t->tensor)) : nullptr;
  }
  dunmar::QnnUtils::Tensor* tensor(const std::string& graph, const std::string& name) {
    auto* v = variantByGraphName.at(graph);
    auto* t = v->getInput(name);
    return t ? t : v->getOutput(name);
  }
};

class ImageModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env->addLogger(capture.logger());
    params.isEncoder = true;
    params.modelDir = dir.path();
    params.backendLib = htpPath();
    params.debugPath = (dir.path() / "debug").string();
    params.useMmap = false;
  }

  // One context binary holding the graphs; its file name joins the model list.
  void addBinary(const std::vector<json>& graphs, const std::string& file = "") {
    const std::string name = file.empty() ? "vit" + std::to_string(params.modelFiles.size()) + ".bin" : file;
    tevra::sim::fixtures::writeBytes(dir.path() / name, tevra::sim::fixtures::makeContextBinary({{"graphs", graphs}}));
    params.modelFiles.push_back(name);
  }

  std::unique_ptr<TestImageModel> make() { return std::make_unique<TestImageModel>(env, params); }

  // The engine's load order; false at the first step that fails (its name in `failedStep`).
  bool load(TestImageModel& model) { return dunmar::runModelLoadSteps(model, failedStep); }

  bool logged(const std::string& text) const { return capture.logged(text); }

  QnnSim sim;
  RpcSim rpc;
  TempDir dir;
  std::shared_ptr<dunmar::Env> env = makeTestEnv();
  CapturingLogger capture{4};
  dunmar::NspEngineParams params;
  std::string failedStep;
};

}  // namespace tevra::test
