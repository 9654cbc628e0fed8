// The encoder-decoder object of the diffuser node: its construction (the shipped refusal, the
// names, the environment), the operations it forwards to its model, its registries and
// binders, and a whole training step through the scripted training engine.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "tevra/ConfigExpect.hpp"
#include "support/DiffusionFixtures.hpp"
#include "EncoderDecoder.hpp"
#include "Profiler.hpp"
#include "support/ResourceManager.hpp"
#include "support/TestEngine.hpp"
#include "support/TrainingEngine.hpp"
#include "config/EncoderDecoderValidation.hpp"
#include "dunmar/diffusion/DDPMScheduler.hpp"
#include "dunmar/diffusion/DiffusionScheduler.hpp"
#include "dunmar/encoders/EncoderDecoder.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/encoders/EncoderDecoderFactory.hpp"

namespace {
namespace encoder_decoder_test {

using dunmar::Tensor;
using dunmar::TrainingData;
using nlohmann::json;
using tevra::EncoderDecoder;
using tevra::test::bitsOf;
using tevra::test::floatsOf;
using tevra::test::TrainingEngineHook;
using tevra::test::TrainingScript;

// An engine section that validates: the backend, a checkpoint model, training settings.
json engineSection() {
  // The adapter, the seed, the thread counts, the batch size and the optimizer settings come back
  // under the engine layer's key names in kEndToEndEngine. A change of a value here has to be made
  // there as well, or ATrainingStepReachesTheEngine fails on its configuration comparison.
  return json::parse(R"({
    "version": 1,
    "backend": {"version": 1, "type": "libtorch", "device": "cpu"},
    "model": {"version": 1, "type": "checkpoint",
      "checkpoint": {"model-basedir": "models", "data-type": "float32",
        "lora": {"version": 1, "lora-version": 2,
          "adapters": [{"version": 1, "name": "style", "bin-sections": ["style.bin"]}]}}},
    "training-config": {"random-seed": 7, "torch-num-threads": 2, "torch-num-inter-op-threads": 1, "batch-size": 2},
    "optimizer-config": {"opt-name": "SGD", "learning-rate": 0.01}
  })");
}

json nodeConfig(json encoderDecoder) { return json{{"encoder-decoder", std::move(encoderDecoder)}}; }

// A null engine leaves the key out instead of writing a null value. So unetObject(nullptr) yields
// only version and type, which is how the missing-engine case is built.
json unetObject(json engine = engineSection()) {
  json object = {{"version", 1}, {"type", "unet"}};
  if (!engine.is_null()) object["engine"] = std::move(engine);
  return object;
}

// Returns the message of the standard exception that make throws, or an empty string when it
// returns normally. A comparison with a non-empty message therefore also fails when nothing was
// thrown. Anything that is not a std::exception passes through to the test framework.
std::string thrownText(const std::function<void()>& make) {
  try {
    make();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// Reads the number behind the fixed prefix, so "encoder-decoder12" gives 12. The rfind call with
// position 0 matches at the very start only. A wrong prefix is recorded without stopping, after
// which stoul throws if no digits follow.
uint32_t sequenceOf(const std::string& name) {
  const std::string prefix = "encoder-decoder";
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  return static_cast<uint32_t>(std::stoul(name.substr(prefix.size())));
}

// A model of type "recorder" that keeps what it is asked; `throwing` makes the tensor queries
// write a first dimension and throw, `foreign` throw something that is no standard exception.
class RecordingModel : public dunmar::EncoderDecoder {
 public:
  // The type string given to the base is what getType of the wrapping object is expected to
  // report. The model gets no configuration, only a null json.
  explicit RecordingModel(const std::shared_ptr<dunmar::Env>& env) : dunmar::EncoderDecoder(env, "recorder", json()) {}

  bool saveLoraAdapter(const std::string& adapter, const std::string& role) override {
    // The request is kept before the answer is given, so a save that is answered with false still
    // shows up in saves.
    saves.push_back(adapter + "/" + role);
    return answer;
  }
  void get_dimensions(std::vector<uint32_t>& dims, dunmar::LayerType layer) override {
    layers.push_back(layer);
    // The assignment replaces whatever the caller had in dims and happens before either throw. A
    // failing call thus leaves {7} and a successful one {7, 8}, which lets a test see that partial
    // output is passed on as it is.
    dims = {7};
    // This check precedes the one for throwing, so with both flags set the int is thrown. A test
    // can turn foreign on without turning throwing off.
    if (foreign) throw 5;
    if (throwing) throw std::runtime_error("Engine not initialized");
    dims.push_back(8);
  }
  void get_tensorQuantParam(std::string& dataType, double& scale, int32_t& offset, uint64_t& width,
                            dunmar::LayerType layer) override {
    layers.push_back(layer);
    // Unlike get_dimensions, this one throws before it writes any output, and it does not look at
    // foreign.
    if (throwing) throw std::runtime_error("Engine not initialized");
    dataType = "QNN_DATATYPE_UFIXED_POINT_8";
    scale = 0.25;
    offset = -128;
    width = 1;
  }

  std::vector<std::string> saves;
  // Layer types are kept as plain integers in call order, shared by both tensor queries. That lets
  // a test compare them with bare numbers such as 30.
  std::vector<int32_t> layers;
  // What saveLoraAdapter returns: true becomes 0 from saveLora, false becomes -1.
  bool answer = true;
  bool throwing = false;
  bool foreign = false;
};

// Registers "recorder" (the last one built is kept) and "nothing" (an empty model).
class RecorderHook {
 public:
  RecorderHook() {
    // The factory captures this, so the hook has to stay alive and in place for as long as a
    // "recorder" can be built.
    dunmar::detail::registerTestEncoderDecoder("recorder", [this](const std::shared_ptr<dunmar::Env>& env, const json&) {
      auto model = std::make_unique<RecordingModel>(env);
      // The raw pointer is taken before ownership moves to the caller. It stays valid only while
      // the encoder-decoder that received the model is alive, so tests keep that object in a local
      // variable.
      last = model.get();
      return std::unique_ptr<dunmar::EncoderDecoder>(std::move(model));
    });
    // Returning an empty pointer without throwing is the one way to reach the constructor's own
    // "Could not create" error.
    dunmar::detail::registerTestEncoderDecoder("nothing", [](const std::shared_ptr<dunmar::Env>&, const json&) {
      return std::unique_ptr<dunmar::EncoderDecoder>();
    });
  }
  // Null factories replace both entries, since the "recorder" factory refers to this hook and must
  // not be called after it is gone. Tests that follow then start without these types.
  ~RecorderHook() {
    dunmar::detail::registerTestEncoderDecoder("recorder", nullptr);
    dunmar::detail::registerTestEncoderDecoder("nothing", nullptr);
  }
  // Null until a recorder is built, and overwritten by each later one. A test with two objects
  // reads the second model here after the second construction.
  RecordingModel* last = nullptr;
};

// With the default null environment the constructor makes its own, which
// TheEnvironmentIsGivenOrMade checks. The caller reaches the model itself through
// RecorderHook::last, so a hook must exist before this is called.
std::shared_ptr<EncoderDecoder> recorder(const std::shared_ptr<tevra::log::Logger>& logger = nullptr,
                                         const std::shared_ptr<dunmar::Env>& env = nullptr) {
  return std::make_shared<EncoderDecoder>(nodeConfig({{"type", "recorder"}}), nullptr, logger, env);
}

// No training hook is installed here, so the factory in its normal state is what answers. Each
// configuration first passes validation, which shows that the refusal comes from the engine lookup
// and not from the schema.
TEST(EncoderDecoderObject, TheShippedEngineFactoryRefusesEveryValidConfiguration) {
  // The variant with lora-version 1, whose adapter is given by path instead of by a list of
  // bin-sections.
  json lora1 = engineSection();
  lora1["model"]["checkpoint"]["lora"] = {{"version", 1}, {"lora-version", 1},
                                          {"adapters", {{{"version", 1}, {"name", "a"}, {"path", "a"}}}}};
  json bare = json::parse(R"({"version": 1, "backend": {"version": 1, "type": "libtorch"},
                              "model": {"version": 1, "type": "checkpoint", "checkpoint": {}}})");
  tevra::test::TempDir dir;
  json scheduled = unetObject(bare);
  // The settings file is never written. Validation accepts the path all the same, and the expected
  // message stays the engine's, so the missing file does not come to light first.
  scheduled["scheduler"] = {{"version", 1}, {"path", (dir.path() / "none.json").string()}};
  const auto env = tevra::test::makeTestEnv();
  for (const json& object : {unetObject(), unetObject(lora1), unetObject(bare), scheduled}) {
    SCOPED_TRACE(object.dump());
    ASSERT_NO_THROW(tevra::validateEncoderDecoderConfig(object));
    EXPECT_EQ(thrownText([&] { EncoderDecoder(nodeConfig(object), nullptr, nullptr, env); }), "libtorch: engine not found");
    // The second route goes through a Config object made from text and without an environment. It
    // has to end in the same message as the json route above.
    const std::string text = nodeConfig(object).dump();
    const auto config = std::make_shared<EncoderDecoder::Config>(text.c_str());
    EXPECT_EQ(thrownText([&] { EncoderDecoder(config, nullptr, nullptr); }), "libtorch: engine not found");
  }
  // Without an engine object the engine factory misses its type.
  EXPECT_EQ(thrownText([&] { EncoderDecoder(nodeConfig(unetObject(nullptr)), nullptr, nullptr, env); }),
            "dunmar: mandatory config key : (type) not found in : "
            "{\"training_config\":{\"target_tensor_name\":\"noise_input\"}}\n");
}

// A failed construction uses up a number too. The test puts one between two that succeed and looks
// at the distance of their names.
TEST(EncoderDecoderObject, EveryConstructionDrawsAName) {
  TrainingEngineHook hook;
  const auto env = tevra::test::makeTestEnv();
  const EncoderDecoder first(nodeConfig(unetObject()), nullptr, nullptr, env);
  // With this script the constructor gets an engine but refuses it for its output, so the failure
  // comes late enough to show that the name was already drawn.
  TrainingScript noEmbeddings;
  noEmbeddings.features = 1;
  hook.setScript(noEmbeddings);
  EXPECT_EQ(thrownText([&] { EncoderDecoder(nodeConfig(unetObject()), nullptr, nullptr, env); }),
            "engine must output embeddings");
  // The default script has to be put back, or the third construction would fail like the second.
  hook.setScript(TrainingScript{});
  const EncoderDecoder third(nodeConfig(unetObject()), nullptr, nullptr, env);
  // With the first at n, the refused one took n + 1 and this one n + 2. Only the difference is
  // checked, because other tests in the same process draw from the same sequence.
  EXPECT_EQ(sequenceOf(third.getName()), sequenceOf(first.getName()) + 2);
  EXPECT_EQ(first.getType(), "unet");
}

TEST(EncoderDecoderObject, TheEnvironmentIsGivenOrMade) {
  RecorderHook models;
  tevra::test::CapturingLogger log;
  const auto env = tevra::test::makeTestEnv();
  const auto given = recorder(log.logger(), env);
  ASSERT_NE(models.last, nullptr);
  EXPECT_EQ(models.last->getEnv(), env);
  // Construction hands the logger to the environment but does not bind it to the object, so its
  // bound count stays at 0. Binding is a separate step, tested in RegistriesAndBinders.
  EXPECT_EQ(env->getLoggers().count(log.logger()), 1u);
  EXPECT_EQ(log.logger()->boundCount.load(), 0);
  EXPECT_EQ(given->getType(), "recorder");

  // From here on models.last is the second object's model. The first object is still held by
  // given, so the two environments exist side by side and their pointers can be compared.
  const auto made = recorder(log.logger());
  ASSERT_NE(models.last->getEnv(), nullptr);
  EXPECT_NE(models.last->getEnv(), env);
  EXPECT_NE(models.last->getEnv()->getResourceManager(), nullptr);
  EXPECT_EQ(models.last->getEnv()->getLogger(), log.logger());

  EXPECT_TRUE(tevra::test::throwsTevra(
      [] { EncoderDecoder(nodeConfig({{"type", "nothing"}}), nullptr, nullptr, tevra::test::makeTestEnv()); },
      TEVRA_STATUS_ERROR_CREATE_FAILED, "Could not create an encoder-decoder object"));
}

// Saving translates the caller's role into one of the two names the model knows, and only then
// calls the model.
TEST(EncoderDecoderObject, SaveLoraMapsTheRoleFirst) {
  RecorderHook models;
  const auto object = recorder();
  RecordingModel& model = *models.last;
  for (const char* role : {"draft", "target", "primary", "secondary"}) EXPECT_EQ(object->saveLora("a", role, nullptr), 0);
  // In the order of the loop, draft becomes secondary and target becomes primary, while primary
  // and secondary stay as they are.
  EXPECT_EQ(model.saves, (std::vector<std::string>{"a/secondary", "a/primary", "a/primary", "a/secondary"}));
  model.saves.clear();
  EXPECT_TRUE(tevra::test::throwsTevra([&] { object->saveLora("a", "bogus", nullptr); }, TEVRA_STATUS_ERROR_JSON_SCHEMA,
                                       "Unrecognized engine role: bogus"));
  // The unknown role threw during the mapping, so the model must not have seen a request.
  EXPECT_TRUE(model.saves.empty());
  model.answer = false;
  // A refusal by the model is reported as -1 and not as an exception, in contrast to the unknown
  // role above.
  EXPECT_EQ(object->saveLora("b", "primary", nullptr), -1);
  EXPECT_EQ(model.saves, (std::vector<std::string>{"b/primary"}));
}

TEST(EncoderDecoderObject, TensorQueriesTurnStandardExceptionsIntoMinusOne) {
  RecorderHook models;
  const auto object = recorder();
  RecordingModel& model = *models.last;
  std::vector<uint32_t> dims;
  // The number 30 is cast to a layer type to show that the value is passed to the model without
  // being checked or changed.
  EXPECT_EQ(object->getDimensions(static_cast<dunmar::LayerType>(30), dims), 0);
  EXPECT_EQ(dims, (std::vector<uint32_t>{7, 8}));
  std::string dataType;
  double scale = 0;
  int32_t offset = 0;
  uint64_t width = 0;
  EXPECT_EQ(object->getTensorQuantParam(static_cast<dunmar::LayerType>(0), dataType, scale, offset, width), 0);
  EXPECT_EQ(dataType, "QNN_DATATYPE_UFIXED_POINT_8");
  // Exact comparison is fine here, since 0.25 has an exact binary form and is only handed through.
  EXPECT_EQ(scale, 0.25);
  EXPECT_EQ(offset, -128);
  EXPECT_EQ(width, 1u);
  EXPECT_EQ(model.layers, (std::vector<int32_t>{30, 0}));

  model.throwing = true;
  EXPECT_EQ(object->getDimensions(static_cast<dunmar::LayerType>(0), dims), -1);
  EXPECT_EQ(dims, (std::vector<uint32_t>{7}));  // as the model left it
  EXPECT_EQ(object->getTensorQuantParam(static_cast<dunmar::LayerType>(0), dataType, scale, offset, width), -1);
  model.foreign = true;
  // Only standard exceptions become -1. An int thrown by the model leaves getDimensions unchanged
  // and reaches the caller.
  EXPECT_THROW(object->getDimensions(static_cast<dunmar::LayerType>(0), dims), int);

  // The U-Net's own refusal, through the scripted engine.
  TrainingScript failing;
  failing.fail = true;
  // The hook must be in place before the next line, because the engine is created during
  // construction of the object. The failing script lets construction pass and makes the query
  // fail.
  TrainingEngineHook hook(failing);
  EncoderDecoder unet(nodeConfig(unetObject()), nullptr, nullptr, tevra::test::makeTestEnv());
  EXPECT_EQ(unet.getDimensions(static_cast<dunmar::LayerType>(0), dims), -1);
}

// Follows the binding counts through a whole life: the configuration binds first, the object binds
// the same sets on top, and both have to unbind before the counts are back at 0.
TEST(EncoderDecoderObject, RegistriesAndBinders) {
  RecorderHook models;
  const auto object = recorder();
  const uint64_t handle = EncoderDecoder::add(object);
  EXPECT_EQ(EncoderDecoder::get(handle), object);
  EncoderDecoder::remove(handle);
  EXPECT_EQ(EncoderDecoder::get(handle), nullptr);
  // Adding null is accepted and yields a handle, but looking that handle up gives null, just like
  // a removed one.
  const uint64_t none = EncoderDecoder::add(nullptr);
  EXPECT_EQ(EncoderDecoder::get(none), nullptr);

  const std::string text = nodeConfig(unetObject()).dump();
  const auto config = std::make_shared<EncoderDecoder::Config>(text.c_str());
  const uint64_t configHandle = EncoderDecoder::Config::add(config);
  EXPECT_EQ(EncoderDecoder::Config::get(configHandle), config);
  EncoderDecoder::Config::remove(configHandle);
  EXPECT_EQ(EncoderDecoder::Config::get(configHandle), nullptr);
  EXPECT_EQ(EncoderDecoder::Config::get(EncoderDecoder::Config::add(nullptr)), nullptr);

  tevra::test::CapturingLogger log;
  // A profiler with tracing is accepted here, whereas a standalone engine configuration refuses
  // it, as EngineConfigBindings shows.
  const auto traceConfig =
      std::make_shared<tevra::Profiler::Config>(R"({"profile":{"version":1,"trace":{"enable":true,"version":1}}})");
  const auto tracing = std::make_shared<tevra::Profiler>(traceConfig);
  const auto plain = std::make_shared<tevra::Profiler>();
  config->bindLogger(log.logger());
  // Null loggers and profilers are ignored without an error. After these five calls there are one
  // logger and two profilers, not two and three.
  config->bindLogger(nullptr);
  config->bindProfiler(tracing);
  config->bindProfiler(plain);
  config->bindProfiler(nullptr);
  EXPECT_EQ(log.logger()->boundCount.load(), 1);
  EXPECT_EQ(config->getProfilers().size(), 2u);
  EXPECT_EQ(tracing->getUseCount(), 1);

  // The object takes over the sets of the configuration and adds its own count to each member,
  // which raises every count from 1 to 2. The logger also reaches the model's environment.
  object->bindLoggers(config->getLoggers());
  object->bindProfilers(config->getProfilers());
  EXPECT_EQ(log.logger()->boundCount.load(), 2);
  EXPECT_EQ(models.last->getEnv()->getLoggers().count(log.logger()), 1u);
  EXPECT_EQ(tracing->getUseCount(), 2);
  EXPECT_EQ(plain->getUseCount(), 2);

  object->unbindLoggers();
  object->unbindProfilers();
  // Unbinding the object gave back only its own share. The configuration has to unbind as well
  // before the counts can reach 0.
  config->unbindLoggers();
  config->unbindProfilers();
  EXPECT_EQ(log.logger()->boundCount.load(), 0);
  EXPECT_EQ(tracing->getUseCount(), 0);
  EXPECT_TRUE(object->getLoggers().empty());
  EXPECT_TRUE(config->getProfilers().empty());
}

// The golden engine object of the end-to-end configuration (its scheduler path aside).
const char* const kEndToEndEngine = R"({
  "loraConfig": {"lora-version": 2, "lora": [
    {"adapter-name": "style", "alpha-tensor-name": "", "alphas": [], "alpha-tensor-value": [],
     "binsection-basedir": "", "bin-sections": ["style.bin"]}]},
  "optimizer_config": {"opt_name": "SGD", "learning_rate": 0.01},
  "training_config": {"target_tensor_name": "noise_input", "device": "cpu", "model_basedir": "models",
    "dtype": "float32", "random_seed": 7, "torch_num_threads": 2, "torch_num_inter_op_threads": 1, "batch_size": 2},
  "type": "libtorch"
})";

