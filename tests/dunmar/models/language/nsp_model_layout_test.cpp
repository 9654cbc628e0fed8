// KV layout per cache group: concat or scatter decided from the key input and the mask, the
// group's capacity, and its view of each variant size; an undecidable layout is reported.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/language/NspLanguageModelFixture.hpp"

namespace {
namespace nsp_model_layout_test {

using nlohmann::json;
using tevra::test::FdCapture;
using tevra::test::LanguageModelTest;
using tevra::test::simGraph;
using tevra::test::simTensor;
using Key = std::pair<int32_t, int32_t>;

// One layer of a group: its mask spans `mask` columns, its key input holds `keyIn` slots.
void addGroup(json& graph, const std::string& prefix, uint32_t ar, uint32_t mask, uint32_t keyIn) {
  // The default group "past_" uses the plain "attention_mask"; another prefix is put in front, so
  // "swa_" gets "swa_attention_mask" and two groups in one graph keep separate masks.
  const std::string maskName = prefix == "past_" ? "attention_mask" : prefix + "attention_mask";
  graph["inputs"].push_back(simTensor(maskName, "float16", {1, 1, ar, mask}));
  graph["inputs"].push_back(simTensor(prefix + "key_0_in", "ufixed8", {1, 1, 8, keyIn}));
  // The output holds only the `ar` slots of the new rows, whatever the input's width, so `keyIn`
  // alone tells the two layouts apart.
  graph["outputs"].push_back(simTensor(prefix + "key_0_out", "ufixed8", {1, 1, 8, ar}, 1.0, 0, "APP_READ"));
}

// Leaves the graph without mask or KV tensors; each test adds its groups with addGroup before the
// binaries are written.
json graphWith(const std::string& name, uint32_t ar) {
  return simGraph(name, {simTensor("input_ids", "int32", {1, ar})},
                  {simTensor("logits", "ufixed16", {1, 1, 1, 32}, 1.0, 0, "APP_READ")});
}

class LayoutTest : public LanguageModelTest {
 public:
  void SetUp() override {
    LanguageModelTest::SetUp();
    params.contextSize = 1024;
  }
};

// The loop checks the default group alone under both layouts; the second half puts groups of
// different capacity side by side in one graph.
TEST_F(LayoutTest, ConcatScatterAndSlidingWindowGroups) {
  struct Case {
    const char* name;
    uint32_t keyIn;
    // With AR 32 and a mask of 1024 columns, a key input of 1024 - 32 = 992 slots holds only the
    // past and means concat; one of all 1024 slots means scatter.
    bool scatter;
  } cases[] = {{"concat", 992, false}, {"scatter", 1024, true}};
  for (const Case& c : cases) {
    json g = graphWith("g_ar32_cl1024", 32);
    addGroup(g, "past_", 32, 1024, c.keyIn);
    writeBinaries({json::array({g})});
    auto model = make();
    ASSERT_TRUE(model->initializeModel()) << c.name << model->m_lastError;
    EXPECT_EQ(NspAccess::groupScatter(*model).at("past_"), c.scatter) << c.name;
    EXPECT_EQ(NspAccess::groupContextSize(*model).at("past_"), 1024u) << c.name;
    EXPECT_EQ(NspAccess::groupVariantMap(*model).at("past_").at({32, 1024}), Key(32, 1024)) << c.name;
  }

  json g = graphWith("g_ar32_cl1024", 32);
  addGroup(g, "past_", 32, 1024, 992);
  // The sliding group's own mask has 512 columns and its key input 512 - 32 = 480 slots, so it is
  // concat in its own right and the graph's 1024 must not be used to judge it.
  addGroup(g, "swa_", 32, 512, 480);
  dunmar::CacheGroupConfig swa;
  swa.prefix = "swa_";
  params.cacheGroups["swa_"] = swa;
  dunmar::CacheGroupConfig plain;  // no mask: identity, concat, no capacity
  plain.prefix = "zz_";
  params.cacheGroups["zz_"] = plain;
  writeBinaries({json::array({g})});
  auto model = make();
  ASSERT_TRUE(model->initializeModel()) << model->m_lastError;
  // The lookup key is the graph's size, the value is the group's view of it: AR stays 32 while CL
  // shrinks from 1024 to 512.
  EXPECT_EQ(NspAccess::groupVariantMap(*model).at("swa_").at({32, 1024}), Key(32, 512));
  EXPECT_EQ(NspAccess::groupContextSize(*model).at("swa_"), 512u);
  EXPECT_FALSE(NspAccess::groupScatter(*model).at("swa_"));
  EXPECT_EQ(NspAccess::groupVariantMap(*model).at("zz_").at({32, 1024}), Key(32, 1024));
  EXPECT_EQ(NspAccess::groupContextSize(*model).count("zz_"), 0u);
  EXPECT_TRUE(logged("Found AR-32 CL-1024 -> AR-32 CL-512"));
}

// Both sizes are concat, 1023 = 1024 - 1 and 2016 = 2048 - 32. The group's capacity ends at the
// larger mask, 2048, even though the fixture sets a context size of 1024.
TEST_F(LayoutTest, FirstSizeDecidesLaterSizesRaiseTheCapacity) {
  json small = graphWith("g_ar1_cl1024", 1);
  addGroup(small, "past_", 1, 1024, 1023);
  json large = graphWith("g_ar32_cl2048", 32);
  addGroup(large, "past_", 32, 2048, 2016);
  writeBinaries({json::array({small, large})});
  auto model = make();
  ASSERT_TRUE(model->initializeModel()) << model->m_lastError;
  EXPECT_FALSE(NspAccess::groupScatter(*model).at("past_"));
  EXPECT_EQ(NspAccess::groupContextSize(*model).at("past_"), 2048u);
}

// For AR 32 and CL 1024 the key input may hold 1024 or 992 slots. 500 is neither, so
// initializeModel has to fail rather than pick a layout.
TEST_F(LayoutTest, UndecidableLayoutIsReported) {
  json g = graphWith("g_ar32_cl1024", 32);
  addGroup(g, "past_", 32, 1024, 500);
  writeBinaries({json::array({g})});
  auto model = make();
  // The capture starts just before the call under test, because the text is compared as a whole:
  // any other output on stderr would break the match.
  FdCapture err(2);
  EXPECT_FALSE(model->initializeModel());
  const std::string text = err.take();
  const std::string message =
      "Could not determine whether KV$ uses Scatter or Concat. KV$ has input dimension 500.Expected CL=1024 or CL - "
      "AR-n=992";
  EXPECT_EQ(text, "[ERROR] \"" + message + "\"\n");
  EXPECT_TRUE(model->failed());
  EXPECT_EQ(model->m_lastError, message);
}

// Names from the binary are data, never a format: a group whose prefix holds conversions.
TEST_F(LayoutTest, GroupNamesWithPercentSignsAreLoggedVerbatim) {
  // Used as a format, "%s" would read an argument that was never passed and "%n" would write
  // through one, so the name may only ever be printed as an argument.
  json g = graphWith("g_ar32_cl1024", 32);
  addGroup(g, "past_", 32, 1024, 992);
  addGroup(g, "%s%n_", 32, 1024, 992);
  dunmar::CacheGroupConfig odd;
  odd.prefix = "%s%n_";
  // The map key and the config's prefix are the same string as the tensor prefix given to
  // addGroup, which ties the configured group to its tensors.
  params.cacheGroups["%s%n_"] = odd;
  writeBinaries({json::array({g})});
  auto model = make();
  ASSERT_TRUE(model->initializeModel()) << model->m_lastError;
  EXPECT_TRUE(logged("Mapping for Cachegroup %s%n_"));
}

}  // namespace nsp_model_layout_test
}  // namespace
