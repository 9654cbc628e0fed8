// The NPU image model encoding images on the simulated backend: conversion of the caller's
// float32 values into each input type, the features against the graph's own arithmetic, the
// adaptor hooks, refusals that run nothing, and engine-state take-over between two models.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "SimFormats.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "models/ImageModelFixture.hpp"
#include "models/NspModelFixture.hpp"

namespace {
namespace image_model_inference_test {

using tevra::test::floatBytes;
using tevra::test::imageGraph;
using tevra::test::imageTensor;
using tevra::test::json;
using tevra::test::RecordingAdaptor;
using tevra::test::simLoad;
using tevra::test::simStoreU16;
using tevra::test::StandardGraph;
using Inputs = std::unordered_map<std::string, std::vector<uint8_t>>;

// Float32 into an unsigned fixed-point code: q = (x - min) N / range, truncated, clamped.
uint32_t referenceQuantize(float x, float scale, int32_t offset, uint32_t n, uint64_t mask) {
  // The float scale is widened to double first, so the quotient uses the scale exactly as a float
  // holds it. That decides results beside an integer: 0.001f is slightly above 0.001, so 0.5 at
  // offset -1000 gives just under 1500 and truncates to 1499.
  const double s = scale;
  // Negating the offset gives the code that stands for zero: offset -1000 yields u = 1000, hence
  // min = -1000 s and a range of about 65.535 for 16 bits at s = 0.001.
  const uint64_t u = static_cast<uint64_t>(-static_cast<int64_t>(offset));
  const double min = -static_cast<double>(u & mask) * s;
  const double range = s * (static_cast<double>(n) - static_cast<double>(u)) - min;
  const double q = (static_cast<double>(x) - min) * n / range;
  // The clamp comes before the cast because converting a double outside the uint32 range is
  // undefined. NaN passes both comparisons and would reach the cast, so callers must handle it
  // beforehand.
  return q < 0 ? 0 : (q > n ? n : static_cast<uint32_t>(q));
}

// The tests build a StandardGraph, load it through loaded(), run the model and compare its bytes
// with values worked out here from the same graph parameters.
class ImageModelInferenceTest : public tevra::test::ImageModelTest {
 protected:
  // Uses EXPECT_TRUE because the fatal ASSERT macros cannot be used in a function that returns a
  // value. A failed load is therefore recorded, with the failing step's name, but the model is
  // still returned.
  std::unique_ptr<tevra::test::TestImageModel> loaded(const StandardGraph& g) {
    addBinary({g.graph()});
    auto model = make();
    EXPECT_TRUE(load(*model)) << failedStep;
    return model;
  }
  // Counts the graph executions the simulator has recorded, which lets a test tell a refused or
  // skipped run (0) from one that ran one graph or several.
  size_t executions() { return sim.calls({"graphExecute"}).size(); }

  // What the standard graph computes for the pixel codes it reads.
  std::vector<uint8_t> expectedFeatures(const StandardGraph& g, const std::vector<float>& deq) {
    // Takes the values as the graph sees them after dequantisation, not the caller's pixels. Each
    // becomes v * 0.5 + bias, is stored as a 16-bit code at offset 0 and is appended low byte
    // first, so code 0x0123 becomes 23 01. The input must not be longer than rows * cols, the
    // number of bias entries.
    const auto bias = tevra::test::standardBias(g.rows * g.cols);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < deq.size(); ++i) {
      const float v = deq[i] * 0.5f + static_cast<float>(bias[i]);
      const uint16_t q = simStoreU16(v, static_cast<float>(g.featureScale), 0);
      out.push_back(static_cast<uint8_t>(q & 0xFF));
      out.push_back(static_cast<uint8_t>(q >> 8));
    }
    return out;
  }

  // A repeatable pattern within 0 to 1: 0, 0.37, 0.74, 0.10 and so on. Since 101 is prime, the
  // first 101 values all differ, so swapped or shifted elements show up in a comparison.
  std::vector<float> image(uint32_t n) {
    std::vector<float> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 37) % 101) / 100.0f;
    return v;
  }
};

