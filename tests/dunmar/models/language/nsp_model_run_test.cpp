// Inference runs of the NPU language model on the simulated backend: a tiny transformer
// against a float reference, the run contract (rows, tensors, pause, failures, adaptors) and
// the KV set-up from the loaded graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dunmar/kv/CacheManager.hpp"
#include "dunmar/models/TokenEmbedIO.hpp"
#include "models/NspModelFixture.hpp"
#include "models/language/NspRunFixture.hpp"
#include "reference/RefModel.hpp"

namespace tevra::test {
namespace {
namespace nsp_model_run_test {

using dunmar::Tensor;

std::vector<int32_t> prompt(size_t n, uint32_t vocab) {
  std::vector<int32_t> p;
  for (size_t i = 0; i < n; ++i) p.push_back(static_cast<int32_t>((i * 37 + 11) % vocab));
  return p;
}

// Mirrors the cache's storage of new K and V rows in the reference.
void storeLikeTheCache(ref::Reference& reference, SimLanguageModel& m) {
  reference.kvStore = [&m](uint32_t layer, bool key, std::vector<float>& row) {
    const auto* t = m.tensorOf((key ? "past_key_" : "past_value_") + std::to_string(layer) + "_in");
    if (!t || t->quantParams.empty()) return;
    const float scale = static_cast<float>(t->quantParams[0].scale);
    const int32_t offset = t->quantParams[0].offset;
    uint8_t cell[4];
    for (float& x : row) {
      tevra::sim::storeElement(cell, t->dtype, scale, offset, x);
      x = tevra::sim::loadElement(cell, t->dtype, scale, offset);
    }
  };
}

struct Row {
  const char* name;
  json changes;
};

class EndToEnd : public NspRunTest, public ::testing::WithParamInterface<Row> {};

// A 40-token prompt at AR-32 with every row's logits, the commit, then 48 greedy single
// tokens: tokens are the reference's and every logit lies within twice the logits scale
// plus 1e-3 of the row's largest magnitude.
TEST_P(EndToEnd, PromptAndGreedyDecodeMatchTheReference) {
  json m = tinyDecoder();
  m.merge_patch(GetParam().changes);
  addModel(m);
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  ASSERT_EQ(model->getKVManager()->getNPast(), 0);
  const uint32_t V = 512;
  const double logitsScale =
      NspAccess::graphs(*model).back().variants.begin()->second->findOutput("logits")->quantParams.at(0).scale;

  // The reference first: its greedy continuation, and a margin at every choice that the
  // tolerance cannot blur (a thin-margin fixture needs another seed, not a looser bound).
  ref::Reference reference = ref::Reference::fromBinary(bytes, "llm");
  storeLikeTheCache(reference, *model);
  const std::vector<int32_t> expectedTokens = reference.greedy(prompt(40, V), 48);
  const auto expected = reference.decode(expectedTokens);
  std::vector<double> tolerance(expected.size());
  for (size_t p = 0; p < expected.size(); ++p) {
    float top = 0;
    for (float x : expected[p]) top = std::max(top, std::fabs(x));
    tolerance[p] = 2 * logitsScale + 1e-3 * top;
    if (p < 39 || p + 1 >= expected.size()) continue;
    std::vector<float> sorted = expected[p];
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<float>());
    ASSERT_GT(sorted[0] - sorted[1], 2 * tolerance[p]) << "thin reference margin at position " << p;
  }

