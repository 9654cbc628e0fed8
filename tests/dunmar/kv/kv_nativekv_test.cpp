// NativeKV against a naive flat model of the logical cache (keys [head][E][CL], values
// [head][CL][E], unsigned bytes) and the tiled layout written element by element.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "KVFixture.hpp"
#include "TiledLayout.hpp"
#include "dunmar/kv/NativeKV.hpp"

namespace {
namespace kv_nativekv_test {

using dunmar::CacheGroup;
using dunmar::KVTensor;
using dunmar::Range;
using dunmar::UpdateStrategy;
using tevra::test::randomRuns;
using tevra::test::tiled::keyOffset;
using tevra::test::tiled::valueOffset;

// Two heads are the fewest that can show a wrong head stride, or ranges of one head being applied
// to another.
constexpr uint32_t H = 2;
// Largest cache any test reshapes or fills to. Together with kMaxAR it sizes the buffers, so a
// longer context length or AR in a test needs these raised first.
constexpr uint32_t kMaxCL = 1024;
constexpr uint32_t kMaxAR = 256;

// One tensor of H heads in a scatter group; the buffers hold the largest cache and new rows.
struct Native {
  // Declared before the group because the group is built on f.env: members are destroyed in
  // reverse order, so the group goes first.
  tevra::test::KVFixture f;
  std::unique_ptr<CacheGroup> group;
  // Points into group->tensors, so it is valid only while the group lives and its tensors are not
  // rebuilt.
  KVTensor* t = nullptr;
  uint32_t E;

