#include "GgufTensors.hpp"

#include <cstdio>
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

uint64_t textBytes(const char* text) { return 8 + std::strlen(text); }

// Bytes a value of the entry takes in the file. The reader accepted the file, so every size
// here is one it read.
uint64_t valueBytes(const ::gguf::GGUFKeyValue& kv) {
  const auto type = static_cast<GGUFValueType>(kv.type);
  if (type == GGUFValueType::String) return textBytes(kv.value.string);
  if (type != GGUFValueType::Array) return ::gguf::valueTypeSize(type);
  const ::gguf::GGUFArray& array = kv.value.array;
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
  uint64_t end = kHeaderBytes;
  for (uint64_t i = 0; i < context.metadataCount; ++i)
    end += textBytes(context.metadata[i].key) + 4 + valueBytes(context.metadata[i]);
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
    default: break;
  }
}

}  // namespace

bool load(const std::string& path, Model& out, std::string* error) {
  GGUFContext* raw = nullptr;
  if (!::gguf::readFile(path.c_str(), &raw)) return fail(error, "not a readable GGUF file: " + path);
  const std::unique_ptr<GGUFContext, ContextFreer> context(raw);

  Model model;
  // The first of two entries with the same key wins, as in the reader's look-ups.
  for (uint64_t i = 0; i < context->metadataCount; ++i) {
    const auto& kv = context->metadata[i];
    if (!model.integers.count(kv.key) && !model.floats.count(kv.key) && !model.texts.count(kv.key))
      keepMetadata(kv, model);
  }
  uint64_t alignment = kDefaultAlignment;
  if (auto it = model.integers.find("general.alignment"); it != model.integers.end()) alignment = it->second;
  if (alignment == 0) return fail(error, "general.alignment is 0");

  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return fail(error, "cannot open " + path);
  const long size = std::ftell(file.get());
  if (size < 0) return fail(error, "cannot measure " + path);
  const uint64_t fileSize = static_cast<uint64_t>(size);
  const uint64_t end = descriptionsEnd(*context);
  if (end > std::numeric_limits<uint64_t>::max() - alignment) return fail(error, "descriptions too long");
  const uint64_t dataStart = (end + alignment - 1) / alignment * alignment;

  for (uint64_t i = 0; i < context->tensorCount; ++i) {
    const ::gguf::GGUFTensorInfo& info = context->tensors[i];
    const std::string name = info.name;
    if (info.type != kTypeF32 && info.type != kTypeF16)
      return fail(error, "tensor " + name + ": unsupported type " + std::to_string(info.type));
    if (model.tensors.count(name)) return fail(error, "tensor " + name + " described twice");
    Tensor tensor;
    tensor.type = info.type;
    uint64_t elements = 1;
    for (uint32_t d = 0; d < info.dimensionCount; ++d) {
      const uint64_t dim = info.dims[d];
      if (dim != 0 && elements > fileSize / dim) return fail(error, "tensor " + name + " larger than the file");
      elements *= dim;
      tensor.dims.push_back(dim);
    }
    const uint64_t width = info.type == kTypeF16 ? 2 : 4;
    const uint64_t bytes = elements * width;  // elements <= fileSize, so no overflow
    if (dataStart > fileSize || info.offset > fileSize - dataStart || bytes > fileSize - dataStart - info.offset)
      return fail(error, "tensor " + name + ": data outside the file");
    std::vector<uint8_t> stored(bytes);
    if (std::fseek(file.get(), static_cast<long>(dataStart + info.offset), SEEK_SET) != 0 ||
        std::fread(stored.data(), 1, bytes, file.get()) != bytes)
      return fail(error, "tensor " + name + ": short read");
    tensor.values.resize(elements);
    for (uint64_t e = 0; e < elements; ++e) {
      if (info.type == kTypeF16) {
        uint16_t half;
        std::memcpy(&half, &stored[e * 2], 2);
        tensor.values[e] = halfToFloat(half);
      } else {
        std::memcpy(&tensor.values[e], &stored[e * 4], 4);
      }
    }
    model.tensors.emplace(name, std::move(tensor));
  }
  out = std::move(model);
  return true;
}

void halfSplitRows(std::vector<float>& matrix, uint32_t heads, uint32_t headDim, uint32_t rotDim, uint32_t columns) {
  const uint32_t pairs = rotDim / 2;
  std::vector<float> head(static_cast<size_t>(rotDim) * columns);
  for (uint32_t h = 0; h < heads; ++h) {
    float* base = &matrix[static_cast<size_t>(h) * headDim * columns];
    std::memcpy(head.data(), base, head.size() * sizeof(float));
    for (uint32_t i = 0; i < pairs; ++i) {
      std::memcpy(base + static_cast<size_t>(i) * columns, &head[static_cast<size_t>(2 * i) * columns], columns * sizeof(float));
      std::memcpy(base + static_cast<size_t>(pairs + i) * columns, &head[static_cast<size_t>(2 * i + 1) * columns],
                  columns * sizeof(float));
    }
  }
}

}  // namespace tevra::sim::gguf
