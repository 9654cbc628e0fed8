// Two NPU language models on two threads sharing one turn flag: their steps alternate
// strictly, the run without feature rows first, and a run that ends early (a failed graph,
// a pause) does not leave its partner waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "models/language/NspRunFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_model_turns_concurrency_test {

class PairedModel : public SimLanguageModel {
 public:
  using SimLanguageModel::SimLanguageModel;
  void pairOn(std::atomic<int32_t>* flag) { syncFlag = flag; }
  void featureWidth(uint32_t width) { updatedEmbeddingLength = width; }
};

// The order of the steps of both models, one letter per step.
class StepLog {
 public:
  void add(char c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_order += c;
  }
  std::string order() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_order;
  }

 private:
  std::mutex m_mutex;
  std::string m_order;
};

// Logs every step its model prepares (inside the model's turn); `onStep(n)` runs at the
// model's n-th step (1-based) before it executes.
class StepRecorder : public dunmar::ModelIOAdaptor {
 public:
  StepRecorder(StepLog& log, char letter) : m_log(log), m_letter(letter), m_name(std::string("steps-") + letter) {}
  bool setup(std::shared_ptr<dunmar::Env>, dunmar::ModelIOSpec*) override { return true; }
  bool prepareInputs(const dunmar::InferenceInfo&, const dunmar::ModelIOSpec::TensorMap&) override {
    m_log.add(m_letter);
    ++m_steps;
    if (onStep) onStep(m_steps);
    return true;
  }
  const std::string& getName() const override { return m_name; }

  std::function<void(int)> onStep;

 private:
  StepLog& m_log;
  char m_letter;
  std::string m_name;
  int m_steps = 0;
};

constexpr uint32_t kVocab = 512;
constexpr uint32_t kHidden = 64;
constexpr uint32_t kStepRows = 4;

std::vector<int32_t> tokens(size_t n, size_t salt) {
  std::vector<int32_t> p;
  for (size_t i = 0; i < n; ++i) p.push_back(static_cast<int32_t>((i * 37 + 11 + salt) % kVocab));
  return p;
}

// A partner that never hands the turn back would hang the test: fail it instead.
template <typename T>
T finish(std::future<T>& run, const char* what) {
  if (run.wait_for(std::chrono::seconds(180)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish: its turn was never handed over\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return run.get();
}

class ModelTurns : public NspRunTest {
 protected:
  void SetUp() override {
    NspRunTest::SetUp();
    json d = tinyDecoder();
    d["ar"] = {1, kStepRows};
    d["target_hidden_states"] = true;
    addModel(d);
    for (auto* m : {&plain, &featured}) {
      *m = std::make_unique<PairedModel>(env, params);
      ASSERT_TRUE(load(**m)) << failedStep << ": " << (*m)->m_lastError;
      (*m)->pairOn(&flag);
    }
    ASSERT_TRUE(featured->tensorOf("target_hidden_states"));
    featured->featureWidth(kHidden);
    plainSteps = std::make_shared<StepRecorder>(log, 'T');
    featuredSteps = std::make_shared<StepRecorder>(log, 'F');
    ASSERT_TRUE(plain->registerModelIOAdaptor(plainSteps));
    ASSERT_TRUE(featured->registerModelIOAdaptor(featuredSteps));
  }

  // The featured model's run over `rows` token rows, each with a row of features.
  std::future<size_t> runFeatured(size_t rows) {
    features.assign(rows * kHidden, 0.25f);
    return std::async(std::launch::async, [this, rows] {
      std::vector<float> out;
      return featured->runInference(tokens(rows, 5), {}, features.data(), {}, 0, false, {}, out, false);
    });
  }

  std::atomic<int32_t> flag{0};
  std::unique_ptr<PairedModel> plain;
  std::unique_ptr<PairedModel> featured;
  std::shared_ptr<StepRecorder> plainSteps;
  std::shared_ptr<StepRecorder> featuredSteps;
  StepLog log;
  std::vector<float> features;
};

TEST_F(ModelTurns, StepsAlternateStrictlyStartingWithTheFeaturelessRun) {
  constexpr size_t kRows = 3 * kStepRows;
  // The featured run is started first; it still waits for the other one's first step.
  auto withFeatures = runFeatured(kRows);
  auto withoutFeatures = std::async(std::launch::async, [this] {
    std::vector<float> out;
    return plain->runInference(tokens(kRows, 0), {}, nullptr, {}, 0, false, {}, out, false);
  });
  EXPECT_EQ(finish(withoutFeatures, "the featureless run"), 1u);
  EXPECT_EQ(finish(withFeatures, "the featured run"), 1u);
  EXPECT_EQ(log.order(), "TFTFTF");
}

// The featureless run fails in its second step (every graph execution fails from then on
// until the partner's next step clears it); its partner still gets that turn and finishes.
TEST_F(ModelTurns, AFailedStepStillReleasesThePartner) {
  SimLib lib{"libQnnHtp.so"};
  const auto inject = lib.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimHtp_inject");
  plainSteps->onStep = [&](int step) {
    if (step == 2) inject("graphExecute", 1002, 0);
  };
  featuredSteps->onStep = [&](int step) {
    if (step == 2) inject("graphExecute", 0, 0);
  };
  auto withFeatures = runFeatured(2 * kStepRows);
  auto withoutFeatures = std::async(std::launch::async, [this] {
    std::vector<float> out;
    return plain->runInference(tokens(3 * kStepRows, 0), {}, nullptr, {}, 0, false, {}, out, false);
  });
  std::string failure;
  try {
    finish(withoutFeatures, "the failing run");
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "Failed to execute graph 0");
  EXPECT_EQ(finish(withFeatures, "the partner of the failing run"), 1u);
  EXPECT_EQ(log.order(), "TFTF");
}

// A pause ends the featureless run between steps; the partner takes the next turn, and the
// resumed run goes on alternating with it.
TEST_F(ModelTurns, APausedRunHandsTheTurnOverAndResumesInTurn) {
  constexpr size_t kRows = 3 * kStepRows;
  plainSteps->onStep = [&](int step) {
    if (step == 2) plain->pauseQuery();
  };
  auto withFeatures = runFeatured(kRows);
  auto withoutFeatures = std::async(std::launch::async, [this] {
    std::vector<float> out;
    const std::vector<int32_t> all = tokens(kRows, 0);
    const size_t done = plain->runInference(all, {}, nullptr, {}, 0, false, {}, out, false);
    if (done != 2 * kStepRows) return done;
    const std::vector<int32_t> rest(all.begin() + static_cast<std::ptrdiff_t>(done), all.end());
    return done + plain->runInference(rest, {}, nullptr, {}, 0, false, {}, out, false);
  });
  EXPECT_EQ(finish(withoutFeatures, "the paused run"), 2 * kStepRows + 1);
  EXPECT_EQ(finish(withFeatures, "the partner of the paused run"), 1u);
  EXPECT_EQ(log.order(), "TFTFTF");
  EXPECT_FALSE(NspAccess::pauseFlag(*plain).load());
}

}  // namespace nsp_model_turns_concurrency_test
}  // namespace
}  // namespace tevra::test
