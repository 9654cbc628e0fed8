/*
 * Builds the engine-level JSON by looking up one source member at a time and writing those found
 * under their new names. The outer function handles the type and the scheduler path and passes the
 * engine on; the engine function in turn passes a checkpoint's LoRA object to the LoRA function.
 * They share no state beyond the `out` each is given, which nlohmann's operator[] turns from null
 * into an object at the first write. Backend device, checkpoint and training settings all end up
 * side by side in one "training_config".
 */
#include "config/EncoderDecoderTranslation.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "config/TranslateDetail.hpp"

namespace tevra {

namespace {

using config::detail::copyKey;
using config::detail::kCheckpointKeys;
using config::detail::KeyPair;
using config::detail::member;
using nlohmann::json;

// "training-config" keys into "training_config".
constexpr std::array<KeyPair, 10> kTrainingKeys{{
    {"random-seed", "random_seed"},
    {"torch-num-threads", "torch_num_threads"},
    {"torch-num-inter-op-threads", "torch_num_inter_op_threads"},
    {"max-iterations", "max_iterations"},
    {"batch-size", "batch_size"},
    {"softmax-topk", "softmax_topk"},
    {"gclip-max-norm", "gclip_max_norm"},
    {"enable-logit-masking", "enable_logit_masking"},
    {"loss-type", "loss_type"},
    {"grad-scaler", "grad_scaler"},
}};

// "optimizer-config" keys into "optimizer_config": the first spelling present counts.
struct Spellings {
  std::string_view first;
  std::string_view second;  // empty: one spelling only
  std::string_view to;
};

// With both "wd" and "weight-decay" present, "wd" is the one copied and the other is ignored.
constexpr std::array<Spellings, 7> kOptimizerKeys{{
    {"opt-name", {}, "opt_name"},
    {"learning-rate", {}, "learning_rate"},
    {"wd", "weight-decay", "weight_decay"},
    {"momentum", {}, "momentum"},
    {"beta_1", "beta-1", "beta_1"},
    {"beta_2", "beta-2", "beta_2"},
    {"eps", {}, "eps"},
}};

// `out`[`object`][`to`] = `source`[`from`] when present; the object is made only then.
void copyInto(const json& source, std::string_view from, json& out, const char* object, std::string_view to) {
  if (const json* value = member(source, from)) out[object][std::string(to)] = *value;
}

// Accepts nullptr so that the result of a member lookup can be passed straight in; an absent
// member or a non-string compares as false.
bool equalsString(const json* value, const char* text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The JSON library compares numbers across its integer and floating types, so 1 and 1.0 both
// match, while the string "1" does not.
bool equalsOne(const json* value) { return value != nullptr && *value == 1; }

}  // namespace

void translateEncoderDecoderConfig(const json& encoderDecoder, json& out) {
  copyKey(encoderDecoder, "type", out);
  // Written before the engine is translated; the block below moves this object out and extends it,
  // so the tensor name survives even when the engine's version stops its translation.
  if (equalsString(member(out, "type"), "unet")) out["engine"]["training_config"]["target_tensor_name"] = "noise_input";
  if (const json* engine = member(encoderDecoder, "engine")) {
    // Made only when something is written into it.
    json translated = member(out, "engine") != nullptr ? std::move(out["engine"]) : json();
    translateEncoderDecoderEngineConfig(*engine, translated);
    // The move left out["engine"] null, so a filled object has to be put back. Without a U-Net
    // name and with an engine version other than 1, `translated` is still null and no "engine" key
    // appears.
    if (!translated.is_null()) out["engine"] = std::move(translated);
  }
  if (const json* scheduler = member(encoderDecoder, "scheduler"))
    copyInto(*scheduler, "path", out, "scheduler", "path");
}

void translateEncoderDecoderEngineConfig(const json& engine, json& out) {
  if (!equalsOne(member(engine, "version"))) return;
  if (const json* backend = member(engine, "backend")) {
    if (equalsString(member(*backend, "type"), "libtorch")) out["type"] = "libtorch";
    copyInto(*backend, "device", out, "training_config", "device");
  }
  const json* model = member(engine, "model");
  if (model != nullptr && equalsString(member(*model, "type"), "checkpoint")) {
    if (const json* checkpoint = member(*model, "checkpoint")) {
      // These go in before the training keys, so a training key with the same target name would
      // overwrite the checkpoint's value.
      for (const auto& [from, to] : kCheckpointKeys) copyInto(*checkpoint, from, out, "training_config", to);
      if (const json* lora = member(*checkpoint, "lora")) translateEncoderDecoderLoraConfig(*lora, out["loraConfig"]);
    }
  }
  if (const json* training = member(engine, "training-config")) {
    for (const auto& [from, to] : kTrainingKeys) copyInto(*training, from, out, "training_config", to);
  }
  if (const json* optimizer = member(engine, "optimizer-config")) {
    for (const Spellings& key : kOptimizerKeys) {
      // For {"weight-decay": 0.01}, "wd" is absent and a second spelling exists, so the second is
      // read. For a key with one spelling, the lookup falls back to the first and copies nothing
      // if it is absent.
      const bool first = member(*optimizer, key.first) != nullptr;
      copyInto(*optimizer, first || key.second.empty() ? key.first : key.second, out, "optimizer_config", key.to);
    }
  }
}

void translateEncoderDecoderLoraConfig(const json& lora, json& out) {
  const json* version = member(lora, "lora-version");
  const bool versionOne = equalsOne(version);
  // Version 1 is copied as given; anything else, an absent version or 3 included, is written as 2.
  out["lora-version"] = versionOne ? *version : json(2u);
  const json* adapters = member(lora, "adapters");
  if (adapters == nullptr || !adapters->is_array() || adapters->empty()) return;
  const json* tensorName = member(lora, "alpha-tensor-name");
  json& entries = out["lora"];
  entries = json::array();
  for (const json& adapter : *adapters) {
    json entry = json::object();
    copyKey(adapter, "name", entry, "adapter-name");
    entry["alpha-tensor-name"] = tensorName != nullptr ? *tensorName : json("");
    // The adapter's own list wins. Otherwise the shared tensor name becomes a list of one, so "a0"
    // gives ["a0"], and without that name the list is empty.
    if (const json* alphas = member(adapter, "alphas")) {
      entry["alphas"] = *alphas;
    } else {
      entry["alphas"] = tensorName != nullptr ? json::array({*tensorName}) : json::array();
    }
    entry["alpha-tensor-value"] = json::array();
    entry["binsection-basedir"] = "";
    // Version 1 adapters carry a weights path and the later ones carry sections, the same pairing
    // that validation enforces.
    copyKey(adapter, versionOne ? "path" : "bin-sections", entry);
    copyKey(adapter, "metadata-dlc", entry);
    entries.push_back(std::move(entry));
  }
}

}  // namespace tevra
