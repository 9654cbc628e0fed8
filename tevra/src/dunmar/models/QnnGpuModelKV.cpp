// KV-cache files, KV heads from 8-bit data, and the per-engine-state tensor sets of the GPU
// model. A key tensor holds element (h, e, p) at h*L*D + e*L + p, a value tensor at
// h*L*D + p*D + e (L the context size, D the head dimension).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>
#include <sys/uio.h>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"
#include "dunmar/models/QnnGpuModel.hpp"
#include "support/Logger.hpp"
#include "support/pal/RegularFile.hpp"

namespace dunmar {

namespace {

// saveKVCache stores this value in the header and loadKVCache demands it back, so both ends must
// change together.
constexpr uint8_t kHalfType = 9;
constexpr uint64_t kMaxSavedPositions = 0xFFFF;  // the header's 16-bit count

std::shared_ptr<tevra::log::Logger> loggerOf(const std::shared_ptr<Env>& env) {
  return env ? env->getLogger() : nullptr;
}

}  // namespace

// A tensor fits when it has a buffer and holds heads * L * D halves of two bytes. The first factor
// is widened so the product is formed in 64 bits: 8 heads, a context of 1024 and a dimension of 64
// need 1,048,576 bytes. A geometry with a zero in it never fits. A larger tensor passes, since
// only its leading part is addressed.
bool QnnGpuModel::kvFits(const KVEntry& e) const {
  const uint64_t need = uint64_t{m_kvHeads} * m_contextSize * m_headDim * 2;
  return e.tensor && need > 0 && e.tensor->dims.getSize() >= need && buffer(e.tensor) != nullptr;
}

// Writes the header, then one block of H * D * n halves per KV tensor in the order of m_live.kv;
// loadKVCache finds the blocks by that same order. Only the n filled positions are stored, so an
// empty cache gives a file with a header alone. A file that cannot be created throws, while the
// other failures are logged and return false.
bool QnnGpuModel::saveKVCache(const std::string& path) {
  const auto logger = loggerOf(m_env);
  const uint64_t n = m_nPast;
  // The header field is cast to 16 bits below: without this check 65536 positions would be stored
  // as 0.
  if (n > kMaxSavedPositions) {
    tevra::logf(logger, kError, "Qnn-Gpu-Model : saveKVCache cannot describe {} positions", n);
    return false;
  }
  // Checked before the file is created, so a refusal here does not touch the path. With no
  // positions no tensor is read, and their sizes do not matter.
  for (const KVEntry& e : m_live.kv)
    if (n != 0 && !kvFits(e)) {
      tevra::logf(logger, kError, "Qnn-Gpu-Model : saveKVCache KV tensor smaller than the model's geometry");
      return false;
    }
  // The descriptor is declared before the buffer and the stream built on it, so it is destroyed
  // after them.
  const pal::files::Descriptor fd = pal::files::createRegular(path);
  pal::files::DescriptorBuf buffer(fd.get());
  std::ostream file(&buffer);
  if (!fd) {
    tevra::logf(logger, kError, "Qnn-Gpu-Model : saveKVCache error opening file : {}", path);
    throw std::runtime_error("Failed to write to cache file. Please re-check path");
  }
  CacheFileSpec spec;
  spec.num_tensors = static_cast<uint32_t>(m_live.kv.size());
  spec.dtype = kHalfType;
  spec.n_heads = static_cast<uint16_t>(m_kvHeads);
  spec.embed_dim = static_cast<uint16_t>(m_headDim);
  spec.update_size = static_cast<uint16_t>(n);
  file.write(reinterpret_cast<const char*>(&spec), sizeof spec);
  tevra::logf(logger, kInfo,
              "Qnn-Gpu-Model : saveKVCache {{ num_tensors {}, magic {}, dtype {}, n_heads {}, embed_dim {} "
              "update_size {} }}",
              spec.num_tensors, spec.magic, spec.dtype, spec.n_heads, spec.embed_dim, spec.update_size);
  const uint64_t H = m_kvHeads, D = m_headDim, L = m_contextSize;
  if (n != 0) {
    m_staging.resize(H * D * n);
    for (const KVEntry& e : m_live.kv) {
      const bool synced = readTensor(e.tensor, [&](uint8_t* b) {
        const auto* src = reinterpret_cast<const uint16_t*>(b);
        // In a key tensor the n positions of one element are adjacent, but the next element starts
        // L halves later, so the unused tail of each row has to be skipped.
        if (e.isKey) {
          // Rows (h, e) of n positions, gathered so the file takes one write per tensor.
          for (uint64_t h = 0; h < H; ++h)
            for (uint64_t d = 0; d < D; ++d) std::memcpy(&m_staging[(h * D + d) * n], src + h * L * D + d * L, n * 2);
          file.write(reinterpret_cast<const char*>(m_staging.data()), static_cast<std::streamsize>(H * D * n * 2));
        } else {
          // In a value tensor the first n positions of a head are already contiguous, so one write
          // per head is enough. With n = 3 and D = 4 that is 24 bytes starting at half h * L * 4.
          for (uint64_t h = 0; h < H; ++h)
            file.write(reinterpret_cast<const char*>(src + h * L * D), static_cast<std::streamsize>(n * D * 2));
        }
      });
      if (!synced) {
        tevra::logf(logger, kError, "Qnn-Gpu-Model : saveKVCache cache maintenance failed : {}", path);
        return false;
      }
    }
  }
  // The stream buffers its output, so a failed write may only show in its state once it has been
  // flushed.
  file.flush();
  if (!file) {
    tevra::logf(logger, kError, "Qnn-Gpu-Model : saveKVCache error writing file : {}", path);
    return false;
  }
  return true;
}

// Returns the number of positions restored. Zero stands for a refused or failed load and also for
// a valid file with no positions. The header, the geometry and the file length are all checked
// before the first tensor is written.
uint64_t QnnGpuModel::loadKVCache(const std::string& path) {
  const auto logger = loggerOf(m_env);
  const pal::files::Descriptor file = pal::files::openRegular(path);
  CacheFileSpec spec;
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !pal::files::readExactlyAt(file.get(), &spec, sizeof spec, 0)) {
    tevra::logf(logger, kError, "Qnn-Gpu-Model : loadKVCache errror reading file {}", path);
    return 0;
  }
  if (spec.magic != 0xC0DE) {
    tevra::logf(logger, kError, "Qnn-Gpu-Model : loadKVCache expected {} found {:#x}", 0xC0DE, spec.magic);
    return 0;
  }
  tevra::logf(logger, kInfo,
              "Qnn-Gpu-Model : loadKVCache {{ num_tensors {}, magic {}, dtype {}, n_heads {}, embed_dim {} "
              "update_size {} }}",
              spec.num_tensors, spec.magic, spec.dtype, spec.n_heads, spec.embed_dim, spec.update_size);
  const uint64_t n = spec.update_size, H = m_kvHeads, D = m_headDim, L = m_contextSize;
  // A file of another geometry would be read with the wrong layout: refused, nothing changed.
  bool fits = spec.num_tensors == m_live.kv.size() && spec.dtype == kHalfType && spec.n_heads == H &&
              spec.embed_dim == D && n <= L;
  for (const KVEntry& e : m_live.kv) fits = fits && (n == 0 || kvFits(e));
  if (!fits) {
    tevra::logf(logger, kError, "Qnn-Gpu-Model : loadKVCache file does not match the model");
    return 0;
  }
  // A file shorter than its header says changes nothing.
  const uint64_t block = H * D * n * 2;
  // The signed file size is clamped at zero before the cast so it cannot turn into a huge unsigned
  // number. With H = 2, D = 4 and n = 3 a block is 48 bytes, so four tensors need the header plus
  // 192. A longer file is accepted.
  if (static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)) < sizeof spec + block * m_live.kv.size()) {
    tevra::logf(logger, kError, "Qnn-Gpu-Model : loadKVCache file shorter than its header : {}", path);
    return 0;
  }
  // Each tensor's block is read straight into its rows, one scattered read per tensor: a key
  // row (h, e) of n positions at h*L*D + e*L, a value head's n*D at h*L*D. Rows that meet (a
  // full context) are read as one.
  std::vector<iovec> rows;
  // H * D rows, the key case, is the largest count, so the list is not reallocated between
  // tensors.
  if (n != 0) rows.reserve(H * D);
  uint64_t offset = sizeof spec;
  for (const KVEntry& e : m_live.kv) {
    if (n == 0) break;
    auto* dst = reinterpret_cast<uint16_t*>(buffer(e.tensor));
    rows.clear();
    // With H = 2, D = 4, L = 8 and n = 3 a key tensor has 8 rows of 3 halves, 8 apart, and a value
    // tensor 2 rows of 12 halves, 32 apart. Both come to 24 halves, which is why one block size
    // serves for every tensor.
    const uint64_t rowCount = e.isKey ? H * D : H;
    const uint64_t rowHalves = e.isKey ? n : n * D;
    const uint64_t stride = e.isKey ? L : L * D;
    for (uint64_t r = 0; r < rowCount; ++r) {
      uint16_t* at = dst + r * stride;
      if (!rows.empty() && static_cast<uint8_t*>(rows.back().iov_base) + rows.back().iov_len ==
                               reinterpret_cast<uint8_t*>(at)) {
        rows.back().iov_len += rowHalves * 2;
      } else {
        rows.push_back({at, rowHalves * 2});
      }
    }
    // Two results come out of the call: the flag tells whether the file read succeeded, the return
    // value whether the buffer was synchronised. The callback ignores its argument because the
    // rows already hold the target addresses.
    bool read = false;
    const bool synced = writeTensor(
        e.tensor, [&](uint8_t*) { read = pal::files::readScatterAt(file.get(), rows.data(), rows.size(), offset); });
    offset += block;
    if (!read || !synced) {
      // Some tensors hold the file's rows already: the cache is left empty, not half restored.
      tevra::logf(logger, kError, "Qnn-Gpu-Model : loadKVCache error reading file : {}", path);
      m_nPast = 0;
      return 0;
    }
  }
  m_nPast = n;
  return n;
}

