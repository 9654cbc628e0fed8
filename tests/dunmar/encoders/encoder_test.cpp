// The encoder family: the factory and the base's defaults, the look-up table, the text
// encoder over the scripted engine (its bounds, runs, statistics and requantisation) and the
// image encoder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "VectorFormCap.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/InjectiveProducer.hpp"
#include "dunmar/encoders/Embedding.hpp"
#include "dunmar/encoders/EmbeddingRequant.hpp"
#include "dunmar/encoders/Encoder.hpp"
#include "dunmar/encoders/EncoderFactory.hpp"
#include "dunmar/encoders/ImageEncoder.hpp"
#include "dunmar/encoders/LUT.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/LutEncoder.hpp"
#include "support/ScriptedEngine.hpp"
#include "support/TestEngine.hpp"

namespace {
namespace encoder_test {

using nlohmann::json;
using tevra::test::charToken;

// The action's result is discarded, so an encode that merely returns false also gives "". Only
// exceptions derived from std::exception become text; others leave the helper and fail the test.
template <class Action>
std::string errorOf(Action&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// One id per character, so a test can count context use by counting letters. It works for prompt
// text and tags alike.
std::vector<int32_t> idsOf(const std::string& text) {
  std::vector<int32_t> ids;
  for (char c : text) ids.push_back(charToken(c));
  return ids;
}

// The fixture supplies an environment and a directory, writes look-up tables there and builds the
// two base configurations. Tests copy a configuration and change single keys before constructing
// an encoder from it.
class EncoderTest : public ::testing::Test {
 protected:
  // A float32 table of `rows` rows of `width` elements (lutTableBytes' values).
  std::string writeTable(const std::string& name, const std::string& dataType, size_t rows, size_t width) {
    const auto path = fixture.dir() / name;
    const auto bytes = tevra::test::lutTableBytes(dataType, rows, width);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before an encoder opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  // "n-vocab" stays 97 whatever the number of rows in the file. Tests use tables of 2, 4 or 10
  // rows and one far larger, and the range of valid ids follows the file's size. The width must
  // match the one the table was written with.
  json lutConfig(const std::string& path, int64_t width = 4) const {
    return {{"type", "lut"},
            {"lut-path", path},
            {"tokenizer", "tokenizer.json"},
            {"context", {{"size", 64}, {"n-vocab", 97}, {"n-embd", width}}}};
  }

  // A text encoder over the scripted engine; `engine` adds to the engine's configuration.
  json textConfig(const json& engine = json::object()) const {
    // The role is the prefix of the calls the scripted engine records, such as
    // "primary.encode(...)". The context of 8 is the limit the prompt tests count against, tags
    // included.
    json config{{"tokenizer", "tokenizer.json"},
                {"context", {{"size", 8}, {"n-vocab", 97}, {"n-embd", 4}}},
                {"engine", {{"type", "scripted"}, {"role", "primary"}, {"features", 2}}}};
    // update() overwrites keys of the same name, so {"features", 1} replaces the 2 above. A nested
    // object such as "tensor-param" is set as a whole.
    config["engine"].update(engine);
    return config;
  }

  tevra::test::DialogFixture fixture;
};

// ---- factory and base ------------------------------------------------------------------------

TEST_F(EncoderTest, FactoryRefusals) {
  // Type names are case-sensitive: "LUT" is unknown although "lut" is built in. A type that is not
  // a string is a JSON type error and not an unknown name.
  EXPECT_EQ(errorOf([&] { dunmar::Encoder::create(fixture.env(), json{{"type", "LUT"}}); }),
            "LUT: encoder not found");
  EXPECT_THROW(dunmar::Encoder::create(fixture.env(), json{{"type", 5}}), json::type_error);
  const std::string missing = (fixture.dir() / "none.json").string();
  EXPECT_EQ(errorOf([&] { dunmar::Encoder::create(fixture.env(), missing); }), missing + ": file does not exist");
  // Without a type the text encoder is built: it needs its engine.
  EXPECT_EQ(errorOf([&] { dunmar::Encoder::create(fixture.env(), json{{"tokenizer", "tokenizer.json"}}); }),
            "dunmar: mandatory config key : (engine) not found in : {\"tokenizer\":\"tokenizer.json\"}\n");
}

// Every built-in type: a test encoder of its name is built instead, and ending it gives the
// type its own encoder back.
TEST_F(EncoderTest, EndingATestEncoderRestoresEveryType) {
  for (const std::string type : {"basicTextEncoder", "lut", "ImageEncoder"}) {
    const json config{{"type", type}, {"tokenizer", "tokenizer.json"}};
    const auto build = [&] { dunmar::Encoder::create(fixture.env(), config); };
    // The configuration is too small for the built-in types, so each fails with a message of its
    // own. That message serves as a fingerprint, and it must not be empty or the last comparison
    // could not tell the built-in encoder from none at all.
    const std::string before = errorOf(build);
    EXPECT_NE(before, "") << type;
    dunmar::detail::registerTestEncoder(
        type, [](const std::shared_ptr<dunmar::Env>&, const json&) -> std::unique_ptr<dunmar::Encoder> {
          throw std::runtime_error("test encoder");
        });
    EXPECT_EQ(errorOf(build), "test encoder") << type;
    // A null factory ends the replacement. The checks above are EXPECT and not ASSERT, so a failed
    // one still lets the loop get here and undo the registration.
    dunmar::detail::registerTestEncoder(type, nullptr);
    EXPECT_EQ(errorOf(build), before) << type;
  }
}

TEST_F(EncoderTest, DefaultsLogAtTheErrorLevelOnly) {
  const std::string table = writeTable("t.bin", "QNN_DATATYPE_FLOAT_32", 4, 4);
  // Level 0 hides errors and level 1 shows them. The return values and the untouched name set must
  // be the same at both levels, so that logging never alters behaviour.
  for (int32_t level : {0, 1}) {
    tevra::test::CapturingLogger capture(level);
    auto env = tevra::test::makeTestEnv(json{{"path", {{"models", fixture.dir().string()}}}});
    env->addLogger(capture.logger());
    auto lut = dunmar::Encoder::create(env, lutConfig(table));
    std::unordered_set<std::string> names{"kept"};
    lut->input_names(names);
    EXPECT_EQ(names, std::unordered_set<std::string>{"kept"});
    EXPECT_EQ(capture.logged("lut-Encoder does not support input_names method"), level >= 1);
    EXPECT_FALSE(lut->applyLoraAdapter("a", "primary"));
    EXPECT_EQ(capture.logged("Encoder::applyLoraAdapter: specified primary engine type is invalid for apply LoRA "
                             "adapters."),
              level >= 1);
    // The refused adapter must not count as a LoRA sample.
    EXPECT_EQ(lut->kpis().lora.count, 0u);
    EXPECT_EQ(lut->getPerformancePolicy(), 0u);
    // The base keeps the policy as a plain number, 0 until set, and gives it back unchanged.
    lut->setPerformancePolicy(30);
    EXPECT_EQ(lut->getPerformancePolicy(), 30u);
    // The creation line holds the configuration: verbose only.
    EXPECT_FALSE(capture.loggedPrefix("embedding-new: lut"));
  }
}

// ---- look-up table ------------------------------------------------------------------------

TEST_F(EncoderTest, TableRowsAndBounds) {
  auto lut = std::make_unique<dunmar::LUT>(fixture.env(), lutConfig(writeTable("t.bin", "QNN_DATATYPE_FLOAT_32", 10, 4)));
  const auto table = tevra::test::lutTableBytes("QNN_DATATYPE_FLOAT_32", 10, 4);
  // 10 rows of 4 floats at 4 bytes each make 160 bytes, so one row is 16 bytes.
  ASSERT_EQ(lut->getEmbeddingLutSize(), 160u);
  // The old contents must be replaced; three leftover bytes would shift the comparison below.
  std::vector<uint8_t> rows{1, 2, 3};
  ASSERT_TRUE(lut->encode(std::vector<int32_t>{2, 0}, rows));
  // Rows follow the order of the ids, not of the table: id 2 takes bytes 32 to 47 and id 0 then
  // takes bytes 0 to 15.
  std::vector<uint8_t> expected(table.begin() + 32, table.begin() + 48);
  expected.insert(expected.end(), table.begin(), table.begin() + 16);
  EXPECT_EQ(rows, expected);
  EXPECT_TRUE(lut->encode(std::vector<int32_t>{9}, rows));
  // Id 9 is the last row, 10 is the first one past the end, and -1 must be caught too instead of
  // forming an offset before the table. Both throw, where other failures return false.
  for (int32_t id : {10, -1}) {
    EXPECT_EQ(errorOf([&] { lut->encode(std::vector<int32_t>{id}, rows); }), "Error: T2E conversion overflow.") << id;
  }
  std::string type;
  // Without "quant-param" in the configuration the caller's 0 and 7 are overwritten with the
  // neutral scale 1 and offset 0.
  double scale = 0;
  int32_t offset = 7;
  float bytes = 0;
  lut->outputTensorQuantParam(type, scale, offset, bytes);
  EXPECT_EQ(type, "QNN_DATATYPE_FLOAT_32");
  EXPECT_EQ(scale, 1.0);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(bytes, 4.0f);
}

TEST_F(EncoderTest, TableTextEncode) {
  json config = lutConfig(writeTable("t.bin", "QNN_DATATYPE_UFIXED_POINT_8", 97, 4));
  config["context"]["embedding-datatype"] = "QNN_DATATYPE_UFIXED_POINT_8";
  config["context"]["quant-param"] = {{"scale", 0.5}, {"offset", -3}};
  config["context"]["bos-token"] = 1;
  config["context"]["size"] = 8;
  config["prompt"] = {{"tags", {"", "XY"}}};
  // Truncation shortens the prompt and never the tags or the bos token. With a context of 8, one
  // bos token and two tag ids leave room for 5 of the 8 letters, "abcde".
  config["truncate-input"] = true;
  dunmar::LUT lut(fixture.env(), config);
  std::vector<uint8_t> rows;
  // The id list starts non-empty, so the comparison also shows that old ids are dropped.
  std::vector<int32_t> ids{42};
  ASSERT_TRUE(lut.encode("abcdefgh", rows, ids));
  // The bos token, five prompt ids and the closing tag.
  std::vector<int32_t> expected{1};
  for (int32_t id : idsOf("abcdeXY")) expected.push_back(id);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(lut.getLastToken(), charToken('Y'));
  std::vector<uint32_t> dims;
  lut.output_dimensions(dims);
  EXPECT_EQ(dims, (std::vector<uint32_t>{8, 4}));
  // 8 ids of 4 one-byte elements give 32 bytes.
  EXPECT_EQ(rows.size(), 32u);
  std::vector<uint8_t> converted;
  // Encoding the returned ids gives the same rows, so the text form amounts to building the id
  // list and then looking it up.
  lut.encode(ids, converted);
  EXPECT_EQ(rows, converted);
  std::string type;
  double scale = 0;
  int32_t offset = 0;
  float bytes = 0;
  lut.outputTensorQuantParam(type, scale, offset, bytes);
  EXPECT_EQ(type, "QNN_DATATYPE_UFIXED_POINT_8");
  EXPECT_EQ(scale, 0.5);
  EXPECT_EQ(offset, -3);
  EXPECT_EQ(bytes, 1.0f);

  // A closing tag that cannot fit beside the bos token refuses the text.
  config["context"]["size"] = 2;
  dunmar::LUT narrow(fixture.env(), config);
  EXPECT_EQ(errorOf([&] { narrow.encode("abc", rows, ids); }), "Input exceeds the context of the model.");
  config["truncate-input"] = false;
  config["context"]["size"] = 8;
  // Without truncation the count is 1 + 8 + 2 = 11 against a context of 8. The refusal comes
  // before the last token is recorded, so it stays 0.
  dunmar::LUT strict(fixture.env(), config);
  EXPECT_EQ(errorOf([&] { strict.encode("abcdefgh", rows, ids); }), "Input exceeds the context of the model.");
  EXPECT_EQ(strict.getLastToken(), 0);
}

TEST_F(EncoderTest, TableFileFaults) {
  const std::string empty = (fixture.dir() / "empty.bin").string();
  std::ofstream(empty).close();
  // A file of length zero is treated like one that does not exist: a table must hold data to be
  // opened.
  for (const std::string& path : {empty, (fixture.dir() / "none.bin").string(), std::string()}) {
    EXPECT_EQ(errorOf([&] { dunmar::LUT lut(fixture.env(), lutConfig(path)); }), "Embedding File not present.")
        << path;
  }
  // The table itself is valid here, so the missing tokenizer is what the constructor complains
  // about. Only the start of the message is compared, because the rest repeats the configuration
  // with its temporary path.
  json noTokenizer = lutConfig(writeTable("t.bin", "QNN_DATATYPE_FLOAT_32", 2, 4));
  noTokenizer.erase("tokenizer");
  EXPECT_EQ(errorOf([&] { dunmar::LUT lut(fixture.env(), noTokenizer); }).rfind("dunmar: mandatory config key : (tokenizer)", 0),
            0u);
}

// Rows beyond 4 GiB are addressed with 64-bit offsets.
TEST_F(EncoderTest, SparseTableBeyondFourGiB) {
  const std::string path = (fixture.dir() / "sparse.bin").string();
  // 4 float elements of 4 bytes, matching the default width of lutConfig.
  constexpr uint64_t kRow = 16;
  constexpr uint64_t kFar = (uint64_t{1} << 28) + 5;  // its row starts 80 bytes past 4 GiB
  constexpr uint64_t kSize = uint64_t{5} << 30;
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Extending the file leaves a hole that reads as zeros and normally takes no disk space. An
  // offset cut to 32 bits would land on byte 80, inside the hole, and return zeros instead of the
  // row written below.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
  const float row[4] = {1.5f, 2.5f, 3.5f, 4.5f};
  ASSERT_EQ(::pwrite(fd, row, sizeof row, static_cast<off_t>(kFar * kRow)), static_cast<ssize_t>(sizeof row));
  ::close(fd);
  dunmar::LUT lut(fixture.env(), lutConfig(path));
  EXPECT_EQ(lut.getEmbeddingLutSize(), kSize);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(lut.encode(std::vector<int32_t>{static_cast<int32_t>(kFar)}, bytes));
  ASSERT_EQ(bytes.size(), kRow);
  EXPECT_EQ(std::memcmp(bytes.data(), row, sizeof row), 0);
  // The table has 5 * 2^30 / 16 = 335544320 rows, so this id is the first one past the end. It
  // still fits in int32_t, so the cast does not change it.
  EXPECT_EQ(errorOf([&] { lut.encode(std::vector<int32_t>{static_cast<int32_t>(kSize / kRow)}, bytes); }),
            "Error: T2E conversion overflow.");
  std::filesystem::remove(path);
}

// ---- text encoder -------------------------------------------------------------------------

TEST_F(EncoderTest, TextPromptAndBounds) {
  json config = textConfig();
  config["prompt"] = {{"tags", {"A", "B"}}};
  dunmar::Embedding encoder(fixture.env(), config);
  // The call list is static, shared by the scripted engines, so entries left by construction or
  // earlier tests are cleared before an exact comparison.
  tevra::test::ScriptedEngine::clearCalls();
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(encoder.encode("T", bytes));
  EXPECT_EQ(tevra::test::ScriptedEngine::calls(),
            (std::vector<std::string>{"primary.encode([" + std::to_string(charToken('A')) + ", " +
                                      std::to_string(charToken('T')) + ", " + std::to_string(charToken('B')) + "])"}));
  EXPECT_TRUE(encoder.encode("123456", bytes));  // exactly the context
  // Six letters and two tags fill the context of 8; a seventh letter makes 9. With truncation off
  // this throws instead of returning false.
  EXPECT_EQ(errorOf([&] { encoder.encode("1234567", bytes); }), "Input exceeds the context of the model.");

  config["truncate-input"] = true;
  config["prompt"] = {{"tags", {"", "XY"}}};
  dunmar::Embedding truncating(fixture.env(), config);
  tevra::test::ScriptedEngine::clearCalls();
  ASSERT_TRUE(truncating.encode("abcdefgh", bytes));
  // The closing tag takes 2 of the 8 places, so six letters are kept. The table test keeps five
  // because its bos token takes one more place.
  std::vector<int32_t> kept = idsOf("abcdefXY");
  EXPECT_EQ(tevra::test::ScriptedEngine::calls().back(), fmt::format("primary.encode([{}])", fmt::join(kept, ", ")));
  config["context"]["size"] = 1;
  // The closing tag alone has two ids and the context one place, so there is nothing left to cut
  // and truncation cannot rescue the text.
  dunmar::Embedding narrow(fixture.env(), config);
  EXPECT_EQ(errorOf([&] { narrow.encode("abc", bytes); }), "Input exceeds the context of the model.");
}

// Gives access to the script controls of the engine inside an encoder. The encoder must have an
// engine, and one of another type raises std::bad_cast. The reference lasts no longer than the
// encoder.
tevra::test::ScriptedEngine& scripted(dunmar::Encoder& encoder) {
  return dynamic_cast<tevra::test::ScriptedEngine&>(*encoder.engine());
}


// The engine's answer is the encoder's; a table encoder has no model to attach an adaptor to.
TEST_F(EncoderTest, AModelAdaptorIsTheEnginesToRefuse) {
  // Any adaptor: the scripted engine only keeps it.
  const auto adaptor = std::make_shared<dunmar::InjectiveProducer>(nullptr, nullptr);
  dunmar::Embedding encoder(fixture.env(), textConfig());
  EXPECT_TRUE(encoder.registerModelAdaptor(adaptor));
  scripted(encoder).refused.insert("registerModelAdaptor");
  EXPECT_FALSE(encoder.registerModelAdaptor(adaptor));
  // The engine received the adaptor both times, the refused call included. The encoder therefore
  // passes each request on and returns the engine's answer without deciding anything itself.
  EXPECT_EQ(scripted(encoder).adaptors.size(), 2u);
  auto lut = std::make_unique<dunmar::LUT>(fixture.env(), lutConfig(writeTable("a.bin", "QNN_DATATYPE_FLOAT_32", 2, 4)));
  EXPECT_FALSE(lut->registerModelAdaptor(adaptor));
}

TEST_F(EncoderTest, TextRunsAndStatistics) {
  // The engine is told to answer with 3 rows while the prompt has 5 ids. The dimensions must
  // follow the engine's output and not the number of ids: 3 rows of 4 floats are 48 bytes, and the
  // last float starts at byte 44.
  dunmar::Embedding encoder(fixture.env(), textConfig({{"encoder-rows", 3}}));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(encoder.encode("abcde", bytes));
  std::vector<uint32_t> dims;
  encoder.output_dimensions(dims);
  EXPECT_EQ(dims, (std::vector<uint32_t>{3, 4}));
  ASSERT_EQ(bytes.size(), 48u);
  float last = 0;
  std::memcpy(&last, bytes.data() + 44, sizeof last);
  EXPECT_EQ(last, 203.5f);

  // A failed run keeps the bytes, the dimensions and the statistics.
  auto& engine = scripted(encoder);
  // The counter holds the number of calls made so far, which is also the index of the next one. So
  // exactly the next call fails, and the one after it succeeds without any reset.
  engine.failCall = engine.processCalls;
  const std::vector<uint8_t> before = bytes;
  const uint64_t runs = encoder.kpis().prompt.count;
  EXPECT_FALSE(encoder.encode("abc", bytes));
  EXPECT_TRUE(encoder.failed());
  EXPECT_EQ(encoder.m_lastError, "engine prompt processing failed");
  EXPECT_EQ(bytes, before);
  encoder.output_dimensions(dims);
  EXPECT_EQ(dims, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(encoder.kpis().prompt.count, runs);
  ASSERT_TRUE(encoder.encode("abc", bytes));
  // A successful run clears the failure flag the earlier run had set.
  EXPECT_FALSE(encoder.failed());

  // 5 + 3 ids in 1200 microseconds: 8 tokens at 1 000 000 / 150 a second.
  encoder.kpis().prompt.total = 1200;
  const dunmar::EncoderKpis& kpis = encoder.kpis();
  EXPECT_EQ(kpis.promptTokens, 8u);
  EXPECT_NEAR(kpis.promptRate, 6666.67f, 0.01f);
  EXPECT_EQ(dunmar::Embedding::kpisToString(kpis, " "),
            "init:[" + kpis.init.toString(" ") + "] prompt:[" + kpis.prompt.toString(" ") + "]  tps-prompt:6666.67");

  std::string type = "x";
  double scale = 0;
  int32_t offset = 1;
  float elementBytes = 0;
  encoder.outputTensorQuantParam(type, scale, offset, elementBytes);
  EXPECT_EQ(type, "QNN_DATATYPE_FLOAT_32");
  EXPECT_EQ(elementBytes, 4.0f);
}

TEST_F(EncoderTest, TextConstructionFaults) {
  EXPECT_EQ(errorOf([&] { dunmar::Embedding e(fixture.env(), textConfig({{"features", 1}})); }),
            "engine must output embeddings");
  json config = textConfig();
  // Numbers are not accepted as booleans, so 1 is refused and not read as true.
  config["truncate-input"] = 1;
  EXPECT_EQ(errorOf([&] { dunmar::Embedding e(fixture.env(), config); }), "[json.exception.type_error.302] type must be boolean, but is number");
  config = textConfig();
  // Once "quant-param" is present it must be complete. The absent offset is read as null and
  // refused, with no default of 0.
  config["context"]["quant-param"] = {{"scale", 0.5}};
  EXPECT_EQ(errorOf([&] { dunmar::Embedding e(fixture.env(), config); }), "[json.exception.type_error.302] type must be number, but is null");
}

// Requantisation from table elements into the engine input's type.
TEST_F(EncoderTest, Requantisation) {
  struct Case {
    const char* name;
    const char* from;
    json quant;  // the table's scale and offset
    json input;  // the engine input's tensor parameters
    std::vector<uint8_t> source;
    size_t count;
    std::vector<uint8_t> expected;  // empty with `error`
    std::string error;
  };
  const json u8 = {{"datatype", "QNN_DATATYPE_UFIXED_POINT_8"}, {"scale", 1.0}, {"offset", 3}, {"bytes", 1}};
  const json u8Plain = {{"datatype", "QNN_DATATYPE_UFIXED_POINT_8"}, {"scale", 1.0}, {"offset", 0}, {"bytes", 1}};
  const json s8 = {{"datatype", "QNN_DATATYPE_SFIXED_POINT_8"}, {"scale", 1.0}, {"offset", 0}, {"bytes", 1}};
  // A value becomes value * ratio + offset, with ratio = table scale / input scale. In the first
  // case the ratio is 0.5 / 1.0 and the offset 0.5 * 0 - 3 = -3, so 10 gives 5 - 3 = 2. In the
  // second, 250 * 2 = 500 is held at 255. A packed byte gives its low half first: 0x21 becomes 1,
  // then 2.
  const std::vector<Case> cases{
      {"ratio 0.5 offset -3", "QNN_DATATYPE_UFIXED_POINT_8", {{"scale", 0.5}, {"offset", 0}}, u8, {10}, 1, {2}, ""},
      {"saturates", "QNN_DATATYPE_UFIXED_POINT_8", {{"scale", 2.0}, {"offset", 0}}, u8Plain, {250}, 1, {255}, ""},
      {"packed nibbles", "QNN_DATATYPE_UFIXED_POINT_4", {{"scale", 1.0}, {"offset", 0}}, u8Plain, {0x21}, 2, {1, 2}, ""},
      {"float to u8", "QNN_DATATYPE_FLOAT_32", {{"scale", 1.0}, {"offset", 0}}, u8Plain, {0, 0, 0, 0}, 1, {},
       "Unsupported requantization operation."},
      {"unsigned to signed", "QNN_DATATYPE_UFIXED_POINT_8", {{"scale", 1.0}, {"offset", 0}}, s8, {1}, 1, {},
       "Unsupported requantization operation."},
      {"no elements never fails", "QNN_DATATYPE_FLOAT_32", {{"scale", 1.0}, {"offset", 0}}, u8Plain, {}, 0, {}, ""},
  };
  for (const Case& c : cases) {
    // The two sides of the conversion come from different places: the target type from the
    // engine's "tensor-param", the source type and scale from "context".
    json config = textConfig({{"tensor-param", c.input}});
    config["context"]["embedding-datatype"] = c.from;
    config["context"]["quant-param"] = c.quant;
    dunmar::Embedding encoder(fixture.env(), config);
    // Four bytes per element is more than these 8-bit results need. The fill value 0xEE makes an
    // element that was not written stand out, and the buffer is cut to the expected length before
    // comparing.
    std::vector<uint8_t> out(c.count * 4, 0xEE);
    const std::string error = errorOf([&] { encoder.requantizeEmbeddings(c.source.data(), out.data(), c.count); });
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error.empty()) {
      out.resize(c.expected.size());
      EXPECT_EQ(out, c.expected) << c.name;
    }
  }
  // Scale 0.02, offset -128 over an input of 0.01, -100: ratio 2, offset -156.
  json config = textConfig(
      {{"tensor-param", {{"datatype", "QNN_DATATYPE_UFIXED_POINT_16"}, {"scale", 0.01}, {"offset", -100}, {"bytes", 2}}}});
  config["context"]["quant-param"] = {{"scale", 0.02}, {"offset", -128}};
  dunmar::Embedding encoder(fixture.env(), config);
  // The offset combines both sides: 2 * -128 - (-100) = -156. The ratio is compared with a small
  // tolerance, because neither 0.02 nor 0.01 is exact in binary.
  EXPECT_DOUBLE_EQ(encoder.requantRatio(), 2.0);
  EXPECT_EQ(encoder.requantOffset(), -156);
}

// Long rows of 16-bit sources (converted through the per-settings results) give the element
// rule's value for every source value, with each vector form this processor has; settings
// change between calls on one thread.
TEST(EmbeddingRequantWide, RowsEqualTheElementRule) {
  using dunmar::EmbeddingType;
  std::vector<uint16_t> in(65536 + 3);
  // The multiplier is odd, so the first 65536 products, cut to 16 bits, take each 16-bit value
  // exactly once in scattered order. The 3 extra elements make the length odd, which leaves a
  // remainder after any vector block of even size.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint16_t>(i * 40503u);
  struct Pair {
    EmbeddingType from, to;
  };
  for (const int cap : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "vector forms up to " << cap);
    // The cap lives for one pass of the loop and ends with it, so the next pass sets its own.
    const tevra::test::VectorFormCap restore(cap);
    // Source and target share their signedness in these pairs, because a change from unsigned to
    // signed is an unsupported conversion.
    for (const Pair p : {Pair{EmbeddingType::SFixed16, EmbeddingType::SFixed8},
                         Pair{EmbeddingType::SFixed16, EmbeddingType::SFixed16},
                         Pair{EmbeddingType::UFixed16, EmbeddingType::UFixed8},
                         Pair{EmbeddingType::UFixed16, EmbeddingType::UFixed16}}) {
      // The first setting returns at the end, after two others. Results stored for one setting
      // must not be used for another, nor be left stale when it comes back.
      for (const auto& [scale, offset] : {std::pair{0.5, -3}, std::pair{2.0, 100}, std::pair{1.0 / 3.0, 7}, std::pair{0.5, -3}}) {
        const bool wideOut = p.to == EmbeddingType::SFixed16 || p.to == EmbeddingType::UFixed16;
        std::vector<uint8_t> out(in.size() * (wideOut ? 2 : 1));
        ASSERT_TRUE(dunmar::requantizeElements(p.from, p.to, in.data(), out.data(), in.size(), scale, offset));
        for (size_t i = 0; i < in.size(); ++i) {
          // The same 16 bits are read as signed or unsigned depending on the source type: 0xFFFF
          // is -1 in one case and 65535 in the other.
          const double x = p.from == EmbeddingType::SFixed16 ? static_cast<int16_t>(in[i]) : in[i];
          int32_t expected = 0;
          int32_t got = 0;
          if (p.to == EmbeddingType::SFixed8) {
            expected = dunmar::requantizeValue<int8_t>(x, scale, offset);
            // The output buffer holds unsigned bytes, so the cast restores the sign: 0xFD must
            // compare as -3 and not as 253.
            got = static_cast<int8_t>(out[i]);
          } else if (p.to == EmbeddingType::UFixed8) {
            expected = dunmar::requantizeValue<uint8_t>(x, scale, offset);
            got = out[i];
          } else if (p.to == EmbeddingType::SFixed16) {
            expected = dunmar::requantizeValue<int16_t>(x, scale, offset);
            int16_t v;
            // Copying the bytes avoids reading a 16-bit value through a pointer into a byte
            // buffer, which the language does not allow.
            std::memcpy(&v, &out[2 * i], 2);
            got = v;
          } else {
            expected = dunmar::requantizeValue<uint16_t>(x, scale, offset);
            uint16_t v;
            std::memcpy(&v, &out[2 * i], 2);
            got = v;
          }
          // ASSERT stops at the first difference; otherwise one faulty setting could print tens of
          // thousands of failures.
          ASSERT_EQ(got, expected) << i;
        }
      }
    }
  }
}

// The input-embedding path: table rows of the ids and the pad token, converted and run.
TEST_F(EncoderTest, TextThroughNestedTable) {
  // "row-bytes" is 4 elements of 1 byte, the size of one row for the engine's input. Table and
  // input have the same type and neutral scaling, so the engine must see the table's bytes
  // unchanged.
  json config = textConfig({{"row-bytes", 4},
                            {"tensor-param", {{"datatype", "QNN_DATATYPE_UFIXED_POINT_8"}, {"scale", 1.0},
                                              {"offset", 0}, {"bytes", 1}}}});
  config["context"]["embedding-datatype"] = "QNN_DATATYPE_UFIXED_POINT_8";
  config["context"]["pad-token"] = 2;
  config["lut-path"] = writeTable("t.bin", "QNN_DATATYPE_UFIXED_POINT_8", 97, 4);
  dunmar::Embedding encoder(fixture.env(), config);
  auto& engine = scripted(encoder);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(encoder.encode("ab", bytes));
  const auto table = tevra::test::lutTableBytes("QNN_DATATYPE_UFIXED_POINT_8", 97, 4);
  std::vector<uint8_t> expected;
  for (int32_t id : idsOf("ab")) {
    // A row is 4 bytes wide, so the row of an id starts at id * 4. The pad token 2 is looked up in
    // the same way and gives bytes 8 to 11, which the engine receives separately as its end
    // embedding.
    expected.insert(expected.end(), table.begin() + id * 4, table.begin() + id * 4 + 4);
  }
  EXPECT_EQ(engine.lastEmbeddings, expected);
  ASSERT_EQ(engine.eosEmbeddings.size(), 1u);
  EXPECT_EQ(engine.eosEmbeddings[0], std::vector<uint8_t>(table.begin() + 8, table.begin() + 12));
  std::vector<uint32_t> dims;
  encoder.output_dimensions(dims);
  EXPECT_EQ(dims, (std::vector<uint32_t>{2, 4}));
  // The pad token's row is not counted as a prompt token: two letters, two tokens.
  EXPECT_EQ(encoder.kpis().promptTokens, 2u);

  // An engine that refuses the pad row makes the run return false, while a pad token outside the
  // table throws. The bad token is noticed when encoding and not at construction, which is why the
  // encoder below is built outside errorOf.
  engine.refuseEos = true;
  EXPECT_FALSE(encoder.encode("ab", bytes));
  config["context"]["pad-token"] = -1;
  dunmar::Embedding negativePad(fixture.env(), config);
  EXPECT_EQ(errorOf([&] { negativePad.encode("ab", bytes); }), "Error: T2E conversion overflow.");
}

// ---- image encoder ------------------------------------------------------------------------

TEST_F(EncoderTest, ImageEncoder) {
  const json engine = {{"type", "scripted"},       {"role", "primary"},
                       {"features", 2},            {"output-dims", {1, 576, 1152}},
                       {"input-names", {"pixel_values"}}, {"image-output", 6},
                       {"output-tensor-param", {{"datatype", "QNN_DATATYPE_FLOAT_16"}, {"bytes", 2}}}};
  auto encoder = dunmar::Encoder::create(fixture.env(), json{{"type", "ImageEncoder"}, {"engine", engine}});
  EXPECT_EQ(encoder->type(), "ImageEncoder");
  std::vector<uint32_t> dims;
  encoder->output_dimensions(dims);
  // The dimensions are available before the first run, so they come from what the engine declares
  // about its output.
  EXPECT_EQ(dims, (std::vector<uint32_t>{1, 576, 1152}));
  std::unordered_set<std::string> names;
  encoder->input_names(names);
  EXPECT_EQ(names, std::unordered_set<std::string>{"pixel_values"});
  std::string type;
  double scale = 0.25;
  int32_t offset = 9;
  float elementBytes = 0;
  encoder->outputTensorQuantParam(type, scale, offset, elementBytes);
  EXPECT_EQ(type, "QNN_DATATYPE_FLOAT_16");
  EXPECT_EQ(scale, 0.25);  // not stated: the caller's
  EXPECT_EQ(offset, 9);
  EXPECT_EQ(elementBytes, 2.0f);

  auto& scriptedEngine = scripted(*encoder);
  // Arms a failure for the next engine call only, so the same inputs succeed on the second try and
  // the failure flag is cleared.
  scriptedEngine.failCall = scriptedEngine.processCalls;
  std::vector<uint8_t> bytes;
  const dunmar::Encoder::Inputs inputs{{"pixel_values", {1, 2, 3}}};
  EXPECT_FALSE(encoder->encode(inputs, bytes));
  EXPECT_EQ(encoder->m_lastError, "engine image encoder failed");
  EXPECT_TRUE(encoder->encode(inputs, bytes));
  EXPECT_FALSE(encoder->failed());
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
  encoder->output_dimensions(dims);
  // The run returned 6 bytes, yet the dimensions stay as declared; they are not derived from the
  // size of the output.
  EXPECT_EQ(dims, (std::vector<uint32_t>{1, 576, 1152}));

  std::vector<int32_t> tokens;
  // The text form does not apply to an image encoder and reports this by returning false, without
  // an exception.
  EXPECT_FALSE(encoder->encode("text", bytes, tokens));
  EXPECT_EQ(errorOf([&] { dunmar::ImageEncoder e(fixture.env(), json{{"type", "ImageEncoder"}}); }),
            "dunmar: mandatory config key : (engine) not found in : {\"type\":\"ImageEncoder\"}\n");
}

}  // namespace encoder_test
}  // namespace
