// The encoder-decoder configuration: the status and message of every rejection, in the order
// the checks run, and the engine-level object the translation writes.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Capture.hpp"
#include "tevra/ConfigExpect.hpp"
#include "support/DiffusionFixtures.hpp"
#include "EncoderDecoder.hpp"
#include "support/TestEngine.hpp"
#include "config/EncoderDecoderTranslation.hpp"
#include "config/EncoderDecoderValidation.hpp"
#include "dunmar/engines/LoraConfig.hpp"

namespace {
namespace encoder_decoder_config_test {

using nlohmann::json;
using tevra::test::throwsTevra;

// Expected for missing, unknown or wrongly typed keys. It also covers two cases that are about
// values: a lora-version out of range (4), and an adapter kind that does not go with the
// lora-version.
constexpr int kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
// Expected when a key has the right JSON kind but an unsupported value, such as version 2 or
// momentum 1.5. Arrays of strings holding another kind, such as bin-sections set to [1], come
// under this status as well and not under kSchema.
constexpr int kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

// An "encoder-decoder" object using every key of the schema.
json fullEncoderDecoder() {
  // The sample holds competing spellings with different values so that the translation's choice
  // shows: wd 0.1 against weight-decay 0.2, eps 1e-8 against epsilon 1e-7. The two adapters differ
  // on purpose too: "style" has no alphas and takes the alpha-tensor-name, while "face" brings its
  // own alphas and an empty section list. Changing a value here means changing kFullEngineGolden
  // and the rows of the tables below that rely on it.
  return json::parse(R"({
    "version": 1, "type": "unet",
    "scheduler": {"version": 1, "path": "scheduler.json"},
    "engine": {
      "version": 1, "mode": "train", "type": "trainer",
      "backend": {"version": 1, "type": "libtorch", "device": "cpu"},
      "model": {"version": 1, "type": "checkpoint",
        "checkpoint": {"version": 1, "model-basedir": "models", "output-dir": "out", "cache-dir": "cache",
          "model-json-path": "model.json", "clipping-map-path": "clip.json",
          "trainable-params-path": "params.json", "data-type": "float16",
          "lora": {"version": 1, "lora-version": 2, "alpha-tensor-name": "strength",
            "adapters": [{"version": 1, "name": "style", "bin-sections": ["style.bin"], "metadata-dlc": "style.dlc"},
                         {"version": 1, "name": "face", "alphas": ["face_alpha"], "bin-sections": []}]}}},
      "training-config": {"random-seed": 42, "torch-num-threads": 4, "torch-num-inter-op-threads": 1,
        "max-iterations": 100, "batch-size": 2, "softmax-topk": 5, "gclip-max-norm": 1.0, "grad-scaler": 2,
        "enable-logit-masking": true, "enable-clear-torch-op-cache": false, "loss-type": "mse"},
      "optimizer-config": {"opt-name": "AdamW", "learning-rate": 0.001, "wd": 0.1, "weight-decay": 0.2,
        "momentum": 0.9, "beta-1": 0.8, "beta_2": 0.99, "eps": 1e-8, "epsilon": 1e-7}
    }
  })");
}

// The validator takes the inner object, while EncoderDecoder::Config takes the text of a whole
// document, so tests that use both wrap the object here before dumping it.
json document(const json& encoderDecoder) { return json{{"encoder-decoder", encoderDecoder}}; }

// The engine object the translation makes of fullEncoderDecoder().
const char* const kFullEngineGolden = R"({
  "loraConfig": {"lora-version": 2, "lora": [
    {"adapter-name": "style", "alpha-tensor-name": "strength", "alphas": ["strength"], "alpha-tensor-value": [],
     "binsection-basedir": "", "bin-sections": ["style.bin"], "metadata-dlc": "style.dlc"},
    {"adapter-name": "face", "alpha-tensor-name": "strength", "alphas": ["face_alpha"], "alpha-tensor-value": [],
     "binsection-basedir": "", "bin-sections": []}]},
  "optimizer_config": {"opt_name": "AdamW", "learning_rate": 0.001, "weight_decay": 0.1, "momentum": 0.9,
    "beta_1": 0.8, "beta_2": 0.99, "eps": 1e-8},
  "training_config": {"target_tensor_name": "noise_input", "device": "cpu", "model_basedir": "models",
    "output_dir": "out", "cache_dir": "cache", "model_json_path": "model.json", "clipping_map_path": "clip.json",
    "trainable_params_path": "params.json", "dtype": "float16", "random_seed": 42, "torch_num_threads": 4,
    "torch_num_inter_op_threads": 1, "max_iterations": 100, "batch_size": 2, "softmax_topk": 5,
    "gclip_max_norm": 1.0, "enable_logit_masking": true, "loss_type": "mse", "grad_scaler": 2},
  "type": "libtorch"
})";

