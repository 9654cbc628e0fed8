// The "qnn-htp" engine's save directory over the tiny decoder: the files it writes, a restore
// into a second engine that continues with the saved engine's logits, the token history's
// refusals, and the checkpoints a restore leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dunmar/common/Env.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"
#include "dunmar/kv/KVCacheBuffer.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "NspEngineLmFixture.hpp"
#include "support/ResourceManager.hpp"

namespace tevra::test {
namespace {
namespace nsp_engine_save_test {

namespace fs = std::filesystem;

class NspEngineSave : public NspEngineLmTest {
 protected:
  std::shared_ptr<dunmar::Engine> engineWithRole(const std::string& role) {
    json c = config(false);
    c["role"] = role;
    auto engine = dunmar::Engine::create(*ctx, c);
    nsp = dynamic_cast<dunmar::NspEngine*>(engine.get());
    return engine;
  }
  // The prompt run and committed, so the cache holds its 40 positions.
  void prime(dunmar::Engine& engine) {
    std::vector<float> out;
    ASSERT_EQ(engine.process(prompt, out, false), 1u) << engine.m_lastError;
    ASSERT_TRUE(engine.updateKV(prompt.size()));
  }
  std::vector<float> next(dunmar::Engine& engine, int32_t token) {
    std::vector<float> out;
    EXPECT_EQ(engine.process(std::vector<int32_t>{token}, out, false), 1u) << engine.m_lastError;
    return out;
  }
  std::vector<int32_t> prompt = lmPrompt(40);
  TempDir saves;
};

TEST_F(NspEngineSave, RestoredEngineContinuesBitForBit) {
  const std::string dir = saves.path().string();
  std::vector<float> expected;
  {
    const auto a = engineWithRole("primary");
    ASSERT_NO_FATAL_FAILURE(prime(*a));
    ASSERT_TRUE(a->save(dir)) << a->m_lastError;
    EXPECT_EQ(fs::file_size(saves.path() / "token-history"), 40u * 4);
    EXPECT_TRUE(fs::exists(saves.path() / "kv-cache.primary.qnn-htp"));
    expected = next(*a, 7);
  }
  const auto b = engineWithRole("primary");
  // Another conversation's checkpoints must not survive a restore of a directory this engine
  // never saved.
  ASSERT_NO_FATAL_FAILURE(prime(*b));
  b->updateTokenCheckpoint(99, 0);
  ASSERT_EQ(b->restore(dir, false), 40u) << b->m_lastError;
  ASSERT_EQ(nsp->getTokenCheckpoints().size(), 40u);
  for (size_t i = 0; i < 40; ++i)
    EXPECT_EQ(nsp->getTokenCheckpoints()[i], (std::pair<int32_t, int32_t>{prompt[i], static_cast<int32_t>(i)}));
  EXPECT_EQ(next(*b, 7), expected);  // bit for bit

  // The memory forms round-trip the same cache.
  dunmar::CacheFileSpec spec;
  ASSERT_TRUE(b->getCacheSpec(spec));
  EXPECT_EQ(spec.update_size, 41u);
}

// A dump stored as a container's record restores through the engine by its record name; the
// engine's own name then has no token history beside it, so the warning is the only change.
TEST_F(NspEngineSave, RestoresACacheStoredAsAContainerRecord) {
  std::vector<float> expected;
  {
    const auto a = engineWithRole("primary");
    ASSERT_NO_FATAL_FAILURE(prime(*a));
    ASSERT_TRUE(a->save(saves.path().string())) << a->m_lastError;
    expected = next(*a, 7);
  }
  const fs::path dlc = saves.path() / "kv.dlc";
  tevra::sim::fixtures::writeBytes(
      dlc, tevra::sim::fixtures::makeDlc(
               {{"records", {{{"name", "genai.artifact.kv"}, {"file", "kv-cache.primary.qnn-htp"}}}}}, saves.path()));
  auto containerEnv = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(dlc.string()), json::object());
  containerEnv->addLogger(capture.logger());
  auto containerCtx = dunmar::Context::create(containerEnv, "ctx1",
                                              json{{"size", 128}, {"n-vocab", kLmVocab}, {"n-embd", 64}, {"pad-token", 0}});
  json c = config(false);
  c["role"] = "primary";
  // With a container, model files are taken as named: give them whole.
  for (json& file : c["model-list"]) file = (dir.path() / file.get<std::string>()).string();
  const auto b = dunmar::Engine::create(*containerCtx, c);
  ASSERT_EQ(b->restore("record://kv", false), 40u) << b->m_lastError;
  EXPECT_EQ(next(*b, 7), expected);  // bit for bit
}

TEST_F(NspEngineSave, MemoryDumpRestoresTheCache) {
  const auto a = engineWithRole("primary");
  ASSERT_NO_FATAL_FAILURE(prime(*a));
  const auto* model = dynamic_cast<dunmar::QnnNspModel*>(nsp->getModel().get());
  ASSERT_NE(model, nullptr);
  dunmar::CacheFileSpec spec;
  ASSERT_TRUE(a->getCacheSpec(spec));
  std::vector<uint8_t> memory(static_cast<size_t>(model->getKVManager()->getDumpSize(spec)));
  dunmar::KVCacheBuffer buffer{memory.data(), memory.size(), 0};
  ASSERT_TRUE(a->saveKvToBuffer(buffer)) << a->m_lastError;
  const std::vector<float> expected = next(*a, 3);

  const auto b = engineWithRole("primary");
  dunmar::KVCacheBuffer source{memory.data(), memory.size(), 0};
  ASSERT_EQ(b->restore(source, false), 40u) << b->m_lastError;
  EXPECT_EQ(next(*b, 3), expected);

  // Too small a buffer is refused with the KV manager's message as the engine's error.
  dunmar::KVCacheBuffer small{memory.data(), memory.size() - 1, 0};
  EXPECT_FALSE(b->saveKvToBuffer(small));
  EXPECT_TRUE(b->failed());
  EXPECT_EQ(b->m_lastError.rfind("KV cache buffer too small", 0), 0u) << b->m_lastError;
}

TEST_F(NspEngineSave, RolesKeepTheirOwnFilesAndFailedHistoryStopsTheSave) {
  const auto a = engineWithRole("primary");
  ASSERT_NO_FATAL_FAILURE(prime(*a));
  const auto b = engineWithRole("secondary");
  std::vector<float> out;
  ASSERT_EQ(b->process(std::vector<int32_t>(prompt.begin(), prompt.begin() + 10), out, false), 1u);
  ASSERT_TRUE(b->updateKV(10));
  const std::string dir = saves.path().string();
  ASSERT_TRUE(a->save(dir));
  ASSERT_TRUE(b->save(dir));
  EXPECT_EQ(fs::file_size(saves.path() / "token-history"), 40u * 4);
  EXPECT_EQ(fs::file_size(saves.path() / "token-history.secondary"), 10u * 4);
  EXPECT_NE(fs::file_size(saves.path() / "kv-cache.primary.qnn-htp"),
            fs::file_size(saves.path() / "kv-cache.secondary.qnn-htp"));

  const std::string missing = (saves.path() / "no" / "such").string();
  EXPECT_FALSE(a->save(missing));
  EXPECT_TRUE(capture.logged("Failed to open file for writing: " + (fs::path(missing) / "token-history").string()));
  EXPECT_FALSE(fs::exists(missing));
  // No checkpoint copy was kept for it: restoring that name (nothing there) leaves none.
  a->updateTokenCheckpoint(5, 0);
  EXPECT_EQ(a->restore(missing, false), 0u);
  EXPECT_TRUE(nsp->getTokenCheckpoints().empty());
}

TEST_F(NspEngineSave, TokenHistoryFilesThatAreNotWholeAreRefused) {
  const auto a = engineWithRole("primary");
  ASSERT_NO_FATAL_FAILURE(prime(*a));
  auto* model = dynamic_cast<dunmar::QnnNspModel*>(nsp->getModel().get());
  ASSERT_NE(model, nullptr);
  const fs::path ten = saves.path() / "ten", empty = saves.path() / "empty", none = saves.path() / "none";
  std::ofstream(ten, std::ios::binary) << "0123456789";
  std::ofstream(empty, std::ios::binary).flush();
  struct Case {
    fs::path path;
    std::string line;
  };
  for (const Case& c : {Case{ten, "Improper file size (not multiple of int32_t): "},
                        Case{empty, "Token history file is empty or invalid: "},
                        Case{none, "Token history file not found: "}}) {
    SCOPED_TRACE(c.path.string());
    EXPECT_FALSE(model->loadTokenHistory(c.path.string()));
    EXPECT_TRUE(capture.logged(c.line + c.path.string()));
    EXPECT_EQ(model->getTokenHistory()->size(), 40u);  // unchanged
  }
  ASSERT_TRUE(model->saveTokenHistory((saves.path() / "h").string()));
  ASSERT_TRUE(model->loadTokenHistory((saves.path() / "h").string()));
  EXPECT_EQ(*model->getTokenHistory(), prompt);
}

}  // namespace nsp_engine_save_test
}  // namespace
}  // namespace tevra::test
