// Step edges of the NPU language model: a run whose adaptors cannot be prepared, a run given
// less than one embedding row, and the step inputs of a full-context graph (token history),
// of per-layer embeddings and of the native cache layout (the cache_index limit).
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dunmar/models/ModelIOSpec.hpp"
#include "dunmar/nsp/AttentionMask.hpp"
#include "models/language/NspLanguageModelFixture.hpp"
#include "models/language/NspRunFixture.hpp"

namespace {
namespace nsp_model_step_edges_test {

using dunmar::AttentionMaskSpec;
using dunmar::InferenceStep;
using tevra::test::json;
using tevra::test::NspRunTest;
using tevra::test::RecordingAdaptor;
using tevra::test::SimLanguageModel;
using tevra::test::tinyDecoder;

const std::vector<int32_t> kNoMask;
const std::vector<uint8_t> kNoBytes;
const std::vector<int32_t> kNoInts;

// A model whose adaptors find no tensor description for any step.
class SpeclessModel : public SimLanguageModel {
 public:
  using SimLanguageModel::SimLanguageModel;
  void dropIOSpec() { modelIOSpec = std::make_unique<dunmar::NspModelIOSpec>(); }
};

class StepEdgesTest : public NspRunTest {
 protected:
  std::unique_ptr<SpeclessModel> loaded(const json& m) {
    addModel(m);
    auto model = std::make_unique<SpeclessModel>(env, params);
    EXPECT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
    return model;
  }
  uint64_t executions() {
    tevra::test::SimLib lib{"libQnnHtp.so"};
    return lib.sym<uint64_t (*)(const char*)>("TvSimHtp_callCount")("graphExecute");
  }
  std::vector<float> out;
};

TEST_F(StepEdgesTest, AdaptorInputsThatCannotBePreparedEndTheRunBeforeAnyGraph) {
  auto model = loaded(tinyDecoder());
  auto adaptor = std::make_shared<RecordingAdaptor>("a");
  ASSERT_TRUE(model->registerModelIOAdaptor(adaptor));
  model->dropIOSpec();
  const uint64_t before = executions();
  capture.clear();
  EXPECT_EQ(model->runInference({5, 6, 7}, kNoBytes, nullptr, kNoInts, 0, false, kNoMask, out, false), 0u);
  EXPECT_TRUE(logged("nsp-base-model: Failed to get input spec for AR-32 CL-64"));
  EXPECT_TRUE(logged("nsp-model: prepareAdaptorInputs failed"));
  EXPECT_EQ(executions(), before);
  EXPECT_TRUE(adaptor->prepared.empty());
  EXPECT_TRUE(adaptor->handled.empty());
  EXPECT_EQ(NspAccess::iteration(*model), 0u);
}

// Embedding bytes short of one row are no input, as an empty request is: 0, nothing planned,
// nothing failed, and the next run works.
TEST_F(StepEdgesTest, LessThanOneEmbeddingRowRunsNothing) {
  json m = tinyDecoder();
  m["input"] = "embeddings";
  params.embeddingSize = 64;
  auto model = loaded(m);
  ASSERT_TRUE(model->cacheEosEmbedding(std::vector<uint8_t>(64 * sizeof(float), 0)));
  const size_t row = model->getEmbeddingVectors();
  ASSERT_EQ(row, 64u * sizeof(float));
  for (const size_t bytes : {size_t{0}, size_t{1}, row - 1}) {
    SCOPED_TRACE(bytes);
    const std::vector<uint8_t> partial(bytes, 0);
    EXPECT_EQ(model->runInference({}, partial, nullptr, kNoInts, 0, false, kNoMask, out, false), 0u);
    EXPECT_FALSE(model->failed()) << model->m_lastError;
    EXPECT_EQ(model->getKVManager()->getNPast(), 0);
    EXPECT_EQ(NspAccess::iteration(*model), 0u);
    EXPECT_TRUE(NspAccess::trackTokenHistory(*model));
  }
  const std::vector<uint8_t> one(row, 0);
  EXPECT_EQ(model->runInference({}, one, nullptr, kNoInts, 0, false, kNoMask, out, false), 1u) << model->m_lastError;
}

// A step whose graph holds the whole context starts from the token history: its input is the
// history followed by the query's tokens, and a history of the wrong length refuses the step.
TEST_F(StepEdgesTest, AFullContextStepNeedsTheWholeTokenHistory) {
  auto model = loaded(tinyDecoder());
  const AttentionMaskSpec spec(kNoMask, 0, 0, 1, 0, 0);
  const InferenceStep step{32, 32, 0, 0, 5, 0, 0};
  int32_t* ids = model->buffer<int32_t>("llm_ar32_cl64_1_of_2", "input_ids");
  ASSERT_NE(ids, nullptr);
  const auto setup = [&] {
    return model->setupInput(step, 0, {7}, nullptr, 0, kNoBytes, nullptr, kNoInts, 0, false, spec, false);
  };
  NspAccess::tokenHistory(*model) = {1, 2, 3};
  std::fill(ids, ids + 32, 99);
  capture.clear();
  EXPECT_FALSE(setup());
  EXPECT_TRUE(logged("setupInput : Missing token history. Expected 4, Found 3."));
  EXPECT_EQ(std::vector<int32_t>(ids, ids + 32), std::vector<int32_t>(32, params.padToken));

  NspAccess::tokenHistory(*model) = {1, 2, 3, 4};
  ASSERT_TRUE(setup()) << model->m_lastError;
  std::vector<int32_t> expected(32, params.padToken);
  std::copy_n(std::vector<int32_t>{1, 2, 3, 4, 7}.begin(), 5, expected.begin());
  EXPECT_EQ(std::vector<int32_t>(ids, ids + 32), expected);
}

// Per-layer embeddings: the step's rows come from the query's rows at its offset, the padding
// rows from the per-layer end-of-sequence embedding the model was given; without one the step
// is refused.
using HandGraphStepTest = tevra::test::LanguageModelTest;

TEST_F(HandGraphStepTest, PerLayerRowsAndTheirEndOfSequencePadding) {
  json g = tevra::test::decoderGraph("g_ar4_cl32", 4, 32);
  for (json& t : g["inputs"])
    if (t["name"] == "input_ids") t = tevra::test::simTensor("inputs_embeds", "float32", {1, 1, 4, 16});
  g["inputs"].push_back(tevra::test::simTensor("per_layer_inputs", "ufixed8", {1, 1, 4, 8}));
  writeBinaries({json::array({g})});
  params.perLayerEmbeddingSize = 8;
  auto model = make();
  ASSERT_TRUE(loadSteps(*model)) << model->m_lastError;
  ASSERT_TRUE(model->calculate_rope_embeddings()) << model->m_lastError;
  ASSERT_EQ(model->getPerLayerEmbeddingVectors(), 8u);

  std::vector<uint8_t> rows(3 * 8);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i);
  const AttentionMaskSpec spec(kNoMask, 0, 0, 3, 0, 0);
  const InferenceStep step{4, 32, 0, 0, 2, 0, 0};
  const auto setup = [&] {
    return model->setupInput(step, 1, {}, nullptr, 0, rows, nullptr, kNoInts, 0, false, spec, true);
  };
  capture.clear();
  EXPECT_FALSE(setup());
  EXPECT_TRUE(logged("setupInput : per layer EOS embedding data is NULL."));

