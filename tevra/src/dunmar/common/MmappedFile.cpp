/*
 * Opens a file and maps its whole length, shared and writable or private and read-only, for as
 * long as the object lives. The advise method passes paging hints for parts of that mapping to the
 * kernel.
 */
#include "dunmar/common/MmappedFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "support/pal/RegularFile.hpp"

namespace mmapped {

namespace {

uint64_t pageSize() {
  static const uint64_t size = [] {
    const long value = sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<uint64_t>(value) : uint64_t{4096};
  }();
  return size;
}

}  // namespace

File::File(std::string path, bool writable_) : filePath(std::move(path)) {
  // A file read in place must be a regular file: anything else is refused without blocking.
  const int opened = writable_ ? ::open(filePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                               : pal::files::openRegular(filePath).release();
  if (opened < 0) return;
  struct stat info {};
  if (::fstat(opened, &info) != 0) {
    ::close(opened);
    return;
  }
  fd = opened;
  const auto fileSize = static_cast<uint64_t>(info.st_size);
  // Mapping zero bytes is an error, so an empty file keeps its open descriptor but gets no
  // mapping. A failed mmap ends in the same state.
  if (fileSize != 0) {
    const int prot = writable_ ? (PROT_READ | PROT_WRITE) : PROT_READ;
    const int share = writable_ ? MAP_SHARED : MAP_PRIVATE;
    void* mapped = ::mmap(nullptr, fileSize, prot, share, fd, 0);
    if (mapped != MAP_FAILED) {
      address = mapped;
      length = fileSize;
    }
  }
  writable = writable_;
}

File::~File() {
  if (address != nullptr) ::munmap(address, length);
  if (fd >= 0) ::close(fd);
}

bool File::advise(uint64_t offset, uint64_t len, int32_t advice) const {
  const uint64_t page = pageSize();
  if (address == nullptr || reinterpret_cast<uintptr_t>(address) % page != 0) return false;
  // Rounds inward so that only pages lying wholly inside the range are advised. With 4096-byte
  // pages, offset 100 and len 10000 give start 4096 and end 8192, which is one page.
  const uint64_t start = (offset + page - 1) / page * page;
  const uint64_t end = (offset + len) / page * page;
  if (start >= end) return false;
  return ::madvise(static_cast<char*>(address) + start, end - start, advice) == 0;
}

}  // namespace mmapped
