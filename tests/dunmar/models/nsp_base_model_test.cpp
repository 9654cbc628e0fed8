// The NPU base model over the simulated HTP backend: construction and teardown of its
// wrapper and buffers, the I/O description, adaptor hooks, LoRA weights and strengths,
// engine-state take-over, graph execution with tensor dumps and the tensor-spec dump.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dunmar/engines/EngineState.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "models/NspModelFixture.hpp"

namespace {
namespace nsp_base_model_test {

namespace fs = std::filesystem;
using dunmar::InferenceInfo;
using nlohmann::json;
using tevra::test::CapturingLogger;
using tevra::test::FdCapture;
using tevra::test::QnnSim;
using tevra::test::RecordingAdaptor;
using tevra::test::RpcSim;
using tevra::test::SimBinaries;
using tevra::test::simGraph;
using tevra::test::simTensor;
using tevra::test::TempDir;
using tevra::test::TestNspModel;

// Runs the base model against a simulated QNN backend and simulated RPC memory, and checks the
// backend calls, the buffer contents and the log. The base fixture holds the environment, the log
// capture and the parameters; start() writes graph descriptions as binaries, constructs a model
// from the current parameters and initializes first the model, then its I/O tensors. Parameters
// therefore have to be set before start(). Derived fixtures add adaptors, LoRA weights, binary
// sections and engine states on top of that path, and tests reach tensors through pointers into
// the model's buffers.
class NspBaseModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Attached before a model exists, so messages from construction and initialization are
    // captured as well; tests that compare exact texts clear the capture first.
    env->addLogger(capture.logger());
    params.modelDir = dir.path();
    params.debugPath = (dir.path() / "debug").string();
  }

  // A model started on the binaries, one split per binary.
  std::unique_ptr<TestNspModel> start(const std::vector<json>& graphsPerBinary) {
    // The fixture keeps the binaries, so they outlive the model returned to the test, and one test
    // can start several models.
    bins.push_back(std::make_unique<SimBinaries>(graphsPerBinary));
    auto model = std::make_unique<TestNspModel>(env, params, bins.back()->paths);
    // The order matters: the graphs have to be loaded before buffers can be laid out for their
    // tensors.
    EXPECT_TRUE(model->initializeModel());
    EXPECT_TRUE(model->initializeIOTensors());
    return model;
  }

  std::shared_ptr<dunmar::LoraConfig> lora(const json& config) {
    return std::make_shared<dunmar::LoraConfig>(config, "loraConfig", env);
  }

  // The simulators are declared first and so destroyed last, after the models held by tests or
  // derived fixtures have made their teardown calls.
  QnnSim sim;
  RpcSim rpc;
  TempDir dir;
  std::shared_ptr<dunmar::Env> env = tevra::test::makeTestEnv();
  CapturingLogger capture{4};
  dunmar::NspEngineParams params;
  std::vector<std::unique_ptr<SimBinaries>> bins;
};

// ---- construction and teardown ------------------------------------------------------------------

TEST_F(NspBaseModelTest, OwnBuffersUnlessSharedAndLoraByVersion) {
  // The configuration is present in both halves of the test; only the version decides whether the
  // model takes it. Version 0 leaves getLoraConfig() null, version 1 yields this same object.
  params.loraConfig = lora({{"lora-version", 1}, {"lora", json::array()}});
  params.loraVersion = 0;
  {
    TestNspModel model(env, params, {});
    ASSERT_NE(model.getIOTensor(), nullptr);
    EXPECT_EQ(model.getIOTensor()->getMemoryType(), dunmar::IOBuffer::kSharedMemory);
    // The API wrapper must use the same buffer manager as the model, not one of its own.
    EXPECT_EQ(model.getQnnApi()->getIOTensor(), model.getIOTensor());
    EXPECT_EQ(model.getLoraConfig(), nullptr);
  }
  params.sharedEngine = true;
  params.loraVersion = 1;
  TestNspModel shared(env, params, {});
  // A shared engine starts without buffers; it receives them later through applyEngineState().
  EXPECT_EQ(shared.getIOTensor(), nullptr);
  EXPECT_EQ(shared.getQnnApi()->getIOTensor(), nullptr);
  EXPECT_EQ(shared.getLoraConfig(), params.loraConfig);
}

TEST_F(NspBaseModelTest, DestructionDeregistersBeforeTheBackendGoes) {
  auto model = start({json::array({simGraph("g_ar1_cl64", {simTensor("x", "ufixed8", {1, 8})},
                                            {simTensor("y", "ufixed8", {1, 8})})})});
  const size_t registered = tevra::test::records(sim, "memRegister").size();
  // Without at least one registration, the count comparison below would hold for a teardown that
  // does nothing.
  ASSERT_GT(registered, 0u);
  model.reset();
  const auto order = sim.calls({"memDeregister", "backendFree"});
  ASSERT_FALSE(order.empty());
  // Memory handles belong to a live backend, so the backend must be freed after the last
  // deregistration.
  EXPECT_EQ(order.back(), "backendFree");
  EXPECT_EQ(std::count(order.begin(), order.end(), "memDeregister"), static_cast<long>(registered));
  // No simulated RPC allocation may remain once the model is gone.
  EXPECT_EQ(rpc.live(), 0);
}

// ---- I/O description ---------------------------------------------------------------------------

