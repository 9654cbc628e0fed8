/*
 * Turns a GGUF file's F32 and F16 tensors into float vectors, along with its scalar and string
 * metadata. An outside reader parses the descriptions, from which readLayout works out where the
 * tensor data begins and checks each tensor's extent against the file size. The resulting places
 * are what `index` hands out and what `load` walks, calling readTensor for each, which reopens the
 * file and seeks to the stored offset. A place is therefore valid just for the file it was
 * computed from. halfSplitRows is a separate step on a matrix already in memory.
 */
#include "GgufTensors.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <limits>
#include <memory>

#include "SimFormats.hpp"
#include "dunmar/gguf/GGUF.hpp"

namespace tevra::sim::gguf {
namespace {

using ::gguf::GGUFContext;
using ::gguf::GGUFValueType;

struct ContextFreer {
  void operator()(GGUFContext* context) const { ::gguf::freeContext(context); }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

constexpr uint64_t kDefaultAlignment = 32;
constexpr uint64_t kHeaderBytes = 4 + 4 + 8 + 8;

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// A string is stored as a 64-bit length followed by its characters without a terminator, so "abc"
// takes 8 + 3 = 11 bytes.
uint64_t textBytes(const char* text) { return 8 + std::strlen(text); }

// Bytes a value of the entry takes in the file. The reader accepted the file, so every size
// here is one it read.
uint64_t valueBytes(const ::gguf::GGUFKeyValue& kv) {
  const auto type = static_cast<GGUFValueType>(kv.type);
  if (type == GGUFValueType::String) return textBytes(kv.value.string);
  if (type != GGUFValueType::Array) return ::gguf::valueTypeSize(type);
  const ::gguf::GGUFArray& array = kv.value.array;
  // An array starts with its 4-byte element type and 8-byte count; three UInt32 values thus take
  // 12 + 12 = 24 bytes, and an empty array takes 12.
  uint64_t bytes = 4 + 8;
  const auto element = static_cast<GGUFValueType>(array.type);
  if (element == GGUFValueType::String) {
    const auto* texts = static_cast<char* const*>(array.data);
    for (uint64_t i = 0; i < array.count; ++i) bytes += textBytes(texts[i]);
  } else if (array.count > 0) {
    bytes += array.count * ::gguf::valueTypeSize(element);
  }
  return bytes;
}

// Where the tensor descriptions end in the file.
uint64_t descriptionsEnd(const GGUFContext& context) {
  // The sum has to match the file byte for byte, since the data section's start is derived from it
  // and a wrong size for one entry would shift all tensors.
  uint64_t end = kHeaderBytes;
  for (uint64_t i = 0; i < context.metadataCount; ++i)
    end += textBytes(context.metadata[i].key) + 4 + valueBytes(context.metadata[i]);
  // Per tensor: name, dimension count, 8 bytes per dimension, type and offset. A two-dimensional
  // tensor named "w" takes 9 + 4 + 16 + 4 + 8 = 41 bytes.
  for (uint64_t i = 0; i < context.tensorCount; ++i)
    end += textBytes(context.tensors[i].name) + 4 + 8 * uint64_t{context.tensors[i].dimensionCount} + 4 + 8;
  return end;
}

// Integer entries as unsigned 64-bit (signed ones sign-extended), floats as double.
void keepMetadata(const ::gguf::GGUFKeyValue& kv, Model& out) {
  const unsigned char* raw = kv.value.raw;
  auto as = [raw](auto sample) {
    decltype(sample) v;
    std::memcpy(&v, raw, sizeof v);
    return v;
  };
  switch (static_cast<GGUFValueType>(kv.type)) {
    case GGUFValueType::UInt8: out.integers[kv.key] = as(uint8_t{}); break;
    // Widening through int64_t keeps the sign: -1 is stored as 2^64 - 1, and casting it back to
    // int64_t gives -1 again.
    case GGUFValueType::Int8: out.integers[kv.key] = static_cast<uint64_t>(int64_t{as(int8_t{})}); break;
    case GGUFValueType::UInt16: out.integers[kv.key] = as(uint16_t{}); break;
    case GGUFValueType::Int16: out.integers[kv.key] = static_cast<uint64_t>(int64_t{as(int16_t{})}); break;
    case GGUFValueType::UInt32: out.integers[kv.key] = as(uint32_t{}); break;
    case GGUFValueType::Int32: out.integers[kv.key] = static_cast<uint64_t>(int64_t{as(int32_t{})}); break;
    case GGUFValueType::UInt64: out.integers[kv.key] = as(uint64_t{}); break;
    case GGUFValueType::Int64: out.integers[kv.key] = static_cast<uint64_t>(as(int64_t{})); break;
    case GGUFValueType::Bool: out.integers[kv.key] = as(uint8_t{}) != 0; break;
    case GGUFValueType::Float32: out.floats[kv.key] = as(float{}); break;
    case GGUFValueType::Float64: out.floats[kv.key] = as(double{}); break;
    case GGUFValueType::String: out.texts[kv.key] = kv.value.string; break;
    // Arrays are not kept, though valueBytes still counts them towards the end of the
    // descriptions.
    default: break;
  }
}

// The metadata `load` keeps and the tensors' places, checked against the file's size.
bool readLayout(const std::string& path, Model& model, std::map<std::string, TensorPlace>& places, std::string* error) {
  GGUFContext* raw = nullptr;
  if (!::gguf::readFile(path.c_str(), &raw)) return fail(error, "not a readable GGUF file: " + path);
  // Takes ownership right after the read succeeds, so each return below frees the context.
  const std::unique_ptr<GGUFContext, ContextFreer> context(raw);

  // The first of two entries with the same key wins, as in the reader's look-ups.
  for (uint64_t i = 0; i < context->metadataCount; ++i) {
    const auto& kv = context->metadata[i];
    if (!model.integers.count(kv.key) && !model.floats.count(kv.key) && !model.texts.count(kv.key))
      keepMetadata(kv, model);
  }
  uint64_t alignment = kDefaultAlignment;
  // An alignment not stored as an integer leaves the default in force. A negative one arrives here
  // as a huge unsigned value and is refused by the overflow test below.
  if (auto it = model.integers.find("general.alignment"); it != model.integers.end()) alignment = it->second;
  if (alignment == 0) return fail(error, "general.alignment is 0");

  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return fail(error, "cannot open " + path);
  if (status.st_size < 0) return fail(error, "cannot measure " + path);
  const uint64_t fileSize = static_cast<uint64_t>(status.st_size);
  const uint64_t end = descriptionsEnd(*context);
  if (end > std::numeric_limits<uint64_t>::max() - alignment) return fail(error, "descriptions too long");
  // Rounds up to the next multiple of the alignment: an end of 100 with alignment 32 gives 131 /
  // 32 * 32 = 128. The test above keeps the addition from wrapping.
  const uint64_t dataStart = (end + alignment - 1) / alignment * alignment;

  for (uint64_t i = 0; i < context->tensorCount; ++i) {
    const ::gguf::GGUFTensorInfo& info = context->tensors[i];
    const std::string name = info.name;
    if (info.type != kTypeF32 && info.type != kTypeF16)
      return fail(error, "tensor " + name + ": unsupported type " + std::to_string(info.type));
    if (places.count(name)) return fail(error, "tensor " + name + " described twice");
    TensorPlace place;
    place.type = info.type;
    uint64_t elements = 1;
    for (uint32_t d = 0; d < info.dimensionCount; ++d) {
      const uint64_t dim = info.dims[d];
      // Dividing instead of multiplying keeps the product from overflowing before it is compared.
      // A zero dimension skips the division and makes the tensor empty.
      if (dim != 0 && elements > fileSize / dim) return fail(error, "tensor " + name + " larger than the file");
      elements *= dim;
      place.dims.push_back(dim);
    }
    const uint64_t width = info.type == kTypeF16 ? 2 : 4;
    const uint64_t bytes = elements * width;  // elements <= fileSize, so no overflow
    // The order matters: each test makes the next subtraction safe from wrapping below zero. With
    // a 1000-byte file, data at 128 and offset 800, 72 bytes remain, so 18 floats fit and 19 do
    // not.
    if (dataStart > fileSize || info.offset > fileSize - dataStart || bytes > fileSize - dataStart - info.offset)
      return fail(error, "tensor " + name + ": data outside the file");
    place.offset = dataStart + info.offset;
    place.elements = elements;
    places.emplace(name, std::move(place));
  }
  return true;
}

}  // namespace

bool index(const std::string& path, std::map<std::string, TensorPlace>& out, std::string* error) {
  Model metadata;
  std::map<std::string, TensorPlace> places;
  if (!readLayout(path, metadata, places, error)) return false;
  // Replaced after full success, so a failed call leaves the caller's map as it was.
  out = std::move(places);
  return true;
}

bool readTensor(const std::string& path, const std::string& name, const TensorPlace& place, std::vector<float>& values,
                std::string* error) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(error, "cannot open " + path);
  // Every read below is a whole tensor or a block: the stream needs no buffer of its own.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  const uint64_t width = place.type == kTypeF16 ? 2 : 4;
  // Resized before the first read, so after a failure `values` may hold zeros, old or partly read
  // data; callers must discard it.
  values.resize(place.elements);
  if (std::fseek(file.get(), static_cast<long>(place.offset), SEEK_SET) != 0)
    return fail(error, "tensor " + name + ": short read");
  if (place.type != kTypeF16) {
    if (std::fread(values.data(), 1, place.elements * width, file.get()) != place.elements * width)
      return fail(error, "tensor " + name + ": short read");
    return true;
  }
  // Widened in blocks, so that no copy of the whole stored tensor is held.
  uint16_t block[4096];
  // 10000 half floats are read as blocks of 4096, 4096 and 1808; an empty tensor skips the loop
  // and succeeds.
  for (uint64_t done = 0; done < place.elements;) {
    const uint64_t n = std::min<uint64_t>(place.elements - done, std::size(block));
    if (std::fread(block, 2, n, file.get()) != n) return fail(error, "tensor " + name + ": short read");
    for (uint64_t e = 0; e < n; ++e) values[done + e] = halfToFloat(block[e]);
    done += n;
  }
  return true;
}

bool load(const std::string& path, Model& out, std::string* error) {
  // Built up locally and moved out at the end, so one unreadable tensor leaves `out` untouched.
  Model model;
  std::map<std::string, TensorPlace> places;
  if (!readLayout(path, model, places, error)) return false;
  for (const auto& [name, place] : places) {
    Tensor tensor;
    tensor.dims = place.dims;
    tensor.type = place.type;
    if (!readTensor(path, name, place, tensor.values, error)) return false;
    model.tensors.emplace(name, std::move(tensor));
  }
  out = std::move(model);
  return true;
}

// Reorders rows within each head from interleaved pairs (2i, 2i + 1) to split halves (i, pairs +
// i): with rotDim 8, the old rows end up in the order 0, 2, 4, 6, 1, 3, 5, 7. Rows from rotDim up
// to headDim stay in place. The matrix is row-major and must hold at least heads * headDim rows of
// `columns` values, with rotDim no larger than headDim.
void halfSplitRows(std::vector<float>& matrix, uint32_t heads, uint32_t headDim, uint32_t rotDim, uint32_t columns) {
  const uint32_t pairs = rotDim / 2;
  std::vector<float> head(static_cast<size_t>(rotDim) * columns);
  for (uint32_t h = 0; h < heads; ++h) {
    float* base = &matrix[static_cast<size_t>(h) * headDim * columns];
    // The rows are taken from a copy because the writes overlap the sources: with rotDim 8, the
    // first pass overwrites row 4, which the pass for i = 2 still needs.
    std::memcpy(head.data(), base, head.size() * sizeof(float));
    for (uint32_t i = 0; i < pairs; ++i) {
      std::memcpy(base + static_cast<size_t>(i) * columns, &head[static_cast<size_t>(2 * i) * columns], columns * sizeof(float));
      std::memcpy(base + static_cast<size_t>(pairs + i) * columns, &head[static_cast<size_t>(2 * i + 1) * columns],
                  columns * sizeof(float));
    }
  }
}

}  // namespace tevra::sim::gguf