  std::vector<int32_t> tokens = prompt(40, V);
  std::vector<float> out;
  ASSERT_EQ(model->runInference(tokens, {}, nullptr, {}, 0, false, {}, out, true), 40u);
  ASSERT_EQ(out.size(), 40u * V);
  ASSERT_TRUE(model->setKVCacheNPast(40, {}));
  std::vector<std::vector<float>> rows;
  for (size_t r = 0; r < 40; ++r) rows.emplace_back(out.begin() + r * V, out.begin() + (r + 1) * V);
  for (int s = 0; s < 48; ++s) {
    const int32_t next = argmax(rows.back().data(), V);
    tokens.push_back(next);
    ASSERT_EQ(model->runInference({next}, {}, nullptr, {}, 0, false, {}, out, false), 1u);
    ASSERT_EQ(out.size(), V);
    ASSERT_TRUE(model->setKVCacheNPast(tokens.size(), {})) << model->m_lastError;
    rows.push_back(out);
  }
  ASSERT_FALSE(model->failed()) << model->m_lastError;
  EXPECT_EQ(tokens, expectedTokens);
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t p = 0; p < rows.size(); ++p)
    for (uint32_t v = 0; v < V; ++v)
      ASSERT_NEAR(rows[p][v], expected[p][v], tolerance[p]) << "position " << p << " logit " << v;
  EXPECT_EQ(*model->getTokenHistory(), tokens);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EndToEnd,
    ::testing::Values(Row{"concat_u8_two_splits", json::object()},
                      Row{"scatter_u16_three_splits",
                          {{"splits", 3}, {"kv", {{"layout", "scatter"}, {"data_type", "ufixed16"}, {"range", 8}}}}}),
    [](const auto& info) { return std::string(info.param.name); });


// Logits of the window's last row only: a prompt of any length still answers with the logits
// of its last token (the plan ends on a full window), every row is refused, and a model with
// no variant that the tail would fill refuses instead of reading a padding row.
TEST_F(NspRunTest, LastRowLogitsAnswerForTheLastToken) {
  json m = tinyDecoder();
  m["logits"]["rows"] = "last";
  addModel(m);
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  const double logitsScale =
      NspAccess::graphs(*model).back().variants.begin()->second->findOutput("logits")->quantParams.at(0).scale;
  ref::Reference reference = ref::Reference::fromBinary(bytes, "llm");
  storeLikeTheCache(reference, *model);
  std::vector<float> out;
  for (size_t n : {40u, 33u, 32u, 7u, 1u}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(model->setKVCacheNPast(0, {}));
    const std::vector<int32_t> tokens = prompt(n, 512);
    ASSERT_EQ(model->runInference(tokens, {}, nullptr, {}, 0, false, {}, out, false), 1u) << model->m_lastError;
    const std::vector<float> expected = reference.decode(tokens).back();
    float top = 0;
    for (float x : expected) top = std::max(top, std::fabs(x));
    for (uint32_t v = 0; v < 512; ++v) ASSERT_NEAR(out[v], expected[v], 2 * logitsScale + 1e-3 * top) << v;
  }
  ASSERT_FALSE(model->failed()) << model->m_lastError;

  ASSERT_TRUE(model->setKVCacheNPast(0, {}));
  EXPECT_EQ(model->runInference(prompt(40, 512), {}, nullptr, {}, 0, false, {}, out, true), 0u);
  EXPECT_EQ(model->m_lastError, "Requested all logits, but graph only produces one logit");

  m["ar"] = {32};
  addModel(m);
  auto only32 = make();
  ASSERT_TRUE(load(*only32)) << failedStep << ": " << only32->m_lastError;
  EXPECT_EQ(only32->runInference(prompt(10, 512), {}, nullptr, {}, 0, false, {}, out, false), 0u);
  EXPECT_EQ(only32->m_lastError,
            "The graph's logits hold only the last 1 of 32 rows; row 9 of the step is not among them");
}

// The worker pool only moves cache rows: logits are the same bytes with no pool, one or four
// workers, polling or not.
TEST_F(NspRunTest, LogitsDoNotDependOnTheWorkerPool) {
  addModel(tinyDecoder());
  std::vector<std::vector<float>> runs;
  const struct {
    uint32_t threads;
    bool poll;
  } pools[] = {{0, false}, {1, false}, {4, false}, {4, true}};
  for (const auto& pool : pools) {
    params.nThreads = pool.threads;
    params.poll = pool.poll;
    auto model = make();
    ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
    std::vector<int32_t> tokens = prompt(40, 512);
    std::vector<float> all, out;
    ASSERT_EQ(model->runInference(tokens, {}, nullptr, {}, 0, false, {}, out, true), 40u);
    ASSERT_TRUE(model->setKVCacheNPast(40, {}));
    all = out;
    for (int s = 0; s < 12; ++s) {
      const int32_t next = argmax(out.data() + out.size() - 512, 512);
      tokens.push_back(next);
      ASSERT_EQ(model->runInference({next}, {}, nullptr, {}, 0, false, {}, out, false), 1u);
      ASSERT_TRUE(model->setKVCacheNPast(tokens.size(), {}));
      all.insert(all.end(), out.begin(), out.end());
    }
    runs.push_back(std::move(all));
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    ASSERT_EQ(runs[i].size(), runs[0].size());
    EXPECT_EQ(std::memcmp(runs[i].data(), runs[0].data(), runs[0].size() * sizeof(float)), 0) << "pool " << i;
  }
}

// ---- run contract -----------------------------------------------------------------------

class RunContract : public NspRunTest {
 protected:
  void SetUp() override {
    NspRunTest::SetUp();
    addModel(tinyDecoder());
    model = make();
    ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  }
  void inject(const char* entry, uint64_t code, uint32_t fromCall) {
    SimLib lib{"libQnnHtp.so"};
    lib.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimHtp_inject")(entry, code, fromCall);
  }
  std::unique_ptr<SimLanguageModel> model;
  std::vector<float> out;
};

TEST_F(RunContract, RowsReturnedByInputAndFlag) {
  const uint32_t V = 512;
  EXPECT_EQ(model->runInference({}, {}, nullptr, {}, 0, false, {}, out, true), 0u);
  EXPECT_EQ(model->getKVManager()->getNPast(), 0);
  EXPECT_EQ(NspAccess::iteration(*model), 0u);

  const auto tokens = prompt(10, V);
  ASSERT_EQ(model->runInference(tokens, {}, nullptr, {}, 0, false, {}, out, false), 1u);
  ASSERT_EQ(out.size(), V);
  const std::vector<float> last = out;
  EXPECT_EQ(NspAccess::iteration(*model), 1u);
  ASSERT_TRUE(model->setKVCacheNPast(0, {}));
  EXPECT_TRUE(model->getTokenHistory()->empty());
  ASSERT_EQ(model->runInference(tokens, {}, nullptr, {}, 0, false, {}, out, true), 10u);
  ASSERT_EQ(out.size(), 10u * V);
  // The last of the ten rows is the one-row answer.
  EXPECT_EQ(std::vector<float>(out.end() - V, out.end()), last);
}

// A dialog mask the mask check refuses ends the run before anything is planned: the cache, the step
// counter and the history stay as they were, and the next run works.
TEST_F(RunContract, RefusedDialogMasksLeaveTheModelUntouched) {
  const std::vector<int32_t> tokens = {4, 8, 15};
  std::vector<int32_t> positionsOutside(9, 1);
  positionsOutside.insert(positionsOutside.end(), {0, 1, 128});
  const struct {
    const char* what;
    std::vector<int32_t> mask;
    const char* error;
  } cases[] = {
      {"parent after its child", {-1, 0, 5}, "Invalid attention mask provided by the Dialog"},
      {"root deeper than the past", {-1, -2, 0}, "Invalid attention mask provided by the Dialog"},
      {"no known shape", {0, 0, 0, 0, 0}, "Invalid attention mask provided"},
      {"position outside the context", positionsOutside, "Invalid attention mask provided"},
  };
  for (const auto& c : cases) {
    try {
      model->runInference(tokens, {}, nullptr, {}, 0, false, c.mask, out, false);
      ADD_FAILURE() << c.what << ": no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
    EXPECT_EQ(model->getKVManager()->getNPast(), 0) << c.what;
    EXPECT_EQ(NspAccess::iteration(*model), 0u) << c.what;
    EXPECT_TRUE(model->getTokenHistory()->empty()) << c.what;
  }
  EXPECT_EQ(model->runInference(tokens, {}, nullptr, {}, 0, false, {-1, 0, 0}, out, false), 1u);
  EXPECT_EQ(*model->getTokenHistory(), tokens);
}

// The last n rows of a step are its last processed rows, not the variant's last rows.
TEST_F(RunContract, LastRowsOfAStepAreItsLastProcessedRows) {
  const uint32_t V = 512;
  const auto tokens = prompt(5, V);
  ASSERT_EQ(model->runInference(tokens, {}, nullptr, {}, 0, false, {}, out, true), 5u);
  const dunmar::InferenceStep step{32, 64, 0, 0, 5, 0, 32};
  std::vector<float> two(2 * V + 1, 42.0f);
  ASSERT_EQ(model->getDequantLogits(two.data(), 2 * V, step, 2), 2u * V);
  EXPECT_EQ(std::vector<float>(two.begin(), two.begin() + 2 * V), std::vector<float>(out.begin() + 3 * V, out.end()));
  EXPECT_EQ(two[2 * V], 42.0f);
}

TEST_F(RunContract, TensorOutputViewsOrCopiesTheLogits) {
  const uint32_t V = 512;
  const auto* logits = NspAccess::graphs(*model).back().findVariant(1, 64)->findOutput("logits");
  Tensor t;
  // One step: the quantised row is handed on where it lies.
  ASSERT_EQ(model->runInference({7}, {}, {}, nullptr, {}, 0, false, {}, t, false), 1u);
  EXPECT_EQ(t.type, Tensor::UFIXED_16);
  EXPECT_EQ(t.count, V);
  EXPECT_EQ(t.scale, logits->quantParams[0].scale);
  EXPECT_EQ(t.offset, logits->quantParams[0].offset);
  std::vector<float> floats(V);
  for (uint32_t v = 0; v < V; ++v)
    floats[v] = static_cast<float>((static_cast<const uint16_t*>(t.data)[v] + t.offset) * t.scale);
  // Several steps with every row: the rows are copied out as floats, one after the other.
  ASSERT_TRUE(model->setKVCacheNPast(0, {}));
  Tensor all;
  std::vector<int32_t> tokens = prompt(39, V);
  tokens.push_back(7);
  ASSERT_EQ(model->runInference(tokens, {}, {}, nullptr, {}, 0, false, {}, all, true), 40u);
  EXPECT_EQ(all.type, Tensor::FLOAT_32);
  ASSERT_EQ(all.count, 40u * V);
  EXPECT_EQ(model->getKVManager()->getPlan().size(), 0u);
  ASSERT_FALSE(model->failed()) << model->m_lastError;
}

TEST_F(RunContract, PauseOnlyStopsARunAfterTwoInputs) {
  model->pauseQuery();
  ASSERT_EQ(model->runInference({5}, {}, nullptr, {}, 0, false, {}, out, false), 1u);
  EXPECT_TRUE(NspAccess::pauseFlag(*model).load());
  ASSERT_TRUE(model->setKVCacheNPast(1, {}));
  // A 40-token prompt runs as two steps: the pause is seen before the second.
  const size_t processed = model->runInference(prompt(40, 512), {}, nullptr, {}, 0, false, {}, out, true);
  EXPECT_EQ(processed, 32u);
  EXPECT_FALSE(NspAccess::pauseFlag(*model).load());
  EXPECT_EQ(model->getTokenHistory()->size(), 1u);
}

TEST_F(RunContract, FailuresAndSkippedSteps) {
  inject("graphExecute", QNN_GRAPH_ERROR_INVALID_TENSOR, 2);
  try {
    model->runInference({5}, {}, nullptr, {}, 0, false, {}, out, false);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to execute graph 1");
  }
  inject("graphExecute", 0, 1);

  // A skipping adaptor: no split executes, yet every split's cache update runs and the
  // outputs are read.
  auto adaptor = std::make_shared<RecordingAdaptor>("skipper", true);
  ASSERT_TRUE(model->registerModelIOAdaptor(adaptor));
  SimLib lib{"libQnnHtp.so"};
  const auto calls = [&] { return lib.sym<uint64_t (*)(const char*)>("TvSimHtp_callCount")("graphExecute"); };
  const uint64_t before = calls();
  ASSERT_TRUE(model->setKVCacheNPast(0, {}));
  ASSERT_EQ(model->runInference(prompt(3, 512), {}, nullptr, {}, 0, false, {}, out, false), 1u);
  EXPECT_EQ(calls(), before);
  EXPECT_EQ(adaptor->prepared.size(), 1u);
  EXPECT_EQ(adaptor->handled.size(), 1u);
  ASSERT_TRUE(model->setKVCacheNPast(3, {}));
  EXPECT_EQ(model->getKVManager()->getNPast(), 3);
  const int resets = adaptor->resets;
  ASSERT_TRUE(model->setKVCacheNPast(0, {}));
  EXPECT_EQ(adaptor->resets, resets + 1);  // a new sequence resets every adaptor
}

TEST_F(RunContract, KVSetUpStartsFromAnEmptyCache) {
  const auto& kv = model->getKVManager();
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->getNPast(), 0);
  const auto& groups = kv->getCacheGroups();
  ASSERT_EQ(groups.count("past_"), 1u);
  const dunmar::CacheGroup& group = groups.at("past_");
  size_t tensors = 0;
  for (const auto& [split, list] : group.tensors) {
    for (const auto& t : list) {
      ++tensors;
      const auto* keyIn = t.keyTensor;
      ASSERT_TRUE(keyIn);
    }
  }
  EXPECT_EQ(tensors, 4u);  // one per layer, two layers per split
  // Every variant of the last split produces logits.
  const auto* none = NspAccess::graphs(*model).back().findVariant(32, 128);
  EXPECT_TRUE(none->findOutput("logits"));
}

// Once a run carried an embedding row the tokens no longer describe the cache: the history
// stops for good, even across a new sequence.
TEST_F(NspRunTest, AnEmbeddingRowEndsTheTokenHistory) {
  json m = tinyDecoder();
  m["input"] = "embeddings";
  addModel(m);
  params.embeddingSize = 64;
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  ASSERT_TRUE(NspAccess::trackTokenHistory(*model));
  std::vector<float> out;
  std::vector<float> rows(2 * 64);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i % 7) * 0.1f;
  std::vector<uint8_t> bytes(rows.size() * sizeof(float));
  std::memcpy(bytes.data(), rows.data(), bytes.size());
  // The padding rows of the step come from the end-of-sequence embedding.
  ASSERT_TRUE(model->cacheEosEmbedding(std::vector<uint8_t>(64 * sizeof(float), 0)));
  ASSERT_EQ(model->runInference({}, bytes, nullptr, {}, 0, false, {}, out, false), 1u) << model->m_lastError;
  EXPECT_FALSE(NspAccess::trackTokenHistory(*model));
  EXPECT_TRUE(model->getTokenHistory()->empty());
  ASSERT_TRUE(model->setKVCacheNPast(2, {}));
  ASSERT_TRUE(model->setKVCacheNPast(0, {}));
  ASSERT_EQ(model->runInference({}, bytes, nullptr, {}, 0, false, {}, out, false), 1u);
  EXPECT_FALSE(NspAccess::trackTokenHistory(*model));
  EXPECT_TRUE(model->getTokenHistory()->empty());
}