TEST_F(NspBaseModelTest, DescriptionOfEveryVariant) {
  // Two splits share the variant AR 1, CL 4096, and both have an input called "shared" with
  // different encodings. This shows how records are merged across splits and which encoding wins.
  // AR 128 exists in the first split only.
  auto model = start({
      json::array({simGraph("a_ar128_cl4096", {simTensor("big", "ufixed16", {1, 128})}, {simTensor("o", "ufixed16", {1, 4})}),
                   simGraph("a_ar1_cl4096",
                            {simTensor("shared", "ufixed16", {1, 4}, 0.5, -3), simTensor("ids", "QNN_DATATYPE_INT_32", {1, 1})},
                            {simTensor("o", "ufixed16", {1, 4})})}),
      json::array({simGraph("b_ar1_cl4096",
                            {simTensor("shared", "ufixed16", {1, 4}, 0.25, -1), simTensor("only1", "float32", {1, 2})},
                            {simTensor("o1", "ufixed8", {1, 4})})}),
  });
  // The description is built on the first request and then kept, which is why the second call
  // returns the same pointer.
  EXPECT_EQ(NspAccess::modelIOSpec(*model), nullptr);
  dunmar::NspModelIOSpec* spec = model->getModelIOSpec();
  EXPECT_EQ(model->getModelIOSpec(), spec);
  // The variant found in both splits is listed once.
  EXPECT_EQ(spec->getVariants(), (std::set<std::pair<int32_t, int32_t>>{{1, 4096}, {128, 4096}}));
  // An unknown variant gives null rather than an empty map, so callers have to check the pointer.
  EXPECT_EQ(spec->getInputSpec({64, 4096}), nullptr);
  EXPECT_EQ(spec->getOutputSpec({64, 4096}), nullptr);

  const auto* in = spec->getInputSpec({1, 4096});
  ASSERT_NE(in, nullptr);
  std::vector<std::string> names;
  for (const auto& [name, record] : *in) names.push_back(name);
  // Inputs of both splits end up in one map, ordered by name, with "shared" present once.
  EXPECT_EQ(names, (std::vector<std::string>{"ids", "only1", "shared"}));
  const dunmar::Tensor& shared = *in->at("shared");
  EXPECT_EQ(shared.scale, 0.5);  // the first split's record
  EXPECT_EQ(shared.offset, -3);
  EXPECT_EQ(shared.type, dunmar::Tensor::UFIXED_16);
  EXPECT_EQ(shared.count, 4u);
  // Dimensions are padded in front with ones to four entries, so {1, 4} becomes {1, 1, 1, 4}.
  EXPECT_EQ(shared.dims, (std::vector<uint32_t>{1, 1, 1, 4}));
  // The record only points at memory that the model's buffer manager owns.
  EXPECT_TRUE(shared.borrowed);
  const dunmar::Tensor& ids = *in->at("ids");
  EXPECT_EQ(ids.type, dunmar::Tensor::INT_32);
  // A tensor described without quantization gets scale 0 and offset 0, so 0 here means "not
  // quantised" and must not be used as a divisor.
  EXPECT_EQ(ids.scale, 0.0);
  EXPECT_EQ(ids.offset, 0);
  EXPECT_EQ(in->at("only1")->type, dunmar::Tensor::FLOAT_32);
  // The outputs are "o" from the first split and "o1" from the second.
  EXPECT_EQ(spec->getOutputSpec({1, 4096})->size(), 2u);

  // Records point into the model's buffers.
  uint16_t* buffer = model->input<uint16_t>("a_ar1_cl4096", "shared");
  // Checked first, because two null pointers would pass the equality below.
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(shared.data, buffer);
  // Writes through the record and reads through the model's pointer, which shows that both name
  // the same memory.
  static_cast<uint16_t*>(shared.data)[3] = 0xBEEF;
  EXPECT_EQ(buffer[3], 0xBEEF);
}

TEST_F(NspBaseModelTest, PerAxisTensorIsRefused) {
  json axis = simTensor("w", "ufixed8", {1, 2});
  // One scale and offset per element along axis 1. A record has room for a single pair, so such a
  // tensor cannot be described.
  axis["quant"] = {{"axis", 1}, {"scale_offsets", {{0.5, 0}, {0.25, 0}}}};
  auto model = start({json::array({simGraph("g_ar1_cl64", {axis}, {simTensor("y", "ufixed8", {1, 2})})})});
  try {
    // Starting the model succeeds; the refusal comes when the description is built.
    model->getModelIOSpec();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "only QNN_QUANTIZATION_ENCODING_SCALE_OFFSET is supported!");
  }
}

// ---- adaptors -------------------------------------------------------------------------------------

class NspAdaptorTest : public NspBaseModelTest {
 protected:
  void SetUp() override {
    NspBaseModelTest::SetUp();
    model = start({json::array({simGraph("g_ar1_cl64", {simTensor("x", "ufixed8", {1, 8})},
                                         {simTensor("y", "ufixed8", {1, 8})})})});
    // Drops the start-up messages, since the tests below compare complete lists of log lines.
    capture.clear();
  }
  std::unique_ptr<TestNspModel> model;
  // In order: AR 1, CL 64, 5 past tokens, offset 2, 1 token to process, 9 in total, last step.
  const InferenceInfo step{1, 64, 5, 2, 1, 9, true};
};

TEST_F(NspAdaptorTest, WithoutAdaptorsNothingIsBuilt) {
  // Starts as true to show that the call itself clears the flag.
  bool skip = true;
  EXPECT_TRUE(model->prepareAdaptorInputs(step, skip));
  EXPECT_FALSE(skip);
  EXPECT_TRUE(model->handleAdaptorOutputs(step));
  // With no adaptor registered, the cost of building the description is avoided.
  EXPECT_EQ(NspAccess::modelIOSpec(*model), nullptr);
  EXPECT_FALSE(model->registerModelIOAdaptor(nullptr));
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"nsp-base-model: Cannot register null ModelIOAdaptor"}));
}

