/*
 * Answers a turn with two engines: the primary takes the prompt and gives the first token, then
 * its KV cache is handed to the secondary, which generates the rest one token at a time. The
 * hand-over goes straight from engine to engine or through files in a temporary directory. The
 * primary does not see the secondary's tokens as they are made, so they are listed, and the next
 * turn feeds that list to the primary ahead of the new prompt. The primary's committed count and
 * this list are reset, saved and restored as a pair.
 */
#include "dunmar/dialogs/kv-share/KvShareDialog.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialog/PrimaryRole.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Elapsed.hpp"
#include "support/Exception.hpp"
#include "support/Logger.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

// The primary's committed count and the tokens it has to catch up on, beside "dialog.json".
constexpr const char* kStateFile = "kv-share.json";

bool readFlag(const nlohmann::json& config) {
  // Looked up, never indexed: a const index of a missing key is undefined behaviour.
  if (!config.is_object()) return false;
  const auto block = config.find("kv-share");
  if (block == config.end() || !block->is_object() || !block->contains("enable-in-memory-kv-share")) return false;
  // A value that is not a boolean throws the JSON library's type error, which leaves through the
  // constructor because readFlag runs in its initialiser list.
  return block->at("enable-in-memory-kv-share").get<bool>();
}

// A fresh directory "<cache>/<name>-kv-share-XXXXXX", mode 0700, never reused; empty on failure.
std::filesystem::path makePrivateDirectory(const std::filesystem::path& cache, const std::string& name) {
  std::error_code ec;
  // The error code is not looked at: if the directory could not be made, mkdtemp fails next and
  // the empty path reports it.
  if (!cache.empty()) std::filesystem::create_directories(cache, ec);
  std::string pattern = (cache / (name + "-kv-share-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, so it needs a mutable buffer, and the
  // pattern is the finished path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Removes the regular files directly inside `directory` (links and anything else are left
// alone, nothing is followed), then the directory; false when it could not be removed.
bool removePrivateDirectory(const std::filesystem::path& directory) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    // A second error code keeps a failure on one entry from ending the walk, which stops on the
    // iterator's own code.
    std::error_code statError;
    if (it->symlink_status(statError).type() == std::filesystem::file_type::regular) {
      std::filesystem::remove(it->path(), statError);
    }
  }
  // rmdir refuses a directory that still holds something, so an entry that was skipped or could
  // not be deleted shows up as false.
  return ::rmdir(directory.c_str()) == 0;
}

}  // namespace

KvShareDialog::KvShareDialog(const std::shared_ptr<Env>& env, const std::string& name, const nlohmann::json& config)
    : Dialog(env, name, config), enableInMemoryKvShare(readFlag(config)) {
  completeInit();
}

KvShareDialog::~KvShareDialog() = default;

void KvShareDialog::completeInit() {
  Dialog::completeInit();
  // A passed check is not repeated, while a failed one leaves the flag unset and is made again on
  // the next call.
  if (m_rolesChecked) return;
  std::string message;
  const auto primary = m_engines.find("primary");
  const auto secondary = m_engines.find("secondary");
  // A null primary gets past these checks with an empty cache type, and process then returns false
  // for it; a null secondary is treated as missing right here.
  if (primary == m_engines.end()) {
    message = "\"primary\" engine not present in config!";
  } else if (secondary == m_engines.end() || !secondary->second) {
    message = "\"secondary\" engine not present in config!";
  } else if (secondary->second->getType() == "qnn-gpu" && !enableInMemoryKvShare) {
    message = "Only in memory kv share supported in qnn-gpu!";
  } else if (const std::string type = primary->second ? unmovableCacheType(*primary->second) : std::string();
             !type.empty()) {
    // Both routes take the primary's cache as 8-bit codes (the move checks again: a model not
    // loaded here is looked at there).
    message = "kv-share moves only a QNN_DATATYPE_UFIXED_POINT_8 KV cache; the primary engine's is " + type;
  }
  if (!message.empty()) {
    error(message);
    return;
  }
  m_rolesChecked = true;
}

