// Tokenizers of four definition paths used from eight threads at once: creation through
// the shared per-path cache, encoding, streamed decoding and release.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ResourceManager.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/TestEngine.hpp"
#include "tokenizers/tokenizers_c.h"
#include "support/Paths.hpp"

namespace {
namespace engine_tokenizer_concurrency_test {

// One thread first records the ids and the decoded text of every definition and text pair; eight
// threads then recreate the tokenizers and compare their own results with those records. The
// records are only read once the threads run, so they need no lock, and differences go into one
// atomic counter that is checked after the joins.
const char* kDefs[] = {"bytelevel_trunc_pad", "wordpiece", "bpe_suffix", "splits"};
const std::vector<std::string> kTexts = {
    "Hello world! The quick brown fox, 12345 times.", "naïve café — co-op data-set",
    "日本語のテキスト and emoji 😀👍🏽", "def f(x):\n    return x ** 2\n"};

std::string path(int k) {
  return std::string(::tevra::test::sourceDir()) + "/tests/bridges/fixtures/" + kDefs[k] + ".tokenizer.json";
}

TEST(EngineTokenizerConcurrency, EightThreadsOverFourPaths) {
  auto env = tevra::test::makeTestEnv();
  auto ctx = dunmar::Context::create(env, "ctx", nlohmann::json::object());
  auto rm = std::make_shared<tevra::ResourceManager>();
  // Expected results from one thread first.
  std::vector<std::vector<std::vector<int32_t>>> ids(4);
  // Indexed by definition, then by text, like `ids`.
  std::vector<std::vector<std::string>> texts(4);
  for (int k = 0; k < 4; ++k) {
    auto t = dunmar::Tokenizer::create(*ctx, path(k), rm);
    ASSERT_NE(t, nullptr) << kDefs[k];
    for (const auto& s : kTexts) {
      ids[k].push_back(t->encode(s));
      // The decoder keeps state between calls, so each text starts from a reset.
      t->resetDecoder();
      texts[k].push_back(t->decode(ids[k].back()));
    }
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < 8; ++th) {
    // `th` is copied because the loop goes on changing it; the locals taken by reference outlive
    // the threads through the joins below.
    threads.emplace_back([&, th] {
      for (int round = 0; round < 20; ++round) {
        // Threads 0 and 4 walk the definitions in the same order, and each thread visits each
        // definition five times.
        int k = (th + round) % 4;
        auto t = dunmar::Tokenizer::create(*ctx, path(k), rm);
        for (size_t i = 0; i < kTexts.size(); ++i) {
          if (t->encode(kTexts[i]) != ids[k][i]) ++mismatches;
          t->resetDecoder();
          std::string streamed;
          // One id per call, where the expected text came from a single call with all ids.
          for (int32_t id : ids[k][i]) streamed += t->decode({id});
          if (streamed != texts[k][i]) ++mismatches;
        }
        // Bridge handles of their own, freed with the engine's release call meanwhile.
        TokenizerHandle* h = tokenizers_new_from_str(kTexts[0].data(), kTexts[0].size());
        tokenizers_free(h);
        tokenizer_cleanup();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace engine_tokenizer_concurrency_test
}  // namespace
