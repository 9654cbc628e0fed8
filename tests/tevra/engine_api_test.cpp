// Standalone engines through the C interface on the simulated NPU: the tiny model of tevra-run
// built as an engine by itself, its name, its context object, the loggers and profile records
// of creation and freeing, and the handles a dialog hands out.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "Engine.hpp"
#include "Profiler.hpp"
#include "TevraDialog.h"
#include "TevraEngine.h"
#include "TevraLog.h"
#include "TevraProfile.h"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/Engine.hpp"
#include "platform/SimLib.hpp"
#include "support/Logger.hpp"
#include "support/ProfileStat.hpp"
#include "tevra/DialogEndToEnd.hpp"

namespace tevra::test {
namespace {
namespace engine_api_test {

using nlohmann::json;
using namespace e2e;

// The C handles are pointer types that carry a registry key. The lookups on the C++ side, such as
// Engine::get, take that key as an integer.
uint64_t key(const void* handle) { return reinterpret_cast<uint64_t>(handle); }

// The tiny model's dialog engine and context as a standalone-engine document.
json standaloneOf(const Fixture& f) {
  // Only the context and engine objects are taken over from the dialog. The document around them,
  // with its own version, is built new for each call, so tests can change it freely.
  const json& d = f.dialogConfig["dialog"];
  return {{"standalone-engine", {{"version", 1}, {"context", d["context"]}, {"engine", d["engine"]}}}};
}

// A failure is recorded but does not stop the test. The caller owns the returned handle and gives
// it back with TevraEngineConfig_free.
TevraEngineConfig_Handle_t makeConfig(const json& document) {
  TevraEngineConfig_Handle_t handle = nullptr;
  EXPECT_EQ(TevraEngineConfig_createFromJson(document.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
  return handle;
}

struct Line {
  TevraLog_Handle_t logger;
  std::string text;
};
// The log callback has no parameter for user data, so the lines have to be collected in a global.
// It outlives each test, which is why SetUp clears it.
std::vector<Line> g_lines;

// In the format attribute, 2 is the position of fmt, and 0 says that the arguments come as a
// va_list and can't be checked against it.
__attribute__((format(printf, 2, 0))) void sink(TevraLog_Handle_t handle, const char* fmt, TevraLog_Level_t, uint64_t,
                                                va_list args) {
  char buffer[512];
  // Longer messages are cut to 511 characters and the terminator, which is enough for the
  // substring searches of linesWith.
  vsnprintf(buffer, sizeof(buffer), fmt, args);
  g_lines.push_back({handle, buffer});
}

size_t linesWith(TevraLog_Handle_t logger, const std::string& part) {
  size_t count = 0;
  // The comparison yields a bool that adds 1 or 0. A line counts only if it came through this very
  // logger and contains the part.
  for (const Line& line : g_lines) count += line.logger == logger && line.text.find(part) != std::string::npos;
  return count;
}

class EngineApi : public ::testing::Test {
 protected:
  void SetUp() override {
    loadStandIns();
    // A fatal assertion inside a helper only leaves that helper. This check stops SetUp as well,
    // before anything uses libraries that failed to load.
    ASSERT_FALSE(HasFatalFailure());
    prepare(f, json::object());
    // Done last, so that lines written during the preparation are not counted by a test.
    g_lines.clear();
  }
  Fixture f;
};

TEST_F(EngineApi, NamesCountEveryEngineThatTakesANumber) {
  // A backend the factory does not build fails after the name was taken.
  json cpu = standaloneOf(f);
  cpu["standalone-engine"]["engine"]["backend"] = {
      {"version", 1}, {"type", "QnnGenAiTransformer"}, {"QnnGenAiTransformer", {{"version", 1}}}};
  // The text itself is valid, so the configuration is created without trouble. The refusal comes
  // only when the engine is built from it.
  const auto refused = makeConfig(cpu);
  TevraEngine_Handle_t engine = nullptr;
  {
    // Captures standard error, where the message is written. The block ends the capture before the
    // next engine is created.
    FdCapture err(2);
    EXPECT_EQ(TevraEngine_create(refused, &engine), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_NE(err.take().find("qnn-cpu: engine not found"), std::string::npos);
  }
  // A failed creation leaves the output handle as it was.
  EXPECT_EQ(engine, nullptr);

  const auto config = makeConfig(standaloneOf(f));
  ASSERT_EQ(TevraEngine_create(config, &engine), TEVRA_STATUS_SUCCESS);
  // The refused creation took number 0, so this engine has number 1. The literal name requires
  // that no engine was created earlier in the same process.
  EXPECT_EQ(Engine::get(key(engine))->getName(), "engine1");
  EXPECT_EQ(TevraEngine_free(engine), TEVRA_STATUS_SUCCESS);
  // The first free removed the handle from the registry, so a repeated free is reported as an
  // invalid handle.
  EXPECT_EQ(TevraEngine_free(engine), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraEngineConfig_free(config), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraEngineConfig_free(refused), TEVRA_STATUS_SUCCESS);
}

TEST_F(EngineApi, ArgumentsAreCheckedInOrder) {
  TevraEngine_Handle_t engine = nullptr;
  // Both arguments are wrong here, and the status shows which is looked at first: the output
  // pointer, before the configuration handle.
  EXPECT_EQ(TevraEngine_create(nullptr, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraEngine_create(nullptr, &engine), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraEngine_free(nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
}

TEST_F(EngineApi, TheModelContextTakesTheEmbeddingKeys) {
  struct Case {
    json embedding;
    json expectedNEmbd;
    json expectedDatatype;  // null: no key
  };
  const std::vector<Case> cases = {
      {{{"version", 1}, {"size", 2048}}, 2048, nullptr},
      {{{"version", 1}, {"size", 2048}, {"datatype", "native"}}, 2048, "QNN_DATATYPE_UNDEFINED"},
      {{{"version", 1}, {"size", 16}, {"datatype", "ufixed16"}}, 16, "QNN_DATATYPE_UFIXED_POINT_16"},
  };
  for (const Case& c : cases) {
    json document = standaloneOf(f);
    // The context carries a size of its own that disagrees with each case. The expected 2048 or 16
    // shows that the embedding's size replaces the 99.
    document["standalone-engine"]["context"]["n-embd"] = 99;
    document["standalone-engine"]["embedding"] = c.embedding;
    // The engine below is constructed straight from the json, without an EngineConfig that would
    // validate it, so validation is called by hand.
    Engine::EngineConfig::validate(document["standalone-engine"]);
    const Engine engine(document, nullptr, nullptr, nullptr);
    const json& context = engine.getEngine()->getContext().getConfig();
    EXPECT_EQ(context["n-embd"], c.expectedNEmbd) << context.dump();
    // Without a datatype in the embedding the key has to be absent. The datatype "native" is
    // different: it writes the key with the undefined type.
    if (c.expectedDatatype.is_null()) {
      EXPECT_FALSE(context.contains("embedding-datatype")) << context.dump();
    } else {
      EXPECT_EQ(context["embedding-datatype"], c.expectedDatatype) << context.dump();
    }
  }
}

TEST_F(EngineApi, FirstLoggerOnlyAndTheProfileRecords) {
  TevraLog_Handle_t loggers[2] = {nullptr, nullptr};
  // The most detailed level, so that the entering and returning lines get through to the sink.
  for (auto& logger : loggers) ASSERT_EQ(TevraLog_create(nullptr, sink, TEVRA_LOG_LEVEL_VERBOSE, &logger), 0);
  TevraProfile_Handle_t profile = nullptr;
  ASSERT_EQ(TevraProfile_create(nullptr, &profile), TEVRA_STATUS_SUCCESS);
  // Holding the profiler itself, and not just its handle, lets the test read use counts and
  // records directly.
  const auto profiler = Profiler::get(key(profile));

  const auto config = makeConfig(standaloneOf(f));
  for (auto logger : loggers) ASSERT_EQ(TevraEngineConfig_bindLogger(config, logger), TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(TevraEngineConfig_bindProfiler(config, profile), TEVRA_STATUS_SUCCESS);
  // Which of the two loggers comes first in the set is not fixed by the order of binding. The test
  // asks firstLogger and then works out which handle belongs to it.
  const auto first = firstLogger(Engine::EngineConfig::get(key(config))->getLoggers());
  const TevraLog_Handle_t traced = log::Logger::get(key(loggers[0])) == first ? loggers[0] : loggers[1];
  const TevraLog_Handle_t other = traced == loggers[0] ? loggers[1] : loggers[0];
  // Drops the lines from creating and binding the configuration, so the counts below belong to
  // TevraEngine_create alone.
  g_lines.clear();

  TevraEngine_Handle_t engine = nullptr;
  ASSERT_EQ(TevraEngine_create(config, &engine), TEVRA_STATUS_SUCCESS);
  const auto object = Engine::get(key(engine));
  EXPECT_EQ(object->getLoggers(), LoggerSet{first});
  EXPECT_EQ(object->getEnv()->getLoggers().count(first), 1u);
  EXPECT_EQ(linesWith(traced, "Entering TevraEngine_create"), 1u);
  EXPECT_EQ(linesWith(traced, "Returning from TevraEngine_create"), 1u);
  // The second logger is bound to the configuration but not handed to the engine, so it sees
  // nothing of the creation.
  EXPECT_EQ(linesWith(other, "TevraEngine_create"), 0u);
  EXPECT_EQ(profiler->getUseCount(), 2);  // the configuration and the engine

  auto stats = profiler->getProfileStats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]->eventType(), TEVRA_PROFILE_EVENTTYPE_ENGINE_CREATE);
  EXPECT_EQ(stats[0]->componentType(), TEVRA_PROFILE_COMPONENTTYPE_ENGINE);
  EXPECT_EQ(stats[0]->componentName(), object->getName());
  const auto events = stats[0]->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->name, "init-time");
  // The init-time event has to carry the very number the engine recorded for its last load, not a
  // second measurement.
  EXPECT_EQ(events[0]->intValue, object->getEngine()->getKpis().load.last);

  // Freeing: the record goes to the profilers just unbound; the closing line comes before the
  // engine leaves the registry.
  g_lines.clear();
  EXPECT_EQ(TevraEngine_free(engine), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(linesWith(traced, "Returning from TevraEngine_free"), 1u);
  // The engine's share is gone, and the one left belongs to the configuration.
  EXPECT_EQ(profiler->getUseCount(), 1);
  stats = profiler->getProfileStats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1]->eventType(), TEVRA_PROFILE_EVENTTYPE_ENGINE_FREE);
  // The test's shared pointer keeps the engine object alive after its handle was freed, so its
  // name and its emptied logger set can still be read.
  EXPECT_EQ(stats[1]->componentName(), object->getName());
  EXPECT_TRUE(object->getLoggers().empty());

  EXPECT_EQ(TevraEngineConfig_free(config), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraProfile_free(profile), TEVRA_STATUS_SUCCESS);
  for (auto logger : loggers) EXPECT_EQ(TevraLog_free(logger), TEVRA_STATUS_SUCCESS);
}

TEST_F(EngineApi, FreeingADialogsEngineHandleLeavesTheDialogWorking) {
  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  TevraEngine_Handle_t engine = nullptr;
  ASSERT_EQ(TevraDialog_getEngine(dialog, "primary", &engine), TEVRA_STATUS_SUCCESS);
  // Freeing gives up the handle that TevraDialog_getEngine handed out. The dialog holds the engine
  // on its own, so the query below must still produce text.
  EXPECT_EQ(TevraEngine_free(engine), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraEngine_free(engine), TEVRA_STATUS_ERROR_INVALID_HANDLE);

  TextStream stream;
  EXPECT_EQ(TevraDialog_query(dialog, "Once upon a time", TEVRA_DIALOG_SENTENCE_COMPLETE, &TextStream::callback,
                              &stream),
            TEVRA_STATUS_SUCCESS);
  EXPECT_FALSE(stream.text().empty());
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

// The simulated backend's record of calls and of the objects it holds.
struct Backend {
  // The call log grows over the whole process and is read and parsed anew on each call. Tests
  // therefore compare differences between two readings, not absolute counts.
  size_t calls(const std::string& entry) {
    size_t count = 0;
    for (const json& record : json::parse(htp.sym<const char* (*)()>("TvSimHtp_callLog")())) {
      count += record.value("entry", "") == entry;
    }
    return count;
  }
  int64_t live(const char* kind) { return htp.sym<int64_t (*)(const char*)>("TvSimHtp_liveCount")(kind); }
  int64_t liveSystem(const char* kind) { return system.sym<int64_t (*)(const char*)>("TvSimSystem_liveCount")(kind); }
  // The two simulated libraries export the counters looked up above. The contexts of the system
  // library are counted apart from the objects of the HTP library.
  SimLib htp{"libQnnHtp.so"};
  SimLib system{"libQnnSystem.so"};
};

TEST_F(EngineApi, TheModelLoadsOnceAndFreeingReleasesEveryBackendObject) {
  Backend sim;
  // A context can be loaded through either of two entry points. Adding both keeps the test
  // independent of which one the configuration selects.
  const size_t loadsBefore = sim.calls("contextCreateFromBinary") + sim.calls("contextCreateFromBinaryListAsync");
  const size_t freesBefore = sim.calls("contextFree");
  // Objects left over from an earlier test would falsify the live counts below, so the test stops
  // if there are any.
  ASSERT_EQ(sim.live("context"), 0);

  const auto config = makeConfig(standaloneOf(f));
  TevraEngine_Handle_t engine = nullptr;
  ASSERT_EQ(TevraEngine_create(config, &engine), TEVRA_STATUS_SUCCESS);
  const size_t loads = sim.calls("contextCreateFromBinary") + sim.calls("contextCreateFromBinaryListAsync");
  // Exactly one more load than before, whichever entry point was used. A second load of the same
  // model would make it two.
  EXPECT_EQ(loads, loadsBefore + 1);
  EXPECT_EQ(sim.live("context"), 1);
  EXPECT_EQ(sim.live("backend"), 1);
  EXPECT_EQ(sim.live("device"), 1);
  EXPECT_EQ(sim.calls("contextFree"), freesBefore);

  EXPECT_EQ(TevraEngine_free(engine), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(sim.calls("contextCreateFromBinary") + sim.calls("contextCreateFromBinaryListAsync"), loads)
      << "freeing loads nothing";
  // One context was created and one is freed, which matches the drop of the live count from 1 to 0
  // checked next.
  EXPECT_EQ(sim.calls("contextFree"), freesBefore + 1);
  for (const char* kind : {"context", "device", "backend", "memHandle", "log"}) EXPECT_EQ(sim.live(kind), 0) << kind;
  EXPECT_EQ(sim.liveSystem("systemContext"), 0);
  EXPECT_EQ(TevraEngineConfig_free(config), TEVRA_STATUS_SUCCESS);
}

// Freeing an engine closes the backend and system libraries its creation opened. This test
// holds the stand-ins by full path only around the engine (so that the library's loads by
// name find them): once it gives its own handles back, neither may still be loaded.
TEST(EngineLibraries, FreeingTheEngineClosesTheLibrariesItOpened) {
  // This is a plain TEST with a fixture object of its own, so the SetUp of EngineApi, with its
  // loadStandIns call, does not run for it.
  Fixture f;
  prepare(f, json::object());
  const char* const names[] = {"libQnnHtp.so", "libQnnSystem.so", "libcdsprpc.so", "libQnnHtpNetRunExtensions.so"};
  const auto pathOf = [](const char* name) { return std::string(outputDir()) + "/" + name; };
  std::vector<void*> handles;
  for (const char* name : names) {
    // RTLD_GLOBAL makes the symbols available to libraries loaded later, and RTLD_NOW brings out
    // unresolved symbols here and not in the middle of the test.
    handles.push_back(dlopen(pathOf(name).c_str(), RTLD_NOW | RTLD_GLOBAL));
    ASSERT_NE(handles.back(), nullptr) << dlerror();
  }
  const auto config = makeConfig(standaloneOf(f));
  TevraEngine_Handle_t engine = nullptr;
  ASSERT_EQ(TevraEngine_create(config, &engine), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraEngine_free(engine), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraEngineConfig_free(config), TEVRA_STATUS_SUCCESS);
  // Loaded libraries are reference counted. After these calls only a handle that the engine failed
  // to close could keep one of them in memory.
  for (void* handle : handles) dlclose(handle);
  // With RTLD_NOLOAD, dlopen loads nothing and returns a handle only if the library is still
  // resident. A null result therefore means that it was unloaded.
  for (const char* name : {"libQnnHtp.so", "libQnnSystem.so"})
    EXPECT_EQ(dlopen(pathOf(name).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << name << " is still loaded";
}

}  // namespace engine_api_test
}  // namespace
}  // namespace tevra::test
