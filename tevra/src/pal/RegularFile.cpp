/*
 * Wraps POSIX file calls so that callers get an owned descriptor and transfers that are either
 * complete or reported as failed. Reads from the current position share readInto, which hides
 * interrupted and partial calls; readUpTo adds a growing buffer on top of it. The functions that
 * take an offset run their own loops and advance that offset themselves, so they leave the
 * descriptor's position alone.
 */
#include "pal/RegularFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pal::files {

Descriptor::~Descriptor() {
  if (m_fd >= 0) ::close(m_fd);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this check a self-move would close the descriptor and then store its stale number
  // again, to be closed a second time later.
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.release();
  }
  return *this;
}

Descriptor openRegular(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Descriptor();
  if (!S_ISREG(st.st_mode)) {
    // A successful stat sets no error, so the reason has to be stored by hand.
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
    // Zero means the end of the file, so a result below `size` tells the callers that the data ran
    // out.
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
  // With 100 bytes in the file and the position at 40, this gives 61: the read returns 60, falls
  // short of the request and ends the loop in appendUpTo without another block.
  return static_cast<size_t>(std::min<uint64_t>(kBlock, static_cast<uint64_t>(st.st_size - at) + 1));
}

template <class Bytes>
bool appendUpTo(int descriptor, Bytes& out, size_t limit) {
  size_t block = firstBlock(descriptor);
  for (; out.size() < limit; block = kBlock) {
    const size_t start = out.size();
    const size_t want = std::min(limit - start, block);
    out.resize(start + want);
    const int64_t got = readInto(descriptor, reinterpret_cast<uint8_t*>(out.data()) + start, want);
    if (got < 0) {
      // Drops the room made for the failed block; blocks read before it stay in `out`.
      out.resize(start);
      return false;
    }
    out.resize(start + static_cast<size_t>(got));
    // readInto stops short only at the end, so no further read is needed to find it.
    if (static_cast<size_t>(got) < want) break;
  }
  return true;
}

}  // namespace

bool readUpTo(int descriptor, std::string& out, size_t limit) { return appendUpTo(descriptor, out, limit); }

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
    // Zero is an early end here, since bytes are still wanted.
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
    // Empty segments are skipped first: a batch made only of them would make preadv return 0,
    // which would pass for an early end.
    if (segments[first].iov_len == 0) {
      ++first;
      continue;
    }
    const auto batch = static_cast<int>(std::min(count - first, kMaxSegments));
    const ssize_t n = ::preadv(descriptor, segments + first, batch, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += static_cast<uint64_t>(n);
    // Uses up the n bytes across the segments. With lengths 4 and 6 and n = 7, the first is
    // finished and the second moves on by 3 with 3 left, where the next call resumes.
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
    // Zero counts as a failure too, so a write that makes no progress cannot loop forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace pal::files
