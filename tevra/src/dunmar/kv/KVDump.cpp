// The KV manager's whole-cache dump and load: the header, the key and value blocks of every
// (group, tensor) pair in tensor order, then the key and value scales.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <vector>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/kv/BlockWriteBuf.hpp"
#include "dunmar/kv/CacheManager.hpp"
#include "dunmar/kv/KVManager.hpp"
#include "dunmar/kv/MemBuf.hpp"
#include "support/ResourceManager.hpp"
#include "support/Trace.hpp"
#include "support/pal/RegularFile.hpp"

namespace dunmar {

namespace {

using tevra::profiling::TraceScope;

constexpr uint32_t kMagic = 0xC0DE;
constexpr size_t kStreamBuffer = 1u << 20;  // one system call per MiB of dump

// Uses m_env, so it works only inside KVManager's methods. The do-while makes it a single
// statement that can follow an if without braces.
#define KVD_LOG(...)                                                         \
  do {                                                                       \
    if (m_env) tevra::logf(m_env->getLogger(), kVerbose, __VA_ARGS__);       \
  } while (0)

// Doubled braces print as single ones, and the magic is shown in hexadecimal.
constexpr const char* kSpecFormat =
    "KVManager::{} {{ num_tensors {}, magic {:x}, dtype {}, n_heads {}, embed_dim {} update_size {} }}";

}  // namespace

// Derives the header from the cache as it stands. `spec` is assigned only after the checks have
// passed, so a refusal leaves it as it was, with the reason given to fail.
bool KVManager::makeCacheSpec(CacheFileSpec& spec, bool defaultEmbed) {
  uint64_t pairs = 0;
  uint32_t heads = 0;
  const CacheGroup* last = nullptr;
  for (const auto& [split, list] : m_splitTensors) {
    for (const Pair& p : list) {
      // The header has one head count, so it takes the largest. Each dumpCache and dumpTensor call
      // gets this count, even for a tensor with fewer heads.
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
  // A cache without tensors has no last pair, so the default group's width is used then too.
  const uint64_t embed = defaultEmbed || last == nullptr ? m_defaultGroup->n_embed : last->n_embed;
  constexpr uint64_t kMax16 = std::numeric_limits<uint16_t>::max();
  // Checked before the casts below, which would otherwise cut the value silently: 70000 entries
  // would be stored as 4464 in 16 bits.
  if (2 * pairs > std::numeric_limits<uint32_t>::max() || heads > kMax16 || embed > kMax16 ||
      m_defaultGroup->n_kv < 0 || static_cast<uint64_t>(m_defaultGroup->n_kv) > kMax16) {
    fail(fmt::format("Cannot dump the KV cache: a count exceeds its field (tensors {}, heads {}, embed {}, entries {})",
                     2 * pairs, heads, embed, m_defaultGroup->n_kv));
    return false;
  }
  // The magic and dtype are not set below, so they come from the struct's own defaults.
  spec = CacheFileSpec{};
  spec.num_tensors = static_cast<uint32_t>(2 * pairs);
  spec.n_heads = static_cast<uint16_t>(heads);
  spec.embed_dim = static_cast<uint16_t>(embed);
  spec.update_size = static_cast<uint16_t>(m_defaultGroup->n_kv);
  return true;
}

// Header, one 8-byte scale per tensor, and a key and a value block per pair. One pair with 4
// heads, 10 entries, width 64 and 1-byte elements needs 2 * 4 * 10 * 64 = 5120 bytes of blocks and
// 16 of scales besides the header. The loader demands exactly this length, so a change to what the
// dump writes must be made here too.
uint64_t KVManager::getDumpSize(const CacheFileSpec& spec) const {
  uint64_t bytes = sizeof(CacheFileSpec) + 8ull * spec.num_tensors;
  for (const auto& [split, list] : m_splitTensors)
    for (const Pair& p : list)
      bytes += 2ull * spec.n_heads * spec.update_size * p.first->n_embed * p.first->nBytes;
  return bytes;
}

// Appends the key scales of all pairs and then the value scales, in the order of the blocks. The
// vector is not cleared first.
void KVManager::collectScales(std::vector<double>& scales) const {
  for (const auto& [split, list] : m_splitTensors)
    for (const Pair& p : list) scales.push_back(p.second->keyScale);
  for (const auto& [split, list] : m_splitTensors)
    for (const Pair& p : list) scales.push_back(p.second->valueScale);
}

// Takes the last pair's width, as the memory dump does, so the result describes that dump's
// header.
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
  // Comes before the file is created, so a cache that cannot be dumped leaves the path untouched.
  if (!makeCacheSpec(spec, true)) return false;
  const pal::files::Descriptor fd = pal::files::createRegular(path);
  if (!fd) {
    fail("Error opening file " + path);
    return false;
  }
  // Each of these uses the one declared before it, and destruction in reverse order keeps the
  // descriptor and the block alive until the stream is gone.
  pal::files::DescriptorBuf file(fd.get());
  std::vector<char> block(kStreamBuffer);
  BlockWriteBuf blocks(&file, block.data(), block.size());
  std::ostream out(&blocks);
  KVD_LOG(kSpecFormat, "dumpKVCache", spec.num_tensors, spec.magic, static_cast<uint32_t>(spec.dtype),
          spec.n_heads, spec.embed_dim, spec.update_size);
  out.write(reinterpret_cast<const char*>(&spec), sizeof(spec));
  // All keys come first, then all values. The file holds no index, so loadDumpBlocks must walk the
  // pairs in this same order.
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
  // Flushing first brings out errors of bytes still in the block buffer, so that the check below
  // sees them.
  out.flush();
  if (out.fail()) {
    fail("Error writing file " + path);
    return false;
  }
  return true;
}

// Writes at buffer.position and leaves it just past the dump. Nothing is written or moved when the
// room is too small.
bool KVManager::dumpKVCache(KVCacheBuffer& buffer) {
  TraceScope scope(this, "dumpKVCache");
  CacheFileSpec spec;
  if (!makeCacheSpec(spec, false)) return false;
  const uint64_t need = getDumpSize(spec);
  // The position is compared with the size first, because size - position is unsigned and would
  // wrap to a huge room for a position past the end.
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
        // dumpTensor has to advance buffer.position by what it writes, since the next tensor and
        // finally the scales go where it then stands.
        g.cacheManager->dumpTensor(g, *p.second, buffer, keys, spec.update_size, spec.n_heads,
                                   g.activeVariant.first, g.activeVariant.second);
      }
  std::vector<double> scales;
  collectScales(scales);
  if (!scales.empty()) std::memcpy(buffer.data + buffer.position, scales.data(), scales.size() * sizeof(double));
  buffer.position += scales.size() * sizeof(double);
  return true;
}

// Reads the header and decides whether the dump may be loaded. `length` is the size of the whole
// source, header included. On success the cache may have been moved to another variant, so the
// load must read the active variants afterwards.
bool KVManager::readDumpSpec(std::istream& in, uint64_t length, CacheFileSpec& spec) {
  if (length < sizeof(spec) || !in.read(reinterpret_cast<char*>(&spec), sizeof(spec))) {
    fail(fmt::format("KV cache dump is truncated: {} bytes, shorter than its header", length));
    return false;
  }
  if (spec.magic != kMagic) {
    fail(fmt::format("Incorrect magic number. 0xC0DE. Found {:#x}", spec.magic));
    return false;
  }
  KVD_LOG(kSpecFormat, "loadKVCache", spec.num_tensors, spec.magic, static_cast<uint32_t>(spec.dtype),
          spec.n_heads, spec.embed_dim, spec.update_size);

  // Every count is checked against this cache before a byte of it changes.
  uint64_t pairs = 0;
  // The same maximum as in makeCacheSpec, so the header's count is compared with one built alike.
  uint32_t heads = 0;
  const CacheGroup* last = nullptr;
  for (const auto& [split, list] : m_splitTensors) {
    pairs += list.size();
    for (const Pair& p : list) heads = std::max(heads, p.second->n_heads);
    if (!list.empty()) last = list.back().first;
  }
  // Returns false after recording the failure, so that a check can report and leave in one
  // statement.
  const auto mismatch = [this](const char* field, uint64_t found, uint64_t expected) {
    fail(fmt::format("KV cache dump does not match the model: {} {}, expected {}", field, found, expected));
    return false;
  };
  if (spec.num_tensors != 2 * pairs) return mismatch("num_tensors", spec.num_tensors, 2 * pairs);
  if (spec.n_heads != heads) return mismatch("n_heads", spec.n_heads, heads);
  // The file dump writes the default group's width, the memory dump the last pair's.
  if (spec.embed_dim != m_defaultGroup->n_embed && (last == nullptr || spec.embed_dim != last->n_embed))
    return mismatch("embed_dim", spec.embed_dim, m_defaultGroup->n_embed);
  // The tensor and head counts are already known to match, so the length now depends only on the
  // dump's entry count. Bytes after the dump are refused as well as missing ones.
  const uint64_t expected = getDumpSize(spec);
  if (length != expected) return mismatch("length", length, expected);
  // The entries take the current variant's layout: when they do not fit it, the cache moves
  // to a variant that holds them (a fresh model starts with its prompt variant).
  if (!fitsVariant(m_defaultGroup->activeVariant, spec.update_size) && !moveToFit(spec.update_size)) {
    // Looks for the first group whose active variant is too small, to name it and its capacity in
    // the message.
    for (auto& [prefix, group] : m_cacheGroups) {
      if (group.tensors.empty()) continue;
      const int32_t capacity =
          group.cacheManager->getPastCapacity(group.activeVariant.first, group.activeVariant.second);
      if (static_cast<int64_t>(spec.update_size) > capacity) {
        fail(fmt::format("KV cache dump does not fit CacheGroup {}: update_size {} exceeds its capacity {}", prefix,
                         spec.update_size, capacity));
        return false;
      }
    }
    return false;
  }
  return true;
}

// The variant is translated for each group separately, as their maps may differ, and one group
// that is too small decides. Groups without tensors have nothing to hold and are skipped.
bool KVManager::fitsVariant(Variant v, uint64_t entries) {
  for (auto& [prefix, group] : m_cacheGroups) {
    if (group.tensors.empty()) continue;
    const Variant mapped = group.translateVariant(v.first, v.second);
    if (static_cast<int64_t>(entries) > group.cacheManager->getPastCapacity(mapped.first, mapped.second))
      return false;
  }
  return true;
}

bool KVManager::moveToFit(uint64_t entries) {
  const Variant current = m_defaultGroup->activeVariant;
  // The current AR-n first, then any; the smallest context that holds the entries.
  for (const bool sameAR : {true, false})
    for (const auto& [cl, pairs] : m_variants)
      for (const auto& [ar, type] : pairs) {
        // A variant whose AR equals its context is passed over. The second pass meets the current
        // AR's variants again, which fail the same test as before.
        if (ar == cl || (sameAR && ar != current.first) || !fitsVariant({ar, cl}, entries)) continue;
        // The first variant that fits is final: when switching to it fails, no other is tried.
        if (!setActiveVariant(ar, cl)) return false;
        // The move counts only when block succeeds and no failure is recorded, so no entries are
        // loaded after a failed switch.
        return block(Scope{false, -1}) && !failed();
      }
  return false;
}

// Expects a header that readDumpSpec accepted and a stream standing just behind it. The scales at
// the end are left unread. The result is the number of entries loaded; 0 means a failure or a dump
// without entries.
uint64_t KVManager::loadDumpBlocks(std::istream& in, const CacheFileSpec& spec) {
  for (const bool keys : {true, false})
    for (const auto& [split, list] : m_splitTensors)
      for (const Pair& p : list) {
        CacheGroup& g = *p.first;
        g.cacheManager->loadCache(g, *p.second, in, keys, spec.update_size, spec.n_heads,
                                  g.activeVariant.first, g.activeVariant.second);
      }
  // A failed read leaves the stream in its failed state, so one check after the loops covers all
  // blocks.
  if (!in) {
    fail("KV cache dump could not be read to its end");
    return 0;
  }
  // The dump holds no policy state: what the cache held before the load is not what it holds now.
  restartAt(spec.update_size);
  return spec.update_size;
}

// Returns the entries loaded, 0 on failure. A record path is loaded whole through the resource
// manager, another path is read as a file, and both then take the same header check and block
// load.
uint64_t KVManager::loadKVCache(const std::string& path) {
  TraceScope scope(this, "loadKVCache");
  KVD_LOG("KVManager::loadKVCache {}", path);
  if (tevra::ResourceManager::isDlcRecordPath(path)) {
    std::shared_ptr<unsigned char> bytes;
    uint64_t size = 0;
    // An exception, a missing resource manager, an empty record and a failed load all leave
    // `bytes` empty, so the single test below reports them alike.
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
    CacheFileSpec spec;
    return readDumpSpec(in, size, spec) ? loadDumpBlocks(in, spec) : 0;
  }
  // Rows are read through a large stream buffer: few system calls, and no allocation the
  // size of the dump (fresh pages cost more than the copy). A smaller dump gets a buffer of
  // its own length, left unfilled: a whole zeroed one would cost more than the load.
  const pal::files::Descriptor fd = pal::files::openRegular(path);
  // The size comes from the open descriptor, so it belongs to the file being read even if the path
  // is replaced meanwhile.
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    fail("Error opening file " + path);
    return 0;
  }
  const auto fileBytes = static_cast<uint64_t>(st.st_size);
  // One byte more than the file, up to 1 MiB: 5000 bytes get a buffer of 5001, and an empty file
  // still gets one of 1.
  const size_t bufferBytes = static_cast<size_t>(std::min<uint64_t>(fileBytes + 1, kStreamBuffer));
  const std::unique_ptr<char[]> streamBuffer(new char[bufferBytes]);
  pal::files::DescriptorBuf source(fd.get(), streamBuffer.get(), bufferBytes);
  std::istream in(&source);
  // The header is checked against the file's length and the cache before a byte changes.
  CacheFileSpec spec;
  return readDumpSpec(in, fileBytes, spec) ? loadDumpBlocks(in, spec) : 0;
}

