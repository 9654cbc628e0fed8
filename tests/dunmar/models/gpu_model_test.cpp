// The GPU model on the GPU backend stand-in with dma-buf buffers: set-up refusals and the
// shared buffers, the graph chosen and the iterations run, the context bound, the half mask
// rows, the cache hooks around every CPU access, KV files (sizes, round trip, refusals, a
// read failing after the checks), 8-bit KV heads, and one tensor set per engine state.
#include <linux/dma-buf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "GpuModelFixture.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"
#include "dunmar/qnn/DmaSystem.hpp"
#include "models/NspModelFixture.hpp"
#include "support/Capture.hpp"
#include "support/TestIOBuffer.hpp"

namespace {
namespace gpu_model_test {

using nlohmann::json;
using namespace tevra::test::gpu;
using dunmar::QnnGpuModel;
using tevra::test::DmaDevice;
using tevra::test::FdCapture;

std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

class GpuModelTest : public GpuFixture {};

TEST_F(GpuModelTest, SetUpRefusals) {
  const std::string file = writeBinary(json::array({gpuDecoder()}));
  std::filesystem::create_directory(dir.path() / "sub");
  auto p = params("sub");
  EXPECT_EQ(messageOf([&] { QnnGpuModel m(env, p); }),
            "Qnn-Gpu-Model : Can't access model file : " + (dir.path() / "sub").string());

  QnnGpuModel wrongVocab(env, params(file, 128, 500));
  ASSERT_TRUE(wrongVocab.initializeModel());
  ASSERT_TRUE(wrongVocab.initializeIOTensors());
  EXPECT_FALSE(wrongVocab.initializeTensorPointers());
  EXPECT_TRUE(capture.logged("Incorrect Vocab Size specified in the config."));
}

// A graph whose query length cannot be read (no "input_ids", ids that are not 32-bit integers,
// a length of 0) fails the model's set-up, also beside a good graph.
TEST_F(GpuModelTest, AGraphWithoutAQueryLengthFailsTheSetUp) {
  using tevra::test::simGraph;
  using tevra::test::simTensor;
  const json logits = simTensor("logits", "float16", {1, 1, 8, 512}, 1.0, 0, "APP_READ");
  const struct {
    const char* name;
    json ids;
  } cases[] = {
      {"no input_ids", simTensor("token_ids", "int32", {1, 1, 1, 8})},
      {"float ids", simTensor("input_ids", "float32", {1, 1, 1, 8})},
      {"16-bit ids", simTensor("input_ids", "int16", {1, 1, 1, 8})},
      {"query length 0", simTensor("input_ids", "int32", {1, 1, 1, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    const json bad = simGraph("bad_ar8_cl128", {c.ids}, {logits});
    bytes = tevra::sim::fixtures::makeContextBinary({{"graphs", {bad}}, {"models", {gpuDecoder()}}});
    tevra::sim::fixtures::writeBytes(dir.path() / "bad.bin", bytes);
    QnnGpuModel m(env, params("bad.bin"));
    EXPECT_FALSE(m.initializeModel());
    EXPECT_TRUE(capture.logged("Qnn-Gpu-Model : model with invalid query length found"));
    EXPECT_FALSE(capture.loggedPrefix("Qnn-Gpu-Model : model init complete"));
  }
  // The same binary without the bad graph sets up.
  QnnGpuModel good(env, params(writeBinary(json::array({gpuDecoder()}))));
  EXPECT_TRUE(good.initializeModel());
}

TEST_F(GpuModelTest, GraphsByQueryLengthShareTheLargestBuffers) {
  // Two graphs of query length 1 (index 0 and 2 in the binary): the lower index wins.
  json second = gpuDecoder({1});
  second["prefix"] = "zz";
  const std::string file = writeBinary(json::array({gpuDecoder({1, 32}), second}));
  auto m = model(params(file));
  ASSERT_EQ(m->graphs().size(), 2u);
  EXPECT_EQ(m->graphs().begin()->first, 32u);
  EXPECT_EQ(m->graphs().at(1).second, "gpu_ar1_cl128");
  EXPECT_EQ(m->kvHeads(), 2u);  // taken from the KV tensors
  EXPECT_EQ(m->headDim(), 16u);
  std::vector<float> logits;
  ASSERT_EQ(m->runInference({5}, {}, logits, false), 1u);
  EXPECT_EQ(executions("gpu_ar1_cl128"), 1u);
  EXPECT_EQ(executions("zz_ar1_cl128"), 0u);
}

TEST_F(GpuModelTest, IterationsOfTheChosenGraph) {
  struct Case {
    std::vector<uint32_t> queries;
    size_t tokens;
    uint64_t small, large;  // executions of the smallest and the largest graph
  };
  const Case cases[] = {{{1, 32}, 1, 1, 0}, {{1, 32}, 5, 0, 1}, {{1, 32}, 32, 0, 1}, {{1, 32}, 33, 0, 2},
                        {{32}, 100, 4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens);
    gpu.sym<void (*)()>("TvSimHtp_reset")();
    const std::string file = writeBinary(json::array({gpuDecoder(c.queries)}));
    auto m = model(params(file));
    std::vector<float> logits = {7.0f};
    ASSERT_EQ(m->runInference(prompt(c.tokens), {}, logits, true), c.tokens);
    // Appended after what the vector held.
    EXPECT_EQ(logits.size(), 1 + c.tokens * 512);
    EXPECT_EQ(m->nPast(), c.tokens);
    EXPECT_EQ(executions("gpu_ar" + std::to_string(c.queries.front()) + "_cl128"), c.small);
    EXPECT_EQ(executions("gpu_ar" + std::to_string(c.queries.back()) + "_cl128"), c.large);
    // The rows kept follow the held value, and the last is the row a last-row run gives in
    // place of a longer vector's contents.
    auto last = model(params(file));
    std::vector<float> row(1000, 7.0f);
    ASSERT_EQ(last->runInference(prompt(c.tokens), {}, row, false), 1u);
    EXPECT_EQ(logits.front(), 7.0f);
    EXPECT_EQ(std::vector<float>(logits.end() - 512, logits.end()), row);
  }
}

TEST_F(GpuModelTest, ContextBoundMaskRowsAndBracketedAccess) {
  const std::string file = writeBinary(json::array({gpuDecoder({1, 32}, 64)}));
  auto m = model(params(file, 64));
  DmaDevice::takeSyncs();
  std::vector<float> logits;
  ASSERT_EQ(m->runInference(prompt(3), {}, logits, false), 1u);
  EXPECT_EQ(logits.size(), 512u);
  // Every CPU access is one bracket: start then end of the same kind on the same buffer.
  const auto syncs = DmaDevice::takeSyncs();
  ASSERT_FALSE(syncs.empty());
  ASSERT_EQ(syncs.size() % 2, 0u);
  for (size_t i = 0; i < syncs.size(); i += 2) {
    EXPECT_EQ(syncs[i].first, syncs[i + 1].first);
    EXPECT_TRUE((syncs[i].second == 2 && syncs[i + 1].second == 6) || (syncs[i].second == 1 && syncs[i + 1].second == 5));
  }
  ASSERT_NE(m->ioTensor(), nullptr);
  // More tokens than the context holds: refused before anything is written.
  EXPECT_EQ(messageOf([&] { m->runInference(prompt(62), {}, logits, false); }),
            "Called inference with more tokens than model supports: 62 vs. 64");
  EXPECT_EQ(m->nPast(), 3u);
  EXPECT_EQ(m->runInference(prompt(61), {}, logits, false), 1u);
  EXPECT_EQ(m->nPast(), 64u);
  // A caller's attention map cannot be applied: refused.
  ASSERT_TRUE(m->reset());
  EXPECT_EQ(m->runInference(prompt(2), {1, 1}, logits, false), 0u);
  EXPECT_EQ(m->nPast(), 0u);
}

TEST_F(GpuModelTest, KVFilesRoundTripAndRefusals) {
  const std::string file = writeBinary(json::array({gpuDecoder({1, 32})}));
  auto m = model(params(file));
  const std::string path = (dir.path() / "kv").string();
  ASSERT_TRUE(m->saveKVCache(path));
  EXPECT_EQ(std::filesystem::file_size(path), 16u);
  EXPECT_EQ(m->loadKVCache(path), 0u);

  std::vector<float> first, again;
  ASSERT_EQ(m->runInference(prompt(10), {}, first, false), 1u);
  ASSERT_TRUE(m->saveKVCache(path));
  // 8 tensors (4 layers, key and value) of 2 heads x 16 x 10 halves.
  EXPECT_EQ(std::filesystem::file_size(path), 16u + 8 * 2 * 16 * 10 * 2);
  ASSERT_EQ(m->runInference({3}, {}, first, false), 1u);
  ASSERT_TRUE(m->reset());
  ASSERT_EQ(m->loadKVCache(path), 10u);
  ASSERT_EQ(m->runInference({3}, {}, again, false), 1u);
  EXPECT_EQ(again, first);

  struct Case {
    const char* name;
    std::function<void(std::vector<char>&)> damage;
    const char* line;
  };
  const Case cases[] = {
      {"bad magic", [](std::vector<char>& b) { b[4] = 0; b[5] = 0; }, "Qnn-Gpu-Model : loadKVCache expected 49374 found 0x0"},
      {"short body", [](std::vector<char>& b) { b.resize(b.size() - 1); }, nullptr},
      {"other head size", [](std::vector<char>& b) { b[12] = 8; }, nullptr},
  };
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The next token's logits over the cache as it is; a refused file must not change them.
  std::vector<float> before, after;
  ASSERT_EQ(m->runInference({5}, {}, before, false), 1u);
  ASSERT_TRUE(m->setNPast(11));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> bad = good;
    c.damage(bad);
    const std::string badPath = (dir.path() / "bad").string();
    std::ofstream(badPath, std::ios::binary | std::ios::trunc).write(bad.data(), static_cast<std::streamsize>(bad.size()));
    capture.clear();
    EXPECT_EQ(m->loadKVCache(badPath), 0u);
    EXPECT_EQ(m->nPast(), 11u);  // unchanged
    if (c.line) {
      EXPECT_TRUE(capture.logged(c.line));
    }
  }
  ASSERT_EQ(m->runInference({5}, {}, after, false), 1u);
  EXPECT_EQ(after, before);
  EXPECT_EQ(messageOf([&] { m->saveKVCache((dir.path() / "none" / "kv").string()); }),
            "Failed to write to cache file. Please re-check path");
}

std::vector<char> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(GpuModelTest, KVFilesRestoreEveryRow) {
  // 10 positions scatter each key row by itself; a full context reads rows that meet as one.
  for (const size_t n : {size_t{10}, size_t{128}}) {
    SCOPED_TRACE(n);
    const std::string file = writeBinary(json::array({gpuDecoder({1, 32})}));
    auto m = model(params(file));
    const std::string saved = (dir.path() / "saved").string(), again = (dir.path() / "again").string();
    std::vector<float> logits;
    ASSERT_EQ(m->runInference(prompt(n), {}, logits, false), 1u);
    ASSERT_TRUE(m->saveKVCache(saved));
    ASSERT_TRUE(m->reset());
    ASSERT_TRUE(m->saveKVCache(again));
    ASSERT_NE(fileBytes(again), fileBytes(saved));  // the reset cleared rows the file holds
    ASSERT_EQ(m->loadKVCache(saved), n);
    ASSERT_TRUE(m->saveKVCache(again));
    EXPECT_EQ(fileBytes(again), fileBytes(saved));
  }
}

// The KV file that the next cache write truncates to its header and first tensor's block:
// the reads of the later tensors end early, after every check has passed.
std::string g_truncated;
uint64_t g_keep = 0;
bool heapOnly(const char* path) { return std::string(path) == "/dev/dma_heap"; }
int truncateOnFirstWrite(int, uint64_t flags) {
  if (flags == (DMA_BUF_SYNC_START | DMA_BUF_SYNC_WRITE) && !g_truncated.empty()) {
    EXPECT_EQ(::truncate(g_truncated.c_str(), static_cast<off_t>(g_keep)), 0);
    g_truncated.clear();
  }
  return 0;
}

TEST_F(GpuModelTest, KVReadFailingAfterTheChecksLeavesTheCacheEmpty) {
  const std::string file = writeBinary(json::array({gpuDecoder({1, 32})}));
  auto m = model(params(file));
  const std::string path = (dir.path() / "kv").string();
  std::vector<float> logits, fresh, after;
  ASSERT_EQ(m->runInference(prompt(10), {}, logits, false), 1u);
  ASSERT_TRUE(m->saveKVCache(path));
  // The next token's logits over an empty cache.
  ASSERT_TRUE(m->reset());
  ASSERT_EQ(m->runInference({3}, {}, fresh, false), 1u);
  ASSERT_EQ(m->runInference(prompt(5), {}, logits, false), 1u);
  ASSERT_EQ(m->nPast(), 6u);

  g_truncated = path;
  g_keep = 16 + 2 * 16 * 10 * 2;  // the header and the first tensor: 2 heads x 16 x 10 halves
  dunmar::detail::setDmaSystemForTest(&heapOnly, &truncateOnFirstWrite);
  capture.clear();
  EXPECT_EQ(m->loadKVCache(path), 0u);
  EXPECT_TRUE(g_truncated.empty());  // the file did shrink mid-load
  EXPECT_EQ(std::filesystem::file_size(path), g_keep);
  EXPECT_EQ(m->nPast(), 0u);
  EXPECT_TRUE(capture.logged("Qnn-Gpu-Model : loadKVCache error reading file : " + path));
  ASSERT_EQ(m->runInference({3}, {}, after, false), 1u);
  EXPECT_EQ(after, fresh);
}

// A failed cache sync of the buffers fails the operation that needed it, with the hook's
// line; nothing reports success over memory it could not prepare. Syncs that work again leave
// the model usable.
TEST_F(GpuModelTest, AFailedCacheSyncFailsTheOperation) {
  const std::string file = writeBinary(json::array({gpuDecoder({1, 32})}));
  auto m = model(params(file));
  const std::string saved = (dir.path() / "kv").string(), other = (dir.path() / "other").string();
  std::vector<float> logits, before, after;
  ASSERT_EQ(m->runInference(prompt(10), {}, logits, false), 1u);
  ASSERT_TRUE(m->saveKVCache(saved));
  ASSERT_EQ(m->runInference({3}, {}, before, false), 1u);
  ASSERT_TRUE(m->reset());
  ASSERT_EQ(m->loadKVCache(saved), 10u);

  dunmar::CacheFileSpec head;
  head.embed_dim = static_cast<uint16_t>(m->headDim());
  head.update_size = 1;
  const std::vector<uint8_t> data(2 * m->headDim(), 128);
  const double scales[] = {1.0, 1.0};
  struct Case {
    const char* what;
    std::function<bool()> succeeds;
  };
  const std::vector<Case> cases = {
      {"run", [&] { return m->runInference({3}, {}, logits, false) != 0; }},
      {"save", [&] { return m->saveKVCache(other); }},
      {"load", [&] { return m->loadKVCache(saved) != 0; }},
      {"head", [&] { return m->setKVHead(head, 0, 0, data.data(), scales); }},
      {"reset", [&] { return m->reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FdCapture err(2);
    DmaDevice::failSyncWith(-1);
    EXPECT_FALSE(c.succeeds());
    DmaDevice::failSyncWith(0);
    EXPECT_NE(err.take().find("The DMA_BUF_IOCTL_SYNC operation returned -1"), std::string::npos);
  }
  // The refused load left no rows counted; with syncs working the model answers as before.
  EXPECT_EQ(m->nPast(), 0u);
  ASSERT_TRUE(m->reset());
  ASSERT_EQ(m->loadKVCache(saved), 10u);
  ASSERT_EQ(m->runInference({3}, {}, after, false), 1u);
  EXPECT_EQ(after, before);
}

TEST_F(GpuModelTest, KVHeadsFromEightBitData) {
  // Head size 2, so the described two-token head fits.
  json tiny = gpuDecoder({1});
  tiny["hidden"] = 8;
  tiny["head_dim"] = 2;
  tiny["rope_dim"] = 1;
  const std::string file = writeBinary(json::array({tiny}));
  auto m = model(params(file));
  ASSERT_EQ(m->headDim(), 2u);
  dunmar::CacheFileSpec spec;
  spec.embed_dim = 2;
  spec.update_size = 2;
  const uint8_t data[] = {128, 129, 130, 131, 126, 127, 128, 128};
  const double scales[] = {0.5, 2.0};
  ASSERT_TRUE(m->setKVHead(spec, 1, 1, data, scales));
  EXPECT_EQ(m->nPast(), 2u);
  const std::string path = (dir.path() / "kv").string();
  ASSERT_TRUE(m->saveKVCache(path));
  // Blocks in KV-list order (layer 0 key, value, layer 1 key, value, ...): head 1 of layer 1.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t block = 2 * 2 * 2 * 2;  // heads x dims x tokens x 2 bytes
  auto half = [&](size_t tensor, size_t index) {
    uint16_t h;
    std::memcpy(&h, &b[16 + tensor * block + index * 2], 2);
    return h;
  };
  // Keys [h][e][n]: head 1 rows (e 0: positions 0, 1), (e 1: positions 0, 1).
  EXPECT_EQ(half(2, 4), 0x0000);  // 0
  EXPECT_EQ(half(2, 5), 0x3C00);  // 1
  EXPECT_EQ(half(2, 6), 0x3800);  // 0.5
  EXPECT_EQ(half(2, 7), 0x3E00);  // 1.5
  // Values [h][n][e]: (-4, -2), (0, 0).
  EXPECT_EQ(half(3, 4), 0xC400);
  EXPECT_EQ(half(3, 5), 0xC000);
  EXPECT_EQ(half(3, 6), 0x0000);
  EXPECT_EQ(half(3, 7), 0x0000);

  struct Refused {
    uint32_t layer, head;
    uint16_t dims, tokens;
  };
  for (const Refused& r : {Refused{9, 0, 2, 2}, Refused{0, 2, 2, 2}, Refused{0, 0, 3, 2}, Refused{0, 0, 2, 129}}) {
    spec.embed_dim = r.dims;
    spec.update_size = r.tokens;
    std::vector<uint8_t> big(2u * r.tokens * r.dims, 128);
    EXPECT_FALSE(m->setKVHead(spec, r.layer, r.head, big.data(), scales));
    EXPECT_EQ(m->nPast(), 2u);
  }
}

TEST_F(GpuModelTest, OneTensorSetPerEngineState) {
  const std::string file = writeBinary(json::array({gpuDecoder({1, 32})}));
  auto p = params(file);
  p.sharedEngine = true;
  auto m = model(p);
  auto a = std::make_shared<dunmar::EngineState>(env, nullptr);
  auto b = std::make_shared<dunmar::EngineState>(env, nullptr);
  std::vector<float> logitsA, logitsB, alone;
  // Without an applied state there are no tensors: refused, not a crash.
  EXPECT_EQ(m->runInference(prompt(3), {}, logitsA, false), 0u);

  ASSERT_TRUE(m->applyEngineState(a));  // event 3: a set of its own
  ASSERT_EQ(m->runInference(prompt(7), {}, logitsA, false), 1u);
  m->saveEngineStatePosition(a.get());
  ASSERT_TRUE(m->applyEngineState(b));  // event 3 again
  EXPECT_EQ(m->nPast(), 0u);
  ASSERT_EQ(m->runInference(prompt(4, 1), {}, logitsB, false), 1u);
  m->saveEngineStatePosition(b.get());
  ASSERT_TRUE(m->applyEngineState(a));  // event 0: A's set and position come back
  EXPECT_EQ(m->nPast(), 7u);
  // reset, save and setKVHead on A leave B's set alone.
  ASSERT_TRUE(m->reset());
  ASSERT_TRUE(m->saveKVCache((dir.path() / "a").string()));
  ASSERT_TRUE(m->applyEngineState(b));
  EXPECT_EQ(m->nPast(), 4u);
  ASSERT_EQ(m->runInference({9}, {}, logitsB, false), 1u);
  // B continued from its own 4 positions: as a separate run of the same tokens.
  auto single = model(params(file));
  std::vector<int32_t> bTokens = prompt(4, 1);
  bTokens.push_back(9);
  ASSERT_EQ(single->runInference(bTokens, {}, alone, false), 1u);
  EXPECT_EQ(logitsB, alone);

  // A state whose buffers ask to be allocated again, and an unknown state to be registered.
  auto unknown = std::make_shared<dunmar::EngineState>(env, nullptr);
  auto io = std::make_shared<tevra::test::InitialisedIOBuffer>();
  unknown->setIOTensor(io);
  ASSERT_TRUE(io->setEvent(dunmar::IO_ALLOCATE_EVENT));
  EXPECT_FALSE(m->applyEngineState(unknown));
  EXPECT_TRUE(capture.logged("ALLOCATE_EVENT not supported in shared engine mode"));
  ASSERT_TRUE(io->setEvent(dunmar::IO_REGISTER_EVENT));
  EXPECT_EQ(messageOf([&] { m->applyEngineState(unknown); }), "Dialog state not found in tensor map");
}

}  // namespace gpu_model_test
}  // namespace
