// The headers of one package set, one per model index, and the metadata record of index 0.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/model/MetaManager.hpp"
#include "support/model/ModelHeader.hpp"

namespace tanzo::model {

class ModelHeaderManager {
 public:
  explicit ModelHeaderManager(int16_t modelNum = 1);
  ~ModelHeaderManager();
  ModelHeaderManager(const ModelHeaderManager&) = delete;
  ModelHeaderManager& operator=(const ModelHeaderManager&) = delete;

  int16_t get_model_num() const noexcept { return m_modelNum; }
  // The header of `index`, or null after the index-check line.
  ModelHeader* get_header(int32_t index);
  // The index-0 metadata record (still owned here), null before file 0 was decoded.
  MetaManager* get_meta_manager() const noexcept { return m_meta.get(); }
  // Takes ownership of `meta`, destroying the record held before.
  void set_meta_manager(std::unique_ptr<MetaManager> meta) noexcept;

  // Reads the header of `index` from file[0, length) and, for index 0, the metadata record
  // that lies at the header's meta offset. Every range is checked against `length`
  // (overflow-safe) before a byte of it is read. 0 or -1, after the failure's line.
  int32_t decode_extra(const uint8_t* file, uint64_t length, int32_t index);

  // Writes the header of `index` and, for index 0, the metadata record (in encode mode) at
  // the header's meta offset into `out`, which is resized to hold them; `written` is the
  // number of bytes made. 0 or -1, after the failure's line.
  int32_t serialization(std::vector<uint8_t>& out, uint64_t& written, int32_t index);

 private:
  int16_t m_modelNum;
  std::unique_ptr<MetaManager> m_meta;
  std::vector<ModelHeader> m_headers;
};

}  // namespace tanzo::model
