// Model graphs of the simulated HTP backend, driven through the function table: a split
// decoder against the CPU reference (prefill, then decode with the loop keeping the KV
// cache, over flat concat, flat scatter and the native tiled layout), the probe decoder
// against an independently computed continuation, quantisation of outputs, LoRA binary
// sections, the encoders and the KV scorer, and the parser's checks of model graphs.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ModelHarness.hpp"
#include "RefModel.hpp"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "SimModelSpec.hpp"

namespace {

using json = nlohmann::json;
using namespace tevra::test::models;
using tevra::test::ref::Reference;
namespace fx = tevra::sim::fixtures;

// The model of the acceptance check: 4 layers, hidden 64, 4 heads, 2 KV heads, vocabulary
// 512, CL 64 and 128, AR 1, 8 and 32, 2 splits, u16 KV.
json baseModel() {
  return {{"kind", "decoder"}, {"prefix", "llm"}, {"layers", 4}, {"hidden", 64}, {"heads", 4},
          {"kv_heads", 2}, {"vocab", 512}, {"ar", {1, 8, 32}}, {"cl", {64, 128}}, {"splits", 2},
          {"seed", 7}, {"kv", {{"layout", "concat"}, {"data_type", "ufixed16"}}}};
}

uint32_t pickCl(const std::string& layout, size_t past, uint32_t ar) {
  for (uint32_t cl : {64u, 128u}) {
    const size_t start = layout == "native" ? (past + 31) / 32 * 32 : past;
    if (layout == "concat" ? past <= cl - ar : start + ar <= cl) return cl;
  }
  ADD_FAILURE() << "no context length holds " << past << " + " << ar;
  return 128;
}

std::vector<int32_t> prompt(size_t n, uint32_t vocab) {
  std::vector<int32_t> p;
  for (size_t i = 0; i < n; ++i) p.push_back(static_cast<int32_t>((i * 37 + 11) % vocab));
  return p;
}

struct DecoderCase {
  const char* name;
  json changes;
  float tolerance;  // largest |logit - reference| allowed
  // Coarser caches may pick another token where the reference's best two are closer than
  // twice the tolerance; the continuation then follows the backend's choice.
  bool exactGreedy;
};

class DecoderVsReference : public ::testing::TestWithParam<DecoderCase> {};

// Prefill of 20 tokens at AR-32, then 48 greedy steps at AR-1, the context growing from
// CL-64 to CL-128 on the way: logits match the reference at every position and the greedy
// tokens are the reference's.
TEST_P(DecoderVsReference, PrefillThenDecodeMatches) {
  json model = baseModel();
  model.merge_patch(GetParam().changes);
  Backend backend;
  Decoder dec(backend, model);
  const Reference ref = Reference::fromBinary(dec.bytes, "llm");
  std::vector<int32_t> tokens = prompt(20, 512);
  std::vector<std::vector<float>> logits;
  auto rows = dec.step(tokens, 32, pickCl(dec.opt.layout, 0, 32));
  ASSERT_EQ(rows.size(), 32u);
  for (size_t r = 0; r < tokens.size(); ++r) logits.push_back(rows[r]);
  for (int s = 0; s < 48; ++s) {
    const int32_t next = argmax(logits.back());
    tokens.push_back(next);
    auto one = dec.step({next}, 1, pickCl(dec.opt.layout, dec.positions(), 1));
    ASSERT_EQ(one.size(), 1u);
    logits.push_back(one[0]);
  }
  ASSERT_EQ(dec.positions(), 68u);
  const auto expected = ref.decode(tokens);
  float worst = 0;
  for (size_t p = 0; p < logits.size(); ++p)
    for (size_t v = 0; v < 512; ++v) worst = std::max(worst, std::fabs(logits[p][v] - expected[p][v]));
  EXPECT_LE(worst, GetParam().tolerance);
  // Greedy tokens: the reference's choice at every generated position.
  for (size_t p = 19; p + 1 < tokens.size(); ++p) {
    const int32_t best = argmax(expected[p]);
    if (GetParam().exactGreedy || tokens[p + 1] == best)
      EXPECT_EQ(tokens[p + 1], best) << "position " << p;
    else
      EXPECT_LE(expected[p][best] - expected[p][tokens[p + 1]], 2 * GetParam().tolerance) << "position " << p;
  }
  RecordProperty("worst_logit_error", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DecoderVsReference,
    ::testing::Values(
        DecoderCase{"concat_u16_rope_tables", json::object(), 0.002f, true},
        DecoderCase{"scatter_u16_position_ids_f16_mask",
                    {{"kv", {{"layout", "scatter"}}}, {"position", "position_ids"},
                     {"mask", {{"data_type", "float16"}}}},
                    0.002f, true},
        DecoderCase{"concat_f16_kv_float_logits",
                    {{"kv", {{"data_type", "float16"}}}, {"logits", {{"data_type", "float32"}}},
                     {"rope_tables", {{"data_type", "float16"}}}},
                    0.005f, false},
        DecoderCase{"native_u8_kv",
                    {{"hidden", 128},
                     {"kv", {{"layout", "native"}, {"data_type", "ufixed8"}, {"range", 4}, {"native_outputs", true}}}},
                    0.15f, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
