// The "qwen3-omni" nested policy over adaptor engines: its parameters, the checks of its
// set-up (contexts, model tensors, weight files and their sizes), the embedding look-up,
// and the state its two adaptors keep through talker and code-predictor steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "dunmar/dialogs/nested/Qwen3ModelAdaptors.hpp"
#include "dunmar/dialogs/nested/Qwen3NestedExecutionPolicy.hpp"
#include "support/AdaptorEngine.hpp"
#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"
#include "support/DialogFixtures.hpp"

namespace tevra::test {
namespace {
namespace qwen3_policy_test {

using dunmar::Qwen3NestedExecutionPolicy;
using dunmar::Tensor;
using nlohmann::json;

constexpr uint32_t kEmbd = 8, kVocab = 16;

void writeFloats(const std::filesystem::path& path, const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

std::vector<float> ramp(size_t n, float base) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = base + static_cast<float>(i) / 64.0f;
  return v;
}

std::string constructionError(const json& parameters) {
  try {
    Qwen3NestedExecutionPolicy policy(nullptr, parameters);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Qwen3Policy, ParametersAreRequired) {
  const json paths = {{"embedding-weight-paths", {"t0"}}};
  struct Case {
    const char* what;
    json parameters;
    std::string message;
  };
  const std::vector<Case> cases{
      {"empty", json::object(), "dunmar: mandatory config key : (embedding-weight-paths) not found in : {}\n"},
      {"not an object", 5, "dunmar: mandatory config key : (embedding-weight-paths) not found in : 5\n"},
      {"no tables", {{"embedding-weight-paths", json::array()}, {"trailing-text-hidden-path", "a"}},
       "embedding-weight-paths must contain at least one entry"},
      {"no trailing rows", paths,
       "dunmar: mandatory config key : (trailing-text-hidden-path) not found in : {\"embedding-weight-paths\":[\"t0\"]}\n"},
      {"every key", {{"embedding-weight-paths", {"t0"}}, {"trailing-text-hidden-path", "a"}, {"tts-pad-embed-path", "b"}},
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(constructionError(c.parameters), c.message) << c.what;
  const json notAList = {{"embedding-weight-paths", "t0"}};
  auto make = [&] { Qwen3NestedExecutionPolicy policy(nullptr, notAList); };
  EXPECT_THROW(make(), json::type_error);
}

// A talker and a code-predictor engine (n-embd 8, n-vocab 16) with well-formed tensors in
// two variants, the weight files, and a policy over them; each case spoils one piece.
class Qwen3PolicySetup : public ::testing::Test {
 public:
  void SetUp() override {
    env = makeTestEnv();
    talkerSpec = ModelIOSpecDouble();
    predictorSpec = ModelIOSpecDouble();
    tables.clear();
    env->addLogger(log.logger());
    talkerCtx = makeContext(kEmbd);
    predictorCtx = makeContext(kEmbd);
    for (int32_t ar : {1, 64}) {
      const ModelIOSpecDouble::Key v{ar, 256};
      const auto a = static_cast<uint32_t>(ar);
      talkerSpec.input(v, "inputs_embeds", Tensor::UFIXED_16, {1, 1, a, kEmbd}, 1.0 / 256, -32768);
      talkerSpec.output(v, "last_hidden_states", Tensor::FLOAT_32, {1, 1, a, kEmbd});
      predictorSpec.input(v, "inputs_embeds", Tensor::FLOAT_32, {1, 1, a, kEmbd});
      predictorSpec.input(v, "generation_steps", Tensor::INT_32, {1, 1, 1, 1});
      predictorSpec.output(v, "hidden_states_0", Tensor::FLOAT_32, {1, 1, a, kEmbd});
    }
    trailing = ramp(2 * kEmbd, 0.5f);
    pad = ramp(kEmbd, -1.0f);
    for (int t = 0; t < 2; ++t) tables.push_back(ramp(kEmbd * kVocab, static_cast<float>(t)));
  }

  std::shared_ptr<dunmar::Context> makeContext(uint32_t embd) {
    return dunmar::Context::create(env, "ctx", json{{"n-embd", embd}, {"n-vocab", kVocab}});
  }
  std::string file(const std::string& name) { return (dir.path() / name).string(); }

  // Writes the files, makes the policy and sets it up; the set-up's answer.
  bool run() {
    writeFloats(file("trailing"), trailing);
    writeFloats(file("pad"), pad);
    json paths = json::array();
    for (size_t t = 0; t < tables.size(); ++t) {
      writeFloats(file("table" + std::to_string(t)), tables[t]);
      paths.push_back(file("table" + std::to_string(t)));
    }
    if (spoilFiles) spoilFiles();
    policy = std::make_shared<Qwen3NestedExecutionPolicy>(
        env, json{{"embedding-weight-paths", paths}, {"trailing-text-hidden-path", file("trailing")},
                  {"tts-pad-embed-path", file("pad")}});
    talker = std::make_unique<AdaptorEngine>(*talkerCtx);
    predictor = std::make_unique<AdaptorEngine>(*predictorCtx);
    talker->spec = std::move(talkerSpec);
    predictor->spec = std::move(predictorSpec);
    return policy->setup(talker.get(), predictor.get());
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
      if (line.level == 1) out.push_back(line.text);
    return out;
  }

  CapturingLogger log;
  std::shared_ptr<dunmar::Env> env;
  std::shared_ptr<dunmar::Context> talkerCtx, predictorCtx;
  ModelIOSpecDouble talkerSpec, predictorSpec;
  std::vector<float> trailing, pad;
  std::vector<std::vector<float>> tables;
  std::function<void()> spoilFiles;
  TempDir dir;
  std::shared_ptr<Qwen3NestedExecutionPolicy> policy;
  std::unique_ptr<AdaptorEngine> talker, predictor;
};

TEST_F(Qwen3PolicySetup, LoadsEverythingWhenAllFits) {
  trailing.clear();  // an empty trailing file is accepted
  ASSERT_TRUE(run()) << ::testing::PrintToString(errors());
  EXPECT_EQ(policy->talkerContext(), talkerCtx.get());
  EXPECT_EQ(policy->codePredictorContext(), predictorCtx.get());
  EXPECT_EQ(policy->embeddingTables(), tables);
  EXPECT_EQ(policy->accumulator(), std::vector<float>(kEmbd, 0.0f));
  EXPECT_EQ(talker->adaptors.size(), 1u);
  EXPECT_EQ(predictor->adaptors.size(), 1u);
  EXPECT_EQ(talker->adaptors[0]->getName(), "Qwen3OmniTalker");
  EXPECT_EQ(predictor->adaptors[0]->getName(), "Qwen3OmniCodePredictor");
  EXPECT_TRUE(errors().empty());
}

TEST_F(Qwen3PolicySetup, EachRefusalIsLoggedAndClearsTheContexts) {
  struct Case {
    const char* what;
    std::function<void(Qwen3PolicySetup&)> spoil;
    std::function<std::string(Qwen3PolicySetup&)> message;
  };
  const std::vector<Case> cases{
      {"6-byte file",
       [](Qwen3PolicySetup& t) {
         t.spoilFiles = [&t] { std::ofstream(t.file("trailing"), std::ios::binary) << "abcdef"; };
       },
       [](Qwen3PolicySetup& t) { return "setup: File size is not a multiple of sizeof(float): " + t.file("trailing"); }},
      {"missing file",
       [](Qwen3PolicySetup& t) { t.spoilFiles = [&t] { std::filesystem::remove(t.file("pad")); }; },
       [](Qwen3PolicySetup& t) { return "setup: Failed to open file: " + t.file("pad"); }},
      {"trailing rows not whole", [](Qwen3PolicySetup& t) { t.trailing.resize(12); },
       [](Qwen3PolicySetup&) { return std::string("setup: trailing-text-hidden size (12) is not a multiple of n_embd (8)"); }},
      {"padding one value long", [](Qwen3PolicySetup& t) { t.pad.resize(kEmbd + 1); },
       [](Qwen3PolicySetup&) { return std::string("setup: tts-pad-embed size (9) does not equal n_embd (8)"); }},
      {"a 120-value table", [](Qwen3PolicySetup& t) { t.tables[1].resize(120); },
       [](Qwen3PolicySetup& t) {
         return "setup: embedding weight '" + t.file("table1") +
                "' size does not match n_embd * n_vocab (expected 128, got 120)";
       }},
      {"talker input of another width",
       [](Qwen3PolicySetup& t) { t.talkerSpec.inputs({64, 256}).at("inputs_embeds")->dims = {1, 1, 64, 7}; },
       [](Qwen3PolicySetup&) {
         return std::string("setup: 'inputs_embeds' dim[3]=7 does not match expected 8 for variant [64,256]");
       }},
      {"talker output missing", [](Qwen3PolicySetup& t) { t.talkerSpec.outputs({1, 256}).erase("last_hidden_states"); },
       [](Qwen3PolicySetup&) { return std::string("setup: Missing 'last_hidden_states' tensor for variant [1,256]"); }},
      {"float generation step",
       [](Qwen3PolicySetup& t) { t.predictorSpec.inputs({1, 256}).at("generation_steps")->type = Tensor::FLOAT_32; },
       [](Qwen3PolicySetup&) {
         return std::string("setup: 'generation_steps' has incorrect data type for variant [1,256]");
       }},
      {"hidden state of three dimensions",
       [](Qwen3PolicySetup& t) { t.predictorSpec.outputs({64, 256}).at("hidden_states_0")->dims = {1, 64, kEmbd}; },
       [](Qwen3PolicySetup&) {
         return std::string("setup: 'hidden_states_0' has 3 dimensions, 4 expected, for variant [64,256]");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    log.clear();
    spoilFiles = nullptr;
    c.spoil(*this);
    EXPECT_FALSE(run());
    EXPECT_EQ(errors(), std::vector<std::string>{c.message(*this)});
    EXPECT_EQ(policy->talkerContext(), nullptr);
    EXPECT_EQ(policy->codePredictorContext(), nullptr);
    // Registered adaptors stay, and a step on them does nothing once the policy has failed.
    for (AdaptorEngine* e : {talker.get(), predictor.get()}) {
      dunmar::InferenceInfo info{1, 256, 4, 0, 1, 1, true};
      e->step(info);
    }
    EXPECT_EQ(policy->talkerStep(), -1);
    EXPECT_EQ(policy->generationStep(), -1);
  }
}

TEST_F(Qwen3PolicySetup, ContextsOfDifferentWidthsAreRefusedFirst) {
  predictorCtx = makeContext(kEmbd * 2);
  EXPECT_FALSE(run());
  EXPECT_EQ(errors(), std::vector<std::string>{"basicSetup: talker and code_predictor doesn't have the same enmbeds "
                                               "size, talker = 8, code_predictor = 16"});
  EXPECT_EQ(talker->registrations + predictor->registrations, 0);
  EXPECT_EQ(policy->talkerContext(), nullptr);
}

TEST_F(Qwen3PolicySetup, LookupChecksTableLengthAndToken) {
  ASSERT_TRUE(run());
  std::vector<float> row(kEmbd, 9.0f);
  EXPECT_TRUE(policy->lookupEmbedding(1, 3, row.data(), kEmbd * 4));
  EXPECT_EQ(row, std::vector<float>(tables[1].begin() + 3 * kEmbd, tables[1].begin() + 4 * kEmbd));
  struct Case {
    int32_t table, token;
    uint32_t bytes;
    const char* message;
  };
  const std::vector<Case> cases{
      {2, 0, kEmbd * 4, "code_predictor' generation_step is 2 which is out of range."},
      {-1, 0, kEmbd * 4, "code_predictor' generation_step is -1 which is out of range."},
      {0, 0, kEmbd * 4 - 4, "embeddingLength = 28, 32 expected."},
      {0, static_cast<int32_t>(kVocab), kEmbd * 4, "token lookup overflow. token = 16"},
      {0, -1, kEmbd * 4, "token lookup overflow. token = -1"},
  };
  for (const Case& c : cases) {
    log.clear();
    std::vector<float> out(kEmbd, 9.0f);
    EXPECT_FALSE(policy->lookupEmbedding(c.table, c.token, out.data(), c.bytes));
    EXPECT_EQ(errors(), std::vector<std::string>{c.message});
    EXPECT_EQ(out, std::vector<float>(kEmbd, 9.0f));
  }
  EXPECT_THROW(policy->accumulateEmbedding(row.data(), kEmbd + 1), std::runtime_error);
}

TEST_F(Qwen3PolicySetup, AdaptorsKeepThePolicyStateThroughSteps) {
  ASSERT_TRUE(run());
  std::vector<uint8_t> none;
  policy->executeEmbeddings(none, dunmar::ResponseCallback());
  const ModelIOSpecDouble::Key v64{64, 256}, v1{1, 256};
  // The prompt, in two steps of 64: recorded nothing, the second step's last row becomes the
  // talker's hidden state, and the request is counted.
  auto* hidden = static_cast<float*>(talker->spec.outputs(v64).at("last_hidden_states")->data);
  for (uint32_t i = 0; i < kEmbd; ++i) hidden[5 * kEmbd + i] = 0.25f * static_cast<float>(i);
  talker->step({64, 256, 0, 0, 64, 70, false});
  EXPECT_EQ(policy->talkerStep(), -1);
  talker->step({64, 256, 64, 64, 6, 70, true});
  EXPECT_EQ(policy->talkerInputsEmbeds(), talker->spec.inputs(v64).at("inputs_embeds"));
  EXPECT_EQ(policy->talkerStep(), 0);
  std::vector<float> expected(kEmbd);
  for (uint32_t i = 0; i < kEmbd; ++i) expected[i] = 0.25f * static_cast<float>(i);
  EXPECT_EQ(policy->talkerHiddenState(), expected);

  // A code-predictor prompt split in two: "generation_steps" written before the first step
  // only, the step counted after the last, whose hidden row is accumulated (n_past is not 0).
  auto* steps = static_cast<int32_t*>(predictor->spec.inputs(v1).at("generation_steps")->data);
  auto* predicted = static_cast<float*>(predictor->spec.outputs(v1).at("hidden_states_0")->data);
  for (uint32_t i = 0; i < kEmbd; ++i) predicted[i] = 1.0f + static_cast<float>(i);
  *steps = 77;
  predictor->step({1, 256, 0, 0, 1, 2, false});
  EXPECT_EQ(*steps, 0);
  *steps = 77;
  predictor->step({1, 256, 1, 1, 1, 2, true});
  EXPECT_EQ(*steps, 77);
  EXPECT_EQ(policy->generationStep(), 0);
  std::vector<float> sum(kEmbd);
  for (uint32_t i = 0; i < kEmbd; ++i) sum[i] = 1.0f + static_cast<float>(i);
  EXPECT_EQ(policy->accumulator(), sum);
  // A one-step decode request at n_past 2: step 1 written, its row added once more.
  predictor->step({1, 256, 2, 0, 1, 1, true});
  EXPECT_EQ(*steps, 1);
  EXPECT_EQ(policy->generationStep(), 1);
  for (float& s : sum) s *= 2.0f;
  EXPECT_EQ(policy->accumulator(), sum);
  // A new query starts the talker counters over, whichever query form it is.
  std::vector<int32_t> tokens{1};
  policy->executeTokens(tokens, dunmar::ResponseCallback());
  EXPECT_EQ(policy->talkerStep(), -1);
  EXPECT_EQ(policy->talkerInputsEmbeds(), nullptr);
}


// A code predictor scripted over an adaptor engine, standing in for the nested dialog: each
// query runs the prompt step, then answers token k (k from 1) and, while the callback asks
// for more, feeds it back through the token-to-embedding callback and runs a decode step.
// With `abortAfter` tokens it closes with ABORT instead.
class ScriptedPredictor : public dunmar::BasicDialog {
 public:
  ScriptedPredictor(const DialogFixture& f, AdaptorEngine& engine)
      : BasicDialog(f.env(), "predictor", f.config()), m_engine(engine) {}
  using dunmar::Dialog::query;
  bool query(std::vector<uint8_t>& embeddings, std::vector<uint8_t>&, dunmar::Sentence::Code, dunmar::T2ECallback t2e,
             dunmar::T2ECallback, dunmar::ResponseCallback callback) override {
    prompts.push_back(embeddings);
    const ModelIOSpecDouble::Key one{1, 256};
    auto* steps = static_cast<int32_t*>(m_engine.spec.inputs(one).at("generation_steps")->data);
    int32_t nPast = 0;
    m_engine.step({64, 256, 0, 0, 2, 2, true});
    nPast = 2;
    for (int32_t k = 1;; ++k) {
      const int32_t token = k % static_cast<int32_t>(kVocab);
      if (abortAfter != 0 && k > abortAfter) {
        (*callback.tokenCallback)(nullptr, 0, dunmar::Sentence::ABORT);
        return false;
      }
      if (!(*callback.tokenCallback)(&token, 1, k == 1 ? dunmar::Sentence::BEGIN : dunmar::Sentence::CONTINUE)) break;
      std::vector<float> row(kEmbd);
      t2e(*this, token, row.data(), kEmbd * 4);
      fedBack.push_back(row);
      m_engine.step({1, 256, nPast++, 0, 1, 1, true});
      writtenSteps.push_back(*steps);
    }
    (*callback.tokenCallback)(nullptr, 0, dunmar::Sentence::END);
    return true;
  }
  void reset() override {
    ++resets;
    BasicDialog::reset();
  }

  std::vector<std::vector<uint8_t>> prompts;
  std::vector<std::vector<float>> fedBack;
  std::vector<int32_t> writtenSteps;
  int resets = 0;
  int abortAfter = 0;

 private:
  AdaptorEngine& m_engine;
};

TEST_F(Qwen3PolicySetup, ANestedRunComposesTheTalkerStepInput) {
  tables.clear();
  for (int t = 0; t < 15; ++t) tables.push_back(ramp(kEmbd * kVocab, static_cast<float>(t)));
  ASSERT_TRUE(run());
  DialogFixture fixture;
  ScriptedPredictor nested(fixture, *predictor);
  std::vector<std::pair<std::vector<int32_t>, int>> outer;
  auto callback = dunmar::ResponseCallback::tokens([&](const int32_t* ids, uint32_t n, dunmar::Sentence::Code code) {
    outer.emplace_back(std::vector<int32_t>(ids, ids + n), static_cast<int>(code));
    return true;
  });
  std::vector<uint8_t> prompt;
  policy->executeEmbeddings(prompt, callback);
  const ModelIOSpecDouble::Key one{1, 256}, wide{64, 256};
  // Every code-predictor decode step leaves the hidden row h.
  auto* predicted = static_cast<float*>(predictor->spec.outputs(one).at("hidden_states_0")->data);
  for (uint32_t i = 0; i < kEmbd; ++i) predicted[i] = 0.5f * static_cast<float>(i);
  // The talker prompt (6 tokens): its last hidden row, no nested run.
  auto* talkerHidden = static_cast<float*>(talker->spec.outputs(wide).at("last_hidden_states")->data);
  for (uint32_t i = 0; i < kEmbd; ++i) talkerHidden[5 * kEmbd + i] = -static_cast<float>(i);
  talker->step({64, 256, 0, 0, 6, 6, true}, [&] { EXPECT_TRUE(policy->execute(nested, {64, 256, 0, 0, 6, 6, true})); });
  EXPECT_TRUE(nested.prompts.empty());
  // The first decode step: the talker's own embedding of its token in its u16 input.
  Tensor* embeds = talker->spec.inputs(one).at("inputs_embeds");
  auto* codes = static_cast<uint16_t*>(embeds->data);
  for (uint32_t i = 0; i < kEmbd; ++i) codes[i] = static_cast<uint16_t>(32768 + 16 * i);  // i / 16
  const dunmar::InferenceInfo decode{1, 256, 6, 0, 1, 1, true};
  talker->step(decode, [&] { EXPECT_TRUE(policy->execute(nested, decode)); });

  ASSERT_EQ(nested.prompts.size(), 1u);
  EXPECT_EQ(nested.resets, 1);
  // The prompt: the talker's hidden row, then the step's input row.
  std::vector<float> expectedPrompt;
  for (uint32_t i = 0; i < kEmbd; ++i) expectedPrompt.push_back(-static_cast<float>(i));
  for (uint32_t i = 0; i < kEmbd; ++i) expectedPrompt.push_back(static_cast<float>(i) / 16.0f);
  std::vector<float> gotPrompt(2 * kEmbd);
  ASSERT_EQ(nested.prompts[0].size(), gotPrompt.size() * 4);
  std::memcpy(gotPrompt.data(), nested.prompts[0].data(), nested.prompts[0].size());
  EXPECT_EQ(gotPrompt, expectedPrompt);
  // 15 tokens, each reaching the outer stream as a continuation; tokens 1-14 fed back
  // through tables 0-13, "generation_steps" counting 1 to 14 over the decode steps.
  ASSERT_EQ(outer.size(), 15u);
  for (int k = 1; k <= 15; ++k) EXPECT_EQ(outer[k - 1], std::make_pair(std::vector<int32_t>{k}, 2)) << k;
  EXPECT_EQ(policy->codePredictorTokens().size(), 15u);
  ASSERT_EQ(nested.fedBack.size(), 14u);
  for (int k = 1; k <= 14; ++k) {
    const auto& table = tables[static_cast<size_t>(k - 1)];
    EXPECT_EQ(nested.fedBack[k - 1], std::vector<float>(table.begin() + k * kEmbd, table.begin() + (k + 1) * kEmbd));
  }
  std::vector<int32_t> counting;
  for (int32_t s = 1; s <= 14; ++s) counting.push_back(s);
  EXPECT_EQ(nested.writtenSteps, counting);
  EXPECT_EQ(policy->generationStep(), 14);
  // The composition: 14 hidden rows, the input row, token 15 of the last table and trailing
  // row 0 (the first decode step), written back into the talker's input for the step.
  std::vector<float> composed(kEmbd);
  for (uint32_t i = 0; i < kEmbd; ++i) {
    composed[i] = 14 * 0.5f * static_cast<float>(i) + static_cast<float>(i) / 16.0f + tables[14][15 * kEmbd + i] +
                  trailing[i];
    EXPECT_NEAR(policy->accumulator()[i], composed[i], 1e-4) << i;
    const float stored = static_cast<float>(static_cast<int32_t>(codes[i]) - 32768) / 256.0f;
    EXPECT_NEAR(stored, composed[i], 0.5 / 256 + 1e-6) << i;
  }
  EXPECT_EQ(policy->talkerStep(), 1);

  // A second decode step uses trailing row 1; a nested ABORT makes the run fail, logged.
  log.clear();
  nested.abortAfter = 3;
  const dunmar::InferenceInfo next{1, 256, 7, 0, 1, 1, true};
  talker->step(next, [&] { EXPECT_FALSE(policy->execute(nested, next)); });
  EXPECT_EQ(errors(), std::vector<std::string>{"code_predictor query aborted after 3 tokens"});
  EXPECT_EQ(outer.size(), 18u);
  for (size_t i = 15; i < outer.size(); ++i) EXPECT_EQ(outer[i].second, 2);
  // A token query starts clean: no run before its prompt is through.
  std::vector<int32_t> tokens{1, 2};
  policy->executeTokens(tokens, callback);
  EXPECT_TRUE(policy->codePredictorTokens().empty());
  talker->step({64, 256, 8, 0, 2, 2, true}, [&] { EXPECT_TRUE(policy->execute(nested, {64, 256, 8, 0, 2, 2, true})); });
  EXPECT_EQ(nested.prompts.size(), 2u);
}

// Over consecutive decode steps each composition adds that step's own trailing row while the
// file holds one (two rows here), then the padding: the sums computed here from the parts.
TEST_F(Qwen3PolicySetup, EachDecodeStepComposesWithItsTrailingRowThenThePadding) {
  tables.clear();
  for (int t = 0; t < 15; ++t) tables.push_back(ramp(kEmbd * kVocab, static_cast<float>(t)));
  ASSERT_TRUE(run());
  DialogFixture fixture;
  ScriptedPredictor nested(fixture, *predictor);
  auto callback = dunmar::ResponseCallback::tokens([](const int32_t*, uint32_t, dunmar::Sentence::Code) { return true; });
  std::vector<uint8_t> prompt;
  policy->executeEmbeddings(prompt, callback);
  const ModelIOSpecDouble::Key one{1, 256};
  auto* predicted = static_cast<float*>(predictor->spec.outputs(one).at("hidden_states_0")->data);
  const dunmar::InferenceInfo first{64, 256, 0, 0, 6, 6, true};
  talker->step(first, [&] { EXPECT_TRUE(policy->execute(nested, first)); });
  auto* codes = static_cast<uint16_t*>(talker->spec.inputs(one).at("inputs_embeds")->data);
  const size_t trailingRows = trailing.size() / kEmbd;
  ASSERT_EQ(trailingRows, 2u);
  for (int32_t step = 0; step < 4; ++step) {
    SCOPED_TRACE(step);
    // This step's input row (i / 16 + step) and the predictor's hidden row ((step + 1) i / 8).
    for (uint32_t i = 0; i < kEmbd; ++i) {
      codes[i] = static_cast<uint16_t>(32768 + 16 * i + 256 * step);
      predicted[i] = static_cast<float>(step + 1) * static_cast<float>(i) / 8.0f;
    }
    ASSERT_EQ(policy->talkerStep(), step);
    const dunmar::InferenceInfo decode{1, 256, 6 + step, 0, 1, 1, true};
    talker->step(decode, [&] { EXPECT_TRUE(policy->execute(nested, decode)); });
    const size_t s = static_cast<size_t>(step);
    for (uint32_t i = 0; i < kEmbd; ++i) {
      const float text = s < trailingRows ? trailing[s * kEmbd + i] : pad[i];
      const float want = 14 * predicted[i] + static_cast<float>(i) / 16.0f + static_cast<float>(step) +
                         tables[14][15 * kEmbd + i] + text;
      EXPECT_NEAR(policy->accumulator()[i], want, 1e-4) << i;
      EXPECT_NEAR(static_cast<float>(static_cast<int32_t>(codes[i]) - 32768) / 256.0f, want, 0.5 / 256 + 1e-6) << i;
    }
  }
  EXPECT_EQ(policy->talkerStep(), 4);
}

// The outer stream that refuses a code token (its answer ended: an abort or its token limit)
// ends the nested run there. A resumed query keeps the talker counters and the code tokens;
// only its callback is new.
TEST_F(Qwen3PolicySetup, AnOuterRefusalEndsTheRunAndAResumeKeepsTheQuery) {
  tables.clear();
  for (int t = 0; t < 15; ++t) tables.push_back(ramp(kEmbd * kVocab, static_cast<float>(t)));
  ASSERT_TRUE(run());
  DialogFixture fixture;
  ScriptedPredictor nested(fixture, *predictor);
  size_t delivered = 0;
  auto refusing = dunmar::ResponseCallback::tokens(
      [&](const int32_t*, uint32_t, dunmar::Sentence::Code) { return ++delivered < 3; });
  std::vector<uint8_t> prompt;
  policy->executeEmbeddings(prompt, refusing);
  const dunmar::InferenceInfo first{64, 256, 0, 0, 6, 6, true};
  talker->step(first, [&] { EXPECT_TRUE(policy->execute(nested, first)); });
  const dunmar::InferenceInfo decode{1, 256, 6, 0, 1, 1, true};
  talker->step(decode, [&] { (void)policy->execute(nested, decode); });
  EXPECT_EQ(delivered, 3u);
  EXPECT_EQ(nested.fedBack.size(), 2u);
  EXPECT_EQ(policy->codePredictorTokens().size(), 3u);

  const int32_t talkerStep = policy->talkerStep();
  size_t resumed = 0;
  policy->resumeQuery(dunmar::ResponseCallback::tokens([&](const int32_t*, uint32_t, dunmar::Sentence::Code) {
    ++resumed;
    return true;
  }));
  EXPECT_EQ(policy->talkerStep(), talkerStep);
  EXPECT_EQ(policy->codePredictorTokens().size(), 3u);
  const dunmar::InferenceInfo next{1, 256, 7, 0, 1, 1, true};
  talker->step(next, [&] { EXPECT_TRUE(policy->execute(nested, next)); });
  EXPECT_EQ(delivered, 3u);
  EXPECT_EQ(resumed, 15u);
  EXPECT_EQ(policy->codePredictorTokens().size(), 18u);
  EXPECT_EQ(policy->talkerStep(), talkerStep + 1);
}

}  // namespace qwen3_policy_test
}  // namespace
}  // namespace tevra::test
