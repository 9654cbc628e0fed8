// QNN names and data-type functions, the tensor toolbox (shapes, descriptors, strings, raw
// files, profile mapping) and the platform path services.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QnnBuilders.hpp"
#include "dunmar/qnn/QnnNames.hpp"
#include "dunmar/qnn/QnnUtils.hpp"
#include "dunmar/qnn/TensorSizes.hpp"
#include "support/Capture.hpp"
#include "support/pal/Files.hpp"

// Specs name only the fields that matter to a case; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {
namespace qnn_utils_test {

using namespace dunmar;
using dunmar::QnnUtils::Dims;
using tevra::test::FdCapture;
using tevra::test::QnnBuilder;
using tevra::test::TempDir;
using tevra::test::TensorSpec;

TEST(QnnNames, DataTypeTables) {
  EXPECT_STREQ(getDataTypeName(0x0216), "QNN_DATATYPE_FLOAT_16");
  // 0x0217 directly follows the code of FLOAT_16 and names no type, so the lookup has to match
  // exact codes and not a range. 0x7FFFFFFF is different: it is a listed code with a name of its
  // own.
  EXPECT_STREQ(getDataTypeName(0x0217), "UNKNOWN");
  EXPECT_STREQ(getDataTypeName(0x7FFFFFFF), "QNN_DATATYPE_UNDEFINED");

  // `bytes` is the width in whole bytes and `perElement` the packed size, so they part for types
  // under one byte: a 4-bit integer gives 1 and 0.5, a 2-bit one 1 and 0.25. Zero in both stands
  // for a type with no fixed size or an unlisted code.
  struct Row {
    uint32_t code;
    uint32_t bytes;
    float perElement;
  };
  for (const Row& r : {Row{QNN_DATATYPE_INT_4, 1, 0.5f}, Row{QNN_DATATYPE_UINT_2, 1, 0.25f},
                       Row{QNN_DATATYPE_UFIXED_POINT_16, 2, 2.0f}, Row{QNN_DATATYPE_FLOAT_64, 8, 8.0f},
                       Row{QNN_DATATYPE_STRING, 0, 0.0f}, Row{QNN_DATATYPE_UNDEFINED, 0, 0.0f},
                       Row{0x0217, 0, 0.0f}}) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(getDataTypeByteWidth(r.code), r.bytes);
    // Exact comparison of floats holds here because every expected size is zero or a power of two.
    EXPECT_EQ(getDataTypeBytesPerElement(r.code), r.perElement);
  }
  // Group membership cannot be read off the type's name: FLOAT_8 answers false while BFLOAT_16
  // answers true.
  EXPECT_FALSE(isFloatType(QNN_DATATYPE_FLOAT_8));
  EXPECT_TRUE(isFloatType(QNN_DATATYPE_BFLOAT_16));
  EXPECT_TRUE(isFixedPointType(QNN_DATATYPE_UFIXED_POINT_16));
  EXPECT_TRUE(isFixedPointType(QNN_DATATYPE_SFIXED_POINT_2));
  EXPECT_FALSE(isIntType(QNN_DATATYPE_BOOL_8));
  EXPECT_TRUE(isIntType(QNN_DATATYPE_UINT_64));
}

