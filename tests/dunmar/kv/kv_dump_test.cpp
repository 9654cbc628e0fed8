// The whole-cache dump and its loads: the byte layout, the refusals of dumps that do not fit
// the cache, and round trips by file, memory and container record.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <nlohmann/json.hpp>

#include "KVFixture.hpp"
#include "SimFixtures.hpp"
#include "dunmar/kv/MemBuf.hpp"
#include "support/Capture.hpp"
#include "support/FileSizeLimit.hpp"

namespace {
namespace kv_dump_test {

using dunmar::CacheFileSpec;
using dunmar::KVManager;
using dunmar::KVManagerTestAccess;
using tevra::test::KVFixture;

constexpr Qnn_DataType_t kU8 = QNN_DATATYPE_UFIXED_POINT_8;
constexpr Qnn_DataType_t kU16 = QNN_DATATYPE_UFIXED_POINT_16;

// A file that cannot be opened yields an empty vector rather than an error, so a caller notices a
// missing dump by its size or content.
std::vector<uint8_t> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A "past_" group over host buffers: one KV tensor per entry of `heads`, split by split, each
// of E `embed`, rows of L = CL - AR entries (AR 1), filled with a pattern of its layer.
struct DumpCache {
  KVFixture f;
  uint32_t embed;
  // Bytes per element: kU8 gives 1, and every other type passed in is taken as 2 bytes wide.
  uint32_t width;
  // Also the row stride inside the cache: a key row or a head's value block spans L entries
  // however few of them are committed.
  uint32_t L;
  struct Entry {
    uint32_t layer;
    uint32_t heads;
  };
  // Kept in layer order, which is the order the layout test walks to build its expected bytes.
  std::vector<Entry> entries;

