/*
 * Plays the part of a language model engine with behaviour fixed by JSON and public fields, and
 * logs its calls in one process-wide list. Plain steps take their logits from a script, from fixed
 * rows per position or from a batch script. In sequence mode a hash of the tokens on a position's
 * path decides the next token, so chains, trees and masked batches of the same tokens agree. Such
 * a step leaves its positions pending, and updateKV then moves the kept ones into the cache, where
 * the next step finds its starting state. Misuse of the cache, masks or forecast settings is
 * recorded as a violation and fails the call, and further failures are injected by call index or
 * operation name.
 */
#include "ScriptedEngine.hpp"

#include "support/Exception.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"
#include "dunmar/kv/KVCacheBuffer.hpp"

namespace tevra::test {

namespace {

// Both counters span all instances. A constructor that throws touches neither, since its count
// comes last and no destructor runs for it.
std::atomic<int> g_built{0};
std::atomic<int> g_destroyed{0};

// The two vectors run in parallel: entry i was logged by thread i, so both must be changed under
// the same lock.
struct CallLog {
  std::mutex mutex;
  std::vector<std::string> entries;
  std::vector<std::thread::id> threads;
};

// The SplitMix64 step. Unsigned arithmetic wraps, so results are the same on each run and
// platform, and different inputs never give the same output.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Folds one token into the state of the tokens before it, so order matters. The 1 is added so that
// token 0 does not multiply to zero and vanish from the hash.
uint64_t extend(uint64_t state, int32_t token) { return mix(state ^ (static_cast<uint64_t>(token) + 1) * 0x100000001B3ull); }

bool listed(const std::vector<uint64_t>& list, uint64_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

CallLog& callLog() {
  static CallLog log;
  return log;
}

// Unlike the json member of this name, it accepts a config that is not an object and answers the
// fallback. A key of the wrong type still throws.
template <class T>
T value(const nlohmann::json& config, const char* key, T fallback) {
  if (!config.is_object()) return fallback;
  const auto it = config.find(key);
  return it == config.end() ? fallback : it->get<T>();
}

}  // namespace

// Reads the whole configuration first, then applies the delay and the injected exception, so a
// failing build costs its delay as well.
ScriptedEngine::ScriptedEngine(dunmar::Context& ctx, const nlohmann::json& config)
    : dunmar::Engine(ctx, "scripted", config) {
  m_features = value<uint32_t>(config, "features", OUTPUT_LOGITS);
  m_inputType = value<uint32_t>(config, "input-type", 1);
  if (config.is_object() && config.contains("policy")) {
    m_hasPolicy = true;
    m_policy = static_cast<dunmar::PerformanceProfile>(config.at("policy").get<uint32_t>());
  }
  // Fields missing from the JSON keep the value already in param, which lets the per-layer
  // parameters start as a copy of the main ones and override only some of them.
  const auto readParam = [&config](const char* key, TensorParam& param) {
    if (!config.is_object() || !config.contains(key)) return;
    const nlohmann::json& p = config.at(key);
    param.dataType = value<std::string>(p, "datatype", param.dataType);
    param.scale = value<double>(p, "scale", param.scale);
    param.offset = value<int32_t>(p, "offset", param.offset);
    param.bytes = value<uint64_t>(p, "bytes", param.bytes);
  };
  readParam("tensor-param", m_tensorParam);
  m_perLayerTensorParam = m_tensorParam;
  readParam("per-layer-tensor-param", m_perLayerTensorParam);
  script = value<std::vector<int32_t>>(config, "script", {});
  const std::string logits = value<std::string>(config, "logits", "f32");
  // An unrecognised name falls through to 32-bit floats.
  m_logitsType = logits == "u8"     ? dunmar::Tensor::UFIXED_8
                 : logits == "u16"  ? dunmar::Tensor::UFIXED_16
                 : logits == "none" ? dunmar::Tensor::NO_TYPE
                                    : dunmar::Tensor::FLOAT_32;
  m_logitsScale = value<double>(config, "scale", 1.0);
  m_logitsOffset = value<int32_t>(config, "offset", 0);
  // The buffer is counted in bytes, not entries, because the element size depends on the chosen
  // type.
  m_logits.assign(ctx.nVocab() * dunmar::Tensor::elementSize(m_logitsType), 0);
  rowBytes = value<size_t>(config, "row-bytes", 0);
  perLayerRowBytes = value<size_t>(config, "per-layer-row-bytes", 0);
  crossAttention = value<bool>(config, "cross-attention", false);
  refuseEos = value<bool>(config, "refuse-eos", false);
  loraAdapters = value<std::vector<std::string>>(config, "lora-adapters", {});
  longContext = value<bool>(config, "long-context", false);
  batchScript = value<std::vector<std::vector<int32_t>>>(config, "batch-script", {});
  for (const std::string& name : value<std::vector<std::string>>(config, "refuse", {})) refused.insert(name);
  m_settings = std::make_unique<nlohmann::json>(value<nlohmann::json>(config, "settings", nlohmann::json::object()));
  m_encoderMode = std::make_unique<nlohmann::json>(nlohmann::json::object());
  // Only keys that are present are copied, so the later lookups can tell an absent setting from a
  // given one and use their own fallback.
  for (const char* key : {"encoder-rows", "output-tensor-param", "output-dims", "input-names", "image-output"}) {
    if (config.is_object() && config.contains(key)) (*m_encoderMode)[key] = config.at(key);
  }
  singleTurn = value<size_t>(config, "single-turn", singleTurn);
  positionLogits = value<std::vector<std::vector<float>>>(config, "position-logits", {});
  if (config.is_object() && config.contains("sequence")) {
    const nlohmann::json& model = config.at("sequence");
    sequence = true;
    seed = value<uint64_t>(model, "seed", 0);
    differ = value<double>(model, "differ", 0.0);
    differSeed = value<uint64_t>(model, "differ-seed", 1);
    differAt = value<std::vector<uint64_t>>(model, "differ-at", {});
    eosAt = value<std::vector<uint64_t>>(model, "eos-at", {});
    bigram = value<bool>(model, "bigram", false);
    eosAfter = value<std::vector<int32_t>>(model, "eos-after", {});
    // The forecast section sits inside the sequence branch: without a sequence model it is
    // ignored.
    if (config.contains("forecast")) {
      const nlohmann::json& f = config.at("forecast");
      forecast = true;
      forecastPrefix = value<uint64_t>(f, "prefix", 0);
      forecastAccuracy = value<double>(f, "accuracy", 1.0);
      forecastSeed = value<uint64_t>(f, "seed", 0);
      for (const auto& miss : value<std::vector<std::pair<uint64_t, int32_t>>>(f, "miss-at", {})) {
        forecastMissAt.push_back(miss);
      }
    }
  }
  restoreCount = value<size_t>(config, "restore-count", 0);
  if (config.is_object() && config.contains("kv-cache")) {
    const nlohmann::json& kv = config.at("kv-cache");
    kvCache = true;
    kvLayers = value<uint32_t>(kv, "layers", 2);
    kvHeads = value<uint32_t>(kv, "heads", 2);
    kvDim = value<uint32_t>(kv, "dim", 4);
    kvSeed = value<uint64_t>(kv, "seed", 1);
    kvScales = value<std::vector<std::pair<double, double>>>(kv, "scales", {});
  }
  if (config.is_object() && config.contains("training")) {
    training = true;
    trainingResult = value<std::vector<float>>(config.at("training"), "result", {});
  }
  const int delay = value<int>(config, "delay-ms", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  const std::string failure = value<std::string>(config, "throw", "");
  if (!failure.empty()) throw std::runtime_error(failure);
  // Counted last, so an engine whose construction threw is not reported as built.
  ++g_built;
}

ScriptedEngine::~ScriptedEngine() { ++g_destroyed; }

// Without position rows this overload leaves logits untouched, reports one row and does not
// advance the index that failCall refers to. With them, the tokens are noted as fed even when the
// step is then made to fail.
size_t ScriptedEngine::process(const std::vector<int32_t>& tokens, std::vector<float>& logits, bool) {
  record(fmt::format("{}.process({})", m_role, tokens));
  if (positionLogits.empty()) return 1;
  fedTokens.insert(fedTokens.end(), tokens.begin(), tokens.end());
  size_t result = 0;
  if (failStep(result)) return result;
  return positionRows(tokens.size(), logits);
}

// Hands out the configured rows in a cycle that continues across steps: with three rows, two steps
// of two positions get rows 0, 1 and then 2, 0. The list must not be empty, which both callers
// check. shortLogits drops floats from the end while the returned count stays full, so a caller
// sees fewer values than rows promise.
size_t ScriptedEngine::positionRows(size_t positions, std::vector<float>& logits) {
  logits.clear();
  for (size_t p = 0; p < positions; ++p) {
    const std::vector<float>& row = positionLogits[positionPos++ % positionLogits.size()];
    logits.insert(logits.end(), row.begin(), row.end());
  }
  logits.resize(logits.size() - std::min(shortLogits, logits.size()));
  return positions;
}

// Cell values name their place: row 2, column 3 holds 203.5. The row count is the number of inputs
// unless the configuration fixes it.
size_t ScriptedEngine::encoderRows(size_t inputs, std::vector<float>& output) {
  const size_t rows = value<size_t>(*m_encoderMode, "encoder-rows", inputs);
  const size_t width = m_ctx.nEmbd();
  output.resize(rows * width);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t k = 0; k < width; ++k) output[r * width + k] = static_cast<float>(100 * r + k) + 0.5f;
  }
  return rows;
}

size_t ScriptedEngine::process(const std::vector<int32_t>& tokens, const std::vector<int32_t>&,
                               std::vector<float>& output, bool) {
  record(fmt::format("{}.encode({})", m_role, tokens));
  size_t result = 0;
  if (failStep(result)) return result;
  return encoderRows(tokens.size(), output);
}

// The size and bytes are kept even for a failing step, but fedEmbeddings grows only after the
// failure check. A row size of 0 yields no rows, and bytes short of a full row are not counted.
size_t ScriptedEngine::process(const std::vector<uint8_t>& embeddings, const std::vector<int32_t>&,
                               std::vector<float>& output, bool) {
  record(fmt::format("{}.encodeEmbeddings({})", m_role, embeddings.size()));
  embeddingSteps.push_back(embeddings.size());
  lastEmbeddings = embeddings;
  size_t result = 0;
  if (failStep(result)) return result;
  if (!positionLogits.empty()) {
    fedEmbeddings.insert(fedEmbeddings.end(), embeddings.begin(), embeddings.end());
    return positionRows(rowBytes == 0 ? 0 : embeddings.size() / rowBytes, output);
  }
  return encoderRows(rowBytes == 0 ? 0 : embeddings.size() / rowBytes, output);
}

size_t ScriptedEngine::process(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs,
                               std::vector<uint8_t>& output) {
  std::vector<std::string> names;
  for (const auto& entry : inputs) names.push_back(entry.first);
  // The map has no fixed iteration order; sorting keeps the log entry the same from run to run.
  std::sort(names.begin(), names.end());
  record(fmt::format("{}.encodeImage({})", m_role, names));
  size_t result = 0;
  if (failStep(result)) return result;
  output.resize(value<size_t>(*m_encoderMode, "image-output", 0));
  // A byte ramp that restarts at 0 after 255. With no configured size the output is empty, yet the
  // call still reports success.
  for (size_t i = 0; i < output.size(); ++i) output[i] = static_cast<uint8_t>(i % 256);
  return 1;
}

void ScriptedEngine::getTensorDimensions(int32_t kind, std::vector<uint32_t>& dims) {
  record(fmt::format("{}.getTensorDimensions({})", m_role, kind));
  // Other kinds, and a missing setting, leave the caller's dimensions as they were.
  if (kind == 1) dims = value<std::vector<uint32_t>>(*m_encoderMode, "output-dims", dims);
}

void ScriptedEngine::getInputTensorNames(std::unordered_set<std::string>& names) {
  for (const auto& name : value<std::vector<std::string>>(*m_encoderMode, "input-names", {})) names.insert(name);
}

// Counts each step that reaches it, across the process overloads, and fires on the one whose
// zero-based index is failCall. The exceptions take precedence over the error text, and with
// neither the step just returns failResult. Callers rely on the increment: after this call,
// processCalls - 1 is the index of the current step.
bool ScriptedEngine::failStep(size_t& result) {
  const int call = processCalls++;
  if (call != failCall) return false;
  if (failContextLimit) throw tevra::ContextLimitException("Context Size was exceeded.");
  if (failThrows) throw std::runtime_error(failError.empty() ? "injected failure" : failError);
  if (!failError.empty()) {
    m_lastError = failError;
    m_error.store(true, std::memory_order_release);
  }
  result = failResult;
  return true;
}

// Produces one row with a single peak at the next scripted token, or at the end token once the
// script has run out. The buffer is reused and only lent to the tensor, so the next call changes
// the row a caller still holds.
void ScriptedEngine::writeLogits(dunmar::Tensor& out) {
  const size_t element = dunmar::Tensor::elementSize(m_logitsType);
  if (element == 0) {
    // "none": the tensor is left as the dialog made it.
    ++scriptPos;
    return;
  }
  const uint64_t vocab = m_logits.size() / element;
  int32_t next = scriptPos < script.size() ? script[scriptPos] : m_ctx.eosToken();
  ++scriptPos;
  // An impossible token is moved to entry 0, which keeps the writes below inside the buffer.
  if (next < 0 || static_cast<uint64_t>(next) >= vocab) next = 0;
  // Only the previous and the new largest entry change between steps.
  std::fill_n(m_logits.data() + m_argmax * element, element, uint8_t{0});
  // Remembered so that the next call can clear this entry. The old peak is erased before the new
  // one is written, which keeps the row right when both fall on the same token.
  m_argmax = static_cast<uint64_t>(next);
  uint8_t* top = m_logits.data() + m_argmax * element;
  if (m_logitsType == dunmar::Tensor::FLOAT_32) {
    const float high = 10.0f;
    std::memcpy(top, &high, sizeof high);
  } else {
    // All bits set is the largest unsigned value at either width: 255 for one byte, 65535 for two.
    std::fill_n(top, element, uint8_t{0xFF});
  }
  out.data = m_logits.data();
  out.type = m_logitsType;
  out.scale = m_logitsScale;
  out.offset = m_logitsOffset;
  out.count = vocab;
  out.dims = {1, static_cast<uint32_t>(vocab)};
  out.borrowed = true;
}

// The hook runs before the failure check, so it also sees steps that are made to fail. Sequence
// mode branches off before the pause handling here because it has its own.
size_t ScriptedEngine::process(const std::vector<int32_t>& tokens, dunmar::Tensor& out, bool logits_all) {
  record(fmt::format("{}.process({})", m_role, tokens));
  if (onProcess) onProcess();
  size_t result = 0;
  if (failStep(result)) return result;
  if (sequence) return sequenceDispatch(tokens, {}, out, logits_all);
  // The hook gets its chance to request a pause only if the step is longer than pauseAt. The
  // exchange consumes the request, so the repeated remainder runs normally. A paused step returns
  // the positions done and writes no logits.
  if (midProcess && pauseAt > 0 && tokens.size() > pauseAt) {
    midProcess();
    if (pauseFlag.exchange(false)) return pauseAt;
  }
  // The step still reports a row, but the tensor is empty and the script does not advance.
  if (processCalls - 1 == emptyLogitsCall) {
    out = dunmar::Tensor();
    return 1;
  }
  writeLogits(out);
  return 1;
}

// Each sequence in the batch gets its own one-row tensor. All rows read their scripts at the same
// index, which moves on once per step, and surplus rows share the last script: with two scripts,
// row 3 uses script 1.
size_t ScriptedEngine::process(const std::vector<int32_t>& tokens, const std::vector<uint64_t>& lengths,
                               std::vector<dunmar::Tensor>& logits, bool logits_all) {
  if (batchScript.empty()) return dunmar::Engine::process(tokens, lengths, logits, logits_all);
  record(fmt::format("{}.processBatch({},{})", m_role, tokens, lengths));
  if (onProcess) onProcess();
  size_t result = 0;
  if (failStep(result)) return result;
  const size_t rows = lengths.size();
  // A requested pause is shown as one row fewer than asked. It is consumed here and leaves the
  // script index alone.
  if (pauseFlag.exchange(false)) return rows == 0 ? 0 : rows - 1;
  const bool empty = processCalls - 1 == emptyLogitsCall;
  const size_t vocab = m_ctx.nVocab();
  // Sized before any row pointer is taken, since growing the outer vector later could move the
  // rows that the tensors point to.
  m_batchLogits.resize(rows);
  logits.resize(rows);
  for (size_t r = 0; r < rows; ++r) {
    const std::vector<int32_t>& own = batchScript[std::min(r, batchScript.size() - 1)];
    int32_t next = batchPos < own.size() ? own[batchPos] : m_ctx.eosToken();
    if (next < 0 || static_cast<size_t>(next) >= vocab) next = 0;
    m_batchLogits[r].assign(vocab, 0.0f);
    m_batchLogits[r][static_cast<size_t>(next)] = 10.0f;
    dunmar::Tensor& out = logits[r];
    out = dunmar::Tensor();
    if (empty) continue;
    out.data = m_batchLogits[r].data();
    out.type = dunmar::Tensor::FLOAT_32;
    out.count = vocab;
    out.dims = {1, static_cast<uint32_t>(vocab)};
  }
  ++batchPos;
  // A non-negative batchRows replaces the true count, so a test can report a number that disagrees
  // with the tensors.
  return batchRows >= 0 ? static_cast<size_t>(batchRows) : rows;
}

size_t ScriptedEngine::process(const std::vector<uint8_t>& embeddings, const std::vector<int32_t>& attention_map,
                               dunmar::Tensor& logits, bool logits_all) {
  return process(embeddings, std::vector<uint8_t>(), attention_map, logits, logits_all);
}

size_t ScriptedEngine::process(const std::vector<uint8_t>& embeddings,
                               const std::vector<uint8_t>& perLayer, const std::vector<int32_t>& attention_map,
                               dunmar::Tensor& out, bool logits_all) {
  record(fmt::format("{}.processEmbeddings({},{})", m_role, embeddings.size(), perLayer.size()));
  embeddingSteps.push_back(embeddings.size());
  size_t result = 0;
  if (failStep(result)) return result;
  const size_t rows = rowBytes == 0 ? 0 : embeddings.size() / rowBytes;
  // In sequence mode a row's first four bytes are its token id, so embedding steps and token steps
  // follow the same model. They are copied out because a row of arbitrary size need not be aligned
  // for an integer.
  if (sequence && rowBytes >= sizeof(int32_t)) {
    std::vector<int32_t> tokens(rows);
    for (size_t r = 0; r < rows; ++r) std::memcpy(&tokens[r], embeddings.data() + r * rowBytes, sizeof(int32_t));
    return sequenceDispatch(tokens, attention_map, out, logits_all);
  }
  if (midProcess && pauseAt > 0 && rows > pauseAt) {
    midProcess();
    if (pauseFlag.exchange(false)) return pauseAt;
  }
  writeLogits(out);
  // With cross attention the answer is the configured crossResult instead of the row count.
  return crossAttention ? crossResult : 1;
}

// The plain commit: afterwards the cache holds exactly n_past entries. With 5 cached and 3
// pending, 7 appends the first two pending positions, 3 cuts the cache back to three, and 9 is a
// violation. Outside sequence mode only the length is noted.
bool ScriptedEngine::updateKV(size_t n_past) {
  record(fmt::format("{}.updateKV({})", m_role, n_past));
  if (failKvStep()) return false;
  if (sequence) {
    if (n_past > cache.size() + stepTokens.size()) {
      violation(fmt::format("updateKV({}) passes the {} cached and {} processed positions", n_past, cache.size(),
                            stepTokens.size()));
      return false;
    }
    for (size_t p = 0; cache.size() < n_past; ++p) {
      // Forecast positions are placeholders with no real token, so they may be read from but never
      // kept in the cache.
      if (stepDepth.size() > p && stepDepth[p] >= 0) {
        violation(fmt::format("updateKV({}) keeps the forecast position {}", n_past, p));
        return false;
      }
      cache.push_back(stepTokens[p]);
      cacheState.push_back(stepState[p]);
    }
    cache.resize(n_past);
    cacheState.resize(n_past);
    // What was not kept is dropped here, so one step cannot be committed twice.
    clearStep();
  }
  kvLength = n_past;
  return true;
}

// Commits the selected positions of a tree or masked step. Everything is checked before the first
// append, so a refused selection leaves both the cache and the pending step as they were.
bool ScriptedEngine::updateKV(size_t n_past, const std::vector<bool>& selected) {
  // Outside sequence mode a selection is logged as the plain commit.
  if (!sequence || selected.empty()) return updateKV(n_past);
  record(fmt::format("{}.updateKV({},{})", m_role, n_past, selected));
  if (failKvStep()) return false;
  if (selected.size() != stepTokens.size()) {
    violation(fmt::format("keep mask of {} entries over {} positions", selected.size(), stepTokens.size()));
    return false;
  }
  // The kept positions must be one path: each one's parent holds what the one kept before it
  // holds (the same tokens from the cache on; a twin branch of equal tokens attends alike).
  const auto path = [this](int32_t p) {
    // Collects the tokens from p up to its root, last one first. For -1 the list is empty, which
    // is why the first position kept from a tree must be a root or hang below nothing but itself
    // in the comparison that follows.
    std::vector<int32_t> tokens;
    for (; p >= 0; p = stepParents[static_cast<size_t>(p)]) tokens.push_back(stepTokens[static_cast<size_t>(p)]);
    return tokens;
  };
  int32_t previous = -1;
  size_t kept = 0;
  for (size_t p = 0; p < selected.size(); ++p) {
    if (!selected[p]) continue;
    if (stepDepth.size() > p && stepDepth[p] >= 0) {
      violation(fmt::format("keep mask {} keeps the forecast position {}", selected, p));
      return false;
    }
    // A masked step can carry several independent sequences, so the single path rule for trees
    // does not apply to it.
    if (stepMasked) {
      // Several sequences may be kept; each kept position needs its parent kept.
      const int32_t parent = stepParents[p];
      if (parent >= 0 && !selected[static_cast<size_t>(parent)]) {
        violation(fmt::format("keep mask {} keeps position {} without its parent {}", selected, p, parent));
        return false;
      }
      ++kept;
      continue;
    }
    // Tokens are compared rather than indices. If positions 1 and 2 both hold token 7 under the
    // same parent, keeping 1 and then a child of 2 is accepted.
    if (path(stepParents[p]) != path(previous)) {
      violation(fmt::format("keep mask {} is no path: position {} has parent {}, not {}", selected, p,
                            stepParents[p], previous));
      return false;
    }
    previous = static_cast<int32_t>(p);
    ++kept;
  }
  // The caller's total must match: 10 cached and 3 kept allow 13 and nothing else.
  if (cache.size() + kept != n_past) {
    violation(fmt::format("updateKV({}) with {} kept over {} cached", n_past, kept, cache.size()));
    return false;
  }
  // Appending in index order puts parents before children, because a parent's index is always the
  // smaller one.
  for (size_t p = 0; p < selected.size(); ++p) {
    if (!selected[p]) continue;
    cache.push_back(stepTokens[p]);
    cacheState.push_back(stepState[p]);
  }
  clearStep();
  kvLength = n_past;
  return true;
}

// Keeps its own zero-based count, shared by both commit overloads. A selection that falls back to
// the plain commit is counted once, as it returns before reaching its own check.
bool ScriptedEngine::failKvStep() {
  if (updateKvCalls++ != failKvCall) return false;
  if (failKvThrows) throw std::runtime_error(failKvError.empty() ? "injected failure" : failKvError);
  m_lastError = failKvError;
  return true;
}

// Drops the pending step; the cache is not touched.
void ScriptedEngine::clearStep() {
  stepDepth.clear();
  stepMasked = false;
  stepTokens.clear();
  stepParents.clear();
  stepState.clear();
  stepLength.clear();
}

// Goes to the call log, where its order among the calls can be seen, and to this engine's list,
// which is not cleared by reset.
void ScriptedEngine::violation(const std::string& what) {
  record(m_role + ".violation(" + what + ")");
  violations.push_back(what);
}

// The model's greedy choice, a pure function of state and length, so two engines with one seed
// agree wherever nothing else is configured. Forced end positions win over the rest. Otherwise the
// hash picks a token and steps past end tokens, so an end comes only where it was asked for. The
// vocabulary needs at least one token that is no end token, or the search would not finish.
int32_t ScriptedEngine::predict(uint64_t state, uint64_t length) const {
  const uint64_t vocab = m_ctx.nVocab();
  if (listed(eosAt, length)) return m_ctx.eosToken();
  auto next = static_cast<int32_t>(mix(state ^ 0xA5A5A5A5ull) % vocab);
  while (m_ctx.isEos(next)) next = static_cast<int32_t>((static_cast<uint64_t>(next) + 1) % vocab);
  // Makes this engine disagree with an undisturbed one at listed lengths or for a share of states.
  // The draw lies in 0 to 0.999999, so a share of 0.25 catches hashes whose remainder is below
  // 250000. The choice then moves on to the following token that does not end the text.
  const bool differs = listed(differAt, length) ||
                       (differ > 0.0 && static_cast<double>(mix(state ^ mix(differSeed)) % 1000000u) / 1e6 < differ);
  if (differs) {
    do {
      next = static_cast<int32_t>((static_cast<uint64_t>(next) + 1) % vocab);
    } while (m_ctx.isEos(next));
  }
  return next;
}

uint64_t ScriptedEngine::extendState(uint64_t state, int32_t token) { return extend(state, token); }

// Runs the model over positions linked by parent indices, -1 marking a root, and leaves them
// pending for updateKV. Roots continue from the last cached state, or from their own entry in
// rootState when a mask gave each row its own view of the cache. Returns the number of positions,
// which sequenceDispatch turns into the row count for the caller; 0 means a violation.
size_t ScriptedEngine::sequenceStep(const std::vector<int32_t>& tokens, const std::vector<int32_t>& parents,
                                    dunmar::Tensor& out, bool logitsAll, const std::vector<uint64_t>* rootState,
                                    const std::vector<uint64_t>* rootLength) {
  if (parents.size() != tokens.size()) {
    violation(fmt::format("parent list of {} entries over {} tokens", parents.size(), tokens.size()));
    return 0;
  }
  if (tokens.size() > singleTurn) {
    violation(fmt::format("{} positions over the single-turn limit {}", tokens.size(), singleTurn));
    return 0;
  }
  const uint64_t vocab = m_ctx.nVocab();
  // In forecast mode 64 extra ids follow the vocabulary: id vocab + d stands for forecast depth d.
  // With a vocabulary of 100, token 102 has depth 2.
  const uint64_t forecastIds = forecast ? 64 : 0;
  for (const int32_t token : tokens) {
    if (token < 0 || static_cast<uint64_t>(token) >= vocab + forecastIds) {
      violation(fmt::format("token {} outside the vocabulary", token));
      return 0;
    }
  }
  const uint64_t base = cacheState.empty() ? mix(seed) : cacheState.back();
  // Restored prefix entries do not count, so length 1 is the first real token after the prefix.
  const uint64_t baseLength = cache.size() - std::min(prefixEntries, cache.size());
  stepTokens = tokens;
  stepParents = parents;
  stepMasked = rootState != nullptr;
  stepState.resize(tokens.size());
  stepLength.resize(tokens.size());
  stepDepth.assign(tokens.size(), -1);
  for (size_t p = 0; p < tokens.size(); ++p) {
    const int32_t parent = parents[p];
    // A parent has to come earlier in the list, since one forward pass computes the states and
    // reads the parent's result.
    if (parent < -1 || parent >= static_cast<int32_t>(p)) {
      violation(fmt::format("position {} has parent {}", p, parent));
      clearStep();
      return 0;
    }
    if (static_cast<uint64_t>(tokens[p]) >= vocab) {
      // A forecast id reads the context of the real position it follows.
      const auto depth = static_cast<int32_t>(static_cast<uint64_t>(tokens[p]) - vocab);
      // Depth 0 must sit directly under a real position, whose stored depth is -1, and depth d
      // under depth d - 1. The -2 for a missing parent matches no depth, so a forecast id can
      // never be a root.
      const int32_t above = parent < 0 ? -2 : stepDepth[static_cast<size_t>(parent)];
      if (above != depth - 1) {
        violation(fmt::format("forecast position {} of depth {} under a position of depth {}", p, depth, above));
        clearStep();
        return 0;
      }
      stepDepth[p] = depth;
      // State and length are copied unchanged down the forecast chain. Each of its positions thus
      // knows the real position it started from, and only the depth tells how far ahead it looks.
      stepState[p] = stepState[static_cast<size_t>(parent)];
      stepLength[p] = stepLength[static_cast<size_t>(parent)];
      continue;
    }
    if (parent >= 0 && stepDepth[static_cast<size_t>(parent)] >= 0) {
      violation(fmt::format("real position {} under the forecast position {}", p, parent));
      clearStep();
      return 0;
    }
    // A parent inside the step comes first, then the row's own root from the mask, then the shared
    // end of the cache. The length below is chosen in the same order and must stay in step with
    // this.
    const uint64_t from = parent >= 0 ? stepState[static_cast<size_t>(parent)] : rootState ? (*rootState)[p] : base;
    const uint64_t length = parent >= 0 ? stepLength[static_cast<size_t>(parent)] : rootLength ? (*rootLength)[p] : baseLength;
    stepState[p] = nextState(from, tokens[p]);
    stepLength[p] = length + 1;
  }
  const size_t element = dunmar::Tensor::elementSize(m_logitsType);
  // Without logitsAll only the last position gets a row, although the states of all positions are
  // kept for the commit.
  const size_t first = logitsAll ? 0 : tokens.size() - 1;
  const size_t rows = tokens.size() - first;
  m_sequenceLogits.assign(rows * vocab * element, 0);
  for (size_t r = 0; r < rows; ++r) {
    const size_t p = first + r;
    const int32_t depth = stepDepth[p];
    int32_t top = depth < 0 ? predict(stepState[p], stepLength[p]) : forecastTarget(stepState[p], stepLength[p], depth);
    // Looks at the position's own token, so it overrides the prediction whatever came before that
    // token. Forecast rows are exempt.
    if (depth < 0 && std::find(eosAfter.begin(), eosAfter.end(), tokens[p]) != eosAfter.end()) top = m_ctx.eosToken();
    // On a forecast miss the right token is the runner-up every other time.
    int32_t second = -1;
    // Only misses drawn by chance can get a runner-up. Misses listed in forecastMissAt never show
    // the right token in second place.
    if (depth >= 0 && !forecastMisses(stepLength[p], depth) &&
        mix(stepState[p] ^ mix(forecastSeed + 977u * static_cast<uint64_t>(depth))) % 2u == 0u) {
      second = greedyAhead(stepState[p], stepLength[p], depth);
      // The forecast was right, so the token is already the peak.
      if (second == top) second = -1;
    }
    uint8_t* row = m_sequenceLogits.data() + r * vocab * element;
    // Peak, runner-up and noise keep apart in each type: 8, 6 and below 1 for floats, 65535, 50000
    // and below 4096 for 16 bits, 255, 200 and below 64 for 8 bits. The noise comes from the
    // state, so equal contexts give equal rows.
    for (uint64_t i = 0; i < vocab; ++i) {
      const uint64_t noise = mix(stepState[p] + i);
      const bool peak = static_cast<int32_t>(i) == top;
      const bool runnerUp = static_cast<int32_t>(i) == second;
      if (m_logitsType == dunmar::Tensor::FLOAT_32) {
        const float x = peak ? 8.0f : runnerUp ? 6.0f : static_cast<float>(noise % 1000u) / 1000.0f;
        std::memcpy(row + i * element, &x, sizeof x);
      } else if (m_logitsType == dunmar::Tensor::UFIXED_16) {
        const auto x = static_cast<uint16_t>(peak ? 65535u : runnerUp ? 50000u : noise % 4096u);
        std::memcpy(row + i * element, &x, sizeof x);
      } else {
        row[i * element] = static_cast<uint8_t>(peak ? 255u : runnerUp ? 200u : noise % 64u);
      }
    }
  }
  // The first step's last row may be replaced whole (float logits only).
  if (sequenceSteps++ == 0 && !firstRow.empty() && m_logitsType == dunmar::Tensor::FLOAT_32) {
    // A replacement shorter than the vocabulary changes only the leading entries; a longer one is
    // cut so that it cannot run past the row.
    const size_t keep = std::min<size_t>(firstRow.size(), vocab);
    std::memcpy(m_sequenceLogits.data() + (rows - 1) * vocab * element, firstRow.data(), keep * sizeof(float));
  }
  out.data = m_sequenceLogits.data();
  out.type = m_logitsType;
  out.scale = m_logitsScale;
  out.offset = m_logitsOffset;
  out.count = rows * vocab;
  out.dims = {static_cast<uint32_t>(rows), static_cast<uint32_t>(vocab)};
  out.borrowed = true;
  return tokens.size();
}

// In bigram mode the state forgets all but the last token, so equal tokens predict alike in any
// context.
uint64_t ScriptedEngine::nextState(uint64_t from, int32_t token) const {
  return bigram ? extend(mix(seed), token) : extend(from, token);
}

// Follows the model's own choices past the given position. At length 5 and depth 1 it predicts a,
// extends to length 6 and predicts b, extends to length 7 and returns c. Depth 0 therefore gives
// the second token after the real position, since the first is that position's own prediction.
int32_t ScriptedEngine::greedyAhead(uint64_t state, uint64_t length, int32_t depth) const {
  int32_t x = predict(state, length);
  for (int32_t i = 0; i <= depth; ++i) {
    state = nextState(state, x);
    x = predict(state, ++length);
  }
  return x;
}

// Answers the token that greedyAhead finds, or a wrong one on a listed miss or when the draw
// reaches the accuracy. An accuracy of 1.0 thus fails only at listed places, because the draw
// stays below 1.
int32_t ScriptedEngine::forecastTarget(uint64_t state, uint64_t length, int32_t depth) const {
  const int32_t right = greedyAhead(state, length, depth);
  const uint64_t draw = mix(state ^ mix(forecastSeed + 1 + static_cast<uint64_t>(depth)));
  if (!forecastMisses(length, depth) && static_cast<double>(draw % 1000000u) / 1e6 < forecastAccuracy) return right;
  const uint64_t vocab = m_ctx.nVocab();
  // The added distance is 1 to vocab - 1, so the first candidate differs from the right token:
  // with 10 tokens, right 7 and a remainder of 4, it is 12 modulo 10 = 2. Skipping end tokens may
  // lead back to the right one, hence both tests in the loop.
  auto wrong = static_cast<int32_t>((static_cast<uint64_t>(right) + 1 + (draw >> 20) % (vocab - 1)) % vocab);
  while (wrong == right || m_ctx.isEos(wrong)) wrong = static_cast<int32_t>((static_cast<uint64_t>(wrong) + 1) % vocab);
  return wrong;
}

// The length is that of the real position that the forecast chain hangs from, not of the predicted
// token.
bool ScriptedEngine::forecastMisses(uint64_t length, int32_t depth) const {
  return std::find(forecastMissAt.begin(), forecastMissAt.end(), std::make_pair(length, depth)) != forecastMissAt.end();
}

// Checks that the settings sent through set describe the tokens of this step. An unset skip is
// fine while no forecast ids are present. Otherwise it must equal the configured prefix, and the
// offset must split the tokens: with offset 3 and five tokens, positions 0 to 2 are real and 3 and
// 4 are forecast ids.
bool ScriptedEngine::checkPrefixSettings(const std::vector<int32_t>& tokens) {
  if (!forecast) return true;
  const uint64_t vocab = m_ctx.nVocab();
  const bool anyForecast =
      std::any_of(tokens.begin(), tokens.end(), [vocab](int32_t t) { return static_cast<uint64_t>(t) >= vocab; });
  if (prefixSkip < 0 && !anyForecast) return true;
  if (prefixSkip != static_cast<int64_t>(forecastPrefix)) {
    violation(fmt::format("kv-prefix-skip {} where the forecast prefix is {}", prefixSkip, forecastPrefix));
    return false;
  }
  // A negative offset means no forecast part, so the split is placed after the last token.
  const int64_t offset = prefixOffset < 0 ? static_cast<int64_t>(tokens.size()) : prefixOffset;
  for (size_t p = 0; p < tokens.size(); ++p) {
    const bool forecastId = static_cast<uint64_t>(tokens[p]) >= vocab;
    if (forecastId != (static_cast<int64_t>(p) >= offset)) {
      violation(fmt::format("position {} (token {}) against kv-prefix-offset {}", p, tokens[p], offset));
      return false;
    }
  }
  return true;
}

// The hook runs before the flag is read, so a pause requested inside the hook takes effect in this
// step. For a step too short to pause, an earlier request stays raised.
bool ScriptedEngine::pausedBefore(size_t positions) {
  if (!midProcess || pauseAt == 0 || positions <= pauseAt) return false;
  midProcess();
  return pauseFlag.exchange(false);
}

// Tells the three forms of attention apart by length: empty is a chain, one entry per token is a
// parent list, and n * (cached + n) entries are mask rows. With 4 cached and 3 tokens a mask has
// 21 entries. Any other length is a violation.
size_t ScriptedEngine::sequenceDispatch(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attention,
                                        dunmar::Tensor& out, bool logitsAll, bool everyRow) {
  if (pausedBefore(tokens.size())) {
    // The positions before the pause run; a tree or masked step is given up whole.
    clearStep();
    if (attention.empty()) {
      const std::vector<int32_t> part(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(pauseAt));
      std::vector<int32_t> chain(part.size());
      // Each position follows the one before it, and the first gets -1 and continues the cache.
      for (size_t p = 0; p < chain.size(); ++p) chain[p] = static_cast<int32_t>(p) - 1;
      if (!checkPrefixSettings(part) || sequenceStep(part, chain, out, logitsAll) == 0) return 0;
    }
    return pauseAt;
  }
  const size_t n = tokens.size();
  size_t rows = 0;
  const bool emptyLogits = processCalls - 1 == emptyLogitsCall;
  if (!attention.empty() && attention.size() != n) {
    if (attention.size() != n * (cache.size() + n)) {
      violation(fmt::format("attention of {} entries over {} tokens and {} cached", attention.size(), n, cache.size()));
      return 0;
    }
    rows = maskedStep(tokens, attention, out, logitsAll);
  } else {
    if (!checkPrefixSettings(tokens)) return 0;
    std::vector<int32_t> parents = attention;
    if (parents.empty()) {
      parents.resize(n);
      for (size_t p = 0; p < n; ++p) parents[p] = static_cast<int32_t>(p) - 1;
    }
    rows = sequenceStep(tokens, parents, out, logitsAll);
  }
  // The step runs (and can be committed) but hands out no logits.
  if (emptyLogits && rows != 0) out = dunmar::Tensor();
  // sequenceStep counts positions, but a caller that asked for the last row alone is told 1.
  return logitsAll || everyRow ? rows : (rows == 0 ? 0 : 1);
}

// Turns mask rows into the parent list and starting states that sequenceStep needs, and refuses
// masks that describe no proper set of sequences. A valid row sees what its parent sees plus
// itself, so the nearest earlier position it attends is its parent.
size_t ScriptedEngine::maskedStep(const std::vector<int32_t>& tokens, const std::vector<int32_t>& mask,
                                  dunmar::Tensor& out, bool logitsAll) {
  const size_t n = tokens.size();
  const size_t cached = cache.size();
  const size_t width = cached + n;
  const uint64_t vocab = m_ctx.nVocab();
  // Prefix entries before this bound belong to forecast rows alone: real rows must mask them out.
  // The remaining prefix entries must be visible to each row.
  const size_t skip = std::min<size_t>(forecastPrefix, prefixEntries);
  std::vector<int32_t> parents(n, -1);
  std::vector<uint64_t> rootState(n, mix(seed));
  std::vector<uint64_t> rootLength(n, 0);
  // Drops the pending step too, so nothing from an earlier step can be committed after a refused
  // mask.
  const auto fail = [this](const std::string& what) {
    violation(what);
    clearStep();
    return size_t{0};
  };
  for (size_t p = 0; p < n; ++p) {
    const int32_t* row = mask.data() + p * width;
    const bool forecastRow = static_cast<uint64_t>(tokens[p]) >= vocab;
    for (size_t c = 0; c < prefixEntries && c < cached; ++c) {
      const int32_t expected = c < skip ? (forecastRow ? 1 : 0) : 1;
      if (row[c] != expected) return fail(fmt::format("row {} has {} at prefix entry {}", p, row[c], c));
    }
    // The state is rebuilt from the cached tokens this row can see and compared with the state
    // stored at commit time. Entries from another sequence lead to a different hash. Prefix
    // entries are left out of state and length alike.
    uint64_t state = mix(seed);
    uint64_t length = 0;
    int64_t last = -1;
    for (size_t c = prefixEntries; c < cached; ++c) {
      if (row[c] == 0) continue;
      state = nextState(state, cache[c]);
      ++length;
      last = static_cast<int64_t>(c);
      // Outside forecast mode every attended entry must continue the row's own sequence: no
      // entry of another one, no gap in its own.
      if (!forecast && !bigram && state != cacheState[c]) {
        return fail(fmt::format("row {} attends cached entry {} outside its sequence", p, c));
      }
    }
    // This check holds in all modes, including those where the entry by entry test above is
    // skipped.
    if (last >= 0 && state != cacheState[static_cast<size_t>(last)]) {
      return fail(fmt::format("row {} attends cached entries of another sequence", p));
    }
    rootState[p] = state;
    rootLength[p] = length;
    if (row[cached + p] != 1) return fail(fmt::format("row {} does not attend itself", p));
    for (size_t q = p + 1; q < n; ++q) {
      if (row[cached + q] != 0) return fail(fmt::format("row {} attends the later position {}", p, q));
    }
    int32_t parent = -1;
    // Scans backwards from p - 1 to 0; the decrement inside the condition keeps the unsigned index
    // from wrapping within the loop.
    for (size_t q = p; q-- > 0;) {
      if (row[cached + q] != 0) {
        parent = static_cast<int32_t>(q);
        break;
      }
    }
    parents[p] = parent;
    if (parent < 0) continue;
    const int32_t* above = mask.data() + static_cast<size_t>(parent) * width;
    // Parent and child must share their view of the cache, because the child inherits the parent's
    // state and its own root state goes unused.
    for (size_t c = prefixEntries; c < cached; ++c) {
      if (row[c] != above[c]) return fail(fmt::format("row {} and its parent {} differ at cached entry {}", p, parent, c));
    }
    for (size_t q = 0; q < static_cast<size_t>(parent); ++q) {
      if (row[cached + q] != above[cached + q]) {
        return fail(fmt::format("row {} and its parent {} differ at position {}", p, parent, q));
      }
    }
  }
  return sequenceStep(tokens, parents, out, logitsAll, &rootState, &rootLength);
}

size_t ScriptedEngine::process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attention_map,
                               dunmar::Tensor& out, bool logits_all) {
  if (!sequence) return dunmar::Engine::process(tokens, attention_map, out, logits_all);
  record(fmt::format("{}.processTree({},{})", m_role, tokens, attention_map));
  if (onProcess) onProcess();
  size_t result = 0;
  if (failStep(result)) return result;
  // Outside forecast mode the count covers all positions even if only the last row was requested.
  return sequenceDispatch(tokens, attention_map, out, logits_all, !forecast);
}

