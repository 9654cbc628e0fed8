// The chat template a dialog wraps text prompts in ("prompt" of the dialog configuration).
// Invariant, checked when read: at least two system and two instruction tags, and for the
// "llama3" type three instruction and three role tags, since prompt assembly indexes them
// unconditionally.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dunmar {

struct PromptFormat {
  std::string type = "llama2";
  std::vector<std::string> instTags{"", ""};
  std::vector<std::string> sysTags{"", ""};
  std::vector<std::string> roleTags{"", ""};
  std::string sysPrompt;

  bool isLlama3() const noexcept { return type == "llama3"; }

  // Missing keys give the defaults; throws std::runtime_error "Invalid prompt config: <key>
  // needs at least <n> entries" for too few tags, and the JSON library's type errors.
  static PromptFormat fromJson(const nlohmann::json& prompt);
};

}  // namespace dunmar
