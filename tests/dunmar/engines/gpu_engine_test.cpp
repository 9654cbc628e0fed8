// The "qnn-gpu" engine over the GPU stand-ins: configuration refusals, loading on demand and
// the load that fails whole, a failed run, updateKV dropping positions, the cache file of
// its role, and greedy decoding equal to the CPU reference rounded as the GPU graphs round
// (half K/V and logits), continued identically after save and restore, and two states on one
// shared engine, each equal to its own separate run.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "GpuModelFixture.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"

namespace {
namespace gpu_engine_test {

using tevra::test::DmaDevice;
using nlohmann::json;
using namespace tevra::test::gpu;
using dunmar::GpuEngine;
using tevra::test::ref::Reference;

std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

int32_t argmax(const std::vector<float>& v) {
  return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// The prompt whose greedy choices all win by more than the rounding can blur.
constexpr size_t kSalt = 5;

// The prompt and `steps` greedy tokens through the engine: one process and one updateKV per
// step, as a dialog drives it; the first `past` tokens are in the cache already.
std::vector<int32_t> engineGreedy(dunmar::Engine& engine, std::vector<int32_t> tokens, int steps, size_t past = 0) {
  std::vector<float> logits;
  std::vector<int32_t> run(tokens.begin() + static_cast<std::ptrdiff_t>(past), tokens.end());
  for (int s = 0; s <= steps; ++s) {
    if (engine.process(run, logits, false) != 1) {
      ADD_FAILURE() << "step " << s;
      break;
    }
    past += run.size();
    EXPECT_TRUE(engine.updateKV(past));
    if (s == steps) break;
    tokens.push_back(argmax(logits));
    run = {tokens.back()};
  }
  return tokens;
}

class GpuEngineTest : public GpuFixture {
 protected:
  std::unique_ptr<GpuEngine> make(const json& cfg, uint64_t size = 128, uint32_t vocab = 512) {
    return std::make_unique<GpuEngine>(*context(size, vocab), cfg);
  }
  // The reference's greedy tokens, rounded as the GPU graphs round, after checking that no
  // choice is closer than the rounding could blur.
  std::vector<int32_t> referenceTokens(const std::vector<int32_t>& prompt, int steps) {
    const Reference ref = halfReference(bytes);
    const std::vector<int32_t> want = ref.greedy(prompt, steps);
    const auto logits = ref.decode(want);
    for (size_t p = prompt.size() - 1; p + 1 < want.size(); ++p) {
      std::vector<float> row = logits[p];
      std::partial_sort(row.begin(), row.begin() + 2, row.end(), std::greater<float>());
      EXPECT_GT(row[0] - row[1], 0.01f) << "position " << p << ": choose another seed or prompt";
    }
    return want;
  }
};

TEST_F(GpuEngineTest, RefusesConfigurationsItCannotUse) {
  const std::string file = writeBinary(json::array({gpuDecoder()}));
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"longcontext false", [](json& c) { c["longcontext"] = false; }, "Long Context is not supported on GPU."},
      {"no model list", [](json& c) { c.erase("model-list"); }, ""},
      {"num-heads as boolean", [](json& c) { c["num-heads"] = true; }, "type must be number, but is boolean"},
      {"role outside the file-name characters", [](json& c) { c["role"] = "../x"; }, "Invalid role name: ../x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json cfg = config(file);
    c.change(cfg);
    std::string want = c.message;
    if (want.empty()) want = "qnn-gpu-engine: mandatory config key : (model-list) not found in : " + cfg.dump() + "\n";
    const std::string got = messageOf([&] { make(cfg); });
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }
}

TEST_F(GpuEngineTest, LoadsOnDemandAndAFailedLoadLeavesItUnloaded) {
  const std::string file = writeBinary(json::array({gpuDecoder()}));
  json cfg = config(file);
  cfg["dynamic-load"] = true;
  auto engine = make(cfg);
  EXPECT_EQ(engine->getModel(), nullptr);
  std::vector<float> logits;
  ASSERT_EQ(engine->process(prompt(3), logits, false), 1u);
  ASSERT_TRUE(engine->load());
  size_t loads = 0;
  for (const auto& t : capture.texts()) loads += t == "Qnn-Gpu : Loading Model";
  EXPECT_EQ(loads, 1u);
  EXPECT_EQ(engine->getKpis().load.count, 1u);

  // A vocabulary the graphs do not have: the load throws and no half-built model stays.
  auto wrong = make(cfg, 128, 500);
  EXPECT_EQ(messageOf([&] { wrong->load(); }), "Qnn-Gpu :Error in setting up IO Tensor Pointers");
  EXPECT_EQ(wrong->getModel(), nullptr);
  EXPECT_FALSE(wrong->setKVHead(dunmar::CacheFileSpec{}, 0, 0, nullptr, nullptr));
}

TEST_F(GpuEngineTest, FailedRunAndUpdateKV) {
  const std::string file = writeBinary(json::array({gpuDecoder()}));
  auto engine = make(config(file));
  std::vector<float> logits, dropped, direct;
  // Committing two positions fewer drops them: the next token sees only the rest.
  ASSERT_EQ(engine->process(prompt(6), logits, false), 1u);
  ASSERT_TRUE(engine->updateKV(4));
  EXPECT_FALSE(engine->updateKV(5));
  ASSERT_EQ(engine->process({77}, dropped, false), 1u);
  auto fresh = make(config(file));
  std::vector<int32_t> kept = prompt(4);
  kept.push_back(77);
  ASSERT_EQ(fresh->process(kept, direct, false), 1u);
  EXPECT_EQ(dropped, direct);

  gpu.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimHtp_failGraph")("gpu_ar1_cl128", 1002, 1);
  EXPECT_EQ(engine->process({5}, logits, false), 0u);
  EXPECT_TRUE(engine->failed());
  EXPECT_EQ(engine->m_lastError, "Qnn-Gpu : RunInference Failed!");
  // The failure ends with the reset: the engine runs again.
  gpu.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimHtp_failGraph")(nullptr, 0, 0);
  engine->reset();
  EXPECT_FALSE(engine->failed());
  ASSERT_EQ(engine->process({5}, logits, false), 1u);
  EXPECT_FALSE(engine->failed());

  // A reset that cannot clear the cache fails the engine until a reset succeeds.
  DmaDevice::failSyncWith(-1);
  engine->reset();
  EXPECT_TRUE(engine->failed());
  EXPECT_EQ(engine->m_lastError, "Qnn-Gpu : Reset Failed!");
  DmaDevice::failSyncWith(0);
  engine->reset();
  EXPECT_FALSE(engine->failed());
}

TEST_F(GpuEngineTest, GreedyTokensAreTheHalfPrecisionReference) {
  const std::string file = writeBinary(json::array({gpuDecoder()}));
  const std::vector<int32_t> question = prompt(40, kSalt);
  const std::vector<int32_t> want = referenceTokens(question, 48);
  auto engine = make(config(file));
  EXPECT_EQ(engineGreedy(*engine, question, 48), want);

  // Saved after the question, restored into a fresh engine: the same continuation.
  auto first = make(config(file));
  std::vector<float> logits;
  ASSERT_EQ(first->process(question, logits, false), 1u);
  ASSERT_TRUE(first->save(dir.path().string()));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "kv-cache.primary.qnn-gpu"));
  auto second = make(config(file));
  ASSERT_EQ(second->restore(dir.path().string(), false), 40u);
  std::vector<int32_t> next = question;
  next.push_back(argmax(logits));
  const std::vector<int32_t> continued = engineGreedy(*second, next, 47, 40);
  EXPECT_EQ(continued, want);
}

