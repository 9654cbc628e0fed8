// The package container: the stored bytes of a written set, and the decoder's reading of
// sets, also faulty ones, which it refuses without reading outside the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/Capture.hpp"
#include "support/model/MetaManager.hpp"
#include "support/model/ModelDecoder.hpp"
#include "support/model/TevraMeta.hpp"
#include "support/package/PackageWriter.hpp"

namespace {
namespace package_decoder_test {

using tanzo::model::ModelDecoder;
using tanzo::model::ModelHeader;
using tevra::test::FdCapture;
using tevra::test::package::fileBytes;
using tevra::test::package::PackageSpec;
using tevra::test::package::patchHeader;

// Copying avoids misaligned reads, such as the 8-byte version at offset 76. There is no bounds
// check: offset plus the size of T must lie within b.
template <class T>
T at(const std::vector<uint8_t>& b, size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof v);  // the set is little-endian, as this host
  return v;
}

// The payloads differ in length and fill byte, so a mix-up of the two files shows in either.
PackageSpec twoFiles() {
  PackageSpec spec;
  spec.payloads = {std::vector<uint8_t>(100, 0xAB), std::vector<uint8_t>(40, 0xCD)};
  spec.texts = {{"htp_cfg", "{\"dialog\":{}}"}, {"tokenizer_cfg", "tok"}};
  return spec;
}

// Checks the bytes at fixed offsets instead of reading them back through the library, where an
// error made alike in writer and reader would cancel out.
TEST(PackageLayout, FileZeroHoldsTheHeaderThenTheMaskedRecordThenThePayload) {
  const PackageSpec spec = twoFiles();
  const std::vector<uint8_t> f = fileBytes(spec, 0);
  // The explicit length keeps the zero bytes; a string built from the literal alone would end at
  // the first one.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()), 16), std::string("MOXEL\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + 16), 8), std::string("V2.0.2\0\0", 8));
  EXPECT_EQ(at<uint16_t>(f, 24), 72);
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 26, f.begin() + 32), std::vector<uint8_t>(6, 0));
  const uint64_t metaSize = at<uint64_t>(f, 40);
  EXPECT_EQ(at<uint64_t>(f, 32), 72u);
  EXPECT_EQ(at<uint64_t>(f, 48), 72 + metaSize);
  EXPECT_EQ(at<uint64_t>(f, 56), 100u);
  EXPECT_EQ(at<uint16_t>(f, 64), 2);
  EXPECT_EQ(at<uint16_t>(f, 66), 0);
  EXPECT_EQ(at<uint32_t>(f, 68), 0u);
  EXPECT_EQ(f.size(), 72 + metaSize + 100);

  // The record: its LE i32 type, then (as documented) version, size and the masked text.
  EXPECT_EQ(at<int32_t>(f, 72), 1);
  EXPECT_EQ(at<uint64_t>(f, 76), 1152921504606846976ull);
  const uint64_t textSize = at<uint64_t>(f, 84);
  // Ties the two sizes together before the loop relies on textSize for its reads.
  ASSERT_EQ(metaSize, 20 + textSize);
  std::string text;
  // The text begins at 92, after 72 bytes of header and 20 of fixed record fields.
  for (uint64_t i = 0; i < textSize; ++i) text += static_cast<char>(f[92 + i] ^ tanzo::model::kPrivateDataMask);
  EXPECT_EQ(text, "{\"htp_cfg\":\"{\\\"dialog\\\":{}}\",\"private_data_version\":1152921504606846976,\"tokenizer_cfg\":\"tok\"}");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()) + 92, textSize).find("htp_cfg"), std::string::npos)
      << "stored unmasked";
  EXPECT_EQ(f[72 + metaSize], 0xAB);

  // Files after the first have no record: meta offset and size are 0, the payload starts right at
  // 72, and the length is 72 + 40 = 112.
  const std::vector<uint8_t> f1 = fileBytes(spec, 1);
  EXPECT_EQ(at<uint64_t>(f1, 32), 0u);
  EXPECT_EQ(at<uint64_t>(f1, 40), 0u);
  EXPECT_EQ(at<uint64_t>(f1, 48), 72u);
  EXPECT_EQ(at<uint16_t>(f1, 66), 1);
  EXPECT_EQ(f1.size(), 112u);
}

