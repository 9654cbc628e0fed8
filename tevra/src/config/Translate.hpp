// Translation of a validated dialog configuration into the engine-level configuration that the
// dialog factory and the engines read, and the shared-engine normalisation that runs before it.
//
// Every translation is a pure function of its source: it reads the source and writes only its
// output, copying a source key only when the source holds it, unchanged in type. The key names
// written here ("spec-dec", "use-async-Init", "n_kv_heads", "loraConfig", ...) are what the
// engine layer looks up.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace tevra::config {

// How far a dialog translation may trust the paths its document names.
struct TranslateOptions {
  // The document came from a DLC use-case record: "debug"."path" and
  // "nested-policy"."nested-generator-config-path" must then be relative paths without ".."
  // components, unless the caller's own override text supplied them.
  bool fromContainer = false;
  bool debugPathFromCaller = false;
  bool nestedPathFromCaller = false;
};

// Nested generator files: at most this many levels below the dialog, each at most this size.
inline constexpr int kMaxNestedDepth = 8;
inline constexpr uint64_t kMaxNestedFileBytes = 1u << 20;

// Moves every shared engine out of `root` (a validated dialog document, changed in place) into
// `out`["shared-engines"] as standalone-engine documents; their LoRA blocks go to the root's
// "loraConfig", tagged with the engine's inner role. Without shared engines `root` is unchanged
// and "shared-engines" is an empty array.
void normalizeSharedEngines(nlohmann::json& root, nlohmann::json& out);

// Fills `out` (normally empty) with the engine-level configuration of `root`, which holds
// "dialog" and optionally the gathered "loraConfig". Throws on a nested file that cannot be
// read, is too large, too deep or cyclic, on a refused path (see TranslateOptions), on an
// engine role that cannot be mapped (tevra::Exception -8), on a negative or unrepresentable
// reserved-token count (tevra::Exception -9), and with the JSON library's errors for values of
// the wrong type.
void translateDialog(const nlohmann::json& root, nlohmann::json& out, const TranslateOptions& options = {});

// Adds the dialog's "debug" settings (from `root`["dialog"]) to one engine-level engine object.
void translateDebug(const nlohmann::json& root, nlohmann::json& engine);

// One engine object; `extraReservedTokens` is added to every long context's "reserved-tokens".
void translateEngine(const nlohmann::json& engine, nlohmann::json& out, uint64_t extraReservedTokens);
void translateLongContext(const nlohmann::json& longcontext, nlohmann::json& out, uint64_t extraReservedTokens);

// A "lora" object into the engine-level LoRA object.
void translateLora(const nlohmann::json& lora, nlohmann::json& out);
// The "lora" member of a model object, if any, into `out`'s "loraConfig".
void translateModelLora(const nlohmann::json& owner, nlohmann::json& out);
// One "positional-encoding" object into the engine-level rotary settings.
void translatePositionalEncoding(const nlohmann::json& encoding, nlohmann::json& out);

// The dialog's "perlayer-embedding" and "embedding" objects into context keys and encoder
// objects of the dialog-level output; per-layer first.
void translatePerLayerEmbedding(const nlohmann::json& root, nlohmann::json& out);
void translateEmbedding(const nlohmann::json& root, nlohmann::json& out);
// An "embedding" object's "size" (as "n-embd"), data type and quantisation keys into a
// model-context object; a "quant-param" without "scale" or "offset" leaves that key out.
void translateEmbeddingContext(const nlohmann::json& embedding, nlohmann::json& context);

}  // namespace tevra::config
