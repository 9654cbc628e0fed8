// Truncated and bit-flipped context binaries and DLC containers, fed to the parsers
// directly and through both QNN stand-ins. Every input is an exact-size heap copy, so
// under AddressSanitizer a read past its end is caught. Truncations must always be refused
// with an error code; a flipped bit may land in a value that keeps the input valid, but
// nothing may crash.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QnnInterface.h"
#include "QnnSystemInterface.h"
#include "SimFixtures.hpp"
#include "SimLib.hpp"

namespace {
namespace formats_fuzz_test {

using json = nlohmann::json;
namespace fx = tevra::sim::fixtures;

json richBinary() {
  return json::parse(R"({
    "binary_info_version": 3, "num_nsps": 4,
    "graphs": [
      {"name": "g_ar1_cl32", "graph_info_version": 3,
       "inputs": [{"name": "x", "data_type": "ufixed16", "quant": {"scale": 0.1, "offset": -5}, "dims": [1, 4]},
                  {"name": "kv", "data_type": "ufixed8", "data_format": 8,
                   "quant": {"axis": 1, "scale_offsets": [[0.5, 1], [0.25, 2]]}, "dims": [1, 2, 4]}],
       "outputs": [{"name": "y", "data_type": "float16", "dims": [1, 8]},
                   {"name": "kv_out", "data_type": "ufixed8", "quant": {"axis": 1, "scale_offsets": [[0.5, 1], [0.25, 2]]},
                    "dims": [1, 2, 4]}],
       "weights": [{"name": "w", "data_type": "float32", "dims": [4], "seed": 9}],
       "program": [["load", "r0", "in0"], ["load", "r1", "w0"], ["add", "r2", "r0", "r1"],
                   ["concat", "r3", "r2", "r0"], ["store", "out0", "r3"], ["copy", "out1", "in1"]]}
    ],
    "variants": [{"prefix": "v", "ar": [1], "cl": [16], "splits": 2,
                  "graph": {"inputs": [{"name": "a", "data_type": "int32", "dims": [1, "ar"]}],
                            "outputs": [{"name": "b", "data_type": "int32", "dims": [1, "ar"]}],
                            "program": [["copy", "out0", "in0"]]}}],
    "models": [{"kind": "decoder", "prefix": "m", "layers": 2, "hidden": 8, "heads": 2, "vocab": 16,
                "ar": [2], "cl": [8], "splits": 2, "lora_rank": 1}]})");
}

class FormatsFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(system.loaded());
    ASSERT_TRUE(htp.loaded());
    const QnnSystemInterface_t** sl = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(system.sym<QnnSystemInterfaceGetProvidersFn_t>("QnnSystemInterface_getProviders")(&sl, &n), 0u);
    sys = sl[0]->QNN_SYSTEM_INTERFACE_VER_NAME;
    const QnnInterface_t** hl = nullptr;
    ASSERT_EQ(htp.sym<QnnInterfaceGetProvidersFn_t>("QnnInterface_getProviders")(&hl, &n), 0u);
    qnn = hl[0]->QNN_INTERFACE_VER_NAME;
    ASSERT_EQ(qnn.backendCreate(nullptr, nullptr, &backend), 0u);
    ASSERT_EQ(sys.systemContextCreate(&sysCtx), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(sys.systemContextFree(sysCtx), 0u);
    EXPECT_EQ(qnn.backendFree(backend), 0u);
  }

  // Returns how many of the three context-binary parsers accepted the bytes; they must agree.
  int feedContext(const std::vector<uint8_t>& original) {
    std::vector<uint8_t> bytes(original);  // exact-size heap copy
    tevra::sim::ContextBinary parsed;
    const bool direct = tevra::sim::parseContextBinary(bytes.data(), bytes.size(), parsed, nullptr);
    const QnnSystemContext_BinaryInfo_t* info = nullptr;
    const bool viaSystem =
        sys.systemContextGetBinaryInfo(sysCtx, bytes.data(), bytes.size(), &info, nullptr) == QNN_SUCCESS;
    Qnn_ContextHandle_t ctx = nullptr;
    const bool viaHtp = qnn.contextCreateFromBinary(backend, nullptr, nullptr, bytes.data(), bytes.size(),
                                                    &ctx, nullptr) == QNN_SUCCESS;
    if (ctx) {
      EXPECT_EQ(qnn.contextFree(ctx, nullptr), 0u);
    }
    EXPECT_EQ(direct, viaSystem);
    EXPECT_EQ(direct && parsed.kind == tevra::sim::BinaryKind::Context, viaHtp);
    return direct + viaSystem + viaHtp;
  }

