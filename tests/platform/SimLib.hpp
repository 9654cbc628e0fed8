// Loading of the simulated platform libraries by their platform names from the build's
// binary directory, and lookup of their entry points.
#pragma once

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>
#include "support/Paths.hpp"

namespace tevra::test {

class SimLib {
 public:
  explicit SimLib(const std::string& name) {
    const std::string path = std::string(::tevra::test::outputDir()) + "/" + name;
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
  }
  ~SimLib() {
    if (m_handle) dlclose(m_handle);
  }
  SimLib(const SimLib&) = delete;
  SimLib& operator=(const SimLib&) = delete;

  bool loaded() const { return m_handle != nullptr; }

  template <typename Fn>
  Fn sym(const char* name) const {
    void* p = m_handle ? dlsym(m_handle, name) : nullptr;
    if (!p) ADD_FAILURE() << "missing symbol " << name;
    return reinterpret_cast<Fn>(p);
  }

 private:
  void* m_handle = nullptr;
};

}  // namespace tevra::test
