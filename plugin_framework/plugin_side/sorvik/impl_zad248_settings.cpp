// The backend's settings: get_config reports a module's values as compact JSON, set_config
// changes one key. A refused value changes nothing: values are parsed and checked into
// locals, the working copy is rewritten, and only then is the field assigned.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "plugin_side/sorvik/impl_zad248.hpp"
#include "plugin_side/sorvik/impl_zad248_log.hpp"
#include "support/pal/RegularFile.hpp"

using nlohmann::json;
using nlohmann::ordered_json;
using namespace tanzo::sorvik;

namespace {

// A whole text holding one signed 32-bit integer, its base from its prefix (0x hex, 0 octal).
bool parse_int(const char* text, int32_t& out) {
  // strtol sets errno on overflow but never clears it, so a leftover ERANGE would refuse a good
  // value.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 0);
  // Refuses text without digits, trailing characters and values out of range: "12abc" fails,
  // "0x10" gives 16 and "010" gives 8. The explicit bounds matter where long has 64 bits, since
  // 3000000000 then raises no ERANGE.
  if (end == text || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// "true"/"1" or "false"/"0", letter case ignored.
bool parse_bool(const char* text, bool& out) {
  std::string lower(text);
  // The cast to unsigned char is required, because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true" || lower == "1") {
    out = true;
    return true;
  }
  if (lower == "false" || lower == "0") {
    out = false;
    return true;
  }
  return false;
}

// A JSON array whose elements convert to signed 32-bit integers as the JSON library does.
bool parse_int_array(const char* text, std::vector<int32_t>& out) {
  // With exceptions switched off, malformed text comes back as a discarded value, tested on the
  // next line.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return false;
  std::vector<int32_t> values;
  for (const json& e : doc) {
    // Strings, nulls and nested values would make get throw, so they are refused first. Booleans
    // and fractions convert: [true, 2.7] becomes 1 and 2.
    if (!e.is_number() && !e.is_boolean()) return false;
    values.push_back(e.get<int32_t>());
  }
  out = std::move(values);
  return true;
}

// The whole file as a JSON document keeping member order; discarded when it does not parse.
ordered_json read_json_file(const std::string& path) {
  std::string content;
  if (!pal::files::readRegular(path, content)) return ordered_json(ordered_json::value_t::discarded);
  return ordered_json::parse(content, nullptr, false);
}

bool hasDevices(const ordered_json& doc) {
  // A discarded document is not an object, so an unreadable or malformed file fails here too.
  // Success guarantees that front() on the array is valid.
  return doc.is_object() && doc.contains("devices") && doc.at("devices").is_array() && !doc.at("devices").empty();
}

}  // namespace

// Builds the report for one module and writes it as text. The second parameter is not used, and an
// unknown module yields the text null.
int32_t SorvikBackendZad248::get_config(const char* name, const char*, char* buffer, uint32_t size) {
  ordered_json report;
  const std::string module = name != nullptr ? name : "";
  if (module == "context") {
    ordered_json& status = report["status"];
    status["context-size"] = m_context_size;
    status["vocab-size"] = m_vocab_size;
    if (m_embedding_size != 0) status["embedding-size"] = m_embedding_size;
    // Settings are built apart and moved in last. ordered_json keeps members in a vector, so
    // adding a second key to report while status is still in use could leave that reference
    // dangling.
    ordered_json settings = ordered_json::object();
    if (is_dialog_format()) {
      if (auto config = tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(m_dialog_config))) {
        const json& doc = config->getJson();
        // Pairs the place in the configuration document with the key under which it is reported,
        // which is also the key set_context_key accepts.
        const std::pair<const char*, const char*> keys[] = {
            {"/dialog/engine/n-threads", "generator_n-threads"},
            {"/dialog/engine/backend/QnnHtp/use-mmap", "generator_use-mmap"},
            {"/dialog/engine/backend/QnnHtp/allow-async-init", "generator_allow-async-init"},
            {"/dialog/engine/backend/QnnHtp/cpu-mask", "generator_cpu-mask"},
        };
        for (const auto& [pointer, key] : keys) {
          const json::json_pointer at(pointer);
          // Absent and null entries are left out. The value goes through text because the document
          // and the report are different JSON types.
          if (doc.contains(at) && !doc.at(at).is_null()) settings[key] = ordered_json::parse(doc.at(at).dump());
        }
      }
    }
    // The reported device or core key depends on m_soc_id, and set_context_key tests the same
    // numbers before accepting that key.
    if (m_soc_id == 676) {
      settings["generator_npu-device"] = m_npu_device;
    } else if (m_soc_id == 690) {
      status["num_nsps"] = m_num_nsps;
      settings["generator_npu-core"] = m_npu_cores;
    }
    settings["enable_profiler"] = m_enable_profiler;
    settings["enable_prompt-cache"] = m_enable_prompt_cache;
    report["settings"] = std::move(settings);
  } else if (module == "generator") {
    // Starts as an empty object, so without a dialog the report still holds the stream flag.
    report = ordered_json::object();
    const auto dialog = m_dialog != nullptr ? tevra::Dialog::get(reinterpret_cast<uint64_t>(m_dialog)) : nullptr;
    if (dialog) {
      std::string params;
      dialog->inner().getSamplerParams(params);
      const ordered_json parsed = ordered_json::parse(params, nullptr, false);
      // Sampler text that is not a JSON object is dropped. The stream flag is added afterwards
      // because this assignment replaces the whole report.
      if (parsed.is_object()) report = parsed;
    }
    report["stream"] = m_stream;
  } else if (module == "extractor") {
    report["prompt-template"] = m_prompt_template;
  }
  // Output is cut to size - 1 characters and always terminated.
  if (buffer != nullptr && size != 0) std::snprintf(buffer, size, "%s", report.dump().c_str());
  return 0;
}

