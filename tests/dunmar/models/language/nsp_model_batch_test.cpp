// Multi-batch step inputs of the NPU language model on a simulated decoder compiled for two
// sequences: each query's tokens in its own input row, its left padding masked out, its own
// rotary positions; and the refusals, which leave every tensor's neighbours untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dunmar/nsp/StepData.hpp"
#include "models/language/NspRunFixture.hpp"
#include "support/CountingNew.hpp"

namespace tevra::test {
namespace {
namespace nsp_model_batch_test {

using dunmar::AttentionMaskSpec;
using dunmar::InferenceStep;

constexpr uint16_t kAttend = 0x0000;  // float16 0.0
constexpr uint16_t kMasked = 0xE3D0;  // float16 -1000.0
constexpr int32_t kPad = 7;
const char* const kFirstSplit = "llm_ar8_cl64_1_of_2";

// The packed token list of a batched query: every query left-padded with 0 to the longest.
std::vector<int32_t> packed(const std::vector<uint64_t>& lengths) {
  const uint64_t longest = *std::max_element(lengths.begin(), lengths.end());
  std::vector<int32_t> tokens;
  for (size_t b = 0; b < lengths.size(); ++b) {
    tokens.insert(tokens.end(), longest - lengths[b], 0);
    for (uint64_t i = 0; i < lengths[b]; ++i) tokens.push_back(static_cast<int32_t>(100 + 10 * b + i));
  }
  return tokens;
}

class BatchInputs : public NspRunTest {
 protected:
  // The tiny decoder for two sequences at AR-1/AR-8 x CL-64, concat cache (new rows at slot 56
  // of an AR-8 run), float16 mask, float32 rotary tables, logits rows of both sequences.
  void loadBatchModel(const json& changes = json::object(),
                      dunmar::PositionalEncodingConfig::Type positions = dunmar::PositionalEncodingConfig::ROPE) {
    params.batchSize = 2;
    params.contextSize = 64;
    params.padToken = kPad;
    json m = tinyDecoder();
    m.merge_patch({{"batch", 2}, {"ar", {1, 8}}, {"cl", json::array({64})}, {"logits", {{"batch_axis", 1}}}});
    m.merge_patch(changes);
    addModel(m);
    params.positionalEncodings.at("default_").type = positions;
    model = make();
    ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  }

  std::string logs() const {
    std::string all;
    for (const auto& t : capture.texts()) all += t + "\n";
    return all;
  }

