// The table of model shapes the end-to-end tests run every engine and dialog kind over: each
// row is a set of changes laid over tevra-run's tiny model (4 heads over 2 KV heads, hidden 64,
// a 16-bit cache, AR 1 and 32, rope base 10,000). Together the rows cover as many KV heads as
// attention heads, three attention heads per KV head, one KV head; 8-bit, 16-bit and float32
// caches; two AR widths; rope bases 10,000 and 500,000; and an odd hidden size. Each row's seed
// gives greedy choices that win clearly on the kinds' prompts, and each row names the kinds and
// engines that refuse it when the dialog is made, with their message.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "SimModelSpec.hpp"
#include "TevraDialog.h"
#include "support/Capture.hpp"
#include "support/DialogApi.hpp"

namespace tevra::test::e2e {

// A kind or engine that refuses a shape when the dialog is made: TevraDialog_create answers
// TEVRA_STATUS_ERROR_GENERAL and the error output holds `message`.
struct ShapeRefusal {
  const char* by;  // a kind of DialogKinds.hpp's table, or "cpu" (the CPU engine)
  std::string message;
};

struct ModelShape {
  const char* name;
  nlohmann::json model;  // laid over tevra-run's model
  std::vector<ShapeRefusal> refusals;
  // The refusal's message when `by` refuses the shape, else null.
  const std::string* refusedBy(const std::string& by) const {
    for (const ShapeRefusal& r : refusals)
      if (by == r.by) return &r.message;
    return nullptr;
  }
};

// lade's window and n-grams of the kinds' fixture take 18 positions a step: a model whose
// widest graph is narrower is refused.
inline constexpr const char* kLadeRefusal = "Lade values exceeds the length of single turn execution.";
// kv-share moves the NPU cache as 8-bit codes; another type is refused, named.
inline const std::string kKvShareRefusal =
    "Dialog create failed. Error: kv-share moves only a QNN_DATATYPE_UFIXED_POINT_8 KV cache; the primary engine's is ";
// The CPU backend rotates pairs of a head: a model file whose head size is odd (an odd hidden
// size over an odd head count) is refused when the graph is composed.
inline constexpr const char* kOddHeadRefusal = "QNN initialization failed!";

inline const std::vector<ModelShape>& modelShapes() {
  using nlohmann::json;
  static const std::vector<ModelShape> shapes = {
      // As many KV heads as heads, an 8-bit cache with kv-share's zero point.
      {"mha_u8", {{"seed", 14}, {"heads", 2}, {"kv_heads", 2}, {"kv", {{"data_type", "ufixed8"}, {"range", 8}}}}, {}},
      // Three heads per KV head, a 16-bit cache, AR 1 and 8, a rope base of 500,000.
      {"gqa_u16_ar8_base500k",
       {{"hidden", 96}, {"heads", 6}, {"kv_heads", 2}, {"ar", {1, 8}}, {"rope_theta", 500000.0},
        {"kv", {{"data_type", "ufixed16"}, {"range", 8}}}},
       {{"lade", kLadeRefusal}, {"kv_share", kKvShareRefusal + "QNN_DATATYPE_UFIXED_POINT_16"}}},
      // Three heads per KV head over two KV heads, an 8-bit cache: the grouped cache kv-share
      // moves.
      {"gqa_u8", {{"seed", 8}, {"hidden", 96}, {"heads", 6}, {"kv_heads", 2}, {"kv", {{"data_type", "ufixed8"}, {"range", 8}}}},
       {}},
      // One KV head under four, a float32 cache, a rope base of 500,000.
      {"one_kv_f32_base500k",
       {{"seed", 49}, {"heads", 4}, {"kv_heads", 1}, {"rope_theta", 500000.0}, {"kv", {{"data_type", "float32"}}}},
       {{"kv_share", kKvShareRefusal + "QNN_DATATYPE_FLOAT_32"}}},
      // An odd hidden size: three heads of 21 over one KV head (10 rotary pairs), an 8-bit
      // cache, AR 1 and 8.
      {"odd_hidden_u8_ar8",
       {{"seed", 79}, {"hidden", 63}, {"heads", 3}, {"kv_heads", 1}, {"ar", {1, 8}},
        {"kv", {{"data_type", "ufixed8"}, {"range", 8}}}},
       {{"lade", kLadeRefusal}, {"cpu", kOddHeadRefusal}, {"kv_share", kOddHeadRefusal}}},
  };
  return shapes;
}

// The generator's configuration of the fixture's first graph.
inline sim::model::Config modelConfig(const Fixture& f) {
  sim::model::Config c;
  std::string error;
  EXPECT_FALSE(f.layout.graphs.empty());
  if (!f.layout.graphs.empty()) {
    EXPECT_TRUE(sim::model::graphConfig(f.layout.graphs.front(), nullptr, 0, c, &error)) << error;
  }
  return c;
}

// The NPU engine's settings that follow the model: the head size ("kv-dim"), the rotary width
// and base, on the dialog configuration's engines of `f`'s model.
inline void fitEngineToModel(const Fixture& f, nlohmann::json& engine) {
  const sim::model::Config c = modelConfig(f);
  engine["backend"]["QnnHtp"]["kv-dim"] = c.headDim;
  nlohmann::json& rope = engine["model"]["positional-encoding"];
  rope["rope-dim"] = c.ropeDim;
  rope["rope-theta"] = c.ropeTheta;
}

// `prepare` with the shape's changes (and `changes` laid over them), the dialog's engine
// fitted to the model.
inline void prepareShaped(Fixture& f, const nlohmann::json& shape, const nlohmann::json& changes = nlohmann::json::object(),
                          std::string tokenizerText = injectiveTokenizer()) {
  // One patch over tevra-run's model: `changes` over `shape`, a null (a key removed) kept.
  std::function<void(nlohmann::json&, const nlohmann::json&)> lay = [&lay](nlohmann::json& to,
                                                                          const nlohmann::json& from) {
    for (const auto& [key, value] : from.items()) {
      if (value.is_object() && to.contains(key) && to[key].is_object()) lay(to[key], value);
      else to[key] = value;
    }
  };
  nlohmann::json model = shape;
  lay(model, changes);
  prepare(f, model, std::move(tokenizerText));
  if (::testing::Test::HasFatalFailure()) return;
  fitEngineToModel(f, f.dialogConfig["dialog"]["engine"]);
}

// The configuration is accepted, and the dialog refused when it is made: status -1, and
// `message` on the error output.
inline void expectRefusedAtCreation(const nlohmann::json& config, const std::string& message) {
  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  {
    FdCapture err(2);
    EXPECT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_ERROR_GENERAL);
    const std::string said = err.take();
    EXPECT_NE(said.find(message), std::string::npos) << said;
  }
  EXPECT_EQ(dialog, nullptr);
  if (dialog != nullptr) {
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  }
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
}

// The dialog of `config` (its answers limited to `tokens`) over two text turns: each answer is
// the reference's greedy continuation of the whole conversation.
inline void expectTwoTurnsOfTheReference(const nlohmann::json& config, const ReferenceSide& side, int tokens) {
  nlohmann::json limited = config;
  limited["dialog"]["max-num-tokens"] = tokens;
  OwnedDialog d(limited);
  ASSERT_NE(d.handle, nullptr);
  const char* prompts[] = {"Once upon a time", " The end came at last"};
  std::vector<int32_t> conversation = firstTurn(*side.text, prompts[0]);
  for (int q = 0; q < 2; ++q) {
    SCOPED_TRACE(prompts[q]);
    if (q > 0) laterTurn(*side.text, conversation, prompts[q]);
    const std::vector<int32_t> expected = referenceAnswer(*side.model, conversation, side.logitsScale, tokens);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), kEos), 0) << "the reference ends early";
    TextStream stream;
    ASSERT_EQ(TevraDialog_query(d.handle, prompts[q], TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(answerPieces(stream), side.text->pieces(expected));
    conversation.insert(conversation.end(), expected.begin(), expected.end());
  }
}

}  // namespace tevra::test::e2e
