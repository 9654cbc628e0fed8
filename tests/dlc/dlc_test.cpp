// TevraDlcConfig_* and TevraDlc_*: opening containers, their use-case lists and metadata
// failures, logger bindings and the container's lifetime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "DlcHarness.hpp"
#include "Dlc.hpp"
#include "support/Logger.hpp"

namespace {
namespace dlc_test {

using namespace tevra::test;
using ::testing::HasSubstr;

// Status for injected failures of system calls. Callers of the library see
// TEVRA_STATUS_ERROR_GENERAL instead of this value.
constexpr uint64_t kFailure = 1002;

// Shows which stage refuses what: a file that cannot be opened fails the configuration, while
// wrong content or an unusable system interface fails only the creation of the container object.
TEST(DlcOpen, Refusals) {
  SystemControl control;
  TempDir dir;
  TevraDlcConfig_Handle_t config = nullptr;

  const std::string missing = (dir.path() / "missing.dlc").string();
  FdCapture err(2);
  EXPECT_EQ(TevraDlcConfig_create(missing.c_str(), nullptr, &config), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDlcConfig_create(nullptr, nullptr, &config), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // Covers both calls above. The exact comparison shows that the null path is refused without
  // printing anything.
  EXPECT_EQ(err.take(), "Cannot open DLC file: " + missing + "\n");
  EXPECT_EQ(config, nullptr);

  // A readable file that is no container passes the configuration and fails the object.
  const auto junk = dir.path() / "junk.dlc";
  std::ofstream(junk) << "not a container";
  // The second argument is a pointer that cannot be read through, and creation still succeeds, so
  // its value must not be dereferenced.
  ASSERT_EQ(TevraDlcConfig_create(junk.c_str(), reinterpret_cast<const void*>(0x1), &config), 0);
  TevraDlc_Handle_t dlc = nullptr;
  EXPECT_EQ(TevraDlc_create(config, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // A new capture, because the first one was already taken and each message is checked on its own.
  FdCapture err2(2);
  EXPECT_EQ(TevraDlc_create(config, &dlc), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_THAT(err2.take(), HasSubstr("Issue with retrieving the handle for dlc " + junk.string()));
  EXPECT_EQ(dlc, nullptr);

  // No usable system interface: the creation fails with -1 as well.
  const auto good = writeContainer(dir.path(), json::object(), chatMetadata());
  TevraDlcConfig_Handle_t goodConfig = nullptr;
  ASSERT_EQ(TevraDlcConfig_create(good.c_str(), nullptr, &goodConfig), 0);
  // Switched after the configuration exists, so that the failure falls on the container's
  // creation. The only provider left announces 1.5.0, which the resource manager does not accept.
  ASSERT_EQ(control.setProviders(R"({"providers": [{"version": [1, 5, 0]}]})"), 0);
  FdCapture err3(2);
  EXPECT_EQ(TevraDlc_create(goodConfig, &dlc), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_THAT(err3.take(), HasSubstr("Resource manager not able to create QnnSystemInterface"));
  // A missing configuration counts as an invalid handle, whereas the missing output pointer above
  // counted as an invalid argument.
  EXPECT_EQ(TevraDlc_create(nullptr, &dlc), TEVRA_STATUS_ERROR_INVALID_HANDLE);

  EXPECT_EQ(TevraDlcConfig_free(config), 0);
  EXPECT_EQ(TevraDlcConfig_free(goodConfig), 0);
  EXPECT_EQ(TevraDlcConfig_free(goodConfig), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDlcConfig_free(nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
}

// Compares the returned text byte for byte and also the size asked of the allocation callback.
TEST(DlcUseCases, TextsAndSizes) {
  SystemControl control;
  TempDir dir;
  struct Case {
    const char* name;
    json metadata;
    std::string text;
  };
  // The text is the "use-cases" value written with an indent of two and keys in sorted order,
  // "config" before "name". A missing key gives the text "null" and is no error. Of two metadata
  // records the first is used, bytes after the JSON text are ignored, and the escaped character
  // comes back as its two UTF-8 bytes.
  const std::vector<Case> cases{
      {"chat", chatMetadata(), "[\n  {\n    \"config\": {\n      \"name\": \"llm\"\n    },\n    \"name\": \"chat\"\n  }\n]"},
      {"no use-cases", json::parse(R"({"other": 1})"), "null"},
      {"empty", json::parse(R"({"use-cases": []})"), "[]"},
      {"carriage returns and trailing bytes", "{\r\n  \"use-cases\": [\"a\"]\r\n}\r\n\x01trailing", "[\n  \"a\"\n]"},
      {"first of two records", json::array({json::parse(R"({"use-cases": [1]})"), chatMetadata()}), "[\n  1\n]"},
      {"non-ASCII as is", json::parse(R"({"use-cases": ["caf\u00e9"]})"), "[\n  \"caf\xc3\xa9\"\n]"},
  };
  for (const auto& c : cases) {
    const auto path = writeContainer(dir.path(), json::object(), c.metadata, std::string("uc") + c.name);
    TevraDlc_Handle_t dlc = openDlc(path);
    ASSERT_NE(dlc, nullptr) << c.name;
    std::string text;
    EXPECT_EQ(useCases(dlc, text), 0) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    // The size includes the terminating zero: "[]" asks for 3 bytes and "null" for 5.
    EXPECT_EQ(TextBuffer::requested, c.text.size() + 1) << c.name;
    EXPECT_EQ(TevraDlc_free(dlc), 0);
  }
}

// Fixes the order of the argument checks as well as their results, since the calls below combine
// several faults.
TEST(DlcUseCases, ArgumentsAndNullBuffer) {
  SystemControl control;
  TempDir dir;
  TevraDlc_Handle_t dlc = openDlc(writeContainer(dir.path(), json::object(), chatMetadata()));
  ASSERT_NE(dlc, nullptr);
  const char* data = nullptr;
  // Handle and callback are both missing, and the handle wins. With the made-up handle 0x1234 and
  // no callback the argument is reported, and only with a callback does the lookup fail. So the
  // order is null handle, callback, then lookup.
  EXPECT_EQ(TevraDlc_getUseCases(nullptr, nullptr, &data), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDlc_getUseCases(reinterpret_cast<TevraDlc_Handle_t>(0x1234), nullptr, &data),
            TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDlc_getUseCases(reinterpret_cast<TevraDlc_Handle_t>(0x1234), &TextBuffer::allocate, &data),
            TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDlc_getUseCases(dlc, &TextBuffer::allocate, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);

  // A callback that stores no buffer gets nothing copied.
  data = reinterpret_cast<const char*>(0x1);
  // Set to zero so that the check below proves the callback was really called and asked for a
  // size, even though it supplied no buffer.
  TextBuffer::requested = 0;
  EXPECT_EQ(TevraDlc_getUseCases(dlc, &TextBuffer::leaveNull, &data), TEVRA_STATUS_ERROR_GENERAL);
  // The output held a non-null marker before the call, so null here was stored during it.
  EXPECT_EQ(data, nullptr);
  EXPECT_GT(TextBuffer::requested, 0u);
  EXPECT_EQ(TevraDlc_free(dlc), 0);
  // A handle can be freed once; after that it is unknown.
  EXPECT_EQ(TevraDlc_free(dlc), TEVRA_STATUS_ERROR_INVALID_HANDLE);
}

// Each failing system call must give a general error, its own message and no call of the
// allocation callback. Afterwards the text from an earlier successful listing must still be there.
TEST(DlcUseCases, MetadataFailures) {
  SystemControl control;
  TempDir dir;
  const auto path = writeContainer(dir.path(), json::object(), chatMetadata());
  struct Case {
    const char* entry;  // injected; empty: a container without metadata
    std::string message;
  };
  const std::vector<Case> cases{
      {"", "No GenAI metadata found in this dlc"},
      {"dlcGetRecordsByType", "Failed to retrieve GenAI metadata for dlc " + path.string()},
      {"dlcGetRecordData", "Failed to read GenAI metadata record data from record handle."},
      {"dlcFreeRecord", "QnnSystemDlc_freeRecord failed for GenAI metadata JSON"},
  };
  for (const auto& c : cases) {
    // Every row starts with the simulated library reset, so nothing carries over from the row
    // before.
    control.lib.sym<void (*)()>("TvSimSystem_reset")();
    const bool empty = *c.entry == '\0';
    TevraDlc_Handle_t dlc =
        openDlc(empty ? writeContainer(dir.path(), json::object(), nullptr, "empty.dlc") : path);
    ASSERT_NE(dlc, nullptr);
    std::string before;
    if (!empty) {
      // A successful listing comes first. It leaves a text that must survive the failure, and the
      // count taken afterwards makes the very next call of the entry the failing one.
      ASSERT_EQ(useCases(dlc, before), 0);
      control.inject(c.entry, kFailure, static_cast<uint32_t>(control.callCount(c.entry) + 1));
    }
    TextBuffer::requested = 0;
    FdCapture err(2);
    std::string text;
    EXPECT_EQ(useCases(dlc, text), TEVRA_STATUS_ERROR_GENERAL) << c.entry;
    EXPECT_EQ(err.take(), c.message + "\n");
    EXPECT_EQ(TextBuffer::requested, 0u) << "no callback";
    if (!empty) {
      // The last good text stays.
      std::vector<char> kept(before.size() + 1);
      // `copyUseCases` writes through this pointer into `kept`, which has one byte more than the
      // text for the terminating zero.
      const char* out = kept.data();
      ASSERT_TRUE(tevra::Dlc::get(reinterpret_cast<uint64_t>(dlc))->copyUseCases(&out));
      EXPECT_EQ(std::string(kept.data()), before);
    }
    // Taken back before the container is freed, so that the release does not run with the failure
    // still set.
    control.inject(c.entry, 0, 1);
    EXPECT_EQ(TevraDlc_free(dlc), 0);
  }

  // Metadata that is not JSON gives -1; a repeated top-level key -8; one nested past the bound
  // of outside JSON texts is refused before its parse, -7.
  for (const auto& [text, status] : std::vector<std::pair<std::string, int>>{
           {"{\"use-cases\": [}", TEVRA_STATUS_ERROR_GENERAL},
           {"{\"use-cases\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
            TEVRA_STATUS_ERROR_JSON_FORMAT},
           {R"({"use-cases": [], "use-cases": []})", TEVRA_STATUS_ERROR_JSON_SCHEMA},
           {"[1]", TEVRA_STATUS_ERROR_JSON_SCHEMA}}) {
    // The same file name is written anew on each pass; the container of the pass before was freed
    // by then.
    TevraDlc_Handle_t dlc = openDlc(writeContainer(dir.path(), json::object(), text, "bad.dlc"));
    ASSERT_NE(dlc, nullptr);
    FdCapture err(2);
    std::string out;
    // Only the first 40 characters go into a failure message, because one of the texts has 200,000
    // brackets.
    EXPECT_EQ(useCases(dlc, out), status) << text.substr(0, 40);
    err.take();
    TevraDlc_free(dlc);
  }
}

// The handle of the container being freed, and whether it was still registered when the
// closing trace line was written.
uint64_t g_freeing = 0;
// Starts as false, so the test passes only if the closing line was really seen and the handle was
// found at that moment.
bool g_registeredAtReturn = false;

// A configuration may hold several loggers, but the container takes just one of them. The test
// finds out which, then checks that this one gets all trace lines in order and the other none.
TEST(DlcLoggers, FirstLoggerOnlyAndTraceOrder) {
  SystemControl control;
  TempDir dir;
  RecordingLogger first;
  RecordingLogger second;
  TevraDlcConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDlcConfig_create(writeContainer(dir.path(), json::object(), chatMetadata()).c_str(), nullptr,
                                  &config),
            0);
  EXPECT_EQ(TevraDlcConfig_bindLogger(nullptr, first.handle), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDlcConfig_bindLogger(config, nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  ASSERT_EQ(TevraDlcConfig_bindLogger(config, first.handle), 0);
  ASSERT_EQ(TevraDlcConfig_bindLogger(config, first.handle), 0);
  ASSERT_EQ(TevraDlcConfig_bindLogger(config, second.handle), 0);
  auto configObject = tevra::Dlc::Config::get(reinterpret_cast<uint64_t>(config));
  // Three successful binds but two loggers: binding the first one again added neither an entry nor
  // a count.
  EXPECT_EQ(configObject->getLoggers().size(), 2u);
  EXPECT_EQ(tevra::log::Logger::get(reinterpret_cast<uint64_t>(first.handle))->boundCount.load(), 1);

  TevraDlc_Handle_t dlc = nullptr;
  ASSERT_EQ(TevraDlc_create(config, &dlc), 0);
  auto object = tevra::Dlc::get(reinterpret_cast<uint64_t>(dlc));
  ASSERT_EQ(object->getLoggers().size(), 1u);
  const auto bound = *object->getLoggers().begin();
  EXPECT_EQ(bound, tevra::firstLogger(configObject->getLoggers()));
  // The choice is worked out from the bound handle and not from the order of binding, so the test
  // holds whichever logger `firstLogger` picks.
  RecordingLogger& chosen = bound->handle == reinterpret_cast<uint64_t>(first.handle) ? first : second;
  RecordingLogger& other = &chosen == &first ? second : first;

  std::string text;
  ASSERT_EQ(useCases(dlc, text), 0);
  g_freeing = reinterpret_cast<uint64_t>(dlc);
  // Runs while the trace line is being written, inside TevraDlc_free, which is the only moment
  // when the handle's presence can be seen from outside.
  chosen.onLine = [](const std::string& line) {
    if (line.rfind("Returning from TevraDlc_free", 0) == 0) g_registeredAtReturn = tevra::Dlc::get(g_freeing) != nullptr;
  };
  // Gives up the test's own reference. Otherwise the container object would outlive its handle and
  // its logger binding would still count below.
  object.reset();
  EXPECT_EQ(TevraDlc_free(dlc), 0);
  EXPECT_TRUE(g_registeredAtReturn);

  std::vector<std::string> prefixes;
  // Cuts each line before " [", leaving the fixed beginning, so the variable remainder does not
  // matter.
  for (const auto& line : chosen.lines()) prefixes.push_back(line.substr(0, line.find(" [")));
  // The list starts with the container's creation: binding loggers and making the configuration
  // left no lines.
  EXPECT_THAT(prefixes, ::testing::ElementsAre("Entering TevraDlc_create", "Returning from TevraDlc_create",
                                               "Entering TevraDlc_getUseCases", "Returning from TevraDlc_getUseCases",
                                               "Entering TevraDlc_free", "Returning from TevraDlc_free"));
  EXPECT_TRUE(other.lines().empty());
  EXPECT_EQ(bound->boundCount.load(), 1) << "the configuration's binding remains";
  EXPECT_EQ(TevraDlcConfig_free(config), 0);
  EXPECT_EQ(bound->boundCount.load(), 0);
}

// The container is closed by whoever drops the last reference to its object, which need not be the
// caller of TevraDlc_free.
TEST(DlcLifetime, ContainerClosedOnceAfterLastHolder) {
  SystemControl control;
  TempDir dir;
  json records{{"llm", dialogRecord()}};
  TevraDlc_Handle_t dlc = openDlc(writeContainer(dir.path(), records, chatMetadata()));
  ASSERT_NE(dlc, nullptr);
  // This second reference is what keeps the container open after its handle is freed.
  auto object = tevra::Dlc::get(reinterpret_cast<uint64_t>(dlc));
  EXPECT_EQ(control.liveCount("dlc"), 1);
  EXPECT_EQ(TevraDlc_free(dlc), 0);

  // A holder keeps reading records after the handle is gone.
  tevra::Dlc::RecordBuffer buffer;
  uint64_t length = 0;
  object->readRecord("genai.artifact.llm", buffer, length);
  EXPECT_EQ(json::parse(reinterpret_cast<const char*>(buffer.get())), records["llm"]);
  // The length leaves out the terminating zero, which the buffer has all the same; the parse above
  // relies on it.
  EXPECT_EQ(length, std::strlen(reinterpret_cast<const char*>(buffer.get())));
  EXPECT_EQ(control.callCount("dlcFree"), 0u);
  object.reset();
  // Dropping the last reference closes the container at once and exactly one time.
  EXPECT_EQ(control.callCount("dlcFree"), 1u);
  EXPECT_EQ(control.liveCount("dlc"), 0);
}

}  // namespace dlc_test
}  // namespace
