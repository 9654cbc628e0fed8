// Embedding input of look-up-table dialogs: the element rule of the requantisation, the
// conversion of one token's table row, the tables and the choice of the default conversion at
// construction, and the queries for the input's form and the raw table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VectorFormCap.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/encoders/EmbeddingRequant.hpp"
#include "dunmar/encoders/Encoder.hpp"
#include "dunmar/encoders/EncoderFactory.hpp"
#include "support/Capture.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/LutEncoder.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_embedding_test {

using nlohmann::json;
using tevra::test::FdCapture;
using tevra::test::lutTableBytes;
using tevra::test::ScriptedEngine;

// Checks how embedding values get from a look-up table, or from a prompt, into the form the
// engine's input takes. A token selects a table row, the row's elements are scaled, offset and
// saturated, and the result is written to the caller's buffer. The fixture registers a table
// encoder and builds a dialog for a given pair of types; tests may then overwrite the quantisation
// settings in place before converting. The element rule is pinned first with worked values, and
// later tests use it as the reference for long rows, vector forms and whole table rows. The rest
// covers what construction derives and what the dialog reports about its input.
constexpr const char* kF32 = "QNN_DATATYPE_FLOAT_32";
constexpr const char* kS8 = "QNN_DATATYPE_SFIXED_POINT_8";
constexpr const char* kU8 = "QNN_DATATYPE_UFIXED_POINT_8";
constexpr const char* kS16 = "QNN_DATATYPE_SFIXED_POINT_16";
constexpr const char* kU16 = "QNN_DATATYPE_UFIXED_POINT_16";
constexpr const char* kU4 = "QNN_DATATYPE_UFIXED_POINT_4";

// Gives bytes per element. A 4-bit type also yields 1 here, so code that sizes packed rows has to
// treat it separately.
size_t widthOf(const std::string& type) {
  if (type == kF32) return 4;
  return type.find("_16") != std::string::npos ? 2 : 1;
}

// Element i of a buffer of `type`, widened.
double elementAt(const std::vector<uint8_t>& bytes, const std::string& type, size_t i) {
  // The cast restores the sign: byte 0xFF reads as -1 here and as 255 for the unsigned type.
  if (type == kS8) return static_cast<int8_t>(bytes[i]);
  if (type == kU8) return bytes[i];
  if (type == kS16) {
    int16_t v;
    // Copied rather than read through a pointer, since a byte buffer gives no promise of 16-bit
    // alignment.
    std::memcpy(&v, &bytes[2 * i], 2);
    return v;
  }
  // Every remaining type is read as unsigned 16-bit, so float and packed 4-bit buffers must not be
  // passed in.
  uint16_t v;
  std::memcpy(&v, &bytes[2 * i], 2);
  return v;
}

class Embedding : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "lut" type must be known before make() builds a dialog that names it; TearDown takes it
    // out again.
    tevra::test::registerLutEncoder();
    ScriptedEngine::clearCalls();
  }
  void TearDown() override { tevra::test::unregisterLutEncoder(); }

  // A dialog whose "lut" table has `tableType` elements over an engine input of `engineType`.
  void make(const std::string& tableType, const std::string& engineType, json encoderChanges = json::object(),
            json engineChanges = json::object()) {
    json config = fixture.config();
    json encoder = {{"type", "lut"}, {"context", {{"embedding-datatype", tableType}}}};
    // The update is shallow: a "context" given by the caller replaces the whole object, so it must
    // name the data type again. An argument written as {} arrives as null rather than as an
    // object, and update would throw on it, hence the check.
    if (encoderChanges.is_object()) encoder.update(encoderChanges);
    config["encoder"] = encoder;
    // The engine side defaults to scale 1 and offset 0, so the requantisation then follows the
    // table's own parameters.
    config["engine"]["tensor-param"] = {{"datatype", engineType}, {"scale", 1.0}, {"offset", 0},
                                        {"bytes", widthOf(engineType)}};
    if (engineChanges.is_object()) config["engine"].update(engineChanges);
    dialog = dunmar::Dialog::create(fixture.env(), "dialog0", config);
  }
  // Replaces the values that construction derived. An element x becomes x * scale + offset, cut to
  // the output type.
  void setRequant(double scale, int32_t offset) {
    dunmar::DialogTestAccess::embeddingQuant(*dialog).requantScale = scale;
    dunmar::DialogTestAccess::embeddingQuant(*dialog).requantOffset = offset;
  }

  // Declared before the dialog so that it is destroyed after it.
  tevra::test::DialogFixture fixture;
  std::unique_ptr<dunmar::Dialog> dialog;
};

