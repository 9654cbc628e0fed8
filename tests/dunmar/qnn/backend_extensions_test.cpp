// Backend extensions over the extension stand-in: set-up failures as warnings without
// extensions kept, the hooks around each wrapper step, and a configuration taken from a
// container record through a private temporary file.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BufferSim.hpp"
#include "SimFixtures.hpp"
#include "support/Capture.hpp"
#include "support/Paths.hpp"

namespace {
namespace backend_extensions_test {

namespace fs = std::filesystem;
using dunmar::BackendExtensionsConfig;
using dunmar::QnnApi;
using dunmar::QnnApiTestAccess;
using nlohmann::json;
using tevra::test::FdCapture;
using tevra::test::htpPath;
using tevra::test::QnnSim;
using tevra::test::SimLib;
using tevra::test::TempDir;

// Drives QnnApi against a simulated QNN library and a simulated extension library whose behaviour
// is set through JSON. A test tells the extension which entry points to fail, runs a wrapper step,
// then compares the return value, the exact standard error text and the recorded calls. The
// recorded state belongs to the loaded libraries rather than to the test objects, so the
// simulators are created before the wrapper: it is then destroyed first, while its teardown calls
// can still be recorded.
std::string binPath(const char* name) { return std::string(::tevra::test::outputDir()) + "/" + name; }
const std::string kExtLib = binPath("libQnnHtpNetRunExtensions.so");

class ExtSim {
 public:
  // Resetting on entry as well as on exit keeps calls and configured failures of one case out of
  // the next, because the library's state can outlive this object.
  ExtSim() : m_lib("libQnnHtpNetRunExtensions.so") { reset(); }
  ~ExtSim() { reset(); }
  void reset() { m_lib.sym<void (*)()>("TvSimExt_reset")(); }
  // The assertion returns from this method alone, not from the test that called it. A later call
  // replaces the earlier behaviour, so an empty object lifts configured failures.
  void configure(const json& j) {
    ASSERT_EQ(m_lib.sym<TvSimExt_configure_t>("TvSimExt_configure")(j.dump().c_str()), 0);
  }
  int64_t live() { return m_lib.sym<TvSimExt_liveCount_t>("TvSimExt_liveCount")(); }
  uint64_t calls(const char* entry) { return m_lib.sym<uint64_t (*)(const char*)>("TvSimExt_callCount")(entry); }
  json callLog() { return json::parse(m_lib.sym<const char* (*)()>("TvSimExt_callLog")()); }
  // Reduces the log to entry names in call order, for tests that compare sequences and not
  // arguments.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const auto& r : callLog()) out.push_back(r["entry"]);
    return out;
  }

