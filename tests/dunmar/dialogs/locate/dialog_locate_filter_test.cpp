// The locate-anything window filter over crafted logits rows (f32 and u16), the box pattern,
// the candidate lists, token streaming and the debug top-k lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialogs/locate/LocateAnythingMtpDialog.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_locate_filter_test {

using nlohmann::json;
using tevra::test::CapturingLogger;
using Tokens = std::vector<int32_t>;
using Kind = dunmar::WindowKind;

// Movable special ids of the fixture; the reference start is fixed.
constexpr int32_t kBoxStart = 10, kBoxEnd = 11, kNone = 12, kNull = 13, kImEnd = 14, kRefEnd = 15;
// Not among the keys SetUp overrides, so it is the default reference start. A row must be long
// enough to hold this id, hence the vocabulary of 151680 below.
constexpr int32_t kRefStart = 151672;
constexpr int32_t kA = 20, kB = 21, kC = 22, kT = 23;
constexpr uint64_t kVocab = 151680;

// One row: the logits of a few tokens, every other token 0.
using Row = std::vector<std::pair<int32_t, float>>;
// A row whose choice is near certain: at temperature 1 the weight of 40 is e^40, about 2.4e17,
// against 1 for each of the 151679 other tokens.
Row peak(int32_t token) { return {{token, 40.0f}}; }

// Holds a dialog whose special ids are mostly small numbers and builds logits for it by hand, so
// that windows are filtered without running the engine. The tests call filterWindow,
// handlePattern, debugTopK and the row helpers directly. The tensors made here point into the
// fixture's f32 and u16 vectors: the next tensor() call of the same type rewrites the data of an
// earlier one.
class LocateFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture.env()->addLogger(capture.logger());
    json c = fixture.config();
    c["type"] = "locateanything-mtp";
    c["context"]["n-vocab"] = kVocab;
    c["sampler"] = {{"type", "basic"}, {"temp", 1.0}, {"top-k", 0}, {"top-p", 1.0}, {"seed", 7}};
    c.update({{"box-start-token-id", kBoxStart}, {"box-end-token-id", kBoxEnd}, {"none-token-id", kNone},
              {"null-token-id", kNull}, {"im-end-token-id", kImEnd}, {"ref-end-token-id", kRefEnd},
              {"mask-token-id", 16}, {"coord-start-token-id", 1000}, {"coord-end-token-id", 1999}});
    auto d = dunmar::Dialog::create(fixture.env(), "dialog0", c);
    dialog.reset(dynamic_cast<dunmar::LocateAnythingMtpDialog*>(d.release()));
    ASSERT_NE(dialog, nullptr);
    ASSERT_FALSE(dialog->failed()) << dialog->m_lastError;
    // Drawing takes the argmax; the probabilities stay those of temperature 1.
    dialog->samplers().at("primary")->greedy = true;
  }

  // The rows as a tensor of `type` (u16 with scale 0.5), after `skip` leading rows of zeros.
  dunmar::Tensor tensor(const std::vector<Row>& rows, int32_t type, size_t skip = 0) {
    const size_t n = rows.size() + skip;
    dunmar::Tensor t;
    t.type = type;
    t.count = n * kVocab;
    if (type == dunmar::Tensor::FLOAT_32) {
      f32.assign(t.count, 0.0f);
      // The skipped leading rows stay zero: with skip 1 the first test row starts at index kVocab,
      // so a filter that ignored its start row would read zeros.
      for (size_t r = 0; r < rows.size(); ++r)
        for (const auto& [token, logit] : rows[r]) f32[(r + skip) * kVocab + static_cast<size_t>(token)] = logit;
      t.data = f32.data();
    } else {
      // A stored unit counts half a logit, so 39.5 is kept as 79 and read back as 39.5. Test
      // logits must therefore be non-negative multiples of 0.5, or the two tensor types would not
      // agree.
      t.scale = 0.5;
      u16.assign(t.count, 0);
      for (size_t r = 0; r < rows.size(); ++r)
        for (const auto& [token, logit] : rows[r])
          u16[(r + skip) * kVocab + static_cast<size_t>(token)] = static_cast<uint16_t>(logit * 2.0f);
      t.data = u16.data();
    }
    return t;
  }

  tevra::test::DialogFixture fixture;
  CapturingLogger capture;
  std::unique_ptr<dunmar::LocateAnythingMtpDialog> dialog;
  std::vector<float> f32;
  std::vector<uint16_t> u16;
};