// The embedding input's type, quantisation and width; kinds without a tensor touch nothing.
TEST_F(NspRunTest, DescribesItsEmbeddingInput) {
  json m = tinyDecoder();
  m["input"] = "embeddings";
  m["embeddings"] = {{"data_type", "QNN_DATATYPE_UFIXED_POINT_16"}, {"scale", 0.0078125}, {"offset", -32768}};
  addModel(m);
  params.embeddingSize = 64;
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  std::string type;
  double scale = 0.0;
  int32_t offset = 0;
  uint64_t width = 0;
  model->getTensorParam(dunmar::NspLayer::INPUT, type, scale, offset, width);
  EXPECT_EQ(type, "QNN_DATATYPE_UFIXED_POINT_16");
  EXPECT_EQ(scale, 0.0078125);
  EXPECT_EQ(offset, -32768);
  EXPECT_EQ(width, 2u);
  for (const dunmar::LayerType kind :
       {dunmar::NspLayer::PER_LAYER_INPUTS, dunmar::NspLayer::LOGITS, static_cast<dunmar::LayerType>(99)}) {
    std::string untouched = "none";
    double s = 3.0;
    int32_t o = 4;
    uint64_t w = 5;
    model->getTensorParam(kind, untouched, s, o, w);
    EXPECT_EQ(untouched, "none");
    EXPECT_EQ(s, 3.0);
    EXPECT_EQ(o, 4);
    EXPECT_EQ(w, 5u);
  }
}