  // Works in a fixed order: declare the tensors, build the graph, make the manager over it,
  // register the single AR-1 variant, then hand over the group and initialize. Layer ids run on
  // across splits, so {{2}, {1, 2}} gives layer 0 to split 0 and layers 1 and 2 to split 1.
  DumpCache(const std::vector<std::vector<uint32_t>>& splits, uint32_t embed, uint32_t cl = 9,
            Qnn_DataType_t type = kU8, const std::string& container = "")
      : embed(embed), width(type == kU8 ? 1 : 2), L(cl - 1) {
    if (!container.empty()) {
      // The environment must be replaced before make(), which passes it to the manager. The logger
      // is added again because the fixture attached it to the environment being dropped.
      f.env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(container));
      f.env->addLogger(f.capture.logger());
    }
    dunmar::KVPairDescriptions d;
    uint32_t layer = 0;
    for (const auto& split : splits)
      for (uint32_t heads : split) {
        // The last argument grows with the layer, so each layer has its own scale: 0.25 for layer
        // 0, 0.5 for layer 1. The tests find these as the key scales, and twice these as the value
        // scales.
        f.graph.addKVPair("past_", layer, 0, heads, embed, L, 1, type, 1, 0, 0.25f * (layer + 1));
        entries.push_back({layer, heads});
        ++layer;
      }
    f.graph.build();
    KVManager& kv = f.make();
    kv.registerVariant(1, static_cast<int32_t>(cl), dunmar::DECODER);
    // Second walk over the same splits, numbering the layers as the first did, so that each pair
    // is looked up under the id it was declared with.
    layer = 0;
    for (size_t s = 0; s < splits.size(); ++s)
      for (size_t i = 0; i < splits[s].size(); ++i, ++layer)
        d[static_cast<int32_t>(s)][dunmar::makeKVId(layer, 0)] = f.graph.kvPair("past_", layer, 0);
    dunmar::CacheGroup group(f.env, "past_", false, {});
    group.buildKVTensors(d);
    kv.addCacheGroup(std::move(group));
    kv.initialize(static_cast<int32_t>(cl), "past_");
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_FALSE(kv.failed()) << kv.m_lastError;
    fill(0);
  }
  KVManager& kv() { return *f.kv; }
  // Size of one whole key or value cache, unused entries included: 2 heads x 4 dimensions x 8
  // entries at 2 bytes each is 128.
  uint64_t bytes(const Entry& e) const { return static_cast<uint64_t>(e.heads) * embed * L * width; }
  uint8_t* key(const Entry& e) { return f.graph.data(tevra::test::GraphTensors::kvName("past_", "key", e.layer, 0, true)); }
  uint8_t* val(const Entry& e) { return f.graph.data(tevra::test::GraphTensors::kvName("past_", "value", e.layer, 0, true)); }
  // Writes a byte pattern that differs by layer, offset and kind, so swapped tensors or rows show
  // up. With salt 0, byte 2 of layer 1 is 37 + 14 + 1 = 52 in the key and 53 + 22 + 129 = 204 in
  // the value. Another salt gives other contents for the same shape.
  void fill(uint32_t salt) {
    for (const Entry& e : entries)
      for (uint64_t i = 0; i < bytes(e); ++i) {
        key(e)[i] = static_cast<uint8_t>(e.layer * 37 + i * 7 + salt + 1);
        val(e)[i] = static_cast<uint8_t>(e.layer * 53 + i * 11 + salt + 129);
      }
  }
  // Claims n committed entries without running any step. The group's count and the manager's
  // position are set together so that they agree. Nothing checks n against L, and one test relies
  // on that.
  void setCount(int32_t n) {
    kv().getDefaultGroup()->n_kv = n;
    KVManagerTestAccess::setNPast(kv(), n);
  }
  // Every cache byte, for "nothing changed".
  std::vector<uint8_t> snapshot() {
    std::vector<uint8_t> all;
    for (const Entry& e : entries) {
      all.insert(all.end(), key(e), key(e) + bytes(e));
      all.insert(all.end(), val(e), val(e) + bytes(e));
    }
    return all;
  }
  // Resets both the flag and the message, so the next refusal is judged on its own error.
  void clearError() {
    kv().m_error.store(false);
    kv().m_lastError.clear();
  }
};

TEST(KVDump, GoldenLayoutOfTwoTensors) {
  DumpCache c({{2, 2}}, 4);
  c.setCount(3);
  // The 16 header bytes, low byte first: the tensor count 4 at offset 0 (a key and a value for
  // each of two layers), the magic 0xC0DE at 4, heads 2 at 10, dimensions 4 at 12 and entries 3 at
  // 14.
  std::vector<uint8_t> golden = {0x04, 0, 0, 0, 0xDE, 0xC0, 0, 0, 0, 0, 2, 0, 4, 0, 3, 0};
  const uint32_t E = 3, d = 4, L = c.L;
  // Only the committed entries are dumped, packed without the gap up to L. Head 1, dimension 2,
  // entry 1 is read from cache byte (1 * 4 + 2) * 8 + 1 = 49 and lands at byte 19 of its block.
  for (const auto& e : c.entries)  // keys: [head][dimension][entry]
    for (uint32_t h = 0; h < 2; ++h)
      for (uint32_t j = 0; j < d; ++j)
        for (uint32_t p = 0; p < E; ++p) golden.push_back(c.key(e)[(h * d + j) * L + p]);
  // Here the gap follows each head's entries instead of each row: head 1, entry 2, dimension 3
  // comes from cache byte (1 * 8 + 2) * 4 + 3 = 43 and lands at 23.
  for (const auto& e : c.entries)  // values: [head][entry][dimension]
    for (uint32_t h = 0; h < 2; ++h)
      for (uint32_t p = 0; p < E; ++p)
        for (uint32_t j = 0; j < d; ++j) golden.push_back(c.val(e)[(h * L + p) * d + j]);
  // Scales are stored as 8-byte doubles, one per tensor. The whole dump is therefore 16 + 4 * 24 +
  // 4 * 8 = 144 bytes.
  for (double s : {0.25, 0.5, 0.5, 1.0}) {  // key scales, then value scales
    uint8_t raw[8];
    std::memcpy(raw, &s, 8);
    golden.insert(golden.end(), raw, raw + 8);
  }

  tevra::test::TempDir dir;
  ASSERT_TRUE(c.kv().dumpKVCache((dir.path() / "kv").string())) << c.kv().m_lastError;
  EXPECT_EQ(readFile(dir.path() / "kv"), golden);

  CacheFileSpec spec;
  ASSERT_TRUE(c.kv().getCacheSpec(spec));
  EXPECT_EQ(c.kv().getDumpSize(spec), golden.size());
  EXPECT_TRUE(c.f.capture.logged(
      "KVManager::getCacheSpec { num_tensors 4, magic c0de, dtype 0, n_heads 2, embed_dim 4 update_size 3 }"));
  // One spare byte on each side, with the dump starting at position 1, shows that it honours the
  // position, advances it by exactly its own length and leaves its neighbours alone.
  std::vector<uint8_t> memory(golden.size() + 2, 0x77);
  dunmar::KVCacheBuffer buffer{memory.data(), memory.size(), 1};
  ASSERT_TRUE(c.kv().dumpKVCache(buffer));
  EXPECT_EQ(buffer.position, golden.size() + 1);
  EXPECT_EQ(std::vector<uint8_t>(memory.begin() + 1, memory.end() - 1), golden);
  EXPECT_EQ(memory.front(), 0x77);
  EXPECT_EQ(memory.back(), 0x77);
}

TEST(KVDump, SplitsCountAndSmallerTensorsArePadded) {
  {
    // Three and five layers make 8 keys and 8 values over both splits. Each block is 1 head x 2
    // dimensions x 2 entries = 4 bytes, so the scales begin at 16 + 64.
    DumpCache c({{1, 1, 1}, {1, 1, 1, 1, 1}}, 2);
    c.setCount(2);
    CacheFileSpec spec;
    ASSERT_TRUE(c.kv().getCacheSpec(spec));
    EXPECT_EQ(spec.num_tensors, 16u);
    tevra::test::TempDir dir;
    ASSERT_TRUE(c.kv().dumpKVCache((dir.path() / "kv").string()));
    const auto bytes = readFile(dir.path() / "kv");
    ASSERT_EQ(bytes.size(), 16u + 16 * 2 * 2 + 16 * 8);
    for (size_t t = 0; t < 16; ++t) {  // 8 key scales (0.25·(layer+1)), then 8 value scales
      double s = 0;
      std::memcpy(&s, &bytes[16 + 64 + 8 * t], 8);
      // The index wraps at 8 to return to the layer: t = 9 is layer 1's value scale, 0.25 * 2 * 2
      // = 1.0.
      EXPECT_EQ(s, 0.25 * (t % 8 + 1) * (t < 8 ? 1 : 2)) << t;
    }
  }
  DumpCache c({{8, 4}}, 2);
  c.setCount(3);
  tevra::test::TempDir dir;
  ASSERT_TRUE(c.kv().dumpKVCache((dir.path() / "kv").string()));
  const auto bytes = readFile(dir.path() / "kv");
  ASSERT_EQ(bytes[10], 8);  // n_heads: the largest
  // Every tensor gets a block sized for the largest head count, here 48 bytes. Blocks 0 and 1 are
  // the keys and 2 and 3 the values, so the 4-head layer owns the odd ones and fills 24 bytes of
  // each.
  const uint64_t block = 8 * 3 * 2;
  ASSERT_EQ(bytes.size(), 16 + 4 * block + 4 * 8);
  for (uint64_t b : {1, 3}) {  // the 4-head tensor's key and value blocks end in zeros
    const auto* start = &bytes[16 + b * block + 4 * 3 * 2];
    EXPECT_TRUE(std::all_of(start, start + 4 * 3 * 2, [](uint8_t v) { return v == 0; })) << b;
    EXPECT_NE(bytes[16 + b * block], 0);
  }
  std::vector<uint8_t> memory(bytes.size(), 0x5A);
  dunmar::KVCacheBuffer buffer{memory.data(), memory.size(), 0};
  ASSERT_TRUE(c.kv().dumpKVCache(buffer));
  for (uint64_t i = 0; i < bytes.size(); ++i) {
    // Byte 88 is the first padding byte: 72 bytes past the header, so in block 1 at offset 24. The
    // upper bound keeps the scales, from byte 208 on, out of the test.
    const bool padding = i >= 16 && i < 16 + 4 * block && (i - 16) % block >= 4 * 3 * 2 && ((i - 16) / block) % 2 == 1;
    ASSERT_EQ(memory[i], padding ? 0x5A : bytes[i]) << i;  // memory skips the padding
  }
}

TEST(KVDump, RoundTripsByFileMemoryAndRecord) {
  for (Qnn_DataType_t type : {kU8, kU16}) {
    SCOPED_TRACE(type);
    DumpCache c({{2}, {1, 2}}, 4, 9, type);
    c.setCount(5);
    tevra::test::TempDir dir;
    const auto path = dir.path() / "kv.bin";
    ASSERT_TRUE(c.kv().dumpKVCache(path.string()));
    const std::vector<uint8_t> dump = readFile(path);
    // Zero-filled on purpose: the 1-head layer's block is padded, and a memory dump leaves that
    // padding untouched, so only a zeroed buffer can equal the file.
    std::vector<uint8_t> memory(dump.size());
    dunmar::KVCacheBuffer buffer{memory.data(), memory.size(), 0};
    ASSERT_TRUE(c.kv().dumpKVCache(buffer));
    ASSERT_EQ(memory, dump);

    const auto dlc = dir.path() / "kv.dlc";
    tevra::sim::fixtures::writeBytes(
        dlc, tevra::sim::fixtures::makeDlc({{"records", {{{"name", "genai.artifact.kv"}, {"file", "kv.bin"}}}}},
                                           dir.path()));
    DumpCache target({{2}, {1, 2}}, 4, 9, type, dlc.string());
    for (int how = 0; how < 3; ++how) {
      SCOPED_TRACE(how);
      // Other bytes and a zero count before each load, so that a load which did nothing could not
      // pass on what the previous one left.
      target.fill(99);
      target.setCount(0);
      const uint64_t n = how == 0   ? target.kv().loadKVCache(path.string())
                         : how == 1 ? target.kv().loadKVCache(dump)
                                    : target.kv().loadKVCache(std::string("record://kv"));
      ASSERT_EQ(n, 5u) << target.kv().m_lastError;
      EXPECT_EQ(target.kv().getNPast(), 5);
      EXPECT_EQ(target.kv().getDefaultGroup()->n_kv, 5);
      // The result is compared by dumping again, not by raw cache bytes, because a dump carries
      // just the first 5 of the 8 entries in a row and says nothing about the rest.
      std::vector<uint8_t> again(dump.size());
      dunmar::KVCacheBuffer second{again.data(), again.size(), 0};
      ASSERT_TRUE(target.kv().dumpKVCache(second));
      EXPECT_EQ(again, dump);
    }
    EXPECT_FALSE(target.kv().failed());
  }
}

TEST(KVDump, LoadsRefuseWhatDoesNotFitAndChangeNothing) {
  tevra::test::TempDir dir;
  std::vector<uint8_t> dump;
  {
    DumpCache source({{2, 2}}, 4);
    source.setCount(3);
    ASSERT_TRUE(source.kv().dumpKVCache((dir.path() / "kv.bin").string()));
    dump = readFile(dir.path() / "kv.bin");
  }
  std::vector<uint8_t> nine;  // 9 entries: more than the target's only variant holds
  {
    // The same shape at CL 17 gives rows of 16, enough for 9 entries, while the CL-9 target holds
    // 8.
    DumpCache source({{2, 2}}, 4, 17);
    source.setCount(9);
    ASSERT_TRUE(source.kv().dumpKVCache((dir.path() / "nine.bin").string()));
    nine = readFile(dir.path() / "nine.bin");
  }
  const auto dlc = dir.path() / "kv.dlc";
  tevra::sim::fixtures::writeBytes(
      dlc, tevra::sim::fixtures::makeDlc({{"records", {{{"name", "genai.artifact.kv"}, {"file", "kv.bin"}}}}},
                                         dir.path()));
  // Overwrites bytes in a copy of the good dump and keeps its length, so a single header field is
  // wrong. EF BE at offset 4 reads back as 0xbeef.
  const auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> d = dump;
    std::copy(bytes.begin(), bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(at));
    return d;
  };
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    const char* what;
    std::function<uint64_t(KVManager&)> load;
    std::string message;
    // Set just for the case that asks an existing container for a record it lacks. The case after
    // it asks for the right record name with no container at all, and both give the same kind of
    // message.
    bool container = false;
  };
  const std::vector<Case> cases = {
      {"magic", [&](KVManager& kv) { return kv.loadKVCache(patched(4, {0xEF, 0xBE})); },
       "Incorrect magic number. 0xC0DE. Found 0xbeef"},
      {"empty", [&](KVManager& kv) { return kv.loadKVCache(std::vector<uint8_t>{}); }, "Buffer is empty"},
      {"no file", [&](KVManager& kv) { return kv.loadKVCache(missing); }, "Error opening file " + missing},
      {"no record", [&](KVManager& kv) { return kv.loadKVCache(std::string("record://other")); },
       "Failed to read KV cache DLC record: record://other", true},
      {"no container", [&](KVManager& kv) { return kv.loadKVCache(std::string("record://kv")); },
       "Failed to read KV cache DLC record: record://kv"},
      {"short header", [&](KVManager& kv) { return kv.loadKVCache(std::vector<uint8_t>(dump.begin(), dump.begin() + 10)); },
       "KV cache dump is truncated: 10 bytes, shorter than its header"},
      {"truncated", [&](KVManager& kv) { return kv.loadKVCache(std::vector<uint8_t>(dump.begin(), dump.end() - 1)); },
       "KV cache dump does not match the model: length " + std::to_string(dump.size() - 1) + ", expected " +
           std::to_string(dump.size())},
      {"longer", [&](KVManager& kv) { auto d = dump; d.push_back(0); return kv.loadKVCache(d); },
       "KV cache dump does not match the model: length " + std::to_string(dump.size() + 1) + ", expected " +
           std::to_string(dump.size())},
      {"over capacity", [&](KVManager& kv) { return kv.loadKVCache(nine); },
       "KV cache dump does not fit CacheGroup past_: update_size 9 exceeds its capacity 8"},
      {"num_tensors", [&](KVManager& kv) { return kv.loadKVCache(patched(0, {6})); },
       "KV cache dump does not match the model: num_tensors 6, expected 4"},
      {"n_heads", [&](KVManager& kv) { return kv.loadKVCache(patched(10, {3})); },
       "KV cache dump does not match the model: n_heads 3, expected 2"},
      {"embed_dim", [&](KVManager& kv) { return kv.loadKVCache(patched(12, {5})); },
       "KV cache dump does not match the model: embed_dim 5, expected 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new target for each case, since a refusal leaves the manager failed.
    DumpCache target({{2, 2}}, 4, 9, kU8, c.container ? dlc.string() : "");
    // The dumps carry 3 or 9 entries, so a count of 2 afterwards shows that the refused one was
    // not taken over.
    target.setCount(2);
    const auto before = target.snapshot();
    EXPECT_EQ(c.load(target.kv()), 0u);
    EXPECT_TRUE(target.kv().failed());
    EXPECT_EQ(target.kv().m_lastError, c.message);
    EXPECT_EQ(target.snapshot(), before);
    EXPECT_EQ(target.kv().getNPast(), 2);
    EXPECT_EQ(target.kv().getDefaultGroup()->n_kv, 2);
  }
}

