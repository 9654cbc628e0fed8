// Library lookups of the resource manager where its code lives in a file of its own, in a
// directory the loader does not search (the fixture directories of CMakeLists.txt).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/Capture.hpp"
#include "support/Paths.hpp"

namespace {
namespace resource_library_test {

// Built before the two paths below, since globals of one file are initialised in the order they
// are written and both append to this one.
const std::string kBin = ::tevra::test::outputDir();
const std::string kIsolated = kBin + "/res-isolated";
const std::string kNoSym = kBin + "/res-nosym";

// Opens one fixture directory's copy of the host library for the length of a test. When the open
// or a symbol lookup fails, the function pointers stay null, so each test asserts the one it needs
// before calling it.
struct Host {
  explicit Host(const std::string& dir) {
    handle = dlopen((dir + "/libtevrareshost.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // A fatal ASSERT cannot be used in a constructor, so the failure is recorded here and the
      // test stops at its own null check.
      ADD_FAILURE() << dlerror();
      return;
    }
    createDefault = reinterpret_cast<const char* (*)()>(dlsym(handle, "tevra_reshost_create_default"));
    openLibrary = reinterpret_cast<void* (*)(const char*, uint32_t, int)>(
        dlsym(handle, "tevra_reshost_open_library"));
  }
  ~Host() {
    if (handle != nullptr) dlclose(handle);
  }
  void* handle = nullptr;
  const char* (*createDefault)() = nullptr;
  void* (*openLibrary)(const char*, uint32_t, int) = nullptr;
};

// RTLD_NOLOAD yields a handle only if the file is already in the process, but that handle counts
// as a reference; without the dlclose the check itself would keep the library loaded.
bool loaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

TEST(ResourceManagerLibrary, MissingSystemLibraryIsReportedWithTheLoaderText) {
  Host host(kIsolated);
  ASSERT_NE(host.createDefault, nullptr);
  tevra::test::FdCapture err(2);
  // Copied at once: the pointer leads into a string inside the host library, which the next call
  // clears and unloading destroys.
  const std::string thrown = host.createDefault();
  const std::string text = err.take();
  EXPECT_EQ(thrown, "Resource manager not able to create QnnSystemInterface");
  const std::string prefix =
      "[ERROR] \"Unable to load system library. pal::dynamicloading::dlError(): ";
  // Searching backwards from index 0 can match only at the very start, so this is a starts-with
  // check.
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_NE(text.find("libQnnSystem.so"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\"\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(ResourceManagerLibrary, SystemLibraryWithoutTheEntryPointFailsSilentlyAndIsClosed) {
  Host host(kNoSym);
  ASSERT_NE(host.createDefault, nullptr);
  tevra::test::FdCapture err(2);
  const std::string thrown = host.createDefault();
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(thrown, "Resource manager not able to create QnnSystemInterface");
  EXPECT_FALSE(loaded(kNoSym + "/libQnnSystem.so"));
}

TEST(ResourceManagerLibrary, RelativeNamesAreRetriedInTheOwnDirectory) {
  Host host(kIsolated);
  ASSERT_NE(host.openLibrary, nullptr);
  const std::string probe = kIsolated + "/libtevraprobe.so";
  // The loader alone cannot find the probe by name.
  ASSERT_EQ(dlopen("libtevraprobe.so", RTLD_NOW), nullptr);

  struct Case {
    std::string name;
    uint32_t flags;
    bool bareNameOnly;
    bool found;
  };
  // A found row must resolve to the probe in the isolated directory, so "sub/dir/libtevraprobe.so"
  // shows that the retry drops the directories and keeps the last component; "sub/dir/" leaves no
  // file name to retry.
  const std::vector<Case> cases = {
      {"libtevraprobe.so", 1, false, true},
      {"sub/dir/libtevraprobe.so", 1, false, true},
      {"libtevraprobe.so", 3, true, true},
      // An absolute path is never retried, though the own directory holds the file.
      {"/nonexistent/dir/libtevraprobe.so", 1, false, false},
      // Container-sourced names may not choose a path.
      {"sub/libtevraprobe.so", 1, true, false},
      {probe, 1, true, false},
      {"", 1, true, false},
      {"libtevraprobe.so", 0, false, false},  // no binding mode: refused
      {"libtevra-absent.so", 1, false, false},
      {"sub/dir/", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " flags " + std::to_string(c.flags) + (c.bareNameOnly ? " bare" : ""));
    // A probe still loaded from an earlier row could satisfy a lookup by name alone, so every row
    // starts with it unloaded, which the dlclose at the end of the loop provides.
    ASSERT_FALSE(loaded(probe));
    void* handle = host.openLibrary(c.name.c_str(), c.flags, c.bareNameOnly ? 1 : 0);
    EXPECT_EQ(handle != nullptr, c.found);
    if (handle != nullptr) {
      auto value = reinterpret_cast<int (*)()>(dlsym(handle, "tevra_probe_value"));
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(value(), 42);
      // The value 42 shows only that some probe was loaded; dladdr names the file the function
      // came from.
      Dl_info info{};
      ASSERT_NE(dladdr(reinterpret_cast<void*>(value), &info), 0);
      EXPECT_EQ(std::string(info.dli_fname), probe);
      dlclose(handle);
    }
  }
  EXPECT_EQ(host.openLibrary(nullptr, 1, 0), nullptr);
}

}  // namespace resource_library_test
}  // namespace
