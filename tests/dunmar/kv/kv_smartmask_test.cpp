// SmartMask against a naive model of the cache: keys [head][E][L], values [head][L][E].
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "KVFixture.hpp"
#include "dunmar/kv/SmartMask.hpp"

namespace {
namespace kv_smartmask_test {

using dunmar::CacheGroup;
using dunmar::KVTensor;
using dunmar::Range;
using dunmar::UpdateStrategy;
using tevra::test::randomRuns;

// Drives the cache manager with random operations and compares the cache memory with a plain
// element-by-element model after each one; further tests pin down single cases with fixed numbers.
// The bench builds a one-tensor group over a simulated graph and gives raw access to its key and
// value buffers. Cache copies lie one after another at the start of a buffer and the new rows
// follow the last copy, so offsets depend on the batch count and the current row length. The
// variant passed to each call must match the layout the data is in.
constexpr uint32_t H = 2;
constexpr uint32_t E = 3;
constexpr uint32_t kMaxL = 64;
constexpr uint32_t kMaxAR = 8;

Qnn_DataType_t typeOfWidth(uint32_t w) {
  return w == 1 ? QNN_DATATYPE_UFIXED_POINT_8 : w == 2 ? QNN_DATATYPE_UFIXED_POINT_16 : QNN_DATATYPE_INT_32;
}

// Starting from zero leaves the upper bytes clear for narrow elements, so values of 1, 2 and 4
// bytes compare as plain integers. The width must not exceed 4.
uint32_t load(const uint8_t* p, uint32_t w) {
  uint32_t v = 0;
  std::memcpy(&v, p, w);
  return v;
}
void store(uint8_t* p, uint32_t w, uint32_t v) { std::memcpy(p, &v, w); }

struct Bench {
  // Declared before the group, so it is destroyed after it; the group is built from this fixture's
  // environment and graph.
  tevra::test::KVFixture f;
  std::unique_ptr<CacheGroup> group;
  // Points into the group's tensor map and is valid only while the group lives.
  KVTensor* t = nullptr;
  uint32_t W;
  uint32_t B;

