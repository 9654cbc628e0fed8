// Embedding input of dialogs with a look-up-table encoder: the conversion of one token's
// table row into the engine's input row, the requantisation of prompt rows, and the queries
// for the input's form and the raw table.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/encoders/EmbeddingRequant.hpp"
#include "dunmar/encoders/Encoder.hpp"

namespace dunmar {

namespace {

constexpr const char* kFloat32 = "QNN_DATATYPE_FLOAT_32";

// One entry of the conversion tables: the table and engine input types and their element
// widths. A float entry is a raw copy of the row bytes.
struct ConversionRule {
  // Key of the outer map in both conversion tables; findConversion looks it up with the
  // quantisation's dataType.
  const char* table;
  // Key of the inner map, so one table type can reach several engine input types.
  const char* engine;
  // Bytes the row arithmetic counts per table unit. For the packed 4-bit rules it is 1, the byte
  // holding two elements, and elementSize supplies the missing half.
  uint32_t tableBytes;
  // Also selects the path: the value 4 occurs only in the float rule, and the row converters take
  // it as the sign for a raw copy.
  uint32_t outputBytes;
  bool perLayer;  // also an entry of the per-layer table
};

constexpr ConversionRule kConversionRules[] = {
    {"QNN_DATATYPE_FLOAT_32", "QNN_DATATYPE_FLOAT_32", 4, 4, true},
    {"QNN_DATATYPE_SFIXED_POINT_8", "QNN_DATATYPE_SFIXED_POINT_8", 1, 1, true},
    {"QNN_DATATYPE_SFIXED_POINT_8", "QNN_DATATYPE_SFIXED_POINT_16", 1, 2, true},
    {"QNN_DATATYPE_UFIXED_POINT_8", "QNN_DATATYPE_UFIXED_POINT_8", 1, 1, true},
    {"QNN_DATATYPE_UFIXED_POINT_8", "QNN_DATATYPE_UFIXED_POINT_16", 1, 2, true},
    {"QNN_DATATYPE_SFIXED_POINT_16", "QNN_DATATYPE_SFIXED_POINT_8", 2, 1, true},
    {"QNN_DATATYPE_SFIXED_POINT_16", "QNN_DATATYPE_SFIXED_POINT_16", 2, 2, true},
    {"QNN_DATATYPE_UFIXED_POINT_16", "QNN_DATATYPE_UFIXED_POINT_8", 2, 1, true},
    {"QNN_DATATYPE_UFIXED_POINT_16", "QNN_DATATYPE_UFIXED_POINT_16", 2, 2, true},
    // A packed 4-bit table converts as an 8-bit one; its rows are half as long.
    {"QNN_DATATYPE_UFIXED_POINT_4", "QNN_DATATYPE_UFIXED_POINT_8", 1, 1, false},
    {"QNN_DATATYPE_UFIXED_POINT_4", "QNN_DATATYPE_UFIXED_POINT_16", 1, 2, false},
};

// Bytes one element of an engine input type takes; 0 for a type without requantisation.
size_t outputWidth(EmbeddingType type) {
  switch (type) {
    case EmbeddingType::SFixed8:
    case EmbeddingType::UFixed8:
      return 1;
    case EmbeddingType::SFixed16:
    case EmbeddingType::UFixed16:
      return 2;
    case EmbeddingType::Float32:
      return 4;
    default:
      // Callers read 0 as "no width known" and then leave their element count unclamped, which
      // also avoids a division by zero.
      return 0;
  }
}

bool isIdentity(const EmbeddingQuant& table, const EngineInputQuant& engine) {
  return table.dataType == engine.dataType && table.requantScale == 1.0 && table.requantOffset == 0;
}

// Start of row `token` of `rowBytes` bytes in a table of `size` bytes, or null (with the error
// line) when the row is not wholly inside it. Offsets cannot wrap.
const uint8_t* tableRow(const Encoder* encoder, int32_t token, size_t rowBytes, const char* errorLine) {
  // Without an encoder the table is null and the size 0, so the check below takes the same error
  // path as a row out of range.
  const uint8_t* table = encoder ? encoder->getEmbeddingLut() : nullptr;
  const size_t size = encoder ? static_cast<size_t>(encoder->getEmbeddingLutSize()) : 0;
  // Tests run in this order because the size is unsigned: rowBytes must not exceed it before the
  // subtraction. With 100 bytes and rows of 30, (100 - 30) / 30 = 2, so tokens 0 to 2 pass (row 2
  // ends at 90) and token 3 fails. An empty row skips the division.
  if (token < 0 || table == nullptr || rowBytes > size ||
      (rowBytes > 0 && static_cast<size_t>(token) > (size - rowBytes) / rowBytes)) {
    std::fputs(errorLine, stderr);
    return nullptr;
  }
  return table + static_cast<size_t>(token) * rowBytes;
}

constexpr const char* kOverflow = "Error: T2E conversion overflow.\n";
constexpr const char* kPerLayerOverflow = "Error: Per Layer T2E conversion overflow.\n";

// Picks the callback in two look-ups, table type first and engine type second. A float table asks
// for the float-to-float rule whatever the engine's type is. A pair without a rule yields an empty
// callback, which the caller has to expect.
T2ECallback findConversion(const EmbeddingConversions& table, const EmbeddingQuant& quant,
                           const EngineInputQuant& engine) {
  const bool isFloat = quant.dataType == kFloat32;
  const auto byTable = table.find(isFloat ? std::string(kFloat32) : quant.dataType);
  if (byTable == table.end()) return {};
  const auto conversion = byTable->second.find(isFloat ? std::string(kFloat32) : engine.dataType);
  return conversion == byTable->second.end() ? T2ECallback() : conversion->second;
}

}  // namespace

// Fills the nested map that defaultEmbeddingConversion searches. The callbacks capture just the
// two widths; the dialog arrives as an argument, so an entry is not tied to the object that
// registered it and reads the quantisation of the dialog it is called with.
void Dialog::addEmbeddingConversions() {
  for (const ConversionRule& rule : kConversionRules) {
    const uint32_t tableBytes = rule.tableBytes;
    const uint32_t outputBytes = rule.outputBytes;
    m_embeddingConversions[rule.table][rule.engine] = [tableBytes, outputBytes](Dialog& dialog, int32_t token,
                                                                                 void* row, uint32_t rowBytes) {
      dialog.convertEmbeddingRow(token, row, rowBytes, tableBytes, outputBytes);
    };
  }
}

void Dialog::addPerLayerEmbeddingConversions() {
  for (const ConversionRule& rule : kConversionRules) {
    // Leaves out the packed 4-bit rules, since convertPerLayerEmbeddingRow has no half-byte
    // arithmetic. A per-layer table of that type therefore finds no conversion.
    if (!rule.perLayer) continue;
    const uint32_t tableBytes = rule.tableBytes;
    const uint32_t outputBytes = rule.outputBytes;
    m_perLayerEmbeddingConversions[rule.table][rule.engine] =
        [tableBytes, outputBytes](Dialog& dialog, int32_t token, void* row, uint32_t rowBytes) {
          dialog.convertPerLayerEmbeddingRow(token, row, rowBytes, tableBytes, outputBytes);
        };
  }
}

// Writes the engine input row of one token. rowBytes is the size of the output row, and the length
// of the table row is derived from it. If the token's row lies outside the table, the error line
// is printed and the output row keeps its former contents, with no failure reported to the caller.
void Dialog::convertEmbeddingRow(int32_t token, void* row, uint32_t rowBytes, uint32_t tableBytes,
                                 uint32_t outputBytes) {
  if (outputBytes == 4) {  // float: the row's bytes as they are
    // Table and engine elements have the same width here, so rowBytes is also the length of the
    // table row.
    const uint8_t* source = tableRow(m_encoder.get(), token, rowBytes, kOverflow);
    if (source != nullptr) std::memcpy(row, source, rowBytes);
    return;
  }
  // Elements the engine row holds. For 4096 bytes of 16-bit input this is 2048; with an
  // elementSize of 0.5 and tableBytes of 1, the next step then gives 1024 table bytes.
  const size_t n = rowBytes / outputBytes;
  // Table elements of the row (half as many bytes for a packed 4-bit table).
  const auto m = static_cast<size_t>(static_cast<double>(n) * m_embeddingQuant.elementSize / tableBytes);
  const uint8_t* source = tableRow(m_encoder.get(), token, m * tableBytes, kOverflow);
  if (source == nullptr) return;
  if (isIdentity(m_embeddingQuant, m_engineInputQuant)) {
    // The smaller of the two lengths bounds the copy, so it neither reads past the table row nor
    // writes past the output row.
    std::memcpy(row, source, std::min<size_t>(m * tableBytes, rowBytes));
    return;
  }
  // Back from table bytes to elements: 1024 bytes at an elementSize of 0.5 are 2048 elements.
  size_t count = static_cast<size_t>(static_cast<double>(m * tableBytes) / m_embeddingQuant.elementSize);
  // Never more than the row holds, whatever the engine input's type has become.
  const size_t width = outputWidth(embeddingTypeOf(m_engineInputQuant.dataType));
  // quantizeEmbedding takes the output type from the members and not from outputBytes, so the two
  // can differ. If a rule with 1-byte output meets a 16-bit engine type, a 4096-byte row gives
  // 4096 elements, cut here to 2048.
  if (width > 0) count = std::min(count, rowBytes / width);
  quantizeEmbedding(reinterpret_cast<const char*>(source), row, count);
}

// Per-layer counterpart of convertEmbeddingRow. Table and engine rows hold the same number of
// elements, so n serves for both and elementSize plays no part.
void Dialog::convertPerLayerEmbeddingRow(int32_t token, void* row, uint32_t rowBytes, uint32_t tableBytes,
                                         uint32_t outputBytes) {
  if (outputBytes == 4) {
    const uint8_t* source = tableRow(m_perLayerEncoder.get(), token, rowBytes, kOverflow);
    if (source != nullptr) std::memcpy(row, source, rowBytes);
    return;
  }
  size_t n = rowBytes / outputBytes;
  const uint8_t* source = tableRow(m_perLayerEncoder.get(), token, n * tableBytes, kPerLayerOverflow);
  if (source == nullptr) return;
  if (isIdentity(m_perLayerEmbeddingQuant, m_perLayerEngineInputQuant)) {
    std::memcpy(row, source, std::min<size_t>(n * tableBytes, rowBytes));
    return;
  }
  const size_t width = outputWidth(embeddingTypeOf(m_perLayerEngineInputQuant.dataType));
  // Same bound as in convertEmbeddingRow: the member's type decides how wide the written elements
  // are.
  if (width > 0) n = std::min(n, rowBytes / width);
  quantizePerLayerEmbedding(reinterpret_cast<const char*>(source), row, n);
}

// Requantises count elements, not bytes, from the table's type to the engine's. The caller must
// provide a destination with room for count elements of the engine type, as nothing here checks
// it.
void Dialog::quantizeEmbedding(const char* source, void* destination, uint64_t count) {
  const EmbeddingType from = embeddingTypeOf(m_embeddingQuant.dataType);
  const EmbeddingType to = embeddingTypeOf(m_engineInputQuant.dataType);
  const double scale = m_embeddingQuant.requantScale;
  const int32_t offset = m_embeddingQuant.requantOffset;
  // A packed byte carries two elements, so these tables need their own routine; 2048 elements are
  // read from 1024 bytes.
  if (from == EmbeddingType::UFixed4) {
    if (!requantizeNibbles(reinterpret_cast<const uint8_t*>(source), to, destination, count, scale, offset)) {
      throw std::runtime_error("Unsupported requantization operation.");
    }
    return;
  }
  requantizeElements(from, to, source, destination, count, scale, offset);
}

// Unlike quantizeEmbedding it has no packed 4-bit branch and throws nothing itself. Being
// noexcept, it would end the process if an exception left it.
void Dialog::quantizePerLayerEmbedding(const char* source, void* destination, uint64_t count) noexcept {
  requantizeElements(embeddingTypeOf(m_perLayerEmbeddingQuant.dataType),
                     embeddingTypeOf(m_perLayerEngineInputQuant.dataType), source, destination, count,
                     m_perLayerEmbeddingQuant.requantScale, m_perLayerEmbeddingQuant.requantOffset);
}

// Describes the form in which a caller should supply embeddings. The engine's own quantisation is
// given only if the caller did not ask for float and the table is not float.
void Dialog::getInputQuantParam(std::string& dataType, double& scale, int32_t& offset, uint64_t& elementBytes,
                                bool floatRequested) const {
  if (!floatRequested && m_embeddingQuant.dataType != kFloat32) {
    dataType = m_engineInputQuant.dataType;
    scale = m_engineInputQuant.scale;
    offset = m_engineInputQuant.offset;
    elementBytes = m_embeddingInputBytes;
    return;
  }
  // Float values need no quantisation, hence the neutral scale 1.0 and offset 0.
  dataType = kFloat32;
  scale = 1.0;
  offset = 0;
  elementBytes = 4;
}

// Hands out the encoder's own table pointer without copying the table. True means that an encoder
// exists, not that its table is non-null; without one, both outputs are cleared.
bool Dialog::getEmbeddingLut(const void*& table, uint64_t& size) const {
  if (!m_encoder) {
    table = nullptr;
    size = 0;
    return false;
  }
  table = m_encoder->getEmbeddingLut();
  size = m_encoder->getEmbeddingLutSize();
  return true;
}

// The result is empty when no rule matches the current type pair. It is looked up anew on each
// call, so it follows changes to the quantisation members.
T2ECallback Dialog::defaultEmbeddingConversion() const {
  return findConversion(m_embeddingConversions, m_embeddingQuant, m_engineInputQuant);
}

T2ECallback Dialog::defaultPerLayerEmbeddingConversion() const {
  return findConversion(m_perLayerEmbeddingConversions, m_perLayerEmbeddingQuant, m_perLayerEngineInputQuant);
}

namespace {

// Requantises whole prompt rows into a buffer of the engine input's width.
template <class Quantize>
void requantizeRows(std::vector<uint8_t>& rows, const EmbeddingQuant& quant, const EngineInputQuant& engine,
                    uint64_t engineBytes, Quantize quantize) {
  // Float rows and rows already in the engine's form stay untouched, without an allocation.
  if (quant.dataType == kFloat32 || isIdentity(quant, engine)) return;
  // Elements in all rows together; row borders do not matter, because scale and offset are the
  // same for the whole table.
  size_t count = static_cast<size_t>(static_cast<double>(rows.size()) / quant.elementSize);
  std::vector<uint8_t> converted(count * engineBytes);
  const size_t width = outputWidth(embeddingTypeOf(engine.dataType));
  // Guards against an engineBytes smaller than the type's width: 100 elements at 1 byte give a
  // 100-byte buffer, and a 16-bit type then limits the count to 50.
  if (width > 0) count = std::min(count, converted.size() / width);
  quantize(reinterpret_cast<const char*>(rows.data()), converted.data(), count);
  // The caller's vector takes over the converted rows, and the old bytes are freed with the local
  // one.
  rows.swap(converted);
}

}  // namespace

// Converts in place, so it must run once per encoded prompt, before the rows are handed to the
// embedding query. A second call would requantise values that are already converted.
void Dialog::prepareEmbeddingRows(std::vector<uint8_t>& rows) {
  requantizeRows(rows, m_embeddingQuant, m_engineInputQuant, m_embeddingInputBytes,
                 [this](const char* s, void* d, size_t n) { quantizeEmbedding(s, d, n); });
}

void Dialog::preparePerLayerEmbeddingRows(std::vector<uint8_t>& rows) {
  requantizeRows(rows, m_perLayerEmbeddingQuant, m_perLayerEngineInputQuant, m_perLayerEmbeddingInputBytes,
                 [this](const char* s, void* d, size_t n) { quantizePerLayerEmbedding(s, d, n); });
}

}  // namespace dunmar