  // Format 8 selects the tiled manager. Format 0 gives the flat one, which SameBytesAsSmartMask
  // confirms by its trace name.
  explicit Native(uint32_t embed, Qnn_DataType_t type = QNN_DATATYPE_UFIXED_POINT_8, uint32_t format = 8)
      : E(embed) {
    // The factor 2 covers a key and a value buffer of bufferBytes() each. For E 32 one buffer is 2
    // * 32 * (1024 + 256) = 81920 bytes.
    const uint64_t bytes = uint64_t{H} * E * (kMaxCL + kMaxAR) * 2;
    f.graph.addKVPair("past_", 0, 0, H, E, kMaxCL, 32, type, 1, bytes, 1.0f, 0, format);
    f.graph.build();
    group = std::make_unique<CacheGroup>(f.env, "past_", true, dunmar::ContextManagementConfig{});
    dunmar::KVPairDescriptions d;
    d[0][0] = f.graph.kvPair("past_", 0, 0);
    group->buildKVTensors(d);
    group->bindContextManager();
    t = &group->tensors.at(0).at(0);
  }
  // Kept out of the constructor so that a test can first set variantMap and nativeOutput, which
  // decide whether the group is accepted.
  bool init() { return group->initialize(f.graph.api()); }
  dunmar::CacheManager& cm() { return *group->cacheManager; }
  // Size of one buffer, key or value, including the room for new rows behind the longest cache.
  uint64_t bufferBytes() const { return uint64_t{H} * E * (kMaxCL + kMaxAR); }
};

// The logical cache, flat and unsigned.
struct Logical {
  uint32_t CL = 0, E = 0;
  std::vector<uint8_t> keys, vals;
  // Also sets the dimensions k() and v() index with, so it must run before either is used.
  void reset(uint32_t cl, uint32_t e, uint8_t fill) {
    CL = cl;
    E = e;
    keys.assign(uint64_t{H} * E * CL, fill);
    vals.assign(uint64_t{H} * E * CL, fill);
  }
  // Keys are dimension-major: with CL 128 and E 32, k(1, 2, 3) is byte (1 * 32 + 2) * 128 + 3 =
  // 4355.
  uint8_t& k(uint32_t h, uint32_t j, uint32_t p) { return keys[(uint64_t{h} * E + j) * CL + p]; }
  // Values are position-major: with the same sizes, v(1, 3, 2) is byte (1 * 128 + 3) * 32 + 2 =
  // 4194. Note that the argument order differs from k().
  uint8_t& v(uint32_t h, uint32_t p, uint32_t j) { return vals[(uint64_t{h} * CL + p) * E + j]; }
};

// The untiled cache equals the model; the first difference otherwise.
::testing::AssertionResult untiledEquals(Native& n, Logical& m) {
  // The heads lie one after another, each tiled on its own, so the tile offset is computed within
  // a head.
  const uint64_t head = uint64_t{m.CL} * m.E;
  for (uint32_t h = 0; h < H; ++h)
    for (uint32_t p = 0; p < m.CL; ++p)
      for (uint32_t j = 0; j < m.E; ++j) {
        // The tiled cache stores signed bytes. Flipping the top bit gives the model's unsigned
        // ones, so a stored 0x00 reads as the empty entry 0x80.
        const uint8_t key = n.t->key[h * head + keyOffset(p, j, m.CL, m.E)] ^ 0x80;
        const uint8_t val = n.t->val[h * head + valueOffset(p, j, m.CL, m.E)] ^ 0x80;
        if (key != m.k(h, j, p) || val != m.v(h, p, j))
          return ::testing::AssertionFailure() << "head " << h << " position " << p << " dimension " << j << ": key "
                                               << int(key) << " vs " << int(m.k(h, j, p)) << ", value " << int(val)
                                               << " vs " << int(m.v(h, p, j));
      }
  return ::testing::AssertionSuccess();
}

// One 32-aligned run inside both limits (multiples of 32).
Range alignedRun(std::mt19937& rng, uint32_t srcLimit, uint32_t dstLimit) {
  // Both limits must be at least 32, or the modulus becomes zero. With limits 64 and 256 the count
  // is 32 or 64; a count of 64 leaves source 0 and a destination from 0 to 192 in steps of 32.
  const uint32_t count = 32 * (1 + rng() % (std::min(srcLimit, dstLimit) / 32));
  const uint32_t src = 32 * (rng() % ((srcLimit - count) / 32 + 1));
  const uint32_t dst = 32 * (rng() % ((dstLimit - count) / 32 + 1));
  return {static_cast<int32_t>(src), static_cast<int32_t>(dst), count};
}

// Writes random new rows (flat values nk [h][j][r], nv [h][r][j]) behind the cache of `cl`
// positions, tiled with AR in place of CL when `native`.
void writeNewRows(Native& n, std::mt19937& rng, uint32_t ar, uint32_t cl, bool native, std::vector<uint8_t>& nk,
                  std::vector<uint8_t>& nv) {
  const uint32_t E = n.E;
  nk.resize(uint64_t{H} * E * ar);
  nv.resize(uint64_t{H} * E * ar);
  // The new rows start right after the cache of all heads, so their place moves with the current
  // length: for E 32 and cl 128, at byte 2 * 128 * 32 = 8192 of each buffer.
  uint8_t* keys = n.t->key + uint64_t{H} * cl * E;
  uint8_t* vals = n.t->val + uint64_t{H} * cl * E;
  for (uint32_t h = 0; h < H; ++h)
    for (uint32_t r = 0; r < ar; ++r)
      for (uint32_t j = 0; j < E; ++j) {
        // Key and value are drawn in the same order whether or not the rows are tiled, so equal
        // generator states give equal rows to two instances.
        const uint8_t key = static_cast<uint8_t>(rng());
        const uint8_t val = static_cast<uint8_t>(rng());
        nk[(uint64_t{h} * E + j) * ar + r] = key;
        nv[(uint64_t{h} * ar + r) * E + j] = val;
        // Heads of the new rows are ar * E bytes apart, not CL * E as in the cache.
        const uint64_t head = uint64_t{h} * ar * E;
        if (native) {
          // Tiled rows are written signed, like the cache. Flat rows stay unsigned, so the manager
          // has to convert them as well as tile them.
          keys[head + keyOffset(r, j, ar, E)] = key ^ 0x80;
          vals[head + valueOffset(r, j, ar, E)] = val ^ 0x80;
        } else {
          keys[head + uint64_t{j} * ar + r] = key;
          vals[head + uint64_t{r} * E + j] = val;
        }
      }
}

// The expected bytes are literals, so a mistake in the reference offsets cannot hide behind the
// same mistake in the manager. All four entries lie in the first 32 by 32 tile, where value (6, 9)
// fits 128 * (6 / 4) + 4 * 9 + 6 % 4 = 166 and key (3, 5), with the roles swapped, fits 128 * (5 /
// 4) + 4 * 3 + 5 % 4 = 141.
TEST(NativeKVLayout, TiledOffsetsOfTheReferenceAndOfTheManager) {
  struct Case {
    bool key;
    uint32_t p, j;
    uint64_t byte;
  } cases[] = {{true, 3, 5, 141}, {true, 10, 2, 42}, {false, 3, 5, 23}, {false, 6, 9, 166}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.key ? keyOffset(c.p, c.j, 512, 128) : valueOffset(c.p, c.j, 512, 128), c.byte);
    // The manager tiles a flat head holding a single marked entry to that byte.
    Native n(128);
    ASSERT_TRUE(n.init());
    const uint32_t CL = 512, E = 128;
    // Every entry is empty except one in head 0. After the sign flip 0x80 is stored as 0x00 and
    // 0x81 as 0x01, so the marked entry is the single nonzero byte.
    std::string flat(uint64_t{H} * CL * E, '\x80');
    flat[c.key ? uint64_t{c.j} * CL + c.p : uint64_t{c.p} * E + c.j] = '\x81';
    std::istringstream in(flat);
    n.cm().loadCache(*n.group, *n.t, in, c.key, CL, H, 1, CL);
    const uint8_t* block = c.key ? n.t->key : n.t->val;
    // Scans the whole first head, so an entry written to a second place fails as well as one at
    // the wrong place.
    for (uint64_t b = 0; b < uint64_t{CL} * E; ++b)
      ASSERT_EQ(block[b], b == c.byte ? 0x01 : 0x00) << (c.key ? "key" : "value") << " byte " << b;
  }
}

TEST(NativeKVLayout, NewIndexAndPastCapacity) {
  Native n(32);
  ASSERT_TRUE(n.init());
  EXPECT_STREQ(n.cm().getTraceName(), "NativeKV");
  // The tiled cache's clear byte is 0 because it is the signed form of the flat 0x80.
  EXPECT_EQ(n.group->clear, 0u);
  // New rows start at a tile boundary: the count of held entries is rounded up to a multiple of
  // 32, so 33 entries put them at 64 and exactly 32 keep them at 32.
  for (auto [nkv, index] : {std::pair{0, 0}, {1, 32}, {32, 32}, {33, 64}})
    EXPECT_EQ(n.cm().getNewIndex({1, 4096, 0, nkv, 1, 0, 0}), index) << nkv;
  // The capacity is the context length less the AR rounded up to 32: AR 33 takes 64 and leaves
  // 4032. An AR of 0 or of the whole context length leaves the full 4096.
  for (auto [ar, capacity] : {std::pair{1, 4064}, {4096, 4096}, {0, 4096}, {32, 4064}, {33, 4032}})
    EXPECT_EQ(n.cm().getPastCapacity(ar, 4096), capacity) << ar;
}

TEST(NativeKVLayout, RefusedGroups) {
  // Not 8-bit quantised: the manager says why, the KV manager that it failed.
  {
    // This case goes through the KV manager, to see how a group's refusal surfaces there; the
    // table below initialises groups directly.
    tevra::test::KVFixture f;
    f.graph.addKVPair("past_", 0, 0, 1, 32, 64, 32, QNN_DATATYPE_UFIXED_POINT_16, 1, 0, 1.0f, 0, 8);
    f.graph.build();
    dunmar::KVManager& kv = f.make();
    kv.registerVariant(32, 64, dunmar::DECODER);
    CacheGroup& g = f.addGroup("past_", true, 1, 1);
    kv.initialize(64, "past_");
    ASSERT_TRUE(kv.failed());
    EXPECT_EQ(kv.m_lastError, "Failed to initialize CacheGroups");
    ASSERT_NE(g.cacheManager, nullptr);
    EXPECT_TRUE(g.cacheManager->failed());
    EXPECT_EQ(g.cacheManager->m_lastError, "Native KV only supports uint8.");
  }
  // Variants whose cache or native new rows cannot be tiled.
  struct Case {
    uint32_t E;
    std::map<dunmar::Variant, dunmar::Variant> variants;
    std::map<dunmar::Variant, bool> native;
    const char* message;  // empty: accepted
  } cases[] = {
      {32, {{{1, 64}, {1, 64}}, {{32, 1024}, {32, 1024}}}, {{{32, 1024}, true}, {{1, 64}, false}}, ""},
      {48, {{{1, 64}, {1, 64}}}, {}, "Native KV cannot tile CL 64 with n_embed 48 for CacheGroup past_"},
      {96, {{{1, 64}, {1, 64}}}, {}, "Native KV cannot tile CL 64 with n_embed 96 for CacheGroup past_"},
      {32, {{{1, 384}, {1, 384}}}, {}, "Native KV cannot tile CL 384 with n_embed 32 for CacheGroup past_"},
      {32, {{{1, 100}, {1, 100}}}, {}, "Native KV cannot tile CL 100 with n_embed 32 for CacheGroup past_"},
      {32, {{{8, 64}, {8, 64}}}, {{{8, 64}, true}}, "Native KV cannot tile AR 8 with n_embed 32 for CacheGroup past_"},
      {32, {{{64, 64}, {64, 64}}, {{1, 96}, {1, 96}}}, {{{64, 64}, true}}, ""},  // no cache in a full-context graph
  };
  // A multiple of 32 is not enough: n_embed 96 and CL 384 are refused, though CL 96 passes. An AR
  // matters only where its rows are tiled: AR 1 with a false flag is accepted, AR 8 with a true
  // one is not.
  for (const Case& c : cases) {
    Native n(c.E);
    // Both maps must be in place before init(), which checks the shapes.
    n.group->variantMap = c.variants;
    n.group->nativeOutput = c.native;
    const bool ok = n.init();
    // An empty message starts with its terminator, so the comparison is true exactly for the
    // accepted shapes.
    EXPECT_EQ(ok, *c.message == 0) << c.message;
    if (!ok) {
      EXPECT_EQ(n.cm().m_lastError, c.message);
    }
  }
}

// The seed fixes the whole sequence of operations, so a failing case can be replayed.
struct PropertyCase {
  uint32_t E;
  uint32_t seed;
};

class NativeKVProperty : public ::testing::TestWithParam<PropertyCase> {};

// Random sequences of every data operation; after each the untiled cache is the model.
TEST_P(NativeKVProperty, MatchesTheFlatModel) {
  const PropertyCase c = GetParam();
  Native n(c.E);
  ASSERT_TRUE(n.init());
  std::mt19937 rng(c.seed);
  const uint32_t E = c.E;
  const uint32_t lengths[] = {64, 128, 256, 512, 1024};
  uint32_t CL = 128;
  Logical m;
  // The model starts out empty and clear() must bring the real cache to the same state, so the
  // first comparison already tests clear().
  m.reset(CL, E, 0x80);
  n.cm().clear(*n.group, *n.t);
  ASSERT_TRUE(untiledEquals(n, m));
  std::vector<uint8_t> nk, nv;

  for (int iter = 0; iter < 80; ++iter) {
    const uint32_t op = rng() % 7;
    // Built before the operation runs, so for a reshape it names the length the cache had before.
    const std::string what = "op " + std::to_string(op) + " iter " + std::to_string(iter) + " CL " + std::to_string(CL);
    if (op <= 1) {  // update from native or flat outputs, kind 1 or 2
      const uint32_t ars[] = {1, 32, 64};
      const uint32_t ar = ars[rng() % 3];
      // AR 1 is never tiled. The larger ARs are tiled half of the time, so both kinds of output
      // meet the same cache.
      const bool native = ar % 32 == 0 && rng() % 2 == 0;
      // Written on every update, because an earlier iteration may have left the other value for
      // the same AR and length.
      n.group->nativeOutput[{static_cast<int32_t>(ar), static_cast<int32_t>(CL)}] = native;
      writeNewRows(n, rng, ar, CL, native, nk, nv);
      std::vector<std::vector<Range>> perHead(H);
      // Tiled rows get either one aligned run or random runs, so both whole-tile and
      // entry-by-entry copies are exercised. Flat rows get random runs only.
      for (uint32_t h = 0; h < H; ++h)
        perHead[h] = native && rng() % 2 ? std::vector<Range>{alignedRun(rng, ar, CL)}
                                         : randomRuns(rng, ar, CL, 3, 40, 1);
      UpdateStrategy s;
      s.kind = op == 0 ? UpdateStrategy::RANGES : UpdateStrategy::PER_HEAD;
      if (s.kind == UpdateStrategy::RANGES) {
        // One shared list serves both heads here. Copying it to head 1 lets the model loop below
        // treat the two kinds alike.
        perHead[1] = perHead[0];
        s.ranges = perHead[0];
      } else {
        // The lambda refers to perHead, which must outlive the updateKV call.
        s.rangesFor = [&perHead](KVTensor&, int h) { return perHead[h]; };
      }
      n.cm().updateKV(*n.group, *n.t, static_cast<int32_t>(ar), static_cast<int32_t>(CL), s);
      // The model takes the values from nk and nv rather than from the tensor, so an update that
      // misreads the new rows shows up.
      for (uint32_t h = 0; h < H; ++h)
        for (const Range& r : perHead[h])
          for (uint64_t k = 0; k < r.count; ++k)
            for (uint32_t j = 0; j < E; ++j) {
              m.k(h, j, r.destination + k) = nk[(uint64_t{h} * E + j) * ar + r.source + k];
              m.v(h, r.destination + k, j) = nv[(uint64_t{h} * ar + r.source + k) * E + j];
            }
    } else if (op == 2) {  // reduce: the runs' entries become the clear value in every head
      UpdateStrategy s;
      s.kind = UpdateStrategy::RANGES;
      s.ranges = randomRuns(rng, CL, CL, 3, 40, 1);
      // Source and destination then name the same slots, and the model clears exactly those.
      for (Range& r : s.ranges) r.source = r.destination;
      n.cm().reduceKV(*n.group, *n.t, 1, static_cast<int32_t>(CL), s);
      for (const Range& r : s.ranges)
        for (uint64_t k = 0; k < r.count; ++k)
          for (uint32_t h = 0; h < H; ++h)
            for (uint32_t j = 0; j < E; ++j) m.k(h, j, r.source + k) = m.v(h, r.source + k, j) = 0x80;
    } else if (op == 3) {  // move per head, sources and destinations apart
      std::vector<std::vector<Range>> perHead(H);
      for (uint32_t h = 0; h < H; ++h) {
        const uint32_t count = 1 + rng() % 20;
        // Sources stay in the lower half and destinations in the upper, so copy order cannot
        // matter. With CL 64 and 20 entries, the source is 0 to 12 and the destination 32 to 44.
        const uint32_t src = rng() % (CL / 2 - count + 1);
        const uint32_t dst = CL / 2 + rng() % (CL - CL / 2 - count + 1);
        perHead[h] = {{static_cast<int32_t>(src), static_cast<int32_t>(dst), count}};
      }
      UpdateStrategy s;
      s.kind = UpdateStrategy::PER_HEAD;
      s.rangesFor = [&perHead](KVTensor&, int h) { return perHead[h]; };
      n.cm().moveKV(*n.group, *n.t, 1, static_cast<int32_t>(CL), s);
      // Only the destinations change in the model; a move leaves its source entries as they were.
      for (uint32_t h = 0; h < H; ++h)
        for (const Range& r : perHead[h])
          for (uint64_t k = 0; k < r.count; ++k)
            for (uint32_t j = 0; j < E; ++j) {
              m.k(h, j, r.destination + k) = m.k(h, j, r.source + k);
              m.v(h, r.destination + k, j) = m.v(h, r.source + k, j);
            }
    } else if (op == 4) {  // reshape: surviving entries stay, new ones are clear
      // May equal the current length, in which case the reshape must change nothing.
      const uint32_t next = lengths[rng() % 5];
      n.cm().reshapeCache(*n.group, *n.t, 1, static_cast<int32_t>(CL), 1, static_cast<int32_t>(next));
      Logical m2;
      // A fresh model makes dropped entries stay dropped: after 256 to 128 and back to 256,
      // positions 128 to 255 are clear instead of holding their old values.
      m2.reset(next, E, 0x80);
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t p = 0; p < std::min(CL, next); ++p)
          for (uint32_t j = 0; j < E; ++j) {
            m2.k(h, j, p) = m.k(h, j, p);
            m2.v(h, p, j) = m.v(h, p, j);
          }
      m = std::move(m2);
      CL = next;
    } else if (op == 5) {  // head export: flat, keys position-major then values
      const uint32_t count = rng() % (CL + 1);
      // May be H, a head the tensor does not have; its export must be filled with the empty entry.
      const uint32_t head = rng() % (H + 1);
      // One byte more than the export needs. For 10 positions and E 32, keys take bytes 0 to 319,
      // values 320 to 639, and byte 640 must keep its 0x11.
      std::vector<uint8_t> out(2 * uint64_t{count} * E + 1, 0x11);
      n.cm().copyHead(*n.group, *n.t, head, count, 1, static_cast<int32_t>(CL), out.data());
      for (uint32_t p = 0; p < count; ++p)
        for (uint32_t j = 0; j < E; ++j) {
          ASSERT_EQ(out[uint64_t{p} * E + j], head == H ? 0x80 : m.k(head, j, p)) << what;
          ASSERT_EQ(out[uint64_t{count} * E + uint64_t{p} * E + j], head == H ? 0x80 : m.v(head, p, j)) << what;
        }
      ASSERT_EQ(out.back(), 0x11) << what;  // nothing past the export
    } else {  // dump to a stream and to memory, clear, load back
      const uint16_t count = static_cast<uint16_t>(rng() % (CL + 1));
      // One head more than the tensor has, to see how each target treats the missing one.
      const uint16_t maxHeads = H + 1;
      std::stringstream stream;
      n.cm().dumpCache(*n.group, *n.t, stream, true, count, maxHeads, 1, static_cast<int32_t>(CL));
      n.cm().dumpCache(*n.group, *n.t, stream, false, count, maxHeads, 1, static_cast<int32_t>(CL));
      const std::string bytes = stream.str();
      // Bytes of the keys or of the values, missing head included: 3 * 10 * 32 = 960 for 10
      // positions and E 32, of which the tensor's own heads fill 640.
      const uint64_t block = uint64_t{maxHeads} * count * E;
      ASSERT_EQ(bytes.size(), 2 * block) << what;
      std::vector<uint8_t> mem(2 * block, 0x5A);
      dunmar::KVCacheBuffer target{mem.data(), mem.size(), 0};
      n.cm().dumpTensor(*n.group, *n.t, target, true, count, maxHeads, 1, static_cast<int32_t>(CL));
      n.cm().dumpTensor(*n.group, *n.t, target, false, count, maxHeads, 1, static_cast<int32_t>(CL));
      // The position also moves past the missing head, so the values start at the same offset as
      // in the stream.
      ASSERT_EQ(target.position, 2 * block);
      const uint64_t own = uint64_t{H} * count * E;
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t p = 0; p < count; ++p)
          for (uint32_t j = 0; j < E; ++j) {
            // In a dump a key row is count entries long, not CL, so the stride differs from the
            // model's.
            ASSERT_EQ(static_cast<uint8_t>(bytes[(uint64_t{h} * E + j) * count + p]), m.k(h, j, p)) << what;
            ASSERT_EQ(static_cast<uint8_t>(bytes[block + (uint64_t{h} * count + p) * E + j]), m.v(h, p, j)) << what;
          }
      // With a count of 0 the block is empty and the loop does not run, so the modulus below is
      // never zero.
      for (uint64_t i = 0; i < 2 * block; ++i) {
        const bool missingHead = i % block >= own;
        // For the missing head the stream holds zeros, while the memory target keeps the bytes it
        // had.
        ASSERT_EQ(static_cast<uint8_t>(bytes[i]), missingHead ? 0 : mem[i]) << what << " byte " << i;
        if (missingHead) {
          ASSERT_EQ(mem[i], 0x5A) << what;  // skipped in memory
        }
      }
      // Without this the old entries would still be in place and a load that did nothing would
      // pass.
      n.cm().clear(*n.group, *n.t);
      stream.seekg(0);
      n.cm().loadCache(*n.group, *n.t, stream, true, count, maxHeads, 1, static_cast<int32_t>(CL));
      n.cm().loadCache(*n.group, *n.t, stream, false, count, maxHeads, 1, static_cast<int32_t>(CL));
      // The load must also consume the missing head's bytes; otherwise the values would be read
      // from the wrong offset.
      ASSERT_EQ(static_cast<uint64_t>(stream.tellg()), 2 * block);
      // Positions from count on were not in the dump, so they stay clear after the load.
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t p = count; p < CL; ++p)
          for (uint32_t j = 0; j < E; ++j) m.k(h, j, p) = m.v(h, p, j) = 0x80;
    }
    ASSERT_TRUE(untiledEquals(n, m)) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Embeds, NativeKVProperty,
                         ::testing::Values(PropertyCase{32, 1}, PropertyCase{64, 2}, PropertyCase{128, 3},
                                           PropertyCase{32, 4}, PropertyCase{128, 5}),
                         [](const ::testing::TestParamInfo<PropertyCase>& info) {
                           return "E" + std::to_string(info.param.E) + "Seed" + std::to_string(info.param.seed);
                         });

