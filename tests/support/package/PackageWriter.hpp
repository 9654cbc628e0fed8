// Writer of model-package sets for tests and benchmarks: the library's own writer side
// (record setters, encode_private_data, ModelHeaderManager::serialization, which masks the
// record) around payloads such as the fixture tool's context binaries. Options make the
// faulty sets the reader must refuse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/model/ModelHeader.hpp"

namespace tevra::test::package {

struct PackageSpec {
  std::vector<std::vector<uint8_t>> payloads;  // one per model index: the file's payload
  // The index-0 record: a registered type (1 takes `texts` through its setters, others get
  // no key), or any other number, stored as the type of a type-1 record.
  int32_t metaType = 1;
  std::vector<std::pair<std::string, std::string>> texts;  // "htp_cfg", "tokenizer_cfg", ...
  // Stored private data as it is (masked on writing), instead of the encoded record.
  std::optional<std::string> privateText;
};

// The bytes of file `index` of the set.
std::vector<uint8_t> fileBytes(const PackageSpec& spec, size_t index);

// Writes every file as dir/<stem><index>.pkg, leaving out the indexes in `missing`; the
// paths of all indexes, in order.
std::vector<std::string> writeFiles(const PackageSpec& spec, const std::filesystem::path& dir,
                                    const std::string& stem = "model", const std::vector<size_t>& missing = {});

// Edits the header stored at the start of `file`.
void patchHeader(std::vector<uint8_t>& file, const std::function<void(tanzo::model::ModelHeader&)>& edit);

// A stored record laid out by hand (type, version, size, masked text): an oracle of the
// record's layout independent of the library's writer.
std::vector<uint8_t> rawRecord(int32_t type, const std::string& text,
                               uint64_t version = 0x1000000000000000ull);

// A context binary of the fixture tool, made from `context` (a CONTEXT description), with
// "num_nsps" set to `numNsps`: its marker "num_nsps=<n>" is what the entries scan.
std::vector<uint8_t> contextBinary(nlohmann::json context, int numNsps);

// `size` zero bytes with `marker` written at `offset` (cut at the end).
std::vector<uint8_t> markerPayload(size_t size, size_t offset, const std::string& marker);

}  // namespace tevra::test::package
