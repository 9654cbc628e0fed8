// Hand-made hostile inputs of the parsers of outside input, made at test time: each is
// refused with the status its family documents, never a crash, a hang or an allocation the
// input's size does not bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <cstring>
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
#include "KvDumpCache.hpp"
#include "dunmar/gguf/GGUF.hpp"
#include "support/Capture.hpp"
#include "support/GgufWriter.hpp"
#include "support/package/PackageWriter.hpp"
#include "support/model/ModelDecoder.hpp"
#include "tokenizers/tokenizers_c.h"

namespace tevra::test {
namespace {
namespace hostile_input_test {

// With depth 2 and the default inner text the result is "[[0]]". The brackets always balance, so
// depth is the only thing out of the ordinary in the text.
std::string nested(size_t depth, const std::string& inner = "0") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Creates and frees; the status of the creation.
template <class Handle>
Tevra_Status_t createAndFree(Tevra_Status_t (*create)(const char*, Handle*), Tevra_Status_t (*release)(Handle),
                             const std::string& text) {
  Handle handle = nullptr;
  const Tevra_Status_t status = create(text.c_str(), &handle);
  // The handle is released only after a successful creation. A failing release is recorded against
  // the test, yet the creation's status is still what the caller gets.
  if (status == TEVRA_STATUS_SUCCESS) {
    EXPECT_EQ(release(handle), TEVRA_STATUS_SUCCESS);
  }
  return status;
}

// Hides the handle type, which differs by family, behind one signature, so that a single loop can
// drive all of them. The lambdas below capture nothing and therefore convert to the plain function
// pointer.
struct Family {
  const char* root;  // the family's root key
  Tevra_Status_t (*create)(const std::string&);
};

// The dialog family has to stay first: the nesting bound test picks it as kFamilies[0] and writes
// "dialog" into its text.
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
      // The texts run to over 200000 characters, so a failure prints just the first 40, enough to
      // tell which shape was refused.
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
    // All three are well-formed JSON numbers whose magnitude is the trouble. 161e308 has an
    // exponent a double can hold, but its value is 1.61e310, past the double's limit of about
    // 1.8e308.
    for (const char* number : {"1e400", "-151E643", "161e308"}) {
      EXPECT_EQ(family.create("{" + root + ": {\"version\": " + number + "}}"), TEVRA_STATUS_ERROR_JSON_FORMAT)
          << family.root << " " << number;
    }
  }
}

TEST(HostileInput, NestingUpToTheBoundIsLeftToTheFamilysOwnRules) {
  // 512 levels in all, brackets inside strings not counted.
  const std::string text = "{\"dialog\": " + nested(511, "\"[[[[{{{{\"") + "}";
  // One object and 511 arrays make 512 levels. The innermost string holds eight more brackets, so
  // a count that looked inside strings would reach 520 and refuse the text as malformed.
  Tevra_Status_t status = kFamilies[0].create(text);
  EXPECT_NE(status, TEVRA_STATUS_ERROR_JSON_FORMAT);
  // An array is no dialog configuration, so the text must still fail, but with a status other than
  // the malformed one.
  EXPECT_NE(status, TEVRA_STATUS_SUCCESS);
  // One array more gives 1 + 512 = 513 levels, the first depth past the bound.
  status = kFamilies[0].create("{\"dialog\": " + nested(512) + "}");
  EXPECT_EQ(status, TEVRA_STATUS_ERROR_JSON_FORMAT);
}

TEST(HostileInput, GgufCountsAndLengthsBeyondTheFileAreRefusedLeavingTheOutSlot) {
  // Large enough that no file could back it: 2^60 elements of 8 bytes are 2^63 bytes, which still
  // fits an unsigned 64-bit size but is already negative as a signed one.
  const uint64_t huge = uint64_t{1} << 60;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Writes the magic, version 3, the tensor count and then the metadata entry count. It returns a
  // fresh buffer by value, so each case can chain its own entry onto it.
  const auto header = [](uint64_t tensors, uint64_t entries) {
    GgufBytes b;
    b.raw("GGUF", 4).put(uint32_t{3}).put(tensors).put(entries);
    return b;
  };
  std::vector<Case> cases;
  cases.push_back({"metadata count 2^60", header(0, huge).data()});
  cases.push_back({"tensor count 2^60", header(huge, 0).data()});
  // Announces one entry whose key claims 2^60 bytes while a single byte follows. The next cases
  // move the same lie further in: to a string value (type 8), then to the element count of an
  // array (type 9).
  cases.push_back({"key length 2^60", header(0, 1).put(huge).raw("k", 1).data()});
  cases.push_back({"string length 2^60",
                   header(0, 1).text("k").put(uint32_t{8}).put(huge).raw("v", 1).data()});
  cases.push_back({"UINT64 array of 2^60",
                   header(0, 1).text("k").put(uint32_t{9}).put(uint32_t{10}).put(huge).put(uint64_t{1}).data()});
  cases.push_back({"STRING array of 2^60",
                   header(0, 1).text("k").put(uint32_t{9}).put(uint32_t{8}).put(huge).text("v").data()});
  // The count here is only 1. What sets the case apart is the element type, which is again the
  // array type, and the file ends right after the count.
  cases.push_back({"array of arrays", header(0, 1).text("k").put(uint32_t{9}).put(uint32_t{9}).put(uint64_t{1}).data()});
  TempDir dir;
  for (const Case& c : cases) {
    const auto path = dir.path() / "hostile.gguf";
    writeBytes(path, c.bytes);
    // A recognisable non-null address that is only compared, never dereferenced. Starting from
    // null would hide a reader that clears the slot on failure.
    auto* const untouched = reinterpret_cast<gguf::GGUFContext*>(uintptr_t{0x40});
    gguf::GGUFContext* context = untouched;
    EXPECT_FALSE(gguf::readFile(path.c_str(), &context)) << c.what;
    EXPECT_EQ(context, untouched) << c.what;
  }
}

TEST(HostileInput, TokenizerDefinitionsNamingUnknownTokensOrNestedDeeplyAreRefused) {
  // Takes the merges as raw JSON, so a case can pass either "a b" strings or pairs as arrays. The
  // appended braces close the model and the root.
  const auto bpe = [](const std::string& merges) {
    return R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": )" + merges + "}}";
  };
  // The well-formed definition is accepted, so the refusals below are the merges'.
  const std::string good = bpe(R"(["a b"])");
  TokenizerHandle* handle = tokenizers_new_from_str(good.data(), good.size());
  ASSERT_NE(handle, nullptr);
  tokenizers_free(handle);
  // The merges name two unknown tokens, an unknown right half, known halves whose result "ba" is
  // not in the vocabulary, an unknown token in array form, and a lone token that makes no pair.
  // The last text drops the good definition's opening brace to put a deep member in front of it.
  for (const std::string& text : {bpe(R"(["x y"])"), bpe(R"(["a x"])"), bpe(R"(["b a"])"),
                                  bpe(R"([["a", "zz"]])"), bpe(R"(["a"])"),
                                  "{\"model\": " + nested(100000, "{}") + "}",
                                  "{\"normalizer\": " + nested(100000) + ", " + good.substr(1)}) {
    EXPECT_EQ(tokenizers_new_from_str(text.data(), text.size()), nullptr) << text.substr(0, 60);
  }
  tokenizer_cleanup();
}

TEST(HostileInput, KvDumpOfMoreEntriesThanTheModelHoldsIsRefusedLeavingTheCache) {
  namespace kvdump = tevra::fuzz::kvdump;
  // update_size 65535 for a 64-position cache: the header alone (its blocks missing), and the
  // whole dump that header describes.
  std::vector<uint8_t> headerOnly = kvdump::dump(1, 0);
  const uint16_t entries = 65535;
  // Bytes 14 and 15 hold the entry count. Only they change, so the length remains that of a
  // one-entry dump.
  std::memcpy(&headerOnly[14], &entries, 2);
  const std::vector<uint8_t> whole = kvdump::dump(entries, 0);
  struct Case {
    const char* what;
    const std::vector<uint8_t>& bytes;
    std::string message;
  };
  // The two dumps stop at different checks. The first is too short for its count; the second has
  // exactly the expected length, so only the capacity check can refuse it.
  const Case cases[] = {
      {"header only", headerOnly,
       "KV cache dump does not match the model: length " + std::to_string(headerOnly.size()) + ", expected " +
           std::to_string(whole.size())},
      {"whole dump", whole, "KV cache dump does not fit CacheGroup past_: update_size 65535 exceeds its capacity 64"},
  };
  kvdump::Cache cache;
  ASSERT_TRUE(cache.ok()) << cache.kv().m_lastError;
  // The cache must hold something before the hostile loads, or a refusal that emptied it would go
  // unnoticed.
  ASSERT_EQ(cache.kv().loadKVCache(kvdump::dump(3, 9)), 3u) << cache.kv().m_lastError;
  const std::vector<uint8_t> before = cache.snapshot();
  TempDir dir;
  for (const Case& c : cases) {
    const auto path = dir.path() / "kv.bin";
    writeBytes(path, c.bytes);
    for (const bool file : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (file ? " by file" : " in memory"));
      EXPECT_EQ(file ? cache.kv().loadKVCache(path.string()) : cache.kv().loadKVCache(c.bytes), 0u);
      EXPECT_EQ(cache.kv().m_lastError, c.message);
      EXPECT_EQ(cache.snapshot(), before);
      EXPECT_TRUE(cache.holds(3));
      // Both passes of a case expect the same text, so a message left by the in-memory load could
      // satisfy the check of the load by file.
      cache.clearError();
    }
  }
}