// A 32-aligned run from native outputs is copied by whole tiles; the same run entry by entry
// (runs of one) goes the byte path. Both leave every byte of both buffers alike.
TEST(NativeKVUpdate, WholeTilesWriteTheBytePathsBytes) {
  std::mt19937 rng(77);
  const uint32_t ars[] = {32, 64, 256};
  const uint32_t lengths[] = {64, 128, 256, 512, 1024};
  for (int iter = 0; iter < 24; ++iter) {
    // Cycles through 32, 64 and 128, eight iterations each.
    const uint32_t E = 32u << (iter % 3);
    const uint32_t ar = ars[rng() % 3];
    const uint32_t cl = lengths[rng() % 5];
    Native tiles(E), bytes(E);
    ASSERT_TRUE(tiles.init());
    ASSERT_TRUE(bytes.init());
    // Both instances start with the same random bytes over the whole buffers. These also serve as
    // the new rows, and they make a stray write outside the run visible.
    for (uint64_t i = 0; i < tiles.bufferBytes(); ++i) {
      tiles.t->key[i] = bytes.t->key[i] = static_cast<uint8_t>(rng());
      tiles.t->val[i] = bytes.t->val[i] = static_cast<uint8_t>(rng());
    }
    // Without the flag the rows would be taken as flat.
    for (Native* n : {&tiles, &bytes}) n->group->nativeOutput[{static_cast<int32_t>(ar), static_cast<int32_t>(cl)}] = true;
    // The AR may exceed the cache length, as with 256 rows and 64 positions; the run is then
    // limited by the shorter side.
    const Range run = alignedRun(rng, ar, cl);
    UpdateStrategy whole;
    whole.kind = UpdateStrategy::RANGES;
    whole.ranges = {run};
    UpdateStrategy single;
    single.kind = UpdateStrategy::RANGES;
    for (uint64_t k = 0; k < run.count; ++k)
      single.ranges.push_back({run.source + static_cast<int32_t>(k), run.destination + static_cast<int32_t>(k), 1});
    tiles.cm().updateKV(*tiles.group, *tiles.t, static_cast<int32_t>(ar), static_cast<int32_t>(cl), whole);
    bytes.cm().updateKV(*bytes.group, *bytes.t, static_cast<int32_t>(ar), static_cast<int32_t>(cl), single);
    ASSERT_EQ(std::memcmp(tiles.t->key, bytes.t->key, tiles.bufferBytes()), 0)
        << "keys E " << E << " AR " << ar << " CL " << cl << " run " << run.source << "->" << run.destination;
    ASSERT_EQ(std::memcmp(tiles.t->val, bytes.t->val, tiles.bufferBytes()), 0)
        << "values E " << E << " AR " << ar << " CL " << cl << " run " << run.source << "->" << run.destination;
  }
}

