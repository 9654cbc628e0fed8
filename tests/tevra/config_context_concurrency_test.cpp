// tevra::Context: built from a configuration's "context", named by a process-wide counter.
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Context.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "support/ResourceManager.hpp"

namespace {
namespace config_context_concurrency_test {

using nlohmann::json;

// Each call builds a new ResourceManager and a new Env, so the tests share no environment. The
// name counter is process-wide and still carries on from one to the next.
std::shared_ptr<dunmar::Env> makeEnv() {
  return dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
}

// Runs alone (tests/processes.txt), so this is the process's first context.
TEST(TevraContext, FirstIsContext0AndBuildsFromTheContextObject) {
  const json config = {{"context",
                        {{"version", 1}, {"size", 2048}, {"n-vocab", 32000}, {"bos-token", 1}, {"eos-token", 2}}},
                       {"sampler", {{"version", 1}}}};
  auto env = makeEnv();
  tevra::Context first(config, env);
  EXPECT_EQ(first.getName(), "context0");
  auto context = first.getContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->getName(), "context0");
  EXPECT_EQ(context->nCtx(), 2048u);
  EXPECT_EQ(context->nVocab(), 32000u);
  EXPECT_EQ(context->bosToken(), 1);
  EXPECT_EQ(context->getEnv(), env);

  // Without "context" (or from null) the engine's defaults apply; the counter goes on.
  tevra::Context second(json{{"sampler", {{"version", 1}}}}, env);
  EXPECT_EQ(second.getName(), "context1");
  ASSERT_NE(second.getContext(), nullptr);
  tevra::Context third(json(), env);
  EXPECT_EQ(third.getName(), "context2");
}

TEST(TevraContext, NamesStayUniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  auto env = makeEnv();
  const std::string before = tevra::Context(json(), env).getName();
  // The digits after "context" are the counter value, and the next context gets one more. If this
  // first one is named "context3", base is 4 and the threads should take 4 to 803.
  const unsigned base = std::stoul(before.substr(std::string("context").size())) + 1;
  // One list per thread, all created before any thread starts. Each thread appends to its own
  // element, so no lock is needed.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The context is a temporary, gone before the next one is made, so the test also fails if a
      // destroyed context's number is handed out again.
      for (int i = 0; i < kPerThread; ++i) names[t].push_back(tevra::Context(json(), env).getName());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& list : names) unique.insert(list.begin(), list.end());
  // The set folds repeats together: a single name given twice would leave 799 entries instead of
  // 800.
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
  // Consecutive values: nothing skipped, nothing repeated.
  EXPECT_TRUE(unique.count("context" + std::to_string(base)));
  // With 800 distinct names from a counter that climbs by one, finding both ends of the range
  // leaves no room for a gap.
  EXPECT_TRUE(unique.count("context" + std::to_string(base + kThreads * kPerThread - 1)));
}

}  // namespace config_context_concurrency_test
}  // namespace
