/*
 * Pins the behaviour of the Engine base class and its factory through TestEngine, a small engine
 * registered under the type "t". The fixture registers that type and builds an environment and a
 * context; the tests then create engines from JSON and check refusals by exact message text. Later
 * tests cover the base fields, role names, logging by level, forwarding between process overloads
 * and the lifetime of the context. The longest test drives the optional operations from one table,
 * comparing both the result and the logged line for each.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/kv/KVCacheBuffer.hpp"
#include "dunmar/engines/EngineFactory.hpp"

namespace {
namespace engine_test {

using nlohmann::json;
using tevra::test::CapturingLogger;
using tevra::test::TestEngine;

// Shares one environment and one context per test. Tests that need other log levels or a silent
// engine build their own, because a logger added to env is seen by everything created from it.
class EngineTest : public ::testing::Test {
 protected:
  // Registration is repeated before each test because one test removes the type "t" again; without
  // this, later tests would depend on the order they run in.
  void SetUp() override {
    tevra::test::registerTestEngine();
    env = tevra::test::makeTestEnv();
    ctx = dunmar::Context::create(env, "ctx0", json::object());
  }

  // Goes through the public factory and not the constructor, so the factory's checks and
  // exceptions apply. The cast gives null if the factory returned another engine class. The
  // default config is the object {"type":"t"}.
  std::shared_ptr<TestEngine> make(const json& config = json{{"type", "t"}}) {
    return std::dynamic_pointer_cast<TestEngine>(dunmar::Engine::create(*ctx, config));
  }

  std::shared_ptr<dunmar::Env> env;
  std::shared_ptr<dunmar::Context> ctx;
};

// Turns a throwing call into a comparable string. A call that does not throw yields the marker
// text, so a missing refusal shows up as a mismatch and not as an empty message.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST_F(EngineTest, FactoryRefusals) {
  // Each pair is a config and its full message. An unknown type fails in the factory, while
  // "qnn-htp" gets past it and is refused for its missing model-list, hence the other prefix. A
  // missing type is reported with the config's dump and a newline, also for an empty array. A type
  // or role that is a number gets the JSON library's own conversion error.
  const std::pair<json, std::string> cases[] = {
      {json{{"type", "qnn-cpu"}}, "qnn-cpu: engine not found"},
      {json{{"type", "libtorch"}}, "libtorch: engine not found"},
      {json{{"type", "qnn-gpu"}}, "qnn-gpu: engine not found"},
      {json{{"type", "qnn-htp"}},
       "qnn-htp-engine: mandatory config key : (model-list) not found in : {\"type\":\"qnn-htp\"}\n"},
      {json::object(), "dunmar: mandatory config key : (type) not found in : {}\n"},
      {json::array(), "dunmar: mandatory config key : (type) not found in : []\n"},
      {json{{"role", "x"}}, "dunmar: mandatory config key : (type) not found in : {\"role\":\"x\"}\n"},
      {json{{"type", 5}}, "[json.exception.type_error.302] type must be string, but is number"},
      {json{{"type", "t"}, {"role", 1}},
       "[json.exception.type_error.302] type must be string, but is number"},
  };
  // Streaming the config into the failure message tells which table entry broke.
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf([&] { dunmar::Engine::create(*ctx, c.first); }), c.second) << c.first;
  }
  // The table compares text only, so the exception class is checked separately here.
  EXPECT_THROW(dunmar::Engine::create(*ctx, json{{"type", 5}}), json::type_error);
  // The object itself is complete, but text after its closing brace makes the whole string a parse
  // error.
  EXPECT_THROW(dunmar::Engine::create(*ctx, std::string(R"({"type":"t"} x)")), json::parse_error);
  // The list names "qnn-htp" alone although "t" is registered at this point, so test types stay
  // out of it.
  EXPECT_EQ(dunmar::Engine::list(), std::vector<std::string>{"qnn-htp"});
}

TEST_F(EngineTest, TestHookBuildsTheRegisteredTypeOnly) {
  auto engine = make();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->getType(), "t");
  // Text and stream forms parse first.
  EXPECT_NE(dunmar::Engine::create(*ctx, std::string(R"({"type":"t"})")), nullptr);
  std::istringstream stream(R"({"type":"t","role":"secondary"})");
  EXPECT_EQ(dunmar::Engine::create(*ctx, stream)->getRole(), "secondary");
  // The hook cannot take "qnn-htp" over, and removing a type makes it unknown again.
  dunmar::detail::registerTestEngine("qnn-htp", [](dunmar::Context& c, const json& j) {
    return std::shared_ptr<dunmar::Engine>(std::make_shared<TestEngine>(c, j));
  });
  // TestEngine is built without a model-list elsewhere in this test, so a message asking for one
  // shows that the built-in engine still answers for this type.
  EXPECT_EQ(messageOf([&] { dunmar::Engine::create(*ctx, json{{"type", "qnn-htp"}}); }),
            "qnn-htp-engine: mandatory config key : (model-list) not found in : "
            "{\"type\":\"qnn-htp\"}\n");
  // Registering a null builder is how a type is removed.
  dunmar::detail::registerTestEngine("t", nullptr);
  EXPECT_EQ(messageOf([&] { make(); }), "t: engine not found");
  EXPECT_EQ(dunmar::Engine::list(), std::vector<std::string>{"qnn-htp"});
}

TEST_F(EngineTest, BaseFields) {
  auto engine = make();
  EXPECT_EQ(engine->getRole(), "primary");
  // Addresses are compared, so the engine must refer to the caller's context object and not to a
  // copy of it.
  EXPECT_EQ(&engine->getContext(), ctx.get());
  EXPECT_EQ(engine->getEnv(), env);
  EXPECT_EQ(engine->getFeatures(), 0u);
  EXPECT_FALSE(engine->m_bound.load());
  EXPECT_FALSE(engine->m_busy.load());
  EXPECT_FALSE(engine->failed());
  EXPECT_STREQ(engine->getTraceName(), "Engine");
  const dunmar::EngineKpis& kpis = engine->getKpis();
  // The minimum starts at the largest 64-bit value, so any first sample is at or below it;
  // starting at zero would leave the minimum stuck there.
  for (const dunmar::Kpi* k : {&kpis.load, &kpis.process, &kpis.updateKv, &kpis.unload}) {
    EXPECT_EQ(k->count, 0u);
    EXPECT_EQ(k->min, ~uint64_t{0});
  }
  EXPECT_NE(kpis.toString(" ").find("count:0"), std::string::npos);
  // Features are bit flags joined with OR. One flag that was set and one that was not are queried,
  // so a test for any non-zero value would fail.
  engine->setFeatures(dunmar::Engine::OUTPUT_LOGITS | dunmar::Engine::DYNAMIC_LOAD);
  EXPECT_TRUE(engine->hasFeature(dunmar::Engine::DYNAMIC_LOAD));
  EXPECT_FALSE(engine->hasFeature(dunmar::Engine::OUTPUT_EMBEDDINGS));
  EXPECT_EQ(make(json{{"type", "t"}, {"role", "secondary"}})->getRole(), "secondary");
}

TEST_F(EngineTest, RolesAreRefusedOutsideTheFileNameAlphabet) {
  // This single name covers lower-case letters, an underscore, a digit and a hyphen, all of which
  // are accepted.
  EXPECT_EQ(make(json{{"type", "t"}, {"role", "draft_2-b"}})->getRole(), "draft_2-b");
  // The refused names include the empty one, path separators, a space, a dot and a trailing
  // newline. The newline case catches a pattern match that ignores a final line break. The message
  // ends with the role exactly as given, so for the empty role it stops after the colon and space.
  for (const char* role : {"", "../x", "a/b", "a b", "prim.ary", "x\n"}) {
    EXPECT_EQ(messageOf([&] { make(json{{"type", "t"}, {"role", role}}); }),
              std::string("Invalid role name: ") + role);
  }
}

TEST_F(EngineTest, TraceCollectorComesFromTheEnvironment) {
  auto collector = std::make_shared<tevra::profiling::TraceLogger>();
  // The collector is set before make, so the engine can pick it up while it is being created.
  env->setTraceLogger(collector);
  EXPECT_EQ(make()->getTraceLogger(), collector);
}

TEST_F(EngineTest, CreationLineOnlyAtVerbose) {
  // Every level gets its own environment, logger and context, so no lines carry over from one
  // round to the next.
  for (const int32_t level : {1, 2, 3, 4}) {
    auto e = tevra::test::makeTestEnv();
    CapturingLogger capture(level);
    e->addLogger(capture.logger());
    auto c = dunmar::Context::create(e, "c", json::object());
    dunmar::Engine::create(*c, json{{"type", "t"}, {"role", "primary"}, {"x", {1, 2}}});
    if (level == 4) {
      // The context was created after the logger was added, so its line comes first. Both lines
      // show the config as dumped JSON, whose keys are sorted: type, role, x goes in and role,
      // type, x comes out.
      EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                     "ctx-new: c config {}",
                                     R"(engine-new: t ctx c config {"role":"primary","type":"t","x":[1,2]})"}));
    } else {
      EXPECT_TRUE(capture.lines().empty()) << level;
    }
  }
}

TEST_F(EngineTest, TokensOnlyProcessForwardsToTheTensorForm) {
  auto engine = make();
  // Zero, one and seven must come back unchanged, which rules out turning the count into a success
  // flag.
  for (const size_t result : {size_t{0}, size_t{1}, size_t{7}}) {
    engine->result = result;
    // The record is emptied each round, so a size of one means exactly one forwarded call for this
    // round.
    engine->calls.clear();
    EXPECT_EQ(engine->process(std::vector<int32_t>{4, 5}), result);
    ASSERT_EQ(engine->calls.size(), 1u);
    EXPECT_TRUE(engine->calls[0].tensorForm);
    EXPECT_FALSE(engine->calls[0].logitsAll);
    EXPECT_EQ(engine->calls[0].tokens, (std::vector<int32_t>{4, 5}));
  }
  // The scratch tensor may receive owned data; it is released (ASan).
  engine->logits.type = dunmar::Tensor::FLOAT_32;
  // The values are assigned before their address is taken, since the assignment may reallocate the
  // vector and leave data pointing at freed memory. The 7 expected below is the result left over
  // from the last round of the loop.
  engine->logits.count = 4;
  engine->logits.values = {1, 2, 3, 4};
  engine->logits.data = engine->logits.values.data();
  EXPECT_EQ(engine->process(std::vector<int32_t>{1}), 7u);
}

TEST_F(EngineTest, EngineOutlivesTheCallersContext) {
  auto engine = make(json{{"type", "t"}, {"role", "r"}});
  // A weak pointer watches the context without keeping it alive. After the fixture drops its
  // reference, only the engine can be holding the context, and once the engine goes the context
  // must go too; a reference cycle between them would leave it alive.
  std::weak_ptr<dunmar::Context> weak = ctx;
  ctx.reset();
  ASSERT_FALSE(weak.expired());
  // The context was created from an empty config, so 1024 is the default size.
  EXPECT_EQ(engine->getContext().nCtx(), 1024u);
  EXPECT_EQ(engine->getContext().getName(), "ctx0");
  engine.reset();
  EXPECT_TRUE(weak.expired());
}

// Every optional operation of the base: its refusal text (none for a silent default) and its
// result, with out-parameters left as they were.
TEST_F(EngineTest, EveryOptionalOperation) {
  // The logger is added before the engine is made, and level 1 is enough to catch the refusals,
  // which are logged at that level.
  CapturingLogger capture(1);
  env->addLogger(capture.logger());
  auto engine = make();
  // Calling through the base type looks names up in Engine, so overloads that TestEngine's own
  // declarations might hide stay reachable.
  dunmar::Engine& e = *engine;

  const std::vector<int32_t> tokens{1, 2};
  const std::vector<int32_t> mask{0};
  const std::vector<uint8_t> bytes{1, 2, 3, 4};
  const std::vector<uint64_t> lengths{1, 1};
  // From here on, the variables passed to the operations start with recognisable values such as
  // 9.0, "keep" and 11, so that a write by a refusing operation is caught by the checks after the
  // loop.
  std::vector<float> floats{9.0f};
  std::vector<dunmar::Tensor> tensors(2);
  dunmar::Tensor tensor;
  dunmar::KVCacheBuffer buffer;
  auto& spec = *reinterpret_cast<dunmar::CacheFileSpec*>(&buffer);  // never dereferenced
  double scales[2] = {5.0, 6.0};
  std::string dataType = "keep";
  double scale = 2.0;
  int32_t offset = 3;
  uint64_t width = 4;
  std::vector<uint32_t> dims{8};
  std::unordered_set<std::string> names{"n"};
  void* ioBuffer = &buffer;
  std::atomic<int32_t> flag{0};
  dunmar::PerformanceProfile policy = static_cast<dunmar::PerformanceProfile>(3);
  uint32_t nPast = 11;
  dunmar::TrainingData training;
  std::unordered_map<std::string, std::vector<uint8_t>> inputs{{"x", bytes}};
  std::vector<uint8_t> out{7};

  // One operation of the table. Operations without a return value simply give true from call, so
  // for them the log line is the actual check.
  struct Row {
    const char* name;
    std::function<bool()> call;  // true when the result is the base's failure value
    const char* words;           // after "t-engine does not support "; null: silent
  };
  // Argument types pick the process overload: int32 vectors are tokens, uint8 vectors are
  // embeddings, and the float vector or tensor selects the output form. The failure value is not
  // false or zero throughout: the two cacheEos calls return true and getModelInputType returns 1.
  // To add an operation, give its failure value and the exact words it logs, or null if it logs
  // nothing.
  const Row rows[] = {
      {"usesCrossAttention", [&] { return !e.usesCrossAttention(); }, "usesCrossAttention"},
      {"isKVQuantized", [&] { return !e.isKVQuantized(); }, "isKVQuantized"},
      {"getRopePermute", [&] { return !e.getRopePermute(); }, "getRopePermute"},
      {"process batched", [&] { return e.process(tokens, lengths, tensors, false) == 0; }, nullptr},
      {"process tokens map floats", [&] { return e.process(tokens, mask, floats, false) == 0; },
       "attention_map"},
      {"process embeddings map floats", [&] { return e.process(bytes, mask, floats, false) == 0; },
       "embedding as input"},
      {"process tokens map tensor", [&] { return e.process(tokens, mask, tensor, false) == 0; },
       "attention_map"},
      {"process batched map",
       [&] { return e.process(tokens, mask, lengths, tensors, false) == 0; }, "attention_map"},
      {"process embeddings map tensor", [&] { return e.process(bytes, mask, tensor, false) == 0; },
       "embedding as input"},
      {"process per-layer", [&] { return e.process(bytes, bytes, mask, tensor, false) == 0; },
       "embedding as input"},
      {"process raw", [&] { return e.process(bytes.data(), bytes.size(), mask, tensor, false) == 0; },
       "embedding as input"},
      {"process encoder", [&] { return e.process(inputs, out) == 0; }, "embedding "},
      {"updateKV", [&] { return !e.updateKV(3); }, "sync"},
      {"updateKV selected", [&] { return !e.updateKV(3, {true}); }, "sync with selected"},
      {"save", [&] { return !e.save("d"); }, "save"},
      {"restore name", [&] { return e.restore("d", true) == 0; }, "restore"},
      {"restore buffer", [&] { return e.restore(buffer, false) == 0; }, "restore"},
      {"saveKvToBuffer", [&] { return !e.saveKvToBuffer(buffer); }, "saveKvToBuffer"},
      {"reset", [&] { e.reset(); return true; }, "reset"},
      {"getCacheSpec", [&] { return !e.getCacheSpec(spec); }, "getCacheSpec"},
      {"getKVHead", [&] { return !e.getKVHead(spec, 0, 0, nullptr, scales); }, "getKVHead"},
      {"setKVHead", [&] { return !e.setKVHead(spec, 0, 0, nullptr, scales); }, "setKVHead"},
      {"cacheEosEmbedding", [&] { return e.cacheEosEmbedding(bytes); }, "cache eos embedding"},
      {"cacheEosPerLayerEmbedding", [&] { return e.cacheEosPerLayerEmbedding(bytes); },
       "cache eos per layer embedding"},
      {"getEmbeddingVectors", [&] { return e.getEmbeddingVectors() == 0; }, "embedding vectors"},
      {"getPerLayerEmbeddingVectors", [&] { return e.getPerLayerEmbeddingVectors() == 0; },
       "per layer embedding vectors"},
      {"getModelInputType", [&] { return e.getModelInputType() == 1; }, nullptr},
      {"getTensorParam", [&] { e.getTensorParam(0, dataType, scale, offset, width); return true; },
       "getTensorParam"},
      {"getTensorDimensions", [&] { e.getTensorDimensions(0, dims); return true; },
       "getTensorDimensions"},
      {"getInputTensorNames", [&] { e.getInputTensorNames(names); return true; },
       "getInputTensorNames"},
      {"load", [&] { return !e.load(); }, "dynamic load"},
      {"unload", [&] { return !e.unload(); }, "dynamic unload"},
      {"set", [&] { return !e.set(json::object()); }, "set()"},
      {"get", [&] { const json v = e.get(); return v.is_boolean() && !v.get<bool>(); }, "get()"},
      {"getIOBufferByName", [&] { return e.getIOBufferByName(ioBuffer, "x", true) == 0; }, nullptr},
      {"process features floats",
       [&] { return e.process(bytes, nullptr, mask, 0, false, mask, floats, false) == 0; }, nullptr},
      {"process features tensor",
       [&] { return e.process(bytes, nullptr, mask, 0, true, mask, tensor, false) == 0; }, nullptr},
      {"processPresetInput", [&] { return e.processPresetInput(json::object()) == 0; },
       "execution from preset Input"},
      {"setSyncFlag", [&] { e.setSyncFlag(&flag); return true; }, nullptr},
      {"clearSyncFlag", [&] { e.clearSyncFlag(); return true; }, nullptr},
      {"setParallelMode", [&] { e.setParallelMode(true); return true; }, nullptr},
      {"updatedEmbeddingLength", [&] { e.updatedEmbeddingLength(4); return true; },
       "updatedEmbeddingLengthh"},
      {"isLongContextEnabled", [&] { return !e.isLongContextEnabled(); }, nullptr},
      {"pauseQuery", [&] { e.pauseQuery(); return true; }, "pausing a query"},
      {"applyEngineState", [&] { return !e.applyEngineState(nullptr); }, "EngineSharing feature"},
      {"getEngineState", [&] { return e.getEngineState() == nullptr; }, "EngineSharing feature"},
      {"applyLoraAdapter", [&] { return !e.applyLoraAdapter("a"); }, "LoraAdapter"},
      {"setLoraStrength", [&] { return !e.setLoraStrength("a", 1.0f); }, "setLoraStrength"},
      {"setLoraStrength2D", [&] { return !e.setLoraStrength2D("a", {{1.0f}}); }, "setLoraStrength2D"},
      {"releaseLoraAdapter", [&] { return !e.releaseLoraAdapter("a"); }, "releaseLoraAdapter"},
      {"getAppliedLoraAdapter", [&] { return e.getAppliedLoraAdapter().empty(); },
       "getAppliedLoraAdapter"},
      {"updateTokenCheckpoint", [&] { return !e.updateTokenCheckpoint(1, 2); }, nullptr},
      {"setPerformancePolicy", [&] { return !e.setPerformancePolicy(policy); }, nullptr},
      {"getPerformancePolicy", [&] { return !e.getPerformancePolicy(policy); }, nullptr},
      {"removeTokenCheckpoint", [&] { return !e.removeTokenCheckpoint(1); }, nullptr},
      {"rewindKVCacheToPrefixMatch",
       [&] {
         // Both halves of the returned pair must be zero, and nPast, passed in as 11, is checked
         // for being unchanged after the loop.
         const auto r = e.rewindKVCacheToPrefixMatch(tokens, nPast);
         return r.first == 0 && r.second == 0;
       },
       "revertKVCacheToToken"},
      {"setExecutionPriority", [&] { return !e.setExecutionPriority(2); }, "setExecutionPriority"},
      {"getTokenMapFilePath", [&] { return e.getTokenMapFilePath().empty(); }, "getTokenMapFilePath"},
      {"isSharedEngine", [&] { return !e.isSharedEngine(); }, nullptr},
      {"setVisionParam", [&] { return !e.setVisionParam({1, 2}); }, "visionParam"},
      {"setCrossAttentionHiddenStates", [&] { return !e.setCrossAttentionHiddenStates(floats); },
       "setting cross attention hidden states"},
      {"run_on_device_training", [&] { return e.run_on_device_training(training).empty(); },
       "\x01run_on_device_training"},
      {"saveLoraAdapter", [&] { return !e.saveLoraAdapter("p"); }, "LoraAdapter"},
      {"save_snapshot", [&] { return !e.save_snapshot("p"); }, "save_snapshot"},
      {"load_snapshot", [&] { return !e.load_snapshot("p"); }, "load_snapshot"},
      {"save_training_parameters", [&] { return !e.save_training_parameters("p"); },
       "save_training_parameters"},
      {"getMaxSingleTurnInputLength", [&] { return e.getMaxSingleTurnInputLength() == 0; },
       "getMaxSingleTurnInputLength"},
      {"getOutputBufferData",
       [&] { return !e.getOutputBufferData(1, 2, [](void*, size_t, json&) { return true; }); },
       "getting mentioned outputs"},
      {"setInputBufferData", [&] { return e.setInputBufferData(1, bytes.data(), 4, json()) == 0; },
       "setting external Inputs"},
      {"registerModelAdaptor", [&] { return !e.registerModelAdaptor(nullptr); },
       "registerModelAdaptor"},
  };

  // Clearing the capture first ties the lines compared at the end of the round to this row alone,
  // including anything logged while the engine was created.
  for (const Row& row : rows) {
    capture.clear();
    EXPECT_TRUE(row.call()) << row.name;
    // Stays empty for a silent row, so a stray line from such an operation fails the comparison.
    std::vector<CapturingLogger::Line> expected;
    if (row.words != nullptr) {
      const std::string words = row.words;
      // A leading \x01 marks words that follow "does not" without "support"; the marker is cut
      // off, giving "t-engine does not run_on_device_training". A hex escape takes in all hex
      // digits after it, so marked words that begin with a digit or a letter from a to f would
      // need the literal split after the marker.
      const std::string text = words[0] == '\x01'
                                   ? "t-engine does not " + words.substr(1)
                                   : "t-engine does not support " + words;
      expected.push_back({1, text});
    }
    // Comparing the whole list checks level, text and number of lines together, so a refusal
    // logged twice also fails.
    EXPECT_EQ(capture.lines(), expected) << row.name;
  }

  // Out-parameters and inputs untouched.
  EXPECT_EQ(dataType, "keep");
  // Exact comparison of doubles is fine here because the values are expected to be untouched, not
  // computed.
  EXPECT_EQ(scale, 2.0);
  EXPECT_EQ(offset, 3);
  EXPECT_EQ(width, 4u);
  EXPECT_EQ(dims, std::vector<uint32_t>{8});
  EXPECT_EQ(names, std::unordered_set<std::string>{"n"});
  EXPECT_EQ(ioBuffer, &buffer);
  EXPECT_EQ(static_cast<uint32_t>(policy), 3u);
  EXPECT_EQ(nPast, 11u);
  EXPECT_EQ(scales[0], 5.0);
  EXPECT_EQ(floats, std::vector<float>{9.0f});
  EXPECT_EQ(out, std::vector<uint8_t>{7});
  // The test never fills this tensor, so these are the values a new Tensor starts with, after
  // having been handed to several process overloads.
  EXPECT_EQ(tensor.data, nullptr);
  EXPECT_EQ(tensor.type, 255);
  EXPECT_EQ(flag.load(), 0);
  // Refusals never mark the engine failed.
  EXPECT_FALSE(e.failed());

  // Without a logger, or with one at level 0, nothing is logged at all.
  auto silentEnv = tevra::test::makeTestEnv();
  // A separate environment is needed because env already has the capturing logger attached.
  auto silentCtx = dunmar::Context::create(silentEnv, "s", json::object());
  auto silent = dunmar::Engine::create(*silentCtx, json{{"type", "t"}});
  // The refusal must still return its failure value when there is no logger to write to.
  EXPECT_FALSE(silent->save("x"));
  CapturingLogger off(0);
  // Added after the engine was created. The level 0 logger must stay empty while the results
  // remain as in the table, false for save and true for cacheEosEmbedding, so return values do not
  // depend on logging.
  silentEnv->addLogger(off.logger());
  EXPECT_FALSE(silent->save("x"));
  EXPECT_TRUE(silent->cacheEosEmbedding(bytes));
  EXPECT_TRUE(off.lines().empty());
}

}  // namespace engine_test
}  // namespace
