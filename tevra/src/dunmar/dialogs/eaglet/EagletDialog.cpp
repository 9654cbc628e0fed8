// Construction, completion, token map and the small overrides of the "eaglet" dialog.
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/ResourceManager.hpp"
#include "support/pal/Files.hpp"

namespace dunmar {

namespace {

// Sets up a dialog that pairs a target engine ("primary") with a draft engine ("secondary") and
// tracks how many KV entries each holds. The constructor reads the settings; completeInit finishes
// once both engines are bound, checking the tensors that the tree and acceptance code look up by
// name. targetPast and draftPast are the shared record of the engines' counts: reset zeroes them,
// syncEnginesKV trims them, writeState saves them and restore brings them back. Embeddings are
// fetched through a per-token cache, and token input is refused.
constexpr const char* kNoTokens = "Eaglet does Not Supported tokens as input for now.";
// The engines' committed counts, beside the base files of a save.
constexpr const char* kStateFile = "eaglet.json";
// Two counts: anything much longer is no file of a save.
constexpr size_t kStateBytes = 4096;

}  // namespace

// Clearing leaves the vectors' storage in place, so records are refilled each cycle without new
// allocations up to their earlier lengths. Row 0 is where a fresh root samples its first
// candidates.
void DraftSequence::clear() noexcept {
  valid = false;
  active = false;
  skip = false;
  globalRow = 0;
  levelRow = 0;
  tokens.clear();
  nodes.clear();
  batchIndices.clear();
  pathProbs.clear();
}

EagletDialog::EagletDialog(const std::shared_ptr<Env>& env, const std::string& name, const nlohmann::json& config)
    : Dialog(env, name, config) {
  const auto sampler = m_samplers.find("primary");
  if (sampler == m_samplers.end() || !sampler->second) {
    throw std::runtime_error("\"target\" sampler not present in config!");
  }
  // Both roles share one sampler, so a setting changed while drawing draft candidates must be put
  // back before the target samples.
  candidateSampler = sampler->second.get();
  targetSampler = sampler->second.get();
  settings = EagletSettings::fromJson(config);
  sequenceCapacity = settings.sequenceCapacity();
  // Records are created up front and growth takes them by index, so references to them stay valid
  // while forks are added.
  sequences.resize(sequenceCapacity);
  generationLimit = m_ctx->nCtx();
  embeddingSize = m_ctx->nEmbd();
  draftVocabDiffers = m_ctx->nVocab() != m_ctx->draftNVocab();
  completeInit();
}

EagletDialog::~EagletDialog() = default;

// Can be called repeatedly: it returns early until exactly two engines are bound, and again once
// m_initComplete is set. A missing engine or hidden-state tensor throws, whereas a missing
// embedding tensor is reported through error() and leaves m_initComplete false.
void EagletDialog::completeInit() {
  Dialog::completeInit();
  if (m_engines.size() != 2 || m_initComplete) return;
  const auto target = m_engines.find("primary");
  if (target == m_engines.end() || !target->second)
    throw std::runtime_error("\"target\" engine not present in config!");
  const auto draft = m_engines.find("secondary");
  if (draft == m_engines.end() || !draft->second) throw std::runtime_error("\"draft\" engine not present in config!");
  void* buffer = nullptr;
  target->second->getIOBufferByName(buffer, targetHiddenName, true);
  if (!buffer) {
    throw std::runtime_error(
        fmt::format("EagleDialog::EagleDialog tensor '{}' not found in target model.", targetHiddenName));
  }
  buffer = nullptr;
  draft->second->getIOBufferByName(buffer, draftHiddenName, true);
  if (!buffer) {
    throw std::runtime_error(
        fmt::format("EagleDialog::EagleDialog tensor '{}' not found in draft model.", draftHiddenName));
  }
  buffer = nullptr;
  target->second->getIOBufferByName(buffer, targetEmbeddingName, true);
  if (!buffer) {
    target->second->getIOBufferByName(buffer, alternativeEmbeddingName, true);
    if (!buffer) {
      error(fmt::format("EagleDialog::EagleDialog tensor '{}' or '{}' not found in target model.",
                        targetEmbeddingName, alternativeEmbeddingName));
      return;
    }
    // Later lookups then find the tensor at the first try.
    targetEmbeddingName = alternativeEmbeddingName;
  }
  if (draftVocabDiffers) loadTokenMap();
  m_initComplete = true;
}

// The old map is dropped before the file is read, so a throw leaves it empty. The result is
// indexed by draft token id and yields the target's id; its size is also the width of a draft
// logits row when the vocabularies differ.
void EagletDialog::loadTokenMap() {
  tokenMap.clear();
  tokenMapEntries = 0;
  const std::string path = m_engines.at("secondary")->getTokenMapFilePath();
  if (path.empty()) throw std::runtime_error("EagletDialog: Can't access token map file : " + path);
  std::shared_ptr<unsigned char> buffer;
  tevra::ResourceManager& resources = *m_env->getResourceManager();
  if (!resources.loadBuffer(path, buffer) || !buffer) {
    throw std::runtime_error("EagletDialog: ResourceManager failed to load token map from: " + path);
  }
  const uint64_t size = resources.getBufferSize(path);
  tokenMap = parseTokenMap(reinterpret_cast<const char*>(buffer.get()), static_cast<size_t>(size), m_ctx->nVocab());
  tokenMapEntries = tokenMap.size();
}

void EagletDialog::reset() {
  m_nQueries = 0;
  m_counters.nPast = 0;
  m_counters.nPrompt = 0;
  m_counters.nGenerated = 0;
  m_counters.decodeSteps = 0;
  m_counters.lastToken = -1;
  m_jumpForwardTokens = 0;
  // Both counts must go back together with nPast, since the draft's attention mask is laid out
  // from draftPast.
  targetPast = 0;
  draftPast = 0;
  m_kpis.reset();
  Dialog::reset();
}

size_t EagletDialog::getEmbeddingVectors() {
  const std::shared_ptr<Engine>& target = m_engines["primary"];
  return target ? target->getEmbeddingVectors() : 0;
}

bool EagletDialog::bindEngine(const std::string& role, std::shared_ptr<Engine> engine) {
  if (!Dialog::bindEngine(role, std::move(engine))) return false;
  const auto start = std::chrono::steady_clock::now();
  loadTokenMap();
  m_kpis.bindEngine.add(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()));
  return true;
}

