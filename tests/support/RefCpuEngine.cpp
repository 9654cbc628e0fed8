/*
 * Stands in for a CPU or GPU engine in cache sharing tests: it keeps a real key/value cache in the
 * CPU layout but computes no model. A step ignores the cache and peaks at the next token of a
 * script, while head writes, save and restore work on the cache buffers through the cpukv
 * functions. The position count is what ties them together: updateKV, setKVHead and restore set
 * it, save writes it out, and reset zeroes it. Names in the refused set turn single operations
 * into failures.
 */
#include "RefCpuEngine.hpp"

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"

namespace tevra::test {

// The call to reset comes last because it sizes the buffers from the layout filled in above it.
RefCpuEngine::RefCpuEngine(dunmar::Context& ctx, const std::string& type, const nlohmann::json& config)
    : dunmar::Engine(ctx, type, config) {
  m_features = OUTPUT_LOGITS;
  layout.layers = config.value("layers", 2u);
  layout.kvHeads = config.value("heads", 2u);
  layout.headDim = config.value("dim", 4u);
  layout.rows = config.value("context", 16u) + 1;
  layout.attentionHeads = static_cast<uint16_t>(layout.kvHeads);
  layout.quantized = config.value("quantized", false);
  ropePermute = config.value("rope-permute", false);
  script = config.value("script", std::vector<int32_t>{});
  reset();
}

dunmar::cpukv::Buffers RefCpuEngine::buffers() {
  return {keys.data(), values.data(), keyScales.data(), valueScales.data()};
}

// Sizes follow the layout: the defaults give 2 layers * 2 heads * 17 rows = 68 cells of 4 elements
// each. Scale arrays stay empty for a float cache. The script position and the fed tokens survive
// a reset.
void RefCpuEngine::reset() {
  const uint64_t cells = static_cast<uint64_t>(layout.layers) * layout.kvHeads * layout.rows;
  keys.assign(cells * layout.headDim * layout.elementBytes(), 0);
  values.assign(keys.size(), 0);
  keyScales.assign(layout.quantized ? cells * layout.scalesPerRow() : 0, 0.0f);
  valueScales.assign(keyScales.size(), 0.0f);
  positions.store(0);
}

size_t RefCpuEngine::process(const std::vector<int32_t>& tokens, std::vector<float>& logits, bool) {
  dunmar::Tensor out;
  const size_t rows = process(tokens, out, false);
  logits = m_logits;
  return rows;
}

// A refused step returns before it records tokens or advances the script. The tensor borrows
// m_logits, so the next step overwrites what it shows.
size_t RefCpuEngine::process(const std::vector<int32_t>& tokens, dunmar::Tensor& logits, bool) {
  if (refused.count("process") != 0) return 0;
  fed.insert(fed.end(), tokens.begin(), tokens.end());
  const uint64_t vocab = m_ctx.nVocab();
  int32_t next = scriptPos < script.size() ? script[scriptPos] : m_ctx.eosToken();
  ++scriptPos;
  m_logits.assign(vocab, 0.0f);
  // A scripted token outside the vocabulary leaves the row all zero.
  if (next >= 0 && static_cast<uint64_t>(next) < vocab) m_logits[static_cast<size_t>(next)] = 10.0f;
  logits.data = m_logits.data();
  logits.type = dunmar::Tensor::FLOAT_32;
  logits.scale = 1.0;
  logits.offset = 0;
  logits.count = vocab;
  logits.dims = {1, static_cast<uint32_t>(vocab)};
  logits.borrowed = true;
  return 1;
}

// Only the count moves. With a context of 16 there are 17 rows, so 16 is accepted and 17 refused.
bool RefCpuEngine::updateKV(size_t n_past) {
  if (refused.count("updateKV") != 0 || n_past + 1 > layout.rows) return false;
  positions.store(static_cast<uint32_t>(n_past));
  return true;
}

std::string RefCpuEngine::cacheFile(const std::string& directory) const {
  return (std::filesystem::path(directory) / ("kv-cache." + m_role + ".qnn-cpu")).string();
}

bool RefCpuEngine::save(const std::string& name) {
  if (refused.count("save") != 0) return false;
  try {
    dunmar::cpukv::save(cacheFile(name), layout, buffers(), positions.load());
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

size_t RefCpuEngine::restore(const std::string& name, bool) {
  if (refused.count("restore") != 0) return 0;
  const dunmar::cpukv::LoadResult result = dunmar::cpukv::load(cacheFile(name), layout, buffers());
  if (result.status != dunmar::cpukv::LoadStatus::Loaded) return 0;
  positions.store(result.positions);
  // The override changes only the answer; the stored position count remains the file's.
  return restoreResult != 0 ? restoreResult : result.positions;
}

bool RefCpuEngine::setKVHead(const dunmar::CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data,
                             double* scales) {
  {
    // The lock covers the list alone, so heads are written in parallel. Refused calls are listed
    // too.
    std::lock_guard<std::mutex> lock(setMutex);
    setHeads.emplace_back(layer, head);
  }
  if (refused.count("setKVHead") != 0) return false;
  const dunmar::cpukv::HeadData d{layer, head, spec.n_heads, spec.embed_dim, spec.update_size,
                                  static_cast<const uint8_t*>(data), scales[0], scales[1]};
  if (!dunmar::cpukv::writeHead(layout, buffers(), d, ropePermute)) return false;
  // Each layer has its own worker: the position count is the same for all of them.
  positions.store(spec.update_size);
  return true;
}

void registerRefCpuEngine(const std::string& type, bool on) {
  if (!on) {
    dunmar::detail::registerTestEngine(type, nullptr);
    return;
  }
  // The lambda holds its own copy of the type name because it outlives this call.
  dunmar::detail::registerTestEngine(type, [type](dunmar::Context& ctx, const nlohmann::json& config) {
    return std::make_shared<RefCpuEngine>(ctx, type, config);
  });
}

void registerRefCpuEngines(bool on) {
  for (const char* type : {"qnn-cpu", "qnn-gpu"}) registerRefCpuEngine(type, on);
}

}  // namespace tevra::test
