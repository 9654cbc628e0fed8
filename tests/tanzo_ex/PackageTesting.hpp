// Helpers of the preloading tests: the nektrow stand-in's records, counts of open descriptors
// and mappings, and the configuration objects behind handles.
#pragma once

#include <dirent.h>
#include <dlfcn.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TevraSimControl.h"

namespace tevra::test::packages {

struct LogRecord {
  int level;
  std::string file;
  std::string text;
  bool operator==(const LogRecord&) const = default;
};

inline void PrintTo(const LogRecord& r, std::ostream* os) { *os << "{" << r.level << ", " << r.file << ", " << r.text << "}"; }

// The nektrow stand-in, already loaded as the library's dependency.
class Nektrow {
 public:
  Nektrow() : m_lib(dlopen("libnektrow.so", RTLD_NOW | RTLD_NOLOAD)) {
    if (m_lib == nullptr) {
      ADD_FAILURE() << "libnektrow.so not loaded";
      return;
    }
    m_count = reinterpret_cast<TvSimNektrow_recordCount_t>(dlsym(m_lib, "TvSimNektrow_recordCount"));
    m_record = reinterpret_cast<TvSimNektrow_record_t>(dlsym(m_lib, "TvSimNektrow_record"));
    m_start = m_count();
  }
  ~Nektrow() {
    if (m_lib != nullptr) dlclose(m_lib);
  }
  Nektrow(const Nektrow&) = delete;
  Nektrow& operator=(const Nektrow&) = delete;

  // The records logged since construction.
  std::vector<LogRecord> records() const {
    std::vector<LogRecord> out;
    if (m_lib == nullptr) return out;
    for (size_t i = m_start; i < m_count(); ++i) {
      const char* file = nullptr;
      const char* text = nullptr;
      int level = 0;
      m_record(i, nullptr, &level, &file, nullptr, &text);
      out.push_back({level, file, text});
    }
    return out;
  }

 private:
  void* m_lib;
  TvSimNektrow_recordCount_t m_count = nullptr;
  TvSimNektrow_record_t m_record = nullptr;
  size_t m_start = 0;
};

// An embedding configuration of a 32-wide text encoder over 16 positions, naming `ctxBin`
// and the tokenizer path `tokenizer`.
inline nlohmann::json embeddingConfig(const std::string& ctxBin, const std::string& tokenizer) {
  nlohmann::json root = nlohmann::json::parse(R"({"embedding": {"version": 1,
    "context": {"version": 1, "n-vocab": 258, "ctx-size": 16, "embed-size": 32, "pad-token": 0},
    "tokenizer": {"version": 1, "path": ""},
    "engine": {"version": 1, "n-threads": 0,
      "backend": {"version": 1, "type": "QnnHtp", "QnnHtp": {"version": 1, "use-mmap": false, "spill-fill-bufsize": 0,
                  "pooled-output": true, "allow-async-init": false}},
      "model": {"version": 1, "type": "binary", "binary": {"version": 1, "ctx-bins": []}}}}})");
  root["embedding"]["tokenizer"]["path"] = tokenizer;
  root["embedding"]["engine"]["model"]["binary"]["ctx-bins"] = {ctxBin};
  return root;
}

inline size_t openDescriptors() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

// Whether this program is built with the address sanitizer, whose allocator adds mappings.
constexpr bool addressSanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// Every mapping of the process.
inline size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// Mappings of files whose path holds `part`.
inline size_t mappingsOf(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) n += line.find(part) != std::string::npos;
  return n;
}

}  // namespace tevra::test::packages
