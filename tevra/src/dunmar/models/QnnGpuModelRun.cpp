// Inference of the GPU model: the graph that fits the request, its iterations, the inputs
// each writes, the execution and the half logits read back as floats; and the reset of the
// cache.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/Logger.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/models/HalfMask.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/models/QnnGpuModel.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/qnn/QnnLine.hpp"

namespace dunmar {

namespace {

std::shared_ptr<tevra::log::Logger> loggerOf(const std::shared_ptr<Env>& env) {
  return env ? env->getLogger() : nullptr;
}

// Appends (logits-all) or replaces with the last row: `rows` rows of `width` halves. Values the
// vector holds at the place are overwritten; growth goes through a small converted slice
// inserted at the end, so the vector is never zero-filled first.
void appendHalves(const uint16_t* halves, uint32_t rows, uint32_t width, bool all, std::vector<float>& out) {
  constexpr uint64_t kSlice = 2048;
  float slice[kSlice];
  // In last-row mode only the final row is converted: 3 rows of width 100 start at half 200. The
  // row count must be at least 1 or the subtraction wraps; readLogits returns early on zero.
  const uint16_t* from = all ? halves : halves + uint64_t{width} * (rows - 1);
  const uint64_t n = all ? uint64_t{rows} * width : width;
  const size_t at = all ? out.size() : 0;
  if (out.size() > at + n) out.resize(at + n);
  // Growing to at least twice the old capacity keeps repeated appends from reallocating each time.
  if (out.capacity() < at + n) out.reserve(std::max<size_t>(at + n, 2 * out.capacity()));
  // These floats are overwritten in place and the rest is appended. Replacing 3000 floats by a row
  // of 8000 converts 3000 in place, then slices of 2048, 2048 and 904. In logits-all mode the
  // count is zero.
  const size_t held = out.size() - at;
  fp16ToFp32(out.data() + at, from, held);
  for (uint64_t done = held; done < n;) {
    const uint64_t k = std::min(n - done, kSlice);
    fp16ToFp32(slice, from + done, k);
    out.insert(out.end(), slice, slice + k);
    done += k;
  }
}

}  // namespace

uint64_t QnnGpuModel::runInference(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attentionMap,
                                   std::vector<float>& logits, bool logitsAll) {
  // Room for all rows is reserved once, so the iterations append without reallocating.
  if (logitsAll) logits.reserve(logits.size() + tokens.size() * m_vocabSize);
  return run(tokens, !attentionMap.empty(), logits, logitsAll);
}

uint64_t QnnGpuModel::runInference(const std::vector<int32_t>& tokens, Tensor& logits, bool logitsAll) {
  return run(tokens, false, logits, logitsAll);
}

// Splits the tokens over as many runs of one graph as they need; each run writes the inputs,
// executes and reads the logits. The cache position moves only after the last run, so a failed one
// returns 0 with m_nPast unchanged. Exceeding the context throws before anything is written.
template <class Logits>
uint64_t QnnGpuModel::run(const std::vector<int32_t>& tokens, bool maskGiven, Logits& logits, bool logitsAll) {
  tevra::profiling::TraceScope scope(this, "runInference");
  const auto logger = loggerOf(m_env);
  const uint64_t n = tokens.size();
  if (m_nPast + n > m_contextSize)
    throw std::runtime_error("Called inference with more tokens than model supports: " + std::to_string(n) +
                             " vs. " + std::to_string(m_contextSize));
  const auto start = std::chrono::steady_clock::now();
  if (maskGiven) {
    // The mask is written from the cache positions only; a caller's map cannot be applied.
    tevra::logf(logger, kError, "Qnn-Gpu-Model : attention map not supported");
    return 0;
  }
  if (m_graphs.empty()) return 0;
  // The loop keeps the last length in map order that holds all tokens. If none does, the first
  // entry stays and the request takes several iterations.
  uint32_t query = m_graphs.begin()->first;
  for (const auto& [q, graph] : m_graphs)
    if (q >= n) query = q;
  auto named = m_live.named.find(query);
  if (named == m_live.named.end()) {
    tevra::logf(logger, kError, "Qnn-Gpu-Model : no tensors for query length {}", query);
    return 0;
  }
  const std::string& graphName = m_graphs.at(query).second;
  // Counts the tokens of this request already run. writeInputs adds it to m_nPast to get the
  // position of the next row.
  m_requestOffset = 0;
  // With 300 tokens and a query length of 128 this gives 3 iterations of 128, 128 and 44 rows.
  const auto iterations = static_cast<uint64_t>(std::ceil(static_cast<float>(n) / static_cast<float>(query)));
  for (uint64_t i = 1; i <= iterations; ++i) {
    tevra::logf(logger, kVerbose, "Qnn-Gpu-Model : {} of {} iterations", i, iterations);
    const auto rows = static_cast<uint32_t>(std::min<uint64_t>(query, n - m_requestOffset));
    if (!writeInputs(named->second, rows, tokens)) return 0;
    uint32_t elapsed = 0;
    if (!executeGraph(graphName, elapsed)) return 0;
    m_requestOffset += rows;
    // Without logitsAll each iteration replaces the previous row, so the last token's logits
    // remain at the end.
    if (!readLogits(named->second, rows, logits, logitsAll)) return 0;
  }
  m_nPast += m_requestOffset;
  m_requestOffset = 0;
  // The entry is looked up once: map nodes stay put, and the name would allocate per step.
  if (m_runEntry == nullptr) m_runEntry = &m_profile["Run Inference (cpp) "];
  auto& entry = *m_runEntry;
  // The integer division drops fractions of a microsecond: 2,500,900 ns adds 2500. The second
  // member counts the successful runs.
  entry.first += static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 1000);
  entry.second = static_cast<uint16_t>(entry.second + 1);
  return logitsAll ? n : 1;
}