 private:
  SimLib m_lib;
};

// Without a resource manager from the caller a fresh one is made, which is enough for
// configurations read from plain files. The check is an EXPECT because a fatal assertion cannot be
// used in a function that returns a value.
std::unique_ptr<QnnApi> makeApi(std::shared_ptr<tevra::ResourceManager> rm = nullptr) {
  if (!rm) rm = std::make_shared<tevra::ResourceManager>();
  auto api = std::make_unique<QnnApi>(nullptr, std::move(rm));
  EXPECT_TRUE(api->getQnnInterface(htpPath()));
  return api;
}

TEST(BackendExtensions, SetUpFailuresAreWarningsAndKeepNothing) {
  TempDir dir;
  const std::string cfg = (dir.path() / "ext.json").string();
  {
    std::FILE* f = std::fopen(cfg.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{}", f);
    std::fclose(f);
  }
  struct Case {
    const char* what;
    BackendExtensionsConfig config;
    json behaviour;
    // The rest of a line is left open for dlerror, whose wording depends on the platform's loader.
    std::string lines;  // expected standard error; a trailing '*' matches any rest of a line
  };
  const std::vector<Case> cases = {
      {"no library", {"", cfg}, json::object(), "[WARN]  \"Empty backend extensions library path.\"\n"},
      {"no config", {kExtLib, ""}, json::object(), "[WARN]  \"Empty backend extensions config path.\"\n"},
      {"missing library", {"/nonexistent/libext.so", cfg}, json::object(),
       "[ERROR] \"Unable to load backend extensions lib: [/nonexistent/libext.so]. dlerror(): [*\n"
       "[WARN]  \"Unable to open backend extension library.\"\n"},
      {"missing symbol", {binPath("libcdsprpc.so"), cfg}, json::object(),
       "[WARN]  \"Unable to resolve createBackendInterface.\"\n"},
      {"null object", {kExtLib, cfg}, {{"create_null", true}},
       "[WARN]  \"Unable to load backend extensions interface.\"\n"},
      {"logging refused", {kExtLib, cfg}, {{"fail", {"setupLogging"}}},
       "[WARN]  \"Unable to initialize logging in backend extensions.\"\n"},
      {"initialisation refused", {kExtLib, cfg}, {{"fail", {"initialize"}}},
       "[WARN]  \"Unable to initialize backend extensions interface.\"\n"},
      {"config refused", {kExtLib, cfg}, {{"fail", {"loadConfig"}}},
       "[WARN]  \"Unable to load backend extensions config.\"\n"},
      {"config unreadable", {kExtLib, (dir.path() / "missing.json").string()}, json::object(),
       "[WARN]  \"Unable to load backend extensions config.\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QnnSim sim;
    ExtSim ext;
    // The behaviour has to be in place before initializeBackendExtensions, which creates the
    // extension object and runs its set-up in one call.
    ext.configure(c.behaviour);
    auto api = makeApi();
    // Capturing starts after the wrapper is made, so the text compared is that of the extension
    // set-up.
    FdCapture err(2);
    // Log forwarding is on because setupLogging is called only then; the "logging refused" case
    // could not fail otherwise.
    EXPECT_FALSE(api->initializeBackendExtensions(c.config, true, QNN_LOG_LEVEL_WARN));
    const std::string text = err.take();
    const size_t star = c.lines.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(text, c.lines);
    } else {
      // Both sides are cut at the star's position and then compared again from the newline that
      // follows it, so the text between the two is not checked.
      EXPECT_EQ(text.substr(0, star), c.lines.substr(0, star));
      const std::string rest = c.lines.substr(c.lines.find('\n', star));
      EXPECT_EQ(text.substr(text.find('\n', star)), rest);
    }
    EXPECT_FALSE(QnnApiTestAccess::hasExtensions(*api));
    // Cases that fail after the object was created, such as a refused initialize, must still
    // destroy it.
    EXPECT_EQ(ext.live(), 0);
  }
  // Nothing configured: nothing loaded, and no failure.
  QnnSim sim;
  ExtSim ext;
  auto api = makeApi();
  // Both paths empty means extensions are not wanted and counts as success, unlike one empty path,
  // which is a failure with a warning.
  EXPECT_TRUE(api->initializeBackendExtensions({"", ""}, true, QNN_LOG_LEVEL_WARN));
  EXPECT_EQ(ext.calls("createBackendInterface"), 0u);
}

TEST(BackendExtensions, SetUpSequenceAndLogForwarding) {
  TempDir dir;
  // The file system reads the double slash as one separator, so this is b.json in a directory
  // named "a:", while the string still contains "://".
  const std::string cfg = (dir.path() / "a://b.json").string();
  fs::create_directories(fs::path(cfg).parent_path());
  std::FILE* f = std::fopen(cfg.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("{\"x\": 1}", f);
  std::fclose(f);
  for (bool forward : {false, true}) {
    SCOPED_TRACE(forward);
    QnnSim sim;
    ExtSim ext;
    auto api = makeApi();
    ASSERT_TRUE(api->initializeBackendExtensions({kExtLib, cfg}, forward, QNN_LOG_LEVEL_INFO));
    EXPECT_TRUE(QnnApiTestAccess::hasExtensions(*api));
    const auto log = ext.callLog();
    std::vector<std::string> expected = {"createBackendInterface", "initialize", "loadConfig"};
    // Logging is set up between creating the object and initialising it, which makes it entry 1 of
    // the log.
    if (forward) expected.insert(expected.begin() + 1, "setupLogging");
    EXPECT_EQ(ext.entries(), expected);
    if (forward) {
      EXPECT_EQ(log[1]["level"], QNN_LOG_LEVEL_INFO);
    }
    // A path holding "://" without the record prefix is a file path, passed unchanged.
    EXPECT_EQ(log.back()["path"], cfg);
    EXPECT_EQ(log.back()["content"], "{\"x\": 1}");
    // Destroying the wrapper has to destroy the extension object too; the log was copied before
    // this.
    api.reset();
    EXPECT_EQ(ext.live(), 0);
  }
}

// Runs one wrapper step on a wrapper brought up far enough for it.
using Step = bool (*)(QnnApi&);

TEST(BackendExtensions, HooksGuardEveryStep) {
  struct Case {
    // The same string selects the failure in the simulator and is expected in the error message,
    // so its spelling must match both, as with "afterfreeDevice".
    const char* hook;
    Step step;
    const char* qnnEntry;  // the QNN call the step makes
    // A refusing "before" hook stops the step ahead of the QNN call, giving 0, and a refusing
    // "after" hook comes too late to stop it, giving 1. Both graphFinalize rows are 0 because the
    // wrapper holds no graphs, yet the hooks still run.
    uint64_t qnnCalls;     // how often it reached the stand-in
  };
  const Case cases[] = {
      {"beforeBackendInitialize", [](QnnApi& a) { return a.initializeBackend(); }, "backendCreate", 0},
      {"afterBackendInitialize", [](QnnApi& a) { return a.initializeBackend(); }, "backendCreate", 1},
      {"beforeCreateDevice", [](QnnApi& a) { return a.createDevice(); }, "deviceCreate", 0},
      {"afterCreateDevice", [](QnnApi& a) { return a.createDevice(); }, "deviceCreate", 1},
      {"beforeContextCreate", [](QnnApi& a) { return a.createContext(); }, "contextCreate", 0},
      {"afterContextCreate", [](QnnApi& a) { return a.createContext(); }, "contextCreate", 1},
      {"beforeGraphFinalize", [](QnnApi& a) { return a.finalizeGraphs(); }, "graphFinalize", 0},
      {"afterGraphFinalize", [](QnnApi& a) { return a.finalizeGraphs(); }, "graphFinalize", 0},
      {"beforeContextFree", [](QnnApi& a) { return a.createContext() && a.freeContexts(); }, "contextFree", 0},
      {"afterContextFree", [](QnnApi& a) { return a.createContext() && a.freeContexts(); }, "contextFree", 1},
      {"beforeFreeDevice", [](QnnApi& a) { return a.createDevice() && a.freeDevice(); }, "deviceFree", 0},
      {"afterfreeDevice", [](QnnApi& a) { return a.createDevice() && a.freeDevice(); }, "deviceFree", 1},
      {"beforeBackendTerminate", [](QnnApi& a) { return a.terminateBackend(); }, "backendFree", 0},
      {"afterBackendTerminate", [](QnnApi& a) { return a.terminateBackend(); }, "backendFree", 1},
  };
  TempDir dir;
  const std::string cfg = (dir.path() / "ext.json").string();
  std::FILE* f = std::fopen(cfg.c_str(), "w");
  std::fputs("{}", f);
  std::fclose(f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    QnnSim sim;
    ExtSim ext;
    auto api = makeApi();
    ASSERT_TRUE(api->initializeBackendExtensions({kExtLib, cfg}, false, QNN_LOG_LEVEL_WARN));
    // Cases on backendCreate test the backend's own bring-up, so it must not be done for them; the
    // others need a backend first.
    const bool needsBackend = std::string(c.qnnEntry) != "backendCreate";
    if (needsBackend) {
      ASSERT_TRUE(api->initializeBackend());
    }
    // Failures are set only after the preparation, so that the set-up and the backend's start
    // cannot trip over them.
    ext.configure({{"fail", {c.hook}}});
    FdCapture err(2);
    EXPECT_FALSE(c.step(*api));
    // Matching the whole text also proves which hook stopped the step: a failure in the create
    // half of a "create && free" step would print something else.
    EXPECT_EQ(err.take(), std::string("[ERROR] \"Extensions Failure in ") + c.hook + "()\"\n");
    // Counted before the clean-up below, which may add a deviceFree call of its own.
    EXPECT_EQ(sim.calls({c.qnnEntry}).size(), c.qnnCalls);
    // The failure is lifted so that the clean-up and the wrapper's destruction can pass the hook.
    ext.configure(json::object());
    // The wrapper frees a device only once its bring-up recorded one.
    if (sim.live("device") > 0) {
      EXPECT_TRUE(api->freeDevice());
    }
  }
}

TEST(BackendExtensions, StateStaysAfterARefusingAfterHook) {
  QnnSim sim;
  ExtSim ext;
  TempDir dir;
  const std::string cfg = (dir.path() / "ext.json").string();
  std::FILE* f = std::fopen(cfg.c_str(), "w");
  std::fputs("{}", f);
  std::fclose(f);
  // Two things are set at once: the extension supplies two backend options, and it refuses after
  // the backend has been created.
  ext.configure({{"backend_configs", 2}, {"fail", {"afterBackendInitialize"}}});
  {
    auto api = makeApi();
    ASSERT_TRUE(api->initializeBackendExtensions({kExtLib, cfg}, false, QNN_LOG_LEVEL_WARN));
    FdCapture err(2);
    EXPECT_FALSE(api->initializeBackend());
    err.take();
    // The step reported failure, but the backend exists, and this record is what lets the teardown
    // free it.
    EXPECT_TRUE(QnnApiTestAccess::backendInitialized(*api));
    EXPECT_EQ(sim.live("backend"), 1);
    // The extension's options reach the backend, null-terminated.
    const auto creates = tevra::test::records(sim, "backendCreate");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0]["configs"].size(), 2u);
    // Lifted before the wrapper goes out of scope, so the teardown runs without a configured
    // failure.
    ext.configure(json::object());
  }
  // Teardown runs the release hooks, then destroys the object.
  EXPECT_EQ(sim.live("backend"), 0);
  // entries() returns a new vector on each call, so it is kept in a variable; both iterators below
  // must come from the same vector.
  const auto entries = ext.entries();
  const std::vector<std::string> tail(entries.end() - 3, entries.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"beforeBackendTerminate", "afterBackendTerminate",
                                            "destroyBackendInterface"}));
  EXPECT_EQ(ext.live(), 0);
}

