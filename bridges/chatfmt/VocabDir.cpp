/*
 * Works out which directory may hold a local vocabulary file. The environment variable is read
 * afresh on each query, while the remembered directory is process-wide state behind g_mutex, set
 * at most once until it is forgotten.
 */
#include "chatfmt/VocabDir.hpp"

#include <cstdlib>
#include <mutex>

#include "tokjson/Unicode.hpp"

namespace chatfmt {

namespace {

std::mutex g_mutex;
std::optional<std::string> g_remembered;  // guarded by g_mutex

}  // namespace

std::optional<std::string> vocabDirFromEnvironment() {
  const char* value = std::getenv(kVocabDirVariable);
  // Invalid UTF-8 counts as unset, but an empty value is returned as a directory of "".
  if (!value || !tokjson::uni::isValidUtf8(value)) return std::nullopt;
  return std::string(value);
}

// "/v/x" gives "/v", "/x" gives "/", "x" gives "", and "a//b/" gives "a".
std::string vocabPathDirectory(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return std::string(path);  // a bare root has no parent
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();  // a bare name
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return "/";
  return std::string(parent);
}

void rememberVocabDir(std::string_view dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Test and store share one lock, so of two threads racing here only the first sets the
  // directory.
  if (g_remembered || vocabDirFromEnvironment()) return;
  g_remembered = std::string(dir);
}

std::optional<std::string> rememberedVocabDir() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_remembered;
}

namespace testing {
void forgetVocabDir() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_remembered.reset();
}
}  // namespace testing

}  // namespace chatfmt
