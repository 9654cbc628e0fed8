// The NPU language model's QNN bring-up: a generated two-split decoder loads on the simulated
// backend; graph selection, split filling, cache-group completion, native KV detection and the
// context check report in the system's words.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/language/NspLanguageModelFixture.hpp"

namespace {
namespace nsp_model_init_test {

using nlohmann::json;
using tevra::test::decoderGraph;
using tevra::test::LanguageModelTest;
using tevra::test::simGraph;
using tevra::test::simTensor;
using Key = std::pair<int32_t, int32_t>;

using InitTest = LanguageModelTest;

// Two AR sizes, two context lengths and two splits make 2 x 2 x 2 = 8 graphs, the count the load
// test expects. The hidden width 16 over 2 heads gives 8 per head, which is the KV dimension it
// expects. Changing any of these numbers changes those expectations.
json generatedDecoder() {
  return {{"kind", "decoder"},  {"prefix", "llm"},   {"layers", 2},
          {"hidden", 16},       {"heads", 2},        {"vocab", 32},
          {"ar", {1, 4}},       {"cl", {16, 32}},    {"splits", 2},
          {"kv", {{"layout", "concat"}, {"data_type", "ufixed8"}, {"range", 8}}},
          {"position", "rope"}, {"rope_dim", 4},     {"mask", {{"data_type", "float16"}}}};
}

TEST_F(InitTest, GeneratedTwoSplitDecoderLoadsEveryStep) {
  writeGenerated(generatedDecoder());
  // The width is left unset here, so the 8 checked below has to come from the graphs and not from
  // the configuration.
  params.kvDim = -1;
  auto model = make();
  // The bring-up calls run in this order, and ASSERT ends the test at the first one that fails, so
  // no later step runs on a half-initialised model.
  ASSERT_TRUE(model->initializeModel()) << model->m_lastError;
  ASSERT_TRUE(model->validateModel()) << model->m_lastError;
  ASSERT_TRUE(model->initializeIOTensors());
  model->initializeUnconnectedInputs();
  ASSERT_TRUE(model->initializeKVManager());
  ASSERT_TRUE(model->initializeTensorPointers());
  EXPECT_FALSE(model->failed());

  ASSERT_EQ(NspAccess::graphs(*model).size(), 2u);
  // The keys are (AR, CL) pairs in ascending order. The loop collects a split's keys as it
  // iterates and compares whole vectors, so the order of iteration is checked along with the set
  // of sizes.
  const std::vector<Key> sizes = {{1, 16}, {1, 32}, {4, 16}, {4, 32}};
  for (size_t split = 0; split < 2; ++split) {
    std::vector<Key> held;
    for (const auto& entry : NspAccess::graphs(*model)[split].variants) {
      held.push_back(entry.first);
      // Graph names count splits from 1 while the vector counts from 0, so index 0 must hold the
      // graphs named "1_of_2".
      EXPECT_NE(entry.second->graphName.find(std::to_string(split + 1) + "_of_2"), std::string::npos);
    }
    EXPECT_EQ(held, sizes) << split;
  }
  // A size is complete when each of the two splits supplies one graph for it, hence 2 for every
  // key.
  for (const auto& key : sizes) EXPECT_EQ(NspAccess::variantGraphCount(*model).at(key), 2);
  EXPECT_EQ(NspAccess::graphTypes(*model).size(), 8u);
  // The group takes the larger of the two context lengths, 32 and not 16. Its scatter flag is
  // false, in line with the "concat" layout of the generated decoder.
  EXPECT_EQ(NspAccess::groupContextSize(*model), (std::map<std::string, uint64_t>{{"past_", 32}}));
  EXPECT_EQ(NspAccess::groupScatter(*model), (std::map<std::string, bool>{{"past_", false}}));
  EXPECT_EQ(NspAccess::cacheGroups(*model).at("past_").attentionMaskTensorName, "attention_mask");
  EXPECT_EQ(NspAccess::kvDim(*model), 8);  // derived from the key outputs
  EXPECT_EQ(model->modelInputType, 1);
  EXPECT_EQ(NspAccess::vocab(*model), 32u);
  // Of the AR sizes 1 and 4, the larger one sets this limit.
  EXPECT_EQ(model->getMaxSingleTurnInputLength(), 4u);
  EXPECT_EQ(model->getKVUpdateMethod(), dunmar::SMART_MASK);
  EXPECT_TRUE(logged("qnn-api initialized with 8 graph(s)"));
  EXPECT_TRUE(loggedPrefix("qnn-htp: Model Init complete: "));
}

TEST_F(InitTest, SelectionAndStateMessages) {
  // One row of the table: configure changes the parameters before the load, graphs go into one
  // binary, and result is what initializeModel must return. An empty lastError or line means that
  // the text is not checked, not that it must be empty.
  struct Case {
    const char* name;
    std::function<void(LanguageModelTest&)> configure;
    std::vector<json> graphs;
    bool result;
    std::string lastError;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"latency map drops AR-64",
       [](LanguageModelTest& t) { t.params.latencyMap = {{1, 1}, {128, 1}}; },
       {decoderGraph("g1", 1, 32), decoderGraph("g64", 64, 128)},
       true,
       "",
       "qnn-htp: Disabling g64 based on conf file"},
      {"selection naming no graph",
       [](LanguageModelTest& t) {
         // The name matches no graph, so g1 is dropped and the largest context length stays 0. The
         // missing match is only logged; the load fails later, when the context check compares
         // 1024 with 0.
         t.params.executeSelectGraphs = {"nothing"};
         t.params.contextSize = 1024;
       },
       {decoderGraph("g1", 1, 32)},
       false,
       "Config specifies context->size=1024, but loaded max-CL=0",
       "No matching graphs based on conf file"},
      {"two keydiff groups",
       [](LanguageModelTest& t) {
         // Each group alone would be a valid scored-eviction group; it is the second one that
         // makes the load fail. The map key and the prefix field are set to the same string.
         for (const char* p : {"a_", "b_"}) {
           dunmar::CacheGroupConfig g;
           g.prefix = p;
           g.longcontext.type = dunmar::ContextManagementConfig::KEYDIFF;
           t.params.cacheGroups[p] = g;
         }
       },
       {decoderGraph("g1", 1, 32)},
       false,
       "Unsupported configuration: Multiple keydiff objects.",
       ""},
      {"default group without a mask",
       [](LanguageModelTest& t) { t.params.defaultCacheGroup = "past_"; },
       {simGraph("g1", {simTensor("input_ids", "int32", {1, 1})}, {simTensor("logits", "ufixed16", {1, 1, 1, 32})})},
       false,
       "Default Group past_ has no associated attention mask",
       "Could not find attention mask tensor for CacheGroup past_"},
      {"short context",
       [](LanguageModelTest& t) { t.params.contextSize = 4096; },
       {decoderGraph("g_ar1_cl2048", 1, 2048)},
       false,
       "Config specifies context->size=4096, but loaded max-CL=2048",
       ""},
      {"short context with long-context groups",
       [](LanguageModelTest& t) {
         // The sizes are those of the case before, 4096 asked and 2048 loaded, but a group with a
         // long-context type makes the shortfall acceptable and the load succeeds.
         t.params.contextSize = 4096;
         t.params.cacheGroups["past_"].longcontext.type = dunmar::ContextManagementConfig::SLIDING_WINDOW;
       },
       {decoderGraph("g_ar1_cl2048", 1, 2048)},
       true,
       "",
       ""},
  };
  for (const Case& c : cases) {
    // All cases share one fixture object, so the parameters go back to their defaults before SetUp
    // runs again. Without this, a case would inherit settings such as the latency map or the cache
    // groups of the one before it.
    params = dunmar::NspEngineParams{};
    SetUp();
    // Lines logged by an earlier case must not satisfy this case's check.
    capture.clear();
    c.configure(*this);
    writeBinaries({json(c.graphs)});
    auto model = make();
    EXPECT_EQ(model->initializeModel(), c.result) << c.name;
    if (!c.lastError.empty()) {
      EXPECT_EQ(model->m_lastError, c.lastError) << c.name;
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << c.name;
    }
  }
}

// Both graphs have the same AR and CL, so they cannot be variants of one split and become two
// splits. They are written as b, then a, to show that the index follows the name and not the
// position in the binary.
TEST_F(InitTest, SplitsTakeNamesInOrderAndNativeKvIsDetected) {
  json b = decoderGraph("b", 1, 32);
  json a = decoderGraph("a", 1, 32);
  // Only this input of b gets the format; a keeps its own. The index relies on the order in which
  // decoderGraph lists its inputs, so a change there can make it point at another tensor. The
  // format 8 set here is what the model must report below, and it switches the update method to
  // NATIVE_KV.
  b["inputs"][4]["data_format"] = 8;
  writeBinaries({json::array({b, a})});
  auto model = make();
  ASSERT_TRUE(model->initializeModel()) << model->m_lastError;
  ASSERT_EQ(NspAccess::graphs(*model).size(), 2u);
  EXPECT_EQ(NspAccess::graphs(*model)[0].variants.at({1, 32})->graphName, "a");
  EXPECT_EQ(NspAccess::graphs(*model)[1].variants.at({1, 32})->graphName, "b");
  EXPECT_TRUE(logged("Inserting graph a as idx 0 for AR-1 CL-32"));
  EXPECT_EQ(NspAccess::kvDataFormat(*model), 8);
  EXPECT_EQ(model->getKVUpdateMethod(), dunmar::NATIVE_KV);
}

// A first split of undetermined context length (a token lookup) serves both context lengths:
// it lands at index 0 for each and is registered there once.
TEST_F(InitTest, ContextAgnosticFirstSplitServesEveryContextLength) {
  const json lut = simGraph("a", {simTensor("input_ids", "int32", {1, 1})},
                            {simTensor("embeds", "float32", {1, 1, 1, 16}, 1.0, 0, "APP_READ")});
  json b = decoderGraph("b", 1, 16);
  json c = decoderGraph("c", 1, 32);
  // The first input of b and c becomes the tensor that the lookup graph puts out, so both follow
  // it as a second split.
  for (json* g : {&b, &c}) (*g)["inputs"][0] = simTensor("embeds", "float32", {1, 1, 1, 16});
  writeBinaries({json::array({lut, b, c})});
  auto model = make();
  ASSERT_TRUE(model->initializeModel()) << model->m_lastError;
  ASSERT_EQ(NspAccess::graphs(*model).size(), 2u);
  // The lookup counts once for each context length, so (1, 16) has a and b, and (1, 32) has a and
  // c, although only three graphs were loaded.
  EXPECT_EQ(NspAccess::variantGraphCount(*model), (std::map<Key, int32_t>{{{1, 16}, 2}, {{1, 32}, 2}}));
  EXPECT_EQ(NspAccess::graphs(*model)[0].variants.size(), 1u);
  // The single stored entry must answer for both lengths, so the test asks findVariant and does
  // not look up an exact key.
  EXPECT_EQ(NspAccess::graphs(*model)[0].findVariant(1, 16)->graphName, "a");
  EXPECT_EQ(NspAccess::graphs(*model)[0].findVariant(1, 32)->graphName, "a");
  EXPECT_EQ(NspAccess::graphs(*model)[1].findVariant(1, 16)->graphName, "b");
  EXPECT_EQ(NspAccess::graphs(*model)[1].findVariant(1, 32)->graphName, "c");
}

// Two different graphs meeting under one key of a split are still refused: with a, p and x
// of undetermined length, p and x both land in split 2 under (1, -1).
TEST_F(InitTest, TwoGraphsUnderOneKeyOfASplitStillThrow) {
  std::vector<json> graphs;
  for (const char* name : {"a", "p", "x"})
    graphs.push_back(simGraph(name, {simTensor("input_ids", "int32", {1, 1})},
                              {simTensor(std::string("e_") + name, "float32", {1, 1, 1, 16}, 1.0, 0, "APP_READ")}));
  // The graph b exists only for CL 16 and y only for CL 32, which shifts the indexes. In name
  // order CL 16 gives a, b, p, x and CL 32 gives a, p, x, y, so index 2 is p for one and x for the
  // other.
  graphs.push_back(decoderGraph("b", 1, 16));
  graphs.push_back(decoderGraph("y", 1, 32));
  writeBinaries({json(graphs)});
  auto model = make();
  // The exception is caught by hand so that its text can be compared. If nothing is thrown, FAIL
  // ends the test.
  try {
    model->initializeModel();
    FAIL() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "qnn-htp: duplicate graph found, likely overflow occured");
  }
}