  std::unique_ptr<SimLanguageModel> model;
};

// Slots a row attends, in slot order.
std::vector<int> attended(const uint16_t* row, int ctx) {
  std::vector<int> slots;
  for (int c = 0; c < ctx; ++c)
    if (row[c] == kAttend) slots.push_back(c);
  return slots;
}

TEST_F(BatchInputs, EachQueryGetsItsRowsMaskAndPositions) {
  loadBatchModel();
  struct StepCase {
    InferenceStep step;
    uint64_t offset;
    std::vector<int32_t> positions0;           // batch 0's rotary positions, when given
    std::vector<std::vector<int>> slots0;      // batch 0's attended slots per row, when given
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> lengths;
    std::vector<StepCase> steps;
  } cases[] = {
      {"lengths 3 and 5 in one step",
       {3, 5},
       {{{8, 64, 0, 0, 5, 0, 56}, 0, {0, 0, 0, 1, 2, 0, 0, 0}, {{}, {}, {58}, {58, 59}, {58, 59, 60}}}}},
      {"lengths 3 and 5 over two steps",
       {3, 5},
       {{{8, 64, 0, 0, 3, 0, 56}, 0, {0, 0, 0, 0, 0, 0, 0, 0}, {{}, {}, {58}}},
        {{8, 64, 3, 3, 2, 0, 56}, 3, {1, 2, 0, 0, 0, 0, 0, 0}, {{2, 56}, {2, 56, 57}}}}},
      {"an even pair", {4, 4}, {{{8, 64, 0, 0, 4, 0, 56}, 0, {0, 1, 2, 3, 0, 0, 0, 0}, {{56}, {56, 57}, {56, 57, 58}, {56, 57, 58, 59}}}}},
      {"one query on a model for two", {5}, {{{8, 64, 0, 0, 5, 0, 56}, 0, {0, 1, 2, 3, 4, 0, 0, 0}, {}}}},
  };
  const auto& tables = model->getRopeTables().at("default_");
  ASSERT_TRUE(tables.allocated());
  const size_t ropeRow = size_t{tables.width()} * sizeof(float);
  const int rows = 8, ctx = 64, batchSize = 2;

  for (const Case& c : cases) {
    const std::vector<int32_t> tokens = packed(c.lengths);
    const uint64_t longest = *std::max_element(c.lengths.begin(), c.lengths.end());
    uint64_t total = 0;
    for (uint64_t n : c.lengths) total += n;
    const std::vector<int32_t> none;
    const AttentionMaskSpec spec(none, 0, 0, total, 0, 0, 64);
    for (const StepCase& s : c.steps) {
      const InferenceStep& step = s.step;
      SCOPED_TRACE(std::string(c.name) + " at offset " + std::to_string(s.offset));
      ASSERT_TRUE(model->setupInput(step, s.offset, tokens, c.lengths, spec)) << model->m_lastError;

      const int32_t* ids = model->buffer<int32_t>(kFirstSplit, "input_ids");
      const uint16_t* mask = model->buffer<uint16_t>(kFirstSplit, "attention_mask");
      const uint8_t* sin = model->buffer<uint8_t>(kFirstSplit, "position_ids_sin");
      const uint8_t* cos = model->buffer<uint8_t>(kFirstSplit, "position_ids_cos");
      ASSERT_TRUE(ids && mask && sin && cos);
      for (int b = 0; b < batchSize; ++b) {
        const bool real = static_cast<size_t>(b) < c.lengths.size();
        for (int j = 0; j < rows; ++j) {
          const int32_t want = real && j < step.n_process ? tokens[s.offset + b * longest + j] : kPad;
          EXPECT_EQ(ids[b * rows + j], want) << "batch " << b << " row " << j;
          // Every row of the batch's mask: the writer's runs, nothing else.
          std::vector<int> expected;
          if (real && j < step.n_process) {
            dunmar::MaskRun runs[2];
            const size_t n = AttentionMaskSpec::batchMaskRuns(j, step.n_kv, step.past_idx, step.new_idx,
                                                              c.lengths[b], longest, runs);
            for (size_t r = 0; r < n; ++r)
              for (uint64_t k = 0; k < runs[r].length; ++k) expected.push_back(static_cast<int>(runs[r].start + k));
          }
          const uint16_t* row = mask + (b * rows + j) * ctx;
          EXPECT_EQ(attended(row, ctx), expected) << "batch " << b << " row " << j;
          for (int k = 0; k < ctx; ++k)
            ASSERT_TRUE(row[k] == kAttend || row[k] == kMasked) << "batch " << b << " row " << j << " slot " << k;
          if (b == 0 && static_cast<size_t>(j) < s.slots0.size()) {
            EXPECT_EQ(attended(row, ctx), s.slots0[j]) << j;
          }
        }
        if (!real) continue;
        std::vector<int32_t> positions(rows);
        spec.batchPositionIds(s.offset, step.n_process, rows, c.lengths[b], longest, positions.data());
        if (b == 0) {
          EXPECT_EQ(positions, s.positions0);
        }
        for (int j = 0; j < rows; ++j) {
          const size_t at = static_cast<size_t>(b * rows + j) * ropeRow;
          const size_t from = static_cast<size_t>(positions[j]) * ropeRow;
          EXPECT_EQ(std::memcmp(sin + at, tables.sinTable() + from, ropeRow), 0)
              << "sin batch " << b << " row " << j;
          EXPECT_EQ(std::memcmp(cos + at, tables.cosTable() + from, ropeRow), 0)
              << "cos batch " << b << " row " << j;
        }
      }
    }
  }
  EXPECT_FALSE(model->failed()) << model->m_lastError;
}

// The inputs make each padded query answer as it would alone: after one multi-batch step
// through the graphs, every processed row of a batch matches a one-sequence model's row for
// the same token of that query.
TEST_F(BatchInputs, PaddedQueriesAnswerAsTheyWouldAlone) {
  loadBatchModel();
  const uint32_t V = 512;
  const std::vector<uint64_t> lengths{3, 5};
  const std::vector<int32_t> tokens = packed(lengths);
  const std::vector<int32_t> none;
  const AttentionMaskSpec spec(none, 0, 0, 8, 0, 0, 64);
  ASSERT_TRUE(model->setupInput({8, 64, 0, 0, 5, 0, 56}, 0, tokens, lengths, spec));
  for (auto& graph : NspAccess::graphs(*model)) ASSERT_TRUE(graph.execute(8, 64, 0, false, "", false));
  const dunmar::GraphVariant* last = NspAccess::graphs(*model).back().findVariant(8, 64);
  const auto* logits = last->findOutput("logits");
  ASSERT_TRUE(logits);
  const auto q = logits->quantParams.at(0);
  std::vector<float> batched(2 * 8 * V);
  dunmar::dequantizeToFloat(logits->dtype, model->buffer<uint8_t>(last->graphName, "logits"), batched.size(), q.scale,
                            q.offset, batched.data());

  params.batchSize = 1;
  json one = tinyDecoder();
  one.merge_patch({{"ar", {1, 8}}, {"cl", json::array({64})}});
  addModel(one);
  for (size_t b = 0; b < lengths.size(); ++b) {
    auto alone = make();
    ASSERT_TRUE(load(*alone)) << failedStep << ": " << alone->m_lastError;
    const uint64_t pad = 5 - lengths[b];
    const std::vector<int32_t> query(tokens.begin() + 5 * b + pad, tokens.begin() + 5 * (b + 1));
    std::vector<float> rows;
    ASSERT_EQ(alone->runInference(query, {}, nullptr, {}, 0, false, {}, rows, true), query.size());
    for (size_t i = 0; i < query.size(); ++i)
      for (uint32_t v = 0; v < V; ++v)
        ASSERT_NEAR(batched[((b * 8) + pad + i) * V + v], rows[i * V + v], q.scale)
            << "batch " << b << " token " << i << " logit " << v;
  }
}

// Once warm, a multi-batch step's inputs (ids, cache indexes, mask, rotary rows) allocate
// nothing, whatever the step's offset and padding.
TEST_F(BatchInputs, WarmStepAllocatesNothing) {
  loadBatchModel();
  const std::vector<uint64_t> lengths{3, 5};
  const std::vector<int32_t> tokens = packed(lengths);
  const std::vector<int32_t> none;
  const AttentionMaskSpec spec(none, 0, 0, 5, 0, 0, 64);
  ASSERT_TRUE(model->setupInput({8, 64, 0, 0, 5, 0, 56}, 0, tokens, lengths, spec)) << model->m_lastError;
  bool first = false, second = false;
  size_t allocations = 0;
  {
    const AllocationCount count;
    first = model->setupInput({8, 64, 0, 0, 3, 0, 56}, 2, tokens, lengths, spec);
    second = model->setupInput({8, 64, 0, 0, 5, 0, 56}, 0, tokens, lengths, spec);
    allocations = count.value();
  }
  EXPECT_TRUE(first && second) << model->m_lastError;
  EXPECT_EQ(allocations, 0u);
}

// What the multi-batch form does not serve, and batches that do not fit the step or the
// tensors: false with the line, and no write past any tensor (the sanitizer run checks).
TEST_F(BatchInputs, RefusalsNameTheirReason) {
  loadBatchModel();
  const InferenceStep first{8, 64, 0, 0, 5, 0, 56};
  struct Case {
    const char* name;
    InferenceStep step;
    uint64_t offset;
    std::vector<int32_t> tokens;
    std::vector<uint64_t> lengths;
    std::string message;
    bool encoder = false;
    bool absolutePositions = false;
  } cases[] = {
      {"no tokens", first, 0, {}, {3, 5},
       "Multi-batch processing currently requires non-empty token input.Please provide valid tokens or use "
       "single-batch mode."},
      {"an encoder", first, 0, packed({3, 5}), {3, 5},
       "Multi-batch processing currently does not support ENCODER model architecture or variant == ctx_size.", true},
      {"a full-context step", {64, 64, 0, 0, 5, 0, 0}, 0, packed({3, 5}), {3, 5},
       "Multi-batch processing currently does not support ENCODER model architecture or variant == ctx_size."},
      {"absolute positions", first, 0, packed({3, 5}), {3, 5},
       "Unsupported positional encoding type for multi-batch processing.Please use ROPE encoding or switch to "
       "single-batch mode.",
       false, true},
      {"more queries than the batch size", first, 0, packed({3, 5, 5}), {3, 5, 5},
       "setupInput : 3 batches do not fit the model's batch size 2."},
      {"no query lengths", first, 0, packed({3, 5}), {}, "setupInput : 0 batches do not fit the model's batch size 2."},
      {"tokens not padded to the longest", first, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {3, 5},
       "setupInput : tokens 0 .. 5 of 2 batches of 5 lie outside the 8 tokens given."},
      {"a step past the longest query", {8, 64, 3, 3, 5, 0, 56}, 3, packed({3, 5}), {3, 5},
       "setupInput : tokens 3 .. 8 of 2 batches of 5 lie outside the 10 tokens given."},
      {"more rows than processed", {8, 64, 0, 0, 9, 0, 56}, 0, packed({9, 9}), {9, 9},
       "setupInput : the step processes 9 of its 8 rows."},
      {"rows beyond the tensors", {32, 64, 0, 0, 5, 0, 32}, 0, packed({3, 5}), {3, 5},
       "setupInput : 2 batches of 32 rows do not fit the tensor input_ids."},
  };
  for (const Case& c : cases) {
    if (c.encoder || c.absolutePositions) continue;  // models of their own, below
    SCOPED_TRACE(c.name);
    capture.clear();
    uint64_t total = 0;
    for (uint64_t n : c.lengths) total += n;
    const std::vector<int32_t> none;
    const AttentionMaskSpec spec(none, 0, 0, total, 0, 0, 64);
    EXPECT_FALSE(model->setupInput(c.step, c.offset, c.tokens, c.lengths, spec));
    EXPECT_TRUE(logged(c.message)) << logs();
  }

  // Tree and matrix masks are the mask writer's refusals; they pass out of setupInput.
  const std::vector<int32_t> tokens = packed({3, 5});
  const std::vector<uint64_t> lengths{3, 5};
  const std::vector<int32_t> parents{-1, 0, 1, 2, 3, 4, 5, 6};
  const std::vector<int32_t> matrix(64, 1);
  const struct {
    const std::vector<int32_t>& mask;
    const char* message;
  } throwing[] = {{parents, "RELATIONAL attention mode currently is not supported in multi-batch query processing"},
                  {matrix, "CUSTOM attention mode currently is not supported in multi-batch query processing"}};
  for (const auto& t : throwing) {
    const AttentionMaskSpec spec(t.mask, 0, 0, 8, 0, 0, 64);
    try {
      model->setupInput(first, 0, tokens, lengths, spec);
      ADD_FAILURE() << "no exception for " << t.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), t.message);
    }
  }

