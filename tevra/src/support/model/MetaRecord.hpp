// What the six metadata record types share: the record's private data as a JSON value and
// the message tag of the type ("[TevraMeta]", "[QnnMeta]", ...). A fresh record's JSON is
// {"private_data_version": 1152921504606846976}.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/model/MetaManager.hpp"

namespace tanzo::model {

class MetaRecord : public MetaManager {
 public:
  ~MetaRecord() override;

  // Compact text, members in key order, non-ASCII as UTF-8; 0, or -1 when the JSON holds
  // text that is not UTF-8 or the buffer cannot be allocated.
  int32_t encode_private_data() override;
  // Strict: one JSON value, whitespace (and a leading byte-order mark) only around it, no
  // comments; a later duplicate key wins. Any JSON kind replaces the record's value.
  int32_t decode_private_data() override;

  // The string under `key`, or "" after the missing-key line (printed with `tag`) when the
  // value is no object, the key is absent or its value is no string.
  std::string lookup(const char* key, const char* tag) const;
  // `key` as a JSON string holding `value`; a null JSON first becomes an object. Keeps any
  // other JSON kind as it is (no key can be set there).
  void store(const char* key, const std::string& value);

  const nlohmann::json& private_json() const noexcept { return *private_data_json; }
  const char* tag() const noexcept { return m_tag; }

 protected:
  MetaRecord(int32_t type, const char* tag);

 private:
  const char* m_tag;
  uint64_t m_version = kPrivateDataVersion;
  std::unique_ptr<nlohmann::json> private_data_json;
};

// The string under `key` of whatever record `meta` is, read as the type-1 getters read it
// ("[TevraMeta]" in the missing-key line).
std::string readTevraKey(const MetaManager& meta, const char* key);

}  // namespace tanzo::model
