// The top-k candidates of a basic dialog over the scripted engine: the walk and its threshold,
// end tokens, the history rows of the streams, refusals, the element types and penalties
// carried from one call to the next.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Fp16.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "sampler/SamplerTestRows.hpp"
#include "support/Capture.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"

namespace {
namespace dialog_topk_test {

using dunmar::Sentence::Code;
using nlohmann::json;
using Streams = std::vector<std::vector<int32_t>>;

// Fixture that calls getTopK directly on hand-made logits, without running a query. The sampler's
// history lives in the dialog, so calls on one dialog influence each other until make() builds a
// new one or the penalty is reset.
class TopK : public ::testing::Test {
 protected:
  // A dialog whose primary sampler keeps a history window; `penalty` is its token-penalty.
  void make(json penalty = {{"penalize-last-n", 8}}, json eos = tevra::test::kEosToken) {
    // Edits single keys in place, so the other context and sampler settings of the fixture stay.
    json config = fixture.config();
    config["context"]["eos-token"] = std::move(eos);
    config["sampler"]["token-penalty"] = std::move(penalty);
    dialog = dunmar::Dialog::create(fixture.env(), "dialog0", config);
  }
  dunmar::Sampler& sampler() { return *dialog->samplers().at("primary"); }
  // Copies each window into a deque so that the rows compare directly with literal lists.
  std::vector<std::deque<int32_t>> history() {
    std::vector<std::deque<int32_t>> rows;
    for (const auto& w : sampler().penalty.history) rows.emplace_back(w.begin(), w.end());
    return rows;
  }
  // Top-k of a fresh copy of `row`, recording the end-token calls.
  template <class T>
  void topK(std::vector<T> row, Streams& streams, uint64_t k, float threshold, double scale = 1.0,
            int32_t offset = 0) {
    // The tensor refers to the by-value row, so what getTopK writes into it is lost on return.
    // Tests that look at the written row build the tensor themselves.
    dunmar::Tensor tensor = sampler_test::view(row, scale, offset);
    dialog->getTopK(tensor, streams, k, callback(), threshold);
  }
  dunmar::Dialog::TextCallback callback() {
    // Returns false, yet the end-token test expects the walk to go on to the next candidate, so
    // the answer does not stop it.
    return [this](const std::string& text, Code code) {
      ends.emplace_back(text, code);
      return false;
    };
  }

