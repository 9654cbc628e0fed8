// A save directory replaced whole or not at all: over nothing, over a previous save (exchanged
// whole), over a directory that also holds files of the caller's own (kept), through a link to
// a directory, refused for a target that is no directory, and left as it was when the save
// is abandoned or wrote nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "support/Capture.hpp"
#include "support/pal/SaveDirectory.hpp"

namespace {
namespace save_directory_test {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

void write(const fs::path& dir, const Files& files) {
  for (const auto& [name, text] : files) std::ofstream(dir / name, std::ios::binary) << text;
}

// The regular files of `dir` and their contents.
Files read(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  return files;
}

// Every entry of `dir` but the target's own name: nothing may be left beside it.
size_t besides(const fs::path& dir, const std::string& target) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().filename() != target;
  return n;
}

TEST(SaveDirectory, ReplacesTheTargetOnlyWhenCommitted) {
  struct Case {
    const char* name;
    Files before;  // none: no target
    Files written;
    bool commit;
    Files after;
  };
  const Files old = {{"a", "old a"}, {"b", "old b"}};
  const Case cases[] = {
      {"new target", {}, {{"a", "1"}}, true, {{"a", "1"}}},
      {"previous save exchanged whole", old, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, true,
       {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"files of the caller's own stay", {{"a", "old a"}, {"mine", "keep"}}, {{"a", "1"}}, true,
       {{"a", "1"}, {"mine", "keep"}}},
      {"abandoned", old, {{"a", "1"}}, false, old},
      {"nothing written", old, {}, true, old},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tevra::test::TempDir parent;
    const fs::path target = parent.path() / "save";
    if (!c.before.empty()) {
      fs::create_directory(target);
      write(target, c.before);
    }
    {
      pal::files::SaveDirectory save(target.string() + "/");
      ASSERT_FALSE(save.path().empty()) << save.error();
      EXPECT_EQ(pal::files::SaveDirectory::writingInto(target.string() + "/"), &save);
      EXPECT_EQ(pal::files::SaveDirectory::writingInto(save.path()), &save);
      write(save.path(), c.written);
      bool hooked = false;
      save.onCommit([&] { hooked = true; });
      if (c.commit) {
        EXPECT_TRUE(save.commit()) << save.error();
        EXPECT_TRUE(hooked);
      }
    }
    EXPECT_EQ(pal::files::SaveDirectory::writingInto(target.string() + "/"), nullptr);
    if (c.before.empty() && c.written.empty()) continue;
    EXPECT_EQ(read(target), c.after);
    EXPECT_EQ(besides(parent.path(), "save"), 0u);
  }
}

TEST(SaveDirectory, ALinkIsFollowedAndANonDirectoryRefused) {
  tevra::test::TempDir parent;
  const fs::path real = parent.path() / "real";
  fs::create_directory(real);
  write(real, {{"a", "old"}});
  fs::create_directory_symlink(real, parent.path() / "link");
  {
    pal::files::SaveDirectory save((parent.path() / "link").string());
    ASSERT_FALSE(save.path().empty()) << save.error();
    write(save.path(), {{"a", "new"}});
    EXPECT_TRUE(save.commit()) << save.error();
  }
  EXPECT_TRUE(fs::is_symlink(parent.path() / "link"));
  EXPECT_EQ(read(real), (Files{{"a", "new"}}));

  write(parent.path(), {{"file", "x"}});
  fs::create_symlink(parent.path() / "loop", parent.path() / "loop");
  for (const char* name : {"file", "loop"}) {
    SCOPED_TRACE(name);
    pal::files::SaveDirectory save((parent.path() / name).string());
    EXPECT_TRUE(save.path().empty());
    EXPECT_EQ(save.error().rfind((parent.path() / name).string() + ": ", 0), 0u) << save.error();
    EXPECT_FALSE(save.commit());
  }
  EXPECT_EQ(besides(parent.path(), "real"), 3u);  // the link, the file and the loop
}

}  // namespace save_directory_test
}  // namespace