TEST_F(LocateFilter, WindowsByTheGroundingGrammar) {
  struct Case {
    const char* name;
    // Becomes the dialog's mtp_block and equals the number of rows, so the filter finds a full
    // window behind the start row.
    uint64_t block;
    std::vector<Row> rows;
    Tokens tokens;
    bool switchToAr;
    bool terminal;
    Kind kind;
  };
  const Row text = peak(kA);
  // A coordinate is judged by its share of the row. In the box of the best candidates, 1300
  // against 1305 has 1 / (1 + e^-4), about 0.98, above the 0.9 threshold. In the abnormal case
  // 1300 against 1400 has 1 / (1 + e^-0.5), about 0.62, with two candidates 100 apart, more than
  // 60, so the window is cut before position 3 and handed to AR. The doubled and the tripled
  // reference end each lose one repeat. A window of four cannot hold a whole box, so its tokens
  // are kept and AR continues.
  const std::vector<Case> cases = {
      {"null first ends", 6, {peak(kNull), peak(kBoxStart), text, text, text, text}, {kImEnd}, false, true, Kind::Plain},
      {"end first ends", 6, {peak(kImEnd), text, text, text, text, text}, {kImEnd}, false, true, Kind::Plain},
      {"empty box", 6, {peak(kBoxStart), peak(kNone), text, peak(1500), text, text}, {kBoxStart, kNone, kBoxEnd}, false,
       false, Kind::Plain},
      // Sampled text at position 1, the best coordinate candidate taken instead; the box end
      // among the five best of position 5.
      {"box of the best candidates", 6,
       {peak(kBoxStart), {{kA, 41}, {1100, 40}}, peak(1200), {{1300, 40}, {1305, 36}}, peak(1400),
        {{kC, 40}, {kBoxEnd, 38}}},
       {kBoxStart, 1100, 1200, 1300, 1400, kBoxEnd}, false, false, Kind::Box},
      {"abnormal coordinate at position 3", 6,
       {peak(kBoxStart), peak(1100), peak(1200), {{1300, 40}, {1400, 39.5}}, peak(1400), peak(kBoxEnd)},
       {kBoxStart, 1100, 1200}, true, false, Kind::Plain},
      {"no candidate: the raw point box", 6,
       {peak(kBoxStart), peak(1100), peak(1200), peak(kBoxEnd), text, text}, {kBoxStart, 1100, 1200, kBoxEnd}, false,
       false, Kind::Box},
      {"block of four", 4, {peak(kBoxStart), peak(1100), peak(1200), peak(1300)}, {kBoxStart, 1100, 1200, 1300}, true,
       false, Kind::Plain},
      {"two positions skip the none test", 2, {peak(kBoxStart), peak(kNone)}, {kBoxStart}, true, false, Kind::Plain},
      {"text cut at null", 6, {text, peak(kB), peak(kNull), peak(kC), text, text}, {kA, kB}, false, false, Kind::Plain},
      {"doubled reference end", 3, {text, peak(kRefEnd), peak(kRefEnd)}, {kA, kRefEnd}, false, false, Kind::Plain},
      {"tripled reference end", 4, {text, peak(kRefEnd), peak(kRefEnd), peak(kRefEnd)}, {kA, kRefEnd, kRefEnd}, false,
       false, Kind::Plain},
      {"reference with a coordinate", 6,
       {peak(kRefStart), peak(kT), peak(1100), peak(kNull), peak(kNull), peak(kNull)}, {kRefStart}, false, false,
       Kind::Plain},
      {"coordinate after the reference end", 6,
       {peak(kRefStart), peak(kT), peak(kRefEnd), peak(1100), peak(kNull), peak(kNull)},
       {kRefStart, kT, kRefEnd, 1100}, false, false, Kind::Ref},
  };
  // A greedy sampler (temperature 0) gives the same windows: the box path takes the rows'
  // probabilities at temperature 1 and leaves the sampler's temperature as it was. One result
  // reused from window to window (as the decode steps reuse theirs) keeps nothing of the last.
  dunmar::Sampler& sampler = *dialog->samplers().at("primary");
  dunmar::WindowFilterResult reused;
  for (const float temp : {1.0f, 0.0f}) {
    sampler.temp = temp;
    for (const int32_t type : {dunmar::Tensor::FLOAT_32, dunmar::Tensor::UFIXED_16}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (type == dunmar::Tensor::FLOAT_32 ? " f32" : " u16") + " temp " +
                     std::to_string(temp));
        dialog->mtp_block = c.block;
        // Cleared per window, so that the check below speaks of this window alone.
        dialog->m_sampleFailed = false;
        // The window starts after one leading row, as an MTP window starts at its anchor.
        const dunmar::Tensor logits = tensor(c.rows, type, 1);
        const dunmar::WindowFilterResult r = dialog->filterWindow(logits, 1);
        EXPECT_EQ(r.tokens, c.tokens);
        EXPECT_EQ(r.switch_to_ar, c.switchToAr);
        EXPECT_EQ(r.terminal, c.terminal);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_FALSE(dialog->m_sampleFailed);
        EXPECT_EQ(sampler.temp, temp);
        // The overload that fills a caller's result runs on the same tensor again, which also
        // shows that the first filtering left the rows fit for a second reading.
        dialog->filterWindow(logits, 1, reused);
        EXPECT_EQ(reused.tokens, c.tokens);
        EXPECT_EQ(reused.switch_to_ar, c.switchToAr);
        EXPECT_EQ(reused.terminal, c.terminal);
        EXPECT_EQ(reused.kind, c.kind);
      }
    }
  }
}

