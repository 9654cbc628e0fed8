// Reader of GGUF model files: the header, the typed metadata and the tensor descriptions of a
// file in one record (the tensor data is never read), the metadata questions the CPU model
// asks, and a text rendering for diagnosis.
//
// The record is plain data owned through raw pointers, allocated with the C allocator and
// released with `freeContext`. Every read is bounded by the bytes left in the file before
// anything is allocated; a failure is a false or sentinel result, never an exception.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace gguf {

// The metadata value types, numbered as the file format does.
enum class GGUFValueType : int32_t {
  UInt8 = 0,
  Int8 = 1,
  UInt16 = 2,
  Int16 = 3,
  UInt32 = 4,
  Int32 = 5,
  Float32 = 6,
  Bool = 7,
  String = 8,
  Array = 9,
  UInt64 = 10,
  Int64 = 11,
  Float64 = 12,
};

// The metadata keys the reader knows; `keyNames` gives their texts ("%s" standing for the
// value of "general.architecture").
enum class GGUFKeyType : int32_t {
  GeneralArchitecture = 0,
  GeneralQuantizationVersion,
  GeneralAlignment,
  GeneralName,
  GeneralTokenizer,
  GeneralHfHubModelId,
  GeneralFileType,
  GeneralOutput,
  SizeVocabulary,
  ArchitectureConnector,
  ArchitectureGating,
  ContextLength,
  EmbeddingLength,
  EmbeddingPerHead,
  BlockCount,
  FeedForwardLength,
  OperationNormalization,
  OperationActivation,
  OperationPositionalEmbedding,
  OperationWpeOffset,
  OperationRopeComplexOrganization,
  OperationNormalizationEpsilon,
  OperationAttentionMode,
  OperationRopeScalingFactorShort,
  OperationRopeScalingFactorLong,
  OperationRopeScalingAttnFactor,
  AttentionHeadCount,
  AttentionHeadCountKv,
  AttentionLayerNormEpsilon,
  RopeDimensionCount,
  RopeFreqBase,
  RopeScaleLinear,
  TokenizerModel,
  TokenizerTokens,
  TokenizerScores,
  TokenizerBosTokenId,
  TokenizerEosTokenId,
  TokenizerUnkTokenId,
  TokenizerSepTokenId,
  TokenizerPadTokenId,
  TokenizerClsTokenId,
  LoraAlpha,
  LoraRank,
};

// Size of one element of the type in memory (a STRING element is one text pointer); all ones
// for ARRAY and for codes outside the table.
uint64_t valueTypeSize(GGUFValueType type);

// The 43 key texts, built on first use and read-only afterwards.
const std::map<GGUFKeyType, std::string>& keyNames();

// An ARRAY value: `count` elements of `type` in `data` (count times the element size bytes;
// STRING elements are owned NUL-terminated texts held by pointer). `data` may be null when
// `count` is 0.
struct GGUFArray {
  int32_t type;
  uint64_t count;
  void* data;
};

// One metadata entry. A scalar (UINT8 .. BOOL, UINT64 .. FLOAT64) fills the first
// valueTypeSize bytes of `raw` as stored in the file (little-endian), the rest stays 0; a
// STRING is an owned NUL-terminated text; an ARRAY is `array`.
struct GGUFKeyValue {
  char* key;
  int32_t type;
  union {
    unsigned char raw[8];
    char* string;
    GGUFArray array;
  } value;
};

// One tensor description. `dims` holds the file's dimensions in reverse order (the first in
// the file lands in slot dimensionCount - 1); slots from dimensionCount on are 0.
struct GGUFTensorInfo {
  char* name;
  uint32_t dimensionCount;  // at most 4
  uint64_t dims[4];
  uint32_t type;    // tensor type, 1 is F16
  uint64_t offset;  // as stored, relative to the tensor data
};

// A parsed file; it never changes between `readFile` and `freeContext`.
struct GGUFContext {
  char magic[4];
  uint32_t version;
  uint64_t tensorCount;
  uint64_t metadataCount;
  GGUFKeyValue* metadata;   // metadataCount entries in file order
  GGUFTensorInfo* tensors;  // tensorCount entries in file order
};

// Reads the file at `path`. True and a new context in `out`; false and `out` untouched on any
// failure (missing file, short read, more than 4 dimensions, a value type outside 0 to 12, a
// count or length beyond the bytes left in the file, allocation failure). The magic and the
// version are kept, not checked.
bool readFile(const char* path, GGUFContext** out);

// Releases the context and everything it owns; null does nothing.
void freeContext(GGUFContext* context);

// A newly allocated NUL-terminated text the caller releases with free(), or null when
// formatting or allocation fails.
char* formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Index of the first metadata entry whose key equals `key` exactly, or -1 (also for a null
// context or key).
int64_t findKey(const GGUFContext* context, const char* key);

// Integer values of the "%s" keys: the low 32 bits of an integer entry, or 0xFFFFFFFF when
// there is no STRING architecture, no such entry or the entry is not an integer.
// `getHeadCountKv` falls back to `getHeadCount`.
uint32_t getContextLength(const GGUFContext* context);
uint32_t getBlockCount(const GGUFContext* context);
uint32_t getEmbeddingLength(const GGUFContext* context);
uint32_t getHeadCount(const GGUFContext* context);
uint32_t getHeadCountKv(const GGUFContext* context);
uint32_t getEmbeddingPerHead(const GGUFContext* context);

// True when "general.architecture" is the STRING "cross_attention_decoder".
bool isCrossAttentionDecoder(const GGUFContext* context);
// True when "model.operation.rope_complex_organization" is the STRING "AoS".
bool isRopeAoS(const GGUFContext* context);
// True when some tensor has exactly one dimension and tensor type 1 (F16).
bool isF16Model(const GGUFContext* context);

// The context as text, one line per header field, metadata entry and tensor.
std::string dumpContext(const GGUFContext* context);

}  // namespace gguf