// Both fields must go with the base's counters: a list left behind would be fed to the primary
// before the first prompt of the next conversation.
void KvShareDialog::reset() {
  Dialog::reset();
  m_secondaryTokens.clear();
  m_primaryPast = 0;
}

const char* KvShareDialog::stateFileName() const { return kStateFile; }

// The two values must come from the same moment, because restore accepts the list only if the
// count equals what the primary engine restored.
void KvShareDialog::writeState(nlohmann::json& state) const {
  state = {{"primary-past", m_primaryPast}, {"secondary-tokens", m_secondaryTokens}};
}

// The secondary can come back without a cache because switchEngines fills it from the primary
// before it generates again.
bool KvShareDialog::mayRestoreEmpty(const std::string& role) const { return role == "secondary"; }

bool KvShareDialog::restore(const std::string& path) {
  // Cleared before the base runs, so a failed restore leaves no tokens of the former conversation
  // to replay.
  m_secondaryTokens.clear();
  m_primaryPast = 0;
  if (!Dialog::restore(path)) return false;
  // The base took n-past from the primary: what it has committed.
  m_primaryPast = m_counters.nPast;
  const std::string dir = saveDirectory(path);
  // The comparison keeps the unsigned subtraction from wrapping. With a context of 4096 and 4000
  // entries committed, room is 96 and the file may take 256 + 12 * 96 = 1408 bytes.
  const uint64_t room = m_ctx->nCtx() > m_primaryPast ? m_ctx->nCtx() - m_primaryPast : 0;
  nlohmann::json state;
  // A token is at most 11 characters and a comma.
  if (!readStateFile(dir, kStateFile, 256 + 12 * room, state)) return false;
  // A null state means no tokens are pending, so the primary's count alone describes the
  // conversation.
  if (state.is_null()) return true;
  const auto invalid = [&](const std::string& why) {
    if (auto log = loggerAt(kError)) tevra::logf(log, kError, "dialog-restore: {} : {} {}", dir, kStateFile, why);
    return false;
  };
  const auto past = state.is_object() ? state.find("primary-past") : state.end();
  // The listed tokens continue from the primary's committed count; with any other count they would
  // be replayed at the wrong place in the context.
  if (past == state.end() || !past->is_number_unsigned() || past->get<uint64_t>() != m_primaryPast) {
    return invalid(fmt::format("does not hold the primary engine's {} entries", m_primaryPast));
  }
  const auto tokens = state.find("secondary-tokens");
  if (tokens == state.end() || !tokens->is_array() || tokens->size() > room) {
    return invalid(fmt::format("holds no list of at most {} tokens", room));
  }
  const int64_t vocabulary = static_cast<int64_t>(m_ctx->nVocab());
  // Filled aside and moved in only when each token has passed, so a bad entry leaves the member
  // list empty.
  std::vector<int32_t> list;
  list.reserve(tokens->size());
  for (const nlohmann::json& token : *tokens) {
    if (!token.is_number_integer() || token.get<int64_t>() < 0 || token.get<int64_t>() >= vocabulary) {
      return invalid(fmt::format("holds {}, no token of the vocabulary of {}", token.dump(), vocabulary));
    }
    list.push_back(static_cast<int32_t>(token.get<int64_t>()));
  }
  m_secondaryTokens = std::move(list);
  m_counters.nPast = m_primaryPast + static_cast<uint32_t>(m_secondaryTokens.size());
  return true;
}

bool KvShareDialog::process(std::vector<int32_t>& tokens, TextCallback callback) {
  ResponseCallback response = ResponseCallback::text(std::move(callback));
  return process(tokens, response);
}

