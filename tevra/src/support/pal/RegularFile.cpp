/*
 * Opens regular files by path and moves bytes through descriptors until the request is done, the
 * data ends or an error comes. One system call may transfer less than asked or be interrupted, so
 * the transfer functions loop and retry on EINTR. readInto is the base of appendUpTo, readExactly
 * and the reading side of DescriptorBuf, whose writing side uses writeAll. The functions with an
 * offset leave the descriptor's position alone; the others advance it, and DescriptorBuf must
 * allow for that when it seeks, because it reads ahead.
 */
#include "support/pal/RegularFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pal::files {

Descriptor::~Descriptor() {
  if (m_fd >= 0) ::close(m_fd);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // On self-assignment the close below would hit the very descriptor that is to be kept.
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    // release leaves -1 behind, so the other object's destructor does not close the same
    // descriptor again.
    m_fd = other.release();
  }
  return *this;
}

Descriptor openRegular(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Descriptor();
  if (!S_ISREG(st.st_mode)) {
    // stat succeeded, so errno says nothing about the refusal and is set by hand.
    errno = EINVAL;
    return Descriptor();
  }
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fd;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return Descriptor();
  }
  return fd;
}

Descriptor createRegular(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
      return Descriptor();
    }
  } else if (errno != ENOENT) {
    // Only a missing file may go on to the open that creates it. For other failures, such as a
    // link loop, errno already holds the reason.
    return Descriptor();
  }
  // O_NONBLOCK: a FIFO put in the path's place meanwhile fails the open (no reader) or opens
  // at once, and is then refused below; on a regular file it has no effect.
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (!fd) return fd;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return Descriptor();
  }
  return fd;
}