TEST_F(LocateFilter, AnyLowChoiceIsAbnormalWithANegativeThreshold) {
  // 1100 against 1300 has a share of 1 / (1 + e^-10), above 0.9999. The negative threshold lets
  // the span of 200 decide by itself, so the window is cut to its box start; with 0.9 restored the
  // same rows pass as a box.
  dialog->first_valid_prob_threshold = -1.0f;
  // Position 1's choice is near certain, but two coordinate candidates span more than 60.
  const std::vector<Row> rows = {peak(kBoxStart), {{1100, 40}, {1300, 30}}, peak(1200), peak(1300), peak(1400),
                                 peak(kBoxEnd)};
  const auto r = dialog->filterWindow(tensor(rows, dunmar::Tensor::FLOAT_32), 0);
  EXPECT_EQ(r.tokens, Tokens{kBoxStart});
  EXPECT_TRUE(r.switch_to_ar);
  dialog->first_valid_prob_threshold = 0.9f;
  EXPECT_EQ(dialog->filterWindow(tensor(rows, dunmar::Tensor::FLOAT_32), 0).kind, Kind::Box);
}

// A drawing sampler (no argmax shortcut) keeps its best candidates at the front of the row it
// draws from; the box path's probabilities are those of the rows as the engine gave them.
// Position 1's first coordinate holds 0.95 of its row, so the two candidates 90 apart are no
// abnormality; read from a drawn-over row it would hold about half.
TEST_F(LocateFilter, BoxProbabilitiesAreThoseOfTheEngineRows) {
  dunmar::Sampler& sampler = *dialog->samplers().at("primary");
  // From here the sampler draws by chance. Position 5 draws kC with about 0.88 and the box end
  // with about 0.12, yet either draw gives the same box, since the end is looked for among the
  // five best.
  sampler.greedy = false;
  sampler.topK = 40;
  // Position 1's share is 1 / (1 + e^-3), about 0.953. Were it below the 0.9 threshold, the span
  // of 90 would cut the window.
  const std::vector<Row> rows = {peak(kBoxStart), {{1100, 40}, {1190, 37}}, peak(1200), peak(1300), peak(1400),
                                 {{kC, 40}, {kBoxEnd, 38}}};
  for (const int32_t type : {dunmar::Tensor::FLOAT_32, dunmar::Tensor::UFIXED_16}) {
    SCOPED_TRACE(type);
    dialog->m_sampleFailed = false;
    const dunmar::Tensor logits = tensor(rows, type, 1);
    const dunmar::WindowFilterResult r = dialog->filterWindow(logits, 1);
    EXPECT_EQ(r.tokens, (Tokens{kBoxStart, 1100, 1200, 1300, 1400, kBoxEnd}));
    EXPECT_FALSE(r.switch_to_ar);
    EXPECT_EQ(r.kind, Kind::Box);
    EXPECT_FALSE(dialog->m_sampleFailed);
  }
}