  Bench(uint32_t width, uint32_t copies, bool scatter) : f(), W(width), B(copies) {
    // A batch count of 0 still gets memory for one copy. Each copy has room for 64 cached and 8
    // new positions: 2 * 3 * 72 = 432 elements.
    const uint64_t elems = static_cast<uint64_t>(std::max(copies, 1u)) * H * E * (kMaxL + kMaxAR);
    f.graph.addKVPair("past_", 0, 0, H, E, kMaxL, kMaxAR, typeOfWidth(width), 1, elems * width);
    f.graph.build();
    group = std::make_unique<CacheGroup>(f.env, "past_", scatter, dunmar::ContextManagementConfig{});
    dunmar::KVPairDescriptions d;
    d[0][0] = f.graph.kvPair("past_", 0, 0);
    group->buildKVTensors(d);
    group->bindContextManager();
    // EXPECT is used because an ASSERT returns from its function, which a constructor does not
    // allow.
    EXPECT_TRUE(group->initialize(f.graph.api()));
    t = &group->tensors.at(0).at(0);
    group->cacheManager->setBatchCount(copies);
  }
  dunmar::CacheManager& cm() { return *group->cacheManager; }
  uint32_t clearValue() const { return group->clear; }
  // Offsets count elements, not bytes; the width is applied here.
  uint8_t* key(uint64_t e) { return t->key + e * W; }
  uint8_t* val(uint64_t e) { return t->val + e * W; }
};

// The model: per copy, keys[h][j][p] and values[h][p][j] over L positions.
struct Model {
  uint32_t L = 0;
  std::vector<std::vector<uint32_t>> keys, vals;  // per copy, H*E*L
  // Element 2 of head 1 at position 5, with L = 12, is (1 * 3 + 2) * 12 + 5 = 65 for keys. As a
  // value it is (1 * 12 + 5) * 3 + 2 = 53, since positions come before elements there.
  uint32_t& k(uint32_t b, uint32_t h, uint32_t j, uint32_t p) { return keys[b][(h * E + j) * L + p]; }
  uint32_t& v(uint32_t b, uint32_t h, uint32_t p, uint32_t j) { return vals[b][(h * L + p) * E + j]; }
};

void checkAgainst(Bench& b, Model& m, bool allCopies, const std::string& what) {
  const uint64_t S = static_cast<uint64_t>(H) * E * m.L;
  // With a batch count of 0 the bound is 0 either way and nothing is compared.
  for (uint32_t c = 0; c < (allCopies ? b.B : std::min(b.B, 1u)); ++c)
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t j = 0; j < E; ++j)
        for (uint32_t p = 0; p < m.L; ++p) {
          ASSERT_EQ(load(b.key(c * S + (h * E + j) * m.L + p), b.W), m.k(c, h, j, p))
              << what << " key copy " << c << " h" << h << " j" << j << " p" << p;
          ASSERT_EQ(load(b.val(c * S + (h * m.L + p) * E + j), b.W), m.v(c, h, p, j))
              << what << " value copy " << c << " h" << h << " p" << p << " j" << j;
        }
}

struct PropertyCase {
  uint32_t width;
  uint32_t copies;
  bool scatter;
};

class SmartMaskProperty : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(SmartMaskProperty, MatchesTheNaiveModel) {
  const PropertyCase c = GetParam();
  Bench b(c.width, c.copies, c.scatter);
  // The seed depends on the case alone, so a failing iteration comes back on the next run.
  std::mt19937 rng(1234 + c.width * 10 + c.copies + (c.scatter ? 100 : 0));
  // Width 4 needs its own branch because shifting a 32-bit value by 32 is undefined. Width 2 gives
  // 0xFFFF.
  const uint32_t mask = c.width == 4 ? 0xFFFFFFFFu : (1u << (8 * c.width)) - 1;
  const std::vector<std::pair<int, int>> variants = {{1, 16}, {4, 16}, {1, 32}, {8, 32}, {4, 64}};
  // Concat rows are 15, 12, 31, 24 and 60 long; scatter rows are 16, 16, 32, 32 and 64. Scatter
  // thus has variants that differ in AR but share a row length.
  auto rowLength = [&](std::pair<int, int> v) { return static_cast<uint32_t>(c.scatter ? v.second : v.second - v.first); };

  auto cur = variants[1];
  Model m;
  m.L = rowLength(cur);
  // Start from a known cache: fill copy 0.. with random values through the model.
  m.keys.assign(c.copies, std::vector<uint32_t>(H * E * m.L));
  m.vals.assign(c.copies, std::vector<uint32_t>(H * E * m.L));
  const uint64_t S0 = static_cast<uint64_t>(H) * E * m.L;
  for (uint32_t cp = 0; cp < c.copies; ++cp)
    for (uint64_t i = 0; i < S0; ++i) {
      m.keys[cp][i] = rng() & mask;
      m.vals[cp][i] = rng() & mask;
      store(b.key(cp * S0 + i), c.width, m.keys[cp][i]);
      store(b.val(cp * S0 + i), c.width, m.vals[cp][i]);
    }
  bool copiesKnown = true;

