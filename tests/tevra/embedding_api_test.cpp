// TevraEmbedding_* over a scripted text encoder (reached as the translated "qnn-cpu" engine
// through the engine factory's test hook): creation, generation, the policy, names, traces
// and profile records.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Embedding.hpp"
#include "Profiler.hpp"
#include "TevraEmbedding.h"
#include "TevraLog.h"
#include "TevraProfile.h"
#include "dunmar/dialog/InjectiveProducer.hpp"
#include "dunmar/encoders/Encoder.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "support/Capture.hpp"
#include "support/EmbeddingResult.hpp"
#include "support/Exception.hpp"
#include "support/ProfileStat.hpp"
#include "support/DialogFixtures.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace embedding_api_test {

using nlohmann::json;
using tevra::test::ScriptedEngine;

// Exercises the embedding C API, and the C++ objects behind its handles, with a scripted engine in
// place of a real backend. The fixture registers a factory under "qnn-cpu", the type a
// QnnGenAiTransformer configuration translates to, so making an embedding from document() ends in
// a ScriptedEngine until the hook is removed. Tests then look up the object behind a handle by its
// address as an integer and compare what the API returned with the object's own state. Log text
// travels through one shared list that the sink fills and the fixture empties before each test.
uint64_t key(const void* handle) { return reinterpret_cast<uint64_t>(handle); }

// Global because the log callback is a plain function with no user-data argument through which a
// test could pass its own list.
std::vector<std::string> g_lines;

// In the format attribute, 2 is the position of fmt and 0 says the arguments arrive as a va_list,
// so the compiler checks only the format string.
__attribute__((format(printf, 2, 0))) void sink(TevraLog_Handle_t, const char* fmt, TevraLog_Level_t, uint64_t,
                                                va_list args) {
  char buffer[512];
  // Longer messages are cut to 511 characters plus the terminator, so linesWith can match only
  // text near the start of a line.
  vsnprintf(buffer, sizeof(buffer), fmt, args);
  g_lines.emplace_back(buffer);
}

size_t linesWith(const std::string& part) {
  size_t count = 0;
  // The comparison adds 0 or 1, so a line that holds the text twice still counts once.
  for (const auto& line : g_lines) count += line.find(part) != std::string::npos;
  return count;
}

using Result = tevra::test::EmbeddingResult;
constexpr auto collect = &tevra::test::collectEmbedding;

// Gives each test a scripted engine behind "qnn-cpu", an empty log list and a configuration
// document whose tokenizer file sits in the fixture's directory.
class EmbeddingApi : public ::testing::Test {
 protected:
  void SetUp() override {
    dunmar::detail::registerTestEngine("qnn-cpu", [](dunmar::Context& ctx, const json& config) {
      json scripted = config;
      // update() overwrites these members and keeps the rest of the translated configuration.
      // Together with embed-size 3 from document(), the tests expect dimensions {2, 3} from a
      // generation.
      scripted.update(json{{"role", "primary"}, {"features", 2}, {"encoder-rows", 2}});
      return std::make_shared<ScriptedEngine>(ctx, scripted);
    });
    g_lines.clear();
  }
  // The hook outlives the fixture object, so it is taken out here; otherwise later tests in the
  // same process would still get this scripted engine.
  void TearDown() override { dunmar::detail::registerTestEngine("qnn-cpu", nullptr); }

  json document() const {
    json root = json::parse(R"({"embedding": {
      "version": 1,
      "context": {"version": 1, "n-vocab": 97, "ctx-size": 8, "embed-size": 3, "pad-token": 0},
      "tokenizer": {"version": 1, "path": ""},
      "engine": {"version": 1,
        "backend": {"version": 1, "type": "QnnGenAiTransformer", "QnnGenAiTransformer": {"version": 1}},
        "model": {"version": 1, "type": "library", "library": {"version": 1, "model-bin": "m.bin"}}}}})");
    // The path is filled in after parsing because the fixture's directory is known only at run
    // time.
    root["embedding"]["tokenizer"]["path"] = (fixture.dir() / "tokenizer.json").string();
    return root;
  }

  // Returns a handle the caller must free. The check is an EXPECT because an ASSERT cannot be used
  // in a function that returns a value; a failed creation therefore still returns to the caller.
  TevraEmbeddingConfig_Handle_t makeConfig(const json& root) {
    TevraEmbeddingConfig_Handle_t config = nullptr;
    EXPECT_EQ(TevraEmbeddingConfig_createFromJson(root.dump().c_str(), &config), 0);
    return config;
  }

  tevra::test::DialogFixture fixture;
};

