// A save directory replaced whole or not at all. The files are written into a new directory
// beside the target (".<name>.tevra-saving-XXXXXX"), flushed to the disk, and only then take
// the target's place; a save that fails anywhere before leaves the previous one as it was.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pal::files {

class SaveDirectory {
 public:
  // Prepares the replacement of `target` (a trailing '/' ignored; missing parents created).
  // A target that exists and is no directory (after a symbolic link) is refused: error()
  // tells why, path() is empty.
  explicit SaveDirectory(std::string target);
  // Removes what was written unless committed.
  ~SaveDirectory();
  SaveDirectory(const SaveDirectory&) = delete;
  SaveDirectory& operator=(const SaveDirectory&) = delete;

  // Where the writers write; empty when refused.
  const std::string& path() const { return m_staging; }
  // The directory replaced, as the caller named it.
  const std::string& target() const { return m_target; }
  const std::string& error() const { return m_error; }

  // Runs `hook` once the commit succeeded (state that must follow what is on the disk).
  void onCommit(std::function<void()> hook) { m_hooks.push_back(std::move(hook)); }

  // Flushes every file and the directory, then puts it in the target's place: exchanged with
  // the old save, which is then removed, or, where the target holds entries the new save
  // does not (files of the caller's own), the new files are moved in one by one and the other
  // entries stay. A save that wrote nothing leaves the target as it was. False, with
  // error(), when any step fails before the target changed.
  bool commit();

  // The save this thread is writing for `directory` (its target, as named, or its path()),
  // or null: a writer asked to write into a directory learns where its files go and which
  // directory they will be found in.
  static SaveDirectory* writingInto(const std::string& directory);

 private:
  bool fail(const std::string& what, int error);

  std::string m_target;
  std::string m_resolved;  // the target after a symbolic link to a directory
  std::string m_staging;
  std::string m_error;
  std::vector<std::function<void()>> m_hooks;
  bool m_committed = false;
  SaveDirectory* m_outer = nullptr;
};

}  // namespace pal::files