// Fills one head of one layer from bytes laid out as n * d keys followed by n * d values, both
// token by token. The first scale belongs to the keys, the second to the values. Each successful
// call sets the cache position to the spec's token count, so when several heads are loaded the
// last call decides it.
bool QnnGpuModel::setKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, const void* data,
                            const double* scales) {
  const auto logger = loggerOf(m_env);
  const KVEntry* key = nullptr;
  const KVEntry* value = nullptr;
  // One pass finds both tensors of the layer; if entries repeat, the last one wins.
  for (const KVEntry& e : m_live.kv)
    if (e.layer == layer) (e.isKey ? key : value) = &e;
  if (key == nullptr || value == nullptr || buffer(key->tensor) == nullptr || buffer(value->tensor) == nullptr) {
    tevra::logf(logger, kError, "QnnGpuModel::setKVHead - Could not find KV cache for layer {}", layer);
    return false;
  }
  const uint64_t n = spec.update_size, d = spec.embed_dim, L = m_contextSize;
  // Null data or scales are accepted only with zero tokens, where they are not read. The tensors
  // must fit even then.
  if (head >= m_kvHeads || d != m_headDim || n > L || !kvFits(*key) || !kvFits(*value) ||
      (n != 0 && (data == nullptr || scales == nullptr))) {
    tevra::logf(logger, kError, "QnnGpuModel::setKVHead - head {} of {} tokens x {} does not fit layer {}", head, n,
                d, layer);
    return false;
  }
  if (n != 0) {
    const auto* q = static_cast<const uint8_t*>(data);
    const float ks = static_cast<float>(scales[0]), vs = static_cast<float>(scales[1]);
    // Both layouts place a head at the same offset: head 2 with L = 8 and d = 4 starts at half 64.
    const uint64_t base = uint64_t{head} * L * d;
    const bool synced =
        writeTensor(key->tensor,
                    [&](uint8_t* b) {
                      auto* k = reinterpret_cast<uint16_t*>(b) + base;
                      // The source runs token by token and the key tensor element by element, so
                      // this loop transposes. Byte 128 stands for zero: a byte of 130 with a scale
                      // of 0.5 becomes 1.0.
                      for (uint64_t t = 0; t < n; ++t)
                        for (uint64_t e = 0; e < d; ++e)
                          k[e * L + t] = fp32ToFp16((static_cast<float>(q[t * d + e]) - 128.0f) * ks);
                    }) &&
        writeTensor(value->tensor, [&](uint8_t* b) {
          // Values keep the source order, token then element, and their bytes start right after
          // the n * d key bytes.
          auto* v = reinterpret_cast<uint16_t*>(b) + base;
          const uint8_t* vq = q + n * d;
          for (uint64_t t = 0; t < n; ++t)
            for (uint64_t e = 0; e < d; ++e)
              v[t * d + e] = fp32ToFp16((static_cast<float>(vq[t * d + e]) - 128.0f) * vs);
        });
    if (!synced) {
      tevra::logf(logger, kError, "QnnGpuModel::setKVHead - cache maintenance failed for layer {}", layer);
      return false;
    }
  }
  m_nPast = n;
  return true;
}