// A name that is not recognised gives a fallback that depends on the enum: 0x7FFFFFFF for data
// types and tensor types, 100 for priorities, 0 for tensor data formats. A caller that treats one
// fallback value as the error for all parsers would take the others for real results.
TEST(QnnNames, Parsers) {
  EXPECT_EQ(parseDataType("float"), QNN_DATATYPE_FLOAT_32);
  EXPECT_EQ(parseDataType("double"), QNN_DATATYPE_FLOAT_64);
  EXPECT_EQ(parseDataType("QNN_DATATYPE_UFIXED_POINT_8"), QNN_DATATYPE_UFIXED_POINT_8);
  EXPECT_EQ(parseDataType("float4e2m1"), QNN_DATATYPE_FLOAT_4);
  // Matching is case-sensitive and takes whole names. The undefined type parses to the same value
  // as a failure, so the result alone does not tell the two apart.
  for (const char* bad : {"Float", "", "QNN_DATATYPE_UNDEFINED", "float33"})
    EXPECT_EQ(parseDataType(bad), 0x7FFFFFFFu) << bad;

  EXPECT_EQ(parsePriority("x"), 100u);
  EXPECT_EQ(parsePriority("QNN_PRIORITY_HIGH"), 200u);
  EXPECT_EQ(parseTensorDataFormat("x"), 0u);
  EXPECT_EQ(parseTensorDataFormat("QNN_TENSOR_DATA_FORMAT_UBWC_BAYER16_16BPS_4X4"), 36u);
  // Parsing and naming are not inverses for this entry: code 12 has the name, but the name does
  // not parse back to 12. The memory type with code 2 is the other way round, as it parses but has
  // no name.
  EXPECT_EQ(parseTensorType("QNN_TENSOR_TYPE_OPTIONAL_APP_READ"), 0x7FFFFFFFu);
  EXPECT_STREQ(getTensorTypeName(12), "QNN_TENSOR_TYPE_OPTIONAL_APP_READ");
  EXPECT_EQ(parseTensorType("QNN_TENSOR_TYPE_UPDATEABLE_APP_READWRITE"), 10u);
  EXPECT_STREQ(getTensorMemTypeName(2), "UNKNOWN");
  EXPECT_EQ(parseTensorMemType("QNN_TENSORMEMTYPE_RETRIEVE_RAW"), 2u);
  EXPECT_EQ(parseQuantizationEncoding("QNN_QUANTIZATION_ENCODING_MICROSCALING"), 12u);
  EXPECT_EQ(parseGraphInfoVersion("QNN_SYSTEM_CONTEXT_GRAPH_INFO_UNDEFINED"), 0x7FFFFFFFu);
}

TEST(QnnNames, OddNames) {
  // The spelling of this fallback is pinned as it stands and differs from the "UNKNOWN" of the
  // other lookups, so code that compares against the text needs this exact form.
  EXPECT_STREQ(getHardwareDeviceInfoVersionName(2), "UNKOWN");
  EXPECT_STREQ(getHardwareDeviceInfoVersionName(1), "QNN_DEVICE_HARDWARE_DEVICE_INFO_VERSION_1");
  // Encoding 7, property 212 and format 2 are gaps: higher codes of the same enums (12, 321 and 36
  // in these tests) are in use, so an upper bound check would not be enough to reject them.
  EXPECT_STREQ(getQuantizationEncodingName(7), "UNKNOWN");
  EXPECT_STREQ(getPropertyName(212), "UNKNOWN");
  EXPECT_STREQ(getPropertyName(321), "QNN_PROPERTY_GRAPH_SUPPORT_EARLY_TERMINATION");
  EXPECT_STREQ(getTensorDataFormatName(2), "UNKNOWN");
}

TEST(QnnUtilsDims, BatchFromLeadingDimension) {
  struct Row {
    uint32_t batchSize, batch, height;
  };
  // The third argument decides where the leading 4 goes. With 1 it moves into the height and the
  // batch is 1; with 2 it stays the batch and the height is 1; with 0 both are 1 and the 4 shows
  // up in neither.
  for (const Row& r : {Row{1, 1, 4}, Row{2, 4, 1}, Row{0, 1, 1}}) {
    SCOPED_TRACE(r.batchSize);
    Dims d({4, 1, 8, 16}, 2, r.batchSize);
    EXPECT_EQ(d.batch, r.batch);
    EXPECT_EQ(d.height, r.height);
    EXPECT_EQ(d.width, 8u);
    EXPECT_EQ(d.channel, 16u);
  }
  // The vector form needs four dimensions; a shorter one throws instead of being padded.
  EXPECT_THROW(Dims({1, 2, 3}, 1, 1), std::out_of_range);
}

