// The sampler configuration behind TevraSamplerConfig_*: its document and setParam.
#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "Sampler.hpp"
#include "Utils.hpp"
#include "support/Exception.hpp"
#include "support/JsonDepth.hpp"
#include "support/JsonNumber.hpp"
#include "support/Registry.hpp"

namespace tevra {

namespace {

using nlohmann::json;

constexpr Tevra_Status_t kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;

// How setParam reads the value text of a key, and where it stores it.
enum class Conversion { Integer, Float, Text };
struct ParamRule {
  std::string_view key;
  Conversion conversion;
  bool penalty;  // stored in the sampler object's "token-penalty" object
};

constexpr std::array<ParamRule, 10> kParams{{
    {"seed", Conversion::Integer, false},
    {"temp", Conversion::Float, false},
    {"top-k", Conversion::Float, false},
    {"top-p", Conversion::Float, false},
    {"type", Conversion::Text, false},
    {"callback-name", Conversion::Text, false},
    {"penalize-last-n", Conversion::Integer, true},
    {"repetition-penalty", Conversion::Float, true},
    {"presence-penalty", Conversion::Float, true},
    {"frequency-penalty", Conversion::Float, true},
}};

const ParamRule* findParam(std::string_view key) {
  for (const ParamRule& rule : kParams) {
    if (rule.key == key) return &rule;
  }
  return nullptr;
}

// Decimal integers and floats as the standard conversions read them (leading blanks skipped,
// the longest valid prefix taken); a text with no number at its start is -8, a number beyond
// the type is std::out_of_range ("stoi" / "stof").
json convert(const ParamRule& rule, const std::string& key, const std::string& value) {
  try {
    switch (rule.conversion) {
      case Conversion::Integer: return json(std::stoi(value, nullptr, 10));
      case Conversion::Float: return json(static_cast<double>(std::stof(value)));
      case Conversion::Text: return json(value);
    }
  } catch (const std::invalid_argument&) {
    throw Exception(kSchema, "Invalid value obtained: " + value + " for key: " + key);
  }
  return json(value);
}

// The merge of a new sampler object into the configuration's: the numbers take the new value
// (else keep their own) in the engine's type, the texts and penalty settings are copied when
// the new object holds them.
void mergeSampler(json& target, const json& update) {
  const auto number = [&](const char* key, auto read) {
    const auto fresh = update.find(key);
    if (fresh != update.end()) {
      target[key] = read(*fresh);
      return;
    }
    const auto own = target.find(key);
    if (own != target.end()) *own = read(*own);
  };
  const auto asI32 = [](const json& v) { return json(config::toI32(v)); };
  const auto asU64 = [](const json& v) { return json(config::toU64(v)); };
  const auto asFloat = [](const json& v) { return json(static_cast<double>(v.get<float>())); };
  number("seed", asI32);
  number("version", asI32);
  number("temp", asFloat);
  number("top-p", asFloat);
  number("top-k", asU64);
  for (const char* key : {"type", "callback-name"}) {
    const auto fresh = update.find(key);
    if (fresh != update.end()) target[key] = *fresh;
  }
  const auto penalty = update.find("token-penalty");
  if (penalty == update.end()) return;
  for (const char* key : {"penalize-last-n", "repetition-penalty", "presence-penalty", "frequency-penalty"}) {
    const auto fresh = penalty->find(key);
    if (fresh != penalty->end()) target["token-penalty"][key] = *fresh;
  }
}

}  // namespace

Sampler::SamplerConfig::SamplerConfig(const char* text)
    : m_rootConfig(std::make_unique<json>()), m_config(std::make_unique<json>()) {
  json root;
  util::parseUniqueRootKeys(text, "Multiple sampler config key: ", root);
  validateRoot(root);
  const auto standalone = root.find("standalone-sampler");
  m_isStandalone = standalone != root.end();
  if (m_isStandalone) {
    *m_config = *standalone;
    *m_rootConfig = std::move(root);
  } else {
    *m_config = std::move(root);
  }
}

Sampler::SamplerConfig::~SamplerConfig() = default;

void Sampler::SamplerConfig::setParam(const std::string& key, const std::string& value) {
  if (key.empty() && value.empty()) throw Exception(kSchema, "Both keyStr and valueStr cannot be empty");
  if (key.empty()) {
    merge(value);
  } else {
    setValue(key, value);
  }
}

void Sampler::SamplerConfig::setValue(const std::string& key, const std::string& value) {
  const ParamRule* rule = findParam(key);
  if (rule == nullptr) throw Exception(kSchema, "Invalid key obtained: " + key);
  json converted = convert(*rule, key, value);
  validateSetting(key, rule->penalty, converted);
  json& sampler = (*m_config)["sampler"];
  json& target = rule->penalty ? sampler["token-penalty"] : sampler;
  target[key] = std::move(converted);
}

void Sampler::SamplerConfig::merge(const std::string& text) {
  checkJsonNesting(text);
  const json update = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  validateMergeRoot(update);
  json merged = (*m_config)["sampler"];
  mergeSampler(merged, update.at("sampler"));
  (*m_config)["sampler"] = std::move(merged);
}

uint64_t Sampler::SamplerConfig::add(std::shared_ptr<SamplerConfig> config) {
  return HandleRegistry<SamplerConfig>::instance().add(std::move(config));
}

std::shared_ptr<Sampler::SamplerConfig> Sampler::SamplerConfig::get(uint64_t handle) {
  return HandleRegistry<SamplerConfig>::instance().get(handle);
}

void Sampler::SamplerConfig::remove(uint64_t handle) { HandleRegistry<SamplerConfig>::instance().remove(handle); }

}  // namespace tevra
