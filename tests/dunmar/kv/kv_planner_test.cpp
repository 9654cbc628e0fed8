// Cutting a request into inference steps.
#include <gtest/gtest.h>

#include "KVFixture.hpp"
#include "support/Exception.hpp"

namespace {
namespace kv_planner_test {

using dunmar::DECODER;
using dunmar::DECODER_PREFILL;
using dunmar::InferenceStep;
using tevra::test::KVFixture;

// Checks how a request for a number of tokens is cut into inference steps, given the registered
// variants, the variants that yield logits and the context limit. A test goes through
// PlanFixture::setUp first, then calls prepareInferenceStrategy and compares the resulting plan,
// usually as formatted text, or expects a false return or a ContextLimitException. Tests that
// start with a filled cache set the past count and the group's cache state between those two
// calls, since planning reads them. The table-driven cases share one test body, and the last two
// tests cover variant registration and the mapping of a step onto a group's own variant.
struct Variant {
  int ar;
  int cl;
  // Entries written with two numbers count as ordinary decoder variants; a row has to spell out
  // DECODER_PREFILL for the excludePrefill argument to matter.
  int type = DECODER;
};

// Builds a planner with one cache group for a chosen set of variants. A test can create several of
// these in a loop, so that no plan or cache count carries over from one request to the next.
struct PlanFixture : KVFixture {
  // Has to be filled before setUp, which hands it to the planner ahead of initialize. Left empty,
  // no variant is limited to the last row of its window.
  std::set<dunmar::Variant> kvLastRow;
  // One concat group "past_" whose buffers hold the largest variant.
  void setUp(const std::vector<Variant>& variants, std::set<dunmar::Variant> logits, int maxContext,
             const dunmar::ContextManagementConfig& config = {}) {
    graph.addKVPair("past_", 0, 0, 1, 1, 4096, 128, QNN_DATATYPE_UFIXED_POINT_8, 1, 8192);
    graph.build();
    make();
    for (const Variant& v : variants) kv->registerVariant(v.ar, v.cl, v.type);
    addGroup("past_", false, 1, 1, config);
    kv->setLogitVariants(std::move(logits));
    kv->setLastRowLogitVariants(kvLastRow);
    kv->initialize(maxContext, "past_");
    // A fatal assertion in a helper returns from the helper alone, so the calling test still runs
    // on after a failed initialisation.
    ASSERT_FALSE(kv->failed()) << kv->m_lastError;
  }
};

// Turns a plan into text so that one comparison covers the variant, context length, past counts,
// token count and both indices of each step, and a mismatch prints readable steps.
std::vector<std::string> formats(const std::vector<InferenceStep>& plan) {
  std::vector<std::string> out;
  for (const InferenceStep& s : plan) out.push_back(s.format());
  return out;
}

// 300 tokens cut by 128 give 128, 128 and 44. The variant of 128 yields no logits here, so the
// last 44 are split: 43 stay on it and the final token runs on the variant of 1, starting at 299.
// In each expected step new_idx is the context length less the variant size, as in 4096 - 128 =
// 3968.
TEST(KVPlanner, WorkedExampleEndsOnTheLogitVariant) {
  PlanFixture f;
  f.setUp({{128, 4096}, {1, 4096}}, {{1, 4096}}, 4096);
  ASSERT_TRUE(f.kv->prepareInferenceStrategy(300, false));
  const std::vector<std::string> expected = {
      "AR-128 CL-4096 n_past=0 n_kv=0 n_process=128 @ past_idx=0 new_idx=3968",
      "AR-128 CL-4096 n_past=128 n_kv=128 n_process=128 @ past_idx=0 new_idx=3968",
      "AR-128 CL-4096 n_past=256 n_kv=256 n_process=43 @ past_idx=0 new_idx=3968",
      "AR-1 CL-4096 n_past=299 n_kv=299 n_process=1 @ past_idx=0 new_idx=4095",
  };
  EXPECT_EQ(formats(f.kv->getPlan()), expected);
  EXPECT_TRUE(f.capture.logged("Post-processing so that last step contains a logit containing variant"));
  // Steps are numbered from zero in the log, so the fourth and last one is step 3.
  EXPECT_TRUE(f.capture.logged("Step 3: " + expected[3]));

  InferenceStep s;
  int handed = 0;
  // Draining the plan: isLastStep refers to the step just handed out, so it turns true with the
  // fourth call and not before it.
  while (f.kv->nextInferenceStep(s)) {
    ++handed;
    EXPECT_EQ(f.kv->isLastStep(), handed == 4);
  }
  EXPECT_EQ(handed, 4);
  // Once the last step has been handed out the plan is no longer active, and a further call
  // returns false instead of starting over.
  EXPECT_FALSE(f.kv->isPlanActive());
  EXPECT_FALSE(f.kv->nextInferenceStep(s));
}

// A variant whose logits hold only its window's last row must end a plan with a full window:
// the short tail goes to the largest smaller logit variant it fills.
TEST(KVPlanner, LastRowLogitVariantEndsOnAFullWindow) {
  // With 45 tokens, 13 are left after the first 32. They do not fill 32 but do fill 8, so 5 stay
  // on the wide variant and the last 8 start at 37. With 37 tokens the tail of 5 is too short for
  // 8, so 4 stay and a single token ends the plan. With 33 the tail is exactly 1, so no partly
  // filled wide step is needed, and 64 already ends on a full window.
  const struct {
    int n;
    std::vector<std::string> steps;
  } cases[] = {
      {64,
       {"AR-32 CL-4096 n_past=0 n_kv=0 n_process=32 @ past_idx=0 new_idx=4064",
        "AR-32 CL-4096 n_past=32 n_kv=32 n_process=32 @ past_idx=0 new_idx=4064"}},
      {45,
       {"AR-32 CL-4096 n_past=0 n_kv=0 n_process=32 @ past_idx=0 new_idx=4064",
        "AR-32 CL-4096 n_past=32 n_kv=32 n_process=5 @ past_idx=0 new_idx=4064",
        "AR-8 CL-4096 n_past=37 n_kv=37 n_process=8 @ past_idx=0 new_idx=4088"}},
      {33,
       {"AR-32 CL-4096 n_past=0 n_kv=0 n_process=32 @ past_idx=0 new_idx=4064",
        "AR-1 CL-4096 n_past=32 n_kv=32 n_process=1 @ past_idx=0 new_idx=4095"}},
      {37,
       {"AR-32 CL-4096 n_past=0 n_kv=0 n_process=32 @ past_idx=0 new_idx=4064",
        "AR-32 CL-4096 n_past=32 n_kv=32 n_process=4 @ past_idx=0 new_idx=4064",
        "AR-1 CL-4096 n_past=36 n_kv=36 n_process=1 @ past_idx=0 new_idx=4095"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    PlanFixture f;
    // Only the variant of 32 carries the last-row restriction; 8 and 1 may therefore take over the
    // tail.
    f.kvLastRow = {{32, 4096}};
    f.setUp({{32, 4096}, {8, 4096}, {1, 4096}}, {{32, 4096}, {8, 4096}, {1, 4096}}, 4096);
    ASSERT_TRUE(f.kv->prepareInferenceStrategy(c.n, false));
    EXPECT_EQ(formats(f.kv->getPlan()), c.steps);
  }
}

// A request that fills the context exactly, 4096 tokens, is planned; one token more throws. The
// exception carries a general message and a status, while m_lastError holds the specific reason.
TEST(KVPlanner, MaximumContextIsTheLimit) {
  PlanFixture f;
  f.setUp({{128, 4096}, {1, 4096}}, {{1, 4096}}, 4096);
  EXPECT_TRUE(f.kv->prepareInferenceStrategy(4096, false));
  // A copy, because auto drops any reference; the comparison after the failed request would
  // otherwise look at the same plan twice.
  const auto before = f.kv->getPlan();
  try {
    f.kv->prepareInferenceStrategy(4097, false);
    FAIL() << "no exception";
  } catch (const tevra::ContextLimitException& e) {
    EXPECT_STREQ(e.what(), "Context Size was exceeded.");
    EXPECT_EQ(e.status(), 4);
  }
  EXPECT_EQ(f.kv->m_lastError, "Requested input exceeds the maximum context size.");
  EXPECT_TRUE(f.kv->failed());
  EXPECT_EQ(f.kv->getPlan(), before);  // an earlier plan stays
}

// One row of the table, with three kinds of outcome: a non-null error means an exception, an empty
// step list without an error means a plain false return, and otherwise the plan must match the
// steps exactly.
struct PlanCase {
  const char* name;
  std::vector<Variant> variants;
  // The final step must run on one of these. If only the variant of 1 is listed, 128 tokens become
  // 127 and 1 instead of a single full step. If the tail already fits a listed variant, the step
  // is moved there whole: a last single token goes to the variant of 2 and still processes 1.
  std::set<dunmar::Variant> logits;
  // The overall limit, which may exceed what the variants can hold: 17 tokens are under 64 but
  // still fail when the sole variant is 16 wide with a context of 16.
  int maxContext;
  // Decides what happens when the past outgrows the cache. For a variant of 4 with a context of 16
  // the cache holds 12. Under SLIDING_WINDOW the fifth step of a 20-token request has n_past=16
  // but n_kv held at 12; with 0 the same request throws.
  uint8_t longContext;
  int n;
  // For 3 tokens with a prefill variant of 4 and a decoder variant of 1, false gives steps of 2
  // and 1, and true gives three steps of 1.
  bool excludePrefill;
  std::vector<std::string> steps;  // empty: expect failure
  const char* error;               // ContextLimitException message, or null
};

class KVPlannerTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(KVPlannerTable, Plans) {
  const PlanCase& c = GetParam();
  PlanFixture f;
  dunmar::ContextManagementConfig config;
  config.type = c.longContext;
  f.setUp(c.variants, c.logits, c.maxContext, config);
  // Must come before the check for empty steps: rows that throw leave steps empty too, and the
  // unguarded call further down would let their exception escape.
  if (c.error != nullptr) {
    EXPECT_THROW(f.kv->prepareInferenceStrategy(c.n, c.excludePrefill), tevra::ContextLimitException);
    EXPECT_EQ(f.kv->m_lastError, c.error);
    return;
  }
  const bool ok = f.kv->prepareInferenceStrategy(c.n, c.excludePrefill);
  // A plain failure is reported by the return value and a log line, with no exception and no
  // active plan.
  if (c.steps.empty()) {
    EXPECT_FALSE(ok);
    EXPECT_FALSE(f.kv->isPlanActive());
    EXPECT_TRUE(f.capture.logged("Failed to prepare the Inference strategy"));
    return;
  }
  ASSERT_TRUE(ok);
  EXPECT_EQ(formats(f.kv->getPlan()), c.steps);
}

// Variant size and context length are equal, which leaves no room for past entries; a request has
// to fit in one step that starts from zero.
const dunmar::Variant k16{16, 16};

// The row that changes context mid-plan shows the capacity rule. A variant of 4 with a context of
// 16 holds 12 past entries, which three steps fill. A fourth step there would leave no room for
// the fifth, so the plan moves to the context of 32 at n_past=12 and stays on it for the remaining
// 8 tokens.
INSTANTIATE_TEST_SUITE_P(
    Cases, KVPlannerTable,
    ::testing::Values(
        PlanCase{"WholeContextVariantReplansFromStart", {{16, 16}}, {k16}, 64, 0, 10, false,
                 {"AR-16 CL-16 n_past=0 n_kv=0 n_process=10 @ past_idx=0 new_idx=0"}, nullptr},
        PlanCase{"WholeContextVariantTooSmall", {{16, 16}}, {k16}, 64, 0, 17, false, {},
                 "Input is too large for maximum context length available"},
        PlanCase{"SwitchesToLongerContextMidPlan",
                 {{4, 16}, {1, 16}, {4, 32}, {1, 32}},
                 {{4, 16}, {4, 32}},
                 32,
                 0,
                 20,
                 false,
                 {"AR-4 CL-16 n_past=0 n_kv=0 n_process=4 @ past_idx=0 new_idx=12",
                  "AR-4 CL-16 n_past=4 n_kv=4 n_process=4 @ past_idx=0 new_idx=12",
                  "AR-4 CL-16 n_past=8 n_kv=8 n_process=4 @ past_idx=0 new_idx=12",
                  "AR-4 CL-32 n_past=12 n_kv=12 n_process=4 @ past_idx=0 new_idx=28",
                  "AR-4 CL-32 n_past=16 n_kv=16 n_process=4 @ past_idx=0 new_idx=28"},
                 nullptr},
        PlanCase{"LongContextClampsTheCache",
                 {{4, 16}},
                 {{4, 16}},
                 64,
                 dunmar::ContextManagementConfig::SLIDING_WINDOW,
                 20,
                 false,
                 {"AR-4 CL-16 n_past=0 n_kv=0 n_process=4 @ past_idx=0 new_idx=12",
                  "AR-4 CL-16 n_past=4 n_kv=4 n_process=4 @ past_idx=0 new_idx=12",
                  "AR-4 CL-16 n_past=8 n_kv=8 n_process=4 @ past_idx=0 new_idx=12",
                  "AR-4 CL-16 n_past=12 n_kv=12 n_process=4 @ past_idx=0 new_idx=12",
                  "AR-4 CL-16 n_past=16 n_kv=12 n_process=4 @ past_idx=0 new_idx=12"},
                 nullptr},
        PlanCase{"WithoutLongContextTheCacheOverflows", {{4, 16}}, {{4, 16}}, 64, 0, 20, false, {},
                 "Input is too large and cannot be processed"},
        PlanCase{"ExcludedPrefillIsNeverChosen",
                 {{4, 64, DECODER_PREFILL}, {1, 64}},
                 {{1, 64}},
                 64,
                 0,
                 3,
                 true,
                 {"AR-1 CL-64 n_past=0 n_kv=0 n_process=1 @ past_idx=0 new_idx=63",
                  "AR-1 CL-64 n_past=1 n_kv=1 n_process=1 @ past_idx=0 new_idx=63",
                  "AR-1 CL-64 n_past=2 n_kv=2 n_process=1 @ past_idx=0 new_idx=63"},
                 nullptr},
        PlanCase{"PrefillChosenWhenAllowed",
                 {{4, 64, DECODER_PREFILL}, {1, 64}},
                 {{1, 64}},
                 64,
                 0,
                 3,
                 false,
                 {"AR-4 CL-64 n_past=0 n_kv=0 n_process=2 @ past_idx=0 new_idx=60",
                  "AR-1 CL-64 n_past=2 n_kv=2 n_process=1 @ past_idx=0 new_idx=63"},
                 nullptr},
        // Only excluded variants: an orderly failure instead of steps that process nothing.
        PlanCase{"OnlyExcludedVariantsFail", {{4, 64, DECODER_PREFILL}}, {{4, 64}}, 64, 0, 3, true, {}, nullptr},
        PlanCase{"ContextWithOnlyExcludedVariantsIsSkipped",
                 {{4, 32, DECODER_PREFILL}, {4, 64}},
                 {{4, 64}},
                 64,
                 0,
                 3,
                 true,
                 {"AR-4 CL-64 n_past=0 n_kv=0 n_process=3 @ past_idx=0 new_idx=60"},
                 nullptr},
        PlanCase{"EmptyRequestFails", {{4, 64}}, {{4, 64}}, 64, 0, 0, false, {}, nullptr},
        PlanCase{"LastStepSplit",
                 {{128, 4096}, {1, 4096}},
                 {{1, 4096}},
                 4096,
                 0,
                 128,
                 false,
                 {"AR-128 CL-4096 n_past=0 n_kv=0 n_process=127 @ past_idx=0 new_idx=3968",
                  "AR-1 CL-4096 n_past=127 n_kv=127 n_process=1 @ past_idx=0 new_idx=4095"},
                 nullptr},
        // The only step is replaced and keeps its own start.
        PlanCase{"OnlyStepReplaced",
                 {{128, 4096}, {1, 4096}},
                 {{128, 4096}},
                 4096,
                 0,
                 1,
                 false,
                 {"AR-128 CL-4096 n_past=0 n_kv=0 n_process=1 @ past_idx=0 new_idx=3968"},
                 nullptr},
        PlanCase{"LastStepReplacedAfterAnother",
                 {{4, 64}, {1, 64}, {2, 64}},
                 {{2, 64}},
                 64,
                 0,
                 5,
                 false,
                 {"AR-4 CL-64 n_past=0 n_kv=0 n_process=4 @ past_idx=0 new_idx=60",
                  "AR-2 CL-64 n_past=4 n_kv=4 n_process=1 @ past_idx=0 new_idx=62"},
                 nullptr}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// The final logit step stays on the context length that holds the cache.
TEST(KVPlanner, LogitStepKeepsTheContextLength) {
  PlanFixture f;
  f.setUp({{4, 16}, {1, 16}, {4, 32}, {1, 32}}, {{1, 16}, {1, 32}}, 32);
  // The past count, the group's n_kv and its active variant describe one state and are set
  // together: 16 entries are held, more than the 12 that a variant of 4 keeps with a context of
  // 16, so the active context is 32.
  dunmar::KVManagerTestAccess::setNPast(*f.kv, 16);
  f.kv->getDefaultGroup()->n_kv = 16;
  f.kv->getDefaultGroup()->activeVariant = {4, 32};
  // Six tokens give 4 and 2, and the 2 are split so that the last one yields logits. The variant
  // of 1 is listed for both contexts, but by then 21 entries are cached, which only the context of
  // 32 can hold.
  ASSERT_TRUE(f.kv->prepareInferenceStrategy(6, false));
  const std::vector<std::string> expected = {
      "AR-4 CL-32 n_past=16 n_kv=16 n_process=4 @ past_idx=0 new_idx=28",
      "AR-4 CL-32 n_past=20 n_kv=20 n_process=1 @ past_idx=0 new_idx=28",
      "AR-1 CL-32 n_past=21 n_kv=21 n_process=1 @ past_idx=0 new_idx=31",
  };
  EXPECT_EQ(formats(f.kv->getPlan()), expected);
}

// Near the end of the context the widest variant's cache no longer holds the past: the plan
// finishes on a narrower variant of the same context length, every step within its
// variant's past capacity (the tokens of the steps before the last as well), and a request
// that no variant holds throws the context limit instead of planning a step that cannot run.
TEST(KVPlanner, EveryStepFitsItsVariantNearTheEndOfTheContext) {
  constexpr int kContext = 256;
  struct Request {
    int nPast;
    int n;
  };
  std::vector<Request> requests;
  for (int n = 1; n <= kContext; ++n) requests.push_back({0, n});  // 225..255 among them
  // The starting points surround 224, the past capacity of the variant of 32 (256 - 32), and run
  // up to 255, where a single token still fits. The inner loop stops where past and request
  // together reach 256.
  for (int nPast : {100, 200, 223, 224, 225, 230, 238, 250, 254, 255})
    for (int n = 1; nPast + n <= kContext; ++n) requests.push_back({nPast, n});
  for (const Request& q : requests) {
    SCOPED_TRACE("n_past " + std::to_string(q.nPast) + " n " + std::to_string(q.n));
    PlanFixture f;
    f.setUp({{1, kContext}, {32, kContext}}, {{1, kContext}, {32, kContext}}, kContext);
    dunmar::KVManagerTestAccess::setNPast(*f.kv, q.nPast);
    dunmar::CacheGroup& group = *f.kv->getDefaultGroup();
    group.n_kv = q.nPast;
    // The variant of 1 holds 255 past entries, so it is a valid holder for every starting point in
    // the list.
    group.activeVariant = {1, kContext};
    ASSERT_TRUE(f.kv->prepareInferenceStrategy(q.n, false)) << f.kv->m_lastError;
    const std::vector<InferenceStep>& plan = f.kv->getPlan();
    ASSERT_FALSE(plan.empty());
    // Running count of tokens covered so far. Each step must begin where the one before it ended,
    // which rules out gaps and overlaps.
    int past = q.nPast;
    for (size_t i = 0; i < plan.size(); ++i) {
      const InferenceStep& s = plan[i];
      SCOPED_TRACE(s.format());
      const int capacity = group.cacheManager->getPastCapacity(s.variant, s.ctx_size);
      EXPECT_EQ(s.n_past, past);
      EXPECT_EQ(s.n_kv, past);
      EXPECT_GT(s.n_process, 0);
      EXPECT_LE(s.n_process, s.variant);
      EXPECT_LE(s.n_kv, capacity);
      // Every step but the last must also leave room for its own tokens, because the next step
      // reads them as past. A final step of 32 on 224 past entries is therefore allowed, although
      // the sum of 256 exceeds the capacity.
      if (i + 1 < plan.size()) {
        EXPECT_LE(s.n_kv + s.n_process, capacity);
      }
      past += s.n_process;
    }
    // Together with the check on each start, this shows that the plan covers the request exactly.
    EXPECT_EQ(past, q.nPast + q.n);
  }
  // A step of 32 holds 224 past entries: with 238 the last 4 tokens go one at a time.
  {
    PlanFixture f;
    f.setUp({{1, kContext}, {32, kContext}}, {{1, kContext}, {32, kContext}}, kContext);
    dunmar::KVManagerTestAccess::setNPast(*f.kv, 238);
    f.kv->getDefaultGroup()->n_kv = 238;
    f.kv->getDefaultGroup()->activeVariant = {1, kContext};
    ASSERT_TRUE(f.kv->prepareInferenceStrategy(4, false));
    EXPECT_EQ(formats(f.kv->getPlan()),
              (std::vector<std::string>{"AR-1 CL-256 n_past=238 n_kv=238 n_process=1 @ past_idx=0 new_idx=255",
                                        "AR-1 CL-256 n_past=239 n_kv=239 n_process=1 @ past_idx=0 new_idx=255",
                                        "AR-1 CL-256 n_past=240 n_kv=240 n_process=1 @ past_idx=0 new_idx=255",
                                        "AR-1 CL-256 n_past=241 n_kv=241 n_process=1 @ past_idx=0 new_idx=255"}));
  }
  // Beyond the context, and where only the wide variant exists and its cache is full.
  for (const Request& q : {Request{0, 257}, Request{238, 19}, Request{255, 2}}) {
    SCOPED_TRACE("n_past " + std::to_string(q.nPast) + " n " + std::to_string(q.n));
    PlanFixture f;
    f.setUp({{1, kContext}, {32, kContext}}, {{1, kContext}, {32, kContext}}, kContext);
    dunmar::KVManagerTestAccess::setNPast(*f.kv, q.nPast);
    f.kv->getDefaultGroup()->n_kv = q.nPast;
    EXPECT_THROW(f.kv->prepareInferenceStrategy(q.n, false), tevra::ContextLimitException);
    EXPECT_EQ(f.kv->m_lastError, "Requested input exceeds the maximum context size.");
  }
  // A final step whose past fits runs (its tokens may not all be kept); one that needs a
  // step after it, or whose past does not fit, does not.
  for (const Request& q : {Request{225, 1}, Request{200, 33}}) {
    SCOPED_TRACE("n_past " + std::to_string(q.nPast) + " n " + std::to_string(q.n));
    PlanFixture f;
    f.setUp({{32, kContext}}, {{32, kContext}}, kContext);
    dunmar::KVManagerTestAccess::setNPast(*f.kv, q.nPast);
    f.kv->getDefaultGroup()->n_kv = q.nPast;
    EXPECT_THROW(f.kv->prepareInferenceStrategy(q.n, false), tevra::ContextLimitException);
    EXPECT_EQ(f.kv->m_lastError, "Input is too large and cannot be processed");
    EXPECT_FALSE(f.kv->isPlanActive());
  }
}

TEST(KVPlanner, RegisterVariantIgnoresUnknownContextAndDuplicates) {
  PlanFixture f;
  f.setUp({{4, 64}, {4, 64}, {1, -1}}, {{4, 64}}, 64);
  // Variants are grouped by context length. The repeated entry adds nothing, and the one with a
  // context of -1 creates no group of its own.
  ASSERT_EQ(f.kv->getVariants().size(), 1u);
  EXPECT_EQ(f.kv->getVariants().at(64).size(), 1u);
}

TEST(KVPlanner, MapInferenceStepUsesTheGroupsVariant) {
  PlanFixture f;
  f.setUp({{4, 64}}, {{4, 64}}, 64);
  dunmar::CacheGroup& g = *f.kv->getDefaultGroup();
  // The group runs this variant with a context of 32 where the planner's step says 64.
  g.variantMap[{4, 64}] = {4, 32};
  g.n_kv = 7;
  const InferenceStep in{4, 64, 10, 3, 4, 0, 60};
  // The mapped step takes its context from the group's map and n_kv=7 from the group instead of
  // the 3 passed in, and new_idx is worked out again as 32 - 4 = 28. n_past and n_process pass
  // through unchanged.
  const InferenceStep out = g.mapInferenceStep(in);
  EXPECT_EQ(out.format(), "AR-4 CL-32 n_past=10 n_kv=7 n_process=4 @ past_idx=0 new_idx=28");
  EXPECT_EQ(InferenceStep{}.format(), "AR-0 CL-0 n_past=0 n_kv=0 n_process=0 @ past_idx=0 new_idx=0");
  // Formatting does no range checks: negative values are printed as they are, which gives the
  // double dash after CL.
  EXPECT_EQ((InferenceStep{1, -1, 0, 0, 0, 0, -5}.format()),
            "AR-1 CL--1 n_past=0 n_kv=0 n_process=0 @ past_idx=0 new_idx=-5");
}

}  // namespace kv_planner_test
}  // namespace