// One row of the rejection table: a change that spoils the valid sample, and the exact status and
// message that must follow. When a change spoils two things, the expected message tells which
// check runs first.
struct Rejection {
  const char* what;
  std::function<void(json&)> change;  // applied to fullEncoderDecoder()
  int status;
  const char* message;
};

// These accessors return references into the object, so a row can assign or erase in place. They
// use the non-const operator[], which inserts a null member for a missing key instead of failing;
// call them while the path still exists, or the row tests an object other than the one meant.
json& engine(json& e) { return e["engine"]; }
json& checkpoint(json& e) { return e["engine"]["model"]["checkpoint"]; }
json& lora(json& e) { return checkpoint(e)["lora"]; }
// This is the first adapter, "style", which has bin-sections and no path. Adding a path therefore
// makes it a weights adapter, and the second adapter, "face", stays as it was unless the row
// changes it too.
json& adapter(json& e) { return lora(e)["adapters"][0]; }
json& optimizer(json& e) { return e["engine"]["optimizer-config"]; }
json& training(json& e) { return e["engine"]["training-config"]; }

// Each row is checked by two routes, the validator on the object and the Config constructor on the
// text, and both must give the same status and message.
TEST(EncoderDecoderConfig, RejectionsCarryTheirStatusAndMessage) {
  // Rows with two faults pin the order of the checks. With version 2 and a backend without type,
  // the backend message is expected, so the nested engine is checked before the outer version;
  // with a model version of 2 and a stray checkpoint key, the model's version comes first. A
  // missing key is reported before an unknown one. An adapter with neither path nor bin-sections
  // is reported before a lora-version of 9. The 257 row expects the message of version 1, 257
  // being 1 modulo 256.
  const Rejection cases[] = {
      {"version 2", [](json& e) { e["version"] = 2; }, kValue, "Invalid encoder-decoder config: unsupported version: 2"},
      {"version 0", [](json& e) { e["version"] = 0; }, kValue, "Invalid encoder-decoder config: unsupported version: 0"},
      {"version -1", [](json& e) { e["version"] = -1; }, kValue, "Invalid encoder-decoder config: unsupported version: -1"},
      {"a clamped version", [](json& e) { e["version"] = 1e10; }, kValue,
       "Invalid encoder-decoder config: unsupported version: 10000000000.0"},
      {"version text", [](json& e) { e["version"] = "1"; }, kSchema, "Invalid encoder-decoder config: version is not numeric"},
      {"type vae", [](json& e) { e["type"] = "vae"; }, kValue, "Unknown encoder-decoder type: vae"},
      {"missing type", [](json& e) { e.erase("type"); }, kSchema, "Missing encoder-decoder field: type"},
      {"missing beats unknown", [](json& e) { e.erase("type"); e["aaa"] = 1; }, kSchema, "Missing encoder-decoder field: type"},
      {"unknown key", [](json& e) { e["decoder"] = 1; }, kSchema, "Unknown encoder-decoder config key: decoder"},
      {"engine before version", [](json& e) { e["version"] = 2; engine(e)["backend"].erase("type"); }, kSchema,
       "Missing backend field: type"},
      {"engine not object", [](json& e) { e["engine"] = 1; }, kSchema, "Invalid encoder-decoder config: engine is not an object"},
      {"engine version", [](json& e) { engine(e)["version"] = 3; }, kValue, "Invalid engine config: unsupported version: 3"},
      {"engine without model", [](json& e) { engine(e).erase("model"); }, kSchema, "Missing engine field: model"},
      {"engine mode", [](json& e) { engine(e)["mode"] = 1; }, kSchema, "Invalid engine config: mode is not a string"},
      {"engine type", [](json& e) { engine(e)["type"] = true; }, kSchema, "Invalid engine config: type is not a string"},
      {"engine key", [](json& e) { engine(e)["n-threads"] = 2; }, kSchema, "Unknown engine config key: n-threads"},
      {"backend QnnHtp", [](json& e) { engine(e)["backend"]["type"] = "QnnHtp"; }, kValue,
       "Invalid backend config: unsupported type: \"QnnHtp\""},
      {"backend device", [](json& e) { engine(e)["backend"]["device"] = 0; }, kSchema,
       "Invalid backend config: device is not a string"},
      {"backend not object", [](json& e) { engine(e)["backend"] = "libtorch"; }, kSchema,
       "Invalid engine config: backend is not an object"},
      {"model type", [](json& e) { engine(e)["model"]["type"] = "binary"; }, kValue,
       "Invalid model config: unsupported type: \"binary\""},
      {"no checkpoint", [](json& e) { engine(e)["model"].erase("checkpoint"); }, kSchema, "Missing binary model config"},
      {"model version before checkpoint", [](json& e) { engine(e)["model"]["version"] = 2; checkpoint(e)["x"] = 1; },
       kValue, "Invalid model config: unsupported version: 2"},
      {"checkpoint key", [](json& e) { checkpoint(e)["ctx-bins"] = json::array(); }, kSchema,
       "Unknown checkpoint config key: ctx-bins"},
      {"checkpoint version", [](json& e) { checkpoint(e)["version"] = 1.5e9; }, kValue,
       "Invalid checkpoint config: unsupported version: 1500000000.0"},
      {"lora version", [](json& e) { lora(e)["version"] = 0; }, kValue, "Invalid lora config: unsupported version: 0"},
      {"lora-version 4", [](json& e) { lora(e)["lora-version"] = 4; }, kSchema, "Unsupported lora version: 4"},
      {"lora-version boolean", [](json& e) { lora(e)["lora-version"] = true; lora(e)["adapters"] = json::array(); }, kSchema,
       "Invalid lora config: lora-version is not numeric"},
      {"257 is version 1", [](json& e) { lora(e)["lora-version"] = 257; }, kSchema,
       "LoRA Adapters must be used with lora version: 2 or 3"},
      {"weights under version 2", [](json& e) { adapter(e)["path"] = "style"; }, kSchema,
       "LoRA Weights must be used with lora version: 1"},
      {"weights by default", [](json& e) { lora(e).erase("lora-version"); adapter(e)["path"] = "style"; }, kSchema,
       "LoRA Weights must be used with lora version: 1"},
      {"no adapter kind", [](json& e) { adapter(e) = {{"version", 1}, {"name", "a"}}; }, kSchema, "Invalid lora config."},
      {"no adapter kind, unsupported version",
       [](json& e) { lora(e)["lora-version"] = 9; adapter(e) = {{"version", 1}, {"name", "a"}}; }, kSchema,
       "Invalid lora config."},
      {"bin-sections numbers", [](json& e) { adapter(e)["bin-sections"] = {1}; }, kValue,
       "bin-sections must be an array of strings"},
      {"alphas numbers", [](json& e) { adapter(e)["alphas"] = {"a", 2}; }, kValue, "alphas must be an array of strings"},
      {"adapter not object", [](json& e) { lora(e)["adapters"][1] = 3; }, kSchema, "lora adapter config is not an object"},
      {"adapter version", [](json& e) { adapter(e)["version"] = 2; }, kValue, "Invalid lora config: unsupported version: 2"},
      {"adapter key", [](json& e) { adapter(e)["group"] = "g"; }, kSchema, "Unknown lora adapter config key: group"},
      {"adapter without name", [](json& e) { adapter(e).erase("name"); }, kSchema, "Missing lora adapter field: name"},
      {"scheduler version", [](json& e) { e["scheduler"]["version"] = 2.5; }, kValue,
       "Invalid scheduler config: unsupported version: 2.5"},
      {"scheduler path", [](json& e) { e["scheduler"].erase("path"); }, kSchema, "Missing scheduler field: path"},
      {"training without seed", [](json& e) { training(e).erase("random-seed"); training(e).erase("torch-num-threads"); },
       kSchema, "Missing training-config field: random-seed"},
      {"training version", [](json& e) { training(e)["version"] = 1; }, kSchema, "Unknown training-config key: version"},
      {"training kind", [](json& e) { training(e)["batch-size"] = "2"; }, kSchema,
       "Invalid training-config config: batch-size is not numeric"},
      {"training boolean", [](json& e) { training(e)["enable-logit-masking"] = 1; }, kSchema,
       "Invalid training-config config: enable-logit-masking is not boolean"},
      {"loss-type", [](json& e) { training(e)["loss-type"] = "l1"; }, kValue, "Unsupported loss-type: l1"},
      {"training not object", [](json& e) { engine(e)["training-config"] = json::array(); }, kSchema,
       "Invalid engine config: training-config is not an object"},
      {"momentum 1.5", [](json& e) { optimizer(e)["momentum"] = 1.5; }, kValue,
       "momentum must be between 0 and 1, got: 1.500000"},
      {"beta_1 of either spelling", [](json& e) { optimizer(e)["beta-1"] = 2; }, kValue,
       "beta_1 must be between 0 and 1, got: 2.000000"},
      {"beta_2 below 0", [](json& e) { optimizer(e)["beta_2"] = -0.5; }, kValue,
       "beta_2 must be between 0 and 1, got: -0.500000"},
      {"learning-rate 0", [](json& e) { optimizer(e)["learning-rate"] = 0; }, kValue,
       "learning-rate must be positive, got: 0.000000"},
      {"opt-name case", [](json& e) { optimizer(e)["opt-name"] = "adamw"; }, kValue, "Unsupported optimizer opt-name: adamw"},
      {"optimizer key", [](json& e) { optimizer(e)["nesterov"] = true; }, kSchema, "Unknown optimizer-config key: nesterov"},
      {"optimizer kind", [](json& e) { optimizer(e)["wd"] = "0.1"; }, kSchema,
       "Invalid optimizer-config config: wd is not numeric"},
  };
  for (const Rejection& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sample for each row keeps one row's change from reaching the next.
    json e = fullEncoderDecoder();
    c.change(e);
    // Version messages quote the JSON value as it was written and not a converted integer: 1e10
    // appears as 10000000000.0 and 2.5 as 2.5. The optimizer's range messages use six decimals
    // instead, so 1.5 appears as 1.500000.
    EXPECT_TRUE(throwsTevra([&] { tevra::validateEncoderDecoderConfig(e); }, c.status, c.message));
    // Dumping and parsing again keeps the kind of a number: 1.5e9 is written as 1500000000.0 and
    // comes back as a floating-point value, so the same message can be expected of both routes.
    // The named string also keeps the characters alive while the constructor reads them.
    const std::string text = document(e).dump();
    EXPECT_TRUE(throwsTevra([&] { tevra::EncoderDecoder::Config config(text.c_str()); }, c.status, c.message));
  }
}