TEST(KVDump, DumpsRefuseWhatTheyCannotWrite) {
  DumpCache c({{2, 2}}, 4);
  c.setCount(3);
  CacheFileSpec spec;
  ASSERT_TRUE(c.kv().getCacheSpec(spec));
  const uint64_t size = c.kv().getDumpSize(spec);
  // The vector is one byte longer than the buffer admits to. With a 144-byte dump the buffer
  // claims 147, leaving 143 from position 4, while the vector has 148. A dump that ignored the
  // limit would still land inside the vector and be caught by the 0x33 check.
  std::vector<uint8_t> memory(size + 4, 0x33);
  dunmar::KVCacheBuffer buffer{memory.data(), size + 3, 4};  // one byte short from position 4
  EXPECT_FALSE(c.kv().dumpKVCache(buffer));
  EXPECT_EQ(c.kv().m_lastError, "KV cache buffer too small: the dump needs " + std::to_string(size) +
                                    " bytes at position 4, the buffer holds " + std::to_string(size + 3));
  EXPECT_EQ(buffer.position, 4u);
  EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](uint8_t v) { return v == 0x33; }));
  c.clearError();

  tevra::test::TempDir dir;
  // A device is no file to dump into: refused at the open.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_FALSE(c.kv().dumpKVCache(std::string("/dev/full")));
    EXPECT_EQ(c.kv().m_lastError, "Error opening file /dev/full");
    c.clearError();
  }
  {
    // A write that fails part way.
    const std::string cut = (dir.path() / "cut").string();
    // Half the dump's size lets the file open and start, so the error is the one for writing, not
    // the one for opening.
    tevra::test::FileSizeLimit room(size / 2);
    EXPECT_FALSE(c.kv().dumpKVCache(cut));
    EXPECT_EQ(c.kv().m_lastError, "Error writing file " + cut);
    c.clearError();
  }
  // The parent directory does not exist, and the dump does not create it.
  const std::string noDir = (dir.path() / "no" / "kv").string();
  EXPECT_FALSE(c.kv().dumpKVCache(noDir));
  EXPECT_EQ(c.kv().m_lastError, "Error opening file " + noDir);
  c.clearError();

  // A 16-bit field ends at 65535, and 70000 cut to it would read as 4464. The cache has only 8
  // entries per row, so the refusal also has to come before any row is read.
  c.setCount(70000);  // more entries than the header's 16 bits hold
  EXPECT_FALSE(c.kv().getCacheSpec(spec));
  EXPECT_FALSE(c.kv().dumpKVCache((dir.path() / "kv").string()));
  EXPECT_EQ(c.kv().m_lastError,
            "Cannot dump the KV cache: a count exceeds its field (tensors 4, heads 2, embed 4, entries 70000)");
  // The counts are checked before the file is opened, so no empty or partial file is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "kv"));
}