TEST(BackendExtensions, RecordConfigGoesThroughAPrivateTemporaryFile) {
  TempDir dir;
  const json config = {{"devices", {{{"dsp_arch", "v75"}}}}};
  tevra::sim::fixtures::writeFixtureSet(
      {{"files",
        {{"ext.dlc",
          {{"dlc",
            {{"records",
              {{{"name", "genai.artifact.htp_ext.json"}, {"json", config}},
               {{"name", "genai.artifact.../escape.json"}, {"json", config}}}}}}}}}}},
      dir.path());
  auto rm = std::make_shared<tevra::ResourceManager>((dir.path() / "ext.dlc").string());
  std::shared_ptr<unsigned char> bytes;
  ASSERT_TRUE(rm->loadBuffer("record://htp_ext.json", bytes));
  // The shared pointer carries no length, so the size is asked for separately. These served bytes
  // are the reference for what the extension must read.
  const std::string content(reinterpret_cast<const char*>(bytes.get()), rm->getBufferSize("record://htp_ext.json"));

  // The working directory sees nothing, whatever the record is named.
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is put back after the loop.
  fs::current_path(work);
  struct Case {
    const char* path;
    bool refuse;
    // Null marks a case that must succeed without printing anything.
    const char* warning;
  };
  const Case cases[] = {
      {"record://htp_ext.json", false, nullptr},
      {"record://htp_ext.json", true, "[WARN]  \"Backend extension failed to load config from temp file.\"\n"},
      {"record://../escape.json", false, nullptr},
      {"record://absent.json", false, "[WARN]  \"Failed to read backend extension record as buffer\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.refuse ? " refused" : ""));
    QnnSim sim;
    ExtSim ext;
    if (c.refuse) ext.configure({{"fail", {"loadConfig"}}});
    auto api = makeApi(rm);
    FdCapture err(2);
    EXPECT_EQ(api->initializeBackendExtensions({kExtLib, c.path}, false, QNN_LOG_LEVEL_WARN), c.warning == nullptr);
    const std::string text = err.take();
    // Only the end of the text is compared, so other messages may precede the expected warning.
    if (c.warning) {
      ASSERT_GE(text.size(), std::strlen(c.warning));
      EXPECT_EQ(text.substr(text.size() - std::strlen(c.warning)), c.warning) << text;
    } else {
      EXPECT_EQ(text, "");
    }
    const auto log = ext.callLog();
    for (const auto& r : log) {
      // The checks below concern the file handed to the extension, so other entries are skipped.
      if (r["entry"] != "loadConfig") continue;
      const fs::path used = r["path"].get<std::string>();
      // Readability and content were recorded during the loadConfig call; the file is gone by now
      // and can no longer be opened.
      EXPECT_TRUE(r["readable"]);
      EXPECT_EQ(r["content"], content);
      EXPECT_EQ(used.parent_path().parent_path(), "/tmp");
      // rfind with position 0 matches at the start alone, so this tests for a prefix.
      EXPECT_EQ(used.parent_path().filename().string().rfind("tevra-ext-", 0), 0u);
      const std::string name = used.filename().string();
      const std::string suffix = std::string(c.path).substr(std::string(c.path).rfind('/') + 1);
      EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix) << name;
      // File and directory are removed by the time the set-up returns, also when the extension
      // refused the configuration.
      EXPECT_FALSE(fs::exists(used));
      EXPECT_FALSE(fs::exists(used.parent_path()));
    }
    EXPECT_TRUE(fs::is_empty(work));
    // This is where "../escape.json" would land if it were resolved against the working directory.
    EXPECT_FALSE(fs::exists(dir.path() / "escape.json"));
  }
  fs::current_path(previous);
}

}  // namespace backend_extensions_test
}  // namespace
