// Decoders with step heads: "generation_steps" picks the LM head "lm_head.<g>" of each
// execution (values outside the heads take the nearest), the last hidden states come out as
// "hidden_states_0", both as the reference computes them; the options the heads cannot go with
// are refused.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ModelGen.hpp"
#include "ModelHarness.hpp"
#include "RefModel.hpp"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "SimModelSpec.hpp"

namespace {
namespace step_heads_test {

using json = nlohmann::json;
using namespace tevra::test::models;
using tevra::test::ref::Reference;
namespace fx = tevra::sim::fixtures;
namespace model = tevra::sim::model;

// Runs a small decoder with step heads and compares its logits and last hidden rows with a
// reference read from the same model binary. decoder() builds the model description, and the tests
// vary it by merge patches. A hook writes the step value straight into a graph's input buffer, and
// the hidden rows are read back from the last split. The second test expects unsuitable options to
// fail while the graphs are built.
constexpr uint32_t kD = 64, kAr = 8, kCl = 64, kVocab = 300;

json decoder(const json& changes) {
  json m = {{"kind", "decoder"}, {"prefix", "llm"}, {"layers", 2}, {"hidden", kD}, {"heads", 4},
            {"kv_heads", 2}, {"vocab", kVocab}, {"ar", {kAr}}, {"cl", {kCl}}, {"splits", 2},
            {"seed", 11}, {"step_heads", true}, {"logits", {{"data_type", "float32"}}},
            {"kv", {{"layout", "concat"}, {"data_type", "ufixed16"}}}};
  // Objects merge key by key, so the patch {"logits": {"rows": "none"}} keeps the float32 data
  // type; numbers and arrays are replaced whole.
  m.merge_patch(changes);
  return m;
}

float worstError(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  float worst = 0;
  // The shape of a decides what is compared; at() throws when b has fewer rows or columns.
  for (size_t r = 0; r < a.size(); ++r)
    for (size_t v = 0; v < a[r].size(); ++v) worst = std::max(worst, std::fabs(a[r][v] - b.at(r).at(v)));
  return worst;
}

TEST(StepHeads, TheStepInputPicksTheHeadAndTheHiddenRowsComeOut) {
  Backend backend;
  const json m = decoder(json::object());
  // Eight ids fill one execution of kAr tokens exactly, and 299 is the last id of the 300-entry
  // vocabulary.
  const std::vector<int32_t> tokens = {5, 77, 130, 2, 299, 64, 18, 201};
  Decoder probe(backend, m);
  const Reference reference = Reference::fromBinary(probe.bytes, "llm");
  std::vector<std::vector<float>> rows;
  for (int32_t t : tokens)
    rows.emplace_back(reference.embeddingTable().begin() + t * kD, reference.embeddingTable().begin() + (t + 1) * kD);

  struct Case {
    int32_t value;
    uint32_t head;
  };
  const std::vector<Case> cases{{0, 0}, {1, 1}, {7, 7}, {14, 14}, {-3, 0}, {99, 14}};
  std::vector<std::vector<std::vector<float>>> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE("generation_steps " + std::to_string(c.value));
    Decoder dec(backend, m);
    dec.tamper = [&](Graph& g, size_t split, uint32_t) {
      // Of the two splits the second alone has the step input, so for the first the hook returns
      // before touching a buffer.
      EXPECT_EQ(g.hasIn(model::kGenerationSteps), split == 1);
      if (!g.hasIn(model::kGenerationSteps)) return;
      EXPECT_EQ(g.inDesc(model::kGenerationSteps).dataType, 0x0032u);
      std::memcpy(g.in(model::kGenerationSteps), &c.value, sizeof(c.value));
    };
    const auto logits = dec.step(tokens, kAr, kCl);
    Graph& last = *dec.variant(kAr, kCl).back();
    ASSERT_TRUE(last.hasOut(model::kStepHiddenName));
    EXPECT_FALSE(last.hasOut("last_hidden_states"));
    const auto* h = reinterpret_cast<const float*>(last.out(model::kStepHiddenName));
    std::vector<std::vector<float>> hiddenRows;
    for (uint32_t r = 0; r < kAr; ++r) hiddenRows.emplace_back(h + r * kD, h + (r + 1) * kD);
    const auto expected = reference.forwardRows(rows, model::stepHeadWeight(c.head));
    EXPECT_LE(worstError(logits, expected.logits), 0.01f);
    EXPECT_LE(worstError(hiddenRows, expected.hidden), 0.002f);
    seen.push_back(logits);
  }
  // Different heads answer differently; the same head alike.
  EXPECT_GT(worstError(seen[0], seen[2]), 0.1f);
  // seen follows the order of cases: index 4 is value -3 beside 0, index 5 is 99 beside 14. The
  // comparison is exact because head and inputs are the same.
  EXPECT_EQ(seen[0], seen[4]);
  EXPECT_EQ(seen[3], seen[5]);
}

TEST(StepHeads, OptionsWithoutLogitsOrOfSeveralSequencesAreRefused) {
  const std::vector<json> cases = {
      {{"logits", {{"rows", "none"}}}},
      {{"batch", 2}},
      {{"lm_head_input", true}, {"splits", 1}},
  };
  for (const json& changes : cases) {
    SCOPED_TRACE(changes.dump());
    try {
      // ADD_FAILURE does not throw, so an accepted option is recorded and the loop goes on to the
      // next one.
      fx::modelGraphs(decoder(changes));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("step heads need a single-sequence decoder with logits"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace step_heads_test
}  // namespace
