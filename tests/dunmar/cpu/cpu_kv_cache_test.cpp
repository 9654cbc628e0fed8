// The CPU model's KV cache buffers: the file written and read back row for row (float32 and
// 8-bit with scales), the header, refusals that leave the cache as it was (foreign headers,
// short files, unwritable paths), and one head copied from the NPU engine's 8-bit data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dunmar/cpu/CpuKVCache.hpp"
#include "support/Capture.hpp"
#include "support/DiffusionFixtures.hpp"

namespace {
namespace cpu_kv_cache_test {

using namespace dunmar::cpukv;
using dunmar::CacheFileSpec;

// Caches of a layout, filled with a pattern that differs per byte.
struct Caches {
  explicit Caches(const Layout& l, uint8_t seed) : layout(l) {
    const size_t values = static_cast<size_t>(l.layers) * l.kvHeads * l.rows * l.headDim;
    keys.resize(values * l.elementBytes());
    vals.resize(keys.size());
    const size_t scales = static_cast<size_t>(l.layers) * l.kvHeads * l.rows * l.scalesPerRow();
    keyScales.resize(l.quantized ? scales : 0);
    valueScales.resize(keyScales.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      keys[i] = static_cast<uint8_t>(seed + i * 7);
      vals[i] = static_cast<uint8_t>(seed + i * 13 + 1);
    }
    for (size_t i = 0; i < keyScales.size(); ++i) {
      keyScales[i] = seed + 0.5f * static_cast<float>(i);
      valueScales[i] = seed - 0.25f * static_cast<float>(i);
    }
  }
  Buffers buffers() {
    return {keys.data(), vals.data(), keyScales.empty() ? nullptr : keyScales.data(),
            valueScales.empty() ? nullptr : valueScales.data()};
  }
  // Whether rows [0, positions) of every block equal `other`'s and the rest equal `rest`'s.
  bool rowsFrom(const Caches& other, uint32_t positions, const Caches& rest) const {
    const uint64_t rowBytes = layout.headDim * layout.elementBytes();
    for (uint32_t l = 0; l < layout.layers; ++l)
      for (uint32_t h = 0; h < layout.kvHeads; ++h)
        for (uint32_t r = 0; r < layout.rows; ++r) {
          const Caches& want = r < positions ? other : rest;
          const uint64_t at = (layout.blockRow(l, h) + r) * rowBytes;
          if (std::memcmp(&keys[at], &want.keys[at], rowBytes) != 0 || std::memcmp(&vals[at], &want.vals[at], rowBytes) != 0)
            return false;
          const uint64_t s = (layout.blockRow(l, h) + r) * layout.scalesPerRow();
          for (uint32_t b = 0; layout.quantized && b < layout.scalesPerRow(); ++b)
            if (keyScales[s + b] != want.keyScales[s + b] || valueScales[s + b] != want.valueScales[s + b]) return false;
        }
    return true;
  }
  Layout layout;
  std::vector<uint8_t> keys, vals;
  std::vector<float> keyScales, valueScales;
};

Layout layout(bool quantized) {
  Layout l;
  l.layers = 2;
  l.kvHeads = 2;
  l.headDim = 64;
  l.rows = 9;  // context 8
  l.attentionHeads = 4;
  l.quantized = quantized;
  return l;
}

class CpuKVCacheTest : public ::testing::Test {
 protected:
  std::string file(const char* name = "kv-cache.primary.qnn-cpu") const { return (dir.path() / name).string(); }
  tevra::test::TempDir dir;
};

TEST_F(CpuKVCacheTest, SavedRowsComeBackRowForRow) {
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "8-bit" : "float32");
    const Layout l = layout(quantized);
    Caches saved(l, 3);
    save(file(), l, saved.buffers(), 5);
    const uint64_t rows = 2ull * 2 * 2 * 5;
    EXPECT_EQ(std::filesystem::file_size(file()), 16 + rows * 64 * (quantized ? 1 : 4) + (quantized ? rows * 2 * 4 : 0));
    CacheFileSpec header;
    std::ifstream(file(), std::ios::binary).read(reinterpret_cast<char*>(&header), sizeof header);
    EXPECT_EQ(header.num_tensors, 4u);
    EXPECT_EQ(header.magic, 0xC0DEu);
    EXPECT_EQ(header.dtype, 10);
    EXPECT_EQ(header.n_heads, 4);
    EXPECT_EQ(header.embed_dim, 64);
    EXPECT_EQ(header.update_size, 5);

