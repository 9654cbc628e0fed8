/*
 * Turns stored metadata records into objects and back. The factory picks an object by type number
 * and only notes the bytes; deserialize then checks the layout and hands the payload to the
 * subclass's decode_private_data, while serialize writes what store_encoded kept. Decoding borrows
 * the caller's bytes, which must stay alive while the object reads them; encoding owns its copy.
 */
#include "support/model/MetaManager.hpp"

#include <cstdio>
#include <cstring>
#include <new>

#include "support/model/LittleEndian.hpp"
#include "support/model/MetaRegistery.hpp"
#include "support/model/Report.hpp"

namespace tanzo::model {

MetaManager::~MetaManager() = default;

std::unique_ptr<MetaManager> MetaManager::create_meta_mgr_from_buffer(const uint8_t* record, uint64_t size,
                                                                      const ModelHeader* header) {
  if (record == nullptr || size < 4) {
    reportLine("[ERROR] [MetaManager] create_meta_mgr_from_buffer(): record shorter than its meta type");
    return nullptr;
  }
  std::unique_ptr<MetaManager> meta = MetaRegistery::create_meta_mgr_from_type(loadLE<int32_t>(record));
  if (meta) {
    meta->record_bytes = record;
    meta->record_size = size;
    meta->model_header = header;
  }
  return meta;
}

int32_t MetaManager::deserialize(const uint8_t* record, uint64_t size) {
  if (record == nullptr || size < kRecordFixedSize) return -1;
  const uint64_t dataSize = loadLE<uint64_t>(record + 12);
  // The first check keeps this subtraction from wrapping, and comparing with the remainder avoids
  // a sum that could overflow: a 50-byte record allows at most 30 bytes of data.
  if (dataSize > size - kRecordFixedSize) return -1;
  meta_type = loadLE<int32_t>(record);
  private_data_version = loadLE<uint64_t>(record + 4);
  private_data_size = dataSize;
  // The view and size must be set before decoding, since unmasked_view reads both.
  private_data_view = record + kRecordFixedSize;
  return decode_private_data() == 0 ? 0 : -1;
}

int32_t MetaManager::serialize(uint8_t* dst, uint64_t capacity, uint64_t& written) const {
  if (!private_data_buffer || dst == nullptr || capacity < get_serialized_size()) return -1;
  storeLE<int32_t>(dst, meta_type);
  storeLE<uint64_t>(dst + 4, private_data_version);
  storeLE<uint64_t>(dst + 12, private_data_size);
  uint8_t* out = dst + kRecordFixedSize;
  // XOR with the same mask undoes itself, so unmasked_view restores the text: '{' is 0x7B, stored
  // as 0xDC, and 0xDC ^ 0xA7 gives 0x7B again.
  for (uint64_t i = 0; i < private_data_size; ++i) out[i] = private_data_buffer[i] ^ kPrivateDataMask;
  written = get_serialized_size();
  return 0;
}

const uint8_t* MetaManager::get_private_data() const {
  const bool encoded = private_data_buffer != nullptr;
  const bool decoded = private_data_view != nullptr;
  if (encoded == decoded) {
    reportLine("[ERROR] [MetaManager] get_private_data failure, MetaManager must be decode-mode or encode-mode");
    return nullptr;
  }
  return encoded ? private_data_buffer.get() : private_data_view;
}

std::string MetaManager::get_private_text() const {
  if (private_data_buffer)
    return std::string(reinterpret_cast<const char*>(private_data_buffer.get()), private_data_size);
  return unmasked_view();
}

int32_t MetaManager::store_encoded(const std::string& text) {
  // An empty text still takes one byte; a non-null buffer is what marks encode mode.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[text.size() == 0 ? 1 : text.size()]);
  if (!buffer) return -1;
  std::memcpy(buffer.get(), text.data(), text.size());
  // Replaced only after the copy, so a failed allocation leaves the earlier buffer and size in
  // place.
  private_data_buffer = std::move(buffer);
  private_data_size = text.size();
  return 0;
}

std::string MetaManager::unmasked_view() const {
  if (private_data_view == nullptr) return {};
  std::string text(private_data_size, '\0');
  for (uint64_t i = 0; i < private_data_size; ++i) text[i] = static_cast<char>(private_data_view[i] ^ kPrivateDataMask);
  return text;
}

}  // namespace tanzo::model