  dunmar::QnnNspBaseModel& base = *model;  // as the engine hands it on
  ASSERT_TRUE(base.cacheEosPerLayerEmbedding(std::vector<uint8_t>(8, 0xEE)));
  ASSERT_TRUE(setup()) << model->m_lastError;
  const uint8_t* p = model->inputBuffer<uint8_t>("g_ar4_cl32", "per_layer_inputs");
  std::vector<uint8_t> expected(rows.begin() + 8, rows.end());  // query rows 1 and 2
  expected.insert(expected.end(), 16, 0xEE);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 32), expected);
}

// In the native cache layout (a cache input of data format 8) a step may write no further than
// ctx_size less the variant rounded up to 32 rows; past that the step is refused through the
// model's state, with nothing logged.
TEST_F(HandGraphStepTest, NativeCacheIndexLimit) {
  json g = tevra::test::decoderGraph("g_ar1_cl64", 1, 64);
  for (json& t : g["inputs"])
    if (t["name"] == "past_key_0_in") t["data_format"] = 8;
  writeBinaries({json::array({g})});
  auto model = make();
  ASSERT_TRUE(loadSteps(*model)) << model->m_lastError;
  ASSERT_TRUE(model->calculate_rope_embeddings()) << model->m_lastError;
  ASSERT_EQ(model->getKVUpdateMethod(), dunmar::NATIVE_KV);
  const AttentionMaskSpec spec(kNoMask, 0, 0, 1, 0, 0);
  const struct {
    InferenceStep step;
    const char* refusal;  // null: accepted
  } cases[] = {
      {{33, 4096, 0, 0, 1, 0, 4033}, "Error: cache_index 4033 cannot be greater than 4032 in native mode."},
      {{33, 4096, 0, 0, 1, 0, 4032}, nullptr},
      {{32, 64, 0, 0, 1, 0, 33}, "Error: cache_index 33 cannot be greater than 32 in native mode."},
      {{1, 64, 0, 0, 1, 0, 33}, "Error: cache_index 33 cannot be greater than 32 in native mode."},
      {{1, 64, 0, 0, 1, 0, 32}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.format());
    model->m_error.store(false);
    model->m_lastError.clear();
    capture.clear();
    const bool ok = model->setupInput(c.step, 0, {7}, nullptr, 0, kNoBytes, nullptr, kNoInts, 0, false, spec, false);
    EXPECT_EQ(ok, c.refusal == nullptr);
    EXPECT_EQ(model->failed(), c.refusal != nullptr);
    if (c.refusal) {
      EXPECT_EQ(model->m_lastError, c.refusal);
      EXPECT_FALSE(logged(c.refusal));
    }
  }
}

}  // namespace nsp_model_step_edges_test
}  // namespace
