/*
 * Checks the JSON report character by character: its layout, key order, number formats and
 * escaping, and how it behaves when a build fails. Each test fills a profiler with records or
 * trace events, builds the report and copies it into a guarded buffer. The smaller cases compare
 * against literal text with the timestamp neutralised. The last one compares against a document
 * assembled independently from the same profiler and serialised by the JSON library. Building must
 * come before copying, because the copy hands out the text stored by the latest successful build.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Profiler.hpp"
#include "support/Kpi.hpp"
#include "support/Trace.hpp"

namespace {
namespace profile_report_test {

using tevra::ProfileStat;
using tevra::Profiler;

std::string reportOf(Profiler& profiler, size_t* size = nullptr) {
  const size_t needed = profiler.buildJsonReport();
  // The spare bytes are there to reveal a copy that runs past the size it was given.
  std::vector<char> buffer(needed + 8, 'x');
  profiler.copyJsonData(buffer.data(), needed);
  if (size != nullptr) *size = needed;
  EXPECT_EQ(buffer[needed - 1], '\0');
  EXPECT_EQ(buffer[needed], 'x');  // nothing past the size
  return std::string(buffer.data());
}

// Replaces the digits after the key with a single 0 so that the text can be compared with a fixed
// literal. Text without the key is returned unchanged.
std::string withoutTimestamp(std::string text) {
  const std::string key = "\"timestamp\": ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return text;
  const size_t digits = at + key.size();
  const size_t end = text.find_first_not_of("0123456789", digits);
  return text.replace(digits, end - digits, "0");
}

// The duration is set by hand, which makes the stop time predictable: start 1000 and duration 50
// give 1050.
std::shared_ptr<ProfileStat> stat(TevraProfile_EventType_t type, uint64_t start,
                                  uint64_t duration, const char* name,
                                  TevraProfile_ComponentType_t componentType) {
  auto record = std::make_shared<ProfileStat>(type, start, name, componentType);
  record->setDuration(duration);
  return record;
}

// Keys are sorted, so this block stands between "components" and the optional "traceEvents". It
// ends without a comma or newline, which each caller adds to suit what follows.
const char* const kHeader = R"(  "header": {
    "artifact_type": "TEVRA_PROFILE",
    "header_version": {
      "major": 0,
      "minor": 1,
      "patch": 0
    },
    "version": {
      "major": 0,
      "minor": 1,
      "patch": 0
    }
  },
  "metadata": {
    "timestamp": 0
  })";

TEST(ProfileReport, EmptyProfilerGivesTheBareReport) {
  Profiler profiler;
  size_t size = 0;
  const std::string text = reportOf(profiler, &size);
  EXPECT_EQ(size, text.size() + 1);
  // Without records the components are null, not an empty array.
  EXPECT_EQ(withoutTimestamp(text), std::string("{\n  \"components\": null,\n") + kHeader + "\n}");
  EXPECT_EQ(nlohmann::json::parse(text)["metadata"]["timestamp"], profiler.getCreationTime());

  auto config = std::make_shared<Profiler::Config>(
      R"({"profile":{"version":1,"trace":{"enable":true,"version":1}}})");
  Profiler traced(config);
  EXPECT_EQ(withoutTimestamp(reportOf(traced)),
            std::string("{\n  \"components\": null,\n") + kHeader + ",\n  \"traceEvents\": null\n}");
}

TEST(ProfileReport, ComponentsSortedRecordsInAppendOrderValuesTyped) {
  Profiler profiler;
  dunmar::DialogKpis kpis;
  kpis.init.add(1234);
  kpis.prompt.add(40);
  kpis.generate.add(900);
  kpis.applyEngineState.add(7);
  kpis.promptTokens = 4;
  kpis.generatedTokens = 12;
  // The rates are exactly representable in binary, so widening from float to double adds no stray
  // digits to the expected text.
  kpis.promptRate = 100.0f;
  kpis.generateRate = 12.5f;
  kpis.acceptanceRate = 1.5f;

  auto create1 = stat(TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE, 1000, 50, "dialog1",
                      TEVRA_PROFILE_COMPONENTTYPE_DIALOG);
  // Both records get the same measurements, but the event type decides which are taken: create
  // keeps only the initialisation time, query the rest.
  create1->translateDialogKpis(TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE, kpis);
  auto query0 = stat(TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY, 2000, 30, "dialog0",
                     TEVRA_PROFILE_COMPONENTTYPE_DIALOG);
  query0->translateDialogKpis(TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY, kpis);
  // Type 12 has no printed name; a later record does not change the component's type.
  auto node1 = stat(TEVRA_PROFILE_EVENTTYPE_NODE_GET_ENGINE, 3000, 5, "dialog1",
                    TEVRA_PROFILE_COMPONENTTYPE_NODE);
  // dialog1 is added first yet appears second in the report, because components are ordered by
  // name and only the records inside them by arrival.
  profiler.addProfileStat(create1);
  profiler.addProfileStat(query0);
  profiler.addProfileStat(node1);

  size_t size = 0;
  const std::string text = reportOf(profiler, &size);
  EXPECT_EQ(size, std::strlen(text.c_str()) + 1);
  const std::string expected = std::string(R"({
  "components": [
    {
      "events": [
        {
          "apply-engine-state": {
            "unit": "us",
            "value": 7
          },
          "duration": 30,
          "num-generated-tokens": {
            "unit": "",
            "value": 12
          },
          "num-prompt-tokens": {
            "unit": "",
            "value": 4
          },
          "prompt-processing-rate": {
            "unit": "toks/sec",
            "value": 100.0
          },
          "start": 2000,
          "stop": 2030,
          "time-to-first-token": {
            "unit": "us",
            "value": 40
          },
          "token-acceptance-rate": {
            "unit": "toks/iteration",
            "value": 1.5
          },
          "token-generation-rate": {
            "unit": "toks/sec",
            "value": 12.5
          },
          "token-generation-time": {
            "unit": "us",
            "value": 900
          },
          "type": "TevraDialog_query"
        }
      ],
      "name": "dialog0",
      "type": "dialog"
    },
    {
      "events": [
        {
          "duration": 50,
          "init-time": {
            "unit": "us",
            "value": 1234
          },
          "start": 1000,
          "stop": 1050,
          "type": "TevraDialog_create"
        },
        {
          "duration": 5,
          "start": 3000,
          "stop": 3005,
          "type": ""
        }
      ],
      "name": "dialog1",
      "type": "dialog"
    }
  ],
)") + kHeader + "\n}";
  EXPECT_EQ(withoutTimestamp(text), expected);

  // No change in between: the same text. A new record: it shows up, the old ones stay.
  EXPECT_EQ(reportOf(profiler), text);
  // The earlier build must not freeze the report; this record joins the component that already
  // exists.
  profiler.addProfileStat(stat(TEVRA_PROFILE_EVENTTYPE_DIALOG_FREE, 4000, 1, "dialog0",
                               TEVRA_PROFILE_COMPONENTTYPE_DIALOG));
  const auto grown = nlohmann::json::parse(reportOf(profiler));
  ASSERT_EQ(grown["components"][0]["events"].size(), 2u);
  EXPECT_EQ(grown["components"][0]["events"][1]["type"], "TevraDialog_free");
}

TEST(ProfileReport, TraceEventsOfTheCollectorTree) {
  auto config = std::make_shared<Profiler::Config>(
      R"({"profile":{"version":1,"trace":{"enable":true,"version":1}}})");
  Profiler profiler(config);
  auto child = profiler.getTraceLogger()->createChild();
  // The child's event is appended before the parent's, so the order checked below comes from the
  // tree and not from the time of appending.
  child->append(tevra::profiling::TraceEvent{"KVManager", "updateKV", 5, 2, 1});
  // An event without a component name is reported under its bare name, with no "::" prefix.
  profiler.getTraceLogger()->append(tevra::profiling::TraceEvent{nullptr, "process", 1, 9, 0});

  const auto report = nlohmann::json::parse(reportOf(profiler));
  ASSERT_EQ(report["traceEvents"].size(), 2u);
  EXPECT_EQ(report["traceEvents"][0]["name"], "process");
  EXPECT_EQ(report["traceEvents"][1]["name"], "KVManager::updateKV");
  EXPECT_EQ(report["traceEvents"][1]["tid"], 1);
  // Records accumulate: every build lists all events so far.
  EXPECT_EQ(nlohmann::json::parse(reportOf(profiler))["traceEvents"].size(), 2u);
}

TEST(ProfileReport, InvalidUtf8NameFailsAndKeepsThePreviousReport) {
  Profiler profiler;
  profiler.addProfileStat(
      stat(TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE, 1, 1, "dialog0", TEVRA_PROFILE_COMPONENTTYPE_DIALOG));
  const std::string before = reportOf(profiler);
  // The bytes FF and FE never occur in UTF-8, so the serialiser throws instead of writing the
  // name.
  profiler.addProfileStat(stat(TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE, 2, 1, "bad\xff\xfe",
                               TEVRA_PROFILE_COMPONENTTYPE_DIALOG));
  EXPECT_THROW(profiler.buildJsonReport(), nlohmann::json::type_error);

  std::vector<char> buffer(before.size() + 1);
  profiler.copyJsonData(buffer.data(), buffer.size());
  // The failed build must not have replaced or cut the stored text.
  EXPECT_EQ(std::string(buffer.data()), before);
}

TEST(ProfileReport, CopyNeverWritesMoreThanItsSize) {
  Profiler profiler;
  const size_t needed = profiler.buildJsonReport();
  std::vector<char> small(16, 'x');
  // A size of 8 leaves room for 7 characters and the NUL, so index 8 keeps its fill.
  profiler.copyJsonData(small.data(), 8);
  EXPECT_EQ(std::strlen(small.data()), 7u);
  EXPECT_EQ(small[8], 'x');
  EXPECT_GT(needed, 8u);
}

TEST(ProfileReport, RemovingTheHandleDropsTheRecords) {
  auto profiler = std::make_shared<Profiler>();
  const uint64_t handle = Profiler::add(profiler);
  profiler->addProfileStat(
      stat(TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE, 1, 1, "dialog0", TEVRA_PROFILE_COMPONENTTYPE_DIALOG));
  Profiler::remove(handle + 1);  // not registered: nothing happens
  EXPECT_EQ(profiler->getProfileStats().size(), 1u);
  Profiler::remove(handle);
  // The test still owns the profiler, so the records are gone because removal clears them and not
  // because the object was destroyed.
  EXPECT_TRUE(profiler->getProfileStats().empty());
  EXPECT_EQ(Profiler::get(handle), nullptr);
}

// The report as a document, serialised by the JSON library: what the text must equal.
nlohmann::json referenceDocument(const Profiler& profiler) {
  using nlohmann::json;
  // This JSON type keeps object keys sorted, which is where the key order of the expected text
  // comes from.
  json report = json::object();
  const json version = {{"major", 0}, {"minor", 1}, {"patch", 0}};
  report["header"] = {{"artifact_type", "TEVRA_PROFILE"}, {"header_version", version}, {"version", version}};
  report["metadata"] = {{"timestamp", profiler.getCreationTime()}};
  const auto stats = profiler.getProfileStats();
  std::map<std::string, TevraProfile_ComponentType_t> types;
  // try_emplace keeps the first type seen for a name, so a later record of another type does not
  // change it.
  for (const auto& s : stats) types.try_emplace(s->componentName(), s->componentType());
  // Starts as null so that a profiler without records gives null; the first push_back turns it
  // into an array.
  json components = nullptr;
  for (const auto& [name, type] : types) {
    json events = json::array();
    for (const auto& s : stats) {
      // Scanning all the records for each name keeps them in append order inside their component.
      if (s->componentName() != name) continue;
      json record = {{"type", tevra::eventTypeToString(s->eventType())},
                     {"duration", s->duration()},
                     {"start", s->start()},
                     {"stop", s->start() + s->duration()}};
      for (const auto& e : s->events()) {
        // Assignment by key means that an event named like a built-in field replaces that field,
        // and that the last of several events with one name wins.
        record[e->name] = {{"unit", tevra::eventUnitToString(e->unit)},
                           {"value", e->kind == tevra::ProfileEvent::kFloating ? json(e->floatValue)
                                                                              : json(e->intValue)}};
      }
      events.push_back(record);
    }
    components.push_back({{"events", events}, {"name", name}, {"type", tevra::componentTypeToString(type)}});
  }
  report["components"] = components;
  if (profiler.getTraceLogger()) {
    // Left null here, so a logger without events still yields the key.
    json trace;
    profiler.getTraceLogger()->writeTraceEvents(trace);
    report["traceEvents"] = trace;
  }
  return report;
}

// A record with events made through a translator, then renamed as the table needs.
std::shared_ptr<ProfileStat> recordWith(const char* component,
                                        std::vector<std::pair<const char*, double>> floats,
                                        std::vector<std::pair<const char*, uint64_t>> integers) {
  auto record = stat(TEVRA_PROFILE_EVENTTYPE_EMBEDDING_GENERATE, 77, 3, component,
                     TEVRA_PROFILE_COMPONENTTYPE_EMBEDDING);
  dunmar::EncoderKpis kpis;
  // One round per requested event gives enough of each kind: two floats and two integers take 4
  // rounds, making 4 of each. The searches below have no end check and rely on this. Surplus
  // events keep the translator's names.
  for (size_t i = 0; i < floats.size() + integers.size(); ++i) {
    record->translateEmbeddingKpis(TEVRA_PROFILE_EVENTTYPE_EMBEDDING_GENERATE, kpis);
  }
  // Each translation added one integer and one floating event; rename and refill them.
  auto events = record->events();
  size_t next = 0;
  for (auto& [name, value] : floats) {
    while (events[next]->kind != tevra::ProfileEvent::kFloating) ++next;
    // The list holds pointers, so the change is made on the event itself and not on a copy of it.
    events[next]->name = name;
    events[next]->floatValue = value;
    // The increment moves past the event just used, so the next search cannot pick it again. The
    // integer events below keep the unit the translator gave them.
    events[next++]->unit = TEVRA_PROFILE_EVENTUNIT_TOKENS_PER_SEC;
  }
  // The two kinds are mixed in one list, so the search for integers starts again from the front.
  next = 0;
  for (auto& [name, value] : integers) {
    while (events[next]->kind == tevra::ProfileEvent::kFloating) ++next;
    events[next]->name = name;
    events[next++]->intValue = value;
  }
  return record;
}

TEST(ProfileReport, TextMatchesTheLibrarySerialisationOfTheDocument) {
  auto config = std::make_shared<Profiler::Config>(
      R"({"profile":{"version":1,"trace":{"enable":true,"version":1}}})");
  Profiler profiler(config);
  // The name needs quote, tab and control-character escapes. "Z-rate" must sort before "a-rate",
  // since keys compare by byte value, and "type" and "duration" collide with built-in fields.
  profiler.addProfileStat(recordWith("enc \"quoted\"\t\x01", {{"a-rate", 0.1}, {"Z-rate", 1e-7}},
                                     {{"type", 5}, {"duration", 9}}));
  // The accented letter is two UTF-8 bytes that must appear unescaped. Of the two events named
  // "same", the one with value 2 remains.
  profiler.addProfileStat(recordWith("caf\xc3\xa9", {{"big", 1e21}, {"three", 3.0}},
                                     {{"same", 1}, {"same", 2}}));
  // Covers an empty component name, the largest double and the largest unsigned 64-bit integer,
  // which must not turn negative.
  profiler.addProfileStat(recordWith("", {{"huge", 1.7976931348623157e308}, {"neg", -2.5}},
                                     {{"max", UINT64_MAX}, {"zero", 0}}));
  // JSON has no NaN, and the library writes null for it. The repeated name also puts a second
  // record into an existing component.
  profiler.addProfileStat(recordWith("caf\xc3\xa9", {{"nan", std::nan("")}}, {}));
  auto child = profiler.getTraceLogger()->createChild();
  // The backslash and the newline check that trace names are escaped like component names.
  child->append(tevra::profiling::TraceEvent{"Kv\\Manager", "update\n", UINT64_MAX, 0, 3});
  profiler.getTraceLogger()->append(tevra::profiling::TraceEvent{nullptr, "process", 1, 2, 0});

  const std::string text = reportOf(profiler);
  // The timestamp needs no masking here, because the reference reads it from the same profiler.
  // The false keeps non-ASCII characters as they are.
  EXPECT_EQ(text, referenceDocument(profiler).dump(2, ' ', false));
}

}  // namespace profile_report_test
}  // namespace
