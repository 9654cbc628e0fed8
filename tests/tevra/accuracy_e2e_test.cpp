// The perplexity of tevra-run's tiny model on the simulated NPU, measured through the C
// interface, against the CPU reference's perplexity from its own full-sequence logits over the
// same windows: equal within what the logits' tolerance allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "TevraAccuracy.h"
#include "TevraDialog.h"

namespace tevra::test {
namespace {
namespace accuracy_e2e_test {

using nlohmann::json;
using namespace e2e;

std::string g_text;
void keepText(size_t size, const char** data) {
  g_text.assign(size, '\0');
  *data = g_text.data();
}

TEST(AccuracyEndToEnd, PerplexityOnTheNpuMatchesTheReference) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, json::object());
  ASSERT_FALSE(HasFatalFailure());
  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());
  const uint32_t window = f.dialogConfig["dialog"]["context"]["size"].get<uint32_t>();

  // Two whole windows and a tail the evaluation leaves out.
  std::string dataset;
  while (dataset.size() < 2 * window + 9) dataset += "Once upon a time a small fox found a door in the hill. ";
  dataset.resize(2 * window + 9);
  const std::string path = (f.dir.path() / "dataset.txt").string();
  std::ofstream(path, std::ios::binary) << dataset;
  const std::vector<int32_t> ids = side.text->encode(dataset);
  ASSERT_EQ(ids.size(), dataset.size());

  // The reference: each window decoded alone from an empty cache, every fed position scored
  // against the next id; the bound: a logit off by t moves a log-probability by at most 2t.
  double sum = 0, bound = 0;
  size_t count = 0;
  for (size_t start = 0; start + window <= ids.size(); start += window) {
    const std::vector<int32_t> fed(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(start + window - 1));
    const auto logits = side.model->decode(fed);
    ASSERT_EQ(logits.size(), fed.size());
    for (size_t j = 0; j < fed.size(); ++j, ++count) {
      const std::vector<float>& row = logits[j];
      const float top = *std::max_element(row.begin(), row.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
      bound = std::max(bound, 2 * (2 * side.logitsScale + 1e-3 * std::fabs(top)));
      const double max = *std::max_element(row.begin(), row.end());
      double total = 0;
      for (float x : row) total += std::exp(x - max);
      sum -= (row[static_cast<size_t>(ids[start + j + 1])] - max) - std::log(total);
    }
  }
  const double reference = std::exp(sum / static_cast<double>(count));

  TevraDialogConfig_Handle_t dialogConfig = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &dialogConfig), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(dialogConfig, &dialog), TEVRA_STATUS_SUCCESS);
  TevraAccuracyConfig_Handle_t config = nullptr;
  const json accuracy = {{"type", "perplexity"}, {"dataset", path}};
  ASSERT_EQ(TevraAccuracyConfig_createFromJson(accuracy.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraAccuracy_Handle_t evaluator = nullptr;
  ASSERT_EQ(TevraAccuracy_createFromDialog(config, dialog, &evaluator), TEVRA_STATUS_SUCCESS);
  const char* text = nullptr;
  ASSERT_EQ(TevraAccuracy_compute(evaluator, keepText, &text), TEVRA_STATUS_SUCCESS);
  const double measured = json::parse(std::string(text)).at("perplexity").get<double>();
  EXPECT_LE(std::fabs(std::log(measured) - std::log(reference)), bound)
      << "measured " << measured << ", reference " << reference << ", bound " << bound;
  // The check is not trivial: uniform logits fall far outside the bound.
  const double vocab = f.dialogConfig["dialog"]["context"]["n-vocab"].get<double>();
  EXPECT_GT(std::fabs(std::log(reference / vocab)), 4 * bound);
  RecordProperty("perplexity", std::to_string(measured) + " reference " + std::to_string(reference) + " bound " +
                                   std::to_string(bound));

  // The dialog is left reset and answers as before.
  TextStream stream;
  EXPECT_EQ(TevraDialog_query(dialog, "Once", TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraAccuracy_free(evaluator), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraAccuracyConfig_free(config), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(dialogConfig), TEVRA_STATUS_SUCCESS);
}

}  // namespace accuracy_e2e_test
}  // namespace
}  // namespace tevra::test
