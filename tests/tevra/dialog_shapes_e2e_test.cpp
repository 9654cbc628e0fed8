// Every dialog kind over the table of model shapes (ModelShapes.hpp) on the simulated NPU (the
// GPU engine's rows are in tests/dunmar/engines/gpu_dialog_shapes_test.cpp): each kind's first
// answer is the CPU reference's, the next turn is answered, and a dialog saved after the first
// answer and restored into a new one answers the next turn as the one never saved; the basic
// dialog also fills its context. kv-share moves the cache on both routes and the routes answer
// alike. The CPU engine answers over each shape's GGUF file with the reference's tokens. A
// shape that a kind or engine refuses is refused when the dialog is made, with the message the
// table gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "DialogKinds.hpp"
#include "ModelShapes.hpp"
#include "TevraDialog.h"
#include "reference/RefModel.hpp"
#include "support/Capture.hpp"
#include "support/CpuEngineHook.hpp"
#include "support/KvShareConfig.hpp"
#include "support/TestEngine.hpp"
#include "support/DialogApi.hpp"
#include "support/GgufLlama.hpp"

namespace tevra::test {
namespace {
namespace dialog_shapes_e2e_test {

using nlohmann::json;
using namespace kinds;

std::vector<size_t> shapeIndexes() {
  std::vector<size_t> out;
  for (size_t i = 0; i < e2e::modelShapes().size(); ++i) out.push_back(i);
  return out;
}

// Every kind but kv-share, which has its own table below (both routes).
std::vector<std::string> shapedKinds() {
  std::vector<std::string> out;
  for (const std::string& name : kindNames())
    if (name != "kv_share") out.push_back(name);
  return out;
}

using ShapeAndKind = std::tuple<size_t, std::string>;

std::string shapeAndKindName(const ::testing::TestParamInfo<ShapeAndKind>& info) {
  return std::string(e2e::modelShapes()[std::get<0>(info.param)].name) + "_" + std::get<1>(info.param);
}

class KindOverShape : public ::testing::TestWithParam<ShapeAndKind> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeKind(std::get<1>(GetParam()), m_kind, shape().model));
    ASSERT_NE(m_kind, nullptr);
    m_kind->enter();
  }
  void TearDown() override {
    if (m_kind) m_kind->leave();
  }
  const e2e::ModelShape& shape() const { return e2e::modelShapes()[std::get<0>(GetParam())]; }
  std::unique_ptr<Kind> m_kind;
  TempDir m_dir;
};

// The first answer is the reference's and the next turn is answered; saved after the first
// answer and restored into a new dialog, the next turn is the same.
TEST_P(KindOverShape, AnswersWithTheReferenceAndContinuesAfterARestore) {
  if (const std::string* refusal = shape().refusedBy(std::get<1>(GetParam()))) {
    e2e::expectRefusedAtCreation(m_kind->config, *refusal);
    return;
  }
  Stream first, next;
  Tevra_Status_t nextStatus = TEVRA_STATUS_ERROR_GENERAL;
  {
    KindDialog d(*m_kind);
    ASSERT_NE(d.handle, nullptr);
    ASSERT_EQ(m_kind->query(d.handle, kFirst, first), TEVRA_STATUS_SUCCESS) << lastPiece(first);
    if (!m_kind->reference.empty()) {
      EXPECT_EQ(first.answer(), m_kind->reference);
    }
    ASSERT_EQ(TevraDialog_save(d.handle, m_dir.path().string().c_str()), TEVRA_STATUS_SUCCESS);
    nextStatus = m_kind->query(d.handle, kNext, next);
    if (m_kind->name == "multistream") {
      // Its streams run until they end, not to a token limit, and may fill the context: what
      // they generated is still delivered.
      EXPECT_TRUE(nextStatus == TEVRA_STATUS_SUCCESS || nextStatus == TEVRA_STATUS_CONTEXT_EXCEEDED)
          << "the next turn: " << nextStatus << lastPiece(next);
    } else {
      EXPECT_EQ(nextStatus, TEVRA_STATUS_SUCCESS) << "the next turn" << lastPiece(next);
    }
    EXPECT_FALSE(next.answer().empty());
    EXPECT_EQ(next.ends(), 1u) << codes(next);
    EXPECT_TRUE(next.endsLast());
  }
  KindDialog restored(*m_kind);
  ASSERT_NE(restored.handle, nullptr);
  ASSERT_EQ(TevraDialog_restore(restored.handle, m_dir.path().string().c_str()), TEVRA_STATUS_SUCCESS);
  Stream again;
  EXPECT_EQ(m_kind->query(restored.handle, kNext, again), nextStatus) << lastPiece(again);
  EXPECT_EQ(again.answer(), next.answer());
}