// Routes a change by module: context keys go to set_context_key, and generator keys other than
// stream go to the dialog's sampler. Refusals found here return -1.
int32_t SorvikBackendZad248::set_config(const char* name, const char* key, const char* value) {
  if (name == nullptr || key == nullptr || value == nullptr) {
    ZAD_LOG(kError, "Name, key, or value pointer is null.");
    return -1;
  }
  const std::string module = name;
  const std::string k = key;
  if (module == "context") return set_context_key(k, value);
  if (module == "generator") {
    // The stream flag belongs to the backend, so it can be set before a dialog exists, unlike the
    // sampler keys below.
    if (k == "stream") {
      bool flag = false;
      if (!parse_bool(value, flag)) {
        ZAD_LOG(kError, "Invalid boolean format for key '%s': %s. (Expected 'true', 'false', '1', or '0')", key,
                value);
        return -1;
      }
      m_stream = flag;
      return 0;
    }
    if (m_dialog == nullptr) {
      ZAD_LOG(kError, "Tevra dialog handle is not initialized.");
      return -1;
    }
    const auto dialog = tevra::Dialog::get(reinterpret_cast<uint64_t>(m_dialog));
    if (!dialog) {
      ZAD_LOG(kError, "Failed to get Tevra dialog object.");
      return -1;
    }
    const auto status = static_cast<int8_t>(dialog->inner().setSamplerParam(k, value));
    if (status < 0) {
      ZAD_LOG(kError, "Failed to set config. Key: %s, Value: %s", key, value);
      // The dialog's own negative status is passed on instead of -1.
      return status;
    }
    return 0;
  }
  ZAD_LOG(kError, "Unknown module name: %s", name);
  return -1;
}

