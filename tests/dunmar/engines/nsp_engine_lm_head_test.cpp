// The "qnn-htp" engine over a tiny decoder whose LM head is the u8 graph input "weight":
// weight.raw from "lmhead-weight-dir" is quantised per vocabulary row at load, and the
// engine's greedy tokens follow the reference holding the same head quantised and read back.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "ModelGen.hpp"
#include "SimModelSpec.hpp"
#include "NspEngineLmFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_engine_lm_head_test {

json lmHeadDecoder() {
  json m = tinyDecoder();
  m["lm_head_input"] = true;
  return m;
}

class NspEngineLmHeadTest : public NspEngineLmTest {
 protected:
  void SetUp() override {
    NspEngineLmTest::SetUp();
    writeModel(lmHeadDecoder());
    tevra::sim::fixtures::writeBytes(dir.path() / "head" / "weight.raw",
                                     tevra::sim::fixtures::lmHeadWeightFile(lmHeadDecoder()));
  }

  json headConfig() const {
    json c = config(false);
    c["lmhead-weight-dir"] = "head";
    return c;
  }

  // The reference with the head as the graphs hold it: per row v, trunc(w / s_v - o_v)
  // saturated to 0 .. 255 and read back as (q + o_v) * s_v.
  ref::Reference headReference() const {
    const auto* t = tensor("weight");
    EXPECT_NE(t, nullptr);
    std::vector<float> head = tevra::sim::fixtures::lmHeadWeights(lmHeadDecoder());
    const uint32_t hidden = 64;
    for (size_t i = 0; i < head.size(); ++i) {
      const auto [scale, offset] = t->axisScaleOffsets.at(i / hidden);
      const double q = std::clamp(std::trunc(static_cast<double>(head[i]) / scale - offset), 0.0, 255.0);
      head[i] = (static_cast<float>(q) + static_cast<float>(offset)) * scale;
    }
    ref::Reference r = reference();
    r.setWeight(tevra::sim::model::kLmHead, std::move(head));
    return r;
  }
};

TEST_F(NspEngineLmHeadTest, GreedyTokensFollowTheReferenceWithTheQuantisedHead) {
  auto engine = dunmar::Engine::create(*ctx, headConfig());
  ASSERT_TRUE(engine);
  const std::vector<int32_t> prompt = lmPrompt(40);
  std::string error;
  const std::vector<int32_t> tokens = engineGreedy(*engine, prompt, 16, error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(tokens, headReference().greedy(prompt, 16));
}

// A short weight file and a missing directory fail the load with the model's line and the
// engine's; extra bytes after the values are ignored.
TEST_F(NspEngineLmHeadTest, LoadChecksTheWeightFile) {
  const std::filesystem::path file = dir.path() / "head" / "weight.raw";
  const std::vector<uint8_t> full = tevra::sim::fixtures::lmHeadWeightFile(lmHeadDecoder());
  const std::string expectedSize = std::to_string(full.size());
  struct Case {
    const char* name;
    long extraBytes;  // bytes added to (or, negative, cut from) the whole file
    bool withDirectory;
    std::string line;  // the model's error line; empty when the load succeeds
  };
  const std::vector<Case> cases = {
      {"exact", 0, true, ""},
      {"twelve extra bytes", 12, true, ""},
      {"one value short", -4, true, "NSPModel: Could not load " + file.string() + " - expected file size " + expectedSize},
      {"no directory", 0, false, "NSPModel: LMhead weight file not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    std::vector<uint8_t> bytes = full;
    bytes.resize(static_cast<size_t>(static_cast<long>(full.size()) + c.extraBytes), 0x7F);
    tevra::sim::fixtures::writeBytes(file, bytes);
    json cfg = headConfig();
    if (!c.withDirectory) cfg.erase("lmhead-weight-dir");
    if (c.line.empty()) {
      EXPECT_TRUE(dunmar::Engine::create(*ctx, cfg));
      continue;
    }
    try {
      dunmar::Engine::create(*ctx, cfg);
      ADD_FAILURE() << "the load succeeded";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Error : Could not load lmhead weight input");
    }
    EXPECT_TRUE(capture.logged(c.line)) << c.line;
  }
}

}  // namespace nsp_engine_lm_head_test
}  // namespace
}  // namespace tevra::test
