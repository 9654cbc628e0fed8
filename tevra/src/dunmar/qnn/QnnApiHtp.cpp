// Start-up of the QNN wrapper on the HTP backend from context binaries: graph metadata of
// the binaries, the IO size plan with allocation and registration of the IO buffers, the
// contexts created one by one or as one asynchronous list, and the sequence that runs it all.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "QnnHtp.h"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/common/MmappedFile.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "support/ResourceManager.hpp"
#include "support/Trace.hpp"
#include "support/model/ModelBuffer.hpp"

namespace dunmar {

namespace {

// Brings up the HTP backend from context binaries and places graph inputs and outputs in shared
// buffers. populateGraphBinaryInfo must run first: it fills the graph records and per-binary
// counts that both creation paths check. parseIOTensorsAndAccumulate turns those records into a
// size plan, allocateIOBuffers reserves memory from it, and registerGraphIOTensors binds tensors
// to offsets. initializeHtp drives the sequence and picks one-by-one or list creation by a backend
// capability. Binary index and running graph index link the shared maps, so paths must keep the
// same order throughout.
constexpr int32_t kNoHugePages = 15;  // MADV_NOHUGEPAGE
constexpr QnnProperty_Key_t kAsyncBinaryListProperty = 212;
// Context masks are 32 bits wide: one bit per binary.
constexpr size_t kMaxBinaries = 32;

// The length test runs first because s.size() - n would wrap around for a string shorter than the
// suffix.
bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool isCacheInput(const std::string& name) { return name.size() > 2 && endsWith(name, "_in"); }
bool isCacheOutput(const std::string& name) { return name.size() > 3 && endsWith(name, "_out"); }
bool isKeyOrValue(const std::string& name) {
  return name.find("key") != std::string::npos || name.find("value") != std::string::npos;
}
bool isKey(const std::string& name) { return name.find("key") != std::string::npos; }

// Replaces everything from the last underscore with the opposite suffix, so "past_key_0_out" with
// ofOutput true gives "past_key_0_in". A name with no underscore just gets the suffix appended.
std::string partner(const std::string& name, bool ofOutput) {
  const size_t cut = name.rfind('_');
  return (cut == std::string::npos ? name : name.substr(0, cut)) + (ofOutput ? "_in" : "_out");
}

// Bytes of the KV cache behind a prefill graph's cache output: `contextSize` entries (less the
// output's own rows for a concat cache) in the output's element width. False when the context
// is shorter than the output.
bool prefillCacheBytes(const QnnUtils::Tensor& out, bool key, bool scatter, uint64_t contextSize,
                       uint64_t& bytes) {
  uint64_t n = contextSize;
  if (!scatter) {
    // Keys and values are laid out differently: the output's rows sit in the channel dimension for
    // a key and in the width dimension for a value. The line computing d below picks the other one
    // of the two.
    const uint64_t cut = key ? out.dims.channel : out.dims.width;
    if (n < cut) {
      QNN_ERROR("Invalid KV dimension: context size %zu is less than channel dimension %zu",
                static_cast<size_t>(n), static_cast<size_t>(cut));
      return false;
    }
    n -= cut;
  }
  const uint64_t d = key ? out.dims.width : out.dims.channel;
  // For a concat key cache with context size 4096, channel 128, width 64, batch and height 1 and
  // an element width of 1, n is 4096 - 128 = 3968 and the result is 3968 * 64 = 253952 bytes. With
  // scatter, n stays 4096 and the result is 262144.
  bytes = n * out.dims.batch * out.dims.height * d * out.dims.bitwidth;
  return true;
}

// Returning the base type lets HTP options go through the same ConfigList::add call as other
// context configs.
std::shared_ptr<QnnContextConfig> htpOption(const QnnHtpContext_CustomConfig_t& custom) {
  return std::make_shared<ContextCustomHtpConfig>(custom);
}

}  // namespace

// ---- binaries ---------------------------------------------------------------------------

uint64_t QnnApi::binarySize(const std::string& path, uint64_t index, bool& failed) {
  // Failure is reported through this flag as well as a size of 0. Callers test the flag, so it
  // must be reset on entry in case the caller reuses the variable.
  failed = false;
  uint64_t size = 0;
  // With an environment cache the binary comes from the cache's decoder and path is not read at
  // all; otherwise the resource manager looks up the size by path.
  if (Env::Cache* cache = m_env ? m_env->getCache().get() : nullptr) {
    if (cache->tevra_dialog_ex_ver != 2) {
      QNN_ERROR("not support tevra_dialog_ex_ver(for create model) = %d", cache->tevra_dialog_ex_ver);
      failed = true;
      return 0;
    }
    // The payload is used in place; each loader records the pointer it got for the index.
    uint8_t* data = nullptr;
    // The index is bounded before it is narrowed to int32_t, and a negative return value counts as
    // failure.
    if (!cache->decoder || index > static_cast<uint64_t>(INT16_MAX) ||
        cache->decoder->get_model_data(data, size, static_cast<int32_t>(index)) < 0) {
      QNN_ERROR("get_model_data for idx = %d", static_cast<int>(index));
      failed = true;
      return 0;
    }
    // mapAndGetContextBinaryInfo later looks this pointer up by context index, so sizes must be
    // asked for in index order starting at 0.
    cache->payloads.push_back(data);
    // A null payload is turned into size 0 so that the empty-file check below rejects it.
    if (data == nullptr) size = 0;
  } else {
    try {
      size = m_resourceManager->getBufferSize(path);
    } catch (const std::exception& e) {
      QNN_ERROR("%s", e.what());
      failed = true;
      return 0;
    }
  }
  if (size == 0) {
    QNN_ERROR("Received path to an empty file for context index = %zu. Nothing to deserialize.",
              static_cast<size_t>(index));
    failed = true;
  }
  return size;
}

// Chooses between the cached payload and a real file mapping. In the cached case binarySize must
// already have run for this index, because that call records the pointer read here; a missing or
// null entry is an error.
bool QnnApi::mapAndGetContextBinaryInfo(bool useMmap, std::shared_ptr<uint8_t>& buffer, const std::string& path,
                                        uint64_t size, uint64_t contextIndex, bool persistent,
                                        QnnSystemContext_Handle_t systemContext,
                                        const QnnSystemContext_BinaryInfo_t*& binaryInfo) {
  tevra::profiling::TraceScope scope(this, "mapAndGetContextBinaryInfo");
  Env::Cache* cache = m_env ? m_env->getCache().get() : nullptr;
  if (cache == nullptr)
    return mapBinary(useMmap, buffer, path, size, contextIndex, persistent, systemContext, binaryInfo);
  if (cache->tevra_dialog_ex_ver != 2) {
    QNN_ERROR("not support tevra_dialog_ex_ver(for mapAndGetContextBinaryInfo) = %d", cache->tevra_dialog_ex_ver);
    return false;
  }
  // The cache owns the bytes: the buffer only points at them.
  uint8_t* data =
      contextIndex < cache->payloads.size() ? static_cast<uint8_t*>(cache->payloads[contextIndex]) : nullptr;
  if (data == nullptr) {
    QNN_ERROR("get_model_data for idx = %d", static_cast<int>(contextIndex));
    return false;
  }
  // Aliasing an empty shared_ptr gives a buffer that points at the data without owning it, so
  // dropping the last copy frees nothing. A persistent entry therefore stores the pointer but does
  // not keep the cache's memory alive.
  buffer = std::shared_ptr<uint8_t>(std::shared_ptr<void>(), data);
  if (persistent) m_persistentBinaries.push_back(buffer);
  return binaryInfoOf(buffer.get(), size, contextIndex, systemContext, binaryInfo);
}

bool QnnApi::binaryInfoOf(const uint8_t* bytes, uint64_t size, uint64_t contextIndex,
                          QnnSystemContext_Handle_t systemContext, const QnnSystemContext_BinaryInfo_t*& binaryInfo) {
  const auto& system = m_resourceManager->getSystemInterface();
  Qnn_ContextBinarySize_t infoSize = 0;
  // Cleared before the call so a failure cannot leave the caller with a pointer from an earlier
  // binary.
  binaryInfo = nullptr;
  if (system.systemContextGetBinaryInfo == nullptr ||
      system.systemContextGetBinaryInfo(systemContext, const_cast<uint8_t*>(bytes), size, &binaryInfo, &infoSize) !=
          QNN_SUCCESS) {
    QNN_ERROR("Failed to get context binary info for context index = %zu", static_cast<size_t>(contextIndex));
    return false;
  }
  return true;
}

// Fills buffer in one of three ways: a DLC record read through the resource manager, a file
// mapping, or a heap copy. All three then share the persistent bookkeeping and the metadata query
// at the end.
bool QnnApi::mapBinary(bool useMmap, std::shared_ptr<uint8_t>& buffer, const std::string& path, uint64_t size,
                       uint64_t contextIndex, bool persistent, QnnSystemContext_Handle_t systemContext,
                       const QnnSystemContext_BinaryInfo_t*& binaryInfo) {
  const bool record = tevra::ResourceManager::isDlcRecordPath(path);
  if (useMmap) {
    if (record) {
      if (!m_resourceManager->readBuffer(path, buffer, size)) return false;
    } else {
      auto file = std::make_shared<mmapped::File>(path, false);
      // The file may be larger than size but not smaller, since the metadata query and context
      // creation read size bytes from the mapping.
      if (!file->valid() || file->size() < size) {
        QNN_ERROR("Failed to allocate memory mapped region for context index = %zu",
                  static_cast<size_t>(contextIndex));
        return false;
      }
      // Only whole pages can be advised; a smaller binary has none, and advice is a hint.
      const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
      if (size >= page && !file->advise(0, size, kNoHugePages))
        QNN_WARN("Failed to advise OS on memory usage err: %s", std::strerror(errno));
      // The aliasing constructor makes the buffer share ownership of the file object, so the
      // mapping stays in place until the last copy of buffer is gone.
      buffer = std::shared_ptr<uint8_t>(file, static_cast<uint8_t*>(file->data()));
    }
  } else {
    if (record) {
      QNN_ERROR("DLC is not supported in non-mmap mode");
      return false;
    }
    // The memory comes from new[], so the deleter must be the array form; a plain
    // shared_ptr<uint8_t> would call delete.
    buffer = std::shared_ptr<uint8_t>(new uint8_t[size], std::default_delete<uint8_t[]>());
    if (!m_resourceManager->readBuffer(path, buffer, size)) {
      QNN_ERROR("Failed to read binary data for context index = %zu", static_cast<size_t>(contextIndex));
      buffer.reset();
      return false;
    }
  }
  // This extra reference is what keeps the bytes after the creation loops reset their own buffers.
  if (persistent) m_persistentBinaries.push_back(buffer);
  return binaryInfoOf(buffer.get(), size, contextIndex, systemContext, binaryInfo);
}

// Reuses the bytes populateGraphBinaryInfo kept for this index, which avoids reading the same
// binary twice. Reuse needs the same path, mmap mode and size; otherwise the binary is mapped
// again.
bool QnnApi::mapForCreation(bool useMmap, std::shared_ptr<uint8_t>& buffer, const std::string& path, uint64_t size,
                            uint64_t contextIndex, bool persistent, QnnSystemContext_Handle_t systemContext,
                            const QnnSystemContext_BinaryInfo_t*& binaryInfo) {
  if (contextIndex < m_readBinaries.size()) {
    ReadBinary& read = m_readBinaries[contextIndex];
    // Moving the pointer out makes the kept copy usable once. On a mismatch it is dropped at the
    // end of this block, before the fallback maps the file, so this function does not hold both at
    // once.
    std::shared_ptr<uint8_t> bytes = std::move(read.bytes);
    if (bytes && read.path == path && read.useMmap == useMmap && read.size == size) {
      buffer = std::move(bytes);
      if (persistent) m_persistentBinaries.push_back(buffer);
      return binaryInfoOf(buffer.get(), size, contextIndex, systemContext, binaryInfo);
    }
  }
  return mapAndGetContextBinaryInfo(useMmap, buffer, path, size, contextIndex, persistent, systemContext, binaryInfo);
}

// Reads the metadata of the binaries in path order and appends their graphs to one flat array.
// With 2 graphs in the first binary and 3 in the second, graph indices 0 and 1 belong to context 0
// and 2 to 4 to context 1. The creation paths walk the graphs in this same order.
bool QnnApi::populateGraphBinaryInfo(const std::vector<std::string>& paths, bool useMmap) {
  tevra::profiling::TraceScope scope(this, "populateGraphBinaryInfo");
  // Checked up front because the size plan gives each context its own bit in a 32-bit mask.
  if (paths.size() > kMaxBinaries) {
    QNN_ERROR("Too many context binaries: %zu (at most %zu)", paths.size(), kMaxBinaries);
    return false;
  }
  const auto& system = m_resourceManager->getSystemInterface();
  m_readBinaries.clear();
  m_readBinaries.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    bool failed = false;
    const uint64_t size = binarySize(paths[i], i, failed);
    if (failed) return false;
    QnnSystemContext_Handle_t handle = nullptr;
    if (system.systemContextCreate == nullptr || system.systemContextCreate(&handle) != QNN_SUCCESS) {
      QNN_ERROR("Could not create system handle for context index = %zu", i);
      return false;
    }
    std::shared_ptr<uint8_t> buffer;
    const QnnSystemContext_BinaryInfo_t* info = nullptr;
    if (!mapAndGetContextBinaryInfo(useMmap, buffer, paths[i], size, i, false, handle, info)) {
      QNN_ERROR("Failed to map context Binary for contextIdx: %zu", i);
      system.systemContextFree(handle);
      return false;
    }
    GraphInfo_t** list = nullptr;
    uint32_t count = 0;
    // The metadata is copied into records of our own while the system handle is still open; the
    // handle is freed only after the copy is done.
    if (!copyMetadataToGraphsInfo(info, list, count)) {
      QNN_ERROR("Failed to copy metadata for graph index = %zu", i);
      if (list) releaseGraphsInfo(list, count);
      system.systemContextFree(handle);
      return false;
    }
    m_graphsPerContext.push_back(count);
    uint32_t total = 0;
    for (uint32_t n : m_graphsPerContext) total += n;
    // The array grows to the new total with each binary. The result goes into a separate variable
    // because a failed realloc leaves the old block valid, and overwriting m_graphsInfo would lose
    // it. The minimum of 1 avoids a zero-sized request when no binary has had a graph so far.
    void* grown = m_graphsInfo ? std::realloc(m_graphsInfo, sizeof(GraphInfo_t*) * std::max<uint32_t>(total, 1))
                               : std::calloc(std::max<uint32_t>(total, 1), sizeof(GraphInfo_t*));
    if (grown == nullptr) {
      releaseGraphsInfo(list, count);
      system.systemContextFree(handle);
      return false;
    }
    m_graphsInfo = static_cast<GraphInfo_t**>(grown);
    for (uint32_t g = 0; g < count; ++g) {
      GraphInfo_t* record = list[g];
      m_graphsInfo[m_graphsCount] = record;
      m_graphInfoByName[record->graphName] = record;
      m_contextIndexByName[record->graphName] = i;
      m_contextIndexOfGraph[m_graphsCount] = i;
      ++m_graphsCount;
    }
    // Frees just the temporary pointer array. The records it pointed to now belong to
    // m_graphsInfo.
    std::free(list);
    system.systemContextFree(handle);
    // Kept for mapForCreation, so the bytes stay held between this call and the creation of the
    // contexts.
    m_readBinaries[i] = ReadBinary{paths[i], useMmap, size, std::move(buffer)};
  }
  // Runs after all binaries are in. If two graphs share a name, the one with the higher index
  // wins.
  for (uint32_t g = 0; g < m_graphsCount; ++g) m_graphIndexByName[m_graphsInfo[g]->graphName] = g;
  return true;
}

