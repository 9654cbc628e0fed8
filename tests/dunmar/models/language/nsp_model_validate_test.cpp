// Validation over mini-models, each changing one field of a valid two-variant decoder: the
// findings printed on standard error, the structural refusals, and the values it settles.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/language/NspLanguageModelFixture.hpp"

namespace {
namespace nsp_model_validate_test {

using nlohmann::json;
using tevra::test::decoderGraph;
using tevra::test::FdCapture;
using tevra::test::LanguageModelTest;
using tevra::test::simTensor;

// Builds descriptions of a valid decoder with an AR-1 and an AR-4 variant, lets a test alter them
// through a callback, and checks what validation returns, prints and leaves in the model. In the
// common path, validate() writes the edited graphs as one binary, initializes a model on it and
// captures descriptor 2 around validateModel() alone. The model stays in the fixture, so tests
// read its settled values after that call. The constant holds the two lines that close a printed
// list of findings.
const std::string kTail =
    "[ERROR] \"Note: Dimensions denoted by '*' are ignored (i.e. no comparison)\"\n"
    "[ERROR] \"Check model i/o specs (set dump-specs=true in config) for debugging\"\n";

// The index of a named tensor in a graph description's list.
json& tensorIn(json& graph, const char* list, const std::string& name) {
  // Iterates by reference because callers assign through the result; a copy would leave the graph
  // unedited.
  for (json& t : graph[list])
    if (t["name"] == name) return t;
  // A mistyped name stops the test here instead of letting it validate an unedited graph.
  throw std::out_of_range(name);
}

class ValidateTest : public LanguageModelTest {
 public:
  // Validation's standard-error output and result for the two graphs after `edit`.
  std::pair<bool, std::string> validate(const std::function<void(json& ar1, json& ar4)>& edit) {
    json ar1 = decoderGraph("g_ar1_cl32", 1, 32);
    json ar4 = decoderGraph("g_ar4_cl32", 4, 32);
    edit(ar1, ar4);
    // Both graphs share one inner array, hence one binary, so they are validated as variants of
    // the same split.
    writeBinaries({json::array({ar1, ar4})});
    model = make();
    // EXPECT is used because ASSERT macros cannot return from a function that has a result.
    EXPECT_TRUE(model->initializeModel()) << model->m_lastError;
    // Opened after initialization, so that anything printed earlier stays out of the compared
    // text.
    FdCapture err(2);
    const bool ok = model->validateModel();
    return {ok, err.take()};
  }
  // Replaced on each validate() call, so a test must inspect it before validating again.
  std::unique_ptr<tevra::test::TestLanguageModel> model;
};

TEST_F(ValidateTest, ValidModelPrintsNothing) {
  const auto [ok, text] = validate([](json&, json&) {});
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "");
  EXPECT_FALSE(model->failed());
  EXPECT_EQ(NspAccess::vocab(*model), 32u);
}

TEST_F(ValidateTest, FindingsAreListedInTheSystemsWords) {
  struct Case {
    const char* name;
    std::function<void(json&, json&)> edit;
    std::vector<std::string> findings;
  };
  // Findings print the dimensions without the leading one: a mask of {1, 2, 1, 32} appears as [ 2,
  // 1, 32]. The logits case uses 2 rows in the AR-4 variant, which is neither 1 nor 4.
  const std::vector<Case> cases = {
      {"mask with two rows",
       [](json& a, json&) { tensorIn(a, "inputs", "attention_mask")["dims"] = {1, 2, 1, 32}; },
       {"ShapeError : attention_mask - Expected [ 1, 1, 32] bitwidth=*. Found [ 2, 1, 32] bitwidth=2"}},
      {"logits of neither one nor every row",
       [](json&, json& b) { tensorIn(b, "outputs", "logits")["dims"] = {1, 1, 2, 32}; },
       {"g_ar4_cl32 : logits - Wrong logits shape"}},
      {"value cache transposed",
       [](json& a, json&) { tensorIn(a, "inputs", "past_value_0_in")["dims"] = {1, 2, 8, 31}; },
       {"ShapeError : past_value_0_in - Expected [ *, 31, 8] bitwidth=*. Found [ 2, 8, 31] bitwidth=1"}},
      {"one variant's cache quantised differently",
       [](json&, json& b) { tensorIn(b, "inputs", "past_value_0_in")["quant"]["offset"] = -100; },
       {"g_ar4_cl32 : past_value_0_in - Non-identical quantization parameters found for the same tensor"}},
      {"rope rows of the wrong width",
       [](json& a, json&) { tensorIn(a, "inputs", "position_ids_cos")["dims"] = {1, 1, 1, 6}; },
       {"ShapeError : position_ids_cos - Expected [ 1, 1, 4] bitwidth=*. Found [ 1, 1, 6] bitwidth=2"}},
  };
  for (const Case& c : cases) {
    const auto [ok, text] = validate(c.edit);
    EXPECT_FALSE(ok) << c.name;
    std::string expected = "[ERROR] \"Model Validation Errors found\"\n";
    for (const std::string& f : c.findings) expected += "[ERROR] \"" + f + "\"\n";
    // Compares the whole text, so an additional finding fails the case as surely as a missing one.
    EXPECT_EQ(text, expected + kTail) << c.name;
    EXPECT_EQ(model->m_lastError, "Error validating HTP models") << c.name;
  }
}

TEST_F(ValidateTest, MissingInputAndWrongEmbeddingShape) {
  // The first split's variants have no "input_ids" but an embedding input of 8 values while
  // n-embd is 16.
  const auto [ok, text] = validate([](json& a, json& b) {
    for (json* g : {&a, &b}) {
      json& t = tensorIn(*g, "inputs", "input_ids");
      // Read before the assignment below, which replaces the very element that t refers to.
      const uint32_t ar = t["dims"][1];
      t = simTensor("inputs_embeds", "float32", {1, 1, ar, 8});
    }
  });
  EXPECT_FALSE(ok);
  EXPECT_NE(text.find("g_ar1_cl32 : inputs_embeds - Wrong input shape"), std::string::npos) << text;
  // The input type is settled even though validation failed on the embedding width.
  EXPECT_EQ(model->modelInputType, 2);

  const auto missing = validate([](json& a, json&) { tensorIn(a, "inputs", "input_ids")["name"] = "ids"; });
  EXPECT_NE(missing.second.find("g_ar1_cl32 : input_ids - Tensor not found"), std::string::npos) << missing.second;
}

TEST_F(ValidateTest, EmbeddingInputsSetTypeAndRowSize) {
  struct Case {
    const char* input;
    uint32_t factor;
  } cases[] = {{"inputs_embeds", 1}, {"_model_embedding_concat_Concat_Concat_output_0", 2}};
  for (const Case& c : cases) {
    const auto [ok, text] = validate([&](json& a, json& b) {
      for (json* g : {&a, &b}) {
        json& t = tensorIn(*g, "inputs", "input_ids");
        const uint32_t ar = t["dims"][1];
        // The width is 16 for the plain embedding and 32 for the concatenated one.
        t = simTensor(c.input, "float32", {1, 1, ar, 16 * c.factor});
      }
    });
    EXPECT_TRUE(ok) << c.input << text;
    EXPECT_EQ(model->modelInputType, 2) << c.input;
    EXPECT_EQ(model->getLayerNames().at(static_cast<dunmar::LayerType>(0)), c.input);
    // Both inputs give 64, although rows of the second tensor are twice as wide.
    EXPECT_EQ(model->getEmbeddingVectors(), 16u * 4u) << c.input;
  }
}

TEST_F(ValidateTest, KvDimensionDerivedAndBatchChecked) {
  // With -1 the dimension comes from the graphs, whose caches are 8 wide.
  params.kvDim = -1;
  auto derived = validate([](json&, json&) {});
  EXPECT_TRUE(derived.first) << derived.second;
  EXPECT_EQ(NspAccess::kvDim(*model), 8);
  EXPECT_EQ(NspAccess::groupKvDim(*model).at("past_"), 8);

  params.kvDim = -1;
  // The leading 2 is the batch size; the other dimensions stay as they were.
  auto batch = validate([](json& a, json&) { tensorIn(a, "outputs", "past_key_0_out")["dims"] = {2, 2, 8, 1}; });
  EXPECT_FALSE(batch.first);
  EXPECT_NE(batch.second.find("g_ar1_cl32 : past_key_0_out - Input tensor batch size does not match configuration!"),
            std::string::npos)
      << batch.second;
}

TEST_F(ValidateTest, CrossAttentionTensorsMustFitTheArchitecture) {
  json g = decoderGraph("g_ar1_cl32", 1, 32);
  g["inputs"].push_back(simTensor("encoder_hidden_states", "float32", {1, 1, 4, 16}));
  writeBinaries({json::array({g})});
  auto m = make();
  ASSERT_TRUE(m->initializeModel());
  // This mismatch is thrown as an exception, unlike the findings above, which are printed and make
  // validateModel() return false.
  try {
    m->validateModel();
    FAIL() << "validated";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected input: encoder_hidden_states");
  }
  // Only the parameter changes; the second model loads the binaries already written.
  params.crossAttention = true;
  auto allowed = make();
  ASSERT_TRUE(allowed->initializeModel());
  FdCapture err(2);
  EXPECT_TRUE(allowed->validateModel());
  EXPECT_EQ(err.take(), "");
}

}  // namespace nsp_model_validate_test
}  // namespace
