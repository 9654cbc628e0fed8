// One word splitter and one normal form first used by eight threads at once: the character
// pages they fill on first use are shared, and every thread gets what one thread alone gets.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tokjson/Unicode.hpp"
#include "tokjson/WordSplitter.hpp"

namespace {
namespace word_splitter_concurrency_test {

// Characters from many pages, so that the threads meet on pages none has filled yet.
std::string manyPages() {
  std::string text;
  for (uint32_t c = 0x20; c < 0x3000; c += 37) {
    if (c >= 0xD800 && c < 0xE000) continue;
    tokjson::uni::append(text, c);
    if (c % 5 == 0) text += " x'll\n";
  }
  return text;
}

std::vector<std::pair<size_t, size_t>> split(const tokjson::WordSplitter& words, const std::string& text) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t e = words.matchEnd(text, pos);
    out.emplace_back(pos, e);
    pos = e;
  }
  return out;
}

TEST(WordSplitterConcurrency, EightThreadsFillingTheSamePages) {
  const std::string pattern =
      R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
  const std::string text = manyPages();
  const auto alone = tokjson::WordSplitter::recognise(pattern);
  ASSERT_TRUE(alone);
  const auto want = split(*alone, text);
  std::string wantNfkc = text;
  ASSERT_TRUE(tokjson::uni::normalizeWhole(text, tokjson::uni::Form::NFKC, wantNfkc));

  const auto shared = tokjson::WordSplitter::recognise(pattern);
  ASSERT_TRUE(shared);
  std::vector<std::vector<std::pair<size_t, size_t>>> got(8);
  std::vector<std::string> nfkc(8, text);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      got[t] = split(*shared, text);
      tokjson::uni::normalize(nfkc[t], tokjson::uni::Form::NFKC);
    });
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < 8; ++t) {
    EXPECT_EQ(got[t], want) << "thread " << t;
    EXPECT_EQ(nfkc[t], wantNfkc) << "thread " << t;
  }
}

}  // namespace word_splitter_concurrency_test
}  // namespace
