// Buffers of the zero-copy stand-ins: each one a memfd of the requested size whose
// descriptor the caller owns. A buffer counts as live while its descriptor is still open on
// the same file, so closing it (the caller's duty) is what releases it.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tevra::sim {

class MemfdBuffers {
 public:
  // A new descriptor of `size` bytes, or -1.
  int make(const char* name, size_t size) {
    if (size == 0) return -1;
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fstat(fd, &st) != 0) {
      close(fd);
      return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_made.push_back({fd, st.st_dev, st.st_ino});
    return fd;
  }

  // Buffers whose descriptor is still open on the file made for it; the others are
  // forgotten.
  int64_t live() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Made> kept;
    for (const Made& m : m_made) {
      struct stat st {};
      if (fcntl(m.fd, F_GETFD) != -1 && fstat(m.fd, &st) == 0 && st.st_dev == m.dev && st.st_ino == m.ino)
        kept.push_back(m);
    }
    m_made.swap(kept);
    return static_cast<int64_t>(m_made.size());
  }

 private:
  struct Made {
    int fd;
    dev_t dev;
    ino_t ino;
  };
  std::mutex m_mutex;
  std::vector<Made> m_made;
};

}  // namespace tevra::sim
