// The 72-byte header at the start of every model-package file, kept as its stored bytes
// (little-endian):
//   0  magic "MOXEL" + 11 NUL      16 version "V2.0.2" + 2 NUL   24 u16 header size (72)
//   26 6 reserved bytes            32 u64 meta offset            40 u64 meta size
//   48 u64 data offset             56 u64 data size              64 u16 model count
//   66 u16 model index             68 u32 reserved
// A default header holds the magic, the version and 72, zero elsewhere.
#pragma once

#include <array>
#include <cstdint>

#include "support/model/LittleEndian.hpp"

namespace tanzo::model {

class ModelHeader {
 public:
  static constexpr uint64_t kSize = 72;

  ModelHeader() noexcept;

  // The 16 magic bytes and the 8 version bytes.
  const uint8_t* get_magic() const noexcept { return m_bytes.data(); }
  void set_magic(const uint8_t (&magic)[16]) noexcept;
  const uint8_t* get_version() const noexcept { return m_bytes.data() + 16; }
  void set_version(const uint8_t (&version)[8]) noexcept;

  uint16_t get_header_size() const noexcept { return loadLE<uint16_t>(m_bytes.data() + 24); }
  void set_header_size(uint16_t v) noexcept { storeLE(m_bytes.data() + 24, v); }
  uint64_t get_meta_offset() const noexcept { return loadLE<uint64_t>(m_bytes.data() + 32); }
  void set_meta_offset(uint64_t v) noexcept { storeLE(m_bytes.data() + 32, v); }
  uint64_t get_meta_size() const noexcept { return loadLE<uint64_t>(m_bytes.data() + 40); }
  void set_meta_size(uint64_t v) noexcept { storeLE(m_bytes.data() + 40, v); }
  uint64_t get_data_offset() const noexcept { return loadLE<uint64_t>(m_bytes.data() + 48); }
  void set_data_offset(uint64_t v) noexcept { storeLE(m_bytes.data() + 48, v); }
  uint64_t get_data_size() const noexcept { return loadLE<uint64_t>(m_bytes.data() + 56); }
  void set_data_size(uint64_t v) noexcept { storeLE(m_bytes.data() + 56, v); }
  uint16_t get_model_num() const noexcept { return loadLE<uint16_t>(m_bytes.data() + 64); }
  void set_model_num(uint16_t v) noexcept { storeLE(m_bytes.data() + 64, v); }
  uint16_t get_model_index() const noexcept { return loadLE<uint16_t>(m_bytes.data() + 66); }
  void set_model_index(uint16_t v) noexcept { storeLE(m_bytes.data() + 66, v); }

  // Copies kSize bytes from `src`; 0, or -1 for a null source.
  int32_t deserialize(const uint8_t* src) noexcept;
  // Copies the kSize bytes to `dst` and sets `written` to kSize; 0, or -1 for a null target.
  int32_t serialize(uint8_t* dst, uint64_t& written) const noexcept;

 private:
  std::array<uint8_t, kSize> m_bytes{};
};

}  // namespace tanzo::model
