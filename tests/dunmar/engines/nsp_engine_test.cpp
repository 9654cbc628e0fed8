// Construction of the "qnn-htp" engine: the factory, the exact refusal texts, the parameter
// record filled from the configuration and the context, and the positional encodings.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Trace.hpp"
#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/engines/NspEngine.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"

namespace {
namespace nsp_engine_test {

using dunmar::NspEngine;
using dunmar::NspEngineParams;
using dunmar::PositionalEncodingConfig;
using nlohmann::json;
using tevra::test::CapturingLogger;

// Checks how a JSON configuration and a context become an `NspEngineParams` record, or an
// exception with an exact type and text, without a model being loaded. Tests merge their keys over
// a minimal configuration with `base`, build the engine through `make`, and read the record back
// or catch the failure with `thrownBy`. Most of the cases sit in tables whose rows are built one
// after another. Dynamic loading keeps construction away from the model file, which does not
// exist. The path here is the root that a relative `model-basedir` is joined to.
const json kModelsPath = {{"path", {{"models", "/data"}}}};

// A configuration that constructs: the mandatory list and no load.
json base(const json& extra = json::object()) {
  // The merge is shallow: a key in `extra` replaces the whole default value, which is how a row
  // can turn `model-list` into a plain string. Dropping `dynamic-load` here would make
  // construction try to open `a.bin` and fail in nearly every test.
  json config = {{"type", "qnn-htp"}, {"model-list", {"a.bin"}}, {"dynamic-load", true}};
  config.update(extra);
  return config;
}

class NspEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = tevra::test::makeTestEnv(kModelsPath);
    ctx = dunmar::Context::create(env, "ctx0", json::object());
  }

  // Uses whatever context `ctx` holds at the time of the call, so a test can swap the context
  // first. The cast gives null if the factory returns another engine type.
  std::shared_ptr<NspEngine> make(const json& config) {
    return std::dynamic_pointer_cast<NspEngine>(dunmar::Engine::create(*ctx, config));
  }
  // Returns the record by value because the engine made here is released when the call ends; a
  // reference into it would dangle.
  NspEngineParams params(const json& extra) { return make(base(extra))->getParams(); }

  std::shared_ptr<dunmar::Env> env;
  std::shared_ptr<dunmar::Context> ctx;
};

// The exception's dynamic type name and text, or "<none>".
struct Thrown {
  // Compared with the names written in `thrownBy`, so a table row must spell the type exactly as
  // the handlers do.
  std::string type;
  std::string text;
};

// Handlers go from derived to base, since the first match wins: `json::type_error` before
// `json::exception`, and `std::exception` last. The JSON library's own out-of-range error does not
// derive from `std::out_of_range`, so it would be reported as `json::exception`.
Thrown thrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const json::type_error& e) {
    return {"json::type_error", e.what()};
  } catch (const json::exception& e) {
    return {"json::exception", e.what()};
  } catch (const std::invalid_argument& e) {
    return {"std::invalid_argument", e.what()};
  } catch (const std::out_of_range& e) {
    return {"std::out_of_range", e.what()};
  } catch (const std::runtime_error& e) {
    // A class derived from `std::runtime_error` also lands here. Comparing the dynamic type
    // reports it under its own name, so a row that expects a plain `std::runtime_error` does not
    // accept a subclass.
    return {typeid(e) == typeid(std::runtime_error) ? "std::runtime_error" : typeid(e).name(),
            e.what()};
  } catch (const std::exception& e) {
    return {typeid(e).name(), e.what()};
  }
  // A configuration that is accepted by mistake yields this value, so its row fails on both type
  // and text.
  return {"<none>", ""};
}

