/*
 * Simulates a target and a draft model that exchange hidden rows, each row holding a context state
 * and a length. The target form of process lets the scripted engine compute the states and then
 * publishes them in `hidden`; the feature form reads such rows, extends each by one token and
 * derives logits from the result. Processed draft positions stay pending until updateKV commits
 * them. When a turn flag is set, prompt steps of the two sides wait on different values of it, 1
 * for the target and 0 for the draft.
 */
#include "support/EagletEngine.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "dunmar/nsp/TurnGuard.hpp"

namespace tevra::test {

namespace {

// Minimum number of rows in the IO buffers; a larger "ar-width" raises it.
constexpr size_t kBufferRows = 512;

// A pure function of its input, with multiplications that wrap in 64 bits, so the filler logits
// are the same on every run.
uint64_t noise(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// With fewer than four bytes a row, the id is cut short and tokensOf reads no tokens back.
void embeddingRow(int32_t token, void* row, size_t rowBytes) {
  auto* bytes = static_cast<uint8_t*>(row);
  std::fill_n(bytes, rowBytes, uint8_t{0x5A});
  std::memcpy(bytes, &token, std::min(rowBytes, sizeof token));
}

std::vector<uint8_t> embeddingRows(const std::vector<int32_t>& tokens, size_t rowBytes) {
  std::vector<uint8_t> rows(tokens.size() * rowBytes);
  for (size_t i = 0; i < tokens.size(); ++i) embeddingRow(tokens[i], rows.data() + i * rowBytes, rowBytes);
  return rows;
}

EagletEngine::EagletEngine(dunmar::Context& ctx, const nlohmann::json& config) : ScriptedEngine(ctx, config) {
  draftModel = config.value("draft", false);
  arWidth = config.value("ar-width", int64_t{128});
  ioBuffers = config.value("io-buffers", std::vector<std::string>{"last_hidden_states", "inputs_embeds"});
  draftTokenMap = config.value("token-map", std::vector<int32_t>{});
  tokenMapFile = config.value("token-map-file", std::string());
  // The inner max keeps a zero or negative width from becoming a huge unsigned count. A width of
  // 128 gives 512 rows, one of 1000 gives 1000. No method here resizes the buffers later, so
  // pointers from getIOBufferByName stay usable.
  const size_t rows = std::max<size_t>(kBufferRows, static_cast<size_t>(std::max<int64_t>(arWidth, 1)));
  hidden.assign(rows * kHiddenRowBytes, 0);
  inputs.assign(rows * std::max<size_t>(rowBytes, 1), 0);
}

bool EagletEngine::injectedFailure(size_t& result) {
  // The counter advances on every call, so the failure hits the single call whose number equals
  // failCall. Throwing takes precedence; otherwise failResult is returned, and m_error is raised
  // only when there is an error text.
  if (processCalls++ != failCall) return false;
  if (failThrows) throw std::runtime_error(failError.empty() ? "injected failure" : failError);
  if (!failError.empty()) {
    m_lastError = failError;
    m_error.store(true, std::memory_order_release);
  }
  result = failResult;
  return true;
}

std::vector<int32_t> EagletEngine::tokensOf(const std::vector<uint8_t>& embeddings) const {
  std::vector<int32_t> tokens;
  if (rowBytes < sizeof(int32_t)) return tokens;
  // A trailing partial row is ignored: 20 bytes in rows of 8 give two tokens.
  for (size_t at = 0; at + rowBytes <= embeddings.size(); at += rowBytes) {
    int32_t token = 0;
    std::memcpy(&token, embeddings.data() + at, sizeof token);
    tokens.push_back(token);
  }
  return tokens;
}

void EagletEngine::writeHidden(size_t row, uint64_t state, uint64_t length) {
  // Rows that do not fit the buffer are dropped.
  if ((row + 1) * kHiddenRowBytes > hidden.size()) return;
  std::memcpy(hidden.data() + row * kHiddenRowBytes, &state, 8);
  std::memcpy(hidden.data() + row * kHiddenRowBytes + 8, &length, 8);
}

// Does no bounds check: the caller must name a row that exists in `buffer`.
void EagletEngine::readHidden(const void* buffer, size_t row, uint64_t& state, uint64_t& length) const {
  const auto* bytes = static_cast<const uint8_t*>(buffer) + row * kHiddenRowBytes;
  std::memcpy(&state, bytes, 8);
  std::memcpy(&length, bytes + 8, 8);
}

size_t EagletEngine::process(const std::vector<uint8_t>& embeddings, const std::vector<int32_t>& parents,
                             dunmar::Tensor& logits, bool logits_all) {
  const std::vector<int32_t> tokens = tokensOf(embeddings);
  const size_t kept = std::min(embeddings.size(), inputs.size());
  std::copy_n(embeddings.begin(), kept, inputs.begin());
  std::vector<int32_t> chain = parents;
  // No parents means a causal run, where each token follows the one before: three tokens give {-1,
  // 0, 1}.
  if (chain.empty()) {
    chain.resize(tokens.size());
    for (size_t p = 0; p < chain.size(); ++p) chain[p] = static_cast<int32_t>(p) - 1;
  }
  // The whole run is computed here, before any turn is taken; the loop below only publishes the
  // resulting states. A failed or partial run returns without touching the hidden rows.
  const size_t result = ScriptedEngine::process(tokens, chain, logits, logits_all);
  if (result == 0 || result != tokens.size()) return result;
  // A prompt arrives causal and is taken in steps of the autoregression width, each on its
  // turn; a tree or a prefill in one step.
  const size_t width = parents.empty() && arWidth > 0 ? static_cast<size_t>(arWidth) : tokens.size();
  // Each step writes from row 0 again, so a reader has to take its rows before the next step. With
  // a width of 128, 300 tokens make steps of 128, 128 and 44, after which rows 44 to 127 still
  // hold the second step's states.
  for (size_t first = 0, step = 0; first < tokens.size(); first += width, ++step) {
    dunmar::TurnGuard guard(turn, 1);
    guard.wait();
    if (turn) record(fmt::format("{}.step({})", m_role, step));
    ++turnSteps;
    for (size_t p = first; p < std::min(tokens.size(), first + width); ++p) {
      writeHidden(p - first, stepState[p], stepLength[p]);
    }
  }
  return result;
}

size_t EagletEngine::process(const std::vector<uint8_t>& embeddings, const void* features,
                             const std::vector<int32_t>& selected, int32_t start, bool draft,
                             const std::vector<int32_t>& attention, dunmar::Tensor& logits, bool logits_all) {
  const std::vector<int32_t> tokens = tokensOf(embeddings);
  // Logged before any check, so failed and refused steps appear in featureSteps too.
  featureSteps.push_back({tokens, selected, start, draft, attention, kvLength});
  record(fmt::format("{}.feature({},{},{},{},{})", m_role, tokens, selected, start, draft, attention.size()));
  size_t result = 0;
  if (injectedFailure(result)) return result;
  const size_t n = tokens.size();
  // One entry more than the tokens is accepted, but the loop below reads only the first n.
  if (selected.size() != n && selected.size() != n + 1) {
    m_lastError = "setupInputEmbeddings ERROR: wrong selected vector size";
    m_error.store(true);
    return 0;
  }
  // As many entries as tokens are read as a parent list, where each parent must come earlier: {-1,
  // 0, 0} passes, while a 0 at index 0 throws. Any other non-empty mask needs a row per token over
  // cached and new positions, so 3 tokens over 10 cached need 39 entries. The mask is only
  // validated; the states depend on `selected` alone.
  if (attention.size() == n && n > 0) {
    for (size_t k = 0; k < n; ++k) {
      if (attention[k] >= static_cast<int32_t>(k)) throw std::runtime_error("Invalid attention mask provided by the Dialog");
    }
  } else if (!attention.empty() && attention.size() != n * (kvLength + n)) {
    m_lastError = "Invalid attention mask provided";
    m_error.store(true);
    return 0;
  }
  // Tells rows this engine wrote itself from those of another engine by comparing buffer
  // addresses.
  const bool ownRows = features == hidden.data();
  // A draft step runs whole. The lower bound of 1 keeps the width non-zero when there are no
  // tokens.
  const size_t width = !draft && arWidth > 0 ? static_cast<size_t>(arWidth) : std::max<size_t>(n, 1);
  std::vector<uint64_t> states(n);
  std::vector<uint64_t> lengths(n);
  for (size_t first = 0, step = 0; first < n; first += width, ++step) {
    // The guard lives for one iteration, so each prompt step waits anew. Draft steps get no flag.
    dunmar::TurnGuard guard(draft ? nullptr : turn, 0);
    guard.wait();
    if (turn && !draft) record(fmt::format("{}.step({})", m_role, step));
    ++turnSteps;
    const size_t last = std::min(n, first + width);
    // Every feature is read before the step writes its own rows.
    for (size_t k = first; k < last; ++k) {
      // The kept state is the starting point for a negative entry. It does not change inside the
      // loop, so several negative entries all extend the same state.
      uint64_t state = keptState;
      uint64_t length = keptLength;
      if (selected[k] >= 0) readHidden(features, static_cast<size_t>(selected[k]), state, length);
      states[k] = extendState(state, tokens[k]);
      lengths[k] = length + 1;
    }
    for (size_t k = first; k < last; ++k) writeHidden(draft ? k : k - first, states[k], lengths[k]);
  }
  // Only a run over another engine's rows moves the kept state. Expanding a tree from the engine's
  // own rows leaves it in place for later negative entries.
  if (!ownRows && n > 0) {
    keptState = states.back();
    keptLength = lengths.back();
  }
  pending += n;
  writeDraftLogits(states, lengths, logits_all, logits);
  // An empty step answers 1, because 0 is the answer of the refusals above.
  return std::max<size_t>(n, 1);
}

void EagletEngine::writeDraftLogits(const std::vector<uint64_t>& states, const std::vector<uint64_t>& lengths,
                                    bool all, dunmar::Tensor& out) {
  const size_t vocab = draftTokenMap.empty() ? m_ctx.nVocab() : draftTokenMap.size();
  // Without `all`, only the last token gets a row. With no states there are no rows and the count
  // is 0.
  const size_t first = all || states.empty() ? 0 : states.size() - 1;
  const size_t rows = states.size() - first;
  m_draftLogits.assign(rows * vocab, 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    const uint64_t state = states[first + r];
    int32_t top = predict(state, lengths[first + r]);
    if (!draftTokenMap.empty()) {
      // Translates the predicted target id into its index in the map: with {5, 9, 12}, a
      // prediction of 9 becomes 1. A target id that is not in the map becomes 0.
      const auto it = std::find(draftTokenMap.begin(), draftTokenMap.end(), top);
      top = it == draftTokenMap.end() ? 0 : static_cast<int32_t>(it - draftTokenMap.begin());
    }
    float* row = m_draftLogits.data() + r * vocab;
    // Filler values lie between 0 and 3.996, so the 8.0 written next is always the row's maximum.
    for (size_t i = 0; i < vocab; ++i) row[i] = static_cast<float>(noise(state + i) % 1000u) / 250.0f;
    row[static_cast<size_t>(top)] = 8.0f;
  }
  // The tensor borrows m_draftLogits, so its values last only until the next call of this method.
  out.data = m_draftLogits.data();
  out.type = dunmar::Tensor::FLOAT_32;
  out.scale = 1.0;
  out.offset = 0;
  out.count = rows * vocab;
  out.dims = {static_cast<uint32_t>(rows), static_cast<uint32_t>(vocab)};
  out.borrowed = true;
}

// For a draft, extends the kept state token by token. It writes neither hidden rows nor logits, so
// `logits` keeps what the caller had in it.
size_t EagletEngine::process(const std::vector<int32_t>& tokens, dunmar::Tensor& logits, bool logits_all) {
  if (!draftModel) return ScriptedEngine::process(tokens, logits, logits_all);
  record(fmt::format("{}.process({})", m_role, tokens));
  size_t result = 0;
  if (injectedFailure(result)) return result;
  if (refuseTokenSteps) {
    m_lastError = "token steps refused";
    return 0;
  }
  for (const int32_t token : tokens) {
    keptState = extendState(keptState, token);
    ++keptLength;
  }
  pending += tokens.size();
  return tokens.size();
}

bool EagletEngine::updateKV(size_t n_past) {
  if (!draftModel) return ScriptedEngine::updateKV(n_past);
  record(fmt::format("{}.updateKV({})", m_role, n_past));
  if (updateKvCalls++ == failKvCall) {
    if (failKvThrows) throw std::runtime_error(failKvError.empty() ? "injected failure" : failKvError);
    m_lastError = failKvError;
    return false;
  }
  // At most the pending positions can be added: with 10 cached and 4 pending, 14 is the limit.
  // Committing 12 drops the other two, and a value below 10 rewinds.
  if (n_past > kvLength + pending) {
    violations.push_back(fmt::format("updateKV({}) passes the {} cached and {} processed positions", n_past, kvLength, pending));
    record(m_role + ".violation");
    return false;
  }
  kvLength = n_past;
  pending = 0;
  return true;
}

int64_t EagletEngine::getIOBufferByName(void*& buffer, const std::string& name, bool isPrompt) {
  buffer = nullptr;
  // A name that is not configured gives a null buffer and 0. Any configured name other than
  // "last_hidden_states" gives the input rows.
  if (std::find(ioBuffers.begin(), ioBuffers.end(), name) == ioBuffers.end()) return 0;
  buffer = name == "last_hidden_states" ? hidden.data() : inputs.data();
  return isPrompt ? arWidth : 1;
}

void EagletEngine::setSyncFlag(std::atomic<int32_t>* flag) {
  record(m_role + ".setSyncFlag");
  // The flag is borrowed and must stay alive until clearSyncFlag or a replacement.
  turn = flag;
}

void EagletEngine::clearSyncFlag() {
  record(m_role + ".clearSyncFlag");
  turn = nullptr;
}

void EagletEngine::setParallelMode(bool parallel) {
  record(fmt::format("{}.setParallelMode({})", m_role, parallel));
  parallelMode = parallel;
}

// Clears the draft's uncommitted and kept state on top of the base reset; the buffers and
// featureSteps are not cleared here.
void EagletEngine::reset() {
  ScriptedEngine::reset();
  pending = 0;
  keptState = 0;
  keptLength = 0;
}

void registerEagletEngine() {
  // Registers the plain scripted type as well, so one configuration can mix both engine types.
  registerScriptedEngine();
  dunmar::detail::registerTestEngine(
      "scripted-eaglet",
      [](dunmar::Context& ctx, const nlohmann::json& config) -> std::shared_ptr<dunmar::Engine> {
        return std::make_shared<EagletEngine>(ctx, config);
      });
}

}  // namespace tevra::test
