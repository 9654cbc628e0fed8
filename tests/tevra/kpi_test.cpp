/*
 * Checks the timing counters, the profile events made from them, the texts of the profiling
 * enumerations and string trimming. A profile test fills a counter struct, gets an empty record,
 * passes the struct to a translate call and compares event names in order. The event type given to
 * that call picks the events, and for some events the counter values decide whether they appear.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/ProfileStat.hpp"
#include "support/Kpi.hpp"
#include "dunmar/common/StringUtils.hpp"

namespace {
namespace kpi_test {

using dunmar::Kpi;
using tevra::ProfileStat;

// Keeps the record's own order, so a comparison checks order and number as well as presence.
std::vector<std::string> names(const ProfileStat& stat) {
  std::vector<std::string> out;
  for (const auto& e : stat.events()) out.push_back(e->name);
  return out;
}

// The type is passed again to the translate calls, where it may differ from this one, as the
// engine case shows.
ProfileStat record(TevraProfile_EventType_t type) { return ProfileStat(type, 10, "dialog0", TEVRA_PROFILE_COMPONENTTYPE_DIALOG); }

TEST(Kpi, ToStringAndEmptyValues) {
  // The fields are count, last, total, min and max in microseconds, printed as milliseconds: the
  // average is 4500 / 3 = 1500, shown as 1.50.
  EXPECT_EQ((Kpi{3, 1500, 4500, 1000, 2000}.toString(" ")),
            "last:1.50 total:4.50 min:1.00 max:2.00 avg:1.50 (msec) count:3");
  // With a count of 0 the average is the total itself, 2.50, so nothing is divided by zero.
  EXPECT_EQ((Kpi{0, 0, 2500, 0, 0}.toString("|")),
            "last:0.00|total:2.50|min:0.00|max:0.00|avg:2.50 (msec)|count:0");
  Kpi k;
  // Starting at the largest value lets the first update become the minimum, whatever its size.
  EXPECT_EQ(k.min, UINT64_MAX);
  k.update(5);
  k.update(3);
  EXPECT_EQ((std::vector<uint64_t>{k.count, k.last, k.total, k.min, k.max}),
            (std::vector<uint64_t>{2, 3, 8, 3, 5}));
  k.reset();
  EXPECT_EQ(k.count, 0u);
  // Reset must restore this start value; from 0 no later update could lower the minimum.
  EXPECT_EQ(k.min, UINT64_MAX);
}

TEST(ProfileStat, DialogQueryEvents) {
  dunmar::DialogKpis kpis;
  kpis.promptTokens = 12;
  // 12.5 is exact in a float, so the comparison with a double below needs no tolerance.
  kpis.promptRate = 12.5f;
  kpis.prompt.update(700);
  kpis.generatedTokens = 3;
  kpis.generateRate = 100.0f;
  kpis.generate.update(900);
  auto plain = record(TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY);
  plain.translateDialogKpis(TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY, kpis);
  const std::vector<std::string> six = {"num-prompt-tokens",    "prompt-processing-rate",
                                        "time-to-first-token",  "num-generated-tokens",
                                        "token-generation-rate", "token-generation-time"};
  // applyEngineState and acceptanceRate are still unset here, so their two events are left out.
  EXPECT_EQ(names(plain), six);
  const auto events = plain.events();
  EXPECT_EQ(events[1]->kind, 3);
  EXPECT_EQ(events[1]->floatValue, 12.5);
  EXPECT_EQ(events[1]->unit, TEVRA_PROFILE_EVENTUNIT_TOKENS_PER_SEC);
  EXPECT_EQ(events[2]->intValue, 700u);
  EXPECT_EQ(events[2]->unit, TEVRA_PROFILE_EVENTUNIT_MICROSEC);
  EXPECT_EQ(events[0]->unit, TEVRA_PROFILE_EVENTUNIT_NONE);

  kpis.applyEngineState.update(40);
  kpis.acceptanceRate = 2.5f;
  auto full = record(TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY);
  full.translateDialogKpis(TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY, kpis);
  auto eight = six;
  eight.push_back("apply-engine-state");
  eight.push_back("token-acceptance-rate");
  EXPECT_EQ(names(full), eight);
  EXPECT_EQ(full.events().back()->unit, TEVRA_PROFILE_EVENTUNIT_TOKENS_PER_ITERATION);
}

TEST(ProfileStat, TranslatorsByEventType) {
  dunmar::DialogKpis dialog;
  dialog.init.update(11);
  struct Row {
    TevraProfile_EventType_t type;
    std::vector<std::string> expected;
  };
  // Only init was updated, yet the get-engine and bind-engine events are expected too: a zero time
  // hides the LoRA event but not these.
  const Row rows[] = {
      {TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE, {"init-time"}},
      {TEVRA_PROFILE_EVENTTYPE_DIALOG_GET_ENGINE, {"getEngine-time"}},
      {TEVRA_PROFILE_EVENTTYPE_DIALOG_BIND_ENGINE, {"bindEngine-time"}},
      {TEVRA_PROFILE_EVENTTYPE_APPLY_LORA, {}},  // switch time 0: no event
      {TEVRA_PROFILE_EVENTTYPE_DIALOG_FREE, {}},
  };
  for (const Row& row : rows) {
    auto stat = record(row.type);
    stat.translateDialogKpis(row.type, dialog);
    EXPECT_EQ(names(stat), row.expected) << row.type;
  }
  dialog.loraSwitch.update(9);
  auto lora = record(TEVRA_PROFILE_EVENTTYPE_APPLY_LORA);
  lora.translateDialogKpis(TEVRA_PROFILE_EVENTTYPE_APPLY_LORA, dialog);
  EXPECT_EQ(names(lora), std::vector<std::string>{"lora-adapter-switching-time"});

  dunmar::EncoderKpis encoder;
  auto created = record(TEVRA_PROFILE_EVENTTYPE_EMBEDDING_CREATE);
  created.translateEmbeddingKpis(TEVRA_PROFILE_EVENTTYPE_EMBEDDING_CREATE, encoder);
  EXPECT_EQ(names(created), std::vector<std::string>{"init-time"});
  auto generated = record(TEVRA_PROFILE_EVENTTYPE_EMBEDDING_GENERATE);
  generated.translateEmbeddingKpis(TEVRA_PROFILE_EVENTTYPE_EMBEDDING_GENERATE, encoder);
  EXPECT_EQ(names(generated), (std::vector<std::string>{"num-prompt-tokens", "prompt-processing-rate"}));
  auto other = record(static_cast<TevraProfile_EventType_t>(19));
  other.translateEmbeddingKpis(static_cast<TevraProfile_EventType_t>(19), encoder);
  EXPECT_TRUE(other.events().empty());

  dunmar::EngineKpis engine;
  engine.load.update(123);
  auto engineStat = record(TEVRA_PROFILE_EVENTTYPE_ENGINE_CREATE);
  // The record was made for ENGINE_CREATE, but the type of the call counts: ENGINE_FREE adds
  // nothing, so the single event found below comes from the second call.
  engineStat.translateEngineKpis(TEVRA_PROFILE_EVENTTYPE_ENGINE_FREE, engine);
  EXPECT_TRUE(engineStat.events().empty());
  engineStat.translateEngineKpis(TEVRA_PROFILE_EVENTTYPE_ENGINE_CREATE, engine);
  ASSERT_EQ(engineStat.events().size(), 1u);
  EXPECT_EQ(engineStat.events()[0]->intValue, 123u);
}

TEST(ProfileStat, EnumerationTexts) {
  EXPECT_EQ(tevra::eventTypeToString(TEVRA_PROFILE_EVENTTYPE_APPLY_LORA), "TevraDialog_applyLora");
  EXPECT_EQ(tevra::eventTypeToString(TEVRA_PROFILE_EVENTTYPE_NODE_DATA), "TevraNode_setData");
  // Values without a text give an empty string, up to the enumeration's 32-bit filler.
  for (int type : {12, 13, 19, 25, int{TEVRA_PROFILE_EVENTTYPE_FORCE_32BIT}}) {
    EXPECT_EQ(tevra::eventTypeToString(static_cast<TevraProfile_EventType_t>(type)), "") << type;
  }
  EXPECT_EQ(tevra::componentTypeToString(TEVRA_PROFILE_COMPONENTTYPE_ENGINE), "engine");
  EXPECT_EQ(tevra::componentTypeToString(static_cast<TevraProfile_ComponentType_t>(7)), "");
  EXPECT_EQ(tevra::eventUnitToString(TEVRA_PROFILE_EVENTUNIT_TOKENS_PER_ITERATION), "toks/iteration");
  for (int unit : {0, 3, 9}) {
    EXPECT_EQ(tevra::eventUnitToString(static_cast<TevraProfile_EventUnit_t>(unit)), "") << unit;
  }
}

TEST(StringUtils, TrimmedString) {
  using nlohmann::json;
  EXPECT_EQ(dunmar::trimmedString(json("  model.bin\t")), "model.bin");
  // A JSON value that is not a string gives an empty text, not an exception.
  EXPECT_EQ(dunmar::trimmedString(json(5)), "");
  EXPECT_EQ(dunmar::trimmedString(json("    ")), "");
  // The two UTF-8 bytes of one letter lie above 0x7f and must not be taken for white space.
  EXPECT_EQ(dunmar::trimmedString(json(" \xc3\xa9 ")), "\xc3\xa9");
  EXPECT_EQ(dunmar::ltrim("\v\f x "), "x ");
  EXPECT_EQ(dunmar::rtrim(" x \r\n"), " x");
}

}  // namespace kpi_test
}  // namespace