TEST_F(NspEngineTest, FactoryBuildsAConfiguredUnloadedEngine) {
  CapturingLogger capture(4);
  // The logger has to be bound before the engine is created, because the lines checked below are
  // written during construction and `debugQnn` is expected to follow from its presence.
  env->addLogger(capture.logger());
  const json config = {{"type", "qnn-htp"}, {"model-list", {"a.bin"}}, {"dynamic-load", true}};
  const std::shared_ptr<dunmar::Engine> engine = dunmar::Engine::create(*ctx, config);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->getType(), "qnn-htp");
  // 15 is binary 1111, the four lowest feature bits set.
  EXPECT_EQ(engine->getFeatures(), 15u);
  EXPECT_STREQ(engine->getTraceName(), "QnnHtp");
  EXPECT_FALSE(engine->failed());
  auto* nsp = dynamic_cast<NspEngine*>(engine.get());
  ASSERT_NE(nsp, nullptr);
  EXPECT_EQ(nsp->getModel(), nullptr);
  EXPECT_EQ(nsp->getModelType(), "text");
  EXPECT_TRUE(nsp->getParams().debugQnn);  // a logger is bound

  const std::vector<std::string> texts = capture.texts();
  // The text of the single default group, compared whole, so a new field or a changed default in
  // the group's JSON form shows up here.
  const std::string groups =
      "Cache groups parameters = [{\"attention-mask-tensor-name\":\"\",\"cache-index-tensor-name\":"
      "\"\",\"longcontext\":{\"type\":\"disabled\"},\"prefix\":\"past_\"}]";
  // Gives the position of the first line equal to `text`, or -1, so that both presence and order
  // can be checked.
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) return static_cast<int>(i);
    }
    return -1;
  };
  // Presence is asserted before order: a missing start line would give -1, which is less than the
  // index of the groups line and would pass the comparison below.
  ASSERT_GE(at("qnn-htp: init start"), 0) << ::testing::PrintToString(texts);
  ASSERT_GE(at(groups), 0) << ::testing::PrintToString(texts);
  EXPECT_LT(at("qnn-htp: init start"), at(groups));
  for (const auto& line : capture.lines()) {
    // Only these two lines are held to level 4; other captured lines may have other levels.
    if (line.text == groups || line.text == "qnn-htp: init start") {
      EXPECT_EQ(line.level, 4);
    }
  }

  // There is no model file behind "a.bin": load() and the constructor fail alike.
  const Thrown load = thrownBy([&] { engine->load(); });
  EXPECT_EQ(load.type, "std::runtime_error");
  EXPECT_FALSE(load.text.empty());
  // This configuration leaves out `dynamic-load`, so the load runs inside construction. Equal
  // texts show that the constructor passes on the load's message without a prefix of its own.
  const Thrown eager = thrownBy([&] { make({{"type", "qnn-htp"}, {"model-list", {"a.bin"}}}); });
  EXPECT_EQ(eager.text, load.text);
}

TEST_F(NspEngineTest, QuietLoggerAndNoLogger) {
  // Level 3 admits neither verbose line.
  CapturingLogger capture(3);
  env->addLogger(capture.logger());
  make(base());
  EXPECT_TRUE(capture.texts().empty()) << ::testing::PrintToString(capture.texts());

  // The fixture's environment already has a logger by now, so the case without one needs an
  // environment and a context of its own.
  auto bare = tevra::test::makeTestEnv(kModelsPath);
  auto bareCtx = dunmar::Context::create(bare, "ctx1", json::object());
  auto engine =
      std::dynamic_pointer_cast<NspEngine>(dunmar::Engine::create(*bareCtx, base()));
  EXPECT_FALSE(engine->getParams().debugQnn);
  // Built on the fixture's context, which does have a logger, so the false value comes from the
  // `debug-qnn` key and not from a missing logger.
  EXPECT_FALSE(make(base({{"debug-qnn", false}}))->getParams().debugQnn);
}

TEST_F(NspEngineTest, ConstructionIsTraced) {
  auto collector = std::make_shared<tevra::profiling::TraceLogger>();
  // Set before the engines are built, so that both constructions are recorded.
  env->setTraceLogger(collector);
  make(base());
  // The mandatory `model-list` is absent, so the constructor throws.
  EXPECT_THROW(make({{"type", "qnn-htp"}}), std::runtime_error);  // the scope closes on failure
  json events = json::array();
  collector->writeTraceEvents(events);
  int constructions = 0;
  for (const json& event : events) {
    const std::string name = event.at("name");
    // Looks for two fragments instead of a full event name, so the exact spelling of the
    // constructor's signature does not matter.
    if (name.find("QnnHtp") != std::string::npos && name.find("NspEngine") != std::string::npos) {
      ++constructions;
    }
  }
  // One event from the engine that was built and one from the one that threw.
  EXPECT_EQ(constructions, 2) << events;
}

