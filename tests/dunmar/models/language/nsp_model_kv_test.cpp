// The KV manager as the language model builds it from its loaded graphs: key/value pairs and
// their ids from the tensor names, a cleared cache, the variants that produce logits, and the
// adoption of another role's KV manager when an engine state only needs its buffers registered.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/engines/EngineState.hpp"
#include "dunmar/kv/KVManager.hpp"
#include "models/language/NspLanguageModelFixture.hpp"
#include "models/language/NspRunFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_model_kv_test {

using json = nlohmann::json;

// The real KV set-up, counted.
class KVModel : public dunmar::QnnNspModel {
 public:
  using QnnNspModel::QnnNspModel;
  int kvSetups = 0;
  bool initializeKVManager() override {
    ++kvSetups;
    return QnnNspModel::initializeKVManager();
  }
  uint8_t* bufferOf(const dunmar::QnnUtils::Tensor* t) { return static_cast<uint8_t*>(ioTensor->getBuffer(t->tensor)); }
};

// A one-split decoder graph of AR `ar`, CL 32 whose KV pairs carry the given key names (the
// value names follow by replacing "key" with "value"); `withValueOut` false drops the value
// output of the first pair; `logits` false makes an embedding-only variant.
json kvGraph(uint32_t ar, const std::vector<std::string>& keyNames, bool withValueOut = true, bool logits = true) {
  const uint32_t cl = 32, past = cl - ar;
  json g = simGraph("g_ar" + std::to_string(ar) + "_cl32",
                    {simTensor("input_ids", "int32", {1, ar}), simTensor("attention_mask", "float16", {1, 1, ar, cl}),
                     simTensor("position_ids_sin", "float16", {1, 1, ar, 4}),
                     simTensor("position_ids_cos", "float16", {1, 1, ar, 4})},
                    {});
  for (size_t i = 0; i < keyNames.size(); ++i) {
    const std::string& key = keyNames[i];
    std::string value = key;
    value.replace(value.find("key"), 3, "value");
    g["inputs"].push_back(simTensor(key + "_in", "ufixed8", {1, 2, 8, past}, 0.5, -128));
    g["inputs"].push_back(simTensor(value + "_in", "ufixed8", {1, 2, past, 8}, 0.5, -128));
    g["outputs"].push_back(simTensor(key + "_out", "ufixed8", {1, 2, 8, ar}, 0.5, -128, "APP_READ"));
    if (withValueOut || i > 0)
      g["outputs"].push_back(simTensor(value + "_out", "ufixed8", {1, 2, ar, 8}, 0.5, -128, "APP_READ"));
  }
  if (logits) g["outputs"].push_back(simTensor("logits", "ufixed16", {1, 1, ar, 32}, 0.01, -100, "APP_READ"));
  return g;
}

class KVSetUpTest : public LanguageModelTest {
 protected:
  std::unique_ptr<KVModel> makeKV() { return std::make_unique<KVModel>(env, params); }
  // The load steps before the KV set-up (validation refuses a variant without logits, which
  // the KV set-up must still tell apart).
  static bool bind(KVModel& m, bool validate = true) {
    if (!m.initializeModel() || (validate && !m.validateModel()) || !m.initializeIOTensors()) return false;
    m.initializeUnconnectedInputs();
    return true;
  }
};

TEST_F(KVSetUpTest, PairsAndIdsFromTensorNames) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::set<dunmar::KVId> ids;  // empty: the set-up fails with `error`
    bool withValueOut = true;
    std::string error;
  } cases[] = {
      {"layer and head", {"past_key_12_h5"}, {dunmar::makeKVId(12, 5)}, true, ""},
      {"only the first two numbers count", {"past_key_2_h1_x7", "past_key_3"}, {dunmar::makeKVId(2, 1), dunmar::makeKVId(3, 0)}, true, ""},
      {"a key without its value", {"past_key_3"}, {}, false,
       "Error in layer 3 head 0. Found Key past_key_3_out but no Value past_value_3_out"},
  };
  for (const Case& c : cases) {
    writeBinaries({json::array({kvGraph(1, c.keys, c.withValueOut)})});
    auto model = makeKV();
    ASSERT_TRUE(bind(*model)) << c.what << ": " << model->m_lastError;
    const bool ok = model->initializeKVManager();
    if (c.ids.empty()) {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_EQ(model->m_lastError, c.error) << c.what;
      EXPECT_TRUE(model->failed()) << c.what;
      continue;
    }
    ASSERT_TRUE(ok) << c.what << ": " << model->m_lastError;
    std::set<dunmar::KVId> ids;
    for (const auto& [split, list] : model->getKVManager()->getCacheGroups().at("past_").tensors)
      for (const auto& t : list) {
        ids.insert(t.id);
        EXPECT_TRUE(t.keyTensor && t.valueTensor) << c.what;
      }
    EXPECT_EQ(ids, c.ids) << c.what;
  }
}