// Fills token ids, mask and positions in that order and stops at the first tensor that fails. Only
// the first rows ids are written; the slots behind them keep their old ids.
bool QnnGpuModel::writeInputs(const NamedTensors& named, uint32_t rows, const std::vector<int32_t>& tokens) {
  const uint64_t base = m_nPast + m_requestOffset;
  const uint64_t cl = m_contextSize;
  return writeTensor(named.inputIds,
                     [&](uint8_t* b) { std::memcpy(b, tokens.data() + m_requestOffset, uint64_t{rows} * 4); }) &&
         writeTensor(named.attentionMask,
                     [&](uint8_t* b) {
                       if (named.maskIsHalf) {
                         detail::writeHalfMaskRows(reinterpret_cast<uint16_t*>(b), rows, cl, base);
                       } else {
                         auto* m = reinterpret_cast<int32_t*>(b);
                         // The integer mask is one row over the whole context: base 10 with 4 rows
                         // and a context of 16 gives 14 ones and 2 zeros.
                         const uint64_t filled = std::min<uint64_t>(base + rows, cl);
                         std::fill(m, m + filled, 1);
                         std::fill(m + filled, m + cl, 0);
                       }
                     }) &&
         writeTensor(named.positionIds, [&](uint8_t* b) {
           auto* p = reinterpret_cast<int32_t*>(b);
           const uint32_t count = named.positionIds->dims.getNumElements();
           // Unused slots get the last context position. With base 10, 4 rows, 8 slots and a
           // context of 4096 the result is 10 to 13, then 4095 four times.
           std::fill(p, p + count, static_cast<int32_t>(m_contextSize) - 1);
           for (uint32_t r = 0; r < rows && r < count; ++r) p[r] = static_cast<int32_t>(base + r);
         });
}

// Runs the graph on the live set's arrays of that name, so it fails once cleanUpTensorState has
// removed them. The elapsed time is added to the caller's value, and only on success.
bool QnnGpuModel::executeGraph(const std::string& name, uint32_t& elapsedUs) {
  const auto start = std::chrono::steady_clock::now();
  auto in = m_live.inputArrays.find(name);
  auto out = m_live.outputArrays.find(name);
  if (in == m_live.inputArrays.end() || out == m_live.outputArrays.end()) {
    tevra::logf(loggerOf(m_env), kVerbose, "Qnn-Gpu-Model : Could not find tensors {}", name);
    return false;
  }
  if (!m_qnnApi->graphExecuteByName(in->second, out->second, name, m_profile)) {
    QNN_ERROR("Qnn-Gpu-Model : Error executing inference: %d for graph %s", 0, name.c_str());
    return false;
  }
  elapsedUs += static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 1000);
  return true;
}

bool QnnGpuModel::readLogits(const NamedTensors& named, uint32_t rows, std::vector<float>& out, bool logitsAll) {
  if (rows == 0) return true;
  return readTensor(named.logits, [&](uint8_t* b) {
    appendHalves(reinterpret_cast<const uint16_t*>(b), rows, m_vocabSize, logitsAll, out);
  });
}

bool QnnGpuModel::readLogits(const NamedTensors& named, uint32_t rows, Tensor& out, bool logitsAll) {
  if (rows == 0) return true;
  if (!readLogits(named, rows, out.values, logitsAll)) return false;
  // The pointer is taken again after each read because growing the vector can move its storage; it
  // holds until the vector next reallocates.
  out.count = out.values.size();
  out.data = out.values.data();
  out.type = Tensor::FLOAT_32;
  return true;
}

// Empties the cache by zeroing the position, the first graph's mask and the KV tensors. It carries
// on after a failed synchronisation and reports that in the result.
bool QnnGpuModel::reset() {
  m_nPast = 0;
  bool synced = true;
  if (!m_graphs.empty()) {
    auto named = m_live.named.find(m_graphs.begin()->first);
    if (named != m_live.named.end()) {
      const NamedTensors& n = named->second;
      const uint32_t count = n.attentionMask->dims.getNumElements();
      synced = writeTensor(n.attentionMask, [&](uint8_t* b) {
        if (n.maskIsHalf) {
          // A half mask marks hidden positions with a special value, so it is filled with that,
          // while the integer mask uses zero for them.
          detail::fillHalves(reinterpret_cast<uint16_t*>(b), count, detail::kMaskedHalf);
        } else {
          std::memset(b, 0, uint64_t{count} * 4);
        }
      });
    }
  }
  // The write stands left of the && so that every tensor is cleared even after an earlier one
  // failed.
  for (const KVEntry& e : m_live.kv)
    synced = writeTensor(e.tensor, [&](uint8_t* b) { std::memset(b, 0, e.tensor->dims.getSize()); }) && synced;
  return synced;
}

}  // namespace dunmar