TEST(QnnUtilsDims, SizesAndAccess) {
  Dims d(1, 13, 1, 1);
  // 13 bytes go up to 16, while an exact 16 stays 16 and does not move to a further step.
  EXPECT_EQ(d.getAlignedSize(), 16u);
  EXPECT_EQ(Dims(1, 16, 1, 1).getAlignedSize(), 16u);
  Dims e({3, 5, 7, 2}, 4, 2);
  // The element count leaves the batch out: 5 * 7 * 2 = 70. The size puts it back and multiplies
  // by the element width: 3 * 70 * 4 = 840 bytes.
  EXPECT_EQ(e.getNumElements(), 70u);
  EXPECT_EQ(e.getSize(), 3u * 70u * 4u);
  EXPECT_EQ(e.getMaxDim(), 7u);
  EXPECT_EQ(e.toVector(), (std::vector<uint32_t>{3, 5, 7, 2}));
  EXPECT_EQ(e.at(0), 3u);
  EXPECT_EQ(e.at(3), 2u);
  try {
    (void)e.at(4);
    FAIL() << "no throw";
  } catch (const std::out_of_range& ex) {
    EXPECT_STREQ(ex.what(), "Dimensions index out-of-range");
  }
  // The batch is not compared.
  EXPECT_EQ(Dims({9, 5, 7, 2}, 4, 2), e);
  // Transposing swaps height and width, so the 7 that was the width becomes the height.
  EXPECT_NE(e.transpose(), e);
  EXPECT_EQ(e.transpose().height, 7u);
}

TEST(QnnUtilsTensor, ShapeFromDescriptor) {
  QnnBuilder b;
  // A rank 3 shape is aligned to the right: 2048 is the channel, 64 the width, 1 the height, and
  // the batch is filled in as 1. That gives 1 * 64 * 2048 = 131072 elements and, at two bytes
  // each, 262144 bytes.
  Qnn_Tensor_t t = b.tensor({.name = "x", .dataType = QNN_DATATYPE_UFIXED_POINT_16, .dims = {1, 64, 2048}});
  QnnUtils::Tensor tensor(&t, 1);
  EXPECT_EQ(tensor.name, "x");
  // The wrapper keeps the address of the descriptor, so the descriptor must outlive it.
  EXPECT_EQ(tensor.tensor, &t);
  EXPECT_EQ(tensor.dims.batch, 1u);
  EXPECT_EQ(tensor.dims.height, 1u);
  EXPECT_EQ(tensor.dims.width, 64u);
  EXPECT_EQ(tensor.dims.channel, 2048u);
  EXPECT_EQ(tensor.dims.getNumElements(), 131072u);
  EXPECT_EQ(tensor.dims.getSize(), 262144u);
  ASSERT_EQ(tensor.quantParams.size(), 1u);
  // The spec names no quantisation, so 0.5 and -3 come from the builder's defaults.
  EXPECT_DOUBLE_EQ(tensor.quantParams[0].scale, 0.5);
  EXPECT_EQ(tensor.quantParams[0].offset, -3);

  // Rank 5 keeps the first four; version 2 is read through the shared fields.
  Qnn_Tensor_t r5 = b.tensor({.name = "y", .dataType = QNN_DATATYPE_FLOAT_32, .dims = {2, 3, 4, 5, 6},
                              .version = QNN_TENSOR_VERSION_2});
  QnnUtils::Tensor five(&r5, 2);
  EXPECT_EQ(five.dims.toVector(), (std::vector<uint32_t>{2, 3, 4, 5}));
  // A float tensor still has a first entry, with scale 0, so reading index 0 holds for it too.
  EXPECT_EQ(five.quantParams[0].scale, 0.0);

  Qnn_Tensor_t unnamed = b.tensor({.name = ""});
  EXPECT_THROW(QnnUtils::Tensor(&unnamed, 1), std::logic_error);
}

TEST(QnnUtilsTensor, QuantisationEncodings) {
  QnnBuilder b;
  // With per-axis quantisation each scale and offset pair becomes one entry, in the order given.
  Qnn_Tensor_t axis = b.tensor({.name = "a", .dataType = QNN_DATATYPE_SFIXED_POINT_8,
                                .encoding = QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET,
                                .pairs = {{0.25f, 1}, {0.5f, 2}, {1.0f, 3}}});
  QnnUtils::Tensor a(&axis, 1);
  ASSERT_EQ(a.quantParams.size(), 3u);
  EXPECT_DOUBLE_EQ(a.quantParams[2].scale, 1.0);
  EXPECT_EQ(a.quantParams[1].offset, 2);

  Qnn_Tensor_t block = b.tensor({.name = "b", .dataType = QNN_DATATYPE_UFIXED_POINT_8,
                                 .encoding = QNN_QUANTIZATION_ENCODING_BLOCK});
  // The capture of standard error has to start before the tensor is built, because the constructor
  // itself writes the message.
  FdCapture err(2);
  QnnUtils::Tensor t(&block, 1);
  EXPECT_EQ(err.take(), "[ERROR] \"Unsupported quantization encoding type!\"\n");
  // An unsupported encoding is reported but does not throw; a single zero entry takes the place of
  // the real parameters.
  ASSERT_EQ(t.quantParams.size(), 1u);
  EXPECT_EQ(t.quantParams[0].scale, 0.0);
  EXPECT_EQ(t.quantParams[0].offset, 0);
}

