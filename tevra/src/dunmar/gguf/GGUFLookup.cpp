// Metadata questions over a GGUFContext: key search, the "%s" integer getters and the text
// flags.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dunmar/gguf/GGUF.hpp"

namespace gguf {
namespace {

// Returned in place of a value, so a stored integer whose low 32 bits are all ones looks the same
// as a missing one.
constexpr uint32_t kMissing = 0xFFFFFFFFu;

// formatString() allocates with malloc, so the text must go back through free, not delete.
struct Freer {
  void operator()(char* text) const { std::free(text); }
};

// The result points into the context's own array and is valid only until the context is freed. A
// non-negative index already implies that context and metadata are non-null.
const GGUFKeyValue* findEntry(const GGUFContext* context, const char* key) {
  const int64_t index = findKey(context, key);
  return index < 0 ? nullptr : &context->metadata[index];
}

const GGUFKeyValue* findEntry(const GGUFContext* context, GGUFKeyType key) {
  // at() throws std::out_of_range for a key that has no text in the table. Keys with a "%s"
  // pattern go through architectureKey() first, since the raw pattern is not the name to search
  // for.
  return findEntry(context, keyNames().at(key).c_str());
}

bool isString(const GGUFKeyValue* entry) {
  return entry != nullptr && entry->type == static_cast<int32_t>(GGUFValueType::String);
}

// Bool and the floating types are left out, so such an entry gives the fallback instead of its
// bits read as an integer.
bool isInteger(int32_t type) {
  switch (static_cast<GGUFValueType>(type)) {
    case GGUFValueType::UInt8:
    case GGUFValueType::Int8:
    case GGUFValueType::UInt16:
    case GGUFValueType::Int16:
    case GGUFValueType::UInt32:
    case GGUFValueType::Int32:
    case GGUFValueType::UInt64:
    case GGUFValueType::Int64:
      return true;
    default:
      return false;
  }
}

bool stringEquals(const GGUFContext* context, GGUFKeyType key, const char* expected) {
  const GGUFKeyValue* entry = findEntry(context, key);
  return isString(entry) && entry->value.string != nullptr && std::strcmp(entry->value.string, expected) == 0;
}

// The "%s" key pattern with the architecture's name filled in, or null.
std::unique_ptr<char, Freer> architectureKey(const GGUFContext* context, GGUFKeyType key) {
  // With the architecture "llama", the pattern "%s.context_length" becomes "llama.context_length".
  const GGUFKeyValue* architecture = findEntry(context, GGUFKeyType::GeneralArchitecture);
  if (!isString(architecture)) return nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The patterns are the key table's own texts, each with one "%s".
  return std::unique_ptr<char, Freer>(formatString(keyNames().at(key).c_str(), architecture->value.string));
#pragma GCC diagnostic pop
}

// The low 32 bits of an integer entry as stored, or `fallback` when the architecture, the
// entry or an integer value is missing.
uint32_t architectureInteger(const GGUFContext* context, GGUFKeyType key, uint32_t fallback) {
  const auto name = architectureKey(context, key);
  if (!name) return fallback;
  const GGUFKeyValue* entry = findEntry(context, name.get());
  if (entry == nullptr || !isInteger(entry->type)) return fallback;
  uint32_t low = 0;  // the value area is zero beyond a narrower value
  // Values are little-endian, so the first four bytes are the low ones: a UInt64 of 4294967300
  // yields 4. Narrower values are not sign-extended: an Int8 of -1 yields 255.
  std::memcpy(&low, entry->value.raw, sizeof low);
  return low;
}

}  // namespace

// The caller owns the result and releases it with std::free. Null means a null format, a
// formatting error or no memory.
char* formatString(const char* format, ...) {
  if (format == nullptr) return nullptr;
  va_list args;
  va_start(args, format);
  va_list measure;
  // The measuring pass uses up its argument list, so it works on a copy and leaves args fresh for
  // the real write.
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  char* text = nullptr;
  if (length >= 0) {
    // The measured length excludes the terminator: "llama.block_count" measures 17 and needs 18
    // bytes.
    text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (text != nullptr && std::vsnprintf(text, static_cast<size_t>(length) + 1, format, args) != length) {
      std::free(text);
      text = nullptr;
    }
  }
  va_end(args);
  return text;
}

// A linear, case-sensitive scan where the first match wins if a key is repeated. Entries without a
// name are skipped.
int64_t findKey(const GGUFContext* context, const char* key) {
  if (context == nullptr || key == nullptr || context->metadata == nullptr) return -1;
  for (uint64_t i = 0; i < context->metadataCount; ++i) {
    const char* name = context->metadata[i].key;
    if (name != nullptr && std::strcmp(name, key) == 0) return static_cast<int64_t>(i);
  }
  return -1;
}

uint32_t getContextLength(const GGUFContext* context) {
  return architectureInteger(context, GGUFKeyType::ContextLength, kMissing);
}

uint32_t getBlockCount(const GGUFContext* context) {
  return architectureInteger(context, GGUFKeyType::BlockCount, kMissing);
}

uint32_t getEmbeddingLength(const GGUFContext* context) {
  return architectureInteger(context, GGUFKeyType::EmbeddingLength, kMissing);
}

uint32_t getHeadCount(const GGUFContext* context) {
  return architectureInteger(context, GGUFKeyType::AttentionHeadCount, kMissing);
}

uint32_t getHeadCountKv(const GGUFContext* context) {
  // The plain head count is the fallback: with head_count 32 and no head_count_kv the answer is
  // 32, and with neither it is kMissing.
  return architectureInteger(context, GGUFKeyType::AttentionHeadCountKv, getHeadCount(context));
}

// Read only from its own key; nothing is derived from the embedding length and the head count when
// it is absent.
uint32_t getEmbeddingPerHead(const GGUFContext* context) {
  return architectureInteger(context, GGUFKeyType::EmbeddingPerHead, kMissing);
}

bool isCrossAttentionDecoder(const GGUFContext* context) {
  return stringEquals(context, GGUFKeyType::GeneralArchitecture, "cross_attention_decoder");
}

bool isRopeAoS(const GGUFContext* context) {
  return stringEquals(context, GGUFKeyType::OperationRopeComplexOrganization, "AoS");
}

bool isF16Model(const GGUFContext* context) {
  if (context == nullptr || context->tensors == nullptr) return false;
  constexpr uint32_t kF16 = 1;
  for (uint64_t i = 0; i < context->tensorCount; ++i) {
    // One match is enough, and only one-dimensional tensors count: a two-dimensional tensor of the
    // same type does not make this true.
    if (context->tensors[i].dimensionCount == 1 && context->tensors[i].type == kF16) return true;
  }
  return false;
}

}  // namespace gguf
