// A whole file mapped into memory, so large model inputs are read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mmapped {

// A readable block of bytes.
class BufferLike {
 public:
  virtual ~BufferLike() = default;
  virtual bool valid() const = 0;
  virtual uint64_t size() const = 0;
  virtual void* data() const = 0;
  virtual const std::string& path() const = 0;
};

class File final : public BufferLike {
 public:
  // Opens read-only, or read-write (created with mode 0600 when missing) when writable.
  explicit File(std::string path, bool writable = false);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool valid() const override { return fd >= 0 && address != nullptr; }
  uint64_t size() const override { return length; }
  void* data() const override { return address; }
  const std::string& path() const override { return filePath; }

  // Applies madvise to the whole pages inside [offset, offset + len); false when none lies
  // inside or nothing is mapped.
  bool advise(uint64_t offset, uint64_t len, int32_t advice) const;

  int descriptor() const { return fd; }

 private:
  std::string filePath;
  int fd = -1;
  void* address = nullptr;
  uint64_t length = 0;
  bool writable = false;
};

}  // namespace mmapped
