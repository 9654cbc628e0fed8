// Dynamic loading of the platform libraries (QNN backend and system libraries, extensions,
// DSP shared memory) through the loader of the operating system.
#pragma once

#include <cstdint>
#include <string>

namespace pal::dynamicloading {

// The system's own flag bits for dlOpen. Callers always pass OpenNow: a request without it
// has no binding mode and the loader refuses it.
enum : uint32_t {
  OpenNow = 1,     // resolve every symbol at load time
  OpenLocal = 2,   // symbols stay local (the default; no bit of the loader's own)
  OpenGlobal = 4,  // symbols become global
  OpenNoLoad = 8,  // succeed only when the library is already loaded
};

// Given to dlSym in place of a library handle: the process's default symbol search.
inline void* const DefaultSearchHandle = reinterpret_cast<void*>(uintptr_t{4});

// Opens a library by name or path; null on failure (see dlError).
void* dlOpen(const char* filename, uint32_t flags);
// Address of a symbol in a library (or in the default search), or null.
void* dlSym(void* handle, const char* symbol);
// Closes a library; a null handle gives 0 without a call.
int dlClose(void* handle);
// Text of the last loader error, or null; reading it clears it.
const char* dlError();
// Path of the loaded file that contains `address`, as the loader recorded it. False, with
// `name` emptied, for null or an address outside every loaded file.
bool dlAddrToLibName(const void* address, std::string& name);
// Start of the nearest symbol the loader reports for `address`, or null.
void* dlAddrToSymbolAddress(const void* address);

}  // namespace pal::dynamicloading
