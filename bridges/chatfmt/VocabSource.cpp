/*
 * Chooses one source for the vocabulary and turns its bytes into a Vocab. A directory from the
 * environment or a remembered one is final: if its file fails, the load fails without trying the
 * cache. The cache path maps the stored copy, and downloads, checks and stores a new one when that
 * copy cannot be used. g_cacheMutex is held throughout, so a thread that waited finds the file the
 * first one stored.
 */
#include "chatfmt/VocabSource.hpp"

#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "chatfmt/Download.hpp"
#include "chatfmt/PinnedVocab.hpp"
#include "chatfmt/VocabCache.hpp"
#include "chatfmt/VocabDir.hpp"

namespace chatfmt {

namespace {

// One download (and cache update) at a time.
std::mutex g_cacheMutex;

std::shared_ptr<const Vocab> parse(std::string_view text, const std::string& source,
                                   std::string& err) {
  std::string why;
  auto vocab = Vocab::fromRankText(text, why);
  if (!vocab) err = "\"" + source + "\": " + why;
  return vocab;
}

// The vocabulary of a file's bytes, returned only when they pass the pinned check. The
// digest is computed on a thread of its own while the text is parsed (sequentially when no
// thread can be started).
std::shared_ptr<const Vocab> verifiedVocab(std::string_view text, const std::string& source,
                                           std::string& err) {
  // Written by the hashing thread and read only after join(), which is what makes the unlocked
  // access valid.
  bool verified = false;
  std::string checkErr;
  const auto check = [&] {
    // An exception leaving a thread's function would end the process, so it becomes a reason
    // instead.
    try {
      verified = pinned::check(text, source, checkErr);
    } catch (const std::exception& e) {
      checkErr = e.what();
    }
  };
  std::thread hasher;
  try {
    hasher = std::thread(check);
  } catch (const std::system_error&) {
    check();
  }
  std::shared_ptr<const Vocab> vocab;
  std::string parseErr;
  try {
    vocab = parse(text, source, parseErr);
  } catch (...) {
    // The thread refers to locals of this call, and destroying a joinable std::thread terminates
    // the process, so it is joined before rethrowing.
    if (hasher.joinable()) hasher.join();
    throw;
  }
  if (hasher.joinable()) hasher.join();
  // A failed check outranks a parse error, and discards a vocabulary that parsed.
  if (!verified) {
    err = checkErr;
    return nullptr;
  }
  if (!vocab) err = parseErr;
  return vocab;
}

std::shared_ptr<const Vocab> fromDirectory(const std::string& dir, std::string& err) {
  const std::string path = joinPath(dir, pinned::kFileName);
  MappedVocabFile file;
  bool missing = false;
  // Symbolic links are followed here, unlike in the cache.
  if (!file.open(path, false, missing, err)) return nullptr;
  return verifiedVocab(file.bytes(), path, err);
}

std::shared_ptr<const Vocab> fromCache(std::string& err) {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  std::string dir;
  if (!openVocabCache(dir, err)) return nullptr;
  const std::string path = joinPath(dir, pinned::kFileName);
  bool missing = false;
  {
    // The inner scope unmaps the old copy before it is unlinked; its error is dropped because a
    // download follows.
    MappedVocabFile file;
    std::string cacheErr;
    if (file.open(path, true, missing, cacheErr)) {
      if (auto vocab = verifiedVocab(file.bytes(), path, cacheErr)) return vocab;
    }
  }
  if (!missing) ::unlink(path.c_str());  // a bad copy is replaced by a new download

  const std::string url = vocabUrl();
  if (url.empty()) {
    err = "no vocabulary file in " + ("\"" + dir + "\"") +
          " and no download address configured (TEVRA_HARMONY_VOCAB_URL)";
    return nullptr;
  }
  std::string text;
  // The order matters: bytes are checked before they are stored, and a failed store fails the load
  // too.
  if (!download(url, vocabDownloadLimits(), text, err) || !pinned::check(text, url, err) ||
      !storeInVocabCache(dir, pinned::kFileName, text, err))
    return nullptr;
  // The text has passed the check above, so it is parsed without hashing it again.
  return parse(text, path, err);
}

}  // namespace

std::shared_ptr<const Vocab> loadVocab(std::string& err) {
  if (auto dir = vocabDirFromEnvironment()) return fromDirectory(*dir, err);
  if (auto dir = rememberedVocabDir()) return fromDirectory(*dir, err);
  return fromCache(err);
}

}  // namespace chatfmt
