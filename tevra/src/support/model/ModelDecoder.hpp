// Decoder of the maker's model-package files: finds the context-binary payload of each loaded
// package file and, in file 0, the metadata record. It never owns, copies or frees file bytes:
// payload pointers stay valid while the caller keeps the file buffers alive and unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/model/MetaManager.hpp"
#include "support/model/ModelHeader.hpp"

namespace tanzo::model {

class ModelHeaderManager;

// The fields of a metadata record, copied out of it.
struct MetaFields {
  int32_t meta_type = -1;
  uint64_t private_data_version = 0;
  uint64_t private_data_size = 0;
  std::string private_data;  // the plain text
};

class ModelDecoder {
 public:
  // Model counts range from 0 to 32767; a negative count is taken as 0.
  explicit ModelDecoder(int16_t modelNum = 1);
  virtual ~ModelDecoder();
  ModelDecoder(const ModelDecoder&) = delete;
  ModelDecoder& operator=(const ModelDecoder&) = delete;

  int16_t get_model_num() const noexcept { return m_modelNum; }
  // Discards every decoded header, payload and the metadata record; the tables take the new
  // count, all entries empty.
  void set_model_num(int16_t modelNum);

  // Decodes one whole package file file[0, length) of model `index`: its header, for index 0
  // its metadata record, and the payload (data offset to the end of the file). Nothing outside
  // the file is read: a file under 72 bytes, a metadata record or data offset past the end
  // fail. 0, or -1 after the failure's lines. Callable on any byte buffer.
  int32_t decode(uint8_t* file, uint64_t length, int32_t index);

  // 0 with the payload start and byte length of model `index` (null and 0 for an index that
  // was not decoded); -1 for an index outside 0 .. model count - 1, after the index-check
  // line on standard output, with the outputs untouched.
  int32_t get_model_data(uint8_t*& data, uint64_t& size, int32_t index) const;
  // 0 with `out` holding a copy of header `index`; -1.
  int32_t get_model_header(std::unique_ptr<ModelHeader>& out, int32_t index);
  // Index 0 only: 0 with `out` holding the fields of the metadata record; -1 (and `out`
  // empty for another index).
  int32_t get_model_meta(std::unique_ptr<MetaFields>& out, int32_t index);
  // The index-0 metadata record (owned by the decoder), null before file 0 is decoded.
  MetaManager* get_meta_manager() const noexcept;

 protected:
  // Records where the payload of `index` lies inside a caller's file buffer; -1 for an
  // index outside the table.
  int32_t set_model_data(int32_t index, uint8_t* data, uint64_t size);
  // 0 <= index < model count, else the index-check line and false.
  bool check_model_index(int32_t index) const;

 private:
  int16_t m_modelNum = 0;
  std::unique_ptr<ModelHeaderManager> m_headers;
  std::vector<uint8_t*> m_payloads;
  std::vector<uint64_t> m_payloadSizes;
};

// Prints bytes[0, count) on standard output, "0x%02X " each, a line break before every
// eighth byte and one at the end.
void dump_hex(const uint8_t* bytes, uint32_t count);

}  // namespace tanzo::model
