/*
 * Moves headers and the metadata record between file bytes and objects. decode_extra() stores the
 * header first, because the record's place is known only from its offset and size fields, then
 * creates a record object and lets it read its range. serialization() goes the other way from the
 * same stored header. Only index 0 carries a record; other indexes end after the header.
 */
#include "support/model/ModelHeaderManager.hpp"

#include "support/model/Report.hpp"

namespace tanzo::model {

namespace {
constexpr const char* kOwner = "[ModelHeaderManager]";
}

// m_modelNum is declared before m_headers, so the clamped count is already set when it sizes the
// vector.
ModelHeaderManager::ModelHeaderManager(int16_t modelNum)
    : m_modelNum(modelNum < 0 ? int16_t{0} : modelNum), m_headers(static_cast<size_t>(m_modelNum)) {}

ModelHeaderManager::~ModelHeaderManager() = default;

ModelHeader* ModelHeaderManager::get_header(int32_t index) {
  if (!checkModelIndex(kOwner, m_modelNum, index)) return nullptr;
  return &m_headers[static_cast<size_t>(index)];
}

void ModelHeaderManager::set_meta_manager(std::unique_ptr<MetaManager> meta) noexcept { m_meta = std::move(meta); }

int32_t ModelHeaderManager::decode_extra(const uint8_t* file, uint64_t length, int32_t index) {
  if (!checkModelIndex(kOwner, m_modelNum, index)) return -1;
  ModelHeader& header = m_headers[static_cast<size_t>(index)];
  if (file == nullptr || length < ModelHeader::kSize || header.deserialize(file) != 0) {
    reportLine("[ERROR] [ModelHeaderManager] decode_extra(): deserialization header failure\n");
    return -1;
  }
  if (index != 0) return 0;
  const uint64_t offset = header.get_meta_offset();
  const uint64_t size = header.get_meta_size();
  // Written as a subtraction so that a huge size cannot wrap the sum. With length 200 and offset
  // 150, size 50 passes and 51 fails; the offset test must stay first, or length - offset could
  // wrap.
  if (offset > length || size > length - offset) {
    // Drops the record of an earlier decode, so that it is not taken for one of this file.
    m_meta.reset();
    reportLine("[ERROR] [ModelHeaderManager] decode_extra(): meta range outside the file\n");
    return -1;
  }
  const uint8_t* record = file + offset;
  m_meta = MetaManager::create_meta_mgr_from_buffer(record, size, &header);
  if (!m_meta) return -1;
  if (m_meta->deserialize(record, size) != 0) {
    reportLine("[ERROR] [ModelHeaderManager] decode_extra(): deserialization meta failure\n");
    return -1;
  }
  return 0;
}

int32_t ModelHeaderManager::serialization(std::vector<uint8_t>& out, uint64_t& written, int32_t index) {
  if (!checkModelIndex(kOwner, m_modelNum, index)) return -1;
  const ModelHeader& header = m_headers[static_cast<size_t>(index)];
  out.assign(ModelHeader::kSize, 0);
  uint64_t headerBytes = 0;
  if (header.serialize(out.data(), headerBytes) != 0 || headerBytes != ModelHeader::kSize) {
    reportLine("[ERROR] [ModelHeaderManager] decode_extra(): serialization header failure\n");
    return -1;
  }
  written = headerBytes;
  if (index != 0) return 0;
  const uint64_t offset = header.get_meta_offset();
  // An offset under 72 would put the record over the header; the last test keeps offset plus
  // record size within 64 bits for the resize below.
  if (!m_meta || offset < ModelHeader::kSize || offset > UINT64_MAX - m_meta->get_serialized_size()) {
    reportLine("[ERROR] [ModelHeaderManager] decode_extra(): serialization meta failure\n");
    return -1;
  }
  // Any gap after the header is zero-filled: with offset 80 and a 40-byte record, `out` has 120
  // bytes and bytes 72 to 79 are zero.
  out.resize(offset + m_meta->get_serialized_size(), 0);
  uint64_t metaBytes = 0;
  if (m_meta->serialize(out.data() + offset, out.size() - offset, metaBytes) != 0) {
    // Cuts `out` back to the header, matching `written`, which is still 72.
    out.resize(ModelHeader::kSize);
    reportLine("[ERROR] [ModelHeaderManager] decode_extra(): serialization meta failure\n");
    return -1;
  }
  written = offset + metaBytes;
  return 0;
}

}  // namespace tanzo::model
