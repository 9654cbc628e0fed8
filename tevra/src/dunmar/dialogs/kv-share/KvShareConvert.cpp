// The two routes of the kv-share dialog's cache move: converted dump files, and heads copied
// in memory on worker threads. Both convert every head with the CPU cache's row writer (the
// file route head by head straight into the secondary's file), so the secondary's cache comes
// out byte for byte the same either way.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/HardwareThreads.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/cpu/CpuKVCache.hpp"
#include "dunmar/dialogs/kv-share/KvShareDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/NspEngine.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"
#include "dunmar/kv/CacheGroup.hpp"
#include "dunmar/kv/KVManager.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "support/Elapsed.hpp"
#include "support/Logger.hpp"
#include "support/Trace.hpp"
#include "support/pal/RegularFile.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dunmar {

namespace {

constexpr uint32_t kMagic = 0xC0DE;

std::shared_ptr<tevra::log::Logger> loggerOf(const std::shared_ptr<Env>& env) {
  return env ? env->getLogger() : nullptr;
}

void logLoad(const std::shared_ptr<tevra::log::Logger>& logger, const CacheFileSpec& spec) {
  tevra::logf(logger, kVerbose,
              "kv-convert: load {{ num_tensors {}, magic {}, dtype {}, n_heads {}, embed_dim {} update_size {} }}",
              spec.num_tensors, spec.magic, spec.dtype, spec.n_heads, spec.embed_dim, spec.update_size);
}

bool readExactly(std::istream& in, void* data, uint64_t bytes) {
  in.read(static_cast<char*>(data), static_cast<std::streamsize>(bytes));
  return static_cast<uint64_t>(in.gcount()) == bytes;
}

// N = L x H x D x T and the dump's byte size 16 + 2N + 16L, false when they overflow.
bool dumpSize(const CacheFileSpec& spec, uint64_t& n, uint64_t& total) {
  const uint64_t layers = spec.num_tensors / 2;
  uint64_t x = 0;
  if (__builtin_mul_overflow(layers, static_cast<uint64_t>(spec.n_heads), &x)) return false;
  if (__builtin_mul_overflow(x, static_cast<uint64_t>(spec.embed_dim), &x)) return false;
  if (__builtin_mul_overflow(x, static_cast<uint64_t>(spec.update_size), &n)) return false;
  uint64_t twice = 0, scales = 0;
  if (__builtin_mul_overflow(n, uint64_t{2}, &twice) || __builtin_mul_overflow(layers, uint64_t{16}, &scales))
    return false;
  if (__builtin_add_overflow(twice, scales, &total) || __builtin_add_overflow(total, uint64_t{16}, &total))
    return false;
  return true;
}

#if defined(__SSE2__)
// 16 rows of 16 bytes transposed through four rounds of unpacking (bytes, words, double words,
// quad words): out row c holds byte c of every input row.
void transpose16(const uint8_t* from, uint64_t fromStride, uint8_t* to, uint64_t toStride) {
  __m128i r[16], a[16], b[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i * fromStride));
  for (int k = 0; k < 8; ++k) {  // a[8h + k]: columns 8h .. 8h + 7 of rows 2k, 2k + 1
    a[k] = _mm_unpacklo_epi8(r[2 * k], r[2 * k + 1]);
    a[8 + k] = _mm_unpackhi_epi8(r[2 * k], r[2 * k + 1]);
  }
  for (int h = 0; h < 2; ++h)
    for (int g = 0; g < 4; ++g) {  // b[8h + 2g + s]: columns 8h + 4s .. + 3 of rows 4g .. 4g + 3
      b[8 * h + 2 * g] = _mm_unpacklo_epi16(a[8 * h + 2 * g], a[8 * h + 2 * g + 1]);
      b[8 * h + 2 * g + 1] = _mm_unpackhi_epi16(a[8 * h + 2 * g], a[8 * h + 2 * g + 1]);
    }
  for (int q = 0; q < 4; ++q)  // q = 2h + s
    for (int p = 0; p < 2; ++p) {  // a[4q + 2u + p]: columns 4q + 2u, + 1 of rows 8p .. 8p + 7
      const __m128i low = b[8 * (q / 2) + 4 * p + q % 2], high = b[8 * (q / 2) + 4 * p + 2 + q % 2];
      a[4 * q + p] = _mm_unpacklo_epi32(low, high);
      a[4 * q + 2 + p] = _mm_unpackhi_epi32(low, high);
    }
  for (int c = 0; c < 8; ++c) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (2 * c) * toStride), _mm_unpacklo_epi64(a[2 * c], a[2 * c + 1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (2 * c + 1) * toStride),
                     _mm_unpackhi_epi64(a[2 * c], a[2 * c + 1]));
  }
}
#endif