// Entries at or after the new position are removed first, so positions in the list strictly
// increase and a rewritten stretch replaces its old record.
bool ScriptedEngine::updateTokenCheckpoint(int32_t token, int32_t position) {
  record(fmt::format("{}.updateTokenCheckpoint({},{})", m_role, token, position));
  while (!checkpoint.empty() && checkpoint.back().second >= position) checkpoint.pop_back();
  checkpoint.emplace_back(token, position);
  return true;
}

// All or nothing: asking for more entries than exist removes none.
bool ScriptedEngine::removeTokenCheckpoint(uint64_t count) {
  record(fmt::format("{}.removeTokenCheckpoint({})", m_role, count));
  if (failRemoval || count > checkpoint.size()) {
    m_lastError = "no such checkpoint entries";
    return false;
  }
  checkpoint.resize(checkpoint.size() - count);
  return true;
}

// Finds how many leading checkpoint tokens equal the given ones and cuts the cache back to the end
// of that match. With checkpoints (5, 0) and (9, 3) and the tokens 5, 9, 7, two match, 4 positions
// remain and the answer is {2, -1}. With no match at all, one position and one checkpoint are
// still kept and reported.
std::pair<uint32_t, int32_t> ScriptedEngine::rewindKVCacheToPrefixMatch(
    const std::vector<int32_t>& tokens, uint32_t& n_past) {
  record(fmt::format("{}.rewindKVCacheToPrefixMatch({})", m_role, tokens));
  size_t matched = 0;
  while (matched < tokens.size() && matched < checkpoint.size() &&
         checkpoint[matched].first == tokens[matched]) {
    ++matched;
  }
  uint32_t count = 1;
  if (matched > 0) {
    const auto& [token, position] = checkpoint[matched - 1];
    // A matched end token keeps only the positions before its own.
    count = static_cast<uint32_t>(position) + (m_ctx.isEos(token) ? 0 : 1);
  }
  int32_t next = -1;
  // If the whole input matched and the record goes on, the token recorded next is handed back;
  // otherwise the answer is -1.
  if (matched == tokens.size() && matched < checkpoint.size()) next = checkpoint[matched].first;
  kvLength = count;
  n_past = count;
  // The cache is only ever shortened here, never padded up to the count.
  if (sequence && count < cache.size()) {
    cache.resize(count);
    cacheState.resize(count);
  }
  checkpoint.resize(std::max<size_t>(matched, std::min<size_t>(1, checkpoint.size())));
  return {static_cast<uint32_t>(std::max<size_t>(matched, 1)), next};
}