int32_t SorvikBackendZad248::set_context_key(const std::string& key, const char* value) {
  const char* k = key.c_str();
  // Both prefixes compared below have exactly 10 characters, so a shorter key can match nothing.
  if (key.size() < 10) {
    ZAD_LOG(kError, "Not support configuration key: %s", k);
    return -1;
  }
  const std::string prefix = key.substr(0, 10);
  if (prefix == "generator_") {
    if (!is_dialog_format()) {
      ZAD_LOG(kError, "Key '%s' is not allowed for current model.", k);
      return -1;
    }
    if (m_dialog_config == nullptr) {
      ZAD_LOG(kError, "Dialog config handle is not initialized.");
      return -1;
    }
    const auto config = tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(m_dialog_config));
    if (!config) {
      ZAD_LOG(kError, "Failed to get Dialog config object.");
      return -1;
    }
    // A reference into the configuration object itself, so the assignments below change the
    // document that get_config reads. Indexing with [] creates members that are missing.
    json& engine = config->getJson()["dialog"]["engine"];
    if (key == "generator_n-threads") {
      int32_t n = 0;
      if (!parse_int(value, n)) {
        ZAD_LOG(kError, "Invalid integer format for key '%s': %s", k, value);
        return -1;
      }
      engine["n-threads"] = n;
      return 0;
    }
    // With any other m_soc_id these two keys fall through to the unknown-key error.
    if (m_soc_id == 676 && key == "generator_npu-device") return set_npu_device(key, value);
    if (m_soc_id == 690 && key == "generator_npu-core") return set_npu_cores(key, value);
    if (key == "generator_cpu-mask") {
      if (value[0] == '\0') {
        ZAD_LOG(kError, "Value for key '%s' cannot be empty.", k);
        return -1;
      }
      engine["backend"]["QnnHtp"]["cpu-mask"] = value;
      return 0;
    }
    if (key == "generator_use-mmap" || key == "generator_allow-async-init") {
      bool flag = false;
      if (!parse_bool(value, flag)) {
        ZAD_LOG(kError, "Invalid boolean format for key '%s': %s. (Expected 'true', 'false', '1', or '0')", k, value);
        return -1;
      }
      // The two flags share one parse and differ only in the member they write.
      engine["backend"]["QnnHtp"][key == "generator_use-mmap" ? "use-mmap" : "allow-async-init"] = flag;
      return 0;
    }
    ZAD_LOG(kError, "Unknown generator key: %s", k);
    return -1;
  }
  if (prefix == "extractor_") {
    // Every key with this prefix is refused; the format only decides the wording of the log.
    if (m_config_format == PRESET_EMBEDDING) {
      ZAD_LOG(kError, "Unknown extractor key: %s", k);
    } else {
      ZAD_LOG(kError, "Key '%s' is not allowed.", k);
    }
    return -1;
  }
  // Sets the same value as generator_npu-device, but without the dialog-format check made for that
  // prefix.
  if (m_soc_id == 676 && key == "llm_npu-core") return set_npu_device(key, value);
  if (key == "enable_profiler") {
    bool flag = false;
    if (!parse_bool(value, flag)) {
      ZAD_LOG(kError, "Invalid boolean format for key '%s': %s. (Expected 'true', 'false', '1', or '0')", k, value);
      return -1;
    }
    // Takes effect at the next start_timing; a measurement already begun keeps its earlier choice.
    m_enable_profiler = flag;
    return 0;
  }
  ZAD_LOG(kError, "Not support configuration key: %s", k);
  return -1;
}

// Changes device_id in the first entry of the HTP configuration file's devices and leaves other
// entries as they are.
int32_t SorvikBackendZad248::set_npu_device(const std::string& key, const char* value) {
  int32_t id = 0;
  if (!parse_int(value, id)) {
    ZAD_LOG(kError, "Invalid integer format for key '%s': %s", key.c_str(), value);
    return -1;
  }
  if (id != 0 && id != 1) {
    ZAD_LOG(kError, "Invalid NPU ID: %d. NPU ID must be 0 or 1.", id);
    return -1;
  }
  ordered_json doc = read_json_file(m_htp_config_path);
  // The first entry must be an object, because indexing another kind of value by name would throw.
  if (!hasDevices(doc) || !doc.at("devices").front().is_object()) {
    ZAD_LOG(kError, "Invalid HTP backend config: missing or empty 'devices' array. Path: %s",
            m_htp_config_path.c_str());
    return -1;
  }
  doc["devices"][0]["device_id"] = id;
  if (!rewrite_working_copy(doc.dump(4))) {
    ZAD_LOG(kError, "Failed to load HTP backend configuration from memory content.");
    return -1;
  }
  // Assigned only after the rewrite succeeded, so a failure keeps the old number in reports.
  m_npu_device = id;
  return 0;
}