TEST_F(NspAdaptorTest, EveryAdaptorIsCalledAndOneSkipIsEnough) {
  // The second argument makes this adaptor ask for the inference to be skipped.
  auto first = std::make_shared<RecordingAdaptor>("first", true);
  auto second = std::make_shared<RecordingAdaptor>("second");
  ASSERT_TRUE(model->registerModelIOAdaptor(first));
  ASSERT_TRUE(model->registerModelIOAdaptor(second));
  // Registration builds the description if needed and passes it to the adaptor's setup.
  EXPECT_EQ(first->spec, model->getModelIOSpec());
  bool skip = false;
  EXPECT_TRUE(model->prepareAdaptorInputs(step, skip));
  EXPECT_TRUE(skip);
  ASSERT_EQ(first->prepared.size(), 1u);
  // The second adaptor is still called after the first has asked to skip, and its own answer does
  // not clear the request.
  ASSERT_EQ(second->prepared.size(), 1u);
  for (const auto* a : {first.get(), second.get()}) {
    const InferenceInfo& got = a->prepared[0];
    EXPECT_EQ((std::vector<int32_t>{got.arSize, got.clSize, got.n_past, got.offset, got.n_process, got.total}),
              (std::vector<int32_t>{1, 64, 5, 2, 1, 9}));
    EXPECT_TRUE(got.isLast);
    // The adaptor receives the map of the step's variant itself, not a copy.
    EXPECT_EQ(a->lastInputs, model->getModelIOSpec()->getInputSpec({1, 64}));
  }
  EXPECT_TRUE(model->handleAdaptorOutputs(step));
  EXPECT_EQ(second->handled.size(), 1u);
  EXPECT_EQ(second->lastOutputs, model->getModelIOSpec()->getOutputSpec({1, 64}));
  model->resetAdaptors();
  EXPECT_EQ(first->resets + second->resets, 2);
  EXPECT_TRUE(capture.logged("nsp-base-model: Registering ModelIOAdaptor: first"));
  EXPECT_TRUE(capture.logged("nsp-base-model: Successfully registered ModelIOAdaptor: second"));
  EXPECT_TRUE(capture.logged("nsp-base-model: Adaptor 'first' requested to skip inference"));
  EXPECT_FALSE(capture.logged("nsp-base-model: Adaptor 'second' requested to skip inference"));
  EXPECT_TRUE(capture.logged("nsp-base-model: Calling reset on adaptor: second"));
}

TEST_F(NspAdaptorTest, UnknownVariantAndFailedSetup) {
  // The third argument makes setup fail.
  auto bad = std::make_shared<RecordingAdaptor>("x", false, false);
  EXPECT_FALSE(model->registerModelIOAdaptor(bad));
  auto good = std::make_shared<RecordingAdaptor>("good");
  ASSERT_TRUE(model->registerModelIOAdaptor(good));
  capture.clear();
  bool skip = false;
  // No variant has AR 64 and CL 4096, so both calls fail before they reach an adaptor.
  EXPECT_FALSE(model->prepareAdaptorInputs({64, 4096, 0, 0, 0, 0, false}, skip));
  EXPECT_FALSE(model->handleAdaptorOutputs({64, 4096, 0, 0, 0, 0, false}));
  EXPECT_EQ(capture.lines(), (std::vector<CapturingLogger::Line>{
                                 {1, "nsp-base-model: Failed to get input spec for AR-64 CL-4096"},
                                 {1, "nsp-base-model: Failed to get output spec for AR-64 CL-4096"}}));
  EXPECT_TRUE(good->prepared.empty());
  // The earlier failure leaves nothing behind: a known variant works with the same adaptor.
  EXPECT_TRUE(model->prepareAdaptorInputs(step, skip));
  EXPECT_EQ(good->prepared.size(), 1u);
  EXPECT_TRUE(bad->prepared.empty());
  EXPECT_EQ(bad->setups, 1);
  // An adaptor whose setup failed is not kept, so only the good one remains.
  EXPECT_EQ(model->getAdaptors().size(), 1u);
}

TEST_F(NspAdaptorTest, SetupFailureIsLogged) {
  auto bad = std::make_shared<RecordingAdaptor>("x", false, false);
  EXPECT_FALSE(model->registerModelIOAdaptor(bad));
  EXPECT_TRUE(capture.logged("nsp-base-model: ModelIOAdaptor 'x' setup failed"));
}

// ---- LoRA weights and strengths ----------------------------------------------------------------

class NspLoraTest : public NspBaseModelTest {
 protected:
  // Starts one split with two variants whose "alpha" tensors differ in size, 4 and 6 elements, so
  // that a strength matrix can be matched by its size. The three weight inputs cover 8-bit, 16-bit
  // and half-float storage.
  std::unique_ptr<TestNspModel> loraModel(const json& loraJson, uint8_t version) {
    params.loraConfig = lora(loraJson);
    params.loraVersion = version;
    return start({json::array({
        simGraph("g4_ar1_cl64",
                 {simTensor("lora_u8", "ufixed8", {1, 4}, 0.5, -128), simTensor("lora_u16", "ufixed16", {1, 4}, 0.5, -32768),
                  simTensor("lora_f16", "float16", {1, 4}), simTensor("alpha", "ufixed8", {1, 4}, 1.0 / 255, 0)},
                 {simTensor("y", "ufixed8", {1, 4})}),
        simGraph("g6_ar2_cl64", {simTensor("alpha", "ufixed8", {1, 6}, 1.0 / 255, 0)}, {simTensor("y", "ufixed8", {1, 4})}),
    })});
  }