// After the set-up the cache holds nothing: n_past 0 and every key and value byte at the
// quantised zero, whatever the buffers held before; only variants with logits are logit
// variants.
TEST_F(KVSetUpTest, StartsFromAClearedCacheAndKnowsTheLogitVariants) {
  writeBinaries({json::array({kvGraph(1, {"past_key_0", "past_key_1"}), kvGraph(4, {"past_key_0", "past_key_1"}, true, false)})});
  auto model = makeKV();
  ASSERT_TRUE(bind(*model, false)) << model->m_lastError;
  std::vector<std::pair<uint8_t*, size_t>> cache;
  for (auto& v : NspAccess::variants(*model))
    for (const auto& [name, t] : v.inputs)
      if (name.rfind("past_", 0) == 0) {
        const size_t bytes = size_t{t.dims.batch} * t.dims.height * t.dims.width * t.dims.channel * t.dims.bitwidth;
        std::memset(model->bufferOf(&t), 0x5A, bytes);
        cache.emplace_back(model->bufferOf(&t), bytes);
      }
  ASSERT_EQ(cache.size(), 8u);
  ASSERT_TRUE(model->initializeKVManager()) << model->m_lastError;
  EXPECT_EQ(model->getKVManager()->getNPast(), 0);
  for (const auto& [p, n] : cache)
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], 128u) << "byte " << i;  // offset -128
  EXPECT_EQ(model->getKVManager()->getLogitVariants(), (std::set<dunmar::Variant>{{1, 32}}));
}

// A dialog's state whose KV manager only lost its registration is taken back as it is: no new
// KV set-up, and the model runs on the adopted cache.
TEST_F(NspRunTest, RegisterEventAdoptsTheStatesKVManager) {
  addModel(tinyDecoder());
  params.sharedEngine = true;
  auto model = std::make_unique<KVModel>(env, params);
  ASSERT_TRUE(dunmar::runModelLoadSteps(*model, failedStep)) << failedStep << ": " << model->m_lastError;
  EXPECT_EQ(model->kvSetups, 1);  // the shared engine's load step makes no manager
  EXPECT_FALSE(model->getKVManager());

  auto first = std::make_shared<dunmar::EngineState>(env, nullptr);
  auto second = std::make_shared<dunmar::EngineState>(env, nullptr);
  ASSERT_TRUE(model->applyEngineState(first)) << model->m_lastError;
  const auto firstKV = model->getKVManager();
  ASSERT_TRUE(firstKV);
  EXPECT_EQ(model->kvSetups, 2);
  std::vector<float> out;
  const std::vector<int32_t> tokens = {3, 1, 4, 1, 5};
  ASSERT_EQ(model->runInference(tokens, {}, nullptr, {}, 0, false, {}, out, false), 1u);
  ASSERT_TRUE(model->setKVCacheNPast(tokens.size(), {}));
  const std::vector<float> firstAnswer = out;

  ASSERT_TRUE(model->applyEngineState(second)) << model->m_lastError;
  EXPECT_EQ(model->kvSetups, 3);
  EXPECT_NE(model->getKVManager(), firstKV);
  EXPECT_EQ(firstKV->getEvent(), dunmar::IO_REGISTER_EVENT);

  ASSERT_TRUE(model->applyEngineState(first)) << model->m_lastError;
  EXPECT_EQ(model->kvSetups, 3);
  EXPECT_EQ(model->getKVManager(), firstKV);
  EXPECT_EQ(model->getKVManager()->getNPast(), 5);
  // The adopted cache still holds the five tokens: continuing matches a fresh model that
  // ran the same six tokens.
  ASSERT_EQ(model->runInference({9}, {}, nullptr, {}, 0, false, {}, out, false), 1u);
  params.sharedEngine = false;
  auto fresh = make();
  ASSERT_TRUE(load(*fresh)) << failedStep << ": " << fresh->m_lastError;
  std::vector<float> expected;
  ASSERT_EQ(fresh->runInference(tokens, {}, nullptr, {}, 0, false, {}, expected, false), 1u);
  EXPECT_EQ(expected, firstAnswer);
  ASSERT_TRUE(fresh->setKVCacheNPast(tokens.size(), {}));
  ASSERT_EQ(fresh->runInference({9}, {}, nullptr, {}, 0, false, {}, expected, false), 1u);
  EXPECT_EQ(out, expected);
}