// The element rule over given values: in-range results truncate toward zero, others saturate
// to the output range (NaN gives 0); a pair without a rule writes nothing.
TEST_F(Embedding, RequantisesEachElementByTheRuleAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* table;
    const char* engine;
    double scale;
    int32_t offset;
    std::vector<double> in;
    std::vector<double> out;
  };
  // In the first case -7 x 0.5 + 3 is -0.5 and gives 0, where rounding down would give -1; 9 gives
  // 7.5 and then 7, which rules out rounding to nearest. In the last, 40000 x 1.5 - 1 is 59999,
  // which fits only the unsigned 16-bit range.
  const Case cases[] = {
      {kS8, kS8, 0.5, 3, {-7, 9}, {0, 7}},
      {kS8, kU16, 1.0, 0, {-2}, {0}},
      {kS8, kU16, 1000.0, 0, {70}, {65535}},
      {kS8, kS16, 300.0, 0, {100, -100}, {30000, -30000}},
      {kU8, kU8, 2.0, 0, {200, 100}, {255, 200}},
      {kU8, kU16, 300.0, 7, {255, 1}, {65535, 307}},
      {kU8, kU16, -1.0, 0, {5}, {0}},
      {kS16, kS8, 1.0, 0, {1000, -1000, -5}, {127, -128, -5}},
      {kS16, kS16, 2.0, 0, {20000, -20000}, {32767, -32768}},
      {kU16, kU8, 1.0, 0, {300, 7}, {255, 7}},
      {kU16, kU16, nan, 0, {12}, {0}},
      {kU16, kU16, 1.5, -1, {40000, 3}, {59999, 3}},
  };
  // One dialog serves all cases: the types are swapped in place below, and quantizeEmbedding goes
  // by the types set at the time of the call.
  make(kU8, kU16);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " -> " + c.engine);
    dunmar::DialogTestAccess::embeddingQuant(*dialog).dataType = c.table;
    dunmar::DialogTestAccess::engineInputQuant(*dialog).dataType = c.engine;
    setRequant(c.scale, c.offset);
    std::vector<uint8_t> in(c.in.size() * widthOf(c.table));
    for (size_t i = 0; i < c.in.size(); ++i) {
      if (widthOf(c.table) == 1) {
        // The detour through int makes negative values wrap, so -7 becomes byte 249. Converting a
        // negative double straight to an unsigned type is undefined.
        in[i] = static_cast<uint8_t>(static_cast<int>(c.in[i]));
      } else {
        const auto v = static_cast<uint16_t>(static_cast<int>(c.in[i]));
        std::memcpy(&in[2 * i], &v, 2);
      }
    }
    // One byte more than the output needs; it must still hold 0xEE afterwards, which shows that
    // nothing was written past the end.
    std::vector<uint8_t> out(c.out.size() * widthOf(c.engine) + 1, 0xEE);
    dialog->quantizeEmbedding(reinterpret_cast<const char*>(in.data()), out.data(), c.in.size());
    for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(elementAt(out, c.engine, i), c.out[i]) << i;
    EXPECT_EQ(out.back(), 0xEE);
  }
  // No rule for unsigned into signed: nothing written.
  dunmar::DialogTestAccess::embeddingQuant(*dialog).dataType = kU8;
  // This pair returns without an exception, unlike a 4-bit table into a signed input, which
  // throws.
  dunmar::DialogTestAccess::engineInputQuant(*dialog).dataType = kS16;
  const uint8_t in[2] = {1, 2};
  std::vector<uint8_t> out(4, 0xEE);
  dialog->quantizeEmbedding(reinterpret_cast<const char*>(in), out.data(), 2);
  EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE));
}