// Makes the given state's tensors the live ones. A state without an IO tensor, or a null one, is
// treated as an allocate-and-register request. Once a set has been restored or built, the state's
// event becomes IO_NO_EVENT, so later calls only switch sets. A register event for an unknown
// state throws from restoreTensorState.
bool QnnGpuModel::applyEngineState(const std::shared_ptr<EngineState>& state) {
  const auto logger = loggerOf(m_env);
  const EngineState* key = state.get();
  const IOEVENT event = state && state->hasIOTensor() && state->getIOTensor() ? state->getIOTensor()->getEvent()
                                                                              : IO_ALLOCATE_REGISTER_EVENT;
  tevra::logf(logger, kVerbose, "Qnn-Gpu-Model : Event triggered {}", ioEventNames.at(event));
  switch (event) {
    case IO_NO_EVENT:
      // A state without a record is left alone and still reported as success. For the current
      // state the tensors are live already, so only the recorded position is taken back.
      if (m_saved.count(key)) {
        if (key == m_current)
          m_nPast = m_saved.at(key).nPast;
        else
          restoreTensorState(key);
      }
      return true;
    case IO_ALLOCATE_EVENT:
      tevra::logf(logger, kError, "ALLOCATE_EVENT not supported in shared engine mode");
      return false;
    case IO_REGISTER_EVENT:
      restoreTensorState(key);
      break;
    case IO_ALLOCATE_REGISTER_EVENT: {
      if (!makeBufferManager()) return false;
      // A tensor set of its own, KV tensors included; the outgoing set goes back to its record.
      stashLiveSet();
      if (!setUpAllGraphs(false)) return false;
      if (!initializeTensorPointers()) {
        tevra::logf(logger, kError, "Failed to initialize tensor pointers");
        cleanUpTensorState("");
        return false;
      }
      // The position is zeroed before saveTensorState, which copies it into the new record.
      m_nPast = 0;
      saveTensorState(key);
      if (state) state->setIOTensor(m_io);
      break;
    }
  }
  if (!state || !state->setIOEvent(IO_NO_EVENT)) {
    tevra::logf(logger, kError, "Error: Failed to set IO Event for engine states");
    return false;
  }
  return true;
}

