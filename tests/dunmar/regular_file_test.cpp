// Reads to the end of a descriptor: whole files of sizes around the read block, from a
// position inside the file, under a limit, appended to bytes already held, and from a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Capture.hpp"
#include "support/pal/RegularFile.hpp"

namespace {

constexpr size_t kBlock = 64 * 1024;

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

TEST(ReadUpTo, ReadsWhatIsLeftUpToTheLimit) {
  struct Case {
    size_t size;
    size_t position;
    size_t limit;
    std::string held;
  };
  const size_t all = SIZE_MAX;
  const std::vector<Case> cases = {
      {0, 0, all, ""},
      {1, 0, all, ""},
      {kBlock - 1, 0, all, ""},
      {kBlock, 0, all, ""},
      {kBlock + 1, 0, all, ""},
      {3 * kBlock + 17, 0, all, ""},
      {kBlock + 5, 6, all, ""},       // what is left fits the first block exactly
      {2 * kBlock, kBlock - 3, all, ""},
      {1000, 1000, all, ""},          // at the end
      {5000, 0, 4096, ""},            // the limit ends the read
      {kBlock + 2, 0, kBlock + 1, ""},
      {300, 10, 100, "held"},         // the limit counts the bytes held
      {kBlock, 0, all, std::string(kBlock - 1, 'x')},
  };
  tevra::test::TempDir dir;
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE("case " + std::to_string(c));
    const std::string file = pattern(k.size);
    const std::filesystem::path path = dir.path() / ("f" + std::to_string(c));
    std::ofstream(path, std::ios::binary) << file;
    pal::files::Descriptor fd = pal::files::openRegular(path.string());
    ASSERT_TRUE(fd);
    ASSERT_EQ(::lseek(fd.get(), static_cast<off_t>(k.position), SEEK_SET), static_cast<off_t>(k.position));
    std::string out = k.held;
    ASSERT_TRUE(pal::files::readUpTo(fd.get(), out, k.limit));
    const size_t room = k.limit == all ? all : k.limit - k.held.size();
    EXPECT_EQ(out, k.held + file.substr(k.position, room));

    std::vector<uint8_t> bytes(k.held.begin(), k.held.end());
    ASSERT_EQ(::lseek(fd.get(), static_cast<off_t>(k.position), SEEK_SET), static_cast<off_t>(k.position));
    ASSERT_TRUE(pal::files::readUpTo(fd.get(), bytes, k.limit));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), out);
  }
}

TEST(ReadUpTo, ReadsAPipeToItsEnd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string text = pattern(3000);
  ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(ends[1]);
  std::string out;
  EXPECT_TRUE(pal::files::readUpTo(ends[0], out, SIZE_MAX));
  ::close(ends[0]);
  EXPECT_EQ(out, text);
}

}  // namespace