// Returns how many cache entries the secondary now holds, with 0 meaning failure. The file route
// runs in a fixed order inside one directory: both engines save, the files are converted, the
// secondary loads the result.
uint32_t KvShareDialog::switchEngines(Engine& primary, Engine& secondary) {
  if (enableInMemoryKvShare) return convertKV(primary, secondary);
  const std::string& name = m_ctx->getName();
  tevra::logf(loggerAt(kVerbose), kVerbose, "dialog: {} : switching engines", name);
  const std::filesystem::path directory = makePrivateDirectory(m_env->getCachePath(), name);
  if (directory.empty()) {
    tevra::logf(loggerAt(kError), kError, "dialog: {} : failed to create cache directory {}", name,
                (m_env->getCachePath() / (name + "-kv-share-XXXXXX")).string());
    return 0;
  }
  // Every step must succeed: a cache that was not saved, converted or restored would make the
  // secondary answer from the wrong context.
  uint32_t restored = 0;
  const std::string path = directory.string();
  if (primary.save(path) && secondary.save(path) && convertKV(directory, secondary)) {
    restored = static_cast<uint32_t>(secondary.restore(path, false));
  }
  // Runs after a failed step too, so cache files do not pile up. A directory that stays behind is
  // only logged, since the restored count is already settled.
  if (!removePrivateDirectory(directory)) {
    tevra::logf(loggerAt(kWarn), kWarn, "dialog: {} : cache files not closed/dir not found", name);
  }
  return restored;
}