bool ScriptedEngine::load() {
  record(m_role + ".load");
  ++loadCount;
  return !failLoad;
}

bool ScriptedEngine::cacheEosEmbedding(const std::vector<uint8_t>& embedding) {
  record(fmt::format("{}.cacheEosEmbedding({})", m_role, embedding.size()));
  // Kept before the answer, so a refused embedding can still be inspected.
  eosEmbeddings.push_back(embedding);
  return !refuseEos;
}

bool ScriptedEngine::cacheEosPerLayerEmbedding(const std::vector<uint8_t>& embedding) {
  record(fmt::format("{}.cacheEosPerLayerEmbedding({})", m_role, embedding.size()));
  return true;
}

void ScriptedEngine::getTensorParam(int32_t kind, std::string& dataType, double& scale,
                                    int32_t& offset, uint64_t& byteWidth) {
  record(fmt::format("{}.getTensorParam({})", m_role, kind));
  // Fields missing from the configured output parameters leave the caller's values in place, while
  // the other kinds overwrite all four.
  if (kind == 1 && m_encoderMode->contains("output-tensor-param")) {
    const nlohmann::json& p = (*m_encoderMode)["output-tensor-param"];
    dataType = value<std::string>(p, "datatype", dataType);
    scale = value<double>(p, "scale", scale);
    offset = value<int32_t>(p, "offset", offset);
    byteWidth = value<uint64_t>(p, "bytes", byteWidth);
    return;
  }
  const TensorParam& param = kind == 15 ? m_perLayerTensorParam : m_tensorParam;
  dataType = param.dataType;
  scale = param.scale;
  offset = param.offset;
  byteWidth = param.bytes;
}