namespace {

// Linux reads and writes at most about 2 GiB per call.
constexpr size_t kMaxChunk = size_t{1} << 30;

// The bytes read, until `size` or the end; -1 on a read error.
int64_t readInto(int descriptor, uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(descriptor, buffer + done, std::min(size - done, kMaxChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // The end is not an error: the short count goes back, and callers compare it with what they
    // asked for.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

constexpr size_t kBlock = 64 * 1024;

// The first block of a read to the end: what a regular file has left after the descriptor's
// position and one byte more, which shows the end (the room is zero-filled before the read,
// so a small file is not read into a whole block); a whole block for other files.
size_t firstBlock(int descriptor) {
  struct stat st {};
  if (::fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode)) return kBlock;
  const off_t at = ::lseek(descriptor, 0, SEEK_CUR);
  if (at < 0 || at > st.st_size) return kBlock;
  // A file of 100 bytes at position 0 gives 101, so the read comes back one short and appendUpTo
  // stops without another round. A file that reports size 0 but has content, as under /proc,
  // starts with 1 byte and goes on in whole blocks.
  return static_cast<size_t>(std::min<uint64_t>(kBlock, static_cast<uint64_t>(st.st_size - at) + 1));
}

template <class Bytes>
bool appendUpTo(int descriptor, Bytes& out, size_t limit) {
  size_t block = firstBlock(descriptor);
  // The measured size serves the first round only. The limit covers what `out` held on entry as
  // well, so a string already that long reads nothing and succeeds.
  for (; out.size() < limit; block = kBlock) {
    const size_t start = out.size();
    const size_t want = std::min(limit - start, block);
    out.resize(start + want);
    const int64_t got = readInto(descriptor, reinterpret_cast<uint8_t*>(out.data()) + start, want);
    if (got < 0) {
      // Takes back the zero-filled room, leaving the bytes of the earlier rounds.
      out.resize(start);
      return false;
    }
    out.resize(start + static_cast<size_t>(got));
    if (static_cast<size_t>(got) < want) break;
  }
  return true;
}

}  // namespace

bool readUpTo(int descriptor, std::string& out, size_t limit) { return appendUpTo(descriptor, out, limit); }

bool readRegular(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  const Descriptor fd = openRegular(path);
  if (!fd) return false;
  // One byte beyond the limit is asked for to tell a file that just fits from a longer one: with a
  // limit of 10, up to 11 bytes are read, and 11 means too long. At SIZE_MAX the addition would
  // wrap to 0, hence the other branch.
  const size_t room = limit < out.max_size() ? limit + 1 : out.max_size();
  if (!appendUpTo(fd.get(), out, room)) return false;
  if (out.size() > limit) {
    out.clear();
    errno = EFBIG;
    return false;
  }
  return true;
}

bool readUpTo(int descriptor, std::vector<uint8_t>& out, size_t limit) {
  return appendUpTo(descriptor, out, limit);
}

bool readExactly(int descriptor, void* buffer, size_t size) {
  return readInto(descriptor, static_cast<uint8_t*>(buffer), size) == static_cast<int64_t>(size);
}

bool readExactlyAt(int descriptor, void* buffer, size_t size, uint64_t offset) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pread(descriptor, bytes + done, std::min(size - done, kMaxChunk),
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the file before `size` bytes arrived; unlike a read error, it
    // does not set errno.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool readScatterAt(int descriptor, iovec* segments, size_t count, uint64_t offset) {
  // The most segments Linux takes in one call.
  constexpr size_t kMaxSegments = 1024;
  size_t first = 0;
  while (first < count) {
    // Empty segments are passed over here, because a batch made up of them would return 0 and be
    // taken for the end of the file.
    if (segments[first].iov_len == 0) {
      ++first;
      continue;
    }
    const auto batch = static_cast<int>(std::min(count - first, kMaxSegments));
    const ssize_t n = ::preadv(descriptor, segments + first, batch, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += static_cast<uint64_t>(n);
    // Spreads the count over the segments. With lengths 4 and 6 and 5 bytes read, the first is
    // used up and the second moves on by 1 with 5 left, which is where the next call resumes.
    for (auto left = static_cast<size_t>(n); left > 0 && first < count;) {
      iovec& s = segments[first];
      const size_t taken = std::min(left, s.iov_len);
      s.iov_base = static_cast<uint8_t*>(s.iov_base) + taken;
      s.iov_len -= taken;
      left -= taken;
      if (s.iov_len == 0) ++first;
    }
  }
  return true;
}

bool writeAllAt(int descriptor, const void* data, size_t size, uint64_t offset) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(descriptor, bytes + done, std::min(size - done, kMaxChunk),
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure; retrying it could loop forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int descriptor, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(descriptor, bytes + done, std::min(size - done, kMaxChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Without a caller's buffer the object's own single byte serves, so nothing is read ahead of what
// was asked for. The read area starts empty, which sends the first read to underflow. A buffer
// that is passed in has to outlive this object.
DescriptorBuf::DescriptorBuf(int descriptor, char* buffer, size_t size) noexcept
    : m_fd(descriptor), m_buffer(size == 0 ? &m_one : buffer), m_size(size == 0 ? 1 : size) {
  setg(m_buffer, m_buffer, m_buffer);
}

DescriptorBuf::int_type DescriptorBuf::underflow() {
  // Unread bytes must be returned before a refill, which would overwrite them.
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Waits for a full buffer or the end, so on a pipe a single character may wait for `size` bytes.
  const int64_t n = readInto(m_fd, reinterpret_cast<uint8_t*>(m_buffer), m_size);
  if (n <= 0) {
    setg(m_buffer, m_buffer, m_buffer);
    return traits_type::eof();
  }
  setg(m_buffer, m_buffer, m_buffer + n);
  return traits_type::to_int_type(*gptr());
}

std::streamsize DescriptorBuf::xsgetn(char* s, std::streamsize n) {
  // What the buffer holds, then large reads straight into the destination.
  std::streamsize done = std::min<std::streamsize>(egptr() - gptr(), n);
  std::memcpy(s, gptr(), static_cast<size_t>(done));
  gbump(static_cast<int>(done));
  if (done == n) return done;
  // With a 4096-byte buffer holding 100 bytes, a request for 10000 copies those 100 and reads 9900
  // directly; a request for 200 fetches its other 100 through the buffer. The buffer is used up at
  // this point, so the direct read continues at the right place.
  if (static_cast<size_t>(n - done) >= m_size) {
    const int64_t got = readInto(m_fd, reinterpret_cast<uint8_t*>(s + done), static_cast<size_t>(n - done));
    return got < 0 ? done : done + got;
  }
  while (done < n && !traits_type::eq_int_type(underflow(), traits_type::eof())) {
    const std::streamsize take = std::min<std::streamsize>(egptr() - gptr(), n - done);
    std::memcpy(s + done, gptr(), static_cast<size_t>(take));
    gbump(static_cast<int>(take));
    done += take;
  }
  return done;
}

DescriptorBuf::int_type DescriptorBuf::overflow(int_type ch) {
  // An end-of-file argument carries no character to write, and as output is not buffered there is
  // nothing to flush, so this reports success.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  return writeAll(m_fd, &c, 1) ? ch : traits_type::eof();
}

std::streamsize DescriptorBuf::xsputn(const char* s, std::streamsize n) {
  // An error gives 0 even when part of the data has already gone out.
  return writeAll(m_fd, s, static_cast<size_t>(n)) ? n : 0;
}

DescriptorBuf::pos_type DescriptorBuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) {
  // The descriptor stands past what the buffer still holds.
  const off_t held = egptr() - gptr();
  const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::end ? SEEK_END : SEEK_CUR;
  // A short step forward stays in the buffer. With the descriptor at 100 and 30 bytes held, the
  // reader is at 70; an offset of 10 leaves 20 held and returns 80. An offset of 0 just reports
  // the position.
  if (whence == SEEK_CUR && off >= 0 && off <= held) {
    gbump(static_cast<int>(off));
    const off_t at = ::lseek(m_fd, 0, SEEK_CUR);
    return at < 0 ? pos_type(off_type(-1)) : pos_type(at - (egptr() - gptr()));
  }
  // Relative moves count from the reader, not the descriptor: in the same state an offset of -5
  // seeks by -35, from 100 to 65.
  const off_t at = ::lseek(m_fd, whence == SEEK_CUR ? off - held : off, whence);
  setg(m_buffer, m_buffer, m_buffer);
  return at < 0 ? pos_type(off_type(-1)) : pos_type(at);
}

DescriptorBuf::pos_type DescriptorBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace pal::files