TEST_F(ImageModelInferenceTest, PixelValuesAreQuantisedByTruncation) {
  struct Case {
    const char* type;
    double scale;
    int32_t offset;
    std::vector<float> values;
    std::vector<uint32_t> codes;
  };
  // The codes are written out by hand. In the 8-bit case 0.5 gives 127.5 and truncates to 127, 1.2
  // clamps to 255, and 1.0 gives 254 because the float nearest to 1/255 lies slightly above it. In
  // the 16-bit case 0 maps to 1000, while -2 and 70 fall outside and clamp to 0 and 65535.
  const std::vector<Case> cases = {
      {"ufixed8", 1.0 / 255, 0, {0.5f, 1.2f, -0.1f, 1.0f}, {127, 255, 0, 254}},
      {"ufixed16", 0.001, -1000, {0.0f, 0.5f, -2.0f, 70.0f}, {1000, 1499, 0, 65535}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The fixture lives for the whole test, so each case clears the simulator and the model file
    // list before it adds its own graph.
    sim.reset();
    params.modelFiles.clear();
    StandardGraph g;
    g.pixelType = c.type, g.pixelScale = c.scale, g.pixelOffset = c.offset, g.rows = 1, g.cols = 4;
    auto model = loaded(g);
    std::vector<uint8_t> out;
    ASSERT_TRUE(model->runImageInference({{"pixel_values", floatBytes(c.values)}}, out));
    for (size_t i = 0; i < c.codes.size(); ++i) {
      // The buffer must be read at the tensor's element width; reading an 8-bit tensor as uint16_t
      // would join two codes into one.
      const uint32_t code = std::string(c.type) == "ufixed8" ? model->buffer<uint8_t>("vit", "pixel_values")[i]
                                                             : model->buffer<uint16_t>("vit", "pixel_values")[i];
      EXPECT_EQ(code, c.codes[i]) << i;
      // Checking the reference against the same hand-written codes justifies its use as the only
      // yardstick in the next test.
      EXPECT_EQ(code, referenceQuantize(c.values[i], static_cast<float>(c.scale), c.offset,
                                        std::string(c.type) == "ufixed8" ? 255 : 65535,
                                        std::string(c.type) == "ufixed8" ? 0xFF : 0xFFFF));
    }
  }
}

// Every value, also those whose quotient lies next to an integer, gets the division's code.
TEST_F(ImageModelInferenceTest, QuantisationMatchesTheDivisionEverywhere) {
  struct Case {
    const char* type;
    double scale;
    int32_t offset;
    uint32_t n;
  };
  // The cases cover both widths, zero and negative offsets, and scales that are exact in binary
  // (0.0625) or rounded.
  for (const Case& c : {Case{"ufixed8", 1.0 / 255, 0, 255}, Case{"ufixed16", 0.001, -1000, 65535},
                        Case{"ufixed16", 1.0 / 65535, 0, 65535}, Case{"ufixed8", 0.0625, -3, 255},
                        Case{"ufixed8", 0.007, 0, 255}}) {  // 0.007: products fall below integers
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.scale));
    sim.reset();
    params.modelFiles.clear();
    StandardGraph g;
    g.pixelType = c.type, g.pixelScale = c.scale, g.pixelOffset = c.offset, g.rows = 1, g.cols = 4;
    auto model = loaded(g);
    const float s = static_cast<float>(c.scale);
    std::vector<float> values;
    // Starts two codes below the range and goes up to two above it, so both clamps are reached.
    // The 8-bit types visit every code; the 16-bit ones step by 97 to keep the run short.
    for (int64_t k = -2; k <= static_cast<int64_t>(c.n) + 2; k += (c.n > 255 ? 97 : 1)) {
      // This is the real value that code k stands for; with offset -1000, k = 1000 gives 0. Its
      // two neighbouring floats are added because truncation switches codes right there, and an
      // error of one rounding step would show.
      const float at = static_cast<float>((static_cast<double>(k) + c.offset) * s);
      values.insert(values.end(), {std::nextafter(at, -1e9f), at, std::nextafter(at, 1e9f)});
    }
    // Adds 4000 scattered values between -10 and 70, most of them away from the code boundaries.
    for (uint32_t i = 0; i < 4000; ++i) values.push_back(static_cast<float>((i * 7919) % 4001) / 4000.0f * 80.0f - 10.0f);
    values.insert(values.end(), {std::nanf(""), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::infinity(), 1e30f, -0.0f});
    std::vector<uint16_t> codes(values.size());
    // Converted in runs of the tensor's four elements, at every offset of the input.
    for (size_t first = 0; first + 4 <= values.size(); first += 4) {
      // The source pointer advances while the tensor position stays 0, so each call overwrites the
      // same four elements. The codes must be copied out before the next call.
      ASSERT_TRUE(model->quantizeInput(values.data() + first, "pixel_values", 0, 4));
      for (size_t j = 0; j < 4; ++j)
        codes[first + j] = c.n == 255 ? model->buffer<uint8_t>("vit", "pixel_values")[j]
                                      : model->buffer<uint16_t>("vit", "pixel_values")[j];
    }
    // Only whole groups of four were converted, so a remainder of up to three values has no code
    // and is left out of the comparison.
    for (size_t i = 0; i < values.size() / 4 * 4; ++i) {
      // NaN must become code 0. It is settled here because the reference cannot take it.
      const uint32_t expected =
          std::isnan(values[i]) ? 0 : referenceQuantize(values[i], s, c.offset, c.n, c.n == 255 ? 0xFF : 0xFFFF);
      ASSERT_EQ(codes[i], expected) << "value " << values[i] << " at " << i;
    }
  }
  // Beyond the tensor's elements nothing is written.
  StandardGraph g;
  sim.reset();
  params.modelFiles.clear();
  auto model = loaded(g);
  // One value more than the tensor holds, so start 1 plus a full tensor's count stays inside this
  // vector and exceeds only the tensor.
  const std::vector<float> one(g.rows * g.cols + 1, 0.5f);
  EXPECT_FALSE(model->quantizeInput(one.data(), "pixel_values", 1, g.rows * g.cols));
}