    Caches restored(l, 100);
    const Caches before = restored;
    const LoadResult r = load(file(), l, restored.buffers());
    ASSERT_EQ(r.status, LoadStatus::Loaded);
    EXPECT_EQ(r.positions, 5u);
    EXPECT_TRUE(restored.rowsFrom(saved, 5, before));
  }
}

TEST_F(CpuKVCacheTest, EmptyCacheIsTheHeaderAlone) {
  const Layout l = layout(false);
  Caches saved(l, 3);
  save(file(), l, saved.buffers(), 0);
  EXPECT_EQ(std::filesystem::file_size(file()), 16u);
  Caches restored(l, 9);
  const Caches before = restored;
  const LoadResult r = load(file(), l, restored.buffers());
  EXPECT_EQ(r.status, LoadStatus::Loaded);
  EXPECT_EQ(r.positions, 0u);
  EXPECT_TRUE(restored.rowsFrom(before, 0, before));
}

// Each head's regions hold exactly that head's rows of the saved file, and together with the
// header they cover the file once.
TEST_F(CpuKVCacheTest, HeadRegionsAreWhereSaveWritesEachHead) {
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "8-bit" : "float32");
    Layout l = layout(quantized);
    l.layers = 3;
    Caches saved(l, 5);
    const uint32_t positions = 6;
    save(file(), l, saved.buffers(), positions);
    std::ifstream in(file(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t covered = sizeof(CacheFileSpec);
    for (uint32_t layer = 0; layer < l.layers; ++layer)
      for (uint32_t head = 0; head < l.kvHeads; ++head) {
        const HeadFileRegions r = headFileRegions(l, positions, layer, head);
        ASSERT_EQ(r.rowBytes, uint64_t{positions} * l.headDim * l.elementBytes());
        ASSERT_EQ(r.scaleBytes, quantized ? uint64_t{positions} * l.scalesPerRow() * 4 : 0);
        const uint64_t row = l.blockRow(layer, head), scale = row * l.scalesPerRow();
        const struct {
          uint64_t at, bytes;
          const void* want;
        } runs[] = {{r.keysAt, r.rowBytes, saved.keys.data() + row * l.headDim * l.elementBytes()},
                    {r.valuesAt, r.rowBytes, saved.vals.data() + row * l.headDim * l.elementBytes()},
                    {r.keyScalesAt, r.scaleBytes, quantized ? saved.keyScales.data() + scale : nullptr},
                    {r.valueScalesAt, r.scaleBytes, quantized ? saved.valueScales.data() + scale : nullptr}};
        for (const auto& run : runs) {
          ASSERT_LE(run.at + run.bytes, bytes.size());
          if (run.bytes > 0) {
            EXPECT_EQ(std::memcmp(bytes.data() + run.at, run.want, run.bytes), 0) << "layer " << layer << ", head " << head;
          }
          covered += run.bytes;
        }
      }
    EXPECT_EQ(covered, bytes.size());
  }
}

TEST_F(CpuKVCacheTest, RefusedFilesLeaveTheCacheAlone) {
  const Layout l = layout(true);
  Caches saved(l, 3);
  save(file(), l, saved.buffers(), 5);
  std::vector<char> good(std::filesystem::file_size(file()));
  std::ifstream(file(), std::ios::binary).read(good.data(), static_cast<std::streamsize>(good.size()));
  auto patched = [&](size_t offset, std::vector<uint8_t> bytes) {
    std::vector<char> b = good;
    std::memcpy(&b[offset], bytes.data(), bytes.size());
    return b;
  };
  struct Case {
    const char* name;
    std::vector<char> bytes;
    LoadStatus status;
  };
  const Case cases[] = {
      {"magic 0xbeef", patched(4, {0xef, 0xbe, 0, 0}), LoadStatus::BadMagic},
      {"six tensors", patched(0, {6, 0, 0, 0}), LoadStatus::Foreign},
      {"dtype 9", patched(8, {9}), LoadStatus::Foreign},
      {"rows of 32", patched(12, {32, 0}), LoadStatus::Foreign},
      {"9 positions for a context of 8", patched(14, {9, 0}), LoadStatus::Foreign},
      {"one byte short", std::vector<char>(good.begin(), good.end() - 1), LoadStatus::Short},
      // The header counts attention heads: a file of more KV heads differs only in length.
      {"one byte long", [&] { std::vector<char> b = good; b.push_back(0); return b; }(), LoadStatus::Foreign},
      {"half a header", std::vector<char>(good.begin(), good.begin() + 8), LoadStatus::Short},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file("bad"), std::ios::binary | std::ios::trunc).write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    Caches restored(l, 50);
    const Caches before = restored;
    const LoadResult r = load(file("bad"), l, restored.buffers());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.positions, 0u);
    EXPECT_TRUE(restored.rowsFrom(before, 0, before));
    if (c.status == LoadStatus::BadMagic) {
      EXPECT_EQ(r.header.magic, 0xbeefu);
    }
  }
  Caches restored(l, 50);
  EXPECT_EQ(load(file("missing"), l, restored.buffers()).status, LoadStatus::CannotOpen);
}