// ---- IO size plan ------------------------------------------------------------------------

bool QnnApi::parseIOTensorsAndAccumulate() {
  tevra::profiling::TraceScope scope(this, "parseIOTensorsAndAccumulate");
  for (uint32_t g = 0; g < m_graphsCount; ++g) {
    GraphInfo_t* graph = m_graphsInfo[g];
    auto& tensors = m_graphTensors[g];
    for (auto [list, n] : {std::pair{graph->inputTensors, graph->numInputTensors},
                           std::pair{graph->outputTensors, graph->numOutputTensors}}) {
      for (uint32_t t = 0; t < n; ++t) {
        Qnn_Tensor_t& qt = list[t];
        const char* name = qt.v1.name ? qt.v1.name : "";
        // The name is required as well as the shape, because tensors are keyed by name from here
        // on; the empty fallback above only serves the log line.
        if (qt.v1.dimensions == nullptr || qt.v1.rank == 0 || qt.v1.name == nullptr) {
          QNN_ERROR("Couldn't get tensor shape : %s", name);
          return false;
        }
        tensors[name] = QnnUtils::Tensor(&qt, 1);
      }
    }
  }

  // The second pass builds m_chunkSizes, which maps a context mask to tensor names and their byte
  // budgets. A tensor name has one entry, filed under the mask of the contexts that use it, so
  // contexts can share its memory.
  std::unordered_map<uint64_t, uint32_t> contextBit;
  std::unordered_map<std::string, uint32_t> maskByName;
  for (uint32_t g = 0; g < m_graphsCount; ++g) {
    const std::string graphName = m_graphsInfo[g]->graphName;
    auto type = m_graphTypes.find(graphName);
    const GraphType graphType = type == m_graphTypes.end() ? NONE : type->second;
    const uint64_t k = m_contextIndexOfGraph[g];
    // The right side is evaluated before the new key is inserted, so the first context sees size 0
    // and gets bit 1, the second gets 2 and the third 4.
    if (!contextBit.count(k)) contextBit[k] = 1u << (contextBit.size() % 32);
    const auto& tensors = m_graphTensors[g];
    for (const auto& [name, tensor] : tensors) {
      uint64_t m = tensor.dims.getAlignedSize();
      uint32_t o = contextBit[k];
      if (!m_hasLoraWeights && name.find("lora") != std::string::npos) m_hasLoraWeights = true;
      if (!m_hasWeightInput && name == "weight") m_hasWeightInput = true;
      const bool kv = QnnUtils::startsWithAnyPrefix(name, m_cacheGroupPrefixes) && isKeyOrValue(name);
      if (kv && isCacheInput(name)) {
        // An input whose output is in the same graph gets no entry of its own, because the
        // output's budget below includes the cache. An input without a partner falls through and
        // is budgeted alone.
        if (tensors.count(partner(name, false))) continue;
      } else if (kv && isCacheOutput(name)) {
        const std::string input = partner(name, true);
        // A prefill graph's cache size is computed from the group's context size instead of from
        // an input tensor, since the buffer must hold the full cache behind the output.
        if (graphType == DECODER_PREFILL) {
          const std::string group = QnnUtils::getMatchingPrefix(input, m_cacheGroupPrefixes);
          uint64_t cache = 0;
          if (!prefillCacheBytes(tensor, isKey(name), m_groupScatter[group], m_groupContextSize[group], cache))
            return false;
          // Budget in bytes: the output, then its cache.
          m += cache;
        } else if (auto in = tensors.find(input); in != tensors.end()) {
          // For other graphs the budget is output plus input: an output of 4096 bytes with a cache
          // input of 61440 reserves 65536 bytes under the output's name.
          m += in->second.dims.getAlignedSize();
        }
      }
      // Merges a name met in an earlier graph. If "x" needs 4096 bytes in context 0 (mask 1) and
      // 8192 in context 1 (mask 2), the larger size is kept, the entry under mask 1 is erased, and
      // "x" is stored with 8192 bytes under mask 3.
      if (auto v = maskByName.find(name); v != maskByName.end()) {
        const uint32_t previous = v->second;
        m = std::max<uint64_t>(m, m_chunkSizes[previous][name]);
        // When the context is already in the mask, the mask does not change and the entry is
        // simply overwritten below, so nothing needs erasing.
        if ((o & previous) == 0) m_chunkSizes[previous].erase(name);
        o |= previous;
      }
      m_chunkSizes[o][name] = m;
      maskByName[name] = o;
    }
    // Moving names to wider masks can leave a mask with no tensors. Such groups are removed so the
    // estimator is not given empty chunks.
    for (auto it = m_chunkSizes.begin(); it != m_chunkSizes.end();) {
      if (it->second.empty())
        it = m_chunkSizes.erase(it);
      else
        ++it;
    }
  }
  // allocateIOBuffers passes this estimator to the IO tensor, so this method has to succeed before
  // buffers are first allocated.
  m_estimator = std::make_shared<Estimator>(m_chunkSizes);
  return true;
}

