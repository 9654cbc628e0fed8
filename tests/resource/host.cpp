// Host of the resource-manager code for tests that need it to live in a file of its own,
// in a directory away from the loader's search paths (see CMakeLists.txt).
#include <cstdint>
#include <exception>
#include <string>

#include "support/ResourceManager.hpp"

#define RES_HOST_API extern "C" __attribute__((visibility("default")))

namespace {
std::string g_lastError;
}

// Makes a default resource manager and drops it; returns "" or the exception's text.
RES_HOST_API const char* tevra_reshost_create_default() {
  g_lastError.clear();
  try {
    tevra::ResourceManager manager;
  } catch (const std::exception& e) {
    g_lastError = e.what();
  }
  return g_lastError.c_str();
}

RES_HOST_API void* tevra_reshost_open_library(const char* name, uint32_t flags, int bareNameOnly) {
  return tevra::ResourceManager::openLibrary(name, flags, bareNameOnly != 0);
}
