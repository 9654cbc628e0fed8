// Tensor data of GGUF model files (platform/gguf) and the writer's llama preset: the data
// found after the descriptions at the file's alignment, F16 widened exactly, refusals; the
// preset's file read by the reference gives the logits of the simulated decoder it was made
// from, with its pair-interleaved rows rotated as adjacent pairs.
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "GgufTensors.hpp"
#include "RefModel.hpp"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "support/Capture.hpp"
#include "support/Paths.hpp"
#include "support/GgufLlama.hpp"
#include "support/GgufWriter.hpp"

namespace {
namespace gguf_tensors_test {

using json = nlohmann::json;
using tevra::test::GgufBytes;
using tevra::test::GgufType;
using tevra::test::GgufWriter;
using tevra::test::ref::Reference;
namespace sg = tevra::sim::gguf;

std::vector<uint8_t> floatBytes(const std::vector<float>& values) {
  GgufBytes b;
  for (float v : values) b.put(v);
  return b.data();
}

class GgufTensorsTest : public ::testing::Test {
 protected:
  std::string path(const GgufWriter& w) const {
    const std::string p = (dir.path() / "model.gguf").string();
    w.write(p);
    return p;
  }
  tevra::test::TempDir dir;
};

// Tensors after metadata of every length shape (texts, arrays of texts) land where the writer
// put them, at the default alignment and at 64 and 1.
TEST_F(GgufTensorsTest, DataFollowsTheDescriptionsAtTheFileAlignment) {
  for (uint32_t alignment : {0u, 1u, 64u}) {
    SCOPED_TRACE(alignment);
    GgufWriter w;
    if (alignment) w.alignment(alignment);
    w.string("general.architecture", "llama")
        .stringArray("tokenizer.ggml.tokens", {"a", "bcd", ""})
        .array("tokenizer.ggml.scores", GgufType::Float32, std::vector<float>{1.5f, -2.0f})
        .scalar("llama.block_count", GgufType::UInt64, uint64_t{3})
        .scalar("llama.attention.layer_norm_rms_epsilon", GgufType::Float32, 0.25f);
    w.tensor("a", {3}, sg::kTypeF32, floatBytes({1, 2, 3}));
    w.tensor("m", {2, 3}, sg::kTypeF32, floatBytes({1, 2, 3, 4, 5, 6}));
    w.tensor("b", {1}, sg::kTypeF32, floatBytes({-7}));
    sg::Model m;
    std::string error;
    ASSERT_TRUE(sg::load(path(w), m, &error)) << error;
    EXPECT_EQ(m.tensors.at("a").values, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(m.tensors.at("m").dims, (std::vector<uint64_t>{3, 2}));
    EXPECT_EQ(m.tensors.at("m").values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(m.tensors.at("b").values, (std::vector<float>{-7}));
    EXPECT_EQ(m.integers.at("llama.block_count"), 3u);
    EXPECT_EQ(m.floats.at("llama.attention.layer_norm_rms_epsilon"), 0.25);
    EXPECT_EQ(m.texts.at("general.architecture"), "llama");
  }
}

// Every half-precision class widens to the equal float: zeros of both signs, subnormals, the
// largest finite values, infinities and NaN.
TEST_F(GgufTensorsTest, HalfPrecisionWidensExactly) {
  const std::vector<uint16_t> halves = {0x0000, 0x8000, 0x0001, 0x83FF, 0x0400, 0x3C00, 0xC000,
                                        0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7E00, 0x3555};
  const std::vector<float> want = {0.0f, -0.0f, 0x1p-24f, -0x3FFp-24f, 0x1p-14f, 1.0f, -2.0f,
                                   65504.0f, -65504.0f, std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(), std::nanf(""), 0x1.554p-2f};
  GgufBytes data;
  for (uint16_t h : halves) data.put(h);
  GgufWriter w;
  w.tensor("h", {halves.size()}, sg::kTypeF16, data.data());
  sg::Model m;
  std::string error;
  ASSERT_TRUE(sg::load(path(w), m, &error)) << error;
  const auto& got = m.tensors.at("h").values;
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
      continue;
    }
    EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << i;
  }
}

TEST_F(GgufTensorsTest, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    GgufWriter writer;
  };
  std::vector<Case> cases;
  {
    GgufWriter w;
    w.tensor("q", {32}, 2, std::vector<uint8_t>(18));  // a block-quantised type
    cases.push_back({"quantised type", w});
  }
  {
    GgufWriter w;
    w.tensor("a", {4}, sg::kTypeF32, floatBytes({1, 2, 3}));  // one element short
    cases.push_back({"data past the end", w});
  }
  {
    GgufWriter w;
    w.tensor("a", {1ull << 62, 8}, sg::kTypeF32, floatBytes({1}));
    cases.push_back({"element count overflow", w});
  }
  {
    GgufWriter w;
    w.tensor("a", {1}, sg::kTypeF32, floatBytes({1})).tensor("a", {1}, sg::kTypeF32, floatBytes({2}));
    cases.push_back({"duplicate name", w});
  }
  {
    GgufWriter w;
    w.scalar("general.alignment", GgufType::UInt32, uint32_t{0});
    w.tensor("a", {1}, sg::kTypeF32, floatBytes({1}));
    cases.push_back({"alignment 0", w});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sg::Model m;
    m.texts["kept"] = "yes";
    std::string error;
    EXPECT_FALSE(sg::load(path(c.writer), m, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(m.texts.at("kept"), "yes");
  }
  sg::Model m;
  std::string error;
  EXPECT_FALSE(sg::load((dir.path() / "missing.gguf").string(), m, &error));
}

// The tiny decoder of the CPU engine's checks: 2 layers, hidden 64, 4 heads, 2 KV heads, FF
// 96, vocabulary 258.
json llamaDecoder() {
  return {{"kind", "decoder"}, {"prefix", "llm"}, {"layers", 2}, {"hidden", 64}, {"heads", 4},
          {"kv_heads", 2}, {"ffn", 96}, {"vocab", 258}, {"ar", {1}}, {"cl", {64}}, {"seed", 11},
          {"kv", {{"layout", "concat"}, {"data_type", "float32"}}}, {"logits", {{"data_type", "float32"}}},
          {"position", "position_ids"}};
}

std::vector<int32_t> prompt(size_t n, int32_t vocab) {
  std::vector<int32_t> t;
  for (size_t i = 0; i < n; ++i) t.push_back(static_cast<int32_t>((i * 37 + 5) % static_cast<size_t>(vocab)));
  return t;
}

// The file's reference is the simulated decoder's: same logits (up to the order of float
// sums) for the untied file, the embedding table as the head for the tied one; F16 files
// hold the weights rounded to half precision.
TEST_F(GgufTensorsTest, LlamaPresetIsTheSimulatedDecoder) {
  const json model = llamaDecoder();
  const Reference binary = Reference::fromBinary(tevra::sim::fixtures::makeContextBinary({{"models", {model}}}), "llm");
  const auto tokens = prompt(12, 258);
  struct Case {
    const char* name;
    tevra::test::LlamaGgufOptions options;
    float tolerance;
  };
  const Case cases[] = {{"f32", {}, 1e-4f},
                        {"f32 AoS aligned 64", {.aos = true, .alignment = 64}, 1e-4f},
                        {"tied", {.tied = true}, 1e-4f},
                        {"f16", {.f16 = true}, 0.05f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(tevra::test::llamaGguf(model, c.options));
    const Reference file = Reference::fromGguf(p);
    EXPECT_EQ(file.config().layers, 2u);
    EXPECT_EQ(file.config().kvHeads, 2u);
    EXPECT_EQ(file.config().headDim, 16u);
    EXPECT_EQ(file.config().vocab, 258u);
    Reference expected = binary;
    if (c.options.tied) expected.setWeight("lm_head", expected.embeddingTable());
    const auto want = expected.decode(tokens);
    const auto got = file.decode(tokens);
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t r = 0; r < want.size(); ++r)
      for (size_t v = 0; v < want[r].size(); ++v) worst = std::max(worst, std::fabs(double{got[r][v]} - want[r][v]));
    EXPECT_LT(worst, c.tolerance);
  }
}

// The decoder of tevra-run's tiny model (two splits, 16-bit caches): a GGUF of its
// description holds the same model, so the CPU engine can stand in for its NPU engine.
TEST_F(GgufTensorsTest, LlamaPresetOfTheTinyModel) {
  std::ifstream in(std::string(tevra::test::sourceDir()) + "/apps/tevra-run/tiny-model.json");
  const json tiny = json::parse(in)["files"]["tiny.bin"]["context"];
  const Reference binary = Reference::fromBinary(tevra::sim::fixtures::makeContextBinary(tiny), "llm");
  const Reference file = Reference::fromGguf(path(tevra::test::llamaGguf(tiny["models"][0])));
  const auto tokens = prompt(16, 258);
  const auto want = binary.decode(tokens);
  const auto got = file.decode(tokens);
  for (size_t r = 0; r < want.size(); ++r)
    for (size_t v = 0; v < want[r].size(); ++v) ASSERT_NEAR(got[r][v], want[r][v], 1e-4f) << r << " " << v;
}

}  // namespace gguf_tensors_test
}  // namespace
