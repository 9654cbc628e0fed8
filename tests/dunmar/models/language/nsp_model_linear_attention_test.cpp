// Registration of the hybrid decoder's linear-attention state with the default cache group:
// layers by number, the inputs of the first variant, each AR-n's convolution output; and a
// model with "linear-attention" but no state tensors, which loads with one warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "models/language/NspRunFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_model_linear_attention_test {

json hybridDecoder() {
  json m = tinyDecoder();
  m["linear_every"] = 2;  // layers 1 and 3 of 4
  return m;
}

class LinearAttentionModelTest : public NspRunTest {
 protected:
  void SetUp() override {
    NspRunTest::SetUp();
    params.linearAttention = true;
  }

  const dunmar::QnnUtils::Tensor* output(SimLanguageModel& m, const std::string& graph, const std::string& name) {
    for (auto& v : NspAccess::variants(m))
      if (v.graphName == graph) return v.getOutput(name);
    return nullptr;
  }
  const dunmar::QnnUtils::Tensor* input(SimLanguageModel& m, const std::string& graph, const std::string& name) {
    for (auto& v : NspAccess::variants(m))
      if (v.graphName == graph) return v.getInput(name);
    return nullptr;
  }
};

TEST_F(LinearAttentionModelTest, RegistersEveryLayerWithEachVariantsConvolutionOutput) {
  addModel(hybridDecoder());
  auto m = make();
  ASSERT_TRUE(load(*m)) << failedStep << ": " << m->m_lastError;
  dunmar::CacheGroup& group = m->getKVManager()->getCacheGroups().at("past_");
  std::vector<int32_t> layers;
  for (const auto& [layer, state] : group.linearAttention) layers.push_back(layer);
  EXPECT_EQ(layers, (std::vector<int32_t>{1, 3}));

  const dunmar::LinearAttentionTensor& l3 = group.linearAttention.at(3);
  EXPECT_EQ(l3.layer, 3u);
  // Sizes in ascending order: the inputs come from AR-1 CL-64; of two variants with one
  // AR-n, the later (CL-128) gives the convolution output.
  EXPECT_EQ(l3.convIn, input(*m, "llm_ar1_cl64_2_of_2", "conv_state_3_in"));
  EXPECT_EQ(l3.recurrentIn, input(*m, "llm_ar1_cl64_2_of_2", "recurrent_state_3_in"));
  EXPECT_EQ(l3.recurrentOut, output(*m, "llm_ar1_cl64_2_of_2", "recurrent_state_3_out"));
  ASSERT_EQ(l3.convOut.size(), 2u);
  EXPECT_EQ(l3.convOut.at(1), output(*m, "llm_ar1_cl128_2_of_2", "conv_state_3_out"));
  EXPECT_EQ(l3.convOut.at(32), output(*m, "llm_ar32_cl128_2_of_2", "conv_state_3_out"));
  EXPECT_EQ(group.linearAttention.at(1).convIn, input(*m, "llm_ar1_cl64_1_of_2", "conv_state_1_in"));
  EXPECT_TRUE(logged("Registered linear attention tensors for layer 3 variant 32"));
  EXPECT_TRUE(logged("Registered linear attention tensors for layer 1 variant 1"));

  // A further variant adds only its convolution output; an entry with a null tensor is skipped.
  capture.clear();
  const auto* other = output(*m, "llm_ar32_cl64_2_of_2", "conv_state_3_out");
  const auto* recurrent = output(*m, "llm_ar32_cl64_2_of_2", "recurrent_state_3_out");
  dunmar::LinearAttentionFound found;
  found[3] = {other, other, other, recurrent};
  found[9] = {other, nullptr, other, other};
  m->getKVManager()->registerLinearAttentionTensor(group, 128, found);
  EXPECT_EQ(l3.convOut.at(128), other);
  EXPECT_EQ(l3.convIn, input(*m, "llm_ar1_cl64_2_of_2", "conv_state_3_in"));
  EXPECT_EQ(l3.recurrentOut, output(*m, "llm_ar1_cl64_2_of_2", "recurrent_state_3_out"));
  EXPECT_FALSE(group.linearAttention.count(9));
  EXPECT_TRUE(capture.loggedPrefix("Skipping linear attention layer 9 variant 128: null tensor in array (conv_in=0x"));
  for (const auto& text : capture.texts()) {
    if (text.rfind("Skipping", 0) == 0) {
      EXPECT_NE(text.find(", conv_out=0x0, "), std::string::npos) << text;
    }
  }
}

// The model's reset zeroes every state tensor of every variant, whatever a run left there.
TEST_F(LinearAttentionModelTest, ResetZeroesTheState) {
  addModel(hybridDecoder());
  auto m = make();
  ASSERT_TRUE(load(*m)) << failedStep << ": " << m->m_lastError;
  std::vector<std::pair<float*, size_t>> states;
  for (auto& v : NspAccess::variants(*m))
    for (auto* map : {&v.inputs, &v.outputs})
      for (auto& [name, t] : *map)
        if (name.rfind("conv_state_", 0) == 0 || name.rfind("recurrent_state_", 0) == 0)
          states.emplace_back(m->buffer<float>(v.graphName, name), t.dims.getNumElements());
  ASSERT_EQ(states.size(), 2u * 4u * 4u);  // two layers' four tensors in four variants
  for (auto& [data, n] : states) {
    ASSERT_NE(data, nullptr);
    std::fill(data, data + n, 0.5f);
  }
  m->reset();
  for (auto& [data, n] : states)
    EXPECT_EQ(std::count(data, data + n, 0.0f), static_cast<long>(n));
}

TEST_F(LinearAttentionModelTest, ModelWithoutStateTensorsLoadsWithOneWarning) {
  addModel(tinyDecoder());
  auto m = make();
  ASSERT_TRUE(load(*m)) << failedStep << ": " << m->m_lastError;
  int warnings = 0;
  for (const auto& text : capture.texts())
    warnings += text == "linear-attention enabled but no conv_state_*/recurrent_state_* tensors found in any variant";
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(m->getKVManager()->getCacheGroups().at("past_").linearAttention.empty());
}

}  // namespace nsp_model_linear_attention_test
}  // namespace
}  // namespace tevra::test