struct Decoding {
  std::string out;
  int32_t result = 0;
};

// The decoder hands out pointers into file, so the vector must stay alive and keep its size while
// they are used. It is taken by reference for that reason.
Decoding decode(ModelDecoder& decoder, std::vector<uint8_t>& file, int32_t index) {
  FdCapture capture(1);
  Decoding d;
  d.result = decoder.decode(file.data(), file.size(), index);
  d.out = capture.take();
  return d;
}

TEST(PackageDecoder, PayloadsAreFoundInPlaceInAnyOrder) {
  PackageSpec spec = twoFiles();
  std::vector<uint8_t> f0 = fileBytes(spec, 0), f1 = fileBytes(spec, 1);
  // A file other than 0 with another magic, version and header size decodes all the same,
  // and its data-size field is not trusted.
  patchHeader(f1, [](ModelHeader& h) {
    // The elements not listed are zero, which fills the fields to their fixed widths of 16 and 8
    // bytes.
    const uint8_t magic[16] = {'X'};
    const uint8_t version[8] = {'V', '9'};
    h.set_magic(magic);
    h.set_version(version);
    h.set_header_size(3);
    h.set_data_size(999999);
  });
  ModelDecoder decoder(2);
  // Starting values that are neither null nor 0 show that the call really clears both outputs.
  uint8_t* data = reinterpret_cast<uint8_t*>(1);
  uint64_t size = 7;
  EXPECT_EQ(decoder.get_model_data(data, size, 1), 0);  // not decoded yet
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);

  EXPECT_EQ(decode(decoder, f1, 1).result, 0);
  // File 1 brings no record, so there is none until file 0 has been decoded.
  EXPECT_EQ(decoder.get_meta_manager(), nullptr);
  EXPECT_EQ(decoder.get_model_data(data, size, 1), 0);
  // The payload is found through the data offset, so the patched header size of 3 has no effect.
  EXPECT_EQ(data, f1.data() + 72);
  EXPECT_EQ(size, 40u);

  EXPECT_EQ(decode(decoder, f0, 0).result, 0);
  ASSERT_NE(decoder.get_meta_manager(), nullptr);
  EXPECT_EQ(decoder.get_meta_manager()->get_meta_type(), 1);
  EXPECT_EQ(decoder.get_model_data(data, size, 0), 0);
  // The payload is the last part of the file, so its start is counted back from the end, without
  // needing the record's size.
  EXPECT_EQ(data, f0.data() + (f0.size() - 100));
  EXPECT_EQ(size, 100u);

  std::unique_ptr<ModelHeader> header;
  ASSERT_EQ(decoder.get_model_header(header, 1), 0);
  EXPECT_EQ(header->get_header_size(), 3);
  EXPECT_EQ(header->get_model_index(), 1);

  std::unique_ptr<tanzo::model::MetaFields> fields;
  ASSERT_EQ(decoder.get_model_meta(fields, 0), 0);
  EXPECT_EQ(fields->meta_type, 1);
  EXPECT_EQ(fields->private_data_version, 1152921504606846976ull);
  // Here the private data is the readable text, not the masked bytes, and the size field agrees
  // with it.
  EXPECT_EQ(fields->private_data.size(), fields->private_data_size);
  EXPECT_NE(fields->private_data.find("\"tokenizer_cfg\":\"tok\""), std::string::npos);
  FdCapture capture(1);
  EXPECT_EQ(decoder.get_model_meta(fields, 1), -1);
  // The refused call also resets the caller's pointer, which still held the fields of file 0.
  EXPECT_EQ(fields, nullptr);
  EXPECT_EQ(capture.take(), "[ERROR] [ModelDecoder] get_model_meta(): you can't get meta from model_index != 0\n\n");
}