TEST(EncoderDecoderObject, ATrainingStepReachesTheEngine) {
  tevra::test::TempDir dir;
  // The 50 training timesteps set the range for the checks below: a drawn timestep has to lie
  // between 0 and 49.
  const auto settings = tevra::test::writeTextFile(dir.path(), "scheduler.json",
                                                   R"({"_class_name": "DDPMScheduler", "num_train_timesteps": 50,
                                                       "beta_schedule": "scaled_linear", "beta_end": 0.012})");
  json object = unetObject();
  object["scheduler"] = {{"version", 1}, {"path", settings.string()}};
  ASSERT_NO_THROW(tevra::validateEncoderDecoderConfig(object));
  TrainingScript script;
  // The noise shape equals the {1, 4} shape of the input tensors built below, as the noise is
  // combined with them element by element.
  script.noiseDims = {1, 4};
  script.result = {0.5f};
  // Installed before the object is constructed, so that the constructor receives the scripted
  // engine and hook.last() can return it.
  TrainingEngineHook hook(script);
  tevra::test::CapturingLogger log(tevra::log::kWarn);
  EncoderDecoder encoderDecoder(nodeConfig(object), nullptr, log.logger(), tevra::test::makeTestEnv());
  const auto engine = hook.last();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->config(), json::parse(kEndToEndEngine));
  // A second scheduler read from the same file serves as the reference for the noising formula.
  // The cast also proves that the class name in the file selected DDPMScheduler.
  const auto scheduler =
      std::dynamic_pointer_cast<dunmar::DDPMScheduler>(dunmar::DiffusionScheduler::create(nullptr, settings));
  ASSERT_NE(scheduler, nullptr);

  // The same object runs both steps, so the second pass also shows that nothing of the float step
  // carries over into the half-precision one.
  for (const int32_t type : {Tensor::FLOAT_32, Tensor::FLOAT_16}) {
    SCOPED_TRACE(type);
    TrainingData data;
    for (int i = 0; i < 2; ++i) {
      data["image_embeddings"].emplace_back();
      for (int b = 0; b < 2; ++b) {
        // Each tensor gets its own v: 1 and 2 for i = 0, then 3 and 4 for i = 1. A mix-up of i and
        // b would therefore change the numbers. For v = 3 the values are 3, -3, 0.75 and 4, all
        // exact in half precision too.
        const float v = static_cast<float>(1 + i * 2 + b);
        const std::vector<float> values{v, -v, 0.25f * v, 4.0f};
        data["image_embeddings"][i].push_back(
            type == Tensor::FLOAT_32 ? tevra::test::floatTensor(values, {1, 4}) : [&] {
              std::vector<uint16_t> halves;
              for (const float value : values) halves.push_back(dunmar::fp32ToFp16(value));
              return tevra::test::halfTensor(halves, {1, 4});
            }());
      }
    }
    EXPECT_EQ(encoderDecoder.encode(data), (std::vector<float>{0.5f}));
    const TrainingData& trained = engine->trained.back();
    // The input key plus the three that encode adds: timestep, noise_input and noisy_model_input.
    EXPECT_EQ(trained.size(), 4u);
    for (int i = 0; i < 2; ++i) {
      for (int b = 0; b < 2; ++b) {
        const Tensor& step = trained.at("timestep")[i][b];
        // A fatal check, because the next line reads the tensor's data as 64-bit integers.
        ASSERT_EQ(step.type, Tensor::INT_64);
        const int64_t t = tevra::test::int64sOf(step).at(0);
        // The timestep is drawn at random, so only its range can be checked. The drawn value is
        // then fed to the reference scheduler to get the matching result.
        EXPECT_GE(t, 0);
        EXPECT_LT(t, 50);
        const Tensor& noise = trained.at("noise_input")[i][b];
        EXPECT_EQ(noise.type, type);
        EXPECT_EQ(noise.dims, script.noiseDims);
        // The noised input is the scheduler's formula of this input, noise and timestep.
        const Tensor expected =
            scheduler->add_noise(trained.at("image_embeddings")[i][b], noise, {static_cast<int32_t>(t)});
        const Tensor& noisy = trained.at("noisy_model_input")[i][b];
        if (type == Tensor::FLOAT_32) {
          // Compared bit for bit without a tolerance, since both sides run the same formula on the
          // same noise and timestep.
          EXPECT_EQ(bitsOf(floatsOf(noisy)), bitsOf(floatsOf(expected)));
        } else {
          EXPECT_EQ(tevra::test::halvesOf(noisy), tevra::test::halvesOf(expected));
        }
      }
    }
  }
  // The whole run, construction included, has to stay silent at the logger's level.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace encoder_decoder_test
}  // namespace
