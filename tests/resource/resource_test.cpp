// The resource manager against the system-library stand-in, which the manager finds by name
// in the build's binary directory.
#include "support/ResourceManager.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "TevraSimControl.h"
#include "support/Capture.hpp"
#include "support/Paths.hpp"

namespace {
namespace resource_test {

using json = nlohmann::json;
using tevra::ResourceManager;
using Buffer = std::shared_ptr<unsigned char>;

// The text the constructor throws for each failing row of the provider table; the specific cause
// goes to stderr alone, so a failing case has to be checked in both places.
constexpr const char* kCreateFailed = "Resource manager not able to create QnnSystemInterface";

// Builds one whole stderr line, newline included: `buffer is nullptr` becomes `[ERROR] "buffer is
// nullptr"`. Tests join these and compare for equality, so an extra, missing or reordered line
// fails them.
std::string errorLine(const std::string& message) { return "[ERROR] \"" + message + "\"\n"; }

// The stand-in never unloads, so whether the manager closed the library it opened is seen
// on its dlclose calls: each manager opens the library once and must close it once.
std::atomic<void*> g_systemHandle{nullptr};
// Atomic like the handle, because dlclose is replaced for the whole program and may be called from
// another thread.
std::atomic<int> g_systemCloses{0};

// Scopes the counting to one library handle. The count and the handle are globals, so two live
// counters would disturb each other.
struct CloseCounter {
  explicit CloseCounter(void* systemHandle) {
    // Zeroed before the handle is set, so that a matching close cannot be counted and then wiped.
    g_systemCloses = 0;
    g_systemHandle = systemHandle;
  }
  // With the handle back at null, later closes of the library no longer match. A control declared
  // before the counter is destroyed after it, so its own dlclose stays out of the count.
  ~CloseCounter() { g_systemHandle = nullptr; }
  int closes() const { return g_systemCloses.load(); }
};

}  // namespace resource_test
}  // namespace

// Defined in the test program, this takes the place of the C library's dlclose. RTLD_NEXT looks up
// the next definition after this one, which is the real function; a plain lookup could find this
// one again and recurse.
extern "C" int dlclose(void* handle) {
  static auto real = reinterpret_cast<int (*)(void*)>(dlsym(RTLD_NEXT, "dlclose"));
  if (handle == resource_test::g_systemHandle.load()) ++resource_test::g_systemCloses;
  return real(handle);
}

namespace {
namespace resource_test {

// The control functions of the stand-in the manager loads (same file, same instance).
struct SystemControl {
  // By path: under ASan the loader's search does not see the test's run path. The file is
  // the one the manager finds, so the instance is the same.
  SystemControl() {
    const std::string path = std::string(::tevra::test::outputDir()) + "/libQnnSystem.so";
    // dlopen gives the same handle for a library that is already loaded and counts one more
    // reference. That is why this handle can be compared with the one the manager closes.
    handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    setProviders = sym<TvSimSystem_setProviders_t>("TvSimSystem_setProviders");
    liveCount = sym<TvSimSystem_liveCount_t>("TvSimSystem_liveCount");
    inject = sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimSystem_inject");
    callCount = sym<uint64_t (*)(const char*)>("TvSimSystem_callCount");
    callLogText = sym<const char* (*)()>("TvSimSystem_callLog");
    // The reset comes last in construction, so call counts start from zero with each new control.
    // It acts on the one shared instance and therefore also clears what an older control would
    // have read.
    sym<void (*)()>("TvSimSystem_reset")();
  }
  ~SystemControl() { close(); }
  // Clearing the handle makes a second call do nothing, so an explicit close followed by the
  // destructor releases one reference, not two.
  void close() {
    if (handle != nullptr) dlclose(handle);
    handle = nullptr;
  }
  // Looks an export up by name and throws if it is absent. The cast checks nothing, so `Fn` has to
  // match the signature of the exported function exactly.
  template <typename Fn>
  Fn sym(const char* name) {
    void* p = dlsym(handle, name);
    if (p == nullptr) throw std::runtime_error(std::string("missing ") + name);
    return reinterpret_cast<Fn>(p);
  }
  // Entry names of the call log, in call order.
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : json::parse(callLogText())) names.push_back(e["entry"]);
    return names;
  }

