// The two routes of the kv-share dialog's cache move: converted dump files, and heads copied
// in memory on worker threads. Both hand every head to the CPU cache's head writer, so the
// secondary's cache comes out byte for byte the same either way.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "Logger.hpp"
#include "Trace.hpp"
#include "dunmar/CpuKVCache.hpp"
#include "dunmar/Engine.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/KvShareDialog.hpp"
#include "dunmar/Log.hpp"
#include "dunmar/detail/HardwareThreads.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"

namespace dunmar {

namespace {

constexpr uint32_t kMagic = 0xC0DE;

uint64_t microsecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

std::shared_ptr<tevra::log::Logger> loggerOf(const std::shared_ptr<Env>& env) { return env ? env->getLogger() : nullptr; }

void logLoad(const std::shared_ptr<tevra::log::Logger>& logger, const CacheFileSpec& spec) {
  tevra::logf(logger, kVerbose, "kv-convert: load {{ num_tensors {}, magic {}, dtype {}, n_heads {}, embed_dim {} update_size {} }}",
              spec.num_tensors, spec.magic, spec.dtype, spec.n_heads, spec.embed_dim, spec.update_size);
}

// Counts the bytes that arrived, so a file that ends early is a failure and a read of zero bytes
// is a success.
bool readExactly(std::istream& in, void* data, uint64_t bytes) {
  in.read(static_cast<char*>(data), static_cast<std::streamsize>(bytes));
  return static_cast<uint64_t>(in.gcount()) == bytes;
}

// N = L x H x D x T and the dump's byte size 16 + 2N + 16L, false when they overflow.
bool dumpSize(const CacheFileSpec& spec, uint64_t& n, uint64_t& total) {
  // Two tensors, keys and values, make a layer, and each layer has two 8-byte scales. Example: 4
  // tensors, 2 heads, width 8 and 10 tokens give n = 2 * 2 * 8 * 10 = 320 and total = 16 + 640 +
  // 32 = 688.
  const uint64_t layers = spec.num_tensors / 2;
  uint64_t x = 0;
  if (__builtin_mul_overflow(layers, static_cast<uint64_t>(spec.n_heads), &x)) return false;
  if (__builtin_mul_overflow(x, static_cast<uint64_t>(spec.embed_dim), &x)) return false;
  if (__builtin_mul_overflow(x, static_cast<uint64_t>(spec.update_size), &n)) return false;
  uint64_t twice = 0, scales = 0;
  if (__builtin_mul_overflow(n, uint64_t{2}, &twice) || __builtin_mul_overflow(layers, uint64_t{16}, &scales)) return false;
  if (__builtin_add_overflow(twice, scales, &total) || __builtin_add_overflow(total, uint64_t{16}, &total)) return false;
  return true;
}

}  // namespace

// Splits the layers into consecutive (first, count) ranges, at most one per worker, for about two
// thirds of the hardware threads but at least one worker. With 32 layers and 8 threads, workers =
// 5 and per = ceil(6.4) = 7, giving (0,7), (7,7), (14,7), (21,7), (28,4). No layers give no
// ranges.
std::vector<std::pair<uint32_t, uint32_t>> KvShareDialog::layerRanges(uint32_t layers, unsigned hardwareThreads) {
  const unsigned workers = std::max(1u, 2u * hardwareThreads / 3u);
  const auto per = static_cast<uint32_t>(std::ceil(static_cast<float>(layers) / static_cast<float>(workers)));
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  if (layers == 0 || per == 0) return ranges;
  for (uint64_t first = 0; first < layers; first += per) {
    ranges.emplace_back(static_cast<uint32_t>(first), static_cast<uint32_t>(std::min<uint64_t>(per, layers - first)));
  }
  return ranges;
}

// File route: reads the primary dump, checks it against its own header and against the header
// already in the secondary file, converts head by head in memory and then rewrites the secondary
// file. That file must exist beforehand, since its header supplies the fields kept in the result.
// Until save() runs it is only read, so an earlier failure leaves it as it was.
bool KvShareDialog::convertKV(const std::filesystem::path& directory, Engine& secondary) {
  tevra::profiling::TraceScope scope(this, "convertKV");
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path P = directory / "kv-cache.primary.qnn-htp";
  const std::filesystem::path S = directory / "kv-cache.secondary.qnn-cpu";
  const auto logger = loggerOf(m_env);
  const auto fail = [this](const char* message) {
    // The message is stored before the release store, so a thread that sees the flag through an
    // acquire load also sees the message.
    m_lastError = message;
    m_error.store(true, std::memory_order_release);
    return false;
  };
  tevra::logf(logger, kVerbose, "kv-convert: begin converting {} to ", P.string());

  std::ifstream in(P, std::ios::binary);
  if (!in) {
    tevra::logf(logger, kError, "kv-convert: error reading file {}", P.string());
    return fail("failed to read primary kv-cache");
  }
  // Zeroed so that the error below prints a defined magic even after a short read.
  CacheFileSpec primary{};
  if (!readExactly(in, &primary, sizeof primary) || primary.magic != kMagic) {
    tevra::logf(logger, kError, "kv-convert: expected 0xC0DE found {:#x}", primary.magic);
    return fail("invalid format of primary kv-cache");
  }
  logLoad(logger, primary);
  // A dump of any other length would be converted with made-up contents.
  uint64_t n = 0, expected = 0;
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(P, ec);
  if (!dumpSize(primary, n, expected) || ec || size != expected) {
    tevra::logf(logger, kError, "kv-convert: {} holds {} bytes where its header describes {}", P.string(), size,
                expected);
    return fail("invalid format of primary kv-cache");
  }

  CacheFileSpec header{};
  {
    // The enclosing block closes this stream before save() rewrites the same path.
    std::ifstream current(S, std::ios::binary);
    if (!current) {
      tevra::logf(logger, kError, "kv-convert: failed to write {}", S.string());
      return fail("failed to save secondary kv-cache");
    }
    if (!readExactly(current, &header, sizeof header) || header.magic != kMagic) {
      tevra::logf(logger, kError, "kv-convert: expected 0xC0DE found {:#x}", header.magic);
      return fail("invalid format of secondary kv-cache");
    }
  }
  const uint32_t L = primary.num_tensors / 2, H = primary.n_heads, D = primary.embed_dim, T = primary.update_size;
  // The token count is left out of the comparison because the primary's T replaces it in the
  // header.
  if (header.num_tensors / 2 != L || header.n_heads != H || header.embed_dim != D) {
    tevra::logf(logger, kError,
                "kv-convert: secondary layout of {} layers, {} heads, {} dims where the primary has {}, {}, {}",
                header.num_tensors / 2, header.n_heads, header.embed_dim, L, H, D);
    return fail("invalid format of secondary kv-cache");
  }
  const bool interleave = secondary.getRopePermute();
  if (interleave && D % 2 != 0) {
    tevra::logf(logger, kError, "kv-convert: keys of odd width {} cannot be interleaved", D);
    return fail("invalid format of primary kv-cache");
  }

  // Large buffers left uninitialised: every byte read is filled by the read, every row saved
  // by the head writer (but the values past an 8-bit row's last whole block, kept zero).
  const std::unique_ptr<uint8_t[]> keys(new uint8_t[n]), values(new uint8_t[n]);
  std::vector<double> keyScales(L), valueScales(L);
  if (!readExactly(in, keys.get(), n) || !readExactly(in, values.get(), n) ||
      !readExactly(in, keyScales.data(), 8ull * L) || !readExactly(in, valueScales.data(), 8ull * L)) {
    tevra::logf(logger, kError, "kv-convert: error reading file {}", P.string());
    return fail("failed to read primary kv-cache");
  }
  in.close();

  tevra::logf(logger, kVerbose, "kv-convert: dequantizing keys");
  cpukv::Layout layout;
  layout.layers = L;
  layout.kvHeads = H;
  layout.headDim = D;
  layout.rows = T + 1;
  layout.attentionHeads = header.n_heads;
  layout.quantized = secondary.isKVQuantized();
  const uint64_t cells = static_cast<uint64_t>(L) * H * layout.rows;
  const uint64_t outBytes = cells * D * layout.elementBytes();
  const std::unique_ptr<uint8_t[]> outKeys(new uint8_t[outBytes]), outValues(new uint8_t[outBytes]);
  if (layout.quantized && D % cpukv::kBlock != 0) {
    std::memset(outKeys.get(), 0, outBytes);
    std::memset(outValues.get(), 0, outBytes);
  }
  // Without quantization there are no scales: both vectors stay empty and their data() pointers
  // must not be read through.
  std::vector<float> outKeyScales(layout.quantized ? cells * layout.scalesPerRow() : 0);
  std::vector<float> outValueScales(outKeyScales.size());
  const cpukv::Buffers buffers{outKeys.get(), outValues.get(), outKeyScales.data(), outValueScales.data()};
  // One head at a time in the transfer form of the memory route: keys [token][dim], values.
  std::vector<uint8_t> head(2ull * D * T);
  const uint64_t headBytes = static_cast<uint64_t>(D) * T;
  for (uint32_t l = 0; l < L; ++l) {
    for (uint32_t h = 0; h < H; ++h) {
      // Heads lie layer by layer in the dump. With H = 4, D = 2 and T = 3 a head takes 6 bytes, so
      // layer 1, head 2 starts at (1 * 4 + 2) * 6 = 36.
      const uint64_t base = (static_cast<uint64_t>(l) * H + h) * headBytes;
      for (uint32_t d = 0; d < D; ++d) {
        const uint8_t* row = keys.get() + base + static_cast<uint64_t>(d) * T;
        // Keys are stored [dim][token] and transposed here: with D = 2 and T = 3, the byte for dim
        // 1, token 0 moves from offset 3 to offset 1. Values are copied as they lie.
        for (uint32_t t = 0; t < T; ++t) head[static_cast<uint64_t>(t) * D + d] = row[t];
      }
      // An empty vector may have a null data(), which memcpy must not be given even for zero
      // bytes.
      if (headBytes != 0) std::memcpy(head.data() + headBytes, values.get() + base, headBytes);
      cpukv::HeadData data{l, h, H, D, T, head.data(), keyScales[l], valueScales[l]};
      if (!cpukv::writeHead(layout, buffers, data, interleave)) {
        tevra::logf(logger, kError, "kv-convert: could not set head {} of layer {}", h, l);
        return fail("invalid format of secondary kv-cache");
      }
    }
  }
  tevra::logf(logger, kVerbose, "kv-convert: dequantizing values");

  tevra::logf(logger, kVerbose, "kv-convert: storing converted KV to file");
  try {
    // Rewritten whole: nothing of an earlier, longer file stays behind.
    cpukv::save(S.string(), layout, buffers, T);
    header.update_size = static_cast<uint16_t>(T);
    // Opening with both in and out overwrites the start in place; out alone would truncate what
    // save() just wrote.
    std::fstream out(S, std::ios::in | std::ios::out | std::ios::binary);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    // Pushes the bytes out now, so that a failed write shows in the stream state tested next and
    // is not lost in the destructor.
    out.flush();
    if (!out) throw std::runtime_error("header not written");
  } catch (const std::exception&) {
    tevra::logf(logger, kError, "kv-convert: failed to write {}", S.string());
    return fail("failed to save secondary kv-cache");
  }
  tevra::logf(logger, kVerbose, "kv-convert: done converting {} to {} in {} usec", P.string(), S.string(),
              microsecondsSince(start));
  return true;
}

// Copies a run of layers through a buffer of its own, one head at a time. A failed head is logged
// while the rest still go across, and the result is false if any head failed.
bool KvShareDialog::convertLayerRange(Engine& source, Engine& destination, CacheFileSpec spec, uint32_t first,
                                      uint32_t count, const std::shared_ptr<Env>& env) {
  std::vector<uint8_t> buffer(2ull * spec.embed_dim * spec.update_size, 0);
  double scales[2] = {0.0, 0.0};
  bool moved = true;
  const auto logger = loggerOf(env);
  for (uint32_t l = first; l < first + count; ++l) {
    for (uint32_t h = 0; h < spec.n_heads; ++h) {
      // A head that was not fetched is not stored: the buffer holds another head's data.
      if (!source.getKVHead(spec, l, h, buffer.data(), scales)) {
        tevra::logf(logger, kError, "kv-convert: could not fetch head {} of layer {}", h, l);
        moved = false;
        continue;
      }
      if (!destination.setKVHead(spec, l, h, buffer.data(), scales)) {
        tevra::logf(logger, kError, "kv-convert: could not set head {} of layer {}", h, l);
        moved = false;
      }
    }
  }
  return moved;
}

// Memory route: asks the primary for its cache description, spreads the layers over worker threads
// and returns the number of tokens moved, or 0 when the description, a worker's start or a head
// failed. Unlike the file route it sets neither m_lastError nor m_error here, so the caller has
// the return value to go by.
uint32_t KvShareDialog::convertKV(Engine& primary, Engine& secondary) {
  tevra::profiling::TraceScope scope(this, "convertKV");
  const auto start = std::chrono::steady_clock::now();
  const auto logger = loggerOf(m_env);
  CacheFileSpec spec{};
  if (!primary.getCacheSpec(spec)) {
    tevra::logf(logger, kError, "kv-convert: the primary engine gave no cache description");
    return 0;
  }
  logLoad(logger, spec);
  const auto ranges = layerRanges(spec.num_tensors / 2, detail::hardwareThreads());
  std::atomic<bool> moved{true};
  std::vector<std::thread> workers;
  // Room for all threads up front keeps emplace_back from reallocating; a bad_alloc from that
  // would pass the handler below and destroy joinable threads, which ends the process.
  workers.reserve(ranges.size());
  try {
    for (const auto& [first, count] : ranges) {
      // Structured bindings cannot be captured by lambdas before C++20, and each worker needs its
      // own values. The other locals are captured by reference, which holds because the workers
      // are joined before this function returns.
      const uint32_t from = first, layers = count;
      workers.emplace_back([&, from, layers] {
        // The ranges do not overlap, so no two workers store the same head, but both engines are
        // called from several threads at once.
        if (!convertLayerRange(primary, secondary, spec, from, layers, m_env)) moved.store(false);
      });
    }
  } catch (const std::system_error& e) {
    // The workers already started are joined below; the cache is incomplete.
    tevra::logf(logger, kError, "kv-convert: could not start a worker: {}", e.what());
    moved.store(false);
  }
  // The joins must come before moved is read, or a late failure would be missed.
  for (std::thread& worker : workers) worker.join();
  tevra::logf(logger, kVerbose, "kv-convert: done converting in {} usec", microsecondsSince(start));
  return moved.load() ? spec.update_size : 0;
}

}  // namespace dunmar
