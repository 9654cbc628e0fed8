// Attention-mask descriptions and the mask writers of the NPU language model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "dunmar/nsp/AttentionMask.hpp"

namespace {
namespace nsp_model_mask_test {

using dunmar::AttentionMaskSpec;
using dunmar::InferenceStep;
using dunmar::MaskRun;
using Runs = std::vector<MaskRun>;

// The allocation-free forms, collected for comparison.
Runs runsOf(const AttentionMaskSpec& spec, uint64_t query, uint64_t row, int32_t nKv, int32_t pastIdx, int32_t newIdx) {
  // A run is a first slot and a count, so {20, 3} covers slots 20, 21 and 22.
  Runs out;
  spec.maskRuns(query, row, nKv, pastIdx, newIdx, out);
  return out;
}
Runs batchRunsOf(uint64_t row, int32_t nKv, int32_t pastIdx, int32_t newIdx, uint64_t length, uint64_t longest) {
  // Room for two runs is enough for a causal row, one for the past and one for the new rows; the
  // returned count says how many entries are valid.
  MaskRun runs[2];
  const size_t n = AttentionMaskSpec::batchMaskRuns(row, nKv, pastIdx, newIdx, length, longest, runs);
  return Runs(runs, runs + n);
}
std::vector<int32_t> positionsOf(const AttentionMaskSpec& spec, uint64_t offset, uint64_t count, uint64_t rows) {
  // Starts at -1, which is no valid position, so a row the writer leaves out shows up in the
  // comparison. Rows beyond `count` are expected to come back as 0.
  std::vector<int32_t> out(rows, -1);
  spec.positionIds(offset, count, rows, out.data());
  return out;
}
std::vector<int32_t> batchPositionsOf(const AttentionMaskSpec& spec, uint64_t offset, uint64_t count, uint64_t rows,
                                      uint64_t length, uint64_t longest) {
  std::vector<int32_t> out(rows, -1);
  spec.batchPositionIds(offset, count, rows, length, longest, out.data());
  return out;
}

// Returns the message of the constructor's refusal, or an empty string when the mask is accepted.
// Only std::runtime_error is caught, so an exception of another type fails the test. The prefix
// offset is fixed at 0.
std::string refusal(const std::vector<int32_t>& mask, uint64_t p, uint64_t past, uint64_t n, uint64_t skip = 0,
                    uint64_t ctx = 0) {
  try {
    AttentionMaskSpec spec(mask, p, past, n, 0, skip, ctx);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(AttentionMaskSpec, CausalRunsAreOneRunWhenThePastAndTheNewRowsTouch) {
  const std::vector<int32_t> none;
  AttentionMaskSpec spec(none, 10, 10, 3, 0, 0);
  EXPECT_EQ(spec.mode, AttentionMaskSpec::NONE);
  // Row 2 sees the ten past slots 0..9 and the new slots 10..12. They touch, so a single run of 13
  // is expected; with the new rows at slot 20 the same row needs two runs.
  EXPECT_EQ(runsOf(spec, 2, 2, 10, 0, 10), (Runs{{0, 13}}));
  EXPECT_EQ(runsOf(spec, 2, 2, 10, 0, 20), (Runs{{0, 10}, {20, 3}}));
  EXPECT_EQ(positionsOf(spec, 0, 3, 5), (std::vector<int32_t>{10, 11, 12, 0, 0}));
}

TEST(AttentionMaskSpec, RelationalTreeGivesPositionsAndAncestorSlots) {
  // Each entry is the index of the token's parent within the query, and a negative entry marks a
  // root that hangs on the past. Tokens 1 and 2 are siblings under token 0 and so share position
  // 6; token 3, under token 1, gets 7.
  const std::vector<int32_t> parents{-1, 0, 0, 1};
  AttentionMaskSpec spec(parents, 5, 5, 4, 0, 0);
  EXPECT_EQ(spec.mode, AttentionMaskSpec::RELATIONAL);
  EXPECT_EQ(spec.treePositions, (std::vector<int32_t>{5, 6, 6, 7}));
  EXPECT_EQ(positionsOf(spec, 0, 4, 4), spec.treePositions);
  // Past in slots 0..4, the query from slot 5: token 3 sees the past, tokens 0, 1 and itself.
  EXPECT_EQ(runsOf(spec, 3, 3, 5, 0, 5), (Runs{{0, 7}, {8, 1}}));
  // Token 2 sees the past and token 0 in slots 0..5 and itself in slot 7. Slot 6 belongs to its
  // sibling and has to stay out, which splits the run.
  EXPECT_EQ(runsOf(spec, 2, 2, 5, 0, 5), (Runs{{0, 6}, {7, 1}}));
  // A root two entries back attends all but the last two past entries, and itself: token 0
  // is no ancestor of it; its child sees the same past, its root and itself.
  const std::vector<int32_t> rooted{-1, -2, 1};
  AttentionMaskSpec second(rooted, 5, 5, 3, 0, 0);
  EXPECT_EQ(second.treePositions, (std::vector<int32_t>{5, 4, 5}));
  EXPECT_EQ(runsOf(second, 1, 1, 5, 0, 5), (Runs{{0, 3}, {6, 1}}));
  EXPECT_EQ(runsOf(second, 2, 2, 5, 0, 5), (Runs{{0, 3}, {6, 2}}));
  EXPECT_EQ(runsOf(second, 0, 0, 5, 0, 5), (Runs{{0, 6}}));
}

TEST(AttentionMaskSpec, CustomMatrixAndExplicitPositions) {
  // P = 1, n = 2: row 0 sees the past and itself, row 1 only itself.
  const std::vector<int32_t> matrix{1, 1, 0, 0, 0, 1};
  // A matrix has n rows of P + n entries, here 2 * 3 = 6. Without explicit positions the result
  // equals the number of entries each row sees before itself: one for row 0, none for row 1.
  AttentionMaskSpec spec(matrix, 1, 1, 2, 0, 0);
  EXPECT_EQ(spec.mode, AttentionMaskSpec::CUSTOM);
  EXPECT_EQ(positionsOf(spec, 0, 2, 2), (std::vector<int32_t>{1, 0}));
  std::vector<int32_t> withPositions = matrix;
  // Another n entries behind the matrix, 6 + 2 = 8 in all, are taken as the tokens' positions and
  // replace the derived ones.
  withPositions.insert(withPositions.end(), {7, 9});
  AttentionMaskSpec explicitSpec(withPositions, 1, 1, 2, 0, 0, 16);
  EXPECT_EQ(positionsOf(explicitSpec, 0, 2, 3), (std::vector<int32_t>{7, 9, 0}));

  // Four rows of eight columns, with one past entry in slot 0 and two new rows from slot 1. Row 1
  // therefore lands on slot 2, and the last two rows, which carry no token, must be fully masked.
  InferenceStep step{4, 8, 1, 1, 2, 0, 1};
  std::vector<uint8_t> mask(4 * 8, 0xAA);
  dunmar::writeAttentionMask<uint8_t>(mask.data(), mask.size(), step, spec, 0xFF, 0x00, false);
  const std::vector<uint8_t> row0{0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> row1{0, 0, 0xFF, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(mask.begin(), mask.begin() + 8), row0);
  EXPECT_EQ(std::vector<uint8_t>(mask.begin() + 8, mask.begin() + 16), row1);
  EXPECT_EQ(std::vector<uint8_t>(mask.begin() + 16, mask.end()), std::vector<uint8_t>(16, 0));
}

// For P = 1 and n = 2 only 6 or 8 matrix entries are valid, so 5 and 9 are refused. A context of
// 16 ends at position 15, and one of 9 at position 8, which the tree's second token would pass
// with 9. Malformed parent lists and other masks carry different messages, so the text also shows
// which check refused.
TEST(AttentionMaskSpec, RefusesMalformedMasksAndPositionsOutsideTheContext) {
  const std::string dialog = "Invalid attention mask provided by the Dialog";
  const std::string plain = "Invalid attention mask provided";
  struct Case {
    const char* what;
    std::vector<int32_t> mask;
    uint64_t p, past, n, skip, ctx;
    std::string expected;
  } cases[] = {
      {"parent names itself", {-1, 1}, 0, 0, 2, 0, 0, dialog},
      {"parent later than its token", {-1, 2, 0}, 0, 0, 3, 0, 0, dialog},
      {"root deeper than the past", {-1, -6}, 5, 5, 2, 0, 0, dialog},
      {"tree position past the context", {-1, 0}, 8, 8, 2, 0, 9, dialog},
      {"matrix one entry short", std::vector<int32_t>(2 * 3 - 1, 1), 1, 1, 2, 0, 0, plain},
      {"matrix one entry long", std::vector<int32_t>(2 * 3 + 2 + 1, 1), 1, 1, 2, 0, 0, plain},
      {"explicit position past the context", {1, 1, 0, 1, 1, 1, 3, 16}, 1, 1, 2, 0, 16, plain},
      {"explicit position negative", {1, 1, 0, 1, 1, 1, -1, 2}, 1, 1, 2, 0, 16, plain},
      {"prefix skip beyond the past", {}, 2, 2, 2, 4, 16, plain},
      {"second root on an empty cache", {-1, -1}, 0, 0, 2, 0, 0, dialog},
      {"first token placed before position 0", {-3}, 1, 1, 1, 0, 0, dialog},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(c.mask, c.p, c.past, c.n, c.skip, c.ctx), c.expected) << c.what;
  // A one-entry mask of a one-token query on an empty cache is a parent list.
  const std::vector<int32_t> single{-1};
  // One entry fits both forms here, a parent list of n = 1 and a matrix of 1 * (0 + 1); the parent
  // list has to win.
  EXPECT_EQ(AttentionMaskSpec(single, 0, 0, 1, 0, 0).mode, AttentionMaskSpec::RELATIONAL);
}

TEST(AttentionMaskSpec, PrefixSkipHidesTheSkippedSlotsFromTheFirstTokensOnly) {
  const std::vector<int32_t> none;
  // The offset 2 is the number of leading tokens affected and 4 the number of slots hidden. Tokens
  // 0 and 1 start at slot 4, while token 2 sees all nine slots 0..8.
  AttentionMaskSpec spec(none, 6, 6, 3, 2, 4);
  EXPECT_EQ(runsOf(spec, 0, 0, 6, 0, 6), (Runs{{4, 3}}));
  EXPECT_EQ(runsOf(spec, 1, 1, 6, 0, 6), (Runs{{4, 4}}));
  EXPECT_EQ(runsOf(spec, 2, 2, 6, 0, 6), (Runs{{0, 9}}));
  // Positions shift for the whole query, including token 2, which does see the skipped slots: they
  // start at 6 - 4 = 2.
  EXPECT_EQ(positionsOf(spec, 0, 3, 3), (std::vector<int32_t>{2, 3, 4}));
}

TEST(AttentionMaskWriters, FillValuesAndEncoderRow) {
  const std::vector<int32_t> none;
  AttentionMaskSpec spec(none, 2, 2, 2, 0, 0);
  InferenceStep step{4, 6, 2, 2, 2, 0, 4};  // past in 0..1, new rows in 4..5
  // The three extra elements lie behind the size passed to the writer and must keep their value,
  // which shows that it stops at the tensor's end.
  std::vector<uint16_t> mask(4 * 6 + 3, 0x1234);
  dunmar::writeAttentionMask<uint16_t>(mask.data(), 4 * 6, step, spec, 0x0000, 0xE3D0, false);
  const uint16_t A = 0x0000, M = 0xE3D0;
  const std::vector<uint16_t> expected{A, A, M, M, A, M,  //
                                       A, A, M, M, A, A,  //
                                       M, M, M, M, M, M,  //
                                       M, M, M, M, M, M, 0x1234, 0x1234, 0x1234};
  EXPECT_EQ(mask, expected);

  // In the encoder form the tensor is a single row of 128, not 128 rows. The step's 20 tokens sit
  // at its right end, so the ones begin at 128 - 20 = 108.
  std::vector<uint8_t> encoder(128, 7);
  InferenceStep full{128, 128, 0, 0, 20, 0, 0};
  dunmar::writeAttentionMask<uint8_t>(encoder.data(), encoder.size(), full, spec, 1, 0, true);
  for (size_t i = 0; i < encoder.size(); ++i) EXPECT_EQ(encoder[i], i >= 108 ? 1 : 0) << i;
}

// The step writer writes each row once from its runs; it must equal masking everything and
// then filling each processed row's runs, for runs that touch, lie apart, overlap, are cut by
// a prefix skip or by the row's end, for a tree query, and for a tensor smaller than the step.
TEST(AttentionMaskWriters, OnePassStepMaskEqualsRowByRowFill) {
  const std::vector<int32_t> none;
  // Holds siblings, a deeper branch and a second root at token 5, so rows of one query differ in
  // both their past run and their ancestor slots.
  const std::vector<int32_t> tree{-1, 0, 0, 1, 2, -3};
  struct Case {
    const char* name;
    // A reference, so the mask lists must be named objects that outlive the table; `none` and
    // `tree` are declared before it for that reason.
    const std::vector<int32_t>& mask;
    uint64_t nPast, pastCount, tokens, prefixOffset, prefixSkip;
    InferenceStep step;
    size_t elements;  // 0: the whole step
  };
  // In "overlapping" the new rows start at slot 6 while the past reaches slot 9. In "past the row"
  // eight new slots from 26 would end at 34, beyond the 30 columns. In "later step of a query" the
  // cache holds 18 entries, the query's 10 past ones plus 8 of its 12 tokens, and the step handles
  // the last 4.
  const std::vector<Case> cases = {
      {"touching", none, 10, 10, 4, 0, 0, {8, 32, 10, 10, 4, 0, 10}, 0},
      {"apart", none, 10, 10, 4, 0, 0, {8, 32, 10, 10, 4, 0, 24}, 0},
      {"overlapping", none, 10, 10, 4, 0, 0, {8, 32, 10, 10, 4, 0, 6}, 0},
      {"prefix skip", none, 6, 6, 5, 2, 4, {8, 32, 6, 6, 5, 0, 24}, 0},
      {"past the row", none, 10, 10, 8, 0, 0, {8, 30, 10, 10, 8, 4, 26}, 0},
      {"tree", tree, 5, 5, 6, 0, 0, {8, 32, 5, 5, 6, 0, 24}, 0},
      {"later step of a query", none, 10, 10, 12, 0, 0, {8, 32, 18, 18, 4, 0, 24}, 0},
      {"small tensor", none, 10, 10, 4, 0, 0, {8, 32, 10, 10, 4, 0, 24}, 3 * 32 + 5},
      {"rows of 100 words", none, 10, 10, 4, 0, 0, {8, 100, 10, 10, 4, 0, 60}, 0},
      {"rows of 100 words, cut", none, 10, 10, 4, 0, 0, {8, 100, 10, 10, 4, 0, 60}, 5 * 100 + 37},
  };
  for (const Case& c : cases) {
    const AttentionMaskSpec spec(c.mask, c.nPast, c.pastCount, c.tokens, c.prefixOffset, c.prefixSkip);
    const size_t ctx = static_cast<size_t>(c.step.ctx_size);
    const size_t elements = c.elements ? c.elements : ctx * static_cast<size_t>(c.step.variant);
    // Two guard elements follow the tensor in both buffers. They stay equal only if the one-pass
    // writer does not run over the end.
    std::vector<uint16_t> expected(elements + 2, 0x1234), actual(elements + 2, 0x1234);
    std::fill(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(elements), uint16_t{0xE3D0});
    // Only rows that fit completely are filled. The small tensor has 3 * 32 + 5 = 101 elements, so
    // rows 0 to 2 are written, and the five elements of row 3 stay masked although that row
    // carries a token.
    for (int32_t i = 0; i < c.step.n_process && (static_cast<size_t>(i) + 1) * ctx <= elements; ++i)
      spec.fillMaskRow<uint16_t>(expected.data() + static_cast<size_t>(i) * ctx, ctx, c.step, static_cast<uint64_t>(i),
                                 0x0000);
    dunmar::writeAttentionMask<uint16_t>(actual.data(), elements, c.step, spec, 0x0000, 0xE3D0, false);
    EXPECT_EQ(actual, expected) << c.name;
  }
}

TEST(AttentionMaskWriters, SlidingWindowGroupLeavesTheGapMasked) {
  // Main mask: one row attending slots 0..10 of 16; the group gathers positions 0..10 in
  // order. Window 4, step n_kv 10, group n_kv 6: the gap [4, 7) stays masked.
  std::vector<uint8_t> main(2 * 16, 0);
  // Column 10 is the row's own slot, so the loop includes it: ten past entries plus the query
  // itself.
  for (int i = 0; i <= 10; ++i) main[i] = 0xFF;
  InferenceStep step{2, 16, 10, 10, 1, 0, 10};
  std::vector<uint8_t> group(2 * 12 + 4, 0x55);
  // A range names its first source column and, last, its length; a source of -1 stands for masked
  // columns. The lengths 11 + 1 fill the group's 12 columns.
  const std::vector<dunmar::Range> ranges{{0, 0, 11}, {-1, 0, 1}};
  const int32_t positions[] = {10};
  dunmar::writeWindowGroupMask<uint8_t>(group.data(), 2 * 12, 2, 12, main.data(), main.size(), step, 6, ranges,
                                        positions, 4, 0, 0);
  // Columns 7..10 are the four of the window that ends at the query's position 10. Column 11 comes
  // from the masked range, and the second row has no token, so it is masked throughout.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(group[i], (i <= 10 && (i < 4 || i > 6)) ? 0xFF : 0) << i;
  for (int i = 12; i < 24; ++i) EXPECT_EQ(group[i], 0) << i;
  EXPECT_EQ(group[24], 0x55);

  // Default group as a window: the row keeps its prefix and is gathered behind it.
  std::vector<uint8_t> row{1, 2, 3, 4, 5, 6, 7, 8};
  // The row is rearranged in place, so the writer gets a scratch buffer as wide as the row.
  std::vector<uint8_t> scratch(8);
  InferenceStep own{1, 8, 8, 6, 1, 0, 6};
  const std::vector<dunmar::Range> windowRanges{{0, 0, 2}, {5, 0, 3}, {-1, 0, 3}};
  dunmar::rearrangeWindowMask<uint8_t>(row.data(), row.size(), own, windowRanges, 0, scratch.data());
  // Columns 0 and 1 stay, columns 5 to 7 with values 6, 7 and 8 move up behind them, and the range
  // of three masked columns fills the rest: 2 + 3 + 3 = 8.
  EXPECT_EQ(row, (std::vector<uint8_t>{1, 2, 6, 7, 8, 0, 0, 0}));
}

TEST(AttentionMaskWriters, MultiBatchLeftPadding) {
  const std::vector<int32_t> none;
  AttentionMaskSpec spec(none, 0, 0, 5, 0, 0);
  // A batch of length 3 among a longest of 5 is padded by two rows on the left. Row 2 is its first
  // real token and sees only itself; row 0 is padding and gets no run at all.
  EXPECT_EQ(batchRunsOf(2, 0, 0, 0, 3, 5), (Runs{{2, 1}}));
  EXPECT_EQ(batchRunsOf(0, 0, 0, 0, 3, 5), Runs{});
  // Padding rows get position 0 and the first real token starts at 0 again, so a short batch is
  // numbered as if it stood alone.
  EXPECT_EQ(batchPositionsOf(spec, 0, 5, 5, 3, 5), (std::vector<int32_t>{0, 0, 0, 1, 2}));
  EXPECT_EQ(batchPositionsOf(spec, 0, 5, 5, 5, 5), (std::vector<int32_t>{0, 1, 2, 3, 4}));

  InferenceStep step{5, 5, 0, 0, 5, 0, 0};
  std::vector<uint8_t> mask(2 * 5 * 5, 9);
  dunmar::writeBatchAttentionMask<uint8_t>(mask.data(), mask.size(), step, spec, {3, 5}, 2, 1, 0);
  // The batches lie one behind the other, 25 elements each. Elements 0..4 are a padding row of the
  // first batch, 10..14 its first real row, and 45..49 the last row of the unpadded second batch,
  // which sees all five slots.
  EXPECT_EQ(std::vector<uint8_t>(mask.begin(), mask.begin() + 5), std::vector<uint8_t>(5, 0));
  EXPECT_EQ(std::vector<uint8_t>(mask.begin() + 10, mask.begin() + 15), (std::vector<uint8_t>{0, 0, 1, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(mask.begin() + 45, mask.end()), (std::vector<uint8_t>{1, 1, 1, 1, 1}));

  const std::vector<int32_t> parents{-1, 0, 1, 2, 3};
  AttentionMaskSpec tree(parents, 0, 0, 5, 0, 0);
  // One batch of five needs 25 of the buffer's 50 elements, so the size cannot be the cause of the
  // throw: it is the tree query that the batch writer refuses.
  EXPECT_THROW(dunmar::writeBatchAttentionMask<uint8_t>(mask.data(), mask.size(), step, tree, {5}, 1, 1, 0),
               std::runtime_error);
}

TEST(AttentionMaskWriters, CrossMasksStayInsideTheirTensors) {
  std::vector<uint16_t> flags(16, 7);
  std::vector<uint16_t> cross(16 * 3, 7);
  // The first size is in bytes, two per element, while the size of `flags` is in elements. Flags
  // are set in the half-open range [3, 10), and the whole cross mask is opened.
  dunmar::writeCrossRowMask<uint16_t>(cross.data(), cross.size() * 2, flags.data(), flags.size(), 16, 3, 10);
  for (int j = 0; j < 16; ++j) EXPECT_EQ(flags[j], (j >= 3 && j < 10) ? 0xFFFF : 0) << j;
  EXPECT_EQ(cross, std::vector<uint16_t>(cross.size(), 0xFFFF));

  // n + ctx entries would pass the tensor's 8: the fill stops at its end.
  std::vector<uint32_t> target(10, 5);
  // Three ones come first, then zeros. 3 + 16 = 19 entries are asked for but only 8 may be
  // written, so the last two elements keep their 5.
  dunmar::writeCrossAttentionMask<uint32_t>(target.data(), 8, 3, 16);
  EXPECT_EQ(target, (std::vector<uint32_t>{1, 1, 1, 0, 0, 0, 0, 0, 5, 5}));
}

}  // namespace nsp_model_mask_test
}  // namespace