  bool feedDlc(const std::vector<uint8_t>& original) {
    std::vector<uint8_t> bytes(original);
    std::vector<tevra::sim::DlcRecord> records;
    const bool direct = tevra::sim::parseDlc(bytes.data(), bytes.size(), records, nullptr);
    QnnSystemDlc_Handle_t dlc = nullptr;
    const bool viaSystem = sys.dlcCreateFromBinary(nullptr, bytes.data(), bytes.size(), &dlc) == QNN_SUCCESS;
    EXPECT_EQ(direct, viaSystem);
    if (dlc) {
      // Every record of an accepted container is readable in full.
      for (const auto& r : records) {
        QnnSystemDlc_RecordHandle_t rec = nullptr;
        EXPECT_EQ(sys.dlcGetRecordByName(dlc, r.name.c_str(), &rec), 0u);
        const uint8_t* data = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(sys.dlcGetRecordData(rec, &data, &size), 0u);
        volatile uint8_t sum = 0;
        for (uint64_t i = 0; i < size; ++i) sum = sum + data[i];
      }
      EXPECT_EQ(sys.dlcFree(dlc), 0u);
    }
    return direct;
  }

  tevra::test::SimLib system{"libQnnSystem.so"};
  tevra::test::SimLib htp{"libQnnHtp.so"};
  QNN_SYSTEM_INTERFACE_VER_TYPE sys{};
  QNN_INTERFACE_VER_TYPE qnn{};
  Qnn_BackendHandle_t backend = nullptr;
  QnnSystemContext_Handle_t sysCtx = nullptr;
};

uint64_t nextRandom(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

TEST_F(FormatsFuzz, ContextBinariesTruncatedOrFlipped) {
  const auto good = fx::makeContextBinary(richBinary());
  ASSERT_EQ(feedContext(good), 3);
  // Truncations: every length through the header and graph table, then page steps.
  for (size_t len = 0; len < good.size(); len += (len < 2048 ? 1 : 509)) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(len));
    ASSERT_EQ(feedContext(cut), 0) << len;
  }
  // Bit flips in the header and graph table (where every field is checked).
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::vector<uint8_t> flipped = good;
    const size_t at = nextRandom(seed) % 2048;
    flipped[at] ^= static_cast<uint8_t>(1u << (nextRandom(seed) % 8));
    accepted += feedContext(flipped) == 3;
  }
  // Most flips hit checked fields; the rest land in names, values or padding.
  EXPECT_LT(accepted, 4000);
  // Random bytes with a valid magic.
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> noise(4096);
    for (auto& b : noise) b = static_cast<uint8_t>(nextRandom(seed));
    std::memcpy(noise.data(), tevra::sim::kContextMagic, 8);
    EXPECT_EQ(feedContext(noise), 0);
  }
}

TEST_F(FormatsFuzz, ContainersTruncatedOrFlipped) {
  json d = {{"records",
             {{{"name", "genai.artifact.ctx"}, {"context", richBinary()}},
              {{"name", "genai.artifact.cfg.json"}, {"json", {{"a", 1}}}},
              {{"name", "genai.artifact.empty"}, {"text", ""}}}},
            {"genai_metadata", {{"use-cases", json::array()}}}};
  const auto good = fx::makeDlc(d);
  ASSERT_TRUE(feedDlc(good));
  for (size_t len = 0; len < good.size(); len += (len < 512 ? 1 : 97)) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(len));
    ASSERT_FALSE(feedDlc(cut)) << len;
  }
  uint64_t seed = 12345;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> flipped = good;
    const size_t at = nextRandom(seed) % 160;  // header and the first record header
    flipped[at] ^= static_cast<uint8_t>(1u << (nextRandom(seed) % 8));
    feedDlc(flipped);
  }
}

}  // namespace formats_fuzz_test
}  // namespace