  // Weight files hold plain 32-bit floats whatever the tensor's type; conversion to the stored
  // type happens when the model loads them.
  void writeRaw(const std::string& sub, const std::string& name, std::vector<float> values) {
    fs::create_directories(dir.path() / sub);
    std::ofstream(dir.path() / sub / (name + ".raw"), std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
  }

  static json v1(const json& adapters) { return {{"lora-version", 1}, {"lora", adapters}}; }
  // The alpha name is what applyAlphaTensor() is called with, while the tensor written is always
  // "alpha". The value at the same position is the strength set when the adapter's weights are
  // applied.
  static json adapter(const std::string& name, const std::string& path, const std::vector<std::string>& alphas,
                      const std::vector<float>& values) {
    return {{"adapter-name", name}, {"alpha-tensor-name", "alpha"}, {"alphas", alphas}, {"alpha-tensor-value", values},
            {"path", path}};
  }
};

TEST_F(NspLoraTest, FlushWritesTheQuantisedZero) {
  auto model = loraModel(v1(json::array()), 1);
  ASSERT_TRUE(NspAccess::hasLoraWeights(*model));
  uint8_t* u8 = model->input<uint8_t>("g4_ar1_cl64", "lora_u8");
  uint16_t* u16 = model->input<uint16_t>("g4_ar1_cl64", "lora_u16");
  uint16_t* f16 = model->input<uint16_t>("g4_ar1_cl64", "lora_f16");
  // Sevens differ from the expected zero patterns, so a tensor that the flush misses is noticed.
  std::memset(u8, 7, 4);
  std::fill(u16, u16 + 4, 7);
  std::fill(f16, f16 + 4, 7);
  EXPECT_TRUE(model->flushLoraWeights());
  // Real zero is stored as minus the offset: 0 / 0.5 + 128 = 128 here and 32768 for the 16-bit
  // tensor. Clearing the bytes to 0 would mean -64 at this scale and offset.
  EXPECT_EQ(std::vector<uint8_t>(u8, u8 + 4), std::vector<uint8_t>(4, 128));
  EXPECT_EQ(std::vector<uint16_t>(u16, u16 + 4), std::vector<uint16_t>(4, 32768));
  EXPECT_EQ(std::vector<uint16_t>(f16, f16 + 4), std::vector<uint16_t>(4, 0));

  // The accessor returns a reference, so the test can switch weight support off on a running
  // model.
  NspAccess::hasLoraWeights(*model) = false;
  capture.clear();
  EXPECT_FALSE(model->flushLoraWeights());
  EXPECT_FALSE(model->applyLoraWeights("a"));
  EXPECT_EQ(capture.texts(), (std::vector<std::string>(2, "qnn-htp: Model does not support LoRA weights.")));
}

TEST_F(NspLoraTest, WeightsAndTheFirstAdaptersStrength) {
  auto model = loraModel(v1(json::array({adapter("a", "wa", {"s"}, {0.5f})})), 1);
  writeRaw("wa", "lora_u8", {0.0f, 10.0f, -64.0f, 1000.0f, 99.0f});  // one more than needed
  writeRaw("wa", "lora_u16", {0.0f, 1.0f, 2.0f, 3.0f});
  writeRaw("wa", "lora_f16", {1.0f, -2.0f, 65504.0f, 0.0f});
  ASSERT_TRUE(model->applyLoraWeights("a"));
  uint8_t* u8 = model->input<uint8_t>("g4_ar1_cl64", "lora_u8");
  // The stored value is value / 0.5 + 128: 10 gives 148 and -64 gives 0, while 1000 would give
  // 2128 and is clamped to 255. The fifth value in the file is ignored.
  EXPECT_EQ(std::vector<uint8_t>(u8, u8 + 4), (std::vector<uint8_t>{128, 148, 0, 255}));
  uint16_t* u16 = model->input<uint16_t>("g4_ar1_cl64", "lora_u16");
  // The same rule with offset -32768: 1.0 / 0.5 + 32768 = 32770.
  EXPECT_EQ(std::vector<uint16_t>(u16, u16 + 4), (std::vector<uint16_t>{32768, 32770, 32772, 32774}));
  uint16_t* f16 = model->input<uint16_t>("g4_ar1_cl64", "lora_f16");
  // IEEE half-precision patterns; 65504 is the largest finite value, 0x7BFF.
  EXPECT_EQ(std::vector<uint16_t>(f16, f16 + 4), (std::vector<uint16_t>{0x3C00, 0xC000, 0x7BFF, 0}));
  uint8_t* alpha = model->input<uint8_t>("g4_ar1_cl64", "alpha");
  EXPECT_EQ(alpha[0], 127);  // 0.5 at scale 1/255, truncated
  EXPECT_EQ(model->getLoraConfig()->getAppliedAdapterName(), "a");

  // Strengths are clamped to the tensor's range: 2.0 would need 510 and becomes 255, -1.0 becomes
  // 0. For 0.5, 127.5 loses its fraction and becomes 127.
  const std::pair<float, uint8_t> strengths[] = {{2.0f, 255}, {-1.0f, 0}, {0.5f, 127}};
  for (const auto& [value, stored] : strengths) {
    EXPECT_TRUE(model->applyAlphaTensor("s", value));
    EXPECT_EQ(alpha[0], stored) << value;
  }
  capture.clear();
  EXPECT_FALSE(model->applyAlphaTensor("unknown", 1.0f));
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"qnn-htp: Could not find lora alpha tensor to apply"}));
}

