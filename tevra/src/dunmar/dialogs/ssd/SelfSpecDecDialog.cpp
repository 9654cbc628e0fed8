// The "ssd-q1" dialog: configuration, the tree shape, the forecast prefix and the small
// overridden operations.
#include "dunmar/dialogs/ssd/SelfSpecDecDialog.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialog/PrimaryRole.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/sampler/SamplerParams.hpp"
#include "support/Trace.hpp"

namespace dunmar {

using nlohmann::json;

namespace {

// Bad tree shapes are refused through this one exception, with the config key in its text. Thrown
// while the constructor runs, it leaves no dialog object behind.
[[noreturn]] void refuseBranches(const std::string& why) { throw std::runtime_error("\"branches\": " + why); }

// One children count: integers and numbers (a fraction cut off); a negative count is
// refused, any other type is the JSON library's type error.
uint64_t readCount(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0) {
    refuseBranches("negative count " + value.dump());
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Written as !(d >= 0.0) so that NaN is refused as well. The upper bound is 2^64, from where a
    // cast to uint64_t is undefined. 2.9 passes and becomes 2.
    if (!(d >= 0.0) || d >= 18446744073709551616.0) refuseBranches("count out of range " + value.dump());
    return static_cast<uint64_t>(d);
  }
  return value.get<uint64_t>();
}

// The levels of "branches": the entries of an array, the member values of an object, or the
// value itself. An integer is a level of one count, an array a level of its counts; other
// elements are skipped.
std::vector<std::vector<uint64_t>> readBranches(const json& value) {
  // These point into value, which outlives them. An object gives its members in the sorted key
  // order of nlohmann::json, so members named "2" and "10" arrive with "10" first.
  std::vector<const json*> elements;
  if (value.is_array() || value.is_object()) {
    for (const json& element : value) elements.push_back(&element);
  } else {
    elements.push_back(&value);
  }
  std::vector<std::vector<uint64_t>> levels;
  for (const json* element : elements) {
    // [3, [2, 1]] gives the levels {3} and {2, 1}. A fraction counts inside an array but is
    // skipped at this depth: [[2.5], 3] gives {2} and {3}, while [2.5, 3] gives {3} alone.
    if (element->is_number_integer()) {
      levels.push_back({readCount(*element)});
    } else if (element->is_array()) {
      std::vector<uint64_t> level;
      for (const json& entry : *element) level.push_back(readCount(entry));
      // gen_attention_map takes the maximum and the last count of a level, so a level must hold at
      // least one. The number in the message counts the levels kept so far, not the skipped
      // elements.
      if (level.empty()) refuseBranches(fmt::format("level {} is empty", levels.size()));
      levels.push_back(std::move(level));
    }
  }
  if (levels.empty()) refuseBranches("no level given");
  return levels;
}

}  // namespace

SelfSpecDecDialog::SelfSpecDecDialog(const std::shared_ptr<Env>& env, const std::string& name,
                                     const nlohmann::json& config)
    : Dialog(env, name, config) {
  // A borrowed pointer: m_samplers keeps the ownership, and the pointer is null when there is no
  // primary sampler.
  m_sampler = detail::primaryOf(m_samplers).get();
  const bool object = config.is_object();
  if (object && config.contains("ssd-version") && config.at("ssd-version").get<int64_t>() > 1) {
    tevra::logf(loggerAt(kWarn), kWarn, "newer ssd-version in config!");
  }
  m_nVocab = static_cast<uint32_t>(m_ctx->nVocab());
  if (object && config.contains("branches")) {
    m_branches = readBranches(config.at("branches"));
  } else {
    tevra::logf(loggerAt(kWarn), kWarn,
                "No branching specification provided in the config. Using default branching of [3]");
  }
  // gen_attention_map reads both m_branches and m_nLevels, so they must be set before the call on
  // the next line.
  m_nLevels = m_branches.size();
  m_attentionMap = gen_attention_map(m_ctx->nCtx());
  if (object && config.contains("forecast-prefix")) m_forecastPrefix = config.at("forecast-prefix").get<uint64_t>();
  // The forecast ids start right behind the vocabulary, so they can't collide with a real token
  // id.
  m_forecastTokenBase = m_nVocab;
  if (object && config.contains("prefix-quant")) m_prefixQuant = config.at("prefix-quant").get<uint64_t>();
  if (object && config.contains("forecast-prefix-name")) {
    m_forecastPrefixName = config.at("forecast-prefix-name").get<std::string>();
  }
  if (object && config.contains("n-streams")) m_nStreams = config.at("n-streams").get<uint32_t>();
  if (object && config.contains("p-threshold")) m_pThreshold = config.at("p-threshold").get<float>();
  // Comes last because it restores the prefix, which needs the lengths and the name read above.
  completeInit();
}