bool ScriptedEngine::getPerformancePolicy(dunmar::PerformanceProfile& policy) {
  if (!m_hasPolicy) return false;
  policy = m_policy;
  return true;
}

// Leaves m_hasPolicy alone, so getPerformancePolicy reports the new value only if the
// configuration named a policy.
bool ScriptedEngine::setPerformancePolicy(const dunmar::PerformanceProfile& policy) {
  record(fmt::format("{}.setPerformancePolicy({})", m_role, static_cast<uint32_t>(policy)));
  m_policy = policy;
  return true;
}

// Writes the cache length as text for restore to read back and, with a configured cache, a binary
// dump beside it. The directory must exist already, since opening a file does not create it and
// the call then answers false.
bool ScriptedEngine::save(const std::string& name) {
  record(fmt::format("{}.save({})", m_role, name));
  if (refused.count("save") != 0) return false;
  std::ofstream out(std::filesystem::path(name) / ("scripted." + m_role));
  out << kvLength;
  if (!kvCache) return static_cast<bool>(out);
  // The NPU engine's dump: header, keys [layer][head][dim][token], values
  // [layer][head][token][dim], key scales, value scales.
  dunmar::CacheFileSpec spec{};
  getCacheSpecOf(spec);
  const uint32_t T = spec.update_size;
  std::vector<uint8_t> keys, values;
  for (uint32_t l = 0; l < kvLayers; ++l)
    for (uint32_t h = 0; h < kvHeads; ++h)
      for (uint32_t d = 0; d < kvDim; ++d)
        for (uint32_t t = 0; t < T; ++t) keys.push_back(kvByte(true, l, h, t, d));
  for (uint32_t l = 0; l < kvLayers; ++l)
    for (uint32_t h = 0; h < kvHeads; ++h)
      for (uint32_t t = 0; t < T; ++t)
        for (uint32_t d = 0; d < kvDim; ++d) values.push_back(kvByte(false, l, h, t, d));
  std::ofstream dump(std::filesystem::path(name) / ("kv-cache." + m_role + ".qnn-htp"), std::ios::binary);
  dump.write(reinterpret_cast<const char*>(&spec), sizeof spec);
  dump.write(reinterpret_cast<const char*>(keys.data()), static_cast<std::streamsize>(keys.size()));
  dump.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size()));
  // First the key scales of all layers, then the value scales, each as a raw double.
  for (int which = 0; which < 2; ++which) {
    for (uint32_t l = 0; l < kvLayers; ++l) {
      const double scale = kvScale(which == 0, l);
      dump.write(reinterpret_cast<const char*>(&scale), sizeof scale);
    }
  }
  return static_cast<bool>(out) && static_cast<bool>(dump);
}

