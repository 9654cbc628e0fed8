/*
 * Saves the first positions of every layer's and KV head's cache block to a file and reads them
 * back. The file holds a CacheFileSpec header, then keys, values and, for a quantized layout,
 * their scales, ordered by layer and then head. save and load walk the buffers through one shared
 * traversal, so both use the same order, and headFileRegions gives the same places as byte
 * offsets. save throws on failure, while load reports a status and checks the header and the exact
 * file length before it fills a buffer.
 */
#include "dunmar/cpu/CpuKVCache.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "support/pal/RegularFile.hpp"

namespace dunmar::cpukv {
namespace {

// Drops the result of fclose, so save closes its file itself to see a late write error.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr char kWriteError[] = "Failed to write to cache file. Please re-check path";

// Every run of rows of the file in file order: keys, values, then key and value scales (the
// places headFileRegions gives).
template <typename Visit>
bool forEachRun(const Layout& layout, const Buffers& buffers, uint32_t positions, Visit&& visit) {
  // Runs are packed back to back in the file, while in memory each block starts at its own
  // blockRow; only the first `positions` rows of a block are visited.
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

}  // namespace

// With 2 layers of 4 KV heads, layer 1 and head 2 give index 6: the keys start 6 * rowBytes after
// the header and the values 8 * rowBytes after those keys. Without quantization scaleBytes is 0
// and both scale offsets equal the end of the file.
HeadFileRegions headFileRegions(const Layout& layout, uint32_t positions, uint32_t layer, uint32_t head) {
  HeadFileRegions r;
  const uint64_t heads = static_cast<uint64_t>(layout.layers) * layout.kvHeads;
  const uint64_t index = static_cast<uint64_t>(layer) * layout.kvHeads + head;
  r.rowBytes = static_cast<uint64_t>(positions) * layout.headDim * layout.elementBytes();
  r.scaleBytes = layout.quantized ? static_cast<uint64_t>(positions) * layout.scalesPerRow() * sizeof(float) : 0;
  const uint64_t values = sizeof(CacheFileSpec) + heads * r.rowBytes;
  const uint64_t keyScales = values + heads * r.rowBytes;
  const uint64_t valueScales = keyScales + heads * r.scaleBytes;
  r.keysAt = sizeof(CacheFileSpec) + index * r.rowBytes;
  r.valuesAt = values + index * r.rowBytes;
  r.keyScalesAt = keyScales + index * r.scaleBytes;
  r.valueScalesAt = valueScales + index * r.scaleBytes;
  return r;
}

namespace {

uint64_t bodyBytes(const Layout& layout, uint32_t positions) {
  // The factor 2 covers keys and values, and its 64-bit type keeps the products from wrapping at
  // 32 bits.
  const uint64_t blocks = 2ull * layout.layers * layout.kvHeads;
  uint64_t bytes = blocks * positions * layout.headDim * layout.elementBytes();
  if (layout.quantized) bytes += blocks * positions * layout.scalesPerRow() * sizeof(float);
  return bytes;
}

}  // namespace

void save(const std::string& path, const Layout& layout, const Buffers& buffers, uint32_t positions) {
  // The header field has 16 bits, so 65536 would be stored as 0. Checking before the file is
  // created leaves the path untouched on refusal.
  if (positions > std::numeric_limits<uint16_t>::max())
    throw std::runtime_error("KV cache of " + std::to_string(positions) + " positions exceeds the file header's 65535");
  // Only a regular file is written (a FIFO or a device would block or swallow the cache).
  pal::files::Descriptor fd = pal::files::createRegular(path);
  File file(fd ? ::fdopen(fd.get(), "wb") : nullptr);
  // The FILE now owns the descriptor; without the release it would be closed twice.
  if (file) fd.release();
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
    ok = forEachRun(layout, buffers, positions, [&](const uint8_t* run, uint64_t bytes) {
      return std::fwrite(run, 1, bytes, file.get()) == bytes;
    });
  // Buffered writes fail at the latest when the file is closed.
  if (std::fclose(file.release()) != 0) ok = false;
  if (!ok) throw std::runtime_error(kWriteError);
}

LoadResult load(const std::string& path, const Layout& layout, const Buffers& buffers) {
  LoadResult result;
  pal::files::Descriptor fd = pal::files::openRegular(path);
  File file(fd ? ::fdopen(fd.get(), "rb") : nullptr);
  if (file) fd.release();
  struct stat st {};
  // The status keeps its default value here.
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
  // At least one row must stay free: with 512 rows, 511 positions pass and 512 do not. Testing
  // rows == 0 first keeps rows - 1 from going below zero.
  if (h.num_tensors != 2 * layout.layers || h.dtype != kDtype || h.embed_dim != layout.headDim ||
      layout.rows == 0 || h.update_size > layout.rows - 1) {
    result.status = LoadStatus::Foreign;
    return result;
  }
  const uint64_t expected = sizeof h + bodyBytes(layout, h.update_size);
  if (static_cast<uint64_t>(st.st_size) < expected) {
    result.status = LoadStatus::Short;
    return result;
  }
  // The header counts attention heads: only the length tells the file's KV heads.
  if (static_cast<uint64_t>(st.st_size) > expected) {
    result.status = LoadStatus::Foreign;
    return result;
  }
  // A failure here can leave the buffers partly overwritten, unlike the earlier returns.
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

}  // namespace dunmar::cpukv
