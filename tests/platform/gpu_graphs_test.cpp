// The simulated GPU backend (libQnnGpu.so) and the decoder's GPU graphs: its own provider
// without a device, and graphs whose cache outputs update the whole cache in place, each row
// writing its K/V at its position before attending, checked against the CPU reference with
// half-precision K/V and logits, for the half and the integer mask, with the outputs in the
// inputs' buffers or in buffers of their own.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ModelHarness.hpp"
#include "RefModel.hpp"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"

namespace {
namespace gpu_graphs_test {

using json = nlohmann::json;
using namespace tevra::test::models;
using tevra::test::ref::Reference;
namespace sim = tevra::sim;

float toHalf(float v) { return sim::halfToFloat(sim::floatToHalf(v)); }

json gpuModel(const std::string& mask) {
  return {{"kind", "decoder"}, {"prefix", "gpu"}, {"layers", 4}, {"hidden", 64}, {"heads", 4},
          {"kv_heads", 2}, {"vocab", 512}, {"ar", {1, 32}}, {"cl", {128}}, {"seed", 7},
          {"kv", {{"layout", "gpu"}, {"mask", mask}}}};
}

// The GPU graphs of one binary, driven the way the GPU model drives them: one cache for
// both graphs, inputs written per run, logits rows read back.
class GpuDecoder {
 public:
  GpuDecoder(Backend& b, const json& model, bool inPlace) : m_inPlace(inPlace) {
    bytes = sim::fixtures::makeContextBinary(json{{"models", json::array({model})}});
    std::string error;
    EXPECT_TRUE(sim::parseContextBinary(bytes.data(), bytes.size(), m_binary, &error)) << error;
    m_ctx = b.context(bytes);
    for (const auto& g : m_binary.graphs) {
      auto graph = std::make_unique<Graph>(b, m_ctx, g);
      graph->bind();
      const uint32_t ar = g.inputs[0].dims[3];
      m_graphs[ar] = std::move(graph);
    }
    // The largest graph's caches serve both; outputs go in place or to their own buffers.
    Graph& big = *m_graphs.rbegin()->second;
    for (auto& [ar, g] : m_graphs)
      for (uint32_t l = 0; l < 4; ++l)
        for (const char* kind : {"key", "value"}) {
          const std::string stem = std::string("past_") + kind + "_" + std::to_string(l);
          g->share(stem + "_in", big.in(stem + "_in"));
          if (m_inPlace) g->shareOut(stem + "_out", big.in(stem + "_in"));
        }
  }

  // Runs the tokens (at most AR) after the filled positions; the logits of every token.
  std::vector<std::vector<float>> step(const std::vector<int32_t>& tokens, uint32_t ar) {
    Graph& g = *m_graphs.at(ar);
    const uint32_t n = static_cast<uint32_t>(tokens.size()), cl = 128;
    auto* ids = reinterpret_cast<int32_t*>(g.in("input_ids"));
    auto* pos = reinterpret_cast<int32_t*>(g.in("position_ids"));
    for (uint32_t r = 0; r < ar; ++r) {
      ids[r] = r < n ? tokens[r] : 0;
      pos[r] = r < n ? static_cast<int32_t>(m_past + r) : static_cast<int32_t>(cl - 1);  // padding: last slot
    }
    const auto& md = g.inDesc("attention_mask");
    if (md.dataType == 0x0216) {
      auto* m = reinterpret_cast<uint16_t*>(g.in("attention_mask"));
      for (uint32_t r = 0; r < ar; ++r)
        for (uint32_t c = 0; c < cl; ++c) m[r * cl + c] = r < n && c <= m_past + r ? 0 : 0xF0E2;
    } else {
      auto* m = reinterpret_cast<int32_t*>(g.in("attention_mask"));
      for (uint32_t c = 0; c < cl; ++c) m[c] = c < m_past + n ? 1 : 0;
    }
    EXPECT_EQ(g.execute(), QNN_SUCCESS) << g.desc.name;
    if (!m_inPlace) {
      // Without shared buffers the outputs hold the whole updated cache: it becomes the input.
      for (uint32_t l = 0; l < 4; ++l)
        for (const char* kind : {"key", "value"}) {
          const std::string stem = std::string("past_") + kind + "_" + std::to_string(l);
          const auto& d = g.outDesc(stem + "_out");
          std::memcpy(g.inData(stem + "_in"), g.out(stem + "_out"), sim::elementCount(d.dims) * 2);
        }
    }
    m_past += n;
    std::vector<std::vector<float>> rows(n, std::vector<float>(512));
    const auto* logits = reinterpret_cast<const uint16_t*>(g.out("logits"));
    for (uint32_t r = 0; r < n; ++r)
      for (uint32_t v = 0; v < 512; ++v) rows[r][v] = sim::halfToFloat(logits[r * 512 + v]);
    return rows;
  }

  std::vector<uint8_t> bytes;

