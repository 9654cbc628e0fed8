// Heads of different layers copied into one CPU engine from 8 threads at once land as they
// do one after another: the continuation is the same (float and 8-bit caches).
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CpuEngineFixture.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"

namespace {
namespace cpu_kv_head_concurrency_test {

using namespace tevra::test::cpu;

// One CPU engine receives synthetic heads layer by layer and a second one, made from the same
// configuration, receives them from one thread per layer. A four-step argmax continuation over
// each must then give equal logits, so a head that lands wrongly under concurrency shows up as a
// difference.
constexpr uint32_t kLayers = 8, kRows = 5;

struct Shape {
  const char* name;
  uint32_t heads, kvHeads;  // head size 64 / heads
  bool quantized;
};

bool copyLayer(dunmar::Engine& engine, const Shape& s, uint32_t layer) {
  const uint32_t d = 64 / s.heads;
  dunmar::CacheFileSpec spec;
  spec.n_heads = static_cast<uint16_t>(s.kvHeads);
  spec.embed_dim = static_cast<uint16_t>(d);
  spec.update_size = kRows;
  bool ok = true;
  for (uint32_t h = 0; h < s.kvHeads; ++h) {
    // Two blocks of kRows * d bytes: with 4 heads d is 16, which gives 160 bytes.
    std::vector<uint8_t> bytes(2ull * kRows * d);
    // The values stay within 77 to 177. The layer and head offsets are distinct and reach at most
    // 7 * 5 + 3 = 38, below 101, so no two heads hold the same bytes.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 31 + layer * 5 + h * 3) % 101 + 77);
    double scales[2] = {0.02, 0.025};
    // The call stands before ok, so one failure does not short-circuit the remaining heads.
    ok = engine.setKVHead(spec, layer, h, bytes.data(), scales) && ok;
  }
  return ok;
}

std::vector<std::vector<float>> continuation(dunmar::Engine& engine) {
  std::vector<std::vector<float>> rows;
  std::vector<float> logits;
  int32_t token = 9;
  for (size_t past = kRows; past < kRows + 4; ++past) {
    EXPECT_EQ(engine.process({token}, logits, false), 1u);
    engine.updateKV(past + 1);
    rows.push_back(logits);
    token = argmax(logits);
  }
  return rows;
}

class CpuKvHeadConcurrencyTest : public CpuEngineFixture {};

TEST_F(CpuKvHeadConcurrencyTest, LayersCopiedConcurrentlyEqualLayersCopiedInTurn) {
  for (const Shape& s : {Shape{"float", 4, 2, false}, Shape{"8-bit", 2, 1, true}}) {
    SCOPED_TRACE(s.name);
    nlohmann::json cfg = config(writeModel(llamaDecoder(s.heads, s.kvHeads, kLayers), {}, std::string(s.name) + ".gguf"));
    cfg["kv-quantization"] = s.quantized;
    auto inTurn = make(cfg);
    auto together = make(cfg);
    for (uint32_t l = 0; l < kLayers; ++l) ASSERT_TRUE(copyLayer(*inTurn, s, l));
    std::vector<std::thread> threads;
    // Elements are char because the threads write neighbouring entries at once; vector<bool> would
    // pack them into shared bytes and race.
    std::vector<char> ok(kLayers, 0);
    for (uint32_t l = 0; l < kLayers; ++l) threads.emplace_back([&, l] { ok[l] = copyLayer(*together, s, l) ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, std::vector<char>(kLayers, 1));
    EXPECT_EQ(continuation(*together), continuation(*inTurn));
  }
}

}  // namespace cpu_kv_head_concurrency_test
}  // namespace