INSTANTIATE_TEST_SUITE_P(Shapes, KindOverShape,
                         ::testing::Combine(::testing::ValuesIn(shapeIndexes()), ::testing::ValuesIn(shapedKinds())),
                         shapeAndKindName);

class BasicOverShape : public ::testing::TestWithParam<size_t> {};

std::string shapeName(const ::testing::TestParamInfo<size_t>& info) { return e2e::modelShapes()[info.param].name; }

// A prompt that leaves 64 places and an answer that fills them: every cache row of the model's
// type is written once, and the dialog still answers after a reset.
TEST_P(BasicOverShape, AFullContextEndsWithStatus4AndOneEnd) {
  std::unique_ptr<Kind> kind;
  ASSERT_NO_FATAL_FAILURE(makeKind("basic", kind, e2e::modelShapes()[GetParam()].model));
  fullContext(*kind);
}

INSTANTIATE_TEST_SUITE_P(Shapes, BasicOverShape, ::testing::ValuesIn(shapeIndexes()), shapeName);

// ssd-q1 with two streams in a context they fill before they end: each stream is delivered as
// far as it got (a prefix of the reference's greedy continuation of its first token: longer
// than that token after tree steps, the token alone when not even the first step fits), then
// the full context is reported with status 4 and one END.
class SsdStreamsOverShape : public ::testing::TestWithParam<size_t> {};

