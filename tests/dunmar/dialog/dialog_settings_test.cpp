// Settings a dialog forwards to its engines, over scripted engines: the three LoRA operations
// with their refusals and shared-engine claims, the LoRA switch timing, execution priority,
// the settings every engine receives, and the requantisation of look-up-table embeddings.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "dunmar/encoders/Encoder.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace tevra::test {
namespace {
namespace dialog_settings_test {

using dunmar::Dialog;
using nlohmann::json;
using Line = CapturingLogger::Line;

// Levels of the captured lines, compared as numbers. kInfo is also given to the capturing logger,
// and the adaptor test relies on a line at that level.
constexpr int32_t kError = 1;
constexpr int32_t kWarn = 2;
constexpr int32_t kInfo = 3;

// The test clock's time. The tests share it and do not reset it, so checks rest on differences and
// not on absolute values.
std::atomic<uint64_t> g_now{1000};
uint64_t testClock() { return g_now.load(); }

class DialogSettings : public ::testing::Test {
 protected:
  void SetUp() override { fixture.env()->addLogger(log.logger()); }

  // An array replaces the configured engines; an object is merged into the configured engine's
  // settings, where its keys add or override. The default empty object leaves the config as it is.
  std::unique_ptr<Dialog> make(json engine = json::object()) {
    json config = fixture.config();
    if (engine.is_array()) {
      config["engine"] = engine;
    } else {
      config["engine"].update(engine);
    }
    auto dialog = Dialog::create(fixture.env(), "dialog0", config);
    dunmar::DialogTestAccess::clock(*dialog) = &testClock;
    // Both records are emptied last, so that tests can compare them whole without what creation
    // left there. The call list is static and shared by the scripted engines, so it also collects
    // the calls of a second dialog.
    log.clear();
    ScriptedEngine::clearCalls();
    return dialog;
  }
  // The cast is unchecked, so the role must belong to a scripted engine; at() throws if the dialog
  // has no such role.
  static ScriptedEngine& scripted(Dialog& dialog, const std::string& role = "primary") {
    return static_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(dialog).at(role));
  }