// The place is packed into one number with a multiplier per coordinate, and the lowest bit
// separates keys from values, so cells do not share a hash input while head, token and dim stay
// below their multipliers. The dump and getKVHead both use it and therefore agree byte for byte.
uint8_t ScriptedEngine::kvByte(bool key, uint32_t layer, uint32_t head, uint32_t token, uint32_t dim) const {
  const uint64_t at = (((static_cast<uint64_t>(layer) * 4099 + head) * 65537 + token) * 65539 + dim) * 2 + (key ? 1 : 0);
  return static_cast<uint8_t>(mix(kvSeed ^ mix(at)) % 256u);
}

// Layers beyond the configured list get a scale that grows with the index: layer 2 has 0.03 for
// keys and 0.06 for values.
double ScriptedEngine::kvScale(bool key, uint32_t layer) const {
  if (layer < kvScales.size()) return key ? kvScales[layer].first : kvScales[layer].second;
  return (key ? 0.01 : 0.02) * (layer + 1);
}

void ScriptedEngine::getCacheSpecOf(dunmar::CacheFileSpec& spec) const {
  spec = dunmar::CacheFileSpec{};
  // One key tensor and one value tensor per layer.
  spec.num_tensors = 2 * kvLayers;
  spec.dtype = 1;
  spec.n_heads = static_cast<uint16_t>(kvHeads);
  spec.embed_dim = static_cast<uint16_t>(kvDim);
  // The field has 16 bits; clamping stops a longer cache from wrapping to a small count.
  spec.update_size = static_cast<uint16_t>(std::min<uint64_t>(kvLength, 65535));
}

