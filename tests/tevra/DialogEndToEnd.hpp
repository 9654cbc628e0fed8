// Helpers of the dialog tests on the real NPU engine over the simulated backend: tevra-run's
// generated tiny model in a temporary directory, tokenizers whose every id decodes to its own
// bytes, the stand-in libraries, and the CPU reference's greedy answer with its text taken
// from the tokenizer definition (TextOracle), not from the tokenizer under test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "TevraDialog.h"
#include "TextOracle.hpp"
#include "reference/RefModel.hpp"
#include "support/Capture.hpp"
#include "support/TestEngine.hpp"
#include "support/DialogApi.hpp"
#include "support/Paths.hpp"

namespace tevra::test::e2e {

inline constexpr int32_t kBos = 256, kEos = 257;
inline constexpr int kAnswerTokens = 64;

inline std::filesystem::path appsDir() {
  return std::filesystem::path(::tevra::test::sourceDir()) / "apps" / "tevra-run";
}

inline nlohmann::json readJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

// Byte-level BPE definitions of the model's 258 ids without merges, so that a prompt encodes
// to one id per byte and every id decodes to its own bytes: the streamed pieces name the
// tokens. Ids 0-94 are the printable bytes (space included), then `extra` (in byte
// characters), then two-letter tokens ("aa", "ab", ...) up to id 255, then <s> and </s>.
inline std::string byteTokenizer(const std::vector<std::string>& extra) {
  nlohmann::json def = readJson(appsDir() / "tokenizer.json");
  nlohmann::json vocab = nlohmann::json::object();
  int32_t id = 0;
  for (int b = 32; b < 127; ++b) vocab[b == 32 ? std::string("\xC4\xA0") : std::string(1, char(b))] = id++;
  for (const std::string& token : extra) vocab[token] = id++;
  for (char a = 'a'; id < kBos; ++a)
    for (char c = 'a'; c <= 'z' && id < kBos; ++c) vocab[std::string{a, c}] = id++;
  def["model"]["vocab"] = vocab;
  def["model"]["merges"] = nlohmann::json::array();
  return def.dump();
}

// Printable ASCII only.
inline std::string injectiveTokenizer() { return byteTokenizer({}); }

// Multi-byte UTF-8 characters split across tokens: ids 95-102 the single bytes C3 A9 E4 B8 AD
// F0 9F 98 (the bytes of \u00E9, \u4E2D and U+1F638), then pieces of them that begin, end or
// straddle a character, then whole characters. Every continuation byte here suits every lead
// byte here, so the ill-formed stretches of an answer are cut characters and stray
// continuation bytes only.
inline std::string utf8Tokenizer() {
  return byteTokenizer({
      "\xC3\x83", "\xC2\xA9", "\xC3\xA4", "\xC2\xB8", "\xC5\x83", "\xC3\xB0", "\xC5\x81", "\xC4\xBA",  // single bytes
      "\xC3\xA4\xC2\xB8",              // E4 B8: the first two bytes of \u4E2D
      "\xC2\xB8\xC5\x83",              // B8 AD: its last two
      "\xC3\xB0\xC5\x81",              // F0 9F
      "\xC4\xBA\xC2\xB8",              // 98 B8
      "\xC5\x81\xC4\xBA\xC2\xB8",      // 9F 98 B8
      "\xC2\xA9\xC3\xA4",              // A9 E4: the end of \u00E9 and the start of \u4E2D
      "\xC5\x83\xC3\x83",              // AD C3
      "\xC3\x83\xC2\xA9",              // C3 A9: \u00E9 whole
      "\xC3\xA4\xC2\xB8\xC5\x83",      // \u4E2D whole
      "a\xC3\x83", "b\xC3\xA4", "c\xC3\xB0", "\xC2\xA9" "d", "\xC5\x83" "e", "\xC2\xB8" "f",
  });
}

// The stand-in libraries, loaded by full path so that the library's own loads by file name
// find them whatever search path the loader applies (sanitizer runtimes intercept dlopen).
inline void loadStandIns() {
  for (const char* name : {"libQnnSystem.so", "libQnnHtp.so", "libcdsprpc.so", "libQnnHtpNetRunExtensions.so"}) {
    const std::string path = std::string(::tevra::test::outputDir()) + "/" + name;
    ASSERT_NE(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
  }
}

struct Fixture {
  TempDir dir;
  nlohmann::json model;  // the decoder's description, the changes laid over
  std::vector<uint8_t> binary;
  sim::ContextBinary layout;
  std::string tokenizerText;
  nlohmann::json dialogConfig;
};

// tevra-run's model (with `modelChanges` laid over its description), its dialog configuration
// over files in the temporary directory, and a tokenizer (the injective one by default).
inline void prepare(Fixture& f, const nlohmann::json& modelChanges, std::string tokenizerText = injectiveTokenizer()) {
  nlohmann::json set = readJson(appsDir() / "tiny-model.json");
  nlohmann::json& context = set["files"]["tiny.bin"]["context"];
  context["models"][0].merge_patch(modelChanges);
  f.model = context["models"][0];
  f.binary = sim::fixtures::makeContextBinary(context);
  f.layout = sim::fixtures::describeContext(context);
  sim::fixtures::writeBytes(f.dir.path() / "tiny.bin", f.binary);
  f.tokenizerText = std::move(tokenizerText);
  std::ofstream(f.dir.path() / "tokenizer.json") << f.tokenizerText;
  f.dialogConfig = readJson(appsDir() / "tiny-dialog.json");
  nlohmann::json& d = f.dialogConfig["dialog"];
  d["tokenizer"]["path"] = (f.dir.path() / "tokenizer.json").string();
  d["engine"]["model"]["binary"]["ctx-bins"] = {(f.dir.path() / "tiny.bin").string()};
}

inline const sim::TensorDesc* findTensor(const sim::ContextBinary& layout, const std::string& name) {
  for (const auto& g : layout.graphs) {
    for (const auto& t : g.inputs)
      if (t.name == name) return &t;
    for (const auto& t : g.outputs)
      if (t.name == name) return &t;
  }
  return nullptr;
}

// The reference stores new K and V rows as the cache does (quantised in the cache's type).
inline void storeLikeTheCache(ref::Reference& reference, const sim::ContextBinary& layout) {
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

// An "spd" dialog configuration: `target`'s dialog with `draft`'s engine as the draft.
inline nlohmann::json spdConfig(const Fixture& target, const Fixture& draft, int draftLen = 3) {
  nlohmann::json config = target.dialogConfig;
  nlohmann::json& dialog = config["dialog"];
  dialog["type"] = "spd";
  dialog["spd"] = {{"version", 1}, {"draft-len", draftLen}};
  nlohmann::json targetEngine = dialog["engine"];
  targetEngine["role"] = "target";
  nlohmann::json draftEngine = draft.dialogConfig["dialog"]["engine"];
  draftEngine["role"] = "draft";
  dialog["engine"] = nlohmann::json::array({targetEngine, draftEngine});
  return config;
}

// The CPU side of a check: the reference over the fixture's model (storing K and V as the
// cache does), the text read from the tokenizer definition, and the logits' quantisation.
struct ReferenceSide {
  std::optional<TextOracle> text;
  std::optional<ref::Reference> model;
  const sim::TensorDesc* logits = nullptr;
  double logitsScale = 0;
};

inline void makeReferenceSide(const Fixture& f, ReferenceSide& side) {
  side.text.emplace(f.tokenizerText);
  side.model.emplace(ref::Reference::fromBinary(f.binary, "llm"));
  storeLikeTheCache(*side.model, f.layout);
  side.logits = findTensor(f.layout, "logits");
  ASSERT_NE(side.logits, nullptr);
  side.logitsScale = side.logits->scale;
}

// The reference's greedy continuation of `conversation` by `answerTokens` tokens, after
// checking that every choice wins by more than twice the logits' tolerance (a thin margin
// needs another seed). With a stop token the answer ends with its first occurrence.
inline std::vector<int32_t> referenceAnswer(const ref::Reference& reference, std::vector<int32_t> conversation,
                                            double logitsScale, int answerTokens = kAnswerTokens,
                                            int32_t stopToken = -1) {
  const size_t promptSize = conversation.size();
  std::vector<int32_t> all = reference.greedy(conversation, answerTokens);
  if (stopToken >= 0) {
    const auto stop = std::find(all.begin() + static_cast<std::ptrdiff_t>(promptSize), all.end(), stopToken);
    if (stop != all.end()) all.erase(stop + 1, all.end());
  }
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

// A first prompt as the basic prompt template renders it: <s> and the prompt's tokens.
inline std::vector<int32_t> firstTurn(const TextOracle& text, const std::string& prompt) {
  std::vector<int32_t> conversation{kBos};
  const std::vector<int32_t> promptTokens = text.encode(prompt);
  conversation.insert(conversation.end(), promptTokens.begin(), promptTokens.end());
  return conversation;
}

// A later prompt of a conversation as the basic prompt template renders it after an answer:
// </s>, <s> and the prompt's tokens, appended to `conversation`.
inline void laterTurn(const TextOracle& text, std::vector<int32_t>& conversation, const std::string& prompt) {
  conversation.push_back(kEos);
  conversation.push_back(kBos);
  const std::vector<int32_t> promptTokens = text.encode(prompt);
  conversation.insert(conversation.end(), promptTokens.begin(), promptTokens.end());
}

// The pieces a text query streamed before its end.
inline std::vector<std::string> answerPieces(const TextStream& stream) {
  std::vector<std::string> pieces;
  for (const auto& [text, code] : stream.pieces)
    if (code == TEVRA_DIALOG_SENTENCE_BEGIN || code == TEVRA_DIALOG_SENTENCE_CONTINUE) pieces.push_back(text);
  return pieces;
}

}  // namespace tevra::test::e2e