TEST(QnnUtilsText, JoinReplaceAndPrefixes) {
  auto [scales, offsets] = QnnUtils::joinValues({{0.5, -3}});
  // Scales are printed with twenty decimals. 0.5 has an exact binary form, so the expected digits
  // do not depend on rounding.
  EXPECT_EQ(scales, "0.50000000000000000000");
  EXPECT_EQ(offsets, "-3");
  auto two = QnnUtils::joinValues({{0.5, -3}, {2.0, 7}});
  EXPECT_EQ(two.second, "-3, 7");
  EXPECT_EQ(QnnUtils::joinValues({}).first, "");

  EXPECT_EQ(QnnUtils::replaceFirst("a_in_b_in", "_in", "_out"), "a_out_b_in");
  EXPECT_EQ(QnnUtils::replaceFirst("past_key_in", "_in", "_out"), "past_key_out");
  EXPECT_EQ(QnnUtils::replaceFirst("abc", "x", "y"), "abc");
  // An empty pattern is found at position 0, so the replacement is put in front of the text.
  EXPECT_EQ(QnnUtils::replaceFirst("abc", "", "y"), "yabc");

  // Both "past_" and "pa" fit "past_key_in", and the answer is the one that is earlier in the list
  // and also longer. The middle entry is longer than the names tried, which covers a comparison
  // that would run past the end of the name.
  const std::vector<std::string> prefixes = {"past_", "longer_than_name_", "pa"};
  EXPECT_EQ(QnnUtils::getMatchingPrefix(std::string("past_key_in"), prefixes), "past_");
  EXPECT_EQ(QnnUtils::getMatchingPrefix(std::string("pa"), prefixes), "pa");
  EXPECT_EQ(QnnUtils::getMatchingPrefix(std::string("logits"), prefixes), "");
  // An empty prefix matches any name, so one empty entry in a list makes the check true for
  // everything.
  EXPECT_TRUE(QnnUtils::startsWithAnyPrefix(std::string("x"), std::vector<std::string>{""}));
  EXPECT_FALSE(QnnUtils::startsWithAnyPrefix(std::string("x"), std::vector<std::string>{"xy"}));
}

TEST(QnnUtilsProfiles, Mapping) {
  using ::qnn::tools::netrun::PerfProfile;
  // Values outside the table fall back to the pair 40 and 1, in both directions.
  EXPECT_EQ(QnnUtils::toPerfProfile(static_cast<PerformanceProfile>(25)), 1u);
  EXPECT_EQ(QnnUtils::toPerformanceProfile(static_cast<PerfProfile>(2)), 40u);
  // Each row holds a PerformanceProfile and its PerfProfile. The loop checks both directions, so
  // the two mappings must stay inverse for these nine pairs.
  const uint32_t table[][2] = {{10, 5}, {20, 4}, {30, 3}, {40, 1}, {50, 0},
                               {60, 19}, {70, 18}, {80, 17}, {90, 16}};
  for (const auto& r : table) {
    EXPECT_EQ(QnnUtils::toPerfProfile(static_cast<PerformanceProfile>(r[0])), r[1]);
    EXPECT_EQ(QnnUtils::toPerformanceProfile(static_cast<PerfProfile>(r[1])), r[0]);
  }
}

