// Threads sharing one chat-format encoding: each sees only its own last errors, and parsers
// keep their shared vocabulary while the encoding is freed under them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HarmonyTestSupport.hpp"

namespace {
namespace harmony_concurrency_test {

namespace th = tevra::test::harmony;

// Four threads each run 200 rounds of one failing call and several successful ones on the same
// handle, and compare the results with text carrying their own number, so a neighbour's error or
// output shows as a mismatch. Each then counts itself done and goes on with its own parser, while
// the main thread waits for all four before freeing the encoding. Mismatches are counted
// atomically and asserted once, after the joins.
TEST(HarmonyConcurrency, ThreadsOnOneEncodingSeeOnlyTheirOwnErrors) {
  th::Encoding encoding = th::byteEncoding();
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<th::Parser> parsers;
  for (int t = 0; t < kThreads; ++t) parsers.emplace_back(harmony_parser_new(encoding.get(), "assistant", 0));

  std::atomic<int> done{0};  // threads finished with the encoding handle
  std::atomic<int> mismatches{0};
  const auto check = [&](bool ok) {
    if (!ok) ++mismatches;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it.
    threads.emplace_back([&, t] {
      HarmonyEncodingHandle* e = encoding.get();
      const std::string mine = std::to_string(t);
      const auto tokens = th::byteTokens("<|start|>user<|message|>thread " + mine + "<|end|>");
      const std::string expected = R"([{"role":"user","content":"thread )" + mine + R"("}])";
      HarmonyParserHandle* p = parsers[size_t(t)].get();
      for (int round = 0; round < kRounds; ++round) {
        // Thread 2 in round 7 asks for "role-2-7", so an error left from an earlier round fails
        // the comparison too.
        const std::string role = "role-" + mine + "-" + std::to_string(round);
        check(harmony_parser_new(e, role.c_str(), 0) == nullptr);
        check(th::lastError() == "Unknown role: " + role);
        check(th::take(harmony_parse_messages_from_completion_tokens(e, tokens.data(), tokens.size(),
                                                                     nullptr, 0)) == expected);
        check(th::take(harmony_encoding_name(e)) == "HarmonyGptOss");
        check(th::lastError() == std::nullopt);
      }
      // Must follow the last use of e, since the fourth count lets the main thread free it.
      ++done;
      // The encoding may be freed meanwhile; this thread's parser goes on.
      const uint32_t stray = 300000 + uint32_t(t);
      // The rejected id must leave the parser able to take the message below.
      check(!harmony_parser_process(p, stray));
      check(th::lastError() == "Failed to process token: token id " + std::to_string(stray) +
                                   " is outside the vocabulary of 201088 ids");
      for (uint32_t token : th::byteTokens("<|message|>mine " + mine + "<|end|>"))
        check(harmony_parser_process(p, token));
      check(th::take(harmony_parser_messages(p)) ==
            R"([{"role":"assistant","content":"mine )" + mine + R"("}])");
    });
  }
  while (done < kThreads) std::this_thread::yield();
  encoding.reset();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace harmony_concurrency_test
}  // namespace