// handlePattern sees token ids alone, without logits. The end of a box is legal after two
// coordinates or after four; what follows the end is dropped without a switch to AR.
TEST_F(LocateFilter, HandlePatternCutsAtTheFirstBreach) {
  struct Case {
    Tokens in;
    Tokens out;
    bool switchToAr;
    Kind kind;
  };
  // A breach keeps the tokens before it and asks for AR: a box end at index 4 comes after three
  // coordinates, so the start and those three are left. A list that stops early, such as the start
  // alone, is treated the same way. The coordinate range includes 1999, and 2000 is already a
  // breach.
  const std::vector<Case> cases = {
      {{kBoxStart}, {kBoxStart}, true, Kind::Plain},
      {{kBoxStart, 1001, 1002, 1003, kBoxEnd}, {kBoxStart, 1001, 1002, 1003}, true, Kind::Plain},
      {{kBoxStart, 1001, 1002, 1003, 1004}, {kBoxStart, 1001, 1002, 1003, 1004}, true, Kind::Plain},
      {{kBoxStart, 1001, 1002, 1003, 1004, kBoxEnd, kA}, {kBoxStart, 1001, 1002, 1003, 1004, kBoxEnd}, false, Kind::Box},
      {{kBoxStart, 1001, 1002, kBoxEnd, kA}, {kBoxStart, 1001, 1002, kBoxEnd}, false, Kind::Box},
      {{kBoxStart, 1001, 1002, 1003, 1004, kA}, {kBoxStart, 1001, 1002, 1003, 1004}, true, Kind::Plain},
      {{kBoxStart, 1999, 2000}, {kBoxStart, 1999}, true, Kind::Plain},
  };
  for (const Case& c : cases) {
    const auto r = dialog->handlePattern(c.in);
    EXPECT_EQ(r.tokens, c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(r.switch_to_ar, c.switchToAr) << testing::PrintToString(c.in);
    EXPECT_EQ(r.kind, c.kind) << testing::PrintToString(c.in);
    EXPECT_FALSE(r.terminal);
  }
}

TEST(LocateTopK, HeapOrderAndTies) {
  // Pairs of value and index are ranked, so of equal values the larger index comes first: k = 3
  // gives 1, 2, 0. With k = 2 the 0.5 at index 2 does not displace the equal one at index 0, as it
  // is not strictly greater, and the result is 1, 0. A k of zero or less gives an empty list, a k
  // beyond the length the whole row.
  const std::vector<float> v{0.5f, 0.9f, 0.5f, 0.1f};
  EXPECT_EQ(dunmar::topKIndices(v.data(), v.size(), 0), Tokens{});
  EXPECT_EQ(dunmar::topKIndices(v.data(), v.size(), -3), Tokens{});
  EXPECT_EQ(dunmar::topKIndices(v.data(), v.size(), 1), Tokens{1});
  EXPECT_EQ(dunmar::topKIndices(v.data(), v.size(), 2), (Tokens{1, 0}));
  EXPECT_EQ(dunmar::topKIndices(v.data(), v.size(), 3), (Tokens{1, 2, 0}));
  const Tokens all = dunmar::topKIndices(v.data(), v.size(), 9);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.front(), 1);
  EXPECT_EQ(all.back(), 3);

  // Long rows with many ties, the largest values early, late, or rising through the row: the
  // same list as the element-by-element heap (a visited value replaces the smallest kept pair,
  // by value then index, only when strictly greater), emptied from the back.
  const auto expected = [](const std::vector<float>& row, size_t k) {
    std::vector<std::pair<float, int32_t>> kept;
    for (size_t i = 0; i < row.size(); ++i) {
      const std::pair<float, int32_t> visited{row[i], static_cast<int32_t>(i)};
      // The first k elements are kept whatever their values; replacing starts when the list is
      // full.
      if (kept.size() < k) {
        kept.push_back(visited);
        continue;
      }
      // Pairs are compared, so of several equal smallest values the one with the lowest index is
      // replaced first.
      const auto smallest = std::min_element(kept.begin(), kept.end());
      if (smallest->first < visited.first) *smallest = visited;
    }
    std::sort(kept.begin(), kept.end(), std::greater<>());
    Tokens order;
    for (const auto& pair : kept) order.push_back(pair.second);
    return order;
  };
  std::vector<std::vector<float>> rows(3, std::vector<float>(1000));
  for (size_t i = 0; i < 1000; ++i) {
    // 7919 leaves 2 modulo 13, so the row cycles through 0, 2, 4 and so on, and the maximum 12 is
    // met as early as index 6.
    rows[0][i] = static_cast<float>((i * 7919) % 13);
    // Zeros up to index 899, then 0, 1, 2 in turn: k = 150 takes the 33 twos and the 33 ones and
    // fills up with 84 zeros, whose choice rests on the tie rule.
    rows[1][i] = i < 900 ? 0.0f : static_cast<float>(i % 3);
    rows[2][i] = static_cast<float>(i / 100);
  }
  for (size_t r = 0; r < rows.size(); ++r)
    for (const size_t k : {size_t{1}, size_t{4}, size_t{5}, size_t{150}})
      EXPECT_EQ(dunmar::topKIndices(rows[r].data(), rows[r].size(), static_cast<int32_t>(k)), expected(rows[r], k))
          << "row " << r << " k " << k;
}