SelfSpecDecDialog::~SelfSpecDecDialog() = default;

// Returns the parent index of each position in a tree step, -1 for the root, and fills
// m_levelCandidates, m_levelSizes and m_treeSize on the way. For levels {3} and {2, 1} the tree
// part is -1, 0, 0, 0, 1, 1, 2, 3: eight nodes, level sizes 3 and 4. Parents come before their
// children, which the mask, the verification and the tree building rely on.
std::vector<int32_t> SelfSpecDecDialog::gen_attention_map(uint64_t limit) {
  tevra::profiling::TraceScope scope(this, "gen_attention_map");
  std::vector<int32_t> map{-1};
  size_t levelBegin = 0;
  size_t levelEnd = 1;
  for (size_t b = 0; b < m_nLevels; ++b) {
    const std::vector<uint64_t>& counts = m_branches[b];
    for (const uint64_t count : counts) {
      // Checked before any arithmetic on the counts, so that neither the + 1 nor the sum with
      // map.size() below can wrap around.
      if (count > limit) refuseBranches(fmt::format("count {} exceeds the context of {}", count, limit));
    }
    // One candidate more than the widest node needs, because build_sample_tree may skip the one
    // that equals the parent's token.
    m_levelCandidates.push_back(*std::max_element(counts.begin(), counts.end()) + 1);
    for (size_t p = levelBegin; p < levelEnd; ++p) {
      const size_t k = p - levelBegin;
      // The last count serves the remaining nodes of the level: with {2, 1} and three parents, the
      // children number 2, 1 and 1.
      const uint64_t children = k < counts.size() ? counts[k] : counts.back();
      if (map.size() + children > limit) {
        refuseBranches(fmt::format("the tree does not fit the context of {}", limit));
      }
      map.insert(map.end(), children, static_cast<int32_t>(p));
    }
    // A single node may have a count of 0, but a whole level without nodes would leave the next
    // one without parents.
    if (map.size() == levelEnd) refuseBranches(fmt::format("level {} gives no node", b));
    m_levelSizes.push_back(map.size() - levelEnd);
    levelBegin = levelEnd;
    levelEnd = map.size();
  }
  m_treeSize = map.size();
  // A step runs the N tree nodes plus L forecast positions for each of them: eight nodes and two
  // levels make 24 positions.
  const uint64_t positions = m_treeSize * (m_nLevels + 1);
  if (positions > limit) {
    refuseBranches(fmt::format("a step of {} positions does not fit the context of {}", positions, limit));
  }
  for (uint64_t i = 0; i < m_treeSize; ++i) {
    map.push_back(static_cast<int32_t>(i));
    // Each node's forecast positions form a chain: the first hangs on the node, the others on the
    // position just before. Forecast j of node i therefore sits at N + L * i + j, the row formula
    // that processFollowOnGeneration uses.
    for (uint64_t j = 1; j < m_nLevels; ++j) map.push_back(static_cast<int32_t>(map.size() - 1));
  }
  return map;
}

