// The NPU language model's construction: model-file resolution, deprecated settings, the
// worker pool and the debug directory, the tensor-name table, and teardown after any set-up
// step.
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/ThreadPool.hpp"
#include "models/language/NspLanguageModelFixture.hpp"
#include "support/ResourceManager.hpp"

namespace {
namespace nsp_model_construct_test {

namespace fs = std::filesystem;
using nlohmann::json;
using tevra::test::decoderGraph;
using tevra::test::LanguageModelTest;
using tevra::test::TestLanguageModel;

using ConstructTest = LanguageModelTest;

// The relative name "m.bin" must be joined to modelDir before the check, so the same full path
// shows up both in the exception and in the last log line, at level 1.
TEST_F(ConstructTest, MissingModelFileIsJoinedToTheModelDirectoryAndRefused) {
  params.modelDir = "/models";
  params.modelFiles = {"m.bin"};
  try {
    make();
    // Reached only if make() returns without throwing; FAIL() then leaves the test at once, so the
    // log checks below do not run.
    FAIL() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "NSPModel: Can't access model file : /models/m.bin");
  }
  const auto lines = capture.lines();
  // Fatal on purpose: back() on an empty vector is undefined behaviour.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, 1);
  EXPECT_EQ(lines.back().text, "NSPModel: Can't access model file : /models/m.bin");
}

// With a cache set on the environment, even an empty one, construction neither throws for names
// that do not exist nor joins the relative one to the model directory: both come back exactly as
// given.
TEST_F(ConstructTest, PreloadedBuffersSkipTheFileCheck) {
  params.modelFiles = {"absent.bin", "/abs/absent.bin"};
  env->setCache(std::make_shared<dunmar::Env::Cache>());
  auto model = make();
  EXPECT_EQ(model->getModelPaths(), (std::vector<std::string>{"absent.bin", "/abs/absent.bin"}));
}

// With the environment's resource manager opened on a container, the entries pass through unjoined
// and unchecked. Even "dir/not-a-file", which matches no record in the container, does not stop
// construction.
TEST_F(ConstructTest, WithADlcContainerOpenEntriesAreRecordNames) {
  const fs::path dlc = dir.path() / "m.dlc";
  tevra::sim::fixtures::writeBytes(
      dlc, tevra::sim::fixtures::makeDlc({{"records", {{{"name", "genai.artifact.ctx0.bin"},
                                                        {"context", {{"graphs", {decoderGraph("g", 1, 32)}}}}}}}}));
  // Replaced before make(), because the paths are settled while the model is constructed.
  env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(dlc.string()), json());
  params.modelFiles = {"ctx0.bin", "dir/not-a-file", "/abs/absent.bin"};
  auto model = make();
  EXPECT_EQ(model->getModelPaths(), params.modelFiles);
}

TEST_F(ConstructTest, ExistingFilesResolveRelativeAndAbsolute) {
  writeBinaries({json::array({decoderGraph("g_ar1_cl32", 1, 32)})});
  // The fixture's entry is relative to the temporary directory. Adding its absolute form names one
  // file twice, and both entries are kept, resolved to the same path.
  const std::string absolute = (dir.path() / params.modelFiles[0]).string();
  params.modelFiles.push_back(absolute);
  auto model = make();
  EXPECT_EQ(model->getModelPaths(), (std::vector<std::string>{absolute, absolute}));
}

TEST_F(ConstructTest, UpdateMethodWarningsAndAlwaysSmartMask) {
  struct Case {
    const char* method;
    bool warns;
  } cases[] = {{"POINTER_SHIFT", true}, {"SHIFT_CONCAT", true}, {"SMART_MASK", false}, {"NATIVE_KV", false}};
  for (const Case& c : cases) {
    // Without this, the warning logged for POINTER_SHIFT would still be found when SMART_MASK and
    // NATIVE_KV expect none.
    capture.clear();
    params.kvUpdateMethod = c.method;
    auto model = make();
    EXPECT_EQ(logged("kv-update-method is deprecated. Defaulting to SMART_MASK or NATIVE_KV"), c.warns) << c.method;
    // Holds for all four settings: NATIVE_KV is accepted without a warning, yet a model that has
    // only been constructed still reports SMART_MASK.
    EXPECT_EQ(model->getKVUpdateMethod(), dunmar::SMART_MASK) << c.method;
  }
}

