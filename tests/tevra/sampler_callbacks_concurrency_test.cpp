// Custom sampling callbacks registered again and again under one name while eight threads,
// each with a standalone sampler of its own, sample through that name: every sample comes from
// one whole registration, plain or with user data.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TevraSampler.h"
#include "support/Capture.hpp"
#include "support/ResourceManager.hpp"

namespace {
namespace sampler_callbacks_concurrency_test {

using nlohmann::json;

constexpr const char* kName = "concurrent-cb";

void plain(uint32_t, const void*, uint32_t wanted, int32_t* tokens) {
  for (uint32_t i = 0; i < wanted; ++i) tokens[i] = 1;
}

void withUserData(uint32_t, const void*, uint32_t wanted, int32_t* tokens, const void* userData) {
  for (uint32_t i = 0; i < wanted; ++i) tokens[i] = *static_cast<const int32_t*>(userData);
}

void record(uint32_t count, const int32_t* tokens, const void* userData) {
  auto* seen = static_cast<std::vector<int32_t>*>(const_cast<void*>(userData));
  if (count != 1) {
    seen->push_back(-1);
  } else {
    seen->push_back(tokens[0]);
  }
}

TEST(SamplerCallbacksConcurrency, RegistrationWhileEightThreadsSample) {
  static const int32_t kUserToken = 2;
  {
    tevra::test::FdCapture err(2);
    ASSERT_EQ(TevraSampler_registerCallback(kName, &plain), TEVRA_STATUS_SUCCESS);
  }
  const json context = {{"version", 1}, {"size", 64}, {"n-vocab", 4}, {"bos-token", 0}, {"eos-token", 3}};
  const json sampler = {{"version", 1}, {"type", "custom"}, {"callback-name", kName}};
  const std::string text =
      json{{"standalone-sampler", {{"version", 1}, {"sampler", sampler}, {"context", context}}}}.dump();
  TevraSamplerConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraSamplerConfig_createFromJson(text.c_str(), &config), TEVRA_STATUS_SUCCESS);

  // Every sampler's resource manager opens and closes the system library; one held here keeps
  // it loaded, so that the last close never unloads it while another thread loads it again (the
  // loader orders the two, but not in a way the race detector sees).
  const tevra::ResourceManager keepLoaded;

  constexpr int kThreads = 8;
  constexpr int kSamples = 300;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::vector<int32_t>> seen(kThreads);
  // Takes the deprecation lines of the plain registrations.
  tevra::test::FdCapture err(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TevraSampler_Handle_t handle = nullptr;
      if (TevraSampler_create(config, &handle) != TEVRA_STATUS_SUCCESS) {
        failures.fetch_add(1);
        return;
      }
      const float row[4] = {0.f, 1.f, 2.f, 3.f};
      const char* description = R"({"data-type": "float", "dimensions": [4]})";
      for (int i = 0; i < kSamples; ++i) {
        if (TevraSampler_sampleData(handle, row, sizeof row, description, &record, &seen[t]) != TEVRA_STATUS_SUCCESS) {
          failures.fetch_add(1);
        }
      }
      TevraSampler_free(handle);
    });
  }
  std::thread registrar([&] {
    // At least one registration of each kind, however soon the samplers finish.
    for (int i = 0; i < 2 || !done.load(); ++i) {
      const Tevra_Status_t status = (i % 2 == 0)
                                        ? TevraSampler_registerUserDataCallback(kName, &withUserData, &kUserToken)
                                        : TevraSampler_registerCallback(kName, &plain);
      if (status != TEVRA_STATUS_SUCCESS) failures.fetch_add(1);
    }
  });
  for (auto& thread : threads) thread.join();
  done.store(true);
  registrar.join();
  EXPECT_NE(err.take().find("[WARN]  "), std::string::npos);
  EXPECT_EQ(failures.load(), 0);
  for (const auto& tokens : seen) {
    EXPECT_EQ(tokens.size(), static_cast<size_t>(kSamples));
    for (const int32_t token : tokens) EXPECT_TRUE(token == 1 || token == kUserToken) << token;
  }
  TevraSamplerConfig_free(config);
}

}  // namespace sampler_callbacks_concurrency_test
}  // namespace
