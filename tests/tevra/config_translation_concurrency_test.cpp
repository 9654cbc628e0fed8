// Dialog creations on several threads translate copies of one configuration at once.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ConfigExpect.hpp"
#include "Dialog.hpp"
#include "config/Translate.hpp"

namespace {
namespace config_translation_concurrency_test {

using nlohmann::json;

TEST(TranslationConcurrency, CopiesOfOneConfigurationTranslateAlike) {
  // A speculative dialog with a shared draft engine carrying LoRA, so that normalisation moves
  // something on every copy.
  json dialog = tevra::test::validDialog("spd");
  dialog["debug"] = json::object();
  json& draft = dialog["engine"][1];
  draft["backend"]["QnnHtp"]["shared-engine"] = true;
  draft["backend"]["QnnHtp"]["allow-async-init"] = true;
  draft["model"]["binary"]["lora"] = json::parse(R"({"version": 1, "lora-version": 2,
      "adapters": [{"version": 1, "name": "a", "bin-sections": ["a.bin"]}]})");
  dialog["engine"][0]["longcontext"] = json::parse(R"({"version": 1, "type": "sliding-window",
      "reserved-tokens": 8, "sliding-window": {"version": 1, "window-size": 32}})");
  const tevra::Dialog::Config config(json{{"dialog", dialog}}.dump().c_str());
  // Taken before any translation, so the last check can tell whether the threads changed the
  // configuration they share.
  const json stored = config.getJson();

  // Every call works on its own copy, because normalisation edits its input by moving engines and
  // LoRA blocks out. The outputs are reset first since each thread reuses the same two objects for
  // all its rounds.
  const auto createOnce = [&config](json& shared, json& translated) {
    json working = config.getJson();
    shared = json();
    translated = json();
    tevra::config::normalizeSharedEngines(working, shared);
    tevra::config::translateDialog(working, translated);
  };
  // The result of one run before the threads start is the reference. The assertions on its sizes
  // make sure that an engine and a LoRA block really moved.
  json expectedShared;
  json expected;
  createOnce(expectedShared, expected);
  ASSERT_EQ(expectedShared["shared-engines"].size(), 1u);
  ASSERT_EQ(expected["loraConfig"].size(), 1u);

  constexpr int kThreads = 8;
  constexpr int kRounds = 1000;
  // Threads just count differences, and the total is checked after the join. The join must come
  // first, as the threads hold references to this function's locals.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      json shared;
      json translated;
      for (int i = 0; i < kRounds; ++i) {
        createOnce(shared, translated);
        if (shared != expectedShared || translated != expected) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(config.getJson(), stored);
}

}  // namespace config_translation_concurrency_test
}  // namespace