TEST(HostileInput, PackageRangesPastTheFileAreRefusedWithoutReadingThem) {
  using tanzo::model::ModelHeader;
  package::PackageSpec spec;
  spec.payloads = {{1, 2, 3, 4}, {}};
  spec.texts = {{"htp_cfg", "{}"}};
  const std::vector<uint8_t> good = package::fileBytes(spec, 0);
  const uint64_t size = good.size();
  struct Case {
    const char* what;
    // Some edits capture the file size, which a plain function pointer could not carry.
    std::function<void(ModelHeader&)> edit;
  };
  // Each edit breaks one header field. The wrapping size is 2^64 - 9: added to an offset of 64,
  // for example, it gives 55, which a check of the plain sum against the file size would let
  // through.
  const Case cases[] = {
      {"meta offset past the file", [&](ModelHeader& h) { h.set_meta_offset(size + 1); }},
      {"meta offset 2^63", [](ModelHeader& h) { h.set_meta_offset(uint64_t{1} << 63); }},
      {"meta size past the file", [&](ModelHeader& h) { h.set_meta_size(size); }},
      {"meta size wrapping the offset", [](ModelHeader& h) { h.set_meta_size(~uint64_t{0} - 8); }},
      {"data offset past the file", [&](ModelHeader& h) { h.set_data_offset(size + 1); }},
  };
  {
    // The unedited package must decode, which ties the refusals below to the edited field. The
    // inner scope ends this capture of stdout before the loop starts its own.
    std::vector<uint8_t> file = good;
    tanzo::model::ModelDecoder decoder(2);
    FdCapture out(1);
    ASSERT_EQ(decoder.decode(file.data(), file.size(), 0), 0) << out.take();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> file = good;  // exact size: a read past it is seen by ASan
    package::patchHeader(file, c.edit);
    tanzo::model::ModelDecoder decoder(2);
    FdCapture out(1);
    EXPECT_EQ(decoder.decode(file.data(), file.size(), 0), -1);
    // A refusal must also say something on stdout, not just return -1.
    EXPECT_NE(out.take(), "");
    // Both start from values that are not the expected ones, so the checks below prove that the
    // call wrote them. After a failed decode it still returns 0, but hands out a null payload of
    // size 0.
    uint8_t* payload = file.data();
    uint64_t payloadSize = 1;
    EXPECT_EQ(decoder.get_model_data(payload, payloadSize, 0), 0);
    EXPECT_EQ(payload, nullptr);
    EXPECT_EQ(payloadSize, 0u);
  }
}

}  // namespace hostile_input_test
}  // namespace
}  // namespace tevra::test