  // Settings are fixed when a model is built. A batched encoder is refused when it loads, so
  // the multi-batch form never meets one.
  capture.clear();
  params.isEncoder = true;
  auto encoder = make();
  EXPECT_FALSE(load(*encoder));
  EXPECT_EQ(failedStep, "validateModel");
  encoder.reset();
  params.isEncoder = false;
  // Absolute positions: a model with position ids, built for them.
  model.reset();
  loadBatchModel({{"position", "position_ids"}}, dunmar::PositionalEncodingConfig::ABSOLUTE);
  for (const Case& c : cases) {
    if (!c.absolutePositions) continue;
    SCOPED_TRACE(c.name);
    capture.clear();
    const std::vector<int32_t> none;
    const AttentionMaskSpec spec(none, 0, 0, 8, 0, 0, 64);
    EXPECT_FALSE(model->setupInput(c.step, c.offset, c.tokens, c.lengths, spec));
    EXPECT_TRUE(logged(c.message)) << logs();
  }
}

// A sliding-window cache group has no multi-batch form: the line, then the exception.
TEST_F(BatchInputs, SlidingWindowGroupIsRefused) {
  dunmar::CacheGroupConfig swa;
  swa.prefix = "swa_";
  swa.longcontext.type = dunmar::ContextManagementConfig::SLIDING_WINDOW;
  swa.longcontext.windowSize = 16;
  params.cacheGroups["swa_"] = swa;
  loadBatchModel({{"kind", "probe"}, {"layers", 2}, {"hidden", 4}, {"heads", 1}, {"kv_heads", 1},
                  {"kv", {{"layout", "scatter"}, {"data_type", "ufixed16"}, {"range", 8}}},
                  {"swa", {{"every", 2}, {"cl", 64}}}});
  const std::vector<int32_t> none;
  const AttentionMaskSpec spec(none, 0, 0, 8, 0, 0, 64);
  const std::vector<uint64_t> lengths{3, 5};
  try {
    model->setupInput({8, 64, 0, 0, 5, 0, 0}, 0, packed(lengths), lengths, spec);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Sliding window attention is not supported in multi-batch queries");
  }
  EXPECT_TRUE(logged("Long context and sliding window attention are not supported for multi-batch processing."))
      << logs();
}

// ---- the batched run ------------------------------------------------------------------

// The queries of a batched run, back to back.
std::vector<int32_t> concatenated(const std::vector<uint64_t>& lengths) {
  std::vector<int32_t> tokens;
  for (size_t b = 0; b < lengths.size(); ++b)
    for (uint64_t i = 0; i < lengths[b]; ++i) tokens.push_back(static_cast<int32_t>(100 + 10 * b + i));
  return tokens;
}

// [3, 5]: the tokens are rebuilt in place, left-padded to the longest, planned over its 5
// positions; the run answers with a tensor per query, or with every input's row.
TEST_F(BatchInputs, BatchedRunPadsPlansAndAnswersPerQuery) {
  loadBatchModel();
  const std::vector<uint64_t> lengths{3, 5};
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all);
    ASSERT_TRUE(model->setKVCacheNPast(0, {}));
    std::vector<int32_t> tokens = concatenated(lengths);
    std::vector<dunmar::Tensor> outputs(3);
    capture.clear();
    ASSERT_EQ(model->runInference(tokens, {}, {}, lengths, outputs, all), all ? 8u : 2u) << model->m_lastError;
    EXPECT_EQ(tokens, packed(lengths));
    // One step over the longest query's 5 positions.
    std::vector<std::string> steps;
    for (const auto& text : capture.texts())
      if (text.rfind("Inference step: ", 0) == 0) steps.push_back(text);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_NE(steps[0].find("n_process=5 "), std::string::npos) << steps[0];
    ASSERT_EQ(outputs.size(), 2u);
    for (const auto& out : outputs) EXPECT_EQ(out.count, (all ? 5u : 1u) * 512u);
  }
}

