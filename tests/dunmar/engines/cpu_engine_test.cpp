// The "qnn-cpu" engine on the CPU stand-ins: configuration refusals, the model file's
// checks, greedy decoding equal to the CPU reference (float, F16, tied, "AoS" and 8-bit
// caches), float16 logits widened, bounded runs, the rewind to a cached prefix, a failed run, and LoRA strengths.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Exception.hpp"
#include "CpuEngineFixture.hpp"
#include "dunmar/models/QnnCpuModel.hpp"
#include "SimFormats.hpp"
#include "platform/SimLib.hpp"

namespace {
namespace cpu_engine_test {

using nlohmann::json;
using tevra::test::SimLib;
using tevra::test::quantizeBlocks;
using tevra::test::referenceTokens;
using tevra::test::ref::Reference;
using namespace tevra::test::cpu;

// Returning a fixed text when nothing is thrown makes a missing refusal fail the caller's string
// comparison with a readable message. Exceptions not derived from std::exception pass through.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

class CpuEngineTest : public CpuEngineFixture {
 protected:
  // The base fixture is set up first, then the simulated backend is reset, so that the call log
  // read by executions() starts with this test.
  void SetUp() override {
    CpuEngineFixture::SetUp();
    backend.sym<void (*)()>("TvSimCpu_reset")();
  }
  void TearDown() override { backend.sym<void (*)()>("TvSimCpu_reset")(); }
  json executions() {
    // Other logged calls are dropped and the log's order is kept, so index 0 is the test's first
    // graph run.
    json out = json::array();
    for (const json& r : json::parse(backend.sym<const char* (*)()>("TvSimCpu_callLog")()))
      if (r["entry"] == "graphExecute") out.push_back(r);
    return out;
  }
  SimLib backend{"libQnnGenAiTransformer.so"};
};

TEST_F(CpuEngineTest, RefusesConfigurationsItCannotUse) {
  const std::string model = writeModel();
  // An empty message stands for the missing-key text, which quotes the whole configuration and so
  // can be built only after the change has been made.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"longcontext false", [](json& c) { c["longcontext"] = false; }, "Long Context is not supported on CPU."},
      {"Embeddings output", [](json& c) { c["model-output"] = "Embeddings"; },
       "Only logits and embeddings outputs are supported. Invalid output supplied : Embeddings"},
      {"Tokens input", [](json& c) { c["model-input"] = "Tokens"; },
       "Only tokens and embeddings outputs are supported. Invalid output supplied : Tokens"},
      {"no model", [](json& c) { c.erase("model"); }, ""},
      {"n_layer as text", [](json& c) { c["n_layer"] = "32"; }, "type must be number, but is string"},
      {"use-mmap as number", [](json& c) { c["use-mmap"] = 1; }, "type must be boolean, but is number"},
      {"lora version 3", [](json& c) { c["loraConfig"] = {{"lora-version", 3}, {"lora", json::array()}}; },
       "Error in parsing params - Lora Version Undefined."},
      {"role outside the file-name characters", [](json& c) { c["role"] = "../x"; }, "Invalid role name: ../x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json cfg = config(model);
    c.change(cfg);
    std::string want = c.message;
    // The dump is taken from the changed configuration, the same one that make() receives below.
    if (want.empty()) want = "qnn-cpu-engine: mandatory config key : (model) not found in : " + cfg.dump() + "\n";
    const std::string got = messageOf([&] { make(cfg); });
    // Type errors come from the JSON library, which puts its own exception prefix before this
    // text, so these are searched for; the engine's own messages must match in full.
    if (c.message.rfind("type must", 0) == 0) {
      EXPECT_NE(got.find(want), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(CpuEngineTest, SetUpChecksTheModelFileAgainstTheConfiguration) {
  // A file of metadata only: the head dimension is refused before the backend is opened.
  const std::string wide = (dir.path() / "wide.gguf").string();
  // 4096 does not divide by 30: 30 * 136 = 4080 leaves 16. The file holds no tensors, so the
  // refusal has to come from the metadata.
  tevra::test::GgufWriter()
      .string("general.architecture", "llama")
      .scalar("llama.block_count", tevra::test::GgufType::UInt32, uint32_t{2})
      .scalar("llama.embedding_length", tevra::test::GgufType::UInt32, uint32_t{4096})
      .scalar("llama.attention.head_count", tevra::test::GgufType::UInt32, uint32_t{30})
      .write(wide);
  const std::string missing = (dir.path() / "missing.gguf").string();
  // Both cases end in the same exception text, so the log line is what tells the two reasons
  // apart.
  struct Case {
    const char* name;
    std::string path;
    std::string line;
  };
  for (const Case& c : {Case{"missing file", missing, "qnn-cpu: Model binary path does not exist: " + missing},
                        Case{"30 heads of 4096", wide, "qnn-cpu: Invalid head dimension calculation: embd=4096, num_heads=30"}}) {
    SCOPED_TRACE(c.name);
    capture.clear();
    EXPECT_EQ(messageOf([&] { make(config(c.path)); }), "Failure to initialize model");
    EXPECT_TRUE(capture.logged(c.line));
  }

  // Configured dimensions that differ are reported, and the file's are used; "FP16" only warns.
  capture.clear();
  json cfg = config(writeModel());
  cfg["n_heads"] = 32;
  cfg["activation"] = "FP16";
  auto engine = make(cfg);
  EXPECT_TRUE(capture.logged("qnn-cpu: n-heads from config.json 32 does not match n-heads 4 from model file using 4"));
  EXPECT_TRUE(capture.logged("Device doesn't support FP16 precision. Falling back to FP32"));
  // Once any dimension is configured every differing one is reported, the KV heads' default too.
  EXPECT_TRUE(capture.logged("qnn-cpu: n-kv-heads from config.json 32 does not match n-kv-heads 2 from model file using 2"));
  // The width of 64 over the file's 4 heads gives 16; the configured 32 heads would have given 2.
  EXPECT_EQ(engine->getModel()->getHeadDim(), 16u);
  EXPECT_EQ(engine->getFeatures(), 7u);
  EXPECT_EQ(engine->getModel()->getGraphContexts().size(), 1u);
  EXPECT_NE(engine->getModel()->getGraphContexts().at("qnn_model"), nullptr);
}

TEST_F(CpuEngineTest, GreedyDecodingEqualsTheReference) {
  // heads and kvHeads shape the decoder written to the file, while kvQuant and logits go into the
  // engine's configuration. The 8-bit cases use 2 heads because 64 / 2 = 32 fills a whole block.
  struct Case {
    const char* name;
    tevra::test::LlamaGgufOptions options;
    uint32_t heads, kvHeads;
    bool kvQuant;
    uint32_t logits;
  };
  const Case cases[] = {{"f32", {}, 4, 2, false, 1},
                        {"f16", {.f16 = true}, 4, 2, false, 1},
                        {"tied, 4 logit rows", {.tied = true}, 4, 2, false, 4},
                        {"AoS", {.aos = true}, 4, 2, false, 1},
                        {"8-bit caches, head size 32", {}, 2, 1, true, 1},
                        {"8-bit caches, AoS", {.aos = true}, 2, 1, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeModel(llamaDecoder(c.heads, c.kvHeads), c.options);
    Reference ref = Reference::fromGguf(path);
    // The reference computes in float, so its cache rows go through the same block rounding as
    // they are stored. Without this the two sides would continue from different cached values and
    // their tokens could part.
    if (c.kvQuant) ref.kvStore = [](uint32_t, bool, std::vector<float>& row) { quantizeBlocks(row); };
    const std::vector<int32_t> want = referenceTokens(ref, prompt(20), 48);
    json cfg = config(path);
    cfg["kv-quantization"] = c.kvQuant;
    // With 4 rows produced the greedy choice must still come from the last one, so the expected
    // tokens do not depend on this number.
    cfg["n_logits"] = c.logits;
    auto engine = make(cfg);
    EXPECT_EQ(engine->isKVQuantized(), c.kvQuant);
    // The key layout follows from the model file; nothing in the configuration names it.
    EXPECT_EQ(engine->getRopePermute(), c.options.aos);
    EXPECT_EQ(engineGreedy(*engine, prompt(20), 48), want);
  }
}

TEST_F(CpuEngineTest, LogitRowsAreTheRowsCopied) {
  const std::string path = writeModel();
  // The last row belongs to the fifth prompt token, the position from which the next token is
  // chosen.
  const std::vector<float> all = Reference::fromGguf(path).decode(prompt(5)).back();
  // produced is the row count the graph is configured for, logitsAll asks for one row per token,
  // and rows is what should arrive: one when not asking for all, otherwise the smaller of produced
  // and the 5 tokens.
  struct Case {
    uint32_t produced;
    bool logitsAll;
    size_t rows;
    bool error;
  };
  // 8 rows produced for 5 tokens: the last 5; 2 rows for 5 tokens: both, and an error line.
  for (const Case& c : {Case{1, false, 1, false}, Case{8, true, 5, false}, Case{2, true, 2, true}, Case{8, false, 1, false}}) {
    SCOPED_TRACE(testing::Message() << c.produced << " rows, all " << c.logitsAll);
    json cfg = config(path);
    cfg["n_logits"] = c.produced;
    auto engine = make(cfg);
    // The error line is checked for absence too, so messages from setting up the engine are
    // cleared first.
    capture.clear();
    std::vector<float> logits;
    EXPECT_EQ(engine->process(prompt(5), logits, c.logitsAll), c.rows);
    ASSERT_EQ(logits.size(), c.rows * kVocab);
    // Whichever rows are copied, the last must be that of the last token: index 4 when 5 rows
    // arrive, index 1 when 2 do.
    EXPECT_EQ(argmax(logits, c.rows - 1), argmax(all));
    EXPECT_EQ(capture.loggedPrefix("qnn-cpu: 5 output rows requested"), c.error);
    dunmar::Tensor tensor;
    // This second form reads the logits of the run above without another process(). Its count is
    // in floats, not rows, and the bytes must equal the copied ones.
    EXPECT_EQ(engine->getModel()->getDequantLogits(tensor, c.logitsAll), c.rows);
    EXPECT_EQ(tensor.count, c.rows * kVocab);
    EXPECT_EQ(std::memcmp(tensor.data, logits.data(), logits.size() * sizeof(float)), 0);
  }
}

// A model library whose logits output is float16: both forms hand out float32 rows, each the
// float run's value rounded to half precision, and the same rows as the float output.
TEST_F(CpuEngineTest, HalfPrecisionLogitsAreWidenedInBothForms) {
  const std::string path = writeModel();
  SimLib model{"libQnnGenAiTransformerModel.so"};
  struct Case {
    uint32_t produced;
    bool logitsAll;
    size_t rows;
  };
  for (const Case& c : {Case{1, false, 1}, Case{8, true, 5}, Case{8, false, 1}, Case{2, true, 2}}) {
    SCOPED_TRACE(testing::Message() << c.produced << " rows, all " << c.logitsAll);
    json cfg = config(path);
    cfg["n_logits"] = c.produced;
    std::vector<float> floats;
    // The float run comes first, on an engine made while the library still has float output, and
    // gives the values to round.
    ASSERT_EQ(make(cfg)->process(prompt(5), floats, c.logitsAll), c.rows);
    // The switch has to be on while the engine is made, because that is when it takes up the
    // output type. Resetting it straight afterwards does not affect this engine, but lets the next
    // case make its float engine again.
    model.sym<void (*)(int)>("TvSimGenAiModel_setHalfLogits")(1);
    auto engine = make(cfg);
    model.sym<void (*)()>("TvSimGenAiModel_reset")();
    std::vector<float> widened;
    EXPECT_EQ(engine->process(prompt(5), widened, c.logitsAll), c.rows);
    ASSERT_EQ(widened.size(), floats.size());
    size_t changed = 0;
    for (size_t i = 0; i < floats.size(); ++i) {
      // Widening float16 to float32 loses nothing, so the expected value is the float after one
      // round trip through half precision and can be compared exactly.
      ASSERT_EQ(widened[i], tevra::sim::halfToFloat(tevra::sim::floatToHalf(floats[i]))) << "element " << i;
      // This counts the values that rounding altered. If there were none, the comparison above
      // would hold for plain float output too and prove nothing.
      changed += widened[i] != floats[i];
    }
    EXPECT_GT(changed, 0u) << "the output was not float16";
    dunmar::Tensor tensor;
    EXPECT_EQ(engine->getModel()->getDequantLogits(tensor, c.logitsAll), c.rows);
    EXPECT_EQ(tensor.type, dunmar::Tensor::FLOAT_32);
    ASSERT_EQ(tensor.count, widened.size());
    EXPECT_EQ(std::memcmp(tensor.data, widened.data(), widened.size() * sizeof(float)), 0);
  }
}

TEST_F(CpuEngineTest, RunsStayWithinTheContext) {
  auto engine = make(config(writeModel()), 1024);
  std::vector<float> logits;
  // The limit itself is allowed and one token more is refused, here with nothing cached yet.
  EXPECT_EQ(messageOf([&] { engine->process(std::vector<int32_t>(1025, 1), logits, false); }),
            "Called inference with more tokens than model supports: 1025 vs. 1024");
  EXPECT_EQ(engine->process(prompt(10), logits, false), 1u);
  engine->updateKV(10);
  EXPECT_EQ(engine->process(prompt(3), logits, false), 1u);
  // From 10 cached positions, 14 would commit 4 while the last run produced 3. The refusal leaves
  // the count at 10.
  EXPECT_EQ(messageOf([&] { engine->updateKV(14); }),
            "Requested larger n_past update than #tokens produced by model 4 vs. 3");
  EXPECT_EQ(engine->getModel()->getNPast(), 10u);
  // The cache cannot take 1015 more positions after 10.
  EXPECT_EQ(messageOf([&] { engine->process(std::vector<int32_t>(1015, 1), logits, false); }),
            "Called inference with more tokens than model supports: 1025 vs. 1024");
  // The refusals in between did not discard the 3 positions from the last good run, so 10 + 3 = 13
  // can still be committed. Going back to 5 needs no run at all.
  EXPECT_TRUE(engine->updateKV(13));
  EXPECT_TRUE(engine->updateKV(5));

  // Taken here so that the two calls that follow can be told apart: updateKV(0) is counted, the
  // one that throws is not.
  const uint64_t updates = engine->getKpis().updateKv.count;
  EXPECT_TRUE(engine->updateKV(0));
  // The inner handler checks the text and throws again, so that the outer macro can check the
  // type. From position 0, 1025 is also more than was produced, so this message shows that the
  // context limit is tested first.
  EXPECT_THROW(
      {
        try {
          engine->updateKV(1025);
        } catch (const tevra::ContextLimitException& e) {
          EXPECT_STREQ(e.what(), "Context Size was exceeded.");
          throw;
        }
      },
      tevra::ContextLimitException);
  // The stored text is not the exception's text, and unlike the earlier refusals this one is also
  // checked to set the engine's error flag.
  EXPECT_EQ(engine->m_lastError, "context size exceeded");
  EXPECT_TRUE(engine->m_error.load());
  EXPECT_EQ(engine->getKpis().updateKv.count, updates + 1);
  EXPECT_TRUE(capture.logged("qnn-cpu: context size exceeded : n_past 1025"));
}

TEST_F(CpuEngineTest, FailedRunGivesNoRowsAndFailsTheState) {
  auto engine = make(config(writeModel()));
  // The failure is placed after the engine has been made, so it meets the run below and not the
  // set-up.
  backend.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimCpu_inject")("graphExecute", 1000, 1);
  std::vector<float> logits{1.0f};
  const uint64_t processed = engine->getKpis().process.count;
  // A run that fails in the backend is reported by a return of 0 rows and the failed state, where
  // too many tokens raise an exception. It is also left out of the process count.
  EXPECT_EQ(engine->process(prompt(3), logits, false), 0u);
  EXPECT_TRUE(engine->failed());
  EXPECT_TRUE(capture.logged("qnn-cpu: inference failed"));
  EXPECT_EQ(engine->getKpis().process.count, processed);
}

TEST_F(CpuEngineTest, RewindReusesOnlyTheCachedPrefix) {
  struct Case {
    const char* name;
    // Each pair is a token and its position. The result holds the number of matched tokens and the
    // checkpoint token that follows them, or -1; kept is the number of checkpoints left
    // afterwards.
    std::vector<std::pair<int32_t, int32_t>> checkpoints;
    std::vector<int32_t> tokens;
    std::pair<uint32_t, int32_t> result;
    uint32_t nPast;
    size_t kept;
  };
  const std::vector<std::pair<int32_t, int32_t>> three = {{5, 0}, {7, 1}, {9, 2}};
  // With checkpoints 5, 7, 9, the prompt 5, 7 ends inside the cached sequence, so 9 is returned as
  // the next token. The prompt 5, 8, 1 breaks off after 5, so -1 is returned although 7 was cached
  // there, and the two later checkpoints go.
  const Case cases[] = {
      {"every checkpoint matched", three, {5, 7, 9}, {3, -1}, 3, 3},
      {"the prompt matched, 9 follows", three, {5, 7}, {2, 9}, 2, 2},
      {"one matched", three, {5, 8, 1}, {1, -1}, 1, 1},
      // Nothing cached matches: the cache starts empty and no prompt token is skipped.
      {"nothing matched", three, {6, 7}, {0, -1}, 0, 0},
      {"no checkpoints", {}, {5}, {0, -1}, 0, 0},
      {"no checkpoints, empty prompt", {}, {}, {0, -1}, 0, 0},
      // The end token's position is written over by the next turn.
      {"end token last matched", {{5, 0}, {2, 1}}, {5, 2}, {2, -1}, 1, 2},
  };
  auto engine = make(config(writeModel()));
  std::vector<float> logits;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One engine serves all the cases, so the reset removes the cache and the checkpoints of the
    // case before.
    engine->reset();
    // Three positions are cached, as many as the longest checkpoint list has, so a rewind always
    // has real positions to go back over.
    engine->process(prompt(3), logits, false);
    engine->updateKV(3);
    for (const auto& [token, position] : c.checkpoints) engine->updateTokenCheckpoint(token, position);
    // The start value 77 is none of the expected results, so an output left unwritten would show,
    // also where 0 is expected.
    uint32_t nPast = 77;
    EXPECT_EQ(engine->rewindKVCacheToPrefixMatch(c.tokens, nPast), c.result);
    EXPECT_EQ(nPast, c.nPast);
    EXPECT_EQ(engine->getModel()->getNPast(), c.nPast);
    EXPECT_EQ(engine->getTokenCheckpoints().size(), c.kept);
  }
  // The last case leaves two checkpoints, and this single call clears them both.
  EXPECT_TRUE(engine->removeTokenCheckpoint(5));
  EXPECT_TRUE(engine->getTokenCheckpoints().empty());
}

TEST_F(CpuEngineTest, LoraAdaptersAndStrengths) {
  json v1 = config(writeModel());
  v1["loraConfig"] = {{"lora-version", 1}, {"lora", json::array()}};
  auto first = make(v1);
  // With version 1 configured, applying an adapter by name is refused with a log line rather than
  // an exception.
  EXPECT_FALSE(first->applyLoraAdapter("a"));
  EXPECT_TRUE(capture.logged("qnn-cpu: Lora config is not enable for adapters"));

  json v2 = config(writeModel());
  v2["loraConfig"] = {{"lora-version", 2},
                      {"lora", json::array({{{"adapter-name", "a"},
                                             {"alpha-tensor-name", "alpha"},
                                             {"alphas", json::array({"alpha"})},
                                             {"alpha-tensor-value", json::array({0.5})},
                                             {"bin-sections", json::array()}}})}};
  auto engine = make(v2);
  // A strength is set by the alpha tensor's name, and the adapter's list holds just alpha.
  EXPECT_FALSE(engine->setLoraStrength("beta", 1.0f));
  EXPECT_TRUE(capture.logged("qnn-cpu: Could not find lora alpha tensor to apply"));
  // Applying the adapter brings in its configured 0.5 for the first run. The later
  // setLoraStrength() then changes the value for the next run without applying the adapter again.
  ASSERT_TRUE(engine->applyLoraAdapter("a"));
  std::vector<float> logits;
  engine->process(prompt(2), logits, false);
  ASSERT_TRUE(engine->setLoraStrength("alpha", 0.25f));
  engine->process(prompt(2), logits, false);
  const json runs = executions();
  ASSERT_EQ(runs.size(), 2u);
  // Both strengths are exact in binary, so they survive the way from float to the log's JSON
  // number and can be compared without a tolerance.
  EXPECT_EQ(runs[0]["alpha"], 0.5);
  EXPECT_EQ(runs[1]["alpha"], 0.25);
}

}  // namespace cpu_engine_test
}  // namespace
