// The metadata records: the registry of record types, encoding and strict decoding of the
// private data, the getters' reading of it, and the two modes of get_private_data.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Capture.hpp"
#include "support/model/MetaRecord.hpp"
#include "support/model/MetaRegistery.hpp"
#include "support/model/RuntimeMetas.hpp"
#include "support/model/TevraMeta.hpp"
#include "support/package/PackageWriter.hpp"

namespace {
namespace meta_records_test {

using nlohmann::json;
using tanzo::model::MetaManager;
using tanzo::model::MetaRecord;
using tanzo::model::MetaRegistery;
using tanzo::model::TevraMeta;
using tevra::test::FdCapture;

// Descriptor 1 is captured before the call and read after it, so out holds what the registry
// printed during the creation.
std::unique_ptr<MetaManager> create(int32_t type, std::string& out) {
  FdCapture capture(1);
  auto meta = MetaRegistery::create_meta_mgr_from_type(type);
  out = capture.take();
  return meta;
}

// 0 and 7 lie just outside the registered range 1 to 6; -1 covers negative numbers.
TEST(MetaRegistry, UnknownTypesPrintTheInvalidTypeLineAndGiveNothing) {
  for (int32_t type : {0, 7, -1}) {
    std::string out;
    EXPECT_EQ(create(type, out), nullptr) << type;
    EXPECT_EQ(out, "[ERROR] [MetaRegistery] create_meta_mgr_from_type(): invalid type = " + std::to_string(type) + "\n\n");
  }
}

TEST(MetaRegistry, EachRegisteredTypeGivesItsClassHoldingOnlyTheVersion) {
  const struct {
    int32_t type;
    const std::type_info& cls;
    const char* tag;
  } cases[] = {{1, typeid(TevraMeta), "[TevraMeta]"},          {2, typeid(tanzo::model::QnnMeta), "[QnnMeta]"},
               {3, typeid(tanzo::model::Snpe2Meta), "[Snpe2Meta]"}, {4, typeid(tanzo::model::TfliteMeta), "[TfliteMeta]"},
               {5, typeid(tanzo::model::OnnxMeta), "[OnnxMeta]"},   {6, typeid(tanzo::model::RknnMeta), "[RknnMeta]"}};
  for (const auto& c : cases) {
    std::string out;
    auto meta = create(c.type, out);
    ASSERT_NE(meta, nullptr) << c.type;
    EXPECT_EQ(out, "");
    // typeid on a reference to a polymorphic object gives the class of the object itself, not
    // MetaManager.
    const MetaManager& made = *meta;
    EXPECT_EQ(typeid(made), c.cls);
    EXPECT_EQ(meta->get_meta_type(), c.type);
    // The number is 2^60, the same value as rawRecord's default version 0x1000000000000000.
    EXPECT_EQ(meta->get_private_data_version(), 1152921504606846976ull);
    const auto& record = dynamic_cast<const MetaRecord&>(*meta);
    EXPECT_STREQ(record.tag(), c.tag);
    const json expected = {{"private_data_version", 1152921504606846976ull}};
    EXPECT_EQ(record.private_json(), expected);
    // JSON equality compares signed and unsigned numbers by value, so the comparison above would
    // also accept a signed version; the stored kind needs its own check.
    EXPECT_TRUE(record.private_json()["private_data_version"].is_number_unsigned());
  }
}

// The registry is shared by the process. The second registration proves the replacement and also
// puts TfliteMeta back under type 4, which the test of the registered types relies on if it runs
// later.
TEST(MetaRegistry, ASecondRegistrationReplacesTheFirst) {
  MetaRegistery::register_meta(4, [] { return std::unique_ptr<MetaManager>(std::make_unique<tanzo::model::OnnxMeta>()); });
  std::string out;
  const auto first = create(4, out);
  const MetaManager& firstMade = *first;
  EXPECT_EQ(typeid(firstMade), typeid(tanzo::model::OnnxMeta));
  MetaRegistery::register_meta(4, [] { return std::unique_ptr<MetaManager>(std::make_unique<tanzo::model::TfliteMeta>()); });
  const auto second = create(4, out);
  const MetaManager& secondMade = *second;
  EXPECT_EQ(typeid(secondMade), typeid(tanzo::model::TfliteMeta));
}

// After encoding, get_private_data gives the plain, unmasked text, so callers can compare it with
// JSON directly. A null pointer becomes an empty string.
std::string encoded(MetaManager& meta) {
  EXPECT_EQ(meta.encode_private_data(), 0);
  const uint8_t* data = meta.get_private_data();
  return data ? std::string(reinterpret_cast<const char*>(data), meta.get_private_data_size()) : std::string();
}

TEST(MetaEncoding, EverySetterEncodesCompactSortedUtf8) {
  TevraMeta meta;
  meta.set_tokenizer_cfg("t\xC3\xA9").set_htp_cfg("{\"a\": 1}").set_htp_backend_cfg("b").set_backend_type("qnn").set_arch_type("v73");
  EXPECT_EQ(encoded(meta),
            "{\"arch_type\":\"v73\",\"backend_type\":\"qnn\",\"htp_backend_cfg\":\"b\",\"htp_cfg\":\"{\\\"a\\\": 1}\","
            "\"private_data_version\":1152921504606846976,\"tokenizer_cfg\":\"t\xC3\xA9\"}");
  // Encoding again replaces the text and its size.
  meta.set_arch_type("x");
  const std::string second = encoded(meta);
  EXPECT_NE(second.find("\"arch_type\":\"x\""), std::string::npos);
  // The new text is shorter than the first, so a size left from the earlier encoding would show
  // here.
  EXPECT_EQ(meta.get_private_data_size(), second.size());
  TevraMeta fresh;
  EXPECT_EQ(encoded(fresh), "{\"private_data_version\":1152921504606846976}");
}

// The byte FF never occurs in UTF-8. The setter takes it without complaint and the refusal comes
// at encoding, as -1.
TEST(MetaEncoding, TextThatIsNotUtf8IsRefused) {
  TevraMeta meta;
  meta.set_htp_cfg("\xFF");
  FdCapture capture(1);
  EXPECT_EQ(meta.encode_private_data(), -1);
}

// A record read from a stored record holding `text`.
struct Decoded {
  // Must outlive meta, because a decoded record points into these bytes. Being declared first,
  // they are destroyed last, and moving the vector keeps its heap block and so those pointers.
  std::vector<uint8_t> bytes;
  std::unique_ptr<MetaManager> meta;
  // Stays 0 when no record could be created, so a test that expects 0 must also look at meta.
  int32_t result = 0;
  std::string out;
};

// Decoding takes two steps: the buffer's type field selects the class, then deserialize reads the
// whole record into that object. Output of both steps lands in out.
Decoded decodeText(int32_t type, const std::string& text) {
  Decoded d;
  d.bytes = tevra::test::package::rawRecord(type, text);
  FdCapture capture(1);
  d.meta = MetaManager::create_meta_mgr_from_buffer(d.bytes.data(), d.bytes.size(), nullptr);
  if (d.meta) d.result = d.meta->deserialize(d.bytes.data(), d.bytes.size());
  d.out = capture.take();
  return d;
}

// Whitespace may follow the value, but further text, a second value or a comment may not. The
// depth counts the outer object too: 511 arrays inside it make 512 levels, which still pass.
TEST(MetaDecoding, PrivateDataIsOneStrictJsonValue) {
  const std::string invalid = "[ERROR] [TevraMeta] private data is invalid format.\n\n";
  const struct {
    const char* name;
    std::string text;
    int32_t result;
  } cases[] = {
      {"empty", "", -1},
      {"value then garbage", "{\"htp_cfg\":\"a\"} x", -1},
      {"two values", "{} {}", -1},
      {"value then whitespace", "{\"htp_cfg\":\"a\"} \n\t\r\n", 0},
      {"after a byte-order mark", "\xEF\xBB\xBF{\"htp_cfg\":\"a\"}", 0},
      {"line comment", "{\"htp_cfg\":\"a\"} // note", -1},
      {"block comment", "/* c */ {\"htp_cfg\":\"a\"}", -1},
      {"cut", "{\"htp_cfg\":\"a\"", -1},
      // Copies and dumps of the record recurse: a value nested past the bound is refused.
      {"nested 10^5 deep", "{\"htp_cfg\":\"a\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}", -1},
      {"nested 512 deep", "{\"htp_cfg\":\"a\",\"x\":" + std::string(511, '[') + std::string(511, ']') + "}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decodeText(1, c.text);
    ASSERT_NE(d.meta, nullptr);
    EXPECT_EQ(d.result, c.result);
    const auto& record = dynamic_cast<const MetaRecord&>(*d.meta);
    if (c.result == 0) {
      EXPECT_EQ(d.out, "");
      // The getter shows that the text was really taken in, not just accepted.
      EXPECT_EQ(dynamic_cast<TevraMeta&>(*d.meta).get_htp_cfg(), "a");
    } else {
      EXPECT_EQ(d.out, invalid);
      // The JSON value is kept as it was.
      EXPECT_EQ(record.private_json(), (json{{"private_data_version", 1152921504606846976ull}}));
    }
  }
}

// Decoding checks syntax alone, so a value of the wrong shape still gives 0. The fault appears
// later, when a getter looks for its key and finds no object, no such key or no string.
TEST(MetaDecoding, GettersReadOnlyStringsOfAnObject) {
  const auto missing = [](const char* tag, const char* key) {
    return std::string("[ERROR] ") + tag + " obj must contains '" + key + "' and be string. \n\n";
  };
  {  // An array decodes; every getter then prints its line and gives "".
    Decoded d = decodeText(1, "[1, 2]");
    EXPECT_EQ(d.result, 0);
    auto& meta = dynamic_cast<TevraMeta&>(*d.meta);
    // Opened after decodeText has returned, so it holds the getters' lines and nothing from the
    // decoding.
    FdCapture capture(1);
    EXPECT_EQ(meta.get_htp_cfg(), "");
    EXPECT_EQ(meta.get_tokenizer_cfg(), "");
    EXPECT_EQ(capture.take(), missing("[TevraMeta]", "htp_cfg") + missing("[TevraMeta]", "tokenizer_cfg"));
  }
  {  // A number under the key; a later duplicate wins; the stored version is the package's.
    Decoded d = decodeText(1, "{\"htp_cfg\": 5, \"tokenizer_cfg\": \"x\", \"tokenizer_cfg\": \"y\"}");
    EXPECT_EQ(d.result, 0);
    auto& meta = dynamic_cast<TevraMeta&>(*d.meta);
    FdCapture capture(1);
    EXPECT_EQ(meta.get_htp_cfg(), "");
    EXPECT_EQ(meta.get_tokenizer_cfg(), "y");
    EXPECT_EQ(capture.take(), missing("[TevraMeta]", "htp_cfg"));
    // Decoding replaces the whole JSON value, so the version present at creation is gone unless
    // the stored text has one itself.
    EXPECT_FALSE(meta.private_json().contains("private_data_version"));
  }
  {  // Each type prints its own tag.
    Decoded d = decodeText(2, "{\"runtime_ver\": 1}");
    EXPECT_EQ(d.result, 0);
    auto& meta = dynamic_cast<tanzo::model::QnnMeta&>(*d.meta);
    FdCapture capture(1);
    EXPECT_EQ(meta.get_runtime_ver(), "");
    EXPECT_EQ(capture.take(), missing("[QnnMeta]", "runtime_ver"));
    EXPECT_EQ(decodeText(2, "").out, "[ERROR] [QnnMeta] private data is invalid format.\n\n");
  }
}

// Goes through the four states in turn: neither form present, encoded, decoded, and both. The
// first and the last are refused with the same line and a null pointer.
TEST(MetaDecoding, GetPrivateDataServesEitherModeOnly) {
  const std::string modeLine = "[ERROR] [MetaManager] get_private_data failure, MetaManager must be decode-mode or encode-mode\n";
  {
    TevraMeta fresh;
    FdCapture capture(1);
    EXPECT_EQ(fresh.get_private_data(), nullptr);
    EXPECT_EQ(capture.take(), modeLine);
  }
  {
    TevraMeta meta;
    meta.set_htp_cfg("c");
    EXPECT_EQ(encoded(meta), "{\"htp_cfg\":\"c\",\"private_data_version\":1152921504606846976}");
  }
  Decoded d = decodeText(1, "{\"htp_cfg\":\"c\"}");
  ASSERT_EQ(d.result, 0);
  // Decode mode: the masked bytes as stored, in place.
  EXPECT_EQ(d.meta->get_private_data(), d.bytes.data() + 20);
  // {"htp_cfg":"c"} has 15 characters; masking changes the bytes but not their number.
  EXPECT_EQ(d.meta->get_private_data_size(), 15u);
  EXPECT_NE(d.bytes[20], '{');
  EXPECT_EQ(d.meta->get_private_text(), "{\"htp_cfg\":\"c\"}");
  // Both forms: refused.
  ASSERT_EQ(d.meta->encode_private_data(), 0);
  FdCapture capture(1);
  EXPECT_EQ(d.meta->get_private_data(), nullptr);
  EXPECT_EQ(capture.take(), modeLine);
}

TEST(MetaDecoding, StoredRecordsAreReadOnlyWithinTheirBounds) {
  // 20 fixed bytes and 15 of text make 35, so the cases below offer 19, 34 and the full 35 bytes.
  const std::vector<uint8_t> whole = tevra::test::package::rawRecord(1, "{\"htp_cfg\":\"c\"}");
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t size;
  } cases[] = {
      {"under the fixed fields", whole, 19},
      {"private data beyond the record", whole, whole.size() - 1},
      {"size field near 2^64", [&] {
         auto b = whole;
         // This is 2^64 - 6. Added to the 20 fixed bytes it wraps to 14, which would seem to fit
         // into 35, so a check made by plain addition would let it through.
         const uint64_t huge = ~uint64_t{0} - 5;
         std::memcpy(b.data() + 12, &huge, 8);
         return b;
       }(), whole.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the record's bytes on the heap: a read past them is caught by the sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.size]);
    // Copies c.size bytes rather than the whole vector, which is how the first two cases get cut.
    std::memcpy(exact.get(), c.bytes.data(), c.size);
    TevraMeta meta;
    FdCapture capture(1);
    EXPECT_EQ(meta.deserialize(exact.get(), c.size), -1);
  }
  // Three bytes cannot hold the 4-byte type field, so no class can be selected and the result is
  // null.
  uint8_t three[3] = {1, 0, 0};
  FdCapture capture(1);
  EXPECT_EQ(MetaManager::create_meta_mgr_from_buffer(three, 3, nullptr), nullptr);
}

}  // namespace meta_records_test
}  // namespace