TEST_F(NspLoraTest, ShortAndUnsafeWeightFiles) {
  auto model = loraModel(v1(json::array({adapter("a", "wa", {"s"}, {0.5f})})), 1);
  // The other two files are complete, so only the 8-bit tensor's file can cause the failure.
  writeRaw("wa", "lora_f16", {1.0f, 2.0f, 3.0f, 4.0f});
  writeRaw("wa", "lora_u16", {1.0f, 2.0f, 3.0f, 4.0f});
  writeRaw("wa", "lora_u8", {1.0f, 2.0f, 3.0f});
  capture.clear();
  EXPECT_FALSE(model->applyLoraWeights("a"));
  const std::string path = (dir.path() / "wa" / "lora_u8.raw").string();
  // The expected size is 4 elements of 4 bytes; the file has three floats, 12 bytes.
  EXPECT_TRUE(capture.logged("NSPModel: Could not load " + path + " - expected file size 16"));

  // An absolute directory replaces the model directory.
  TempDir other;
  // The helper replaces the configuration in the parameters, and the new model is constructed from
  // that one.
  auto abs = loraModel(v1(json::array({adapter("b", other.path().string(), {"s"}, {1.0f})})), 1);
  capture.clear();
  EXPECT_FALSE(abs->applyLoraWeights("b"));
  EXPECT_TRUE(capture.logged("NSPModel: Error opening file: " + (other.path() / "lora_f16.raw").string()));
}

TEST_F(NspLoraTest, UnsafeTensorNameIsRefused) {
  params.loraConfig = lora(v1(json::array({adapter("a", "wa", {"s"}, {0.5f})})));
  params.loraVersion = 1;
  // The name would climb out of the adapter's directory when joined to it. The refusal is based on
  // the name, so the test needs no weight file.
  auto model = start({json::array({simGraph("g_ar1_cl64", {simTensor("alpha", "ufixed8", {1, 1}), simTensor("lora/../../x", "ufixed8", {1, 4})},
                                            {simTensor("y", "ufixed8", {1, 4})})})});
  capture.clear();
  EXPECT_FALSE(model->applyLoraWeights("a"));
  EXPECT_TRUE(capture.logged("NSPModel: Refusing LoRA weight tensor name lora/../../x"))
      << testing::PrintToString(capture.texts());
}

TEST_F(NspLoraTest, MatrixGoesToTheVariantOfItsSize) {
  auto model = loraModel(v1(json::array({adapter("a", "wa", {"s"}, {0.5f})})), 1);
  // The configuration has no entry called "ignored", yet the call succeeds: the target is chosen
  // by the matrix size, here 2 x 3 = 6 elements.
  ASSERT_TRUE(model->applyLoraStrength2D("ignored", {{0.0f, 0.5f, 2.0f}, {-1.0f, 0.25f, 0.75f}}));
  uint8_t* six = model->input<uint8_t>("g6_ar2_cl64", "alpha");
  // Filled row by row with the same clamping and truncation: 0.25 x 255 = 63.75 gives 63, and 0.75
  // x 255 = 191.25 gives 191.
  EXPECT_EQ(std::vector<uint8_t>(six, six + 6), (std::vector<uint8_t>{0, 127, 255, 0, 63, 191}));
  // The byte escapes are the UTF-8 dash and arrow of the log messages.
  EXPECT_TRUE(capture.logged("qnn-htp: applyLoraStrength2D skipping variant n_tokens=1 \xE2\x80\x94 tensor size 4 != matrix size 6"));
  EXPECT_TRUE(capture.logged("qnn-htp: applyLoraStrength2D 2x3 \xE2\x86\x92 variant n_tokens=2"));
  // Five elements fit neither variant, and a matrix that reaches no tensor is a failure.
  EXPECT_FALSE(model->applyLoraStrength2D("ignored", {{1.0f, 1.0f, 1.0f, 1.0f, 1.0f}}));
}

TEST_F(NspLoraTest, AdaptersNeedVersionTwo) {
  auto model = loraModel(v1(json::array({adapter("a", "wa", {"s"}, {0.5f})})), 1);
  capture.clear();
  EXPECT_FALSE(model->applyLoraAdapter("a"));
  EXPECT_FALSE(model->releaseLoraAdapter("a"));
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"qnn-htp: Lora config is not enable for adapters",
                                                       "qnn-htp: Lora config is not enabled for adapters"}));
}

// ---- LoRA adapters from binary sections ------------------------------------------------------

class NspSectionTest : public NspBaseModelTest {
 protected:
  // One graph per split; the output scale is what a section changes.
  static json splitGraph(const std::string& name, double outScale) {
    return {{"name", name},
            {"inputs", {simTensor("alpha", "ufixed8", {1, 1}, 1.0 / 255, 0), simTensor("x", "ufixed8", {1, 4})}},
            {"outputs", {simTensor("y", "ufixed8", {1, 4}, outScale, 0, "APP_READ")}},
            {"weights", {{{"name", "w"}, {"data_type", "float32"}, {"dims", {4}}, {"values", {0, 0, 0, 0}}}}},
            {"program", {{"load", "r0", "in1"}, {"store", "out0", "r0"}}}};
  }