// Every query's last-row logits are those of its prompt run alone, within the tolerance of the
// inference-run checks.
TEST_F(BatchInputs, BatchedRunAnswersEachQueryAsAlone) {
  loadBatchModel();
  const uint32_t V = 512;
  const std::vector<uint64_t> lengths{3, 5};
  std::vector<int32_t> tokens = concatenated(lengths);
  const std::vector<int32_t> original = tokens;
  std::vector<dunmar::Tensor> outputs;
  ASSERT_EQ(model->runInference(tokens, {}, {}, lengths, outputs, false), 2u) << model->m_lastError;
  ASSERT_EQ(outputs.size(), 2u);
  params.batchSize = 1;
  json one = tinyDecoder();
  one.merge_patch({{"ar", {1, 8}}, {"cl", json::array({64})}});
  addModel(one);
  size_t first = 0;
  for (size_t b = 0; b < lengths.size(); ++b) {
    auto alone = make();
    ASSERT_TRUE(load(*alone)) << failedStep << ": " << alone->m_lastError;
    const std::vector<int32_t> query(original.begin() + first, original.begin() + first + lengths[b]);
    first += lengths[b];
    std::vector<float> row;
    ASSERT_EQ(alone->runInference(query, {}, nullptr, {}, 0, false, {}, row, false), 1u);
    const dunmar::Tensor& t = outputs[b];
    ASSERT_EQ(t.count, V);
    ASSERT_EQ(t.type, dunmar::Tensor::UFIXED_16);
    float top = 0;
    for (float x : row) top = std::max(top, std::fabs(x));
    for (uint32_t v = 0; v < V; ++v) {
      const double value = (static_cast<const uint16_t*>(t.data)[v] + t.offset) * t.scale;
      ASSERT_NEAR(value, row[v], 2 * t.scale + 1e-3 * top) << "query " << b << " logit " << v;
    }
  }
}

