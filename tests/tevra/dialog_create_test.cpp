// Dialog creation and teardown through the C interface: names, failures, what a failed
// creation leaves behind, the configuration's lifetime and the hand-over of preloaded buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "Dialog.hpp"
#include "EngineRegistry.hpp"
#include "support/Logger.hpp"
#include "Profiler.hpp"
#include "support/Registry.hpp"
#include "Sampler.hpp"
#include "TevraLog.h"
#include "TevraProfile.h"
#include "Tokenizer.hpp"
#include "support/Capture.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogFixtures.hpp"
#include "support/Paths.hpp"

namespace tevra::test {
namespace {
namespace dialog_create_test {

using nlohmann::json;

// Exercises dialog creation and freeing as a client of the C interface would, then looks behind
// the handles at the objects and registries to confirm the effects. Each test builds its own
// fixture, makes a configuration handle from JSON, sets the scripted backend and calls
// TevraDialog_create. The backend script is state outside the configuration, so it has to be set
// before the creation it is meant for and stays in force until it is replaced. A handle's address
// serves as the key into the object registries, which is how the tests move from an opaque handle
// to the C++ object.
uint64_t key(const void* handle) { return reinterpret_cast<uint64_t>(handle); }

// Callers dereference the result without a check, so they pass only handles whose creation an
// ASSERT has already confirmed.
std::shared_ptr<Dialog> object(TevraDialog_Handle_t handle) { return Dialog::get(key(handle)); }

// Sends the whole text as one complete sentence. The stream's address travels as the callback's
// user data, so the stream has to outlive the call.
Tevra_Status_t ask(TevraDialog_Handle_t dialog, const char* text, TextStream& stream) {
  return TevraDialog_query(dialog, text, TEVRA_DIALOG_SENTENCE_COMPLETE, &TextStream::callback, &stream);
}

// The expected numbers follow from the order of the calls: the first two creations take 0 and 1,
// the engine failure takes 2, the translation failure takes none, and the last creation is
// therefore "dialog3". Inserting another creation that reaches the factory would shift the later
// names.
TEST(DialogCreate, NamesCountEveryDialogThatReachesTheFactory) {
  DialogApiFixture fixture;
  setScriptedBackend({{"script", spell("ok")}});
  const auto config = fixture.makeConfig(fixture.config());

  TevraDialog_Handle_t first = nullptr;
  TevraDialog_Handle_t second = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &first), TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(TevraDialog_create(config, &second), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(object(first)->getName(), "dialog0");
  EXPECT_EQ(object(second)->getName(), "dialog1");
  // The sampler's name is derived from the dialog's, so the two carry the same number and a
  // sampler can be traced back to its dialog.
  EXPECT_EQ(Sampler::get(object(first)->getSampler())->getName(), "sampler_dialog0");
  EXPECT_EQ(Sampler::get(object(second)->getSampler())->getName(), "sampler_dialog1");

  // A failure in the engine factory uses up a number...
  setScriptedBackend({{"throw", "engine refused"}});
  TevraDialog_Handle_t failed = nullptr;
  {
    FdCapture err(2);
    EXPECT_EQ(TevraDialog_create(config, &failed), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_NE(err.take().find("engine refused"), std::string::npos);
  }
  EXPECT_EQ(failed, nullptr);

  // ...one in the translation does not.
  const auto broken = fixture.makeConfig(fixture.config());
  // The path is planted after the configuration handle exists, so the missing file is met by
  // TevraDialog_create and not by the making of the configuration.
  Dialog::Config::get(key(broken))->getJson()["dialog"]["nested-policy"] =
      json{{"nested-generator-config-path", (fixture.dir() / "missing.json").string()}};
  {
    FdCapture err(2);
    EXPECT_EQ(TevraDialog_create(broken, &failed), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_FALSE(err.take().empty());
  }

  // Replaces the throwing script, which would otherwise still apply to the third creation.
  setScriptedBackend({{"script", spell("ok")}});
  TevraDialog_Handle_t third = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &third), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(object(third)->getName(), "dialog3");

  for (auto* dialog : {first, second, third}) EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(broken), TEVRA_STATUS_SUCCESS);
}

// Each bad call spoils one argument and keeps the other valid, so the status can be put down to
// that argument alone. A missing output pointer is an invalid argument, while a null or
// unregistered configuration is an invalid handle.
TEST(DialogCreate, ArgumentAndHandleChecks) {
  DialogApiFixture fixture;
  const auto config = fixture.makeConfig(fixture.config());
  TevraDialog_Handle_t dialog = nullptr;
  EXPECT_EQ(TevraDialog_create(config, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDialog_create(nullptr, &dialog), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  // A non-null value that was never handed out as a handle: the check has to look the key up, as a
  // test for null would let it through.
  EXPECT_EQ(TevraDialog_create(reinterpret_cast<TevraDialogConfig_Handle_t>(0x1234), &dialog),
            TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDialog_free(nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  // Refused arguments must not use up a dialog number. This check and the "dialog0" name in the
  // test above both need the count to stand at zero when a test starts.
  EXPECT_EQ(Dialog::namedCount(), 0u);
  TevraDialogConfig_free(config);
}

TEST(DialogCreate, UnknownEngineTypeFailsAndTheConfigurationStaysUsable) {
  DialogApiFixture fixture;
  json document = fixture.config();
  // Replaces the whole backend object, so nothing of the fixture's scripted backend remains to be
  // found under the new type.
  document["dialog"]["engine"]["backend"] = {{"version", 1}, {"type", "QnnGpu"}};
  const auto config = fixture.makeConfig(document);
  TevraDialog_Handle_t dialog = nullptr;
  {
    FdCapture err(2);
    EXPECT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_NE(err.take().find("engine not found"), std::string::npos);
  }
  EXPECT_EQ(dialog, nullptr);
  EXPECT_EQ(HandleRegistry<Dialog>::instance().size(), 0u);

  // The same configuration object, mended, still makes a dialog.
  setScriptedBackend({{"script", spell("x")}});
  // Assigns a complete new document through the reference that getJson returns. The handle stays
  // the same, so the second creation shows that the failed one did not spoil the configuration
  // object.
  Dialog::Config::get(key(config))->getJson() = fixture.config();
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  TevraDialog_free(dialog);
  TevraDialogConfig_free(config);
}

TEST(DialogCreate, ConfigurationFreedFirstLeavesTheDialogWorking) {
  DialogApiFixture fixture;
  setScriptedBackend({{"script", spell("hi")}});
  const auto config = fixture.makeConfig(fixture.config());
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  // The order is the point here: the configuration goes before the first query, so a dialog that
  // still reached into it while answering would be caught.
  ASSERT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);

  TextStream stream;
  EXPECT_EQ(ask(dialog, "q", stream), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(stream.text(), "hi");
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
}

TEST(DialogCreate, FreeRemovesTheSamplerAndTokenizerObjectsAndTheHandle) {
  DialogApiFixture fixture;
  const auto config = fixture.makeConfig(fixture.config());
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  // Both keys are read before the free, because afterwards the dialog handle no longer resolves
  // and there would be no way to ask for them.
  const uint64_t sampler = object(dialog)->getSampler();
  const uint64_t tokenizer = object(dialog)->getTokenizer();
  ASSERT_TRUE(Sampler::get(sampler));
  ASSERT_TRUE(Tokenizer::get(tokenizer));

  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_FALSE(Sampler::get(sampler));
  EXPECT_FALSE(Tokenizer::get(tokenizer));
  // A second free of the same handle is reported as an invalid handle, and so is a query on it.
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  TextStream stream;
  EXPECT_EQ(ask(dialog, "q", stream), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  TevraDialogConfig_free(config);
}

// What the registries and counts hold; a failed creation must leave them as they were.
struct Snapshot {
  // The order of the fields matters: snapshot() fills them by position. The defaulted comparison
  // covers all six, so a field added here takes part in the check once snapshot() supplies it.
  size_t dialogs, samplers, tokenizers, engines;
  int32_t loggerBound, profilerUses;
  bool operator==(const Snapshot&) const = default;
};

// Takes the logger and profiler by reference, so that taking a snapshot does not itself add an
// owner to either.
Snapshot snapshot(const std::shared_ptr<log::Logger>& logger, const std::shared_ptr<Profiler>& profiler) {
  return {HandleRegistry<Dialog>::instance().size(), HandleRegistry<Sampler>::instance().size(),
          HandleRegistry<Tokenizer>::instance().size(), Registry::size(), logger->boundCount.load(),
          profiler->getUseCount()};
}

TEST(DialogCreate, FailedCreationLeaksNothing) {
  DialogApiFixture fixture;
  TevraLog_Handle_t logHandle = nullptr;
  ASSERT_EQ(TevraLog_create(nullptr, nullptr, TEVRA_LOG_LEVEL_ERROR, &logHandle), TEVRA_STATUS_SUCCESS);
  TevraProfile_Handle_t profileHandle = nullptr;
  ASSERT_EQ(TevraProfile_create(nullptr, &profileHandle), TEVRA_STATUS_SUCCESS);
  const auto logger = log::Logger::get(key(logHandle));
  const auto profiler = Profiler::get(key(profileHandle));

  // A dialog that keeps one engine shared, so the engine registry takes part.
  const json sharedConfig = fixture.config({}, {{"shared-engine", true}});

  // One way for a creation to fail: the name labels the trace, the document becomes the
  // configuration and the backend is what the scripted engine is told to do.
  struct Case {
    const char* name;
    json document;
    json backend;
  };
  // The first two cases fail while the engine is being built, unshared and shared. The last asks
  // for no throw and points the tokenizer at a file that does not exist, so its failure comes from
  // the tokenizer.
  const Case cases[] = {
      {"engine constructor throws", fixture.config(), {{"throw", "no engine"}}},
      {"shared engine constructor throws", sharedConfig, {{"throw", "no shared engine"}}},
      {"tokenizer cannot be read",
       fixture.config({{"tokenizer", {{"version", 1}, {"path", (fixture.dir() / "none.json").string()}}}}),
       json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = fixture.makeConfig(c.document);
    ASSERT_EQ(TevraDialogConfig_bindLogger(config, logHandle), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(TevraDialogConfig_bindProfiler(config, profileHandle), TEVRA_STATUS_SUCCESS);
    // Taken after the logger and profiler are bound, so the configuration's own uses belong to the
    // baseline and only what the creation adds can show as a difference. For the same reason the
    // comparison comes before the configuration is freed.
    const Snapshot before = snapshot(logger, profiler);
    setScriptedBackend(c.backend);
    TevraDialog_Handle_t dialog = nullptr;
    {
      FdCapture err(2);
      EXPECT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_ERROR_GENERAL);
    }
    EXPECT_EQ(dialog, nullptr);
    EXPECT_TRUE(snapshot(logger, profiler) == before);
    EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
  }

  // A failure after the inner dialog exists: a second tracing profiler is refused by the
  // dialog's binding rule once the dialog is registered.
  TevraProfileConfig_Handle_t tracing = nullptr;
  ASSERT_EQ(TevraProfileConfig_createFromJson(R"({"profile": {"version": 1, "trace": {"version": 1, "enable": true}}})",
                                              &tracing),
            TEVRA_STATUS_SUCCESS);
  TevraProfile_Handle_t traced = nullptr;
  ASSERT_EQ(TevraProfile_create(tracing, &traced), TEVRA_STATUS_SUCCESS);
  setScriptedBackend({{"script", spell("a")}});
  // The shared-engine document is used again so that this late failure also has to give back an
  // entry in the engine registry.
  const auto config = fixture.makeConfig(sharedConfig);
  ASSERT_EQ(TevraDialogConfig_bindProfiler(config, traced), TEVRA_STATUS_SUCCESS);
  // The dialog's own environment traces into the profiler it was built with; a second
  // configuration profiler of another collector is slipped into the set behind the rule.
  TevraProfile_Handle_t other = nullptr;
  ASSERT_EQ(TevraProfile_create(tracing, &other), TEVRA_STATUS_SUCCESS);
  Dialog::Config::get(key(config))->getProfilers().insert(Profiler::get(key(other)));
  const Snapshot before = snapshot(logger, profiler);
  // The snapshot counts the uses of the first profiler only, which is not bound to this
  // configuration, so the uses of the traced one are recorded separately.
  const int32_t tracedUses = Profiler::get(key(traced))->getUseCount();
  TevraDialog_Handle_t dialog = nullptr;
  {
    FdCapture err(2);
    EXPECT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_ERROR_GENERAL);
  }
  EXPECT_EQ(dialog, nullptr);
  EXPECT_TRUE(snapshot(logger, profiler) == before);
  EXPECT_EQ(Profiler::get(key(traced))->getUseCount(), tracedUses);
  // Takes out by hand what was inserted by hand, so that the set holds only the profiler bound
  // through the interface when the configuration is freed.
  Dialog::Config::get(key(config))->getProfilers().erase(Profiler::get(key(other)));
  TevraDialogConfig_free(config);
}

// A tokenizer definition the tokenizer library refuses (while the engine's own reading of the
// vocabulary accepts it) refuses the dialog with the library's reason and the file's path.
TEST(DialogCreate, ATokenizerTheLibraryRefusesRefusesTheDialogWithItsReason) {
  DialogApiFixture fixture;
  const std::string path = (fixture.dir() / "refused.json").string();
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the creation reads it.
  std::ofstream(path) << kLibraryRefusedTokenizerJson;
  setScriptedBackend({{"script", spell("x")}});
  const auto config = fixture.makeConfig(fixture.config({{"tokenizer", {{"version", 1}, {"path", path}}}}));
  TevraDialog_Handle_t dialog = nullptr;
  FdCapture err(2);
  EXPECT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_ERROR_GENERAL);
  // Kept in a string because the text is needed twice: for the search and for the message printed
  // if the search fails.
  const std::string text = err.take();
  EXPECT_NE(text.find("The tokenizer library refused the definition in " + path + ": " + kLibraryRefusalReason),
            std::string::npos)
      << text;
  EXPECT_EQ(dialog, nullptr);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

TEST(DialogCreate, SharedEnginesAreCountedAndReleasedWithTheirDialogs) {
  DialogApiFixture fixture;
  setScriptedBackend({{"script", spell("s")}});
  const auto config = fixture.makeConfig(fixture.config({}, {{"shared-engine", true}}));
  TevraDialog_Handle_t a = nullptr;
  TevraDialog_Handle_t b = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &a), TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(TevraDialog_create(config, &b), TEVRA_STATUS_SUCCESS);
  ASSERT_TRUE(object(a)->usesSharedEngines());
  // The key is copied out while dialog a is alive, since the use count is read again after a has
  // been freed.
  const uint64_t engineKey = object(a)->sharedEngineKeys().at(0).key;
  EXPECT_EQ(Registry::size(), 1u);
  EXPECT_EQ(Registry::useCount(engineKey), 3);  // the registry's own use and one per dialog
  // Two dialogs but a single build: the second creation found the engine of the first. The query
  // then goes to b, the dialog that did not cause the build.
  EXPECT_EQ(scriptedBackendBuilds(), 1);

  TextStream stream;
  EXPECT_EQ(ask(b, "q", stream), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(stream.text(), "s");

  TevraDialog_free(a);
  EXPECT_EQ(Registry::useCount(engineKey), 2);
  TevraDialog_free(b);
  // The registry's own use does not keep an engine alive: the count goes from 3 to 2 when a is
  // freed, and once b is gone the entry disappears instead of staying at 1.
  EXPECT_EQ(Registry::size(), 0u);
  TevraDialogConfig_free(config);
}

TEST(DialogCreate, PreloadedBuffersGoToExactlyOneOfConcurrentDialogs) {
  DialogApiFixture fixture;
  setScriptedBackend({{"script", spell("p")}});
  const auto config = fixture.makeConfig(fixture.config());
  // A reference to the configuration's own object and not a copy, so the check after the creations
  // sees whether the list was emptied. It is valid only while the configuration lives.
  auto& preloaded = Dialog::Config::get(key(config))->getPreloadedModels();
  preloaded.tevra_dialog_ex_ver = 2;
  preloaded.tokenizer_cfg = perCharTokenizerJson();
  for (int i = 0; i < 2; ++i) {
    tanzo::sorvik::ModelBuffer buffer;
    buffer.size = 16;
    // The size field has to match this allocation. The test keeps no pointer of its own and
    // deletes none of the buffers after the hand-over.
    buffer.data = new uint8_t[16]();
    preloaded.buffers.push_back(buffer);
  }

  constexpr int kDialogs = 4;
  TevraDialog_Handle_t dialogs[kDialogs] = {};
  Tevra_Status_t results[kDialogs] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kDialogs; ++i) {
    // Each thread writes only its own element of arrays whose size is fixed beforehand, so no lock
    // is needed. The index is captured by value because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, i] { results[i] = TevraDialog_create(config, &dialogs[i]); });
  }
  // The results, the handles and the buffer list are read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (const Tevra_Status_t result : results) EXPECT_EQ(result, TEVRA_STATUS_SUCCESS);

  const std::vector<int> seen = preloadedBuffersSeen();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kDialogs));
  // With four dialogs and two buffers, one engine must have seen 2 and the other three 0. As 1 + 3
  // accounts for all four entries, a split of one buffer each would fail, as would a second dialog
  // receiving the same pair.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 2), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), kDialogs - 1);
  EXPECT_TRUE(preloaded.buffers.empty());

  for (auto* dialog : dialogs) TevraDialog_free(dialog);
  TevraDialogConfig_free(config);
}

}  // namespace dialog_create_test
}  // namespace
}  // namespace tevra::test

namespace tevra::test {
namespace {
namespace dialog_create_test {

// The configuration and tokenizer that tevra-run ships: valid, and the tokenizer's byte-level
// vocabulary (ids 0 to 255 are the bytes) decodes what a model streams.
TEST(DialogCreate, RunConfigurationValidatesAndItsTokenizerDecodes) {
  DialogApiFixture fixture;
  const std::filesystem::path apps = std::filesystem::path(::tevra::test::sourceDir()) / "apps" / "tevra-run";
  std::ifstream in(apps / "tiny-dialog.json");
  // Stream-buffer iterators copy the file unchanged, white space included. The extra parentheses
  // around the first argument keep the line from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TevraDialogConfig_Handle_t config = nullptr;
  // The shipped text is validated here as it stands, before the edits below replace its engine and
  // tokenizer path.
  ASSERT_EQ(TevraDialogConfig_createFromJson(text.c_str(), &config), TEVRA_STATUS_SUCCESS);

  // The NPU engine swapped for a scripted one streaming the bytes of "Hi!".
  json& dialog = Dialog::Config::get(key(config))->getJson()["dialog"];
  dialog["engine"] = fixture.config()["dialog"]["engine"];
  // Builds the path from the source directory, so that finding the tokenizer does not depend on
  // the directory the test is started in.
  dialog["tokenizer"]["path"] = (apps / "tokenizer.json").string();
  // JSON stores these characters as integers, so the script is the token ids 72, 105 and 33. With
  // ids equal to byte values they decode to "Hi!", which ties the expected text to the shipped
  // vocabulary.
  setScriptedBackend({{"script", {'H', 'i', '!'}}});
  TevraDialog_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &handle), TEVRA_STATUS_SUCCESS);
  TextStream stream;
  EXPECT_EQ(ask(handle, "Hello", stream), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(stream.text(), "Hi!");
  TevraDialog_free(handle);
  TevraDialogConfig_free(config);
}

}  // namespace dialog_create_test
}  // namespace
}  // namespace tevra::test
