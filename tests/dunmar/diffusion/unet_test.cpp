// The encoder-decoder model factory and the U-Net over the scripted training engine: the
// factory's refusals, the seed, the reproducible noise and timesteps, the training step's map
// and refusals, and the forwarded queries.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/CapturingLogger.hpp"
#include "support/Capture.hpp"
#include "support/DiffusionFixtures.hpp"
#include "support/TestEngine.hpp"
#include "support/TrainingEngine.hpp"
#include "dunmar/diffusion/DDPMScheduler.hpp"
#include "dunmar/encoders/EncoderDecoder.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/diffusion/UNET.hpp"

namespace {
namespace unet_test {

using dunmar::EncoderDecoder;
using dunmar::Tensor;
using dunmar::TrainingData;
using dunmar::UNET;
using nlohmann::json;
using tevra::test::bitsOf;
using tevra::test::CapturingLogger;
using tevra::test::floatsOf;
using tevra::test::floatTensor;
using tevra::test::halfTensor;
using tevra::test::halvesOf;
using tevra::test::int64sOf;
using tevra::test::int64Tensor;
using tevra::test::TrainingEngineHook;
using tevra::test::TrainingScript;

using Lines = std::vector<CapturingLogger::Line>;

// The text of what `make` throws; empty when it throws nothing.
template <class Make>
std::string thrownText(Make make) {
  // Only exceptions derived from std::exception are turned into text; a thrown value of another
  // type passes through and fails the test that called this. Comparing the result with a non-empty
  // message checks at once that something was thrown and what it said.
  try {
    make();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// Seed 0: the first three normal values (as floats), the fourth (kept for the next draw) and
// the timestep drawn after the three.
const std::vector<float> kSeedZeroNoise{1.9128045f, -0.09447956f, -2.0794079f};
constexpr float kSeedZeroCached = -1.46132815f;
// This depends on the state the noise draws leave in the random engine: noise for the first batch
// comes first, then its timestep. Swapping the two draws, or drawing noise for all iterations up
// front, changes this number even with the same seed.
constexpr int64_t kSeedZeroTimestep = 542;

// The fixture gives each test a fresh environment whose log lines land in m_log, and a temporary
// directory for configuration files. Models are locals of the test bodies, so they are gone before
// these members are destroyed.
class UnetTest : public ::testing::Test {
 protected:
  UnetTest() : m_env(tevra::test::makeTestEnv()) { m_env->addLogger(m_log.logger()); }

  std::unique_ptr<EncoderDecoder> make(const json& config) { return EncoderDecoder::create(m_env, "x", config); }

  // The reference form of dynamic_cast throws std::bad_cast when the factory built another type,
  // so a wrong model fails the test here. The reference is valid only while the caller's
  // unique_ptr holds the model.
  UNET& unet(const std::unique_ptr<EncoderDecoder>& model) { return dynamic_cast<UNET&>(*model); }

  // The settings go to a file because the "scheduler" entry of the configuration takes a path. Two
  // schedulers in one test need different names, or the second file would take the first one's
  // place.
  std::filesystem::path schedulerFile(const json& settings, const std::string& name = "scheduler.json") {
    return tevra::test::writeTextFile(m_dir.path(), name, settings.dump());
  }

  // Members are constructed in this order and released in reverse. The log exists before the
  // constructor body hands its logger to the environment, and the fixture lets go of the
  // environment before the log and the directory disappear.
  tevra::test::TempDir m_dir;
  CapturingLogger m_log;
  std::shared_ptr<dunmar::Env> m_env;
};

// The smallest engine entry the factory accepts while a hook is installed. It has no
// "training_config", so models built from it use seed 0.
const json kEngine = {{"type", "libtorch"}};

// Type names are case-sensitive: "unet" gets past the type check and fails later on the missing
// engine, while "UNET" is unknown. A type that is present but not a string, null included, is a
// JSON type error and does not fall back to the default.
TEST_F(UnetTest, TheFactoryRefusesWhatItDoesNotBuild) {
  // The hook must exist before a model is built, since it is what makes the "libtorch" engine type
  // available; without it creation ends with "engine not found".
  TrainingEngineHook hook;
  const struct {
    json config;
    std::string text;
  } cases[] = {
      {{{"type", "vae"}, {"engine", kEngine}}, "vae: encoder not found"},
      {{{"type", "UNET"}, {"engine", kEngine}}, "UNET: encoder not found"},
      {{{"type", 7}}, "[json.exception.type_error.302] type must be string, but is number"},
      {{{"type", nullptr}}, "[json.exception.type_error.302] type must be string, but is null"},
      // A U-Net by default, which requires "engine".
      {json::array(), "dunmar: mandatory config key : (engine) not found in : []\n"},
      {{{"type", "unet"}}, "dunmar: mandatory config key : (engine) not found in : {\"type\":\"unet\"}\n"},
      {{{"engine", {{"type", "libtorch"}, {"training_config", json::array()}}}},
       "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    EXPECT_EQ(thrownText([&] { make(c.config); }), c.text);
  }
}

// Both forms end in the same type lookup as the JSON form, so a "vae" file gives the same refusal.
// A path that does not exist is reported by name, and malformed text surfaces as the JSON
// library's own parse error.
TEST_F(UnetTest, TheStreamAndPathFormsReadTheConfiguration) {
  TrainingEngineHook hook;
  const auto vae = tevra::test::writeTextFile(m_dir.path(), "vae.json", R"({"type": "vae"})");
  EXPECT_EQ(thrownText([&] { EncoderDecoder::create(m_env, "x", vae); }), "vae: encoder not found");
  const auto missing = m_dir.path() / "none.json";
  EXPECT_EQ(thrownText([&] { EncoderDecoder::create(m_env, "x", missing); }), missing.string() + ": file does not exist");
  std::istringstream broken("{\"engine\": ");
  EXPECT_THROW(EncoderDecoder::create(m_env, "x", broken), json::parse_error);
  const auto good = tevra::test::writeTextFile(m_dir.path(), "unet.json", json{{"engine", kEngine}}.dump());
  // The configuration has no "type", so the default applies. The pointer form of dynamic_cast
  // gives null for another type. The created model is a temporary that dies at the end of this
  // statement, so the pointer may be compared with null but not kept.
  EXPECT_NE(dynamic_cast<UNET*>(EncoderDecoder::create(m_env, "x", good).get()), nullptr);
}

// No hook is installed here. The configuration that builds a model in the other tests is refused,
// which shows that the scripted engine is reachable through the hook alone.
TEST_F(UnetTest, TheShippedEngineFactoryRefusesTheTrainingEngine) {
  EXPECT_EQ(thrownText([&] { make({{"engine", kEngine}}); }), "libtorch: engine not found");
}

TEST_F(UnetTest, TheEngineMustOutputEmbeddings) {
  TrainingScript script;
  // The mask is 1 + 4 + 8 = 13, which leaves the bit of value 2 clear. Construction must then
  // fail, before a model exists that could train.
  script.features = 1 | 4 | 8;
  TrainingEngineHook hook(script);
  EXPECT_EQ(thrownText([&] { make({{"engine", kEngine}}); }), "engine must output embeddings");
}

TEST_F(UnetTest, TheSeedIsReadAsAnUnsignedNumber) {
  TrainingEngineHook hook;
  const struct {
    json engine;
    uint32_t seed;
  } cases[] = {
      {kEngine, 0},
      {{{"type", "libtorch"}, {"training_config", {{"target_tensor_name", "noise_input"}}}}, 0},
      {{{"type", "libtorch"}, {"training_config", {{"random_seed", 42}}}}, 42},
      {{{"type", "libtorch"}, {"training_config", {{"random_seed", 3.9}}}}, 3},
      {{{"type", "libtorch"}, {"training_config", {{"random_seed", true}}}}, 1},
      {{{"type", "libtorch"}, {"training_config", {{"random_seed", -1}}}}, 4294967295u},
      {{{"type", "libtorch"}, {"training_config", {{"random_seed", 4294967298}}}}, 2},
      // Floating values out of range clamp.
      {{{"type", "libtorch"}, {"training_config", {{"random_seed", 1e12}}}}, 4294967295u},
      {{{"type", "libtorch"}, {"training_config", {{"random_seed", -2.5}}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine.dump());
    const auto model = make({{"engine", c.engine}});
    EXPECT_EQ(unet(model).randomSeed(), c.seed);
    // With no scheduler configured the timestep range defaults to 1000, which is the range the
    // seed-zero timestep is drawn from.
    EXPECT_EQ(unet(model).trainTimesteps(), 1000);
    EXPECT_EQ(unet(model).scheduler(), nullptr);
  }
  // A seed that is present must be a number. Null is refused here, although a missing
  // "random_seed" quietly gives 0, and a string is not parsed.
  for (const auto& wrong : {std::pair{json("x"), "string"}, {json(nullptr), "null"}, {json::array(), "array"}}) {
    const json engine = {{"type", "libtorch"}, {"training_config", {{"random_seed", wrong.first}}}};
    EXPECT_EQ(thrownText([&] { make({{"engine", engine}}); }),
              std::string("[json.exception.type_error.302] type must be number, but is ") + wrong.second);
  }
}

// One encode call fills the caller's map with noise, timesteps and noisy inputs, hands it to the
// engine for a single training step and returns the engine's result. The expected values hold only
// for a fresh model, because drawing advances the generator.
TEST_F(UnetTest, SeedZeroDrawsThePublishedNoiseAndTimestep) {
  TrainingScript script;
  script.noiseDims = {1, 3};
  script.timestepDims = {1, 1};
  script.result = {0.25f, 0.5f};
  TrainingEngineHook hook(script);
  const auto model = make({{"engine", kEngine}});
  const auto engine = hook.last();

  TrainingData data;
  // Two iterations with one batch each, of 3 and 1 elements. The noise count follows the input
  // tensor, so the first batch leaves one normal value over and the second uses exactly that one.
  data["image_embeddings"] = {{floatTensor({1, 2, 3}, {1, 3})}, {floatTensor({4}, {1})}};
  data["class_labels"] = {{int64Tensor({9}, {1})}};
  EXPECT_EQ(model->encode(data), (std::vector<float>{0.25f, 0.5f}));

  ASSERT_EQ(engine->trained.size(), 1u);
  const TrainingData& trained = engine->trained[0];
  // Two entries came from the caller and three were added: "noise_input", "timestep" and
  // "noisy_model_input". Entries the model does not use itself, such as "class_labels", are passed
  // on.
  EXPECT_EQ(trained.size(), 5u);
  EXPECT_EQ(int64sOf(trained.at("class_labels")[0][0]), (std::vector<int64_t>{9}));
  const Tensor& noise = trained.at("noise_input")[0][0];
  // Bit patterns are compared, so there is no rounding tolerance and a zero of the wrong sign
  // would also fail.
  EXPECT_EQ(bitsOf(floatsOf(noise)), bitsOf(kSeedZeroNoise));
  EXPECT_EQ(noise.dims, script.noiseDims);
  const Tensor& step = trained.at("timestep")[0][0];
  EXPECT_EQ(int64sOf(step), (std::vector<int64_t>{kSeedZeroTimestep}));
  EXPECT_EQ(step.dims, script.timestepDims);
  // The cached fourth value starts the next iteration without consuming engine output.
  EXPECT_EQ(bitsOf(floatsOf(trained.at("noise_input")[1][0])), bitsOf(std::vector<float>{kSeedZeroCached}));
  // Without a scheduler the noised inputs are empty and unchecked.
  for (const auto& iteration : trained.at("noisy_model_input")) {
    ASSERT_EQ(iteration.size(), 1u);
    EXPECT_EQ(iteration[0].count, 0u);
  }
  // The caller's map holds what the engine was given.
  EXPECT_EQ(data.at("timestep").size(), 2u);
  EXPECT_EQ(int64sOf(data.at("timestep")[0][0]), (std::vector<int64_t>{kSeedZeroTimestep}));
}

TEST_F(UnetTest, NoiseTakesTheInputsHalfPrecision) {
  TrainingScript script;
  TrainingEngineHook hook(script);
  const auto model = make({{"engine", kEngine}});
  TrainingData data;
  data["image_embeddings"] = {{halfTensor({0x3C00, 0x4000, 0x4200}, {3})}};
  model->encode(data);
  const Tensor& noise = hook.last()->trained.at(0).at("noise_input")[0][0];
  EXPECT_EQ(noise.type, Tensor::FLOAT_16);
  std::vector<uint16_t> expected;
  // The expected halves come from the same float sequence as the full-precision test. Half
  // precision therefore changes the stored form of the noise, not how many values are drawn or in
  // which order.
  for (const float value : kSeedZeroNoise) expected.push_back(dunmar::fp32ToFp16(value));
  EXPECT_EQ(halvesOf(noise), expected);
  // Timestep dimensions default to one value when the engine gives none.
  EXPECT_EQ(hook.last()->trained.at(0).at("timestep")[0][0].dims, (std::vector<uint32_t>{1}));

  // Noise takes the type of its input, so an integer input leaves no usable type and is refused,
  // with the type's number and the position in the message.
  TrainingData integers;
  integers["image_embeddings"] = {{tevra::test::int32Tensor({1, 2}, {2})}};
  EXPECT_EQ(thrownText([&] { model->encode(integers); }),
            "Unsupported model input data type 3 for generated noise at iteration 0, batch 0");
}

TEST_F(UnetTest, TheSchedulerMixesEveryBatch) {
  TrainingEngineHook hook;
  const auto model = make({{"engine", kEngine},
                           {"scheduler", {{"path", schedulerFile({{"num_train_timesteps", 50}}).string()}}}});
  // The file's num_train_timesteps replaces the default of 1000 and also bounds the timesteps
  // drawn below.
  EXPECT_EQ(unet(model).trainTimesteps(), 50);
  const auto scheduler = std::dynamic_pointer_cast<dunmar::DDPMScheduler>(unet(model).scheduler());
  ASSERT_NE(scheduler, nullptr);

  // Iterations of 4 and 6 batches: 4 of each are used; the user's larger noise list shrinks
  // to the same shape and its tensors are used as they are.
  TrainingData data;
  std::vector<std::vector<Tensor>> noise(3);
  for (size_t i = 0; i < 2; ++i) {
    for (size_t b = 0; b < (i == 0 ? 4u : 6u); ++b) {
      // The value marks the position: iteration 1, batch 2 gives v = 12 and the tensor {12, -12,
      // 6}. A batch mixed with the wrong input would show in the comparison.
      const float v = static_cast<float>(i * 10 + b);
      // Calling this on each pass is harmless, since resizing to the current size changes nothing;
      // it has to come before the indexing on the next line.
      data["image_embeddings"].resize(2);
      data["image_embeddings"][i].push_back(floatTensor({v, -v, 0.5f * v}, {1, 3}));
    }
  }
  for (auto& iteration : noise) {
    for (size_t b = 0; b < 7; ++b) iteration.push_back(floatTensor({0.125f * b, 1.0f, -2.0f}, {1, 3}));
  }
  data["noise_input"] = noise;
  model->encode(data);
  const TrainingData& trained = hook.last()->trained.at(0);
  for (const char* name : {"noisy_model_input", "noise_input", "timestep"}) {
    ASSERT_EQ(trained.at(name).size(), 2u) << name;
    for (const auto& iteration : trained.at(name)) EXPECT_EQ(iteration.size(), 4u) << name;
  }
  for (size_t i = 0; i < 2; ++i) {
    for (size_t b = 0; b < 4; ++b) {
      // The timesteps are random, so the test checks their range and then uses the drawn value to
      // recompute the expected mix with the model's own scheduler.
      const auto t = int64sOf(trained.at("timestep")[i][b]).at(0);
      ASSERT_GE(t, 0);
      ASSERT_LT(t, 50);
      EXPECT_EQ(floatsOf(trained.at("noise_input")[i][b]), floatsOf(noise[i][b]));
      const Tensor expected =
          scheduler->add_noise(data.at("image_embeddings")[i][b], noise[i][b], {static_cast<int32_t>(t)});
      EXPECT_EQ(bitsOf(floatsOf(trained.at("noisy_model_input")[i][b])), bitsOf(floatsOf(expected)));
    }
  }
}

// A refused call must have no partial effect: the added entries may reach the caller's map only
// once every batch has passed its checks. The messages name the iteration and batch that failed,
// counted from 0.
TEST_F(UnetTest, BadTrainingDataLeavesTheMapUntouched) {
  TrainingEngineHook hook;
  const auto model = make({{"engine", kEngine}});
  // With this beta_schedule value the scheduler yields an empty tensor, which gives the last case
  // its "expected 3, got 0".
  const auto withEmptySchedule =
      make({{"engine", kEngine},
            {"scheduler", {{"path", schedulerFile({{"num_train_timesteps", 10}, {"beta_schedule", "Linear"}}, "linear.json").string()}}}});
  const auto input = [] { return floatTensor({1, 2, 3, 4}, {4}); };
  struct Case {
    const char* text;
    TrainingData data;
    bool emptySchedule = false;
  };
  std::vector<Case> cases;
  cases.push_back({"Training data is empty", {}});
  cases.push_back({"Training data is empty", {{"image_embeddings", {{}}}}});
  cases.push_back({"Invalid model input data size at iteration 0, batch 0", {{"image_embeddings", {{floatTensor({}, {0})}}}}});
  // Iteration 0 has two batches and iteration 1 has one, so batch 1 is missing there and counts as
  // an invalid size. Extra batches in a later iteration are dropped instead, as the 4 and 6
  // batches of the scheduler test show.
  cases.push_back({"Invalid model input data size at iteration 1, batch 1",
                   {{"image_embeddings", {{input(), input()}, {input()}}}}});
  cases.push_back({"User-provided noise size 3 doesn't match model input size 4 at iteration 0, batch 0",
                   {{"image_embeddings", {{input()}}}, {"noise_input", {{floatTensor({1, 2, 3}, {3})}}}}});
  // Once the caller supplies noise it must cover every batch in use; a gap is refused and not
  // filled with generated values. The same holds for timesteps in the next case.
  cases.push_back({"User-provided noise missing for iteration 1, batch 0",
                   {{"image_embeddings", {{input()}, {input()}}}, {"noise_input", {{input()}}}}});
  cases.push_back({"User-provided timestep missing for iteration 0, batch 1",
                   {{"image_embeddings", {{input(), input()}}}, {"timestep", {{int64Tensor({1}, {1})}}}}});
  cases.push_back({"User-provided timestep tensor is empty at iteration 0, batch 0",
                   {{"image_embeddings", {{input()}}}, {"timestep", {{int64Tensor({}, {0})}}}}});
  cases.push_back({"Unsupported timestep data type at iteration 0, batch 0. Expected INT_64",
                   {{"image_embeddings", {{input()}}}, {"timestep", {{tevra::test::int32Tensor({1}, {1})}}}}});
  cases.push_back({"Scheduler returned wrong size: expected 3, got 0 at iteration 0, batch 0",
                   {{"image_embeddings", {{floatTensor({1, 2, 3}, {1, 3})}}}},
                   true});
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> keysBefore;
    for (const auto& entry : c.data) keysBefore.push_back(entry.first);
    const TrainingData before = c.data;
    EXPECT_EQ(thrownText([&] { (c.emptySchedule ? withEmptySchedule : model)->encode(c.data); }), c.text);
    ASSERT_EQ(c.data.size(), before.size());
    // The map has as many entries as before and at() finds each earlier name, so no key was added
    // or exchanged. The sizes show that no list was trimmed; tensor contents are not compared.
    for (const auto& [name, iterations] : before) {
      ASSERT_EQ(c.data.at(name).size(), iterations.size()) << name;
      for (size_t i = 0; i < iterations.size(); ++i) ASSERT_EQ(c.data.at(name)[i].size(), iterations[i].size()) << name;
    }
  }
  // This covers the engines of both models: a refusal comes before any training step is started.
  for (const auto& engine : hook.engines()) EXPECT_TRUE(engine->trained.empty());
}

TEST_F(UnetTest, GivenTimestepsAreUsedByTheirLowBits) {
  TrainingEngineHook hook;
  const auto model = make({{"engine", kEngine},
                           {"scheduler", {{"path", schedulerFile({{"num_train_timesteps", 1000}}, "given.json").string()}}}});
  TrainingData data;
  data["image_embeddings"] = {{floatTensor({1, 2, -1}, {1, 3})}};
  data["noise_input"] = {{floatTensor({0, 0.5f, 0.25f}, {1, 3})}};
  // 2^32 + 999: the low 32 bits are 999.
  data["timestep"] = {{int64Tensor({4294968295}, {1})}};
  model->encode(data);
  const TrainingData& trained = hook.last()->trained.at(0);
  EXPECT_EQ(bitsOf(floatsOf(trained.at("noisy_model_input")[0][0])),
            bitsOf(std::vector<float>{0.00635281671f, 0.512695551f, 0.243642136f}));
  // The truncated value is used for the mixing alone. The engine still receives the caller's
  // 64-bit timestep unchanged.
  EXPECT_EQ(int64sOf(trained.at("timestep")[0][0]), (std::vector<int64_t>{4294968295}));
}

TEST_F(UnetTest, QueriesAndLoraSavingGoToTheEngine) {
  TrainingScript script;
  script.noiseDims = {4, 64, 64};
  script.dataType = "QNN_DATATYPE_FLOAT_16";
  script.scale = 0.5;
  script.offset = -3;
  script.byteWidth = 2;
  TrainingEngineHook hook(script);
  const auto model = make({{"engine", kEngine}});
  const auto engine = hook.last();

  // The vector starts with a value so that the check below also shows the answer replacing old
  // contents, not being appended to them.
  std::vector<uint32_t> dims{9};
  model->get_dimensions(dims, static_cast<dunmar::LayerType>(0));
  EXPECT_EQ(dims, script.noiseDims);
  std::string dataType;
  double scale = 0;
  int32_t offset = 0;
  uint64_t width = 0;
  model->get_tensorQuantParam(dataType, scale, offset, width, static_cast<dunmar::LayerType>(30));
  EXPECT_EQ(dataType, "QNN_DATATYPE_FLOAT_16");
  EXPECT_EQ(scale, 0.5);
  EXPECT_EQ(offset, -3);
  EXPECT_EQ(width, 2u);
  // The layer types reach the engine as plain numbers, in call order and without being checked by
  // the model.
  EXPECT_EQ(engine->queriedKinds, (std::vector<int32_t>{0, 30}));

  script.saveAnswer = false;
  // A new script applies to engines created afterwards. The first model's engine keeps its earlier
  // answer, which is why one save succeeds and the other fails below.
  hook.setScript(script);
  const auto refusing = make({{"engine", kEngine}});
  m_log.clear();
  EXPECT_TRUE(model->saveLoraAdapter("style", "primary"));
  EXPECT_FALSE(refusing->saveLoraAdapter("style", "secondary"));
  // Both engines saw the request, including the one that refused it. A refusal comes back as false
  // with one warning in the log, and success logs nothing.
  EXPECT_EQ(engine->savedAdapters, (std::vector<std::string>{"style"}));
  EXPECT_EQ(hook.last()->savedAdapters, (std::vector<std::string>{"style"}));
  EXPECT_EQ(m_log.lines(), (Lines{{tevra::log::kWarn, "UNET::saveLoraAdapter: failed for style"}}));
}

TEST_F(UnetTest, TheBaseOperationsItKeepsRefuseAndLog) {
  TrainingEngineHook hook;
  const auto model = make({{"engine", kEngine}});
  // Building a model may log as well, so the lines so far are dropped to let the exact comparison
  // below hold.
  m_log.clear();
  const dunmar::Kpi& kpi = model->kpis();
  // The refusal is logged, yet the call still records one sample. With a single sample the last,
  // total, smallest and largest values must be equal, whatever time was measured.
  EXPECT_EQ(kpi.count, 1u);
  EXPECT_EQ(kpi.last, kpi.total);
  EXPECT_EQ(kpi.min, kpi.last);
  EXPECT_EQ(kpi.max, kpi.last);
  std::unordered_set<std::string> names{"kept"};
  model->input_names(names);
  EXPECT_EQ(names, (std::unordered_set<std::string>{"kept"}));
  EXPECT_EQ(m_log.lines(), (Lines{{tevra::log::kError, "unet-EncoderDecoder does not support kpis method"},
                                  {tevra::log::kError, "unet-EncoderDecoder does not support input_names method"}}));
}

TEST_F(UnetTest, TheConfigurationLineIsFormattedOnlyAtVerboseLevel) {
  TrainingEngineHook hook;
  const json config = {{"engine", kEngine}, {"context", {{"size", 64}}}};
  for (const int32_t level : {3, 4}) {
    SCOPED_TRACE(level);
    // Each level gets its own log and environment, so the fixture's logger has no part in the
    // counts.
    CapturingLogger log(level);
    auto env = tevra::test::makeTestEnv();
    env->addLogger(log.logger());
    EncoderDecoder::create(env, "x", config);
    const std::string line = "embedding-new: unet config " + config.dump();
    size_t seen = 0;
    for (const auto& logged : log.lines()) seen += logged.text == line ? 1 : 0;
    if (level == 3) {
      // Zero formatted lines means more than zero visible lines: the configuration is not even
      // turned into text when the level would discard it.
      EXPECT_EQ(log.formatted(), 0u);
    } else {
      EXPECT_EQ(seen, 1u);
      EXPECT_EQ(log.lines().front(), (CapturingLogger::Line{tevra::log::kVerbose, line}));
    }
  }
}

}  // namespace unet_test
}  // namespace
