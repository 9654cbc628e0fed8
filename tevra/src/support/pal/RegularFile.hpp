// Opening, reading and writing of the regular files the library reads or writes by path, an
// owned file descriptor, whole reads and writes, and a stream buffer over a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <streambuf>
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
// The write form: opens the regular file at `path` for writing, emptied, or creates it (mode
// 0666 less the umask). Anything but a regular file or a missing one is refused the same way,
// without blocking (a FIFO without a reader, a device, a directory, a symbolic link loop).
Descriptor createRegular(const std::string& path);
// The whole regular file at `path` (opened by openRegular) into `out`; false, errno set, when
// refused, unreadable, or longer than `limit` (EFBIG).
bool readRegular(const std::string& path, std::string& out, size_t limit = SIZE_MAX);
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
// Writes all `size` bytes at the descriptor's position; false on a write error.
bool writeAll(int descriptor, const void* data, size_t size);

// A stream buffer over an open descriptor (not owned): reads through the caller's `buffer`
// (a single byte when none is given), writes straight through (put a gatherer in front for
// many small writes), seeks in what it reads. A read or write error makes the stream fail.
class DescriptorBuf : public std::streambuf {
 public:
  explicit DescriptorBuf(int descriptor, char* buffer = nullptr, size_t size = 0) noexcept;

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

 private:
  int m_fd;
  char* m_buffer;
  size_t m_size;
  char m_one = 0;
};

}  // namespace pal::files