// The accepted side of the limits in the rejection table. Fractional versions count by their whole
// part, so 1.9 passes as 1 and a lora-version of 3.7 as 3. The momentum and beta limits include 0
// and 1, whereas the learning rate must be above 0: 1e-9 passes and 0 is rejected. For weights
// under version 1, "style" passes with a path although it still has bin-sections, and "face",
// which has no path, is taken out.
TEST(EncoderDecoderConfig, ValidVariantsPass) {
  const std::pair<const char*, std::function<void(json&)>> cases[] = {
      {"as written", [](json&) {}},
      {"version 1.9", [](json& e) { e["version"] = 1.9; }},
      {"version 1.0", [](json& e) { e["version"] = 1.0; engine(e)["version"] = 1.5; }},
      {"no optional objects", [](json& e) { e.erase("engine"); e.erase("scheduler"); }},
      {"minimal engine",
       [](json& e) {
         // An engine can do without mode, type, training-config and optimizer-config, and a
         // backend without device. The checkpoint may be an empty object, without even a version,
         // although the key itself must be there.
         engine(e) = json::parse(R"({"version": 1, "backend": {"version": 1, "type": "libtorch"},
                                     "model": {"version": 1, "type": "checkpoint", "checkpoint": {}}})");
       }},
      {"weights under version 1",
       [](json& e) { lora(e)["lora-version"] = 1; adapter(e)["path"] = "style"; lora(e)["adapters"].erase(1); }},
      {"sections by default", [](json& e) { lora(e).erase("lora-version"); }},
      {"version 3", [](json& e) { lora(e)["lora-version"] = 3.7; }},
      {"no adapters", [](json& e) { lora(e)["adapters"] = json::array(); }},
      {"range ends", [](json& e) { optimizer(e)["momentum"] = 0; optimizer(e)["beta_1"] = 1; }},
      {"tiny learning rate", [](json& e) { optimizer(e)["learning-rate"] = 1e-9; }},
      {"SGD and cross entropy", [](json& e) { optimizer(e)["opt-name"] = "SGD"; training(e)["loss-type"] = "cross_entropy"; }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    json e = fullEncoderDecoder();
    change(e);
    // The object is validated directly first, so a failure here as well as below points to the
    // validation and not to the parsing of the text.
    EXPECT_NO_THROW(tevra::validateEncoderDecoderConfig(e));
    const std::string text = document(e).dump();
    EXPECT_NO_THROW(tevra::EncoderDecoder::Config config(text.c_str()));
  }
}