// Copies the live position into the state's record; an unknown key is ignored. Without this, an
// IO_NO_EVENT for the current state would set the position back to the older recorded one.
void QnnGpuModel::saveEngineStatePosition(const EngineState* key) {
  auto it = m_saved.find(key);
  if (it != m_saved.end()) it->second.nPast = m_nPast;
}

// The current state's set lives in m_live, its record holding only the position; a switch
// moves sets between m_live and the records, never copies them.
void QnnGpuModel::stashLiveSet() {
  if (m_current != nullptr) {
    auto it = m_saved.find(m_current);
    if (it != m_saved.end()) {
      it->second.set = std::move(m_live);
      it->second.nPast = m_nPast;
    }
  }
  // A moved-from set has unspecified contents, so a fresh one is assigned. If there was no record
  // to move to, this is where the live set is released.
  m_live = TensorSet{};
  m_current = nullptr;
}

// Makes the key the owner of the set in m_live. Its record gets an empty set and the current
// position, so the set must be built and m_nPast final before the call.
void QnnGpuModel::saveTensorState(const EngineState* key) {
  SavedState& s = m_saved[key];
  s.set = TensorSet{};
  s.nPast = m_nPast;
  m_current = key;
  tevra::logf(loggerOf(m_env), kVerbose, "Qnn-Gpu-Model : Saved tensor state for dialog {}",
              static_cast<const void*>(key));
}

void QnnGpuModel::restoreTensorState(const EngineState* key) {
  auto it = m_saved.find(key);
  if (it == m_saved.end()) {
    tevra::logf(loggerOf(m_env), kError, "Dialog {} not found in tensor map!", static_cast<const void*>(key));
    throw std::runtime_error("Dialog state not found in tensor map");
  }
  // Stashing comes first because it records the outgoing m_nPast, which is overwritten below. It
  // neither adds nor removes records, so the iterator stays valid.
  if (key != m_current) {
    stashLiveSet();
    m_live = std::move(it->second.set);
    it->second.set = TensorSet{};
  }
  m_nPast = it->second.nPast;
  m_current = key;
  tevra::logf(loggerOf(m_env), kVerbose, "Qnn-Gpu-Model : Restored tensor state for dialog {}",
              static_cast<const void*>(key));
}

// Forgets the input and output tensors of one graph, or of all graphs when the name is empty. The
// KV list is not touched.
void QnnGpuModel::cleanUpTensorState(const std::string& graphName) {
  const auto logger = loggerOf(m_env);
  auto erase = [&](const std::string& name) {
    m_live.inputs.erase(name);
    m_live.outputs.erase(name);
    m_live.inputArrays.erase(name);
    m_live.outputArrays.erase(name);
  };
  if (!graphName.empty()) {
    tevra::logf(logger, kVerbose, "Qnn-Gpu-Model : Cleaning up tensor state for graph {}", graphName);
    erase(graphName);
    // The named tensors are keyed by query length, not by graph name, so the lengths that use this
    // graph are looked up first.
    for (const auto& [query, graph] : m_graphs)
      if (graph.second == graphName) m_live.named.erase(query);
    return;
  }
  tevra::logf(logger, kVerbose, "Qnn-Gpu-Model : Cleaning up tensor state for all graphs");
  for (const auto& [query, graph] : m_graphs) erase(graph.second);
  m_live.named.clear();
}

}  // namespace dunmar
