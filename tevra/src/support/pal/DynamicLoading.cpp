/*
 * Forwards loading, symbol lookup and address queries to the system loader and keeps no state of
 * its own, so failures are read through dlError straight after the call.
 */
#include "support/pal/DynamicLoading.hpp"

#include <dlfcn.h>

namespace pal::dynamicloading {

namespace {

int loaderMode(uint32_t flags) {
  int mode = 0;
  if (flags & OpenNow) mode |= RTLD_NOW;
  if (flags & OpenGlobal) mode |= RTLD_GLOBAL;
  if (flags & OpenNoLoad) mode |= RTLD_NOLOAD;
  return mode;
}

}  // namespace

void* dlOpen(const char* filename, uint32_t flags) {
  return ::dlopen(filename, loaderMode(flags));
}

void* dlSym(void* handle, const char* symbol) {
  // The sentinel is just the address 4, which means nothing to the loader, so it has to become
  // RTLD_DEFAULT before dlsym gets it.
  if (handle == DefaultSearchHandle) handle = RTLD_DEFAULT;
  return ::dlsym(handle, symbol);
}

int dlClose(void* handle) {
  if (handle == nullptr) return 0;
  return ::dlclose(handle);
}

const char* dlError() { return ::dlerror(); }

bool dlAddrToLibName(const void* address, std::string& name) {
  name.clear();
  if (address == nullptr) return false;
  Dl_info info{};
  // dladdr returns 0 for failure, unlike the other loader calls wrapped here.
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  name = info.dli_fname;
  return true;
}

void* dlAddrToSymbolAddress(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0) return nullptr;
  return info.dli_saddr;
}

}  // namespace pal::dynamicloading