TEST_F(LocateFilter, EmitTokenAndDebugTopK) {
  std::vector<std::pair<std::string, int>> pieces;
  const dunmar::Dialog::TextCallback callback = [&](const std::string& text, dunmar::Sentence::Code code) {
    pieces.emplace_back(text, static_cast<int>(code));
    return true;
  };
  // An ending token is not streamed as text: the callback gets an empty piece with code 3 (END) in
  // place of the CONTINUE asked for, and false tells the caller to stop.
  EXPECT_FALSE(dialog->emitToken(kImEnd, dunmar::Sentence::CONTINUE, callback));
  EXPECT_FALSE(dialog->emitToken(tevra::test::kEosToken, dunmar::Sentence::CONTINUE, callback));
  EXPECT_TRUE(dialog->emitToken(tevra::test::charToken('h'), dunmar::Sentence::CONTINUE, callback));
  EXPECT_EQ(pieces, (std::vector<std::pair<std::string, int>>{{"", 3}, {"", 3}, {"h", 2}}));

  const std::vector<Row> rows = {{{5, 3.0f}, {9, 7.5f}, {2, 1.0f}}};
  for (const int32_t type : {dunmar::Tensor::FLOAT_32, dunmar::Tensor::UFIXED_16}) {
    const dunmar::Tensor logits = tensor(rows, type);
    capture.clear();
    // A requested length of 0 is an empty answer without a log line, unlike the refusals below.
    EXPECT_TRUE(dialog->debugTopK(logits, 0, 0).empty());
    const auto top = dialog->debugTopK(logits, 0, 2);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0], (std::pair<int32_t, float>{9, 7.5f}));
    EXPECT_EQ(top[1], (std::pair<int32_t, float>{5, 3.0f}));
    EXPECT_TRUE(capture.lines().empty());
    // The tensor holds 151680 values, a single row, so row 1 lies past its end.
    EXPECT_TRUE(dialog->debugTopK(logits, 1, 2).empty());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], (CapturingLogger::Line{
                                      2, "locateanything-mtp debug topK index out of range: index=1 logits_size=151680 "
                                         "vocab=151680"}));
  }
  // The buffer still holds floats; the type field alone makes debugTopK refuse it, this time with
  // a level 1 line.
  dunmar::Tensor ints = tensor(rows, dunmar::Tensor::FLOAT_32);
  ints.type = dunmar::Tensor::INT_32;
  capture.clear();
  EXPECT_TRUE(dialog->debugTopK(ints, 0, 2).empty());
  EXPECT_EQ(capture.lines(),
            (std::vector<CapturingLogger::Line>{{1, "Incorrect logits datatype for locateanything-mtp debug topK."}}));
}

TEST_F(LocateFilter, RowViewsAndTokenRows) {
  const dunmar::Tensor logits = tensor({peak(3), peak(4)}, dunmar::Tensor::UFIXED_16);
  const dunmar::Tensor view = dialog->logitsRowView(logits, 1);
  // The view starts one vocabulary into the same buffer. Nothing is copied, so it is valid as long
  // as the source data is.
  EXPECT_EQ(view.data, static_cast<const void*>(u16.data() + kVocab));
  EXPECT_EQ(view.count, kVocab);
  EXPECT_EQ(view.type, dunmar::Tensor::UFIXED_16);
  EXPECT_DOUBLE_EQ(view.scale, 0.5);
  EXPECT_TRUE(view.borrowed);
  EXPECT_TRUE(view.dims.empty());
  // An unsupported element type gives an empty tensor marked 255 instead of a view.
  dunmar::Tensor odd = logits;
  odd.type = 9;
  const dunmar::Tensor empty = dialog->logitsRowView(odd, 0);
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.type, 255);
  EXPECT_EQ(empty.count, 0u);

  // This converter fills a row with the token's number, so the output shows which token wrote
  // which bytes. The null test matters for rows of zero bytes, where the output buffer may have no
  // storage.
  dunmar::DialogTestAccess::tokenToEmbedding(*dialog) = [](dunmar::Dialog&, int32_t token, void* row, uint32_t bytes) {
    if (row != nullptr) std::memset(row, token, bytes);
  };
  // The three old bytes must go: two tokens at two bytes each give exactly 1, 1, 2, 2.
  std::vector<uint8_t> out{9, 9, 9};
  dialog->tokensToEmbeddings({1, 2}, out, 2);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 1, 2, 2}));
  dialog->tokensToEmbeddings({1, 2}, out, 0);
  EXPECT_TRUE(out.empty());
}

}  // namespace dialog_locate_filter_test
}  // namespace
