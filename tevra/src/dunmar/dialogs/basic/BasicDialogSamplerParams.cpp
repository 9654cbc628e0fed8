// The primary sampler's parameters as the step interface reads and writes them.
#include <array>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dunmar/common/Log.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialog/PrimaryRole.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/sampler/SamplerParams.hpp"
#include "support/Logger.hpp"
#include "support/Numeric.hpp"

namespace dunmar {

namespace {

// The value rounded to two decimals, as printed with a fixed-point conversion of precision 2.
double twoDecimals(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  return std::stod(text);
}

float& temperature(Sampler& s) { return s.temp; }
float& topP(Sampler& s) { return s.topP; }
float& frequency(Sampler& s) { return s.penalty.frequency; }
float& presence(Sampler& s) { return s.penalty.presence; }
float& repetition(Sampler& s) { return s.penalty.repetition; }

// One key: its float member, or (member null) one of the two integer members, and the object
// of a configuration text that holds the key (the refusal of a value names it).
struct SamplerParamRule {
  std::string_view key;
  float& (*member)(Sampler&);
  std::string_view object = "sampler";
};

// Sorted by key; "penalize-last-n" and "top-k" are the integer members.
constexpr std::array<SamplerParamRule, 7> kSamplerParams{{
    {"frequency-penalty", &frequency, "token-penalty"},
    {"penalize-last-n", nullptr, "token-penalty"},
    {"presence-penalty", &presence, "token-penalty"},
    {"repetition-penalty", &repetition, "token-penalty"},
    {"temp", &temperature},
    {"top-k", nullptr},
    {"top-p", &topP},
}};

// Parses and stores; the standard conversions' exceptions pass on, nothing stored then. A float
// the configuration's value rule refuses (NaN, an infinity) is false, nothing stored.
bool setParam(Sampler& sampler, const SamplerParamRule& rule, const std::string& value) {
  using tevra::config::SamplerNumber;
  if (rule.member != nullptr) {
    const float number = std::stof(value);
    if (!tevra::config::admitsSamplerNumber(SamplerNumber::Float32, number)) return false;
    rule.member(sampler) = number;
  } else if (rule.key == "top-k") {
    sampler.topK = std::stoull(value, nullptr, 10);
  } else {
    sampler.penalty.window = static_cast<int32_t>(std::stoull(value, nullptr, 10));
  }
  return true;
}

}  // namespace

int32_t Dialog::getSamplerParams(std::string&) { return 0; }

int32_t Dialog::setSamplerParam(const std::string&, const std::string&) { return 0; }

namespace detail {

int32_t writeSamplerParams(Sampler* sampler, std::string& out) {
  if (sampler == nullptr) return -1;
  nlohmann::json params = nlohmann::json::object();
  for (const SamplerParamRule& rule : kSamplerParams) {
    const std::string key(rule.key);
    if (rule.member != nullptr) {
      params[key] = twoDecimals(rule.member(*sampler));
    } else if (rule.key == "top-k") {
      params[key] = sampler->topK;
    } else {
      params[key] = sampler->penalty.window;
    }
  }
  out = params.dump();
  return 0;
}

int32_t setSamplerParam(Sampler* sampler, const std::shared_ptr<tevra::log::Logger>& errors,
                        const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) {
    tevra::logf(errors, kError, "Key or value pointer is null.");
    return -1;
  }
  const SamplerParamRule* rule = nullptr;
  for (const SamplerParamRule& r : kSamplerParams) {
    if (r.key == key) rule = &r;
  }
  if (rule == nullptr) {
    tevra::logf(errors, kError, "Unsupported key {}", key);
    return -5;
  }
  if (sampler == nullptr) return -1;
  try {
    if (!setParam(*sampler, *rule, value)) {
      tevra::logf(errors, kError, "Invalid {} config: {}{}", rule->object, key,
                  tevra::config::samplerNumberRefusal(tevra::config::SamplerNumber::Float32));
      return -1;
    }
  } catch (const std::invalid_argument&) {
    tevra::logf(errors, kError, "Invalid argument for key {}: {}", key, value);
    return -1;
  } catch (const std::out_of_range&) {
    tevra::logf(errors, kError, "Value out of range for key {}: {}", key, value);
    return -1;
  } catch (const std::exception& e) {
    tevra::logf(errors, kError, "Unknown exception caught: {}", e.what());
    return -1;
  }
  return 0;
}

}  // namespace detail

int32_t BasicDialog::getSamplerParams(std::string& out) {
  return detail::writeSamplerParams(detail::primaryOf(m_samplers).get(), out);
}

int32_t BasicDialog::setSamplerParam(const std::string& key, const std::string& value) {
  return detail::setSamplerParam(detail::primaryOf(m_samplers).get(), loggerAt(kError), key, value);
}

}  // namespace dunmar