 private:
  bool m_inPlace;
  sim::ContextBinary m_binary;
  Qnn_ContextHandle_t m_ctx = nullptr;
  std::map<uint32_t, std::unique_ptr<Graph>> m_graphs;
  uint32_t m_past = 0;
};

TEST(GpuBackend, OwnProviderAndNoDevice) {
  Backend b("libQnnGpu.so");
  EXPECT_EQ(b.provider->backendId, 4u);
  EXPECT_STREQ(b.provider->providerName, "tevra-sim-gpu");
  Qnn_DeviceHandle_t device = nullptr;
  EXPECT_EQ(b.qnn.deviceCreate(nullptr, nullptr, &device), QNN_COMMON_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(device, nullptr);
}

TEST(GpuGraphs, TensorsOfTheGpuLayout) {
  Backend b("libQnnGpu.so");
  for (const char* mask : {"half", "int"}) {
    SCOPED_TRACE(mask);
    const auto bytes = sim::fixtures::makeContextBinary(json{{"models", json::array({gpuModel(mask)})}});
    sim::ContextBinary binary;
    std::string error;
    ASSERT_TRUE(sim::parseContextBinary(bytes.data(), bytes.size(), binary, &error)) << error;
    ASSERT_EQ(binary.graphs.size(), 2u);
    const sim::GraphDesc& g = binary.graphs[1].inputs[0].dims[3] == 32 ? binary.graphs[1] : binary.graphs[0];
    std::map<std::string, const sim::TensorDesc*> t;
    for (const auto& d : g.inputs) t[d.name] = &d;
    for (const auto& d : g.outputs) t[d.name] = &d;
    EXPECT_EQ(t.count("cache_index"), 0u);
    struct Want {
      const char* name;
      std::vector<uint32_t> dims;
      uint32_t type;
    };
    const bool half = std::string(mask) == "half";
    const Want wants[] = {
        {"input_ids", {1, 1, 1, 32}, 0x0032},
        {"position_ids", {1, 1, 1, 32}, 0x0032},
        {"attention_mask", half ? std::vector<uint32_t>{1, 1, 32, 128} : std::vector<uint32_t>{1, 128},
         half ? 0x0216u : 0x0032u},
        {"logits", {1, 1, 32, 512}, 0x0216},
        {"past_key_3_in", {1, 2, 16, 128}, 0x0216},
        {"past_key_3_out", {1, 2, 16, 128}, 0x0216},
        {"past_value_0_in", {1, 2, 128, 16}, 0x0216},
        {"past_value_0_out", {1, 2, 128, 16}, 0x0216},
    };
    for (const Want& w : wants) {
      SCOPED_TRACE(w.name);
      ASSERT_EQ(t.count(w.name), 1u);
      EXPECT_EQ(t[w.name]->dims, w.dims);
      EXPECT_EQ(t[w.name]->dataType, w.type);
    }
  }
}

// A 20-token prefill on the 32-row graph (12 padding rows), then greedy steps on the 1-row
// graph: every row's logits are the reference's with half K/V, rounded to half, and the
// greedy tokens are the reference's.
TEST(GpuGraphs, DecodeMatchesTheHalfPrecisionReference) {
  struct Case {
    const char* name;
    const char* mask;
    bool inPlace;
  };
  const Case cases[] = {{"half mask, in place", "half", true},
                        {"int mask, in place", "int", true},
                        {"half mask, own output buffers", "half", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend b("libQnnGpu.so");
    GpuDecoder dec(b, gpuModel(c.mask), c.inPlace);
    Reference ref = Reference::fromBinary(dec.bytes, "gpu");
    ref.kvStore = [](uint32_t, bool, std::vector<float>& row) {
      for (float& v : row) v = toHalf(v);
    };
    std::vector<int32_t> tokens;
    for (int i = 0; i < 20; ++i) tokens.push_back((i * 37 + 11) % 512);
    std::vector<std::vector<float>> got = dec.step(tokens, 32);
    for (int s = 0; s < 12; ++s) {
      const auto& last = got.back();
      const int32_t next = static_cast<int32_t>(std::max_element(last.begin(), last.end()) - last.begin());
      tokens.push_back(next);
      got.push_back(dec.step({next}, 1)[0]);
    }
    const auto want = ref.decode(tokens);
    ASSERT_EQ(got.size(), want.size());
    float worst = 0;
    for (size_t p = 0; p < got.size(); ++p)
      for (size_t v = 0; v < 512; ++v) worst = std::max(worst, std::fabs(got[p][v] - toHalf(want[p][v])));
    EXPECT_LE(worst, 0.02f);
    for (size_t p = 19; p + 1 < tokens.size(); ++p) {
      const auto& row = want[p];
      EXPECT_EQ(tokens[p + 1], std::max_element(row.begin(), row.end()) - row.begin()) << "position " << p;
    }
  }
}

}  // namespace gpu_graphs_test
}  // namespace
