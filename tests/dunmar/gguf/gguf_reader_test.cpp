// The GGUF reader against files written by the test writer: every value kind read back as
// written, refusals that leave the out slot alone and release what was read, and the metadata
// getters.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/gguf/GGUF.hpp"
#include "support/Capture.hpp"
#include "support/GgufWriter.hpp"

namespace {
namespace gguf_reader_test {

using tevra::test::GgufBytes;
using tevra::test::GgufType;
using tevra::test::GgufWriter;

// Lets a unique_ptr release a context through the reader's own function. A unique_ptr skips its
// deleter for null, so a failed read held in one needs no special care.
struct ContextFreer {
  void operator()(gguf::GGUFContext* context) const { gguf::freeContext(context); }
};
using ContextPtr = std::unique_ptr<gguf::GGUFContext, ContextFreer>;

// The largest 64-bit value. It serves as a length or count that overflows once anything is added
// or multiplied, and is also what valueTypeSize answers for a type without a fixed size.
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
// What the integer getters answer when the key is absent, is not an integer or there is no
// context.
constexpr uint32_t kMissing = 0xFFFFFFFFu;

// Bytes the C allocator counts as in use (freed small blocks it keeps cached included).
size_t heapInUse() { return mallinfo2().uordblks; }

// A marker that is compared and not dereferenced. Being non-null, it also exposes a reader that
// clears the slot on failure, which a null start value would hide.
auto* const kUntouched = reinterpret_cast<gguf::GGUFContext*>(uintptr_t{0x5151});

// The file is refused, the out slot stays as it was, and nothing read is kept: once the first
// reads have filled the allocator's caches of freed blocks, further identical reads leave the
// heap as it was (a leak grows it with every read).
testing::AssertionResult refusedWithoutLeak(const std::string& path) {
  constexpr int kSettlingReads = 10;
  constexpr int kMeasuredReads = 10;
  size_t before = 0;
  for (int attempt = 0; attempt < kSettlingReads + kMeasuredReads; ++attempt) {
    // Taken before read number 10, counting from 0, so the first ten reads may still change the
    // heap and the last ten may not.
    if (attempt == kSettlingReads) before = heapInUse();
    // Set again for each attempt, so a change made by any single read is seen.
    gguf::GGUFContext* slot = kUntouched;
    if (gguf::readFile(path.c_str(), &slot)) {
      // An unexpected success handed over a context, which is released before the failure is
      // reported.
      gguf::freeContext(slot);
      return testing::AssertionFailure() << "read";
    }
    if (slot != kUntouched) return testing::AssertionFailure() << "the out slot was changed";
  }
  const size_t after = heapInUse();
  // Tests for equality and not for an upper limit, so any net change over the measured reads is a
  // failure. Nothing in the loop may keep memory of its own.
  if (after != before) return testing::AssertionFailure() << "the heap grew by " << (after - before) << " bytes";
  return testing::AssertionSuccess();
}

class GgufReaderTest : public ::testing::Test {
 protected:
  // The default name is shared by the tests' reads, so a second read() in one test overwrites the
  // file of the first.
  std::filesystem::path file(const std::string& name = "model.gguf") const { return dir.path() / name; }

  // Writes the file, reads it back and hands over ownership. A failed read is recorded and yields
  // a null pointer, so callers assert on the result before using it. The file stays on disk, which
  // lets tests cut it afterwards.
  ContextPtr read(const GgufWriter& writer) {
    writer.write(file());
    gguf::GGUFContext* context = nullptr;
    EXPECT_TRUE(gguf::readFile(file().c_str(), &context));
    return ContextPtr(context);
  }