// The per-layer kind describes the "per_layer_inputs" tensor of the first split; the main
// input keeps its own description.
TEST_F(NspRunTest, DescribesItsPerLayerInput) {
  json m = tinyDecoder();
  m["input"] = "embeddings";
  m["per_layer_inputs"] = true;
  m["hidden_state"] = {{"data_type", "QNN_DATATYPE_UFIXED_POINT_16"}, {"scale", 0.25}, {"offset", -7}};
  addModel(m);
  params.embeddingSize = 64;
  params.perLayerEmbeddingSize = 64;
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  struct Case {
    dunmar::LayerType kind;
    const char* type;
    double scale;
    int32_t offset;
    uint64_t width;
  };
  for (const Case& c : {Case{dunmar::NspLayer::PER_LAYER_INPUTS, "QNN_DATATYPE_UFIXED_POINT_16", 0.25, -7, 2},
                        // The fixture's float tensors carry no quantisation (scale 0).
                        Case{dunmar::NspLayer::INPUT, "QNN_DATATYPE_FLOAT_32", 0.0, 0, 4}}) {
    std::string type;
    double scale = 3.0;
    int32_t offset = 4;
    uint64_t width = 5;
    model->getTensorParam(c.kind, type, scale, offset, width);
    EXPECT_EQ(type, c.type) << c.kind;
    EXPECT_EQ(scale, c.scale) << c.kind;
    EXPECT_EQ(offset, c.offset) << c.kind;
    EXPECT_EQ(width, c.width) << c.kind;
  }
}