  for (int iter = 0; iter < 120; ++iter) {
    const uint32_t op = rng() % 6;
    const uint32_t L = m.L;
    const uint64_t S = static_cast<uint64_t>(H) * E * L;
    if (op == 0) {  // update
      const uint32_t ar = static_cast<uint32_t>(cur.first);
      std::vector<std::vector<uint32_t>> nk(c.copies, std::vector<uint32_t>(H * E * ar));
      std::vector<std::vector<uint32_t>> nv(c.copies, std::vector<uint32_t>(H * E * ar));
      for (uint32_t cp = 0; cp < c.copies; ++cp)
        for (uint64_t i = 0; i < H * E * ar; ++i) {
          nk[cp][i] = rng() & mask;
          nv[cp][i] = rng() & mask;
          // New rows start behind all copies. With 2 copies of S = 384 elements and ar = 4, those
          // of copy 1 begin at 2 * 384 + 24 = 792.
          store(b.key(c.copies * S + cp * H * E * ar + i), c.width, nk[cp][i]);
          store(b.val(c.copies * S + cp * H * E * ar + i), c.width, nv[cp][i]);
        }
      UpdateStrategy s;
      s.kind = rng() % 2 ? UpdateStrategy::RANGES : UpdateStrategy::PER_HEAD;
      std::vector<std::vector<Range>> perHead(H);
      for (uint32_t h = 0; h < H; ++h) perHead[h] = randomRuns(rng, ar, L, 3);
      if (s.kind == UpdateStrategy::RANGES) {
        // One shared list is spread over all heads, so the model loop below handles both kinds
        // alike.
        for (uint32_t h = 0; h < H; ++h) perHead[h] = perHead[0];
        s.ranges = perHead[0];
      } else {
        // Captures perHead by reference, which is enough because updateKV is called while it is
        // still in scope.
        s.rangesFor = [&perHead](KVTensor&, int h) { return perHead[h]; };
      }
      b.cm().updateKV(*b.group, *b.t, cur.first, cur.second, s);
      for (uint32_t cp = 0; cp < c.copies; ++cp)
        for (uint32_t h = 0; h < H; ++h)
          for (const Range& r : perHead[h])
            for (uint64_t k = 0; k < r.count; ++k)
              for (uint32_t j = 0; j < E; ++j) {
                // Each copy takes its own new rows through the same ranges. The source steps
                // within a new row of length ar, the destination within a cache row of length L.
                m.k(cp, h, j, r.destination + k) = nk[cp][(h * E + j) * ar + r.source + k];
                m.v(cp, h, r.destination + k, j) = nv[cp][(h * ar + r.source + k) * E + j];
              }
    } else if (op == 1) {  // reduce: clears the stretches in every copy
      UpdateStrategy s;
      s.kind = UpdateStrategy::RANGES;
      s.ranges = randomRuns(rng, L, L, 2);
      // A reduce reads the start of the stretch from source, so the random destination is copied
      // there.
      for (Range& r : s.ranges) r.source = r.destination;
      b.cm().reduceKV(*b.group, *b.t, cur.first, cur.second, s);
      for (uint32_t cp = 0; cp < c.copies; ++cp)
        for (const Range& r : s.ranges)
          for (uint64_t k = 0; k < r.count; ++k)
            for (uint32_t h = 0; h < H; ++h)
              for (uint32_t j = 0; j < E; ++j)
                m.k(cp, h, j, r.source + k) = m.v(cp, h, r.source + k, j) = b.clearValue();
    } else if (op == 2) {  // move inside every copy, source and destination stretches apart
      std::vector<Range> runs;
      const uint32_t count = 1 + rng() % 3;
      // Sources stay below L / 2 and destinations from L / 2 on, so the model can copy in
      // ascending order without reading what it has just written. The shortest row is 12 and count
      // is at most 3, so neither modulus reaches 0.
      const uint32_t src = rng() % (L / 2 - count + 1);
      const uint32_t dst = L / 2 + rng() % (L - L / 2 - count + 1);
      runs.push_back({static_cast<int32_t>(src), static_cast<int32_t>(dst), count});
      UpdateStrategy s;
      s.kind = UpdateStrategy::RANGES;
      s.ranges = runs;
      b.cm().moveKV(*b.group, *b.t, cur.first, cur.second, s);
      for (uint32_t cp = 0; cp < c.copies; ++cp)
        for (uint64_t k = 0; k < count; ++k)
          for (uint32_t h = 0; h < H; ++h)
            for (uint32_t j = 0; j < E; ++j) {
              m.k(cp, h, j, dst + k) = m.k(cp, h, j, src + k);
              m.v(cp, h, dst + k, j) = m.v(cp, h, src + k, j);
            }
    } else if (op == 3) {  // reshape to another variant: every copy keeps its leading entries
      const auto next = variants[rng() % variants.size()];
      b.cm().reshapeCache(*b.group, *b.t, cur.first, cur.second, next.first, next.second);
      const uint32_t L2 = rowLength(next);
      // Equal lengths keep every element where it is. Otherwise a fresh model is needed, because L
      // is part of every index: growing from 12 to 60 clears positions 12 to 59, and shrinking
      // drops the tail.
      if (L2 != L) {
        Model m2;
        m2.L = L2;
        m2.keys.assign(c.copies, std::vector<uint32_t>(H * E * L2));
        m2.vals.assign(c.copies, std::vector<uint32_t>(H * E * L2));
        for (uint32_t cp = 0; cp < c.copies; ++cp)
          for (uint32_t h = 0; h < H; ++h)
            for (uint32_t p = 0; p < L2; ++p)
              for (uint32_t j = 0; j < E; ++j) {
                m2.k(cp, h, j, p) = p < L ? m.k(cp, h, j, p) : b.clearValue();
                m2.v(cp, h, p, j) = p < L ? m.v(cp, h, p, j) : b.clearValue();
              }
        m = std::move(m2);
      }
      // Needed even when the length is unchanged, since the next update takes its number of new
      // rows from cur.
      cur = next;
    } else if (op == 4 && c.copies > 0) {  // head export
      const uint32_t n = rng() % (L + 1);
      // May equal H, one past the last head; the export's keys are then expected to hold the
      // filler 0x80.
      const uint32_t head = rng() % (H + 1);
      std::vector<uint8_t> out(2 * n * E * c.width + 1, 0x11);
      b.cm().copyHead(*b.group, *b.t, head, n, cur.first, cur.second, out.data());
      for (uint32_t p = 0; p < n; ++p)
        for (uint32_t j = 0; j < E; ++j) {
          if (head == H) {
            ASSERT_EQ(out[(p * E + j) * c.width], 0x80);
            continue;
          }
          // The export turns keys position-major, so element j of position p sits at p * E + j.
          // The values follow after n * E elements, and both come from copy 0.
          ASSERT_EQ(load(&out[(p * E + j) * c.width], c.width), m.k(0, head, j, p));
          ASSERT_EQ(load(&out[(n * E + p * E + j) * c.width], c.width), m.v(0, head, p, j));
        }
      ASSERT_EQ(out.back(), 0x11);  // nothing written past the export
    } else if (op == 5 && c.copies > 0) {  // dump, clear, load back
      const uint16_t n = static_cast<uint16_t>(rng() % (L + 1));
      // One head more than the cache has, so each block ends in padding. With n = 5 and width 2 a
      // block is 90 bytes, of which 60 are real.
      const uint16_t maxHeads = H + 1;
      std::stringstream stream;
      b.cm().dumpCache(*b.group, *b.t, stream, true, n, maxHeads, cur.first, cur.second);
      b.cm().dumpCache(*b.group, *b.t, stream, false, n, maxHeads, cur.first, cur.second);
      const std::string bytes = stream.str();
      const uint64_t block = static_cast<uint64_t>(maxHeads) * n * E * c.width;
      ASSERT_EQ(bytes.size(), 2 * block);
      std::vector<uint8_t> mem(2 * block, 0x5A);
      dunmar::KVCacheBuffer target{mem.data(), mem.size(), 0};
      b.cm().dumpTensor(*b.group, *b.t, target, true, n, maxHeads, cur.first, cur.second);
      b.cm().dumpTensor(*b.group, *b.t, target, false, n, maxHeads, cur.first, cur.second);
      ASSERT_EQ(target.position, 2 * block);
      const uint64_t own = static_cast<uint64_t>(H) * n * E * c.width;
      for (uint64_t i = 0; i < 2 * block; ++i) {
        // When n is 0 the block is empty and the loop does not run, so there is no division by
        // zero. Padding is written as zeros to the stream, but only stepped over in memory.
        const bool padding = i % block >= own;
        ASSERT_EQ(static_cast<uint8_t>(bytes[i]), padding ? 0 : mem[i]) << i;
        if (padding) {
          ASSERT_EQ(mem[i], 0x5A);  // skipped in memory
        }
      }
      b.cm().clear(*b.group, *b.t);
      for (auto& list : {&m.keys, &m.vals})
        for (auto& copy : *list) std::fill(copy.begin(), copy.end(), b.clearValue());
      copiesKnown = false;  // clear reaches past copy 0 only as far as nElem goes
      stream.seekg(0);
      b.cm().loadCache(*b.group, *b.t, stream, true, n, maxHeads, cur.first, cur.second);
      b.cm().loadCache(*b.group, *b.t, stream, false, n, maxHeads, cur.first, cur.second);
      // Loading must also consume the padding head; otherwise the values would be read from the
      // wrong offset.
      ASSERT_EQ(static_cast<uint64_t>(stream.tellg()), 2 * block);
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t j = 0; j < E; ++j)
          for (uint32_t p = 0; p < n; ++p) {
            // Dumped rows are n long, not L, so the file index uses n. Positions from n on keep
            // the clear value, and the values start one block later.
            m.k(0, h, j, p) = load(reinterpret_cast<const uint8_t*>(bytes.data()) + ((h * E + j) * n + p) * c.width, c.width);
            m.v(0, h, p, j) = load(reinterpret_cast<const uint8_t*>(bytes.data()) + block + ((h * n + p) * E + j) * c.width, c.width);
          }
      // Copies past 0 are resynchronised from memory: clear's reach there is not modelled.
      for (uint32_t cp = 1; cp < c.copies; ++cp)
        for (uint64_t i = 0; i < S; ++i) {
          m.keys[cp][i] = load(b.key(cp * S + i), c.width);
          m.vals[cp][i] = load(b.val(cp * S + i), c.width);
        }
    }
    // With several copies all are compared even after a clear, because their model was just
    // refreshed from memory.
    checkAgainst(b, m, copiesKnown || c.copies > 1, "after op " + std::to_string(op) + " iter " + std::to_string(iter));
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, SmartMaskProperty,
                         ::testing::Values(PropertyCase{1, 1, false}, PropertyCase{2, 1, false},
                                           PropertyCase{4, 1, false}, PropertyCase{1, 0, false},
                                           PropertyCase{2, 2, false}, PropertyCase{4, 2, true},
                                           PropertyCase{1, 1, true}, PropertyCase{2, 0, true}),
                         [](const ::testing::TestParamInfo<PropertyCase>& info) {
                           // Gives names such as W2B0Scatter; gtest needs them unique and made of
                           // letters, digits or underscores.
                           return "W" + std::to_string(info.param.width) + "B" + std::to_string(info.param.copies) +
                                  (info.param.scatter ? "Scatter" : "Concat");
                         });

TEST(SmartMask, ConcatGrowKeepsOldPositionsAndClearsTheRest) {
  tevra::test::KVFixture f;
  f.graph.addKVPair("past_", 0, 0, 2, 2, 1024, 128, QNN_DATATYPE_UFIXED_POINT_8);
  f.graph.build();
  CacheGroup g(f.env, "past_", false, {});
  dunmar::KVPairDescriptions d;
  d[0][0] = f.graph.kvPair("past_", 0, 0);
  g.buildKVTensors(d);
  g.bindContextManager();
  ASSERT_TRUE(g.initialize(f.graph.api()));
  KVTensor& t = g.tensors.at(0).at(0);
  for (uint32_t row = 0; row < 4; ++row)
    for (uint32_t p = 0; p < 384; ++p) {
      t.key[row * 384 + p] = static_cast<uint8_t>(row * 7 + p);
      t.val[row * 384 + p] = static_cast<uint8_t>(row * 5 + p);  // value rows of 2 elements
    }
  // Rows grow from 384 to 1023 elements. New row 1 covers 1023 to 1406, where old rows 2 and 3
  // began, so moving rows front to back in one buffer would destroy data not yet moved.
  g.cacheManager->reshapeCache(g, t, 128, 512, 1, 1024);
  for (uint32_t row = 0; row < 4; ++row) {
    for (uint32_t p = 0; p < 384; ++p) ASSERT_EQ(t.key[row * 1023 + p], static_cast<uint8_t>(row * 7 + p));
    for (uint32_t p = 384; p < 1023; ++p) ASSERT_EQ(t.key[row * 1023 + p], 0x80) << row << " " << p;
  }
  for (uint32_t h = 0; h < 2; ++h) {
    for (uint32_t i = 0; i < 768; ++i) {
      // Maps an old flat index back to the fill pattern: head 1 starts at 768, which was row 2, p
      // 0. Its block now starts at 2046.
      const uint32_t row = (h * 768 + i) / 384, p = (h * 768 + i) % 384;
      ASSERT_EQ(t.val[h * 1023 * 2 + i], static_cast<uint8_t>(row * 5 + p));
    }
    for (uint32_t i = 768; i < 2046; ++i) ASSERT_EQ(t.val[h * 2046 + i], 0x80);
  }
}

TEST(SmartMask, ScatterIndexAndEqualLengthReshape) {
  tevra::test::KVFixture f;
  f.graph.addKVPair("past_", 0, 0, 1, 2, 64, 4, QNN_DATATYPE_FLOAT_16);
  f.graph.build();
  CacheGroup g(f.env, "past_", true, {});
  dunmar::KVPairDescriptions d;
  d[0][0] = f.graph.kvPair("past_", 0, 0);
  g.buildKVTensors(d);
  g.bindContextManager();
  ASSERT_TRUE(g.initialize(f.graph.api()));
  EXPECT_FALSE(g.quantized);
  EXPECT_EQ(g.clear, 0u);
  EXPECT_EQ(g.cacheManager->getNewIndex({4, 64, 0, 37, 4, 0, 0}), 37);
  KVTensor& t = g.tensors.at(0).at(0);
  // The key cache is 2 rows of 64 two-byte elements, 256 bytes in all.
  std::memset(t.key, 0x33, 256);
  g.cacheManager->reshapeCache(g, t, 1, 64, 4, 64);
  EXPECT_EQ(t.key[200], 0x33);
  g.cacheManager->clear(g, t);
  EXPECT_EQ(t.key[0], 0);
  EXPECT_EQ(t.key[255], 0);
  g.cacheManager->setBatchCount(0);
  t.key[128 * 2] = 9;  // a new row that B = 0 would read from the cache copy itself
  UpdateStrategy s;
  s.kind = UpdateStrategy::RANGES;
  s.ranges = {{0, 5, 1}};
  g.cacheManager->updateKV(g, t, 4, 64, s);
  // Position 5 of the first row is byte 10; a 9 here would mean the row at byte 256 had been
  // copied.
  EXPECT_EQ(t.key[5 * 2], 0);  // copies nothing
}

// A prompt step's one run per head: the key rows are copied as whole blocks of the run's bytes
// (fixed sizes of the usual head widths and any other), each landing exactly at its position
// with its neighbours untouched, over enough rows per head to pass the prefetch distance. The
// cases with rows of whole lines at line-aligned places (room and destination chosen so) take
// the streamed copy; so do those whose heads' value blocks are whole lines of 4 KiB or more at
// line-aligned places.
TEST(SmartMask, OneRunPromptUpdateAtBlockSizes) {
  constexpr uint32_t kHeads = 2, kEmbed = 20;
  struct Case {
    uint32_t width;
    uint32_t source;
    uint32_t count;
    uint32_t room = 40;  // cache positions beyond the run's
    uint32_t dst = 17;
    bool lineAligned = false;
    bool valuesLineAligned = false;
  };
  for (const Case c : {Case{1, 0, 64}, Case{1, 0, 128}, Case{2, 0, 128}, Case{1, 3, 256}, Case{2, 0, 256},
                       Case{1, 1, 100}, Case{2, 2, 37}, Case{2, 0, 32}, Case{1, 0, 64, 64, 0, true},
                       Case{1, 0, 128, 64, 0, true}, Case{2, 0, 64, 64, 0, true}, Case{2, 5, 128, 64, 0, true},
                       Case{1, 0, 512, 64, 0, true}, Case{1, 0, 512, 64, 0, false, true},
                       Case{2, 3, 256, 64, 0, false, true}, Case{2, 0, 512, 48, 0, false, true}}) {
    SCOPED_TRACE("width " + std::to_string(c.width) + " count " + std::to_string(c.count) + " room " +
                 std::to_string(c.room));
    // The run ends at the last new row. Source 3 and count 256 give ar = 259, L = 296 and cl =
    // 555.
    const uint32_t ar = c.source + c.count, L = c.count + c.room, cl = L + ar;
    tevra::test::KVFixture f;
    f.graph.addKVPair("past_", 0, 0, kHeads, kEmbed, L, ar, typeOfWidth(c.width));
    f.graph.build();
    CacheGroup g(f.env, "past_", false, {});
    dunmar::KVPairDescriptions d;
    d[0][0] = f.graph.kvPair("past_", 0, 0);
    g.buildKVTensors(d);
    g.bindContextManager();
    ASSERT_TRUE(g.initialize(f.graph.api()));
    KVTensor& t = g.tensors.at(0).at(0);
    // Aligned cases: the first destination row moved onto a line start (rows are whole lines
    // apart, so every row is), within the room.
    uint32_t kDst = c.dst;
    const uint32_t W = c.width;
    if (c.lineAligned) {
      const uintptr_t at = reinterpret_cast<uintptr_t>(t.key) + uint64_t{kDst} * W;
      ASSERT_EQ(at % W, 0u);
      // An address 16 bytes past a line start needs 48 more, or 24 positions at width 2. The outer
      // remainder gives 0 when it is already aligned.
      kDst += static_cast<uint32_t>((64 - at % 64) % 64 / W);
      ASSERT_EQ((reinterpret_cast<uintptr_t>(t.key) + uint64_t{kDst} * W) % 64, 0u);
      ASSERT_EQ(uint64_t{L} * W % 64, 0u);
      ASSERT_LE(kDst + c.count, L);
    }
    if (c.valuesLineAligned) {
      const auto valueAt = [&](uint32_t p) { return reinterpret_cast<uintptr_t>(t.val) + uint64_t{p} * kEmbed * W; };
      while (valueAt(kDst) % 64 != 0 && kDst < c.room) ++kDst;
      ASSERT_EQ(valueAt(kDst) % 64, 0u);
      ASSERT_EQ(uint64_t{L} * kEmbed * W % 64, 0u);  // every head's block starts on a line
      ASSERT_EQ(uint64_t{c.count} * kEmbed * W % 64, 0u);
      ASSERT_GE(uint64_t{c.count} * kEmbed * W, 4096u);
    }
    const uint64_t cacheBytes = uint64_t{kHeads} * kEmbed * L * c.width;
    const uint64_t newBytes = uint64_t{kHeads} * kEmbed * ar * c.width;
    for (uint64_t i = 0; i < cacheBytes + newBytes; ++i) {
      t.key[i] = static_cast<uint8_t>(i * 7 + 1);
      t.val[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    // Taken before the update and including the new rows, so the expected result can be built from
    // data the update cannot have touched.
    const std::vector<uint8_t> oldKeys(t.key, t.key + cacheBytes + newBytes);
    const std::vector<uint8_t> oldVals(t.val, t.val + cacheBytes + newBytes);
    UpdateStrategy s;
    s.kind = UpdateStrategy::RANGES;
    s.ranges = {{static_cast<int32_t>(c.source), static_cast<int32_t>(kDst), c.count}};
    g.cacheManager->updateKV(g, t, static_cast<int32_t>(ar), static_cast<int32_t>(cl), s);

    std::vector<uint8_t> keys = oldKeys, vals = oldVals;
    const uint8_t* newKeys = oldKeys.data() + cacheBytes;
    const uint8_t* newVals = oldVals.data() + cacheBytes;
    for (uint32_t h = 0; h < kHeads; ++h)
      for (uint32_t k = 0; k < c.count; ++k)
        for (uint32_t j = 0; j < kEmbed; ++j) {
          std::memcpy(&keys[((h * kEmbed + j) * L + kDst + k) * W], newKeys + ((h * kEmbed + j) * ar + c.source + k) * W, W);
          std::memcpy(&vals[((h * L + kDst + k) * kEmbed + j) * W], newVals + ((h * ar + c.source + k) * kEmbed + j) * W, W);
        }
    // Compares the whole buffer, so a stray write beside the run or into the new rows shows up
    // too.
    for (uint64_t i = 0; i < cacheBytes + newBytes; ++i) {
      ASSERT_EQ(t.key[i], keys[i]) << "key byte " << i;
      ASSERT_EQ(t.val[i], vals[i]) << "value byte " << i;
    }
  }
}

}  // namespace kv_smartmask_test
}  // namespace