// A head's keys from the dump's [dim][token] rows into [token][dim] rows, 16 tokens at a
// time so that the rows being filled stay in the first-level cache.
void transposeKeys(const uint8_t* dims, uint32_t D, uint32_t T, uint8_t* tokens) {
  constexpr uint32_t kTile = 16;
  uint32_t t0 = 0;
#if defined(__SSE2__)
  const uint32_t whole = D - D % kTile;
  for (; t0 + kTile <= T; t0 += kTile) {
    uint8_t* to = tokens + static_cast<uint64_t>(t0) * D;
    for (uint32_t d = 0; d < whole; d += kTile) transpose16(dims + static_cast<uint64_t>(d) * T + t0, T, to + d, D);
    for (uint32_t d = whole; d < D; ++d)
      for (uint32_t j = 0; j < kTile; ++j)
        to[static_cast<uint64_t>(j) * D + d] = dims[static_cast<uint64_t>(d) * T + t0 + j];
  }
#endif
  for (; t0 < T; t0 += kTile) {
    const uint32_t count = std::min(kTile, T - t0);
    uint8_t* to = tokens + static_cast<uint64_t>(t0) * D;
    for (uint32_t d = 0; d < D; ++d) {
      const uint8_t* from = dims + static_cast<uint64_t>(d) * T + t0;
      for (uint32_t j = 0; j < count; ++j) to[static_cast<uint64_t>(j) * D + d] = from[j];
    }
  }
}

// The failure texts of a conversion (the dialog's error message).
constexpr char kPrimaryUnreadable[] = "failed to read primary kv-cache";
constexpr char kPrimaryMalformed[] = "invalid format of primary kv-cache";
constexpr char kSecondaryMalformed[] = "invalid format of secondary kv-cache";
constexpr char kSecondaryUnwritable[] = "failed to save secondary kv-cache";

using LoggerPtr = std::shared_ptr<tevra::log::Logger>;

// The steps of convertKV. Each logs its own error line and returns the failure text, or null.

// The primary dump's header and its element count N, checked against the file's length: a
// dump of any other length would be converted with made-up contents.
const char* readPrimaryHeader(const LoggerPtr& logger, int fd, const std::filesystem::path& path,
                              CacheFileSpec& primary, uint64_t& n) {
  if (!pal::files::readExactlyAt(fd, &primary, sizeof primary, 0) || primary.magic != kMagic) {
    tevra::logf(logger, kError, "kv-convert: expected 0xC0DE found {:#x}", primary.magic);
    return kPrimaryMalformed;
  }
  logLoad(logger, primary);
  uint64_t expected = 0;
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (!dumpSize(primary, n, expected) || ec || size != expected) {
    tevra::logf(logger, kError, "kv-convert: {} holds {} bytes where its header describes {}", path.string(), size,
                expected);
    return kPrimaryMalformed;
  }
  return nullptr;
}

// The secondary file's present header, and its layout against the primary's.
const char* readSecondaryHeader(const LoggerPtr& logger, const std::filesystem::path& path,
                                const CacheFileSpec& primary, CacheFileSpec& header) {
  {
    std::ifstream current(path, std::ios::binary);
    if (!current) {
      tevra::logf(logger, kError, "kv-convert: failed to write {}", path.string());
      return kSecondaryUnwritable;
    }
    if (!readExactly(current, &header, sizeof header) || header.magic != kMagic) {
      tevra::logf(logger, kError, "kv-convert: expected 0xC0DE found {:#x}", header.magic);
      return kSecondaryMalformed;
    }
  }
  const uint32_t L = primary.num_tensors / 2, H = primary.n_heads, D = primary.embed_dim;
  // The primary's header counts KV heads, the secondary's its attention heads: each KV head
  // serves a whole group of them. The secondary's restore takes only a file of exactly its
  // own KV heads.
  const bool headsFit = H == 0 ? header.n_heads == 0 : header.n_heads >= H && header.n_heads % H == 0;
  if (header.num_tensors / 2 != L || !headsFit || header.embed_dim != D) {
    tevra::logf(logger, kError,
                "kv-convert: secondary layout of {} layers, {} attention heads, {} dims where the primary has {} "
                "layers, {} KV heads, {} dims",
                header.num_tensors / 2, header.n_heads, header.embed_dim, L, H, D);
    return kSecondaryMalformed;
  }
  return nullptr;
}

