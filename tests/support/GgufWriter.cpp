/*
 * Collects metadata entries and tensors in memory and lays them out as a GGUF file when bytes() is
 * called. Typed setters encode their value and end in entry(), which keeps the payload as opaque
 * bytes; nothing checks that type codes, dimensions and data agree. Offsets are worked out at
 * layout time, so entries, tensors and the alignment may be set in any order. Entries and tensors
 * appear in the order they were added.
 */
#include "GgufWriter.hpp"

#include <fstream>
#include <stdexcept>

namespace tevra::test {
namespace {

uint64_t roundUp(uint64_t value, uint64_t alignment) {
  // With alignment 32, 33 becomes 64 and 32 stays 32. Alignment 0 means no padding and avoids a
  // division by zero.
  return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

}  // namespace

GgufBytes& GgufBytes::raw(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  m_data.insert(m_data.end(), bytes, bytes + size);
  return *this;
}

GgufBytes& GgufBytes::text(std::string_view text) {
  put(static_cast<uint64_t>(text.size()));
  return raw(text.data(), text.size());
}

GgufWriter& GgufWriter::magic(std::string_view fourBytes) {
  if (fourBytes.size() != sizeof m_magic) throw std::invalid_argument("a GGUF magic has 4 bytes");
  std::memcpy(m_magic, fourBytes.data(), sizeof m_magic);
  return *this;
}

GgufWriter& GgufWriter::version(uint32_t version) {
  m_version = version;
  return *this;
}

GgufWriter& GgufWriter::string(std::string key, std::string_view value) {
  return entry(std::move(key), static_cast<uint32_t>(GgufType::String), GgufBytes().text(value).data());
}

GgufWriter& GgufWriter::stringArray(std::string key, const std::vector<std::string>& values) {
  GgufBytes payload;
  payload.put(static_cast<uint32_t>(GgufType::String)).put(static_cast<uint64_t>(values.size()));
  for (const std::string& value : values) payload.text(value);
  return entry(std::move(key), static_cast<uint32_t>(GgufType::Array), payload.data());
}

GgufWriter& GgufWriter::entry(std::string key, uint32_t type, std::vector<uint8_t> value) {
  // Keys are not compared with earlier ones, so adding a key twice writes it twice; without()
  // drops the old one first.
  m_entries.push_back({std::move(key), type, std::move(value)});
  return *this;
}

GgufWriter& GgufWriter::alignment(uint32_t alignment) {
  // The layout follows this field, not the stored entry. Dropping "general.alignment" through
  // without() therefore leaves the padding unchanged.
  m_alignment = alignment;
  return scalar("general.alignment", GgufType::UInt32, alignment);
}

GgufWriter& GgufWriter::without(std::string_view name) {
  std::erase_if(m_entries, [name](const Entry& e) { return e.key == name; });
  std::erase_if(m_tensors, [name](const Tensor& t) { return t.name == name; });
  return *this;
}

GgufWriter& GgufWriter::tensorType(std::string_view name, uint32_t type) {
  for (Tensor& t : m_tensors)
    if (t.name == name) t.type = type;
  return *this;
}

GgufWriter& GgufWriter::tensor(std::string name, std::vector<uint64_t> dims, uint32_t type,
                               std::vector<uint8_t> data) {
  m_tensors.push_back({std::move(name), std::move(dims), type, std::move(data)});
  return *this;
}

uint64_t GgufWriter::tensorOffset(size_t index) const {
  uint64_t offset = 0;
  // Tensors of 40 and 10 bytes at alignment 32 put the next ones at 64 and 96. An index equal to
  // the tensor count gives the end of the data, and a larger one throws.
  for (size_t i = 0; i < index; ++i) offset = roundUp(offset + m_tensors.at(i).data.size(), m_alignment);
  return offset;
}

std::vector<uint8_t> GgufWriter::bytes() const {
  GgufBytes out;
  out.raw(m_magic, sizeof m_magic)
      .put(m_version)
      .put(static_cast<uint64_t>(m_tensors.size()))
      .put(static_cast<uint64_t>(m_entries.size()));
  for (const Entry& entry : m_entries) out.text(entry.key).put(entry.type).append(entry.value);
  for (size_t i = 0; i < m_tensors.size(); ++i) {
    const Tensor& tensor = m_tensors[i];
    out.text(tensor.name).put(static_cast<uint32_t>(tensor.dims.size()));
    for (uint64_t dim : tensor.dims) out.put(dim);
    out.put(tensor.type).put(tensorOffset(i));
  }
  // One tensor with data is enough to write the data section; the empty ones then add no bytes of
  // their own.
  bool hasData = false;
  for (const Tensor& tensor : m_tensors) hasData = hasData || !tensor.data.empty();
  if (hasData) {
    std::vector<uint8_t> data = out.data();
    const uint64_t start = roundUp(data.size(), m_alignment);
    for (size_t i = 0; i < m_tensors.size(); ++i) {
      const uint64_t at = start + tensorOffset(i);
      // The resize only grows the buffer, filling the gap up to the aligned start with zeros. No
      // padding follows the last tensor.
      data.resize(at, 0);
      data.insert(data.end(), m_tensors[i].data.begin(), m_tensors[i].data.end());
    }
    return data;
  }
  return out.data();
}

void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

void GgufWriter::write(const std::filesystem::path& path) const { writeBytes(path, bytes()); }

}  // namespace tevra::test
