// A LoRA adapter applied and re-weighted through the C interface on the real NPU engine over
// the simulated backend: each answer is the CPU reference's greedy answer with the adapter
// merged at the strength in force.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"

namespace tevra::test {
namespace {
namespace dialog_lora_e2e_test {

using nlohmann::json;
using namespace e2e;

TEST(DialogLora, AppliedAdapterAndItsStrengthShapeTheAnswer) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  const json changes = {{"lora_rank", 4}, {"lora_alpha_input", true}};
  Fixture f;
  prepare(f, changes);
  ASSERT_FALSE(HasFatalFailure());

  // The adapter's section for the one context binary of the model.
  json adapted = readJson(appsDir() / "tiny-model.json")["files"]["tiny.bin"]["context"]["models"][0];
  adapted.merge_patch(changes);
  adapted["lora_section"] = {{"seed", 31}};
  const std::vector<uint8_t> section = sim::fixtures::makeBinarySection({{"models", {adapted}}});
  const auto sectionPath = f.dir.path() / "style.bin";
  sim::fixtures::writeBytes(sectionPath, section);
  f.dialogConfig["dialog"]["engine"]["model"]["binary"]["lora"] = {
      {"version", 1},
      {"lora-version", 2},
      {"alpha-tensor-name", "lora_alpha"},
      {"adapters", {{{"version", 1}, {"name", "style"}, {"bin-sections", {sectionPath.string()}}}}}};

  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());
  const std::string prompt = "Once upon a time";
  const std::vector<int32_t> conversation = firstTurn(*side.text, prompt);
  auto answerAt = [&](float alpha) {
    ref::Reference merged = *side.model;
    merged.mergeAdapter(section, alpha);
    std::vector<int32_t> answer = referenceAnswer(merged, conversation, side.logitsScale);
    // The dialog ends its answer at the end token.
    answer.erase(std::find(answer.begin(), answer.end(), kEos), answer.end());
    return answer;
  };

  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);

  const std::vector<int32_t> base = referenceAnswer(*side.model, conversation, side.logitsScale);
  const struct {
    const char* what;
    float alpha;
  } turns[] = {{"applied at its configured strength", 1.0f}, {"at strength 0.25", 0.25f}};
  std::vector<int32_t> previous = base;
  for (const auto& turn : turns) {
    SCOPED_TRACE(turn.what);
    if (turn.alpha == 1.0f) {
      ASSERT_EQ(TevraDialog_applyLora(dialog, "primary", "style"), TEVRA_STATUS_SUCCESS);
    } else {
      ASSERT_EQ(TevraDialog_setLoraStrength(dialog, "primary", "lora_alpha", turn.alpha), TEVRA_STATUS_SUCCESS);
    }
    // A new conversation: nothing cached under the previous weights is reused.
    ASSERT_EQ(TevraDialog_reset(dialog), TEVRA_STATUS_SUCCESS);
    const std::vector<int32_t> expected = answerAt(turn.alpha);
    EXPECT_NE(expected, previous) << "the change of weights changes nothing: a weak fixture";
    TextStream stream;
    ASSERT_EQ(TevraDialog_query(dialog, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(answerPieces(stream), side.text->pieces(expected));
    previous = expected;
  }

  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

}  // namespace dialog_lora_e2e_test
}  // namespace
}  // namespace tevra::test
