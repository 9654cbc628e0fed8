/*
 * Checks that releasing model buffers unmaps or frees their bytes and closes their descriptors.
 * The results are observed from outside: the kernel is asked about descriptors and pages, and a
 * record counter in libnektrow.so shows whether a failure was logged.
 */
#include "support/model/ModelBuffer.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "support/Capture.hpp"

namespace {
namespace modelbuffer_test {

using tanzo::sorvik::ModelBuffer;
using tanzo::sorvik::releaseModelBuffer;
using tanzo::sorvik::releaseModelBuffers;

// RTLD_NOLOAD finds the library only if it is already loaded; dlclose gives back the reference
// this lookup took.
size_t nektrowRecordCount() {
  void* lib = dlopen("libnektrow.so", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return static_cast<size_t>(-1);
  auto count = reinterpret_cast<size_t (*)()>(dlsym(lib, "TvSimNektrow_recordCount"));
  const size_t n = count != nullptr ? count() : static_cast<size_t>(-1);
  dlclose(lib);
  return n;
}

bool fdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// mincore fails for an unmapped page without touching it. The address must be page-aligned, as
// those from mmap are.
bool isMapped(void* address) {
  unsigned char resident = 0;
  return mincore(address, 1, &resident) == 0;
}

class ModelBufferRelease : public ::testing::Test {
 protected:
  // A read-only private mapping of a 4096-byte file, with its descriptor.
  ModelBuffer mapFile() {
    const std::string path = (dir.path() / ("f" + std::to_string(files++))).string();
    // The temporary stream is closed at the end of this statement, so all 4096 bytes are in the
    // file before it is mapped.
    std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
    const int fd = open(path.c_str(), O_RDONLY);
    void* p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    EXPECT_NE(p, MAP_FAILED);
    return ModelBuffer{4096, fd, true, static_cast<uint8_t*>(p)};
  }
  tevra::test::TempDir dir;
  int files = 0;
};

TEST_F(ModelBufferRelease, MappedBufferIsUnmappedAdvisedAndClosed) {
  const size_t before = nektrowRecordCount();
  ModelBuffer buffer = mapFile();
  // Copied first, because the release resets both fields.
  uint8_t* data = buffer.data;
  const int fd = buffer.fd;
  releaseModelBuffer(buffer);
  EXPECT_FALSE(isMapped(data));
  EXPECT_FALSE(fdOpen(fd));
  EXPECT_EQ(nektrowRecordCount(), before);  // the advice worked: nothing logged
  EXPECT_EQ(buffer.data, nullptr);
  // The reset matters for a second release: the old number may by then belong to another open
  // file.
  EXPECT_EQ(buffer.fd, -1);
  releaseModelBuffer(buffer);  // released once only
}

TEST_F(ModelBufferRelease, FailedAdviceIsLoggedAndTheDescriptorStillClosed) {
  const size_t before = nektrowRecordCount();
  ModelBuffer buffer = mapFile();
  close(buffer.fd);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  close(pipeFds[1]);
  // A pipe refuses file advice but is a valid descriptor, so the advice fails while closing can
  // still succeed.
  buffer.fd = pipeFds[0];
  uint8_t* data = buffer.data;
  releaseModelBuffer(buffer);
  EXPECT_FALSE(isMapped(data));
  EXPECT_FALSE(fdOpen(pipeFds[0]));
  EXPECT_EQ(nektrowRecordCount(), before + 1);
}

TEST_F(ModelBufferRelease, HeapAndEmptyBuffersAndTheListForm) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // No bytes: nothing is done, not even to the descriptor.
  ModelBuffer empty{16, pipeFds[0], true, nullptr};
  releaseModelBuffer(empty);
  EXPECT_TRUE(fdOpen(pipeFds[0]));
  close(pipeFds[0]);
  close(pipeFds[1]);

  std::vector<ModelBuffer> list;
  // Heap entries come from new[], the array form. The empty entry sits before another heap buffer,
  // so the release must carry on past it.
  list.push_back({32, -1, false, new uint8_t[32]});
  list.push_back(mapFile());
  list.push_back({0, -1, false, nullptr});
  list.push_back({8, -1, false, new uint8_t[8]});
  uint8_t* mapped = list[1].data;
  const int fd = list[1].fd;
  releaseModelBuffers(list);  // the heap buffers would show up as leaks under LeakSanitizer
  EXPECT_TRUE(list.empty());
  // clear() alone would keep the capacity; the list's storage has to be given up as well.
  EXPECT_EQ(list.capacity(), 0u);
  EXPECT_FALSE(isMapped(mapped));
  EXPECT_FALSE(fdOpen(fd));
}

}  // namespace modelbuffer_test
}  // namespace