  DialogFixture fixture;
  CapturingLogger log{kInfo};
};

// One LoRA operation as the table of its lines names it.
struct LoraOperation {
  const char* name;
  std::function<bool(Dialog&, const std::string& role)> run;
  // This text and the next two are compared as whole lines. Their prefixes differ between
  // operations: the busy line of applyLoraStrength begins with dialog-setStrength.
  const char* invalidRole;
  const char* busy;
  const char* failure;
  const char* refusedCall;  // the engine operation a refusal names
};

const LoraOperation kLoraOperations[] = {
    {"applyLoraAdapter", [](Dialog& d, const std::string& role) { return d.applyLoraAdapter("a", role); },
     "Dialog::applyLoraAdapter: specified x engine type is invalid for apply LoRA adapters.",
     "dialog-applyLoraAdapter: failed for a as shared engine primary is busy", "dialog-applyLoraAdapter: failed for a",
     "applyLoraAdapter"},
    {"applyLoraStrength", [](Dialog& d, const std::string& role) { return d.applyLoraStrength("a", role, 0.5f); },
     "Dialog::applyLoraAdapter: specified x engine type is invalid for set LoRA strength.",
     "dialog-setStrength: failed for a as shared engine primary is busy", "dialog-applyLoraStrength: failed for a",
     "setLoraStrength"},
    {"releaseLoraAdapter", [](Dialog& d, const std::string& role) { return d.releaseLoraAdapter("a", role); },
     "Dialog::releaseLoraAdapter: special x engine type is invalid.",
     "dialog-releaseLoraAdapter: failed for a as shared engine primary is busy",
     "dialog-releaseLoraAdapter: failed for a", "releaseLoraAdapter"},
};

TEST_F(DialogSettings, LoraOperationsRefuseAndClaim) {
  for (const LoraOperation& op : kLoraOperations) {
    SCOPED_TRACE(op.name);
    auto dialog = make({{"lora-adapters", {"a"}}});
    ScriptedEngine& engine = scripted(*dialog);

    EXPECT_FALSE(op.run(*dialog, "x"));
    EXPECT_EQ(log.lines(), (std::vector<Line>{{kError, op.invalidRole}}));

    log.clear();
    EXPECT_TRUE(op.run(*dialog, "primary"));
    EXPECT_TRUE(log.lines().empty());
    // The claim on the engine is down again after success, and below after an engine's refusal
    // too. A claim left set would make a shared engine refuse the next operation as busy.
    EXPECT_FALSE(engine.m_busy.load());

    log.clear();
    engine.refused.insert(op.refusedCall);
    EXPECT_FALSE(op.run(*dialog, "primary"));
    // A refusal by the engine is a warning, while a wrong role or a busy shared engine is an
    // error.
    EXPECT_EQ(log.lines(), (std::vector<Line>{{kWarn, op.failure}}));
    EXPECT_FALSE(engine.m_busy.load());
    engine.refused.clear();

    // A claim of its own engine by nobody else: the operation runs and clears it.
    engine.m_busy.store(true);
    EXPECT_TRUE(op.run(*dialog, "primary"));
    EXPECT_FALSE(engine.m_busy.load());

    // Shared and held by another dialog: refused, the holder's claim stays.
    log.clear();
    ScriptedEngine::clearCalls();
    // Listing the engine as shared is what makes its busy flag count: the same flag did not stop
    // the operation just above. The entry is the same engine object, so the call list below would
    // show a use of it.
    dunmar::DialogTestAccess::sharedEngines(*dialog)["primary"] =
        dunmar::DialogTestAccess::engines(*dialog).at("primary");
    engine.m_busy.store(true);
    EXPECT_FALSE(op.run(*dialog, "primary"));
    EXPECT_EQ(log.lines(), (std::vector<Line>{{kError, op.busy}}));
    EXPECT_TRUE(engine.m_busy.load());
    EXPECT_TRUE(ScriptedEngine::calls().empty());
    engine.m_busy.store(false);
  }
}

TEST_F(DialogSettings, LoraSwitchTiming) {
  auto dialog = make({{"lora-adapters", {"fast", "slow"}}});
  ScriptedEngine& engine = scripted(*dialog);
  uint64_t cost = 30;
  // cost is captured by reference, so a later assignment changes the next switch. The clock moves
  // only inside this call, so the measured time is exactly cost.
  engine.onApplyLora = [&] { g_now += cost; };

  EXPECT_TRUE(dialog->applyLoraAdapter("slow", "primary"));
  cost = 10;
  EXPECT_TRUE(dialog->applyLoraAdapter("fast", "primary"));
  const dunmar::Kpi& kpi = dunmar::DialogTestAccess::kpis(*dialog).loraSwitch;
  EXPECT_EQ(kpi.count, 2u);
  EXPECT_EQ(kpi.last, 10u);
  // The total is not a sum over switches: after 30 and then 10 it is 10, while min and max keep 10
  // and 30 over both.
  EXPECT_EQ(kpi.total, 10u);
  EXPECT_EQ(kpi.min, 10u);
  EXPECT_EQ(kpi.max, 30u);
  EXPECT_EQ(dialog->getAppliedLoraAdapter("primary"), "fast");

  // A failing switch clears last and total and counts nothing.
  EXPECT_FALSE(dialog->applyLoraAdapter("unknown", "primary"));
  EXPECT_EQ(kpi.count, 2u);
  EXPECT_EQ(kpi.last, 0u);
  EXPECT_EQ(kpi.total, 0u);
  EXPECT_EQ(kpi.max, 30u);

  // A role the dialog lacks touches nothing.
  EXPECT_TRUE(dialog->applyLoraAdapter("slow", "primary"));
  EXPECT_FALSE(dialog->applyLoraAdapter("slow", "secondary"));
  // Unlike the failed switch above, a missing role leaves last at 10 instead of clearing it, so
  // the role has to be checked before the timing fields are touched.
  EXPECT_EQ(kpi.count, 3u);
  EXPECT_EQ(kpi.last, 10u);

  log.clear();
  EXPECT_EQ(dialog->getAppliedLoraAdapter("secondary"), "");
  EXPECT_EQ(log.lines(), (std::vector<Line>{{kWarn, "Dialog::getAppliedLoraAdapter: engine role secondary not found"}}));
}

TEST_F(DialogSettings, ExecutionPriority) {
  auto dialog = make();
  EXPECT_TRUE(dialog->setExecutionPriority("primary", 200));
  EXPECT_EQ(ScriptedEngine::calls(), std::vector<std::string>{"primary.setExecutionPriority(200)"});
  EXPECT_TRUE(log.lines().empty());

  scripted(*dialog).refused.insert("setExecutionPriority");
  EXPECT_FALSE(dialog->setExecutionPriority("primary", 100));
  EXPECT_FALSE(dialog->setExecutionPriority("draft", 100));
  // A refusing engine gives a warning with the value; a role without an engine gives an error with
  // the role. The caller gets false in both cases.
  EXPECT_EQ(log.lines(), (std::vector<Line>{
                             {kWarn, "Dialog::setExecutionPriority: failed for 100"},
                             {kError, "Dialog::setExecutionPriority: specified draft engine type is invalid for "
                                      "execution priority setting."}}));
}

TEST_F(DialogSettings, EveryEngineIsAskedEvenAfterARefusal) {
  auto dialog = make(json{{{"type", "scripted"}, {"role", "primary"}},
                          {{"type", "scripted"}, {"role", "secondary"}, {"refuse", {"setVisionParam"}}},
                          {{"type", "scripted"}, {"role", "tertiary"}}});
  // The middle engine's refusal makes the result false, and three recorded calls show that it did
  // not stop the loop.
  EXPECT_FALSE(dialog->setVisionParam({1, 2}));
  EXPECT_EQ(ScriptedEngine::calls().size(), 3u);
  for (const std::string& call : ScriptedEngine::calls()) EXPECT_NE(call.find(".setVisionParam([1, 2])"), std::string::npos);

  ScriptedEngine::clearCalls();
  EXPECT_TRUE(dialog->setCrossAttentionHiddenStates({1.0f, 2.0f}));
  EXPECT_EQ(ScriptedEngine::calls().size(), 3u);
  scripted(*dialog, "tertiary").refused.insert("setCrossAttentionHiddenStates");
  EXPECT_FALSE(dialog->setCrossAttentionHiddenStates({}));
  // One line per call, with or without a refusal. The log has not been cleared since make(), so
  // setVisionParam and its refusal wrote no line.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Dialog::setCrossAttentionHiddenStates",
                                                   "Dialog::setCrossAttentionHiddenStates"}));

  ScriptedEngine::clearCalls();
  dialog->setPerformancePolicy(dunmar::PerformanceProfile30);
  EXPECT_EQ(*dialog->getPerformancePolicy(), dunmar::PerformanceProfile30);
  EXPECT_EQ(ScriptedEngine::calls().size(), 3u);
}