TEST_F(ConstructTest, WorkerPoolStartsWithItsLineOrNotAtAll) {
  params.nThreads = 2;
  params.cpuMask = 0xF;
  params.poll = true;
  {
    auto model = make();
    ASSERT_NE(model->getThreadPool(), nullptr);
    EXPECT_EQ(model->getThreadPool()->getThreadIds().size(), 2u);
    EXPECT_TRUE(logged("nsp-model: starting threadpool : n_threads 2 params. 0xf poll true"));
  }
  // No threads, no pool; "disable-kv-cache" comes as no threads from the engine's reading.
  capture.clear();
  // cpuMask and poll keep their values from above, so the thread count alone decides that there is
  // no pool.
  params.nThreads = 0;
  auto model = make();
  EXPECT_EQ(model->getThreadPool(), nullptr);
  EXPECT_FALSE(loggedPrefix("nsp-model: starting threadpool"));
}

TEST_F(ConstructTest, DebugDirectoryOnlyForSpecsOrTensors) {
  const fs::path nested = dir.path() / "a" / "b" / "c";
  params.debugPath = nested.string();
  params.dumpOutputs = true;
  params.debugQnn = true;
  // The returned model is destroyed at once; only its effect on the file system matters. Dumping
  // outputs and debugQnn together must not create the directory.
  make();
  EXPECT_FALSE(fs::exists(nested));
  params.debugSpecs = true;
  // None of a, b and c exists yet, so the whole chain of parents has to be created.
  make();
  EXPECT_TRUE(fs::is_directory(nested));
  make();  // an existing directory is left alone
  EXPECT_TRUE(fs::is_directory(nested));
}

TEST_F(ConstructTest, DefaultsTablesAndCopiedSettings) {
  params.isEncoder = false;
  params.pooledOutput = false;
  params.enableGraphSwitching = true;
  params.useMmap = false;
  dunmar::PositionalEncodingConfig absolute;
  absolute.type = dunmar::PositionalEncodingConfig::ABSOLUTE;
  absolute.prefix = "vis_";
  params.positionalEncodings["vis_"] = absolute;
  auto model = make();
  EXPECT_TRUE(logged("Graph switching with non-mmaped implementation can cause high sustained memory usage"));
  // pooledOutput was set to false above, but with isEncoder false the model holds true; the
  // encoder built at the end takes the false.
  EXPECT_TRUE(NspAccess::pooledOutput(*model));  // decoders keep it
  const auto& names = model->getLayerNames();
  EXPECT_EQ(names.size(), 21u);
  EXPECT_EQ(names.at(static_cast<dunmar::LayerType>(0)), "input_ids");
  EXPECT_EQ(names.at(static_cast<dunmar::LayerType>(12)), "inputs_embeds");
  EXPECT_EQ(names.at(static_cast<dunmar::LayerType>(26)), "full_text_row_masked_out_mask");
  // The layer numbers have gaps: 12 and 26 have names while 13 has none, so the table must be
  // searched by key and not walked as a dense range.
  EXPECT_EQ(names.count(static_cast<dunmar::LayerType>(13)), 0u);
  // Rotary records only for rope entries, with their row width.
  ASSERT_EQ(model->getRopeTables().size(), 1u);
  // The one record belongs to "default_"; the absolute entry "vis_" added above gets none. The
  // width is known at construction, before any table memory is allocated.
  EXPECT_EQ(model->getRopeTables().at("default_").width(), 4u);
  EXPECT_FALSE(model->getRopeTables().at("default_").allocated());
  EXPECT_EQ(model->getEmbeddingVectors(), 0u);
  EXPECT_EQ(model->getMaxSingleTurnInputLength(), 0u);

  params.isEncoder = true;
  auto encoder = make();
  EXPECT_FALSE(NspAccess::pooledOutput(*encoder));
}