// These cases are written as text because a repeated key or broken syntax cannot be held in a
// parsed json object, and because the outer document is seen by the Config constructor and not by
// the validator of the inner object.
TEST(EncoderDecoderConfig, TheDocumentAndItsParse) {
  // The valid document serves as a stem: dropping its last character, the closing brace, lets a
  // row append another member. The bare body is spliced in twice to build a document with a
  // repeated "encoder-decoder" key.
  const std::string valid = document(fullEncoderDecoder()).dump();
  const std::string body = fullEncoderDecoder().dump();
  // The text is a std::string and not a const char* because some rows are put together at run time
  // and the table must own the result.
  const struct {
    std::string text;
    int status;
    std::string message;
  } cases[] = {
      {"{}", kSchema, "Missing encoder-decoder field: encoder-decoder"},
      {"[]", kSchema, "Encoder-decoder config is not an object"},
      {R"({"encoder-decoder": 5})", kSchema, "Invalid encoder-decoder config: encoder-decoder is not an object"},
      {"{\"encoder-decoder\": " + body + ", \"encoder-decoder\": " + body + "}", kSchema,
       "Multiple encoder-decoder config key: \"encoder-decoder\""},
      // The "encoder-decoder" object is validated completely before the unknown key.
      {valid.substr(0, valid.size() - 1) + ", \"zzz\": 1}", kSchema, "Unknown encoder-decoder config key: zzz"},
      {R"({"zzz": 1, "encoder-decoder": {"version": 1}})", kSchema, "Missing encoder-decoder field: type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(throwsTevra([&] { tevra::EncoderDecoder::Config config(c.text.c_str()); }, c.status, c.message));
  }
  // A key repeated inside an object is the library's: the later value counts.
  const std::string repeated = R"({"encoder-decoder": {"version": 1, "type": "vae", "type": "unet"}})";
  // The type "vae" alone would be rejected, so construction succeeding already shows that the
  // later "unet" replaced it. A repeated key is refused at the top level of the document only for
  // "encoder-decoder" as tested above; here the repetition lies inside that object.
  const tevra::EncoderDecoder::Config config(repeated.c_str());
  // getJson() gives back the whole document with its outer key, holding the one type that won.
  EXPECT_EQ(config.getJson(), json::parse(R"({"encoder-decoder": {"version": 1, "type": "unet"}})"));
  // A null pointer and cut-off text both end in the JSON library's own parse_error, so a caller
  // that handles just the status exceptions would miss them.
  EXPECT_THROW(tevra::EncoderDecoder::Config(nullptr), json::parse_error);
  EXPECT_THROW(tevra::EncoderDecoder::Config("{\"encoder-decoder\""), json::parse_error);
  // A "lora-version" of another JSON type is the library's type error, not a status.
  json e = fullEncoderDecoder();
  // Text is the case that raises the library's error. A boolean lora-version is in the rejection
  // table instead, with a status and the message "lora-version is not numeric".
  lora(e)["lora-version"] = "2";
  // EXPECT_THROW could check the type but not the id, hence the try block. An exception of another
  // type is not caught here and fails the test through the framework.
  try {
    tevra::validateEncoderDecoderConfig(e);
    // Reached when the validator returns normally; without it, a validator that accepted the text
    // would let the test pass unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const json::type_error& error) {
    // 302 is the id the library gives to a conversion from the wrong JSON type.
    EXPECT_EQ(error.id, 302);
  }
}

// Called directly, a validator names its own object in the message. That differs from the wording
// when the parent finds the wrong kind: "backend config is not an object" here, but "Invalid
// engine config: backend is not an object" when the backend sits in an engine.
TEST(EncoderDecoderConfig, EachValidatorChecksItsOwnObject) {
  const struct {
    void (*validate)(const json&);
    const char* message;
  } cases[] = {
      {tevra::validateEncoderDecoderConfig, "Encoder-decoder config is not an object"},
      {tevra::validateEncoderDecoderSchedulerConfig, "scheduler config is not an object"},
      {tevra::validateEncoderDecoderBackendConfig, "backend config is not an object"},
      {tevra::validateEncoderDecoderModelConfig, "model config is not an object"},
      {tevra::validateEncoderDecoderLoraConfig, "lora config is not an object"},
      {tevra::validateEncoderDecoderTrainingConfig, "training-config is not an object"},
      {tevra::validateEncoderDecoderOptimizerConfig, "optimizer-config is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Null is among the values because it must not pass for an empty object; the array shows that
    // being a container is not enough.
    for (const json& value : {json(5), json::array(), json(nullptr)}) {
      EXPECT_TRUE(throwsTevra([&] { c.validate(value); }, kSchema, c.message));
    }
  }
  // An empty object is accepted, so the optimizer has no required key. This matches the
  // translation, which writes no optimizer_config for it.
  EXPECT_NO_THROW(tevra::validateEncoderDecoderOptimizerConfig(json::object()));
}

// ---- translation ----------------------------------------------------------------------------------

json translated(const json& encoderDecoder) {
  // The output starts as null and the translation fills it in. No validation runs first, so the
  // tables below show what the translation does by itself.
  json out;
  tevra::translateEncoderDecoderConfig(encoderDecoder, out);
  return out;
}

// Searches depth first through objects and arrays and compares whole key names, so "lora-version"
// does not count as "version". Numbers, strings, booleans and null hold no keys and give false.
// The recursion is needed because a dropped key must be absent at every depth, and contains()
// looks at one level.
bool holdsKey(const json& value, const std::string& key) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (name == key || holdsKey(member, key)) return true;
    }
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (holdsKey(element, key)) return true;
    }
  }
  return false;
}

