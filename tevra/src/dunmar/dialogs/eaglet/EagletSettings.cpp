// The configuration keys of the "eaglet" dialog and its token-map document.
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dunmar/dialogs/eaglet/EagletDialog.hpp"
#include "support/JsonDepth.hpp"
#include "support/JsonNumber.hpp"

namespace dunmar {

namespace {

using nlohmann::json;

// A null result means the key is absent or the config is not an object, and the readers below then
// use their fallback. A key present with a JSON null is still returned, so it reaches the
// conversion instead of counting as absent. The pointer borrows from config.
const json* find(const json& config, const char* key) {
  if (!config.is_object()) return nullptr;
  const auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

// A JSON number (floating values cut toward zero, negative ones 0); anything else is the
// library's type error 302.
uint64_t count(const json& config, const char* key, uint64_t fallback) {
  const json* value = find(config, key);
  return value ? tevra::config::numberToU64(*value) : fallback;
}

// A count that must be at least 1 (0 leaves the tree without records or levels).
uint64_t positiveCount(const json& config, const char* key, uint64_t fallback, const char* label) {
  const uint64_t n = count(config, key, fallback);
  if (n < 1) {
    // The message dereferences the key's value, so the fallback passed in must itself be at least
    // 1. With that, only a configured value gets here, such as 0, or 0.5 cut to 0.
    throw std::runtime_error(fmt::format("Invalid eaglet {} config: unsupported value: {}", label,
                                         find(config, key)->dump()));
  }
  return n;
}

float real(const json& config, const char* key, float fallback) {
  const json* value = find(config, key);
  if (!value) return fallback;
  // The library's get<double>() refuses a boolean, so true and false are turned into 1 and 0
  // first.
  if (value->is_boolean()) return value->get<bool>() ? 1.0f : 0.0f;
  return static_cast<float>(value->get<double>());
}

// The JSON type must match T: a 1 given for a bool key throws instead of reading as true.
template <class T>
T typed(const json& config, const char* key, T fallback) {
  const json* value = find(config, key);
  return value ? value->get<T>() : fallback;
}

}  // namespace

EagletSettings EagletSettings::fromJson(const json& config) {
  EagletSettings s;
  s.draftLen = positiveCount(config, "draft-len", s.draftLen, "draft-len");
  s.nBranches = positiveCount(config, "n-branches", s.nBranches, "n-branch");
  // The default follows the n-branches value just read, so that key must come first: 3 branches
  // give 24.
  s.topnProbs = count(config, "topn_probs", 8 * s.nBranches);
  s.targetBudget = static_cast<uint32_t>(count(config, "max-tokens-target-can-evaluate", s.targetBudget));
  s.draftKvCache = typed<bool>(config, "draft-kv-cache", s.draftKvCache);
  s.specialEosToken = typed<std::string>(config, "special-eos-token", s.specialEosToken);
  s.earlyStop = typed<bool>(config, "enable-early-stop", s.earlyStop);
  s.entropyThreshold = real(config, "entropy-threshold", s.entropyThreshold);
  if (const json* levels = find(config, "min-draft-levels")) s.minDraftLevels = tevra::config::toI32(*levels);
  return s;
}

uint32_t EagletSettings::sequenceCapacity() const noexcept {
  const auto n = static_cast<uint32_t>(nBranches);
  const auto levels = static_cast<uint32_t>(draftLen);
  // For 3 branches and 4 levels this is 3 * (3 + 2 * 2) = 21. With one level the unsigned
  // subtraction wraps, but the wrap cancels in the sum and leaves n.
  return n * (n + (levels - 2u) * (n - 1u));
}

// An entry's index is its position in the document; an object's keys are ignored.
std::vector<int32_t> parseTokenMap(const char* text, size_t size, uint64_t nVocab) {
  // Members are taken in document order, so the document keeps it.
  tevra::checkJsonNesting(std::string_view(text, size));
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text, text + size);
  std::vector<int32_t> entries;
  const auto add = [&](const nlohmann::ordered_json& element) {
    if (!element.is_number() && !element.is_boolean()) element.get<double>();  // type error 302
    double id = 0.0;
    if (element.is_boolean()) {
      id = element.get<bool>() ? 1.0 : 0.0;
    } else if (element.is_number_float()) {
      id = std::trunc(element.get<double>());
    } else if (element.is_number_unsigned()) {
      id = static_cast<double>(element.get<uint64_t>());
    } else {
      id = static_cast<double>(element.get<int64_t>());
    }
    // The range is tested on the double, before the cast, so a huge id cannot wrap into a valid
    // one. With a vocabulary of 32000, 31999.9 is kept as 31999 and 32000 throws.
    if (!(id >= 0.0 && id < static_cast<double>(nVocab))) {
      throw std::runtime_error(fmt::format("EagletDialog: token map entry {} holds {}, outside the vocabulary of {}",
                                           entries.size(), element.dump(), nVocab));
    }
    entries.push_back(static_cast<int32_t>(id));
  };
  if (document.is_array() || document.is_object()) {
    entries.reserve(document.size());
    for (const auto& element : document) add(element);
  } else {
    // A bare number gives a map of one entry, while a bare string or null throws in add.
    add(document);
  }
  return entries;
}

}  // namespace dunmar
