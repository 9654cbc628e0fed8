// Test helpers: capture of a standard stream at the file-descriptor level, temporary
// directories and a scoped working directory.
#pragma once

#include <filesystem>
#include <string>

namespace tevra::test {

// Redirects fd 1 or 2 into a temporary file until `take` is called or the object dies;
// C stdio and C++ streams are flushed around the switch.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Restores the stream and returns everything written meanwhile.
  std::string take();

 private:
  int m_fd;
  int m_saved = -1;
  int m_file = -1;
  bool m_active = false;
  std::string m_path;
};

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Makes `path` the process's working directory until the object dies, then restores the one
// it found.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& path);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path m_previous;
};

}  // namespace tevra::test
