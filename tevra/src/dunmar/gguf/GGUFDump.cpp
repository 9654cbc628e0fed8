// The text rendering of a GGUFContext, for diagnosis.
#include <cstring>
#include <iomanip>
#include <sstream>

#include "dunmar/gguf/GGUF.hpp"

namespace gguf {
namespace {

// This is a minimum width: shorter names are padded on the left, longer ones are printed whole and
// push the rest of the row along. The stream forgets a width after one insertion, so each row sets
// it again.
constexpr int kNameWidth = 50;

// Copies the bytes out instead of casting the pointer, which avoids alignment and aliasing
// trouble. T must match the entry's type and fit in the raw area.
template <typename T>
T stored(const GGUFKeyValue& entry) {
  T value{};
  std::memcpy(&value, entry.value.raw, sizeof value);
  return value;
}

// The value of a scalar or STRING entry; false for any other type.
bool writeValue(std::ostream& out, const GGUFKeyValue& entry) {
  switch (static_cast<GGUFValueType>(entry.type)) {
    case GGUFValueType::UInt8:
    case GGUFValueType::Bool:
      // Widened because a stream prints a uint8_t as a character: 65 would come out as "A". Bool
      // shares the path and prints as a number.
      out << static_cast<unsigned>(stored<uint8_t>(entry));
      return true;
    case GGUFValueType::Int8:
      out << static_cast<int>(stored<int8_t>(entry));
      return true;
    case GGUFValueType::UInt16:
      out << stored<uint16_t>(entry);
      return true;
    case GGUFValueType::Int16:
      out << stored<int16_t>(entry);
      return true;
    case GGUFValueType::UInt32:
      out << stored<uint32_t>(entry);
      return true;
    case GGUFValueType::Int32:
      out << stored<int32_t>(entry);
      return true;
    case GGUFValueType::UInt64:
      out << stored<uint64_t>(entry);
      return true;
    case GGUFValueType::Int64:
      out << stored<int64_t>(entry);
      return true;
    case GGUFValueType::Float32:
      out << stored<float>(entry);
      return true;
    case GGUFValueType::Float64:
      out << stored<double>(entry);
      return true;
    case GGUFValueType::String:
      // Streaming a null char pointer is undefined, so a null string is written as empty text.
      out << (entry.value.string != nullptr ? entry.value.string : "");
      return true;
    // Type codes outside the enum match no case and also end at the false below.
    case GGUFValueType::Array:
      break;
  }
  return false;
}

}  // namespace

std::string dumpContext(const GGUFContext* context) {
  std::ostringstream out;
  if (context == nullptr) return out.str();
  out << "magic         : ";
  // Written by its size because the magic is a fixed array with no terminating NUL to stop at.
  out.write(context->magic, sizeof context->magic);
  out << "\n";
  out << "version       : " << context->version << "\n";
  out << "ti_data_count : " << context->tensorCount << "\n";
  out << "kv_data_count : " << context->metadataCount << "\n";
  // The null test lets a context that has a count but no array print its header and skip the rows.
  for (uint64_t i = 0; context->metadata != nullptr && i < context->metadataCount; ++i) {
    const GGUFKeyValue& entry = context->metadata[i];
    out << "KEY :    " << std::setw(kNameWidth) << (entry.key != nullptr ? entry.key : "");
    if (entry.type == static_cast<int32_t>(GGUFValueType::Array)) {
      out << "\t VALUE : ARR TYPE " << entry.value.array.type << " LENGTH " << entry.value.array.count << "\n";
    } else {
      // The value goes to a stream of its own first, so the label is written only once
      // writeValue() has accepted the type.
      std::ostringstream value;
      if (writeValue(value, entry)) out << "\t VALUE : " << value.str() << "\n";
    }
  }
  for (uint64_t i = 0; context->tensors != nullptr && i < context->tensorCount; ++i) {
    const GGUFTensorInfo& tensor = context->tensors[i];
    out << "TENSOR : " << std::setw(kNameWidth) << (tensor.name != nullptr ? tensor.name : "") << "\t "
        << tensor.type << "\t [ ";
    // The limit of 4 keeps a larger count from reading past the slots. Dimensions appear in slot
    // order, the reverse of the file's: dims 4096 and 32 print as "[ 4096 32 ]".
    for (uint32_t d = 0; d < tensor.dimensionCount && d < 4; ++d) out << tensor.dims[d] << " ";
    out << "]\t OFFSET : " << tensor.offset << "\n";
  }
  out << "\n";
  return out.str();
}

}  // namespace gguf
