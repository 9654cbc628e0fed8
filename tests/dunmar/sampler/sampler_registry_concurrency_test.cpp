/*
 * Runs one custom sampler on the main thread while a second thread keeps replacing the callback it
 * names. The two registrations of "cb" write different tokens, 1 and 2, so each sampled token
 * shows that one of them ran.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "SamplerTestRows.hpp"
#include "support/TestEngine.hpp"

namespace {
namespace sampler_registry_concurrency_test {

using dunmar::Sampler;
using nlohmann::json;

// Registering callbacks while a custom sampler samples on another thread: the sampler always
// sees one whole registration, never a torn entry.
TEST(SamplerRegistryConcurrency, RegisterWhileSampling) {
  auto env = tevra::test::makeTestEnv();
  auto ctx = dunmar::Context::create(env, "ctx", json{{"n-vocab", 8}});
  Sampler::registerCallback("cb", [](uint32_t, const void*, uint32_t, int32_t* out) { out[0] = 1; });
  auto sampler = Sampler::create(ctx, json{{"type", "custom"}, {"callback-name", "cb"}});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      if (i % 2 == 0) {
        Sampler::registerCallback("cb", [](uint32_t, const void*, uint32_t, int32_t* out) { out[0] = 1; });
      } else {
        // Static, so the pointer handed over as user data stays valid after this iteration and
        // after the thread ends.
        static const int tag = 2;
        Sampler::registerUserDataCallback(
            "cb",
            [](uint32_t, const void*, uint32_t, int32_t* out, const void* user) {
              out[0] = *static_cast<const int*>(user);
            },
            &tag);
      }
      // Fifty further names add entries beside "cb" during the first 50 rounds and replace them
      // afterwards.
      Sampler::registerCallback("other" + std::to_string(i % 50),
                                [](uint32_t, const void*, uint32_t, int32_t*) {});
    }
    stop = true;
  });
  std::vector<float> row = {0.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f};
  size_t samples = 0;
  // The minimum of 100 samples holds even if the writer finishes before the first draw.
  while (!stop || samples < 100) {
    const int32_t token = sampler->process(sampler_test::view(row));
    ASSERT_TRUE(token == 1 || token == 2) << token;
    ++samples;
  }
  writer.join();
}

}  // namespace sampler_registry_concurrency_test
}  // namespace
