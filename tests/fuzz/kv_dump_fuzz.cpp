// The KV cache files of every engine. The first byte picks the kind, the rest is the file:
//  0: the KV manager's whole-cache dump, loaded into a cache of 64 positions holding 3
//     entries. A refused dump leaves the cache bytes, n_past and the entry count as they were,
//     by memory and by file alike; an accepted one loads its header's entry count, loads the
//     same way from a file, and dumps back to the blocks it was read from.
//  1: a CPU engine cache file, read in each layout of KvDumpModel.hpp: a refused file leaves
//     the buffers as they were; a loaded one holds its header's positions and saves back to
//     its own bytes (the header's padding and head count aside, which the layout writes).
//  2: a GPU model cache file, loaded into a model holding a full cache: a refused file leaves
//     the cache and n_past as they were (an empty one empties it); a loaded one holds its
//     header's positions and saves back to its own bytes (the padding byte aside).
//  3: the kv-share conversion: a flags byte (bit 0 an 8-bit secondary cache, bit 1 key
//     interleaving), the secondary's 16-byte header, then the primary dump. It refuses with
//     one of its messages, or writes the secondary's header with the primary's length and a
//     body of the size that header and the primary's describe.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.hpp"
#include "KvDumpCache.hpp"
#include "KvDumpGpu.hpp"
#include "KvDumpShare.hpp"
#include "dunmar/kv/MemBuf.hpp"

namespace {

namespace kvdump = tevra::fuzz::kvdump;
using tevra::fuzz::check;

constexpr uint16_t kHeld = 3;  // entries of the cache before every input

enum Kind : uint8_t { kNpuDump, kCpuFile, kGpuFile, kShare, kKinds };

struct Fixture {
  kvdump::Cache cache;
  kvdump::GpuCache gpu;
  kvdump::Share share;
  std::vector<uint8_t> gpuFull = kvdump::gpuFile(kvdump::kGpuPositions, 5);
  std::string gpuBase = (tevra::fuzz::runDirectory() / "gpu-base.bin").string();
  std::string gpuSaved = (tevra::fuzz::runDirectory() / "gpu-saved.bin").string();
  std::filesystem::path shareDir = tevra::fuzz::runDirectory() / "share";
  std::vector<kvdump::CpuCache> cpuCaches{kvdump::cpuLayouts().begin(), kvdump::cpuLayouts().end()};
  std::string cpuFile = (tevra::fuzz::runDirectory() / "cpu.bin").string();
  std::vector<uint8_t> base = kvdump::dump(kHeld, 11);
  std::string file = (tevra::fuzz::runDirectory() / "kv.bin").string();