// The named buffer of the prompt (largest) or decode (smallest) variant, and its AR-n.
TEST_F(KVSetUpTest, IOBuffersByNameFollowThePromptFlag) {
  writeBinaries({json::array({kvGraph(1, {"past_key_0"}), kvGraph(8, {"past_key_0"})})});
  auto model = makeKV();
  ASSERT_TRUE(bind(*model)) << model->m_lastError;
  const auto address = [&](int32_t ar, const char* tensor) {
    dunmar::GraphVariant* v = NspAccess::graphs(*model).at(0).variants.at({ar, 32});
    return model->bufferOf(v->findOutput(tensor) ? v->findOutput(tensor) : v->findInput(tensor));
  };
  for (const char* tensor : {"logits", "input_ids"}) {
    SCOPED_TRACE(tensor);
    void* found = nullptr;
    EXPECT_EQ(model->getIOBufferByName(tensor, found, true), 8);
    EXPECT_EQ(found, address(8, tensor));
    EXPECT_EQ(model->getIOBufferByName(tensor, found, false), 1);
    EXPECT_EQ(found, address(1, tensor));
  }
  void* untouched = &untouched;
  EXPECT_EQ(model->getIOBufferByName("no_such_tensor", untouched, true), 8);
  EXPECT_EQ(untouched, &untouched);
}

// Cross-attention states written as the input's type stores them; refused without the input,
// for another type and beyond the buffer.
TEST_F(KVSetUpTest, CrossAttentionStatesTakeTheInputsType) {
  params.crossAttention = true;
  struct Case {
    const char* type;
    double scale;
    uint32_t bytes;    // of one element
    uint32_t expected; // the element 1.0 becomes
  } cases[] = {{"float32", 0.0, 4, 0x3F800000u}, {"float16", 0.0, 2, 0x3C00u}, {"ufixed16", 1.0 / 65535, 2, 65535u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    json g = kvGraph(1, {"past_key_0"});
    g["inputs"].push_back(simTensor("encoder_hidden_states", c.type, {1, 1, 4}, c.scale, 0));
    writeBinaries({json::array({g})});
    auto model = makeKV();
    ASSERT_TRUE(bind(*model) && model->initializeTensorPointers()) << model->m_lastError;
    ASSERT_TRUE(model->setCrossAttentionHiddenStates({1.0f, 1.0f})) << model->m_lastError;
    const uint8_t* data =
        model->bufferOf(NspAccess::graphs(*model).at(0).variants.begin()->second->findInput("encoder_hidden_states"));
    uint32_t first = 0;
    std::memcpy(&first, data, c.bytes);
    EXPECT_EQ(first, c.expected);
    EXPECT_FALSE(model->setCrossAttentionHiddenStates(std::vector<float>(5, 1.0f)));  // 4 fit
    EXPECT_TRUE(model->failed());
  }
  for (const char* type : {"", "ufixed8"}) {
    SCOPED_TRACE(type);
    json g = kvGraph(1, {"past_key_0"});
    if (*type) g["inputs"].push_back(simTensor("encoder_hidden_states", type, {1, 1, 4}, 0.5, 0));
    writeBinaries({json::array({g})});
    auto model = makeKV();
    ASSERT_TRUE(bind(*model) && model->initializeTensorPointers()) << model->m_lastError;
    EXPECT_FALSE(model->setCrossAttentionHiddenStates({1.0f}));
    EXPECT_TRUE(model->failed());
  }
}

}  // namespace nsp_model_kv_test
}  // namespace
}  // namespace tevra::test