  // Prepares two splits whose output "y" starts at scale 1.0, plus two section files that change
  // it: b.bin to 0.25 in split 1 and q.bin to 0.125 in split 0. The scale read afterwards thus
  // tells which section took effect.
  std::unique_ptr<TestNspModel> sectionModel(bool lazy = false) {
    namespace fx = tevra::sim::fixtures;
    const fs::path base = dir.path() / "sections";
    fs::create_directories(base);
    fx::writeBytes(base / "b.bin", fx::makeBinarySection({{"graphs", {splitGraph("s1_ar1_cl64", 0.25)}}}));
    fx::writeBytes(base / "q.bin", fx::makeBinarySection({{"graphs", {splitGraph("s0_ar1_cl64", 0.125)}}}));
    // Section lists are indexed by split; b.bin stands in second place and so belongs to split 1.
    auto entry = [](const std::string& name, const std::string& alpha, float value) {
      return json{{"adapter-name", name}, {"alpha-tensor-name", "alpha"}, {"alphas", {alpha}},
                  {"alpha-tensor-value", {value}}, {"bin-sections", {"", "b.bin"}}};
    };
    // A and B are members of group G, whose section patches split 0; C is outside it.
    params.loraConfig = lora({{"lora-version", 2},
                              {"binsection-basedir", base.string()},
                              {"lora", {entry("A", "sa", 0.5f), entry("B", "sb", 2.0f), entry("C", "sc", 0.0f)}},
                              {"group", {{{"name", "G"}, {"quant-bin-sections", {"q.bin", ""}}, {"members", {"A", "B"}}}}}});
    params.loraVersion = 2;
    // Two inner arrays make two binaries and therefore two splits.
    bins.push_back(std::make_unique<SimBinaries>(
        std::vector<json>{json::array({splitGraph("s0_ar1_cl64", 1.0)}), json::array({splitGraph("s1_ar1_cl64", 1.0)})}));
    // With the lazy policy, sections are held back until the graph they belong to is executed.
    params.enableGraphSwitching = lazy;
    params.graphSwitchingLoraPolicy = lazy ? "lazy" : "";
    auto model = std::make_unique<TestNspModel>(env, params, bins.back()->paths);
    EXPECT_TRUE(model->initializeModel());
    EXPECT_TRUE(model->initializeIOTensors());
    return model;
  }

  // Names the graphs patched so far, in call order. The records accumulate over a test, so the
  // expected counts below are running totals.
  std::vector<std::string> applied() {
    std::vector<std::string> out;
    for (const auto& r : tevra::test::records(sim, "contextApplyBinarySection")) out.push_back(r["graph"]);
    return out;
  }
};

TEST_F(NspSectionTest, AdapterPatchesItsSplitsAndWritesItsStrength) {
  auto model = sectionModel();
  uint8_t* alpha = model->input<uint8_t>("s0_ar1_cl64", "alpha");
  ASSERT_TRUE(model->applyLoraAdapter("A"));
  // Group sections first (split 0), then the adapter's own, whose first entry is empty.
  EXPECT_EQ(applied(), (std::vector<std::string>{"s0_ar1_cl64", "s1_ar1_cl64"}));
  EXPECT_EQ(alpha[0], 127);
  EXPECT_EQ(model->getLoraConfig()->getAppliedAdapterName(), "A");
  // Reads the scale from the model's own variant records, which must follow the patched graph; -1
  // marks a graph that was not found.
  auto scaleOf = [&](const char* graph) {
    for (const auto& v : NspAccess::variants(*model))
      if (v.graphName == graph) return v.getOutput("y")->quantParams.at(0).scale;
    return -1.0;
  };
  EXPECT_EQ(scaleOf("s1_ar1_cl64"), 0.25);
  EXPECT_EQ(scaleOf("s0_ar1_cl64"), 0.125);

  // Same group: only the adapter's sections, and its own strength.
  ASSERT_TRUE(model->applyLoraAdapter("B"));
  EXPECT_EQ(applied(), (std::vector<std::string>{"s0_ar1_cl64", "s1_ar1_cl64", "s1_ar1_cl64"}));
  EXPECT_EQ(alpha[0], 255);
  // Outside the group: no group sections.
  ASSERT_TRUE(model->applyLoraAdapter("C"));
  // Three earlier calls plus C's own section make four.
  EXPECT_EQ(applied().size(), 4u);
  ASSERT_TRUE(model->applyLoraAdapter("A"));
  // C left the group, so returning to A applies the group's section again as well as A's own: 4 +
  // 2 = 6.
  EXPECT_EQ(applied().size(), 6u);
  EXPECT_EQ(alpha[0], 127);

  capture.clear();
  EXPECT_FALSE(model->applyLoraAdapter("none"));
  EXPECT_FALSE(model->releaseLoraAdapter("none"));
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"qnn-htp: Could not find lora adapters config to apply ",
                                                       "qnn-htp: Could not find lora adapter none to release"}));
}

TEST_F(NspSectionTest, LazySectionsAndRelease) {
  auto model = sectionModel(true);
  ASSERT_TRUE(model->applyLoraAdapter("A"));
  // Applying has succeeded, but nothing has reached the backend yet.
  EXPECT_TRUE(applied().empty());
  ASSERT_EQ(model->getQnnApi()->getCachedSections().size(), 1u);  // each list replaces the deferred ones
  // The first execution applies the deferred section; the second must not apply it again, hence
  // the single record below.
  ASSERT_TRUE(NspAccess::graphs(*model).at(1).execute(1, 64, 0, true, "lazy", false));
  ASSERT_TRUE(NspAccess::graphs(*model).at(1).execute(1, 64, 1, true, "lazy", false));
  EXPECT_EQ(applied(), (std::vector<std::string>{"s1_ar1_cl64"}));

  // Releasing an adapter that is not applied keeps the applied one's deferred sections.
  EXPECT_TRUE(model->releaseLoraAdapter("B"));
  EXPECT_EQ(model->getQnnApi()->getCachedSections().size(), 1u);
  EXPECT_EQ(model->getLoraConfig()->getAppliedAdapterName(), "A");
  EXPECT_TRUE(model->releaseLoraAdapter("A"));
  // Releasing the applied adapter also drops its deferred section, so a later execution cannot
  // patch the graph with it.
  EXPECT_TRUE(model->getQnnApi()->getCachedSections().empty());
  EXPECT_EQ(model->getLoraConfig()->getAppliedAdapterName(), "");
}

