// A dialog's save directory: "dialog.json" with the conversation counters, "unprocessed-data"
// with a paused query's input, "held-query.json" with its streamed pieces while one is held,
// and the files of every engine and sampler.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/JsonDepth.hpp"
#include "support/Logger.hpp"
#include "support/pal/RegularFile.hpp"
#include "support/pal/SaveDirectory.hpp"

namespace dunmar {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kDialogFile = "dialog.json";
constexpr const char* kUnprocessedFile = "unprocessed-data";
// Written only while a query is held: {"pieces": the pieces it has streamed}.
constexpr const char* kHeldQueryFile = "held-query.json";
// "dialog.json" holds a few counters; anything much longer is no file of a save.
constexpr size_t kMaxStateBytes = 1 << 20;

// A number of "dialog.json" as the member's unsigned width (low bits kept; a float truncated
// toward zero); a boolean reads as 0 or 1 where `booleans`. Anything else is the JSON
// library's type error 302.
uint64_t readNumber(const json& object, const char* key, uint64_t fallback, bool booleans = true) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  const json& v = *it;
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Outside the 64-bit range (or NaN) there is no truncated value to keep: 0.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<uint64_t>(static_cast<int64_t>(d));
  }
  if (v.is_boolean() && booleans) return v.get<bool>() ? 1 : 0;
  throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
}

}  // namespace

std::string Dialog::saveDirectory(const std::string& path) const {
  return path.empty() ? (m_ctx ? m_ctx->getName() : std::string()) : path;
}

bool Dialog::save(const std::string& path) {
  const uint64_t start = m_clock();
  const std::string requested = saveDirectory(path);
  // Inside a save of several writers (a pipeline's nodes share one directory) this dialog
  // writes into that save's new directory; otherwise into one of its own, committed below.
  pal::files::SaveDirectory* const shared = pal::files::SaveDirectory::writingInto(requested);
  const std::string& dir = shared != nullptr ? shared->target() : requested;
  if (m_counters.nPast == 0) {
    if (auto log = loggerAt(kError)) tevra::logf(log, kError, "dialog-save: {} : nothing to save yet", dir);
    return false;
  }
  if (auto log = loggerAt(kInfo)) tevra::logf(log, kInfo, "dialog-save: saving as {} {}", dir, dir);
  std::optional<pal::files::SaveDirectory> own;
  if (shared == nullptr) {
    own.emplace(requested);
    if (own->path().empty()) {
      if (auto log = loggerAt(kError))
        tevra::logf(log, kError, "dialog-save: {} : failed to create cache directory: {}", dir, own->error());
      return false;
    }
  }
  const std::string& into = own ? own->path() : shared->path();
  const fs::path base(into);
  // Named as the file will be found once the save is complete.
  const auto writeFailed = [&](const char* file) {
    if (auto log = loggerAt(kError))
      tevra::logf(log, kError, "dialog-save: {} : failed to write {}", dir, (fs::path(dir) / file).string());
    return false;
  };
  const json state = {{"n-past", m_counters.nPast},
                      {"n-prompt", m_counters.nPrompt},
                      {"n-generated", m_counters.nGenerated},
                      {"n-queries", m_nQueries},
                      {"last-tok", m_counters.lastToken},
                      {"process-state", PausedQuery::toByte(m_pausedQuery.state())},
                      {"unprocessed-tokens-size", m_unprocessedTokens.size()},
                      {"unprocessed-embedding-size", m_unprocessedEmbedding.size()}};
  // One JSON object of the save, written whole.
  const auto writeJson = [&](const char* file, const json& object) {
    const std::string text = object.dump();
    const pal::files::Descriptor out = pal::files::createRegular((base / file).string());
    return out && pal::files::writeAll(out.get(), text.data(), text.size());
  };
  if (!writeJson(kDialogFile, state)) return writeFailed(kDialogFile);
  {
    const pal::files::Descriptor out = pal::files::createRegular((base / kUnprocessedFile).string());
    if (!out ||
        !pal::files::writeAll(out.get(), m_unprocessedTokens.data(), m_unprocessedTokens.size() * sizeof(int32_t)) ||
        !pal::files::writeAll(out.get(), m_unprocessedEmbedding.data(), m_unprocessedEmbedding.size()))
      return writeFailed(kUnprocessedFile);
  }
  if (m_pausedQuery.held() && !writeJson(kHeldQueryFile, json{{"pieces", m_pausedQuery.pieces()}}))
    return writeFailed(kHeldQueryFile);
  for (auto& [role, engine] : m_engines) {
    if (!engine->save(into)) {
      if (auto log = loggerAt(kError))
        tevra::logf(log, kError, "dialog-save: {} : unable to save {} engine. {}", dir, role, engine->m_lastError);
      return false;
    }
  }
  for (auto& [role, sampler] : m_samplers) {
    if (!sampler->save(into))
      if (auto log = loggerAt(kWarn)) tevra::logf(log, kWarn, "dialog-save: {} : unable to save {} sampler", dir, role);
  }
  if (const char* file = stateFileName()) {
    json kindState;
    writeState(kindState);
    if (!writeJson(file, kindState)) return writeFailed(file);
  }
  if (own && !own->commit()) {
    if (auto log = loggerAt(kError))
      tevra::logf(log, kError, "dialog-save: {} : failed to write {}", dir, own->error());
    return false;
  }
  m_kpis.save.add(m_clock() - start);
  return true;
}

void Dialog::writeState(json&) const {}

bool Dialog::unreadable(const std::string& dir, const char* name) const {
  const int error = errno;
  if (auto log = loggerAt(kError))
    tevra::logf(log, kError, "dialog-restore: {} : cannot read {}: {}", dir, name,
                error == EINVAL ? "not a regular file" : std::strerror(error));
  return false;
}

