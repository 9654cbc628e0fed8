// A "kv-share" dialog whose secondary is the "qnn-gpu" engine (registered for the test): the
// prompt runs on the NPU engine over the simulated backend (an 8-bit cache), its cache moves
// head by head in memory into the GPU engine's half cache, and the GPU engine generates the
// rest: the answer is exactly the CPU reference's greedy tokens, the prompt's rows stored as
// the 8-bit cache holds them and then in half, the answer's in half.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "GpuModelFixture.hpp"
#include "TevraDialog.h"
#include "support/DialogApi.hpp"
#include "tevra/DialogEndToEnd.hpp"

namespace {
namespace gpu_kv_share_test {

using nlohmann::json;
using namespace tevra::test;
using namespace tevra::test::gpu;

constexpr int kTokens = 48;

class GpuKvShareTest : public GpuFixture {
 protected:
  GpuEngineRegistration registration;
};

TEST_F(GpuKvShareTest, TheGpuSecondaryContinuesWithTheReferenceTokens) {
  e2e::loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  // The NPU model as the other kv-share tests have it; the GPU graphs hold the same weights.
  e2e::Fixture f;
  e2e::prepare(f, {{"seed", 14}, {"heads", 2}, {"kv_heads", 2}, {"kv", {{"data_type", "ufixed8"}, {"range", 8}}}});
  ASSERT_FALSE(HasFatalFailure());
  json gpuModel = f.model;
  gpuModel["prefix"] = "gpu";
  gpuModel["splits"] = 1;
  gpuModel["kv"] = {{"layout", "gpu"}};
  gpuModel.erase("logits");
  const std::string gpuFile = writeBinary(json::array({gpuModel}));

  e2e::ReferenceSide side;
  e2e::makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());
  const std::string prompt = "Once upon a time";
  const std::vector<int32_t> conversation = e2e::firstTurn(*side.text, prompt);
  const auto npuStore = side.model->kvStore;
  side.model->kvStore = nullptr;
  side.model->kvStoreAt = [npuStore, prompted = conversation.size()](uint32_t layer, bool key, size_t position,
                                                                     std::vector<float>& row) {
    if (position < prompted) npuStore(layer, key, row);
    for (float& v : row) v = toHalf(v);
  };
  const std::vector<int32_t> expected =
      e2e::referenceAnswer(*side.model, conversation, side.logitsScale, kTokens);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), e2e::kEos), 0) << "the reference ends early";

  json config = f.dialogConfig;
  json& dialog = config["dialog"];
  dialog["type"] = "kv-share";
  dialog["max-num-tokens"] = kTokens;
  dialog["kv-share"] = {{"enable-in-memory-kv-share", true}};
  dialog["engine"]["backend"]["QnnHtp"]["kv-dim"] = 32;
  dialog["engine"]["model"]["positional-encoding"]["rope-dim"] = 16;
  json primary = dialog["engine"];
  primary["role"] = "primary";
  const json secondary = {
      {"version", 1},
      {"n-threads", 1},
      {"role", "secondary"},
      {"backend", {{"version", 1}, {"type", "QnnGpu"}, {"QnnGpu", {{"version", 1}}}}},
      {"model",
       {{"version", 1},
        {"type", "binary"},
        {"binary", {{"version", 1}, {"ctx-bins", {(dir.path() / gpuFile).string()}}}}}}};
  dialog["engine"] = json::array({primary, secondary});

  OwnedDialog kvShare(config);
  ASSERT_NE(kvShare.handle, nullptr);
  TextStream stream;
  EXPECT_EQ(TevraDialog_query(kvShare.handle, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                              &stream),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(e2e::answerPieces(stream), side.text->pieces(expected));
  // The GPU engine made every token after the first.
  EXPECT_EQ(executions("gpu_ar1_cl256"), static_cast<uint64_t>(kTokens - 1));
}

}  // namespace gpu_kv_share_test
}  // namespace