bool KvShareDialog::process(std::vector<int32_t>& tokens, ResponseCallback& callback) {
  tevra::profiling::TraceScope scope(this, "process");
  if (failed()) return false;
  const auto start = std::chrono::steady_clock::now();
  Tensor logits;
  m_busy.store(false, std::memory_order_release);
  m_cancel.store(false, std::memory_order_release);
  clearError();

  const std::shared_ptr<Sampler> sampler = detail::primaryOf(m_samplers);
  const std::shared_ptr<Engine> primary = detail::primaryOf(m_engines);
  const auto found = m_engines.find("secondary");
  if (!sampler || !primary || found == m_engines.end() || !found->second) return false;
  Engine& secondary = *found->second;

  const uint64_t nCtx = m_ctx->nCtx();
  // The count already includes the secondary's listed tokens, so this one test also covers
  // replaying them to the primary.
  if (nCtx < m_counters.nPast + tokens.size()) {
    tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, tokens.size(), nCtx);
    if (!m_secondaryTokens.empty()) {
      // The primary would have to take the secondary's answer and the prompt: neither fits.
      throw tevra::ContextLimitException(fmt::format(
          "Context Size was exceeded: the primary engine cannot take the {} tokens the secondary engine generated "
          "and the prompt; reset the dialog to start a new conversation.",
          m_secondaryTokens.size()));
    }
    throw tevra::ContextLimitException("Context Size was exceeded.");
  }
  // The primary first takes what the secondary generated since the switch, then the prompt.
  const size_t promptSize = tokens.size();
  // This changes the caller's vector, which later becomes the one-token input of the loop. The
  // prompt size was taken before, so replayed tokens are not counted as prompt again.
  if (!m_secondaryTokens.empty()) tokens.insert(tokens.begin(), m_secondaryTokens.begin(), m_secondaryTokens.end());
  if (primary->process(tokens, logits, false) == 0 || primary->failed()) {
    return abort("engine prompt processing failed", callback);
  }
  // Counted from the primary's own total, because the vector now holds the replayed tokens as
  // well. With 10 committed, 2 replayed and a prompt of 5, the result is 10 + 7 = 17.
  m_counters.nPast = m_primaryPast + static_cast<uint32_t>(tokens.size());
  m_counters.nPrompt += static_cast<uint32_t>(promptSize);
  if (!primary->updateKV(m_counters.nPast)) return abort("primary KV update failed", callback);
  // The list is dropped only after the primary has committed its tokens; until then it is the one
  // record of what the primary lacks.
  m_primaryPast = m_counters.nPast;
  m_secondaryTokens.clear();

  int32_t token = sampler->process(logits, 0);
  if (token < 0) return abort("Sampling failed: the sampler returned no token.", callback);
  m_counters.lastToken = token;
  sampler->updateTokenHistory(token, 0);
  tokens.assign(1, token);
  // The token counts as generated but not yet in the past count, since it takes a cache entry only
  // when the secondary is fed with it.
  ++m_counters.nGenerated;

  m_kpis.prompt.add(microsecondsSince(start));
  if (const auto logger = loggerAt(kVerbose)) tevra::logf(logger, kVerbose, "{}", kpisToString(kpis(), " ", 1));
  const auto generateStart = std::chrono::steady_clock::now();

  if (m_ctx->isEos(token)) {
    callback.sendCode(Sentence::END, *m_tokenizer);
    return true;
  }
  // A declined token ends the turn as a success, before any switch, so the primary has nothing to
  // catch up on.
  if (!callback.deliver(tokens.data(), 1, Sentence::BEGIN, *m_tokenizer)) return true;

  const uint32_t restored = switchEngines(*primary, secondary);
  if (restored == 0) return abort("engine switch failed", callback);
  // The secondary's own count wins, because the next tokens are placed after what its cache really
  // holds.
  if (restored != m_counters.nPast) {
    tevra::logf(loggerAt(kWarn), kWarn, "dialog: {} : kv size mismatch {} expected {}", m_ctx->getName(), restored,
                m_counters.nPast);
    m_counters.nPast = restored;
  }
  secondary.updateKV(m_counters.nPast);
  m_secondaryTokens.reserve(nCtx);
  m_busy.store(true, std::memory_order_release);

  while (true) {
    if (m_cancel.load(std::memory_order_acquire)) {
      callback.sendCode(Sentence::END, *m_tokenizer);
      break;
    }
    // One token is fed per step, so with a context of 4096 the step at 4095 still runs and the one
    // at 4096 throws.
    if (nCtx < m_counters.nPast + tokens.size()) {
      tevra::logf(loggerAt(kWarn), kWarn, "Context limit exceeded ({} + {} > {})", m_counters.nPast, tokens.size(),
                  nCtx);
      m_busy.store(false, std::memory_order_release);
      throw tevra::ContextLimitException("Context Size was exceeded.");
    }
    // Kept because the slot is overwritten with the new token below, while the list needs the one
    // that went into the cache.
    const int32_t fed = tokens[0];
    if (secondary.process(tokens, logits, false) == 0 || secondary.failed()) {
      m_busy.store(false, std::memory_order_release);
      return abort("secondary engine processing failed", callback);
    }
    token = sampler->process(logits, 0);
    if (token < 0) {
      m_busy.store(false, std::memory_order_release);
      return abort("Sampling failed: the sampler returned no token.", callback);
    }
    m_counters.lastToken = token;
    tokens[0] = token;
    sampler->updateTokenHistory(token, 0);
    ++m_counters.nPast;
    ++m_counters.nGenerated;
    ++m_counters.decodeSteps;
    if (!secondary.updateKV(m_counters.nPast)) {
      m_busy.store(false, std::memory_order_release);
      return abort("secondary KV update failed", callback);
    }
    // Recorded only after the cache update succeeded, so the list matches what the secondary has
    // committed. If it is fed t1 and t2 and then draws the end token, the list is t1, t2.
    m_secondaryTokens.push_back(fed);
    if (m_ctx->isEos(token)) {
      callback.sendCode(Sentence::END, *m_tokenizer);
      break;
    }
    if (!callback.deliver(tokens.data(), 1, Sentence::CONTINUE, *m_tokenizer)) break;
  }
  m_busy.store(false, std::memory_order_release);
  m_kpis.generate.add(microsecondsSince(generateStart));
  if (const auto logger = loggerAt(kVerbose)) tevra::logf(logger, kVerbose, "{}", kpisToString(kpis(), " ", 1));
  return true;
}

}  // namespace dunmar