// Long 8-bit rows go through a table of results; it gives what the element rule gives.
TEST_F(Embedding, LongRowsEqualTheElementRule) {
  make(kS8, kU16);
  setRequant(3.7, -11);
  std::vector<uint8_t> in(2048);
  // 13 is odd, so each run of 256 elements holds every byte value once, and 2048 elements hold
  // each value eight times.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 13);
  std::vector<uint8_t> longRow(in.size() * 2);
  dialog->quantizeEmbedding(reinterpret_cast<const char*>(in.data()), longRow.data(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    std::vector<uint8_t> one(2);
    // Converting a single element gives the reference value for the same position in the long row.
    dialog->quantizeEmbedding(reinterpret_cast<const char*>(&in[i]), one.data(), 1);
    ASSERT_EQ(std::memcmp(one.data(), &longRow[2 * i], 2), 0) << i;
  }
}

// Long rows of 8-bit and packed 4-bit sources (the per-settings results and each vector form)
// give the element rule's value for every source value, for settings the single-precision
// vector form meets exactly and for settings it does not (non-representable scales, offsets
// past the range, NaN and infinities); settings change between calls on the same thread.
TEST(EmbeddingRequant, RowsOfEverySettingEqualTheElementRule) {
  using dunmar::EmbeddingType;
  const double inf = std::numeric_limits<double>::infinity();
  // 1, 0.5, 2 and 257 are exact in single precision, while 3.7, 0.1 and 1/3 are not. 65535 / 255
  // is again 257, the factor that stretches 255 to the full 16-bit range.
  const double scales[] = {1.0, 0.5, 2.0, 3.7, 0.1, 1.0 / 3.0, 257.0, 1e-7, -0.5, -3.7, 65535.0 / 255.0,
                           std::nan(""), inf, -inf};
  // The last two lie outside both 16-bit ranges, so with a small scale the offset alone saturates
  // the result.
  const int32_t offsets[] = {0, -11, 7, 128, -32768, 32767, 70000, -70000};
  // Every source value, at positions that put each in vector blocks and in the tail.
  std::vector<uint8_t> in(4096 + 7);
  // 37 is odd, so each run of 256 holds every byte value once. Adding i / 256 shifts each run by
  // one; without it all runs would be identical and a value would keep the same place in them.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 + i / 256);
  struct Pair {
    EmbeddingType from, to;
  };
  // Unsigned into signed is left out because there is no rule for it.
  const Pair pairs[] = {{EmbeddingType::UFixed8, EmbeddingType::UFixed16},
                        {EmbeddingType::SFixed8, EmbeddingType::UFixed16},
                        {EmbeddingType::SFixed8, EmbeddingType::SFixed16},
                        {EmbeddingType::UFixed8, EmbeddingType::UFixed8},
                        {EmbeddingType::SFixed8, EmbeddingType::SFixed8}};
  // Each vector form this processor has, and none.
  for (const int cap : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "vector forms up to " << cap);
    // The cap holds for the life of this object, so it has to be a named variable in the loop
    // body. As a temporary it would end before the conversions run.
    const tevra::test::VectorFormCap restore(cap);
    for (const double scale : scales) {
      for (const int32_t offset : offsets) {
        for (const Pair& p : pairs) {
          const bool wide = p.to == EmbeddingType::UFixed16 || p.to == EmbeddingType::SFixed16;
          const bool signedIn = p.from == EmbeddingType::SFixed8;
          std::vector<uint8_t> out(in.size() * (wide ? 2 : 1));
          ASSERT_TRUE(dunmar::requantizeElements(p.from, p.to, in.data(), out.data(), in.size(), scale, offset));
          for (size_t i = 0; i < in.size(); ++i) {
            // The reference takes the source value with its sign, so byte 0x80 enters as -128 or
            // as 128 depending on the pair.
            const double x = signedIn ? static_cast<int8_t>(in[i]) : in[i];
            int32_t expected = 0, got = 0;
            if (p.to == EmbeddingType::UFixed16) {
              expected = dunmar::requantizeValue<uint16_t>(x, scale, offset);
              uint16_t v;
              std::memcpy(&v, &out[2 * i], 2);
              got = v;
            } else if (p.to == EmbeddingType::SFixed16) {
              expected = dunmar::requantizeValue<int16_t>(x, scale, offset);
              int16_t v;
              std::memcpy(&v, &out[2 * i], 2);
              got = v;
            } else if (p.to == EmbeddingType::UFixed8) {
              expected = dunmar::requantizeValue<uint8_t>(x, scale, offset);
              got = out[i];
            } else {
              expected = dunmar::requantizeValue<int8_t>(x, scale, offset);
              got = static_cast<int8_t>(out[i]);
            }
            // Both sides are widened to int32_t, which lets one comparison serve all four output
            // types and prints 8-bit results as numbers.
            ASSERT_EQ(got, expected) << "scale " << scale << " offset " << offset << " element " << i << " pair "
                                     << static_cast<int>(p.from) << "->" << static_cast<int>(p.to);
          }
        }
        std::vector<uint8_t> nibbles(in.size() * 2 * 2);
        // The count is in nibbles, twice the number of bytes, and each nibble yields a 16-bit
        // output.
        ASSERT_TRUE(dunmar::requantizeNibbles(in.data(), EmbeddingType::UFixed16, nibbles.data(), in.size() * 2, scale,
                                              offset));
        for (size_t i = 0; i < in.size() * 2; ++i) {
          // Even positions take the low half of a byte and odd ones the high half: 0x3A gives 10,
          // then 3.
          const int v = (i % 2 == 0) ? (in[i / 2] & 0x0F) : (in[i / 2] >> 4);
          uint16_t got;
          std::memcpy(&got, &nibbles[2 * i], 2);
          ASSERT_EQ(got, dunmar::requantizeValue<uint16_t>(v, scale, offset)) << "scale " << scale << " offset "
                                                                             << offset << " nibble " << i;
        }
      }
    }
  }
}