bool EagletDialog::syncEnginesKV() {
  // Both engines hold the same count at the end of an answer (the draft one position behind
  // in tokens, the target without the pending token); neither keeps more than n-past.
  const uint32_t targetEnd = std::min(m_counters.nPast, targetPast);
  // Each member is updated only after its engine has accepted the count. With nPast 50, targetPast
  // 49 and draftPast 52, the target is set to 49 and the draft to 50.
  if (!m_engines.at("primary")->updateKV(targetEnd)) return false;
  targetPast = targetEnd;
  const uint32_t draftEnd = std::min(m_counters.nPast, draftPast);
  if (!m_engines.at("secondary")->updateKV(draftEnd)) return false;
  draftPast = draftEnd;
  return true;
}

const char* EagletDialog::stateFileName() const { return kStateFile; }

void EagletDialog::writeState(nlohmann::json& state) const {
  state = {{"draft-past", draftPast}, {"target-past", targetPast}};
}

bool EagletDialog::restore(const std::string& path) {
  if (!Dialog::restore(path)) return false;
  const std::string dir = saveDirectory(path);
  const std::string file = pal::paths::join(dir, kStateFile);
  // Between queries the draft holds an entry for every position the target holds.
  uint64_t draft = m_counters.nPast;
  nlohmann::json state;
  if (!readStateFile(dir, kStateFile, kStateBytes, state)) return false;
  // A null state keeps the default, nPast, as the draft's count. Anything else must be an object
  // with an unsigned draft-past, or the restore fails.
  if (!state.is_null()) {
    const auto count = state.is_object() ? state.find("draft-past") : state.end();
    if (count == state.end() || !count->is_number_unsigned()) {
      if (auto log = loggerAt(kError)) tevra::logf(log, kError, "dialog-restore: {} : {} is not readable", dir, file);
      return false;
    }
    draft = count->get<uint64_t>();
    const auto target = state.find("target-past");
    // A mismatch only warns, because the target's count is taken from nPast and not from this
    // value.
    if (target == state.end() || *target != m_counters.nPast) {
      if (auto log = loggerAt(kWarn))
        tevra::logf(log, kWarn, "dialog-restore: {} : target-past of {} differs from the target's {} entries", dir,
                    file, m_counters.nPast);
    }
  }
  // The conversation goes on from the target's count; a draft never runs ahead of it.
  targetPast = m_counters.nPast;
  // The minimum is taken in 64 bits, before narrowing. With nPast 100, a saved 98 stays 98 and a
  // saved 130 becomes 100.
  draftPast = static_cast<uint32_t>(std::min<uint64_t>(draft, m_counters.nPast));
  if (!m_engines.at("primary")->updateKV(targetPast) || !m_engines.at("secondary")->updateKV(draftPast)) {
    if (auto log = loggerAt(kError))
      tevra::logf(log, kError, "dialog-restore: {} : the engines do not hold target {} and draft {} entries", dir,
                  targetPast, draftPast);
    return false;
  }
  return true;
}

bool EagletDialog::process(std::vector<int32_t>&, TextCallback) {
  tevra::logf(loggerAt(kError), kError, "{}", kNoTokens);
  return false;
}

bool EagletDialog::process(std::vector<int32_t>&, ResponseCallback&) {
  tevra::logf(loggerAt(kError), kError, "{}", kNoTokens);
  return false;
}

// The cache is keyed by token alone, so rowBytes matters only at a token's first request and must
// be the same for all callers.
const std::vector<uint8_t>& EagletDialog::embeddingOf(int32_t token, size_t rowBytes) {
  const auto it = embeddingCache.find(token);
  if (it != embeddingCache.end()) return it->second;
  std::vector<uint8_t> row(rowBytes, 0);
  m_tokenToEmbedding(*this, token, row.data(), static_cast<uint32_t>(rowBytes));
  return embeddingCache.emplace(token, std::move(row)).first->second;
}

// Rows are appended in token order, repeats included; out is not cleared, so callers do that
// first.
void EagletDialog::appendEmbeddings(const std::vector<int32_t>& tokens, size_t rowBytes, std::vector<uint8_t>& out) {
  for (const int32_t token : tokens) {
    const std::vector<uint8_t>& row = embeddingOf(token, rowBytes);
    out.insert(out.end(), row.begin(), row.end());
  }
}

// The message is written before the release store, so a thread that reads the flag as true with
// acquire order also sees the message.
void EagletDialog::failQuery(const std::string& message) {
  m_lastError = message;
  m_error.store(true, std::memory_order_release);
}

}  // namespace dunmar
