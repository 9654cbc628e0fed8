// One head of an 8-bit SmartMask cache exported for another engine: keys stored [E][L] come
// out [n][E], whatever E and n (whole 8 x 8 tiles, their remainders, both), values as stored.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "KVFixture.hpp"
#include "dunmar/kv/SmartMask.hpp"

namespace {
namespace kv_smartmask_head_test {

constexpr uint32_t H = 2, kMaxL = 64, kMaxAR = 8;
constexpr int32_t kAR = 4, kCL = 64;  // rows of kCL - kAR positions
constexpr uint32_t L = kCL - kAR;

TEST(SmartMaskHead, KeysComeOutPositionMajorForEveryTileRemainder) {
  for (uint32_t E : {3u, 8u, 13u, 24u}) {
    tevra::test::KVFixture f;
    const uint64_t elems = static_cast<uint64_t>(H) * E * (kMaxL + kMaxAR);
    f.graph.addKVPair("past_", 0, 0, H, E, kMaxL, kMaxAR, QNN_DATATYPE_UFIXED_POINT_8, 1, elems);
    f.graph.build();
    dunmar::CacheGroup group(f.env, "past_", false, dunmar::ContextManagementConfig{});
    dunmar::KVPairDescriptions d;
    d[0][0] = f.graph.kvPair("past_", 0, 0);
    group.buildKVTensors(d);
    group.bindContextManager();
    ASSERT_TRUE(group.initialize(f.graph.api()));
    dunmar::KVTensor& t = group.tensors.at(0).at(0);
    std::mt19937 random(E);
    for (uint64_t i = 0; i < static_cast<uint64_t>(H) * E * L; ++i) {
      t.key[i] = static_cast<uint8_t>(random());
      t.val[i] = static_cast<uint8_t>(random());
    }
    for (uint32_t head = 0; head < H; ++head)
      for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 31u, L}) {
        SCOPED_TRACE("E " + std::to_string(E) + ", head " + std::to_string(head) + ", n " + std::to_string(n));
        std::vector<uint8_t> out(2ull * n * E + 1, 0x11), want(out.size(), 0x11);
        for (uint32_t p = 0; p < n; ++p)
          for (uint32_t j = 0; j < E; ++j) {
            want[p * E + j] = t.key[(head * E + j) * L + p];
            want[n * E + p * E + j] = t.val[(head * L + p) * E + j];
          }
        group.cacheManager->copyHead(group, t, head, n, kAR, kCL, out.data());
        ASSERT_EQ(out, want);  // the last byte: nothing written past the head
      }
  }
}

}  // namespace kv_smartmask_head_test
}  // namespace