// The per-layer scales of the primary's keys and values, and whether the keys' halves are
// interleaved for the secondary's rotary embedding.
struct HeadScales {
  const std::vector<double>& keys;
  const std::vector<double>& values;
  bool interleave;
};

// The secondary's file in its save form, head by head: the header it had with the new
// length, then per head its key rows, value rows and (8-bit) key and value scales, each in
// its own region. Rewritten whole: nothing of an earlier, longer file stays behind.
const char* writeSecondary(const LoggerPtr& logger, const cpukv::Layout& layout, int in, const std::filesystem::path& P,
                           const std::filesystem::path& S, CacheFileSpec header, uint64_t n, const HeadScales& scales) {
  const uint32_t L = layout.layers, H = layout.kvHeads, D = layout.headDim, T = layout.rows - 1;
  const uint64_t headBytes = static_cast<uint64_t>(D) * T;
  const cpukv::HeadFileRegions sizes = cpukv::headFileRegions(layout, T, 0, 0);
  const auto writeFailed = [&] {
    tevra::logf(logger, kError, "kv-convert: failed to write {}", S.string());
    return kSecondaryUnwritable;
  };
  pal::files::Descriptor out(::open(S.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  header.update_size = static_cast<uint16_t>(T);
  if (!out || !pal::files::writeAllAt(out.get(), &header, sizeof header, 0)) return writeFailed();

  tevra::logf(logger, kVerbose, "kv-convert: dequantizing keys");
  // One head at a time in the transfer form of the memory route: keys [token][dim], values.
  // The values past an 8-bit row's last whole block are never written and stay zero.
  std::unique_ptr<uint8_t[]> dims(new uint8_t[headBytes]), head(new uint8_t[2 * headBytes]);
  std::vector<uint8_t> keyRows(sizes.rowBytes), valueRows(sizes.rowBytes);
  std::vector<float> keyRowScales(sizes.scaleBytes / sizeof(float)), valueRowScales(keyRowScales.size());
  const cpukv::Buffers rows{keyRows.data(), valueRows.data(), keyRowScales.data(), valueRowScales.data()};
  for (uint32_t l = 0; l < L; ++l) {
    for (uint32_t h = 0; h < H; ++h) {
      const uint64_t index = static_cast<uint64_t>(l) * H + h;
      if (!pal::files::readExactlyAt(in, dims.get(), headBytes, 16 + index * headBytes) ||
          !pal::files::readExactlyAt(in, head.get() + headBytes, headBytes, 16 + n + index * headBytes)) {
        tevra::logf(logger, kError, "kv-convert: error reading file {}", P.string());
        return kPrimaryUnreadable;
      }
      transposeKeys(dims.get(), D, T, head.get());
      cpukv::writeRows(layout, head.get(), head.get() + headBytes, T, static_cast<float>(scales.keys[l]),
                       static_cast<float>(scales.values[l]), scales.interleave, rows);
      const cpukv::HeadFileRegions at = cpukv::headFileRegions(layout, T, l, h);
      if (!pal::files::writeAllAt(out.get(), keyRows.data(), at.rowBytes, at.keysAt) ||
          !pal::files::writeAllAt(out.get(), valueRows.data(), at.rowBytes, at.valuesAt) ||
          (layout.quantized &&
           (!pal::files::writeAllAt(out.get(), keyRowScales.data(), at.scaleBytes, at.keyScalesAt) ||
            !pal::files::writeAllAt(out.get(), valueRowScales.data(), at.scaleBytes, at.valueScalesAt))))
        return writeFailed();
    }
  }
  tevra::logf(logger, kVerbose, "kv-convert: dequantizing values");
  tevra::logf(logger, kVerbose, "kv-convert: storing converted KV to file");
  if (::close(out.release()) != 0) return writeFailed();
  return nullptr;
}

}  // namespace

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

bool KvShareDialog::convertKV(const std::filesystem::path& directory, Engine& secondary) {
  tevra::profiling::TraceScope scope(this, "convertKV");
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path P = directory / "kv-cache.primary.qnn-htp";
  const std::filesystem::path S = directory / "kv-cache.secondary.qnn-cpu";
  const auto logger = loggerOf(m_env);
  const auto fail = [this](const char* message) {
    m_lastError = message;
    m_error.store(true, std::memory_order_release);
    return false;
  };
  tevra::logf(logger, kVerbose, "kv-convert: begin converting {} to ", P.string());

  const pal::files::Descriptor in = pal::files::openRegular(P.string());
  if (!in) {
    tevra::logf(logger, kError, "kv-convert: error reading file {}", P.string());
    return fail(kPrimaryUnreadable);
  }
  CacheFileSpec primary{};
  uint64_t n = 0;
  if (const char* failure = readPrimaryHeader(logger, in.get(), P, primary, n)) return fail(failure);
  CacheFileSpec header{};
  if (const char* failure = readSecondaryHeader(logger, S, primary, header)) return fail(failure);
  const uint32_t L = primary.num_tensors / 2, D = primary.embed_dim;
  const bool interleave = secondary.getRopePermute();
  if (interleave && D % 2 != 0) {
    tevra::logf(logger, kError, "kv-convert: keys of odd width {} cannot be interleaved", D);
    return fail(kPrimaryMalformed);
  }
  std::vector<double> keyScales(L), valueScales(L);
  if (!pal::files::readExactlyAt(in.get(), keyScales.data(), 8ull * L, 16 + 2 * n) ||
      !pal::files::readExactlyAt(in.get(), valueScales.data(), 8ull * L, 16 + 2 * n + 8ull * L)) {
    tevra::logf(logger, kError, "kv-convert: error reading file {}", P.string());
    return fail(kPrimaryUnreadable);
  }

  cpukv::Layout layout;
  layout.layers = L;
  layout.kvHeads = primary.n_heads;
  layout.headDim = D;
  layout.rows = primary.update_size + 1u;
  layout.quantized = secondary.isKVQuantized();
  const HeadScales scales{keyScales, valueScales, interleave};
  if (const char* failure = writeSecondary(logger, layout, in.get(), P, S, header, n, scales)) return fail(failure);
  tevra::logf(logger, kVerbose, "kv-convert: done converting {} to {} in {} usec", P.string(), S.string(),
              microsecondsSince(start));
  return true;
}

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

std::string KvShareDialog::unmovableCacheType(Engine& primary) {
  const auto* engine = dynamic_cast<const NspEngine*>(&primary);
  const auto* model = engine ? dynamic_cast<const QnnNspModel*>(engine->getModel().get()) : nullptr;
  if (model == nullptr || !model->getKVManager()) return {};
  for (auto& [prefix, group] : model->getKVManager()->getCacheGroups())
    for (const auto& [split, tensors] : group.tensors)
      for (const KVTensor& t : tensors)
        for (const QnnUtils::Tensor* q : {t.keyTensor, t.valueTensor})
          if (q != nullptr && q->dtype != QNN_DATATYPE_UFIXED_POINT_8) return QnnUtils::DataType(q->dtype).name();
  return {};
}

uint32_t KvShareDialog::convertKV(Engine& primary, Engine& secondary) {
  tevra::profiling::TraceScope scope(this, "convertKV");
  const auto start = std::chrono::steady_clock::now();
  const auto logger = loggerOf(m_env);
  // Each head moves in 8-bit form: a wider cache would overflow the transfer buffer.
  if (const std::string type = unmovableCacheType(primary); !type.empty()) {
    tevra::logf(logger, kError, "kv-convert: the primary engine's KV cache is {}, not {}", type,
                QnnUtils::DataType(QNN_DATATYPE_UFIXED_POINT_8).name());
    return 0;
  }
  CacheFileSpec spec{};
  if (!primary.getCacheSpec(spec)) {
    tevra::logf(logger, kError, "kv-convert: the primary engine gave no cache description");
    return 0;
  }
  logLoad(logger, spec);
  const auto ranges = layerRanges(spec.num_tensors / 2, detail::hardwareThreads());
  std::atomic<bool> moved{true};
  std::vector<std::thread> workers;
  workers.reserve(ranges.size());
  try {
    for (const auto& [first, count] : ranges) {
      const uint32_t from = first, layers = count;
      workers.emplace_back([&, from, layers] {
        if (!convertLayerRange(primary, secondary, spec, from, layers, m_env)) moved.store(false);
      });
    }
  } catch (const std::system_error& e) {
    // The workers already started are joined below; the cache is incomplete.
    tevra::logf(logger, kError, "kv-convert: could not start a worker: {}", e.what());
    moved.store(false);
  }
  for (std::thread& worker : workers) worker.join();
  tevra::logf(logger, kVerbose, "kv-convert: done converting in {} usec", microsecondsSince(start));
  return moved.load() ? spec.update_size : 0;
}

}  // namespace dunmar
