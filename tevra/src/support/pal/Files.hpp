// File and path services over POSIX: the platform layer below the engine and the interface.
// Paths use "/" as the separator. The tensor-size services sit with the engine
// (dunmar/qnn/TensorSizes.hpp): they rest on its table of QNN data types.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pal::files {

bool exists(const std::string& path);
bool isDirectory(const std::string& path);
// With `overwrite`, removes the destination first (its result ignored), then renames.
bool move(const std::string& source, const std::string& destination, bool overwrite);
bool remove(const std::string& path);
// Copies in blocks of 8192 bytes; the destination gets the source's mode.
bool copy(const std::string& source, const std::string& destination);
bool changeDirectory(const std::string& path);
bool makeSymlink(const std::string& target, const std::string& linkPath);
int lock(int descriptor, int operation);
FILE* openStream(const std::string& path, const char* mode);
int open(const std::string& path, int flags, int mode);
int64_t read(int descriptor, void* buffer, uint32_t count);
int64_t write(int descriptor, const void* data, uint32_t count);
int close(int descriptor);
// Size in bytes, the position kept; -1 when a seek fails.
int64_t sizeOf(int descriptor);
std::string currentDirectory();
int processId();
std::string errorText(int errorNumber);
bool noOp();
// A single-entry zip layout: local header signature and version 45 at the start, the
// end-of-central-directory signature 22 bytes before the end.
bool isZipArchive(const void* buffer, size_t size);
// The whole regular file (see openRegular); false for an empty file or any short read.
bool readAll(const std::string& path, std::vector<uint8_t>& out);

}  // namespace pal::files

namespace pal::paths {

struct SplitPath {
  std::string name;       // file name without its last extension
  std::string extension;  // after the last "."
  std::string directory;  // before the last "/"
};

bool split(const std::string& path, SplitPath& out);
bool hasExtension(const std::string& path);
std::string compose(const SplitPath& parts);
std::string directoryOf(const std::string& path);
std::string fileNameOf(const std::string& path);
// The text after directoryOf and one separator; std::out_of_range without a "/".
std::string afterDirectory(const std::string& path);
std::string join(const std::string& first, const std::string& second);
bool isAbsolute(const std::string& path);
std::vector<std::string> components(const std::string& path);
// Against the working directory, with "." and ".." resolved; ".." at the root stays there.
std::string absolute(const std::string& path);
std::string linkTarget(const std::string& path);
std::string libraryFileName(const std::string& name);
// Entries sorted alphabetically and taken last to first; real directories are descended
// into while `recursive` and the depth allow.
bool listDirectory(const std::string& directory, std::vector<SplitPath>& out);
bool listDirectory(const std::string& directory, std::vector<SplitPath>& out, bool recursive,
                   int depth);
bool listDirectoryRecursive(const std::string& directory, std::vector<SplitPath>& out);

}  // namespace pal::paths
