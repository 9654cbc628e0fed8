// Graph variants over in-memory graph records: sizes from tensors and names, the kind of a
// graph, and the split registry with its fallback to a variant without context length.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QnnBuilders.hpp"
#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/models/GraphVariant.hpp"
#include "dunmar/models/QnnNspGraph.hpp"

namespace {
namespace nsp_graph_test {

using dunmar::GraphVariant;
using dunmar::QnnNspGraph;
using tevra::test::CapturingLogger;
using tevra::test::GraphSpec;
using tevra::test::TensorSpec;

// The default dims end in 4, and that last number is what an input_ids tensor is sized by. A size
// case that leaves the dims out therefore expects an input size of 4.
TensorSpec t(const std::string& name, std::vector<uint32_t> dims = {1, 1, 1, 4}) {
  TensorSpec s;
  s.name = name;
  s.dims = std::move(dims);
  return s;
}

// Graph records that stay valid while the fixture lives.
class Graphs {
 public:
  // The returned record stays owned by this object, so a caller keeps the pointer only as long as
  // the fixture. Its graphName points into names, a deque because push_back there leaves earlier
  // strings in place; a vector would move them as it grows and leave the older records with
  // dangling names.
  GraphInfo_t* make(const GraphSpec& spec) {
    names.push_back(spec.name);
    auto g = std::make_unique<GraphInfo_t>();
    // A made-up handle: 1 for the first record, 2 for the second, so it is non-null and differs
    // between records.
    g->graph = reinterpret_cast<Qnn_GraphHandle_t>(records.size() + 1);
    g->graphName = names.back().data();
    g->inputTensors = builder.tensors(spec.inputs);
    g->numInputTensors = static_cast<uint32_t>(spec.inputs.size());
    g->outputTensors = builder.tensors(spec.outputs);
    g->numOutputTensors = static_cast<uint32_t>(spec.outputs.size());
    records.push_back(std::move(g));
    // The record is reached through records because g was emptied by the move. Its address
    // survives later growth of the vector, which moves only the owning pointers.
    return records.back().get();
  }

 private:
  tevra::test::QnnBuilder builder;
  std::deque<std::string> names;
  std::vector<std::unique_ptr<GraphInfo_t>> records;
};

// Variants receive a pointer to this map, so it lives at namespace scope and outlasts them all.
const dunmar::LayerNameMap kLayers = {
    {dunmar::LAYER_INPUT, "input_ids"}, {dunmar::LAYER_OUTPUT, "logits"}, {dunmar::LAYER_ATTENTION_MASK, "attention_mask"}};

class GraphVariantTest : public ::testing::Test {
 protected:
  // The logger is attached before a test builds its first variant, since the line with the variant
  // type is logged during construction.
  void SetUp() override { env->addLogger(capture.logger()); }
  // Each call makes a fresh graph record, so two variants from equal specs still have separate
  // records. Tensors whose names start with past_ count as KV tensors.
  GraphVariant variant(const GraphSpec& spec, uint32_t batch = 1) {
    return GraphVariant(graphs.make(spec), &kLayers, env, {"past_"}, "past_", batch);
  }