TEST_F(CpuKVCacheTest, WriteFailuresAreReported) {
  const Layout l = layout(false);
  Caches saved(l, 3);
  const std::string noDirectory = (dir.path() / "none" / "kv").string();
  for (const std::string& path : {noDirectory, std::string("/dev/full")}) {
    SCOPED_TRACE(path);
    try {
      save(path, l, saved.buffers(), 5);
      ADD_FAILURE() << "saved";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to write to cache file. Please re-check path");
    }
  }
  Layout big = l;
  big.rows = 70000;
  EXPECT_THROW(save(file(), big, saved.buffers(), 65536), std::runtime_error);
}

TEST_F(CpuKVCacheTest, HeadFromEightBitData) {
  Layout l;
  l.layers = 2;
  l.kvHeads = 2;
  l.headDim = 4;
  l.rows = 4;
  std::vector<float> keys(2 * 2 * 4 * 4, -9.0f), values(keys.size(), -9.0f);
  Buffers b{keys.data(), values.data(), nullptr, nullptr};
  // One row: keys a, b, c, d = 1, 2, 3, 4 at scale 0.5, values 130..133 at scale 1.
  const uint8_t bytes[] = {130, 132, 134, 136, 130, 131, 132, 133};
  HeadData d{1, 1, 2, 4, 1, bytes, 0.5, 1.0};
  ASSERT_TRUE(writeHead(l, b, d, true));
  const size_t at = l.blockRow(1, 1) * 4;
  EXPECT_EQ(std::vector<float>(keys.begin() + at, keys.begin() + at + 4), (std::vector<float>{1, 3, 2, 4}));
  EXPECT_EQ(std::vector<float>(values.begin() + at, values.begin() + at + 4), (std::vector<float>{2, 3, 4, 5}));
  ASSERT_TRUE(writeHead(l, b, d, false));
  EXPECT_EQ(std::vector<float>(keys.begin() + at, keys.begin() + at + 4), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(keys[at + 4], -9.0f);  // row 1 untouched

  struct Refused {
    const char* name;
    HeadData data;
  };
  const Refused refused[] = {{"three heads per layer", {0, 0, 3, 4, 1, bytes, 1, 1}},
                             {"rows of 8", {0, 0, 2, 8, 1, bytes, 1, 1}},
                             {"layer 2", {2, 0, 2, 4, 1, bytes, 1, 1}},
                             {"head 2", {0, 2, 2, 4, 1, bytes, 1, 1}},
                             {"4 rows for a context of 3", {0, 0, 2, 4, 4, bytes, 1, 1}}};
  const std::vector<float> before = keys;
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(writeHead(l, b, r.data, false));
    EXPECT_EQ(keys, before);
  }
}

