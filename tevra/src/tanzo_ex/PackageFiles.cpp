/*
 * Brings one package file into memory and reads a decimal count out of a payload. Loading first
 * probes the size, then opens the path again and either reads it into a heap array or maps it, and
 * both ways describe the result in a ModelBuffer that is written only on success. The scan is
 * separate: it finds the first marker with a vector search, then parses the digits behind it
 * within the same window.
 */
#include "tanzo_ex/PackageFiles.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "NektrowLog.hpp"
#include "support/pal/Files.hpp"
#include "support/pal/RegularFile.hpp"

namespace tanzo::sorvik {

namespace {

constexpr const char* kFile = "tanzo_ex";

// The size of the file at `path`, 0 after the open-failure line when it does not open.
uint64_t probeSize(const std::string& path) {
  const pal::files::Descriptor in = pal::files::openRegular(path);
  if (!in) {
    Morvek::Nektrow::clog_log("", 2, kFile, __LINE__, "[TevraDialogEx] open file(%s) failure", path.c_str());
    return 0;
  }
  const int64_t end = pal::files::sizeOf(in.get());
  // An empty file, one that did not open and one whose size is negative all give 0; the loader's
  // own open tells them apart.
  return end > 0 ? static_cast<uint64_t>(end) : 0;
}

void readFailure(const char* file, size_t index) {
  Morvek::Nektrow::clog_log("", 2, file, __LINE__, "[TevraDialogEx] Failed to read binary data for context index = %zu",
                            index);
}

bool readFile(const std::string& path, uint64_t size, size_t index, const char* entryFile, ModelBuffer& out) {
  if (size > static_cast<uint64_t>(std::numeric_limits<std::streamsize>::max())) {
    readFailure(entryFile, index);
    return false;
  }
  // The nothrow form turns a failed allocation into null, so it is reported as false and not
  // thrown.
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
  if (!bytes) {
    readFailure(entryFile, index);
    return false;
  }
  const pal::files::Descriptor in = pal::files::openRegular(path);
  if (!in) {
    Morvek::Nektrow::clog_log("", 2, entryFile, __LINE__, "[TevraDialogEx] open file(%s) failure", path.c_str());
    return false;
  }
  // One read of the whole file; fewer bytes than probed (a file that shrank) is a failure.
  if (!pal::files::readExactly(in.get(), bytes.get(), static_cast<size_t>(size))) {
    readFailure(entryFile, index);
    return false;
  }
  // Ownership leaves the unique_ptr only here, so each earlier return frees the array. Descriptor
  // -1 and false mark a heap buffer.
  out = ModelBuffer{size, -1, false, bytes.release()};
  return true;
}

bool mapFile(const std::string& path, uint64_t size, size_t index, ModelBuffer& out) {
  // Released from its owner because success keeps the descriptor in `out`; from here each failure
  // after the open must close it by hand.
  const int fd = pal::files::openRegular(path).release();
  if (fd < 0) {
    Morvek::Nektrow::clog_log("", 2, kFile, __LINE__, "[TevraDialogEx] open file(%s) failure", path.c_str());
    readFailure(kFile, index);
    return false;
  }
  // A length of 0 fails here too (EINVAL).
  void* mapping = size == 0 ? MAP_FAILED : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapping == MAP_FAILED) {
    readFailure(kFile, index);
    close(fd);
    return false;
  }
  // The advice is optional: if the kernel refuses it, the mapping still works, so this only logs.
  if (madvise(mapping, size, MADV_NOHUGEPAGE) != 0) {
    Morvek::Nektrow::clog_log("", 1, kFile, __LINE__, "[TevraDialogEx] Failed to advise OS on memory usage err: %s",
                              std::strerror(errno));
  }
  out = ModelBuffer{size, fd, true, static_cast<uint8_t*>(mapping)};
  return true;
}

}  // namespace

bool loadPackageFile(const std::string& path, size_t index, bool useMmap, const char* entryFile, ModelBuffer& out) {
  const uint64_t size = probeSize(path);
  return useMmap ? mapFile(path, size, index, out) : readFile(path, size, index, entryFile, out);
}

namespace {

constexpr char kMarker[] = "num_nsps=";
// Nine characters, without the terminating zero.
constexpr size_t kMarkerSize = sizeof kMarker - 1;

// The first "num_nsps=" wholly inside bytes[0, n), or null. 16 start positions at a time: a
// position is a candidate when its byte is the marker's first and the byte 8 further on its
// last; only candidates are compared in full.
const uint8_t* findMarker(const uint8_t* bytes, size_t n) noexcept {
  // Also keeps the subtraction below from wrapping.
  if (n < kMarkerSize) return nullptr;
  using Block = uint8_t __attribute__((vector_size(16)));
  const size_t last = n - kMarkerSize;  // the last start position
  const Block first = Block{} + static_cast<uint8_t>(kMarker[0]);
  const Block end = Block{} + static_cast<uint8_t>(kMarker[kMarkerSize - 1]);
  size_t i = 0;
  // All 16 starts must be valid, which also bounds the second load: with n = 24, last is 15 and
  // that load covers bytes 8 to 23.
  for (; i + 15 <= last; i += 16) {
    Block a, b;
    // The copy allows any alignment of the input.
    std::memcpy(&a, bytes + i, sizeof a);
    std::memcpy(&b, bytes + i + kMarkerSize - 1, sizeof b);
    const auto hits = (a == first) & (b == end);
    uint64_t words[2];
    std::memcpy(words, &hits, sizeof words);
    // Matching lanes are all ones, so two zero words mean no candidate in this block.
    if ((words[0] | words[1]) == 0) continue;
    // Ascending order keeps the result the first match; if all candidates prove false, the search
    // goes on.
    for (size_t k = i; k < i + 16; ++k) {
      if (std::memcmp(bytes + k, kMarker, kMarkerSize) == 0) return bytes + k;
    }
  }
  // Handles the starts left over, or all of them when n is below 24.
  for (; i <= last; ++i) {
    if (std::memcmp(bytes + i, kMarker, kMarkerSize) == 0) return bytes + i;
  }
  return nullptr;
}

}  // namespace

int32_t scanNumNsps(const uint8_t* payload, uint64_t size) noexcept {
  return scanNumNspsWithin(payload, size, kNspScanWindow);
}

int32_t scanNumNspsWithin(const uint8_t* payload, uint64_t size, uint64_t limit) noexcept {
  if (payload == nullptr) return -1;
  // The smaller value is taken in 64 bits before narrowing to size_t.
  const size_t window = static_cast<size_t>(size < limit ? size : limit);
  const uint8_t* hit = findMarker(payload, window);
  if (hit == nullptr) return -1;
  const uint8_t* p = hit + kMarkerSize;
  const uint8_t* end = payload + window;
  int64_t value = 0;
  const uint8_t* digits = p;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Checked after each digit, so the next multiplication cannot overflow 64 bits; 2147483648
    // gives -1.
    if (value > std::numeric_limits<int32_t>::max()) return -1;
  }
  // Only the first marker counts: with no digit behind it the result is -1, even if a later one
  // has a number.
  return p == digits ? -1 : static_cast<int32_t>(value);
}

}  // namespace tanzo::sorvik