// Initialises the IO tensor once, bound to context 0 if that exists and to null otherwise, then
// allocates and keeps the table of where each tensor landed. Registration reads that table.
bool QnnApi::allocateIOBuffers() {
  if (!m_ioTensor) return false;
  if (!m_ioTensor->isInitialized()) {
    auto c = m_contextByIndex.find(0);
    if (!m_ioTensor->initialize(c == m_contextByIndex.end() ? nullptr : c->second, m_dataAlignmentSize,
                                m_estimator)) {
      QNN_ERROR("Qnn-Api: failure to initialize IOTensor");
      return false;
    }
  }
  if (!m_ioTensor->allocateBuffers()) {
    QNN_ERROR("Qnn-Api: Failed to allocate the Memory across the context buffers.");
    return false;
  }
  m_tensorAllocInfo = m_ioTensor->getTensorAllocInfo();
  return true;
}

// Goes from graph index to binary index to context handle, and returns null if either step has no
// entry.
Qnn_ContextHandle_t QnnApi::contextOfGraphIndex(uint64_t graphIndex) const {
  auto k = m_contextIndexOfGraph.find(graphIndex);
  if (k == m_contextIndexOfGraph.end()) return nullptr;
  auto c = m_contextByIndex.find(k->second);
  return c == m_contextByIndex.end() ? nullptr : c->second;
}

