// Test seam for failing writes: a file-size limit for the whole process (RLIMIT_FSIZE), with
// SIGXFSZ ignored so that a write past it fails with EFBIG instead of ending the process.
// Both are put back when the object dies.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace tevra::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit m_saved{};
  struct sigaction m_savedAction {};
};

}  // namespace tevra::test
