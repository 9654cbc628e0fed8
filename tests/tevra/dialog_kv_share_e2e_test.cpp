// The "kv-share" kind through the C interface: the prompt runs on the real NPU engine over the
// simulated backend (an 8-bit cache), its cache moves to the real CPU engine running the same
// weights from a GGUF file, and the CPU engine generates. The answer is exactly the CPU
// reference's greedy text, for both ways of moving the cache, keys interleaved or not, a float
// or a block-quantised CPU cache, and as many KV heads as attention heads or one KV head under
// three; so are the later answers of the conversation, whose prompts the NPU engine takes
// after the answers the CPU engine gave. An NPU cache wider than 8 bits is refused at creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "DialogEndToEnd.hpp"
#include "DialogKinds.hpp"
#include "TevraDialog.h"
#include "reference/RefModel.hpp"
#include "support/Capture.hpp"
#include "support/CpuEngineHook.hpp"
#include "support/KvShareConfig.hpp"
#include "support/DialogApi.hpp"
#include "support/GgufLlama.hpp"
#include "support/RefGreedy.hpp"

namespace tevra::test {
namespace {
namespace dialog_kv_share_e2e_test {

using nlohmann::json;
using namespace e2e;

constexpr int kTokens = 48;
constexpr int kLaterTokens = 12;

struct Case {
  const char* name;
  bool inMemory;   // heads copied in memory, else converted dump files
  bool aos;        // the model file keeps rotary pairs adjacent: the keys are interleaved on the move
  bool quantized;  // the CPU cache holds 8-bit blocks
  nlohmann::json shape = nlohmann::json::object();  // laid over kvshare::kModel
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KvShareEndToEnd : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { registerCpuEngine(); }
  void TearDown() override { registerScriptedBackend(); }
};

TEST_P(KvShareEndToEnd, TheCpuEngineContinuesWithTheReferenceTokens) {
  const Case& c = GetParam();
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  nlohmann::json shape = kvshare::kModel;
  shape.merge_patch(c.shape);
  prepare(f, shape);
  ASSERT_FALSE(HasFatalFailure());
  const std::string model = (f.dir.path() / "tiny.gguf").string();
  LlamaGgufOptions options;
  options.aos = c.aos;
  llamaGguf(f.model, options).write(model);

  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());
  // The prompt's rows as the NPU cache holds them, then as the move stores them in the CPU
  // cache; the answer's rows as the CPU engine stores them.
  const std::string prompt = "Once upon a time";
  std::vector<int32_t> conversation = firstTurn(*side.text, prompt);
  // Every query's prompt runs on the NPU engine, which first takes the previous answers: the
  // rows before the query's answer are the NPU's.
  const auto prompted = std::make_shared<size_t>(conversation.size());
  kvshare::storeLikeTheMove(side, prompted, c.quantized);
  const std::vector<int32_t> expected = referenceAnswer(*side.model, conversation, side.logitsScale, kTokens);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), kEos), 0) << "the reference ends early";

  json config = kvshare::config(f, model, c.quantized, c.inMemory);
  config["dialog"]["max-num-tokens"] = kTokens;

  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialogHandle = nullptr;
  ASSERT_EQ(TevraDialog_create(handle, &dialogHandle), TEVRA_STATUS_SUCCESS);
  TextStream stream;
  EXPECT_EQ(TevraDialog_query(dialogHandle, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                              &stream),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(answerPieces(stream), side.text->pieces(expected));
  EXPECT_EQ(stream.text(), side.text->text(expected));

  // The conversation goes on: each later answer is the reference's continuation of all of it.
  conversation.insert(conversation.end(), expected.begin(), expected.end());
  Dialog::get(reinterpret_cast<uint64_t>(dialogHandle))->setMaxNumTokens(kLaterTokens);
  for (const char* later : {" And then", " The end"}) {
    SCOPED_TRACE(later);
    laterTurn(*side.text, conversation, later);
    *prompted = conversation.size();
    const std::vector<int32_t> next = referenceAnswer(*side.model, conversation, side.logitsScale, kLaterTokens);
    ASSERT_EQ(std::count(next.begin(), next.end(), kEos), 0) << "the reference ends early";
    TextStream turn;
    EXPECT_EQ(TevraDialog_query(dialogHandle, later, TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                                &turn),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(answerPieces(turn), side.text->pieces(next));
    conversation.insert(conversation.end(), next.begin(), next.end());
  }
  EXPECT_EQ(TevraDialog_free(dialogHandle), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Moves, KvShareEndToEnd,
                         ::testing::Values(Case{"files", false, false, false}, Case{"files_aos", false, true, false},
                                           Case{"files_quantized", false, false, true},
                                           Case{"files_aos_quantized", false, true, true},
                                           Case{"memory", true, false, false}, Case{"memory_aos", true, true, false},
                                           Case{"memory_quantized", true, false, true},
                                           Case{"memory_aos_quantized", true, true, true},
                                           // Three attention heads over one KV head.
                                           Case{"files_grouped", false, false, false, kvshare::kGrouped},
                                           Case{"files_aos_quantized_grouped", false, true, true, kvshare::kGrouped},
                                           Case{"memory_grouped", true, false, false, kvshare::kGrouped},
                                           Case{"memory_aos_quantized_grouped", true, true, true, kvshare::kGrouped}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both routes move the NPU cache as 8-bit codes: a wider cache is refused when the dialog is
// made, naming its type, before any head could be copied into an 8-bit transfer buffer.
class KvShareCacheTypes : public ::testing::Test {
 protected:
  void SetUp() override { registerCpuEngine(); }
  void TearDown() override { registerScriptedBackend(); }
};

TEST_F(KvShareCacheTypes, OnlyAnEightBitCacheMoves) {
  struct Row {
    const char* dataType;
    const char* name;
  };
  for (const Row& row : {Row{"ufixed16", "QNN_DATATYPE_UFIXED_POINT_16"}, Row{"float16", "QNN_DATATYPE_FLOAT_16"},
                         Row{"float32", "QNN_DATATYPE_FLOAT_32"}}) {
    for (const bool inMemory : {true, false}) {
      SCOPED_TRACE(std::string(row.dataType) + (inMemory ? " in memory" : " through files"));
      loadStandIns();
      ASSERT_FALSE(HasFatalFailure());
      Fixture f;
      nlohmann::json shape = kvshare::kModel;
      shape["kv"] = {{"data_type", row.dataType}};
      if (std::string(row.dataType) == "ufixed16") shape["kv"]["range"] = 8;
      prepare(f, shape);
      ASSERT_FALSE(HasFatalFailure());
      const std::string model = (f.dir.path() / "tiny.gguf").string();
      llamaGguf(f.model, LlamaGgufOptions{}).write(model);
      const json config = kvshare::config(f, model, false, inMemory);
      TevraDialogConfig_Handle_t handle = nullptr;
      ASSERT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
      TevraDialog_Handle_t dialog = nullptr;
      {
        FdCapture err(2);
        EXPECT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_ERROR_GENERAL);
        EXPECT_NE(err.take().find(std::string("Dialog create failed. Error: kv-share moves only a "
                                              "QNN_DATATYPE_UFIXED_POINT_8 KV cache; the primary engine's is ") +
                                  row.name),
                  std::string::npos);
      }
      if (dialog != nullptr) {
        // Accepted after all: the query must not move the cache through the 8-bit buffer.
        TextStream stream;
        TevraDialog_query(dialog, "Once upon a time", TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream);
        EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
      }
      EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
    }
  }
}

}  // namespace dialog_kv_share_e2e_test
}  // namespace
}  // namespace tevra::test