// Works out an allocation index, offset and size for the graph's tensors and hands the table to
// the IO tensor. It needs the allocation info and, for a non-null handle, the graph's context
// recorded in m_contextByIndex.
bool QnnApi::registerGraphIOTensors(uint64_t graphIndex) {
  if (!m_ioTensor || !m_tensorAllocInfo || graphIndex >= m_graphsCount) return false;
  GraphInfo_t* graph = m_graphsInfo[graphIndex];
  auto type = m_graphTypes.find(graph->graphName);
  const GraphType graphType = type == m_graphTypes.end() ? NONE : type->second;
  const auto& tensors = m_graphTensors[graphIndex];
  const TensorAllocInfo& where = *m_tensorAllocInfo;
  IOTensor::AllocationTable placement;
  try {
    for (const auto& [name, tensor] : tensors) {
      const bool kv = QnnUtils::startsWithAnyPrefix(name, m_cacheGroupPrefixes);
      if (kv && isCacheInput(name)) {
        // The input is placed when the loop reaches its output, because the two share one
        // allocation stored under the output's name.
        if (tensors.count(partner(name, false))) continue;
        // A name absent from the allocation table makes at() throw, which the catch below turns
        // into a logged failure.
        const auto& [a, o] = where.at(name);
        placement[name] = {static_cast<int32_t>(a), o, tensor.dims.getAlignedSize()};
        continue;
      }
      const auto& [a, o] = where.at(name);
      uint64_t l = 0;
      if (kv && isCacheOutput(name) && isKeyOrValue(name)) {
        const std::string input = partner(name, true);
        if (graphType == DECODER_PREFILL) {
          const std::string group = QnnUtils::getMatchingPrefix(input, m_cacheGroupPrefixes);
          uint64_t cache = 0;
          if (!prefillCacheBytes(tensor, isKey(name), m_groupScatter[group], m_groupContextSize[group], cache))
            return false;
          // Cache bytes in the output's element width, so input and output never overlap.
          l = cache;
          // The cache takes the start of the allocation and the output follows it. The entry is
          // made even when the prefill graph has no such input tensor.
          placement[input] = {static_cast<int32_t>(a), o, l};
        } else if (auto in = tensors.find(input); in != tensors.end()) {
          // The new rows start right after the cache's last byte, where the KV manager reads
          // them, also when the cache's size is not a multiple of the alignment.
          l = in->second.dims.getSize();
          // With an allocation at offset 0 and a cache of 1000 bytes, the input covers bytes 0 to
          // 999 and the output starts at 1000. The aligned size would put the output further back,
          // away from where the new rows are expected.
          placement[input] = {static_cast<int32_t>(a), o, l};
        }
      }
      // For tensors that are not cache outputs l is 0, so they start at the allocation's own
      // offset.
      placement[name] = {static_cast<int32_t>(a), o + l, tensor.dims.getAlignedSize()};
    }
  } catch (const std::out_of_range&) {
    QNN_ERROR("Error mapping tensor to allocation buffers");
    return false;
  }
  if (!m_ioTensor->mapTensorsToAllocations(graph, contextOfGraphIndex(graphIndex), placement)) {
    QNN_ERROR("Error mapping tensor to allocation buffers");
    return false;
  }
  return true;
}

