// The "qnn-htp" engine end to end on the simulated backend: real models built by `load` from
// generated context binaries, driven through the engine's operations.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/NspEngine.hpp"
#include "dunmar/models/QnnNspImageModel.hpp"
#include "models/ImageModelFixture.hpp"

namespace {
namespace nsp_engine_sim_test {

using dunmar::NspEngine;
using nlohmann::json;
using tevra::test::imageGraph;
using tevra::test::imageTensor;

// Drives image encoding from a generated context binary through to the output bytes, with
// `Engine::create` and `process` as the entry points. The binary holds one small graph over six
// pixels, and the tests recompute its arithmetic by hand to compare bytes. `writeEncoder` has to
// run before whatever step loads the model, and `dynamic-load` decides whether that step is
// construction, the first `process` or an explicit `load`.
constexpr uint32_t kRows = 2, kCols = 3, kPixels = kRows * kCols;

// features = pixels x 0.5 + bias, stored as u16 of scale 1/256.
json encoderGraph() {
  // The bias values come from the same `standardBias(kPixels)` call that the first test uses for
  // its expectation, so the two must change together. With scale 1/256 and offset 0, a result of
  // 1.0 is stored as 256.
  return imageGraph("vit", {imageTensor("pixel_values", "float32", {1, 1, kRows, kCols})},
                    {imageTensor("image_features", "ufixed16", {1, 1, kRows, kCols}, 1.0 / 256, 0, "APP_READ")},
                    {{{"name", "bias"}, {"data_type", "float32"}, {"dims", {1, 1, kRows, kCols}},
                      {"values", tevra::test::standardBias(kPixels)}}},
                    {json::array({"load", "r0", "in:pixel_values"}), json::array({"scale", "r0", "r0", 0.5}),
                     json::array({"load", "r1", "w:bias"}), json::array({"add", "r0", "r0", "r1"}),
                     json::array({"store", "out:image_features", "r0"})});
}

class NspEngineSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env->addLogger(capture.logger());
    ctx = dunmar::Context::create(env, "ctx0", json::object());
  }

  // The file name in `model-list` is resolved against `model-basedir`, so it must match the name
  // `writeEncoder` uses.
  json imageConfig(bool dynamicLoad) const {
    return {{"type", "qnn-htp"},        {"model-type", "image"},
            {"model-architecture-type", "encoder"},
            {"model-list", {"vit.bin"}}, {"model-basedir", dir.path().string()},
            {"backend-lib", tevra::test::htpPath()}, {"use-mmap", false},
            {"debug-path", ""},          {"dynamic-load", dynamicLoad}};
  }
  void writeEncoder() {
    tevra::sim::fixtures::writeBytes(dir.path() / "vit.bin",
                                     tevra::sim::fixtures::makeContextBinary({{"graphs", {encoderGraph()}}}));
  }

  // Members are destroyed in reverse order, so the fixture lets go of its context before the
  // logger, the environment, the directory and the two simulators.
  tevra::test::QnnSim sim;
  tevra::test::RpcSim rpc;
  tevra::test::TempDir dir;
  std::shared_ptr<dunmar::Env> env = tevra::test::makeTestEnv();
  tevra::test::CapturingLogger capture{4};
  std::shared_ptr<dunmar::Context> ctx;
};

TEST_F(NspEngineSimTest, ImageEncoderLoadsInTheConstructorAndReturnsItsFeatures) {
  writeEncoder();
  // The binary must already be on disk here, because without dynamic loading the engine opens it
  // while being created.
  const auto engine = dunmar::Engine::create(*ctx, imageConfig(false));
  auto* nsp = dynamic_cast<NspEngine*>(engine.get());
  ASSERT_NE(nsp, nullptr);
  ASSERT_NE(dynamic_cast<dunmar::QnnNspImageModel*>(nsp->getModel().get()), nullptr);
  // Checked before `process` runs, so the one counted load can only come from construction.
  EXPECT_EQ(nsp->getKpis().load.count, 1u);

  std::vector<float> pixels(kPixels);
  // Pixels run from -0.5 to 0.75 in steps of 0.25, which the graph halves to -0.25 to 0.375 before
  // adding the bias.
  for (uint32_t i = 0; i < kPixels; ++i) pixels[i] = 0.25f * static_cast<float>(i) - 0.5f;
  const auto bias = tevra::test::standardBias(kPixels);
  std::vector<uint8_t> expected;
  for (uint32_t i = 0; i < kPixels; ++i) {
    const uint16_t q = tevra::test::simStoreU16(pixels[i] * 0.5f + static_cast<float>(bias[i]), 1.0f / 256, 0);
    // Low byte first: a stored value of 0x0102 is expected as the bytes 02, 01.
    expected.push_back(static_cast<uint8_t>(q & 0xFF));
    expected.push_back(static_cast<uint8_t>(q >> 8));
  }
  std::vector<uint8_t> features;
  EXPECT_EQ(engine->process({{"pixel_values", tevra::test::floatBytes(pixels)}}, features), 1u);
  EXPECT_EQ(features, expected);
  EXPECT_FALSE(engine->failed());
  EXPECT_EQ(nsp->getKpis().process.count, 1u);

  // An input of the wrong length fails the step, and the engine says so.
  features.clear();
  // Six floats need 24 bytes, so three bytes cannot fill the input.
  EXPECT_EQ(engine->process({{"pixel_values", std::vector<uint8_t>(3)}}, features), 0u);
  EXPECT_TRUE(engine->failed());
  EXPECT_EQ(engine->m_lastError, "qnn-htp : runInference failed!");
}

TEST_F(NspEngineSimTest, DynamicImageEngineLoadsOnTheFirstStep) {
  writeEncoder();
  const auto engine = dunmar::Engine::create(*ctx, imageConfig(true));
  auto* nsp = dynamic_cast<NspEngine*>(engine.get());
  ASSERT_NE(nsp, nullptr);
  EXPECT_FALSE(nsp->getModel());
  std::vector<uint8_t> features;
  EXPECT_EQ(engine->process({{"pixel_values", tevra::test::floatBytes(std::vector<float>(kPixels, 1.0f))}}, features),
            1u);
  EXPECT_TRUE(nsp->getModel());
  // Two bytes for each of the six u16 features, 12 in total.
  EXPECT_EQ(features.size(), kPixels * 2);
}

TEST_F(NspEngineSimTest, AMissingBinaryFailsTheLoadAndLeavesNoModel) {
  const auto engine = dunmar::Engine::create(*ctx, imageConfig(true));
  auto* nsp = dynamic_cast<NspEngine*>(engine.get());
  ASSERT_NE(nsp, nullptr);
  // The engine itself is created without error although the file is absent; the failure appears
  // when it is loaded. The same engine object is used again below, so a failed load must not leave
  // state that blocks a second one.
  EXPECT_THROW(engine->load(), std::runtime_error);
  EXPECT_FALSE(nsp->getModel());
  writeEncoder();
  EXPECT_TRUE(engine->load());  // starts again once the binary is there
  EXPECT_TRUE(nsp->getModel());
}

}  // namespace nsp_engine_sim_test
}  // namespace