bool Dialog::readStateFile(const std::string& dir, const char* name, size_t limit, json& state) const {
  state = nullptr;
  const std::string file = (fs::path(dir) / name).string();
  std::string text;
  if (!pal::files::readRegular(file, text, limit)) return errno == ENOENT || unreadable(dir, name);
  tevra::checkJsonNesting(text);
  state = json::parse(text, nullptr, true, false);
  return true;
}

bool Dialog::restore(const std::string& path) {
  const uint64_t start = m_clock();
  const std::string dir = saveDirectory(path);
  if (auto log = loggerAt(kInfo)) tevra::logf(log, kInfo, "dialog-restore: restoring from {} {}", dir, dir);
  const fs::path base(dir);
  const auto notRestored = [&] {
    if (auto log = loggerAt(kVerbose))
      tevra::logf(log, kVerbose, "dialog-restore: {} : internal state not restored", dir);
  };

  json state;
  if (!readStateFile(dir, kDialogFile, kMaxStateBytes, state)) return false;
  if (state.is_null()) notRestored();
  const json object = state.is_object() ? state : json::object();
  m_counters.nPast = static_cast<uint32_t>(readNumber(object, "n-past", 0));
  m_counters.nPrompt = static_cast<uint32_t>(readNumber(object, "n-prompt", 0));
  m_counters.nGenerated = static_cast<uint32_t>(readNumber(object, "n-generated", 0));
  m_nQueries = static_cast<uint32_t>(readNumber(object, "n-queries", 1));
  const int32_t endToken = m_ctx ? m_ctx->eosToken() : -1;
  m_counters.lastToken =
      static_cast<int32_t>(readNumber(object, "last-tok", static_cast<uint64_t>(static_cast<int64_t>(endToken))));
  m_pausedQuery.setState(PausedQuery::fromByte(static_cast<uint8_t>(readNumber(object, "process-state", 0))));
  const uint64_t tokens = readNumber(object, "unprocessed-tokens-size", 0, false);
  const uint64_t bytes = readNumber(object, "unprocessed-embedding-size", 0, false);

  // The sizes come from the file: they must describe "unprocessed-data" exactly, and fit the
  // context, before anything is allocated for them.
  const pal::files::Descriptor data = pal::files::openRegular((base / kUnprocessedFile).string());
  // A file that is there but no regular file (a FIFO, a device, a directory) is refused at
  // once; a missing one leaves the defaults.
  if (!data && errno != ENOENT) return unreadable(dir, kUnprocessedFile);
  const bool haveData = static_cast<bool>(data);
  struct stat st {};
  const bool sized = !haveData || ::fstat(data.get(), &st) == 0;
  const uint64_t dataSize = haveData && sized ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t context = m_ctx ? m_ctx->nCtx() : 0;
  const bool fits = tokens <= context && tokens <= (std::numeric_limits<uint64_t>::max() - bytes) / 4;
  if ((haveData || (tokens | bytes) != 0) && (!sized || !fits || dataSize != 4 * tokens + bytes)) {
    if (auto log = loggerAt(kError))
      tevra::logf(log, kError, "dialog-restore: {} : unprocessed-data does not match dialog.json", dir);
    return false;
  }
  m_unprocessedTokens.assign(static_cast<size_t>(tokens), 0);
  m_unprocessedEmbedding.assign(static_cast<size_t>(bytes), 0);
  if (haveData) {
    if (!pal::files::readExactly(data.get(), m_unprocessedTokens.data(), static_cast<size_t>(tokens * 4)) ||
        !pal::files::readExactly(data.get(), m_unprocessedEmbedding.data(), static_cast<size_t>(bytes))) {
      if (auto log = loggerAt(kError))
        tevra::logf(log, kError, "dialog-restore: {} : unprocessed-data does not match dialog.json", dir);
      return false;
    }
  } else {
    notRestored();
  }
  // A save made before the held query's count was kept restores with a count of 0.
  m_pausedQuery.setPieces(0);
  if (m_pausedQuery.held()) {
    json held;
    if (!readStateFile(dir, kHeldQueryFile, kMaxStateBytes, held)) return false;
    m_pausedQuery.setPieces(static_cast<uint32_t>(readNumber(held.is_object() ? held : json::object(), "pieces", 0)));
  }

  for (auto& [role, engine] : m_engines) {
    const auto n = static_cast<uint32_t>(engine->restore(dir, false));
    if (n == 0 && mayRestoreEmpty(role)) continue;
    if (n == 0) {
      if (auto log = loggerAt(kError))
        tevra::logf(log, kError, "dialog-restore: {} : unable to restore {} engine. {}", dir, role,
                    engine->m_lastError);
      return false;
    }
    // The conversation's count is the primary engine's; another engine (a draft) may rightly
    // hold a different one.
    if (role != "primary" && m_engines.count("primary") != 0) continue;
    if (m_counters.nPast != 0 && m_counters.nPast != n) {
      if (auto log = loggerAt(kWarn))
        tevra::logf(log, kWarn, "dialog-restore: {} : n-past mismatch : {} engine {} intern {}", dir, role,
                    m_counters.nPast, n);
      m_counters.nPast = std::min(m_counters.nPast, n);
    } else {
      m_counters.nPast = n;
    }
  }
  for (auto& [role, sampler] : m_samplers) {
    if (!sampler->restore(dir))
      if (auto log = loggerAt(kWarn))
        tevra::logf(log, kWarn, "dialog-restore: {} : unable to restore {} sampler", dir, role);
  }
  m_kpis.reset();
  m_kpis.restore.add(m_clock() - start);
  return true;
}

}  // namespace dunmar
