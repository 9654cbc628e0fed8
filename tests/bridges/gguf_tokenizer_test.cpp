// The tokenizer definition the fixture tool writes from a GGUF file's byte-level vocabulary:
// it loads in the tokenizer library, and texts encode to the ids the file's vocabulary and
// merge ranks give (GPT-2 split, no prefix space, "<s>" the special token) and decode back.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "GgufTokenizer.hpp"
#include "support/Capture.hpp"
#include "support/GgufLlama.hpp"
#include "support/GgufWriter.hpp"
#include "tokjson/Tokenizer.hpp"

namespace {
namespace gguf_tokenizer_test {

using namespace tevra::test;

// Ranks matter: "th" is made before "the", and " t" only where no "th" took the "t".
const std::vector<std::pair<std::string, std::string>> kMerges = {
    {"t", "h"}, {"th", "e"}, {" ", "t"}, {"i", "n"}, {" ", "a"}, {"e", "r"}, {"o", "n"}};

TEST(GgufTokenizer, TextsEncodeToTheFileVocabularyIds) {
  TempDir dir;
  const std::string path = (dir.path() / "model.gguf").string();
  const LlamaVocabulary vocabulary = byteVocabulary(kMerges);
  GgufWriter w;
  w.string("general.architecture", "llama");
  addVocabulary(w, vocabulary);
  w.write(path);
  const tevra::sim::fixtures::GgufVocabulary written = tevra::sim::fixtures::ggufVocabulary(path);
  EXPECT_EQ(written.size, vocabulary.tokens.size());
  EXPECT_EQ(written.bos, vocabulary.bos);
  EXPECT_EQ(written.eos, vocabulary.eos);
  std::string error;
  const auto tokenizer = tokjson::Tokenizer::fromJson(written.definition, &error);
  ASSERT_NE(tokenizer, nullptr) << error;

  // The id of a piece of text in the file's vocabulary.
  auto id = [&](const std::string& piece) -> uint32_t {
    if (piece == "<s>") return static_cast<uint32_t>(vocabulary.bos);
    if (piece == "</s>") return static_cast<uint32_t>(vocabulary.eos);
    for (size_t i = 0; i < vocabulary.tokens.size(); ++i)
      if (vocabulary.tokens[i] == byteCharacters(piece)) return static_cast<uint32_t>(i);
    ADD_FAILURE() << "no token for " << piece;
    return 0;
  };
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"the", {"the"}},
      {" the", {" ", "the"}},
      {" tin", {" t", "in"}},
      {"other", {"o", "the", "r"}},
      {"on a thin", {"on", " a", " ", "th", "in"}},
      {"<s>the</s>", {"<s>", "the", "</s>"}},
      {"caf\xC3\xA9!\n\tx", {"c", "a", "f", "\xC3", "\xA9", "!", "\n", "\t", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint32_t> want;
    for (const std::string& piece : c.pieces) want.push_back(id(piece));
    std::vector<uint32_t> got;
    ASSERT_TRUE(tokenizer->encode(c.text, false, got, &error)) << error;
    EXPECT_EQ(got, want);
    std::string text;
    ASSERT_TRUE(tokenizer->decode(got.data(), got.size(), false, text));
    EXPECT_EQ(text, c.text);
  }
  // No post-processor: special tokens are not added by the tokenizer.
  std::vector<uint32_t> got;
  ASSERT_TRUE(tokenizer->encode("the", true, got, &error)) << error;
  EXPECT_EQ(got, std::vector<uint32_t>{id("the")});
}

}  // namespace gguf_tokenizer_test
}  // namespace