bool ScriptedEngine::getCacheSpec(dunmar::CacheFileSpec& spec) {
  if (!scripted("getCacheSpec", "") || !kvCache) return false;
  getCacheSpecOf(spec);
  return true;
}

// Fills data with T * D key bytes followed by T * D value bytes, so the buffer must hold twice
// that: with 3 tokens of 4 dims, values start at byte 12. Keys are ordered by token here, unlike
// in the dump, where dims come first. The token count is taken from the caller's spec.
bool ScriptedEngine::getKVHead(const dunmar::CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data,
                               double* scales) {
  record(fmt::format("{}.getKVHead({},{})", m_role, layer, head));
  if (!kvCache || refused.count("getKVHead") != 0 || failHead == std::make_pair(layer, head)) return false;
  auto* out = static_cast<uint8_t*>(data);
  const uint32_t T = spec.update_size, D = spec.embed_dim;
  for (uint32_t t = 0; t < T; ++t)
    for (uint32_t d = 0; d < D; ++d) {
      out[static_cast<size_t>(t) * D + d] = kvByte(true, layer, head, t, d);
      out[static_cast<size_t>(T + t) * D + d] = kvByte(false, layer, head, t, d);
    }
  scales[0] = kvScale(true, layer);
  scales[1] = kvScale(false, layer);
  return true;
}

