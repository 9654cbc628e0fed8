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

inline size_t openDescriptors() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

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
