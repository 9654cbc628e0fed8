// The engine sampler's configuration from an interface-level "sampler" object.
#include <array>
#include <string_view>

#include "Sampler.hpp"
#include "config/TranslateDetail.hpp"

namespace tevra {

// Copies the settings present in the input's "sampler" object to the output's, with "basic" as the
// type if none is given; without that object the output stays untouched.
void Sampler::translateConfig(const nlohmann::json& input, nlohmann::json& output) {
  using config::detail::copyKey;
  using config::detail::member;
  static constexpr std::array<std::string_view, 6> kParameters{"seed", "temp", "top-k", "top-p", "greedy",
                                                               "callback-name"};
  static constexpr std::array<std::string_view, 4> kPenalties{"penalize-last-n", "repetition-penalty",
                                                              "presence-penalty", "frequency-penalty"};

  const nlohmann::json* sampler = member(input, "sampler");
  if (sampler == nullptr) return;
  nlohmann::json& out = output["sampler"];
  const nlohmann::json* type = member(*sampler, "type");
  out["type"] = type != nullptr ? *type : nlohmann::json("basic");
  // Fixed, so a role stated in the source is not carried over.
  out["role"] = "primary";
  for (std::string_view key : kParameters) copyKey(*sampler, key, out);
  if (const nlohmann::json* penalty = member(*sampler, "token-penalty")) {
    // Stays null until a penalty is copied, so a "token-penalty" object with none of the four keys
    // adds no member to the output.
    nlohmann::json translated;
    for (std::string_view key : kPenalties) copyKey(*penalty, key, translated);
    if (!translated.is_null()) out["token-penalty"] = std::move(translated);
  }
}

}  // namespace tevra