  tevra::test::DialogFixture fixture;
  std::unique_ptr<dunmar::Dialog> dialog;
  std::vector<std::pair<std::string, int>> ends;
};

const std::vector<float> kRow{1.f, 3.f, 2.f};  // probabilities 0.0900, 0.6652, 0.2447

// With k 2 and threshold 0.5, token 1 (0.6652) opens a stream and token 2 (0.2447) ends the walk.
// The last token is the last candidate looked at, even a rejected one: here 2, and with threshold
// 0.67 token 1 without any stream.
TEST_F(TopK, TheWalkEndsAtTheFirstCandidateBelowTheThreshold) {
  struct Case {
    uint64_t k;
    float threshold;
    Streams streams;
    int32_t last;
  };
  // A k beyond the three tokens takes them all. The last k would become 1 if cut to 32 bits and
  // would then give a single stream.
  const std::vector<Case> cases = {
      {2, 0.f, {{1}, {2}}, 2},
      {2, 0.5f, {{1}}, 2},
      {3, 0.24f, {{1}, {2}}, 0},
      {3, 0.25f, {{1}}, 2},
      {3, 0.67f, {}, 1},
      {10, 0.f, {{1}, {2}, {0}}, 0},
      {(1ull << 32) + 1, 0.f, {{1}, {2}, {0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("k " + std::to_string(c.k) + " threshold " + std::to_string(c.threshold));
    // A new dialog for each case, so no history or last token comes from the one before.
    make();
    Streams streams;
    topK(kRow, streams, c.k, c.threshold);
    EXPECT_EQ(streams, c.streams);
    EXPECT_EQ(dialog->counters().lastToken, c.last);
    // Each stream's first token is recorded in its own history row.
    std::vector<std::deque<int32_t>> rows;
    for (const auto& stream : c.streams) rows.push_back({stream[0]});
    EXPECT_EQ(history(), rows);
    EXPECT_TRUE(ends.empty());
  }
}

// Token 1 is the end token and the best candidate. It uses up one of the two places but opens no
// stream, so token 2 is recorded in row 0 and token 0 is not reached.
TEST_F(TopK, AnEndTokenIsReportedAndTheNextCandidateKeepsItsStreamsRow) {
  make({{"penalize-last-n", 8}}, 1);
  Streams streams;
  topK(kRow, streams, 2, 0.f);
  EXPECT_EQ(ends, (std::vector<std::pair<std::string, int>>{{"", Code::CONTINUE}}));
  EXPECT_EQ(streams, (Streams{{2}}));
  EXPECT_EQ(history(), (std::vector<std::deque<int32_t>>{{2}}));
  EXPECT_EQ(dialog->counters().lastToken, 2);
}

TEST_F(TopK, RefusalsChangeNothing) {
  make();
  // Marker values: an existing stream and, below, a last token of 5 must survive the three
  // refusals.
  Streams streams{{7}};
  dunmar::DialogTestAccess::counters(*dialog).lastToken = 5;
  {
    tevra::test::FdCapture err(2);
    // The inner handler checks the text and throws again, so that the outer macro can check the
    // type as well.
    EXPECT_THROW(
        {
          try {
            topK(kRow, streams, 0, 0.f);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "k > 0");
            throw;
          }
        },
        std::runtime_error);
    EXPECT_NE(err.take().find("DUNMAR_ASSERT: "), std::string::npos);
  }
  {
    tevra::test::FdCapture err(2);
    std::vector<int32_t> ints{1, 3, 2};
    dunmar::Tensor tensor;
    tensor.data = ints.data();
    tensor.type = dunmar::Tensor::INT_32;
    tensor.count = ints.size();
    // An unsupported element type does not throw; it writes one line to standard error and
    // returns.
    dialog->getTopK(tensor, streams, 2, callback(), 0.f);
    EXPECT_EQ(err.take(), "Unsupported logits datatype\n");
  }
  // The sampler is kept aside and its entry erased, so the role is really missing. It goes back
  // before the checks at the end because history() reads it.
  auto primary = std::move(dialog->samplers().at("primary"));
  dunmar::DialogTestAccess::samplers(*dialog).erase("primary");
  try {
    topK(kRow, streams, 2, 0.f);
    ADD_FAILURE() << "no refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "getTopK: the dialog has no primary sampler");
  }
  dunmar::DialogTestAccess::samplers(*dialog).emplace("primary", std::move(primary));
  EXPECT_EQ(streams, (Streams{{7}}));
  EXPECT_EQ(dialog->counters().lastToken, 5);
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(ends.empty());
}

TEST_F(TopK, QuantisedAndHalfRowsGiveTheCandidatesOfTheEqualFloatRow) {
  make();
  const std::vector<float> values{0.5f, 2.f, -1.f, 1.5f, 3.f, 0.f};
  Streams expected;
  topK(values, expected, 4, 0.f);
  ASSERT_EQ(expected, (Streams{{4}, {1}, {3}, {0}}));

  std::vector<uint8_t> u8;
  std::vector<uint16_t> u16;
  std::vector<uint16_t> f16;
  for (const float v : values) {
    // Inverse of (stored + offset) * scale: 2.0 is stored as 2 / 0.5 + 4 = 8 and read as (8 - 4) *
    // 0.5. The values are multiples of both scales, so nothing is lost to rounding.
    u8.push_back(static_cast<uint8_t>(v / 0.5f + 4));
    u16.push_back(static_cast<uint16_t>(v / 0.25f + 100));
    f16.push_back(dunmar::fp32ToFp16(v));
  }
  const std::vector<std::pair<const char*, std::function<void(Streams&)>>> rows = {
      {"u8", [&](Streams& s) { topK(u8, s, 4, 0.f, 0.5, -4); }},
      {"u16", [&](Streams& s) { topK(u16, s, 4, 0.f, 0.25, -100); }},
      {"f16",
       [&](Streams& s) {
         std::vector<uint16_t> copy = f16;
         dunmar::Tensor tensor = sampler_test::view(copy);
         // The elements are uint16_t, as in the u16 row, so the half-float type has to be set by
         // hand.
         tensor.type = dunmar::Tensor::FLOAT_16;
         dialog->getTopK(tensor, s, 4, callback(), 0.f);
         EXPECT_EQ(copy, f16);  // widened, not rewritten
       }},
  };
  for (const auto& [name, run] : rows) {
    SCOPED_TRACE(name);
    // Clears what the previous run recorded, so each element type starts from the same state.
    sampler().penalty.reset();
    Streams streams;
    run(streams);
    EXPECT_EQ(streams, expected);
  }
}

// The first call records token 1 in history row 0. In the second its value drops to 3 - 10 = -7,
// which leaves token 2 as the best.
TEST_F(TopK, ASecondCallIsPenalisedByTheFirstCallsRecord) {
  make({{"penalize-last-n", 4}, {"presence-penalty", 10}});
  Streams streams;
  topK(kRow, streams, 1, 0.f);
  EXPECT_EQ(streams, (Streams{{1}}));
  // Token 1 (3 - 10) falls behind token 2; the new stream's row is its index in the list.
  topK(kRow, streams, 1, 0.f);
  EXPECT_EQ(streams, (Streams{{1}, {2}}));
  EXPECT_EQ(history(), (std::vector<std::deque<int32_t>>{{1}, {2}}));

  // A borrowed row keeps the penalised values and the candidates' values in front.
  std::vector<float> row = kRow;
  // Refers to row itself, so the writes of getTopK can be seen afterwards.
  dunmar::Tensor tensor = sampler_test::view(row);
  Streams more;
  dialog->getTopK(tensor, more, 1, callback(), 0.f);
  EXPECT_EQ(more, (Streams{{2}}));
  // The penalty turns {1, 3, 2} into {1, -7, 2}, then the chosen candidate's value 2 is written to
  // the front. Token 2 is not penalised although row 1 holds it, so row 0 is the one applied here.
  EXPECT_EQ(row, (std::vector<float>{2.f, -7.f, 2.f}));
}

}  // namespace dialog_topk_test
}  // namespace
