/*
 * Keeps a vocabulary file on disk and maps it into memory. openVocabCache() picks the directory,
 * creates what is missing and then inspects the result; storeInVocabCache() writes into a
 * directory so obtained, and MappedVocabFile::open() maps a file whose size matches the pinned
 * one. Only the size is compared here, so the digest is left to the caller. Failures come back as
 * false with a reason, built from errno where a system call failed.
 */
#include "chatfmt/VocabCache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chatfmt/PinnedVocab.hpp"

namespace chatfmt {

namespace {

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

std::string sysError(int code) { return std::strerror(code); }

// Unset, empty and relative values all give nullptr, so a relative XDG_CACHE_HOME falls through to
// HOME.
const char* absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '/' ? value : nullptr;
}

// Makes each missing directory of `path` with mode 0700.
bool makeDirectories(const std::string& path, std::string& err) {
  // Starting at 1 skips the root: "/a/b" makes "/a" at pos 2 and "/a/b" at pos 4, where the path
  // ends.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    // EEXIST also covers an entry that is no directory; openVocabCache() inspects the last
    // component afterwards.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      err = "cannot make the cache directory " + quoted(part) + ": " + sysError(errno);
      return false;
    }
  }
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write() may take only part of the data, so the loop goes on with the rest; a result of 0
    // counts as failure rather than looping forever.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool openVocabCache(std::string& dir, std::string& err) {
  if (const char* xdg = absoluteVariable("XDG_CACHE_HOME")) {
    dir = joinPath(xdg, "tevra/harmony");
  } else if (const char* home = absoluteVariable("HOME")) {
    dir = joinPath(home, ".cache/tevra/harmony");
  } else {
    err = "no cache directory: neither XDG_CACHE_HOME nor HOME names an absolute path";
    return false;
  }
  if (!makeDirectories(dir, err)) return false;
  struct stat st{};
  // lstat() describes a link itself; stat() would follow it and the symbolic link test below could
  // not succeed.
  if (::lstat(dir.c_str(), &st) != 0) {
    err = "cannot inspect the cache directory " + quoted(dir) + ": " + sysError(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    err = "the cache directory " + quoted(dir) + " is a symbolic link";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    err = "the cache directory " + quoted(dir) + " is not a directory";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    err = "the cache directory " + quoted(dir) + " belongs to another user";
    return false;
  }
  // mkdir's mode affects only directories made now, so one that already existed is tested here:
  // 0755 passes, 0775 is refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    err = "the cache directory " + quoted(dir) + " is writable by group or others";
    return false;
  }
  return true;
}

MappedVocabFile::~MappedVocabFile() {
  if (m_data) ::munmap(m_data, m_size);
}

// Meant for one call per object: the result is read from m_data, and a second mapping would
// replace the pointer to the first.
bool MappedVocabFile::open(const std::string& path, bool noFollow, bool& missing,
                           std::string& err) {
  missing = false;
  // Without blocking: a FIFO opens at once and is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) {
    // Only ENOENT counts as missing; a refused link or a permission error leaves this false.
    missing = errno == ENOENT;
    err = "cannot open " + quoted(path) + ": " + sysError(errno);
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    err = "cannot inspect " + quoted(path) + ": " + sysError(errno);
  } else if (!S_ISREG(st.st_mode)) {
    // Zero is refused separately because mmap() cannot map an empty range.
    err = quoted(path) + " is not a regular file";
  } else if (size_t(st.st_size) != pinned::fileSize() || st.st_size == 0) {
    err = pinned::sizeMismatch(path, size_t(st.st_size));
  } else {
    // Populated at once: one call instead of a fault per page.
    void* data = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    // mmap() signals failure with MAP_FAILED, not null, so it must not reach m_data, which the
    // destructor tests against null.
    if (data == MAP_FAILED) {
      err = "cannot map " + quoted(path) + ": " + sysError(errno);
    } else {
      m_data = data;
      m_size = size_t(st.st_size);
    }
  }
  ::close(fd);
  // The mapping stays valid after its descriptor is closed.
  return m_data != nullptr;
}

bool storeInVocabCache(const std::string& dir, std::string_view name, std::string_view data,
                       std::string& err) {
  // The temporary file sits beside its target, so rename() stays within one directory and replaces
  // an older file in one step.
  const std::string target = joinPath(dir, name);
  std::string pattern = target + ".XXXXXX";
  // mkostemp() writes the chosen name over the X's, so it needs a writable, NUL-terminated buffer.
  std::vector<char> tmpl(pattern.begin(), pattern.end());
  tmpl.push_back('\0');
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    err = "cannot make a temporary file in " + quoted(dir) + ": " + sysError(errno);
    return false;
  }
  const std::string tmp(tmpl.data());
  // Synced before the rename, or a crash could leave the final name on incomplete data.
  const bool written = writeAll(fd, data) && ::fsync(fd) == 0;
  const int writeErrno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(tmp.c_str());
    err = "cannot write " + quoted(tmp) + ": " + sysError(written ? errno : writeErrno);
    return false;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, as unlink() may change errno.
    const int code = errno;
    ::unlink(tmp.c_str());
    err = "cannot rename " + quoted(tmp) + " to " + quoted(target) + ": " + sysError(code);
    return false;
  }
  // Make the rename itself durable.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the file is already in place, so a failure here does not fail the store.
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace chatfmt
