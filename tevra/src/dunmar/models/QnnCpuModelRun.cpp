// Runs of the CPU model and what follows them: the inputs of one execution, the position
// count, the logits or embedding rows handed out, the KV-cache file, the copy of one head from
// another engine, and LoRA adapters with their alpha values.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/models/QnnCpuModel.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "support/Elapsed.hpp"
#include "support/Logger.hpp"

namespace dunmar {

namespace {

using Clock = std::chrono::steady_clock;

// A null environment gives a null logger, and the callers hand that to tevra::logf as it is.
std::shared_ptr<tevra::log::Logger> loggerOf(const std::shared_ptr<Env>& env) {
  return env ? env->getLogger() : nullptr;
}

// Both callers that pass token ids and the size test on the input buffer end here, so a refused
// run leaves as an exception, while a failed graph comes back as false.
[[noreturn]] void tooManyTokens(uint64_t requested, uint64_t supported) {
  throw std::runtime_error("Called inference with more tokens than model supports: " + std::to_string(requested) +
                           " vs. " + std::to_string(supported));
}

}  // namespace

// Graphs run in the order of m_graph_names, and the first failure ends the run, so later graphs
// are not started. The tensors are looked up with find() so that a name without tensors counts as
// a failure and does not insert an empty entry in the maps.
bool QnnCpuModel::executeGraphs() {
  for (const std::string& name : m_graph_names) {
    auto in = m_input_tensors.find(name);
    auto out = m_output_tensors.find(name);
    if (in == m_input_tensors.end() || out == m_output_tensors.end() ||
        !m_qnnApi->graphExecute(m_graph_info[name], in->second, out->second, m_timings)) {
      QNN_ERROR("ERROR executing inference: %d for graph %s", 0, name.c_str());
      return false;
    }
  }
  return true;
}

// Called before every execution, so a changed strength or a newly applied adapter reaches the
// graphs at the next run. Without a config, an applied adapter or an alpha input it does nothing,
// which is not an error.
void QnnCpuModel::writeAlphas() {
  if (!m_lora_config) return;
  const std::string name = m_lora_config->getAppliedAdapterName();
  if (name.empty()) return;
  const std::shared_ptr<LoraAdapter> adapter = m_lora_config->getAdapter(name);
  float* x6 = data<float>(m_x[6]);
  if (!adapter || x6 == nullptr) return;
  // No more alphas than the input holds.
  const size_t n = std::min<size_t>(adapter->alphaValues.size(), bytes(m_x[6]) / sizeof(float));
  // With 3 alpha values and an input of 8 bytes, n is min(3, 8 / 4) = 2 and the third value is
  // dropped. With fewer values than the input holds, the floats after them keep their contents.
  std::memcpy(x6, adapter->alphaValues.data(), n * sizeof(float));
}

// Common end of both runInference overloads, which have already filled m_x[0] and checked the
// limits. It writes the scalar inputs, then the alphas, then runs the graphs; all inputs must be
// in place before executeGraphs. It does not advance m_n_past: the caller does that through
// setKVCacheNPast.
bool QnnCpuModel::execute(uint64_t rows, std::chrono::steady_clock::time_point start) {
  *data<int32_t>(m_x[2]) = 0;
  *data<int32_t>(m_x[1]) = static_cast<int32_t>(rows);
  *data<int32_t>(m_x[5]) = static_cast<int32_t>(m_n_past);
  writeAlphas();
  if (!executeGraphs()) return false;
  // Set only after success, so a failed run leaves the count of the run before it. outputRows and
  // setKVCacheNPast both rely on this number.
  m_n_processed = rows;
  // Holds the summed microseconds and the number of successful runs. The clock was started by the
  // caller, so copying the input is part of the time.
  if (m_run_timing) {
    m_run_timing->first += static_cast<double>(microsecondsSince(start));
    ++m_run_timing->second;
  }
  return true;
}

// Throws when the tokens do not fit the model, the context or the input buffer, and returns false
// when a graph fails. An empty vector is accepted and still executes, with a row count of 0.
bool QnnCpuModel::runInference(const std::vector<int32_t>& tokens, bool /*logitsAll*/) {
  tevra::profiling::TraceScope scope(this, "runInference");
  const auto logger = loggerOf(m_env);
  tevra::logf(logger, kVerbose, "qnn-cpu: run-inference start : n_tokens {}", tokens.size());
  const auto start = Clock::now();
  const uint64_t n = tokens.size();
  // Two separate limits: the size of one run, and the room left in the cache. With a context of
  // 1024 and m_n_past at 1000, 24 tokens pass and 25 are refused, even if one run could take more.
  if (n > m_max_tokens) tooManyTokens(n, m_max_tokens);
  // The cache has rows for positions 0 .. context size - 1 (and one spare).
  if (m_n_past + n > m_n_ctx) tooManyTokens(m_n_past + n, m_max_tokens);
  int32_t* x0 = data<int32_t>(m_x[0]);
  const uint64_t x0Bytes = bytes(m_x[0]);
  if (x0 == nullptr || n * sizeof(int32_t) > x0Bytes) tooManyTokens(n, x0Bytes / sizeof(int32_t));
  // Clears the whole input first, so that ids of an earlier, longer run do not remain behind the
  // new ones.
  std::memset(x0, 0, x0Bytes);
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (n != 0) std::memcpy(x0, tokens.data(), n * sizeof(int32_t));
  return execute(n, start);
}

// Here count is a number of bytes, not of tokens. With rows of 4096 bytes, a count of 12288 makes
// 3 rows, which then play the part of the token count.
bool QnnCpuModel::runInference(const void* embeddings, size_t count, bool /*logitsAll*/) {
  tevra::profiling::TraceScope scope(this, "runInference");
  const auto logger = loggerOf(m_env);
  tevra::logf(logger, kVerbose, "qnn-cpu: run-inference start : n_embd {}", count);
  const auto start = Clock::now();
  // A row size of 0 gives 0 rows instead of a division by zero; the whole-rows test further down
  // then refuses any count other than 0.
  const uint64_t rows = m_embedding_row_bytes == 0 ? 0 : count / m_embedding_row_bytes;
  // Always throws, so the code after a call to it can rely on the tested condition being false.
  const auto refuse = [&](uint64_t supported) {
    throw std::runtime_error("Called inference with more tokens than model supports: embedding size" +
                             std::to_string(count) + "tokens size" + std::to_string(rows) + " vs. " +
                             std::to_string(supported));
  };
  if (rows > m_max_tokens || m_n_past + rows > m_n_ctx) refuse(m_max_tokens);
  uint8_t* x0 = data<uint8_t>(m_x[0]);
  // Whole rows only, and never beyond the input.
  if (rows * m_embedding_row_bytes != count || x0 == nullptr || count > bytes(m_x[0])) refuse(m_max_tokens);
  // Only count bytes are written. The number of valid rows reaches the graph through m_x[1], which
  // execute fills.
  if (count != 0) std::memcpy(x0, embeddings, count);
  return execute(rows, start);
}

// Moves the position count after a run. Going back is allowed to any position, going forward only
// by as many rows as the last run processed: with m_n_past at 10 and 4 rows processed, 14 is
// accepted, 15 throws and 3 rewinds.
bool QnnCpuModel::setKVCacheNPast(uint64_t nPast) {
  // The first comparison also keeps the unsigned subtraction from wrapping when the count moves
  // back.
  if (nPast > m_n_past && nPast - m_n_past > m_n_processed) {
    throw std::runtime_error("Requested larger n_past update than #tokens produced by model " +
                             std::to_string(nPast - m_n_past) + " vs. " + std::to_string(m_n_processed));
  }
  *data<int32_t>(m_x[5]) = static_cast<int32_t>(nPast);
  m_n_past = nPast;
  return true;
}

// Picks the part of the output to hand out; first, elements and available count elements, not
// bytes. Embedding output gives every processed row from the start. Logits sit at the end of the
// output: with 8 rows of width 100 and 3 processed, all logits start at (8 - 3) * 100 = 500, and
// the last row alone at 700.
QnnCpuModel::OutputRows QnnCpuModel::outputRows(bool logitsAll, uint64_t available) const {
  OutputRows r;
  uint64_t wanted = 0;
  uint64_t width = 0;
  if (m_output_type == 1) {
    width = m_n_embd;
    wanted = m_n_processed;
  } else {
    width = m_n_vocab;
    const uint64_t produced = m_num_last_logits;
    if (logitsAll) {
      wanted = m_n_processed;
      if (produced >= m_n_processed) r.first = (produced - m_n_processed) * width;
    } else {
      wanted = 1;
      if (produced >= 2) r.first = (produced - 1) * width;
    }
  }
  // Guards the two operations below: the division by width, and the unsigned subtraction of first.
  if (width == 0 || r.first > available) return OutputRows{};
  // Whole rows of what the output holds from the first element on.
  const uint64_t rowsThere = (available - r.first) / width;
  r.rows = std::min(wanted, rowsThere);
  r.elements = r.rows * width;
  // A shortage is logged, not thrown, and the caller gets the smaller count. If 5 rows are wanted
  // and the output holds 1, rows is 1.
  if (wanted > r.rows) {
    tevra::logf(loggerOf(m_env), kError, "qnn-cpu: {} output rows requested, the model produced {}", wanted,
                r.rows);
  }
  return r;
}

// Copies the rows into the caller's vector, so they outlive the local tensor that may own the
// converted values. The vector is cleared first and therefore stays empty when there are no rows.
size_t QnnCpuModel::getDequantLogits(std::vector<float>& out, bool logitsAll) {
  tevra::logf(loggerOf(m_env), kVerbose, "qnn-cpu: get-dequant-logits logits_all {}",
              logitsAll || m_output_type == 1);
  out.clear();
  Tensor rows;
  const size_t n = logitRows(rows, logitsAll);
  if (n > 0) out.assign(static_cast<const float*>(rows.data), static_cast<const float*>(rows.data) + rows.count);
  return n;
}

// For 32-bit logits the result points into the model's own output buffer and is not a copy; for
// 16-bit logits it points into out.values. Callers that keep the numbers past the next run should
// use the vector overload.
size_t QnnCpuModel::getDequantLogits(Tensor& out, bool logitsAll) {
  tevra::logf(loggerOf(m_env), kVerbose, "qnn-cpu: get-dequant-logits logits_all {}", logitsAll);
  return logitRows(out, logitsAll);
}

// Returns the number of rows, while out.count holds the number of floats. An unsupported type
// returns 0 and leaves out untouched.
size_t QnnCpuModel::logitRows(Tensor& out, bool logitsAll) {
  const Qnn_DataType_t type = m_logits.spec ? m_logits.spec->dtype : QNN_DATATYPE_UNDEFINED;
  if (type != QNN_DATATYPE_FLOAT_16 && type != QNN_DATATYPE_FLOAT_32) {
    tevra::logf(loggerOf(m_env), kError, "Unsupported logits dtype: {}", QnnUtils::DataType(type).name());
    return 0;
  }
  const uint64_t width = type == QNN_DATATYPE_FLOAT_16 ? 2 : 4;
  const OutputRows r = outputRows(logitsAll, bytes(m_logits) / width);
  if (type == QNN_DATATYPE_FLOAT_16) {
    // first counts elements, so it is added after the cast to the element type.
    const uint16_t* halves = data<uint16_t>(m_logits) + r.first;
    out.values.resize(r.elements);
    fp16ToFp32(out.values.data(), halves, r.elements);
    out.data = out.values.data();
  } else {
    out.data = data<float>(m_logits) + r.first;
  }
  // The values are already real floats, so scale 1 and offset 0 make a later dequantization change
  // nothing.
  out.scale = 1.0;
  out.offset = 0;
  out.count = r.elements;
  out.type = Tensor::FLOAT_32;
  return r.rows;
}

// Saving, loading and writing one head all take the cache shape from here, so they agree on it.
// The row count is the context size plus the spare row.
cpukv::Layout QnnCpuModel::kvLayout() const {
  cpukv::Layout l;
  l.layers = static_cast<uint32_t>(m_n_layer);
  l.kvHeads = static_cast<uint32_t>(m_n_kv_heads);
  l.headDim = m_head_dim;
  l.rows = static_cast<uint32_t>(m_n_ctx + 1);
  l.attentionHeads = static_cast<uint16_t>(m_n_heads);
  l.quantized = m_kv_quantization;
  return l;
}

// The scale buffers are filled in only for a quantized cache. The pointers refer to the model's
// inputs, so whatever is written through them is what the next run reads.
cpukv::Buffers QnnCpuModel::kvBuffers() const {
  cpukv::Buffers b;
  b.keys = data<uint8_t>(m_x[3]);
  b.values = data<uint8_t>(m_x[4]);
  if (m_kv_quantization) {
    b.keyScales = data<float>(m_x[7]);
    b.valueScales = data<float>(m_x[8]);
  }
  return b;
}

// Stores the first m_n_past positions. The result is true or an exception: a runtime error is
// logged and passed on.
bool QnnCpuModel::saveKVCache(const std::string& path) {
  tevra::logf(loggerOf(m_env), kVerbose, "qnn-cpu: save-kv path {}", path);
  try {
    cpukv::save(path, kvLayout(), kvBuffers(), static_cast<uint32_t>(m_n_past));
  } catch (const std::runtime_error&) {
    tevra::logf(loggerOf(m_env), kError, "qnn-cpu: save-kv error opening file : {}", path);
    throw;
  }
  return true;
}

// Returns the number of positions restored, or 0 on any failure. The counters change only after a
// full success.
size_t QnnCpuModel::loadKVCache(const std::string& path) {
  const auto logger = loggerOf(m_env);
  const cpukv::LoadResult r = cpukv::load(path, kvLayout(), kvBuffers());
  const CacheFileSpec& h = r.header;
  // These two cases return before the header is logged, since its remaining fields mean nothing
  // without a file that opened and the right magic.
  switch (r.status) {
    case cpukv::LoadStatus::CannotOpen:
      tevra::logf(logger, kError, "qnn-cpu: load-kv errror reading file {}", path);
      return 0;
    case cpukv::LoadStatus::BadMagic:
      tevra::logf(logger, kError, "qnn-cpu: load-kv expected 0xC0DE found {:#x}", h.magic);
      return 0;
    default:
      break;
  }
  tevra::logf(logger, kVerbose,
              "qnn-cpu: load-kv {{ num_tensors {}, magic {}, dtype {}, n_heads {}, embed_dim {} update_size {} }}",
              h.num_tensors, h.magic, h.dtype, h.n_heads, h.embed_dim, h.update_size);
  if (r.status == cpukv::LoadStatus::Foreign) {
    tevra::logf(logger, kError, "qnn-cpu: load-kv {} does not fit this model's cache", path);
    return 0;
  }
  if (r.status == cpukv::LoadStatus::Short) {
    tevra::logf(logger, kError, "qnn-cpu: load-kv {} is shorter than its header says", path);
    return 0;
  }
  // Both counters take the restored length, so the next run continues behind the loaded positions.
  m_n_processed = r.positions;
  m_n_past = r.positions;
  if (int32_t* x5 = data<int32_t>(m_x[5])) *x5 = static_cast<int32_t>(m_n_past);
  return r.positions;
}

// Writes one head of one layer. scales must hold two values, the key scale and then the value
// scale.
bool QnnCpuModel::setKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, const void* source,
                            const double* scales) {
  if (source == nullptr || scales == nullptr) return false;
  cpukv::HeadData d;
  d.layer = layer;
  d.head = head;
  d.heads = spec.n_heads;
  d.rowValues = spec.embed_dim;
  d.rows = spec.update_size;
  d.bytes = static_cast<const uint8_t*>(source);
  d.keyScale = scales[0];
  d.valueScale = scales[1];
  if (!cpukv::writeHead(kvLayout(), kvBuffers(), d, m_rope_aos)) return false;
  // Each call sets the counters to its own row count, so a series of calls for all heads should
  // use the same update_size. execute writes m_x[5] from m_n_past before the next run.
  m_n_processed = d.rows;
  m_n_past = d.rows;
  return true;
}

