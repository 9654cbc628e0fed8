// TevraDialogConfig_*: configurations from JSON and from container use-cases, their bindings
// and their release, preloaded buffers included.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Dialog.hpp"
#include "DlcHarness.hpp"
#include "Dlc.hpp"
#include "support/Logger.hpp"
#include "Profiler.hpp"
#include "support/ResourceManager.hpp"

namespace {
namespace dialog_config_interface_test {

using namespace tevra::test;
using ::testing::HasSubstr;

// Injected as the status of failing system calls in RecordFailures. The cases there expect -1, so
// this value is not handed on to the caller.
constexpr uint64_t kFailure = 1002;

// Looks the handle up and returns a shared pointer. Whoever keeps the result also keeps the object
// alive past TevraDialogConfig_free, so the tests that check what a release does use it only as a
// temporary.
std::shared_ptr<tevra::Dialog::Config> configOf(TevraDialogConfig_Handle_t handle) {
  return tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(handle));
}

// Creates from a use-case; the status, with the configuration handle in `out`.
Tevra_Status_t fromDlc(TevraDlc_Handle_t dlc, const char* name, const char* user, TevraDialogConfig_Handle_t& out,
                       std::string* stderrText = nullptr) {
  // The capture must start before the call and be taken before returning, so that `text` holds
  // what this one creation wrote and later assertion output still reaches the real descriptor 2.
  FdCapture err(2);
  const Tevra_Status_t status = TevraDialogConfig_createFromDlc(dlc, name, user, &out);
  const std::string text = err.take();
  // Callers that pass no string lose the captured text without a check.
  if (stderrText != nullptr) *stderrText = text;
  return status;
}

// Each row becomes a container of its own, holding the same record "llm" and the row's metadata. A
// configuration is made from it, and status, handle and the text on standard error are compared
// with the row.
TEST(DialogConfigFromDlc, UseCaseTable) {
  SystemControl control;
  TempDir dir;
  // Stored in the container and compared again after creation: without an override the
  // configuration's JSON must equal the record exactly.
  const json record = dialogRecord();
  struct Case {
    const char* name;
    json metadata;
    const char* useCase;
    int status;
    std::string message;  // on standard error; empty for success
  };
  // The well-formed use-case. Rows that put it behind a faulty entry show whether the search gets
  // that far: the number 5 is passed over, while an object without a name ends the search with -8.
  const auto chat = json::parse(R"({"name": "chat", "config": {"name": "llm"}})");
  // A braced list becomes an object when each of its elements is a two-element list starting with
  // a string, otherwise an array. So {5, chat} is an array and {{"name", "chat"}} an object, and
  // one more pair of braces makes that object the only entry of a list. In the duplicates row the
  // second "chat" names a record that is not in the container, so success proves that the first
  // match is taken.
  const std::vector<Case> cases{
      {"skips non-objects", json{{"use-cases", {5, chat}}}, "chat", 0, ""},
      {"other name", json{{"use-cases", {5, chat}}}, "other", -8, "Use case not found: other"},
      {"empty list", json{{"use-cases", json::array()}}, "chat", -8, "Use case not found: chat"},
      {"no list", json{{"x", 1}}, "chat", -8, "Use case not found: chat"},
      {"object list", json{{"use-cases", chat}}, "chat", -8, "use-cases must be an array"},
      {"first without name", json{{"use-cases", {json{{"config", {{"name", "llm"}}}}, chat}}}, "chat", -8,
       "name field must be present in a tevra config use-case."},
      {"no config", json{{"use-cases", {{{"name", "chat"}}}}}, "chat", -8, "Missing or invalid config field in use-case"},
      {"empty config", json{{"use-cases", {{{"name", "chat"}, {"config", json::object()}}}}}, "chat", -8,
       "Missing name field in config of use-case"},
      {"string config", json{{"use-cases", {{{"name", "chat"}, {"config", "llm"}}}}}, "chat", -8,
       "Missing name field in config of use-case"},
      {"empty config name", json{{"use-cases", {{{"name", "chat"}, {"config", {{"name", ""}}}}}}}, "chat", -8,
       "Must provide Tevra config name for the use case"},
      {"numeric name", json{{"use-cases", {{{"name", 5}, {"config", {{"name", "llm"}}}}}}}, "chat", -7, ""},
      {"first of duplicates",
       json{{"use-cases", {chat, {{"name", "chat"}, {"config", {{"name", "missing"}}}}}}}, "chat", 0, ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    // The running index gives each row its own file name: "uc0", "uc1" and so on.
    const auto path = writeContainer(dir.path(), json{{"llm", record}}, c.metadata, "uc" + std::to_string(index++));
    TevraDlc_Handle_t dlc = openDlc(path);
    ASSERT_NE(dlc, nullptr) << c.name;
    // Null at the start, so that the failure branch can tell that a refused creation leaves the
    // output unwritten.
    TevraDialogConfig_Handle_t handle = nullptr;
    std::string err;
    EXPECT_EQ(fromDlc(dlc, c.useCase, nullptr, handle, &err), c.status) << c.name;
    if (c.status == 0) {
      auto config = configOf(handle);
      ASSERT_TRUE(config) << c.name;
      EXPECT_EQ(config->getJson(), record) << c.name;
      EXPECT_TRUE(config->fromContainer());
      // The configuration refers to the very object behind the caller's handle and does not open
      // the file a second time.
      EXPECT_EQ(config->getDlc(), tevra::Dlc::get(reinterpret_cast<uint64_t>(dlc)));
      EXPECT_EQ(config->getDlc()->getResourceManager()->getDlcPath(), path.string());
      EXPECT_EQ(TevraDialogConfig_free(handle), 0);
    } else {
      EXPECT_EQ(handle, nullptr) << c.name;
      if (!c.message.empty()) {
        // Compared as a whole, so one line and nothing else may be printed.
        EXPECT_EQ(err, c.message + "\n") << c.name;
      }
      // The numeric name fails inside the JSON library with a type error, which ends as -7 instead
      // of the -8 of the explicit checks. Only a fragment is compared, since the rest of the text
      // belongs to that library.
      if (c.status == -7) {
        EXPECT_THAT(err, HasSubstr("type must be string, but is number")) << c.name;
      }
    }
    EXPECT_EQ(TevraDlc_free(dlc), 0);
  }
}

// Here the use-case is found and the failure comes later, while its record is looked up, read,
// released or validated. All rows share one open container, so an injected failure must be taken
// back before the next row.
TEST(DialogConfigFromDlc, RecordFailures) {
  SystemControl control;
  TempDir dir;
  json invalid = dialogRecord();
  // The container accepts the record as it is; the zero is refused with -9 only when a
  // configuration is made from it.
  invalid["dialog"]["max-num-tokens"] = 0;
  const auto path = writeContainer(dir.path(), json{{"llm", dialogRecord()}, {"bad", invalid}},
                                   json::parse(R"({"use-cases": [{"name": "chat", "config": {"name": "llm"}},
                                       {"name": "gone", "config": {"name": "nothing"}},
                                       {"name": "bad", "config": {"name": "bad"}}]})"));
  TevraDlc_Handle_t dlc = openDlc(path);
  ASSERT_NE(dlc, nullptr);
  struct Case {
    const char* useCase;
    const char* entry;  // injected, or empty
    uint32_t call;      // which of the entry's next calls fails (the metadata read comes first)
    int status;
    std::string message;
  };
  // The lookup by name fails on its next call, because the metadata is not fetched by name.
  // Reading and freeing happen first for the metadata and then for the record, hence call 2.
  // Record names are the use-case's config name behind "genai.artifact.".
  const std::vector<Case> cases{
      {"gone", "", 0, -1, "Issue with retrieving the handle for record genai.artifact.nothing"},
      {"chat", "dlcGetRecordByName", 1, -1, "Issue with retrieving the handle for record genai.artifact.llm"},
      {"chat", "dlcGetRecordData", 2, -1, "Failed to read record data from record handle."},
      {"chat", "dlcFreeRecord", 2, -1, "QnnSystemDlc_freeRecord failed for record genai.artifact.llm"},
      {"bad", "", 0, -9, "number of tokens must be > 0. provided: 0"},
  };
  for (const auto& c : cases) {
    if (*c.entry != '\0') {
      // Calls are counted from the start, so the offset is added to the calls already made. With 3
      // reads so far and call 2, the fifth read fails: the fourth fetches the metadata, the fifth
      // the record.
      control.inject(c.entry, kFailure, static_cast<uint32_t>(control.callCount(c.entry) + c.call));
    }
    TevraDialogConfig_Handle_t handle = nullptr;
    std::string err;
    EXPECT_EQ(fromDlc(dlc, c.useCase, nullptr, handle, &err), c.status) << c.useCase << " " << c.entry;
    EXPECT_EQ(err, c.message + "\n");
    EXPECT_EQ(handle, nullptr);
    // Replaces the failure with status 0, so that it cannot reach into the next row.
    if (*c.entry != '\0') control.inject(c.entry, 0, 1);
  }
  EXPECT_EQ(TevraDlc_free(dlc), 0);
}

// Checks the refusals by argument first, then overrides that succeed, then overrides that fail at
// different stages: validation, schema, repeated keys and parsing.
TEST(DialogConfigFromDlc, ArgumentsAndOverride) {
  SystemControl control;
  TempDir dir;
  TevraDlc_Handle_t dlc = openDlc(writeContainer(dir.path(), json{{"llm", dialogRecord()}}, chatMetadata()));
  ASSERT_NE(dlc, nullptr);
  TevraDialogConfig_Handle_t handle = nullptr;
  EXPECT_EQ(TevraDialogConfig_createFromDlc(nullptr, "chat", nullptr, &handle), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // A non-null value that no creation returned. It passes the null check and fails the lookup,
  // hence a different status from the null container above.
  EXPECT_EQ(TevraDialogConfig_createFromDlc(reinterpret_cast<TevraDlc_Handle_t>(0x1234), "chat", nullptr, &handle),
            TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDialogConfig_createFromDlc(dlc, nullptr, nullptr, &handle), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDialogConfig_createFromDlc(dlc, "chat", nullptr, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // None of the refused calls wrote the output, not even the one that had a valid container but no
  // name.
  EXPECT_EQ(handle, nullptr);

  // The override is laid over the record and validated with it.
  ASSERT_EQ(fromDlc(dlc, "chat", R"({"dialog": {"max-num-tokens": 64}})", handle), 0);
  // The 64 comes from the override, which replaces this one key; the rest of the record still
  // takes part in the validation.
  EXPECT_EQ(configOf(handle)->getMaxNumTokens(), 64u);
  // An override without a debug path must not set the mark, although an override was given.
  EXPECT_FALSE(configOf(handle)->translateOptions().debugPathFromCaller);
  EXPECT_EQ(TevraDialogConfig_free(handle), 0);

  // The variable still holds the value of the freed handle. It is set back so that the null check
  // after the failures means something.
  handle = nullptr;
  std::string err;
  // The same limit and message as for a zero in the record itself: validation sees the merged
  // document.
  EXPECT_EQ(fromDlc(dlc, "chat", R"({"dialog": {"max-num-tokens": 0}})", handle, &err), -9);
  EXPECT_EQ(err, "number of tokens must be > 0. provided: 0\n");
  EXPECT_EQ(fromDlc(dlc, "chat", R"({"dialog": {"unknown-key": 1}})", handle, &err), -8);
  // A parsed object keeps one value per key, so the repetition has to be noticed in the text of
  // the override and not in the merged result.
  EXPECT_EQ(fromDlc(dlc, "chat", R"({"dialog": 1, "dialog": 2})", handle, &err), -8);
  EXPECT_EQ(err, "Multiple top level config key: \"dialog\"\n");
  // Text that does not parse gives -7, while text that parses but breaks the rules on keys gives
  // -8.
  EXPECT_EQ(fromDlc(dlc, "chat", "{", handle, &err), -7);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(TevraDlc_free(dlc), 0);
}

// A debug path is accepted in translation when the caller supplied it and refused when it came out
// of the container. The options carry the origin, since the merged JSON alone no longer shows it.
TEST(DialogConfigFromDlc, PathsSuppliedByTheCallerAreMarked) {
  SystemControl control;
  TempDir dir;
  json record = dialogRecord();
  // The path lies in the record, so it arrives without the caller having named it.
  record["dialog"]["debug"] = {{"path", "/from/record"}};
  TevraDlc_Handle_t dlc = openDlc(writeContainer(dir.path(), json{{"llm", record}}, chatMetadata()));
  ASSERT_NE(dlc, nullptr);

  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(fromDlc(dlc, "chat", nullptr, handle), 0);
  auto options = configOf(handle)->translateOptions();
  EXPECT_TRUE(options.fromContainer);
  EXPECT_FALSE(options.debugPathFromCaller);
  json out;
  // Creating the configuration succeeded; the refusal comes only in translation, which knows the
  // origin through `options`.
  EXPECT_THROW(tevra::config::translateDialog(configOf(handle)->getJson(), out, options), std::runtime_error);
  TevraDialogConfig_free(handle);

  // The override replaces the record's path at the same key, and this sets the mark for the debug
  // path alone; nested paths have a flag of their own that stays off.
  ASSERT_EQ(fromDlc(dlc, "chat", R"({"dialog": {"debug": {"path": "/tmp/mine"}}})", handle), 0);
  options = configOf(handle)->translateOptions();
  EXPECT_TRUE(options.debugPathFromCaller);
  EXPECT_FALSE(options.nestedPathFromCaller);
  // Starts from an empty output, so nothing written before the exception above can satisfy the
  // next check.
  out = json();
  tevra::config::translateDialog(configOf(handle)->getJson(), out, options);
  EXPECT_EQ(out["engine"]["debug-path"], "/tmp/mine");
  TevraDialogConfig_free(handle);

  // A configuration from text is not limited.
  ASSERT_EQ(TevraDialogConfig_createFromJson(record.dump().c_str(), &handle), 0);
  // The text is the record whose path was refused above, but here no container is involved, so
  // both the translation options and the configuration report that.
  EXPECT_FALSE(configOf(handle)->translateOptions().fromContainer);
  EXPECT_FALSE(configOf(handle)->fromContainer());
  TevraDialogConfig_free(handle);
  TevraDlc_free(dlc);
}

TEST(DialogConfigFromJson, Refusals) {
  // A marker that is not null: if a refused creation wrote anything to the output, even null, the
  // comparison further down would notice.
  TevraDialogConfig_Handle_t handle = reinterpret_cast<TevraDialogConfig_Handle_t>(0x77);
  EXPECT_EQ(TevraDialogConfig_createFromJson(nullptr, &handle), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDialogConfig_createFromJson("{}", nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // One capture spans both failing calls, so the text holds two messages and is searched for
  // fragments instead of being compared whole.
  FdCapture err(2);
  // Both values are the same empty object and would not conflict; the repeated key alone is enough
  // for the refusal.
  EXPECT_EQ(TevraDialogConfig_createFromJson(R"({"dialog": {}, "dialog": {}})", &handle), -8);
  EXPECT_EQ(TevraDialogConfig_createFromJson("{\"dialog\": ", &handle), -7);
  const std::string text = err.take();
  EXPECT_THAT(text, HasSubstr("Multiple top level config key: \"dialog\"\n"));
  EXPECT_THAT(text, HasSubstr("parse error"));
  EXPECT_EQ(handle, reinterpret_cast<TevraDialogConfig_Handle_t>(0x77));

  // A successful creation overwrites the marker, and the JSON comes back unchanged.
  ASSERT_EQ(TevraDialogConfig_createFromJson(dialogRecord().dump().c_str(), &handle), 0);
  EXPECT_EQ(configOf(handle)->getJson(), dialogRecord());
  EXPECT_EQ(TevraDialogConfig_free(handle), 0);
  // The first free takes the handle out of use, so a second one is reported as an invalid handle.
  // Null gives the same status here, not the one for invalid arguments.
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDialogConfig_free(nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
}

// Makes a profiler with or without tracing; the caller must free it. The checks are EXPECT and not
// ASSERT, because googletest's fatal assertions return without a value and cannot be used in a
// function that returns one.
TevraProfile_Handle_t makeProfiler(bool tracing) {
  TevraProfileConfig_Handle_t config = nullptr;
  EXPECT_EQ(TevraProfileConfig_createFromJson(
                tracing ? R"({"profile":{"version":1,"trace":{"enable":true,"version":1}}})" : R"({"profile":{"version":1}})",
                &config),
            0);
  TevraProfile_Handle_t profiler = nullptr;
  EXPECT_EQ(TevraProfile_create(config, &profiler), 0);
  // The profiler is used after this point, so it does not depend on the handle of its
  // configuration.
  TevraProfileConfig_free(config);
  return profiler;
}

// Follows the bindings of one configuration from refusal over repeated binding to release. What is
// bound is counted on the logger and enforced on the profiler.
TEST(DialogConfigBinding, LoggersAndProfilers) {
  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(dialogRecord().dump().c_str(), &handle), 0);

  TevraLog_Handle_t freed = nullptr;
  ASSERT_EQ(TevraLog_create(nullptr, nullptr, TEVRA_LOG_LEVEL_ERROR, &freed), 0);
  // Freed at once, to have a handle that was valid earlier. It must be refused just like null.
  ASSERT_EQ(TevraLog_free(freed), 0);
  EXPECT_EQ(TevraDialogConfig_bindLogger(handle, freed), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDialogConfig_bindLogger(handle, nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);

  TevraLog_Handle_t logger = nullptr;
  ASSERT_EQ(TevraLog_create(nullptr, nullptr, TEVRA_LOG_LEVEL_ERROR, &logger), 0);
  EXPECT_EQ(TevraDialogConfig_bindLogger(nullptr, logger), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDialogConfig_bindLogger(handle, logger), 0);
  // Binding the same logger again succeeds but changes nothing: one entry in the set and a bound
  // count of 1, not 2.
  EXPECT_EQ(TevraDialogConfig_bindLogger(handle, logger), 0);
  EXPECT_EQ(configOf(handle)->getLoggers().size(), 1u);
  // Held to the end, so the count can still be read after the configuration is gone.
  auto loggerObject = tevra::log::Logger::get(reinterpret_cast<uint64_t>(logger));
  EXPECT_EQ(loggerObject->boundCount.load(), 1);

  // Two tracing profilers with equal settings and one without tracing. The second tracing one is
  // refused although its settings match, the plain one because its settings differ, so each rule
  // has its own case.
  const TevraProfile_Handle_t tracing = makeProfiler(true);
  const TevraProfile_Handle_t otherTracing = makeProfiler(true);
  const TevraProfile_Handle_t plain = makeProfiler(false);
  EXPECT_EQ(TevraDialogConfig_bindProfiler(handle, nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDialogConfig_bindProfiler(nullptr, tracing), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDialogConfig_bindProfiler(handle, tracing), 0);
  // The rule against several trace profilers concerns different ones; the one already bound is
  // accepted again.
  EXPECT_EQ(TevraDialogConfig_bindProfiler(handle, tracing), 0);
  FdCapture err(2);
  EXPECT_EQ(TevraDialogConfig_bindProfiler(handle, otherTracing), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDialogConfig_bindProfiler(handle, plain), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(err.take(),
            "Cannot bind multiple trace profilers to the same Dialog config.\n"
            "Cannot bind profilers with different configurations to the same Dialog config.\n");

  // Bound: the profiler cannot be freed; after the configuration goes, it can.
  EXPECT_EQ(TevraProfile_free(tracing), TEVRA_STATUS_ERROR_BOUND_HANDLE);
  // Must come before the profiler is freed for good: releasing the configuration drops its
  // bindings to the profiler and to the logger.
  EXPECT_EQ(TevraDialogConfig_free(handle), 0);
  EXPECT_EQ(TevraProfile_free(tracing), 0);
  // The refused profilers can be freed at once or later, since a failed bind leaves no binding
  // behind.
  EXPECT_EQ(TevraProfile_free(otherTracing), 0);
  EXPECT_EQ(TevraProfile_free(plain), 0);
  EXPECT_EQ(loggerObject->boundCount.load(), 0);
  // The logger is still valid here, so the status can only come from the freed configuration.
  EXPECT_EQ(TevraDialogConfig_bindLogger(handle, logger), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraLog_free(logger), 0);
}

// The configuration shares ownership of the container object. Freeing the container's handle only
// ends the caller's share, and the container closes when the configuration goes.
TEST(DialogConfigFromDlc, ConfigurationOutlivesTheContainerHandle) {
  SystemControl control;
  TempDir dir;
  TevraDlc_Handle_t dlc = openDlc(writeContainer(dir.path(), json{{"llm", dialogRecord()}}, chatMetadata()));
  ASSERT_NE(dlc, nullptr);
  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(fromDlc(dlc, "chat", nullptr, handle), 0);
  EXPECT_EQ(TevraDlc_free(dlc), 0);

  json document;
  // Reads the record through the configuration after the container's handle was freed, which works
  // only while the underlying container is still open.
  tevra::util::getJsonFromDlcRecord(configOf(handle)->getDlc(), "genai.artifact.llm", document);
  EXPECT_EQ(document, dialogRecord());
  EXPECT_EQ(control.liveCount("dlc"), 1);
  EXPECT_EQ(TevraDialogConfig_free(handle), 0);
  EXPECT_EQ(control.liveCount("dlc"), 0);
  // The live count alone would not show a second close; the number of calls does.
  EXPECT_EQ(control.callCount("dlcFree"), 1u);
}

// Puts two buffers by hand into a configuration, one mapped and one from the heap, and checks that
// freeing it unmaps, closes the descriptor and goes on after a failed file advice.
TEST(DialogConfigRelease, PreloadedBuffersGoWithTheConfiguration) {
  SimLib nektrow("libnektrow.so");
  // Drops messages left from earlier use, since the number of records is checked exactly at the
  // end.
  nektrow.sym<TvSimNektrow_reset_t>("TvSimNektrow_reset")();
  TempDir dir;
  const auto file = dir.path() / "preloaded.bin";
  std::ofstream(file) << std::string(8192, 'm');

  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(dialogRecord().dump().c_str(), &handle), 0);
  // A reference into the configuration object; it must not be used after the configuration is
  // freed.
  auto& buffers = configOf(handle)->getPreloadedModels().buffers;

  // A mapping whose descriptor is a pipe: the advice fails with ESPIPE.
  const int fileFd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fileFd, 0);
  void* mapping = mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fileFd, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  // A mapping stays valid after its descriptor is closed, so the file's own descriptor is not
  // needed any more.
  close(fileFd);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Only the read end goes into the buffer entry. The write end is closed here, because nobody
  // else would do it.
  close(pipeFds[1]);
  // From here the configuration owns the mapping and the descriptor, and this test must not
  // release them itself. The second entry has no descriptor (-1) and comes from new[], so it takes
  // the other way of release.
  buffers.push_back({8192, pipeFds[0], true, static_cast<uint8_t*>(mapping)});
  buffers.push_back({64, -1, false, new uint8_t[64]});

  // Linux lists the path of a mapped file in /proc/self/maps, so the mapping exists as long as the
  // path is found there.
  const auto mapped = [&] {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(file.string()) != std::string::npos;
  };
  // Proves that the search finds the mapping at all; otherwise its absence after the release would
  // say nothing.
  ASSERT_TRUE(mapped());
  EXPECT_EQ(TevraDialogConfig_free(handle), 0);
  EXPECT_FALSE(mapped());
  // Asking for the flags of a closed descriptor fails with -1. The file opened inside `mapped` is
  // closed again by now and cannot occupy the number.
  EXPECT_EQ(fcntl(pipeFds[0], F_GETFD), -1) << "the descriptor is closed";

  const auto count = nektrow.sym<TvSimNektrow_recordCount_t>("TvSimNektrow_recordCount");
  const auto record = nektrow.sym<TvSimNektrow_record_t>("TvSimNektrow_record");
  // Exactly one message: the mapped buffer gives one for the failed advice, and the heap buffer
  // must not add another.
  ASSERT_EQ(count(), 1u);
  const char* tag = nullptr;
  const char* source = nullptr;
  const char* text = nullptr;
  int level = 0;
  int line = 0;
  ASSERT_EQ(record(0, &tag, &level, &source, &line, &text), 0);
  EXPECT_EQ(level, 2);
  // "Illegal seek" is the system's text for ESPIPE. The failure is only logged, since the
  // unmapping and closing checked above took place all the same.
  EXPECT_STREQ(text, "[TevraDialogEx] posix_fadvise failure, info = Illegal seek");
}

}  // namespace dialog_config_interface_test
}  // namespace
