// The fixture tool's GGUF import: a llama file written by the test writer's preset from a
// seeded decoder comes back as that decoder's graphs, weight for weight (query and key rows
// returned from the file's pair order, f16 widened exactly, the tied head), with the set's
// tokenizer, dialog configuration and record beside the binary; refusals name the tensor or
// key at fault.
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "GgufImport.hpp"
#include "GgufTensors.hpp"
#include "ModelGen.hpp"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "SimModelSpec.hpp"
#include "support/Capture.hpp"
#include "support/GgufLlama.hpp"
#include "support/GgufWriter.hpp"

namespace {
namespace gguf_import_test {

using json = nlohmann::json;
using namespace tevra::test;
namespace sim = tevra::sim;
namespace model = tevra::sim::model;

// Each pair joins two earlier tokens, so order matters: "th" + "e" relies on "t" + "h" standing
// before it. The list also sets the vocabulary size in decoder(): 258 + 4 = 262.
const std::vector<std::pair<std::string, std::string>> kMerges = {{"t", "h"}, {"th", "e"}, {" ", "t"}, {"i", "n"}};

// The same seed and theta must describe the same weights, since the tests build one decoder both
// as a file and directly. The sizes give a head dimension of 64 / 4 = 16, on which the rotary
// checks below rest.
json decoder(uint64_t seed, float ropeTheta = 10000.0f) {
  return {{"kind", "decoder"}, {"layers", 2},  {"hidden", 64},   {"heads", 4},
          {"kv_heads", 2},     {"ffn", 96},    {"vocab", 258 + kMerges.size()},
          {"seed", seed},      {"rope_theta", ropeTheta}};
}

// Holds only the file path and the graph shapes. Layers, widths, heads and rope theta are left out
// on purpose, so a correct result can only have taken them from the file.
json imported(const std::string& path) {
  return {{"kind", "decoder"}, {"gguf", path}, {"ar", json::array({1, 32})}, {"cl", json::array({64, 128})},
          {"splits", 2},       {"kv", {{"data_type", "float16"}}}};
}

// Returns the writer rather than a written file, so a test can still alter tensors and keys before
// the bytes are made. The vocabulary must have as many tokens as the description's vocab says,
// which is why both come from kMerges.
GgufWriter llamaFile(const json& description, const LlamaGgufOptions& options = {}) {
  GgufWriter w = llamaGguf(description, options);
  addVocabulary(w, byteVocabulary(kMerges));
  return w;
}

// One kind of file to import. The theta stands apart from the writer options because it belongs to
// the decoder's description, not to the way the file is laid out.
struct Variant {
  const char* name;
  LlamaGgufOptions options;
  float ropeTheta = 10000.0f;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages;
// without it the parameter would be shown as raw bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class GgufImportTest : public ::testing::TestWithParam<Variant> {
 protected:
  TempDir dir;
};

// Every graph of the imported description is the seeded description's graph: the same
// configuration and the same weight values (f16 files: the values as f16 holds them).
TEST_P(GgufImportTest, ImportedGraphsAreTheSeededDecoder) {
  const Variant& v = GetParam();
  json seeded = decoder(11, v.ropeTheta);
  const std::string path = (dir.path() / "model.gguf").string();
  llamaFile(seeded, v.options).write(path);
  // The patch gives the seeded side the same AR, CL, splits and cache type, but also brings in the
  // "gguf" key. That key has to go again, or both sides would come from the file and the import
  // would be compared with itself. The file is written before this, from the plain decoder.
  seeded.merge_patch(imported(path));
  seeded.erase("gguf");
  seeded["kv"] = {{"data_type", "float16"}};
  seeded["logits"] = {{"data_type", "float32"}};

  const auto want = sim::fixtures::modelGraphs(seeded);
  const auto got = sim::fixtures::modelGraphs(imported(path));
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(got.size(), 8u);  // 2 AR x 2 CL x 2 splits
  for (size_t g = 0; g < got.size(); ++g) {
    SCOPED_TRACE(want[g].name);
    EXPECT_EQ(got[g].name, want[g].name);
    model::Config a, b;
    std::string error;
    ASSERT_TRUE(model::graphConfig(got[g], nullptr, 0, a, &error)) << error;
    ASSERT_TRUE(model::graphConfig(want[g], nullptr, 0, b, &error)) << error;
    EXPECT_EQ(model::encodeConfig(a), model::encodeConfig(b));
    ASSERT_EQ(got[g].inputs.size(), want[g].inputs.size());
    for (size_t t = 0; t < got[g].inputs.size(); ++t) {
      EXPECT_EQ(got[g].inputs[t].name, want[g].inputs[t].name);
      EXPECT_EQ(got[g].inputs[t].dataType, want[g].inputs[t].dataType);
      EXPECT_EQ(got[g].inputs[t].dims, want[g].inputs[t].dims);
    }
    // The loop below indexes both lists with one counter, so unequal sizes must stop the test
    // here.
    ASSERT_EQ(got[g].weights.size(), want[g].weights.size());
    for (size_t w = 0; w < got[g].weights.size(); ++w) {
      const sim::WeightDesc& gw = got[g].weights[w];
      const sim::WeightDesc& ww = want[g].weights[w];
      // Weights are matched by position; once a name differs, comparing values would mean nothing,
      // hence the assertion.
      ASSERT_EQ(gw.name, ww.name);
      // The configuration was already compared through encodeConfig, so its weight is not read as
      // numbers.
      if (gw.name == model::kConfigWeight) continue;
      EXPECT_EQ(gw.dims, ww.dims) << gw.name;
      std::vector<float> expected = model::readWeight(ww, ww.bytes.data());
      // A tied file gives the embedding table as its head, while the seeded decoder has a head of
      // its own, so the expected values are replaced. The head is in the second split, and a
      // variant's splits are adjacent: for g = 3 the table is in want[2].
      if (v.options.tied && gw.name == model::kLmHead) {
        // The embedding table is in the variant's first split.
        const sim::WeightDesc* embed = model::findWeight(want[g - 1], model::kEmbed);
        ASSERT_NE(embed, nullptr);
        expected = model::readWeight(*embed, embed->bytes.data());
      }
      // Rounding comes after the tied head is swapped in, so that head is rounded too. For example
      // 0.1 becomes 0.0999755859375, and widening that back is exact, so the comparison needs no
      // tolerance.
      if (v.options.f16)
        for (float& x : expected) x = sim::halfToFloat(sim::floatToHalf(x));
      EXPECT_EQ(model::readWeight(gw, gw.bytes.data()), expected) << gw.name;
    }
  }
}

// The set writes the binary one weight at a time, reading the file as it goes: its bytes are
// the binary made whole in memory, with a seeded model beside the imported one.
TEST_P(GgufImportTest, TheStreamedBinaryIsTheOneMadeInMemory) {
  const Variant& v = GetParam();
  const std::string path = (dir.path() / "model.gguf").string();
  llamaFile(decoder(13, v.ropeTheta), v.options).write(path);
  const json seeded = {{"kind", "decoder"}, {"prefix", "draft"}, {"layers", 1}, {"hidden", 32}, {"vocab", 50}};
  const json context = {{"models", json::array({imported(path), seeded})}};
  sim::fixtures::writeFixtureSet({{"files", {{"model.bin", {{"context", context}}}}}}, dir.path() / "out");
  std::ifstream in(dir.path() / "out" / "model.bin", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. A file that
  // cannot be opened gives an empty vector, which fails the comparison.
  const std::vector<uint8_t> streamed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(streamed == sim::fixtures::makeContextBinary(context));
}

// Both parameterised tests run for every variant. The names become part of the test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, GgufImportTest,
                         ::testing::Values(Variant{"f32", {}}, Variant{"f16", {.f16 = true}},
                                           Variant{"tied", {.tied = true}}, Variant{"aligned64", {.alignment = 64}},
                                           Variant{"base500000", {}, 500000.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// Rotated rows of each head go back to halves; rows past the rotary width stay.
TEST(GgufRowOrder, PairsBecomeHalvesWithinTheRotaryWidth) {
  // In a head with rotary width 4 the file pairs rows (0,1) and (2,3); the first of each pair goes
  // to the first half, giving 0, 2, 1, 3. A second head does the same from its own offset, 4. With
  // width 4 of 8, rows 4 to 7 stay, and width 2 is a single pair that is already in order.
  struct Case {
    uint32_t heads, headDim, rotDim;
    std::vector<float> want;  // the file row each row ends up with
  } cases[] = {
      {1, 4, 4, {0, 2, 1, 3}},
      {2, 4, 4, {0, 2, 1, 3, 4, 6, 5, 7}},
      {1, 8, 4, {0, 2, 1, 3, 4, 5, 6, 7}},
      {2, 6, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.heads << "x" << c.headDim << " rot " << c.rotDim);
    const uint32_t rows = c.heads * c.headDim, columns = 3;
    std::vector<float> m(rows * columns);
    // Each value tells its row and column: row 2, column 1 is 2.25. A row moved only in part would
    // therefore show, and quarters are exact in float, so equality holds.
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t k = 0; k < columns; ++k) m[r * columns + k] = static_cast<float>(r) + 0.25f * static_cast<float>(k);
    sim::gguf::halfSplitRows(m, c.heads, c.headDim, c.rotDim, columns);
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t k = 0; k < columns; ++k) EXPECT_EQ(m[r * columns + k], c.want[r] + 0.25f * static_cast<float>(k)) << r;
  }
}

class GgufImportFiles : public ::testing::Test {
 protected:
  json set(const std::string& path) const {
    return {{"files", {{"model.bin", {{"context", {{"models", json::array({imported(path)})}}}}}}}};
  }
  TempDir dir;
};

// The tool's set writes the binary, the tokenizer, the dialog configuration and the record.
TEST_F(GgufImportFiles, TheSetWritesTheDialogFilesBesideTheBinary) {
  const std::string path = (dir.path() / "model.gguf").string();
  llamaFile(decoder(3, 500000.0f), {.tied = true}).write(path);
  const std::filesystem::path out = dir.path() / "out";
  const auto written = sim::fixtures::writeFixtureSet(set(path), out);
  ASSERT_EQ(written.size(), 4u);
  for (const char* name : {"model.bin", "tokenizer.json", "dialog-config.json", "model.json"})
    EXPECT_TRUE(std::filesystem::exists(out / name)) << name;

  const json dialog = json::parse(std::ifstream(out / "dialog-config.json"))["dialog"];
  // The last two ids are the special tokens: with 262 tokens, begin is 260 and end is 261.
  const uint32_t vocab = 258 + static_cast<uint32_t>(kMerges.size());
  EXPECT_EQ(dialog["context"], json({{"version", 1}, {"size", 128}, {"n-vocab", vocab}, {"bos-token", vocab - 2},
                                     {"eos-token", vocab - 1}}));
  // The head dimension, 64 / 4 = 16; the rope-dim of 8 below is half of it, one entry for each
  // rotated pair.
  EXPECT_EQ(dialog["engine"]["backend"]["QnnHtp"]["kv-dim"], 16);
  EXPECT_EQ(dialog["engine"]["model"]["positional-encoding"],
            json({{"type", "rope"}, {"rope-dim", 8}, {"rope-theta", 500000.0}}));
  EXPECT_EQ(dialog["engine"]["model"]["binary"]["ctx-bins"],
            json::array({std::filesystem::absolute(out / "model.bin").string()}));
  EXPECT_EQ(dialog["tokenizer"]["path"], std::filesystem::absolute(out / "tokenizer.json").string());
  EXPECT_EQ(dialog["sampler"]["temp"], 0.0);

  const json record = json::parse(std::ifstream(out / "model.json"));
  EXPECT_EQ(record["gguf"], path);
  EXPECT_EQ(record["tied_head"], true);
  EXPECT_EQ(record["rope_theta"], 500000.0);
  EXPECT_EQ(record["splits"], 2);

  // Without the begin token the dialog adds none.
  GgufWriter w = llamaGguf(decoder(3));
  LlamaVocabulary v = byteVocabulary(kMerges);
  v.addBos = 0;
  addVocabulary(w, v);
  w.write(path);
  // This writes over the first set in the same directory. The earlier dialog configuration had a
  // bos-token, so a file left as it was would fail the check.
  sim::fixtures::writeFixtureSet(set(path), out);
  EXPECT_FALSE(json::parse(std::ifstream(out / "dialog-config.json"))["dialog"]["context"].contains("bos-token"));
}

// Each refusal names the tensor or key at fault.
TEST_F(GgufImportFiles, RefusalsNameTheTensorOrKey) {
  const std::string path = (dir.path() / "model.gguf").string();
  struct Case {
    const char* name;
    std::function<void(GgufWriter&)> edit;
    const char* names;
    uint64_t cut = 0;  // bytes cut off the end of the file
  };
  // Most edits remove a key and add it again with a bad value. A feed-forward length of 97
  // disagrees with tensors made for 96, a rotary width of 15 cannot be split into pairs, and 18
  // exceeds the head dimension of 16. The merge "h e" would form "he", a token kMerges does not
  // produce.
  const Case cases[] = {
      {"quantised", [](GgufWriter& w) { w.tensorType("blk.1.ffn_up.weight", 8); }, "blk.1.ffn_up.weight"},
      {"missing", [](GgufWriter& w) { w.without("blk.1.attn_v.weight"); }, "blk.1.attn_v.weight"},
      {"no_embedding", [](GgufWriter& w) { w.without("token_embd.weight"); }, "token_embd.weight"},
      {"shape",
       [](GgufWriter& w) { w.without("llama.feed_forward_length").scalar("llama.feed_forward_length", GgufType::UInt32, 97u); },
       "blk.0.ffn_gate.weight"},
      {"architecture", [](GgufWriter& w) { w.without("general.architecture").string("general.architecture", "mamba"); },
       "general.architecture"},
      {"tokenizer_model", [](GgufWriter& w) { w.without("tokenizer.ggml.model").string("tokenizer.ggml.model", "llama"); },
       "tokenizer.ggml.model"},
      {"pre_tokenizer", [](GgufWriter& w) { w.without("tokenizer.ggml.pre").string("tokenizer.ggml.pre", "qwen2"); },
       "tokenizer.ggml.pre"},
      {"odd_rotary",
       [](GgufWriter& w) { w.without("llama.rope.dimension_count").scalar("llama.rope.dimension_count", GgufType::UInt32, 15u); },
       "llama.rope.dimension_count"},
      {"wide_rotary",
       [](GgufWriter& w) { w.without("llama.rope.dimension_count").scalar("llama.rope.dimension_count", GgufType::UInt32, 18u); },
       "llama.rope.dimension_count"},
      {"head_count_type",
       [](GgufWriter& w) { w.without("llama.attention.head_count").string("llama.attention.head_count", "4"); },
       "llama.attention.head_count"},
      {"vocabulary_size",
       [](GgufWriter& w) {
         // The keys that refer to tokens go along with the list, so the fault left is the count:
         // two tokens against a vocabulary of 262.
         for (const char* key : {"tokenizer.ggml.token_type", "tokenizer.ggml.merges", "tokenizer.ggml.tokens",
                                 "tokenizer.ggml.bos_token_id", "tokenizer.ggml.eos_token_id"})
           w.without(key);
         w.stringArray("tokenizer.ggml.tokens", {"a", "b"});
       },
       "tokenizer.ggml.tokens"},
      {"merge",
       [](GgufWriter& w) { w.without("tokenizer.ggml.merges").stringArray("tokenizer.ggml.merges", {"t h", "h e"}); },
       "tokenizer.ggml.merges"},
      {"token_not_utf8",
       [](GgufWriter& w) {
         LlamaVocabulary v = byteVocabulary(kMerges);
         // The bytes FF and FE never occur in UTF-8; the index must match the one in the expected
         // message.
         v.tokens[200] = "\xFF\xFE";
         w.without("tokenizer.ggml.tokens").stringArray("tokenizer.ggml.tokens", v.tokens);
       },
       "tokenizer.ggml.tokens: token 200 is not UTF-8"},
      {"past_the_end", [](GgufWriter&) {}, "output.weight", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new writer for each case keeps one edit from leaking into the next.
    GgufWriter w = llamaFile(decoder(5));
    c.edit(w);
    std::vector<uint8_t> bytes = w.bytes();
    // The cut must stay below the file size, or the unsigned subtraction would wrap.
    bytes.resize(bytes.size() - c.cut);
    writeBytes(path, bytes);
    // Stays empty if nothing is thrown, so a file that is wrongly accepted fails the search below
    // as well.
    std::string message;
    try {
      sim::fixtures::writeFixtureSet(set(path), dir.path() / "out");
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_NE(message.find(c.names), std::string::npos) << message;
  }
}

}  // namespace gguf_import_test
}  // namespace