  std::shared_ptr<dunmar::Env> env = tevra::test::makeTestEnv();
  CapturingLogger capture{4};
  Graphs graphs;
};

TEST_F(GraphVariantTest, SizesFromTensorsAndNames) {
  struct Case {
    const char* what;
    GraphSpec spec;
    uint32_t batch;
    // A value of -1 means that no rule found the size. It differs from 0, which batch 0 produces.
    int32_t ar, cl;
  };
  // Each row isolates one source of a size. A number in the name counts as context length from 502
  // up, so x_501 gives -1 and x_502 gives 502. Input ids of 64 with batch 4 give 16. A KV input of
  // 992 and its output partner of 32 add up to 1024. For inputs_embeds the size is the third dim,
  // 16, not the last one, 64. A score output of 300 beats a mask of 77.
  const std::vector<Case> cases = {
      {"both from the name", {"model_ar32_cl1024", 1, {}, {t("x")}}, 1, 32, 1024},
      {"AR with underscore", {"m_AR_128", 1, {}, {t("x")}}, 1, 128, -1},
      {"largest number as CL", {"decoder_4096_x", 1, {t("input_ids", {1, 1, 1, 8})}, {t("x")}}, 1, 8, 4096},
      {"small numbers give no CL", {"part_1_of_3", 1, {t("input_ids")}, {t("x")}}, 1, 4, -1},
      {"501 is below the bound", {"x_501", 1, {t("input_ids")}, {t("x")}}, 1, 4, -1},
      {"502 is the bound", {"x_502", 1, {t("input_ids")}, {t("x")}}, 1, 4, 502},
      {"ids divided by batch", {"g", 1, {t("input_ids", {1, 1, 1, 64})}, {t("x")}}, 4, 16, -1},
      {"batch 0 gives 0", {"g", 1, {t("input_ids", {1, 1, 1, 64})}, {t("x")}}, 0, 0, -1},
      {"KV partners give CL",
       {"g", 1, {t("input_ids"), t("past_key_0_in", {1, 1, 8, 992})}, {t("past_key_0_out", {1, 1, 8, 32}), t("logits")}},
       1, 4, 1024},
      {"attention mask channel and embeddings",
       {"g", 1, {t("inputs_embeds", {1, 1, 16, 64}), t("attention_mask", {1, 1, 16, 2048})}, {t("x")}}, 1, 16, 2048},
      {"score output wins", {"g", 1, {t("input_ids"), t("attention_mask", {1, 1, 1, 77})}, {t("score", {1, 1, 1, 300})}},
       1, 4, 300},
      {"anchor takes new_keys", {"g", 1, {t("anchor"), t("new_keys", {1, 1, 1, 12})}, {t("x")}}, 1, 12, -1},
      {"anchor without new_keys", {"g", 1, {t("anchor")}, {t("x")}}, 1, -1, -1},
      {"KV output channel as AR", {"g", 1, {}, {t("past_key_3_out", {1, 1, 8, 5})}}, 1, 5, -1},
      {"logits rows as AR", {"g", 1, {}, {t("logits", {1, 1, 7, 100})}}, 1, 7, -1},
  };
  for (const auto& c : cases) {
    const GraphVariant v = variant(c.spec, c.batch);
    EXPECT_EQ(v.inputSize, c.ar) << c.what;
    EXPECT_EQ(v.contextSize, c.cl) << c.what;
    EXPECT_EQ(v.graphName, c.spec.name) << c.what;
  }
}

// When neither the name nor a tensor yields an input size, construction throws, and the message
// ends with the graph name. An anchor input without new_keys is different: it gives -1 and no
// exception.
TEST_F(GraphVariantTest, NoSizeRuleThrows) {
  try {
    variant({"g", 1, {t("x")}, {t("y")}});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected model. Couldn't determine required input tokens g");
  }
  // The number is too large for a 32-bit integer. The conversion error reaches the caller as
  // std::out_of_range, which is not a runtime_error, so the exception tested above could not
  // satisfy this check.
  EXPECT_THROW(variant({"ar_99999999999", 1, {t("x")}, {t("y")}}), std::out_of_range);
}

TEST_F(GraphVariantTest, KindOfEachGraph) {
  const TensorSpec kvIn = t("past_key_0_in", {1, 1, 8, 60});
  const TensorSpec kvOut = t("past_value_0_out", {1, 1, 8, 4});
  struct Case {
    const char* what;
    std::vector<TensorSpec> inputs, outputs;
    dunmar::GraphType type;
  };
  // The kind follows from which tensors occur together, so many rows differ by a single tensor.
  // Ids without logits make a LUT, but adding a KV output makes it DEFAULT. Last hidden states
  // with KV outputs are DECODER_PREFILL, and one further output turns that into DECODER.
  const std::vector<Case> cases = {
      {"ids, logits, KV in, no KV out", {t("input_ids"), kvIn}, {t("logits")}, dunmar::KV_SHARE_NO_KV_OUTPUT},
      {"ids, logits, image", {t("input_ids")}, {t("image_features"), t("logits")}, dunmar::IMAGE_ENCODER},
      {"ids and logits", {t("input_ids")}, {t("logits")}, dunmar::DEFAULT},
      {"ids without logits", {t("input_ids")}, {t("embeds")}, dunmar::LUT},
      {"KV out with logits", {kvIn}, {t("logits"), kvOut}, dunmar::DEFAULT},
      {"KV out, logits, image", {kvIn}, {t("logits"), kvOut, t("vision_embedding")}, dunmar::IMAGE_ENCODER},
      {"KV out and last hidden states only", {kvIn}, {t("last_hidden_states"), kvOut}, dunmar::DECODER_PREFILL},
      {"KV out and one more", {kvIn}, {t("last_hidden_states"), t("other"), kvOut}, dunmar::DECODER},
      {"KV in alone", {kvIn}, {t("x")}, dunmar::KV_SHARE_NO_KV_OUTPUT},
      {"logits alone", {t("hidden")}, {t("logits")}, dunmar::LMHEAD},
      {"ids with KV out", {t("input_ids")}, {kvOut}, dunmar::DEFAULT},
      {"image output ends the scan before KV outputs", {t("input_ids")}, {t("image_features"), kvOut},
       dunmar::LUT},
      {"vision output, nothing else", {t("pixels", {1, 1, 1, 4})}, {t("vision_embedding")}, dunmar::IMAGE_ENCODER},
  };
  for (const auto& c : cases) {
    // The ar4 in the name supplies the input size, so a row whose tensors offer none does not fail
    // with the sizing exception before its type can be checked.
    const std::string name = "g_ar4";
    const GraphVariant v = variant({name, 1, c.inputs, c.outputs});
    EXPECT_EQ(v.type, c.type) << c.what;
  }
}

// Neither the name nor the tensors of this graph give a size, yet nothing is thrown: an image
// encoder skips the sizing and keeps input size 0 and context size -1.
TEST_F(GraphVariantTest, ImageEncoderIsNotSized) {
  const GraphVariant v = variant({"enc", 1, {t("pixel_values")}, {t("image_features")}});
  EXPECT_EQ(v.type, dunmar::IMAGE_ENCODER);
  EXPECT_EQ(v.inputSize, 0);
  EXPECT_EQ(v.contextSize, -1);
  EXPECT_TRUE(capture.logged("graphName enc and its variant Type IMAGE_ENCODER"));
  EXPECT_STREQ(dunmar::graphTypeName(static_cast<dunmar::GraphType>(8)), "ERROR: GraphType not found");
}

TEST_F(GraphVariantTest, RefreshTakesNewQuantisation) {
  GraphInfo_t* g = graphs.make({"g", 1, {t("input_ids"), t("lora_a")}, {t("logits")}});
  GraphVariant v(g, &kLayers, env, {"past_"}, "past_", 1);
  // Pins the starting scale, so that the 0.25 read later can only come from the refresh.
  ASSERT_EQ(v.getInput("lora_a")->quantParams.at(0).scale, 0.5);
  // The raw record is changed after the variant was built. The variant holds the quantisation in
  // its own form, so it has to be refreshed to follow. The scales are powers of two, which lets
  // float and double compare exactly.
  g->inputTensors[1].v1.quantizeParams.scaleOffsetEncoding = {0.25f, -7};
  g->outputTensors[0].v1.quantizeParams.scaleOffsetEncoding = {2.0f, 1};
  EXPECT_TRUE(v.refreshQuantParams());
  EXPECT_EQ(v.getInput("lora_a")->quantParams.at(0).scale, 0.25);
  EXPECT_EQ(v.getInput("lora_a")->quantParams.at(0).offset, -7);
  EXPECT_EQ(v.getOutput("logits")->quantParams.at(0).scale, 2.0);
  EXPECT_EQ(v.getInput("lora_a")->dims.channel, 4u);
  // The find methods answer an unknown name with null, so a caller can probe for an optional
  // tensor.
  EXPECT_EQ(v.findInput("missing"), nullptr);
  EXPECT_EQ(v.findOutput("logits"), v.getOutput("logits"));
}

// Variants are registered under the pair of input size and context size. Here a and b share 32 and
// 1024, while open has 64 and no context length.
TEST_F(GraphVariantTest, RegistryRefusesDuplicatesAndFallsBack) {
  GraphVariant a = variant({"a", 1, {t("input_ids", {1, 1, 1, 32}), t("attention_mask", {1, 1, 32, 1024})}, {t("logits")}});
  GraphVariant b = variant({"b", 1, {t("input_ids", {1, 1, 1, 32}), t("attention_mask", {1, 1, 32, 1024})}, {t("logits")}});
  GraphVariant open = variant({"open", 1, {t("input_ids", {1, 1, 1, 64})}, {t("logits")}});
  // The registry stores the addresses of the variants, so they are declared first and destroyed
  // after it.
  QnnNspGraph graph(0, env, nullptr, nullptr);
  EXPECT_EQ(graph.type, dunmar::NONE);
  EXPECT_TRUE(graph.addVariant(&a));
  EXPECT_EQ(graph.type, dunmar::DEFAULT);
  capture.clear();
  try {
    graph.addVariant(&b);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "qnn-htp: duplicate graph found, likely overflow occured");
  }
  // The line names the refused newcomer first and the holder of the slot second.
  EXPECT_EQ(capture.lines(), (std::vector<CapturingLogger::Line>{
                                 {1, "qnn-htp: Detected duplicate AR-32 CL-1024 graphs: b and a"}}));
  ASSERT_EQ(graph.variants.size(), 1u);
  EXPECT_EQ(graph.findVariant(32, 1024), &a);

