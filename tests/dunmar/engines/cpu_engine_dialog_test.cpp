// A "QnnGenAiTransformer" dialog whose engine is the CPU engine (registered for the test: the
// shipped factory refuses "qnn-cpu"): a token query over the model file named by the model
// library's "model-bin" streams the CPU reference's greedy tokens.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CpuEngineFixture.hpp"
#include "TevraDialog.h"
#include "support/CpuEngineHook.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogFixtures.hpp"

namespace {
namespace cpu_engine_dialog_test {

using nlohmann::json;
using namespace tevra::test;
using namespace tevra::test::cpu;

class CpuEngineDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // After the fixture's own registration: "qnn-cpu" dialogs get the CPU engine.
    registerCpuEngine();
    // The tokenizer covers the model's whole vocabulary.
    std::ofstream(fixture.dir() / "tokenizer.json") << perCharTokenizerJson(kVocab - (kEosToken + 1));
  }
  void TearDown() override { registerScriptedBackend(); }
  DialogApiFixture fixture;
};

TEST_F(CpuEngineDialogTest, TokenQueryStreamsTheReferenceTokens) {
  const std::string model = (fixture.dir() / "model.gguf").string();
  llamaGguf(llamaDecoder()).write(model);
  // A prompt whose greedy choices after the begin token all win by a margin.
  const std::vector<int32_t> input = prompt(20, 1);
  // The dialog puts the begin token first.
  std::vector<int32_t> cached{kBosToken};
  cached.insert(cached.end(), input.begin(), input.end());
  const std::vector<int32_t> want = referenceTokens(ref::Reference::fromGguf(model), cached, 48);

  json document = fixture.config({{"max-num-tokens", 48}}, json::object(), 96);
  document["dialog"]["context"]["n-vocab"] = kVocab;
  document["dialog"]["engine"]["model"]["library"]["model-bin"] = model;
  TevraDialogConfig_Handle_t config = fixture.makeConfig(document);
  ASSERT_NE(config, nullptr);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  const std::vector<uint32_t> ids(input.begin(), input.end());
  IdStream stream;
  EXPECT_EQ(TevraDialog_tokenQuery(dialog, ids.data(), static_cast<uint32_t>(ids.size()),
                                   TEVRA_DIALOG_SENTENCE_COMPLETE, &IdStream::callback, &stream),
            TEVRA_STATUS_SUCCESS);
  // The answer stops at the end token when the reference reaches it first.
  std::vector<uint32_t> expected(want.begin() + static_cast<std::ptrdiff_t>(cached.size()), want.end());
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == static_cast<uint32_t>(kEosToken)) {
      expected.resize(i);
      break;
    }
  }
  ASSERT_FALSE(expected.empty());
  std::vector<uint32_t> got = stream.ids;
  if (got.size() > expected.size() && got[expected.size()] == static_cast<uint32_t>(kEosToken)) got.resize(expected.size());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

}  // namespace cpu_engine_dialog_test
}  // namespace
