// The KV manager's whole-cache dump and load: the header, the key and value blocks of every
// (group, tensor) pair in tensor order, then the key and value scales.
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include "ResourceManager.hpp"
#include "Trace.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/Log.hpp"
#include "dunmar/kv/CacheManager.hpp"
#include "dunmar/kv/KVManager.hpp"
#include "dunmar/kv/MemBuf.hpp"

namespace dunmar {

namespace {

using tevra::profiling::TraceScope;

constexpr uint32_t kMagic = 0xC0DE;
constexpr size_t kStreamBuffer = 1u << 20;  // large blocks: fewer system calls per dump

#define KVD_LOG(...)                                                         \
  do {                                                                       \
    if (m_env) tevra::logf(m_env->getLogger(), kVerbose, __VA_ARGS__);       \
  } while (0)

constexpr const char* kSpecFormat =
    "KVManager::{} {{ num_tensors {}, magic {:x}, dtype {}, n_heads {}, embed_dim {} update_size {} }}";

}  // namespace

bool KVManager::makeCacheSpec(CacheFileSpec& spec, bool defaultEmbed) {
  uint64_t pairs = 0;
  uint32_t heads = 0;
  const CacheGroup* last = nullptr;
  for (const auto& [split, list] : m_splitTensors) {
    for (const Pair& p : list) {
      heads = std::max(heads, p.second->n_heads);
      // One count for every group: the header has a single update_size.
      if (p.first->n_kv != m_defaultGroup->n_kv) {
        fail(fmt::format("Cannot dump the KV cache: CacheGroup {} holds {} entries, CacheGroup {} {}",
                         p.first->prefix, p.first->n_kv, m_defaultGroup->prefix, m_defaultGroup->n_kv));
        return false;
      }
    }
    pairs += list.size();
    if (!list.empty()) last = list.back().first;
  }
  const uint64_t embed = defaultEmbed || last == nullptr ? m_defaultGroup->n_embed : last->n_embed;
  constexpr uint64_t kMax16 = std::numeric_limits<uint16_t>::max();
  if (2 * pairs > std::numeric_limits<uint32_t>::max() || heads > kMax16 || embed > kMax16 ||
      m_defaultGroup->n_kv < 0 || static_cast<uint64_t>(m_defaultGroup->n_kv) > kMax16) {
    fail(fmt::format("Cannot dump the KV cache: a count exceeds its field (tensors {}, heads {}, embed {}, entries {})",
                     2 * pairs, heads, embed, m_defaultGroup->n_kv));
    return false;
  }
  spec = CacheFileSpec{};
  spec.num_tensors = static_cast<uint32_t>(2 * pairs);
  spec.n_heads = static_cast<uint16_t>(heads);
  spec.embed_dim = static_cast<uint16_t>(embed);
  spec.update_size = static_cast<uint16_t>(m_defaultGroup->n_kv);
  return true;
}

uint64_t KVManager::getDumpSize(const CacheFileSpec& spec) const {
  uint64_t bytes = sizeof(CacheFileSpec) + 8ull * spec.num_tensors;
  for (const auto& [split, list] : m_splitTensors)
    for (const Pair& p : list)
      bytes += 2ull * spec.n_heads * spec.update_size * p.first->n_embed * p.first->nBytes;
  return bytes;
}

void KVManager::collectScales(std::vector<double>& scales) const {
  for (const auto& [split, list] : m_splitTensors)
    for (const Pair& p : list) scales.push_back(p.second->keyScale);
  for (const auto& [split, list] : m_splitTensors)
    for (const Pair& p : list) scales.push_back(p.second->valueScale);
}

bool KVManager::getCacheSpec(CacheFileSpec& spec) {
  if (!makeCacheSpec(spec, false)) return false;
  KVD_LOG(kSpecFormat, "getCacheSpec", spec.num_tensors, spec.magic, static_cast<uint32_t>(spec.dtype),
          spec.n_heads, spec.embed_dim, spec.update_size);
  return true;
}

bool KVManager::dumpKVCache(const std::string& path) {
  TraceScope scope(this, "dumpKVCache");
  KVD_LOG("KVManager::dumpKVCache {}", path);
  CacheFileSpec spec;
  if (!makeCacheSpec(spec, true)) return false;
  std::vector<char> streamBuffer(kStreamBuffer);
  std::ofstream out;
  out.rdbuf()->pubsetbuf(streamBuffer.data(), static_cast<std::streamsize>(streamBuffer.size()));
  out.open(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    fail("Error opening file " + path);
    return false;
  }
  KVD_LOG(kSpecFormat, "dumpKVCache", spec.num_tensors, spec.magic, static_cast<uint32_t>(spec.dtype),
          spec.n_heads, spec.embed_dim, spec.update_size);
  out.write(reinterpret_cast<const char*>(&spec), sizeof(spec));
  for (const bool keys : {true, false})
    for (const auto& [split, list] : m_splitTensors)
      for (const Pair& p : list) {
        CacheGroup& g = *p.first;
        g.cacheManager->dumpCache(g, *p.second, out, keys, spec.update_size, spec.n_heads,
                                  g.activeVariant.first, g.activeVariant.second);
      }
  std::vector<double> scales;
  collectScales(scales);
  out.write(reinterpret_cast<const char*>(scales.data()),
            static_cast<std::streamsize>(scales.size() * sizeof(double)));
  out.close();
  if (out.fail()) {
    fail("Error writing file " + path);
    return false;
  }
  return true;
}

bool KVManager::dumpKVCache(KVCacheBuffer& buffer) {
  TraceScope scope(this, "dumpKVCache");
  CacheFileSpec spec;
  if (!makeCacheSpec(spec, false)) return false;
  const uint64_t need = getDumpSize(spec);
  if (buffer.data == nullptr || buffer.position > buffer.size || need > buffer.size - buffer.position) {
    fail(fmt::format("KV cache buffer too small: the dump needs {} bytes at position {}, the buffer holds {}",
                     need, buffer.position, buffer.size));
    return false;
  }
  KVD_LOG(kSpecFormat, "dumpKVCache", spec.num_tensors, spec.magic, static_cast<uint32_t>(spec.dtype),
          spec.n_heads, spec.embed_dim, spec.update_size);
  std::memcpy(buffer.data + buffer.position, &spec, sizeof(spec));
  buffer.position += sizeof(spec);
  for (const bool keys : {true, false})
    for (const auto& [split, list] : m_splitTensors)
      for (const Pair& p : list) {
        CacheGroup& g = *p.first;
        g.cacheManager->dumpTensor(g, *p.second, buffer, keys, spec.update_size, spec.n_heads,
                                   g.activeVariant.first, g.activeVariant.second);
      }
  std::vector<double> scales;
  collectScales(scales);
  if (!scales.empty()) std::memcpy(buffer.data + buffer.position, scales.data(), scales.size() * sizeof(double));
  buffer.position += scales.size() * sizeof(double);
  return true;
}

uint64_t KVManager::loadDump(std::istream& in, uint64_t length) {
  CacheFileSpec spec;
  if (length < sizeof(spec) || !in.read(reinterpret_cast<char*>(&spec), sizeof(spec))) {
    fail(fmt::format("KV cache dump is truncated: {} bytes, shorter than its header", length));
    return 0;
  }
  if (spec.magic != kMagic) {
    fail(fmt::format("Incorrect magic number. 0xC0DE. Found {:#x}", spec.magic));
    return 0;
  }
  KVD_LOG(kSpecFormat, "loadKVCache", spec.num_tensors, spec.magic, static_cast<uint32_t>(spec.dtype),
          spec.n_heads, spec.embed_dim, spec.update_size);

  // Every count is checked against this cache before a byte of it changes.
  uint64_t pairs = 0;
  uint32_t heads = 0;
  const CacheGroup* last = nullptr;
  for (const auto& [split, list] : m_splitTensors) {
    pairs += list.size();
    for (const Pair& p : list) heads = std::max(heads, p.second->n_heads);
    if (!list.empty()) last = list.back().first;
  }
  const auto mismatch = [this](const char* field, uint64_t found, uint64_t expected) {
    fail(fmt::format("KV cache dump does not match the model: {} {}, expected {}", field, found, expected));
    return uint64_t{0};
  };
  if (spec.num_tensors != 2 * pairs) return mismatch("num_tensors", spec.num_tensors, 2 * pairs);
  if (spec.n_heads != heads) return mismatch("n_heads", spec.n_heads, heads);
  // The file dump writes the default group's width, the memory dump the last pair's.
  if (spec.embed_dim != m_defaultGroup->n_embed && (last == nullptr || spec.embed_dim != last->n_embed))
    return mismatch("embed_dim", spec.embed_dim, m_defaultGroup->n_embed);
  for (auto& [prefix, group] : m_cacheGroups) {
    if (group.tensors.empty()) continue;
    const int32_t capacity = group.cacheManager->getPastCapacity(group.activeVariant.first, group.activeVariant.second);
    if (static_cast<int64_t>(spec.update_size) > capacity) {
      fail(fmt::format("KV cache dump does not fit CacheGroup {}: update_size {} exceeds its capacity {}", prefix,
                       spec.update_size, capacity));
      return 0;
    }
  }
  const uint64_t expected = getDumpSize(spec);
  if (length != expected) return mismatch("length", length, expected);

  for (const bool keys : {true, false})
    for (const auto& [split, list] : m_splitTensors)
      for (const Pair& p : list) {
        CacheGroup& g = *p.first;
        g.cacheManager->loadCache(g, *p.second, in, keys, spec.update_size, spec.n_heads,
                                  g.activeVariant.first, g.activeVariant.second);
      }
  if (!in) {
    fail("KV cache dump could not be read to its end");
    return 0;
  }
  m_nPast = spec.update_size;
  for (auto& [prefix, group] : m_cacheGroups) group.n_kv = spec.update_size;
  return spec.update_size;
}

uint64_t KVManager::loadKVCache(const std::string& path) {
  TraceScope scope(this, "loadKVCache");
  KVD_LOG("KVManager::loadKVCache {}", path);
  if (tevra::ResourceManager::isDlcRecordPath(path)) {
    std::shared_ptr<unsigned char> bytes;
    uint64_t size = 0;
    try {
      const auto& resources = m_env ? m_env->getResourceManager() : nullptr;
      if (resources) {
        size = resources->getBufferSize(path);
        if (size == 0 || !resources->loadBuffer(path, bytes)) bytes.reset();
      }
    } catch (const std::exception&) {
      bytes.reset();
    }
    if (!bytes) {
      fail("Failed to read KV cache DLC record: " + path);
      return 0;
    }
    membuf source(bytes.get(), size);
    std::istream in(&source);
    return loadDump(in, size);
  }
  std::vector<char> streamBuffer(kStreamBuffer);
  std::ifstream in;
  in.rdbuf()->pubsetbuf(streamBuffer.data(), static_cast<std::streamsize>(streamBuffer.size()));
  in.open(path, std::ios::binary);
  if (!in.is_open()) {
    fail("Error opening file " + path);
    return 0;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(0, std::ios::beg);
  if (end < 0 || !in) {
    fail("Error opening file " + path);
    return 0;
  }
  return loadDump(in, static_cast<uint64_t>(end));
}

uint64_t KVManager::loadKVCache(const std::vector<uint8_t>& bytes) {
  TraceScope scope(this, "loadKVCache");
  KVD_LOG("KVManager::loadKVCache from memory buffer. Size: {}", bytes.size());
  if (bytes.empty()) {
    fail("Buffer is empty");
    return 0;
  }
  membuf source(bytes.data(), bytes.size());
  std::istream in(&source);
  return loadDump(in, bytes.size());
}

}  // namespace dunmar