TEST_F(ImageModelInferenceTest, FeaturesGoInFrontOfWhatTheListHolds) {
  StandardGraph g;
  auto model = loaded(g);
  const auto pixels = image(g.rows * g.cols);
  std::vector<float> deq;
  const float s = static_cast<float>(g.pixelScale);
  // Quantises and then dequantises each pixel, because the graph computes from the stored 8-bit
  // code and its rounding loss carries into the features.
  for (float x : pixels) deq.push_back(simLoad(referenceQuantize(x, s, 0, 255, 0xFF), s, 0));
  std::vector<uint8_t> expected = expectedFeatures(g, deq);
  expected.insert(expected.end(), {7, 8, 9});

  // The list is not empty on entry; its bytes must come out unchanged behind the new features.
  std::vector<uint8_t> out = {7, 8, 9};
  dunmar::QnnNspBaseModel& base = *model;  // as the engine reaches it
  ASSERT_TRUE(base.runImageInference({{"pixel_values", floatBytes(pixels)}}, out));
  EXPECT_EQ(out, expected);
  EXPECT_EQ(executions(), 1u);
  EXPECT_EQ(model->getIteration(), 1u);
}

TEST_F(ImageModelInferenceTest, SplitEncodersRunInNameOrderThroughTheirSharedTensor) {
  // enc_a doubles the pixels into "hidden" (and a first image_features); enc_b adds the bias.
  const uint32_t rows = 2, cols = 3, n = rows * cols;
  // enc_a stores 2 x into both outputs. Its image_features lack the bias, so a result taken from
  // the wrong split differs from the expected one.
  const json a = imageGraph(
      "enc_a", {imageTensor("pixel_values", "float32", {1, 1, rows, cols})},
      {imageTensor("hidden", "float32", {1, 1, rows, cols}, 1.0, 0, "APP_READ"),
       imageTensor("image_features", "ufixed16", {1, 1, rows, cols}, 1.0 / 256, 0, "APP_READ")},
      {}, {json::array({"load", "r0", "in:pixel_values"}), json::array({"scale", "r0", "r0", 2.0}),
           json::array({"store", "out:hidden", "r0"}), json::array({"store", "out:image_features", "r0"})});
  // enc_b reads only "hidden", so it gives the right sum only if enc_a has already run and both
  // graphs use the same memory for that tensor.
  const json b = imageGraph(
      "enc_b", {imageTensor("hidden", "float32", {1, 1, rows, cols})},
      {imageTensor("image_features", "ufixed16", {1, 1, rows, cols}, 1.0 / 256, 0, "APP_READ")},
      {{{"name", "bias"}, {"data_type", "float32"}, {"dims", {1, 1, rows, cols}},
        {"values", tevra::test::standardBias(n)}}},
      {json::array({"load", "r0", "in:hidden"}), json::array({"load", "r1", "w:bias"}),
       json::array({"add", "r0", "r0", "r1"}), json::array({"store", "out:image_features", "r0"})});
  addBinary({b, a});  // QNN order enc_b, enc_a; execution order by name
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep;
  const auto pixels = image(n);
  std::vector<uint8_t> out;
  ASSERT_TRUE(model->runImageInference({{"pixel_values", floatBytes(pixels)}}, out));
  const auto bias = tevra::test::standardBias(n);
  std::vector<uint8_t> expected;
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t q = simStoreU16(pixels[i] * 2.0f + static_cast<float>(bias[i]), 1.0f / 256, 0);
    expected.push_back(static_cast<uint8_t>(q & 0xFF));
    expected.push_back(static_cast<uint8_t>(q >> 8));
  }
  EXPECT_EQ(out, expected);
  EXPECT_EQ(executions(), 2u);
}