// An encoder answers with its embedding width: one pooled row, or a row per token from its
// sequence output; either is the reference's over the prompt (the sequence rows are the
// prompt's own, not the padding's before them).
TEST_F(NspRunTest, EncoderRowsFollowThePooledChoice) {
  const json m = {{"kind", "text_encoder"}, {"prefix", "encoder"}, {"layers", 1}, {"hidden", 64}, {"heads", 4},
                  {"vocab", 512}, {"cl", {64}}, {"pooled", true}, {"sequence", true}, {"token_types", true}, {"seed", 3}};
  addModel(m);
  params.isEncoder = true;
  params.positionalEncodings["default_"].type = dunmar::PositionalEncodingConfig::ABSOLUTE;  // position ids
  params.embeddingSize = 64;
  params.contextSize = 64;
  for (const bool pooled : {true, false}) {
    params.pooledOutput = pooled;
    auto model = make();
    ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
    std::vector<float> out;
    const size_t rows = pooled ? 1 : 10;
    const std::vector<int32_t> tokens = prompt(10, 512);
    ASSERT_EQ(model->runInference(tokens, {}, nullptr, {}, 0, false, {}, out, false), rows)
        << model->m_lastError;
    ASSERT_EQ(out.size(), rows * 64u) << pooled;
    std::vector<int32_t> positions(tokens.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
    const auto want = ref::Reference::fromBinary(bytes, "encoder")
                          .encodeText(tokens, std::vector<int32_t>(tokens.size(), 0), positions,
                                      std::vector<bool>(tokens.size(), true));
    for (size_t r = 0; r < rows; ++r) {
      const std::vector<float>& row = pooled ? want.pooled : want.sequence[r];
      for (size_t i = 0; i < 64; ++i) ASSERT_NEAR(out[r * 64 + i], row[i], 1e-4f) << pooled << " row " << r << ", " << i;
    }
  }
}

TEST_F(NspRunTest, KVSetUpRefusals) {
  struct Case {
    const char* what;
    std::function<void(json&, dunmar::NspEngineParams&)> change;
    std::string error;
  } cases[] = {
      {"a configured prefix without tensors",
       [](json&, dunmar::NspEngineParams& p) {
         dunmar::CacheGroupConfig g;
         g.prefix = "swa_";
         p.cacheGroups["swa_"] = g;
       },
       "Invalid cache-group prefix detected: swa_"},
      {"keydiff eviction without a scoring network",
       [](json&, dunmar::NspEngineParams& p) {
         p.cacheGroups["past_"].longcontext.type = dunmar::ContextManagementConfig::KEYDIFF;
       },
       "Failed to initialize scorer"},
  };
  for (const auto& c : cases) {
    json m = tinyDecoder();
    dunmar::NspEngineParams saved = params;
    c.change(m, params);
    addModel(m);
    auto model = make();
    EXPECT_FALSE(load(*model)) << c.what;
    if (failedStep == "initializeKVManager") {
      EXPECT_EQ(model->m_lastError, c.error) << c.what;
    } else {
      ADD_FAILURE() << c.what << ": failed in " << failedStep << ": " << model->m_lastError;
    }
    params = saved;
  }
}

// ---- caller input buffers and the prefill run ---------------------------------------------

namespace prefill {

json ids(std::vector<uint32_t> dims) { return {{"dimensions", dims}, {"data-type", "int32_t"}}; }

std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace prefill

// The caller's description and buffer are checked before a byte is read; a write of a step
// fills its rows (the rest with the pad token) and never reads past the tokens given.
TEST_F(RunContract, ExternalInputChecksAndWrites) {
  using prefill::failureOf;
  using prefill::ids;
  const std::vector<int32_t> six(6, 3);
  EXPECT_EQ(failureOf([&] { model->setInput(0, six.data(), 24, json::object()); }), "No data Config passed.");
  const struct {
    const char* what;
    json config;
    size_t bytes;
    const char* error;  // empty: accepted
  } cases[] = {
      {"2 x 3 ids", ids({2, 3}), 24, ""},
      {"a short buffer", ids({2, 3}), 20, "Data size mismatch. Expected 24 bytes but got 20 bytes"},
      {"the reused description", json::object(), 20, "Data size mismatch. Expected 24 bytes but got 20 bytes"},
      {"floats", {{"dimensions", {4}}, {"data-type", "float"}}, 16, "Token input requires INT32 or UINT32 data type"},
      {"float32 is float", {{"dimensions", {4}}, {"data-type", "float32"}}, 16,
       "Token input requires INT32 or UINT32 data type"},
      // 2^32 elements: times 4 bytes the size wraps to 0 in 32 bits. The refused description
      // is not kept: the last one read (floats) still is.
      {"a count beyond 32 bits", ids({65536, 65536}), 0, "Data config element count is too large"},
      {"the kept description", json::array(), 16, "Token input requires INT32 or UINT32 data type"},
  };
  for (const auto& c : cases) {
    size_t count = 0;
    EXPECT_EQ(failureOf([&] { count = model->setInput(0, six.data(), c.bytes, c.config); }), c.error) << c.what;
    if (!*c.error) {
      EXPECT_EQ(count, 6u) << c.what;
    }
  }
  // A refused buffer leaves the accepted one in place.
  ASSERT_TRUE(model->getExternalInput());
  EXPECT_EQ(model->getExternalInput()->total(), 6u);
  EXPECT_EQ(failureOf([&] { model->setInput(1, six.data(), 24, ids({6})); }), "Unsupported Input setting requested.");

  // Ten tokens at AR-8: 8, then 2 with pad rows; the row after the step stays as it was.
  std::vector<int32_t> ten(10);
  for (int i = 0; i < 10; ++i) ten[i] = 100 + i;
  ASSERT_EQ(model->setInput(0, ten.data(), 40, ids({10})), 10u);
  auto* input = static_cast<int32_t*>(model->getIOTensor()->getBuffer(NspAccess::inputTensor(*model)->tensor));
  ASSERT_TRUE(input);
  input[8] = -5;
  const dunmar::InferenceStep full{8, 64, 0, 0, 8, 0, 56}, tail{8, 64, 8, 8, 2, 0, 56}, more{8, 64, 10, 10, 1, 0, 56};
  EXPECT_EQ(model->getExternalInput()->writeInput(full), 8u);
  EXPECT_EQ(std::vector<int32_t>(input, input + 8), std::vector<int32_t>(ten.begin(), ten.begin() + 8));
  EXPECT_EQ(model->getExternalInput()->writeInput(tail), 10u);
  EXPECT_EQ(std::vector<int32_t>(input, input + 9), (std::vector<int32_t>{108, 109, 0, 0, 0, 0, 0, 0, -5}));
  EXPECT_EQ(failureOf([&] { model->getExternalInput()->writeInput(more); }), "Encountered overflow data access");
}

// The prefill run's own buffer: every row with "output-all", the last otherwise (a larger
// buffer keeps its size); a non-boolean option and a missing input are refused.
TEST_F(RunContract, PrefillRowsAndOptions) {
  const uint32_t V = 512;
  EXPECT_EQ(model->runPrefillInputInference(json::object()), 0u);
  EXPECT_EQ(model->m_lastError, "No external input set for prefill");
  model->m_error.store(false);
  const std::vector<int32_t> four = prompt(4, V);
  ASSERT_EQ(model->setInput(0, four.data(), 16, prefill::ids({4})), 4u);
  ASSERT_EQ(model->runPrefillInputInference({{"output-all", true}}), 4u) << model->m_lastError;
  ASSERT_EQ(NspAccess::ownLogits(*model).size(), 4u * V);
  std::vector<float> rows;
  ASSERT_TRUE(model->setKVCacheNPast(0, {}));
  ASSERT_EQ(model->runInference(four, {}, nullptr, {}, 0, false, {}, rows, true), 4u);
  EXPECT_EQ(NspAccess::ownLogits(*model), rows);

  ASSERT_TRUE(model->setKVCacheNPast(0, {}));
  ASSERT_EQ(model->setInput(0, four.data(), 16, json()), 4u);
  ASSERT_EQ(model->runPrefillInputInference(json()), 1u);
  ASSERT_EQ(NspAccess::ownLogits(*model).size(), 4u * V);
  EXPECT_EQ(std::vector<float>(NspAccess::ownLogits(*model).begin(), NspAccess::ownLogits(*model).begin() + V),
            std::vector<float>(rows.end() - V, rows.end()));
  EXPECT_EQ(prefill::failureOf([&] { model->runPrefillInputInference({{"output-all", "yes"}}); }).rfind(
                "[json.exception.type_error.302] type must be boolean, but is string", 0),
            0u);
}

// 40 tokens from a caller's buffer, the commit, then 48 greedy single steps: the tokens are
// the reference's and every prefill row answers for its position.
TEST_F(NspRunTest, PrefillThenGreedyDecodeMatchTheReference) {
  addModel(tinyDecoder());
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  const uint32_t V = 512;
  const double logitsScale =
      NspAccess::graphs(*model).back().variants.begin()->second->findOutput("logits")->quantParams.at(0).scale;
  ref::Reference reference = ref::Reference::fromBinary(bytes, "llm");
  storeLikeTheCache(reference, *model);
  const std::vector<int32_t> expectedTokens = reference.greedy(prompt(40, V), 48);
  const auto expected = reference.decode(expectedTokens);

  std::vector<int32_t> tokens = prompt(40, V);
  ASSERT_EQ(model->setInput(0, tokens.data(), 160, prefill::ids({1, 40})), 40u);
  ASSERT_EQ(model->runPrefillInputInference({{"output-all", true}}), 40u) << model->m_lastError;
  ASSERT_TRUE(model->setKVCacheNPast(40, {}));
  for (size_t p = 0; p < 40; ++p) {
    float top = 0;
    for (float x : expected[p]) top = std::max(top, std::fabs(x));
    for (uint32_t v = 0; v < V; ++v)
      ASSERT_NEAR(NspAccess::ownLogits(*model)[p * V + v], expected[p][v], 2 * logitsScale + 1e-3 * top)
          << p << " " << v;
  }
  std::vector<float> out(NspAccess::ownLogits(*model).end() - V, NspAccess::ownLogits(*model).end());
  for (int s = 0; s < 48; ++s) {
    tokens.push_back(argmax(out.data(), V));
    ASSERT_EQ(model->runInference({tokens.back()}, {}, nullptr, {}, 0, false, {}, out, false), 1u);
    ASSERT_TRUE(model->setKVCacheNPast(tokens.size(), {}));
  }
  EXPECT_EQ(tokens, expectedTokens);
}

// The tiny decoder with head size 32 (the tiles' width) and an 8-bit cache of the given layout.
json tiledDecoder(const json& kv) {
  json m = tinyDecoder();
  m.merge_patch({{"head_dim", 32}, {"rope_dim", 16}, {"kv", kv}});
  return m;
}

// A 40-token prompt at AR-32 (crossing from CL-64 to CL-128) and 48 greedy single tokens: the
// native cache (AR-32 writes tiled rows, AR-1 flat ones) gives the reference's tokens and the
// very logits of the same model over a flat 8-bit scatter cache.
TEST_F(NspRunTest, NativeCacheMatchesTheReferenceAndTheFlatCache) {
  const uint32_t V = 512;
  auto generate = [&](const json& kv, std::vector<int32_t>& tokens, std::vector<float>& logits) {
    addModel(tiledDecoder(kv));
    auto model = make();
    ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
    tokens = prompt(40, V);
    std::vector<float> out;
    ASSERT_EQ(model->runInference(tokens, {}, nullptr, {}, 0, false, {}, out, true), 40u);
    ASSERT_TRUE(model->setKVCacheNPast(40, {})) << model->m_lastError;
    logits = out;
    for (int s = 0; s < 48; ++s) {
      const int32_t next = argmax(logits.data() + logits.size() - V, V);
      tokens.push_back(next);
      ASSERT_EQ(model->runInference({next}, {}, nullptr, {}, 0, false, {}, out, false), 1u);
      ASSERT_TRUE(model->setKVCacheNPast(tokens.size(), {})) << model->m_lastError;
      logits.insert(logits.end(), out.begin(), out.end());
    }
    ASSERT_FALSE(model->failed()) << model->m_lastError;
    EXPECT_EQ(model->getKVManager()->getDefaultGroup()->activeVariant, (dunmar::Variant{1, 128}));
    EXPECT_STREQ(model->getKVManager()->getCacheGroups().at("past_").cacheManager->getTraceName(),
                 kv["layout"] == "native" ? "NativeKV" : "SmartMask");
  };
  std::vector<int32_t> tokens, flatTokens;
  std::vector<float> logits, flatLogits;
  generate({{"layout", "native"}, {"data_type", "ufixed8"}, {"range", 8}, {"native_outputs", true}}, tokens, logits);
  EXPECT_TRUE(logged("The graph llm_ar1_cl64_1_of_2's KVCache has Native input and FlatBuffer output"));
  EXPECT_FALSE(logged("The graph llm_ar32_cl64_1_of_2's KVCache has Native input and FlatBuffer output"));
  ref::Reference reference = ref::Reference::fromBinary(bytes, "llm");
  {
    auto shape = make();
    ASSERT_TRUE(load(*shape));
    storeLikeTheCache(reference, *shape);
    EXPECT_EQ(tokens, reference.greedy(prompt(40, V), 48));
  }
  generate({{"layout", "scatter"}, {"data_type", "ufixed8"}, {"range", 8}}, flatTokens, flatLogits);
  EXPECT_EQ(flatTokens, tokens);
  ASSERT_EQ(flatLogits.size(), logits.size());
  EXPECT_EQ(std::memcmp(flatLogits.data(), logits.data(), logits.size() * sizeof(float)), 0);
}

// The flat model's whole-cache dump after a 40-token prompt loads into the native model of the
// same weights: every head reads back as the flat model's, and both continue with the same
// greedy tokens.
TEST_F(NspRunTest, FlatCacheDumpLoadsIntoTheNativeCache) {
  const uint32_t V = 512;
  auto greedy = [&](SimLanguageModel& m, int32_t next, int steps) {
    std::vector<int32_t> tokens;
    std::vector<float> out;
    for (int s = 0; s < steps; ++s) {
      tokens.push_back(next);
      EXPECT_EQ(m.runInference({next}, {}, nullptr, {}, 0, false, {}, out, false), 1u);
      EXPECT_TRUE(m.setKVCacheNPast(40 + tokens.size(), {})) << m.m_lastError;
      next = argmax(out.data(), V);
    }
    return tokens;
  };
  addModel(tiledDecoder({{"layout", "scatter"}, {"data_type", "ufixed8"}, {"range", 8}}));
  auto flat = make();
  ASSERT_TRUE(load(*flat)) << failedStep << ": " << flat->m_lastError;
  std::vector<float> out;
  ASSERT_EQ(flat->runInference(prompt(40, V), {}, nullptr, {}, 0, false, {}, out, true), 40u);
  ASSERT_TRUE(flat->setKVCacheNPast(40, {}));
  const int32_t next = argmax(out.data() + out.size() - V, V);
  const std::string path = (dir.path() / "kv-cache.flat").string();
  ASSERT_TRUE(flat->dumpKVCache(path)) << flat->m_lastError;

  addModel(tiledDecoder({{"layout", "native"}, {"data_type", "ufixed8"}, {"range", 8}, {"native_outputs", true}}));
  auto native = make();
  ASSERT_TRUE(load(*native)) << failedStep << ": " << native->m_lastError;
  ASSERT_EQ(native->loadKVCache(path, false), 40u) << native->m_lastError;

  dunmar::CacheFileSpec spec;
  ASSERT_TRUE(flat->getCacheSpec(spec));
  ASSERT_EQ(spec.update_size, 40);
  const size_t headBytes = 2u * spec.update_size * spec.embed_dim;
  for (uint32_t index = 0; index < spec.num_tensors / 2; ++index)
    for (uint32_t head = 0; head < spec.n_heads; ++head) {
      std::vector<uint8_t> a(headBytes), b(headBytes);
      double scales[2];
      ASSERT_TRUE(flat->getKVHead(spec, index, head, a.data(), scales));
      ASSERT_TRUE(native->getKVHead(spec, index, head, b.data(), scales));
      EXPECT_EQ(a, b) << "tensor " << index << " head " << head;
    }
  EXPECT_EQ(greedy(*native, next, 8), greedy(*flat, next, 8));
}

}  // namespace nsp_model_run_test
}  // namespace
}  // namespace tevra::test