TEST_F(NspEngineTest, RefusalTexts) {
  struct Case {
    json config;
    std::string type;
    std::string text;
  };
  // Prefixes show which reader failed. The same YaRN message carries "Error in positional-encoding
  // - " inside that key and no prefix under the older `rope-scaling` key, while LoRA, cache group,
  // long-context and vision errors get "Error in parsing params - ". Group prefixes clash when one
  // begins the other, as `past_` does `past_k`. For `cpumask`, "ff" has no 0x and so no digit to
  // read, "0b" has nothing after its marker, and the last row needs more than 64 bits.
  const Case cases[] = {
      {{{"type", "qnn-htp"}},
       "std::runtime_error",
       "qnn-htp-engine: mandatory config key : (model-list) not found in : {\"type\":\"qnn-htp\"}\n"},
      {base({{"model-architecture-type", "Decoder"}}), "std::runtime_error",
       "Only Encoder and Decoder architectures are supported. Invalid architecture supplied : "
       "Decoder"},
      {base({{"cache-groups", {{{"prefix", "past_"}}, {{"prefix", "past_k"}}}}}),
       "std::runtime_error", "Configuration error: Cache groups past_ and past_k are not unique"},
      {base({{"default-group", "g1"}, {"cache-groups", {{{"prefix", "past_"}}}}}),
       "std::runtime_error",
       "Default cache group set to g1 but no corresponding entry found in cache-groups config"},
      // Wrapping rules.
      {base({{"positional-encoding", {{"type", "rope"}}}}), "std::runtime_error",
       "Error in positional-encoding - dunmar: mandatory config key : (rope-dim) not found in : "
       "{\"type\":\"rope\"}\n"},
      {base({{"positional-encoding",
              {{"rope-dim", 128}, {"rope-scaling", {{"rope-type", "yarnrope"}, {"factor", 2.0},
                                                    {"dim", 127}}}}}}),
       "std::runtime_error",
       "Error in positional-encoding - YaRN dim must be a positive even number, got: 127"},
      {base({{"rope-scaling", {{"rope-type", "yarnrope"}, {"factor", 2.0}, {"dim", 127}}}}),
       "std::runtime_error", "YaRN dim must be a positive even number, got: 127"},
      {base({{"loraConfig", {{"lora-version", 7}}}}), "std::runtime_error",
       "Error in parsing params - Lora Version Undefined."},
      {base({{"cache-groups", {{{"kv-dim", 4}}}}}), "std::runtime_error",
       "Error in parsing params - dunmar: mandatory config key : (prefix) not found in : "
       "{\"kv-dim\":4}\n"},
      {base({{"longcontext", {{"type", "keydiff"}}}}), "std::runtime_error",
       "Error in parsing params - dunmar: mandatory config key : (scoring-network) not found in : "
       "{\"type\":\"keydiff\"}\n"},
      {base({{"vision-param", {{"height", 448}}}}), "std::runtime_error",
       "Error in parsing params - dunmar: mandatory config key : (width) not found in : "
       "{\"height\":448}\n"},
      // The library's and the standard conversions' own errors pass unchanged.
      {base({{"use-mmap", "yes"}}), "json::type_error",
       "[json.exception.type_error.302] type must be boolean, but is string"},
      {base({{"positional-encoding", {{"prefix", 5}}}}), "json::type_error",
       "[json.exception.type_error.302] type must be string, but is number"},
      {base({{"model-list", "a.bin"}}), "json::type_error",
       "[json.exception.type_error.302] type must be array, but is string"},
      {base({{"batch-size", "2"}}), "json::type_error",
       "[json.exception.type_error.302] type must be number, but is string"},
      {base({{"pos-id-dim", true}}), "json::type_error",
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {base({{"latency-map", {{"a", 1}}}}), "std::invalid_argument", "stoi"},
      {base({{"latency-map", {{"99999999999", 1}}}}), "std::out_of_range", "stoi"},
      {base({{"latency-map", 5}}), "std::invalid_argument", "stoi"},
      {base({{"cpumask", "ff"}}), "std::invalid_argument", "stoull"},
      {base({{"cpumask", "0b"}}), "std::invalid_argument", "stoull"},
      {base({{"cpumask", "0x1ffffffffffffffff"}}), "std::out_of_range", "stoull"},
  };
  for (const Case& c : cases) {
    // The configuration is built into an engine inside the lambda, so an exception from any part
    // of construction reaches `thrownBy`.
    const Thrown thrown = thrownBy([&] { make(c.config); });
    // Type and text are checked separately because the text alone can be ambiguous: "stoi" is the
    // whole message both for a name that is no number and for one too large for an int.
    EXPECT_EQ(thrown.type, c.type) << c.config;
    EXPECT_EQ(thrown.text, c.text) << c.config;
  }
}

TEST_F(NspEngineTest, AcceptedGroupLayouts) {
  // Neither prefix begins the other, so the pair is accepted, unlike `past_` with `past_k` in the
  // refusals.
  const auto twoGroups = params({{"cache-groups", {{{"prefix", "past_"}}, {{"prefix", "cache_"}}}}});
  EXPECT_EQ(twoGroups.cacheGroups.size(), 2u);

  // Without "cache-groups" the default group is made under its name, with prefix "past_".
  const auto g1 = params({{"default-group", "g1"},
                          {"longcontext", {{"type", "sliding-window"}, {"window-size", 512}}}});
  // Asserted first because `at` on the next line would throw if the group were missing or stored
  // under another name.
  ASSERT_EQ(g1.cacheGroups.size(), 1u);
  const auto& group = g1.cacheGroups.at("g1");
  EXPECT_EQ(group.prefix, "past_");
  // A group made without its own `kv-dim` holds -1, although the engine's own `kvDim` defaults to
  // 128.
  EXPECT_EQ(group.kvDim, -1);
  // The `longcontext` settings were given at the top level of the configuration; the group made by
  // default takes them over.
  EXPECT_EQ(group.longcontext.type, dunmar::ContextManagementConfig::SLIDING_WINDOW);
  EXPECT_EQ(group.longcontext.windowSize, 512);
  EXPECT_EQ(g1.defaultCacheGroup, "g1");
}

TEST_F(NspEngineTest, DefaultRecordAndContextValues) {
  // The replacement must come before `make`, which passes the current `ctx` to the factory. These
  // values exist in the context and not in the engine's configuration, so the checks at the end of
  // the first block show that they are copied across.
  ctx = dunmar::Context::create(env, "ctx2",
                                json{{"n-ctx", 4096},
                                     {"pad-token", 7},
                                     {"img-token", 9},
                                     {"n-embd", 2048},
                                     {"n-per-layer-embd", 256},
                                     {"embedding-length", 16},
                                     {"embedding-datatype", "QNN_DATATYPE_UFIXED_POINT_16"}});
  // The engine is kept in a local because `p` may refer to the record inside it.
  const auto engine = make(base());
  const NspEngineParams& p = engine->getParams();
  EXPECT_FALSE(p.isEncoder);
  EXPECT_EQ(p.modelFiles, std::vector<std::string>{"a.bin"});
  EXPECT_TRUE(p.latencyMap.empty());
  EXPECT_TRUE(p.useMmap);
  EXPECT_TRUE(p.useAsyncInit);
  EXPECT_FALSE(p.sharedEngine);
  EXPECT_EQ(p.kvDim, 128);
  EXPECT_EQ(p.batchSize, 1);
  EXPECT_EQ(p.nThreads, 4u);
  EXPECT_EQ(p.cpuMask, 0u);
  // Neither model type nor role was given, so the directory name is built from the defaults `text`
  // and `primary`.
  EXPECT_EQ(p.debugPath, "tevra_debug/text_primary");
  EXPECT_EQ(p.kvUpdateMethod, "POINTER_SHIFT");
  EXPECT_TRUE(p.pooledOutput);
  EXPECT_EQ(p.loraVersion, 0);
  EXPECT_FALSE(p.hasLora);
  // Null goes with `hasLora` being false; code that reads the LoRA settings has to check before
  // dereferencing.
  EXPECT_EQ(p.loraConfig, nullptr);
  EXPECT_EQ(p.defaultCacheGroup, "past_");
  EXPECT_EQ(p.visionParam, dunmar::VisionParamConfig{});
  EXPECT_EQ(p.bufferType, dunmar::ExternalBufferType::PERSISTENT);

  EXPECT_EQ(p.contextSize, 4096);
  EXPECT_EQ(p.padToken, 7);
  EXPECT_EQ(p.imgToken, 9);
  EXPECT_EQ(p.embeddingSize, 2048u);
  EXPECT_EQ(p.perLayerEmbeddingSize, 256u);
  EXPECT_EQ(p.embeddingLength, 16);
  EXPECT_EQ(p.embeddingDataType, "QNN_DATATYPE_UFIXED_POINT_16");

  // Role and model type name the debug directory.
  const auto image = make(base({{"role", "draft"}, {"model-type", "image"}, {"debug-path", "/tmp/d"}}));
  // The given directory, then model type and role joined by an underscore: `/tmp/d` with `image`
  // and `draft`.
  EXPECT_EQ(image->getParams().debugPath, "/tmp/d/image_draft");
  EXPECT_EQ(image->getModelType(), "image");

  const auto lora = make(base({{"loraConfig", {{"lora-version", 2}}}}));
  // The presence of `loraConfig` sets the flag and creates the settings object, and its version is
  // also copied into the record.
  EXPECT_TRUE(lora->getParams().hasLora);
  EXPECT_EQ(lora->getParams().loraVersion, 2);
  ASSERT_NE(lora->getParams().loraConfig, nullptr);
}

TEST_F(NspEngineTest, RecordTable) {
  using P = NspEngineParams;
  struct Case {
    // Merged over the minimal configuration by `params`, so a row states just the keys it is
    // about.
    json extra;
    std::function<void(const P&)> check;
  };
  // Fractions are dropped toward zero: 7.9 gives 7 and -2.9 gives -2. The integer 4294967297 is
  // 2^32 + 1, so its low 32 bits leave 1, while the floating 1e20 is held at 2147483647 and -1.5
  // becomes 0 in an unsigned field. In `latency-map`, an array uses its indexes as keys, so [3, 4]
  // becomes 0 to 3 and 1 to 4. A `cpumask` takes its base from its prefix: 017 is octal, 15.
  // Disabling the KV cache sets the thread count to 0 even when 8 is requested.
  const Case cases[] = {
      {{{"latency-map", {{"10", 5}, {"2", 7.9}}}},
       [](const P& p) { EXPECT_EQ(p.latencyMap, (std::map<int32_t, int32_t>{{2, 7}, {10, 5}})); }},
      {{{"latency-map", {3, 4}}},
       [](const P& p) { EXPECT_EQ(p.latencyMap, (std::map<int32_t, int32_t>{{0, 3}, {1, 4}})); }},
      // Names as std::stoi reads them (white space and sign, trailing text ignored), in name
      // order: " -3x" before "-3", which replaces it.
      {{{"latency-map", {{" -3x", true}, {"-3", 8}}}},
       [](const P& p) { EXPECT_EQ(p.latencyMap, (std::map<int32_t, int32_t>{{-3, 8}})); }},
      {{{"latency-map", {{"+4", true}}}},
       [](const P& p) { EXPECT_EQ(p.latencyMap, (std::map<int32_t, int32_t>{{4, 1}})); }},
      {{{"latency-map", nullptr}}, [](const P& p) { EXPECT_TRUE(p.latencyMap.empty()); }},
      {{{"cpumask", "0xff"}}, [](const P& p) { EXPECT_EQ(p.cpuMask, 255u); }},
      {{{"cpumask", "0b101"}}, [](const P& p) { EXPECT_EQ(p.cpuMask, 5u); }},
      {{{"cpumask", "017"}}, [](const P& p) { EXPECT_EQ(p.cpuMask, 15u); }},
      {{{"cpumask", "12"}}, [](const P& p) { EXPECT_EQ(p.cpuMask, 12u); }},
      {{{"buffer-type", "regular"}},
       [](const P& p) { EXPECT_EQ(p.bufferType, dunmar::ExternalBufferType::REGULAR); }},
      {{{"buffer-type", "REGULAR"}},
       [](const P& p) { EXPECT_EQ(static_cast<uint32_t>(p.bufferType), 2u); }},
      {{{"disable-kv-cache", true}, {"n-threads", 8}}, [](const P& p) { EXPECT_EQ(p.nThreads, 0u); }},
      {{{"n-threads", 8}}, [](const P& p) { EXPECT_EQ(p.nThreads, 8u); }},
      {{{"batch-size", 2.9}}, [](const P& p) { EXPECT_EQ(p.batchSize, 2); }},
      {{{"batch-size", true}}, [](const P& p) { EXPECT_EQ(p.batchSize, 1); }},
      {{{"batch-size", -2.9}}, [](const P& p) { EXPECT_EQ(p.batchSize, -2); }},
      // Whole numbers beyond the width: integers cut, floating values saturate.
      {{{"kv-dim", 4294967297LL}}, [](const P& p) { EXPECT_EQ(p.kvDim, 1); }},
      {{{"kv-dim", 1e20}}, [](const P& p) { EXPECT_EQ(p.kvDim, 2147483647); }},
      {{{"n-threads", -1.5}}, [](const P& p) { EXPECT_EQ(p.nThreads, 0u); }},
      {{{"mmap-budget", 1e30}, {"spill-fill-bufsize", 3.7}, {"data-alignment-size", true}},
       [](const P& p) {
         // 1e30 is far above the 64-bit range, so it is held at the maximum instead of wrapping;
         // 3.7 and true follow the same rules as the narrower fields, giving 3 and 1.
         EXPECT_EQ(p.mmapBudget, UINT64_MAX);
         EXPECT_EQ(p.spillFillBufSize, 3u);
         EXPECT_EQ(p.dataAlignmentSize, 1u);
       }},
      {{{"model-basedir", "models/x"}}, [](const P& p) { EXPECT_EQ(p.modelDir, "/data/models/x"); }},
      {{{"model-basedir", "/abs/dir"}}, [](const P& p) { EXPECT_EQ(p.modelDir, "/abs/dir"); }},
      {json::object(), [](const P& p) { EXPECT_EQ(p.modelDir, "/data/"); }},
      {{{"debug-path", ""}}, [](const P& p) { EXPECT_EQ(p.debugPath, ""); }},
      {{{"debug-path", "/tmp/d"}}, [](const P& p) { EXPECT_EQ(p.debugPath, "/tmp/d/text_primary"); }},
      {{{"model-architecture-type", "encoder"}, {"pooled-output", false}},
       [](const P& p) {
         // The lower-case `encoder` is the accepted spelling; the capitalised `Decoder` is among
         // the refusals.
         EXPECT_TRUE(p.isEncoder);
         EXPECT_FALSE(p.pooledOutput);
       }},
      {{{"execute-select-graphs", {"g0", "g1"}}, {"load-select-graphs", true}},
       [](const P& p) {
         EXPECT_EQ(p.executeSelectGraphs, (std::vector<std::string>{"g0", "g1"}));
         EXPECT_TRUE(p.loadSelectGraphs);
       }},
      {{{"vision-param", {{"height", 448.9}, {"width", 336}}}},
       [](const P& p) { EXPECT_EQ(p.visionParam, (dunmar::VisionParamConfig{true, 448, 336})); }},
  };
  for (const Case& c : cases) {
    // Puts the row's JSON into the failure messages, since the checks run inside lambdas that do
    // not know which row they belong to.
    SCOPED_TRACE(c.extra.dump());
    // A new engine is built for the row, so no setting carries over from the row before.
    c.check(params(c.extra));
  }
}

TEST_F(NspEngineTest, PositionalEncodings) {
  using PE = PositionalEncodingConfig;
  struct Case {
    json extra;
    PE expected;
  };
  // Fields not set here keep the struct's defaults, and rows compare whole records, so a stray
  // change to another field fails the row too.
  auto rope = [](int32_t dim, double theta, uint8_t freqs = PE::FREQS_DEFAULT) {
    PE pe;
    pe.type = PE::ROPE;
    pe.ropeDim = dim;
    pe.ropeTheta = theta;
    pe.ropeFreqsType = freqs;
    pe.prefix = "default_";
    return pe;
  };
  // Leaves the rope fields at their defaults. The absolute row passes `rope-dim` 64, so it also
  // shows that this value is not kept for a type that does not use it.
  auto other = [](uint8_t type) {
    PE pe;
    pe.type = type;
    pe.prefix = "default_";
    return pe;
  };
  // Inside `positional-encoding`, a missing type means rope, while an unknown name or a number
  // gives UNDEFINED without an error. With the older keys, `pos-id-dims` wins over `pos-id-dim`,
  // so 32 is taken and not 96, and with neither the dimension is 64. Encoders ignore `pos-id-dim`:
  // an image encoder ends up UNDEFINED and a text encoder ABSOLUTE.
  const Case cases[] = {
      {{{"positional-encoding", {{"rope-dim", 128}}}}, rope(128, 10000.0)},
      {{{"positional-encoding", {{"type", "absolute"}, {"rope-dim", 64}}}}, other(PE::ABSOLUTE)},
      {{{"positional-encoding", {{"type", "sinusoid"}}}}, other(PE::UNDEFINED)},
      {{{"positional-encoding", {{"type", 1}}}}, other(PE::UNDEFINED)},
      // Fractions of "rope-theta" are kept inside "positional-encoding" as in the older keys.
      {{{"positional-encoding", {{"rope-dim", 64}, {"rope-theta", 10000.9}}}}, rope(64, 10000.9)},
      {{{"positional-encoding", {{"rope-dim", 64}, {"rope-theta", 5000000000.0}}}},
       rope(64, 5000000000.0)},
      {{{"positional-encoding", {{"rope-dim", 64}, {"rope-freqs-type", "concat"}}}},
       rope(64, 10000.0, PE::FREQS_CONCAT)},
      // Older keys.
      {{{"pos-id-dim", 128}, {"rope-theta", 500000.5}}, rope(128, 500000.5)},
      {json::object(), rope(64, 10000.0)},
      {{{"pos-id-dim", 96.7}, {"pos-id-dims", 32}, {"rope-freqs-type", "concat"}},
       rope(32, 10000.0, PE::FREQS_CONCAT)},
      {{{"model-architecture-type", "encoder"}, {"model-type", "image"}, {"pos-id-dim", 128}},
       other(PE::UNDEFINED)},
      {{{"model-architecture-type", "encoder"}, {"pos-id-dim", 128}}, other(PE::ABSOLUTE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    const NspEngineParams p = params(c.extra);
    // The record is expected to hold one encoding, stored under `default_`, whichever set of keys
    // it was read from.
    ASSERT_EQ(p.positionalEncodings.size(), 1u);
    EXPECT_EQ(p.positionalEncodings.at("default_"), c.expected)
        << json(p.positionalEncodings.at("default_"));
  }

  // The older keys' rope scaling is read by the same reader.
  const NspEngineParams scaled =
      params({{"rope-scaling", {{"rope-type", "linear"}, {"factor", 4.0}}}});
  // The type is checked before the factor because the factor belongs to the linear form of
  // scaling.
  EXPECT_EQ(scaled.positionalEncodings.at("default_").ropeScaling.ropeType,
            dunmar::RopeScalingType::LINEAR);
  EXPECT_EQ(scaled.positionalEncodings.at("default_").ropeScaling.linear.factor, 4.0);

  // "rope-theta" takes numbers only, in both paths.
  for (const json& extra : {json{{"rope-theta", true}},
                            json{{"positional-encoding", {{"rope-dim", 8}, {"rope-theta", true}}}}}) {
    // Stricter than the integer fields: `batch-size` accepts true as 1, but here a boolean is a
    // type error. The message is the same in both paths, so the one inside `positional-encoding`
    // gets no prefix.
    const Thrown thrown = thrownBy([&] { params(extra); });
    EXPECT_EQ(thrown.text, "[json.exception.type_error.302] type must be number, but is boolean")
        << extra;
  }
}

}  // namespace nsp_engine_test
}  // namespace
