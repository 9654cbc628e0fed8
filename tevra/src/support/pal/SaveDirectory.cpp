/*
 * Collects a save in a staging directory beside the target and puts it in place on commit. The
 * constructor resolves the target and makes the staging directory, the caller fills it, and commit
 * flushes its entries, then renames the whole directory or, where the target holds other entries,
 * moves them one by one. If the constructor fails, the staging name stays empty and commit returns
 * false. Live objects form a per-thread chain through tWriting and m_outer, which writingInto
 * searches, so they should be destroyed on the thread that made them, newest first.
 */
#include "support/pal/SaveDirectory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <system_error>

#include "support/pal/RegularFile.hpp"

namespace pal::files {

namespace {

namespace fs = std::filesystem;

thread_local SaveDirectory* tWriting = nullptr;

std::string randomSuffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string out(6, 'x');
  // sizeof counts the terminating zero; one less leaves the 62 letters and digits.
  for (char& c : out) c = kLetters[random() % (sizeof(kLetters) - 1)];
  return out;
}

// The names in a directory ("." and ".." left out); false when it cannot be read.
bool entries(const std::string& dir, std::set<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(d);
  return true;
}

// Flushes a file or directory to the disk, opened without blocking or following a link.
bool flush(const std::string& path) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  // fsync is meant here for files and directories only, so another kind of entry at the top of the
  // staging directory makes commit fail.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  return ::fsync(fd.get()) == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link also counts as a name in use.
  return ::lstat(path.c_str(), &st) == 0;
}

// A name beside `resolved` that nothing holds yet.
std::string besideName(const fs::path& resolved, const char* kind) {
  // The same parent keeps both names on one file system, which rename needs. "model" gives a name
  // such as "./.model.tevra-saving-aB3xY9"; it is merely unlikely to be taken, so callers still
  // test it.
  const fs::path parent = resolved.parent_path().empty() ? fs::path(".") : resolved.parent_path();
  return (parent / ("." + resolved.filename().string() + kind + randomSuffix())).string();
}

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

SaveDirectory::SaveDirectory(std::string target) : m_target(std::move(target)), m_outer(tWriting) {
  tWriting = this;
  std::string path = m_target;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) {
    fail("no directory named", ENOENT);
    return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // stat overwrites the link's own data in `st` with that of its target, which the checks below
    // then judge. A dangling link ends here.
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
      fail(m_target, errno);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      // By its real name ("." or a link to a directory): the new directory takes the place of
      // the directory itself.
      char* real = ::realpath(path.c_str(), nullptr);
      if (real == nullptr) {
        fail(m_target, errno);
        return;
      }
      path = real;
      std::free(real);
    }
    if (!S_ISDIR(st.st_mode)) {
      fail(m_target, ENOTDIR);
      return;
    }
  } else if (errno != ENOENT) {
    fail(m_target, errno);
    return;
  } else {
    // A missing target gets its parent directories now, since the staging directory has to be made
    // in there; the target itself appears at commit.
    const fs::path parent = fs::path(path).parent_path();
    std::error_code error;
    if (!parent.empty()) fs::create_directories(parent, error);
    if (error) {
      fail(parent.string(), error.value());
      return;
    }
  }
  m_resolved = path;
  // Made by mkdir, not mkdtemp: the umask applies as to a directory made in place.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string staging = besideName(fs::path(m_resolved), ".tevra-saving-");
    if (::mkdir(staging.c_str(), 0777) == 0) {
      m_staging = staging;
      return;
    }
    // Only a name already taken is worth another try with a new suffix.
    if (errno != EEXIST) {
      fail(staging, errno);
      return;
    }
  }
  fail(m_resolved, EEXIST);
}

SaveDirectory::~SaveDirectory() {
  if (tWriting == this) tWriting = m_outer;
  if (!m_committed && !m_staging.empty()) removeQuietly(m_staging);
}

bool SaveDirectory::fail(const std::string& what, int error) {
  m_error = what + ": " + std::strerror(error);
  return false;
}

SaveDirectory* SaveDirectory::writingInto(const std::string& directory) {
  // Runs from the newest object outwards, so the innermost match wins. Paths are compared as text:
  // the caller must spell the target as the constructor received it.
  for (SaveDirectory* s = tWriting; s != nullptr; s = s->m_outer)
    if (!s->m_staging.empty() && (s->m_staging == directory || s->m_target == directory)) return s;
  return nullptr;
}

bool SaveDirectory::commit() {
  if (m_staging.empty() || m_committed) return false;
  std::set<std::string> written;
  if (!entries(m_staging, written)) return fail(m_staging, errno);
  // With nothing written the target is left as it is, yet the commit counts as done and the hooks
  // run.
  if (written.empty()) {
    removeQuietly(m_staging);
    m_committed = true;
    for (const auto& hook : m_hooks) hook();
    return true;
  }
  // Flushed before the renames, so that after a crash the final names do not stand for data that
  // never reached the disk.
  for (const std::string& name : written) {
    const std::string file = m_staging + "/" + name;
    if (!flush(file)) return fail(file, errno);
  }
  if (!flush(m_staging)) return fail(m_staging, errno);

  const fs::path resolved(m_resolved);
  const std::string parent = resolved.parent_path().empty() ? "." : resolved.parent_path().string();
  struct stat st {};
  if (::lstat(m_resolved.c_str(), &st) != 0) {
    if (::rename(m_staging.c_str(), m_resolved.c_str()) != 0) return fail(m_target, errno);
  } else {
    std::set<std::string> old;
    if (!entries(m_resolved, old)) return fail(m_target, errno);
    bool whole = true;
    // The directory may be replaced whole only if each old entry has a new namesake. Old {a, b}
    // with new {a, b, c} is swapped; old {a, notes} with new {a} is not, as that would lose
    // "notes".
    for (const std::string& name : old) whole = whole && written.count(name) != 0;
    if (whole) {
      // The exchange is one step, so the target path exists throughout.
      if (::renameat2(AT_FDCWD, m_staging.c_str(), AT_FDCWD, m_resolved.c_str(), RENAME_EXCHANGE) == 0) {
        // The staging name now holds the previous save.
        removeQuietly(m_staging);
      } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
        // For a kernel or file system without the exchange, two renames do the job, and the target
        // is missing for a moment between them.
        const std::string aside = besideName(resolved, ".tevra-old-");
        if (exists(aside) || ::rename(m_resolved.c_str(), aside.c_str()) != 0) return fail(m_target, errno);
        if (::rename(m_staging.c_str(), m_resolved.c_str()) != 0) {
          // Kept because the rename that puts the old directory back may change errno.
          const int error = errno;
          (void)::rename(aside.c_str(), m_resolved.c_str());
          return fail(m_target, error);
        }
        removeQuietly(aside);
      } else {
        return fail(m_target, errno);
      }
    } else {
      // Entries of the caller's own stay: each new file replaces its namesake.
      for (const std::string& name : written) {
        const std::string to = m_resolved + "/" + name;
        // A failure here leaves the files already moved in the target; the rest stay in staging
        // until the destructor removes them.
        if (::rename((m_staging + "/" + name).c_str(), to.c_str()) != 0) return fail(to, errno);
      }
      removeQuietly(m_staging);
      (void)flush(m_resolved);
    }
  }
  // Set before the hooks run, so a hook that calls commit again gets false. The new files are in
  // place by now, so a failed flush of the parent no longer changes the result.
  m_committed = true;
  (void)flush(parent);
  for (const auto& hook : m_hooks) hook();
  return true;
}

}  // namespace pal::files
