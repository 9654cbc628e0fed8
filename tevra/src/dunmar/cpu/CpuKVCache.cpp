#include "dunmar/CpuKVCache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace dunmar::cpukv {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr char kWriteError[] = "Failed to write to cache file. Please re-check path";

// Every run of rows of the file in file order: keys, values, then key and value scales.
template <typename Visit>
bool forEachRun(const Layout& layout, const Buffers& buffers, uint32_t positions, Visit&& visit) {
  const uint64_t rowBytes = layout.headDim * layout.elementBytes();
  for (void* cache : {buffers.keys, buffers.values})
    for (uint32_t l = 0; l < layout.layers; ++l)
      for (uint32_t h = 0; h < layout.kvHeads; ++h)
        if (!visit(static_cast<uint8_t*>(cache) + layout.blockRow(l, h) * rowBytes, positions * rowBytes)) return false;
  if (!layout.quantized) return true;
  const uint64_t scaleBytes = layout.scalesPerRow() * sizeof(float);
  for (float* scales : {buffers.keyScales, buffers.valueScales})
    for (uint32_t l = 0; l < layout.layers; ++l)
      for (uint32_t h = 0; h < layout.kvHeads; ++h)
        if (!visit(reinterpret_cast<uint8_t*>(scales + layout.blockRow(l, h) * layout.scalesPerRow()),
                   positions * scaleBytes))
          return false;
  return true;
}

uint64_t bodyBytes(const Layout& layout, uint32_t positions) {
  const uint64_t blocks = 2ull * layout.layers * layout.kvHeads;
  uint64_t bytes = blocks * positions * layout.headDim * layout.elementBytes();
  if (layout.quantized) bytes += blocks * positions * layout.scalesPerRow() * sizeof(float);
  return bytes;
}

int8_t quantize(float x, float inverse) {
  return static_cast<int8_t>(std::clamp(std::round(x * inverse), -128.0f, 127.0f));
}

}  // namespace

void save(const std::string& path, const Layout& layout, const Buffers& buffers, uint32_t positions) {
  if (positions > std::numeric_limits<uint16_t>::max())
    throw std::runtime_error("KV cache of " + std::to_string(positions) + " positions exceeds the file header's 65535");
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) throw std::runtime_error(kWriteError);
  CacheFileSpec header;
  header.num_tensors = 2 * layout.layers;
  header.magic = kMagic;
  header.dtype = kDtype;
  header.n_heads = layout.attentionHeads;
  header.embed_dim = static_cast<uint16_t>(layout.headDim);
  header.update_size = static_cast<uint16_t>(positions);
  bool ok = std::fwrite(&header, sizeof header, 1, file.get()) == 1;
  if (ok && positions > 0)
    ok = forEachRun(layout, buffers, positions,
                    [&](const uint8_t* run, uint64_t bytes) { return std::fwrite(run, 1, bytes, file.get()) == bytes; });
  // Buffered writes fail at the latest when the file is closed.
  if (std::fclose(file.release()) != 0) ok = false;
  if (!ok) throw std::runtime_error(kWriteError);
}

LoadResult load(const std::string& path, const Layout& layout, const Buffers& buffers) {
  LoadResult result;
  File file(std::fopen(path.c_str(), "rb"));
  struct stat st {};
  if (!file || ::fstat(fileno(file.get()), &st) != 0) return result;
  if (std::fread(&result.header, sizeof result.header, 1, file.get()) != 1) {
    result.status = LoadStatus::Short;
    return result;
  }
  const CacheFileSpec& h = result.header;
  if (h.magic != kMagic) {
    result.status = LoadStatus::BadMagic;
    return result;
  }
  if (h.num_tensors != 2 * layout.layers || h.dtype != kDtype || h.embed_dim != layout.headDim ||
      layout.rows == 0 || h.update_size > layout.rows - 1) {
    result.status = LoadStatus::Foreign;
    return result;
  }
  if (static_cast<uint64_t>(st.st_size) < sizeof h + bodyBytes(layout, h.update_size)) {
    result.status = LoadStatus::Short;
    return result;
  }
  if (h.update_size > 0 &&
      !forEachRun(layout, buffers, h.update_size,
                  [&](uint8_t* run, uint64_t bytes) { return std::fread(run, 1, bytes, file.get()) == bytes; })) {
    result.status = LoadStatus::Short;  // the file shrank while it was read
    return result;
  }
  result.status = LoadStatus::Loaded;
  result.positions = h.update_size;
  return result;
}

