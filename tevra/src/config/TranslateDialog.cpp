// Translation of a dialog configuration into the engine-level dialog configuration, with the
// dialog kinds' blocks, debug settings, gathered LoRA blocks and nested generator files.
#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Sampler.hpp"
#include "config/ConfinedPath.hpp"
#include "config/Translate.hpp"
#include "config/TranslateDetail.hpp"
#include "config/Validation.hpp"
#include "support/Exception.hpp"
#include "support/JsonDepth.hpp"
#include "support/pal/RegularFile.hpp"

namespace tevra::config {

using detail::copyKey;
using detail::json;
using detail::member;

namespace {

namespace fs = std::filesystem;

// The canonical paths of the nested files being translated, outermost first.
using NestedChain = std::vector<fs::path>;

// Turns a dialog configuration into the engine-level one. translateDialog starts an empty chain of
// nested paths and translateDialogIn does the work in order. The dialog kind's block comes before
// the engines, because the reserved-token count it returns is passed to each engine's translation.
// A nested generator file is read, validated as a dialog and sent through translateDialogIn again,
// with the chain shared by all levels to limit depth and stop cycles. Errors leave as exceptions,
// so the output may then be partly filled.
bool holdsString(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

template <size_t N>
void copyKeys(const json& source, const std::array<std::string_view, N>& keys, json& dest) {
  // Output names equal the source names; a key the source lacks is skipped, so no null entries
  // appear.
  for (std::string_view key : keys) copyKey(source, key, dest);
}

// Writes the kind block's keys at the top level; returns the extra reserved-token count.
uint64_t translateKindBlock(const json& dialog, json& out) {
  // "forecast-prefix" and "branch-mode" are left out of this list because they are handled below:
  // the first is converted to a count, the second only decides how "branches" is written.
  static constexpr std::array<std::string_view, 7> kSsdQ1Keys{
      "ssd-version", "forecast-token-count", "branches", "forecast-prefix-name", "prefix-quant", "n-streams",
      "p-threshold"};
  static constexpr std::array<std::string_view, 3> kLadeKeys{"window", "ngram", "gcap"};
  static constexpr std::array<std::string_view, 2> kMultistreamKeys{"n-streams", "p-threshold"};
  static constexpr std::array<std::string_view, 8> kEagletKeys{
      "eaglet-version", "draft-len", "n-branches", "max-tokens-target-can-evaluate", "draft-kv-cache",
      "enable-early-stop", "entropy-threshold", "min-draft-levels"};

  const json* type = member(dialog, "type");
  if (holdsString(type, "ssd-q1")) {
    const json* block = member(dialog, "ssd-q1");
    if (block == nullptr) return 0;
    copyKeys(*block, kSsdQ1Keys, out);
    uint64_t forecastPrefix = 0;
    if (const json* prefix = member(*block, "forecast-prefix")) {
      // readCount cuts a fraction toward zero, so 16.7 is stored as 16, and it throws on a
      // negative count. The result is both written to the output and returned as the extra
      // reserved tokens.
      forecastPrefix = detail::readCount(*prefix, detail::kForecastPrefixMessage);
      out["forecast-prefix"] = forecastPrefix;
    }
    const json* branches = member(*block, "branches");
    if (branches != nullptr && holdsString(member(*block, "branch-mode"), "top-1")) {
      // Only the first node of each level above gets children.
      json levels = json::array();
      // Replaces the plain copy of "branches" made above by one array per level. The first level
      // holds only its count, later ones the count and a 0: [3, 2, 2] becomes [[3], [2, 0], [2,
      // 0]].
      for (const json& count : branches->get_ref<const json::array_t&>()) {
        const auto value = count.get<uint64_t>();
        levels.push_back(levels.empty() ? json::array({value}) : json::array({value, 0u}));
      }
      out["branches"] = std::move(levels);
    }
    return forecastPrefix;
  }
  if (holdsString(type, "lade")) {
    if (const json* block = member(dialog, "lade")) {
      // The one key of this block that is renamed, so it cannot go in kLadeKeys.
      copyKey(*block, "update-mode", out, "lhd-update-mode");
      copyKeys(*block, kLadeKeys, out);
    }
  } else if (holdsString(type, "locateanything-mtp")) {
    if (const json* block = member(dialog, "locateanything-mtp"); block != nullptr && block->is_object()) {
      // This kind has no key list: each member of the block is copied to the top level under its
      // own name, replacing a key that is already there.
      for (auto it = block->begin(); it != block->end(); ++it) out[it.key()] = *it;
    }
  } else if (holdsString(type, "spd")) {
    if (const json* block = member(dialog, "spd")) copyKey(*block, "draft-len", out);
  } else if (holdsString(type, "multistream")) {
    if (const json* block = member(dialog, "multistream")) copyKeys(*block, kMultistreamKeys, out);
  } else if (holdsString(type, "eaglet")) {
    if (const json* block = member(dialog, "eaglet")) copyKeys(*block, kEagletKeys, out);
  } else if (const json* kvShare = member(dialog, "kv-share")) {
    // Reached only when the type is none of the kinds tested above. "kv-share" is created in the
    // output only if the setting is present.
    if (const json* enable = member(*kvShare, "enable-in-memory-kv-share")) {
      out["kv-share"]["enable-in-memory-kv-share"] = *enable;
    }
  }
  // Only "ssd-q1" adds reserved tokens; the other kinds return zero.
  return 0;
}

void translateHarmony(const json& harmony, json& out) {
  json& translated = out["harmony"];
  translated = json::object();
  copyKey(harmony, "type", translated);
  // Reads the type back from the output, so it must follow the copyKey above. Any other type gets
  // neither of these two keys.
  if (holdsString(member(translated, "type"), "gpt-oss")) {
    translated["use-harmony-response"] = true;
    translated["harmony-encoding"] = "HarmonyGptOss";
  }
  const json* chatFormat = member(harmony, "chat-format");
  // Both formats are always written, with "none" standing in for a missing one.
  translated["chat-format"] = chatFormat != nullptr ? *chatFormat : json("none");
  const json* reasoningFormat = member(harmony, "reasoning-format");
  translated["reasoning-format"] = reasoningFormat != nullptr ? *reasoningFormat : json("none");
  copyKey(harmony, "tokenizer-vocab-path", translated);
}

[[noreturn]] void failNested(const std::string& message, const std::string& path) {
  throw std::runtime_error(message + path);
}

// Reads a nested generator file whole, refusing one above the size limit before parsing it.
json readNestedFile(const std::string& path, NestedChain& chain) {
  const pal::files::Descriptor file = pal::files::openRegular(path);
  if (!file) failNested("Failed to open nested-generator-config-path: ", path);

  std::error_code error;
  // Canonical paths make two spellings of one file, such as "a/../b.json" and "b.json", or a
  // symbolic link and its target, compare equal in the cycle test. If that fails, the absolute
  // path tidied as text is used.
  fs::path canonical = fs::canonical(path, error);
  if (error) canonical = fs::absolute(path, error).lexically_normal();
  // The chain holds the nested files still being translated, not the outer dialog. Eight levels
  // are therefore accepted and the ninth file is refused, as the chain then already has eight
  // entries.
  if (static_cast<int>(chain.size()) >= kMaxNestedDepth ||
      std::find(chain.begin(), chain.end(), canonical) != chain.end()) {
    failNested("Nested generator configuration too deep or cyclic: ", path);
  }

  std::string text;
  // Asks for one byte more than the limit, so the next test can tell a file of exactly 1048576
  // bytes, which passes, from a longer one.
  if (!pal::files::readUpTo(file.get(), text, kMaxNestedFileBytes + 1)) {
    failNested("Failed to read nested-generator-config-path: ", path);
  }
  if (text.size() > kMaxNestedFileBytes) failNested("Nested generator configuration file is larger than 1 MiB: ", path);
  // Added here, removed by translateDialogIn once the nested dialog is translated. After an
  // exception nothing is removed, which does no harm because the chain is local to
  // translateDialog.
  chain.push_back(std::move(canonical));
  // Works on the raw text, so it has to come before parse builds the document.
  checkJsonNesting(text);
  return json::parse(text);  // strict: no comments, nothing after the value
}

void translateDialogIn(const json& root, json& out, const TranslateOptions& options, NestedChain& chain) {
  const json& dialog = root.at("dialog");
  dialog.get_ref<const json::object_t&>();  // a dialog that is not an object: the library's type error

  const json* version = member(dialog, "version");
  uint64_t extraReservedTokens = 0;
  // With "version" missing or not one, neither the type nor the kind block is translated and the
  // extra count stays 0; the rest of the dialog still is.
  if (version != nullptr && versionIsOne(*version)) {
    if (const json* type = member(dialog, "type")) {
      if (holdsString(type, "lade")) {
        out["type"] = "lhd-dec";
      } else if (holdsString(type, "spd")) {
        out["type"] = "spec-dec";
      } else {
        out["type"] = *type;
      }
    }
    extraReservedTokens = translateKindBlock(dialog, out);
  }

  if (const json* stops = member(dialog, "stop-sequence")) out["prompt"]["stop-sequence"] = *stops;
  if (const json* harmony = member(dialog, "harmony")) translateHarmony(*harmony, out);

  normalizeContext(dialog, out);
  if (const json* tokenizer = member(dialog, "tokenizer")) copyKey(*tokenizer, "path", out, "tokenizer");
  Sampler::translateConfig(dialog, out);

  // Must run before the engines are handled, since translateDebug copies this path into each of
  // them.
  if (options.fromContainer && !options.debugPathFromCaller) {
    const json* debug = member(dialog, "debug");
    const json* path = debug != nullptr ? member(*debug, "path") : nullptr;
    if (path != nullptr && path->is_string()) checkConfined(path->get_ref<const std::string&>(), "debug.path");
  }
  if (const json* engines = member(dialog, "engine")) {
    // The output keeps the shape of the source: an array stays an array, even with one engine, and
    // a single object stays an object.
    if (engines->is_array()) {
      json translated = json::array();
      for (const json& engine : *engines) {
        // A new object for each engine keeps the keys of one from showing up in the next.
        json one;
        translateEngine(engine, one, extraReservedTokens);
        translateDebug(root, one);
        translated.push_back(std::move(one));
      }
      out["engine"] = std::move(translated);
    } else {
      json one;
      translateEngine(*engines, one, extraReservedTokens);
      translateDebug(root, one);
      out["engine"] = std::move(one);
    }
  }

  translatePerLayerEmbedding(root, out);
  translateEmbedding(root, out);

  // Read from the root, not the dialog: normalizeSharedEngines puts the blocks of moved engines
  // there, with the role already mapped.
  if (const json* gathered = member(root, "loraConfig")) {
    json translated = json::array();
    for (const json& lora : gathered->get_ref<const json::array_t&>()) {
      json one;
      translateLora(lora, one);
      translated.push_back(std::move(one));
    }
    out["loraConfig"] = std::move(translated);
  }

  const json* policy = member(dialog, "nested-policy");
  if (const json* nestedPath = policy != nullptr ? member(*policy, "nested-generator-config-path") : nullptr) {
    const auto path = nestedPath->get<std::string>();
    if (options.fromContainer && !options.nestedPathFromCaller) {
      checkConfined(path, "nested-policy.nested-generator-config-path");
    }
    // Must stay alive to the end of this block, as `object` and `generator` refer into it.
    const json document = readNestedFile(path, chain);
    const auto& object = document.get_ref<const json::object_t&>();
    json wrapper = json::object();
    const auto generator = object.find("text-generator");
    // The file is outside input: its generator is validated as a dialog before it is used.
    if (generator != object.end()) validateDialog(generator->second);
    // Without "text-generator" the dialog is null, and the recursive call refuses it with a type
    // error at its first get_ref.
    wrapper["dialog"] = generator != object.end() ? generator->second : json();

    // A file the caller named is the caller's; one a container's record named stays confined.
    TranslateOptions nestedOptions;
    // The two caller flags keep their default of false, so while fromContainer holds, the nested
    // file's own debug path and nested path are checked as well. Once the caller names a file,
    // fromContainer is false for it and for the levels below.
    nestedOptions.fromContainer = options.fromContainer && !options.nestedPathFromCaller;
    json nested;
    translateDialogIn(wrapper, nested, nestedOptions, chain);
    // Leaves only the enclosing files in the chain, matching the push in readNestedFile.
    chain.pop_back();
    out["nested-generator"] = std::move(nested);
  }
  if (policy != nullptr) out["nested-policy"] = *policy;
}

}  // namespace

// Without a "debug" object the engine is left as it is. With one, "debug-path" is always written,
// as "tevra_debug" if no path is given, while the dump settings are copied only when present.
void translateDebug(const json& root, json& engine) {
  const json* dialog = member(root, "dialog");
  const json* debug = dialog != nullptr ? member(*dialog, "debug") : nullptr;
  if (debug == nullptr) return;
  const json* path = member(*debug, "path");
  engine["debug-path"] = path != nullptr ? *path : json("tevra_debug");
  copyKey(*debug, "dump-tensors", engine, "debug-tensors");
  copyKey(*debug, "dump-specs", engine, "debug-specs");
  copyKey(*debug, "dump-outputs", engine, "debug-outputs");
}

void translateDialog(const json& root, json& out, const TranslateOptions& options) {
  NestedChain chain;
  translateDialogIn(root, out, options, chain);
}

}  // namespace tevra::config