TEST_P(SsdStreamsOverShape, AFullContextDeliversTheStreamsBeforeStatus4) {
  constexpr size_t kStreams = 2;
  std::unique_ptr<Kind> kind;
  ASSERT_NO_FATAL_FAILURE(makeKind("ssd_q1", kind, e2e::modelShapes()[GetParam()].model));
  const auto& k = static_cast<const TextKind&>(*kind);
  const std::vector<int32_t> conversation = e2e::firstTurn(*k.side.text, k.firstPrompt);
  const std::vector<float> last = k.side.model->decode(conversation).back();
  std::vector<int32_t> order(last.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  std::partial_sort(order.begin(), order.begin() + kStreams, order.end(), [&](int32_t a, int32_t b) {
    return last[static_cast<size_t>(a)] > last[static_cast<size_t>(b)];
  });

  struct Room {
    const char* what;
    uint32_t places;  // after the prompt and the streams' first tokens
    bool stepped;     // the streams grow past their first token
  };
  for (const Room& room : {Room{"a few tree steps", 64, true}, Room{"not the first step", 2, false}}) {
    SCOPED_TRACE(room.what);
    json config = kind->config;
    config["dialog"]["ssd-q1"]["n-streams"] = kStreams;
    config["dialog"]["context"]["size"] = e2e::ssd::kPrefix + conversation.size() + kStreams + room.places;
    OwnedDialog d(config);
    ASSERT_NE(d.handle, nullptr);
    Stream stream;
    EXPECT_EQ(kind->query(d.handle, kFirst, stream), TEVRA_STATUS_CONTEXT_EXCEEDED) << lastPiece(stream);
    EXPECT_EQ(stream.ends(), 1u) << codes(stream);
    EXPECT_TRUE(stream.endsLast());
    const std::vector<std::string> delivered = stream.answer();
    ASSERT_EQ(delivered.size(), kStreams) << codes(stream);
    for (size_t s = 0; s < kStreams; ++s) {
      SCOPED_TRACE("stream " + std::to_string(s));
      std::vector<int32_t> start = conversation;
      start.push_back(order[s]);
      const std::vector<int32_t> all = k.side.model->greedy(start, static_cast<int>(room.places));
      // The continuation up to its first thin choice, which rounding may decide either way.
      const auto logits = k.side.model->decode(all);
      size_t clear = start.size();
      for (; clear < all.size(); ++clear) {
        std::vector<float> row = logits[clear - 1];
        std::partial_sort(row.begin(), row.begin() + 2, row.end(), std::greater<float>());
        if (row[0] - row[1] <= 2 * (2 * k.side.logitsScale + 1e-3 * std::fabs(row[0]))) break;
      }
      const std::string first = k.side.text->text({order[s]});
      const std::string sure = k.side.text->text(std::vector<int32_t>(
          all.begin() + static_cast<std::ptrdiff_t>(conversation.size()), all.begin() + static_cast<std::ptrdiff_t>(clear)));
      const std::string& text = delivered[s];
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
      const std::string got = text.substr(0, text.size() - 1);
      if (!room.stepped) {
        EXPECT_EQ(got, first);
        continue;
      }
      EXPECT_GT(got.size(), first.size()) << "\"" << got << "\"";
      const size_t n = std::min(got.size(), sure.size());
      EXPECT_EQ(got.compare(0, n, sure, 0, n), 0) << "\"" << got << "\" against the reference's \"" << sure << "\"";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SsdStreamsOverShape, ::testing::ValuesIn(shapeIndexes()), shapeName);

// kv-share over each shape, the cache moved in memory and through files. An 8-bit cache moves:
// both routes give the reference's first answer and the same next turn. Any other cache type
// is refused at creation on both routes, naming it.
class KvShareOverShape : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override { registerCpuEngine(); }
  void TearDown() override { registerScriptedBackend(); }
};

TEST_P(KvShareOverShape, BothRoutesAnswerWithTheReferenceOrRefuseTheCache) {
  const e2e::ModelShape& shape = e2e::modelShapes()[GetParam()];
  std::unique_ptr<Kind> kind;
  ASSERT_NO_FATAL_FAILURE(makeKind("kv_share", kind, shape.model));
  const std::string* refusal = shape.refusedBy("kv_share");
  std::vector<std::string> answers[2];
  for (const bool inMemory : {true, false}) {
    SCOPED_TRACE(inMemory ? "in memory" : "through files");
    json config = kind->config;
    config["dialog"]["engine"][1]["backend"]["QnnGenAiTransformer"]["enable-in-memory-kv-share"] = inMemory;
    if (refusal != nullptr) {
      e2e::expectRefusedAtCreation(config, *refusal);
      continue;
    }
    OwnedDialog d(config);
    ASSERT_NE(d.handle, nullptr);
    Stream first, next;
    ASSERT_EQ(kind->query(d.handle, kFirst, first), TEVRA_STATUS_SUCCESS) << lastPiece(first);
    EXPECT_EQ(first.answer(), kind->reference);
    EXPECT_EQ(kind->query(d.handle, kNext, next), TEVRA_STATUS_SUCCESS) << lastPiece(next);
    EXPECT_FALSE(next.answer().empty());
    answers[inMemory ? 0 : 1] = next.answer();
  }
  EXPECT_EQ(answers[0], answers[1]) << "the routes' next turns";
}

INSTANTIATE_TEST_SUITE_P(Shapes, KvShareOverShape, ::testing::ValuesIn(shapeIndexes()), shapeName);

// The CPU engine (a "QnnGenAiTransformer" dialog over the shape's GGUF file, with a float
// cache) answers two turns with the reference's tokens.
class CpuEngineOverShape : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override { registerCpuEngine(); }
  void TearDown() override { registerScriptedBackend(); }
};

TEST_P(CpuEngineOverShape, TwoTurnsAnswerWithTheReferenceTokens) {
  using namespace e2e;
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepareShaped(f, modelShapes()[GetParam()].model);
  ASSERT_FALSE(HasFatalFailure());
  const std::string gguf = (f.dir.path() / "tiny.gguf").string();
  llamaGguf(f.model, LlamaGgufOptions{}).write(gguf);
  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());
  side.model->kvStore = nullptr;  // the CPU cache holds float rows

  json config = f.dialogConfig;
  json& engine = config["dialog"]["engine"];
  engine["backend"] = {{"version", 1}, {"type", "QnnGenAiTransformer"}, {"QnnGenAiTransformer", {{"version", 1}}}};
  engine["model"] = {{"version", 1}, {"type", "library"}, {"library", {{"version", 1}, {"model-bin", gguf}}}};
  if (const std::string* refusal = modelShapes()[GetParam()].refusedBy("cpu")) {
    e2e::expectRefusedAtCreation(config, *refusal);
    return;
  }
  expectTwoTurnsOfTheReference(config, side, kPieces);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CpuEngineOverShape, ::testing::ValuesIn(shapeIndexes()), shapeName);

}  // namespace dialog_shapes_e2e_test
}  // namespace
}  // namespace tevra::test