TEST_F(InitTest, CrossAttentionNamesAndGroupTensorNames) {
  json g = decoderGraph("g", 1, 32);
  g["inputs"].push_back(simTensor("cross_attention_states", "float32", {1, 1, 4, 16}));
  g["inputs"].push_back(simTensor("cross_attention_mask", "float16", {1, 1, 1, 4}));
  g["inputs"].push_back(simTensor("swa_attention_mask", "float16", {1, 1, 1, 16}));
  g["inputs"].push_back(simTensor("swa_cache_index", "int32", {1, 1, 1, 1}));
  // The group gets only its prefix; the mask and cache index names checked below are found among
  // the graph's inputs during the load.
  dunmar::CacheGroupConfig swa;
  swa.prefix = "swa_";
  params.cacheGroups["swa_"] = swa;
  params.crossAttention = true;
  writeBinaries({json::array({g})});
  auto model = make();
  ASSERT_TRUE(model->initializeModel()) << model->m_lastError;
  EXPECT_EQ(model->getLayerNames().at(static_cast<dunmar::LayerType>(16)), "cross_attention_states");
  EXPECT_EQ(model->getLayerNames().at(static_cast<dunmar::LayerType>(17)), "cross_attention_mask");
  EXPECT_EQ(NspAccess::cacheGroups(*model).at("swa_").attentionMaskTensorName, "swa_attention_mask");
  EXPECT_EQ(NspAccess::cacheGroups(*model).at("swa_").cacheIndexTensorName, "swa_cache_index");
  // A group without a cache index still loads: the name stays empty and a line is logged. A
  // missing mask of the default group, by contrast, fails the load in the table above.
  EXPECT_TRUE(NspAccess::cacheGroups(*model).at("past_").cacheIndexTensorName.empty());
  EXPECT_TRUE(logged("Could not find cache index tensor for CacheGroup past_"));
}

}  // namespace nsp_model_init_test
}  // namespace