// Refused runs: 0 with the reason as the State's message and no failure flag; the tokens,
// outputs, query count and cache stay as they were, and a batch that fits runs afterwards.
TEST_F(BatchInputs, BatchedRunRefusals) {
  loadBatchModel();
  const struct {
    const char* what;
    std::vector<uint64_t> lengths;
    size_t tokens;
    std::string message;
  } cases[] = {
      {"more queries than the batch size",
       {3, 3, 2},
       8,
       "Query batch size (3) exceeds model's configured batch size (2). Please reduce the number of input queries."},
      {"lengths short of the tokens", {3, 4}, 8, "Batch query lengths add up to 7 but 8 tokens were given"},
      {"lengths beyond the tokens", {3, 9}, 8, "Batch query lengths add up to 12 but 8 tokens were given"},
      {"no lengths", {}, 8, "Batch query lengths add up to 0 but 8 tokens were given"},
      {"lengths that wrap",
       {UINT64_MAX, 9},
       8,
       "Batch query lengths add up to 18446744073709551615 but 8 tokens were given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> tokens(c.tokens, 5);
    std::vector<dunmar::Tensor> outputs(1);
    outputs[0].count = 77;
    EXPECT_EQ(model->runInference(tokens, {}, {}, c.lengths, outputs, false), 0u);
    EXPECT_FALSE(model->failed());
    EXPECT_EQ(model->m_lastError, c.message);
    EXPECT_EQ(tokens, std::vector<int32_t>(c.tokens, 5));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].count, 77u);
    EXPECT_EQ(NspAccess::batchCount(*model), 1u);
    EXPECT_EQ(model->getKVManager()->getNPast(), 0);
  }
  const std::vector<uint64_t> lengths{3, 5};
  std::vector<int32_t> tokens = concatenated(lengths);
  std::vector<dunmar::Tensor> outputs;
  ASSERT_EQ(model->runInference(tokens, {}, {}, lengths, outputs, false), 2u) << model->m_lastError;
  EXPECT_FALSE(model->failed());
  EXPECT_EQ(model->m_lastError, "");
  EXPECT_EQ(NspAccess::batchCount(*model), 2u);
}

}  // namespace nsp_model_batch_test
}  // namespace
}  // namespace tevra::test
