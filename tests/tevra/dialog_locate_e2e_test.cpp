// The locate-anything dialog on the real NPU engine over the simulated backend, queried
// through the C interface: with MTP off every step is one AR token, and the answer is the
// basic dialog's and the CPU reference's greedy one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "support/Capture.hpp"
#include "support/dialog-api.hpp"

namespace tevra::test {
namespace {
namespace dialog_locate_e2e_test {

using nlohmann::json;
using namespace e2e;

constexpr int kTokens = 48;

std::vector<std::string> queryPieces(const json& config, const std::string& prompt, std::string* out = nullptr) {
  TevraDialogConfig_Handle_t handle = nullptr;
  EXPECT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  EXPECT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
  TextStream stream;
  FdCapture capture(1);
  EXPECT_EQ(TevraDialog_query(dialog, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream),
            TEVRA_STATUS_SUCCESS);
  const std::string printed = capture.take();
  if (out != nullptr) *out = printed;
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
  EXPECT_FALSE(stream.pieces.empty());
  if (!stream.pieces.empty()) {
    EXPECT_EQ(stream.pieces.back().second, TEVRA_DIALOG_SENTENCE_END);
  }
  return answerPieces(stream);
}

TEST(LocateEndToEnd, WithoutMtpTheAnswerIsTheGreedyOne) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, json::object());
  ASSERT_FALSE(HasFatalFailure());
  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());

  const std::string prompt = "Once upon a time";
  const std::vector<int32_t> expected =
      referenceAnswer(*side.model, firstTurn(*side.text, prompt), side.logitsScale, kTokens);
  json basic = f.dialogConfig;
  basic["dialog"]["max-num-tokens"] = kTokens;
  json locate = basic;
  locate["dialog"]["type"] = "locateanything-mtp";
  locate["dialog"]["locateanything-mtp"] = {{"version", 1}, {"enable-mtp", false}};

  std::string printed;
  const std::vector<std::string> pieces = queryPieces(locate, prompt, &printed);
  EXPECT_EQ(pieces, side.text->pieces(expected));
  EXPECT_EQ(pieces, queryPieces(basic, prompt));
  EXPECT_NE(printed.find("[LOCATE_TIMING] prefill_ms="), std::string::npos) << printed;
}

}  // namespace dialog_locate_e2e_test
}  // namespace
}  // namespace tevra::test
