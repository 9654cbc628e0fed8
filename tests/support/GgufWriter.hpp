// A small writer of GGUF model files for tests, written from the file format itself (not from
// the library's reader): typed metadata of every kind, tensor descriptions and aligned tensor
// data, plus raw entries for files the reader must refuse. Fixtures are generated at test
// time with it; no GGUF file is committed.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dunmar/gguf/GGUF.hpp"

namespace tevra::test {

// The value type codes are the format's, numbered once in the reader's header.
using GgufType = gguf::GGUFValueType;

// Little-endian bytes in file order.
class GgufBytes {
 public:
  template <typename T>
  GgufBytes& put(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    m_data.insert(m_data.end(), bytes, bytes + sizeof value);
    return *this;
  }
  GgufBytes& raw(const void* data, size_t size);
  // A text as the format stores it: 64-bit length, then the bytes without terminator.
  GgufBytes& text(std::string_view text);
  GgufBytes& append(const std::vector<uint8_t>& bytes) { return raw(bytes.data(), bytes.size()); }

  const std::vector<uint8_t>& data() const { return m_data; }
  size_t size() const { return m_data.size(); }

 private:
  std::vector<uint8_t> m_data;
};

class GgufWriter {
 public:
  GgufWriter& magic(std::string_view fourBytes);
  GgufWriter& version(uint32_t version);

  // A scalar entry: the value's bytes under the type code.
  template <typename T>
  GgufWriter& scalar(std::string key, GgufType type, T value) {
    return entry(std::move(key), static_cast<uint32_t>(type), GgufBytes().put(value).data());
  }
  GgufWriter& string(std::string key, std::string_view value);
  // An ARRAY of scalars: element type, count, then the packed elements.
  template <typename T>
  GgufWriter& array(std::string key, GgufType elementType, const std::vector<T>& values) {
    GgufBytes payload;
    payload.put(static_cast<uint32_t>(elementType)).put(static_cast<uint64_t>(values.size()));
    for (const T& value : values) payload.put(value);
    return entry(std::move(key), static_cast<uint32_t>(GgufType::Array), payload.data());
  }
  GgufWriter& stringArray(std::string key, const std::vector<std::string>& values);
  // Any type code with its value bytes as given (for files the reader must refuse).
  GgufWriter& entry(std::string key, uint32_t type, std::vector<uint8_t> value);
  // "general.alignment" as UINT32, and the alignment of the tensor data (32 without it).
  GgufWriter& alignment(uint32_t alignment);

  // A tensor with its dimensions in file order; its data follows the descriptions, each
  // tensor's start rounded up to the alignment, and its offset is relative to the data.
  // Without any tensor data the file ends with the descriptions.
  GgufWriter& tensor(std::string name, std::vector<uint64_t> dims, uint32_t type, std::vector<uint8_t> data = {});

  // Drops every metadata entry and tensor of that name (to write it again differently).
  GgufWriter& without(std::string_view name);
  // Describes the tensor with another type code, its data unchanged.
  GgufWriter& tensorType(std::string_view name, uint32_t type);

  // The offset the tensor at `index` is described with.
  uint64_t tensorOffset(size_t index) const;
  std::vector<uint8_t> bytes() const;
  void write(const std::filesystem::path& path) const;

 private:
  struct Entry {
    std::string key;
    uint32_t type;
    std::vector<uint8_t> value;
  };
  struct Tensor {
    std::string name;
    std::vector<uint64_t> dims;
    uint32_t type;
    std::vector<uint8_t> data;
  };

  char m_magic[4] = {'G', 'G', 'U', 'F'};
  uint32_t m_version = 3;
  uint64_t m_alignment = 32;
  std::vector<Entry> m_entries;
  std::vector<Tensor> m_tensors;
};

// Writes `bytes` to `path` (replacing it).
void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace tevra::test