// The common end of both memory loads, which open the trace scope before calling it. Null or empty
// data is refused before a stream is built on it.
uint64_t KVManager::loadBytes(const uint8_t* data, uint64_t size) {
  KVD_LOG("KVManager::loadKVCache from memory buffer. Size: {}", size);
  if (data == nullptr || size == 0) {
    fail("Buffer is empty");
    return 0;
  }
  membuf source(data, size);
  std::istream in(&source);
  CacheFileSpec spec;
  return readDumpSpec(in, size, spec) ? loadDumpBlocks(in, spec) : 0;
}

uint64_t KVManager::loadKVCache(const std::vector<uint8_t>& bytes) {
  TraceScope scope(this, "loadKVCache");
  return loadBytes(bytes.data(), bytes.size());
}

// Reads from buffer.position to the end of the buffer, and that span must be exactly one dump.
// Dumping leaves the position behind the data, so the caller has to set it back to the start
// before loading. A position at or past the end counts as empty.
uint64_t KVManager::loadKVCache(const KVCacheBuffer& buffer) {
  TraceScope scope(this, "loadKVCache");
  const uint64_t size = buffer.position < buffer.size ? buffer.size - buffer.position : 0;
  return loadBytes(buffer.data == nullptr ? nullptr : buffer.data + buffer.position, size);
}

}  // namespace dunmar