TEST_F(NspSectionTest, StateWithTheSameAdapterIsNotAppliedAgain) {
  auto model = sectionModel();
  ASSERT_TRUE(model->applyLoraAdapter("A"));
  const size_t before = applied().size();
  // The state carries the model's own configuration, in which A is already marked as applied.
  auto state = std::make_shared<dunmar::EngineState>(env, model->getLoraConfig());
  state->setIOTensor(model->getIOTensor());
  // An event is needed for the state to be taken over at all; with IO_NO_EVENT the call returns
  // early, as the engine-state tests show.
  ASSERT_TRUE(state->setIOEvent(dunmar::IO_ALLOCATE_REGISTER_EVENT));
  ASSERT_TRUE(model->applyEngineState(state));
  // Matching adapters add no section calls, so the total is unchanged.
  EXPECT_EQ(applied().size(), before);
  EXPECT_EQ(model->getLoraConfig(), state->getLoraConfig());
}

// ---- engine state ----------------------------------------------------------------------------------

class NspEngineStateTest : public NspBaseModelTest {
 protected:
  std::vector<json> graphs() {
    // Both graphs' "x" and "y" share one location, so one registration serves two descriptors.
    return {json::array({simGraph("g_ar1_cl64", {simTensor("x", "ufixed8", {1, 8}), simTensor("k", "ufixed8", {1, 8})},
                                  {simTensor("y", "ufixed8", {1, 8})}),
                         simGraph("g_ar2_cl64", {simTensor("x", "ufixed8", {1, 8})}, {simTensor("y", "ufixed8", {1, 8})})})};
  }
};

TEST_F(NspEngineStateTest, NoEventChangesNothing) {
  auto model = start(graphs());
  auto state = std::make_shared<dunmar::EngineState>(env, lora({{"lora-version", 1}, {"lora", json::array()}}));
  state->setIOTensor(model->getIOTensor());
  // The state offers a LoRA configuration the model lacks, but without an event not even that is
  // adopted. The call still counts as a success.
  ASSERT_TRUE(state->setIOEvent(dunmar::IO_NO_EVENT));
  const auto before = model->getIOTensor();
  EXPECT_TRUE(model->applyEngineState(state));
  EXPECT_EQ(model->getIOTensor(), before);
  EXPECT_EQ(model->getLoraConfig(), nullptr);
}

TEST_F(NspEngineStateTest, WithoutManagerANewOneIsMadeAndRegistered) {
  auto model = start(graphs());
  auto adaptor = std::make_shared<RecordingAdaptor>("a");
  ASSERT_TRUE(model->registerModelIOAdaptor(adaptor));
  const auto before = model->getIOTensor();
  auto cfg = lora({{"lora-version", 1}, {"lora", json::array()}});
  // No buffer manager is set on this state, so the model has to make one itself.
  auto state = std::make_shared<dunmar::EngineState>(env, cfg);
  ASSERT_TRUE(model->applyEngineState(state));
  ASSERT_NE(model->getIOTensor(), before);
  // The wrapper must move to the new manager together with the model, or it would go on using the
  // old buffers.
  EXPECT_EQ(model->getQnnApi()->getIOTensor(), model->getIOTensor());
  EXPECT_EQ(model->getLoraConfig(), cfg);
  // The version is taken from the adopted configuration.
  EXPECT_EQ(model->loraVersion, 1);
  uint8_t* x = model->input<uint8_t>("g_ar1_cl64", "x");
  ASSERT_NE(x, nullptr);
  // The adaptor was set up again against records of the new buffers.
  EXPECT_EQ(adaptor->setups, 2);
  // The old records pointed into the replaced buffers, so the description has to be rebuilt before
  // the adaptor sees it.
  EXPECT_EQ(adaptor->spec->getInputSpec({1, 64})->at("x")->data, x);
}

