// Step-wise generation on the real NPU engine over the simulated backend: a prompt step and
// one decode step per token give exactly the text query's answer; a repeated prompt runs only
// the next cached token; a prefix image stands for the first token; a prompt beyond the
// context is refused before the engine runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/kv/KVCacheBuffer.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogTestAccess.hpp"

namespace tevra::test {
namespace {
namespace dialog_steps_e2e_test {

using nlohmann::json;
using namespace e2e;
using Tokens = std::vector<int32_t>;

const std::string kPrompt = "Once upon a time";

// A dialog of the fixture's configuration through the C interface.
class StepDialog {
 public:
  explicit StepDialog(const json& config) {
    EXPECT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &m_config), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialog_create(m_config, &m_dialog), TEVRA_STATUS_SUCCESS);
  }
  ~StepDialog() {
    if (m_dialog != nullptr) {
      EXPECT_EQ(TevraDialog_free(m_dialog), TEVRA_STATUS_SUCCESS);
    }
    if (m_config != nullptr) {
      EXPECT_EQ(TevraDialogConfig_free(m_config), TEVRA_STATUS_SUCCESS);
    }
  }
  StepDialog(const StepDialog&) = delete;
  StepDialog& operator=(const StepDialog&) = delete;
  TevraDialog_Handle_t handle() const { return m_dialog; }
  dunmar::Dialog& inner() const { return Dialog::get(reinterpret_cast<uint64_t>(m_dialog))->inner(); }

  // The prompt step, then decode steps until an end token or `limit` tokens.
  Tokens generate(Tokens prompt, size_t limit) {
    Tokens scratch, out, answer;
    if (!inner().processTokensStep(prompt, scratch, out)) return answer;
    answer.push_back(out[0]);
    while (answer.size() < limit && !inner().isEos(out[0]) &&
           inner().getNPast() < inner().getContextSize()) {
      const Tokens last = out;
      if (!inner().processNextStep(last, scratch, out)) break;
      answer.push_back(out[0]);
    }
    return answer;
  }

 private:
  TevraDialogConfig_Handle_t m_config = nullptr;
  TevraDialog_Handle_t m_dialog = nullptr;
};

class StepsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
    prepare(f, json::object());
    ASSERT_FALSE(HasFatalFailure());
    makeReferenceSide(f, side);
    ASSERT_FALSE(HasFatalFailure());
    prompt = {kBos};
    const Tokens text = side.text->encode(kPrompt);
    prompt.insert(prompt.end(), text.begin(), text.end());
    answer = referenceAnswer(*side.model, prompt, side.logitsScale);
  }

  Fixture f;
  ReferenceSide side;
  Tokens prompt;
  Tokens answer;
};

TEST_F(StepsEndToEnd, StepsGiveTheQueryAnswer) {
  std::vector<std::string> queried;
  {
    StepDialog query(f.dialogConfig);
    TextStream stream;
    ASSERT_EQ(TevraDialog_query(query.handle(), kPrompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE,
                                TextStream::callback, &stream),
              TEVRA_STATUS_SUCCESS);
    queried = answerPieces(stream);
  }
  ASSERT_EQ(queried, side.text->pieces(answer));

  StepDialog steps(f.dialogConfig);
  const Tokens stepped = steps.generate(prompt, queried.size());
  EXPECT_EQ(side.text->pieces(stepped), queried);
  EXPECT_EQ(steps.inner().getNPast(), prompt.size() + stepped.size() - 1);

  // The same prompt again: everything is cached up to the first answer token, which alone runs.
  Tokens again = prompt, scratch, out;
  ASSERT_TRUE(steps.inner().processTokensStep(again, scratch, out));
  EXPECT_EQ(again, Tokens{answer[0]});
  EXPECT_EQ(out, Tokens{answer[1]});
  EXPECT_EQ(steps.inner().getNPast(), prompt.size() + 1);
  EXPECT_EQ(steps.inner().counters().nPrompt, prompt.size() + 1);
}

TEST_F(StepsEndToEnd, PrefixImageStandsForTheFirstToken) {
  std::vector<uint8_t> image(size_t{1} << 20);
  {
    // The image of a cache holding only the begin token.
    StepDialog source(f.dialogConfig);
    Tokens begin{kBos}, scratch, out;
    ASSERT_TRUE(source.inner().processTokensStep(begin, scratch, out));
    dunmar::KVCacheBuffer buffer{image.data(), image.size(), 0};
    ASSERT_TRUE(dunmar::DialogTestAccess::engines(source.inner()).at("primary")->saveKvToBuffer(buffer));
    image.resize(buffer.position);
  }
  StepDialog steps(f.dialogConfig);
  dunmar::DialogTestAccess::prefixKvCache(steps.inner()) = image;
  const Tokens stepped = steps.generate(prompt, answer.size());
  EXPECT_EQ(side.text->pieces(stepped), side.text->pieces(answer));
  EXPECT_EQ(steps.inner().getNPast(), prompt.size() + stepped.size() - 1);
}

TEST_F(StepsEndToEnd, PromptBeyondTheContextIsRefused) {
  StepDialog steps(f.dialogConfig);
  CapturingLogger capture{4};
  dunmar::DialogTestAccess::env(steps.inner())->addLogger(capture.logger());
  const size_t nCtx = steps.inner().getContextSize();
  Tokens tooLong(nCtx + 1, prompt[1]), scratch, out;
  EXPECT_FALSE(steps.inner().processTokensStep(tooLong, scratch, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(steps.inner().getNPast(), 0u);
  bool logged = false;
  for (const auto& line : capture.lines())
    logged |= line.level == 2 && line.text == "Context limit exceeded (0 + " + std::to_string(nCtx + 1) + " > " +
                                                  std::to_string(nCtx) + ")";
  EXPECT_TRUE(logged);
  // Nothing reached the cache: the conversation then starts as on a fresh dialog.
  const Tokens stepped = steps.generate(prompt, answer.size());
  EXPECT_EQ(side.text->pieces(stepped), side.text->pieces(answer));
}

}  // namespace dialog_steps_e2e_test
}  // namespace
}  // namespace tevra::test
