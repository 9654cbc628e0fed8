#include "support/model/MetaRecord.hpp"

#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "support/JsonDepth.hpp"
#include "support/model/Report.hpp"

namespace tanzo::model {

namespace {

nlohmann::json freshJson() { return nlohmann::json{{"private_data_version", kPrivateDataVersion}}; }

}  // namespace

MetaRecord::MetaRecord(int32_t type, const char* tag)
    : m_tag(tag), private_data_json(std::make_unique<nlohmann::json>(freshJson())) {
  meta_type = type;
  private_data_version = kPrivateDataVersion;
}

MetaRecord::~MetaRecord() = default;

int32_t MetaRecord::encode_private_data() {
  std::string text;
  try {
    // Compact; the object keeps its members sorted; non-ASCII stays UTF-8.
    text = private_data_json->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return -1;
  }
  return store_encoded(text);
}

int32_t MetaRecord::decode_private_data() {
  // One pass: a parse that reports failure as a discarded value instead of throwing. Strict:
  // nothing but whitespace after the value, comments are errors.
  // A text nested deeper than the bound is refused unparsed: the record's later copies and
  // dumps would recurse off the stack.
  nlohmann::json value = nlohmann::json::value_t::discarded;
  if (tevra::jsonNestingFits(unmasked_view())) {
    try {
      value = nlohmann::json::parse(unmasked_view(), nullptr, false, false);
    } catch (const std::bad_alloc&) {
      value = nlohmann::json::value_t::discarded;
    }
  }
  if (value.is_discarded()) {
    reportFormat("[ERROR] %s private data is invalid format.\n\n", m_tag);
    return -1;
  }
  *private_data_json = std::move(value);
  return 0;
}

std::string MetaRecord::lookup(const char* key, const char* tag) const {
  if (private_data_json->is_object()) {
    const auto it = private_data_json->find(key);
    if (it != private_data_json->end() && it->is_string()) return it->get<std::string>();
  }
  reportFormat("[ERROR] %s obj must contains '%s' and be string. \n\n", tag, key);
  return {};
}

void MetaRecord::store(const char* key, const std::string& value) {
  if (private_data_json->is_null()) *private_data_json = nlohmann::json::object();
  if (private_data_json->is_object()) (*private_data_json)[key] = value;
}

std::string readTevraKey(const MetaManager& meta, const char* key) {
  if (const auto* record = dynamic_cast<const MetaRecord*>(&meta)) return record->lookup(key, "[TevraMeta]");
  reportFormat("[ERROR] [TevraMeta] obj must contains '%s' and be string. \n\n", key);
  return {};
}

}  // namespace tanzo::model
