// Datasets of accuracy tests: a tokenizer definition with one token per word ("w0", "w1",
// ... split at white space), and the dataset text of given ids in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tevra::test {

// Ids 0 to `words` - 1 for the words "w0" to "w<words - 1>".
std::string perWordTokenizerJson(size_t words);
// The text the per-word tokenizer encodes as `ids`: their words, one space apart.
std::string wordText(const std::vector<int32_t>& ids);
// Writes wordText(ids) to `path`.
void writeDataset(const std::filesystem::path& path, const std::vector<int32_t>& ids);
// `count` ids below `words` from a fixed seed.
std::vector<int32_t> seededIds(size_t count, size_t words, uint64_t seed);

}  // namespace tevra::test