TEST_F(Embedding, UnpacksFourBitTablesLowNibbleFirst) {
  make(kU4, kU16);
  setRequant(2.0, 1);
  // The first byte holds 10 and then 3, which become 10 x 2 + 1 = 21 and 3 x 2 + 1 = 7.
  const uint8_t in[2] = {0x3A, 0x21};
  std::vector<uint8_t> out(8, 0xEE);
  dialog->quantizeEmbedding(reinterpret_cast<const char*>(in), out.data(), 3);  // odd: two written
  EXPECT_EQ(elementAt(out, kU16, 0), 21);
  EXPECT_EQ(elementAt(out, kU16, 1), 7);
  // Only whole bytes are unpacked. A count of 3 covers one byte, so the low nibble of 0x21 is not
  // converted and the third output keeps its fill.
  EXPECT_EQ(elementAt(out, kU16, 2), 0xEEEE);
  dunmar::DialogTestAccess::engineInputQuant(*dialog).dataType = kU8;
  setRequant(30.0, 0);  // 10 x 30 saturates
  std::vector<uint8_t> out8(2);
  dialog->quantizeEmbedding(reinterpret_cast<const char*>(in), out8.data(), 2);
  EXPECT_EQ(out8, (std::vector<uint8_t>{255, 90}));
  dunmar::DialogTestAccess::engineInputQuant(*dialog).dataType = kS16;
  EXPECT_THROW(
      {
        try {
          dialog->quantizeEmbedding(reinterpret_cast<const char*>(in), out.data(), 2);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Unsupported requantization operation.");
          // Thrown again so that the surrounding EXPECT_THROW still sees the exception after its
          // text has been checked.
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(Embedding, FloatRowsCopyAndRowsOutsideTheTableAreRefused) {
  // 512 floats make a row of 2048 bytes, so the row of token 3 starts at byte 3 x 2048 = 6144.
  make(kF32, kF32, {{"width", 512}});
  ASSERT_TRUE(dunmar::DialogTestAccess::lutTokenToEmbedding(*dialog));
  const std::vector<uint8_t> table = lutTableBytes(kF32, 16, 512);
  std::vector<uint8_t> row(2048, 0xEE);
  dunmar::DialogTestAccess::lutTokenToEmbedding (*dialog)(*dialog, 3, row.data(), 2048);
  EXPECT_EQ(row, std::vector<uint8_t>(table.begin() + 6144, table.begin() + 8192));
  // The table has 16 rows, so 16 is the first id past its end. The extreme ids, multiplied by 2048
  // bytes per row, would not fit in 32 bits.
  for (const int32_t token : {16, -1, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(token);
    std::vector<uint8_t> untouched(2048, 0xEE);
    FdCapture err(2);
    dunmar::DialogTestAccess::lutTokenToEmbedding (*dialog)(*dialog, token, untouched.data(), 2048);
    // A refused token is reported on stderr, not thrown, and the row stays as it was; a caller
    // that needs a defined row has to fill it beforehand.
    EXPECT_EQ(err.take(), "Error: T2E conversion overflow.\n");
    EXPECT_EQ(untouched, std::vector<uint8_t>(2048, 0xEE));
  }
}

// Each main entry over the generated table: the row of token t, requantised (or copied for
// equal types with identity quantisation), exactly the row size written.
TEST_F(Embedding, MainEntriesConvertTheTokensRow) {
  struct Case {
    const char* table;
    const char* engine;
    double scale;
    int32_t offset;
  };
  // Signed 8-bit into itself appears twice: with identity settings the row is copied, with 0.5 and
  // 3 it goes through the element rule.
  const Case cases[] = {{kS8, kS8, 1.0, 0},  {kS8, kS8, 0.5, 3},    {kS8, kS16, 2.0, 1},  {kU8, kU8, 1.0, 0},
                        {kU8, kU16, 3.0, 5}, {kS16, kS8, 0.01, 2},  {kS16, kS16, 1.0, 0}, {kU16, kU8, 0.5, 0},
                        {kU16, kU16, 1.0, 0}, {kU4, kU8, 2.0, 1},   {kU4, kU16, 2.0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " -> " + c.engine);
    make(c.table, c.engine);
    setRequant(c.scale, c.offset);
    // The entries are looked up by table type first and by engine type second.
    const dunmar::T2ECallback convert =
        dunmar::DialogTestAccess::embeddingConversions(*dialog).at(c.table).at(c.engine);
    const size_t outWidth = widthOf(c.engine);
    // Eight packed 4-bit elements take 4 bytes, which widthOf cannot express.
    const size_t tableRowBytes = std::string(c.table) == kU4 ? 4 : 8 * widthOf(c.table);
    const std::vector<uint8_t> table = lutTableBytes(c.table, 16, 8);
    // Four bytes of fill after the row reveal a write beyond the requested size.
    std::vector<uint8_t> row(8 * outWidth + 4, 0xEE);
    convert(*dialog, 5, row.data(), static_cast<uint32_t>(8 * outWidth));
    std::vector<uint8_t> expected(8 * outWidth + 4, 0xEE);
    dialog->quantizeEmbedding(reinterpret_cast<const char*>(table.data() + 5 * tableRowBytes), expected.data(), 8);
    // This looks only at scale and offset, so a case added with identity settings must have equal
    // types; otherwise raw table bytes would replace the expected values.
    if (c.scale == 1.0 && c.offset == 0) {
      std::memcpy(expected.data(), table.data() + 5 * tableRowBytes, tableRowBytes);
    }
    EXPECT_EQ(row, expected);
    FdCapture err(2);
    convert(*dialog, 16, row.data(), static_cast<uint32_t>(8 * outWidth));
    EXPECT_EQ(err.take(), "Error: T2E conversion overflow.\n");
  }
}

TEST_F(Embedding, PerLayerEntriesConvertTheirOwnTable) {
  json config = fixture.config();
  config["encoder"] = {{"type", "lut"}, {"context", {{"embedding-datatype", kF32}}}};
  // The per-layer table has its own type and scale. Its 2.0 over the engine's 1.0 gives the factor
  // checked below, while the main table stays float.
  config["perlayer-encoder"] = {{"type", "lut"},
                                {"context", {{"embedding-datatype", kU8}, {"quant-param", {{"scale", 2.0}, {"offset", 0}}}}}};
  config["engine"]["per-layer-tensor-param"] = {{"datatype", kU16}, {"scale", 1.0}, {"offset", 0}, {"bytes", 2}};
  dialog = dunmar::Dialog::create(fixture.env(), "dialog0", config);
  const std::vector<std::string> calls = ScriptedEngine::calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "primary.getTensorParam(15)"), calls.end());
  // Counts the inner entries, since the outer map holds one item per table type.
  size_t entries = 0;
  for (const auto& [from, to] : dunmar::DialogTestAccess::perLayerEmbeddingConversions(*dialog)) entries += to.size();
  EXPECT_EQ(entries, 9u);
  EXPECT_EQ(dunmar::DialogTestAccess::perLayerEmbeddingQuant(*dialog).requantScale, 2.0);
  const dunmar::T2ECallback convert = dialog->defaultPerLayerEmbeddingConversion();
  ASSERT_TRUE(convert);
  std::vector<uint8_t> row(16, 0xEE);
  convert(*dialog, 2, row.data(), 16);
  // Each table element holds its own index, so the row of token 2 is 16 to 23 and comes out as 32
  // to 46 in steps of 2.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(elementAt(row, kU16, i), 2.0 * static_cast<double>(16 + i)) << i;
  FdCapture err(2);
  convert(*dialog, 16, row.data(), 16);
  convert(*dialog, -1, row.data(), 16);
  // Ids beyond either end print the same line, and a single capture collects both. The text
  // differs from that of the main table.
  EXPECT_EQ(err.take(), "Error: Per Layer T2E conversion overflow.\nError: Per Layer T2E conversion overflow.\n");
}

TEST_F(Embedding, ConstructionReadsTheTableAndChoosesTheConversion) {
  // The table means 0.5 x (x + 4) and the engine 0.25 x (y + 1). Solving for y gives 2x + 7, hence
  // the factor 0.5 / 0.25 = 2 and the offset 2 x 4 - 1 = 7 below.
  make(kU8, kU16, {{"context", {{"embedding-datatype", kU8}, {"quant-param", {{"scale", 0.5}, {"offset", 4}}}}}},
       {{"tensor-param", {{"datatype", kU16}, {"scale", 0.25}, {"offset", 1}, {"bytes", 2}}}});
  EXPECT_EQ(dialog->embeddingQuant().dataType, kU8);
  EXPECT_EQ(dialog->embeddingQuant().elementSize, 1.0f);
  EXPECT_EQ(dialog->embeddingQuant().requantScale, 2.0);
  EXPECT_EQ(dialog->embeddingQuant().requantOffset, 7);
  EXPECT_EQ(dunmar::DialogTestAccess::embeddingInputBytes(*dialog), 2u);
  size_t entries = 0;
  for (const auto& [from, to] : dunmar::DialogTestAccess::embeddingConversions(*dialog)) entries += to.size();
  EXPECT_EQ(entries, 11u);
  // The (u8, u16) entry: row 1 is elements 8..15, each 2x + 7.
  ASSERT_TRUE(dunmar::DialogTestAccess::lutTokenToEmbedding(*dialog));
  std::vector<uint8_t> row(16);
  dunmar::DialogTestAccess::lutTokenToEmbedding (*dialog)(*dialog, 1, row.data(), 16);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(elementAt(row, kU16, i), 2.0 * static_cast<double>(8 + i) + 7) << i;

  make(kU8, kF32);  // no (u8, f32) entry
  // A pair without an entry does not stop construction; the default conversion is just left empty,
  // so it has to be tested before it is called.
  EXPECT_FALSE(dunmar::DialogTestAccess::lutTokenToEmbedding(*dialog));
  make(kU4, kU8);
  // The size is a fraction of a byte for packed tables, which is why it is kept as a float.
  EXPECT_EQ(dialog->embeddingQuant().elementSize, 0.5f);

  json config = fixture.config();
  // Without a data type the lookup yields null, and turning that into a string raises the JSON
  // library's type error out of create.
  config["encoder"] = {{"type", "lut"}, {"context", json::object()}};
  try {
    dunmar::Dialog::create(fixture.env(), "dialog0", config);
    FAIL() << "no data type accepted";
  } catch (const json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be string, but is null"), std::string::npos);
  }
  // With this encoder type the dialog holds no encoder and no conversions, and the element size is
  // that of a float.
  config["encoder"] = {{"type", "basicTextEncoder"}};
  dialog = dunmar::Dialog::create(fixture.env(), "dialog0", config);
  EXPECT_FALSE(dunmar::DialogTestAccess::encoder(*dialog));
  EXPECT_TRUE(dunmar::DialogTestAccess::embeddingConversions(*dialog).empty());
  EXPECT_EQ(dialog->embeddingQuant().elementSize, 4.0f);
}

TEST(EncoderFactory, RefusesTypesItDoesNotMake) {
  try {
    dunmar::Encoder::create(nullptr, json{{"type", "LUT"}});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LUT: encoder not found");
  }
  // The base class stands for an encoder without abilities: both encode forms return false, and
  // the table is null with size 0.
  dunmar::Encoder base(nullptr, "other", json());
  std::vector<uint8_t> bytes;
  std::vector<int32_t> tokens;
  EXPECT_FALSE(base.encode("x", bytes, tokens));
  EXPECT_FALSE(base.encode(tokens, bytes));
  EXPECT_EQ(base.getEmbeddingLutSize(), 0u);
  EXPECT_EQ(base.getEmbeddingLut(), nullptr);
}

TEST_F(Embedding, ReportsTheInputFormAndTheTable) {
  struct Expect {
    std::string type;
    double scale;
    int32_t offset;
    uint64_t bytes;
  };
  const auto ask = [this](bool floatRequested) {
    Expect e;
    // The fields of e start without values, so the call has to write all four of them.
    dialog->getInputQuantParam(e.type, e.scale, e.offset, e.bytes, floatRequested);
    return e;
  };
  make(kU8, kU16, {}, {{"tensor-param", {{"datatype", kU16}, {"scale", 0.125}, {"offset", -3}, {"bytes", 2}}}});
  Expect e = ask(false);
  EXPECT_EQ(e.type, kU16);
  EXPECT_EQ(e.scale, 0.125);
  EXPECT_EQ(e.offset, -3);
  EXPECT_EQ(e.bytes, 2u);
  // Asking for float replaces the engine's own parameters with the identity form of 4-byte
  // elements.
  e = ask(true);
  EXPECT_EQ(e.type, kF32);
  EXPECT_EQ(e.scale, 1.0);
  EXPECT_EQ(e.offset, 0);
  EXPECT_EQ(e.bytes, 4u);
  const void* table = nullptr;
  uint64_t size = 0;
  EXPECT_TRUE(dialog->getEmbeddingLut(table, size));
  // 16 rows of 8 one-byte elements make 128 bytes.
  EXPECT_EQ(size, 128u);
  // The pointer leads to the encoder's own table, not to a copy, so the caller must not free it.
  EXPECT_EQ(table, dunmar::DialogTestAccess::encoder(*dialog)->getEmbeddingLut());

  make(kF32, kU16);
  // A float table makes the dialog report float input even though the caller did not ask for it
  // and the engine takes 16-bit values.
  e = ask(false);
  EXPECT_EQ(e.type, kF32);
  EXPECT_EQ(e.bytes, 4u);

  dialog = dunmar::Dialog::create(fixture.env(), "dialog0", fixture.config());
  // Both outputs start with other values, so the checks show that a failed call clears them rather
  // than leaving them alone.
  table = &size;
  size = 7;
  EXPECT_FALSE(dialog->getEmbeddingLut(table, size));
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(size, 0u);
}

// Prompt rows: requantised into bytes / elementSize elements of the input's width when the
// types differ; left alone for equal types with identity quantisation and for float tables.
TEST_F(Embedding, PreparesPromptRows) {
  make(kU8, kU16, {{"context", {{"embedding-datatype", kU8}, {"quant-param", {{"scale", 2.0}, {"offset", 0}}}}}});
  std::vector<uint8_t> rows = {1, 2, 3};
  // The vector is replaced in place and grows from 3 to 6 bytes, since each 8-bit element becomes
  // a 16-bit one; the last is 3 x 2 = 6.
  dialog->prepareEmbeddingRows(rows);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(elementAt(rows, kU16, 2), 6);
  make(kU4, kU16, {}, {});
  // One byte divided by an element size of 0.5 makes two elements, or 4 bytes of output. The first
  // is the low nibble, 10.
  rows = {0x3A};
  dialog->prepareEmbeddingRows(rows);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(elementAt(rows, kU16, 0), 10);
  make(kU8, kU8);
  rows = {1, 2, 3};
  dialog->prepareEmbeddingRows(rows);
  EXPECT_EQ(rows, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace dialog_embedding_test
}  // namespace