// Every split of a split encoder carries image_features (in one shared buffer; the split that
// runs last writes what is returned, as above). A split that hands on only a hidden tensor is
// no image-encoder graph: its sizes cannot be read, and the load refuses it before any context
// exists.
TEST_F(ImageModelInferenceTest, ASplitWithoutTheOutputIsRefusedAtLoad) {
  const json first = imageGraph("enc_a", {imageTensor("pixel_values", "float32", {1, 1, 2, 3})},
                                {imageTensor("hidden", "float32", {1, 1, 2, 3}, 1.0, 0, "APP_READ")});
  const json last = imageGraph("enc_b", {imageTensor("hidden", "float32", {1, 1, 2, 3})},
                               {imageTensor("image_features", "ufixed16", {1, 1, 2, 3}, 1.0 / 256, 0, "APP_READ")});
  addBinary({last, first});
  auto model = make();
  // The load steps are called directly here so that the exception's exact text can be compared.
  // Without ADD_FAILURE, a load that did not throw would pass this block unnoticed.
  try {
    model->initializeModel();
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected model. Couldn't determine required input tokens enc_a");
  }
  EXPECT_TRUE(sim.calls({"contextCreateFromBinary", "contextCreateFromBinaryListAsync"}).empty());
}

TEST_F(ImageModelInferenceTest, AnAdaptorAskingToSkipRunsNoGraph) {
  StandardGraph g;
  auto model = loaded(g);
  auto adaptor = std::make_shared<RecordingAdaptor>("skipper", true);
  ASSERT_TRUE(model->registerModelIOAdaptor(adaptor));
  const auto* features = model->buffer<uint8_t>("vit", "image_features");
  // A copy, since the pointer refers to the live tensor. Two bytes per element because the
  // features are 16-bit codes.
  const std::vector<uint8_t> before(features, features + g.rows * g.cols * 2);
  std::vector<uint8_t> out;
  ASSERT_TRUE(model->runImageInference({{"pixel_values", floatBytes(image(g.rows * g.cols))}}, out));
  EXPECT_EQ(executions(), 0u);
  // Skipping leaves out the graph but not the hooks: the adaptor is still called once before and
  // once after, the iteration still advances, and the caller receives whatever the features buffer
  // already held.
  ASSERT_EQ(adaptor->prepared.size(), 1u);
  ASSERT_EQ(adaptor->handled.size(), 1u);
  EXPECT_EQ(adaptor->handled[0].arSize, 0);
  EXPECT_EQ(adaptor->handled[0].clSize, -1);
  EXPECT_EQ(model->getIteration(), 1u);
  EXPECT_EQ(out, before);
}

