// The NPU engine's share of a save directory: the token history and the KV cache dump, named
// after the engine's role so that several engines can save into one directory, and the token
// checkpoints kept in step with them.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "dunmar/engines/NspEngine.hpp"
#include "dunmar/kv/KVCacheBuffer.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"
#include "support/ResourceManager.hpp"
#include "support/Trace.hpp"
#include "support/pal/SaveDirectory.hpp"

namespace dunmar {

namespace {

constexpr const char* kPrimaryRole = "primary";

std::string joined(const std::string& dir, const std::string& file) {
  return (std::filesystem::path(dir) / file).string();
}

}  // namespace

std::string NspEngine::tokenHistoryName() const {
  // One history per engine: a second role must not overwrite the primary's.
  return m_role == kPrimaryRole ? std::string("token-history") : "token-history." + m_role;
}

std::string NspEngine::kvDumpName() const { return "kv-cache." + m_role + ".qnn-htp"; }

bool NspEngine::save(const std::string& name) {
  tevra::profiling::TraceScope scope(this, "save");
  if (!m_model && !load()) return false;
  if (!m_model->saveTokenHistory(joined(name, tokenHistoryName()))) {
    takeModelFailure();
    return false;
  }
  // Kept under the directory the caller restores from: a save written into a new directory
  // beside its target keeps them only once that directory took the target's place.
  if (pal::files::SaveDirectory* const staged = pal::files::SaveDirectory::writingInto(name)) {
    staged->onCommit([this, key = staged->target(), checkpoints = m_tokenCheckpoints]() mutable {
      m_savedCheckpoints[key] = std::move(checkpoints);
    });
  } else {
    m_savedCheckpoints[name] = m_tokenCheckpoints;
  }
  const bool dumped = m_model->dumpKVCache(joined(name, kvDumpName()));
  takeModelFailure();
  return dumped;
}

size_t NspEngine::restore(const std::string& name, bool flag) {
  tevra::profiling::TraceScope scope(this, "restore");
  if (!m_model && !load()) return 0;
  const std::string source =
      tevra::ResourceManager::isDlcRecordPath(name) ? name : joined(name, kvDumpName());
  const size_t restored = m_model->loadKVCache(source, flag);
  takeModelFailure();
  const std::string historyPath = joined(name, tokenHistoryName());
  const bool history = m_model->loadTokenHistory(historyPath);
  // A missing history leaves the one held; one that is there but is no regular file (a FIFO,
  // a device, a directory) fails the restore, which would otherwise go on with the history
  // of another conversation.
  struct stat st {};
  if (restored > 0 && !history && (::stat(historyPath.c_str(), &st) == 0 ? !S_ISREG(st.st_mode) : errno != ENOENT)) {
    m_lastError = "Token history is not a regular file: " + historyPath;
    return 0;
  }
  const auto saved = m_savedCheckpoints.find(name);
  if (saved != m_savedCheckpoints.end()) {
    m_tokenCheckpoints = saved->second;
  } else {
    // Saved by another process (or engine): the checkpoints of whatever conversation this
    // engine held would not describe the restored cache; they are rebuilt from its history.
    m_tokenCheckpoints.clear();
    const std::vector<int32_t>* tokens = m_model->getTokenHistory();
    if (restored > 0 && history && tokens != nullptr) {
      const size_t n = std::min(tokens->size(), restored);
      m_tokenCheckpoints.reserve(n);
      for (size_t i = 0; i < n; ++i) m_tokenCheckpoints.emplace_back((*tokens)[i], static_cast<int32_t>(i));
    }
  }
  return restored;
}

size_t NspEngine::restore(KVCacheBuffer& buffer, bool flag) {
  tevra::profiling::TraceScope scope(this, "restore");
  if (!m_model && !load()) return 0;
  const size_t restored = m_model->loadKVCacheFromBuffer(buffer, flag);
  takeModelFailure();
  return restored;
}

bool NspEngine::saveKvToBuffer(KVCacheBuffer& buffer) {
  tevra::profiling::TraceScope scope(this, "saveKvToBuffer");
  if (!m_model && !load()) return false;
  const bool dumped = m_model->dumpKVCacheToBuffer(buffer);
  takeModelFailure();
  return dumped;
}

}  // namespace dunmar