  EXPECT_TRUE(graph.addVariant(&open));
  // No variant has 64 with 4096, so the lookup falls back to the one registered for 64 without a
  // context length.
  EXPECT_EQ(graph.findVariant(64, 4096), &open);
  try {
    // Input size 16 has neither an exact entry nor an open one, so the fallback lookup itself
    // throws.
    graph.findVariant(16, 4096);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
  capture.clear();
  // Size 32 exists only with context 1024 and has no open variant. Unlike findVariant, execute
  // reports the miss by logging and returning false.
  EXPECT_FALSE(graph.execute(32, 4096, 0, false, "", false));
  EXPECT_EQ(capture.lines(), (std::vector<CapturingLogger::Line>{{1, "Could not find AR-32 CL-4096 for execution"}}));
}

TEST(DebugPathComponent, NamesBecomeOneComponent) {
  // Separators and the null byte become underscores, as does a leading dot, while later dots stay:
  // ../../etc turns into _._.._etc. An empty name becomes one underscore, so the component is
  // never empty. The explicit length 3 keeps the text after the null byte.
  const std::pair<std::string, std::string> cases[] = {
      {"graph_a", "graph_a"}, {"../../etc", "_._.._etc"}, {"a/b\\c", "a_b_c"},
      {".hidden", "_hidden"}, {"", "_"}, {std::string("a\0b", 3), "a_b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dunmar::debugPathComponent(in), out) << in;
}

}  // namespace nsp_graph_test
}  // namespace