// Replaces the devices array with one device per requested core, in the order given. With
// m_num_nsps 2, the value [2, 0] gives two devices whose core_id is 2 and then 0.
int32_t SorvikBackendZad248::set_npu_cores(const std::string& key, const char* value) {
  const char* k = key.c_str();
  std::vector<int32_t> cores;
  if (!parse_int_array(value, cores)) {
    ZAD_LOG(kError, "Invalid array format for key '%s': %s", k, value);
    return -1;
  }
  // Exactly m_num_nsps ids are required, so a shorter list is refused and not padded.
  if (cores.size() != static_cast<size_t>(m_num_nsps)) {
    ZAD_LOG(kError, "Core count mismatch for key '%s': size is %zu, but m_num_nsps is %d", k, cores.size(),
            m_num_nsps);
    return -1;
  }
  std::set<int32_t> seen;
  for (const int32_t id : cores) {
    if (id < 0 || id >= 4) {
      ZAD_LOG(kError, "Core ID out of range for key '%s': got %d, expected range [0, 4)", k, id);
      return -1;
    }
    // insert reports false for an id already present, so [1, 1] is refused at its second element.
    if (!seen.insert(id).second) {
      ZAD_LOG(kError, "Duplicate core ID found for key '%s': %d", k, id);
      return -1;
    }
  }
  ordered_json doc = read_json_file(m_htp_config_path);
  if (!hasDevices(doc)) {
    ZAD_LOG(kError, "Invalid HTP backend config: missing or empty 'devices' array. Path: %s",
            m_htp_config_path.c_str());
    return -1;
  }
  const ordered_json& devices = doc.at("devices");
  // The first device serves as the template for all new ones. Its cores and core_id are left out
  // because each new device gets its own core entry.
  ordered_json base = ordered_json::object();
  if (devices.front().is_object()) {
    for (const auto& [name, member] : devices.front().items()) {
      if (name != "cores" && name != "core_id") base[name] = member;
    }
  }
  // Core settings come from the first device with a usable cores member, either an object or the
  // first object of an array. If there is none, the new cores hold only core_id.
  ordered_json core = ordered_json::object();
  for (const ordered_json& device : devices) {
    if (!device.is_object() || !device.contains("cores")) continue;
    const ordered_json& c = device.at("cores");
    const ordered_json* found = nullptr;
    if (c.is_object()) {
      found = &c;
    } else if (c.is_array() && !c.empty() && c.front().is_object()) {
      found = &c.front();
    }
    if (found != nullptr) {
      for (const auto& [name, member] : found->items()) {
        if (name != "core_id") core[name] = member;
      }
      break;
    }
  }
  ordered_json rewritten = ordered_json::array();
  for (const int32_t id : cores) {
    // Both templates are copied for each id, so the devices differ only in core_id.
    ordered_json device = base;
    ordered_json one = core;
    one["core_id"] = id;
    // array() makes the result a one-element array whatever the element holds; bare braces can be
    // read in other ways.
    device["cores"] = ordered_json::array({one});
    rewritten.push_back(std::move(device));
  }
  doc["devices"] = std::move(rewritten);
  if (!rewrite_working_copy(doc.dump(4))) {
    ZAD_LOG(kError, "Failed to load HTP backend configuration from memory content.");
    return -1;
  }
  // The list is moved only now, after the loop has read it and the rewrite has succeeded, so a
  // failed rewrite keeps the old cores.
  m_npu_cores = std::move(cores);
  return 0;
}
