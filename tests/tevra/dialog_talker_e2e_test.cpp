// The "qwen3-omni" nested dialog on the real NPU engine over the simulated backend: the talker
// is tevra-run's tiny model taking "inputs_embeds" with its last hidden states, the code
// predictor the same shape of model with 15 step heads picked by "generation_steps". Every
// talker decode step runs a whole code-predictor query inside it, and the stream (the talker's
// first token, then per step 15 code tokens and the talker token) equals a CPU reference loop
// that composes each step's input the same way in float.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "DialogKinds.hpp"
#include "SimModelSpec.hpp"
#include "TevraDialog.h"
#include "reference/RefModel.hpp"
#include "support/dialog-api.hpp"

namespace tevra::test {
namespace {
namespace dialog_talker_e2e_test {

using nlohmann::json;
using namespace e2e;
using namespace e2e::talker;

constexpr int kTalkerSteps = 8;

class TalkerEndToEnd : public ::testing::Test, protected TalkerFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(build(kTalkerSteps)); }
};

TEST_F(TalkerEndToEnd, EachTalkerStepRunsTheCodePredictorAsTheReferenceComposes) {
  const std::vector<uint32_t> expected = referenceStream();
  ASSERT_FALSE(HasFailure()) << "the reference's choices must be clear first";
  ASSERT_EQ(expected.size(), static_cast<size_t>(1 + kTalkerSteps * (kCodes + 1)));
  // The composed inputs steer the talker: fed its plain rows it would answer otherwise.
  {
    Rows rows;
    for (int32_t t : prompt) rows.push_back(row(talkerTable, static_cast<size_t>(t)));
    const std::vector<int32_t> plain =
        talkerRef->greedyRows(rows, kTalkerSteps + 1, [this](int32_t t) { return row(talkerTable, static_cast<size_t>(t)); });
    std::vector<uint32_t> composed;
    for (size_t i = 0; i < expected.size(); i += kCodes + 1) composed.push_back(expected[i]);
    EXPECT_EQ(composed.front(), static_cast<uint32_t>(plain.front()));
    EXPECT_NE(composed, std::vector<uint32_t>(plain.begin(), plain.end()));
  }

  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
  TalkerStream stream;
  stream.table = &talkerTable;
  const std::vector<uint8_t> bytes = promptBytes();
  EXPECT_EQ(TevraDialog_embeddingTokenQuery(dialog, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                            TEVRA_DIALOG_SENTENCE_COMPLETE, TalkerStream::t2e, TalkerStream::callback,
                                            &stream),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(stream.ids, expected);
  // The code predictor's runs end inside the answer: only the outer answer begins and ends.
  ASSERT_FALSE(stream.codes.empty());
  EXPECT_EQ(stream.codes.front(), TEVRA_DIALOG_SENTENCE_BEGIN);
  EXPECT_EQ(stream.codes.back(), TEVRA_DIALOG_SENTENCE_END);
  for (size_t i = 1; i + 1 < stream.codes.size(); ++i) EXPECT_EQ(stream.codes[i], TEVRA_DIALOG_SENTENCE_CONTINUE) << i;
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
}

}  // namespace dialog_talker_e2e_test
}  // namespace
}  // namespace tevra::test
