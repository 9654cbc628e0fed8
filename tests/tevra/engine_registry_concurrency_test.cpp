// The shared-engine registry used from several threads: parse, acquire and release of one key
// and of keys of their own, with every use given back in the end.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "EngineRegistry.hpp"
#include "support/DialogApi.hpp"

namespace tevra::test {
namespace {
namespace engine_registry_concurrency_test {

using nlohmann::json;

// Everything but the model file is fixed, so two entries share a key exactly when they name the
// same file.
json entry(const std::string& modelBin) {
  const json engine = {
      {"version", 1},
      {"n-threads", 1},
      {"backend", {{"version", 1}, {"type", "QnnGenAiTransformer"}, {"QnnGenAiTransformer", {{"version", 1}}}}},
      {"model", {{"version", 1}, {"type", "library"}, {"library", {{"version", 1}, {"model-bin", modelBin}}}}}};
  return {{"standalone-engine",
           {{"version", 1},
            {"context", {{"version", 1}, {"size", 64}, {"n-vocab", 97}, {"bos-token", 1}, {"eos-token", 2}}},
            {"engine", engine}}}};
}

TEST(EngineRegistryConcurrency, UsesBalanceAcrossThreads) {
  DialogApiFixture fixture;  // registers the scripted backend
  setScriptedBackend(json::object());
  const json common = {{"shared-engines", json::array({entry("common.bin")})}};
  const auto held = Registry::parseSharedEngines(common);
  (void)Registry::acquireEngines(held, nullptr, nullptr, nullptr);

  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is taken by value because the loop changes it; common is only read and outlives the
    // threads, which are joined below.
    threads.emplace_back([t, &common] {
      const json own = {{"shared-engines", json::array({entry("own" + std::to_string(t) + ".bin"), entry("common.bin")})}};
      for (int i = 0; i < kRounds; ++i) {
        // Even rounds ask for the thread's own key and the common one, odd rounds for the common
        // one alone, while held keeps common.bin in use throughout.
        const auto requests = Registry::parseSharedEngines(i % 2 == 0 ? own : common);
        const auto engines = Registry::acquireEngines(requests, nullptr, nullptr, nullptr);
        EXPECT_EQ(engines.size(), 1u);
        Registry::releaseEngines(requests);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // All 200 rounds must cancel out: the one held request shows the same 2 as it does without
  // threads, and common.bin is the only key left. A lost or doubled release would shift one of the
  // two numbers.
  EXPECT_EQ(Registry::useCount(held[0].key), 2);
  EXPECT_EQ(Registry::size(), 1u);
  Registry::releaseEngines(held);
  EXPECT_EQ(Registry::size(), 0u);
}

}  // namespace engine_registry_concurrency_test
}  // namespace
}  // namespace tevra::test