// Keeps the models it is set up for.
class RecordingAdaptor : public dunmar::ModelIOAdaptor {
 public:
  // Accepts without looking at its arguments; the tests compare only the adaptor's pointer.
  bool setup(std::shared_ptr<dunmar::Env>, dunmar::ModelIOSpec*) override { return true; }
  const std::string& getName() const override { return m_name; }

 private:
  std::string m_name = "recorder";
};

TEST_F(DialogSettings, ModelAdaptorReachesEveryEngineOnce) {
  auto dialog = make(json{{{"type", "scripted"}, {"role", "primary"}}, {{"type", "scripted"}, {"role", "secondary"}}});
  const auto adaptor = std::make_shared<RecordingAdaptor>();
  EXPECT_TRUE(dialog->registerModelAdaptor(adaptor));
  EXPECT_EQ(log.lines(), (std::vector<Line>{{kInfo, "Dialog::registerModelAdaptor"}}));
  for (const char* role : {"primary", "secondary"}) {
    ASSERT_EQ(scripted(*dialog, role).adaptors.size(), 1u) << role;
    EXPECT_EQ(scripted(*dialog, role).adaptors[0], adaptor);
  }
  // One engine's refusal is the dialog's; the other engine is still asked.
  for (const char* refusing : {"primary", "secondary"}) {
    SCOPED_TRACE(refusing);
    auto two = make(json{{{"type", "scripted"}, {"role", "primary"}}, {{"type", "scripted"}, {"role", "secondary"}}});
    scripted(*two, refusing).refused.insert("registerModelAdaptor");
    EXPECT_FALSE(two->registerModelAdaptor(adaptor));
    for (const char* role : {"primary", "secondary"}) EXPECT_EQ(scripted(*two, role).adaptors.size(), 1u) << role;
  }
}

TEST_F(DialogSettings, PolicyWithoutEnginesIsStored) {
  auto dialog = make(json::array());
  dialog->setPerformancePolicy(dunmar::PerformanceProfile70);
  // With no engine present, the returned pointer is to the dialog's own field, so it is valid only
  // as long as the dialog.
  EXPECT_EQ(dialog->getPerformancePolicy(), &dunmar::DialogTestAccess::performancePolicy(*dialog));
  EXPECT_EQ(*dialog->getPerformancePolicy(), dunmar::PerformanceProfile70);
}

