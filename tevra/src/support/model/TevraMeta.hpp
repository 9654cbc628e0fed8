// Type 1, the record the library reads: the dialog or embedding configuration ("htp_cfg"),
// the backend-extension configuration ("htp_backend_cfg") and the tokenizer definition
// ("tokenizer_cfg"), each a JSON string of the private data.
#pragma once

#include <memory>
#include <string>

#include "support/model/MetaRecord.hpp"

namespace tanzo::model {

class TevraMeta final : public MetaRecord {
 public:
  static constexpr int32_t kType = 1;
  static constexpr const char* kTag = "[TevraMeta]";
  TevraMeta();
  static std::unique_ptr<TevraMeta> create();  // throws std::bad_alloc

  std::string get_backend_type() const { return lookup("backend_type", kTag); }
  std::string get_qnn_runtime_ver() const { return lookup("qnn_runtime_ver", kTag); }
  std::string get_arch_type() const { return lookup("arch_type", kTag); }
  std::string get_htp_backend_cfg() const { return lookup("htp_backend_cfg", kTag); }
  std::string get_htp_cfg() const { return lookup("htp_cfg", kTag); }
  std::string get_tokenizer_cfg() const { return lookup("tokenizer_cfg", kTag); }

  TevraMeta& set_backend_type(const std::string& v) {
    store("backend_type", v);
    return *this;
  }
  TevraMeta& set_arch_type(const std::string& v) {
    store("arch_type", v);
    return *this;
  }
  TevraMeta& set_htp_backend_cfg(const std::string& v) {
    store("htp_backend_cfg", v);
    return *this;
  }
  TevraMeta& set_htp_cfg(const std::string& v) {
    store("htp_cfg", v);
    return *this;
  }
  TevraMeta& set_tokenizer_cfg(const std::string& v) {
    store("tokenizer_cfg", v);
    return *this;
  }

};

}  // namespace tanzo::model