  Fixture() {
    check(cache.ok(), "the fuzz cache did not initialise: " + cache.kv().m_lastError);
    tevra::fuzz::writeFile(gpuBase, std::string_view(reinterpret_cast<const char*>(gpuFull.data()), gpuFull.size()));
    std::filesystem::create_directories(shareDir);
  }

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

void loadAsNpuDump(Fixture& f, const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  f.reset();
  const std::vector<uint8_t> before = f.cache.snapshot();
  const uint64_t loaded = f.cache.kv().loadKVCache(input);
  if (f.cache.kv().failed()) {
    check(loaded == 0, "a refused dump reported entries");
    check(f.cache.snapshot() == before && f.cache.holds(kHeld), "a refused dump changed the cache");
    f.cache.clearError();
    check(f.cache.kv().loadKVCache(f.file) == 0 && f.cache.kv().failed(), "a dump refused in memory loads from a file");
    check(f.cache.snapshot() == before && f.cache.holds(kHeld), "a refused dump file changed the cache");
    return;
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
}

void loadAsGpuFile(Fixture& f, const uint8_t* data, size_t size) {
  dunmar::QnnGpuModel& model = f.gpu.model();
  check(model.loadKVCache(f.gpuBase) == kvdump::kGpuPositions, "the full GPU cache file does not load");
  const uint64_t loaded = model.loadKVCache(f.file);
  uint16_t positions = 0;
  if (size >= 16) std::memcpy(&positions, data + 14, 2);
  if (loaded == 0) {
    if (model.nPast() == 0) {
      // Only a file of no positions empties the cache; it keeps the rows it had.
      check(size >= 16 && positions == 0, "a refused GPU cache file emptied the cache");
      return;
    }
    check(model.nPast() == kvdump::kGpuPositions, "a refused GPU cache file changed n_past");
    check(model.saveKVCache(f.gpuSaved) && tevra::fuzz::readFile(f.gpuSaved) ==
              std::string(reinterpret_cast<const char*>(f.gpuFull.data()), f.gpuFull.size()),
          "a refused GPU cache file changed the cache");
    return;
  }
  check(loaded == positions && model.nPast() == positions, "a loaded GPU cache file holds other positions");
  check(model.saveKVCache(f.gpuSaved), "a loaded GPU cache does not save");
  const std::string again = tevra::fuzz::readFile(f.gpuSaved);
  check(again.size() >= 16 && again.size() <= size && std::memcmp(again.data(), data, 9) == 0 &&
            std::memcmp(again.data() + 10, data + 10, again.size() - 10) == 0,
        "a loaded GPU cache file saves back to other bytes");
}

void convertForShare(Fixture& f, const uint8_t* data, size_t size) {
  if (size < 17) return;
  kvdump::ShareSecondary& secondary = f.share.secondary();
  secondary.quantized = (data[0] & 1) != 0;
  secondary.permute = (data[0] & 2) != 0;
  const std::filesystem::path P = f.shareDir / "kv-cache.primary.qnn-htp";
  const std::filesystem::path S = f.shareDir / "kv-cache.secondary.qnn-cpu";
  tevra::fuzz::writeFile(S, std::string_view(reinterpret_cast<const char*>(data + 1), 16));
  tevra::fuzz::writeFile(P, std::string_view(reinterpret_cast<const char*>(data + 17), size - 17));
  dunmar::KvShareDialog& dialog = f.share.dialog();
  dialog.m_lastError.clear();
  if (!dialog.convertKV(f.shareDir, secondary)) {
    const std::string& m = dialog.m_lastError;
    check(m == "failed to read primary kv-cache" || m == "invalid format of primary kv-cache" ||
              m == "failed to save secondary kv-cache" || m == "invalid format of secondary kv-cache",
          "the kv-share conversion failed with another message: " + m);
    return;
  }
  dunmar::CacheFileSpec primary{}, header{};
  std::memcpy(&primary, data + 17, sizeof primary);
  const std::string written = tevra::fuzz::readFile(S);
  check(written.size() >= 16, "the kv-share conversion wrote no header");
  std::memcpy(&header, written.data(), sizeof header);
  const uint64_t L = primary.num_tensors / 2, H = primary.n_heads, D = primary.embed_dim, T = primary.update_size;
  const uint64_t n = L * H * D * T;
  const uint64_t body = secondary.quantized ? 2 * n + 2 * L * H * T * (D / 32) * 4 : 2 * n * 4;
  check(std::memcmp(written.data(), data + 1, 14) == 0 && header.update_size == primary.update_size,
        "the kv-share conversion wrote another header than the secondary's with the primary's length");
  check(written.size() == 16 + body, "the kv-share conversion wrote a body of another size than its header's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = tevra::fuzz::lasting<Fixture>();
  const uint8_t kind = data[0] % kKinds;
  ++data;
  --size;
  if (kind != kShare) tevra::fuzz::writeFile(f.file, std::string_view(reinterpret_cast<const char*>(data), size));
  switch (kind) {
    case kNpuDump: loadAsNpuDump(f, data, size); break;
    case kCpuFile: readAsCpuCaches(f, data, size); break;
    case kGpuFile: loadAsGpuFile(f, data, size); break;
    default: convertForShare(f, data, size); break;
  }
  return 0;
}
