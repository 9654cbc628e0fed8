/*
 * Splits each loaded package file into header, metadata record and payload without copying the
 * payload. decode() hands the file to the header manager, which stores the header and, for index
 * 0, the record; the payload is then located from the stored data offset and kept as a pointer and
 * a length. The getters read back what decode() stored, so they have nothing useful for an index
 * until its file was decoded.
 */
#include "support/model/ModelDecoder.hpp"

#include <cinttypes>
#include <new>

#include "support/model/ModelHeaderManager.hpp"
#include "support/model/Report.hpp"

namespace tanzo::model {

namespace {
constexpr const char* kOwner = "[ModelDecoder]";
}

ModelDecoder::ModelDecoder(int16_t modelNum) { set_model_num(modelNum); }

ModelDecoder::~ModelDecoder() = default;

// The header manager and both tables are rebuilt with the same count, so an index that passes
// check_model_index() fits all three. Pointers obtained from get_meta_manager() dangle afterwards,
// because the old manager owned the record.
void ModelDecoder::set_model_num(int16_t modelNum) {
  m_modelNum = modelNum < 0 ? int16_t{0} : modelNum;
  m_headers = std::make_unique<ModelHeaderManager>(m_modelNum);
  m_payloads.assign(static_cast<size_t>(m_modelNum), nullptr);
  m_payloadSizes.assign(static_cast<size_t>(m_modelNum), 0);
}

bool ModelDecoder::check_model_index(int32_t index) const { return checkModelIndex(kOwner, m_modelNum, index); }

int32_t ModelDecoder::decode(uint8_t* file, uint64_t length, int32_t index) {
  if (!check_model_index(index)) return -1;
  if (file == nullptr || length < ModelHeader::kSize) {
    reportFormat("[ERROR] [ModelDecoder] decode(): file of %" PRIu64 " bytes is shorter than its header\n\n", length);
    return -1;
  }
  // Has to come first: the data offset used below is read from the header that this call stores.
  if (m_headers->decode_extra(file, length, index) != 0) {
    reportLine("[ERROR] [ModelDecoder] decode(): ModelExtraManager decode_extra failure\n");
    return -1;
  }
  const uint64_t offset = m_headers->get_header(index)->get_data_offset();
  // Keeps length - offset from wrapping. In a 100-byte file, offset 80 gives a payload of 20
  // bytes, offset 100 an empty one, and offset 101 fails.
  if (offset > length) {
    reportFormat("[ERROR] [ModelDecoder] decode(): data offset %" PRIu64 " past the end of a %" PRIu64 "-byte file\n\n",
                 offset, length);
    return -1;
  }
  return set_model_data(index, file + offset, length - offset);
}

int32_t ModelDecoder::get_model_data(uint8_t*& data, uint64_t& size, int32_t index) const {
  if (!check_model_index(index)) return -1;
  data = m_payloads[static_cast<size_t>(index)];
  size = m_payloadSizes[static_cast<size_t>(index)];
  return 0;
}

int32_t ModelDecoder::set_model_data(int32_t index, uint8_t* data, uint64_t size) {
  if (!check_model_index(index)) return -1;
  m_payloads[static_cast<size_t>(index)] = data;
  m_payloadSizes[static_cast<size_t>(index)] = size;
  return 0;
}

int32_t ModelDecoder::get_model_header(std::unique_ptr<ModelHeader>& out, int32_t index) {
  if (!check_model_index(index)) return -1;
  out.reset(new (std::nothrow) ModelHeader());
  if (!out) {
    reportLine("[ERROR] [ModelDecoder] get_model_header(): alloc header failure\n");
    return -1;
  }
  uint8_t bytes[ModelHeader::kSize];
  uint64_t written = 0;
  // The copy goes through the 72 stored bytes, so reserved bytes arrive too. get_header() cannot
  // return null here, as the index has passed the same range check.
  if (m_headers->get_header(index)->serialize(bytes, written) != 0 || written != ModelHeader::kSize ||
      out->deserialize(bytes) != 0) {
    reportLine("[ERROR] [ModelDecoder] get_model_header(): get header from model_header_mgr failure\n");
    return -1;
  }
  return 0;
}

int32_t ModelDecoder::get_model_meta(std::unique_ptr<MetaFields>& out, int32_t index) {
  if (!check_model_index(index)) return -1;
  if (index != 0) {
    out.reset();
    reportLine("[ERROR] [ModelDecoder] get_model_meta(): you can't get meta from model_index != 0\n");
    return -1;
  }
  // Replaced before the record is looked up, so before file 0 is decoded the caller gets -1
  // together with a default MetaFields, whose type is -1.
  out.reset(new (std::nothrow) MetaFields());
  if (!out) {
    reportLine("[ERROR] [ModelDecoder] get_model_meta(): alloc meta failure\n");
    return -1;
  }
  const MetaManager* meta = m_headers->get_meta_manager();
  if (meta == nullptr) return -1;
  out->meta_type = meta->get_meta_type();
  out->private_data_version = meta->get_private_data_version();
  out->private_data_size = meta->get_private_data_size();
  out->private_data = meta->get_private_text();
  return 0;
}

MetaManager* ModelDecoder::get_meta_manager() const noexcept { return m_headers->get_meta_manager(); }

void dump_hex(const uint8_t* bytes, uint32_t count) {
  // The test also holds for i = 0, so the output opens with a line break; 10 bytes print as a row
  // of 8 and a row of 2.
  for (uint32_t i = 0; i < count; ++i) {
    if (i % 8 == 0) std::printf("\n");
    std::printf("0x%02X ", static_cast<unsigned>(bytes[i]));
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace tanzo::model