TEST(EncoderDecoderTranslation, TheMinimalAndTheFullObject) {
  // Comparing the dumped text pins the whole result: even without an engine in the input, the
  // output has one with the default target_tensor_name, and the version is gone.
  EXPECT_EQ(translated({{"version", 1}, {"type", "unet"}}).dump(),
            R"({"engine":{"training_config":{"target_tensor_name":"noise_input"}},"type":"unet"})");
  const json full = translated(fullEncoderDecoder());
  // The engine's own type "trainer" does not survive: the golden object has the backend's
  // "libtorch" as type, and the backend's device has moved into training_config.
  EXPECT_EQ(full.at("engine"), json::parse(kFullEngineGolden));
  EXPECT_EQ(full.at("scheduler"), json({{"path", "scheduler.json"}}));
  EXPECT_EQ(full.at("type"), "unet");
  // With exactly engine, scheduler and type present, a further top-level member would be noticed
  // here.
  EXPECT_EQ(full.size(), 3u);
  // These are accepted on input but must not reach the engine layer under any of the spellings
  // listed; epsilon is among them because eps is the one that is translated.
  for (const char* key : {"version", "mode", "enable_clear_torch_op_cache", "enable-clear-torch-op-cache", "epsilon"}) {
    EXPECT_FALSE(holdsKey(full, key)) << key;
  }
  // The comparison with the golden object cannot tell 42 from 42.0, since the library treats equal
  // numbers of different kinds as equal. The integer kind is therefore checked separately.
  EXPECT_TRUE(full["engine"]["training_config"]["random_seed"].is_number_integer());
}

