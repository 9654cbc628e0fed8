// Named-tensor binding, attention-mask fill words, zeroing of unconnected inputs and the
// shared-engine take-over, over graphs loaded on the simulated backend.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/IOTensor.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "models/language/NspLanguageModelFixture.hpp"

namespace {
namespace nsp_model_bind_test {

using nlohmann::json;
using tevra::test::decoderGraph;
using tevra::test::LanguageModelTest;
using tevra::test::simTensor;
using tevra::test::TestLanguageModel;

class BindTest : public LanguageModelTest {
 public:
  // Brought up and bound as the engine would, validation skipped where a case breaks it on
  // purpose.
  std::unique_ptr<TestLanguageModel> bound(const std::vector<json>& binaries, bool& result) {
    writeBinaries(binaries);
    auto model = make();
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; the later steps therefore run even if this one fails.
    EXPECT_TRUE(model->initializeModel()) << model->m_lastError;
    EXPECT_TRUE(model->initializeIOTensors());
    // Handed back instead of checked here, since some cases need the binding to fail and still
    // look at the model afterwards.
    result = model->initializeTensorPointers();
    return model;
  }
};

TEST_F(BindTest, SharedBufferBindsTheLargestVariant) {
  bool ok = false;
  auto model = bound({json::array({decoderGraph("g_ar1_cl32", 1, 32), decoderGraph("g_ar4_cl32", 4, 32)})}, ok);
  ASSERT_TRUE(ok);
  // Ruling out null first keeps the next comparison from passing on two missing tensors.
  ASSERT_NE(NspAccess::inputTensor(*model), nullptr);
  EXPECT_EQ(NspAccess::inputTensor(*model),
            NspAccess::variantByGraphName(*model).at("g_ar4_cl32")->findInput("input_ids"));
  // The limit follows the widest variant too: 4 from AR-4, not 1 from AR-1.
  EXPECT_EQ(model->getMaxSingleTurnInputLength(), 4u);
  EXPECT_NE(model->getRopeTables().at("default_").sinTensor(), nullptr);
  EXPECT_EQ(model->getRopeTables().at("default_").dataType(), QNN_DATATYPE_FLOAT_16);
}

// Same-named inputs share one buffer on this backend; the AR-1 descriptor is pointed at
// another tensor's buffer to stand for a model whose variants disagree.
TEST_F(BindTest, SeparateBuffersAreRefusedWhileOtherNamesStillBind) {
  // The steps are spelled out instead of using bound(), because the descriptor has to change after
  // the buffers exist and before the pointers are bound.
  writeBinaries({json::array({decoderGraph("g_ar1_cl32", 1, 32), decoderGraph("g_ar4_cl32", 4, 32)})});
  auto model = make();
  ASSERT_TRUE(model->initializeModel());
  ASSERT_TRUE(model->initializeIOTensors());
  auto* small = NspAccess::variantByGraphName(*model).at("g_ar1_cl32");
  small->findInput("input_ids")->tensor = small->findInput("position_ids_sin")->tensor;
  EXPECT_FALSE(model->initializeTensorPointers());
  EXPECT_TRUE(loggedPrefix("input_ids has different addresses: "));
  EXPECT_TRUE(logged("qnn-htp: Error in setting up named tensor pointers."));
  // The clash on input_ids fails the call as a whole but does not cut it short: the mask still
  // lands on the AR-4 descriptor and the rotary tables are still bound.
  EXPECT_EQ(model->getAttentionMask().tensor(),
            NspAccess::variantByGraphName(*model).at("g_ar4_cl32")->findInput("attention_mask"));
  EXPECT_NE(model->getRopeTables().at("default_").cosTensor(), nullptr);
}

TEST_F(BindTest, HiddenStatesMoveToTheTargetSlot) {
  json g = decoderGraph("g_ar1_cl32", 1, 32);
  g["inputs"].push_back(simTensor("hidden_states", "float32", {1, 1, 1, 16}));
  bool ok = false;
  auto model = bound({json::array({g})}, ok);
  ASSERT_TRUE(ok);
  // One input must fill exactly one of the two slots, so the plain slot is checked to be empty as
  // well as the target slot to be filled.
  EXPECT_EQ(NspAccess::hiddenStatesTensor(*model), nullptr);
  ASSERT_NE(NspAccess::targetHiddenStatesTensor(*model), nullptr);
  EXPECT_EQ(NspAccess::targetHiddenStatesTensor(*model)->name, "hidden_states");
}

TEST_F(BindTest, GroupTensorsAndValidMaskType) {
  dunmar::CacheGroupConfig swa;
  swa.prefix = "swa_";
  swa.attentionMaskTensorName = "swa_attention_mask";
  params.cacheGroups["swa_"] = swa;
  json g = decoderGraph("g_ar1_cl32", 1, 32);
  g["inputs"].push_back(simTensor("valid_token_mask", "ufixed8", {1, 1, 1, 1}));
  // Starts as true so that the false expected below can only come from the binding itself.
  bool ok = true;
  auto model = bound({json::array({g})}, ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(logged("Couldn't find attn mask swa_attention_mask for group swa_"));
  // The type checks run only while the binding succeeded: with the group satisfied, the 8-bit
  // valid mask is refused on its own.
  params.cacheGroups.erase("swa_");
  // bound() builds a new model from params, so the group had to be erased before this call; the
  // model built earlier is not reused.
  auto second = bound({json::array({g})}, ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(loggedPrefix("Valid mask tensor has unsupported type "));
  EXPECT_TRUE(logged("Only 8-bit, 16-bit and 32-bit activations are supported"));
}

// Float masks attend with 0 and mask with -1000.0 in their own width (0xE3D0 and 0xC47A0000).
// Unsigned masks attend with the type's largest value and mask with 0, except that an 8-bit
// encoder mask uses 1 and 0.
TEST_F(BindTest, MaskFillWordsFollowTheMaskType) {
  struct Case {
    const char* type;
    bool encoder;
    uint32_t attend;
    uint32_t masked;
  } cases[] = {{"float16", false, 0x0000, 0xE3D0},
               {"float32", false, 0, 0xC47A0000},
               {"ufixed8", false, 0xFF, 0x00},
               {"ufixed16", false, 0xFFFF, 0x0000},
               {"ufixed8", true, 1, 0}};
  for (const Case& c : cases) {
    // Set on every pass and before bound(), which builds the model from params; a value set later
    // would miss that model.
    params.isEncoder = c.encoder;
    json g = decoderGraph("g_ar1_cl32", 1, 32, c.type);
    if (c.encoder) g["inputs"].push_back(simTensor("token_type_ids", "int32", {1, 1}));
    bool ok = false;
    auto model = bound({json::array({g})}, ok);
    EXPECT_TRUE(ok) << c.type;
    EXPECT_EQ(model->getAttentionMask().attendValue(), c.attend) << c.type << c.encoder;
    EXPECT_EQ(model->getAttentionMask().maskedValue(), c.masked) << c.type << c.encoder;
  }
}

TEST_F(BindTest, OneByteFloatMaskIsRefused) {
  writeBinaries({json::array({decoderGraph("g_ar1_cl32", 1, 32, "float16")})});
  auto model = make();
  ASSERT_TRUE(model->initializeModel());
  ASSERT_TRUE(model->initializeIOTensors());
  // Only the width changes, and it counts bytes; the data type stays float16. The pair matches no
  // float mask format, so the binding has to refuse it.
  NspAccess::variantByGraphName(*model).at("g_ar1_cl32")->findInput("attention_mask")->dims.bitwidth = 1;
  EXPECT_FALSE(model->initializeTensorPointers());
}

TEST_F(BindTest, UnconnectedInputsAreZeroedOnceInTheirOwnFormat) {
  json g = decoderGraph("g_ar1_cl32", 1, 32);
  // Zero is stored as the negated offset: -32768 gives 32768, which is 0x8000 or the bytes 00 80,
  // and -3 gives 3. The offsets are nonzero so that a plain memset to 0 would fail the checks.
  g["inputs"].push_back(simTensor("extra_u16", "ufixed16", {1, 1, 1, 4}, 1.0, -32768));
  g["inputs"].push_back(simTensor("extra_u8", "ufixed8", {1, 1, 1, 4}, 1.0, -3));
  g["inputs"].push_back(simTensor("extra_f32", "float32", {1, 1, 1, 4}));
  g["inputs"].push_back(simTensor("extra_i64", "int64", {1, 1, 1, 2}));
  g["inputs"].push_back(simTensor("past_extra", "ufixed8", {1, 1, 1, 4}, 1.0, -3));
  g["inputs"].push_back(simTensor("anchor_buffer_0_in", "ufixed8", {1, 1, 1, 4}, 1.0, -3));
  writeBinaries({json::array({g})});
  auto model = make();
  ASSERT_TRUE(model->initializeModel());
  ASSERT_TRUE(model->initializeIOTensors());
  for (const char* name : {"extra_u16", "extra_u8", "extra_f32", "extra_i64", "past_extra", "anchor_buffer_0_in"}) {
    auto* t = NspAccess::variantByGraphName(*model).at("g_ar1_cl32")->findInput(name);
    // A pattern that is neither 0 nor any expected zero point, so a buffer that was skipped can be
    // told from one that was filled.
    std::memset(model->inputBuffer<uint8_t>("g_ar1_cl32", name), 0xAB, t->dims.getSize());
  }
  // Drops the lines logged while loading, so the count below covers this one call. The call comes
  // before any pointer binding and does not depend on it.
  capture.clear();
  model->initializeUnconnectedInputs();
  auto bytes = [&](const char* name) {
    const auto* p = model->inputBuffer<uint8_t>("g_ar1_cl32", name);
    const auto n = NspAccess::variantByGraphName(*model).at("g_ar1_cl32")->findInput(name)->dims.getSize();
    return std::vector<uint8_t>(p, p + n);
  };
  EXPECT_EQ(bytes("extra_u16"), (std::vector<uint8_t>{0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80}));
  EXPECT_EQ(bytes("extra_u8"), std::vector<uint8_t>(4, 3));
  EXPECT_EQ(bytes("extra_f32"), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(bytes("extra_i64"), std::vector<uint8_t>(16, 0xAB));  // width 8: untouched
  // The two inputs named past_extra and anchor_buffer_0_in are passed over: their bytes keep the
  // pattern and they add no log line.
  EXPECT_EQ(bytes("past_extra"), std::vector<uint8_t>(4, 0xAB));
  EXPECT_EQ(bytes("anchor_buffer_0_in"), std::vector<uint8_t>(4, 0xAB));
  int zeroLines = 0;
  for (const auto& line : capture.texts())
    if (line.rfind("Found unconnected input tensor", 0) == 0) ++zeroLines;
  // Four lines but three fills: extra_i64 is reported as well, although its 8-byte elements are
  // then left alone. The graph's regular inputs are not reported.
  EXPECT_EQ(zeroLines, 4);
  EXPECT_TRUE(logged("Found unconnected input tensor \"extra_u16\": Initializing to zero."));
  // The refusal shows up in the return value when the function is called directly. A null tensor,
  // by contrast, counts as success because there is nothing to fill.
  EXPECT_FALSE(
      model->zeroInitializeTensor(NspAccess::variantByGraphName(*model).at("g_ar1_cl32")->findInput("extra_i64")));
  EXPECT_TRUE(model->zeroInitializeTensor(nullptr));
}

TEST_F(BindTest, ToInputTensorNameReplacesTheFirstOutOnly) {
  // The trailing "out" must survive, so a replacement of every match would break this name. A name
  // without "out" comes back unchanged.
  EXPECT_EQ(dunmar::QnnNspModel::toInputTensorName("past_key_out_0_out"), "past_key_in_0_out");
  EXPECT_EQ(dunmar::QnnNspModel::toInputTensorName("logits"), "logits");
}

TEST_F(BindTest, SharedEngineTakesOverOnTheFirstEventOnly) {
  const std::vector<json> binaries = {json::array({decoderGraph("g_ar1_cl32", 1, 32)})};
  writeBinaries(binaries);
  auto owner = make();
  ASSERT_TRUE(loadSteps(*owner));
  auto state = std::make_shared<dunmar::EngineState>(env, nullptr);
  // The owner's buffers reach the second model only through this state, so the owner has to be
  // loaded before its IO tensor is handed over.
  state->setIOTensor(owner->getIOTensor());

  // Set after the owner was built, so that only the second model is a shared one.
  params.sharedEngine = true;
  auto model = make();
  ASSERT_TRUE(model->initializeModel()) << model->m_lastError;
  ASSERT_TRUE(model->validateModel());
  // The load steps return at once.
  EXPECT_TRUE(model->initializeIOTensors());
  model->initializeUnconnectedInputs();
  EXPECT_TRUE(model->initializeTensorPointers());
  // Both pointers still being null shows that the successful returns above did no work; allocation
  // and binding are left to applyEngineState.
  EXPECT_EQ(NspAccess::inputTensor(*model), nullptr);
  EXPECT_EQ(model->getIOTensor(), nullptr);

  std::vector<bool> seen;
  // Records the flag passed on each call, so the list shows both how often the hook ran and with
  // what value. It gets false during the take-over, while sharedEngine reads true once the call
  // has returned.
  model->onKVManager = [&](bool shared) { seen.push_back(shared); };
  EXPECT_TRUE(model->applyEngineState(state));
  EXPECT_EQ(seen, std::vector<bool>{false});
  EXPECT_TRUE(model->sharedEngine);
  EXPECT_NE(model->getIOTensor(), nullptr);
  EXPECT_NE(NspAccess::inputTensor(*model), nullptr);
  EXPECT_TRUE(logged("qnn-htp: Event triggered IO_ALLOCATE_REGISTER_EVENT"));

  // The event is now recorded as handled: a second application does nothing.
  const auto* before = model->getIOTensor().get();
  // Success here means there was nothing to handle: the hook count stays at 1 and the IO tensor is
  // the same object as before.
  EXPECT_TRUE(model->applyEngineState(state));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(model->getIOTensor().get(), before);
  EXPECT_TRUE(logged("qnn-htp: Event triggered IO_NO_EVENT"));
}

}  // namespace nsp_model_bind_test
}  // namespace