size_t ScriptedEngine::restore(const std::string& name, bool) {
  record(fmt::format("{}.restore({})", m_role, name));
  // A configured count stands for a prefix made elsewhere: no file is read. In sequence mode it
  // becomes placeholder entries with token -1 and the seed state, so what follows is predicted as
  // if the cache were empty.
  if (restoreCount != 0) {
    kvLength = restoreCount;
    if (sequence) {
      cache.assign(restoreCount, -1);
      cacheState.assign(restoreCount, mix(seed));
      prefixEntries = restoreCount;
      clearStep();
    }
    return restoreCount;
  }
  std::ifstream in(std::filesystem::path(name) / ("scripted." + m_role));
  uint64_t saved = 0;
  // An unreadable file and a saved length of 0 are both failures, as a result of 0 means that
  // nothing was restored.
  if (!(in >> saved) || saved == 0) {
    m_lastError = "scripted: nothing saved in " + name;
    return 0;
  }
  kvLength = restoreResult != 0 ? restoreResult : saved;
  return static_cast<size_t>(kvLength);
}

// The content is not looked at: any non-empty image counts as one restored position.
size_t ScriptedEngine::restore(dunmar::KVCacheBuffer& buffer, bool) {
  record(fmt::format("{}.restoreImage({})", m_role, buffer.size));
  if (buffer.size == 0 || refused.count("restore") != 0) {
    m_lastError = "scripted: image refused";
    return 0;
  }
  kvLength = 1;
  return 1;
}

