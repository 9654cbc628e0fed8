// Translation of one engine object with its backend, model, LoRA, positional-encoding and
// long-context objects into the engine object that the engine factory reads.
#include <array>
#include <string>
#include <string_view>

#include "Engine.hpp"
#include "config/Translate.hpp"
#include "config/TranslateDetail.hpp"
#include "config/Validation.hpp"
#include "dunmar/common/StringUtils.hpp"
#include "support/Exception.hpp"

namespace tevra {

// Builds engine settings from key tables, defaults and a few computed values. The Engine members
// forward to functions of the config namespace, where translateEngine checks the version and then
// lets role, backend, model, long context, cache groups, training and optimizer settings write
// into one output. Defaults go in before the copies that may replace them, so the order of
// statements carries meaning. translateEmbedding and translatePerLayerEmbedding start from the
// configuration root instead and work on the output's "context" and on a tokenizer that must
// already be there to reach the encoder.
std::string mapEngineRole(const std::string& role) {
  if (role == "primary" || role == "target") return "primary";
  if (role == "secondary" || role == "draft") return "secondary";
  throw Exception(TEVRA_STATUS_ERROR_JSON_SCHEMA, "Unrecognized engine role: " + role);
}

// Adds the shared-library prefix and suffix, so "QnnHtp" gives "libQnnHtp.so"; no directory is
// added.
std::string getLibraryFileName(const std::string& name) { return "lib" + name + ".so"; }

void Engine::translatePositionalEncoding(const nlohmann::json& encoding, nlohmann::json& out) {
  config::translatePositionalEncoding(encoding, out);
}

// The dialog's engine translation; a standalone QnnGpu engine also states "shared-engine".
void Engine::translateConfig(const nlohmann::json& engine, nlohmann::json& out) {
  config::translateEngine(engine, out, 0);
  const auto type = out.find("type");
  // Also the way out for an engine whose version is not 1, because translateEngine then writes no
  // "type".
  if (type == out.end() || *type != "qnn-gpu") return;
  out["shared-engine"] = false;
  // at() finds the backend as long as the output came in without a type, since "qnn-gpu" is
  // written only when a backend object names QnnGpu.
  const nlohmann::json* gpu = config::detail::member(engine.at("backend"), "QnnGpu");
  if (gpu != nullptr) config::detail::copyKey(*gpu, "shared-engine", out);
}

void Engine::translateLoraConfig(const nlohmann::json& lora, nlohmann::json& out) { config::translateLora(lora, out); }

void Engine::translateLongContext(const nlohmann::json& longcontext, nlohmann::json& out) {
  config::translateLongContext(longcontext, out, 0);
}

}  // namespace tevra

namespace tevra::config {

namespace detail {

// Reads a JSON number as an unsigned count and throws with the caller's message if it cannot be
// one. The unsigned test comes first because the library also reports unsigned values as integers,
// and one above the signed 64-bit maximum would turn negative in the second branch. For
// floating-point input 3.9 gives 3, -0.5 gives 0 and -1.0 throws.
uint64_t readCount(const json& value, const char* message) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t count = value.get<int64_t>();
    if (count < 0) throw Exception(TEVRA_STATUS_ERROR_JSON_VALUE, message);
    return static_cast<uint64_t>(count);
  }
  if (value.is_number_float()) {
    // The range test below is written as a negation so that NaN, which fails every ordered
    // comparison, is rejected too; "count <= -1.0" would let it through to the cast.
    const double count = value.get<double>();
    // Cut toward zero: anything above -1 gives a non-negative count; 2^64 and above do not fit.
    if (!(count > -1.0) || count >= 18446744073709551616.0) {
      throw Exception(TEVRA_STATUS_ERROR_JSON_VALUE, message);
    }
    return static_cast<uint64_t>(count > 0.0 ? count : 0.0);
  }
  return value.get<uint64_t>();  // booleans as 0 or 1; other types: the library's type error
}

// Throws instead of wrapping, because a wrapped sum would turn a huge reservation into a tiny one:
// the 64-bit maximum plus 1 would come out as 0.
uint64_t addCount(uint64_t a, uint64_t b, const char* message) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw Exception(TEVRA_STATUS_ERROR_JSON_VALUE, message);
  return sum;
}

}  // namespace detail