  void* handle = nullptr;
  TvSimSystem_setProviders_t setProviders = nullptr;
  TvSimSystem_liveCount_t liveCount = nullptr;
  int (*inject)(const char*, uint64_t, uint32_t) = nullptr;
  uint64_t (*callCount)(const char*) = nullptr;
  const char* (*callLogText)() = nullptr;
};

// Runs the constructor once per provider list and checks four things for each: the exception, the
// stderr text, the number of provider queries and the closing of the library.
TEST(ResourceManagerSystem, ProviderChoiceAndItsFailures) {
  struct Case {
    const char* providers;
    const char* error;  // nullptr: the manager is made
  };
  // Has to outlive `cases`, whose rows keep the pointer from c_str() and not a copy.
  const std::string populated = "QNN System function pointers are not populated.";
  // The rows pin the choice to major version 1 with a minor of at least 12: 1.11.9 is passed over
  // despite its patch number, and 0.15 and 2.0 are refused although 15 exceeds 12 and 2 exceeds 1.
  // Entries 0, 1 and 3 must be present, while 7, 8, 12, 16, 18, 19 and 20 may be null.
  const std::vector<Case> cases = {
      {R"({"providers":[{"version":[1,11,0]},{"version":[1,12,0]}]})", nullptr},
      // The 1.11 provider is skipped: its missing entry 0 does not matter.
      {R"({"providers":[{"version":[1,11,9],"null_entries":[0]},{"version":[1,12,0]}]})", nullptr},
      {R"({"providers":[{"version":[1,12,0],"null_entries":[7,8,12,16,18,19,20]}]})", nullptr},
      {R"({"providers":[{"version":[2,0,0]}]})", "Unable to find a valid system interface."},
      {R"({"providers":[{"version":[0,15,0]},{"version":[1,11,0]}]})",
       "Unable to find a valid system interface."},
      {R"({"result":1002})", "Failed to get system interface providers."},
      {R"({"null_list":true})",
       "Failed to get system interface providers: null system interface providers received."},
      {R"({"count":0})", "Failed to get system interface providers: 0 system interface providers."},
      {R"({"providers":[{"version":[1,12,0],"null_entries":[0]}]})", populated.c_str()},
      {R"({"providers":[{"version":[1,12,0],"null_entries":[1]}]})", populated.c_str()},
      {R"({"providers":[{"version":[1,12,0],"null_entries":[3]}]})", populated.c_str()},
      // The first qualifying provider is taken; later ones are not looked at.
      {R"({"providers":[{"version":[1,12,0],"null_entries":[3]},{"version":[1,13,0]}]})",
       populated.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.providers);
    SystemControl control;
    // The list has to be in place before the manager is made, because the constructor is what asks
    // for the providers.
    ASSERT_EQ(control.setProviders(c.providers), 0);
    tevra::test::FdCapture err(2);
    // Needs the control's handle, so it is declared after the control and dies before it.
    CloseCounter counter(control.handle);
    std::string thrown;
    try {
      // Lives inside the try block, so on success the manager is destroyed before the checks
      // below; on failure the constructor itself must have closed the library.
      auto manager = std::make_shared<ResourceManager>();
      EXPECT_EQ(counter.closes(), 0);
      EXPECT_FALSE(manager->hasDlc());
      EXPECT_NE(manager->getSystemInterface().systemContextCreate, nullptr);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    // Taken after the manager is gone, so output from its destructor would show up here as well.
    const std::string text = err.take();
    // One query even where the answer is a failure: the constructor does not ask again.
    EXPECT_EQ(control.callCount("getProviders"), 1u);
    if (c.error == nullptr) {
      EXPECT_EQ(thrown, "");
      EXPECT_EQ(text, "");
    } else {
      EXPECT_EQ(thrown, kCreateFailed);
      EXPECT_EQ(text, errorLine(c.error));
    }
    // Made or not, the manager holds no reference to the library any more.
    EXPECT_EQ(counter.closes(), 1);
  }
}

// Gives each test a container file with three records and a freshly reset control. Two records
// carry the `genai.artifact.` prefix; the third, plain `tokenizer.json`, is a decoy that would be
// read if the prefix were left out.
class ResourceManagerDlc : public ::testing::Test {
 protected:
  void SetUp() override {
    json records = json::array({
        {{"name", "genai.artifact.tokenizer.json"}, {"text", kTokenizer}},
        {{"name", "genai.artifact."}, {"text", "unnamed"}},
        {{"name", "tokenizer.json"}, {"text", "not an artifact"}},
    });
    tevra::sim::fixtures::writeBytes(dlcPath, tevra::sim::fixtures::makeDlc({{"records", records}}));
    control = std::make_unique<SystemControl>();
  }

  // Takes the length explicitly because record bytes carry no terminator; the buffer must hold at
  // least `size` bytes.
  static std::string text(const Buffer& buffer, uint64_t size) {
    return std::string(reinterpret_cast<const char*>(buffer.get()), size);
  }

  static constexpr const char* kTokenizer = R"({"model":{"type":"BPE"}})";
  // Declared before `dlcPath`, whose initializer uses it; members are initialized in declaration
  // order.
  tevra::test::TempDir dir;
  std::string dlcPath = (dir.path() / "model.dlc").string();
  std::unique_ptr<SystemControl> control;
};

TEST_F(ResourceManagerDlc, ContainerIsOpenedOnceAndReleasedBeforeTheLibraryCloses) {
  CloseCounter counter(control->handle);
  {
    auto manager = std::make_shared<ResourceManager>(dlcPath);
    EXPECT_TRUE(manager->hasDlc());
    EXPECT_NE(manager->getDlcHandle(), nullptr);
    EXPECT_EQ(manager->getDlcPath(), dlcPath);
    EXPECT_EQ(control->callCount("dlcCreateFromFile"), 1u);
    EXPECT_EQ(control->liveCount("dlc"), 1);
  }
  // The manager is gone by now, but the control holds its own reference to the library, so the log
  // can still be read.
  const auto entries = control->entries();
  // Calling back() on an empty vector is undefined, so the test stops here if nothing was logged.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), "dlcFree");
  EXPECT_EQ(control->callCount("dlcFree"), 1u);
  EXPECT_EQ(control->callCount("systemLogFree"), 0u);  // no log handle was ever made
  EXPECT_EQ(control->liveCount("dlc"), 0);
  EXPECT_EQ(counter.closes(), 1);
}

// Covers a file of the wrong format, a missing file and a failure injected on a good file. In all
// three the constructor throws, so the destructor never runs and the clean-up has to happen while
// the constructor unwinds.
TEST_F(ResourceManagerDlc, ContainerThatCannotBeOpenedThrowsAndReleasesEverything) {
  const std::string notDlc = (dir.path() / "plain.txt").string();
  std::ofstream(notDlc) << "just text, no container";
  // Counts across the whole test. The controls made in the loop share this handle, so their closes
  // are counted along with those of the managers.
  CloseCounter counter(control->handle);
  for (const std::string& path : {notDlc, (dir.path() / "missing.dlc").string()}) {
    SCOPED_TRACE(path);
    // A new control per path resets the counters, which is why each pass can expect exactly one
    // open call.
    SystemControl fresh;
    std::string thrown;
    try {
      ResourceManager manager(path);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, "Issue with retrieving the handle for dlc " + path);
    EXPECT_EQ(fresh.callCount("dlcCreateFromFile"), 1u);
    EXPECT_EQ(fresh.callCount("dlcFree"), 0u);  // no handle, nothing to release
  }
  EXPECT_EQ(counter.closes(), 2 + 2);  // each manager's close, and each control's own
  // An injected failure on a valid container: same error, no container left behind.
  ASSERT_EQ(control->inject("dlcCreateFromFile", 30101, 1), 0);
  // The braces matter: `ResourceManager(dlcPath);` as a statement would declare a default-made
  // manager named dlcPath instead of opening the container. This attempt adds the fifth close to
  // the four above.
  EXPECT_THROW(ResourceManager{dlcPath}, std::runtime_error);
  EXPECT_EQ(control->liveCount("dlc"), 0);
  EXPECT_EQ(counter.closes(), 5);
}

TEST_F(ResourceManagerDlc, RecordPathsNameArtifactRecords) {
  auto manager = std::make_shared<ResourceManager>(dlcPath);
  const uint64_t size = manager->getBufferSize("record://tokenizer.json");
  EXPECT_EQ(size, std::strlen(kTokenizer));
  Buffer buffer;
  ASSERT_TRUE(manager->loadBuffer("record://tokenizer.json", buffer));
  EXPECT_EQ(text(buffer, size), kTokenizer);

  // 7 is the length of "unnamed".
  ASSERT_EQ(manager->getBufferSize("record://"), 7u);
  ASSERT_TRUE(manager->loadBuffer("record://", buffer));
  EXPECT_EQ(text(buffer, 7), "unnamed");

  // Every lookup went to an artifact record; the bare name was never asked for.
  std::vector<std::string> asked;
  for (const auto& e : json::parse(control->callLogText())) {
    // Other calls are logged too; the lookups are picked out because their entries carry the
    // requested name.
    if (e["entry"] == "dlcGetRecordByName") asked.push_back(e["name"]);
  }
  // getBufferSize, then loadBuffer's size query and read, for each of the two paths.
  const std::string tokenizer = "genai.artifact.tokenizer.json";
  const std::string unnamed = "genai.artifact.";
  EXPECT_EQ(asked, (std::vector<std::string>{tokenizer, tokenizer, tokenizer, unnamed, unnamed,
                                              unnamed}));
  // Size queries release their record handle; data reads keep theirs with the container.
  EXPECT_EQ(control->callCount("dlcFreeRecord"), 4u);
}

TEST(ResourceManagerPaths, RecordPrefixIsExactAndCaseSensitive) {
  struct Case {
    const char* path;
    bool record;
  };
  for (const Case& c : std::vector<Case>{{"record://x", true},
                                         {"record://", true},
                                         {"record://a/../b", true},
                                         {"RECORD://x", false},
                                         {"record:/x", false},
                                         {"record:", false},
                                         {"", false},
                                         {"/models/record://x", false}}) {
    EXPECT_EQ(ResourceManager::isDlcRecordPath(c.path), c.record) << c.path;
  }
}

// With a container open, failing record access returns 0 or false and logs the cause; it does not
// throw.
TEST_F(ResourceManagerDlc, RecordFailuresAreReported) {
  auto manager = std::make_shared<ResourceManager>(dlcPath);
  Buffer buffer;
  {
    tevra::test::FdCapture err(2);
    EXPECT_EQ(manager->getBufferSize("record://nope"), 0u);
    EXPECT_FALSE(manager->loadBuffer("record://nope", buffer));
    EXPECT_FALSE(manager->readBuffer("record://nope", buffer, 4));
    // The message names the full record name that was looked up, not the path the caller gave.
    const std::string missing = errorLine("Failed to retrieve cache genai.artifact.nope from dlc");
    // Five lines from three calls: getBufferSize logs one, loadBuffer stops after its size query
    // and logs two, and readBuffer skips that query, fails in the read and logs two.
    EXPECT_EQ(err.take(), missing + missing + errorLine("getBufferSize returned 0 for: record://nope") +
                              missing + errorLine("Unsuccessful read operation for: record://nope"));
  }
  EXPECT_FALSE(buffer);
  {
    // Here the record exists and is found, so the failure comes from the step after the lookup and
    // produces a different message.
    ASSERT_EQ(control->inject("dlcGetRecordSize", 30104, 1), 0);
    ASSERT_EQ(control->inject("dlcGetRecordData", 30104, 1), 0);
    tevra::test::FdCapture err(2);
    EXPECT_EQ(manager->getDlcRecordSize("tokenizer.json"), 0u);
    EXPECT_FALSE(manager->readBinaryFromDLC("tokenizer.json", buffer));
    EXPECT_EQ(err.take(), errorLine("Failed to get record size from record handle.") +
                              errorLine("Failed to read record data from record handle."));
  }
  EXPECT_FALSE(buffer);
}

// Without a container a record path throws, unlike a missing record in an open one, which is
// reported by return value.
TEST(ResourceManagerDefault, RecordPathsNeedAContainer) {
  SystemControl control;
  auto manager = std::make_shared<ResourceManager>();
  Buffer buffer;
  const std::string sizeError = "Failed to get DLC record size for record 'x': DLC is not configured.";
  const std::string loadError = "Failed to load DLC record 'x': DLC is not configured.";
  // Turns the outcome into a string, so a call that fails to throw shows up as "no exception" in
  // the comparison.
  const auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no exception";
  };
  EXPECT_EQ(message([&] { manager->getBufferSize("record://x"); }), sizeError);
  // loadBuffer asks for the size first and so fails with the size message; readBuffer is handed a
  // size, goes straight to the read and fails with the load message.
  EXPECT_EQ(message([&] { manager->loadBuffer("record://x", buffer); }), sizeError);
  EXPECT_EQ(message([&] { manager->readBuffer("record://x", buffer, 8); }), loadError);
  EXPECT_EQ(message([&] { manager->readBinaryFromDLC("x", buffer); }), loadError);
}