bool QnnApi::registerAllGraphIOTensors() {
  // Fetches the allocation table straight from the IO tensor, so this also works when
  // allocateIOBuffers was not called on this object.
  if (m_ioTensor) m_tensorAllocInfo = m_ioTensor->getTensorAllocInfo();
  for (uint32_t g = 0; g < m_graphsCount; ++g) {
    if (!registerGraphIOTensors(g)) {
      QNN_ERROR("Unable to MemRegister IO Tensors for graph index = %zu", static_cast<size_t>(g));
      // The records stay: the registrar still holds their descriptors; the destructor
      // releases both in order.
      return false;
    }
  }
  return true;
}

// ---- contexts -----------------------------------------------------------------------------

bool QnnApi::releasePreloadedBinary(uint64_t index, bool persistent) {
  const std::shared_ptr<Env::Cache> cache = m_env ? m_env->getCache() : nullptr;
  if (!cache) return true;
  if (cache->tevra_dialog_ex_ver != 2) {
    QNN_ERROR("not support tevra_dialog_ex_ver(for Freeing context) = %d", cache->tevra_dialog_ex_ver);
    return false;
  }
  if (persistent) {
    // A persistent context reads its binary in place for as long as it lives: the buffer
    // goes only after the destructor has freed the contexts.
    m_keptPreloaded = cache;
    m_keptPreloadedIndices.push_back(index);
    return true;
  }
  if (index < cache->buffers.size()) tanzo::sorvik::releaseModelBuffer(cache->buffers[index]);
  return true;
}

// ---- the steps both context creations share -----------------------------------------------

bool QnnApi::checkBinaryCount(size_t count) const {
  if (count > kMaxBinaries) {
    QNN_ERROR("Too many context binaries: %zu (at most %zu)", count, kMaxBinaries);
    return false;
  }
  // The counts differ when populateGraphBinaryInfo was not run or saw another list of paths. Going
  // on would pair contexts with the wrong graph records.
  if (count != m_graphsPerContext.size()) {
    QNN_ERROR("Graph metadata was read for %zu binaries, not %zu", m_graphsPerContext.size(), count);
    return false;
  }
  return true;
}

// Shared by both creation paths: asks for the size, then gets the bytes, reusing the kept copy
// where it matches. indexInError changes just the wording of the log line.
bool QnnApi::mapBinaryForContext(const std::string& path, size_t index, bool persistent,
                                 std::shared_ptr<uint8_t>& buffer, uint64_t& size, bool indexInError) {
  bool failed = false;
  size = binarySize(path, index, failed);
  if (failed) return false;
  const auto& system = m_resourceManager->getSystemInterface();
  QnnSystemContext_Handle_t handle = nullptr;
  if (system.systemContextCreate == nullptr || system.systemContextCreate(&handle) != QNN_SUCCESS) {
    QNN_ERROR("Could not create system handle for context index = %zu", index);
    return false;
  }
  const QnnSystemContext_BinaryInfo_t* info = nullptr;
  // Reuse depends on m_useMmap being the mode populateGraphBinaryInfo was called with. The
  // metadata returned in info is not needed here, so the system handle can go right after.
  const bool mapped = mapForCreation(m_useMmap, buffer, path, size, index, persistent, handle, info);
  system.systemContextFree(handle);
  if (mapped) return true;
  if (indexInError) {
    QNN_ERROR("Failed to map context Binary for contextIdx: %zu", index);
  } else {
    QNN_ERROR("Failed to map context Binary.");
  }
  return false;
}

bool QnnApi::addContextConfigs(ConfigList& list, bool persistent, const std::vector<std::string>& graphNames,
                               bool enableOnly) {
  // The configs are made in a separate list first, so the caller's list is not touched when making
  // them fails.
  std::vector<std::shared_ptr<QnnContextConfig>> made;
  if (!makeContextConfigs(made, persistent, graphNames, enableOnly)) {
    QNN_ERROR("Couldn't populate context configs");
    return false;
  }
  for (auto& c : made) list.add(c);
  return true;
}

void QnnApi::addReadOptions(ConfigList& list, uint64_t mmapBudgetMb, bool skipSectionValidation) {
  // A budget of 0 means no budget option is added, which leaves the choice to the backend.
  if (mmapBudgetMb != 0) {
    QnnHtpContext_CustomConfig_t c{};
    c.option = QNN_HTP_CONTEXT_CONFIG_OPTION_FILE_READ_MEMORY_BUDGET;
    c.fileReadMemoryBudgetInMb = mmapBudgetMb;
    list.add(htpOption(c));
  }
  if (skipSectionValidation) {
    QnnHtpContext_CustomConfig_t c{};
    c.option = QNN_HTP_CONTEXT_CONFIG_OPTION_SKIP_VALIDATION_ON_BINARY_SECTION;
    c.skipValidationOnBinarySection = true;
    list.add(htpOption(c));
  }
}

// ---- contexts one by one --------------------------------------------------------------------

