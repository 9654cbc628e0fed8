// Model graphs of the simulated HTP backend, driven through the function table: a split
// decoder against the CPU reference (prefill, then decode with the loop keeping the KV
// cache, over flat concat, flat scatter and the native tiled layout), the probe decoder
// against an independently computed continuation, quantisation of outputs, LoRA binary
// sections, the encoders and the KV scorer, and the parser's checks of model graphs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ModelHarness.hpp"
#include "RefModel.hpp"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "ModelGen.hpp"
#include "SimModelSpec.hpp"

namespace {
namespace models_test {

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
        DecoderCase{"concat_rope_layout", {{"rope_layout", "concat"}}, 0.002f, true},
        DecoderCase{"concat_u8_kv", {{"kv", {{"data_type", "ufixed8"}, {"range", 4}}}}, 0.15f, false},
        DecoderCase{"linear_attention_every_second_layer",
                    {{"linear_every", 2}, {"conv_width", 3}}, 0.002f, true},
        DecoderCase{"native_u8_kv",
                    {{"hidden", 128},
                     {"kv", {{"layout", "native"}, {"data_type", "ufixed8"}, {"range", 4}, {"native_outputs", true}}}},
                    0.15f, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- probe ------------------------------------------------------------------------------

// What the probe's tokens must be, computed from its definition: a token t at position p
// leaves, in layer l, key code k = t (p + 1) (l + 1) and value code 3k + l + 1 (mod V); the
// next token is the sum of both codes plus one over every attended entry and layer, mod V
// (so an attended empty slot counts too).
struct ProbeScript {
  uint32_t vocab, layers;
  int64_t sum = 0;
  int32_t feed(int32_t token, int64_t position) {
    for (int64_t l = 0; l < layers; ++l) {
      const int64_t k = (token % vocab) * (position + 1) % vocab * (l + 1) % vocab;
      sum += k + (3 * k + l + 1) % vocab + 1;
    }
    return static_cast<int32_t>(sum % vocab);
  }
};

struct ProbeCase {
  const char* name;
  json changes;
};

class Probe : public ::testing::TestWithParam<ProbeCase> {
 protected:
  json model() const {
    json m = {{"kind", "probe"}, {"prefix", "probe"}, {"layers", 4}, {"hidden", 8}, {"heads", 2},
              {"kv_heads", 1}, {"head_dim", 8}, {"vocab", 509}, {"ar", {1, 8, 32}},
              {"cl", {64, 128}}, {"splits", 2}};
    m.merge_patch(GetParam().changes);
    return m;
  }
};

// A scripted sequence (prefill, greedy decode, a second prompt, decode again) gives the
// tokens computed independently; a mask that drops one entry or attends an empty slot
// changes the next token.
TEST_P(Probe, TokensFollowTheScript) {
  Backend backend;
  const json m = model();
  Decoder dec(backend, m);
  ProbeScript script{m["vocab"].get<uint32_t>(), 4};
  const std::string layout = dec.opt.layout;
  std::vector<int32_t> tokens = {5, 17, 300, 42, 7, 99, 123, 250, 1, 2};
  auto run = [&](const std::vector<int32_t>& in, uint32_t ar) {
    const size_t past = dec.positions();
    auto rows = dec.step(in, ar, pickCl(layout, past, ar));
    int32_t expected = 0;
    for (size_t i = 0; i < in.size(); ++i) expected = script.feed(in[i], static_cast<int64_t>(past + i));
    EXPECT_EQ(argmax(rows[in.size() - 1]), expected) << "after position " << past + in.size() - 1;
    return argmax(rows[in.size() - 1]);
  };
  int32_t next = run(tokens, 32);
  for (int s = 0; s < 20; ++s) next = run({next}, 1);
  next = run({400, 3, 3, 77, next}, 8);
  for (int s = 0; s < 30; ++s) next = run({next}, 1);
  EXPECT_GT(dec.positions(), 64u);  // the context grew into CL-128 on the way

  // Damage: the last row sees one cached entry less, or one empty slot more.
  const size_t past = dec.positions();
  const uint32_t cl = pickCl(layout, past, 1);
  for (int damage = 0; damage < 2; ++damage) {
    dec.tamper = [&](Graph& g, size_t, uint32_t cached) {
      const auto& d = g.inDesc("attention_mask");
      const uint32_t eb = tevra::sim::elementBytes(d.dataType);
      // A cached entry, or a free slot that is not the new row's.
      const bool newRowAtPast = layout == "scatter" || (layout == "native" && cached % 32 == 0);
      const uint32_t col = damage == 0 ? cached / 2 : cached + (newRowAtPast ? 1 : 0);
      std::memset(g.in("attention_mask") + uint64_t{col} * eb, damage == 0 ? 0 : 0xFF, eb);
    };
    ProbeScript copy = script;
    const auto rows = dec.step({next}, 1, cl);
    EXPECT_NE(argmax(rows[0]), copy.feed(next, static_cast<int64_t>(past))) << "damage " << damage;
    dec.rewind(past);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Probe,
    ::testing::Values(ProbeCase{"concat_rope_tables", json::object()},
                      ProbeCase{"scatter_position_ids", {{"kv", {{"layout", "scatter"}}}, {"position", "position_ids"}}},
                      ProbeCase{"concat_float_kv", {{"kv", {{"data_type", "float32"}}}}},
                      ProbeCase{"native_u8", {{"head_dim", 32}, {"vocab", 251},
                                              {"kv", {{"layout", "native"}, {"data_type", "ufixed8"},
                                                      {"native_outputs", true}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- quantisation -----------------------------------------------------------------------

// Fixed-point outputs hold round((x / scale) - offset), saturated at the type's bounds:
// 8-bit logits over [-1, 1) against the reference.
TEST(ModelQuantisation, LogitsSaturateAtTheTypeBounds) {
  json model = baseModel();
  model.merge_patch({{"ar", {8}}, {"cl", {64}}, {"logits", {{"data_type", "ufixed8"}, {"range", 1.0}}}});
  Backend backend;
  Decoder dec(backend, model);
  const Reference ref = Reference::fromBinary(dec.bytes, "llm");
  const auto tokens = prompt(8, 512);
  dec.step(tokens, 8, 64);
  const auto expected = ref.decode(tokens);
  // Read the raw codes of the logits output.
  auto splits = dec.variant(8, 64);
  const uint8_t* codes = splits.back()->out("logits");
  const float scale = 2.0f / 256.0f;
  int low = 0, high = 0;
  for (size_t r = 0; r < 8; ++r)
    for (size_t v = 0; v < 512; ++v) {
      const float x = expected[r][v];
      const int q = codes[r * 512 + v];
      EXPECT_NEAR((q - 128) * scale, std::clamp(x, -1.0f, 1.0f - scale), scale / 2 + 0.002f);
      if (x < -1.0f - 0.01f) {
        EXPECT_EQ(q, 0);
      }
      if (x > 1.0f + 0.01f) {
        EXPECT_EQ(q, 255);
      }
      low += q == 0;
      high += q == 255;
    }
  EXPECT_GT(low, 0);
  EXPECT_GT(high, 0);
}

// ---- LoRA -------------------------------------------------------------------------------

// An adapter section changes the logits as the reference with the adapter merged into the
// query projections; the no-effect section restores the base logits exactly.
TEST(ModelLora, SectionMatchesMergedReferenceAndRemovalRestores) {
  json model = baseModel();
  model.merge_patch({{"ar", {8}}, {"cl", {64}}, {"lora_rank", 4}});
  Backend backend;
  Decoder dec(backend, model);
  Reference ref = Reference::fromBinary(dec.bytes, "llm");
  const auto tokens = prompt(8, 512);
  const auto base = dec.step(tokens, 8, 64);
  json adapted = model;
  adapted["lora_section"] = {{"seed", 99}, {"alpha", 0.5}};
  const auto section = fx::makeBinarySection({{"models", {adapted}}});
  dec.applySection(section);
  dec.rewind(0);
  const auto withAdapter = dec.step(tokens, 8, 64);
  ref.mergeAdapter(section);
  const auto expected = ref.decode(tokens);
  float worst = 0, change = 0;
  for (size_t r = 0; r < 8; ++r)
    for (size_t v = 0; v < 512; ++v) {
      worst = std::max(worst, std::fabs(withAdapter[r][v] - expected[r][v]));
      change = std::max(change, std::fabs(withAdapter[r][v] - base[r][v]));
    }
  EXPECT_LE(worst, 0.002f);
  EXPECT_GT(change, 0.05f);

  json none = model;
  none["lora_section"] = {{"zero", true}};
  dec.applySection(fx::makeBinarySection({{"models", {none}}}));
  dec.rewind(0);
  EXPECT_EQ(dec.step(tokens, 8, 64), base);
}

// ---- encoders and scorer ----------------------------------------------------------------

std::vector<float> uniformValues(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t s = seed;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

// Text encoder with right-aligned tokens (pad tokens masked), token types and position
// ids: pooled and per-token outputs match the reference.
TEST(ModelEncoders, TextEncoderMatchesReference) {
  const json model = {{"kind", "text_encoder"}, {"layers", 2}, {"hidden", 32}, {"heads", 2},
                      {"vocab", 100}, {"cl", {16}}, {"token_types", true}, {"sequence", true},
                      {"seed", 3}, {"mask", {{"data_type", "int32"}}}};
  Backend backend;
  const auto bytes = fx::makeContextBinary({{"models", {model}}});
  tevra::sim::ContextBinary bin;
  ASSERT_TRUE(tevra::sim::parseContextBinary(bytes.data(), bytes.size(), bin, nullptr));
  ASSERT_EQ(bin.graphs.size(), 1u);
  Graph g(backend, backend.context(bytes), bin.graphs[0]);
  g.bind();
  std::vector<int32_t> tokens(16, 0), types(16, 0), positions(16, 0);
  std::vector<bool> mask(16, false);
  for (int i = 6; i < 16; ++i) {
    tokens[i] = (i * 13) % 100;
    types[i] = i >= 11 ? 1 : 0;
    positions[i] = i - 6;
    mask[i] = true;
  }
  std::memcpy(g.in("input_ids"), tokens.data(), 64);
  std::memcpy(g.in("token_type_ids"), types.data(), 64);
  std::memcpy(g.in("position_ids"), positions.data(), 64);
  for (int i = 0; i < 16; ++i) reinterpret_cast<int32_t*>(g.in("attention_mask"))[i] = mask[i] ? 1 : 0;
  ASSERT_EQ(g.execute(), QNN_SUCCESS);
  const auto want = Reference::fromBinary(bytes, "encoder").encodeText(tokens, types, positions, mask);
  const auto* pooled = reinterpret_cast<const float*>(g.out("pooled_output"));
  const auto* seq = reinterpret_cast<const float*>(g.out("sequence_output"));
  for (int i = 0; i < 32; ++i) EXPECT_NEAR(pooled[i], want.pooled[i], 1e-4f);
  for (int t = 0; t < 16; ++t)
    for (int i = 0; i < 32; ++i) EXPECT_NEAR(seq[t * 32 + i], want.sequence[t][i], 1e-4f);
}

// A text encoder taking "inputs_embeds": rows of the token model's embedding table give the
// token model's reference outputs, and its own reference over the same rows agrees.
TEST(ModelEncoders, TextEncoderOverInputRows) {
  const json model = {{"kind", "text_encoder"}, {"layers", 2}, {"hidden", 32}, {"heads", 2},
                      {"vocab", 100}, {"cl", {16}}, {"sequence", true}, {"seed", 3}};
  json embedded = model;
  embedded["input"] = "embeddings";
  Backend backend;
  const auto tokenBytes = fx::makeContextBinary({{"models", {model}}});
  const auto bytes = fx::makeContextBinary({{"models", {embedded}}});
  tevra::sim::ContextBinary bin;
  ASSERT_TRUE(tevra::sim::parseContextBinary(bytes.data(), bytes.size(), bin, nullptr));
  ASSERT_EQ(bin.graphs.size(), 1u);
  EXPECT_EQ(tevra::sim::model::findWeight(bin.graphs[0], "embed"), nullptr);
  Graph g(backend, backend.context(bytes), bin.graphs[0]);
  g.bind();
  const auto tokenModel = Reference::fromBinary(tokenBytes, "encoder");
  const auto& table = tokenModel.embeddingTable();
  std::vector<int32_t> tokens(16), positions(16);
  std::vector<bool> mask(16, false);
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 16; ++i) {
    tokens[i] = (i * 7 + 3) % 100;
    positions[i] = i;
    mask[i] = i < 12;
    rows.emplace_back(table.begin() + tokens[i] * 32, table.begin() + (tokens[i] + 1) * 32);
    std::memcpy(reinterpret_cast<float*>(g.in("inputs_embeds")) + i * 32, rows.back().data(), 32 * 4);
  }
  std::memcpy(g.in("position_ids"), positions.data(), 64);
  for (int i = 0; i < 16; ++i) reinterpret_cast<uint16_t*>(g.in("attention_mask"))[i] = mask[i] ? 65535 : 0;
  ASSERT_EQ(g.execute(), QNN_SUCCESS);
  const auto want = tokenModel.encodeText(tokens, {}, positions, mask);
  const auto own = Reference::fromBinary(bytes, "encoder").encodeRows(rows, {}, positions, mask);
  const auto* pooled = reinterpret_cast<const float*>(g.out("pooled_output"));
  const auto* seq = reinterpret_cast<const float*>(g.out("sequence_output"));
  for (int i = 0; i < 32; ++i) {
    EXPECT_NEAR(pooled[i], want.pooled[i], 1e-4f);
    EXPECT_EQ(own.pooled[i], want.pooled[i]);
  }
  for (int t = 0; t < 16; ++t)
    for (int i = 0; i < 32; ++i) EXPECT_NEAR(seq[t * 32 + i], want.sequence[t][i], 1e-4f);
}

// Image encoder with rotary rows per patch (float16 features), without a mask and with a
// block-diagonal full attention mask (two images of 8 patches): matches the reference.
TEST(ModelEncoders, ImageEncoderMatchesReference) {
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "unmasked");
    const json model = {{"kind", "image_encoder"}, {"layers", 2}, {"hidden", 32}, {"heads", 2},
                        {"patches", 16}, {"patch_dim", 24}, {"out_dim", 48}, {"seed", 5},
                        {"outputs", {{"data_type", "float16"}}}, {"full_attention_mask", masked}};
    Backend backend;
    const auto bytes = fx::makeContextBinary({{"models", {model}}});
    tevra::sim::ContextBinary bin;
    ASSERT_TRUE(tevra::sim::parseContextBinary(bytes.data(), bytes.size(), bin, nullptr));
    Graph g(backend, backend.context(bytes), bin.graphs[0]);
    g.bind();
    const auto pix = uniformValues(16 * 24, 9);
    std::memcpy(g.in("pixel_values"), pix.data(), pix.size() * 4);
    auto* sn = reinterpret_cast<float*>(g.in("position_ids_sin"));
    auto* cs = reinterpret_cast<float*>(g.in("position_ids_cos"));
    for (int p = 0; p < 16; ++p)
      for (int k = 0; k < 8; ++k) {
        const double a = p / std::pow(10000.0, k / 8.0);
        sn[p * 8 + k] = static_cast<float>(std::sin(a));
        cs[p * 8 + k] = static_cast<float>(std::cos(a));
      }
    std::vector<std::vector<bool>> attend;
    if (masked) {
      attend.assign(16, std::vector<bool>(16, false));
      auto* m = reinterpret_cast<float*>(g.in("full_attention_mask"));
      for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
          attend[r][c] = r / 8 == c / 8;
          m[r * 16 + c] = attend[r][c] ? 0.0f : -1000.0f;
        }
    }
    ASSERT_EQ(g.execute(), QNN_SUCCESS);
    std::vector<std::vector<float>> patches;
    for (int p = 0; p < 16; ++p) patches.emplace_back(pix.begin() + p * 24, pix.begin() + (p + 1) * 24);
    const auto want = Reference::fromBinary(bytes, "vision_encoder").encodeImage(patches, attend);
    const auto* out = reinterpret_cast<const uint16_t*>(g.out("image_features"));
    for (int p = 0; p < 16; ++p)
      for (int i = 0; i < 48; ++i)
        EXPECT_NEAR(tevra::sim::halfToFloat(out[p * 48 + i]), want[p][i], 2e-3f + 1e-3f * std::fabs(want[p][i]));
  }
}

// Scorer over flat 16-bit and native 8-bit key caches: every score is minus the cosine
// similarity of its head's anchor and its position's key, quantised into the 16-bit output.
TEST(ModelEncoders, ScorerMatchesAnchorKeyProducts) {
  for (const std::string layout : {"concat", "native"}) {
    SCOPED_TRACE(layout);
    json model = {{"kind", "scorer"}, {"layers", 2}, {"heads", 2}, {"kv_heads", 2}, {"head_dim", 32},
                  {"cl", {64}}, {"kv", {{"layout", layout}}}};
    if (layout == "native") model["kv"]["data_type"] = "ufixed8";
    Backend backend;
    const auto bytes = fx::makeContextBinary({{"models", {model}}});
    tevra::sim::ContextBinary bin;
    ASSERT_TRUE(tevra::sim::parseContextBinary(bytes.data(), bytes.size(), bin, nullptr));
    Graph g(backend, backend.context(bytes), bin.graphs[0]);
    g.bind();
    for (int l = 0; l < 2; ++l) {
      const std::string a = "anchor_" + std::to_string(l), k = "past_key_" + std::to_string(l) + "_in";
      const auto& ad = g.inDesc(a);
      const auto& kd = g.inDesc(k);
      const auto av = uniformValues(64, 11 + l), kv = uniformValues(2 * 32 * 64, 21 + l);
      for (int i = 0; i < 64; ++i) tevra::sim::storeElement(g.in(a) + 2 * i, ad.dataType, ad.scale, ad.offset, av[i]);
      const uint32_t eb = tevra::sim::elementBytes(kd.dataType);
      for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t j = 0; j < 32; ++j)
          for (uint32_t p = 0; p < 64; ++p) {
            const uint64_t off = layout == "native" ? h * 64 * 32 + tiledKey(p, j, 64, 32) : (h * 32 + j) * 64 + p;
            tevra::sim::storeElement(g.in(k) + off * eb, kd.dataType, kd.scale, kd.offset, kv[(h * 32 + j) * 64 + p]);
            if (layout == "native") g.in(k)[off] ^= 0x80;
          }
    }
    ASSERT_EQ(g.execute(), QNN_SUCCESS);
    for (int l = 0; l < 2; ++l) {
      const std::string a = "anchor_" + std::to_string(l), k = "past_key_" + std::to_string(l) + "_in",
                        s = "scores_" + std::to_string(l);
      const auto& ad = g.inDesc(a);
      const auto& kd = g.inDesc(k);
      const auto& sd = g.outDesc(s);
      const uint32_t eb = tevra::sim::elementBytes(kd.dataType);
      for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t p = 0; p < 64; ++p) {
          double dotp = 0, aa = 0, kk = 0;
          for (uint32_t j = 0; j < 32; ++j) {
            const uint64_t off = layout == "native" ? h * 64 * 32 + tiledKey(p, j, 64, 32) : (h * 32 + j) * 64 + p;
            uint8_t e[2];
            std::memcpy(e, g.in(k) + off * eb, eb);
            if (layout == "native") e[0] ^= 0x80;
            const double x = tevra::sim::loadElement(g.in(a) + 2 * (h * 32 + j), ad.dataType, ad.scale, ad.offset);
            const double y = tevra::sim::loadElement(e, kd.dataType, kd.scale, kd.offset);
            dotp += x * y;
            aa += x * x;
            kk += y * y;
          }
          const double want = -dotp / std::sqrt(aa * kk);
          const float got = tevra::sim::loadElement(g.out(s) + 2 * (h * 64 + p), sd.dataType, sd.scale, sd.offset);
          EXPECT_NEAR(got, want, sd.scale * 0.51 + 1e-4);
        }
    }
  }
}

// Anchors for scored eviction: with valid-mask weights 1/n the anchor becomes the mean of
// the step's keys; a later step with weight w blends: (1 - w) anchor + w key.
TEST(ModelAnchors, AnchorsFollowTheValidMaskWeights) {
  json model = baseModel();
  model.merge_patch({{"ar", {1, 8}}, {"cl", {64}}, {"anchors", true}});
  Backend backend;
  Decoder dec(backend, model);
  std::vector<float> weights;
  dec.tamper = [&](Graph& g, size_t, uint32_t) {
    const auto& d = g.inDesc("valid_token_mask");
    for (size_t r = 0; r < d.dims[3]; ++r)
      tevra::sim::storeElement(g.in("valid_token_mask") + 2 * r, d.dataType, d.scale, d.offset,
                               r < weights.size() ? weights[r] : 0.0f);
  };
  auto value = [](Graph& g, const std::string& name, bool input, size_t i) {
    const auto& d = input ? g.inDesc(name) : g.outDesc(name);
    const uint8_t* p = input ? g.in(name) : g.out(name);
    return tevra::sim::loadElement(p + i * tevra::sim::elementBytes(d.dataType), d.dataType, d.scale, d.offset);
  };
  weights.assign(5, 1.0f / 5);
  dec.step(prompt(5, 512), 8, 64);
  std::vector<float> anchor(4 * 32);  // layers x (2 heads x 16)
  int checked = 0;
  for (auto* g : dec.variant(8, 64))
    for (uint32_t l = 0; l < 4; ++l) {
      const std::string a = "anchor_buffer_" + std::to_string(l) + "_out", k = "past_key_" + std::to_string(l) + "_out";
      if (!g->hasOut(a)) continue;
      for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t j = 0; j < 16; ++j) {
          double mean = 0;
          for (uint32_t r = 0; r < 5; ++r) mean += value(*g, k, false, (h * 16 + j) * 8 + r) / 5.0;
          anchor[l * 32 + h * 16 + j] = value(*g, a, false, h * 16 + j);
          EXPECT_NEAR(anchor[l * 32 + h * 16 + j], mean, 4e-4);
          ++checked;
        }
    }
  EXPECT_EQ(checked, 4 * 32);
  // Next step: the loop carries the anchors into the inputs.
  weights.assign(1, 0.02f);
  auto carry = dec.tamper;
  dec.tamper = [&](Graph& g, size_t s, uint32_t past) {
    carry(g, s, past);
    for (uint32_t l = 0; l < 4; ++l) {
      const std::string a = "anchor_buffer_" + std::to_string(l) + "_in";
      if (!g.hasIn(a)) continue;
      const auto& d = g.inDesc(a);
      for (uint32_t i = 0; i < 32; ++i)
        tevra::sim::storeElement(g.in(a) + 2 * i, d.dataType, d.scale, d.offset, anchor[l * 32 + i]);
    }
  };
  dec.step({3}, 1, 64);
  for (auto* g : dec.variant(1, 64))
    for (uint32_t l = 0; l < 4; ++l) {
      const std::string a = "anchor_buffer_" + std::to_string(l) + "_out", k = "past_key_" + std::to_string(l) + "_out";
      if (!g->hasOut(a)) continue;
      for (uint32_t i = 0; i < 32; ++i, ++checked)
        EXPECT_NEAR(value(*g, a, false, i), 0.98 * value(*g, a.substr(0, a.size() - 3) + "in", true, i) +
                                                 0.02 * value(*g, k, false, i), 4e-4);
    }
  EXPECT_EQ(checked, 2 * 4 * 32);
}

// Embeddings instead of token ids: rows of the token model's embedding table give the
// token model's logits exactly.
TEST(ModelInputs, EmbeddingsInputMatchesTokenInput) {
  json model = baseModel();
  model.merge_patch({{"ar", {8}}, {"cl", {64}}});
  json embedded = model;
  embedded["input"] = "embeddings";
  Backend backend;
  Decoder ids(backend, model), embeds(backend, embedded);
  const auto tokens = prompt(8, 512);
  const auto want = ids.step(tokens, 8, 64);
  tevra::sim::ContextBinary bin;
  ASSERT_TRUE(tevra::sim::parseContextBinary(ids.bytes.data(), ids.bytes.size(), bin, nullptr));
  const auto* w = tevra::sim::model::findWeight(bin.graphs[0], "embed");
  ASSERT_NE(w, nullptr);
  const auto table = tevra::sim::model::readWeight(*w, ids.bytes.data() + w->dataOffset);
  embeds.tamper = [&](Graph& g, size_t s, uint32_t) {
    if (s != 0) return;
    auto* x = reinterpret_cast<float*>(g.in("inputs_embeds"));
    for (size_t r = 0; r < 8; ++r) std::memcpy(x + r * 64, &table[tokens[r] * 64], 64 * 4);
  };
  EXPECT_EQ(embeds.step(tokens, 8, 64), want);
}

// Forecast ids (vocab .. vocab + L - 1) read rows of their own after the vocabulary's; the
// real tokens' network is the plain model's, and an id past the table reads the zero row.
TEST(ModelInputs, ForecastIdsReadRowsOfTheirOwn) {
  json model = baseModel();
  model.merge_patch({{"ar", {8}}, {"cl", {64}}});
  json forecast = model;
  forecast["forecast"] = 3;
  Backend backend;
  Decoder plain(backend, model), withIds(backend, forecast);
  auto tokens = prompt(8, 512);
  EXPECT_EQ(withIds.step(tokens, 8, 64), plain.step(tokens, 8, 64));
  // The last row's logits for each id in the last place (a fresh cache each time).
  const auto lastRow = [&](int32_t id) {
    Decoder d(backend, forecast);
    auto t = tokens;
    t.back() = id;
    return d.step(t, 8, 64).at(7);
  };
  const auto first = lastRow(512), second = lastRow(514), outside = lastRow(515), never = lastRow(600);
  EXPECT_NE(first, second);
  EXPECT_NE(second, outside);
  EXPECT_EQ(outside, never);  // both read the zero row
}

// A prefill graph without an LM head (only KV and last hidden states out) leaves the same
// hidden states and cache as the model with logits.
TEST(ModelInputs, PrefillGraphWithoutLogits) {
  json model = baseModel();
  model.merge_patch({{"ar", {8}}, {"cl", {64}}, {"last_hidden_states", true}});
  json prefill = model;
  prefill["logits"] = {{"rows", "none"}};
  Backend backend;
  Decoder full(backend, model), head(backend, prefill);
  const auto tokens = prompt(8, 512);
  full.step(tokens, 8, 64);
  EXPECT_TRUE(head.step(tokens, 8, 64).empty());
  Graph& a = *full.variant(8, 64).back();
  Graph& b = *head.variant(8, 64).back();
  EXPECT_FALSE(b.hasOut("logits"));
  const size_t bytes = 8 * 64 * 4;
  EXPECT_EQ(std::memcmp(a.out("last_hidden_states"), b.out("last_hidden_states"), bytes), 0);
  EXPECT_EQ(std::memcmp(a.out("past_key_3_out"), b.out("past_key_3_out"), 2 * 16 * 8 * 2), 0);
}

// A full-context graph (AR = CL, no cache inputs) gives the reference's logits and the KV
// rows a cached variant produces on an empty cache.
TEST(ModelInputs, FullContextGraphWithoutCacheInputs) {
  json model = baseModel();
  model.merge_patch({{"ar", {8}}, {"cl", {8, 64}}, {"splits", 1}});
  Backend backend;
  Decoder full(backend, model), cached(backend, model);
  Graph& g = *full.variant(8, 8).at(0);
  EXPECT_FALSE(g.hasIn("past_key_0_in"));
  const auto tokens = prompt(8, 512);
  const auto logits = full.step(tokens, 8, 8);
  const auto expected = Reference::fromBinary(full.bytes, "llm").decode(tokens);
  for (size_t r = 0; r < 8; ++r)
    for (size_t v = 0; v < 512; ++v) EXPECT_NEAR(logits[r][v], expected[r][v], 0.002f);
  cached.step(tokens, 8, 64);
  Graph& h = *cached.variant(8, 64).at(0);
  for (uint32_t l = 0; l < 4; ++l)
    for (const std::string kind : {"key", "value"}) {
      const std::string name = "past_" + kind + "_" + std::to_string(l) + "_out";
      EXPECT_EQ(std::memcmp(g.out(name), h.out(name), 2 * 16 * 8 * 2), 0) << name;
    }
}

// A batch of two sequences gives each sequence the logits it gets alone.
TEST(ModelInputs, BatchRowsAreIndependentSequences) {
  json single = baseModel();
  single.merge_patch({{"ar", {8}}, {"cl", {64}}, {"splits", 1}});
  json batched = single;
  batched["batch"] = 2;
  const std::vector<std::vector<int32_t>> seqs = {prompt(8, 512), {9, 8, 7, 6, 5}};
  Backend backend;
  // Runs the sequences (one per batch row) as a first step on an empty cache; returns the
  // raw logits bytes of each row.
  auto run = [&](const json& model, const std::vector<std::vector<int32_t>>& rows) {
    const auto bytes = fx::makeContextBinary({{"models", {model}}});
    tevra::sim::ContextBinary bin;
    EXPECT_TRUE(tevra::sim::parseContextBinary(bytes.data(), bytes.size(), bin, nullptr));
    Graph g(backend, backend.context(bytes), bin.graphs.at(0));
    g.bind();
    const size_t B = rows.size();
    for (size_t b = 0; b < B; ++b) {
      const auto& t = rows[b];
      for (size_t r = 0; r < 8; ++r) {
        reinterpret_cast<int32_t*>(g.in("input_ids"))[b * 8 + r] = r < t.size() ? t[r] : 0;
        for (size_t c = 0; c < 64; ++c)
          reinterpret_cast<uint16_t*>(g.in("attention_mask"))[(b * 8 + r) * 64 + c] =
              r < t.size() && c >= 56 && c - 56 <= r ? 0xFFFF : 0;
        for (size_t k = 0; k < 8; ++k) {
          const double a = r / std::pow(10000.0, k / 8.0);
          reinterpret_cast<float*>(g.in("position_ids_sin"))[(b * 8 + r) * 8 + k] = static_cast<float>(std::sin(a));
          reinterpret_cast<float*>(g.in("position_ids_cos"))[(b * 8 + r) * 8 + k] = static_cast<float>(std::cos(a));
        }
      }
    }
    EXPECT_EQ(g.execute(), QNN_SUCCESS);
    std::vector<std::vector<uint8_t>> out;
    const uint8_t* l = g.out("logits");
    for (size_t b = 0; b < B; ++b) out.emplace_back(l + b * 8 * 512 * 2, l + (b + 1) * 8 * 512 * 2);
    return out;
  };
  const auto both = run(batched, seqs);
  EXPECT_EQ(both[0], run(single, {seqs[0]})[0]);
  EXPECT_EQ(both[1], run(single, {seqs[1]})[0]);
  EXPECT_NE(both[0], both[1]);
}

// ---- checks of model graphs -------------------------------------------------------------

// A model graph whose tensors or weights do not fit its configuration is a malformed
// binary: the parser refuses it with a reason.
TEST(ModelGraphs, InconsistentGraphsAreRefused) {
  json model = baseModel();
  model.merge_patch({{"ar", {8}}, {"cl", {64}}, {"splits", 1}});
  struct Case {
    const char* fault;
    std::function<void(tevra::sim::GraphDesc&)> damage;
  };
  const std::vector<Case> cases = {
      {"wrong shape", [](auto& g) { g.inputs[3].dims[3] += 1; }},
      {"missing tensor", [](auto& g) { g.inputs[0].name = "tokens"; }},
      {"count differs", [](auto& g) { g.outputs.pop_back(); }},
      {"missing weight", [](auto& g) { g.weights.erase(g.weights.begin() + 2); }},
      {"unusable data type", [](auto& g) { g.inputs[0].dataType = 0x0232; }},
      {"wrong data format", [](auto& g) { g.inputs[3].dataFormat = 8; }},
      {"stands alone", [](auto& g) { g.program.push_back(g.program[0]); }},
      {"model kind", [](auto& g) { g.program[0].a = 3; }},
      {"forecast ids need a decoder reading input ids", [](auto& g) {
         tevra::sim::model::Config c;
         tevra::sim::model::decodeConfig(g.weights[0].bytes.data(), g.weights[0].bytes.size(), c, nullptr);
         c.forecast = 2;
         c.flags |= tevra::sim::model::kEmbedsInput;
         g.weights[0].bytes = tevra::sim::model::encodeConfig(c);
       }},
      {"heads must be a multiple", [](auto& g) {
         tevra::sim::model::Config c;
         tevra::sim::model::decodeConfig(g.weights[0].bytes.data(), g.weights[0].bytes.size(), c, nullptr);
         c.kvHeads = 3;
         g.weights[0].bytes = tevra::sim::model::encodeConfig(c);
       }},
  };
  for (const auto& c : cases) {
    auto graphs = fx::modelGraphs(model);
    ASSERT_EQ(graphs.size(), 1u);
    c.damage(graphs[0]);
    tevra::sim::ContextBinary b;
    b.graphs = graphs;
    const auto bytes = tevra::sim::writeContextBinary(b);
    tevra::sim::ContextBinary parsed;
    std::string error;
    EXPECT_FALSE(tevra::sim::parseContextBinary(bytes.data(), bytes.size(), parsed, &error)) << c.fault;
    EXPECT_NE(error.find(c.fault), std::string::npos) << c.fault << ": " << error;
  }
}

// The position-keyed decoder: each logits row peaks at the table's token for the row's
// position id, whatever the token; a position outside the context keys nothing; the KV rows
// are zero. Descriptions it cannot be are refused when the fixture is made.
TEST(SimModels, PositionKeyedRowsPeakAtTheTableTokenOfTheirPosition) {
  Backend b;
  const json model = {{"kind", "position_keyed"}, {"prefix", "llm"}, {"heads", 2}, {"kv_heads", 1},
                      {"head_dim", 8}, {"vocab", 64}, {"ar", {4}}, {"cl", {16}},
                      {"kv", {{"layout", "concat"}, {"data_type", "ufixed16"}}},
                      {"logits", {{"data_type", "ufixed16"}, {"range", 16}}},
                      {"table", {5, 6, 7, 8}}, {"table_end", 63}};
  const auto bytes = fx::makeContextBinary(json{{"models", json::array({model})}});
  tevra::sim::ContextBinary layout;
  std::string error;
  ASSERT_TRUE(tevra::sim::parseContextBinary(bytes.data(), bytes.size(), layout, &error)) << error;
  ASSERT_EQ(layout.graphs.size(), 1u);
  Graph g(b, b.context(bytes), layout.graphs[0]);
  g.bind();
  ASSERT_TRUE(g.hasIn("position_ids"));
  const int32_t tokens[4] = {1, 1, 9, 30};
  const int32_t positions[4] = {2, 2, 12, 16};  // a repeated position, past the table, past CL
  std::memcpy(g.in("input_ids"), tokens, sizeof(tokens));
  std::memcpy(g.in("position_ids"), positions, sizeof(positions));
  std::memset(g.out("past_key_0_out"), 0xAB, 16);
  ASSERT_EQ(g.execute(), QNN_SUCCESS);
  const auto& lt = g.outDesc("logits");
  const uint32_t eb = tevra::sim::elementBytes(lt.dataType);
  const int32_t keyed[4] = {7, 7, 63, -1};
  for (uint32_t r = 0; r < 4; ++r) {
    std::vector<float> row(64);
    for (uint32_t v = 0; v < 64; ++v)
      row[v] = tevra::sim::loadElement(g.out("logits") + (uint64_t{r} * 64 + v) * eb, lt.dataType, lt.scale, lt.offset);
    const float top = *std::max_element(row.begin(), row.end());
    if (keyed[r] < 0) {
      EXPECT_NEAR(top, 0.0f, 1e-3f) << "row " << r << " keys nothing";
      continue;
    }
    EXPECT_EQ(argmax(row), keyed[r]) << "row " << r;
    EXPECT_NEAR(top, tevra::sim::model::kPositionPeak, 1e-3f) << "row " << r;
  }
  const auto& kt = g.outDesc("past_key_0_out");
  EXPECT_NEAR(tevra::sim::loadElement(g.out("past_key_0_out"), kt.dataType, kt.scale, kt.offset), 0.0f, 1e-3f);

  const json refused[] = {
      {{"position", "rope"}},  // keyed by position ids only
      {{"input", "embeddings"}},  // token ids in
      {{"table", {5, 64}}},  // a token outside the vocabulary
  };
  for (const json& change : refused) {
    json m = model;
    m.merge_patch(change);
    EXPECT_ANY_THROW(fx::makeContextBinary(json{{"models", json::array({m})}})) << change.dump();
  }
}

}  // namespace models_test
}  // namespace
