// A dialog on the real NPU engine over the simulated backend, queried through the C interface:
// the generated tiny model of tevra-run answers with exactly the tokens of the CPU reference's
// greedy decode, and a second query continues the conversation from the KV cache.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "TevraDialog.h"
#include "dunmar/Context.hpp"
#include "dunmar/Tokenizer.hpp"
#include "reference/RefModel.hpp"
#include "support/Capture.hpp"
#include "support/TestEngine.hpp"
#include "support/dialog-api.hpp"

namespace tevra::test {
namespace {

using nlohmann::json;

constexpr int32_t kBos = 256, kEos = 257;
constexpr int kAnswerTokens = 64;

const std::filesystem::path kApps = std::filesystem::path(TEVRA_SOURCE_DIR) / "apps" / "tevra-run";

json readJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// A byte-level BPE definition of the model's 258 ids whose every id decodes to its own ASCII
// text, so that the streamed pieces name the tokens: ids 0-94 are the printable bytes (space
// included), ids 95-255 two-letter merges ("aa", "ab", ...), then <s> and </s>.
std::string injectiveTokenizer() {
  json def = readJson(kApps / "tokenizer.json");
  json vocab = json::object();
  json merges = json::array();
  int32_t id = 0;
  for (int b = 32; b < 127; ++b) vocab[b == 32 ? std::string("\xC4\xA0") : std::string(1, char(b))] = id++;
  for (char a = 'a'; id < kBos; ++a)
    for (char c = 'a'; c <= 'z' && id < kBos; ++c) {
      vocab[std::string{a, c}] = id++;
      merges.push_back(std::string{a, ' ', c});
    }
  def["model"]["vocab"] = vocab;
  def["model"]["merges"] = merges;
  return def.dump();
}

// The stand-in libraries, loaded by full path so that the library's own loads by file name
// find them whatever search path the loader applies (sanitizer runtimes intercept dlopen).
void loadStandIns() {
  for (const char* name : {"libQnnSystem.so", "libQnnHtp.so", "libcdsprpc.so", "libQnnHtpNetRunExtensions.so"}) {
    const std::string path = std::string(TEVRA_TEST_OUTPUT_DIR) + "/" + name;
    ASSERT_NE(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
  }
}

struct Fixture {
  TempDir dir;
  std::vector<uint8_t> binary;
  sim::ContextBinary layout;
  std::string tokenizerText;
  json dialogConfig;
};

// tevra-run's model (with `modelChanges` laid over its description), its dialog configuration
// over files in the temporary directory, and the injective tokenizer.
void prepare(Fixture& f, const json& modelChanges) {
  json set = readJson(kApps / "tiny-model.json");
  json& context = set["files"]["tiny.bin"]["context"];
  context["models"][0].merge_patch(modelChanges);
  f.binary = sim::fixtures::makeContextBinary(context);
  f.layout = sim::fixtures::describeContext(context);
  sim::fixtures::writeBytes(f.dir.path() / "tiny.bin", f.binary);
  f.tokenizerText = injectiveTokenizer();
  std::ofstream(f.dir.path() / "tokenizer.json") << f.tokenizerText;
  f.dialogConfig = readJson(kApps / "tiny-dialog.json");
  json& d = f.dialogConfig["dialog"];
  d["tokenizer"]["path"] = (f.dir.path() / "tokenizer.json").string();
  d["engine"]["model"]["binary"]["ctx-bins"] = {(f.dir.path() / "tiny.bin").string()};
}

const sim::TensorDesc* findTensor(const sim::ContextBinary& layout, const std::string& name) {
  for (const auto& g : layout.graphs) {
    for (const auto& t : g.inputs)
      if (t.name == name) return &t;
    for (const auto& t : g.outputs)
      if (t.name == name) return &t;
  }
  return nullptr;
}

// The reference stores new K and V rows as the cache does (quantised in the cache's type).
void storeLikeTheCache(ref::Reference& reference, const sim::ContextBinary& layout) {
  reference.kvStore = [&layout](uint32_t layer, bool key, std::vector<float>& row) {
    const auto* t = findTensor(layout, (key ? "past_key_" : "past_value_") + std::to_string(layer) + "_in");
    ASSERT_NE(t, nullptr);
    uint8_t cell[4];
    for (float& x : row) {
      sim::storeElement(cell, t->dataType, t->scale, t->offset, x);
      x = sim::loadElement(cell, t->dataType, t->scale, t->offset);
    }
  };
}

// The reference's greedy continuation of `conversation`, after checking that every choice
// wins by more than twice the logits' tolerance (a thin margin needs another seed).
std::vector<int32_t> referenceAnswer(const ref::Reference& reference, std::vector<int32_t> conversation,
                                     double logitsScale) {
  const size_t promptSize = conversation.size();
  const std::vector<int32_t> all = reference.greedy(conversation, kAnswerTokens);
  const auto logits = reference.decode(all);
  for (size_t p = promptSize - 1; p + 1 < all.size(); ++p) {
    std::vector<float> sorted = logits[p];
    float top = 0;
    for (float x : sorted) top = std::max(top, std::fabs(x));
    const double tolerance = 2 * logitsScale + 1e-3 * top;
    std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<float>());
    EXPECT_GT(sorted[0] - sorted[1], 2 * tolerance) << "thin reference margin at position " << p;
  }
  return {all.begin() + static_cast<std::ptrdiff_t>(promptSize), all.end()};
}

// The pieces a text query streamed before its end.
std::vector<std::string> answerPieces(const TextStream& stream) {
  std::vector<std::string> pieces;
  for (const auto& [text, code] : stream.pieces)
    if (code == TEVRA_DIALOG_SENTENCE_BEGIN || code == TEVRA_DIALOG_SENTENCE_CONTINUE) pieces.push_back(text);
  return pieces;
}

struct Variant {
  const char* name;
  json modelChanges;
};

class DialogEndToEnd : public ::testing::TestWithParam<Variant> {};

// 64 tokens per answer, the second query continuing from the cache of the first.
TEST_P(DialogEndToEnd, TwoQueriesAnswerWithTheReferenceTokens) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, GetParam().modelChanges);
  ASSERT_FALSE(HasFatalFailure());