TEST(QnnUtilsFiles, WriteAndReadRaw) {
  TempDir dir;
  const std::string path = (dir.path() / "a" / "b" / "data.bin").string();
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  // Neither "a" nor "b" exists yet; the write creates the parent directories.
  EXPECT_TRUE(QnnUtils::writeRawData(bytes.data(), bytes.size(), path));
  std::vector<uint8_t> back(5);
  EXPECT_TRUE(QnnUtils::readRawData(back.data(), back.size(), path));
  EXPECT_EQ(back, bytes);

  // The buffer must have exactly the size of the file. A larger one is refused with both sizes in
  // the message, and not filled in part.
  std::vector<uint8_t> wrong(7);
  try {
    QnnUtils::readRawData(wrong.data(), wrong.size(), path);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "file size doesnot match: " + path + " size 5, buf-size 7");
  }
  // filesystem_error derives from runtime_error, so a handler for the size mismatch also catches
  // an absent file.
  EXPECT_THROW(QnnUtils::readRawData(back.data(), 5, (dir.path() / "missing").string()),
               std::filesystem::filesystem_error);
}

TEST(QnnUtilsFiles, FailedWriteOrReadAnswersFalse) {
  TempDir dir;
  // The path is a directory: the open fails.
  std::filesystem::create_directories(dir.path() / "d" / "x");
  const uint8_t b = 1;
  EXPECT_FALSE(QnnUtils::writeRawData(&b, 1, (dir.path() / "d" / "x").string()));
  // A file the process may not read (root reads everything, so only check when not root).
  const std::string locked = (dir.path() / "locked.bin").string();
  ASSERT_TRUE(QnnUtils::writeRawData(&b, 1, locked));
  // The permissions are removed only after the write, so the file exists and has the right size,
  // and the open is what fails.
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  uint8_t in = 0;
  if (::geteuid() != 0) {
    EXPECT_FALSE(QnnUtils::readRawData(&in, 1, locked));
  }
  // A directory on the parent path that cannot be made.
  EXPECT_THROW(QnnUtils::writeRawData(&b, 1, locked + "/sub/file.bin"),
               std::filesystem::filesystem_error);
}

// The working directory belongs to the whole process, so a test that changes it would affect later
// ones. TearDown restores it even after a fatal assertion, and the saved path is absolute, so it
// stays valid wherever the test went.
class PalPaths : public ::testing::Test {
 protected:
  void SetUp() override { m_saved = std::filesystem::current_path(); }
  void TearDown() override { std::filesystem::current_path(m_saved); }
  std::filesystem::path m_saved;
};

TEST_F(PalPaths, SplitJoinAbsolute) {
  pal::paths::SplitPath p;
  // Only the last dot starts the extension, and the parts hold neither the slash nor that dot;
  // compose puts both back.
  pal::paths::split("dir/a.tar.gz", p);
  EXPECT_EQ(p.directory, "dir");
  EXPECT_EQ(p.name, "a.tar");
  EXPECT_EQ(p.extension, "gz");
  EXPECT_EQ(pal::paths::compose(p), "dir/a.tar.gz");
  // The same `p` is used again, so split has to clear the directory and extension left by the
  // previous call.
  pal::paths::split("plain", p);
  EXPECT_EQ(p.directory, "");
  EXPECT_EQ(p.name, "plain");
  EXPECT_EQ(p.extension, "");
  // A dot in a directory name does not count as an extension.
  EXPECT_FALSE(pal::paths::hasExtension("dir.d/plain"));

  EXPECT_EQ(pal::paths::join("a/", "b"), "a/b");
  EXPECT_EQ(pal::paths::join("a", "b"), "a/b");
  EXPECT_EQ(pal::paths::join("", "b"), "b");
  EXPECT_EQ(pal::paths::libraryFileName("QnnHtp"), "libQnnHtp.so");
  EXPECT_EQ(pal::paths::directoryOf("x/y/z"), "x/y");
  EXPECT_EQ(pal::paths::fileNameOf("x/y/z"), "z");
  EXPECT_EQ(pal::paths::afterDirectory("x/y/z"), "z");
  // afterDirectory needs a separator in the path and throws without one.
  EXPECT_THROW(pal::paths::afterDirectory("z"), std::out_of_range);

  TempDir dir;
  std::filesystem::create_directories(dir.path() / "w");
  ASSERT_TRUE(pal::files::changeDirectory((dir.path() / "w").string()));
  // The directory is read back from the service, so a symbolic link in the temporary path cannot
  // make the expected strings differ.
  const std::string w = pal::files::currentDirectory();
  // The path is resolved as text: "." is dropped and ".." takes "y" away, though none of these
  // directories exist.
  EXPECT_EQ(pal::paths::absolute("x/./y/../z"), w + "/x/z");
  EXPECT_EQ(pal::paths::absolute(""), w);
  // At the root ".." has nothing to remove and is dropped, the double slash counts as one and the
  // trailing slash goes.
  EXPECT_EQ(pal::paths::absolute("/../../a//b/"), "/a/b");
  EXPECT_EQ(pal::paths::absolute("/.."), "/");
}