bool QnnApi::createFromBinaryHtp(std::vector<std::string> paths, uint64_t spillFillSize, uint64_t mmapBudgetMb,
                                 bool persistent, const std::vector<std::string>& graphNames, bool enableOnly,
                                 bool skipSectionValidation) {
  tevra::profiling::TraceScope scope(this, "createFromBinaryHtp");
  QnnContext_Config_t** extra = nullptr;
  uint32_t extraCount = 0;
  if (auto* ext = extensions()) {
    if (!ext->beforeCreateFromBinary(&extra, &extraCount)) {
      QNN_ERROR("Extensions Failure in beforeCreateFromBinary()");
      return false;
    }
  }
  // Without extensions this is an empty list made from null and 0; the options that follow are
  // added to the same list and apply to all contexts.
  ConfigList common = ConfigList::fromArray(extra, extraCount);

  if (!checkBinaryCount(paths.size())) return false;
  std::vector<std::shared_ptr<uint8_t>> buffers(paths.size());
  std::vector<uint64_t> sizes(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!mapBinaryForContext(paths[i], i, persistent, buffers[i], sizes[i], true)) return false;
  }
  if (!parseIOTensorsAndAccumulate()) {
    QNN_ERROR("Error in parsing the IO tensor info for all context binaries");
    return false;
  }
  if (!addContextConfigs(common, persistent, graphNames, enableOnly)) return false;
  if (!addSingleCoreOption(common)) return false;
  addReadOptions(common, mmapBudgetMb, skipSectionValidation);

  Qnn_ContextHandle_t firstGroup = nullptr;
  // Runs on across contexts and is advanced by retrieveGraphs, so it points at the next context's
  // first graph when the loop comes round.
  uint64_t graphIndex = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    Qnn_ContextHandle_t context = nullptr;
    if (!createContext(i, common, firstGroup, spillFillSize, buffers[i], sizes[i], context)) return false;
    // Must follow createContext, which still reads the binary's bytes; the preloaded buffer may be
    // released here.
    if (!releasePreloadedBinary(i, persistent)) return false;
    buffers[i].reset();  // kept only among the persistent binaries
    if (!retrieveGraphs(i, context, graphIndex)) return false;
    // The first context leads the spill-fill group. Context 0 is registered with a null leader,
    // and contexts 1, 2 and so on with the handle of context 0.
    if (i == 0 && spillFillSize != 0) firstGroup = context;
  }
  m_contextsCreated = true;
  if (auto* ext = extensions()) {
    if (!ext->afterCreateFromBinary()) {
      QNN_ERROR("Extensions Failure in afterCreateFromBinary()");
      return false;
    }
  }
  return true;
}

// Adds the IO memory estimation option when the first hardware device reports at most one core.
// Failing to get platform info is an error, while an empty device list just means the option is
// not added.
bool QnnApi::addSingleCoreOption(ConfigList& list) {
  const QnnDevice_PlatformInfo_t* platform = nullptr;
  if (m_qnnInterface.deviceGetPlatformInfo == nullptr ||
      m_qnnInterface.deviceGetPlatformInfo(nullptr, &platform) != QNN_SUCCESS || platform == nullptr) {
    QNN_ERROR("Failed to get platform info.");
    return false;
  }
  // Evaluated into a plain bool before the platform info is freed on the next line, since the
  // pointers must not be read after that.
  const bool singleCore = platform->v1.numHwDevices > 0 && platform->v1.hwDevices &&
                          platform->v1.hwDevices[0].v1.numCores <= 1;
  if (m_qnnInterface.deviceFreePlatformInfo) m_qnnInterface.deviceFreePlatformInfo(nullptr, platform);
  if (singleCore) {
    QnnHtpContext_CustomConfig_t c{};
    c.option = QNN_HTP_CONTEXT_CONFIG_OPTION_IO_MEM_ESTIMATION;
    c.ioMemEstimation = true;
    list.add(htpOption(c));
  }
  return true;
}

bool QnnApi::createContext(size_t i, const ConfigList& common, Qnn_ContextHandle_t firstGroup, uint64_t spillFillSize,
                           const std::shared_ptr<uint8_t>& buffer, uint64_t size, Qnn_ContextHandle_t& context) {
  if (m_qnnInterface.contextCreateFromBinary == nullptr) {
    QNN_ERROR("contextCreateFromBinaryFnHandle is nullptr for context index = %zu", i);
    return false;
  }
  // Works on a copy, so the group registration added below stays with this context and does not
  // pile up in the common list.
  ConfigList list = common;
  if (spillFillSize != 0) {
    QnnHtpContext_CustomConfig_t c{};
    c.option = QNN_HTP_CONTEXT_CONFIG_OPTION_REGISTER_MULTI_CONTEXTS;
    // Each context passes the same spill-fill size together with the group leader's handle, which
    // is null while the leader itself is being created.
    c.groupRegistration = {firstGroup, spillFillSize};
    list.add(htpOption(c));
  }
  const Qnn_ErrorHandle_t e = m_qnnInterface.contextCreateFromBinary(m_backendHandle, m_deviceHandle, list.asArray(),
                                                                     buffer.get(), size, &context, nullptr);
  if (e == QNN_SUCCESS) {
    // Recorded at once: the buffer manager is bound to context 0, and a later failure
    // still frees what exists.
    m_contexts.push_back(context);
    m_contextByIndex[i] = context;
    m_contextsCreated = true;
  }
  // The buffers are allocated right after context 0 because retrieveGraphs registers tensors
  // against them, and that already happens for this first context.
  if (i == 0 && e == QNN_SUCCESS && !allocateIOBuffers()) {
    QNN_ERROR("Failed to allocate memory for IO tensors.");
    return false;
  }
  if (e != QNN_SUCCESS) {
    QNN_ERROR("Could not create context from binary for context index = %zu : err %lu", i,
              static_cast<unsigned long>(e));
    return false;
  }
  return true;
}

// Fetches the handles of binary i's graphs and registers their tensors. With per-binary counts of
// 2 and 3, the call for binary 1 starts at graphIndex 2 and leaves it at 5. On failure the index
// stays at the graph that failed.
bool QnnApi::retrieveGraphs(size_t i, Qnn_ContextHandle_t context, uint64_t& graphIndex) {
  for (uint32_t n = 0; n < m_graphsPerContext[i]; ++n, ++graphIndex) {
    GraphInfo_t* record = m_graphsInfo ? m_graphsInfo[graphIndex] : nullptr;
    if (record) m_contextOfGraph[record] = context;
    if (m_qnnInterface.graphRetrieve == nullptr) {
      QNN_ERROR("graphRetrieveFnHandle is nullptr.");
      return false;
    }
    if (record == nullptr || m_qnnInterface.graphRetrieve(context, record->graphName, &record->graph) != QNN_SUCCESS) {
      QNN_ERROR("Unable to retrieve graph handle for graph index = %zu", static_cast<size_t>(graphIndex));
      return false;
    }
    // Registration looks the context up by index, so createContext must have recorded it before
    // this point.
    if (!registerGraphIOTensors(graphIndex)) {
      QNN_ERROR("Unable to MemRegister IO Tensors for graph index = %zu", static_cast<size_t>(graphIndex));
      return false;
    }
  }
  return true;
}

