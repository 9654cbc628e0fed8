// KV heads given to the GPU model from several threads at once, one layer each (as a
// KV-sharing dialog hands a primary's cache over): the cache written is the one sequential
// calls write.
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "GpuModelFixture.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"

namespace {
namespace gpu_kv_head_concurrency_test {

using nlohmann::json;
using namespace tevra::test::gpu;

class GpuKVHeadConcurrency : public GpuFixture {
 protected:
  // Every head of every layer from 8-bit data of 20 tokens; returns the saved cache file.
  std::vector<char> fill(dunmar::QnnGpuModel& m, bool threaded) {
    dunmar::CacheFileSpec spec;
    spec.embed_dim = static_cast<uint16_t>(m.headDim());
    spec.update_size = 20;
    const double scales[] = {0.05, 0.02};
    auto layer = [&](uint32_t l) {
      for (uint32_t h = 0; h < m.kvHeads(); ++h) {
        std::vector<uint8_t> data(2u * 20 * spec.embed_dim);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 7 + l * 31 + h * 13) % 256);
        EXPECT_TRUE(m.setKVHead(spec, l, h, data.data(), scales));
      }
    };
    if (threaded) {
      std::vector<std::thread> threads;
      for (uint32_t l = 0; l < 4; ++l) threads.emplace_back(layer, l);
      for (auto& t : threads) t.join();
    } else {
      for (uint32_t l = 0; l < 4; ++l) layer(l);
    }
    const std::string path = (dir.path() / (threaded ? "threaded" : "sequential")).string();
    EXPECT_TRUE(m.saveKVCache(path));
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(GpuKVHeadConcurrency, LayersFromSeveralThreads) {
  const std::string file = writeBinary(json::array({gpuDecoder({1})}));
  auto sequential = model(params(file));
  auto threaded = model(params(file));
  const std::vector<char> want = fill(*sequential, false);
  ASSERT_EQ(want.size(), 16u + 8 * 2 * 16 * 20 * 2);
  EXPECT_EQ(fill(*threaded, true), want);
  EXPECT_EQ(threaded->nPast(), 20u);
}

}  // namespace gpu_kv_head_concurrency_test
}  // namespace
