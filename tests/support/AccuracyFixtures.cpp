/*
 * Builds matching tokenizer definitions and texts from word numbers. Id i stands for the word "w"
 * plus i in both, so ids 3 and 0 give the text "w3 w0", which the definition maps back to 3 and 0.
 */
#include "support/AccuracyFixtures.hpp"

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

namespace tevra::test {

std::string perWordTokenizerJson(size_t words) {
  nlohmann::json vocab = nlohmann::json::object();
  for (size_t i = 0; i < words; ++i) vocab["w" + std::to_string(i)] = i;
  const nlohmann::json definition = {
      {"version", "1.0"},
      {"added_tokens", nlohmann::json::array()},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
      {"post_processor", nullptr},
      {"decoder", nullptr},
      {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "w0"}}}};
  return definition.dump();
}

std::string wordText(const std::vector<int32_t>& ids) {
  std::string text;
  for (const int32_t id : ids) {
    if (!text.empty()) text += ' ';
    text += "w" + std::to_string(id);
  }
  return text;
}

void writeDataset(const std::filesystem::path& path, const std::vector<int32_t>& ids) {
  std::ofstream(path, std::ios::binary) << wordText(ids);
}

// The generator's sequence is fixed by the standard, so a seed gives the same ids everywhere.
// `words` must not be 0, as it is the divisor.
std::vector<int32_t> seededIds(size_t count, size_t words, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<int32_t> ids(count);
  for (int32_t& id : ids) id = static_cast<int32_t>(random() % words);
  return ids;
}

}  // namespace tevra::test
