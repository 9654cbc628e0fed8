/*
 * Turns token ids into embedding rows by copying them out of a byte table. The constructor fixes
 * the row size and fills the table from a file or by formula, and encoding then only reads it.
 * Text becomes ids first and goes through the token overload, so both forms share the range check
 * and the failEncoding() switch.
 */
#include "support/LutEncoder.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "dunmar/encoders/EncoderFactory.hpp"
#include "support/DialogFixtures.hpp"

namespace tevra::test {

namespace {

template <class T>
void put(std::vector<uint8_t>& out, size_t k, T value) {
  // `k` counts elements of T, not bytes.
  std::memcpy(out.data() + k * sizeof(T), &value, sizeof(T));
}

// A width of 8 gives 32 bytes as float, 16 for either 16-bit type and 4 for packed 4-bit. Any
// other name, the empty one included, counts one byte per element.
size_t rowBytesOf(const std::string& dataType, size_t width) {
  if (dataType == "QNN_DATATYPE_FLOAT_32") return width * 4;
  if (dataType.find("_16") != std::string::npos) return width * 2;
  if (dataType == "QNN_DATATYPE_UFIXED_POINT_4") return width / 2;
  return width;
}

}  // namespace

std::vector<uint8_t> lutTableBytes(const std::string& dataType, size_t rows, size_t width) {
  const size_t elements = rows * width;
  // Starts zeroed, so a type with no branch below yields a table of zeros.
  std::vector<uint8_t> out(rows * rowBytesOf(dataType, width));
  for (size_t k = 0; k < elements; ++k) {
    if (dataType == "QNN_DATATYPE_FLOAT_32") {
      put(out, k, static_cast<float>(k) * 0.25f);
    } else if (dataType == "QNN_DATATYPE_UFIXED_POINT_8") {
      put(out, k, static_cast<uint8_t>(k % 256));
    } else if (dataType == "QNN_DATATYPE_SFIXED_POINT_8") {
      put(out, k, static_cast<int8_t>(static_cast<int>(k % 256) - 128));
    } else if (dataType == "QNN_DATATYPE_UFIXED_POINT_16") {
      // Element 2000 is 74000 mod 65536 = 8464; the signed type stores 8464 - 32768 = -24304.
      put(out, k, static_cast<uint16_t>(k * 37 % 65536));
    } else if (dataType == "QNN_DATATYPE_SFIXED_POINT_16") {
      put(out, k, static_cast<int16_t>(static_cast<int>(k * 37 % 65536) - 32768));
    }
  }
  if (dataType == "QNN_DATATYPE_UFIXED_POINT_4") {
    for (size_t j = 0; j < out.size(); ++j) out[j] = static_cast<uint8_t>(j * 7 % 256);
  }
  return out;
}

bool& LutEncoder::failEncoding() {
  // One flag for all instances; it stays set until a test clears it.
  static bool fail = false;
  return fail;
}

LutEncoder::LutEncoder(const std::shared_ptr<dunmar::Env>& env, const nlohmann::json& config)
    : Encoder(env, "lut", config) {
  const nlohmann::json context = config.value("context", nlohmann::json::object());
  // A "context" that is not an object is treated as absent, because value() would throw on it.
  const std::string dataType = context.is_object() ? context.value("embedding-datatype", "") : "";
  // Through the C configuration the row width is "context"."n-embd" and the file "lut-path".
  const size_t width = config.value("width", context.is_object() ? context.value("n-embd", size_t{8}) : size_t{8});
  m_rowBytes = rowBytesOf(dataType, width);
  const char* fileKey = config.contains("file") ? "file" : "lut-path";
  if (config.contains(fileKey)) {
    std::ifstream in(config.at(fileKey).get<std::string>(), std::ios::binary);
    if (!in) throw std::runtime_error("lut: cannot read the table file");
    m_table.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    m_table = lutTableBytes(dataType, config.value("rows", size_t{16}), width);
  }
}

bool LutEncoder::encode(const std::string& text, std::vector<uint8_t>& embeddings, std::vector<int32_t>& tokens) {
  std::vector<int32_t> ids;
  for (char c : text) ids.push_back(charToken(c));
  if (!encode(ids, embeddings)) return false;
  // Appended only after success, so a failed call leaves the caller's tokens as they were.
  tokens.insert(tokens.end(), ids.begin(), ids.end());
  return true;
}

bool LutEncoder::encode(const std::vector<int32_t>& tokens, std::vector<uint8_t>& embeddings) {
  if (failEncoding()) return false;
  // A row size of 0 gives no rows instead of a division by zero; a partial row at the end of a
  // file is not addressable.
  const size_t rows = m_rowBytes ? m_table.size() / m_rowBytes : 0;
  // All ids are checked before the first copy, so a refused call adds nothing to the embeddings.
  for (int32_t t : tokens) {
    if (t < 0 || static_cast<size_t>(t) >= rows) return false;
  }
  for (int32_t t : tokens) {
    // With 32-byte rows, token 3 appends bytes 96 to 127 of the table.
    const auto begin = m_table.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(t) * m_rowBytes);
    embeddings.insert(embeddings.end(), begin, begin + static_cast<std::ptrdiff_t>(m_rowBytes));
  }
  return true;
}

void registerLutEncoder() {
  dunmar::detail::registerTestEncoder(
      "lut", [](const std::shared_ptr<dunmar::Env>& env, const nlohmann::json& config) {
        return std::make_unique<LutEncoder>(env, config);
      });
}

void unregisterLutEncoder() { dunmar::detail::registerTestEncoder("lut", nullptr); }

}  // namespace tevra::test
