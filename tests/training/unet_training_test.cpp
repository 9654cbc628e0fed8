// The diffuser node's encoder-decoder object training through the real training engine and
// the training-library stand-in: the factory's test hook builds the engine for "libtorch",
// and the stand-in sees the map the U-Net prepared and the adapter's settings.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "EncoderDecoder.hpp"
#include "TrainingSim.hpp"
#include "config/EncoderDecoderValidation.hpp"
#include "support/Capture.hpp"
#include "support/DiffusionFixtures.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/engines/LibTorchEngine.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/engines/EngineFactory.hpp"

namespace {
namespace unet_training_test {

using dunmar::Tensor;
using nlohmann::json;

// While it lives, the engine factory builds the training engine for "libtorch".
class LibTorchHook {
 public:
  LibTorchHook() {
    dunmar::detail::registerTestEngine("libtorch", [](dunmar::Context& ctx, const json& config) {
      return std::shared_ptr<dunmar::Engine>(std::make_shared<dunmar::LibTorchEngine>(ctx, config));
    });
  }
  ~LibTorchHook() { dunmar::detail::registerTestEngine("libtorch", nullptr); }
  LibTorchHook(const LibTorchHook&) = delete;
  LibTorchHook& operator=(const LibTorchHook&) = delete;
};

// A valid "encoder-decoder" object: a U-Net whose adapter "style" has two sections in `dir`
// and a metadata container, and a scheduler settings file there.
json encoderDecoderObject(const tevra::test::TempDir& dir) {
  const std::string a = tevra::test::writeTextFile(dir.path(), "a.bin", "a").string();
  const std::string b = tevra::test::writeTextFile(dir.path(), "b.bin", "b").string();
  const auto scheduler = tevra::test::writeTextFile(dir.path(), "scheduler.json",
                                                    R"({"_class_name": "DDPMScheduler", "num_train_timesteps": 20})");
  json engine = json::parse(R"({
    "version": 1,
    "backend": {"version": 1, "type": "libtorch", "device": "cpu"},
    "model": {"version": 1, "type": "checkpoint",
      "checkpoint": {"model-basedir": "models", "data-type": "float32",
        "lora": {"version": 1, "lora-version": 2, "adapters": [{"version": 1, "name": "style"}]}}},
    "training-config": {"random-seed": 3, "torch-num-threads": 1, "torch-num-inter-op-threads": 1, "batch-size": 2},
    "optimizer-config": {"opt-name": "SGD", "learning-rate": 0.01}
  })");
  json& adapter = engine["model"]["checkpoint"]["lora"]["adapters"][0];
  adapter["bin-sections"] = json::array({a, b});
  adapter["metadata-dlc"] = "style-meta.dlc";
  return {{"version", 1},
          {"type", "unet"},
          {"engine", std::move(engine)},
          {"scheduler", {{"version", 1}, {"path", scheduler.string()}}}};
}

TEST(UnetTraining, AnEncodeStepAndAnAdapterReachTheTrainingLibrary) {
  tevra::test::TempDir dir;
  const json object = encoderDecoderObject(dir);
  ASSERT_NO_THROW(tevra::validateEncoderDecoderConfig(object));
  tevra::test::TrainingSim sim;
  sim.configure({{"result", {0.75}}});
  const json config = {{"encoder-decoder", object}};
  {
    LibTorchHook hook;
    tevra::EncoderDecoder encoderDecoder(config, nullptr, nullptr, tevra::test::makeTestEnv());
    ASSERT_EQ(sim.calls("initialize"), 1u);

    // Two iterations of two float32 batches.
    dunmar::TrainingData data;
    for (int i = 0; i < 2; ++i) {
      data["image_embeddings"].emplace_back();
      for (int b = 0; b < 2; ++b) {
        const float v = static_cast<float>(1 + 2 * i + b);
        data["image_embeddings"][i].push_back(tevra::test::floatTensor({v, -v, 0.5f * v, 2.0f}, {1, 4}));
      }
    }
    EXPECT_EQ(encoderDecoder.encode(data), std::vector<float>{0.75f});

    const auto trained = sim.records("run_on_device_training");
    ASSERT_EQ(trained.size(), 1u);
    const json& inputs = trained[0]["inputs"];
    const json f32 = {{"type", Tensor::FLOAT_32}, {"count", 4}, {"dims", {1, 4}}};
    // The timestep's dimensions are the library's answer for kind 30, the noise's for kind 0.
    const json step = {{"type", Tensor::INT_64}, {"count", 1}, {"dims", {1}}};
    const json expected = {{"image_embeddings", {{f32, f32}, {f32, f32}}},
                           {"noise_input", {{f32, f32}, {f32, f32}}},
                           {"noisy_model_input", {{f32, f32}, {f32, f32}}},
                           {"timestep", {{step, step}, {step, step}}}};
    EXPECT_EQ(inputs, expected);

    EXPECT_EQ(encoderDecoder.saveLora("style", "primary", nullptr), 0);
    EXPECT_EQ(encoderDecoder.saveLora("other", "primary", nullptr), -1);
    const std::string base = dir.path().string();
    EXPECT_EQ(sim.records("saveLoraAdapter"),
              (std::vector<json>{{{"name", "style"},
                                  {"sections", {base + "/a.bin", base + "/b.bin"}},
                                  {"metadata", "style-meta.dlc"}}}));
  }
  EXPECT_EQ(sim.calls("destroyTevraTrainingInterface"), 1u);
  EXPECT_EQ(sim.live(), 0);

  // Without the hook the shipped factory refuses the engine again.
  EXPECT_THROW(
      {
        try {
          tevra::EncoderDecoder(config, nullptr, nullptr, tevra::test::makeTestEnv());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "libtorch: engine not found");
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace unet_training_test
}  // namespace
