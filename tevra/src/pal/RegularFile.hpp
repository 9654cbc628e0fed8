// Opening and reading of the regular files the library reads by path, an owned file
// descriptor, and whole reads and writes at an offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/uio.h>

namespace pal::files {

// An open file descriptor, closed with the object.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int descriptor) noexcept : m_fd(descriptor) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : m_fd(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const noexcept { return m_fd; }
  explicit operator bool() const noexcept { return m_fd >= 0; }
  int release() noexcept {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd = -1;
};

// The one way the library opens a file it reads by path. Anything but a regular file (after
// symbolic links: a FIFO, a device, a directory, a socket) is refused without blocking: the
// path is checked by stat before it is opened, then opened without blocking (O_NONBLOCK,
// O_NOCTTY) and the opened file checked again, in case the path was swapped meanwhile. An
// empty descriptor (errno set, EINVAL for another kind of file) when refused or unopenable.
Descriptor openRegular(const std::string& path);
// Appends what the descriptor has left to `out`, until its end or until `out` holds `limit`
// bytes; false on a read error.
bool readUpTo(int descriptor, std::string& out, size_t limit);
bool readUpTo(int descriptor, std::vector<uint8_t>& out, size_t limit);
// Reads exactly `size` bytes into `buffer`; false on a read error or an early end.
bool readExactly(int descriptor, void* buffer, size_t size);
// The same at `offset`, the file position kept (pread).
bool readExactlyAt(int descriptor, void* buffer, size_t size, uint64_t offset);
// Reads exactly the segments' total at `offset` into the segments in order, the file position
// kept (preadv, any number of segments); false on a read error or an early end. The segments
// are advanced in place as bytes arrive.
bool readScatterAt(int descriptor, iovec* segments, size_t count, uint64_t offset);
// Writes all `size` bytes at `offset`, the file position kept (pwrite); false on a write error.
bool writeAllAt(int descriptor, const void* data, size_t size, uint64_t offset);

}  // namespace pal::files
