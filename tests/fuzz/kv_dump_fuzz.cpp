// The KV manager's whole-cache dump: the input is a dump, loaded into a cache of 64 positions
// holding 3 entries. A refused dump leaves the cache bytes, n_past and the entry count as they
// were, by memory and by file alike; an accepted one loads its header's entry count, loads the
// same way from a file, and dumps back to the blocks it was read from. The same file is read
// as a CPU engine cache of each layout of KvDumpModel.hpp: a refused file leaves the buffers
// as they were; a loaded one holds its header's positions and saves back to its own bytes
// (the header's padding and head count aside, which the layout writes).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.hpp"
#include "KvDumpCache.hpp"
#include "dunmar/kv/MemBuf.hpp"

namespace {

namespace kvdump = tevra::fuzz::kvdump;
using tevra::fuzz::check;

constexpr uint16_t kHeld = 3;  // entries of the cache before every input

struct Fixture {
  kvdump::Cache cache;
  std::vector<kvdump::CpuCache> cpuCaches{kvdump::cpuLayouts().begin(), kvdump::cpuLayouts().end()};
  std::string cpuFile = (tevra::fuzz::runDirectory() / "cpu.bin").string();
  std::vector<uint8_t> base = kvdump::dump(kHeld, 11);
  std::string file = (tevra::fuzz::runDirectory() / "kv.bin").string();

  Fixture() { check(cache.ok(), "the fuzz cache did not initialise: " + cache.kv().m_lastError); }

  // The cache as it is before every input: the base dump loaded.
  void reset() {
    cache.clearError();
    check(cache.kv().loadKVCache(base) == kHeld, "the base dump does not load: " + cache.kv().m_lastError);
  }
};

void readAsCpuCaches(Fixture& f, const uint8_t* data, size_t size) {
  for (kvdump::CpuCache& cache : f.cpuCaches) {
    cache.fill();
    const kvdump::CpuCache before = cache;
    const dunmar::cpukv::LoadResult loaded = dunmar::cpukv::load(f.file, cache.layout, cache.buffers());
    if (loaded.status != dunmar::cpukv::LoadStatus::Loaded) {
      check(cache == before, "a refused CPU cache file changed the cache");
      continue;
    }
    check(size >= 16 && loaded.positions == loaded.header.update_size && loaded.positions < cache.layout.rows,
          "a loaded CPU cache file holds other positions than its header");
    dunmar::cpukv::save(f.cpuFile, cache.layout, cache.buffers(), loaded.positions);
    const std::string again = tevra::fuzz::readFile(f.cpuFile);
    check(again.size() >= 16 && again.size() <= size && std::memcmp(again.data(), data, 9) == 0 &&
              std::memcmp(again.data() + 12, data + 12, again.size() - 12) == 0,
          "a loaded CPU cache file saves back to other bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = tevra::fuzz::lasting<Fixture>();
  const std::vector<uint8_t> input(data, data + size);
  tevra::fuzz::writeFile(f.file, std::string_view(reinterpret_cast<const char*>(data), size));
  readAsCpuCaches(f, data, size);
  f.reset();
  const std::vector<uint8_t> before = f.cache.snapshot();
  const uint64_t loaded = f.cache.kv().loadKVCache(input);
  if (f.cache.kv().failed()) {
    check(loaded == 0, "a refused dump reported entries");
    check(f.cache.snapshot() == before && f.cache.holds(kHeld), "a refused dump changed the cache");
    f.cache.clearError();
    check(f.cache.kv().loadKVCache(f.file) == 0 && f.cache.kv().failed(), "a dump refused in memory loads from a file");
    check(f.cache.snapshot() == before && f.cache.holds(kHeld), "a refused dump file changed the cache");
    return 0;
  }
  uint16_t entries = 0;
  std::memcpy(&entries, data + 14, 2);
  check(loaded == entries && f.cache.holds(entries), "an accepted dump loaded another entry count");
  const std::vector<uint8_t> after = f.cache.snapshot();

  // Dumped back over a copy of the input (a memory dump skips the padding of smaller pairs):
  // the blocks come out as they went in.
  std::vector<uint8_t> again = input;
  dunmar::KVCacheBuffer buffer{again.data(), again.size(), 0};
  check(f.cache.kv().dumpKVCache(buffer) && buffer.position == size, "a loaded dump does not dump back whole");
  const size_t scales = 8 * 2 * kvdump::kPairs;
  check(std::memcmp(again.data() + 16, data + 16, size - 16 - scales) == 0,
        "a loaded dump dumps back other blocks");

  f.reset();
  check(f.cache.kv().loadKVCache(f.file) == entries && !f.cache.kv().failed() && f.cache.snapshot() == after && f.cache.holds(entries),
        "a dump accepted in memory loads differently from a file");
  return 0;
}
