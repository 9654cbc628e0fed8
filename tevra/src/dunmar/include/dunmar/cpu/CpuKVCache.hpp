// The KV cache of the CPU model as plain buffers: per layer and KV head a block of `rows`
// rows of `headDim` values (float32, or int8 with one float32 scale per 32 values of a row),
// its file form and the copy of one head from the NPU engine's 8-bit data.
//
// File, little-endian: the 16-byte dump header (num_tensors 2 × layers, magic 0xC0DE, dtype
// 10, n_heads the attention heads, embed_dim headDim, update_size N), then for every layer
// and KV head the first N key rows, the same for the values, and with 8-bit caches the key
// scales and then the value scales of those rows. Every write is bounded by the layout: a
// file or head that does not fit it is refused before the cache is touched.
#pragma once

#include <cstdint>
#include <string>

#include "dunmar/kv/CacheFileSpec.hpp"

namespace dunmar::cpukv {

inline constexpr uint32_t kMagic = 0xC0DE;
inline constexpr uint8_t kDtype = 10;
inline constexpr uint32_t kBlock = 32;  // values per scale of an 8-bit row

struct Layout {
  uint32_t layers = 0;
  uint32_t kvHeads = 0;
  uint32_t headDim = 0;
  uint32_t rows = 0;            // rows per head block (the context size + 1)
  uint16_t attentionHeads = 0;  // written as n_heads
  bool quantized = false;

  uint64_t elementBytes() const { return quantized ? 1 : 4; }
  uint32_t scalesPerRow() const { return headDim / kBlock; }
  // Offset (in rows) of a head's block.
  uint64_t blockRow(uint32_t layer, uint32_t head) const {
    return (static_cast<uint64_t>(layer) * kvHeads + head) * rows;
  }
};

// The caches the layout describes; the scale arrays only with 8-bit caches.
struct Buffers {
  void* keys = nullptr;
  void* values = nullptr;
  float* keyScales = nullptr;
  float* valueScales = nullptr;
};

// Writes the first `positions` rows of every block. Throws std::runtime_error "Failed to
// write to cache file. Please re-check path" when the file cannot be opened or a write fails,
// and std::runtime_error "KV cache of <n> positions exceeds the file header's 65535" for
// positions the 16-bit header cannot describe.
void save(const std::string& path, const Layout& layout, const Buffers& buffers, uint32_t positions);

// Where one head's runs lie in a file of `save` holding `positions` rows: byte offsets from the
// start of the file (the 16-byte header included) of its key rows, value rows, key scales and
// value scales, and their lengths. The scale runs are empty with float caches. The layer and
// head must be within the layout.
struct HeadFileRegions {
  uint64_t keysAt = 0;
  uint64_t valuesAt = 0;
  uint64_t keyScalesAt = 0;
  uint64_t valueScalesAt = 0;
  uint64_t rowBytes = 0;    // of each of the key and value runs
  uint64_t scaleBytes = 0;  // of each of the scale runs
};
HeadFileRegions headFileRegions(const Layout& layout, uint32_t positions, uint32_t layer, uint32_t head);

enum class LoadStatus {
  Loaded,
  CannotOpen,  // the file cannot be opened or its header read
  BadMagic,
  Foreign,     // num_tensors, dtype or embed_dim of another layout, more positions than the context,
               // or more bytes than the header announces (another KV head count)
  Short,       // fewer bytes than the header announces
};

struct LoadResult {
  LoadStatus status = LoadStatus::CannotOpen;
  CacheFileSpec header{};
  uint32_t positions = 0;  // rows restored when Loaded
};

// Reads a file of `save` into the buffers. The header and the exact file length are checked
// against the layout first (at most `rows` - 1 positions); the cache is changed only when
// the whole file fits.
LoadResult load(const std::string& path, const Layout& layout, const Buffers& buffers);

// The NPU engine's data of one layer's head: `rows` rows of `rowValues` key bytes, then as
// many value bytes, each (byte - 128) × scale.
struct HeadData {
  uint32_t layer = 0;
  uint32_t head = 0;
  uint32_t heads = 0;      // heads per layer of the source
  uint32_t rowValues = 0;  // values per row
  uint32_t rows = 0;
  const uint8_t* bytes = nullptr;
  double keyScale = 0;
  double valueScale = 0;
};

// Writes the head's rows at rows 0 .. rows - 1 of its block. With `interleave` the two halves
// of each key row land interleaved (a, c, b, d for a, b, c, d); values keep their order.
// 8-bit caches take per 32 values scale = largest magnitude / 127 and codes rounded half away
// from zero (values past the last whole block are not written). False, with nothing written,
// for data the layout does not hold: other heads per layer or row width, a layer or head out
// of range, or more rows than the context.
bool writeHead(const Layout& layout, const Buffers& buffers, const HeadData& data, bool interleave);

// The rows writeHead writes, unchecked: `rows` rows of headDim key bytes at `keyBytes` and as
// many value bytes at `valueBytes`, converted into `at`, whose pointers are the places of row 0
// (codes or floats, and with 8-bit caches the scales). For callers that hold one head alone.
void writeRows(const Layout& layout, const uint8_t* keyBytes, const uint8_t* valueBytes, uint64_t rows,
               float keyScale, float valueScale, bool interleave, const Buffers& at);

// One block of kBlock values in 8-bit form: returns its scale (largest magnitude / 127) and
// writes the codes, each value × (1 / scale) rounded half away from zero and clamped to
// -128 .. 127 (all 0 when the scale is 0; a value whose product is not a number gives 0).
float quantizeBlock(const float* values, int8_t* codes);

namespace detail {
// Test seam: the widest vectors (512, 256 or 128 bits) the head writer and quantizeBlock may
// use on processors that have them (the results are the same bit for bit).
void limitBlockBits(unsigned bits);
}  // namespace detail

}  // namespace dunmar::cpukv