  auto env = makeTestEnv();
  auto ctx = dunmar::Context::create(env, "reference", json::object());
  auto tokenizer = dunmar::Tokenizer::createFromJson(*ctx, f.tokenizerText);
  ASSERT_NE(tokenizer, nullptr);
  ref::Reference reference = ref::Reference::fromBinary(f.binary, "llm");
  storeLikeTheCache(reference, f.layout);
  const auto* logitsTensor = findTensor(f.layout, "logits");
  ASSERT_NE(logitsTensor, nullptr);
  const double logitsScale = logitsTensor->scale;

  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);

  // The conversation as the basic prompt template renders it: <s> and the first prompt; a
  // later prompt follows the answer's last token with </s> <s>.
  const std::string prompts[] = {"Once upon a time", " and then the end came"};
  std::vector<int32_t> conversation{kBos};
  for (int q = 0; q < 2; ++q) {
    SCOPED_TRACE("query " + std::to_string(q + 1));
    if (q > 0) {
      conversation.push_back(kEos);
      conversation.push_back(kBos);
    }
    const std::vector<int32_t> promptTokens = tokenizer->encode(prompts[q]);
    conversation.insert(conversation.end(), promptTokens.begin(), promptTokens.end());
    const std::vector<int32_t> expected = referenceAnswer(reference, conversation, logitsScale);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), kEos), 0) << "the reference ends early";

    TextStream stream;
    ASSERT_EQ(TevraDialog_query(dialog, prompts[q].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                                &stream),
              TEVRA_STATUS_SUCCESS);
    ASSERT_FALSE(stream.pieces.empty());
    EXPECT_EQ(stream.pieces.back(), (std::pair<std::string, int>{"", TEVRA_DIALOG_SENTENCE_END}));

    // One piece per token, each the token's own text: the pieces name the tokens.
    std::vector<std::string> expectedPieces;
    tokenizer->resetDecoder();
    for (int32_t t : expected) expectedPieces.push_back(tokenizer->decode({t}));
    EXPECT_EQ(answerPieces(stream), expectedPieces);
    tokenizer->resetDecoder();
    EXPECT_EQ(stream.text(), tokenizer->decode(expected));

    conversation.insert(conversation.end(), expected.begin(), expected.end());
  }

  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Shipped, DialogEndToEnd, ::testing::Values(Variant{"tiny_model", json::object()}),
                         [](const auto& info) { return std::string(info.param.name); });

// A graph that gives the logits of its last row only: a prompt step shorter than the AR-32
// window reads the logits of a padding row (its tokens are not right-aligned), so the first
// token of each answer differs. Enable once the run path places such steps.
INSTANTIATE_TEST_SUITE_P(DISABLED_LastRowLogits, DialogEndToEnd,
                         ::testing::Values(Variant{"last_row_logits", {{"logits", {{"rows", "last"}}}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tevra::test
