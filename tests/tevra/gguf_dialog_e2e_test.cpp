// A llama GGUF file written at test time, imported by the fixture tool into simulated context
// binaries (AR 1 and 32, CL 64 and 128, two splits) with its tokenizer and dialog
// configuration: a dialog on the NPU engine answers with exactly the greedy tokens of the CPU
// reference over the same file (which rotates the file's pairs itself and keeps K and V as the
// cache does), by token query and by text; and with the import's row order switched off the
// answer is no longer the reference's. `./dev.sh run --gguf FILE` as it expands imports the file
// into a temporary directory of its own, removed afterwards, and answers with the reference's ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "ShellRun.hpp"
#include "GgufImport.hpp"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "TevraDialog.h"
#include "dunmar/engines/CpuEngine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "reference/RefModel.hpp"
#include "support/Capture.hpp"
#include "support/Paths.hpp"
#include "support/DialogApi.hpp"
#include "support/GgufLlama.hpp"
#include "support/GgufWriter.hpp"
#include "tokjson/Tokenizer.hpp"

namespace tevra::test {
namespace {
namespace gguf_dialog_e2e_test {

using nlohmann::json;
using namespace e2e;

const std::vector<std::pair<std::string, std::string>> kMerges = {
    {"t", "h"}, {"th", "e"}, {" ", "t"}, {" ", "the"}, {"i", "n"}, {" ", "a"}, {"e", "r"}, {"o", "n"}};
constexpr uint32_t kVocab = 258 + 8;
constexpr int32_t kGgufBos = 256 + 8, kGgufEos = 257 + 8;

struct Variant {
  const char* name;
  LlamaGgufOptions options;
  float ropeTheta = 10000.0f;
  uint64_t seed = 77;
  uint32_t ropePairs = 0;  // a rotary width below the head size ("rope_dim") when non-zero
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

json decoder(const Variant& v) {
  json d = {{"kind", "decoder"}, {"layers", 2}, {"hidden", 64}, {"heads", 4}, {"kv_heads", 2}, {"ffn", 96},
            {"vocab", kVocab},   {"seed", v.seed}, {"rope_theta", v.ropeTheta}};
  if (v.ropePairs != 0) d["rope_dim"] = v.ropePairs;
  return d;
}

// The imported model's files in dir: the GGUF, the binary and the tool's dialog files.
struct Imported {
  TempDir dir;
  std::string gguf;
  sim::ContextBinary layout;
  json dialogConfig;
  std::string tokenizer;
};

void importModel(Imported& m, const Variant& v, const json& kv) {
  m.gguf = (m.dir.path() / "model.gguf").string();
  GgufWriter w = llamaGguf(decoder(v), v.options);
  addVocabulary(w, byteVocabulary(kMerges));
  w.write(m.gguf);
  const json model = {{"kind", "decoder"}, {"gguf", m.gguf}, {"ar", json::array({1, 32})},
                      {"cl", json::array({64, 128})}, {"splits", 2}, {"kv", kv}};
  const json set = {{"files", {{"model.bin", {{"context", {{"models", json::array({model})}}}}}}}};
  sim::fixtures::writeFixtureSet(set, m.dir.path());
  std::ifstream in(m.dir.path() / "model.bin", std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  ASSERT_TRUE(sim::parseContextBinary(bytes.data(), bytes.size(), m.layout, &error)) << error;
  m.dialogConfig = readJson(m.dir.path() / "dialog-config.json");
  std::ifstream t(m.dir.path() / "tokenizer.json");
  m.tokenizer.assign((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
}

// A 40-byte prompt as single-byte ids.
std::vector<int32_t> promptIds() {
  const std::string text = "Once upon a midnight dreary, I pondered.";
  return std::vector<int32_t>(text.begin(), text.end());
}

// The reference's answer up to (not including) the end token, at most `steps` tokens.
std::vector<uint32_t> referenceIds(const ref::Reference& reference, const std::vector<int32_t>& cached, int steps) {
  const std::vector<int32_t> answer = referenceAnswer(reference, cached, 0.0, steps, kGgufEos);
  std::vector<uint32_t> ids;
  for (int32_t t : answer) {
    if (t == kGgufEos) break;
    ids.push_back(static_cast<uint32_t>(t));
  }
  return ids;
}

std::vector<uint32_t> tokenQuery(const json& dialogConfig, const std::vector<int32_t>& prompt) {
  TevraDialogConfig_Handle_t config = nullptr;
  EXPECT_EQ(TevraDialogConfig_createFromJson(dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  EXPECT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  IdStream stream;
  if (dialog) {
    const std::vector<uint32_t> ids(prompt.begin(), prompt.end());
    EXPECT_EQ(TevraDialog_tokenQuery(dialog, ids.data(), static_cast<uint32_t>(ids.size()),
                                     TEVRA_DIALOG_SENTENCE_COMPLETE, &IdStream::callback, &stream),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  }
  if (config) {
    EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
  }
  // An answer that reaches the end token may stream it last.
  if (!stream.ids.empty() && stream.ids.back() == static_cast<uint32_t>(kGgufEos)) stream.ids.pop_back();
  return stream.ids;
}

class GgufDialog : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override { sim::fixtures::testing::keepFilePairOrder(false); }
};

// [bos] + 40 bytes: the dialog's 64 tokens (or fewer, up to the end token) are the reference's.
TEST_P(GgufDialog, TokenQueryGivesTheReferenceTokens) {
  Imported m;
  importModel(m, GetParam(), {{"data_type", "float16"}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(m.dialogConfig["dialog"]["context"]["bos-token"], kGgufBos);
  ref::Reference reference = ref::Reference::fromGguf(m.gguf);
  storeLikeTheCache(reference, m.layout);
  std::vector<int32_t> cached{kGgufBos};
  const std::vector<int32_t> prompt = promptIds();
  cached.insert(cached.end(), prompt.begin(), prompt.end());
  const std::vector<uint32_t> want = referenceIds(reference, cached, kAnswerTokens);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(tokenQuery(m.dialogConfig, prompt), want);
}

INSTANTIATE_TEST_SUITE_P(Files, GgufDialog,
                         ::testing::Values(Variant{"f32", {}}, Variant{"f16", {.f16 = true}},
                                           Variant{"tied", {.tied = true}}, Variant{"aligned64", {.alignment = 64}},
                                           Variant{"base500000", {}, 500000.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

class GgufDialogOnce : public GgufDialog {};

// With the import leaving the query and key rows in the file's pair order, the answer is not
// the reference's: the decisive check sees the rotary layout.
TEST_F(GgufDialogOnce, WithoutTheRowOrderTheAnswerDiffers) {
  sim::fixtures::testing::keepFilePairOrder(true);
  Imported m;
  importModel(m, Variant{"f32", {}}, {{"data_type", "float16"}});
  ASSERT_FALSE(HasFatalFailure());
  sim::fixtures::testing::keepFilePairOrder(false);
  ref::Reference reference = ref::Reference::fromGguf(m.gguf);
  storeLikeTheCache(reference, m.layout);
  std::vector<int32_t> cached{kGgufBos};
  const std::vector<int32_t> prompt = promptIds();
  cached.insert(cached.end(), prompt.begin(), prompt.end());
  EXPECT_NE(tokenQuery(m.dialogConfig, prompt), referenceIds(reference, cached, kAnswerTokens));
}

// An 8-bit cache whose range covers the reference's keys and values: the answer is the one of a
// reference storing them through the same quantisation.
TEST_F(GgufDialogOnce, EightBitCacheGivesTheQuantisedReferenceTokens) {
  const Variant v{"f16", {.f16 = true}};
  std::vector<int32_t> cached{kGgufBos};
  const std::vector<int32_t> prompt = promptIds();
  cached.insert(cached.end(), prompt.begin(), prompt.end());
  float largest = 0;
  {
    Imported probe;
    importModel(probe, v, {{"data_type", "float16"}});
    ASSERT_FALSE(HasFatalFailure());
    ref::Reference reference = ref::Reference::fromGguf(probe.gguf);
    reference.kvStore = [&largest](uint32_t, bool, std::vector<float>& row) {
      for (float x : row) largest = std::max(largest, std::fabs(x));
    };
    reference.greedy(cached, kAnswerTokens);
  }
  ASSERT_GT(largest, 0.0f);
  Imported m;
  importModel(m, v, {{"data_type", "ufixed8"}, {"range", 1.25 * largest}});
  ASSERT_FALSE(HasFatalFailure());
  ref::Reference reference = ref::Reference::fromGguf(m.gguf);
  storeLikeTheCache(reference, m.layout);
  const std::vector<uint32_t> want = referenceIds(reference, cached, kAnswerTokens);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(tokenQuery(m.dialogConfig, prompt), want);
}

// Text queries: the stream is the decode of the reference's tokens for [bos] + the prompt's
// encoding; a second query continues on the cache over the whole conversation.
TEST_F(GgufDialogOnce, TextQueriesStreamTheReferenceText) {
  Imported m;
  importModel(m, Variant{"f16", {.f16 = true}, 10000.0f, 163}, {{"data_type", "float16"}});
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kAnswer = 24;
  m.dialogConfig["dialog"]["max-num-tokens"] = kAnswer;
  ref::Reference reference = ref::Reference::fromGguf(m.gguf);
  storeLikeTheCache(reference, m.layout);
  std::string error;
  const auto tokenizer = tokjson::Tokenizer::fromJson(m.tokenizer, &error);
  ASSERT_NE(tokenizer, nullptr) << error;

  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(m.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  const std::string prompts[] = {"Once upon the time in the north", " the rest came then"};
  std::vector<int32_t> conversation;
  for (int q = 0; q < 2; ++q) {
    SCOPED_TRACE("query " + std::to_string(q + 1));
    // The basic prompt template: <s> and the prompt; a later prompt follows </s> <s>.
    if (q > 0) conversation.push_back(kGgufEos);
    conversation.push_back(kGgufBos);
    std::vector<uint32_t> encoded;
    ASSERT_TRUE(tokenizer->encode(prompts[q], false, encoded, &error)) << error;
    conversation.insert(conversation.end(), encoded.begin(), encoded.end());
    const std::vector<int32_t> answer = referenceAnswer(reference, conversation, 0.0, kAnswer);
    ASSERT_EQ(std::count(answer.begin(), answer.end(), kGgufEos), 0) << "the reference ends early: change the seed";
    const std::vector<uint32_t> ids(answer.begin(), answer.end());
    std::string want;
    ASSERT_TRUE(tokenizer->decode(ids.data(), ids.size(), false, want));

    TextStream stream;
    ASSERT_EQ(TevraDialog_query(dialog, prompts[q].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                                &stream),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(stream.text(), want);
    conversation.insert(conversation.end(), answer.begin(), answer.end());
  }
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

// scripts/run-gguf.sh over the built tools, as `./dev.sh run --gguf FILE` runs it, with --ids:
// a prompt of ids is answered with the reference's ids, a text with those of its encoding by
// the imported tokenizer; the import's directory is gone afterwards.
TEST_F(GgufDialogOnce, DevRunAnswersWithTheReferenceIds) {
  Imported m;
  importModel(m, Variant{"f32", {}}, {{"data_type", "float16"}});
  ASSERT_FALSE(HasFatalFailure());
  ref::Reference reference = ref::Reference::fromGguf(m.gguf);
  storeLikeTheCache(reference, m.layout);
  std::string error;
  const auto tokenizer = tokjson::Tokenizer::fromJson(m.tokenizer, &error);
  ASSERT_NE(tokenizer, nullptr) << error;
  const std::string text = "Once upon the time in the north";
  std::vector<uint32_t> encoded;
  ASSERT_TRUE(tokenizer->encode(text, false, encoded, &error)) << error;
  const auto spaced = [](const auto& ids) {
    std::string all;
    for (const auto id : ids) all += (all.empty() ? "" : " ") + std::to_string(id);
    return all;
  };
  TempDir temporary;
  // The printed ids, the end token (printed last when the answer reaches it) left out.
  const auto devRun = [&](const std::vector<std::string>& args) {
    std::string command = "TMPDIR=" + shellWord(temporary.path().string()) + " bash " +
                          shellWord(std::string(sourceDir()) + "/scripts/run-gguf.sh") + " " + shellWord(outputDir()) +
                          " " + shellWord(m.gguf);
    for (const std::string& a : args) command += " " + shellWord(a);
    const ShellRun run = runShell(m.dir.path(), command);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
    std::string out = run.out;
    const std::string eos = " " + std::to_string(kGgufEos) + "\n";
    if (out.size() > eos.size() && out.ends_with(eos)) out.replace(out.size() - eos.size(), eos.size(), "\n");
    return out;
  };

  std::vector<int32_t> cached{kGgufBos};
  const std::vector<int32_t> prompt = promptIds();
  cached.insert(cached.end(), prompt.begin(), prompt.end());
  const std::vector<uint32_t> want = referenceIds(reference, cached, kAnswerTokens);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(devRun({"--ids", "--tokens", spaced(prompt)}), spaced(want) + "\n");
  const std::string byText = devRun({"--ids", text});
  EXPECT_GT(byText.size(), 1u);
  EXPECT_EQ(byText, devRun({"--ids", "--tokens", spaced(encoded)}));
}

// The same file on three paths: the CPU engine (a "QnnGenAiTransformer" dialog over the file,
// registered for the test: the shipped factory refuses it) answers with the NPU dialog's tokens,
// which are the reference's; also for a file whose rotary width is a quarter of the head.
TEST_F(GgufDialogOnce, CpuEngineGivesTheSameTokens) {
  // The scripted engine is registered again however the case ends.
  struct Reregister {
    ~Reregister() { registerScriptedBackend(); }
  } reregister;
  dunmar::detail::registerTestEngine("qnn-cpu", [](dunmar::Context& ctx, const json& config) {
    json located = config;
    located["model"] = std::string(outputDir()) + "/libQnnGenAiTransformerModel.so";
    located["backend-lib"] = std::string(outputDir()) + "/libQnnGenAiTransformer.so";
    return std::shared_ptr<dunmar::Engine>(std::make_shared<dunmar::CpuEngine>(ctx, located));
  });
  for (const Variant& v : {Variant{"f16", {.f16 = true}}, Variant{"partial rotary", {}, 10000.0f, 77, 4}}) {
    SCOPED_TRACE(v.name);
    Imported m;
    importModel(m, v, {{"data_type", "float16"}});
    ASSERT_FALSE(HasFatalFailure());
    ref::Reference reference = ref::Reference::fromGguf(m.gguf);
    storeLikeTheCache(reference, m.layout);
    std::vector<int32_t> cached{kGgufBos};
    const std::vector<int32_t> prompt = promptIds();
    cached.insert(cached.end(), prompt.begin(), prompt.end());
    const std::vector<uint32_t> want = referenceIds(reference, cached, kAnswerTokens);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(tokenQuery(m.dialogConfig, prompt), want);

    json cpu = m.dialogConfig;
    json& engine = cpu["dialog"]["engine"];
    engine["backend"] = {{"version", 1}, {"type", "QnnGenAiTransformer"}, {"QnnGenAiTransformer", {{"version", 1}}}};
    engine["model"] = {{"version", 1}, {"type", "library"}, {"library", {{"version", 1}, {"model-bin", m.gguf}}}};
    EXPECT_EQ(tokenQuery(cpu, prompt), want);
  }
}

}  // namespace gguf_dialog_e2e_test
}  // namespace
}  // namespace tevra::test
