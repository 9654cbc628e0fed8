// Translation of a validated "embedding" object into the encoder-level configuration that
// the encoder factory, the encoder kinds and (under "engine") the engine factory read. Only
// members the source holds are written, so a member a merge or a container left out is
// never read.
#include <string>

#include "Engine.hpp"
#include "config/EmbeddingTranslation.hpp"
#include "config/Translate.hpp"
#include "config/TranslateDetail.hpp"
#include "config/Validation.hpp"
#include "dunmar/common/StringUtils.hpp"

namespace tevra::config {

namespace {

using detail::copyKey;
using detail::member;
using json = nlohmann::json;

// Carries an embedding object into encoder settings, renaming members where the output spells them
// differently. translateEmbeddingConfig is the outermost step: it fills context, prompt and
// tokenizer, then passes the engine object to translateEmbeddingEngineConfig, which goes on
// through translateBackend and translateModel. Each step adds to an output object handed down by
// reference, so a later write to the same member replaces an earlier one. That matters for
// "context", "vision-param" and "training_config", which are filled from more than one place.
bool holdsString(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Needs the engine next to its backend because the QnnHtp branch takes "model-type" from the
// engine's "mode". An absent or unknown type writes neither a type nor a library name, but
// "extensions" is still copied.
void translateBackend(const json& engine, const json& backend, json& out) {
  const json* type = member(backend, "type");
  if (holdsString(type, "QnnHtp")) {
    out["type"] = "qnn-htp";
    out["model-architecture-type"] = "encoder";
    out["backend-lib"] = getLibraryFileName("QnnHtp");
    // Stands in for an absent QnnHtp object, so one reference serves both cases and the async
    // default below is written either way.
    static const json kNone;
    const json* found = member(backend, "QnnHtp");
    const json& htp = found != nullptr ? *found : kNone;
    copyKey(htp, "use-mmap", out);
    copyKey(htp, "data-alignment-size", out);
    copyKey(htp, "spill-fill-bufsize", out);
    copyKey(htp, "pooled-output", out);
    copyKey(htp, "disable-kv-cache", out);
    copyKey(engine, "mode", out, "model-type");
    // The default has to come first: written after the copy, it would turn a configured true back
    // to false.
    out["use-async-Init"] = false;
    copyKey(htp, "allow-async-init", out, "use-async-Init");
  } else if (holdsString(type, "QnnGenAiTransformer")) {
    out["type"] = "qnn-cpu";
    out["model-output"] = "embeddings";
    out["backend-lib"] = getLibraryFileName("QnnGenAiTransformer");
    if (const json* transformer = member(backend, "QnnGenAiTransformer")) {
      copyKey(*transformer, "n-logits", out, "n_logits");
      copyKey(*transformer, "n-layer", out, "n_layer");
      copyKey(*transformer, "n-embd", out, "n_embd");
      copyKey(*transformer, "n-heads", out, "n_heads");
    }
  } else if (holdsString(type, "libtorch")) {
    out["type"] = "libtorch";
    if (const json* device = member(backend, "device")) out["training_config"]["device"] = *device;
  }
  copyKey(backend, "extensions", out, "backend-ext-conf");
}

void translateModelKind(const json& model, json& out) {
  const json* type = member(model, "type");
  if (holdsString(type, "binary")) {
    json list = json::array();
    const json* binary = member(model, "binary");
    // A missing binary object, missing "ctx-bins" or a value that is no array leaves the list
    // empty, and "model-list" is then written as an empty array.
    if (const json* bins = binary != nullptr ? member(*binary, "ctx-bins") : nullptr; bins && bins->is_array()) {
      for (const json& bin : *bins) list.push_back(dunmar::trimmedString(bin));
    }
    out["model-list"] = std::move(list);
    if (binary != nullptr) translateModelLora(*binary, out);
  } else if (holdsString(type, "library")) {
    out["model"] = getLibraryFileName("QnnGenAiTransformerModel");
    if (const json* library = member(model, "library")) {
      copyKey(*library, "model-bin", out, "model-bin-path");
      translateModelLora(*library, out);
    }
  } else if (holdsString(type, "checkpoint")) {
    if (const json* checkpoint = member(model, "checkpoint")) {
      // Continues the object in which translateBackend may already have put "device"; operator[]
      // creates the member if it did not.
      json& training = out["training_config"];
      copyKey(*checkpoint, "model-basedir", training, "model_basedir");
      copyKey(*checkpoint, "output-dir", training, "output_dir");
      copyKey(*checkpoint, "cache-dir", training, "cache_dir");
      copyKey(*checkpoint, "model-json-path", training, "model_json_path");
      copyKey(*checkpoint, "data-type", training, "dtype");
    }
  }
}

void translateEncoding(const json& encoding, json& out) {
  json& translated = out["positional-encoding"];
  // Starts from an empty object, so an encoding without a "type" gives {} and nothing from an
  // earlier translation stays.
  translated = json::object();
  copyKey(encoding, "type", translated);
  if (!holdsString(member(encoding, "type"), "rope")) return;
  copyKey(encoding, "rope-dim", translated);
  copyKey(encoding, "rope-theta", translated);
  const json* scaling = member(encoding, "rope-scaling");
  const json* ropeType = scaling != nullptr ? member(*scaling, "rope-type") : nullptr;
  if (ropeType == nullptr) return;
  json& translatedScaling = translated["rope-scaling"];
  translatedScaling["rope-type"] = *ropeType;
  if (!holdsString(ropeType, "qwen2vl")) return;
  // Tested before the reference is taken, since operator[] alone would leave a null "vision-param"
  // in the output.
  if (member(*scaling, "height") != nullptr || member(*scaling, "width") != nullptr) {
    json& vision = out["vision-param"];
    copyKey(*scaling, "height", vision);
    copyKey(*scaling, "width", vision);
  }
  copyKey(*scaling, "spatial-merge-size", translatedScaling);
  copyKey(*scaling, "patch-size", translatedScaling);
  copyKey(*scaling, "window-size", translatedScaling);
}

void translateModel(const json& model, json& out) {
  translateModelKind(model, out);
  // Runs before the model's own "vision-param" is read, so that one wins: a rope-scaling height of
  // 336 and a model height of 448 give 448.
  if (const json* encoding = member(model, "positional-encoding")) translateEncoding(*encoding, out);
  copyKey(model, "cross-attention", out);
  copyKey(model, "linear-attention", out);
  copyKey(model, "mask-type", out);
  if (const json* vision = member(model, "vision-param")) {
    if (member(*vision, "height") != nullptr || member(*vision, "width") != nullptr) {
      json& translated = out["vision-param"];
      copyKey(*vision, "height", translated);
      copyKey(*vision, "width", translated);
    }
  }
}

}  // namespace

void translateEmbeddingLoraConfig(const json& lora, json& out) { translateLora(lora, out); }

void translateEmbeddingEngineConfig(const json& engine, json& out) {
  const json* version = member(engine, "version");
  // For any other version the output stays as the caller set it, which is null when called from
  // translateEmbeddingConfig.
  if (version == nullptr || !versionIsOne(*version)) return;
  copyKey(engine, "dlc-path", out);
  copyKey(engine, "n-threads", out);
  if (const json* backend = member(engine, "backend")) translateBackend(engine, *backend, out);
  if (const json* model = member(engine, "model")) translateModel(*model, out);
}

void translateEmbeddingConfig(const json& embedding, json& out) {
  if (const json* context = member(embedding, "context")) {
    json& translated = out["context"];
    copyKey(*context, "n-vocab", translated);
    copyKey(*context, "ctx-size", translated, "size");
    copyKey(*context, "embed-size", translated, "n-embd");
    copyKey(*context, "pad-token", translated);
  }
  // The target is created while the arguments are evaluated, so a prompt object without a template
  // still leaves a "prompt" member.
  if (const json* prompt = member(embedding, "prompt")) copyKey(*prompt, "prompt-template", out["prompt"], "tags");
  if (const json* tokenizer = member(embedding, "tokenizer")) copyKey(*tokenizer, "path", out, "tokenizer");
  if (const json* engine = member(embedding, "engine")) {
    json& translated = out["engine"];
    translated = nullptr;
    translateEmbeddingEngineConfig(*engine, translated);
  }
  if (const json* type = member(embedding, "type")) {
    if (holdsString(type, "image-encoder")) {
      out["type"] = "ImageEncoder";
    } else if (holdsString(type, "lut-encoder")) {
      out["type"] = "lut";
    } else {
      out["type"] = *type;
    }
  }
  if (const json* lut = member(embedding, "lut")) {
    // This is the object the "context" section filled, so "size" replaces "embed-size": 1024 there
    // and 2048 here give an "n-embd" of 2048.
    json& context = out["context"];
    translateEmbeddingContext(*lut, context);
    copyKey(*lut, "lut-path", out);
    // Makes the key exist for a lut encoder even without a tokenizer path; it must follow the
    // tokenizer section to see a copied path.
    if (!out.contains("tokenizer")) out["tokenizer"] = nullptr;
  }
  copyKey(embedding, "truncate-input", out);
}

}  // namespace tevra::config
