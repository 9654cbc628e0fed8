// Embeddings on the real NPU engine over the simulated backend, checked against the CPU
// reference: a text encoder from a context binary answers TevraEmbedding_generate with the
// reference's pooled row (or its row per token with "pooled-output" false); a nested table
// holding the token model's own embedding table (float32, or u8 with scale and offset) feeds
// an encoder taking "inputs_embeds" and gives the token path's row; an image encoder built
// as a pipeline node returns the reference's features and reports a failed run until the
// next success.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "Embedding.hpp"
#include "SimFixtures.hpp"
#include "TevraEmbedding.h"
#include "dunmar/encoders/Encoder.hpp"
#include "reference/RefModel.hpp"
#include "support/Capture.hpp"
#include "support/EmbeddingResult.hpp"
#include "support/Paths.hpp"

namespace tevra::test {
namespace {
namespace embedding_e2e_test {

using nlohmann::json;

constexpr uint32_t kHidden = 32;
constexpr uint32_t kContext = 16;
constexpr uint32_t kVocab = 258;  // the byte tokenizer's ids
// Float outputs of the same arithmetic in another order: the stated tolerance.
constexpr float kTolerance = 1e-4f;

json textModel() {
  return {{"kind", "text_encoder"}, {"prefix", "encoder"}, {"layers", 2}, {"hidden", kHidden}, {"heads", 2},
          {"vocab", kVocab}, {"cl", {kContext}}, {"token_types", true}, {"seed", 11}};
}

// The embedding configuration of a text encoder over the binary `model`.
json textConfig(const std::filesystem::path& model, const std::filesystem::path& tokenizer) {
  json root = json::parse(R"({"embedding": {
    "version": 1,
    "context": {"version": 1, "n-vocab": 258, "ctx-size": 16, "embed-size": 32, "pad-token": 0},
    "tokenizer": {"version": 1, "path": ""},
    "engine": {
      "version": 1, "n-threads": 0,
      "backend": {"version": 1, "type": "QnnHtp",
                  "QnnHtp": {"version": 1, "use-mmap": false, "spill-fill-bufsize": 0,
                             "pooled-output": true, "allow-async-init": false}},
      "model": {"version": 1, "type": "binary", "binary": {"version": 1, "ctx-bins": []}}
    }
  }})");
  root["embedding"]["tokenizer"]["path"] = tokenizer.string();
  root["embedding"]["engine"]["model"]["binary"]["ctx-bins"] = {model.string()};
  return root;
}

using Result = tevra::test::EmbeddingResult;
constexpr auto collect = &tevra::test::collectEmbedding;

Result generate(const json& root, const char* text) {
  Result result;
  TevraEmbeddingConfig_Handle_t config = nullptr;
  EXPECT_EQ(TevraEmbeddingConfig_createFromJson(root.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraEmbedding_Handle_t embedding = nullptr;
  EXPECT_EQ(TevraEmbedding_create(config, &embedding), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraEmbeddingConfig_free(config), TEVRA_STATUS_SUCCESS);
  if (embedding == nullptr) return result;
  EXPECT_EQ(TevraEmbedding_generate(embedding, text, collect, &result), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraEmbedding_free(embedding), TEVRA_STATUS_SUCCESS);
  return result;
}

void expectRow(const Result& got, const std::vector<float>& want, float tolerance) {
  EXPECT_EQ(got.calls, 1);
  ASSERT_EQ(got.dims, (std::vector<uint32_t>{1, kHidden}));
  ASSERT_EQ(got.values.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got.values[i], want[i], tolerance) << i;
}

class EmbeddingOnNpu : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
    m_tokenizerText = e2e::injectiveTokenizer();
    std::ofstream(tokenizerPath()) << m_tokenizerText;
    m_tokenBinary = sim::fixtures::makeContextBinary({{"models", {textModel()}}});
    sim::fixtures::writeBytes(m_dir.path() / "tokens.bin", m_tokenBinary);
  }

  std::filesystem::path tokenizerPath() const { return m_dir.path() / "tokenizer.json"; }

  // The reference of the model in `binary` over the text's ids (positions from 0, token type
  // 0, every token attended).
  ref::Reference::Encoded reference(const std::vector<uint8_t>& binary, const std::string& text) const {
    const auto ids = e2e::TextOracle(m_tokenizerText).encode(text);
    std::vector<int32_t> positions(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) positions[i] = static_cast<int32_t>(i);
    return ref::Reference::fromBinary(binary, "encoder")
        .encodeText(ids, std::vector<int32_t>(ids.size(), 0), positions, std::vector<bool>(ids.size(), true));
  }
  std::vector<float> referenceRow(const std::string& text) const { return reference(m_tokenBinary, text).pooled; }

  TempDir m_dir;
  std::string m_tokenizerText;
  std::vector<uint8_t> m_tokenBinary;
};

TEST_F(EmbeddingOnNpu, TextEncoderGivesTheReferenceRow) {
  for (const char* text : {"hello world", "a", "sixteen letters!"}) {
    SCOPED_TRACE(text);
    expectRow(generate(textConfig(m_dir.path() / "tokens.bin", tokenizerPath()), text), referenceRow(text),
              kTolerance);
  }
}

// With "pooled-output" false the encoder answers a row per token from its sequence output:
// the reference's rows of the text, wherever the text sits in the context window.
TEST_F(EmbeddingOnNpu, SequenceOutputGivesTheReferenceRowPerToken) {
  json model = textModel();
  model["sequence"] = true;
  const auto binary = sim::fixtures::makeContextBinary({{"models", {model}}});
  const auto path = m_dir.path() / "sequence.bin";
  sim::fixtures::writeBytes(path, binary);
  json root = textConfig(path, tokenizerPath());
  root["embedding"]["engine"]["backend"]["QnnHtp"]["pooled-output"] = false;
  for (const char* text : {"hello world", "a", "sixteen letters!"}) {
    SCOPED_TRACE(text);
    const auto want = reference(binary, text).sequence;
    const Result got = generate(root, text);
    EXPECT_EQ(got.calls, 1);
    ASSERT_EQ(got.dims, (std::vector<uint32_t>{static_cast<uint32_t>(want.size()), kHidden}));
    ASSERT_EQ(got.values.size(), want.size() * kHidden);
    for (size_t t = 0; t < want.size(); ++t)
      for (uint32_t i = 0; i < kHidden; ++i)
        ASSERT_NEAR(got.values[t * kHidden + i], want[t][i], kTolerance) << t << ", " << i;
  }
}

// The nested table holds the token model's table; the encoder taking its rows has the same
// weights otherwise (the same seed).
TEST_F(EmbeddingOnNpu, NestedTableGivesTheTokenPathRow) {
  const auto reference = ref::Reference::fromBinary(m_tokenBinary, "encoder");
  const std::vector<float>& table = reference.embeddingTable();
  ASSERT_EQ(table.size(), size_t{kVocab} * kHidden);
  // u8 codes q for (q - 128) / 127: every table value (in [-1, 1)) within half a step.
  constexpr double kScale = 1.0 / 127;
  constexpr int32_t kOffset = -128;
  struct Case {
    const char* name;
    const char* lutType;  // the table's "datatype"
    json inputType;       // the encoder input's type object
    float tolerance;      // against the token path
    float ownTolerance;   // against the reference over the rows the table holds
  } cases[] = {
      {"float32", "float32", {{"data_type", "float32"}}, kTolerance, kTolerance},
      // Within one u8 step of the token path (measured: half a step); the u16 input adds
      // steps of 2^-15 (measured: 4e-5 off the table rows' reference).
      {"u8 into u16", "ufixed8", {{"data_type", "ufixed16"}, {"range", 1.0}}, static_cast<float>(kScale), 3e-4f},
  };
  const std::string text = "embedding rows";
  const std::vector<float> tokenRow = referenceRow(text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json model = textModel();
    model["input"] = "embeddings";
    model["embeddings"] = c.inputType;
    const auto path = m_dir.path() / (std::string(c.name) + ".bin");
    const auto binary = sim::fixtures::makeContextBinary({{"models", {model}}});
    sim::fixtures::writeBytes(path, binary);
    const bool quantised = std::string(c.lutType) != "float32";
    std::vector<uint8_t> bytes;
    for (float v : table) {
      if (quantised) {
        bytes.push_back(static_cast<uint8_t>(std::clamp<long>(std::lround(v / kScale) - kOffset, 0, 255)));
      } else {
        const auto* b = reinterpret_cast<const uint8_t*>(&v);
        bytes.insert(bytes.end(), b, b + sizeof v);
      }
    }
    const auto lutPath = m_dir.path() / (std::string(c.name) + ".lut");
    sim::fixtures::writeBytes(lutPath, bytes);
    json root = textConfig(path, tokenizerPath());
    json& lut = root["embedding"]["lut"];
    lut = {{"version", 1}, {"size", kHidden}, {"datatype", c.lutType}, {"lut-path", lutPath.string()}};
    if (quantised) lut["quant-param"] = {{"scale", kScale}, {"offset", kOffset}};
    const Result got = generate(root, text.c_str());
    expectRow(got, tokenRow, c.tolerance);
    // The rows the table holds, as the encoder reads them: its own reference over those.
    const auto ids = e2e::TextOracle(m_tokenizerText).encode(text);
    std::vector<std::vector<float>> rows;
    std::vector<int32_t> positions;
    for (int32_t id : ids) {
      std::vector<float> row(kHidden);
      for (uint32_t i = 0; i < kHidden; ++i) {
        const size_t at = size_t(id) * kHidden + i;
        row[i] = quantised ? static_cast<float>((bytes[at] + kOffset) * kScale) : table[at];
      }
      rows.push_back(std::move(row));
      positions.push_back(static_cast<int32_t>(positions.size()));
    }
    const auto own = ref::Reference::fromBinary(binary, "encoder")
                         .encodeRows(rows, std::vector<int32_t>(ids.size(), 0), positions,
                                     std::vector<bool>(ids.size(), true));
    expectRow(got, own.pooled, c.ownTolerance);
  }
}

// ---- image encoder as a pipeline node -------------------------------------------------------

constexpr uint32_t kPatches = 8, kPatchDim = 12, kFeatures = 24;

TEST_F(EmbeddingOnNpu, ImageEncoderNodeGivesTheReferenceFeatures) {
  const json model = {{"kind", "image_encoder"}, {"prefix", "vision_encoder"}, {"layers", 1}, {"hidden", kHidden},
                      {"heads", 2}, {"patches", kPatches}, {"patch_dim", kPatchDim}, {"out_dim", kFeatures},
                      {"position", "none"}, {"seed", 5}};
  const auto binary = sim::fixtures::makeContextBinary({{"models", {model}}});
  const auto path = m_dir.path() / "vision.bin";
  sim::fixtures::writeBytes(path, binary);
  json config = json::parse(R"({"embedding": {
    "version": 1, "type": "image-encoder",
    "engine": {
      "version": 1, "n-threads": 0, "mode": "image",
      "backend": {"version": 1, "type": "QnnHtp",
                  "QnnHtp": {"version": 1, "use-mmap": false, "spill-fill-bufsize": 0,
                             "pooled-output": false, "allow-async-init": false}},
      "model": {"version": 1, "type": "binary", "binary": {"version": 1, "ctx-bins": []}}
    }
  }})");
  config["embedding"]["engine"]["model"]["binary"]["ctx-bins"] = {path.string()};
  Embedding node(config, nullptr, nullptr, nullptr);

  std::vector<std::vector<float>> patches(kPatches, std::vector<float>(kPatchDim));
  std::vector<uint8_t> pixels;
  for (uint32_t p = 0; p < kPatches; ++p)
    for (uint32_t i = 0; i < kPatchDim; ++i) {
      const float v = static_cast<float>((p * 7 + i * 3) % 17) / 16.0f - 0.5f;
      patches[p][i] = v;
      const auto* b = reinterpret_cast<const uint8_t*>(&v);
      pixels.insert(pixels.end(), b, b + sizeof v);
    }
  const Embedding::Inputs inputs{{"pixel_values", pixels}};
  const auto want = ref::Reference::fromBinary(binary, "vision_encoder").encodeImage(patches);
  const auto expectFeatures = [&](const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(bytes.size(), size_t{kPatches} * kFeatures * sizeof(float));
    const auto* got = reinterpret_cast<const float*>(bytes.data());
    for (uint32_t p = 0; p < kPatches; ++p)
      for (uint32_t i = 0; i < kFeatures; ++i) EXPECT_NEAR(got[p * kFeatures + i], want[p][i], kTolerance) << p;
  };
  std::vector<uint8_t> bytes;
  ASSERT_EQ(node.encodeImage(inputs, bytes), TEVRA_STATUS_SUCCESS);
  expectFeatures(bytes);

  // The next execution fails on the device, the one after succeeds again.
  void* htp = dlopen((std::string(outputDir()) + "/libQnnHtp.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(htp, nullptr);
  const auto inject = reinterpret_cast<int (*)(const char*, uint64_t, uint32_t)>(dlsym(htp, "TvSimHtp_inject"));
  const auto callCount = reinterpret_cast<uint64_t (*)(const char*)>(dlsym(htp, "TvSimHtp_callCount"));
  ASSERT_TRUE(inject && callCount);
  inject("graphExecute", 1002, static_cast<uint32_t>(callCount("graphExecute") + 1));
  EXPECT_EQ(node.encodeImage(inputs, bytes), TEVRA_STATUS_ERROR_GENERATE_FAILED);
  inject("graphExecute", 0, 1);
  EXPECT_TRUE(node.encoder().failed());
  EXPECT_EQ(node.encoder().m_lastError, "engine image encoder failed");
  bytes.clear();
  ASSERT_EQ(node.encodeImage(inputs, bytes), TEVRA_STATUS_SUCCESS);
  EXPECT_FALSE(node.encoder().failed());
  EXPECT_EQ(node.encoder().m_lastError, "");
  expectFeatures(bytes);
  dlclose(htp);
}

}  // namespace embedding_e2e_test
}  // namespace
}  // namespace tevra::test
