// Reading a GGUF file into a GGUFContext, and releasing one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <memory>
#include <new>

#include "dunmar/gguf/GGUF.hpp"

namespace gguf {
namespace {

// Scalars are kept as stored in the file, which is little-endian.
static_assert(std::endian::native == std::endian::little, "the reader keeps little-endian values as stored");

// Fewest bytes a record can take in the file: a metadata entry has at least its key length
// and type, a tensor description its name length, dimension count, type and offset. Counts
// are bounded by them before the record arrays are allocated.
constexpr uint64_t kMinEntryBytes = 8 + 4;
constexpr uint64_t kMinTensorBytes = 8 + 4 + 4 + 8;
constexpr uint64_t kTextLengthBytes = 8;
constexpr uint32_t kMaxDimensions = 4;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct ContextFreer {
  void operator()(GGUFContext* context) const { freeContext(context); }
};

// Reads of a regular file that never go past the size measured when it was opened, so every
// length and count from the file can be checked against the bytes left before it is used.
// Items are taken from a buffer filled in large reads: the metadata of a model is mostly
// short texts, each a length and a few bytes. The buffer is no larger than the file, and the
// stream's own buffer is turned off: this one serves every read.
class Source {
 public:
  Source(std::FILE* file, uint64_t size)
      : file_(file),
        size_(size),
        capacity_(static_cast<size_t>(std::min<uint64_t>(size, kBufferBytes))),
        buffer_(new (std::nothrow) unsigned char[std::max<size_t>(capacity_, 1)]) {
    std::setvbuf(file_, nullptr, _IONBF, 0);
  }

  // False when the buffer cannot be allocated.
  bool ready() const { return buffer_ != nullptr; }

  uint64_t left() const { return size_ - position_; }

  bool read(void* target, uint64_t bytes) {
    if (bytes > left()) return false;
    auto* out = static_cast<unsigned char*>(target);
    while (bytes > 0) {
      if (begin_ == end_) {
        // A block at least as large as the buffer goes straight to its target.
        if (bytes >= capacity_) return direct(out, bytes);
        end_ = std::fread(buffer_.get(), 1, capacity_, file_);
        begin_ = 0;
        if (end_ == 0) return false;
      }
      const size_t part = std::min<uint64_t>(bytes, end_ - begin_);
      std::memcpy(out, buffer_.get() + begin_, part);
      begin_ += part;
      out += part;
      bytes -= part;
      position_ += part;
    }
    return true;
  }

  template <typename T>
  bool value(T& target) {
    return read(&target, sizeof target);
  }

  // A length-prefixed text into a new NUL-terminated allocation in `*out` (left null on
  // failure).
  bool text(char** out) {
    uint64_t length = 0;
    if (!value(length) || length > left()) return false;
    char* text = static_cast<char*>(std::malloc(length + 1));
    if (text == nullptr) return false;
    if (!read(text, length)) {
      std::free(text);
      return false;
    }
    text[length] = '\0';
    *out = text;
    return true;
  }

 private:
  static constexpr size_t kBufferBytes = size_t{64} << 10;

  bool direct(unsigned char* out, uint64_t bytes) {
    if (std::fread(out, 1, bytes, file_) != bytes) return false;
    position_ += bytes;
    return true;
  }