TEST_F(PalPaths, FilesCopyReadAllAndListing) {
  TempDir dir;
  const std::string src = (dir.path() / "src.bin").string();
  std::string content(20000, 'q');
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // the copy starts.
  std::ofstream(src, std::ios::binary) << content;
  const std::string dst = (dir.path() / "sub" / "dst.bin").string();
  std::filesystem::create_directories(dir.path() / "sub");
  EXPECT_TRUE(pal::files::copy(src, dst));
  std::vector<uint8_t> all;
  EXPECT_TRUE(pal::files::readAll(dst, all));
  EXPECT_EQ(std::string(all.begin(), all.end()), content);
  EXPECT_FALSE(pal::files::copy((dir.path() / "none").string(), dst));
  std::ofstream((dir.path() / "empty").string());
  // An empty file makes readAll answer false, just as a failure would.
  EXPECT_FALSE(pal::files::readAll((dir.path() / "empty").string(), all));
  EXPECT_TRUE(pal::files::exists(dst));
  EXPECT_TRUE(pal::files::isDirectory((dir.path() / "sub").string()));

  std::vector<pal::paths::SplitPath> flat, deep;
  EXPECT_TRUE(pal::paths::listDirectory(dir.path().string(), flat));
  // Taken from the last to the first of the sorted names; the directory is listed as is.
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[0].name, "sub");
  EXPECT_EQ(flat[1].name, "src");
  EXPECT_EQ(flat[2].name, "empty");
  EXPECT_TRUE(pal::paths::listDirectoryRecursive(dir.path().string(), deep));
  // The count of three shows that the recursive listing gives "dst" in place of its directory;
  // with "sub" as well there would be four.
  ASSERT_EQ(deep.size(), 3u);
  EXPECT_EQ(deep[0].name, "dst");
  EXPECT_FALSE(pal::paths::listDirectory((dir.path() / "none").string(), flat));
}

TEST(PalSizes, TensorBytes) {
  // Twelve elements of 4 bits take 48 bits, or 6 bytes. The truncated form gives 0, as half a byte
  // per element cut to whole bytes leaves nothing to multiply.
  EXPECT_EQ(pal::sizes::tensorBytes(QNN_DATATYPE_INT_4, std::vector<uint32_t>{3, 4}), 6u);
  EXPECT_EQ(pal::sizes::tensorBytesTruncated(QNN_DATATYPE_INT_4, {3, 4}), 0u);
  EXPECT_DOUBLE_EQ(pal::sizes::tensorBytesExact(QNN_DATATYPE_UINT_2, {3}), 0.75);
  EXPECT_EQ(pal::sizes::tensorBytes(QNN_DATATYPE_FLOAT_16, std::vector<uint64_t>{1u << 20, 3}), 6u << 20);
  // The start value of 1 shows that a failing call still sets the output to 0.
  uint64_t bytes = 1;
  EXPECT_FALSE(pal::sizes::tensorBytes(QNN_DATATYPE_STRING, {4}, bytes));
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(pal::sizes::elementCount({2, 3, 4}), 24u);
  const uint8_t zip[28] = {0x50, 0x4b, 0x03, 0x04, 45, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint8_t z[28];
  std::copy(std::begin(zip), std::end(zip), z);
  // The two buffers differ only in bytes 6 to 9, so these decide the answer; the equal first four
  // bytes are not enough.
  z[6] = 0x50, z[7] = 0x4b, z[8] = 0x05, z[9] = 0x06;
  EXPECT_TRUE(pal::files::isZipArchive(z, sizeof z));
  EXPECT_FALSE(pal::files::isZipArchive(zip, sizeof zip));
}

}  // namespace qnn_utils_test
}  // namespace