TEST_F(NspEngineStateTest, RegisterEventAfterTheCreatorIsGone) {
  auto state = std::make_shared<dunmar::EngineState>(env, nullptr);
  {
    // The scope ends the creator's life, while the state's shared pointer keeps the buffers alive.
    auto creator = start(graphs());
    state->setIOTensor(creator->getIOTensor());
    // Leaves a pattern that will show later whether the adopter sees this memory or a fresh
    // allocation.
    std::memset(creator->input<uint8_t>("g_ar1_cl64", "x"), 9, 8);
  }
  // The creator's teardown removed the registrations but not the memory, so what remains to be
  // done is to register it.
  ASSERT_EQ(state->getIOTensor()->getEvent(), dunmar::IO_REGISTER_EVENT);

  params.sharedEngine = true;
  auto adopter = start(graphs());
  ASSERT_EQ(adopter->getIOTensor(), nullptr);
  auto adaptor = std::make_shared<RecordingAdaptor>("a");
  // Registered while the model has no buffers; adoption has to give the adaptor records that point
  // to real memory.
  ASSERT_TRUE(adopter->registerModelIOAdaptor(adaptor));
  ASSERT_TRUE(adopter->applyEngineState(state));
  EXPECT_EQ(adopter->getIOTensor(), state->getIOTensor());
  EXPECT_EQ(adopter->getQnnApi()->getIOTensor(), state->getIOTensor());
  uint8_t* x = adopter->input<uint8_t>("g_ar1_cl64", "x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x[7], 9);  // the same buffers, registered again
  EXPECT_EQ(adaptor->spec->getInputSpec({1, 64})->at("x")->data, x);
  // Both variants place "x" at the same location, so they share one address.
  EXPECT_EQ(adopter->input<uint8_t>("g_ar2_cl64", "x"), x);
  // Graphs hold their own pointer to the buffer manager; it is set to the adopted one before they
  // are executed directly.
  NspAccess::graphs(*adopter).at(0).ioTensor = adopter->getIOTensor();
  EXPECT_TRUE(NspAccess::graphs(*adopter).at(0).execute(1, 64, 0, false, "", false));
  // Executing the second variant shows that its descriptors were also bound to the shared
  // registration.
  EXPECT_TRUE(NspAccess::graphs(*adopter).at(0).execute(2, 64, 0, false, "", false));
}

// ---- execution and dumps ------------------------------------------------------------------------

TEST_F(NspBaseModelTest, ExecutionFailureAndTensorDumps) {
  params.debugTensors = true;
  auto model = start({json::array({simGraph("g_ar1_cl64", {simTensor("input_ids", "ufixed8", {1, 4})},
                                            {simTensor("y", "ufixed8", {1, 4})})})});
  auto& graph = NspAccess::graphs(*model).at(0);
  // The variant is addressed with 4 tokens, the length of "input_ids", although the graph's name
  // says ar1. Iterations 9 and 10 lie on either side of the dump limit.
  for (int32_t it : {0, 3, 9, 10}) ASSERT_TRUE(graph.execute(4, 64, it, false, "", false));
  const fs::path base = fs::path(model->settings().debugPath) / "g_ar1_cl64";
  EXPECT_TRUE(fs::exists(base / "003_in_input_ids"));
  EXPECT_TRUE(fs::exists(base / "009_out_y"));
  // Dumping stops after iteration 9, which bounds the number of files in a long run.
  EXPECT_FALSE(fs::exists(base / "010_in_input_ids"));
  EXPECT_EQ(fs::file_size(base / "000_in_input_ids"), 4u);

  // Makes one graphExecute call in the simulator fail.
  sim.inject("graphExecute", 1);
  capture.clear();
  EXPECT_FALSE(graph.execute(4, 64, 11, false, "", false));
  EXPECT_TRUE(capture.logged("qnn-htp: graph-exec failed for graph 0 - g_ar1_cl64"));
}

TEST_F(NspBaseModelTest, TensorSpecFiles) {
  params.debugSpecs = true;
  auto model = start({json::array({simGraph("a", {simTensor("input_ids", "ufixed8", {1, 128}, 0.5, -3)},
                                            {simTensor("y", "float32", {1, 2})}),
                                   simGraph("b", {}, {simTensor("logits", "ufixed16", {2, 2})})})});
  // The start-up path alone writes the files when debugSpecs is set; the test makes no dump call
  // here.
  const json a = json::parse(std::ifstream(fs::path(model->settings().debugPath) / "spec.a.json"));
  EXPECT_EQ(a["graph_name"], "a");
  EXPECT_EQ(a["inputs"][0]["dims"], json({1, 1, 1, 128}));
  // The width is counted in bytes: 1 for an 8-bit type.
  EXPECT_EQ(a["inputs"][0]["bitwidth"], 1);
  EXPECT_EQ(a["inputs"][0]["dtype"], "QNN_DATATYPE_UFIXED_POINT_8");
  EXPECT_EQ(a["outputs"][0]["scale"], json({0.0}));
  // The file is read again as text, because parsing hides the number format, the white space and
  // the key order checked below.
  std::ifstream raw(fs::path(model->settings().debugPath) / "spec.a.json");
  const std::string text((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"scale\": [0.50000000000000000000], \"offset\": [-3] }"), std::string::npos);
  EXPECT_EQ(text.substr(0, 25), "{\n\t\"graph_name\" : \"a\",\n\t\"");
  EXPECT_EQ(text.back(), '}');
  EXPECT_LT(text.find("\"inputs\""), text.find("\"outputs\""));
  const json b = json::parse(std::ifstream(fs::path(model->settings().debugPath) / "spec.b.json"));
  // A graph without inputs still gets the key, with an empty array.
  EXPECT_EQ(b["inputs"], json::array());
  EXPECT_EQ(b["outputs"].size(), 1u);

  // No debug directory: spec files and tensor dumps land below the working directory.
  const fs::path before = fs::current_path();
  fs::create_directories(dir.path() / "work");
  // The working directory belongs to the whole process, so it is restored before the checks that
  // follow.
  fs::current_path(dir.path() / "work");
  params.debugPath.clear();
  params.debugTensors = true;
  auto rooted = start({json::array({simGraph("c_ar1_cl64", {simTensor("input_ids", "ufixed8", {1, 4})},
                                             {simTensor("y", "ufixed8", {1, 4})})})});
  // The result is stored and checked later, so that a failed execution cannot leave the test in
  // the wrong directory.
  const bool ran = NspAccess::graphs(*rooted).at(0).execute(4, 64, 0, false, "", false);
  fs::current_path(before);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(fs::exists(dir.path() / "work" / "spec.c_ar1_cl64.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "work" / "c_ar1_cl64" / "000_in_input_ids"));
  // With an empty debug path, joining with a slash would point at the file system root.
  EXPECT_FALSE(fs::exists("/spec.c_ar1_cl64.json"));

  // A debug path that is a file.
  std::ofstream(dir.path() / "plain") << "x";
  params.debugPath = (dir.path() / "plain").string();
  // Both dumps are off so that start() succeeds and the exception can come only from the explicit
  // call below.
  params.debugSpecs = false;
  params.debugTensors = false;
  auto plain = start({json::array(
      {simGraph("a", {simTensor("input_ids", "ufixed8", {1, 128}, 0.5, -3)}, {simTensor("y", "float32", {1, 2})})})});
  try {
    plain->dumpTensorSpecs();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The directory part is a regular file, so opening the spec file below it fails, and the
    // message names the full path.
    EXPECT_EQ(std::string(e.what()), "Error opening file : " + params.debugPath + "/spec.a.json");
  }
}

}  // namespace nsp_base_model_test
}  // namespace