size_t ScriptedEngine::process(const void* embeddings, size_t bytes, const std::vector<int32_t>& attention_map,
                               dunmar::Tensor& logits, bool logits_all) {
  const auto* first = static_cast<const uint8_t*>(embeddings);
  // Copied into a vector so that the step takes the same route, and leaves the same log entry, as
  // one given embeddings directly.
  const std::vector<uint8_t> rows(first, first + bytes);
  return process(rows, std::vector<uint8_t>(), attention_map, logits, logits_all);
}

// Returns to an empty cache without prefix settings or errors. Script positions, call counts,
// injected failures and recorded violations stay, so failure indices keep counting across resets.
void ScriptedEngine::reset() {
  record(m_role + ".reset");
  checkpoint.clear();
  kvLength = 0;
  cache.clear();
  cacheState.clear();
  prefixEntries = 0;
  prefixSkip = -1;
  prefixOffset = -1;
  clearStep();
  m_error.store(false);
  m_lastError.clear();
}

// Only raises the flag. A step lowers it again when it acts on the pause.
void ScriptedEngine::pauseQuery() {
  ++pauseCount;
  pauseFlag.store(true);
  record(m_role + ".pauseQuery");
}

// Logs the call before answering, so refused operations show up in the log as well.
bool ScriptedEngine::scripted(const std::string& operation, const std::string& argument) {
  record(argument.empty() ? m_role + "." + operation : fmt::format("{}.{}({})", m_role, operation, argument));
  return refused.count(operation) == 0;
}

bool ScriptedEngine::applyLoraAdapter(const std::string& name) {
  if (onApplyLora) onApplyLora();
  const bool known = std::find(loraAdapters.begin(), loraAdapters.end(), name) != loraAdapters.end();
  // The name is logged even if the adapter is unknown, because scripted is evaluated first.
  if (!scripted("applyLoraAdapter", name) || !known) return false;
  m_appliedAdapter = name;
  return true;
}

bool ScriptedEngine::setLoraStrength(const std::string& tensor, float value) {
  return scripted("setLoraStrength", fmt::format("{},{}", tensor, value));
}

bool ScriptedEngine::releaseLoraAdapter(const std::string& name) {
  if (!scripted("releaseLoraAdapter", name)) return false;
  // Releasing an adapter other than the applied one succeeds and leaves the applied one in place.
  if (m_appliedAdapter == name) m_appliedAdapter.clear();
  return true;
}

std::string ScriptedEngine::getAppliedLoraAdapter() {
  // Called for its log entry alone: the answer is ignored, so this operation cannot be refused.
  scripted("getAppliedLoraAdapter", "");
  return m_appliedAdapter;
}

bool ScriptedEngine::setExecutionPriority(uint32_t priority) {
  return scripted("setExecutionPriority", std::to_string(priority));
}

bool ScriptedEngine::setVisionParam(const std::vector<int32_t>& params) {
  return scripted("setVisionParam", fmt::format("{}", params));
}

bool ScriptedEngine::setCrossAttentionHiddenStates(const std::vector<float>& states) {
  crossAttentionStates = states;
  return scripted("setCrossAttentionHiddenStates", std::to_string(states.size()));
}

bool ScriptedEngine::registerModelAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor> adaptor) {
  // The name must be read before the pointer is moved into the list on the next line.
  const std::string name = adaptor ? adaptor->getName() : std::string("null");
  adaptors.push_back(std::move(adaptor));
  return scripted("registerModelAdaptor", name);
}

// Replaces the stored settings as a whole instead of merging them. The two prefix values differ:
// they keep their last value when a later call omits them, until reset unsets them.
bool ScriptedEngine::set(const nlohmann::json& settings) {
  if (!scripted("set", settings.dump())) return false;
  if (settings.is_object() && settings.contains("kv-prefix-skip")) prefixSkip = settings.at("kv-prefix-skip").get<int64_t>();
  if (settings.is_object() && settings.contains("kv-prefix-offset")) {
    prefixOffset = settings.at("kv-prefix-offset").get<int64_t>();
  }
  *m_settings = settings;
  return true;
}

nlohmann::json ScriptedEngine::get() {
  scripted("get", "");
  return *m_settings;
}

bool ScriptedEngine::applyEngineState(const std::shared_ptr<dunmar::EngineState>& state) {
  if (!scripted("applyEngineState", "")) return false;
  m_state = state;
  return true;
}

std::shared_ptr<dunmar::EngineState> ScriptedEngine::getEngineState() { return m_state; }

int ScriptedEngine::built() { return g_built.load(); }
int ScriptedEngine::destroyed() { return g_destroyed.load(); }
// Two separate stores, so call it while no engine is being built or destroyed.
void ScriptedEngine::resetCounters() {
  g_built = 0;
  g_destroyed = 0;
}

void ScriptedEngine::record(const std::string& entry) {
  CallLog& log = callLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.entries.push_back(entry);
  log.threads.push_back(std::this_thread::get_id());
}

std::vector<std::thread::id> ScriptedEngine::callThreads() {
  CallLog& log = callLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  return log.threads;
}

// Returns a copy made under the lock, so the caller can read it while other threads go on logging.
std::vector<std::string> ScriptedEngine::calls() {
  CallLog& log = callLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  return log.entries;
}

// Both vectors are emptied together to keep their indices matched.
void ScriptedEngine::clearCalls() {
  CallLog& log = callLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.entries.clear();
  log.threads.clear();
}

void registerScriptedEngine() {
  dunmar::detail::registerTestEngine(
      "scripted",
      [](dunmar::Context& ctx, const nlohmann::json& config) -> std::shared_ptr<dunmar::Engine> {
        return std::make_shared<ScriptedEngine>(ctx, config);
      });
}

std::vector<float> ScriptedEngine::run_on_device_training(dunmar::TrainingData& data) {
  record(fmt::format("{}.run_on_device_training", m_role));
  if (!training) return dunmar::Engine::run_on_device_training(data);
  trained.push_back(data);
  return trainingResult;
}

}  // namespace tevra::test
