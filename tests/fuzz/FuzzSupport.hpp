// Shared helpers of the fuzz targets: invariant checks that stop the run with a message, and
// the per-run temporary directory every target writes into.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "TevraCommon.h"

namespace tevra::fuzz {

// Prints `what` and aborts when `ok` is false: libFuzzer and the replay tests both report
// the input as a finding.
void check(bool ok, std::string_view what);

// Aborts unless `status` is one of `allowed`.
void checkStatus(Tevra_Status_t status, std::initializer_list<Tevra_Status_t> allowed,
                 std::string_view call);

// A directory made for this process below the system's temporary directory and removed at
// exit. Nothing a target does writes anywhere else.
const std::filesystem::path& runDirectory();

// Sends standard output to /dev/null: parsers that report on it (one line per refused input)
// would otherwise slow every run and bury libFuzzer's own report, which goes to stderr.
void silenceStdout();

// A stand-in library of the build, opened from the program's own directory (bare names would
// depend on the loader's search, which sanitizer runtimes change); aborts when it is missing.
void* openStandIn(const char* name);

// Entry point `symbol` of a library openStandIn gave; aborts when it is missing.
void* standInSymbol(void* library, const char* symbol);

// Makes a stand-in keep only its last call record (its control functions are named
// `<prefix>_...`): a log that grows with every call reads as a leak to libFuzzer, which then
// runs each input twice.
void keepOneCallRecord(void* library, const char* prefix);

// The one object of type T of the process, made on first use and never destroyed: nothing of
// a target's set-up runs at exit, when what it uses may already be torn down.
template <class T>
T& lasting() {
  static T* object = new T();
  return *object;
}

// Removes the files (or directories) an input wrote when the input is done (missing ones are
// skipped). A file rewritten in place by every input is truncated each time, and truncating a
// file whose blocks the file system has allocated waits for the disk; a file removed soon
// after it was written is never given blocks. The paths are the caller's and outlive the
// object.
class RemovedAfterInput {
 public:
  RemovedAfterInput(const std::filesystem::path& first, const std::filesystem::path& second)
      : m_paths{&first, &second} {}
  RemovedAfterInput(const RemovedAfterInput&) = delete;
  RemovedAfterInput& operator=(const RemovedAfterInput&) = delete;
  ~RemovedAfterInput();

 private:
  std::array<const std::filesystem::path*, 2> m_paths;
};

// A file's bytes ("" when it cannot be read), and a file written whole (truncated first).
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// The input as text (bytes after a NUL are kept; C entry points see the text up to it).
inline std::string text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace tevra::fuzz
