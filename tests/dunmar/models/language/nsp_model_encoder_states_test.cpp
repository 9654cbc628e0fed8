// A decoder whose first split takes "encoder_hidden_states" (the generator's option): the
// model takes the states in the input's type, and the input does not change the logits.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/language/NspRunFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_model_encoder_states_test {

// The logits of a 6-token prompt, with the states set first when `states` is not empty.
std::vector<float> promptLogits(SimLanguageModel& model, const std::vector<float>& states) {
  if (!states.empty()) {
    EXPECT_TRUE(model.setCrossAttentionHiddenStates(states)) << model.m_lastError;
  }
  std::vector<float> out;
  EXPECT_EQ(model.runInference({1, 7, 3, 9, 4, 2}, {}, nullptr, {}, 0, false, {}, out, false), 1u)
      << model.m_lastError;
  return out;
}

TEST_F(NspRunTest, EncoderHiddenStatesAreTakenAndNotRead) {
  json plainModel = tinyDecoder();
  plainModel["splits"] = 1;
  addModel(plainModel);
  params.crossAttention = true;
  auto plain = make();
  ASSERT_TRUE(load(*plain)) << failedStep << ": " << plain->m_lastError;
  EXPECT_EQ(plain->tensorOf("encoder_hidden_states"), nullptr);
  const std::vector<float> expected = promptLogits(*plain, {});

  const struct {
    const char* type;
    json typeObject;
    Qnn_DataType_t dtype;
  } cases[] = {
      {"float32", json::object(), QNN_DATATYPE_FLOAT_32},
      {"float16", {{"data_type", "float16"}}, QNN_DATATYPE_FLOAT_16},
      {"ufixed16", {{"data_type", "ufixed16"}, {"scale", 1.0 / 65535}, {"offset", 0}}, QNN_DATATYPE_UFIXED_POINT_16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    json withStates = plainModel;
    withStates["encoder_hidden_states"] = c.typeObject;
    addModel(withStates);
    auto model = make();
    ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
    const auto* input = model->tensorOf("encoder_hidden_states");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->dtype, c.dtype);
    EXPECT_EQ(promptLogits(*model, std::vector<float>(64, 1.0f)), expected);
  }
}

}  // namespace nsp_model_encoder_states_test
}  // namespace
}  // namespace tevra::test