// A record buffer obtained from a shared manager keeps the container open after the last manager
// pointer is gone; dropping the buffer then frees it.
TEST_F(ResourceManagerDlc, RecordBufferOwnsTheContainer) {
  Buffer buffer;
  {
    auto manager = std::make_shared<ResourceManager>(dlcPath);
    ASSERT_TRUE(manager->loadBuffer("record://tokenizer.json", buffer));
    // A previous buffer is let go when a record replaces it.
    Buffer replaced(new unsigned char[4], std::default_delete<unsigned char[]>());
    // The old buffer has 4 bytes and 7 are asked for. That works because a record read replaces
    // the buffer, where a file read would fill the memory it was given.
    ASSERT_TRUE(manager->readBuffer("record://", replaced, 7));
    EXPECT_EQ(text(replaced, 7), "unnamed");
  }
  // Every other owner is gone: the record bytes are still there, and so is the container.
  EXPECT_EQ(text(buffer, std::strlen(kTokenizer)), kTokenizer);
  EXPECT_EQ(control->callCount("dlcFree"), 0u);
  EXPECT_EQ(control->liveCount("dlc"), 1);
  // The last owner goes here, so the container is freed at this line and not earlier.
  buffer.reset();
  EXPECT_EQ(control->callCount("dlcFree"), 1u);
  EXPECT_EQ(control->liveCount("dlc"), 0);
}