TEST_F(GpuEngineTest, TwoStatesOnOneSharedEngine) {
  const std::string file = writeBinary(json::array({gpuDecoder()}));
  json cfg = config(file);
  cfg["shared-engine"] = true;
  auto engine = make(cfg);
  const std::vector<int32_t> pa = prompt(20), pb = prompt(12, 3);
  auto separate = [&](const std::vector<int32_t>& p) {
    auto e = make(config(file));
    return engineGreedy(*e, p, 8);
  };
  const std::vector<int32_t> wantA = separate(pa), wantB = separate(pb);

  auto a = std::make_shared<dunmar::EngineState>(env, nullptr);
  auto b = std::make_shared<dunmar::EngineState>(env, nullptr);
  std::vector<int32_t> ta = pa, tb = pb;
  std::vector<float> logits;
  size_t pastA = 0, pastB = 0;
  // Alternating one step at a time.
  for (int s = 0; s <= 8; ++s) {
    ASSERT_TRUE(engine->applyEngineState(a));
    ASSERT_EQ(engine->process(s == 0 ? ta : std::vector<int32_t>{ta.back()}, logits, false), 1u);
    pastA += s == 0 ? ta.size() : 1;
    ASSERT_TRUE(engine->updateKV(pastA));
    if (s < 8) ta.push_back(argmax(logits));
    ASSERT_TRUE(engine->applyEngineState(b));
    ASSERT_EQ(engine->process(s == 0 ? tb : std::vector<int32_t>{tb.back()}, logits, false), 1u);
    pastB += s == 0 ? tb.size() : 1;
    ASSERT_TRUE(engine->updateKV(pastB));
    if (s < 8) tb.push_back(argmax(logits));
  }
  EXPECT_EQ(ta, wantA);
  EXPECT_EQ(tb, wantB);
  EXPECT_EQ(engine->getEngineState(), b);
}

}  // namespace gpu_engine_test
}  // namespace
