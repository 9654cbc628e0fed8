/*
 * Builds a prompt format from JSON, putting a default in place of each absent key, then checks
 * that the tag lists are long enough to be indexed. A list that is too short throws
 * std::runtime_error; extra entries are accepted.
 */
#include "dunmar/dialog/PromptFormat.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"

namespace dunmar {

namespace {

void checkTags(const std::vector<std::string>& tags, const char* key, size_t needed) {
  if (tags.size() < needed) {
    throw std::runtime_error(fmt::format("Invalid prompt config: {} needs at least {} entries", key, needed));
  }
}

}  // namespace

PromptFormat PromptFormat::fromJson(const nlohmann::json& prompt) {
  static const std::vector<std::string> kTwoEmpty{"", ""};
  PromptFormat format;
  format.type = optionalConfig<std::string>(prompt, "type", "llama2");
  format.sysTags = optionalConfig<std::vector<std::string>>(prompt, "sys-tags", kTwoEmpty);
  format.instTags = optionalConfig<std::vector<std::string>>(prompt, "inst-tags", kTwoEmpty);
  format.roleTags = optionalConfig<std::vector<std::string>>(prompt, "role-tags", kTwoEmpty);
  format.sysPrompt = optionalConfig<std::string>(prompt, "sys-prompt", "");
  const bool llama3 = format.isLlama3();
  checkTags(format.sysTags, "sys-tags", 2);
  // The defaults hold two entries, so a llama3 prompt has to supply its own inst-tags and
  // role-tags: with the default, 2 < 3 throws.
  checkTags(format.instTags, "inst-tags", llama3 ? 3 : 2);
  if (llama3) checkTags(format.roleTags, "role-tags", 3);
  return format;
}

}  // namespace dunmar