  tevra::test::TempDir dir;
};

// Copies the elements in the machine's own byte order and without padding between them. An empty
// vector may have a null data(), which memcpy must not be given even for zero bytes, hence the
// check.
template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// One scalar and one array per value type, with the bytes the reader must keep.
struct TypedValue {
  // Written twice: as the type of the scalar entry and as the element type of the array entry.
  GgufType type;
  std::vector<uint8_t> scalar;  // the value as stored
  std::vector<uint8_t> array;   // three packed elements
};

// Callers name T explicitly, so a plain literal takes its stored width first: -300 as int16_t
// becomes two bytes, where an int would give four.
template <typename T>
TypedValue typed(GgufType type, T value, std::vector<T> elements) {
  return {type, bytesOf(std::vector<T>{value}), bytesOf(elements)};
}

// Mostly limits and signs, where a wrong width or a lost sign shows. Bool goes through uint8_t
// because std::vector<bool> has no plain bytes to copy. The list is built once, and writing and
// checking walk it in the same order.
const std::vector<TypedValue>& typedValues() {
  static const std::vector<TypedValue> values = {
      typed<uint8_t>(GgufType::UInt8, 200, {0, 1, 255}),
      typed<int8_t>(GgufType::Int8, -5, {-128, 0, 127}),
      typed<uint16_t>(GgufType::UInt16, 60000, {1, 2, 65535}),
      typed<int16_t>(GgufType::Int16, -300, {-32768, 7, 32767}),
      typed<uint32_t>(GgufType::UInt32, 4000000000u, {1, 0x80000000u, 0xFFFFFFFFu}),
      typed<int32_t>(GgufType::Int32, -7, {-1, 0, 2147483647}),
      typed<float>(GgufType::Float32, 1.5f, {-0.25f, 3.0e38f, 1.0e-30f}),
      typed<uint8_t>(GgufType::Bool, 1, {1, 0, 1}),
      typed<uint64_t>(GgufType::UInt64, (uint64_t{1} << 40) + 3, {0, kAllOnes, 42}),
      typed<int64_t>(GgufType::Int64, -(int64_t{1} << 40), {-1, 0, int64_t{1} << 62}),
      typed<double>(GgufType::Float64, 2.25, {-1.0e300, 0.5, 1.0e-300}),
  };
  return values;
}

TEST_F(GgufReaderTest, EveryValueKindReadsBackAsWritten) {
  GgufWriter writer;
  for (const TypedValue& value : typedValues()) {
    // The type's code in decimal ends the key, which keeps the keys distinct and names the type in
    // a failure trace.
    const std::string name = std::to_string(static_cast<uint32_t>(value.type));
    writer.entry("scalar." + name, static_cast<uint32_t>(value.type), value.scalar);
    GgufBytes array;
    // An array value is its element type in 32 bits, its count in 64 bits and then the packed
    // elements.
    array.put(static_cast<uint32_t>(value.type)).put(uint64_t{3}).append(value.array);
    writer.entry("array." + name, static_cast<uint32_t>(GgufType::Array), array.data());
  }
  // Seven entries follow the typed ones, and the checks below depend on this order. The last is
  // built by hand to carry element type 13, which has no name in the enumeration.
  writer.string("text", "hello, world")
      .string("empty.text", "")
      .stringArray("texts", {"a", "", "longer text"})
      .stringArray("empty.texts", {})
      .array<uint32_t>("empty.uint32", GgufType::UInt32, {})
      .array<uint8_t>("empty.arrays", GgufType::Array, {})
      .entry("empty.unknown", static_cast<uint32_t>(GgufType::Array), GgufBytes().put(13u).put(uint64_t{0}).data());
  // The data sizes 5 and 3 are no multiples of 32, so the following offsets only fit if each start
  // is rounded up. They don't match the dimensions either, and the file must still be read.
  writer.tensor("token_embd.weight", {4096, 32000}, 1, std::vector<uint8_t>(5, 7))
      .tensor("scalar", {}, 0, std::vector<uint8_t>(3, 1))
      .tensor("norm", {64}, 1)
      .tensor("cube", {2, 3, 4, 5}, 0);

  const ContextPtr context = read(writer);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(std::string(context->magic, 4), "GGUF");
  EXPECT_EQ(context->version, 3u);
  // Eleven types with a scalar and an array each, plus the seven entries above: 29.
  ASSERT_EQ(context->metadataCount, 2 * typedValues().size() + 7);
  ASSERT_EQ(context->tensorCount, 4u);

  // Runs through the metadata in the order it was written. Each check takes its entry with
  // index++, so adding or removing one shifts those after it.
  size_t index = 0;
  for (const TypedValue& value : typedValues()) {
    const auto code = static_cast<int32_t>(value.type);
    const gguf::GGUFKeyValue& scalar = context->metadata[index++];
    SCOPED_TRACE(scalar.key);
    EXPECT_EQ(scalar.type, code);
    EXPECT_EQ(gguf::valueTypeSize(static_cast<gguf::GGUFValueType>(code)), value.scalar.size());
    std::vector<uint8_t> area(sizeof scalar.value.raw, 0);  // beyond the value the area stays 0
    std::memcpy(area.data(), value.scalar.data(), value.scalar.size());
    // Compares the whole value area and not just the stored width: for the one-byte 200 the
    // remaining bytes must be 0, so no leftover memory shows through.
    EXPECT_EQ(std::vector<uint8_t>(scalar.value.raw, scalar.value.raw + sizeof scalar.value.raw), area);

    const gguf::GGUFKeyValue& array = context->metadata[index++];
    EXPECT_EQ(array.type, static_cast<int32_t>(gguf::GGUFValueType::Array));
    EXPECT_EQ(array.value.array.type, code);
    ASSERT_EQ(array.value.array.count, 3u);
    const auto* elements = static_cast<const uint8_t*>(array.value.array.data);
    EXPECT_EQ(std::vector<uint8_t>(elements, elements + value.array.size()), value.array);
  }
  // Builds the text from a plain char pointer, so it relies on the reader ending strings with a
  // zero byte, the empty one included.
  const auto text = [&](size_t i) { return std::string(context->metadata[i].value.string); };
  EXPECT_STREQ(context->metadata[index].key, "text");
  EXPECT_EQ(text(index++), "hello, world");
  EXPECT_EQ(text(index++), "");
  const gguf::GGUFArray& texts = context->metadata[index++].value.array;
  ASSERT_EQ(texts.type, static_cast<int32_t>(gguf::GGUFValueType::String));
  ASSERT_EQ(texts.count, 3u);
  const auto* strings = static_cast<char* const*>(texts.data);
  EXPECT_STREQ(strings[0], "a");
  EXPECT_STREQ(strings[1], "");
  EXPECT_STREQ(strings[2], "longer text");
  // The element types of the four empty arrays in written order. Types 9 and 13 are refused when
  // the count is 1, as refusals() shows, but with a count of 0 there is no element to read and the
  // type is kept as stored.
  for (int32_t emptyType : {8, 4, 9, 13}) {
    const gguf::GGUFKeyValue& empty = context->metadata[index++];
    SCOPED_TRACE(empty.key);
    EXPECT_EQ(empty.type, static_cast<int32_t>(gguf::GGUFValueType::Array));
    EXPECT_EQ(empty.value.array.type, emptyType);
    EXPECT_EQ(empty.value.array.count, 0u);
  }

  // What the reader should hold for one tensor. The dimensions are in the reverse of the order
  // given to the writer, {4096, 32000} becoming {32000, 4096}, and the unused places are 0.
  struct ExpectedTensor {
    const char* name;
    uint32_t dimensionCount;
    uint64_t dims[4];
    uint32_t type;
  };
  const ExpectedTensor expected[] = {
      {"token_embd.weight", 2, {32000, 4096, 0, 0}, 1},
      {"scalar", 0, {0, 0, 0, 0}, 0},
      {"norm", 1, {64, 0, 0, 0}, 1},
      {"cube", 4, {5, 4, 3, 2}, 0},
  };
  for (size_t i = 0; i < 4; ++i) {
    const gguf::GGUFTensorInfo& tensor = context->tensors[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(tensor.name, expected[i].name);
    EXPECT_EQ(tensor.dimensionCount, expected[i].dimensionCount);
    EXPECT_EQ(std::vector<uint64_t>(tensor.dims, tensor.dims + 4),
              std::vector<uint64_t>(expected[i].dims, expected[i].dims + 4));
    EXPECT_EQ(tensor.type, expected[i].type);
    EXPECT_EQ(tensor.offset, writer.tensorOffset(i));
  }
  EXPECT_EQ(context->tensors[2].offset, 64u);  // 5 bytes, then 3, each start rounded up to 32
  // The dump lists just the two dimensions in use, in the reader's order, without the zeros that
  // fill the rest of dims.
  EXPECT_NE(gguf::dumpContext(context.get()).find("\t 1\t [ 32000 4096 ]\t OFFSET : 0\n"), std::string::npos);
}

// Blocks and runs of texts larger than any read buffer, starting at odd offsets.
TEST_F(GgufReaderTest, LargeBlocksAndManyTextsReadBackWhole) {
  // 100000 values of four bytes make a block of 400000 bytes.
  std::vector<uint32_t> block(100000);
  // Multiplying by an odd number modulo 2^32 gives a different value for each index, so a part
  // that was skipped, repeated or moved can't compare equal.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint32_t>(i * 2654435761u);
  std::vector<std::string> texts;
  // Lengths run from 0 to 22 and letters from a to z in cycles of different length, so neighbours
  // differ. Index 27 gives four times b, and index 23 is an empty text.
  for (size_t i = 0; i < 20000; ++i) texts.push_back(std::string(i % 23, static_cast<char>('a' + i % 26)));
  GgufWriter writer;
  // The short first entry moves what follows off alignment: 24 bytes of header and 24 for this
  // entry, then 29 for the key, types and count of the block, so its data starts at byte 77.
  writer.string("odd", "x").array("block", GgufType::UInt32, block).stringArray("texts", texts).tensor("w", {3}, 0);

  const ContextPtr context = read(writer);
  ASSERT_NE(context, nullptr);
  const gguf::GGUFArray& readBlock = context->metadata[1].value.array;
  ASSERT_EQ(readBlock.count, block.size());
  EXPECT_EQ(std::memcmp(readBlock.data, block.data(), block.size() * sizeof(uint32_t)), 0);
  const gguf::GGUFArray& readTexts = context->metadata[2].value.array;
  ASSERT_EQ(readTexts.count, texts.size());
  const auto* strings = static_cast<char* const*>(readTexts.data);
  size_t mismatches = 0;
  // Compares contents, not pointers. Counting the differences leaves one check to report where
  // 20000 separate ones could flood the output.
  for (size_t i = 0; i < texts.size(); ++i) mismatches += texts[i] != strings[i];
  EXPECT_EQ(mismatches, 0u);
  EXPECT_STREQ(context->tensors[0].name, "w");

  const auto size = std::filesystem::file_size(file());
  // The tensor has no data, so the missing byte belongs to its description, the last item read.
  // The large block and the texts have been read by then and the call must still fail.
  std::filesystem::resize_file(file(), size - 1);
  gguf::GGUFContext* slot = nullptr;
  EXPECT_FALSE(gguf::readFile(file().c_str(), &slot));
  EXPECT_EQ(slot, nullptr);
}

TEST_F(GgufReaderTest, MagicAndVersionAreKeptUnchecked) {
  const ContextPtr context = read(GgufWriter().magic("ABCD").version(99).string("general.architecture", "arch"));
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(std::string(context->magic, 4), "ABCD");
  EXPECT_EQ(context->version, 99u);
  // The dump sets keys flush right in 50 columns, so the 20 characters of this key are preceded by
  // 30 spaces.
  EXPECT_EQ(gguf::dumpContext(context.get()),
            "magic         : ABCD\nversion       : 99\nti_data_count : 0\nkv_data_count : 1\n"
            "KEY :    " + std::string(50 - 20, ' ') + "general.architecture\t VALUE : arch\n\n");
}

// A header of the format with the given counts, for files built field by field.
GgufBytes header(uint64_t tensors, uint64_t entries) {
  GgufBytes bytes;
  // The tensor count comes before the entry count. With four bytes of magic, four of version and
  // eight for each count the header is 24 bytes long.
  bytes.raw("GGUF", 4).put(3u).put(tensors).put(entries);
  return bytes;
}

// A file given as raw bytes that the reader must turn down, with a name for the failure message.
struct Refusal {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<Refusal> refusals() {
  // An array value with eight zero bytes after its count, however many elements the count claims.
  const auto arrayOf = [](uint32_t elementType, uint64_t count) {
    return GgufBytes().put(elementType).put(count).put(uint64_t{0}).data();
  };
  // Puts a valid text entry before the bad one, so at the refusal the reader already holds memory
  // that it has to give back.
  const auto withEntry = [](uint32_t type, const std::vector<uint8_t>& value) {
    return GgufWriter().string("general.architecture", "arch").entry("bad", type, value).bytes();
  };
  const auto stringValue = static_cast<uint32_t>(GgufType::String);
  const auto arrayValue = static_cast<uint32_t>(GgufType::Array);
  // The sizes are picked to fail in different ways. 2^30 elements of eight bytes are a valid 8 GiB
  // that the file lacks. With 2^62-1 elements the byte count exceeds 64 bits and wraps to 2^64-8.
  // A text of length 2^64-1 wraps to 0 once one byte for the terminator is added.
  return {
      {"five dimensions", GgufWriter().tensor("t", {1, 2, 3, 4, 5}, 0).bytes()},
      {"value type 13", withEntry(13, GgufBytes().put(uint32_t{0}).data())},
      {"negative value type", withEntry(0xFFFFFFFFu, GgufBytes().put(uint32_t{0}).data())},
      {"array of arrays", withEntry(arrayValue, arrayOf(arrayValue, 1))},
      {"array of type 13", withEntry(arrayValue, arrayOf(13, 1))},
      {"array count beyond the file", withEntry(arrayValue, arrayOf(static_cast<uint32_t>(GgufType::UInt64), 1u << 30))},
      {"array count overflowing", withEntry(arrayValue, arrayOf(static_cast<uint32_t>(GgufType::UInt64), kAllOnes / 4))},
      {"string array count overflowing", withEntry(arrayValue, arrayOf(stringValue, kAllOnes))},
      {"string value of length 2^64-1", withEntry(stringValue, GgufBytes().put(kAllOnes).data())},
      {"string element of length 2^64-1",
       withEntry(arrayValue, GgufBytes().put(stringValue).put(uint64_t{1}).put(kAllOnes).data())},
      {"key of length 2^64-1", header(0, 1).put(kAllOnes).put(uint64_t{0}).data()},
      {"tensor name of length 2^64-1", header(1, 0).put(kAllOnes).put(uint64_t{0}).data()},
      {"metadata count 2^64-1", header(0, kAllOnes).text("k").put(uint32_t{0}).put(uint8_t{0}).data()},
      {"tensor count 2^64-1", header(kAllOnes, 0).data()},
      {"empty file", {}},
  };
}

TEST_F(GgufReaderTest, RefusedFilesLeaveTheSlotAloneAndKeepNothing) {
  const std::string path = file().string();
  for (const Refusal& refusal : refusals()) {
    tevra::test::writeBytes(path, refusal.bytes);
    EXPECT_TRUE(refusedWithoutLeak(path)) << refusal.name;
  }
  // A path that doesn't exist and a path that is a directory have no content to judge, yet the
  // same rules hold: false, an unchanged slot and no memory kept.
  EXPECT_TRUE(refusedWithoutLeak(file("missing.gguf").string()));
  EXPECT_TRUE(refusedWithoutLeak(dir.path().string()));
}

// Every prefix of a file with every kind of entry and tensor is refused without a leak: the
// read fails at each item of the header, the metadata and the tensor descriptions.
TEST_F(GgufReaderTest, AFileCutAtAnyByteIsRefused) {
  GgufWriter writer;
  // The entries share the key "s": the reader accepts repeated keys and the test has no need to
  // tell them apart.
  for (const TypedValue& value : typedValues()) writer.entry("s", static_cast<uint32_t>(value.type), value.scalar);
  writer.string("general.architecture", "arch")
      .array<uint16_t>("a", GgufType::UInt16, {1, 2})
      .stringArray("t", {"x", "yz"})
      .tensor("w", {4096, 32000}, 1)
      .tensor("n", {8}, 0);
  // Reading the uncut file first proves that it is valid, so the refusals below are due to the cut
  // alone. It also leaves the file on disk for the loop.
  const ContextPtr whole = read(writer);
  ASSERT_NE(whole, nullptr);

  const std::string path = file().string();
  const uint64_t size = std::filesystem::file_size(path);
  // The test comes before the decrement, so cut runs from size - 1 down to 0. The order matters:
  // resize_file can only shorten the file truthfully, as growing it again would fill in zeros and
  // not the bytes cut off.
  for (uint64_t cut = size; cut-- > 0;) {
    std::filesystem::resize_file(path, cut);
    const testing::AssertionResult refused = refusedWithoutLeak(path);
    if (!refused) {
      ADD_FAILURE() << "a file cut to " << cut << " of " << size << " bytes: " << refused.message();
      // Stops at the first length that fails, so one defect doesn't produce a message for each
      // shorter prefix.
      break;
    }
  }
}

// One file and what the getters must answer for it, kMissing standing for a key that can't be
// used.
struct GetterCase {
  const char* name;
  GgufWriter file;
  uint32_t blockCount;
  uint32_t headCount;
  // Without a head_count_kv key this equals headCount, and it is missing only if that is missing
  // too.
  uint32_t headCountKv;
  uint32_t embeddingLength;
};

std::vector<GetterCase> getterCases() {
  // Starts a file whose architecture is "arch", which is the prefix the getters then put before
  // their keys.
  const auto arch = [] { return GgufWriter().string("general.architecture", "arch"); };
  // Integers of any width are converted to 32 bits: 2^32 + 32 keeps 32, and -2 becomes 0xFFFFFFFE.
  // Floats, bools and texts are not converted, even "64". Where an architecture is absent or is
  // not a text there is no prefix to search with, so a matching block_count is not found.
  return {
      {"no head_count_kv takes the head count",
       arch().scalar("arch.attention.head_count", GgufType::UInt32, 32u), kMissing, 32, 32, kMissing},
      {"head_count_kv of its own", arch()
                                       .scalar("arch.attention.head_count", GgufType::UInt32, 32u)
                                       .scalar("arch.attention.head_count_kv", GgufType::UInt32, 8u),
       kMissing, 32, 8, kMissing},
      {"64-bit value keeps its low 32 bits",
       arch().scalar("arch.block_count", GgufType::UInt64, (uint64_t{1} << 32) + 32), 32, kMissing, kMissing,
       kMissing},
      {"narrow and signed integers as stored", arch()
                                                   .scalar("arch.block_count", GgufType::UInt8, uint8_t{4})
                                                   .scalar("arch.attention.head_count", GgufType::Int16, int16_t{12})
                                                   .scalar("arch.embedding_length", GgufType::Int32, -2),
       4, 12, 12, 0xFFFFFFFEu},
      {"non-integer values count as missing", arch()
                                                  .scalar("arch.block_count", GgufType::Float32, 2.0f)
                                                  .scalar("arch.attention.head_count", GgufType::Bool, uint8_t{1})
                                                  .string("arch.embedding_length", "64"),
       kMissing, kMissing, kMissing, kMissing},
      {"first of two equal keys wins", arch()
                                           .scalar("arch.block_count", GgufType::UInt32, 2u)
                                           .scalar("arch.block_count", GgufType::UInt32, 3u),
       2, kMissing, kMissing, kMissing},
      {"keys of another architecture", arch().scalar("other.block_count", GgufType::UInt32, 2u), kMissing,
       kMissing, kMissing, kMissing},
      {"no architecture", GgufWriter().scalar("arch.block_count", GgufType::UInt32, 2u), kMissing, kMissing,
       kMissing, kMissing},
      {"architecture not a text", GgufWriter()
                                      .scalar("general.architecture", GgufType::UInt32, 1u)
                                      .scalar("1.block_count", GgufType::UInt32, 2u),
       kMissing, kMissing, kMissing, kMissing},
  };
}

TEST_F(GgufReaderTest, IntegerGettersReadTheArchitecturesKeys) {
  for (const GetterCase& c : getterCases()) {
    SCOPED_TRACE(c.name);
    const ContextPtr context = read(c.file);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(gguf::getBlockCount(context.get()), c.blockCount);
    EXPECT_EQ(gguf::getHeadCount(context.get()), c.headCount);
    EXPECT_EQ(gguf::getHeadCountKv(context.get()), c.headCountKv);
    EXPECT_EQ(gguf::getEmbeddingLength(context.get()), c.embeddingLength);
  }
  const ContextPtr context = read(GgufWriter()
                                      .string("general.architecture", "llama")
                                      .scalar("llama.context_length", GgufType::UInt32, 2048u)
                                      .scalar("llama.embedding_per_head", GgufType::UInt32, 16u));
  EXPECT_EQ(gguf::getContextLength(context.get()), 2048u);
  EXPECT_EQ(gguf::getEmbeddingPerHead(context.get()), 16u);
  // A null context is answered like a missing key, and the fallback from head_count_kv to the head
  // count has to bear it too.
  EXPECT_EQ(gguf::getBlockCount(nullptr), kMissing);
  EXPECT_EQ(gguf::getHeadCountKv(nullptr), kMissing);
}

TEST_F(GgufReaderTest, FlagsCompareTextsExactly) {
  struct FlagCase {
    const char* name;
    GgufWriter file;
    bool crossAttention;
    bool ropeAoS;
    bool f16;
  };
  const char* rope = "model.operation.rope_complex_organization";
  // The texts must match to the letter, so "aos" is not "AoS", and a value of another type counts
  // as no match. For F16 the one-dimensional tensors decide: type 1 on "norm" makes the model F16,
  // while type 1 on the 8 by 8 matrix alone does not.
  const FlagCase cases[] = {
      {"cross-attention decoder with AoS rotary",
       GgufWriter().string("general.architecture", "cross_attention_decoder").string(rope, "AoS"), true, true,
       false},
      {"lower-case aos", GgufWriter().string("general.architecture", "llama").string(rope, "aos"), false, false,
       false},
      {"values that are not texts",
       GgufWriter().scalar("general.architecture", GgufType::UInt8, uint8_t{0}).scalar(rope, GgufType::UInt8, uint8_t{1}),
       false, false, false},
      {"one-dimensional F16 tensor", GgufWriter().tensor("w", {8, 8}, 1).tensor("norm", {8}, 1), false, false, true},
      {"F16 only in matrices", GgufWriter().tensor("w", {8, 8}, 1).tensor("norm", {8}, 0), false, false, false},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ContextPtr context = read(c.file);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(gguf::isCrossAttentionDecoder(context.get()), c.crossAttention);
    EXPECT_EQ(gguf::isRopeAoS(context.get()), c.ropeAoS);
    EXPECT_EQ(gguf::isF16Model(context.get()), c.f16);
  }
  EXPECT_FALSE(gguf::isRopeAoS(nullptr));
  // Without a context the search gives -1, its answer for no index, as 0 would name the first
  // entry.
  EXPECT_EQ(gguf::findKey(nullptr, "general.architecture"), -1);
}

TEST(GgufTables, KeyTextsAndTypeSizes) {
  // A key added to the table changes this number, so the test has to be updated with it.
  EXPECT_EQ(gguf::keyNames().size(), 43u);
  // Keys that belong to an architecture hold a %s for its name; others, such as the one below, are
  // complete as they stand.
  EXPECT_EQ(gguf::keyNames().at(gguf::GGUFKeyType::BlockCount), "%s.block_count");
  EXPECT_EQ(gguf::keyNames().at(gguf::GGUFKeyType::LoraRank), "model.lora.rank");
  // By the format's codes: the test writer takes its codes from the same enumeration.
  const uint64_t sizes[] = {1, 1, 2, 2, 4, 4, 4, 1, sizeof(char*), kAllOnes, 8, 8, 8, kAllOnes};
  // The index is the type code. A text (8) counts as the size of a pointer, matching the char*
  // elements seen in text arrays, while arrays (9) and the first unknown code (13) have no size.
  for (int32_t code = 0; code < 14; ++code) {
    EXPECT_EQ(gguf::valueTypeSize(static_cast<gguf::GGUFValueType>(code)), sizes[code]) << code;
  }
  // A negative code must get the same answer as an unknown one and not be used as an index.
  EXPECT_EQ(gguf::valueTypeSize(static_cast<gguf::GGUFValueType>(-1)), kAllOnes);
  char* text = gguf::formatString("%s.%d", "arch", 7);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "arch.7");
  // The text is allocated for the caller, who releases it with free and not with delete.
  std::free(text);
}

}  // namespace gguf_reader_test
}  // namespace