// One embedding lives through the whole test, so the counts build on each other: one profile
// record after creation, two after the first generation, still two after the null text, three
// after the encoder failure. Moving a step changes the numbers expected after it.
TEST_F(EmbeddingApi, CreateGenerateAndFree) {
  TevraEmbedding_Handle_t embedding = nullptr;
  // With both arguments null the missing output pointer is reported; only when that is present
  // does the null configuration count as an invalid handle.
  EXPECT_EQ(TevraEmbedding_create(nullptr, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraEmbedding_create(nullptr, &embedding), TEVRA_STATUS_ERROR_INVALID_HANDLE);

  TevraLog_Handle_t logger = nullptr;
  ASSERT_EQ(TevraLog_create(nullptr, sink, TEVRA_LOG_LEVEL_INFO, &logger), 0);
  TevraProfile_Handle_t profile = nullptr;
  ASSERT_EQ(TevraProfile_create(nullptr, &profile), 0);
  const auto profiler = tevra::Profiler::get(key(profile));
  const auto config = makeConfig(document());
  ASSERT_EQ(TevraEmbeddingConfig_bindLogger(config, logger), 0);
  ASSERT_EQ(TevraEmbeddingConfig_bindProfiler(config, profile), 0);
  ASSERT_EQ(TevraEmbeddingConfig_bindProfiler(config, profile), 0);
  EXPECT_EQ(profiler->getUseCount(), 1);  // bound once, however often

  ASSERT_EQ(TevraEmbedding_create(config, &embedding), 0);
  const auto object = tevra::Embedding::get(key(embedding));
  ASSERT_TRUE(object);
  // One use is the configuration's binding, the second belongs to the embedding made from it.
  EXPECT_EQ(profiler->getUseCount(), 2);
  EXPECT_EQ(linesWith("Entering TevraEmbedding_create"), 1u);
  // This is a copy of the list, so it has to be fetched again after the generation to show the new
  // record.
  auto stats = profiler->getProfileStats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]->eventType(), TEVRA_PROFILE_EVENTTYPE_EMBEDDING_CREATE);
  EXPECT_EQ(stats[0]->componentName(), object->getName());
  ASSERT_EQ(stats[0]->events().size(), 1u);
  EXPECT_EQ(stats[0]->events()[0]->name, "init-time");

  Result result;
  ASSERT_EQ(TevraEmbedding_generate(embedding, "abc", collect, &result), 0);
  EXPECT_EQ(result.calls, 1);
  EXPECT_EQ(result.dims, (std::vector<uint32_t>{2, 3}));
  // Two rows of three, stored row after row: the value at row r and column i is 100 * r + i + 0.5,
  // so the last one is 100 + 2 + 0.5 = 102.5.
  EXPECT_EQ(result.values, (std::vector<float>{0.5f, 1.5f, 2.5f, 100.5f, 101.5f, 102.5f}));
  stats = profiler->getProfileStats();
  ASSERT_EQ(stats.size(), 2u);
  std::vector<std::string> names;
  for (const auto& event : stats[1]->events()) names.push_back(event->name);
  // Comparing whole vectors fixes the order of the events as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"num-prompt-tokens", "prompt-processing-rate"}));

  // A null text: both trace lines, no record.
  g_lines.clear();
  EXPECT_EQ(TevraEmbedding_generate(embedding, nullptr, collect, &result), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(linesWith("Entering TevraEmbedding_generate"), 1u);
  EXPECT_EQ(linesWith("Returning from TevraEmbedding_generate"), 1u);
  EXPECT_EQ(profiler->getProfileStats().size(), 2u);

  // An encoder failure: -10, no callback, the record appended.
  auto& engine = dynamic_cast<ScriptedEngine&>(*object->encoder().engine());
  // The number of calls made so far, used as the number of the call to fail, selects the very next
  // one, which is the generation below.
  engine.failCall = engine.processCalls;
  EXPECT_EQ(TevraEmbedding_generate(embedding, "abc", collect, &result), TEVRA_STATUS_ERROR_GENERATE_FAILED);
  // Still the one call from the first successful generation: neither the null text nor the failure
  // reached the callback.
  EXPECT_EQ(result.calls, 1);
  EXPECT_EQ(profiler->getProfileStats().size(), 3u);
  // More tokens than the context.
  EXPECT_EQ(TevraEmbedding_generate(embedding, "abcdefghij", collect, &result), TEVRA_STATUS_ERROR_GENERAL);

  // Starts at a value that is not a profile, so a getter that reports success without writing
  // would fail the comparison with 40.
  Tevra_PerformancePolicy_t policy = -1;
  EXPECT_EQ(TevraEmbedding_getPerformancePolicy(embedding, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraEmbedding_setPerformancePolicy(embedding, 40), 0);
  EXPECT_EQ(TevraEmbedding_getPerformancePolicy(embedding, &policy), 0);
  EXPECT_EQ(policy, 40);
  // Only the nine profiles: any other value is refused and the policy stays.
  for (const Tevra_PerformancePolicy_t refused : {-7, 0, 7, 15, 95, 100, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(TevraEmbedding_setPerformancePolicy(embedding, refused), TEVRA_STATUS_ERROR_INVALID_ARGUMENT) << refused;
  }
  EXPECT_EQ(TevraEmbedding_getPerformancePolicy(embedding, &policy), 0);
  EXPECT_EQ(policy, 40);
  // The lowest and highest accepted values tried here; their neighbours 7 and 95 were refused
  // above.
  for (const Tevra_PerformancePolicy_t accepted : {10, 90}) {
    EXPECT_EQ(TevraEmbedding_setPerformancePolicy(embedding, accepted), 0);
    EXPECT_EQ(TevraEmbedding_getPerformancePolicy(embedding, &policy), 0);
    EXPECT_EQ(policy, accepted);
  }

  // Freeing the configuration first leaves the embedding working.
  EXPECT_EQ(TevraEmbeddingConfig_free(config), 0);
  EXPECT_EQ(TevraEmbedding_generate(embedding, "ab", collect, &result), 0);
  EXPECT_EQ(TevraEmbedding_free(embedding), 0);
  // The first free removes the handle, so a second one is answered with an error status.
  EXPECT_EQ(TevraEmbedding_free(embedding), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  // Both uses are given back, the configuration's and the embedding's. The profile and the logger
  // are freed after the objects that were bound to them.
  EXPECT_EQ(profiler->getUseCount(), 0);
  EXPECT_EQ(TevraProfile_free(profile), 0);
  EXPECT_EQ(TevraLog_free(logger), 0);
}

// Interface and node embeddings share one name counter.
TEST_F(EmbeddingApi, NamesCountEveryEmbedding) {
  const auto config = makeConfig(document());
  TevraEmbedding_Handle_t first = nullptr;
  TevraEmbedding_Handle_t third = nullptr;
  ASSERT_EQ(TevraEmbedding_create(config, &first), 0);
  // The counter runs on across the tests of a process, so the first name gives the starting number
  // and only the steps after it are checked.
  const std::string name = tevra::Embedding::get(key(first))->getName();
  ASSERT_EQ(name.rfind("embedding", 0), 0u);
  // "embedding" has nine letters, so "embedding12" gives 12. The assertion on the prefix keeps
  // this from running on a name of another shape.
  const uint32_t n = static_cast<uint32_t>(std::stoul(name.substr(9)));
  // Built directly from JSON as a pipeline node would be, without a handle, and it must still take
  // the number between the two API embeddings.
  tevra::Embedding node(document(), nullptr, nullptr, fixture.env());
  EXPECT_EQ(node.getName(), "embedding" + std::to_string(n + 1));
  ASSERT_EQ(TevraEmbedding_create(config, &third), 0);
  EXPECT_EQ(tevra::Embedding::get(key(third))->getName(), "embedding" + std::to_string(n + 2));
  EXPECT_EQ(TevraEmbedding_free(first), 0);
  EXPECT_EQ(TevraEmbedding_free(third), 0);
  EXPECT_EQ(TevraEmbeddingConfig_free(config), 0);
}

TEST_F(EmbeddingApi, ObjectQueries) {
  const auto handle = makeConfig(document());
  // Constructed on the stack, so only the configuration handle needs freeing at the end.
  tevra::Embedding embedding(tevra::Embedding::Config::get(key(handle)), nullptr, nullptr);
  std::string type;
  double scale = 0;
  int32_t offset = 1;
  float bytes = 0;
  EXPECT_EQ(embedding.getOutputQuantParam(type, scale, offset, bytes), 0);
  EXPECT_EQ(type, "QNN_DATATYPE_FLOAT_32");
  // Four bytes is the width of one float32 element.
  EXPECT_EQ(bytes, 4.0f);
  EXPECT_EQ(embedding.applyLora("a", "draft"), TEVRA_STATUS_ERROR_GENERAL);  // the engine knows no adapter
  // The last recorded call shows that the request did reach the engine, so the error above is the
  // engine's answer and not an early refusal.
  EXPECT_EQ(ScriptedEngine::calls().back(), "primary.applyLoraAdapter(a)");
  EXPECT_THROW(embedding.applyLora("a", "other"), tevra::Exception);
  std::vector<uint32_t> dims;
  EXPECT_EQ(embedding.getDimensions(1, dims), 0);  // the text encoder logs, fills nothing
  EXPECT_TRUE(dims.empty());
  const uint32_t& policy = embedding.getPerformancePolicy();
  // Comparing addresses proves that both calls refer to the same stored value, not merely to equal
  // ones.
  EXPECT_EQ(&policy, &embedding.getPerformancePolicy());
  EXPECT_EQ(TevraEmbeddingConfig_free(handle), 0);
}

// The engine's answer to a model adaptor is the embedding's: the image-encoder node's wildcard
// connection reads it.
TEST_F(EmbeddingApi, AModelAdaptorIsTheEnginesToRefuse) {
  // Any adaptor: the scripted engine only keeps it.
  const auto adaptor = std::make_shared<dunmar::InjectiveProducer>(nullptr, nullptr);
  for (const bool refuses : {false, true}) {
    SCOPED_TRACE(refuses);
    // Replaces the factory from SetUp. The flag is captured by value because the hook stays
    // registered after this turn of the loop has ended.
    dunmar::detail::registerTestEngine("qnn-cpu", [refuses](dunmar::Context& ctx, const json& config) {
      json scripted = config;
      scripted.update(json{{"role", "primary"}, {"features", 2}, {"encoder-rows", 2}});
      if (refuses) scripted["refuse"] = {"registerModelAdaptor"};
      return std::make_shared<ScriptedEngine>(ctx, scripted);
    });
    const auto handle = makeConfig(document());
    tevra::Embedding embedding(tevra::Embedding::Config::get(key(handle)), nullptr, nullptr);
    EXPECT_EQ(embedding.registerModelAdaptor(adaptor), !refuses);
    // The call is recorded in both turns, so a refusal too comes from the engine having been
    // asked.
    EXPECT_EQ(ScriptedEngine::calls().back(), "primary.registerModelAdaptor(InjectiveProducer)");
    EXPECT_EQ(TevraEmbeddingConfig_free(handle), 0);
  }
}

// A configuration filled by a preloading entry: its tokenizer text serves instead of the
// tokenizer file, the first embedding takes the buffers and a later one finds none.
TEST_F(EmbeddingApi, PreloadedConfiguration) {
  json root = document();
  // No tokenizer file is put at this path, so construction can succeed only by using the preloaded
  // text.
  root["embedding"]["tokenizer"]["path"] = (fixture.dir() / "absent.json").string();
  const auto handle = makeConfig(root);
  const auto config = tevra::Embedding::Config::get(key(handle));
  // A reference into the configuration, so the check after the first construction sees what that
  // construction took out.
  auto& preloaded = config->getPreloadedModels();
  preloaded.tevra_dialog_ex_ver = 2;
  preloaded.tokenizer_cfg = tevra::test::perCharTokenizerJson();
  // One empty buffer is enough to show whether the list is taken over.
  preloaded.buffers.resize(1);
  tevra::Embedding first(config, nullptr, nullptr);
  EXPECT_TRUE(preloaded.buffers.empty());
  tevra::Embedding second(config, nullptr, nullptr);
  Result result;
  // The second embedding got no buffers but still has the tokenizer text, which must remain in the
  // configuration for it to encode "ab".
  EXPECT_EQ(second.generate("ab", collect, &result, nullptr), 0);
  EXPECT_EQ(result.dims, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(TevraEmbeddingConfig_free(handle), 0);
}

// A tokenizer definition the tokenizer library refuses refuses the embedding with the library's
// reason: no embedding is made without a tokenizer, from a file or from a preloaded text.
TEST_F(EmbeddingApi, ATokenizerTheLibraryRefusesRefusesTheEmbedding) {
  const std::string path = (fixture.dir() / "refused.json").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tokenizer is loaded from it.
  std::ofstream(path) << tevra::test::kLibraryRefusedTokenizerJson;
  const std::string reason = tevra::test::kLibraryRefusalReason;
  for (const bool preloaded : {false, true}) {
    SCOPED_TRACE(preloaded ? "preloaded" : "file");
    json root = document();
    // The path is set in both turns. In the preloaded turn the expected message leaves it out,
    // which shows that the text was used and not the file.
    root["embedding"]["tokenizer"]["path"] = path;
    const auto config = makeConfig(root);
    if (preloaded) {
      auto& models = tevra::Embedding::Config::get(key(config))->getPreloadedModels();
      models.tevra_dialog_ex_ver = 2;
      models.tokenizer_cfg = tevra::test::kLibraryRefusedTokenizerJson;
    }
    TevraEmbedding_Handle_t embedding = nullptr;
    // Descriptor 2 is standard error. Capture has to begin before the creation, and take()
    // collects the text before the assertions print anything.
    tevra::test::FdCapture err(2);
    EXPECT_NE(TevraEmbedding_create(config, &embedding), TEVRA_STATUS_SUCCESS);
    const std::string text = err.take();
    const std::string refusal = preloaded ? "The tokenizer library refused the definition: " + reason
                                          : "The tokenizer library refused the definition in " + path + ": " + reason;
    EXPECT_NE(text.find(refusal), std::string::npos) << text;
    EXPECT_EQ(embedding, nullptr);
    // Runs only if the expectation above has failed, so that an embedding made against expectation
    // is not left behind.
    if (embedding != nullptr) TevraEmbedding_free(embedding);
    EXPECT_EQ(TevraEmbeddingConfig_free(config), 0);
  }
}

// The shipped factory refuses the translated engine kinds it does not make.
TEST_F(EmbeddingApi, RefusedEngines) {
  // Undoes the registration from SetUp, so the same document that works in the other tests now
  // meets the factory's own choice of engines.
  dunmar::detail::registerTestEngine("qnn-cpu", nullptr);
  const auto config = makeConfig(document());
  TevraEmbedding_Handle_t embedding = nullptr;
  EXPECT_EQ(TevraEmbedding_create(config, &embedding), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_EQ(embedding, nullptr);
  EXPECT_EQ(TevraEmbeddingConfig_free(config), 0);
}

}  // namespace embedding_api_test
}  // namespace