// Unlike a valid index that is not yet decoded, which clears the outputs and gives 0, an index out
// of range gives -1 and leaves them untouched.
TEST(PackageDecoder, IndexesOutsideTheCountAreRefused) {
  ModelDecoder decoder(2);
  uint8_t marker = 0;
  uint8_t* data = &marker;
  uint64_t size = 5;
  {
    FdCapture capture(1);
    EXPECT_EQ(decoder.get_model_data(data, size, 2), -1);
    EXPECT_EQ(capture.take(), "[ERROR] [ModelDecoder] check_model_index(): must be model_num(2) > model_index(2)\n\n");
  }
  EXPECT_EQ(data, &marker);
  EXPECT_EQ(size, 5u);

  // With a count of 0 even index 0 is out of range, for looking up as well as for decoding.
  ModelDecoder none(0);
  std::vector<uint8_t> f0 = fileBytes(twoFiles(), 0);
  for (int32_t index : {0, 1, -1}) {
    FdCapture capture(1);
    EXPECT_EQ(none.get_model_data(data, size, index), -1);
    EXPECT_EQ(none.decode(f0.data(), f0.size(), index), -1);
    EXPECT_NE(capture.take().find("check_model_index(): must be model_num(0)"), std::string::npos);
  }
}

// File 1 is 112 bytes long, so an offset of 72 leaves 40 bytes whether the field says 1 or
// 1048576. An offset of 112 is still accepted and leaves an empty payload.
TEST(PackageDecoder, PayloadSizeIsTheFileLengthBeyondTheDataOffset) {
  const struct {
    const char* name;
    uint64_t dataOffset;
    uint64_t dataSizeField;
    uint64_t expected;
  } cases[] = {{"field larger", 72, 1 << 20, 40}, {"field smaller", 72, 1, 40}, {"offset at the end", 112, 40, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f1 = fileBytes(twoFiles(), 1);
    patchHeader(f1, [&](ModelHeader& h) {
      h.set_data_offset(c.dataOffset);
      h.set_data_size(c.dataSizeField);
    });
    ModelDecoder decoder(2);
    ASSERT_EQ(decode(decoder, f1, 1).result, 0);
    uint8_t* data = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(decoder.get_model_data(data, size, 1), 0);
    EXPECT_EQ(size, c.expected);
    EXPECT_EQ(data, f1.data() + c.dataOffset);
  }
}

// The same decoder is used for all three files, so a record surviving from the first would be seen
// after the failure of the second.
TEST(PackageDecoder, AnUnregisteredTypeFailsAndDropsTheEarlierRecord) {
  ModelDecoder decoder(1);
  std::vector<uint8_t> good = fileBytes(twoFiles(), 0);
  ASSERT_EQ(decode(decoder, good, 0).result, 0);
  ASSERT_NE(decoder.get_meta_manager(), nullptr);

  PackageSpec spec = twoFiles();
  // The writer stores 42 over the type of an ordinary type-1 record, so the type is the one thing
  // wrong with this file.
  spec.metaType = 42;
  std::vector<uint8_t> bad = fileBytes(spec, 0);
  const Decoding d = decode(decoder, bad, 0);
  EXPECT_EQ(d.result, -1);
  EXPECT_EQ(d.out,
            "[ERROR] [MetaRegistery] create_meta_mgr_from_type(): invalid type = 42\n\n"
            "[ERROR] [ModelDecoder] decode(): ModelExtraManager decode_extra failure\n\n");
  EXPECT_EQ(decoder.get_meta_manager(), nullptr);

  // An unreadable record: the meta failure line, then the decode failure line.
  spec = twoFiles();
  // Makes fileBytes take the hand-made record, since the library's encoder would not produce such
  // text.
  spec.privateText = "not json";
  std::vector<uint8_t> garbled = fileBytes(spec, 0);
  const Decoding g = decode(decoder, garbled, 0);
  EXPECT_EQ(g.result, -1);
  // The lines run from the innermost failure outwards. Here the type is known, so decode_extra
  // adds a line that is absent for type 42.
  EXPECT_EQ(g.out,
            "[ERROR] [TevraMeta] private data is invalid format.\n\n"
            "[ERROR] [ModelHeaderManager] decode_extra(): deserialization meta failure\n\n"
            "[ERROR] [ModelDecoder] decode(): ModelExtraManager decode_extra failure\n\n");
}

// Each faulty file is decoded from a heap block of exactly its length, so that a read beyond
// it is caught under AddressSanitizer.
TEST(PackageDecoder, TruncatedOrWrappingFilesAreRefusedWithinTheirBytes) {
  const std::vector<uint8_t> f0 = fileBytes(twoFiles(), 0);
  const uint64_t metaSize = at<uint64_t>(f0, 40);
  // Works on a fresh copy of f0, so a case holds just the fault its own edit makes.
  const auto patched = [&](auto edit) {
    std::vector<uint8_t> f = f0;
    patchHeader(f, edit);
    return f;
  };
  // Meta sizes of 3 and 12 end inside the type field and before the text size; metaSize - 1 cuts
  // the last character. Offsets of one past the file's length test the nearest refused value.
  const struct {
    const char* name;
    std::vector<uint8_t> file;
    int32_t index;
  } cases[] = {
      {"under 72 bytes", std::vector<uint8_t>(f0.begin(), f0.begin() + 71), 0},
      {"under 72 bytes, index 1", std::vector<uint8_t>(f0.begin(), f0.begin() + 40), 1},
      {"empty", {}, 0},
      {"record under 4 bytes", patched([](ModelHeader& h) { h.set_meta_size(3); }), 0},
      {"record under its fixed fields", patched([](ModelHeader& h) { h.set_meta_size(12); }), 0},
      {"private data beyond the record", patched([&](ModelHeader& h) { h.set_meta_size(metaSize - 1); }), 0},
      {"meta range past the end", patched([&](ModelHeader& h) { h.set_meta_size(f0.size()); }), 0},
      {"meta offset past the end", patched([&](ModelHeader& h) { h.set_meta_offset(f0.size() + 1); }), 0},
      {"meta offset and size wrap", patched([&](ModelHeader& h) {
         h.set_meta_offset(72);
         // This is 2^64 - 61. With the offset 72 the sum wraps to 11, well inside the file, so the
         // range must be checked without trusting the sum.
         h.set_meta_size(~uint64_t{0} - 60);
       }), 0},
      {"data offset past the end", patched([&](ModelHeader& h) { h.set_data_offset(f0.size() + 1); }), 0},
      {"data offset near 2^64", patched([&](ModelHeader& h) { h.set_data_offset(~uint64_t{0}); }), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty file gets a block of one byte, but the length passed to decode is still 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.file.size() + (c.file.empty() ? 1 : 0)]);
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!c.file.empty()) std::memcpy(exact.get(), c.file.data(), c.file.size());
    ModelDecoder decoder(2);
    FdCapture capture(1);
    EXPECT_EQ(decoder.decode(exact.get(), c.file.size(), c.index), -1);
    const std::string out = capture.take();
    EXPECT_NE(out.find("[ERROR] [ModelDecoder] "), std::string::npos) << out;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    // After a refusal the index looks as if it had never been decoded: the lookup succeeds but
    // gives null.
    EXPECT_EQ(decoder.get_model_data(data, size, c.index), 0);
    EXPECT_EQ(data, nullptr) << "no payload recorded";
  }
}

// Nine bytes put one on a second line. The expected text covers both calls together; the dump of
// zero bytes adds no hex output.
TEST(PackageDecoder, DumpHexBreaksEveryEighthByte) {
  const uint8_t bytes[9] = {0, 1, 2, 3, 4, 5, 6, 0xAB, 0xFF};
  FdCapture capture(1);
  tanzo::model::dump_hex(bytes, 9);
  tanzo::model::dump_hex(bytes, 0);
  EXPECT_EQ(capture.take(), "\n0x00 0x01 0x02 0x03 0x04 0x05 0x06 0xAB \n0xFF \n\n");
}

}  // namespace package_decoder_test
}  // namespace