  std::FILE* file_;
  uint64_t size_;
  uint64_t position_ = 0;  // bytes handed out so far
  size_t capacity_;  // the buffer's size
  std::unique_ptr<unsigned char[]> buffer_;
  size_t begin_ = 0;  // buffered bytes not yet handed out: [begin_, end_)
  size_t end_ = 0;
};

// Zeroed room for `count` elements of `size` bytes each, the caller having bounded
// count * size by the bytes left in the file. Null only on an allocation failure; a
// count of 0 may give null as well.
void* zeroed(uint64_t count, uint64_t size) {
  if (count == 0) return nullptr;
  return std::calloc(count, size);
}

bool readArray(Source& source, GGUFArray& array) {
  int32_t elementType = 0;
  uint64_t count = 0;
  if (!source.value(elementType) || !source.value(count)) return false;
  array.type = elementType;
  if (count == 0) return true;
  const auto type = static_cast<GGUFValueType>(elementType);
  const uint64_t size = valueTypeSize(type);
  if (size == std::numeric_limits<uint64_t>::max()) return false;  // arrays of arrays, unknown types
  // A text element takes at least its length in the file, a scalar its own size.
  const uint64_t fileBytes = type == GGUFValueType::String ? kTextLengthBytes : size;
  if (count > source.left() / fileBytes) return false;
  array.data = zeroed(count, size);
  if (array.data == nullptr) return false;
  array.count = count;
  if (type != GGUFValueType::String) return source.read(array.data, count * size);
  auto* texts = static_cast<char**>(array.data);
  for (uint64_t i = 0; i < count; ++i) {
    if (!source.text(&texts[i])) return false;
  }
  return true;
}

bool readEntry(Source& source, GGUFKeyValue& entry) {
  if (!source.text(&entry.key) || !source.value(entry.type)) return false;
  const auto type = static_cast<GGUFValueType>(entry.type);
  switch (type) {
    case GGUFValueType::Array:
      return readArray(source, entry.value.array);
    case GGUFValueType::String:
      return source.text(&entry.value.string);
    default: {
      // The scalars; codes outside the table have no size.
      const uint64_t size = valueTypeSize(type);
      return size <= sizeof entry.value.raw && source.read(entry.value.raw, size);
    }
  }
}

bool readTensor(Source& source, GGUFTensorInfo& tensor) {
  if (!source.text(&tensor.name) || !source.value(tensor.dimensionCount)) return false;
  if (tensor.dimensionCount > kMaxDimensions) return false;
  // The file lists the dimensions in the opposite order of the slots.
  for (uint32_t i = tensor.dimensionCount; i-- > 0;) {
    if (!source.value(tensor.dims[i])) return false;
  }
  return source.value(tensor.type) && source.value(tensor.offset);
}

bool readContext(Source& source, GGUFContext& context) {
  if (!source.read(context.magic, sizeof context.magic) || !source.value(context.version) ||
      !source.value(context.tensorCount) || !source.value(context.metadataCount)) {
    return false;
  }
  const uint64_t metadataCount = context.metadataCount;
  const uint64_t tensorCount = context.tensorCount;
  if (metadataCount > source.left() / kMinEntryBytes) return false;
  context.metadata = static_cast<GGUFKeyValue*>(zeroed(metadataCount, sizeof(GGUFKeyValue)));
  if (context.metadata == nullptr && metadataCount != 0) return false;
  for (uint64_t i = 0; i < metadataCount; ++i) {
    if (!readEntry(source, context.metadata[i])) return false;
  }
  if (tensorCount > source.left() / kMinTensorBytes) return false;
  context.tensors = static_cast<GGUFTensorInfo*>(zeroed(tensorCount, sizeof(GGUFTensorInfo)));
  if (context.tensors == nullptr && tensorCount != 0) return false;
  for (uint64_t i = 0; i < tensorCount; ++i) {
    if (!readTensor(source, context.tensors[i])) return false;
  }
  return true;
}

void freeEntry(GGUFKeyValue& entry) {
  std::free(entry.key);
  if (entry.type == static_cast<int32_t>(GGUFValueType::String)) {
    std::free(entry.value.string);
  } else if (entry.type == static_cast<int32_t>(GGUFValueType::Array)) {
    GGUFArray& array = entry.value.array;
    if (array.type == static_cast<int32_t>(GGUFValueType::String) && array.data != nullptr) {
      auto* texts = static_cast<char**>(array.data);
      for (uint64_t i = 0; i < array.count; ++i) std::free(texts[i]);
    }
    std::free(array.data);
  }
}

}  // namespace

bool readFile(const char* path, GGUFContext** out) {
  if (path == nullptr || out == nullptr) return false;
  // Only a regular file is read, checked before the open (a FIFO would block in it) and after
  // it. This reader is a library of its own, which the platform stand-ins link without the
  // platform layer, hence not pal::files::openRegular.
  struct stat status {};
  if (::stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
  if (!file) {
    ::close(fd);
    return false;
  }
  if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  Source source(file.get(), static_cast<uint64_t>(status.st_size));
  if (!source.ready()) return false;
  std::unique_ptr<GGUFContext, ContextFreer> context(static_cast<GGUFContext*>(std::calloc(1, sizeof(GGUFContext))));
  if (!context || !readContext(source, *context)) return false;
  *out = context.release();
  return true;
}

void freeContext(GGUFContext* context) {
  if (context == nullptr) return;
  // The record arrays are zero-filled when allocated, so a partly read context is released
  // like a whole one.
  if (context->metadata != nullptr) {
    for (uint64_t i = 0; i < context->metadataCount; ++i) freeEntry(context->metadata[i]);
  }
  if (context->tensors != nullptr) {
    for (uint64_t i = 0; i < context->tensorCount; ++i) std::free(context->tensors[i].name);
  }
  std::free(context->metadata);
  std::free(context->tensors);
  std::free(context);
}

}  // namespace gguf