// Float32 inputs are copied, float16 inputs converted; other types, unbound names and wrong
// lengths are refused before anything is written or run.
TEST_F(ImageModelInferenceTest, InputsByTypeAndLength) {
  struct Case {
    const char* title;
    const char* pixelType;
    std::string name;     // the input's name in the call
    int32_t extraFloats;  // beyond the tensor's element count
    std::string refusal;  // empty: accepted
  };
  // The tensor has 24 elements. The sizes in the messages count the caller's float32 bytes, not
  // the tensor's own: even the 8-bit tensor expects 24 * 4 = 96, and one value fewer gives 92.
  const std::vector<Case> cases = {
      {"float32 copied", "float32", "pixel_values", 0, ""},
      {"float16 converted", "float16", "pixel_values", 0, ""},
      {"int32 refused", "int32", "pixel_values", 0, "Unsupported input tensor pixel_values dtype QNN_DATATYPE_INT_32"},
      {"unbound name", "float32", "y", 0, "Unsupported input tensor y dtype UNKNOWN"},
      {"one value short", "ufixed8", "pixel_values", -1, "Input tensor pixel_values given 92 bytes, expected 96"},
      {"one value over", "float32", "pixel_values", 1, "Input tensor pixel_values given 100 bytes, expected 96"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    sim.reset();
    capture.clear();
    params.modelFiles.clear();
    StandardGraph g;
    g.pixelType = c.pixelType, g.pixelScale = 1.0;
    auto model = loaded(g);
    const uint32_t n = g.rows * g.cols;
    std::vector<float> values = image(static_cast<uint32_t>(static_cast<int32_t>(n) + c.extraFloats));
    // Stretches the pattern from 0..1 to -1..2.
    for (float& v : values) v = v * 3.0f - 1.0f;  // negatives too
    auto* pixels = model->buffer<uint8_t>("vit", "pixel_values");
    const uint32_t width = std::string(c.pixelType) == "float16" ? 2 : 4;
    std::memset(pixels, 0xA5, n * width);
    std::vector<uint8_t> out = {1};
    const bool ok = model->runImageInference({{c.name, floatBytes(values)}}, out);
    if (!c.refusal.empty()) {
      EXPECT_FALSE(ok);
      // A refusal must leave no trace: no execution, the list still holding its single 1, the
      // tensor's fill pattern intact and the iteration count at 0.
      EXPECT_TRUE(logged(c.refusal));
      EXPECT_EQ(executions(), 0u);
      EXPECT_EQ(out, std::vector<uint8_t>{1});
      EXPECT_EQ(pixels[0], 0xA5);
      EXPECT_EQ(model->getIteration(), 0u);
      continue;
    }
    ASSERT_TRUE(ok);
    std::vector<float> deq;
    // Rebuilds what the graph reads. A float32 is the caller's value itself, while a float16 is
    // widened back from the stored half, so its rounding is part of the expected features.
    for (uint32_t i = 0; i < n; ++i) {
      if (width == 4) {
        float stored;
        std::memcpy(&stored, pixels + i * 4, 4);
        EXPECT_EQ(stored, values[i]);
        deq.push_back(values[i]);
      } else {
        uint16_t stored;
        std::memcpy(&stored, pixels + i * 2, 2);
        EXPECT_EQ(stored, dunmar::fp32ToFp16(values[i]));
        deq.push_back(tevra::sim::halfToFloat(stored));
      }
    }
    std::vector<uint8_t> expected = expectedFeatures(g, deq);
    expected.push_back(1);
    EXPECT_EQ(out, expected);
  }
}

// ---- engine state ----------------------------------------------------------------------------------------------

TEST_F(ImageModelInferenceTest, EngineStateHandsTheBuffersToALaterModel) {
  StandardGraph g;
  const auto pixels = image(g.rows * g.cols);
  // The state starts without an IO manager, so the first model to apply it has to supply one.
  auto state = std::make_shared<dunmar::EngineState>(env, nullptr);
  std::vector<uint8_t> first;
  {
    // The inner scope matters: this model must be destroyed before the second takes over, as its
    // destruction is what leaves the manager in the state ready to be registered again.
    auto a = loaded(g);
    ASSERT_TRUE(a->runImageInference({{"pixel_values", floatBytes(pixels)}}, first));
    // No manager in the state: the model rebuilds its IO, binds, and publishes its manager.
    ASSERT_TRUE(a->applyEngineState(state));
    ASSERT_TRUE(state->hasIOTensor());
    EXPECT_EQ(state->getIOTensor(), a->getIOTensor());
    EXPECT_EQ(state->getIOTensor()->getEvent(), dunmar::IO_NO_EVENT);
    EXPECT_TRUE(a->sharedEngine);
    // IO_NO_EVENT changes nothing.
    const auto manager = a->getIOTensor();
    EXPECT_TRUE(a->applyEngineState(state));
    EXPECT_EQ(a->getIOTensor(), manager);
    // A run after the IO was rebuilt must give the same bytes as before, which shows the graph is
    // bound to the new buffers.
    std::vector<uint8_t> again;
    ASSERT_TRUE(a->runImageInference({{"pixel_values", floatBytes(pixels)}}, again));
    EXPECT_EQ(again, first);
  }
  // Model A is gone; its manager, deregistered, waits in the state.
  EXPECT_EQ(state->getIOTensor()->getEvent(), dunmar::IO_REGISTER_EVENT);
  // With this flag set before construction, the second model starts without a manager of its own
  // and has to get one from the state. The model file list is kept, so it loads the same graph.
  params.sharedEngine = true;
  auto b = make();
  ASSERT_EQ(b->getIOTensor(), nullptr);
  ASSERT_TRUE(load(*b)) << failedStep;
  ASSERT_TRUE(b->applyEngineState(state));
  EXPECT_EQ(b->getIOTensor(), state->getIOTensor());
  // The buffers are taken over and could still hold the first model's features. Clearing them
  // ensures that a match comes from this model's own run.
  std::memset(b->buffer<uint8_t>("vit", "image_features"), 0, g.rows * g.cols * 2);
  std::vector<uint8_t> second;
  ASSERT_TRUE(b->runImageInference({{"pixel_values", floatBytes(pixels)}}, second));
  EXPECT_EQ(second, first);
}

}  // namespace image_model_inference_test
}  // namespace