TEST_F(ConstructTest, LongContextNeedsEveryGroupWithAPolicy) {
  using CM = dunmar::ContextManagementConfig;
  struct Case {
    std::vector<uint8_t> types;
    bool expected;
  } cases[] = {{{}, false}, {{CM::SLIDING_WINDOW, CM::DISABLED}, false}, {{CM::SLIDING_WINDOW, CM::KEYDIFF}, true}};
  for (const Case& c : cases) {
    // The first case needs a truly empty map: no groups at all must give false, not count as every
    // group having a policy.
    params.cacheGroups.clear();
    for (size_t i = 0; i < c.types.size(); ++i) {
      dunmar::CacheGroupConfig g;
      g.prefix = "g" + std::to_string(i) + "_";
      // One DISABLED group is enough to turn the result off: sliding window plus disabled gives
      // false, sliding window plus keydiff gives true.
      g.longcontext.type = c.types[i];
      params.cacheGroups[g.prefix] = g;
    }
    EXPECT_EQ(make()->isLongContextEnabled(), c.expected) << c.types.size();
  }
}

TEST_F(ConstructTest, PauseSetsTheFlagAndRopeTablesAreReleased) {
  writeBinaries({json::array({decoderGraph("g_ar1_cl32", 1, 32)})});
  auto model = make();
  model->pauseQuery();
  ASSERT_TRUE(loadSteps(*model) && model->calculate_rope_embeddings()) << model->m_lastError;
  // This reference is used again after the release, so releaseRopeTables() must free the tables
  // but keep the map entry; erasing it would leave the reference dangling.
  const dunmar::nsp::RopeTables& t = model->getRopeTables().at("default_");
  ASSERT_TRUE(t.allocated());
  model->releaseRopeTables();
  EXPECT_FALSE(t.allocated());
  EXPECT_EQ(t.sinTable(), nullptr);
  EXPECT_EQ(t.cosTable(), nullptr);
  model->releaseRopeTables();  // harmless when repeated

  auto loaded = make();  // its tables are freed by the destructor (ASan checks)
  ASSERT_TRUE(loadSteps(*loaded) && loaded->calculate_rope_embeddings()) << loaded->m_lastError;
  EXPECT_TRUE(loaded->getRopeTables().at("default_").allocated());
}

// A load cut after any step, or failing inside initialisation, still tears down cleanly.
TEST_F(ConstructTest, TeardownAfterEveryLoadStep) {
  writeBinaries({json::array({decoderGraph("g_ar1_cl32", 1, 32), decoderGraph("g_ar4_cl32", 4, 32)})});
  params.nThreads = 2;
  // Each value stops one step later: 0 only constructs, 3 ends after initializeIOTensors(), 5 runs
  // all five. The model is destroyed at the end of each pass, so its destructor meets every
  // partial state.
  for (int steps = 0; steps <= 5; ++steps) {
    auto model = make();
    bool ok = true;
    if (steps > 0) ok = model->initializeModel();
    if (ok && steps > 1) ok = model->validateModel();
    if (ok && steps > 2) ok = model->initializeIOTensors();
    if (ok && steps > 3) model->initializeUnconnectedInputs();
    if (ok && steps > 4) ok = model->initializeTensorPointers();
    EXPECT_TRUE(ok) << steps;
  }
  // The graphs written above have a context length of 32, so 4096 cannot be met. The model is then
  // destroyed at the end of the test with its initialisation failed.
  params.contextSize = 4096;  // fails the context check inside initialisation
  auto model = make();
  EXPECT_FALSE(model->initializeModel());
  EXPECT_EQ(model->m_lastError, "Config specifies context->size=4096, but loaded max-CL=32");
}

}  // namespace nsp_model_construct_test
}  // namespace