TEST(EncoderDecoderTranslation, KeysTakeTheirEngineSpellings) {
  // One change to the sample and the single place in the output where its effect is looked up.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* pointer;  // into the translated object
    json expected;        // null: the key is absent
  };
  // Some inputs that validate alike are translated differently. An engine version of 1.5 passes
  // validation, yet the translation leaves that engine out and writes just the default
  // training_config, whereas 1.0 is translated. A lora-version of 3 or a missing one is written as
  // 2, but 1.0 is copied as it stands. With 257 the adapter's path is not written, though the
  // validator gives that number the message of version 1.
  const Case cases[] = {
      {"wd beats weight-decay", [](json&) {}, "/engine/optimizer_config/weight_decay", 0.1},
      {"weight-decay alone", [](json& e) { optimizer(e).erase("wd"); }, "/engine/optimizer_config/weight_decay", 0.2},
      {"beta-1 alone", [](json&) {}, "/engine/optimizer_config/beta_1", 0.8},
      {"beta_1 beats beta-1", [](json& e) { optimizer(e)["beta_1"] = 0.7; }, "/engine/optimizer_config/beta_1", 0.7},
      {"epsilon is not eps", [](json& e) { optimizer(e).erase("eps"); }, "/engine/optimizer_config/eps", nullptr},
      {"a fractional seed", [](json& e) { training(e)["random-seed"] = 0.5; }, "/engine/training_config/random_seed", 0.5},
      {"no device", [](json& e) { engine(e)["backend"].erase("device"); }, "/engine/training_config/device", nullptr},
      {"engine version 1.0", [](json& e) { engine(e)["version"] = 1.0; }, "/engine/type", "libtorch"},
      {"engine version 1.5 is not translated", [](json& e) { engine(e)["version"] = 1.5; }, "/engine",
       {{"training_config", {{"target_tensor_name", "noise_input"}}}}},
      {"no optimizer", [](json& e) { engine(e).erase("optimizer-config"); }, "/engine/optimizer_config", nullptr},
      {"an empty optimizer", [](json& e) { optimizer(e) = json::object(); }, "/engine/optimizer_config", nullptr},
      {"lora-version 3", [](json& e) { lora(e)["lora-version"] = 3; }, "/engine/loraConfig/lora-version", 2u},
      {"lora-version absent", [](json& e) { lora(e).erase("lora-version"); }, "/engine/loraConfig/lora-version", 2u},
      {"lora-version 1.0 is copied", [](json& e) { lora(e)["lora-version"] = 1.0; }, "/engine/loraConfig/lora-version", 1.0},
      {"version 1 adapters by path",
       [](json& e) { lora(e)["lora-version"] = 1; adapter(e)["path"] = "style-dir"; }, "/engine/loraConfig/lora/0",
       {{"adapter-name", "style"}, {"alpha-tensor-name", "strength"}, {"alphas", {"strength"}},
        {"alpha-tensor-value", json::array()}, {"binsection-basedir", ""}, {"path", "style-dir"},
        {"metadata-dlc", "style.dlc"}}},
      {"257 is not version 1 here",
       [](json& e) { lora(e)["lora-version"] = 257; adapter(e)["path"] = "style-dir"; }, "/engine/loraConfig/lora/0/path",
       nullptr},
      {"no alpha tensor", [](json& e) { lora(e).erase("alpha-tensor-name"); }, "/engine/loraConfig/lora/0",
       {{"adapter-name", "style"}, {"alpha-tensor-name", ""}, {"alphas", json::array()}, {"alpha-tensor-value", json::array()},
        {"binsection-basedir", ""}, {"bin-sections", {"style.bin"}}, {"metadata-dlc", "style.dlc"}}},
      {"no adapters", [](json& e) { lora(e)["adapters"] = json::array(); }, "/engine/loraConfig", {{"lora-version", 2u}}},
      {"scheduler", [](json&) {}, "/scheduler", {{"path", "scheduler.json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json e = fullEncoderDecoder();
    c.change(e);
    const json out = translated(e);
    // A JSON pointer can also step into an array: "/engine/loraConfig/lora/0" is the first
    // translated adapter, "style".
    const json::json_pointer pointer(c.pointer);
    // Absent is meant strictly: a member that is present with the value null would fail this
    // check.
    if (c.expected.is_null()) {
      EXPECT_FALSE(out.contains(pointer)) << out.dump();
    } else {
      // This must be an ASSERT because at() below throws for a missing path. It ends the test, so
      // rows after a failing one are not run.
      ASSERT_TRUE(out.contains(pointer)) << out.dump();
      // Dumped text is compared because equality would accept 1 for 1.0, and the row for the
      // copied lora-version depends on that difference. The 2u rows still match a signed 2, as
      // both are written "2".
      EXPECT_EQ(out.at(pointer).dump(), c.expected.dump());
    }
  }
}

// Joins the three stages: an object passes validation, is translated, and the result is then read
// by dunmar::LoraConfig. A key misspelt by the translation would show here even if the golden
// object had the same mistake.
TEST(EncoderDecoderTranslation, EveryLoraConfigIsReadByTheEngineLayer) {
  // Declared first and so destroyed last, after the environment and the configurations that use
  // its path.
  tevra::test::TempDir dir;
  const auto section = tevra::test::writeTextFile(dir.path(), "style.bin", "section");
  const auto env = tevra::test::makeTestEnv();
  for (const int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    json e = fullEncoderDecoder();
    lora(e)["lora-version"] = version;
    // The sample adapters name files that this test does not create, so they are replaced by one
    // entry that points into the temporary directory.
    lora(e)["adapters"] = json::array();
    json entry = {{"version", 1}, {"name", "style"}};
    // Version 1 takes adapters by path and versions 2 and 3 by bin-sections; the other pairing is
    // rejected by the validator.
    if (version == 1) {
      entry["path"] = dir.path().string();
    } else {
      // The braces make an array of one string, which is the form bin-sections must have; a bare
      // string would be another JSON kind.
      entry["bin-sections"] = {section.string()};
    }
    lora(e)["adapters"].push_back(entry);
    // Stops at once if the hand-built entry is not valid, since the checks after it would then say
    // nothing about the translation.
    ASSERT_NO_THROW(tevra::validateEncoderDecoderConfig(e));
    const json out = translated(e);
    const dunmar::LoraConfig config(out.at("engine").at("loraConfig"), "loraConfig", env);
    // Version 3 arrives as 2 because the translation writes 2 for it; 1 and 2 arrive unchanged.
    EXPECT_EQ(config.getLoraVersion(), version == 1 ? 1 : 2);
    const auto style = config.getAdapter("style");
    // The pointer is dereferenced below, so a missing adapter has to end the test here.
    ASSERT_NE(style, nullptr);
    // The entry has no alphas of its own. The name "strength" comes from the sample's
    // alpha-tensor-name, which the translation puts into the adapter's alphas list.
    EXPECT_EQ(style->alphaNames, (std::vector<std::string>{"strength"}));
    if (version == 1) {
      EXPECT_EQ(style->weightsPath, dir.path().string());
    } else {
      EXPECT_EQ(style->binSections, (std::vector<std::string>{section.string()}));
    }
  }
}

}  // namespace encoder_decoder_config_test
}  // namespace
