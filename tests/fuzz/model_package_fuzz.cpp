// Model-package files: the input is file 0 of a two-file set. Decoding gives 0 or -1 and
// reads nothing outside the file; an accepted file's payload is the rest of the file after
// its data offset, its header copy is its first 72 bytes, its metadata record lies inside the
// file, answers every getter, and a package written from the decoded record and payload
// decodes to the same record. The same bytes decoded as file 1 are refused only for a short
// header or a data offset past the end, and never touch the metadata record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "support/model/ModelDecoder.hpp"
#include "support/model/TevraMeta.hpp"
#include "support/package/PackageWriter.hpp"

namespace {

using tanzo::model::MetaFields;
using tanzo::model::ModelDecoder;
using tanzo::model::ModelHeader;
using tevra::fuzz::check;

// The decoded record's fields, or none.
std::unique_ptr<MetaFields> fieldsOf(ModelDecoder& decoder) {
  std::unique_ptr<MetaFields> fields;
  if (decoder.get_model_meta(fields, 0) != 0) fields.reset();
  return fields;
}

void checkRecord(ModelDecoder& decoder, const uint8_t* file, uint64_t size) {
  uint8_t* payload = nullptr;
  uint64_t payloadSize = 0;
  check(decoder.get_model_data(payload, payloadSize, 0) == 0, "an accepted file has no payload entry");
  const uint64_t dataOffset = static_cast<uint64_t>(payload - file);
  check(payload >= file && dataOffset <= size && payloadSize == size - dataOffset,
        "the payload does not lie at the data offset and run to the end of the file");

  std::unique_ptr<ModelHeader> header;
  check(decoder.get_model_header(header, 0) == 0 && header != nullptr, "an accepted file has no header copy");
  uint8_t bytes[ModelHeader::kSize];
  uint64_t written = 0;
  check(header->serialize(bytes, written) == 0 && written == ModelHeader::kSize &&
            std::memcmp(bytes, file, ModelHeader::kSize) == 0 && header->get_data_offset() == dataOffset,
        "the header copy is not the file's first 72 bytes");

  const tanzo::model::MetaManager* meta = decoder.get_meta_manager();
  check(meta != nullptr, "an accepted file 0 has no metadata record");
  const uint64_t metaOffset = header->get_meta_offset(), metaSize = header->get_meta_size();
  check(metaOffset <= size && metaSize <= size - metaOffset &&
            meta->get_private_data_size() <= metaSize - tanzo::model::kRecordFixedSize,
        "the metadata record reaches past the file");
  const std::unique_ptr<MetaFields> fields = fieldsOf(decoder);
  check(fields != nullptr && fields->meta_type == meta->get_meta_type() &&
            fields->private_data_size == meta->get_private_data_size() &&
            fields->private_data == meta->get_private_text(),
        "the record's fields differ from the record");
  if (const auto* tevra = dynamic_cast<const tanzo::model::TevraMeta*>(meta)) {
    (void)tevra->get_backend_type();
    (void)tevra->get_qnn_runtime_ver();
    (void)tevra->get_arch_type();
    (void)tevra->get_htp_backend_cfg();
    (void)tevra->get_htp_cfg();
    (void)tevra->get_tokenizer_cfg();
  }

  // Written again from what was read: the same record and payload.
  tevra::test::package::PackageSpec spec;
  spec.payloads = {std::vector<uint8_t>(payload, payload + payloadSize), {}};
  spec.metaType = fields->meta_type;
  spec.privateText = fields->private_data;
  std::vector<uint8_t> again = tevra::test::package::fileBytes(spec, 0);
  ModelDecoder second(2);
  check(second.decode(again.data(), again.size(), 0) == 0, "a package written from a decoded one is refused");
  const std::unique_ptr<MetaFields> secondFields = fieldsOf(second);
  uint8_t* secondPayload = nullptr;
  uint64_t secondSize = 0;
  check(secondFields != nullptr && secondFields->meta_type == fields->meta_type &&
            secondFields->private_data == fields->private_data &&
            second.get_model_data(secondPayload, secondSize, 0) == 0 && secondSize == payloadSize &&
            std::memcmp(secondPayload, payload, payloadSize) == 0,
        "a package written from a decoded one decodes to another record");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tevra::fuzz::silenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size: the decoder takes a writable buffer.
  std::vector<uint8_t> file(data, data + size);
  uint8_t* const start = file.empty() ? nullptr : file.data();
  ModelDecoder decoder(2);
  const int32_t status = decoder.decode(start, size, 0);
  check(status == 0 || status == -1, "decode returned " + std::to_string(status));
  if (status == 0) {
    checkRecord(decoder, start, size);
  } else {
    uint8_t* payload = nullptr;
    uint64_t payloadSize = 1;
    check(decoder.get_model_data(payload, payloadSize, 0) == 0 && payload == nullptr && payloadSize == 0,
          "a refused file left a payload entry");
  }

  const tanzo::model::MetaManager* meta = decoder.get_meta_manager();
  uint64_t dataOffset = 0;
  if (size >= ModelHeader::kSize) std::memcpy(&dataOffset, data + 48, 8);
  const bool fits = size >= ModelHeader::kSize && dataOffset <= size;
  const int32_t other = decoder.decode(start, size, 1);
  check((other == 0) == fits, "file 1 decoded against its header's data offset");
  check(decoder.get_meta_manager() == meta, "decoding file 1 touched the metadata record");

  std::unique_ptr<MetaFields> none = std::make_unique<MetaFields>();
  check(decoder.get_model_meta(none, 1) == -1 && none == nullptr, "file 1 gave metadata fields");
  uint8_t* untouched = start;
  uint64_t untouchedSize = 7;
  check(decoder.get_model_data(untouched, untouchedSize, 2) == -1 && untouched == start && untouchedSize == 7,
        "an index past the count was answered");
  return 0;
}