// ---- contexts from one list -----------------------------------------------------------------

void QnnApi::contextNotifyCallback(Qnn_ContextHandle_t context, Qnn_GraphHandle_t graph, const char* graphName,
                                   QnnContext_createFromBinaryAsyncNotifyType_t type, void* param,
                                   Qnn_ErrorHandle_t) {
  auto* p = static_cast<NotifyParam*>(param);
  if (p == nullptr || p->api == nullptr) return;
  QnnApi& api = *p->api;
  if (type == QNN_CONTEXT_NOTIFY_TYPE_CONTEXT_INIT) {
    // Notifications may come from other threads, so writes to the shared containers are made under
    // the graph map mutex.
    std::lock_guard<std::mutex> lock(api.m_graphMapMutex);
    api.m_contexts.push_back(context);
    // m_contexts follows the order in which notifications arrive, which need not be the path
    // order. This map keeps the link to the binary.
    api.m_contextByIndex[p->contextIndex] = context;
  } else if (type == QNN_CONTEXT_NOTIFY_TYPE_GRAPH_INIT) {
    std::lock_guard<std::mutex> lock(api.m_graphMapMutex);
    // A null name is treated like an unknown one, so it is logged and ignored instead of being
    // turned into a string.
    auto it = graphName ? api.m_graphInfoByName.find(graphName) : api.m_graphInfoByName.end();
    if (it == api.m_graphInfoByName.end()) {
      QNN_WARN("Ignoring a notification for an unknown graph %s", graphName ? graphName : "(null)");
      return;
    }
    it->second->graph = graph;
    api.m_contextIndexByName[graphName] = p->contextIndex;
  }
}

// Hands all binaries to the backend in one call. Context and graph handles arrive through
// contextNotifyCallback instead of being fetched with graphRetrieve, and the IO plan, allocation
// and registration follow once the call has returned.
bool QnnApi::createFromBinaryListAsyncHtp(std::vector<std::string> paths, uint64_t mmapBudgetMb, bool persistent,
                                          const std::vector<std::string>& graphNames, bool enableOnly,
                                          bool skipSectionValidation, bool sharedEngine) {
  tevra::profiling::TraceScope scope(this, "createFromBinaryListAsyncHtp");
  QnnContext_Config_t** listExtra = nullptr;
  uint32_t listCount = 0;
  ::qnn::tools::netrun::BinaryContextConfigs perBinary;
  if (auto* ext = extensions()) {
    if (!ext->beforeCreateContextsFromBinaryList(&perBinary, &listExtra, &listCount)) {
      QNN_ERROR("Extensions Failure in beforeCreateContextsFromBinaryList()");
      return false;
    }
  }
  ConfigList listConfig = ConfigList::fromArray(listExtra, listCount);
  ConfigList common;
  if (!addContextConfigs(common, persistent, graphNames, enableOnly)) return false;
  addReadOptions(common, mmapBudgetMb, skipSectionValidation);
  if (!checkBinaryCount(paths.size())) return false;
  // Each binary starts from its own copy of the common options, so the per-binary extras below do
  // not reach the others.
  std::vector<ConfigList> lists(paths.size(), common);
  {
    size_t n = 0;
    for (auto& [key, entry] : perBinary) {
      // Entries are paired with binaries by position in the iteration, and entries beyond the
      // number of binaries are dropped.
      if (n >= lists.size()) break;
      for (uint32_t c = 0; c < entry.second && entry.first; ++c)
        lists[n].add(std::make_shared<ConfigView<QnnContext_Config_t>>(entry.first[c]));
      ++n;
    }
  }

  std::vector<std::shared_ptr<uint8_t>> buffers(paths.size());
  std::vector<NotifyParam> notify(paths.size());
  // One slot more than there are binaries, all null at first: the last slot ends the list for the
  // backend, and unfilled slots stay null if mapping stops halfway.
  std::vector<QnnContext_Params_t*> params(paths.size() + 1, nullptr);
  // Frees the parameter blocks allocated with new below and returns false, so it serves as the
  // exit for failures while those blocks are held.
  auto fail = [&] {
    freeContextParams(params.data(), static_cast<uint32_t>(paths.size()));
    return false;
  };
  for (size_t n = 0; n < paths.size(); ++n) {
    uint64_t size = 0;
    if (!mapBinaryForContext(paths[n], n, persistent, buffers[n], size, false)) return fail();
    notify[n] = {this, n};
    auto* p = new QnnContext_Params_t{};
    p->version = QNN_CONTEXT_PARAMS_VERSION_1;
    // The block stores plain pointers into lists, buffers and notify. Those vectors have their
    // final size before the loop, so their elements do not move while the backend reads them.
    p->v1.config = lists[n].asArray();
    p->v1.binaryBuffer = buffers[n].get();
    p->v1.binaryBufferSize = size;
    p->v1.profile = nullptr;
    p->v1.notifyFunc = contextNotifyCallback;
    p->v1.notifyParam = &notify[n];
    params[n] = p;
  }
  if (m_qnnInterface.contextCreateFromBinaryListAsync == nullptr) {
    QNN_ERROR("contextCreateFromBinaryListAsyncFnHandle is nullptr");
    return fail();
  }
  // The error code is kept and tested further down, so the steps in between, such as releasing the
  // binaries, also run when creation failed.
  const Qnn_ErrorHandle_t e = m_qnnInterface.contextCreateFromBinaryListAsync(
      m_backendHandle, m_deviceHandle, const_cast<const QnnContext_Params_t**>(params.data()), listConfig.asArray(),
      nullptr);
  {
    std::lock_guard<std::mutex> lock(m_graphMapMutex);
    // Some contexts may exist even if the call reported an error. Setting the flag now records
    // that before any of the failure exits below.
    if (!m_contexts.empty()) m_contextsCreated = true;
  }
  for (size_t n = 0; n < paths.size(); ++n) {
    if (!releasePreloadedBinary(n, persistent)) return fail();
    buffers[n].reset();
  }
  // Comes after creation here, unlike in the one-by-one path, because the plan is first needed by
  // allocateIOBuffers below.
  if (!parseIOTensorsAndAccumulate()) {
    QNN_ERROR("Error in parsing the IO tensor info for all context binaries");
    return fail();
  }
  if (e != QNN_SUCCESS) {
    QNN_ERROR("Could not create context from binary List Async for context, err %lu", static_cast<unsigned long>(e));
    return fail();
  }
  // With a shared engine, buffers are neither allocated nor registered in this call.
  // registerAllGraphIOTensors can bind the graphs later, once the IO tensor has an allocation
  // table.
  if (!sharedEngine) {
    if (!allocateIOBuffers()) {
      QNN_ERROR("Failed to Allocate the buffers");
      return fail();
    }
    if (!registerAllGraphIOTensors()) {
      QNN_ERROR("Failed to Register the buffers");
      return fail();
    }
  }
  uint64_t graphIndex = 0;
  for (size_t k = 0; k < m_graphsPerContext.size(); ++k) {
    auto c = m_contextByIndex.find(k);
    // graphIndex advances even for a binary without a recorded context, so later binaries still
    // line up with their own records. Counts of 2 and 3 give binary 1 the graphs 2 to 4.
    for (uint32_t n = 0; n < m_graphsPerContext[k]; ++n, ++graphIndex)
      if (c != m_contextByIndex.end() && graphIndex < m_graphsCount)
        m_contextOfGraph[m_graphsInfo[graphIndex]] = c->second;
  }
  m_contextsCreated = true;
  // On the success path a failure to free the blocks is reported, and the contexts stay recorded
  // because the flag was set just before.
  if (!freeContextParamsChecked(params.data(), static_cast<uint32_t>(paths.size()))) {
    QNN_ERROR("Couldn't free context params list");
    return false;
  }
  if (auto* ext = extensions()) {
    if (!ext->afterCreateContextsFromBinaryList()) {
      QNN_ERROR("Extensions Failure in afterCreateContextsFromBinaryList()");
      return false;
    }
  }
  return true;
}

