// A "QnnGpu" dialog through the C interface over the GPU stand-ins, with the engine
// registered for "qnn-gpu" (the shipped factory refuses it): a 40-token query answers with
// exactly the CPU reference's 48 greedy tokens, the reference storing K/V in half as the
// graphs do and every choice checked to win by more than the half logits can blur.
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "GpuModelFixture.hpp"
#include "TevraDialog.h"
#include "support/dialog-api.hpp"
#include "tevra/DialogEndToEnd.hpp"

namespace {
namespace gpu_dialog_test {

using nlohmann::json;
using namespace tevra::test;
using namespace tevra::test::gpu;

// A model seed and prompt whose greedy choices all win clearly (found by searching a few).
constexpr uint64_t kSeed = 5;
constexpr size_t kSalt = 6;
constexpr int kAnswer = 48;
constexpr int32_t kBegin = 256, kEnd = 257;

class GpuDialogTest : public GpuFixture {
 protected:
  GpuEngineRegistration registration;

  // A basic greedy dialog of the binary on the GPU backend, with a tokenizer of the first 258
  // ids.
  json dialogConfig(const std::string& file) const {
    std::ofstream(dir.path() / "tokenizer.json") << e2e::injectiveTokenizer();
    return {{"dialog",
             {{"version", 1},
              {"type", "basic"},
              {"max-num-tokens", kAnswer},
              {"context",
               {{"version", 1}, {"size", 128}, {"n-vocab", 512}, {"bos-token", kBegin}, {"eos-token", kEnd}}},
              {"tokenizer", {{"version", 1}, {"path", (dir.path() / "tokenizer.json").string()}}},
              {"sampler", {{"version", 1}, {"seed", 1}, {"temp", 0.0}}},
              {"engine",
               {{"version", 1},
                {"n-threads", 1},
                {"backend", {{"version", 1}, {"type", "QnnGpu"}}},
                {"model",
                 {{"version", 1},
                  {"type", "binary"},
                  {"binary", {{"version", 1}, {"ctx-bins", {(dir.path() / file).string()}}}}}}}}}}};
  }
};

TEST_F(GpuDialogTest, TokenQueryAnswersWithTheHalfPrecisionReference) {
  json model = gpuDecoder();
  model["seed"] = kSeed;
  const std::string file = writeBinary(json::array({model}));
  const std::vector<int32_t> question = prompt(40, kSalt);
  std::vector<int32_t> conversation{kBegin};
  conversation.insert(conversation.end(), question.begin(), question.end());
  // The half logits carry no quantisation step: the margin is relative to the largest logit.
  const std::vector<int32_t> want = e2e::referenceAnswer(halfReference(bytes), conversation, 0.0, kAnswer);
  ASSERT_EQ(std::count(want.begin(), want.end(), kEnd), 0) << "the reference ends early";

  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(dialogConfig(file).dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  const std::vector<uint32_t> ids(question.begin(), question.end());
  IdStream stream;
  EXPECT_EQ(TevraDialog_tokenQuery(dialog, ids.data(), static_cast<uint32_t>(ids.size()),
                                   TEVRA_DIALOG_SENTENCE_COMPLETE, &IdStream::callback, &stream),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(std::vector<int32_t>(stream.ids.begin(), stream.ids.end()), want);
  EXPECT_GT(executions("gpu_ar32_cl128"), 0u);
  EXPECT_GT(executions("gpu_ar1_cl128"), 0u);
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

}  // namespace gpu_dialog_test
}  // namespace