// Writes the same run of L ids count times, one run per node, in the order of the chains in the
// attention map. With a vocabulary of 32000, two levels and count 2 the result is 32000, 32001,
// 32000, 32001.
void SelfSpecDecDialog::gen_forecast_tokens(size_t count, std::vector<int32_t>& out) const {
  tevra::profiling::TraceScope scope(const_cast<SelfSpecDecDialog*>(this), "gen_forecast_tokens");
  out.clear();
  out.reserve(count * m_nLevels);
  const auto base = static_cast<int32_t>(m_forecastTokenBase);
  for (size_t c = 0; c < count; ++c) {
    for (uint64_t j = 0; j < m_nLevels; ++j) out.push_back(base + static_cast<int32_t>(j));
  }
}

void SelfSpecDecDialog::restorePrefix(Engine& engine) {
  // The restored length must match the configured one exactly, since nPast is set from the
  // configuration and later positions are counted from there.
  const size_t restored = engine.restore(m_forecastPrefixName, true);
  const uint64_t expected = m_forecastPrefix + m_prefixQuant;
  if (restored != expected) {
    throw std::runtime_error(
        fmt::format("SSD : Loaded {} KV$ from {} but expected {} KV$", restored, m_forecastPrefixName, expected));
  }
}

void SelfSpecDecDialog::completeInit() {
  if (m_initialized) return;
  Dialog::completeInit();
  // Leaving here or below without setting m_initialized lets a later call try again.
  if (m_engines.empty()) return;
  const std::shared_ptr<Engine> engine = detail::primaryOf(m_engines);
  if (!engine) {
    error("\"primary\" engine not present in config!");
    return;
  }
  const uint64_t start = m_clock();
  restorePrefix(*engine);
  m_counters.nPast = static_cast<uint32_t>(m_forecastPrefix + m_prefixQuant);
  m_kpis.restore.add(m_clock() - start);
  m_initialized = true;
}

void SelfSpecDecDialog::reset() {
  Dialog::reset();
  // Set after the base reset so that this value stands: the next prompt begins behind the restored
  // prefix, not at position 0.
  m_counters.nPast = static_cast<uint32_t>(m_forecastPrefix + m_prefixQuant);
  if (const std::shared_ptr<Engine> engine = detail::primaryOf(m_engines)) restorePrefix(*engine);
}

bool SelfSpecDecDialog::save(const std::string& path) {
  // A stream count of 0 or 1 passes to the base class; more streams end in an exception, not in a
  // false result.
  if (m_nStreams >= 2) throw std::runtime_error("Save is unsupported for multistream dialogs.");
  return Dialog::save(path);
}

bool SelfSpecDecDialog::restore(const std::string& path) {
  if (m_nStreams >= 2) throw std::runtime_error("Restore is unsupported for multistream dialogs.");
  return Dialog::restore(path);
}

int32_t SelfSpecDecDialog::getSamplerParams(std::string& out) {
  const std::shared_ptr<Sampler> sampler = detail::primaryOf(m_samplers);
  // Without a primary sampler out is left untouched, and the 0 tells the caller so.
  if (!sampler) return 0;
  detail::writeSamplerParams(sampler.get(), out);
  return 1;
}

int32_t SelfSpecDecDialog::setSamplerParam(const std::string& key, const std::string& value) {
  return detail::setSamplerParam(detail::primaryOf(m_samplers).get(), loggerAt(kError), key, value);
}

bool SelfSpecDecDialog::isEos(int32_t token) { return m_ctx->isEos(token); }
int32_t SelfSpecDecDialog::getBosToken() { return m_ctx->bosToken(); }
int32_t SelfSpecDecDialog::getEosToken() { return m_ctx->eosToken(); }
int32_t SelfSpecDecDialog::getPadToken() { return m_ctx->padToken(); }
size_t SelfSpecDecDialog::getContextSize() { return m_ctx->nCtx(); }
size_t SelfSpecDecDialog::getVocabSize() { return m_ctx->nVocab(); }
uint64_t SelfSpecDecDialog::getEngineEmbeddings() { return m_engines.at("primary")->getEmbeddingVectors(); }

// Queries run through the TextCallback overloads; this form does no work and reports failure.
bool SelfSpecDecDialog::process(std::vector<int32_t>&, ResponseCallback&) { return false; }

}  // namespace dunmar
