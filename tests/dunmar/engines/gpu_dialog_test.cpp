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

#include "EngineRegistry.hpp"
#include "GpuModelFixture.hpp"
#include "TevraDialog.h"
#include "support/DialogApi.hpp"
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

// The ids a token query of `tokens` streamed.
std::vector<int32_t> tokenAnswer(TevraDialog_Handle_t dialog, const std::vector<int32_t>& tokens) {
  const std::vector<uint32_t> ids(tokens.begin(), tokens.end());
  IdStream stream;
  EXPECT_EQ(TevraDialog_tokenQuery(dialog, ids.data(), static_cast<uint32_t>(ids.size()),
                                   TEVRA_DIALOG_SENTENCE_COMPLETE, &IdStream::callback, &stream),
            TEVRA_STATUS_SUCCESS);
  return {stream.ids.begin(), stream.ids.end()};
}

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

  OwnedDialog dialog(dialogConfig(file));
  ASSERT_NE(dialog.handle, nullptr);
  EXPECT_EQ(tokenAnswer(dialog.handle, question), want);
  EXPECT_GT(executions("gpu_ar32_cl128"), 0u);
  EXPECT_GT(executions("gpu_ar1_cl128"), 0u);
}

// Two dialogs on one shared engine, taking turns over two rounds: each answers as a dialog on
// an engine of its own does over the same turns, so neither ran on the other's cache.
TEST_F(GpuDialogTest, DialogsTakingTurnsOnASharedEngineAnswerAsAlone) {
  json model = gpuDecoder();
  model["seed"] = kSeed;
  const std::string file = writeBinary(json::array({model}));
  json alone = dialogConfig(file);
  alone["dialog"]["max-num-tokens"] = 8;
  json shared = alone;
  shared["dialog"]["engine"]["backend"]["QnnGpu"] = {{"version", 1}, {"shared-engine", true}};
  const std::vector<int32_t> turns[2][2] = {{prompt(20, 1), prompt(6, 2)}, {prompt(12, 3), prompt(9, 4)}};

  std::vector<int32_t> want[2][2];
  for (int d = 0; d < 2; ++d) {
    OwnedDialog own(alone);
    ASSERT_NE(own.handle, nullptr);
    for (int round = 0; round < 2; ++round) want[d][round] = tokenAnswer(own.handle, turns[d][round]);
  }
  OwnedDialog a(shared), b(shared);
  ASSERT_NE(a.handle, nullptr);
  ASSERT_NE(b.handle, nullptr);
  EXPECT_EQ(tevra::Registry::size(), 1u);  // one engine lent to both
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(tokenAnswer(a.handle, turns[0][round]), want[0][round]);
    EXPECT_EQ(tokenAnswer(b.handle, turns[1][round]), want[1][round]);
  }
  EXPECT_EQ(want[0][1].size(), 8u);
  EXPECT_EQ(want[1][1].size(), 8u);
}

}  // namespace gpu_dialog_test
}  // namespace
