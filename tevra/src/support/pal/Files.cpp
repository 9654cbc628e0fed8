/*
 * Wraps POSIX file calls and takes paths apart and together as text. The file wrappers mostly turn
 * a system result into a bool; readAll instead chains openRegular, sizeOf and readExactly to load
 * a file in one go. The path functions share SplitPath: split fills it, compose joins it again,
 * and listDirectory returns its entries in that form. absolute builds on join and components and
 * resolves dots by text, without asking the file system about links.
 */
#include "support/pal/Files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>

#include "support/pal/RegularFile.hpp"

namespace pal::files {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool move(const std::string& source, const std::string& destination, bool overwrite) {
  if (overwrite) (void)::remove(destination.c_str());
  return ::rename(source.c_str(), destination.c_str()) == 0;
}

bool remove(const std::string& path) { return ::remove(path.c_str()) == 0; }

bool copy(const std::string& source, const std::string& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  // The mode counts when this call creates the file, and the umask is taken from it: 0666 under a
  // umask of 022 gives 0644. A file that already exists keeps its own mode.
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char block[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write may take less than it was given. If 5000 of 8192 bytes go out, the next round sends
    // the remaining 3192 from block + 5000.
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out, block + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // Closing the output can report a write error that was held back until now, so its result
  // decides too; the input was only read.
  if (::close(out) != 0) ok = false;
  return ok;
}

bool changeDirectory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

bool makeSymlink(const std::string& target, const std::string& linkPath) {
  return ::symlink(target.c_str(), linkPath.c_str()) == 0;
}

int lock(int descriptor, int operation) { return ::flock(descriptor, operation); }

FILE* openStream(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

int open(const std::string& path, int flags, int mode) {
  return ::open(path.c_str(), flags, static_cast<mode_t>(mode));
}

int64_t read(int descriptor, void* buffer, uint32_t count) { return ::read(descriptor, buffer, count); }

int64_t write(int descriptor, const void* data, uint32_t count) {
  return ::write(descriptor, data, count);
}

int close(int descriptor) { return ::close(descriptor); }

int64_t sizeOf(int descriptor) {
  // The current position is noted first because finding the end moves it. On a pipe this first
  // seek already fails and gives -1.
  const off_t here = ::lseek(descriptor, 0, SEEK_CUR);
  if (here < 0) return -1;
  const off_t end = ::lseek(descriptor, 0, SEEK_END);
  if (end < 0) return -1;
  if (::lseek(descriptor, here, SEEK_SET) < 0) return -1;
  return end;
}

std::string currentDirectory() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

int processId() { return static_cast<int>(::getpid()); }

std::string errorText(int errorNumber) { return std::strerror(errorNumber); }

bool noOp() { return true; }

bool isZipArchive(const void* buffer, size_t size) {
  // With at least 28 bytes the version field at 4 and 5 is present, and the tail signature starts
  // at byte 6 or later, so the reads below stay inside the buffer.
  if (buffer == nullptr || size < 28) return false;
  const auto* b = static_cast<const uint8_t*>(buffer);
  auto u32 = [](const uint8_t* p) {
    // Put together byte by byte, lowest first, so neither alignment nor host byte order matters:
    // 50 4b 03 04 gives 0x04034b50.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  const uint16_t version = static_cast<uint16_t>(b[4] | b[5] << 8);
  return u32(b) == 0x04034b50 && version == 45 && u32(b + size - 22) == 0x06054b50;
}

bool readAll(const std::string& path, std::vector<uint8_t>& out) {
  const Descriptor fd = openRegular(path);
  if (!fd) return false;
  const int64_t size = sizeOf(fd.get());
  if (size <= 0) return false;
  // Sized before reading, so a read that then fails leaves `out` at full length with only part of
  // it filled; its content counts only when the result is true.
  out.resize(static_cast<size_t>(size));
  return readExactly(fd.get(), out.data(), out.size());
}

}  // namespace pal::files

namespace pal::paths {

bool split(const std::string& path, SplitPath& out) {
  const size_t slash = path.rfind('/');
  std::string file;
  if (slash == std::string::npos) {
    out.directory.clear();
    file = path;
  } else {
    out.directory = path.substr(0, slash);
    file = path.substr(slash + 1);
  }
  // Looked for in the file name alone, so a dot in a directory does not count: "a.b/c" has no
  // extension. The last dot wins: "b.tar.gz" gives "b.tar" and "gz", and ".conf" gives an empty
  // name and "conf".
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos) {
    out.name = file;
    out.extension.clear();
  } else {
    out.name = file.substr(0, dot);
    out.extension = file.substr(dot + 1);
  }
  return true;
}

bool hasExtension(const std::string& path) {
  SplitPath p;
  split(path, p);
  return !p.extension.empty();
}

std::string compose(const SplitPath& parts) {
  std::string out;
  if (!parts.directory.empty()) out = parts.directory + "/";
  out += parts.name;
  if (!parts.extension.empty()) out += "." + parts.extension;
  return out;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Without a slash the whole path comes back, whereas split leaves the directory empty in that
  // case.
  return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string afterDirectory(const std::string& path) {
  // For "a/b" this starts at 2 and gives "b". For "b" directoryOf returns "b" itself, the start is
  // 2 in a text of length 1, and substr throws.
  return path.substr(directoryOf(path).size() + 1);
}

std::string join(const std::string& first, const std::string& second) {
  // An empty first part must not add a slash, which would turn a relative second part into an
  // absolute path.
  if (first.empty() || first.back() == '/' || first.back() == '\\') return first + second;
  return first + "/" + second;
}

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  // The comparison includes the size so that a trailing slash yields a last empty component:
  // "/a//b/" gives "", "a", "", "b", "". An empty path gives one empty component.
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string absolute(const std::string& path) {
  if (path.empty()) return files::currentDirectory();
  const std::string full = isAbsolute(path) ? path : join(files::currentDirectory(), path);
  std::vector<std::string> kept;
  for (const std::string& c : components(full)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // Drops the component before it, so "/a/b/../c" becomes "/a/c". With nothing kept the path
      // is at the root and ".." has no effect.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out;
  for (const std::string& c : kept) out += "/" + c;
  return out.empty() ? "/" : out;
}

std::string linkTarget(const std::string& path) {
  char buf[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string libraryFileName(const std::string& name) { return "lib" + name + ".so"; }

bool listDirectory(const std::string& directory, std::vector<SplitPath>& out, bool recursive,
                   int depth) {
  struct dirent** entries = nullptr;
  const int n = ::scandir(directory.c_str(), &entries, nullptr, alphasort);
  if (n < 0) return false;
  bool ok = true;
  // scandir allocates the array and each entry. After a failure the loop therefore runs on,
  // skipping the work but still freeing what is left.
  for (int i = n - 1; i >= 0; --i) {
    const std::string name = entries[i]->d_name;
    std::free(entries[i]);
    if (!ok || name == "." || name == "..") continue;
    const std::string full = directory + "/" + name;
    struct stat st {};
    struct stat lst {};
    // lstat rules out links to directories: they are listed as plain entries, so a link that
    // points back up the tree cannot cause endless recursion.
    const bool realDir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                         ::lstat(full.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode);
    // A negative depth never runs out, 0 stops, and 1 allows one more level. A directory that is
    // descended into is not listed itself; one beyond the depth is listed like a file.
    if (realDir && recursive && depth != 0) {
      if (!listDirectory(full, out, recursive, depth < 0 ? depth : depth - 1)) ok = false;
      continue;
    }
    SplitPath p;
    split(full, p);
    out.push_back(std::move(p));
  }
  std::free(entries);
  return ok;
}

bool listDirectory(const std::string& directory, std::vector<SplitPath>& out) {
  return listDirectory(directory, out, false, 0);
}

bool listDirectoryRecursive(const std::string& directory, std::vector<SplitPath>& out) {
  return listDirectory(directory, out, true, -1);
}

}  // namespace pal::paths