TEST(KVDump, GroupsHoldingDifferentCountsAreNotDumped) {
  KVFixture f;
  f.graph.addKVPair("past_", 0, 0, 1, 2, 8, 1, kU8);
  f.graph.addKVPair("swa_", 1, 0, 1, 2, 8, 1, kU8);
  f.graph.build();
  KVManager& kv = f.make();
  kv.registerVariant(1, 9, dunmar::DECODER);
  f.addGroup("past_", false, 1, 1);
  // The final 1 is the first layer id, matching the layer under which the swa_ pair was added to
  // the graph.
  f.addGroup("swa_", false, 1, 1, {}, 1);
  kv.initialize(9, "past_");
  ASSERT_FALSE(kv.failed()) << kv.m_lastError;
  // The header has a single entry count for the whole dump, so 4 and 3 cannot both be described.
  // The message names the group that differs from past_.
  kv.getCacheGroups().at("past_").n_kv = 4;
  kv.getCacheGroups().at("swa_").n_kv = 3;
  std::vector<uint8_t> memory(4096);
  dunmar::KVCacheBuffer buffer{memory.data(), memory.size(), 0};
  EXPECT_FALSE(kv.dumpKVCache(buffer));
  EXPECT_EQ(kv.m_lastError, "Cannot dump the KV cache: CacheGroup swa_ holds 3 entries, CacheGroup past_ 4");
  EXPECT_EQ(buffer.position, 0u);
}

TEST(KVDump, MemBufSeeksOnlyInsideItsBytes) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  dunmar::membuf source(bytes, sizeof(bytes));
  std::istream in(&source);
  in.seekg(3);
  EXPECT_EQ(in.get(), 4);
  in.seekg(-1, std::ios::cur);
  EXPECT_EQ(in.get(), 4);
  // The previous read left the position at 4, the end, so one step further would be 5.
  in.seekg(1, std::ios::cur);  // past the end: refused, the stream fails
  EXPECT_TRUE(in.fail());
  // A failed stream ignores further seeks and reports -1 as its position, so the state has to be
  // cleared before each new attempt.
  in.clear();
  in.seekg(-5, std::ios::end);
  EXPECT_TRUE(in.fail());
  in.clear();
  // The end itself is a valid target, unlike anything beyond it: the position is 4 and the next
  // read finds end of file.
  in.seekg(0, std::ios::end);
  EXPECT_EQ(in.tellg(), 4);
  EXPECT_EQ(in.get(), std::char_traits<char>::eof());
}

}  // namespace kv_dump_test
}  // namespace
