// Hand-made hostile inputs of the parsers of outside input, made at test time: each is
// refused with the status its family documents, never a crash, a hang or an allocation the
// input's size does not bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TevraAccuracy.h"
#include "TevraDialog.h"
#include "TevraEmbedding.h"
#include "TevraEngine.h"
#include "TevraNode.h"
#include "TevraPipeline.h"
#include "TevraProfile.h"
#include "TevraSampler.h"
#include "dunmar/gguf/GGUF.hpp"
#include "support/Capture.hpp"
#include "support/gguf-writer.hpp"
#include "tokenizers/tokenizers_c.h"

namespace tevra::test {
namespace {
namespace hostile_input_test {

std::string nested(size_t depth, const std::string& inner = "0") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Creates and frees; the status of the creation.
template <class Handle>
Tevra_Status_t createAndFree(Tevra_Status_t (*create)(const char*, Handle*), Tevra_Status_t (*release)(Handle),
                             const std::string& text) {
  Handle handle = nullptr;
  const Tevra_Status_t status = create(text.c_str(), &handle);
  if (status == TEVRA_STATUS_SUCCESS) {
    EXPECT_EQ(release(handle), TEVRA_STATUS_SUCCESS);
  }
  return status;
}

struct Family {
  const char* root;  // the family's root key
  Tevra_Status_t (*create)(const std::string&);
};

const Family kFamilies[] = {
    {"dialog", [](const std::string& t) { return createAndFree(&TevraDialogConfig_createFromJson, &TevraDialogConfig_free, t); }},
    {"profile", [](const std::string& t) { return createAndFree(&TevraProfileConfig_createFromJson, &TevraProfileConfig_free, t); }},
    {"standalone-engine", [](const std::string& t) { return createAndFree(&TevraEngineConfig_createFromJson, &TevraEngineConfig_free, t); }},
    {"embedding", [](const std::string& t) { return createAndFree(&TevraEmbeddingConfig_createFromJson, &TevraEmbeddingConfig_free, t); }},
    {"sampler", [](const std::string& t) { return createAndFree(&TevraSamplerConfig_createFromJson, &TevraSamplerConfig_free, t); }},
    {"node", [](const std::string& t) { return createAndFree(&TevraNodeConfig_createFromJson, &TevraNodeConfig_free, t); }},
    {"pipeline", [](const std::string& t) { return createAndFree(&TevraPipelineConfig_createFromJson, &TevraPipelineConfig_free, t); }},
    {"dataset", [](const std::string& t) { return createAndFree(&TevraAccuracyConfig_createFromJson, &TevraAccuracyConfig_free, t); }},
};

TEST(HostileInput, JsonNestedTenToTheFifthDeepIsRefusedAsMalformedByEveryConfigurationFamily) {
  const std::string deep = nested(100000);
  for (const Family& family : kFamilies) {
    const std::string root = std::string("\"") + family.root + "\"";
    // At the root; as the value a refusal prints ("version"); inside an object that lacks
    // its mandatory keys, whose message names the object; as an unknown member.
    for (const std::string& text : {deep, "{" + root + ": " + deep + "}",
                                    "{" + root + ": {\"version\": " + deep + "}}",
                                    "{" + root + ": {\"x\": " + deep + "}}",
                                    "{\"unknown\": " + deep + ", " + root + ": {}}"}) {
      EXPECT_EQ(family.create(text), TEVRA_STATUS_ERROR_JSON_FORMAT) << family.root << " " << text.substr(0, 40);
    }
    // Unterminated as well: refused before the parser walks into it.
    EXPECT_EQ(family.create("{" + root + ": " + std::string(100000, '{')), TEVRA_STATUS_ERROR_JSON_FORMAT)
        << family.root;
  }
}

TEST(HostileInput, NumbersBeyondEveryJsonNumberTypeAreRefusedAsMalformedByEveryConfigurationFamily) {
  for (const Family& family : kFamilies) {
    const std::string root = std::string("\"") + family.root + "\"";
    for (const char* number : {"1e400", "-151E643", "161e308"}) {
      EXPECT_EQ(family.create("{" + root + ": {\"version\": " + number + "}}"), TEVRA_STATUS_ERROR_JSON_FORMAT)
          << family.root << " " << number;
    }
  }
}

TEST(HostileInput, NestingUpToTheBoundIsLeftToTheFamilysOwnRules) {
  // 512 levels in all, brackets inside strings not counted.
  const std::string text = "{\"dialog\": " + nested(511, "\"[[[[{{{{\"") + "}";
  Tevra_Status_t status = kFamilies[0].create(text);
  EXPECT_NE(status, TEVRA_STATUS_ERROR_JSON_FORMAT);
  EXPECT_NE(status, TEVRA_STATUS_SUCCESS);
  status = kFamilies[0].create("{\"dialog\": " + nested(512) + "}");
  EXPECT_EQ(status, TEVRA_STATUS_ERROR_JSON_FORMAT);
}

TEST(HostileInput, GgufCountsAndLengthsBeyondTheFileAreRefusedLeavingTheOutSlot) {
  const uint64_t huge = uint64_t{1} << 60;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const auto header = [](uint64_t tensors, uint64_t entries) {
    GgufBytes b;
    b.raw("GGUF", 4).put(uint32_t{3}).put(tensors).put(entries);
    return b;
  };
  std::vector<Case> cases;
  cases.push_back({"metadata count 2^60", header(0, huge).data()});
  cases.push_back({"tensor count 2^60", header(huge, 0).data()});
  cases.push_back({"key length 2^60", header(0, 1).put(huge).raw("k", 1).data()});
  cases.push_back({"string length 2^60",
                   header(0, 1).text("k").put(uint32_t{8}).put(huge).raw("v", 1).data()});
  cases.push_back({"UINT64 array of 2^60",
                   header(0, 1).text("k").put(uint32_t{9}).put(uint32_t{10}).put(huge).put(uint64_t{1}).data()});
  cases.push_back({"STRING array of 2^60",
                   header(0, 1).text("k").put(uint32_t{9}).put(uint32_t{8}).put(huge).text("v").data()});
  cases.push_back({"array of arrays", header(0, 1).text("k").put(uint32_t{9}).put(uint32_t{9}).put(uint64_t{1}).data()});
  TempDir dir;
  for (const Case& c : cases) {
    const auto path = dir.path() / "hostile.gguf";
    writeBytes(path, c.bytes);
    auto* const untouched = reinterpret_cast<gguf::GGUFContext*>(uintptr_t{0x40});
    gguf::GGUFContext* context = untouched;
    EXPECT_FALSE(gguf::readFile(path.c_str(), &context)) << c.what;
    EXPECT_EQ(context, untouched) << c.what;
  }
}

TEST(HostileInput, TokenizerDefinitionsNamingUnknownTokensOrNestedDeeplyAreRefused) {
  const auto bpe = [](const std::string& merges) {
    return R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": )" + merges + "}}";
  };
  // The well-formed definition is accepted, so the refusals below are the merges'.
  const std::string good = bpe(R"(["a b"])");
  TokenizerHandle* handle = tokenizers_new_from_str(good.data(), good.size());
  ASSERT_NE(handle, nullptr);
  tokenizers_free(handle);
  for (const std::string& text : {bpe(R"(["x y"])"), bpe(R"(["a x"])"), bpe(R"(["b a"])"),
                                  bpe(R"([["a", "zz"]])"), bpe(R"(["a"])"),
                                  "{\"model\": " + nested(100000, "{}") + "}",
                                  "{\"normalizer\": " + nested(100000) + ", " + good.substr(1)}) {
    EXPECT_EQ(tokenizers_new_from_str(text.data(), text.size()), nullptr) << text.substr(0, 60);
  }
  tokenizer_cleanup();
}

}  // namespace hostile_input_test
}  // namespace
}  // namespace tevra::test
