/*
 * Builds the files of a package set in memory and writes them to disk. fileBytes joins a header,
 * for index 0 a metadata record, and the payload; the record comes from the library's encoder
 * through encodedRecord or, when the spec has privateText, from the hand-made layout of rawRecord.
 * writeFiles calls fileBytes for the indexes it does not leave out. patchHeader works on finished
 * bytes, so a test builds a complete file first and then changes header fields in it.
 */
#include "support/package/PackageWriter.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "support/model/MetaManager.hpp"
#include "support/model/MetaRegistery.hpp"
#include "support/model/ModelHeaderManager.hpp"
#include "support/model/TevraMeta.hpp"

namespace tevra::test::package {

namespace {

using tanzo::model::MetaManager;
using tanzo::model::ModelHeader;
using tanzo::model::ModelHeaderManager;
using tanzo::model::TevraMeta;

// An unknown key throws, so a misspelled key stops the test instead of giving a record without
// that text.
void setText(TevraMeta& meta, const std::string& key, const std::string& value) {
  if (key == "htp_cfg") {
    meta.set_htp_cfg(value);
  } else if (key == "htp_backend_cfg") {
    meta.set_htp_backend_cfg(value);
  } else if (key == "tokenizer_cfg") {
    meta.set_tokenizer_cfg(value);
  } else if (key == "backend_type") {
    meta.set_backend_type(value);
  } else if (key == "arch_type") {
    meta.set_arch_type(value);
  } else {
    throw std::invalid_argument("no setter for " + key);
  }
}

// Types 2 to 6 come from the registry and ignore spec.texts. The other numbers get a TevraMeta
// body whose type is overwritten last: metaType 42 gives a record that reads like type 1 but is
// labelled 42.
std::unique_ptr<MetaManager> encodedRecord(const PackageSpec& spec) {
  std::unique_ptr<MetaManager> meta;
  if (spec.metaType == TevraMeta::kType || !(spec.metaType >= 2 && spec.metaType <= 6)) {
    auto tevra = TevraMeta::create();
    for (const auto& [key, value] : spec.texts) setText(*tevra, key, value);
    tevra->set_meta_type(spec.metaType);
    meta = std::move(tevra);
  } else {
    meta = tanzo::model::MetaRegistery::create_meta_mgr_from_type(spec.metaType);
  }
  if (!meta || meta->encode_private_data() != 0) throw std::runtime_error("record not encoded");
  return meta;
}

}  // namespace

// An index outside the payloads throws from at() before anything is built.
std::vector<uint8_t> fileBytes(const PackageSpec& spec, size_t index) {
  const std::vector<uint8_t>& payload = spec.payloads.at(index);
  ModelHeaderManager headers(static_cast<int16_t>(spec.payloads.size()));
  // A reference into the manager: the fields set through it are what headers.serialization writes
  // below.
  ModelHeader& header = *headers.get_header(static_cast<int32_t>(index));
  header.set_model_num(static_cast<uint16_t>(spec.payloads.size()));
  header.set_model_index(static_cast<uint16_t>(index));
  std::vector<uint8_t> file;
  if (index == 0 && spec.privateText) {
    const std::vector<uint8_t> record = rawRecord(spec.metaType, *spec.privateText);
    header.set_meta_offset(ModelHeader::kSize);
    header.set_meta_size(record.size());
    file.assign(ModelHeader::kSize, 0);
    uint64_t written = 0;
    // The payload follows the record directly: the 8 characters of "not json" make a 28-byte
    // record, so the data offset is 72 + 28 = 100.
    header.set_data_offset(ModelHeader::kSize + record.size());
    header.set_data_size(payload.size());
    header.serialize(file.data(), written);
    file.insert(file.end(), record.begin(), record.end());
  } else {
    uint64_t metaSize = 0;
    if (index == 0) {
      std::unique_ptr<MetaManager> meta = encodedRecord(spec);
      // The size must be read before the record is moved into the manager, which leaves meta null.
      metaSize = meta->get_serialized_size();
      headers.set_meta_manager(std::move(meta));
      header.set_meta_offset(ModelHeader::kSize);
      header.set_meta_size(metaSize);
    }
    header.set_data_offset(ModelHeader::kSize + metaSize);
    header.set_data_size(payload.size());
    uint64_t written = 0;
    // The payload is appended at file.size(), so the count written must equal the buffer's length
    // or the data offset would be wrong.
    if (headers.serialization(file, written, static_cast<int32_t>(index)) != 0 || written != file.size()) {
      throw std::runtime_error("package header not written");
    }
  }
  file.insert(file.end(), payload.begin(), payload.end());
  return file;
}

std::vector<std::string> writeFiles(const PackageSpec& spec, const std::filesystem::path& dir, const std::string& stem,
                                    const std::vector<size_t>& missing) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < spec.payloads.size(); ++i) {
    const std::filesystem::path path = dir / (stem + std::to_string(i) + ".pkg");
    // The path is returned even when the file is left out, so that position i in the result stays
    // index i.
    paths.push_back(path.string());
    bool skip = false;
    for (size_t m : missing) skip |= m == i;
    if (!skip) tevra::sim::fixtures::writeBytes(path, fileBytes(spec, i));
  }
  return paths;
}

// Reads the header, lets edit change it and writes it back in place; the bytes after the header
// stay as they are, even where the new fields contradict them.
void patchHeader(std::vector<uint8_t>& file, const std::function<void(ModelHeader&)>& edit) {
  if (file.size() < ModelHeader::kSize) throw std::invalid_argument("file shorter than a header");
  ModelHeader header;
  header.deserialize(file.data());
  edit(header);
  uint64_t written = 0;
  header.serialize(file.data(), written);
}

std::vector<uint8_t> rawRecord(int32_t type, const std::string& text, uint64_t version) {
  // The 20 bytes are the type (4), version (8) and text size (8), packed without padding, hence
  // memcpy to the unaligned offsets 4 and 12.
  std::vector<uint8_t> record(20 + text.size());
  const uint64_t size = text.size();
  std::memcpy(record.data(), &type, 4);
  std::memcpy(record.data() + 4, &version, 8);
  std::memcpy(record.data() + 12, &size, 8);
  // XOR with the same mask restores the text, so reader and writer share one constant; the 20
  // bytes in front stay unmasked.
  for (size_t i = 0; i < text.size(); ++i) record[20 + i] = static_cast<uint8_t>(text[i]) ^ tanzo::model::kPrivateDataMask;
  return record;
}

std::vector<uint8_t> contextBinary(nlohmann::json context, int numNsps) {
  // context is a copy, so the caller's description keeps its own "num_nsps".
  context["num_nsps"] = numNsps;
  return tevra::sim::fixtures::makeContextBinary(context);
}

std::vector<uint8_t> markerPayload(size_t size, size_t offset, const std::string& marker) {
  std::vector<uint8_t> bytes(size, 0);
  // With size 8, offset 6 and a four-character marker, two characters are written; an offset at or
  // past size writes none.
  for (size_t i = 0; i < marker.size() && offset + i < size; ++i) bytes[offset + i] = static_cast<uint8_t>(marker[i]);
  return bytes;
}

}  // namespace tevra::test::package
