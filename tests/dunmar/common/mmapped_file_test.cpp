/*
 * Checks a file mapping against real files in a temporary directory: how it opens missing, empty
 * and filled files, what it reports when nothing is mapped, and whether its content matches the
 * disk in both directions. Validity means that bytes are mapped, so an empty file can have an open
 * descriptor and still be invalid.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "dunmar/common/MmappedFile.hpp"
#include "support/Capture.hpp"

namespace {
namespace mmapped_file_test {

using tevra::test::TempDir;

TEST(MmappedFile, MissingPathReadOnlyIsInvalid) {
  TempDir dir;
  mmapped::File file((dir.path() / "missing").string());
  EXPECT_FALSE(file.valid());
  EXPECT_EQ(file.size(), 0u);
  EXPECT_EQ(file.data(), nullptr);
  EXPECT_LT(file.descriptor(), 0);
  EXPECT_FALSE(file.advise(0, 4096, MADV_NORMAL));
}

TEST(MmappedFile, MissingPathWritableCreatesPrivateFile) {
  TempDir dir;
  const std::string path = (dir.path() / "created").string();
  {
    mmapped::File file(path, true);
    EXPECT_FALSE(file.valid());  // empty: nothing to map
    EXPECT_GE(file.descriptor(), 0);
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 0);
}

TEST(MmappedFile, MapsWholeFileAndAdvisesWholePagesOnly) {
  TempDir dir;
  const std::string path = (dir.path() / "data.bin").string();
  // Three 4096-byte pages and 17 bytes more make 12305, so the mapping has to include a partly
  // filled last page.
  std::string content(3 * 4096 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  std::ofstream(path, std::ios::binary) << content;

  mmapped::File file(path);
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(file.size(), content.size());
  EXPECT_EQ(file.path(), path);
  EXPECT_EQ(std::string(static_cast<const char*>(file.data()), file.size()), content);
  EXPECT_TRUE(file.advise(0, 10000, MADV_SEQUENTIAL));
  // Bytes 100 to 4099 contain no whole 4096-byte page, so there is nothing to advise.
  EXPECT_FALSE(file.advise(100, 4000, MADV_SEQUENTIAL));
  EXPECT_TRUE(file.advise(0, file.size(), MADV_NOHUGEPAGE));
}

TEST(MmappedFile, WritableMappingReachesTheFile) {
  TempDir dir;
  const std::string path = (dir.path() / "rw.bin").string();
  std::ofstream(path, std::ios::binary) << std::string(64, 'a');
  {
    mmapped::File file(path, true);
    ASSERT_TRUE(file.valid());
    // The mapping closes at the end of this block, before the file is read back through a stream.
    static_cast<char*>(file.data())[0] = 'Z';
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(in.get(), 'Z');
}

}  // namespace mmapped_file_test
}  // namespace
