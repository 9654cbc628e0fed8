// The NPU language model's LM-head input "weight": every variant's input holds weight.raw
// quantised with its own per-channel parameters, and a descriptor the loader cannot fill
// (too few channel parameters, not 8-bit fixed point, no buffer) fails with a line naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ModelGen.hpp"
#include "models/language/NspRunFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_model_lm_head_test {

class LmHeadModelTest : public NspRunTest {
 protected:
  void SetUp() override {
    NspRunTest::SetUp();
    json m = tinyDecoder();
    m["lm_head_input"] = true;
    addModel(m);
    head = tevra::sim::fixtures::lmHeadWeights(m);
    tevra::sim::fixtures::writeBytes(dir.path() / "head" / "weight.raw", tevra::sim::fixtures::lmHeadWeightFile(m));
    params.lmheadWeightDir = "head";
  }

  std::vector<float> head;
};

TEST_F(LmHeadModelTest, EveryVariantHoldsTheHeadInItsOwnQuantisation) {
  auto m = make();
  ASSERT_TRUE(load(*m)) << failedStep << ": " << m->m_lastError;
  int filled = 0;
  for (auto& v : NspAccess::variants(*m)) {
    const auto* t = v.getInput("weight");
    if (!t) continue;
    ++filled;
    ASSERT_EQ(t->dims.width, 512u);
    ASSERT_EQ(t->quantParams.size(), 512u);
    const auto* codes = m->buffer<uint8_t>(v.graphName, "weight");
    ASSERT_NE(codes, nullptr);
    const uint32_t hidden = t->dims.channel;
    for (size_t i = 0; i < head.size(); ++i) {
      const auto& q = t->quantParams[i / hidden];
      const double want = std::clamp(std::trunc(head[i] / q.scale - q.offset), 0.0, 255.0);
      ASSERT_EQ(codes[i], static_cast<uint8_t>(want)) << v.graphName << " element " << i;
    }
  }
  EXPECT_EQ(filled, 4);  // the last split of AR-1 and AR-32 at CL 64 and 128
}

// Faults of the descriptor itself: the loader refuses it rather than reading past the
// parameters or writing a code of the wrong width.
TEST_F(LmHeadModelTest, RefusesADescriptorItCannotFill) {
  struct Case {
    const char* name;
    void (*spoil)(dunmar::QnnUtils::Tensor&, Qnn_Tensor_t& stranger);
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"one channel parameter short", [](dunmar::QnnUtils::Tensor& t, Qnn_Tensor_t&) { t.quantParams.pop_back(); },
       "has 511 quantisation parameters for 512 channels"},
      {"16-bit codes", [](dunmar::QnnUtils::Tensor& t, Qnn_Tensor_t&) { t.dtype = QNN_DATATYPE_UFIXED_POINT_16; },
       "is QNN_DATATYPE_UFIXED_POINT_16, not 8-bit fixed point"},
      {"no buffer",
       [](dunmar::QnnUtils::Tensor& t, Qnn_Tensor_t& stranger) {
         stranger = *t.tensor;  // a tensor the IO buffer never registered
         stranger.v1.memHandle = nullptr;
         t.tensor = &stranger;
       },
       "has no buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = make();
    ASSERT_TRUE(load(*m)) << failedStep << ": " << m->m_lastError;
    auto it = std::find_if(NspAccess::variants(*m).begin(), NspAccess::variants(*m).end(),
                           [](auto& v) { return v.getInput("weight"); });
    ASSERT_NE(it, NspAccess::variants(*m).end());
    Qnn_Tensor_t stranger{};
    c.spoil(*it->getInput("weight"), stranger);
    capture.clear();
    EXPECT_FALSE(m->loadLmHeadWeights());
    EXPECT_TRUE(capture.logged("NSPModel: LM-head input weight of graph " + it->graphName + " " + c.detail))
        << ::testing::PrintToString(capture.texts());
  }
}

}  // namespace nsp_model_lm_head_test
}  // namespace
}  // namespace tevra::test
