// Start-up of the QNN wrapper from context binaries on the stand-ins: graph metadata, the IO
// size plan, contexts one by one and as an asynchronous list with their IO buffers
// registered, refusals, execution by name, performance profile and context priority.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BufferSim.hpp"
#include "SimFixtures.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "support/Capture.hpp"
#include "support/Paths.hpp"

namespace {
namespace qnn_htp_startup_test {

namespace fs = std::filesystem;
namespace fx = tevra::sim::fixtures;
using dunmar::IOTensor;
using dunmar::QnnApi;
using dunmar::QnnApiTestAccess;
using nlohmann::json;
using tevra::test::FdCapture;
using tevra::test::handleText;
using tevra::test::htpPath;
using tevra::test::QnnSim;
using tevra::test::records;
using tevra::test::RpcSim;
using tevra::test::TempDir;

// An element is one byte wide, so the second dimension is also the size in bytes. The type
// defaults to APP_WRITE even for outputs, which is enough for tests that only read the metadata or
// the size plan.
json tensor(const std::string& name, uint32_t bytes, const char* type = "APP_WRITE") {
  return {{"name", name}, {"type", type}, {"data_type", "ufixed8"}, {"quant", {{"scale", 1.0}, {"offset", 0}}},
          {"dims", {1, bytes}}};
}

// A graph whose first output is a byte copy of its first input (when their sizes agree).
json copyGraph(const std::string& name, std::vector<json> inputs, std::vector<json> outputs) {
  // Both lists need at least one entry, because the first of each is compared. With unequal
  // shapes, such as 100 and 50 bytes, the graph gets no program and serves only for its metadata
  // and buffer layout.
  json g = {{"name", name}, {"inputs", inputs}, {"outputs", outputs}};
  if (inputs[0]["dims"] == outputs[0]["dims"]) g["program"] = {{"copy", "out0", "in0"}};
  return g;
}

// Writes one file per array of graphs. The position in the list becomes the file's context index,
// so paths[1] is the binary of context 1.
struct Binaries {
  TempDir dir;
  std::vector<std::string> paths;
  explicit Binaries(const std::vector<json>& graphsPerBinary) {
    for (size_t i = 0; i < graphsPerBinary.size(); ++i) {
      const fs::path p = dir.path() / ("model" + std::to_string(i) + ".bin");
      fx::writeBytes(p, fx::makeContextBinary({{"graphs", graphsPerBinary[i]}}));
      paths.push_back(p.string());
    }
  }
};

// The order of the members matters: io is built from the interface of api, so api must be declared
// first.
struct Wrapper {
  std::unique_ptr<QnnApi> api = std::make_unique<QnnApi>(nullptr, std::make_shared<tevra::ResourceManager>());
  std::shared_ptr<IOTensor> io = std::make_shared<IOTensor>(IOTensor::kSharedMemory, api->getInterface());
  Wrapper() { api->setIOTensor(io); }
  // The defaults give a plain start, one context at a time, without a spill-fill buffer. With
  // fromBinaries false the metadata pass is skipped and the paths are treated as model libraries.
  bool start(const std::vector<std::string>& paths, bool async = false, uint64_t spillFill = 0,
             bool fromBinaries = true, bool sharedEngine = false) {
    // The models read the graph metadata first.
    if (fromBinaries && !api->populateGraphBinaryInfo(paths, true)) return false;
    return api->initializeHtp(htpPath(), paths, {"", ""}, {}, fromBinaries, false, spillFill, true, async, 0,
                              false, false, {}, false, false, sharedEngine, QNN_LOG_LEVEL_WARN, {});
  }
};

TEST(QnnHtpMetadata, GraphsOfEveryBinaryAreRecorded) {
  QnnSim sim;
  Binaries bins({json::array({copyGraph("a", {tensor("x", 8)}, {tensor("y", 8)})}),
                 json::array({copyGraph("b", {tensor("x", 8)}, {tensor("z", 8)})})});
  Wrapper w;
  ASSERT_TRUE(w.api->populateGraphBinaryInfo(bins.paths, true));
  EXPECT_EQ(w.api->getGraphsCount(), 2u);
  // Graph indexes run on across the binaries in path order. With one graph in each, graph 1 is "b"
  // of context 1, and the per-context counts are 1 and 1.
  EXPECT_EQ(QnnApiTestAccess::graphsPerContext(*w.api), (std::vector<uint32_t>{1, 1}));
  const auto& ctx = QnnApiTestAccess::contextIndexOfGraph(*w.api);
  EXPECT_EQ(ctx.at(0), 0u);
  EXPECT_EQ(ctx.at(1), 1u);
  EXPECT_STREQ((*w.api->getGraphsInfo())[1]->graphName, "b");

  // An empty file stops at its index; earlier binaries stay recorded.
  const std::string empty = (bins.dir.path() / "empty.bin").string();
  std::ofstream(empty).close();
  Wrapper second;
  FdCapture err(2);
  EXPECT_FALSE(second.api->populateGraphBinaryInfo({bins.paths[0], empty}, false));
  EXPECT_EQ(err.take(),
            "[ERROR] \"Received path to an empty file for context index = 1. Nothing to deserialize.\"\n");
  // A failed pass is not rolled back: the graph of binary 0 stays counted, so a count above zero
  // does not mean that the call succeeded.
  EXPECT_EQ(second.api->getGraphsCount(), 1u);

  // Records are read in mmap mode only; a record without a container is refused, not thrown.
  Wrapper third;
  std::shared_ptr<uint8_t> buffer;
  const QnnSystemContext_BinaryInfo_t* info = nullptr;
  FdCapture err2(2);
  // Two refusals are gathered in one capture. The direct call passes false for mmap mode and is
  // turned down for that, while the pass below uses mmap mode and gets as far as asking for the
  // record's size.
  EXPECT_FALSE(third.api->mapAndGetContextBinaryInfo(false, buffer, "record://model.bin", 4096, 0, false, nullptr, info));
  EXPECT_FALSE(third.api->populateGraphBinaryInfo({"record://model.bin"}, true));
  const std::string text = err2.take();
  // Only the start of the text is compared, as the rest of the second message is left open.
  EXPECT_EQ(text.rfind("[ERROR] \"DLC is not supported in non-mmap mode\"\n[ERROR] \"Failed to get DLC record size", 0),
            0u)
      << text;
}

// A binary without weights cut right after its graph table: shorter than a page.
std::vector<uint8_t> subPageBinary(const json& graphs) {
  // Builds a normal binary and shortens it. The table's size is read from the header at offset 40,
  // and the new length is 128 plus that size, so a table of 600 bytes would leave 728.
  std::vector<uint8_t> b = fx::makeContextBinary({{"graphs", graphs}});
  uint64_t metaSize = 0;
  std::memcpy(&metaSize, b.data() + 40, 8);
  const uint64_t size = 128 + metaSize;
  // The cut drops bytes from the end only, so the header offsets used below stay valid. The size
  // field at 24 must then agree with the shorter file, and the two fields at 48 and 56 are cleared
  // because nothing follows the table any more.
  b.resize(size);
  const uint64_t zero = 0;
  std::memcpy(b.data() + 24, &size, 8);
  std::memcpy(b.data() + 48, &zero, 8);
  std::memcpy(b.data() + 56, &zero, 8);
  return b;
}

TEST(QnnHtpMetadata, SubPageBinaryIsMappedWithoutAdvice) {
  QnnSim sim;
  RpcSim rpc;
  TempDir dir;
  const std::string path = (dir.path() / "small.bin").string();
  fx::writeBytes(path, subPageBinary(json::array({copyGraph("a", {tensor("x", 8)}, {tensor("y", 8, "APP_READ")})})));
  // Guards the premise of the test: if the graph table ever grew to a page, the checks below would
  // no longer cover the short case.
  ASSERT_LT(fs::file_size(path), 4096u);
  Wrapper w;
  FdCapture err(2);
  ASSERT_TRUE(w.start({path}));
  const std::string text = err.take();
  EXPECT_EQ(text.find("advise"), std::string::npos) << text;
  EXPECT_EQ(w.api->getGraphsCount(), 1u);
  // A graph handle shows that the start went through to a created context and did not stop at the
  // metadata.
  EXPECT_NE((*w.api->getGraphsInfo())[0]->graph, nullptr);
}

TEST(QnnHtpMetadata, PreloadedCacheOfAnotherKindIsRefused) {
  QnnSim sim;
  Binaries bins(std::vector<json>{json::array({copyGraph("a", {tensor("x", 8)}, {tensor("y", 8)})})});
  auto rm = std::make_shared<tevra::ResourceManager>();
  auto env = dunmar::Env::create(rm);
  auto cache = std::make_shared<dunmar::Env::Cache>();
  // The preloading tests use kind 2, which is accepted. The paths here are good binaries, yet no
  // graph is recorded, so the wrapper does not fall back to reading the files when the cache is of
  // another kind.
  cache->tevra_dialog_ex_ver = 1;
  env->setCache(cache);
  QnnApi api(nullptr, rm, env);
  FdCapture err(2);
  EXPECT_FALSE(api.populateGraphBinaryInfo(bins.paths, true));
  EXPECT_EQ(err.take(), "[ERROR] \"not support tevra_dialog_ex_ver(for create model) = 1\"\n");
  EXPECT_EQ(api.getGraphsCount(), 0u);
}

TEST(QnnHtpSizePlan, SharedNamesJoinTheirContexts) {
  QnnSim sim;
  Binaries bins({json::array({copyGraph("a", {tensor("x", 100)}, {tensor("y", 50)})}),
                 json::array({copyGraph("b", {tensor("x", 120)}, {tensor("z", 10)})})});
  Wrapper w;
  ASSERT_TRUE(w.api->populateGraphBinaryInfo(bins.paths, true));
  // The plan needs nothing but the recorded metadata, so it is run directly, without creating a
  // context or allocating memory.
  ASSERT_TRUE(w.api->parseIOTensorsAndAccumulate());
  using Sizes = std::unordered_map<std::string, uint64_t>;
  const auto& chunks = QnnApiTestAccess::chunkSizes(*w.api);
  EXPECT_EQ(chunks.size(), 3u);
  // The keys act as a set of bits, 1 for context 0, 2 for context 1 and 3 for both. Sizes are
  // rounded up to a multiple of 8, so 50 becomes 56 and 10 becomes 16. "x" is wanted with 100 and
  // 120 bytes and gets the larger, 120.
  EXPECT_EQ(chunks.at(1), (Sizes{{"y", 56}}));
  EXPECT_EQ(chunks.at(2), (Sizes{{"z", 16}}));
  EXPECT_EQ(chunks.at(3), (Sizes{{"x", 120}}));
}

TEST(QnnHtpSizePlan, KvOutputCarriesItsInput) {
  QnnSim sim;
  RpcSim rpc;
  Binaries bins(std::vector<json>{json::array({copyGraph("kv", {tensor("past_key_0_in", 32), tensor("x", 8)},
                                        {tensor("past_key_0_out", 16, "APP_READ")})})});
  Wrapper w;
  // The prefix and the graph types steer the size plan, so they have to be set before start, which
  // makes the plan.
  w.api->setCacheGroupPrefixes({"past_"});
  w.api->setGraphTypes({{"kv", dunmar::DEFAULT}});
  ASSERT_TRUE(w.start(bins.paths));
  const auto& chunks = QnnApiTestAccess::chunkSizes(*w.api);
  ASSERT_EQ(chunks.size(), 1u);
  // The output's entry covers both tensors, 32 bytes of input and 16 of output, which makes 48.
  // The input gets no entry of its own.
  EXPECT_EQ(chunks.at(1).at("past_key_0_out"), 48u);
  EXPECT_EQ(chunks.at(1).count("past_key_0_in"), 0u);
  GraphInfo_t* g = (*w.api->getGraphsInfo())[0];
  // The pair holds the allocation and the byte offset inside it. The input sits at that offset and
  // the output 32 bytes further, right behind the input.
  const auto& where = w.api->getTensorAllocInfo()->at("past_key_0_out");
  auto* base = static_cast<uint8_t*>(w.io->getBuffer(uint64_t{where.first}));
  EXPECT_EQ(w.io->getBuffer(&g->inputTensors[0]), base + where.second);
  EXPECT_EQ(w.io->getBuffer(&g->outputTensors[0]), base + where.second + 32);
}

// Elements are two bytes wide here, so a shape of 1 x 2 x 8 x 4 takes 128 bytes.
json tensor4(const std::string& name, std::vector<uint32_t> dims, const char* type = "APP_WRITE") {
  return {{"name", name}, {"type", type}, {"data_type", "ufixed16"}, {"quant", {{"scale", 1.0}, {"offset", 0}}},
          {"dims", dims}};
}

// A prefill graph's cache output carries the group's whole cache in its own element width:
// the budget is the output plus the cache bytes, the cache input sits at the chunk's offset and
// the output right after the cache. A context shorter than the output refuses the plan.
TEST(QnnHtpSizePlan, PrefillOutputCarriesTheGroupCache) {
  // Key: channel 4 is the output's rows, width 8 the head size; value: width 4, channel 8.
  // u16 elements; the output is 1 x 2 x 8 x 4 x 2 = 128 bytes.
  struct Case {
    const char* title;
    bool scatter;
    uint64_t context;
    uint64_t cacheBytes;  // 0: refused
  } cases[] = {
      {"concat: context less the output's rows", false, 16, (16 - 4) * 2 * 8 * 2},
      {"scatter: the whole context", true, 16, 16 * 2 * 8 * 2},
      {"concat: context shorter than the output's rows", false, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    QnnSim sim;
    RpcSim rpc;
    // This is the cache input's last dimension, 12 for the concatenating case and 16 for scatter.
    // For a context of 3 the subtraction would wrap around as unsigned, so the context itself is
    // used and the refusal is left to the plan.
    const uint64_t past = c.scatter || c.context < 4 ? c.context : c.context - 4;
    // Only the key has a cache input. The value output is given alone, and its budget must still
    // include the cache. "x" comes first among the inputs, so the cache input has index 1.
    Binaries bins(std::vector<json>{json::array({copyGraph(
        "prefill", {tensor4("x", {1, 1, 1, 8}), tensor4("past_key_0_in", {1, 2, 8, static_cast<uint32_t>(past)})},
        {tensor4("past_key_0_out", {1, 2, 8, 4}, "APP_READ"), tensor4("past_value_0_out", {1, 2, 4, 8}, "APP_READ")})})});
    Wrapper w;
    w.api->setCacheGroupPrefixes({"past_"});
    // The type, the context size and the scatter flag together decide the cache budget, and the
    // latter two are keyed by the group's prefix. All of them must be in place before start.
    w.api->setGraphTypes({{"prefill", dunmar::DECODER_PREFILL}});
    w.api->setGroupContextSize({{"past_", c.context}});
    w.api->setGroupScatter({{"past_", c.scatter}});
    FdCapture err(2);
    const bool started = w.start(bins.paths);
    const std::string text = err.take();
    if (c.cacheBytes == 0) {
      EXPECT_FALSE(started);
      EXPECT_NE(text.find("[ERROR] \"Invalid KV dimension: context size 3 is less than channel dimension 4\"\n"),
                std::string::npos)
          << text;
      continue;
    }
    ASSERT_TRUE(started) << text;
    const uint64_t cache = c.cacheBytes;
    const auto& chunks = QnnApiTestAccess::chunkSizes(*w.api);
    ASSERT_EQ(chunks.size(), 1u);
    // Key and value are laid out differently but have the same size, so both entries are equal:
    // 128 + 384 = 512 without scatter and 128 + 512 = 640 with it.
    EXPECT_EQ(chunks.at(1).at("past_key_0_out"), 128 + cache);
    EXPECT_EQ(chunks.at(1).at("past_value_0_out"), 128 + cache);
    EXPECT_EQ(chunks.at(1).count("past_key_0_in"), 0u);
    GraphInfo_t* g = (*w.api->getGraphsInfo())[0];
    const auto& where = w.api->getTensorAllocInfo()->at("past_key_0_out");
    auto* base = static_cast<uint8_t*>(w.io->getBuffer(uint64_t{where.first}));
    EXPECT_EQ(w.io->getBuffer(&g->inputTensors[1]), base + where.second);
    // The output begins where the cache ends, 384 or 512 bytes after the cache input.
    EXPECT_EQ(w.io->getBuffer(&g->outputTensors[0]), base + where.second + cache);
  }
}

TEST(QnnHtpStartUp, OneByOneRegistersEachLocationOncePerContext) {
  QnnSim sim;
  RpcSim rpc;
  // "x" is in both binaries: one chunk for it, one each for y and z.
  Binaries bins({json::array({copyGraph("a", {tensor("x", 8)}, {tensor("y", 8, "APP_READ")})}),
                 json::array({copyGraph("b", {tensor("x", 8)}, {tensor("z", 8, "APP_READ")}),
                              copyGraph("c", {tensor("x", 8)}, {tensor("z", 8, "APP_READ")})})});
  Wrapper w;
  FdCapture err(2);
  // A spill-fill size above zero is what brings the group handles checked below into the context
  // configurations.
  ASSERT_TRUE(w.start(bins.paths, false, 1 << 20));
  const std::string text = err.take();
  EXPECT_NE(text.find("[INFO]  \"Using create From Binary\"\n"), std::string::npos) << text;
  const auto creates = records(sim, "contextCreateFromBinary");
  ASSERT_EQ(creates.size(), 2u);
  // There is one retrieval for each of a, b and c but only one allocation for each of the three
  // chunks; b and c share "z" because they are in the same context.
  EXPECT_EQ(sim.calls({"graphRetrieve"}).size(), 3u);
  EXPECT_EQ(rpc.calls("rpcmem_alloc"), 3u);
  // x in 2 contexts, y in one, z in one (shared by b and c).
  EXPECT_EQ(records(sim, "memRegister").size(), 4u);
  // Spill-fill group: a null first handle on context 0, context 0's handle afterwards; the
  // single-core device adds the IO memory estimation.
  auto option = [](const json& configs, int htp) {
    for (const auto& c : configs)
      if (c.value("htp", -1) == htp) return c;
    return json();
  };
  EXPECT_EQ(option(creates[0]["configs"], 2)["firstGroupHandle"], "0x0");
  EXPECT_EQ(option(creates[1]["configs"], 2)["firstGroupHandle"], creates[0]["context"]);
  EXPECT_FALSE(option(creates[0]["configs"], 6).is_null());

  // The copy graph runs on the registered buffers.
  GraphInfo_t* a = (*w.api->getGraphsInfo())[0];
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Filling and reading the planned buffers directly is enough, as the graph works on that shared
  // memory and the tensors passed to execute are the recorded ones.
  std::memcpy(w.io->getBuffer(&a->inputTensors[0]), bytes, 8);
  QnnApi::TimingMap timing;
  ASSERT_TRUE(w.api->graphExecuteByName(a->inputTensors, a->outputTensors, "a", timing));
  EXPECT_EQ(std::memcmp(w.io->getBuffer(&a->outputTensors[0]), bytes, 8), 0);
  EXPECT_EQ(w.api->getContextOfGraph(a), w.api->getContexts()->at(0));
}

TEST(QnnHtpStartUp, AsyncListRegistersEveryGraphAgainstItsContext) {
  QnnSim sim;
  RpcSim rpc;
  Binaries bins({json::array({copyGraph("a", {tensor("x", 8)}, {tensor("y", 8, "APP_READ")})}),
                 json::array({copyGraph("b", {tensor("x", 8)}, {tensor("z", 8, "APP_READ")})})});
  Wrapper w;
  FdCapture err(2);
  ASSERT_TRUE(w.start(bins.paths, true, 1 << 20));
  EXPECT_NE(err.take().find("[INFO]  \"Using create From Binary List Async\"\n"), std::string::npos);
  const auto lists = records(sim, "contextCreateFromBinaryListAsync");
  ASSERT_EQ(lists.size(), 1u);
  // The same spill-fill size as in the one-by-one test is asked for, but the list's record must
  // show neither of the two options that were expected there.
  EXPECT_EQ(lists[0].dump().find("\"htp\":2"), std::string::npos) << lists[0].dump();
  EXPECT_EQ(lists[0].dump().find("\"htp\":6"), std::string::npos);
  const auto& byIndex = QnnApiTestAccess::contextByIndex(*w.api);
  ASSERT_EQ(byIndex.size(), 2u);
  for (uint32_t g = 0; g < 2; ++g) {
    GraphInfo_t* graph = (*w.api->getGraphsInfo())[g];
    EXPECT_NE(graph->graph, nullptr);
    // With one graph per binary the graph index is also the context index, so byIndex can be read
    // with g.
    EXPECT_EQ(w.api->getContextOfGraph(graph), byIndex.at(g));
  }
  for (const auto& r : records(sim, "memRegister")) {
    const std::string c = r["context"];
    EXPECT_TRUE(c == handleText(byIndex.at(0)) || c == handleText(byIndex.at(1))) << c;
  }
  // "x" is registered in both contexts, "y" and "z" in one each, which makes four.
  EXPECT_EQ(records(sim, "memRegister").size(), 4u);

  // A shared engine leaves allocation and registration to the engine that owns the buffers.
  QnnSim fresh;
  RpcSim rpc2;
  Wrapper shared;
  ASSERT_TRUE(shared.start(bins.paths, true, 0, true, true));
  EXPECT_EQ(rpc2.calls("rpcmem_alloc"), 0u);
  EXPECT_TRUE(records(fresh, "memRegister").empty());
}

TEST(QnnHtpStartUp, AsyncListIgnoresStrayNotificationsInAnyOrder) {
  QnnSim sim;
  RpcSim rpc;
  tevra::test::SimLib htp("libQnnHtp.so");
  // Contexts reported last to first, each also with an unknown type and an unknown graph.
  ASSERT_EQ(htp.sym<TvSimHtp_setDevice_t>("TvSimHtp_setDevice")(
                R"({"async_order": "reverse", "stray_notifications": true})"),
            0);
  Binaries bins({json::array({copyGraph("a", {tensor("x", 8)}, {tensor("y", 8, "APP_READ")})}),
                 json::array({copyGraph("b", {tensor("x", 8)}, {tensor("z", 8, "APP_READ")})})});
  Wrapper w;
  FdCapture err(2);
  ASSERT_TRUE(w.start(bins.paths, true));
  const std::string text = err.take();
  const std::string stray = "[WARN]  \"Ignoring a notification for an unknown graph tvsim_stray_graph\"\n";
  size_t strays = 0;
  // The search restarts one character after each hit and so counts every occurrence. Two contexts
  // with one unknown graph each give two warnings.
  for (size_t at = text.find(stray); at != std::string::npos; at = text.find(stray, at + 1)) ++strays;
  EXPECT_EQ(strays, 2u) << text;
  const auto& byIndex = QnnApiTestAccess::contextByIndex(*w.api);
  ASSERT_EQ(byIndex.size(), 2u);
  ASSERT_EQ(w.api->getContexts()->size(), 2u);
  // The list of contexts follows the order of arrival, so with reversed reports its first entry
  // belongs to binary 1. Code that needs the context of a given binary must go through the index
  // map.
  EXPECT_EQ(w.api->getContexts()->at(0), byIndex.at(1));
  for (uint32_t g = 0; g < 2; ++g) {
    GraphInfo_t* graph = (*w.api->getGraphsInfo())[g];
    EXPECT_EQ(w.api->getContextOfGraph(graph), byIndex.at(g));
  }
  // Graph a runs in binary 0's context on its registered buffers.
  GraphInfo_t* a = (*w.api->getGraphsInfo())[0];
  std::memset(w.io->getBuffer(&a->inputTensors[0]), 9, 8);
  QnnApi::TimingMap timing;
  ASSERT_TRUE(w.api->graphExecuteByName(a->inputTensors, a->outputTensors, "a", timing));
  // The last byte is checked, which shows that the copy ran over the full length of the tensor.
  EXPECT_EQ(static_cast<uint8_t*>(w.io->getBuffer(&a->outputTensors[0]))[7], 9);
}

TEST(QnnHtpStartUp, Refusals) {
  QnnSim sim;
  RpcSim rpc;
  Binaries bins({json::array({copyGraph("a", {tensor("x", 8)}, {tensor("y", 8, "APP_READ")})}),
                 json::array({copyGraph("b", {tensor("x", 8)}, {tensor("z", 8, "APP_READ")})})});
  {
    Wrapper w;
    FdCapture err(2);
    // With fromBinaries false, two paths would mean two model libraries, and that is refused. The
    // missing getProviders call shows that it happens before the backend is asked for anything.
    EXPECT_FALSE(w.start(bins.paths, false, 0, false));
    EXPECT_EQ(err.take(),
              "[ERROR] \"Currently only 1 model file is supported for this framework!             Although "
              "multiple context files are supported!\"\n");
    EXPECT_EQ(sim.calls({"getProviders"}).size(), 0u);
  }
  {
    Wrapper w;
    // The second binary's context is refused.
    tevra::test::SimLib lib("libQnnHtp.so");
    // The first creation goes through and the second fails with code 7, so the wrapper is left
    // with one context when the start returns false.
    lib.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimHtp_inject")("contextCreateFromBinary", 7, 2);
    FdCapture err(2);
    EXPECT_FALSE(w.start(bins.paths));
    const std::string text = err.take();
    EXPECT_NE(text.find("[ERROR] \"Could not create context from binary for context index = 1 : err 7\"\n"
                        "[ERROR] \"Create From Binary FAILED!\"\n"),
              std::string::npos)
        << text;
    // A failed start does not free what it made. Context 0 lives on until the wrapper is destroyed
    // at the end of this block, and the zero counts are checked after it.
    EXPECT_EQ(sim.live("context"), 1);
  }
  // Destruction freed context 0, the device, the backend and the log.
  for (const char* kind : {"context", "device", "backend", "log", "memHandle"}) EXPECT_EQ(sim.live(kind), 0) << kind;
  EXPECT_EQ(rpc.live(), 0);
}

TEST(QnnHtpExecution, ProfilePriorityAndExtensionConfigs) {
  QnnSim sim;
  RpcSim rpc;
  Binaries bins(std::vector<json>{json::array({copyGraph("a", {tensor("x", 8)}, {tensor("y", 8, "APP_READ")})})});
  Wrapper w;
  ASSERT_TRUE(w.start(bins.paths));

  // Without configuration support the priority is still applied.
  sim.inject("propertyHasCapability", 1000);
  FdCapture err(2);
  EXPECT_TRUE(w.api->setContextPriority(QNN_PRIORITY_HIGH));
  EXPECT_EQ(err.take(), "[ERROR] \"Backend does not support QNN_PROPERTY_CONTEXT_SUPPORT_CONFIGURATION\"\n");
  EXPECT_EQ(records(sim, "contextSetConfig").size(), 1u);

  // The value 15 is not refused; the wrapper settles on PerformanceProfile40, and a caller sees
  // that only by asking for the profile.
  dunmar::PerformanceProfile unknown = static_cast<dunmar::PerformanceProfile>(15);
  EXPECT_TRUE(w.api->setPerformanceProfile(unknown));
  EXPECT_EQ(w.api->getPerformanceProfile(), dunmar::PerformanceProfile40);

  QnnApi::TimingMap timing;
  FdCapture err2(2);
  // The name is looked up before the tensors are used, so null tensors are enough to reach this
  // message.
  EXPECT_FALSE(w.api->graphExecuteByName(nullptr, nullptr, "missing", timing));
  EXPECT_EQ(err2.take(), "[ERROR] \"No graph named missing\"\n");
}

TEST(QnnHtpExecution, ExtensionsAroundStartUpAndExecution) {
  QnnSim sim;
  RpcSim rpc;
  tevra::test::SimLib extLib("libQnnHtpNetRunExtensions.so");
  auto configure = extLib.sym<TvSimExt_configure_t>("TvSimExt_configure");
  auto calls = extLib.sym<uint64_t (*)(const char*)>("TvSimExt_callCount");
  auto callLog = extLib.sym<const char* (*)()>("TvSimExt_callLog");
  // The call counts and the log live in the library and not in the wrapper, so they are cleared to
  // make the absolute counts below hold.
  extLib.sym<void (*)()>("TvSimExt_reset")();
  Binaries bins(std::vector<json>{json::array({copyGraph("a", {tensor("x", 8)}, {tensor("y", 8, "APP_READ")})})});
  const std::string cfg = (bins.dir.path() / "ext.json").string();
  std::ofstream(cfg) << "{}";
  const std::string lib = std::string(::tevra::test::outputDir()) + "/libQnnHtpNetRunExtensions.so";
  // Wrapper::start passes no extensions, so this repeats its two steps with the library and its
  // configuration file filled in.
  auto start = [&](Wrapper& w) {
    if (!w.api->populateGraphBinaryInfo(bins.paths, true)) return false;
    return w.api->initializeHtp(htpPath(), bins.paths, {lib, cfg}, {}, true, false, 0, true, false, 0, false, false,
                                {}, false, false, false, QNN_LOG_LEVEL_WARN, {});
  };
  {
    // A failed set-up is a warning; start-up goes on without extensions.
    ASSERT_EQ(configure(R"({"fail": ["initialize"]})"), 0);
    Wrapper w;
    FdCapture err(2);
    ASSERT_TRUE(start(w));
    const std::string text = err.take();
    EXPECT_NE(text.find("[WARN]  \"Unable to initialize backend extensions interface.\"\n"
                        "[WARN]  \"Failure in initializing backend extensions.\"\n"),
              std::string::npos)
        << text;
    // Once its set-up has failed, the extension is left out entirely; its first hook is not
    // called.
    EXPECT_EQ(calls("beforeBackendInitialize"), 0u);
  }
  ASSERT_EQ(configure(R"({"execute": {"count_zero": true}})"), 0);
  Wrapper w;
  FdCapture quiet(2);
  ASSERT_TRUE(start(w));
  quiet.take();
  GraphInfo_t* a = (*w.api->getGraphsInfo())[0];
  QnnApi::TimingMap timing;
  // The count is taken before the failing call and compared after it, to prove that the backend
  // was not reached when the extension supplied no configuration.
  const size_t executions = sim.calls({"graphExecute"}).size();
  FdCapture err(2);
  EXPECT_FALSE(w.api->graphExecuteByName(a->inputTensors, a->outputTensors, "a", timing));
  EXPECT_EQ(err.take(), "[ERROR] \"No graph configs to set\"\n[ERROR] \"Failure in setGraphConfigsBeforeExecute()\"\n");
  EXPECT_EQ(sim.calls({"graphExecute"}).size(), executions);

  // The extension hears of a new profile once, as its own code.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(w.api->setPerformanceProfile(dunmar::PerformanceProfile20));
  EXPECT_EQ(calls("setPerfProfile"), 1u);
  EXPECT_NE(std::string(callLog()).find("\"profile\":4"), std::string::npos);
  EXPECT_EQ(w.api->getPerformanceProfile(), dunmar::PerformanceProfile20);

  // An exception out of the backend's execute is a failed execution.
  ASSERT_EQ(configure("{}"), 0);
  tevra::test::SimLib htp("libQnnHtp.so");
  ASSERT_EQ(htp.sym<TvSimHtp_setDevice_t>("TvSimHtp_setDevice")(R"({"execute_throws": "boom"})"), 0);
  FdCapture err2(2);
  EXPECT_FALSE(w.api->graphExecuteByName(a->inputTensors, a->outputTensors, "a", timing));
  // The logged ret is still 0, as no status was returned; the false result comes from the
  // exception alone.
  EXPECT_EQ(err2.take(), "[ERROR] \"ERROR executing inference ret=0 err=boom\"\n");
  // Leaves the library without a configuration for the tests that run after this one.
  configure(nullptr);
}

}  // namespace qnn_htp_startup_test
}  // namespace

namespace {
namespace qnn_htp_startup_test {

// Describes a graph with an anchor, a cache key and two score outputs of 128 bytes. keyFormat goes
// into the key's data format: 0 matches the model, and 1 makes the binary that has to be refused.
json scorerBinary(uint32_t keyFormat) {
  json key = tensor("past_key_0_in", 16);
  key["data_format"] = keyFormat;
  return {{"graphs",
           {{{"name", "scorer"},
             {"inputs", {tensor("anchor_0", 16), key}},
             {"outputs", {tensor("scores_0", 128, "APP_READ"), tensor("scores_1", 128, "APP_READ")}}}}}};
}

TEST(QnnHtpScorer, OutputsShareOneChunkAndInputsTakeTheCacheBuffers) {
  QnnSim sim;
  RpcSim rpc;
  Binaries bins(std::vector<json>{json::array({copyGraph("a", {tensor("x", 8)}, {tensor("y", 8, "APP_READ")})})});
  const std::string scorer = (bins.dir.path() / "scorer.bin").string();
  fx::writeBytes(scorer, fx::makeContextBinary(scorerBinary(0)));
  const std::string wrongFormat = (bins.dir.path() / "scorer1.bin").string();
  fx::writeBytes(wrongFormat, fx::makeContextBinary(scorerBinary(1)));

  Wrapper w;
  // The scorer is added to a wrapper that is already running, and so the number of contexts rises
  // from one to two below.
  ASSERT_TRUE(w.start(bins.paths));
  const uint64_t cache = w.io->allocateChunk(64);
  ASSERT_NE(cache, 0u);
  // Map key 0 is the key of layer 0. The placement gives offsets 0 and 32 in the same 64-byte
  // chunk, so the two inputs of 16 bytes lie there without overlapping.
  std::map<uint32_t, QnnApi::ScorerInputPlacement> inputs = {{0, {0, static_cast<uint32_t>(cache), 32, static_cast<uint32_t>(cache)}}};
  std::map<uint32_t, uint8_t*> scores;
  ASSERT_TRUE(w.api->initializeScorer(scorer, inputs, scores, 128, 0));
  ASSERT_EQ(scores.size(), 2u);
  // A layer's key is its number times 65536, so layer 1 is found at 65536 and "past_key_3_in"
  // gives 3 * 65536 = 196608. The two outputs lie directly behind each other, 128 bytes apart.
  EXPECT_EQ(scores.at(65536), scores.at(0) + 128);
  EXPECT_EQ(w.api->getContexts()->size(), 2u);
  EXPECT_TRUE(w.api->executeScorer());
  EXPECT_EQ(QnnApi::layerKey("past_key_3_in"), 196608u);
  // A name that contains no layer number falls to layer 0.
  EXPECT_EQ(QnnApi::layerKey("anchor"), 0u);

  FdCapture err(2);
  // Three refusals share one capture: a key format that does not match, 64 expected scores against
  // 128 produced, and a file that is not there. Each message is then searched for on its own.
  EXPECT_FALSE(w.api->initializeScorer(wrongFormat, inputs, scores, 128, 0));
  EXPECT_FALSE(w.api->initializeScorer(scorer, inputs, scores, 64, 0));
  EXPECT_FALSE(w.api->initializeScorer((bins.dir.path() / "none.bin").string(), inputs, scores, 128, 0));
  const std::string text = err.take();
  EXPECT_NE(text.find("[ERROR] \"Scorer network KV dataFormat does not match the model. Expected "
                      "QNN_TENSOR_DATA_FORMAT_FLAT_BUFFER, found 1\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR] \"Error validating scoring network. Expected 64 scores, but network produces 128 "
                      "scores.\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("couldn't be read, or is empty\"\n"), std::string::npos);
}

}  // namespace qnn_htp_startup_test
}  // namespace

namespace {
namespace qnn_htp_startup_test {

// Computes y = x + w with the weight stored in the binary, so an adapter that carries the same
// graph name with another weight has something to replace.
json weightedGraph(const std::string& name, double weight) {
  return {{"name", name},
          {"inputs", {tensor("x", 8)}},
          {"outputs", {tensor("y_" + name, 8, "APP_READ")}},
          {"weights", {{{"name", "w"}, {"data_type", "float32"}, {"dims", {8}}, {"values", std::vector<double>(8, weight)}}}},
          {"program", {{"load", "r0", "in0"}, {"load", "r1", "w0"}, {"add", "r0", "r0", "r1"}, {"store", "out0", "r0"}}}};
}

// Reads the whole record in call order, so the result grows through the test and each check
// compares with the total so far.
std::vector<std::string> appliedGraphs(QnnSim& sim) {
  std::vector<std::string> out;
  for (const auto& r : records(sim, "contextApplyBinarySection")) out.push_back(r["graph"]);
  return out;
}

TEST(QnnHtpLora, AdapterSectionsPatchTheirSplit) {
  QnnSim sim;
  RpcSim rpc;
  Binaries bins(std::vector<json>{json::array({weightedGraph("g0", 0), weightedGraph("g1", 0), weightedGraph("g2", 0),
                                               weightedGraph("g3", 0)})});
  const std::string adapter = (bins.dir.path() / "adapter.bin").string();
  // The section names only g2 and g3, which are the graphs that split 1 covers when an adapter
  // holds two graphs.
  const auto section = fx::makeBinarySection({{"graphs", {weightedGraph("g2", 1), weightedGraph("g3", 2)}}});
  fx::writeBytes(adapter, section);
  Wrapper w;
  ASSERT_TRUE(w.start(bins.paths));

  // An adapter of 2 graphs on split 1 patches graphs 2 and 3.
  ASSERT_TRUE(w.api->applyBinarySectionsToSplit(1, adapter, true, false, "lazy", false));
  EXPECT_EQ(appliedGraphs(sim), (std::vector<std::string>{"g2", "g3"}));

  // A split past the loaded graphs is refused before anything is applied.
  FdCapture err(2);
  // Split 2 would begin at graph 2 * 2 = 4, while the loaded graphs end at index 3.
  EXPECT_FALSE(w.api->applyBinarySectionsToSplit(2, adapter, true, false, "", false));
  EXPECT_EQ(err.take(), "[ERROR] \"Passed split 2 base Model graphcount 4\"\n");

  // Lazy with graph switching only caches; a later split reuses the bytes already read.
  const std::string lazy = (bins.dir.path() / "lazy.bin").string();
  fx::writeBytes(lazy, section);
  // (read into memory, so changing the file afterwards shows whether it is read again)
  ASSERT_TRUE(w.api->applyBinarySectionsToSplit(1, lazy, false, true, "lazy", false));
  // The file is overwritten with zeros of the same length. The second call can succeed only with
  // the bytes kept from the first, and the unchanged count of two shows that neither call applied
  // anything.
  fx::writeBytes(lazy, std::vector<uint8_t>(section.size(), 0));
  ASSERT_TRUE(w.api->applyBinarySectionsToSplit(1, lazy, false, true, "lazy", false));
  EXPECT_EQ(appliedGraphs(sim).size(), 2u);

  // The cached section is applied right before its graph runs, once per graph switch.
  Qnn_GraphHandle_t g2 = (*w.api->getGraphsInfo())[2]->graph;
  Qnn_GraphHandle_t g3 = (*w.api->getGraphsInfo())[3]->graph;
  // The first call applies g2, and the repeat finds it already applied and still returns true.
  // Going on to g3 applies that section, so three calls add two entries.
  EXPECT_TRUE(w.api->applyCachedLoraAdapter(g2));
  EXPECT_TRUE(w.api->applyCachedLoraAdapter(g2));
  EXPECT_EQ(appliedGraphs(sim).size(), 3u);
  EXPECT_TRUE(w.api->applyCachedLoraAdapter(g3));
  EXPECT_EQ(appliedGraphs(sim), (std::vector<std::string>{"g2", "g3", "g2", "g3"}));
  // Forgets which graph was applied last, so the next call for g3 applies its section again
  // although no other graph came between; the total goes from four to five.
  w.api->resetAppliedCachedAdapter();
  EXPECT_TRUE(w.api->applyCachedLoraAdapter(g3));
  EXPECT_EQ(appliedGraphs(sim).size(), 5u);
  // Release goes by the adapter's path. The first call removes the entry and the second finds
  // nothing and returns false.
  EXPECT_TRUE(w.api->releaseCachedAdapter(adapter));
  EXPECT_FALSE(w.api->releaseCachedAdapter(adapter));

  // One section file applied to one graph by name.
  ASSERT_TRUE(w.api->applyBinarySectionByName("g2", adapter));
  EXPECT_EQ(appliedGraphs(sim).back(), "g2");
}

}  // namespace qnn_htp_startup_test
}  // namespace
