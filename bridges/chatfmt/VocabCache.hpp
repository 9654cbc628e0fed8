// The private cache of the downloaded vocabulary file: $XDG_CACHE_HOME/tevra/harmony (or
// $HOME/.cache/tevra/harmony), made 0700 and refused when it is a symbolic link, belongs to
// another user or is writable by group or others. Files enter it whole: a temporary file,
// written and synced, then renamed into place.
#pragma once

#include <string>
#include <string_view>

namespace chatfmt {

// Finds or makes the cache directory; false with a reason naming it.
bool openVocabCache(std::string& dir, std::string& err);

// The bytes of a vocabulary file, mapped read-only (from the page cache, no copy).
class MappedVocabFile {
 public:
  MappedVocabFile() = default;
  ~MappedVocabFile();
  MappedVocabFile(const MappedVocabFile&) = delete;
  MappedVocabFile& operator=(const MappedVocabFile&) = delete;

  // Maps the regular file `path` (following no symbolic link at its last component when
  // `noFollow`), refusing one of another size than the pinned one. False with a reason
  // naming the file; `missing` tells that it does not exist.
  bool open(const std::string& path, bool noFollow, bool& missing, std::string& err);

  std::string_view bytes() const { return {static_cast<const char*>(m_data), m_size}; }

 private:
  void* m_data = nullptr;
  size_t m_size = 0;
};

// Stores `data` as `dir`/`name` through a temporary file in `dir`; nothing is left behind
// on failure. False with a reason naming the file.
bool storeInVocabCache(const std::string& dir, std::string_view name, std::string_view data,
                       std::string& err);

// `dir` joined with `name` ("" gives the bare name).
std::string joinPath(const std::string& dir, std::string_view name);

}  // namespace chatfmt
