// Writes the tokenizer definition the fixture tool makes from a GGUF file's byte-level
// vocabulary, for the reference comparison: gguf_definition <out.tokenizer.json>. The GGUF
// file is generated beside the output (the test writer's vocabulary: the 256 bytes, merges
// of common English pieces and of letter strings, "<s>" and "</s>").
#include <cstdio>
#include <exception>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "GgufTokenizer.hpp"
#include "support/GgufLlama.hpp"
#include "support/GgufWriter.hpp"

namespace {

// Pieces first (ranked before the letter strings), each side a token made before; letter
// strings already made are left out, as a vocabulary holds each token once.
std::vector<std::pair<std::string, std::string>> merges() {
  std::vector<std::pair<std::string, std::string>> out = {
      {"t", "h"},  {"th", "e"}, {" ", "t"},  {" ", "the"}, {"i", "n"},  {"in", "g"}, {"e", "r"},
      {"o", "n"},  {"a", "n"},  {" ", "a"},  {"e", "s"},   {"r", "e"},  {" ", "s"},  {"e", "d"},
      {" ", "i"},  {" i", "n"}, {"o", "u"},  {"\n", "\n"}, {" ", " "},  {"1", "2"},  {"\xC3", "\xA9"},
  };
  std::set<std::string> made;
  for (const auto& [left, right] : out) made.insert(left + right);
  for (const auto& merge : tevra::test::letterMerges(600))
    if (made.insert(merge.first + merge.second).second) out.push_back(merge);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out.tokenizer.json>\n", argv[0]);
    return 2;
  }
  try {
    const std::string out = argv[1];
    const std::string file = out + ".gguf";
    tevra::test::GgufWriter w;
    w.string("general.architecture", "llama");
    tevra::test::addVocabulary(w, tevra::test::byteVocabulary(merges()));
    w.write(file);
    const std::string definition = tevra::sim::fixtures::ggufVocabulary(file).definition;
    std::remove(file.c_str());
    std::ofstream(out, std::ios::binary) << definition;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
