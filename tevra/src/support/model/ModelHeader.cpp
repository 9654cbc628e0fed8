/*
 * Keeps the header as one 72-byte block, so reading and writing it are plain copies and no field
 * needs converting.
 */
#include "support/model/ModelHeader.hpp"

#include <cstring>

namespace tanzo::model {

ModelHeader::ModelHeader() noexcept {
  // The array starts zeroed, so copying the bare characters leaves the NUL padding in place.
  std::memcpy(m_bytes.data(), "MOXEL", 5);
  std::memcpy(m_bytes.data() + 16, "V2.0.2", 6);
  set_header_size(static_cast<uint16_t>(kSize));
}

void ModelHeader::set_magic(const uint8_t (&magic)[16]) noexcept { std::memcpy(m_bytes.data(), magic, 16); }

void ModelHeader::set_version(const uint8_t (&version)[8]) noexcept { std::memcpy(m_bytes.data() + 16, version, 8); }

// Needs 72 readable bytes at `src`; decode_extra() tests the file length first.
int32_t ModelHeader::deserialize(const uint8_t* src) noexcept {
  if (src == nullptr) return -1;
  std::memcpy(m_bytes.data(), src, kSize);
  return 0;
}

int32_t ModelHeader::serialize(uint8_t* dst, uint64_t& written) const noexcept {
  if (dst == nullptr) return -1;
  std::memcpy(dst, m_bytes.data(), kSize);
  written = kSize;
  return 0;
}

}  // namespace tanzo::model
