// GGUF model files: the input is the file. The reader accepts it whole or refuses it leaving
// the out slot untouched; an accepted file answers every getter and renders, is written back
// with the test writer and read again to the same record, and goes through the stand-ins'
// tensor loader as well.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.hpp"
#include "GgufTensors.hpp"
#include "dunmar/gguf/GGUF.hpp"
#include "support/GgufWriter.hpp"

namespace {

using tevra::fuzz::check;

// An entry's value bytes as the format stores them.
std::vector<uint8_t> valueBytes(const gguf::GGUFKeyValue& kv) {
  tevra::test::GgufBytes bytes;
  const auto type = static_cast<gguf::GGUFValueType>(kv.type);
  if (type == gguf::GGUFValueType::String) {
    bytes.text(kv.value.string);
  } else if (type == gguf::GGUFValueType::Array) {
    const gguf::GGUFArray& array = kv.value.array;
    // An array's bytes start with its element type and count, so two arrays with equal elements
    // but different element types still compare unequal.
    bytes.put(array.type).put(array.count);
    if (array.type == static_cast<int32_t>(gguf::GGUFValueType::String)) {
      // String elements are held as pointers. Copying them raw would compare addresses, which
      // differ between two separately read records, so each text is followed and appended instead.
      auto* const* texts = static_cast<char* const*>(array.data);
      for (uint64_t i = 0; i < array.count; ++i) bytes.text(texts[i]);
    } else if (array.count != 0) {
      bytes.raw(array.data, array.count * gguf::valueTypeSize(static_cast<gguf::GGUFValueType>(array.type)));
    }
  } else {
    // Only the bytes the type occupies are taken, so leftover content in the rest of the value's
    // storage cannot cause a mismatch.
    bytes.raw(kv.value.raw, gguf::valueTypeSize(type));
  }
  return bytes.data();
}

// The record without the tensor offsets (the writer lays out the data itself).
void checkSameRecord(const gguf::GGUFContext& a, const gguf::GGUFContext& b) {
  check(std::memcmp(a.magic, b.magic, 4) == 0 && a.version == b.version, "round trip: header");
  // This has to come before the loops, which index both records by the counts of `a`.
  check(a.metadataCount == b.metadataCount && a.tensorCount == b.tensorCount, "round trip: counts");
  for (uint64_t i = 0; i < a.metadataCount; ++i) {
    const auto& x = a.metadata[i];
    const auto& y = b.metadata[i];
    check(std::strcmp(x.key, y.key) == 0 && x.type == y.type, "round trip: metadata key or type");
    check(valueBytes(x) == valueBytes(y), "round trip: metadata value");
  }
  for (uint64_t i = 0; i < a.tensorCount; ++i) {
    const auto& x = a.tensors[i];
    const auto& y = b.tensors[i];
    // The whole dims array is compared, not just the first dimensionCount slots, so the unused
    // slots must match too.
    check(std::strcmp(x.name, y.name) == 0 && x.dimensionCount == y.dimensionCount && x.type == y.type &&
              std::memcmp(x.dims, y.dims, sizeof x.dims) == 0,
          "round trip: tensor description");
  }
}

void roundTrip(const gguf::GGUFContext& context, const std::filesystem::path& path) {
  tevra::test::GgufWriter writer;
  writer.magic(std::string_view(context.magic, 4)).version(context.version);
  for (uint64_t i = 0; i < context.metadataCount; ++i) {
    const auto& kv = context.metadata[i];
    writer.entry(kv.key, static_cast<uint32_t>(kv.type), valueBytes(kv));
  }
  for (uint64_t i = 0; i < context.tensorCount; ++i) {
    const auto& t = context.tensors[i];
    std::vector<uint64_t> dims;
    // Dimensions are handed over last to first: with dimensionCount 3 the order is dims[2],
    // dims[1], dims[0]. Testing before decrementing keeps the unsigned index from wrapping, and a
    // count of 0 gives an empty list. The record read back must show the original order again.
    for (uint32_t d = t.dimensionCount; d-- > 0;) dims.push_back(t.dims[d]);
    writer.tensor(t.name, dims, t.type);
  }
  const std::vector<uint8_t> bytes = writer.bytes();
  tevra::fuzz::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  gguf::GGUFContext* again = nullptr;
  check(gguf::readFile(path.c_str(), &again) && again != nullptr, "round trip: the written file is refused");
  checkSameRecord(context, *again);
  gguf::freeContext(again);
}

struct Paths {
  std::filesystem::path input = tevra::fuzz::runDirectory() / "input.gguf";
  std::filesystem::path written = tevra::fuzz::runDirectory() / "written.gguf";
  std::string inputText = input.string();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Paths& paths = tevra::fuzz::lasting<Paths>();
  const std::string& path = paths.inputText;
  // The guard's scope runs to the end of the function because the tensor loader still reads the
  // input file after the record is freed.
  const tevra::fuzz::RemovedAfterInput cleanup(paths.input, paths.written);
  tevra::fuzz::writeFile(paths.input, std::string_view(reinterpret_cast<const char*>(data), size));
  // A recognisable non-null value that is never dereferenced. Starting from null would hide a
  // reader that stores null when it refuses a file.
  auto* const untouched = reinterpret_cast<gguf::GGUFContext*>(uintptr_t{0x5a5a5a50});
  gguf::GGUFContext* context = untouched;
  if (!gguf::readFile(path.c_str(), &context)) {
    check(context == untouched, "a refused file changed the out slot");
  } else {
    check(context != nullptr && context != untouched, "an accepted file gave no record");
    for (uint64_t i = 0; i < context->metadataCount; ++i) {
      check(context->metadata[i].key != nullptr, "an entry without a key");
      gguf::findKey(context, context->metadata[i].key);
      // Value types run from 0 to 12 inclusive. valueBytes later derives a size from this number.
      check(context->metadata[i].type >= 0 && context->metadata[i].type <= 12, "an entry of an unknown type");
    }
    // The getters' results are dropped: an accepted file may lack these keys, so the calls only
    // have to return.
    gguf::getContextLength(context);
    gguf::getBlockCount(context);
    gguf::getEmbeddingLength(context);
    gguf::getHeadCount(context);
    gguf::getHeadCountKv(context);
    gguf::getEmbeddingPerHead(context);
    gguf::isCrossAttentionDecoder(context);
    gguf::isRopeAoS(context);
    gguf::isF16Model(context);
    gguf::dumpContext(context);
    // The record must still be alive here, since its keys, values and tensor names are read while
    // writing and comparing.
    roundTrip(*context, paths.written);
    gguf::freeContext(context);
  }
  tevra::sim::gguf::Model model;
  std::string error;
  // This runs for refused files too, and the outcome is ignored: the loader is not required to
  // agree with the reader.
  tevra::sim::gguf::load(path, model, &error);
  return 0;
}