using detail::copyKey;
using detail::json;
using detail::kCheckpointKeys;
using detail::KeyPair;
using detail::member;

namespace {

template <size_t N>
void copyKeys(const json& source, const std::array<std::string_view, N>& keys, json& dest) {
  for (std::string_view key : keys) copyKey(source, key, dest);
}

// Applies the pairs in array order, so of two pairs with the same target the later one whose
// source key is present decides the value.
template <size_t N>
void copyRenamed(const json& source, const std::array<KeyPair, N>& pairs, json& dest) {
  for (const auto& [from, to] : pairs) copyKey(source, from, dest, to);
}

// Holds only keys that keep their spelling. "cpu-mask" and "allow-async-init" change their names
// on the way and are copied one by one in translateBackend.
constexpr std::array<std::string_view, 14> kQnnHtpKeys{
    "mmap-budget", "use-mmap", "spill-fill-bufsize", "poll", "kv-dim", "pos-id-dim", "batch-size",
    "rope-theta", "kv-update-method", "data-alignment-size", "skip-lora-validation",
    "enable-graph-switching", "graph-switching-lora-policy", "weight-shared-lora"};

// Row order matters: "n_kv_heads" takes "n-heads" first and "n-kv-heads" over it.
constexpr std::array<KeyPair, 11> kTransformerKeys{{
    {"shared-engine", "shared-engine"},
    {"n-logits", "n_logits"},
    {"use-mmap", "use-mmap"},
    {"kv-quantization", "kv-quantization"},
    {"activation", "activation"},
    {"model-input", "model-input"},
    {"n-layer", "n_layer"},
    {"n-embd", "n_embd"},
    {"n-heads", "n_heads"},
    {"n-heads", "n_kv_heads"},
    {"n-kv-heads", "n_kv_heads"},
}};

constexpr std::array<KeyPair, 11> kTrainingKeys{{
    {"random-seed", "random_seed"},
    {"torch-num-threads", "torch_num_threads"},
    {"torch-num-inter-op-threads", "torch_num_inter_op_threads"},
    {"device", "device"},
    {"max-iterations", "max_iterations"},
    {"batch-size", "batch_size"},
    {"softmax-topk", "softmax_topk"},
    {"gclip-max-norm", "gclip_max_norm"},
    {"enable-logit-masking", "enable_logit_masking"},
    {"enable-clear-torch-op-cache", "enable_clear_torch_op_cache"},
    {"loss-type", "loss_type"},
}};

constexpr std::array<KeyPair, 7> kOptimizerKeys{{
    {"opt-name", "opt_name"},
    {"learning-rate", "learning_rate"},
    {"weight-decay", "weight_decay"},
    {"momentum", "momentum"},
    {"beta-1", "beta_1"},
    {"beta-2", "beta_2"},
    {"epsilon", "epsilon"},
}};

constexpr std::array<std::string_view, 4> kModelCopies{"draft-token-map", "cross-attention", "linear-attention",
                                                       "mask-type"};

// Accepts a null pointer and values of other JSON types, so a lookup result can be passed in
// unchecked; the type test must precede get_ref, which throws on a mismatch.
bool holdsString(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The type selects which nested object is read, so settings kept under another backend's name have
// no effect. An unknown type leaves the output without a "type", while "extensions" is copied in
// every case.
void translateBackend(const json& backend, json& out) {
  const json* type = member(backend, "type");
  if (holdsString(type, "QnnHtp")) {
    out["type"] = "qnn-htp";
    out["backend-lib"] = getLibraryFileName("QnnHtp");
    // Both defaults precede the copies, so they hold when the QnnHtp object or the key is absent
    // and give way to a configured value otherwise.
    out["shared-engine"] = false;
    out["use-async-Init"] = false;
    if (const json* htp = member(backend, "QnnHtp")) {
      copyKeys(*htp, kQnnHtpKeys, out);
      copyKey(*htp, "cpu-mask", out, "cpumask");
      copyKey(*htp, "shared-engine", out);
      copyKey(*htp, "allow-async-init", out, "use-async-Init");
    }
  } else if (holdsString(type, "QnnGenAiTransformer")) {
    out["type"] = "qnn-cpu";
    out["backend-lib"] = getLibraryFileName("QnnGenAiTransformer");
    out["shared-engine"] = false;
    if (const json* transformer = member(backend, "QnnGenAiTransformer")) {
      // With "n-heads" 32 and "n-kv-heads" 8 the output holds "n_heads" 32 and "n_kv_heads" 8;
      // without "n-kv-heads" both are 32.
      copyRenamed(*transformer, kTransformerKeys, out);
    }
  } else if (holdsString(type, "QnnGpu")) {
    // No "shared-engine" default is set for this type here; Engine::translateConfig adds it
    // afterwards, so a direct caller of translateEngine does not get one.
    out["type"] = "qnn-gpu";
  } else if (holdsString(type, "libtorch")) {
    out["type"] = "libtorch";
    if (const json* device = member(backend, "device")) out["training_config"]["device"] = *device;
  }
  copyKey(backend, "extensions", out, "backend-ext-conf");
}

void translateModel(const json& model, json& out) {
  const json* type = member(model, "type");
  if (holdsString(type, "binary")) {
    static const json kNone;
    const json* binary = member(model, "binary");
    // An absent binary object is replaced by a null value, so "model-list" is still written, as an
    // empty array.
    const json& source = binary != nullptr ? *binary : kNone;
    json list = json::array();
    if (const json* bins = member(source, "ctx-bins"); bins != nullptr && bins->is_array()) {
      for (const json& bin : *bins) list.push_back(dunmar::trimmedString(bin));
    }
    out["model-list"] = std::move(list);
    translateModelLora(source, out);
    copyKey(source, "prefix_kvcache", out);
  } else if (holdsString(type, "library")) {
    out["model"] = getLibraryFileName("QnnGenAiTransformerModel");
    if (const json* library = member(model, "library")) {
      copyKey(*library, "model-bin", out, "model-bin-path");
      translateModelLora(*library, out);
    }
  } else if (holdsString(type, "checkpoint")) {
    // Taken before the checkpoint object is looked up, so a checkpoint model has a
    // "training_config" member even if that object is absent.
    json& training = out["training_config"];
    if (const json* checkpoint = member(model, "checkpoint")) {
      copyRenamed(*checkpoint, kCheckpointKeys, training);
      translateModelLora(*checkpoint, out);
    }
  }

  if (const json* encoding = member(model, "positional-encoding")) {
    json& translated = out["positional-encoding"];
    // An array stays an array with one result per entry in the same order. An entry that yields no
    // keys is kept as null, so positions still match the source.
    if (encoding->is_array()) {
      translated = json::array();
      for (const json& entry : *encoding) {
        json one;
        translatePositionalEncoding(entry, one);
        translated.push_back(std::move(one));
      }
    } else {
      translatePositionalEncoding(*encoding, translated);
    }
  }
  copyKeys(model, kModelCopies, out);
}

// The data-type name of an embedding "datatype".
const char* embeddingDatatype(const json& datatype) {
  static constexpr std::array<KeyPair, 7> kTypes{{
      {"float32", "QNN_DATATYPE_FLOAT_32"},
      {"native", "QNN_DATATYPE_UNDEFINED"},
      {"ufixed4", "QNN_DATATYPE_UFIXED_POINT_4"},
      {"ufixed8", "QNN_DATATYPE_UFIXED_POINT_8"},
      {"ufixed16", "QNN_DATATYPE_UFIXED_POINT_16"},
      {"sfixed8", "QNN_DATATYPE_SFIXED_POINT_8"},
      {"sfixed16", "QNN_DATATYPE_SFIXED_POINT_16"},
  }};
  if (datatype.is_string()) {
    const auto& name = datatype.get_ref<const std::string&>();
    for (const auto& [from, to] : kTypes) {
      // Returning data() as a C string works because each view in the table spans a whole literal
      // and is followed by its terminator; a view cut from a longer string would not end there.
      if (name == from) return to.data();
    }
  }
  // A value that is no string and a name outside the table both end up here, with the same result
  // as "native".
  return "QNN_DATATYPE_UNDEFINED";
}

// The size, data type and quantisation keys of an embedding object into a context object.
void translateEmbeddingKeys(const json& embedding, json& context, std::string_view sizeKey) {
  copyKey(embedding, "size", context, sizeKey);
  if (const json* datatype = member(embedding, "datatype")) {
    context["embedding-datatype"] = embeddingDatatype(*datatype);
  }
  // Scale and offset are copied independently. If the context already holds a "quant-param" and
  // only a scale is given, the old offset stays; with neither given, no member is created.
  if (const json* quant = member(embedding, "quant-param"); quant != nullptr && quant->is_object()) {
    if (quant->contains("scale")) context["quant-param"]["scale"] = (*quant)["scale"];
    if (quant->contains("offset")) context["quant-param"]["offset"] = (*quant)["offset"];
  }
}

}  // namespace

// Gives translateEmbeddingConfig access to the key handling in the unnamed namespace, for its
// "lut" object.
void translateEmbeddingContext(const json& embedding, json& context) {
  translateEmbeddingKeys(embedding, context, "n-embd");
}

namespace {

// Stores a copy of the context, so the context must be complete before the call and later changes
// do not reach the encoder. The tokenizer is taken from the output rather than the embedding, and
// is null if none has been written yet.
json makeEncoder(const json& embedding, const json& context, const json& out) {
  json encoder = json::object();
  copyKey(embedding, "type", encoder);
  copyKey(embedding, "lut-path", encoder);
  encoder["context"] = context;
  const json* tokenizer = member(out, "tokenizer");
  encoder["tokenizer"] = tokenizer != nullptr ? *tokenizer : json();
  return encoder;
}

}  // namespace

// extraReservedTokens is added to the reservation of the engine's own long context and of each one
// inside "cache-groups". A missing version, or one other than 1, returns before anything is
// written.
void translateEngine(const json& engine, json& out, uint64_t extraReservedTokens) {
  const json* version = member(engine, "version");
  if (version == nullptr || !versionIsOne(*version)) return;

  const json* role = member(engine, "role");
  // An absent role counts as primary. A role that is no string throws the JSON library's type
  // error, and an unknown name throws from mapEngineRole.
  out["role"] = mapEngineRole(role != nullptr ? role->get<std::string>() : std::string("primary"));
  copyKey(engine, "n-threads", out);

  if (const json* backend = member(engine, "backend")) translateBackend(*backend, out);
  if (const json* model = member(engine, "model")) translateModel(*model, out);

  if (const json* longcontext = member(engine, "longcontext")) {
    // Built apart and moved in at the end, so an earlier "longcontext" in the output is replaced
    // rather than extended, and stays intact if the token count throws.
    json translated;
    translateLongContext(*longcontext, translated, extraReservedTokens);
    out["longcontext"] = std::move(translated);
  }

  if (const json* groups = member(engine, "cache-groups")) {
    // The source is const, so the groups are rewritten in a copy. Other members of an entry pass
    // through unchanged, as do entries that are no objects or have no "longcontext".
    json copy = *groups;
    if (copy.is_array()) {
      for (json& entry : copy) {
        if (!entry.is_object()) continue;
        auto longcontext = entry.find("longcontext");
        if (longcontext == entry.end()) continue;
        // A separate value is needed because the source of the translation is the very member that
        // the result then overwrites.
        json translated;
        translateLongContext(*longcontext, translated, extraReservedTokens);
        *longcontext = std::move(translated);
      }
    }
    out["cache-groups"] = std::move(copy);
  }

  if (const json* training = member(engine, "training-config")) {
    // Adds to the object that the libtorch backend and a checkpoint model may have started. It
    // runs after both, so a "device" given here replaces the backend's.
    copyRenamed(*training, kTrainingKeys, out["training_config"]);
  }

  if (const json* optimizer = member(engine, "optimizer-config")) {
    // Starts as null and is moved in regardless, so an optimizer object with none of the known
    // keys gives a null "optimizer_config".
    json translated;
    copyRenamed(*optimizer, kOptimizerKeys, translated);
    out["optimizer_config"] = std::move(translated);
  }
}

void translateLongContext(const json& longcontext, json& out, uint64_t extraReservedTokens) {
  copyKey(longcontext, "type", out);
  // Begins with the caller's share, so the count is written even if the object states none: 128
  // extra and 64 of its own give 192, and 128 extra alone gives 128.
  uint64_t reserved = extraReservedTokens;
  if (const json* own = member(longcontext, "reserved-tokens")) {
    reserved = detail::addCount(extraReservedTokens, detail::readCount(*own, detail::kReservedTokensMessage),
                                detail::kReservedTokensMessage);
  }
  out["reserved-tokens"] = reserved;
  // The nested blocks are flattened: their keys land beside "type" and "reserved-tokens", not
  // under "sliding-window" or "keydiff".
  if (const json* window = member(longcontext, "sliding-window")) copyKey(*window, "window-size", out);
  if (const json* keydiff = member(longcontext, "keydiff")) {
    copyKey(*keydiff, "update-frequency", out);
    copyKey(*keydiff, "scoring-network", out);
    copyKey(*keydiff, "anchor-alpha", out);
  }
}

void translateModelLora(const json& owner, json& out) {
  if (const json* lora = member(owner, "lora")) {
    json& translated = out["loraConfig"];
    // translateLora writes "lora" and "group" only for lists that are not empty, so without this
    // reset older lists could survive in the output.
    translated = nullptr;
    translateLora(*lora, translated);
  }
}

void translateLora(const json& lora, json& out) {
  if (const json* role = member(lora, "role")) out["role"] = mapEngineRole(role->get<std::string>());

  // Version 1 exactly when the validator reads the value as 1 (a "lora-version" of 257 is
  // validated as 1, so its adapters keep their "path").
  const json* version = member(lora, "lora-version");
  const bool versionOne = version != nullptr && version->is_number() && loraVersionOf(lora) == 1;
  // Only two results are possible: an absent version, a value that is no number and a version of 3
  // are all written as 2.
  out["lora-version"] = versionOne ? 1u : 2u;

  const json* tensorName = member(lora, "alpha-tensor-name");
  if (const json* adapters = member(lora, "adapters")) {
    // Adapters must be an array here; get_ref throws the JSON library's type error on anything
    // else. An empty one leaves the output without a "lora" member.
    const auto& list = adapters->get_ref<const json::array_t&>();
    if (!list.empty()) {
      json& entries = out["lora"];
      entries = json::array();
      // Works only after the assignment above, because a newly created member is null and get_ref
      // would throw on it.
      entries.get_ref<json::array_t&>().reserve(list.size());
      for (const json& adapter : list) {
        json entry = json::object();
        copyKey(adapter, "name", entry, "adapter-name");
        entry["alpha-tensor-name"] = tensorName != nullptr ? *tensorName : json("");
        // The adapter's own "alphas" win. Failing that, the shared tensor name becomes a list of
        // one, so "alpha" gives ["alpha"], and without a name the list is empty.
        if (const json* alphas = member(adapter, "alphas")) {
          entry["alphas"] = *alphas;
        } else if (tensorName != nullptr) {
          entry["alphas"] = json::array({*tensorName});
        } else {
          entry["alphas"] = json::array();
        }
        entry["alpha-tensor-value"] = json::array();
        entry["binsection-basedir"] = "";
        // Exactly one of the two keys is looked at: a version 1 adapter loses any "bin-sections",
        // and an adapter of another version loses any "path".
        copyKey(adapter, versionOne ? "path" : "bin-sections", entry);
        entries.push_back(std::move(entry));
      }
    }
  }

  if (const json* groups = member(lora, "groups")) {
    const auto& list = groups->get_ref<const json::array_t&>();
    // As with adapters, an empty list adds no member, so a reader finds either no "group" or one
    // with entries.
    if (!list.empty()) {
      json& entries = out["group"];
      entries = json::array();
      for (const json& group : list) {
        json entry = json::object();
        copyKey(group, "name", entry);
        copyKey(group, "members", entry);
        copyKey(group, "quant-bin-sections", entry);
        entry["binsection-basedir"] = "";
        entries.push_back(std::move(entry));
      }
    }
  }
}

void translatePositionalEncoding(const json& encoding, json& out) {
  static constexpr std::array<std::string_view, 3> kRopeKeys{"rope-dim", "rope-theta", "rope-freqs-type"};
  struct RopeType {
    std::string_view name;
    // Seven is the length of the longest row, "yarnrope". Shorter rows are filled up with empty
    // views, which the copy loop has to skip.
    std::array<std::string_view, 7> keys;
  };
  static constexpr std::array<RopeType, 8> kRopeTypes{{
      {"llama3", {"factor", "low-freq-factor", "high-freq-factor", "original-max-position-embeddings"}},
      {"longrope",
       {"factor", "short-factor", "long-factor", "original-max-position-embeddings", "max-position-embeddings"}},
      {"qwen2vl-mrope", {"time-step", "spatial-merge-size", "mrope-section"}},
      {"qwen3vl-mrope", {"time-step", "spatial-merge-size", "mrope-section"}},
      {"yarnrope",
       {"factor", "dim", "extrapolation-factor", "attn-factor", "beta-fast", "beta-slow",
        "original-max-position-embeddings"}},
      {"linear", {"factor"}},
      {"hunyuan", {"base-factor", "dim-factor", "offset-factor"}},
      {"proportional", {"factor", "partial-rotary-factor"}},
  }};

  copyKey(encoding, "type", out);
  if (holdsString(member(encoding, "type"), "rope")) {
    copyKeys(encoding, kRopeKeys, out);
    const json* scaling = member(encoding, "rope-scaling");
    const json* ropeType = scaling != nullptr ? member(*scaling, "rope-type") : nullptr;
    if (ropeType != nullptr) {
      json& translated = out["rope-scaling"];
      // Written before the table is searched, so a rope type without a row still passes on its
      // name, just without parameters.
      translated["rope-type"] = *ropeType;
      for (const RopeType& type : kRopeTypes) {
        if (!holdsString(ropeType, type.name)) continue;
        for (std::string_view key : type.keys) {
          if (!key.empty()) copyKey(*scaling, key, translated);
        }
        break;
      }
    }
  }
  // Stands outside the rope test, so a prefix is carried over for every encoding type.
  copyKey(encoding, "prefix", out);
}

void translatePerLayerEmbedding(const json& root, json& out) {
  const json* dialog = member(root, "dialog");
  const json* perLayer = dialog != nullptr ? member(*dialog, "perlayer-embedding") : nullptr;
  if (perLayer == nullptr) return;

  json& context = out["context"];
  // The reference to "context" survives this insertion because the library's default object type
  // is a std::map, whose elements do not move when others are added.
  json& perLayerContext = out["perlayer-context"];
  // The copy lets the per-layer context inherit what the per-layer object does not state. It must
  // be made before "n-per-layer-embd" is added to the main context: a size of 256 becomes "n-embd"
  // in the copy and "n-per-layer-embd" in the original.
  perLayerContext = context;
  translateEmbeddingKeys(*perLayer, perLayerContext, "n-embd");
  copyKey(*perLayer, "size", context, "n-per-layer-embd");
  if (member(*perLayer, "type") != nullptr) {
    out["perlayer-encoder"] = makeEncoder(*perLayer, perLayerContext, out);
  }
}

// Values written to "context" here are inherited by the per-layer context only if this runs before
// translatePerLayerEmbedding, which copies that object as it finds it.
void translateEmbedding(const json& root, json& out) {
  const json* dialog = member(root, "dialog");
  const json* embedding = dialog != nullptr ? member(*dialog, "embedding") : nullptr;
  if (embedding == nullptr) return;

  json& context = out["context"];
  translateEmbeddingKeys(*embedding, context, "n-embd");
  // The keys above are written first because the encoder takes a snapshot of the context; without
  // a "type" only the context is filled.
  if (member(*embedding, "type") != nullptr) out["encoder"] = makeEncoder(*embedding, context, out);
}

}  // namespace tevra::config
