#include "chatfmt/VocabSource.hpp"

#include <unistd.h>

#include <mutex>

#include "chatfmt/Download.hpp"
#include "chatfmt/PinnedVocab.hpp"
#include "chatfmt/VocabCache.hpp"
#include "chatfmt/VocabDir.hpp"

namespace chatfmt {

namespace {

// One download (and cache update) at a time.
std::mutex g_cacheMutex;

std::shared_ptr<const Vocab> parse(const std::string& text, const std::string& source,
                                   std::string& err) {
  std::string why;
  auto vocab = Vocab::fromRankText(text, why);
  if (!vocab) err = "\"" + source + "\": " + why;
  return vocab;
}

std::shared_ptr<const Vocab> fromDirectory(const std::string& dir, std::string& err) {
  const std::string path = joinPath(dir, pinned::kFileName);
  std::string text;
  bool missing = false;
  if (!readVocabFile(path, false, text, missing, err) || !pinned::check(text, path, err))
    return nullptr;
  return parse(text, path, err);
}

std::shared_ptr<const Vocab> fromCache(std::string& err) {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  std::string dir;
  if (!openVocabCache(dir, err)) return nullptr;
  const std::string path = joinPath(dir, pinned::kFileName);
  std::string text;
  bool missing = false;
  std::string cacheErr;
  if (readVocabFile(path, true, text, missing, cacheErr) && pinned::check(text, path, cacheErr))
    return parse(text, path, err);
  if (!missing) ::unlink(path.c_str());  // a bad copy is replaced by a new download

  const std::string url = vocabUrl();
  if (url.empty()) {
    err = "no vocabulary file in " + ("\"" + dir + "\"") +
          " and no download address configured (TEVRA_HARMONY_VOCAB_URL)";
    return nullptr;
  }
  if (!download(url, vocabDownloadLimits(), text, err) || !pinned::check(text, url, err) ||
      !storeInVocabCache(dir, pinned::kFileName, text, err))
    return nullptr;
  return parse(text, path, err);
}

}  // namespace

std::shared_ptr<const Vocab> loadVocab(std::string& err) {
  if (auto dir = vocabDirFromEnvironment()) return fromDirectory(*dir, err);
  if (auto dir = rememberedVocabDir()) return fromDirectory(*dir, err);
  return fromCache(err);
}

}  // namespace chatfmt