// ---- start-up sequence ------------------------------------------------------------------------

bool QnnApi::initializeHtp(const std::string& backendPath, const std::vector<std::string>& modelPaths,
                           const std::pair<std::string, std::string>& extensionPaths,
                           const std::vector<GraphConfigRequest>& graphConfigs, bool fromBinaries, bool debugMode,
                           uint64_t spillFillSize, bool useMmap, bool asyncInit, uint64_t mmapBudgetMb,
                           bool forwardLogs, bool persistentBinaries, const std::vector<std::string>& graphNames,
                           bool enableOnly, bool skipSectionValidation, bool sharedEngine, int32_t logLevel,
                           const qnn::LogFunction& logCallback) {
  tevra::profiling::TraceScope scope(this, "initializeHtp");
  if (modelPaths.size() > 1 && !fromBinaries) {
    QNN_ERROR("Currently only 1 model file is supported for this framework!             Although multiple context "
              "files are supported!");
    return false;
  }
  m_debugMode = debugMode;
  // Stored before any context is created because mapBinaryForContext reads it to decide how
  // binaries are mapped.
  m_useMmap = useMmap;
  if (m_debugMode) QNN_WARN("Warning: Debug mode set to true.");
  if (!getQnnInterface(backendPath)) {
    QNN_ERROR("Qnn getQnnInterface FAILED!");
    return false;
  }
  // The empty test comes first so modelPaths[0] is not read from an empty list. Binaries need no
  // model library and skip this step.
  if (!fromBinaries && (modelPaths.empty() || !loadModel(modelPaths[0]))) {
    QNN_ERROR("Loading model FAILED!");
    return false;
  }
  const QnnLog_Level_t level = static_cast<QnnLog_Level_t>(logLevel);
  if (!initializeLogging(level, forwardLogs, logCallback)) {
    QNN_ERROR("Unable to Initialize logging in backend");
    return false;
  }
  // Extensions are optional: an empty config path skips them, and a failure here is a warning
  // after which start-up goes on.
  if (!extensionPaths.second.empty() &&
      !initializeBackendExtensions({extensionPaths.first, extensionPaths.second}, forwardLogs, level))
    QNN_WARN("Failure in initializing backend extensions.");
  if (!initializeBackend()) {
    QNN_ERROR("Qnn initializeBackend FAILED!");
    return false;
  }
  if (!createDevice()) {
    QNN_ERROR("Device Creation failure");
    m_deviceCreated = false;
    return false;
  }
  m_deviceCreated = true;

  // A model library takes this branch: one context is created, the graphs are composed in it and
  // then finalized. None of the size plan or IO buffer steps of this sequence run here.
  if (!fromBinaries) {
    if (!createContext()) {
      QNN_ERROR("Qnn createContext FAILED!");
      return false;
    }
    if (!composeGraphs(graphConfigs)) {
      QNN_ERROR("composeGraphs FAILED!");
      return false;
    }
    if (!finalizeGraphs()) {
      QNN_ERROR("finalizeGraphs FAILED!");
      return false;
    }
    return true;
  }

  bool useAsync = false;
  if (asyncInit) {
    if (m_qnnInterface.propertyHasCapability == nullptr) {
      QNN_ERROR("propertyHasCapability is nullptr.......");
      QNN_ERROR("Capabilty checked failed");
      return false;
    }
    // An unsupported property is not an error; start-up then falls back to creating contexts one
    // by one. Only a missing query function fails the call.
    useAsync = m_qnnInterface.propertyHasCapability(kAsyncBinaryListProperty) == QNN_SUCCESS;
  }
  if (useAsync) {
    QNN_INFO("Using create From Binary List Async");
    if (!createFromBinaryListAsyncHtp(modelPaths, mmapBudgetMb, persistentBinaries, graphNames, enableOnly,
                                      skipSectionValidation, sharedEngine)) {
      QNN_ERROR("Create From Binary List Async FAILED!");
      return false;
    }
    return true;
  }
  QNN_INFO("Using create From Binary");
  // spillFillSize is used on this path alone; the list call above does not take it.
  if (!createFromBinaryHtp(modelPaths, spillFillSize, mmapBudgetMb, persistentBinaries, graphNames, enableOnly,
                           skipSectionValidation)) {
    QNN_ERROR("Create From Binary FAILED!");
    return false;
  }
  return true;
}

}  // namespace dunmar