TEST_F(CpuKVCacheTest, EightBitHeadsTakeBlockScales) {
  Layout l;
  l.layers = 1;
  l.kvHeads = 1;
  l.headDim = 32;
  l.rows = 2;
  l.quantized = true;
  std::vector<int8_t> keys(64, 99), values(64, 99);
  std::vector<float> ks(2, -1.0f), vs(2, -1.0f);
  Buffers b{keys.data(), values.data(), ks.data(), vs.data()};
  std::vector<uint8_t> bytes(64, 128);
  bytes[0] = 255;  // 12.7 at scale 0.1: the block's largest magnitude
  bytes[1] = 127;  // -0.1 -> -1
  bytes[32] = 28;  // values: -100 at scale 1
  HeadData d{0, 0, 1, 32, 1, bytes.data(), 0.1, 1.0};
  ASSERT_TRUE(writeHead(l, b, d, false));
  EXPECT_NEAR(ks[0], 0.1f, 1e-6f);
  EXPECT_EQ(keys[0], 127);
  EXPECT_EQ(keys[1], -1);
  EXPECT_EQ(keys[2], 0);
  EXPECT_NEAR(vs[0], 100.0f / 127.0f, 1e-6f);
  EXPECT_EQ(values[0], -127);
  EXPECT_EQ(ks[1], -1.0f);  // row 1 untouched
  EXPECT_EQ(keys[32], 99);
}

// The per-value rule the head writer must reproduce bit for bit, written plainly: the block's
// largest magnitude by std::max from 0, scale = largest / 127, codes std::round (half away
// from zero) then clamped; a product that is not a number gives code 0 (as the processor's
// truncating conversion leaves it).
int8_t referenceCode(float x, float inverse) {
  const float y = std::clamp(std::round(x * inverse), -128.0f, 127.0f);
  return std::isnan(y) ? 0 : static_cast<int8_t>(y);
}

float referenceBlock(const float* values, int8_t* codes) {
  float largest = 0;
  for (uint32_t j = 0; j < kBlock; ++j) largest = std::max(largest, std::fabs(values[j]));
  const float s = largest / 127.0f;
  const float inverse = s == 0 ? 0.0f : 1.0f / s;
  for (uint32_t j = 0; j < kBlock; ++j) codes[j] = referenceCode(values[j], inverse);
  return s;
}

// The head writer's result by the plain rule, at the head's place in `buffers`.
void referenceHead(const Layout& l, const Buffers& buffers, const HeadData& d, bool interleave) {
  const uint32_t D = l.headDim;
  const uint64_t first = l.blockRow(d.layer, d.head);
  std::vector<float> row(D);
  for (int which = 0; which < 2; ++which) {
    const uint8_t* src = d.bytes + (which == 0 ? 0 : static_cast<uint64_t>(d.rows) * D);
    const float scale = static_cast<float>(which == 0 ? d.keyScale : d.valueScale);
    for (uint64_t r = 0; r < d.rows; ++r) {
      for (uint32_t k = 0; k < D; ++k) {
        const uint32_t at = which == 1 || !interleave ? k : (k < D / 2 ? 2 * k : 2 * (k - D / 2) + 1);
        row[at] = (static_cast<float>(src[r * D + k]) - 128.0f) * scale;
      }
      if (!l.quantized) {
        std::memcpy(static_cast<float*>(which == 0 ? buffers.keys : buffers.values) + (first + r) * D, row.data(),
                    D * sizeof(float));
        continue;
      }
      auto* codes = static_cast<int8_t*>(which == 0 ? buffers.keys : buffers.values) + (first + r) * D;
      float* scales = (which == 0 ? buffers.keyScales : buffers.valueScales) + (first + r) * l.scalesPerRow();
      for (uint32_t b = 0; b < l.scalesPerRow(); ++b) scales[b] = referenceBlock(&row[b * kBlock], codes + b * kBlock);
    }
  }
}

using tevra::test::bitsOf;

// Every block width the processor may run (the wider ones where it has AVX2, AVX-512).
class CpuKVBlockTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override { dunmar::cpukv::detail::limitBlockBits(GetParam()); }
  void TearDown() override { dunmar::cpukv::detail::limitBlockBits(512); }
};
INSTANTIATE_TEST_SUITE_P(Widths, CpuKVBlockTest, ::testing::Values(512u, 256u, 128u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return info.param == 512 ? "Widest" : info.param == 256 ? "Wide" : "Narrow";
                         });