// Stores the strength in the config and, if an adapter is applied, in its alphaValues, which
// writeAlphas copies at the next run. An empty name, or a config without an alpha tensor, counts
// as nothing to do and returns true.
bool QnnCpuModel::applyLoraStrength(const std::string& alphaName, float strength) {
  const auto logger = loggerOf(m_env);
  if (!m_lora_config) {
    tevra::logf(logger, kError, "qnn-cpu: Cannot apply LoRA strength, m_lora_config is null");
    return false;
  }
  if (m_lora_config->getAlphaTensorName().empty() || alphaName.empty()) return true;
  if (!m_lora_config->hasAlphaTensor(alphaName)) {
    tevra::logf(logger, kError, "qnn-cpu: Could not find lora alpha tensor to apply");
    return false;
  }
  m_lora_config->setAlphaValue(alphaName, strength);
  if (std::shared_ptr<LoraAdapter> applied = m_lora_config->getAppliedAdapter()) {
    const float value = m_lora_config->getAlphaValue(alphaName);
    std::fill(applied->alphaValues.begin(), applied->alphaValues.end(), value);
  }
  return true;
}

// Needs LoRA version 2, a config and a known adapter. The alphas come first, then the binary
// sections, and a failure in either ends the call.
bool QnnCpuModel::applyLoraAdapter(const std::string& name) {
  const auto logger = loggerOf(m_env);
  if (m_lora_version != 2) {
    tevra::logf(logger, kError, "qnn-cpu: Lora config is not enable for adapters");
    return false;
  }
  if (!m_lora_config) {
    tevra::logf(logger, kError, "qnn-cpu: Cannot apply LoRA adapter, m_lora_config is null");
    return false;
  }
  const std::shared_ptr<LoraAdapter> adapter = m_lora_config->getAdapter(name);
  if (!adapter) {
    tevra::logf(logger, kError, "qnn-cpu: Could not find lora adapters config to apply ");
    return false;
  }
  for (const std::string& alpha : adapter->alphaNames) {
    if (!applyLoraStrength(alpha, m_lora_config->getAlphaValue(alpha))) {
      tevra::logf(logger, kError, "qnn-cpu: Could not apply Alpha tensor ");
      return false;
    }
  }
  if (!applyBinarySections(adapter->binSections)) {
    tevra::logf(logger, kError, "qnn-cpu: Could not apply binary Sections ");
    return false;
  }
  // Recorded last, because writeAlphas finds the adapter by this name. After a failed attempt the
  // name of the earlier adapter stays.
  m_lora_config->setAppliedAdapterName(name);
  return true;
}

// Applies every section to every graph and stops at the first failure. An empty list succeeds.
bool QnnCpuModel::applyBinarySections(const std::vector<std::string>& paths) {
  const auto logger = loggerOf(m_env);
  for (const std::string& graph : m_graph_names) {
    for (size_t i = 0; i < paths.size(); ++i) {
      tevra::logf(logger, kVerbose, "qnn-cpu: applyBinarySections adapters {}", paths[i]);
      if (!m_qnnApi->applyBinarySectionByName(graph, paths[i])) {
        tevra::logf(logger, kError, "qnn-cpu: Error in applyBinarySections {}", i);
        return false;
      }
    }
  }
  return true;
}

}  // namespace dunmar