TEST(Requantization, ScaleAndOffsetStayDefined) {
  // Expected results for offsets out of range: 1e9 x 1000 = 1e12 becomes kMax. Converting such a
  // double, or a NaN, straight to int32 is undefined in C++, so the range has to be handled first.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    double tableScale;
    int32_t tableOffset;
    double engineScale;
    int32_t engineOffset;
    double scale;
    int32_t offset;
  };
  // The scale is table scale / engine scale, and the offset is that scale x table offset - engine
  // offset. A zero engine scale cannot be divided by and gives 1 and 0. In the last row 1 / 1e-320
  // exceeds the range of a double and becomes infinite, and the NaN that follows gives offset 0.
  const Case cases[] = {
      {0.5, 10, 0.25, 3, 2.0, 17},           // 2 x 10 - 3
      {0.3, -7, 0.2, 0, 1.5, -10},           // -10.5 truncated toward zero
      {0.5, 10, 0.0, 3, 1.0, 0},             // no engine scale
      {1.0, 1000, 1e-9, 0, 1e9, kMax},       // beyond int32
      {1.0, -1000, 1e-9, 0, 1e9, kMin},
      {1.0, 0, 1e-320, 5, 1.0 / 1e-320, 0},  // inf x 0: NaN
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engineScale);
    dunmar::EmbeddingQuant table;
    table.scale = c.tableScale;
    table.offset = c.tableOffset;
    dunmar::EngineInputQuant engine;
    engine.scale = c.engineScale;
    engine.offset = c.engineOffset;
    dunmar::setRequantization(table, engine);
    // EXPECT_DOUBLE_EQ accepts values within 4 representable steps, which would let the largest
    // finite double pass for infinity.
    if (std::isinf(c.scale)) {
      EXPECT_TRUE(std::isinf(table.requantScale));
    } else {
      EXPECT_DOUBLE_EQ(table.requantScale, c.scale);
    }
    EXPECT_EQ(table.requantOffset, c.offset);
  }
}

TEST_F(DialogSettings, LoraSwitchRefreshesTheLookUpTableConversion) {
  auto dialog = make({{"lora-adapters", {"a"}},
                      {"tensor-param", {{"datatype", "QNN_DATATYPE_UFIXED_POINT_16"}, {"scale", 0.0}, {"offset", 4}, {"bytes", 2}}}});
  dunmar::DialogTestAccess::embeddingQuant(*dialog).scale = 0.5;
  dunmar::DialogTestAccess::embeddingQuant(*dialog).offset = 6;
  dunmar::DialogTestAccess::encoder(*dialog) = std::make_unique<dunmar::Encoder>();
  ASSERT_TRUE(dialog->applyLoraAdapter("a", "primary"));
  EXPECT_EQ(dunmar::DialogTestAccess::engineInputQuant(*dialog).dataType, "QNN_DATATYPE_UFIXED_POINT_16");
  EXPECT_EQ(dunmar::DialogTestAccess::engineInputQuant(*dialog).offset, 4);
  EXPECT_EQ(dunmar::DialogTestAccess::embeddingInputBytes(*dialog), 2u);
  // A zero engine scale gives the neutral conversion.
  EXPECT_EQ(dialog->embeddingQuant().requantScale, 1.0);
  // The offsets 6 and 4 take no part; a scale of 1 applied to them would have given 1 x 6 - 4 = 2.
  EXPECT_EQ(dialog->embeddingQuant().requantOffset, 0);
  // The order matters: the tensor parameters are read after the switch, so they describe the
  // engine with the new adapter.
  EXPECT_EQ(ScriptedEngine::calls(), (std::vector<std::string>{"primary.applyLoraAdapter(a)", "primary.getTensorParam(0)"}));

  dunmar::DialogTestAccess::perLayerEncoder(*dialog) = std::make_unique<dunmar::Encoder>();
  dunmar::DialogTestAccess::perLayerEmbeddingQuant(*dialog).scale = 0.5;
  ScriptedEngine::clearCalls();
  // The adapter is already applied, and the switch is still carried out. With a per-layer encoder
  // present, a second tensor is asked for after the first.
  ASSERT_TRUE(dialog->applyLoraAdapter("a", "primary"));
  EXPECT_EQ(ScriptedEngine::calls(), (std::vector<std::string>{"primary.applyLoraAdapter(a)", "primary.getTensorParam(0)",
                                                               "primary.getTensorParam(15)"}));
}

}  // namespace dialog_settings_test
}  // namespace
}  // namespace tevra::test