bool writeHead(const Layout& layout, const Buffers& buffers, const HeadData& d, bool interleave) {
  const uint32_t D = layout.headDim, n = d.rows;
  if (d.heads != layout.kvHeads || d.rowValues != D || d.layer >= layout.layers || d.head >= layout.kvHeads ||
      layout.rows == 0 || n > layout.rows - 1 || (n > 0 && !d.bytes) || (interleave && D % 2 != 0))
    return false;
  const uint64_t first = layout.blockRow(d.layer, d.head);
  const uint8_t* keyBytes = d.bytes;
  const uint8_t* valueBytes = d.bytes + static_cast<uint64_t>(n) * D;
  const float ks = static_cast<float>(d.keyScale), vs = static_cast<float>(d.valueScale);
  // Element k of a row's keys lands at k, or interleaved at 2k (first half) / 2(k - D/2) + 1.
  auto keyAt = [&](uint32_t k) { return !interleave ? k : (k < D / 2 ? 2 * k : 2 * (k - D / 2) + 1); };
  if (!layout.quantized) {
    // Plain loops per row, which the compiler vectorises.
    for (uint64_t r = 0; r < n; ++r) {
      const uint8_t* kb = keyBytes + r * D;
      const uint8_t* vb = valueBytes + r * D;
      float* kd = static_cast<float*>(buffers.keys) + (first + r) * D;
      float* vd = static_cast<float*>(buffers.values) + (first + r) * D;
      if (interleave) {
        for (uint32_t k = 0; k < D / 2; ++k) {
          kd[2 * k] = (static_cast<float>(kb[k]) - 128.0f) * ks;
          kd[2 * k + 1] = (static_cast<float>(kb[D / 2 + k]) - 128.0f) * ks;
        }
      } else {
        for (uint32_t k = 0; k < D; ++k) kd[k] = (static_cast<float>(kb[k]) - 128.0f) * ks;
      }
      for (uint32_t k = 0; k < D; ++k) vd[k] = (static_cast<float>(vb[k]) - 128.0f) * vs;
    }
    return true;
  }
  const uint32_t blocks = layout.scalesPerRow();
  std::vector<float> row(D);
  for (int which = 0; which < 2; ++which) {
    const uint8_t* src = which == 0 ? keyBytes : valueBytes;
    const float scale = which == 0 ? ks : vs;
    auto* codes = static_cast<int8_t*>(which == 0 ? buffers.keys : buffers.values) + first * D;
    float* scales = (which == 0 ? buffers.keyScales : buffers.valueScales) + first * blocks;
    for (uint64_t r = 0; r < n; ++r) {
      for (uint32_t k = 0; k < D; ++k) row[which == 0 ? keyAt(k) : k] = (static_cast<float>(src[r * D + k]) - 128.0f) * scale;
      for (uint32_t b = 0; b < blocks; ++b) {
        float largest = 0;
        for (uint32_t j = 0; j < kBlock; ++j) largest = std::max(largest, std::fabs(row[b * kBlock + j]));
        const float s = largest / 127.0f;
        const float inverse = s == 0 ? 0.0f : 1.0f / s;
        for (uint32_t j = 0; j < kBlock; ++j) codes[r * D + b * kBlock + j] = quantize(row[b * kBlock + j], inverse);
        scales[r * blocks + b] = s;
      }
    }
  }
  return true;
}

}  // namespace dunmar::cpukv