TEST(ResourceManagerFiles, FileReadsAndTheirFailures) {
  SystemControl control;
  auto manager = std::make_shared<ResourceManager>();
  tevra::test::TempDir dir;
  const std::string content = "0123456789abcdef";
  const std::string full = (dir.path() / "full.bin").string();
  const std::string empty = (dir.path() / "empty.bin").string();
  const std::string missing = (dir.path() / "missing.bin").string();
  std::ofstream(full, std::ios::binary) << content;
  // Creates the file with no content; opening it for writing is enough.
  std::ofstream(empty, std::ios::binary).flush();

  struct Case {
    const char* name;
    std::function<bool(Buffer&)> call;
    std::string stderrText;
  };
  const uint64_t size = content.size();
  // The lambdas hold the paths, the size and the manager by reference, so these locals must
  // outlive the table. "short file" asks for 17 bytes of a 16-byte file. "null buffer" calls the
  // static reader directly, which does not allocate: 4 bytes are available, so the empty pointer
  // is the cause of the failure.
  const std::vector<Case> cases = {
      {"empty file", [&](Buffer& b) { return manager->loadBuffer(empty, b); },
       errorLine("getBufferSize returned 0 for: " + empty)},
      {"missing file", [&](Buffer& b) { return manager->loadBuffer(missing, b); },
       errorLine("Failed to open input file: " + missing) +
           errorLine("getBufferSize returned 0 for: " + missing)},
      {"missing file, known size", [&](Buffer& b) { return manager->readBuffer(missing, b, 4); },
       errorLine("Failed to open input file: " + missing) +
           errorLine("Unsuccessful read operation for: " + missing)},
      {"short file", [&](Buffer& b) { return manager->readBuffer(full, b, size + 1); },
       errorLine("Failed to read the contents of: " + full) +
           errorLine("Unsuccessful read operation for: " + full)},
      {"null buffer", [&](Buffer& b) { return ResourceManager::readBinaryFromFile(full, b, 4); },
       errorLine("buffer is nullptr")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buffer;
    tevra::test::FdCapture err(2);
    EXPECT_FALSE(c.call(buffer));
    EXPECT_EQ(err.take(), c.stderrText);
    // A failed call leaves the empty buffer empty, even in the short file case, where part of the
    // content could be read.
    EXPECT_FALSE(buffer);
  }

  EXPECT_EQ(manager->getBufferSize(full), size);
  EXPECT_EQ(ResourceManager::getFileSize(empty), 0u);
  Buffer loaded;
  ASSERT_TRUE(manager->loadBuffer(full, loaded));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(loaded.get()), size), content);

  // A buffer passed in with memory is read into as it is.
  std::vector<unsigned char> storage(size, 0);
  // The vector owns this memory, so the deleter does nothing; a real one would free it a second
  // time.
  Buffer caller(storage.data(), [](unsigned char*) {});
  ASSERT_TRUE(manager->readBuffer(full, caller, 10));
  EXPECT_EQ(caller.get(), storage.data());
  EXPECT_EQ(std::string(storage.begin(), storage.begin() + 10), content.substr(0, 10));
  // Position 10 of the content is 'a', so a read running past the requested 10 bytes would have
  // overwritten this zero.
  EXPECT_EQ(storage[10], 0);

  // loadBuffer never reads into a buffer it was given: that one might be too small.
  Buffer tiny(new unsigned char[1], std::default_delete<unsigned char[]>());
  unsigned char* before = tiny.get();
  ASSERT_TRUE(manager->loadBuffer(full, tiny));
  EXPECT_NE(tiny.get(), before);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tiny.get()), size), content);
}

// A manager on the stack has no shared_ptr owner that a record buffer could share, yet the record
// must still load.
TEST(ResourceManagerFiles, ManagerWithoutSharedOwnershipStillReadsRecords) {
  SystemControl control;
  tevra::test::TempDir dir;
  const std::string path = (dir.path() / "c.dlc").string();
  tevra::sim::fixtures::writeBytes(
      path, tevra::sim::fixtures::makeDlc(
                {{"records", json::array({{{"name", "genai.artifact.a"}, {"text", "abc"}}})}}));
  Buffer buffer;
  {
    ResourceManager manager(path);
    ASSERT_TRUE(manager.loadBuffer("record://a", buffer));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.get()), 3), "abc");
    // Dropped while the manager is alive, so the test does not rely on the bytes outlasting the
    // container.
    buffer.reset();
  }
  // The manager's own destruction has to free the container here, as no buffer is left to do it.
  EXPECT_EQ(control.liveCount("dlc"), 0);
}

}  // namespace resource_test
}  // namespace
