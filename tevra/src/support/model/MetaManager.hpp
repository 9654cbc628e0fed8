// The metadata record of a model package: a meta type number and the record's private data,
// a JSON text describing the model. Failures print one "[ERROR] [<class>] ..." line on
// standard output and give -1, null or an empty result; nothing here throws.
//
// Stored form of a record inside a package (all integers little-endian):
//   bytes 0-3    meta type (i32)
//   bytes 4-11   private-data version (u64)
//   bytes 12-19  private-data size n (u64)
//   bytes 20-    n bytes of private data, each XORed with kPrivateDataMask
// The record's size is the package header's meta size; n must fit inside it.
// The mask only obscures the text: it is no protection, and package metadata holds nothing
// secret.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tanzo::model {

class ModelHeader;

inline constexpr uint8_t kPrivateDataMask = 0xA7;
inline constexpr uint64_t kRecordFixedSize = 20;  // type, version and size before the data
inline constexpr uint64_t kPrivateDataVersion = 0x1000000000000000ull;

class MetaManager {
 public:
  MetaManager() = default;
  virtual ~MetaManager();
  MetaManager(const MetaManager&) = delete;
  MetaManager& operator=(const MetaManager&) = delete;

  // Serialises the record's JSON as compact text into the record's own buffer (encode mode);
  // 0, or -1 when the text cannot be made.
  virtual int32_t encode_private_data() = 0;
  // Unmasks and parses the stored private data (decode mode) into the record's JSON; 0, or
  // -1 after the invalid-format line, the JSON unchanged.
  virtual int32_t decode_private_data() = 0;

  // The record of the type named by the first four bytes of `record`, keeping the three
  // arguments; empty for a record shorter than 4 bytes or an unregistered type.
  static std::unique_ptr<MetaManager> create_meta_mgr_from_buffer(const uint8_t* record, uint64_t size,
                                                                   const ModelHeader* header);

  // Reads a stored record (layout above), then decodes its private data. -1 when the bytes
  // do not hold a whole record (every field is checked against `size` before it is read) or
  // the private data does not decode.
  int32_t deserialize(const uint8_t* record, uint64_t size);

  // Stored size of the record in encode mode: kRecordFixedSize + private-data size.
  uint64_t get_serialized_size() const noexcept { return kRecordFixedSize + private_data_size; }
  // Writes the stored form into dst[0, capacity): needs encode mode and capacity >=
  // get_serialized_size(); sets `written` and gives 0, else -1 and nothing written.
  int32_t serialize(uint8_t* dst, uint64_t capacity, uint64_t& written) const;

  int32_t get_meta_type() const noexcept { return meta_type; }
  void set_meta_type(int32_t type) noexcept { meta_type = type; }
  uint64_t get_private_data_version() const noexcept { return private_data_version; }
  void set_private_data_version(uint64_t version) noexcept { private_data_version = version; }
  uint64_t get_private_data_size() const noexcept { return private_data_size; }
  void set_private_data_size(uint64_t size) noexcept { private_data_size = size; }
  const ModelHeader* get_model_header() const noexcept { return model_header; }

  // The private data: the plain text in encode mode, the masked bytes as stored in decode
  // mode; null after the mode line when the record holds both forms or neither.
  const uint8_t* get_private_data() const;
  // The plain private-data text of either mode (unmasked in decode mode); empty with neither.
  std::string get_private_text() const;

 protected:
  // Takes `text` as the encode-mode buffer (replacing an earlier one); 0, or -1 when it
  // cannot be allocated.
  int32_t store_encoded(const std::string& text);
  // The stored private data, unmasked.
  std::string unmasked_view() const;

  const ModelHeader* model_header = nullptr;
  int32_t meta_type = -1;
  uint64_t private_data_version = 0;
  uint64_t private_data_size = 0;
  const uint8_t* private_data_view = nullptr;  // borrowed from the package buffer
  std::unique_ptr<uint8_t[]> private_data_buffer;
  const uint8_t* record_bytes = nullptr;  // borrowed
  uint64_t record_size = 0;
};

}  // namespace tanzo::model
