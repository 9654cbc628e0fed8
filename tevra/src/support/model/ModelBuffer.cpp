#include "support/model/ModelBuffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "NektrowLog.hpp"

namespace tanzo::sorvik {

void releaseModelBuffer(ModelBuffer& buffer) noexcept {
  if (buffer.data == nullptr) return;
  if (buffer.mapped) {
    munmap(buffer.data, buffer.size);
    // Drop the file's cached pages once the mapping is gone. posix_fadvise returns its error
    // instead of setting errno.
    const int rc = posix_fadvise(buffer.fd, 0, 0, POSIX_FADV_DONTNEED);
    if (rc != 0) {
      Morvek::Nektrow::clog_log("", 2, "tevra/src/tanzo_ex", 36,
                                "[TevraDialogEx] posix_fadvise failure, info = %s",
                                std::strerror(rc));
    }
    close(buffer.fd);
  } else {
    delete[] buffer.data;
  }
  buffer = ModelBuffer{};
}

void releaseModelBuffers(std::vector<ModelBuffer>& buffers) noexcept {
  for (ModelBuffer& buffer : buffers) releaseModelBuffer(buffer);
  std::vector<ModelBuffer>().swap(buffers);
}

}  // namespace tanzo::sorvik
