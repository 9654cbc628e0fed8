// Types 2 to 6: records of packages for other runtimes. The library reads none of their keys;
// a package naming one of these types decodes into a record of it.
#pragma once

#include <memory>
#include <string>

#include "support/model/MetaRecord.hpp"

namespace tanzo::model {

// Has no fields of its own: getters and setters work on keys of the JSON value in MetaRecord, so
// decode_private_data() replaces everything set before.
class QnnMeta final : public MetaRecord {
 public:
  // Also the number under which the registry files this type's creator. It must differ between
  // record types, since a second registration under one number replaces the first.
  static constexpr int32_t kType = 2;
  // The base keeps a bare pointer to the tag, so it must outlive the record, as a string literal
  // does.
  static constexpr const char* kTag = "[QnnMeta]";
  QnnMeta();
  static std::unique_ptr<QnnMeta> create();  // throws std::bad_alloc

  // An absent key and a stored empty string both come back as ""; only the printed missing-key
  // line tells them apart.
  std::string get_runtime_ver() const { return lookup("runtime_ver", kTag); }
  std::string get_target_soc() const { return lookup("target_soc", kTag); }
  std::string get_cpu_arch() const { return lookup("cpu_arch", kTag); }
  std::string get_file_type() const { return lookup("file_type", kTag); }
  std::string get_data_type() const { return lookup("data_type", kTag); }
  // Yields text only if the value is a JSON string; a nested object under this key reads as "".
  std::string get_htp_config() const { return lookup("htp_config", kTag); }

  // Returns the record so that calls can be chained. If a decode left an array or a number as the
  // JSON value, store() keeps that value, nothing is set, and the caller gets no sign of it.
  QnnMeta& set_runtime_ver(const std::string& v) {
    store("runtime_ver", v);
    return *this;
  }
  QnnMeta& set_target_soc(const std::string& v) {
    store("target_soc", v);
    return *this;
  }
  QnnMeta& set_cpu_arch(const std::string& v) {
    store("cpu_arch", v);
    return *this;
  }
  QnnMeta& set_file_type(const std::string& v) {
    store("file_type", v);
    return *this;
  }
  QnnMeta& set_data_type(const std::string& v) {
    store("data_type", v);
    return *this;
  }
  QnnMeta& set_htp_config(const std::string& v) {
    store("htp_config", v);
    return *this;
  }

};

// Shares five keys with QnnMeta, but has dsp_arch where that one has htp_config.
class Snpe2Meta final : public MetaRecord {
 public:
  static constexpr int32_t kType = 3;
  static constexpr const char* kTag = "[Snpe2Meta]";
  Snpe2Meta();
  static std::unique_ptr<Snpe2Meta> create();  // throws std::bad_alloc

  std::string get_runtime_ver() const { return lookup("runtime_ver", kTag); }
  std::string get_target_soc() const { return lookup("target_soc", kTag); }
  std::string get_dsp_arch() const { return lookup("dsp_arch", kTag); }
  std::string get_cpu_arch() const { return lookup("cpu_arch", kTag); }
  std::string get_file_type() const { return lookup("file_type", kTag); }
  std::string get_data_type() const { return lookup("data_type", kTag); }

  // Returning Snpe2Meta& and not the base lets a chain go on to setters of this class, such as
  // set_dsp_arch().
  Snpe2Meta& set_runtime_ver(const std::string& v) {
    store("runtime_ver", v);
    return *this;
  }
  Snpe2Meta& set_target_soc(const std::string& v) {
    store("target_soc", v);
    return *this;
  }
  Snpe2Meta& set_dsp_arch(const std::string& v) {
    store("dsp_arch", v);
    return *this;
  }
  Snpe2Meta& set_cpu_arch(const std::string& v) {
    store("cpu_arch", v);
    return *this;
  }
  Snpe2Meta& set_file_type(const std::string& v) {
    store("file_type", v);
    return *this;
  }
  Snpe2Meta& set_data_type(const std::string& v) {
    store("data_type", v);
    return *this;
  }

};

// Uses the same three keys as OnnxMeta and RknnMeta, so the type number and the tag, not the keys,
// distinguish these records.
class TfliteMeta final : public MetaRecord {
 public:
  static constexpr int32_t kType = 4;
  static constexpr const char* kTag = "[TfliteMeta]";
  TfliteMeta();
  static std::unique_ptr<TfliteMeta> create();  // throws std::bad_alloc

  std::string get_runtime_ver() const { return lookup("runtime_ver", kTag); }
  std::string get_file_type() const { return lookup("file_type", kTag); }
  std::string get_data_type() const { return lookup("data_type", kTag); }

  TfliteMeta& set_runtime_ver(const std::string& v) {
    store("runtime_ver", v);
    return *this;
  }
  // Text that is not UTF-8 shows up late: encode_private_data() then returns -1.
  TfliteMeta& set_file_type(const std::string& v) {
    store("file_type", v);
    return *this;
  }
  TfliteMeta& set_data_type(const std::string& v) {
    store("data_type", v);
    return *this;
  }

};

class OnnxMeta final : public MetaRecord {
 public:
  // Packages name this number, so changing it would make existing ones decode into another record
  // type or fail to find a creator.
  static constexpr int32_t kType = 5;
  static constexpr const char* kTag = "[OnnxMeta]";
  // A fresh record holds only private_data_version, so each getter below gives "" and prints its
  // line until the key is stored or decoded.
  OnnxMeta();
  static std::unique_ptr<OnnxMeta> create();  // throws std::bad_alloc

  std::string get_runtime_ver() const { return lookup("runtime_ver", kTag); }
  std::string get_file_type() const { return lookup("file_type", kTag); }
  std::string get_data_type() const { return lookup("data_type", kTag); }

  OnnxMeta& set_runtime_ver(const std::string& v) {
    store("runtime_ver", v);
    return *this;
  }
  OnnxMeta& set_file_type(const std::string& v) {
    store("file_type", v);
    return *this;
  }
  OnnxMeta& set_data_type(const std::string& v) {
    store("data_type", v);
    return *this;
  }

};

// registerRecord() needs just kType and a public default constructor from a record type; a new
// type also needs its own Registration object in the registry.
class RknnMeta final : public MetaRecord {
 public:
  static constexpr int32_t kType = 6;
  static constexpr const char* kTag = "[RknnMeta]";
  RknnMeta();
  static std::unique_ptr<RknnMeta> create();  // throws std::bad_alloc

  std::string get_runtime_ver() const { return lookup("runtime_ver", kTag); }
  std::string get_file_type() const { return lookup("file_type", kTag); }
  std::string get_data_type() const { return lookup("data_type", kTag); }

  RknnMeta& set_runtime_ver(const std::string& v) {
    store("runtime_ver", v);
    return *this;
  }
  RknnMeta& set_file_type(const std::string& v) {
    store("file_type", v);
    return *this;
  }
  RknnMeta& set_data_type(const std::string& v) {
    store("data_type", v);
    return *this;
  }

};

}  // namespace tanzo::model
