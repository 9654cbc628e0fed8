// Standalone engine configurations built on several threads at once: each validation run keeps
// its own pos-id-dim and rope-theta marks, so a refused text never leaks into a clean one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Engine.hpp"
#include "support/Exception.hpp"
#include "tevra/ConfigEngineExpect.hpp"

namespace tevra::test {
namespace {
namespace engine_config_concurrency_test {

using nlohmann::json;

// Builds a document that is valid on its own. When conflicting is set, it holds both pos-id-dim
// and positional-encoding, which validation refuses as a pair.
std::string text(bool conflicting) {
  json htp = qnnHtpObject();
  json model = binaryModel();
  if (conflicting) {
    htp["pos-id-dim"] = 8;
    model["positional-encoding"] = {{"type", "rope"}, {"rope-dim", 8}};
  }
  const json engine = {{"version", 1},
                       {"n-threads", 1},
                       {"backend", {{"version", 1}, {"type", "QnnHtp"}, {"QnnHtp", htp}}},
                       {"model", model}};
  const json standalone = {{"version", 1},
                           {"context", {{"version", 1}, {"size", 64}, {"n-vocab", 8}, {"bos-token", 0}, {"eos-token", 1}}},
                           {"engine", engine}};
  return json{{"standalone-engine", standalone}}.dump();
}

TEST(EngineConfigConcurrency, RunsKeepTheirOwnMarks) {
  const std::string refused = text(true);
  const std::string clean = text(false);
  constexpr int kThreads = 8;
  constexpr int kRuns = 500;
  // The threads only count wrong outcomes, and a single check follows after the join.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        // Neighbouring threads start on opposite texts: thread 0 with the refused one, thread 1
        // with the clean one. Each thread then alternates, so both kinds are likely to overlap.
        const bool conflicting = (i + t) % 2 == 0;
        try {
          Engine::EngineConfig config((conflicting ? refused : clean).c_str());
          // Reaching this line with the conflicting text means that the refusal was lost.
          if (conflicting) wrong.fetch_add(1);
        } catch (const Exception& e) {
          // A clean text must not throw at all, and a conflicting one must fail with exactly this
          // message.
          const bool expected = conflicting && std::string(e.what()) ==
                                                   "Specify one config from pos-id-dim and positional-encoding";
          if (!expected) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace engine_config_concurrency_test
}  // namespace
}  // namespace tevra::test
