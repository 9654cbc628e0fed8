// A sampled dialog on the real NPU engine over the simulated backend: with a temperature, top-k,
// top-p and a fixed seed, the answer is the one the CPU reference draws from its own logits
// with the same rules and the same generator sequence. The reference's draw is written here
// from the rules (not by the library's sampler): the logits stored as the graph's output
// stores them, the k largest kept, then the fewest of those whose probability at temperature
// 1 reaches p, most probable first; softmax(x / T) over them, and the first candidate whose
// cumulative probability reaches u = (y1 + y2 * 2^32) * 2^-64 from two generator outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "reference/RefModel.hpp"
#include "support/DialogApi.hpp"

namespace tevra::test {
namespace {
namespace dialog_sampled_e2e_test {

using nlohmann::json;
using namespace e2e;

struct Pipeline {
  uint32_t seed;
  double temp;
  size_t topK;
  double topP;
};

// The reference's sampled continuation of `conversation`: at most `count` tokens, ending at the
// end token. The engine's logits may differ from the reference's by one quantisation step, so
// every choice must hold under such a change: the k-th and (k+1)-th codes at least 3 steps
// apart, the masses at the top-p cut and the cumulative probabilities around u further from
// them than a one-step change of every logit moves them, and u outside the range of candidates
// whose codes are close enough to swap places. `thin` names the first choice that does not
// hold (a thin margin needs another seed).
std::vector<int32_t> referenceDraws(const ref::Reference& reference, const sim::TensorDesc& logitsDesc,
                                    std::vector<int32_t> conversation, const Pipeline& pipe, int count,
                                    std::string& thin) {
  std::mt19937 generator(pipe.seed);
  std::vector<int32_t> answer;
  const double step = logitsDesc.scale;
  const double massTolerance = std::expm1(4 * step / pipe.temp);
  const auto fail = [&](const std::string& what) {
    if (thin.empty()) thin = what + " at answer token " + std::to_string(answer.size());
  };
  while (static_cast<int>(answer.size()) < count) {
    const std::vector<float> logits = reference.decode(conversation).back();
    std::vector<double> x(logits.size());
    for (size_t i = 0; i < logits.size(); ++i) {
      uint8_t cell[4];
      sim::storeElement(cell, logitsDesc.dataType, logitsDesc.scale, logitsDesc.offset, logits[i]);
      x[i] = sim::loadElement(cell, logitsDesc.dataType, logitsDesc.scale, logitsDesc.offset);
    }
    std::vector<size_t> order(x.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return x[a] > x[b]; });
    if (x[order[pipe.topK - 1]] - x[order[pipe.topK]] < 2.5 * step) fail("thin top-k margin");
    order.resize(pipe.topK);

    const auto softmax = [&](double temp) {
      std::vector<double> p;
      double sum = 0;
      for (size_t id : order) sum += std::exp((x[id] - x[order[0]]) / temp);
      for (size_t id : order) p.push_back(std::exp((x[id] - x[order[0]]) / temp) / sum);
      return p;
    };
    const std::vector<double> atOne = softmax(1.0);
    double mass = 0;
    size_t keep = 0;
    while (keep < order.size() && mass < pipe.topP) {
      mass += atOne[keep++];
      if (std::fabs(mass - pipe.topP) < massTolerance) fail("thin top-p margin");
    }
    order.resize(keep);

    size_t position = 0;
    if (order.size() > 1) {
      const std::vector<double> p = softmax(pipe.temp);
      const uint64_t y1 = generator(), y2 = generator();
      double u = (static_cast<double>(y1) + static_cast<double>(y2) * 4294967296.0) * std::ldexp(1.0, -64);
      if (u >= 1.0) u = std::nextafter(1.0, 0.0);
      std::vector<double> ends(p.size());
      std::partial_sum(p.begin(), p.end(), ends.begin());
      while (position + 1 < p.size() && ends[position] < u) ++position;
      for (size_t j = 0; j + 1 < p.size(); ++j) {
        if (std::fabs(ends[j] - u) < massTolerance) fail("thin draw margin");
        // Neighbours within two steps may trade places.
        const double begin = j == 0 ? 0.0 : ends[j - 1];
        if (x[order[j]] - x[order[j + 1]] < 2.5 * step && u > begin - massTolerance && u < ends[j + 1] + massTolerance)
          fail("draw between close candidates");
      }
    }
    const auto token = static_cast<int32_t>(order[position]);
    answer.push_back(token);
    if (token == kEos) break;
    conversation.push_back(token);
  }
  return answer;
}

TEST(DialogSampledEndToEnd, AnswerIsTheReferenceDrawWithTheSameGenerator) {
  constexpr int kTokens = 24;
  const Pipeline pipe{4, 0.8, 6, 0.9};
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, json::object());
  ASSERT_FALSE(HasFatalFailure());
  json& d = f.dialogConfig["dialog"];
  d["max-num-tokens"] = kTokens;
  d["sampler"] = {{"version", 1}, {"seed", pipe.seed}, {"temp", pipe.temp}, {"top-k", pipe.topK}, {"top-p", pipe.topP}};

  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());
  const std::string prompt = "Once upon a time";
  const std::vector<int32_t> conversation = firstTurn(*side.text, prompt);
  std::string thin;
  std::vector<int32_t> expected = referenceDraws(*side.model, *side.logits, conversation, pipe, kTokens, thin);
  ASSERT_EQ(thin, "") << "the fixture's draws sit on a margin";
  const bool ended = !expected.empty() && expected.back() == kEos;
  if (ended) expected.pop_back();

  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  TextStream stream;
  EXPECT_EQ(TevraDialog_query(dialog, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(answerPieces(stream), side.text->pieces(expected));
  ASSERT_FALSE(stream.pieces.empty());
  EXPECT_EQ(stream.pieces.back(), (std::pair<std::string, int>{"", TEVRA_DIALOG_SENTENCE_END}));

  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

}  // namespace dialog_sampled_e2e_test
}  // namespace
}  // namespace tevra::test