TEST_P(CpuKVBlockTest, CodesRoundHalfAwayFromZeroAsTheScalarRule) {
  // Blocks whose largest magnitude is 127 (scale 1, products exact: the ties stay ties), 254
  // (scale 2), and 1e-38 (an inverse that overflows: infinite products, NaN for 0).
  const float below = std::nextafter(0.5f, 0.0f), above = std::nextafter(0.5f, 1.0f);
  struct Case {
    const char* name;
    float largest;
    std::vector<std::pair<float, int>> values;  // value, code
  };
  const Case cases[] = {
      {"ties and their neighbours",
       127.0f,
       {{0.5f, 1}, {-0.5f, -1}, {1.5f, 2}, {-1.5f, -2}, {2.5f, 3}, {-2.5f, -3}, {126.5f, 127}, {-126.5f, -127},
        {below, 0}, {-below, 0}, {above, 1}, {-above, -1}, {0.0f, 0}, {-0.0f, 0}, {1e-30f, 0}, {-127.0f, -127},
        {std::nextafter(126.5f, 0.0f), 126}, {std::nextafter(-126.5f, 0.0f), -126}}},
      {"scale 2", 254.0f, {{253.0f, 127}, {-253.0f, -127}, {5.0f, 3}, {-5.0f, -3}, {3.0f, 2}, {-1.0f, -1}, {-254.0f, -127}}},
      {"infinite inverse", 1e-38f, {{-1e-38f, -128}, {0.0f, 0}, {5e-39f, 127}, {-1e-45f, -128}}},
      {"all zero", 0.0f, {{0.0f, 0}, {-0.0f, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float block[kBlock] = {};
    block[kBlock - 1] = c.largest;
    for (size_t i = 0; i < c.values.size(); ++i) block[i] = c.values[i].first;
    int8_t codes[kBlock], want[kBlock];
    const float scale = quantizeBlock(block, codes);
    EXPECT_EQ(bitsOf(scale), bitsOf(referenceBlock(block, want)));
    for (size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(codes[i], c.values[i].second) << "value " << c.values[i].first;
      EXPECT_EQ(codes[i], want[i]) << "value " << c.values[i].first;
    }
  }
  // Scale 1: every float within 12 steps of each tie n + 0.5 and each integer n, both signs.
  std::vector<float> nearTies;
  for (int n = 0; n <= 127; ++n)
    for (const float centre : {n + 0.5f, static_cast<float>(n)}) {
      float up = centre, down = centre;
      for (int step = 0; step < 12; ++step, up = std::nextafter(up, 200.0f), down = std::nextafter(down, -200.0f))
        for (const float x : {up, down, -up, -down})
          if (std::fabs(x) <= 127.0f) nearTies.push_back(x);
    }
  for (size_t at = 0; at < nearTies.size(); at += kBlock - 1) {
    float block[kBlock] = {};
    block[kBlock - 1] = 127.0f;
    for (size_t i = 0; i + 1 < kBlock && at + i < nearTies.size(); ++i) block[i] = nearTies[at + i];
    int8_t codes[kBlock], want[kBlock];
    ASSERT_EQ(quantizeBlock(block, codes), 1.0f);
    referenceBlock(block, want);
    ASSERT_EQ(std::memcmp(codes, want, kBlock), 0) << "near " << block[0];
  }
  // Random blocks over magnitudes from subnormal to huge, with NaN lanes and exact ties.
  std::mt19937 random(52);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-140, 120), pick(0, 9);
  for (int trial = 0; trial < 20000; ++trial) {
    float block[kBlock];
    const float magnitude = std::ldexp(1.0f, exponent(random));
    for (float& x : block) {
      const int kind = pick(random);
      x = kind == 0 ? std::nanf("") : kind == 1 ? std::round(unit(random) * 127.0f) + 0.5f : unit(random) * magnitude;
    }
    int8_t codes[kBlock], want[kBlock];
    ASSERT_EQ(bitsOf(quantizeBlock(block, codes)), bitsOf(referenceBlock(block, want))) << "trial " << trial;
    ASSERT_EQ(std::memcmp(codes, want, kBlock), 0) << "trial " << trial;
  }
}

TEST_P(CpuKVBlockTest, HeadsEqualThePlainRuleBitForBit) {
  // Widths with and without a tail past the 16-value blocks, keys interleaved or not, float
  // and 8-bit caches, scales from zero and subnormal to large, to 1e300 (infinite as a float)
  // and NaN.
  const uint32_t widths[] = {4, 20, 32, 36, 64, 100, 128, 160};
  const double scales[] = {0.0, 1e-41, 0.0173, 1.0, 3.5e30, 1e300, std::nan("")};
  std::mt19937 random(7);
  for (bool quantized : {false, true})
    for (bool interleave : {false, true})
      for (uint32_t D : widths) {
        SCOPED_TRACE(std::string(quantized ? "8-bit" : "float") + (interleave ? ", interleaved" : "") + ", D " +
                     std::to_string(D));
        Layout l;
        l.layers = 2;
        l.kvHeads = 3;
        l.headDim = D;
        l.rows = 8;
        l.quantized = quantized;
        Caches got(l, 1), want(l, 1);
        std::vector<uint8_t> bytes(2ull * 7 * D);
        // Bytes over the whole range, and bytes whose spread around 128 changes every 8 values
        // (so that the blocks of a row and of neighbouring rows have other largest magnitudes).
        for (bool spread : {false, true})
        for (double keyScale : scales) {
          int amplitude = 128;
          for (size_t i = 0; i < bytes.size(); ++i) {
            if (spread && i % 8 == 0) amplitude = static_cast<int>(random() % 129);
            bytes[i] = static_cast<uint8_t>(128 + (static_cast<int>(random() % 256) - 128) * amplitude / 128);
          }
          const HeadData d{1, 2, 3, D, 7, bytes.data(), keyScale, scales[random() % std::size(scales)]};
          ASSERT_TRUE(writeHead(l, got.buffers(), d, interleave));
          referenceHead(l, want.buffers(), d, interleave);
          ASSERT_EQ(got.keys, want.keys) << "key scale " << keyScale;
          ASSERT_EQ(got.vals, want.vals) << "key scale " << keyScale;
          ASSERT_EQ(bitsOf(got.keyScales), bitsOf(want.keyScales)) << "key scale " << keyScale;
          ASSERT_EQ(bitsOf(got.valueScales), bitsOf(want.valueScales)) << "key scale " << keyScale;
        }
      }
}

// 8-bit caches whose key codes start `start` bytes past a 64-byte line (values and scales
// likewise), with a pattern around them.
struct PlacedCaches {
  PlacedCaches(const Layout& l, uint32_t start) {
    const uint64_t values = static_cast<uint64_t>(l.layers) * l.kvHeads * l.rows * l.headDim;
    bytes = values + 64;
    codes.resize(2 * bytes + 64);
    scales.resize(2 * (values / kBlock + 16) + 16);
    uint8_t* line = codes.data() + (64 - reinterpret_cast<uintptr_t>(codes.data()) % 64) % 64;
    for (uint64_t i = 0; i < 2 * bytes; ++i) line[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t i = 0; i < scales.size(); ++i) scales[i] = static_cast<float>(i);
    first = line;
    buffers = {line + start, line + bytes + start, scales.data() + start / 4, scales.data() + values / kBlock + 16 + start / 4};
  }
  std::vector<uint8_t> codes;
  std::vector<float> scales;
  uint64_t bytes = 0;
  const uint8_t* first = nullptr;
  Buffers buffers;
};

TEST_P(CpuKVBlockTest, HeadsAtAnyPlaceInALineTouchOnlyTheirRows) {
  // Heads long enough for the writer's streamed whole lines, at every kind of start within a
  // line: on it, off it by multiples of 4 bytes, by others; the bytes around each head's rows
  // (the other heads' places, the buffers' ends) keep their pattern.
  const Layout l{.layers = 2, .kvHeads = 2, .headDim = 128, .rows = 301, .quantized = true};
  std::mt19937 random(11);
  std::vector<uint8_t> bytes(2ull * (l.rows - 1) * l.headDim);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  for (const bool interleave : {false, true})
    for (const uint32_t start : {0u, 4u, 16u, 36u, 60u, 1u, 2u, 63u}) {
      SCOPED_TRACE(std::string(interleave ? "interleaved, " : "") + "start " + std::to_string(start));
      PlacedCaches got(l, start), want(l, start);
      for (uint32_t layer = 0; layer < l.layers; ++layer)
        for (uint32_t head = 0; head < l.kvHeads; ++head) {
          const HeadData d{layer, head, l.kvHeads, l.headDim, l.rows - 1 - layer - head, bytes.data(), 0.013 * (1 + head),
                           0.02};
          ASSERT_TRUE(writeHead(l, got.buffers, d, interleave));
          referenceHead(l, want.buffers, d, interleave);
        }
      EXPECT_TRUE(std::equal(got.first, got.first + 2 * got.bytes, want.first));
      EXPECT_EQ(bitsOf(got.scales), bitsOf(want.scales));
    }
}

TEST_P(CpuKVBlockTest, EveryByteUnderEveryBlockMaximumCodesAsThePlainRule) {
  // Blocks each holding a largest magnitude m (as 128 + m or 128 - m) and up to 31 of the bytes
  // within m of 128, so every (byte, m) pair appears, ties at m / 2 included. Scales of both
  // signs and of far exponents; each keeps the ties' two outcomes apart (63 and 64). The blocks
  // are laid out as rows of one, two and four blocks, keys interleaved or not (the halves of an
  // interleaved block are its even and its odd values), so that each of the writer's roads over
  // a head sees all of them.
  std::vector<std::vector<uint8_t>> blocks;
  for (int m = 0; m <= 128; ++m) {
    std::vector<uint8_t> within;
    for (int q = std::max(0, 128 - m); q <= std::min(255, 128 + m); ++q) within.push_back(static_cast<uint8_t>(q));
    for (size_t at = 0; at < within.size(); at += kBlock - 1) {
      const size_t index = blocks.size();
      std::vector<uint8_t> block;
      for (size_t i = 0; i + 1 < kBlock; ++i) block.push_back(at + i < within.size() ? within[at + i] : 128);
      const auto largest = static_cast<uint8_t>(m == 128 || index % 2 == 0 ? 128 - m : 128 + m);
      block.insert(block.begin() + static_cast<long>(index % kBlock), largest);
      blocks.push_back(block);
    }
  }
  struct Form {
    uint32_t D;
    bool interleave;
  };
  const Form forms[] = {{32, false}, {128, false}, {64, true}, {128, true}, {96, true}};
  const double scales[] = {0.0173, -0.0173, 1.0, 1.0 / 3, -7.25, 0x1p-95, 3e29, 0.001953125};
  for (const Form& form : forms) {
    const uint32_t D = form.D, perRow = D / kBlock;
    const auto n = static_cast<uint32_t>((blocks.size() + perRow - 1) / perRow);
    std::vector<uint8_t> rows(static_cast<size_t>(n) * D, 128);
    for (size_t b = 0; b < blocks.size(); ++b) {
      uint8_t* row = &rows[b / perRow * D];
      const size_t k = b % perRow;
      for (uint32_t i = 0; i < kBlock; ++i)
        if (form.interleave)
          row[(i % 2 == 0 ? 0 : D / 2) + 16 * k + i / 2] = blocks[b][i];
        else
          row[kBlock * k + i] = blocks[b][i];
    }
    const Layout l{.layers = 1, .kvHeads = 1, .headDim = D, .rows = n + 1, .quantized = true};
    std::vector<uint8_t> bytes = rows;
    bytes.insert(bytes.end(), rows.rbegin(), rows.rend());  // values: the same bytes in reverse
    for (double keyScale : scales) {
      SCOPED_TRACE("D " + std::to_string(D) + (form.interleave ? " interleaved" : "") + ", key scale " +
                   std::to_string(keyScale));
      Caches got(l, 3), want(l, 3);
      const HeadData d{0, 0, 1, D, n, bytes.data(), keyScale, -keyScale * 0.37};
      ASSERT_TRUE(writeHead(l, got.buffers(), d, form.interleave));
      referenceHead(l, want.buffers(), d, form.interleave);
      EXPECT_EQ(got.keys, want.keys);
      EXPECT_EQ(got.vals, want.vals);
      EXPECT_EQ(bitsOf(got.keyScales), bitsOf(want.keyScales));
      EXPECT_EQ(bitsOf(got.valueScales), bitsOf(want.valueScales));
    }
  }
  // The data reach both outcomes of a tie: the codes of m / 2 under m are 63 for some m and
  // scale and 64 for others.
  bool down = false, up = false;
  for (double scale : scales) {
    const auto s = static_cast<float>(scale);
    for (int m = 2; m <= 128; m += 2) {
      float block[kBlock] = {};
      block[0] = static_cast<float>(m) * s;
      block[1] = static_cast<float>(m / 2) * s;
      int8_t codes[kBlock];
      referenceBlock(block, codes);
      down = down || std::abs(codes[1]) == 63;
      up = up || std::abs(codes[1]) == 64;
    }
  }
  EXPECT_TRUE(down && up);
}

}  // namespace cpu_kv_cache_test
}  // namespace
