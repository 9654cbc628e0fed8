// Decoder of the maker's model-package files: finds the context-binary payload and the
// metadata records of each loaded package file. It never owns, copies or frees file bytes:
// payload pointers stay valid while the caller keeps the file buffers alive.
#pragma once

#include <cstdint>
#include <vector>

namespace tanzo::model {

class ModelDecoder {
 public:
  explicit ModelDecoder(int16_t modelNum = 1);
  virtual ~ModelDecoder();
  ModelDecoder(const ModelDecoder&) = delete;
  ModelDecoder& operator=(const ModelDecoder&) = delete;

  int16_t get_model_num() const noexcept { return m_modelNum; }

  // 0 with the payload start and byte length of model `index` (null and 0 for an index that
  // was not decoded); -1 for an index outside 0 .. model count - 1, after the index-check
  // line on standard output, with the outputs untouched.
  int32_t get_model_data(uint8_t*& data, uint64_t& size, int32_t index) const;

 protected:
  // Records where the payload of `index` lies inside a caller's file buffer; -1 for an
  // index outside the table.
  int32_t set_model_data(int32_t index, uint8_t* data, uint64_t size);
  // 0 <= index < model count, else the index-check line and false.
  bool check_model_index(int32_t index) const;

 private:
  int16_t m_modelNum = 0;
  std::vector<uint8_t*> m_payloads;
  std::vector<uint64_t> m_payloadSizes;
};

}  // namespace tanzo::model