// The same logical cache, built by the same flat-output updates, dumps to the same bytes
// under both managers and exports the same heads; loading a dump and dumping it again
// reproduces it.
TEST(NativeKVDump, SameBytesAsSmartMask) {
  const uint32_t E = 64, CL = 256, AR = 32;
  Native native(E);
  Native flat(E, QNN_DATATYPE_UFIXED_POINT_8, 0);
  ASSERT_TRUE(native.init());
  ASSERT_TRUE(flat.init());
  ASSERT_STREQ(flat.cm().getTraceName(), "SmartMask");
  native.cm().clear(*native.group, *native.t);
  flat.cm().clear(*flat.group, *flat.t);
  std::mt19937 rng(5);
  std::vector<uint8_t> nk, nv;
  for (int step = 0; step < 6; ++step) {
    // Copied before the generator advances, so both managers receive identical rows.
    std::mt19937 copy = rng;
    writeNewRows(native, rng, AR, CL, false, nk, nv);
    writeNewRows(flat, copy, AR, CL, false, nk, nv);
    UpdateStrategy s;
    s.kind = UpdateStrategy::RANGES;
    // Runs shrink by one and start 37 apart, so after the first they begin off the tile boundaries
    // and leave empty gaps. Step 5 writes 27 entries from 185 to 211.
    s.ranges = {{0, step * 37, AR - static_cast<uint32_t>(step)}};
    native.cm().updateKV(*native.group, *native.t, AR, CL, s);
    flat.cm().updateKV(*flat.group, *flat.t, AR, CL, s);
  }
  // Cuts through the last run, which ends at 211, so the dump stops in the middle of written
  // entries and off a multiple of 32.
  const uint16_t n = 200;
  auto dump = [&](Native& m) {
    std::stringstream out;
    // Keys come before values, and the load below must read them in the same order. The head limit
    // is two above what the tensor has.
    for (bool keys : {true, false}) m.cm().dumpCache(*m.group, *m.t, out, keys, n, H + 2, AR, CL);
    return out.str();
  };
  const std::string fromNative = dump(native);
  ASSERT_TRUE(fromNative == dump(flat));  // byte for byte
  // Includes H itself, so both managers must also agree on a missing head.
  for (uint32_t head = 0; head <= H; ++head) {
    std::vector<uint8_t> a(2 * n * E), b(2 * n * E);
    native.cm().copyHead(*native.group, *native.t, head, n, AR, CL, a.data());
    flat.cm().copyHead(*flat.group, *flat.t, head, n, AR, CL, b.data());
    EXPECT_EQ(a, b) << "head " << head;
  }
  // Not cleared before loading: positions from 200 on may hold anything, since the second dump
  // covers only the first 200.
  Native loaded(E);
  ASSERT_TRUE(loaded.init());
  std::istringstream in(fromNative);
  for (bool keys : {true, false}) loaded.cm().loadCache(*loaded.group, *loaded.t, in, keys, n, H + 2, AR, CL);
  EXPECT_TRUE(dump(loaded) == fromNative);
}

}  // namespace kv_nativekv_test
}  // namespace
