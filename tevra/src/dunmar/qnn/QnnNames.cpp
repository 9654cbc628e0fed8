/*
 * Translates between numeric QNN codes and their text names, and answers questions about the width
 * and kind of data types. Everything rests on constant tables that are searched row by row: the
 * get functions go from code to name and return a placeholder text when no row fits, and the parse
 * functions go from name to code and return a fallback code. Several parsers take only the leading
 * rows of a table, so the order of the rows matters as much as their content. There is no mutable
 * state, so the functions can be called in any order and from several threads at once.
 */
#include "dunmar/qnn/QnnNames.hpp"

#include <cstring>

namespace dunmar {

namespace {

// Serves both as the code of the undefined rows and as the default result of the parsers. It is
// the largest value of a signed 32-bit integer, so it keeps its value when converted to one.
constexpr uint32_t kUndefined = 0x7FFFFFFF;

// Pairs one code with one name. The names are string literals, so a pointer handed out by a lookup
// stays valid for the whole run and must not be freed.
struct Row {
  uint32_t code;
  const char* name;
};

// Compares codes instead of indexing by them, because several tables have gaps: in
// kTensorDataFormats code 3 sits at index 2. The table size N is deduced from the array argument,
// so a new row is searched without further changes here.
template <size_t N>
const char* nameOf(const Row (&rows)[N], uint32_t code, const char* fallback = "UNKNOWN") {
  for (const Row& r : rows)
    if (r.code == code) return r.name;
  return fallback;
}

// Looks the text up among the first `known` rows.
template <size_t N>
uint32_t parseOf(const Row (&rows)[N], const std::string& text, size_t known = N,
                 uint32_t fallback = kUndefined) {
  // The text must match a whole name exactly, including case. The second bound keeps the loop
  // inside the table even if known is larger than N.
  for (size_t i = 0; i < known && i < N; ++i)
    if (text == rows[i].name) return rows[i].code;
  return fallback;
}

// Like Row, with the width of one element in bits. Width 0 marks entries without a fixed element
// size, which are the string and undefined types.
struct TypeRow {
  uint32_t code;
  const char* name;
  uint32_t bits;
};

// The last two hex digits of most codes read like the decimal width: 0x0016 is the 16-bit integer
// although its value is 22. The rule does not hold throughout, since BFLOAT_16 is 0x0226 and
// STRING is 0x0608, so the width is stored in its own column and must not be worked out from the
// code.
constexpr TypeRow kDataTypes[] = {
    {0x0002, "QNN_DATATYPE_INT_2", 2},
    {0x0004, "QNN_DATATYPE_INT_4", 4},
    {0x0008, "QNN_DATATYPE_INT_8", 8},
    {0x0016, "QNN_DATATYPE_INT_16", 16},
    {0x0032, "QNN_DATATYPE_INT_32", 32},
    {0x0064, "QNN_DATATYPE_INT_64", 64},
    {0x0102, "QNN_DATATYPE_UINT_2", 2},
    {0x0104, "QNN_DATATYPE_UINT_4", 4},
    {0x0108, "QNN_DATATYPE_UINT_8", 8},
    {0x0116, "QNN_DATATYPE_UINT_16", 16},
    {0x0132, "QNN_DATATYPE_UINT_32", 32},
    {0x0164, "QNN_DATATYPE_UINT_64", 64},
    {0x0204, "QNN_DATATYPE_FLOAT_4", 4},
    {0x0208, "QNN_DATATYPE_FLOAT_8", 8},
    {0x0216, "QNN_DATATYPE_FLOAT_16", 16},
    {0x0226, "QNN_DATATYPE_BFLOAT_16", 16},
    {0x0232, "QNN_DATATYPE_FLOAT_32", 32},
    {0x0264, "QNN_DATATYPE_FLOAT_64", 64},
    {0x0302, "QNN_DATATYPE_SFIXED_POINT_2", 2},
    {0x0304, "QNN_DATATYPE_SFIXED_POINT_4", 4},
    {0x0308, "QNN_DATATYPE_SFIXED_POINT_8", 8},
    {0x0316, "QNN_DATATYPE_SFIXED_POINT_16", 16},
    {0x0332, "QNN_DATATYPE_SFIXED_POINT_32", 32},
    {0x0402, "QNN_DATATYPE_UFIXED_POINT_2", 2},
    {0x0404, "QNN_DATATYPE_UFIXED_POINT_4", 4},
    {0x0408, "QNN_DATATYPE_UFIXED_POINT_8", 8},
    {0x0416, "QNN_DATATYPE_UFIXED_POINT_16", 16},
    {0x0432, "QNN_DATATYPE_UFIXED_POINT_32", 32},
    {0x0508, "QNN_DATATYPE_BOOL_8", 8},
    {0x0608, "QNN_DATATYPE_STRING", 0},
    {kUndefined, "QNN_DATATYPE_UNDEFINED", 0},
};

// Returns a pointer into the constant table, or null for a code without a row. Both the name and
// the width lookups go through here, so they agree on which types are known.
const TypeRow* findType(uint32_t code) {
  for (const TypeRow& r : kDataTypes)
    if (r.code == code) return &r;
  return nullptr;
}

// Maps a short spelling to a code. It serves parsing only; names for output come from kDataTypes.
struct TextRow {
  const char* text;
  uint32_t code;
};

// Several spellings may share one code: "int" and "int32" both give 0x0032, and "double" and
// "float64" both give 0x0264. A code therefore does not lead back to a single text. Each spelling
// should appear once, since the search stops at the first match.
constexpr TextRow kTypeTexts[] = {
    {"int2", 0x0002},      {"int4", 0x0004},       {"int8", 0x0008},
    {"int16", 0x0016},     {"int", 0x0032},        {"int32", 0x0032},
    {"int64", 0x0064},     {"uint2", 0x0102},      {"uint4", 0x0104},
    {"uint8", 0x0108},     {"uint16", 0x0116},     {"uint32", 0x0132},
    {"uint", 0x0132},      {"uint64", 0x0164},     {"float4", 0x0204},
    {"float4e2m1", 0x0204}, {"float8", 0x0208},    {"float16", 0x0216},
    {"bfloat16", 0x0226},  {"bfloat", 0x0226},     {"float32", 0x0232},
    {"float", 0x0232},     {"float64", 0x0264},    {"double", 0x0264},
    {"sfixed2", 0x0302},   {"sfixed4", 0x0304},    {"sfixed8", 0x0308},
    {"sfixed16", 0x0316},  {"sfixed32", 0x0332},   {"ufixed2", 0x0402},
    {"ufixed4", 0x0404},   {"ufixed8", 0x0408},    {"ufixed16", 0x0416},
    {"ufixed32", 0x0432},  {"bool", 0x0508},       {"string", 0x0608},
};

// The codes are spaced out and the steps are uneven, so a priority cannot be turned into a row
// index. parsePriority searches all nine rows, including the undefined one.
constexpr Row kPriorities[] = {
    {0, "QNN_PRIORITY_LOW"},           {50, "QNN_PRIORITY_NORMAL_LOW"},
    {100, "QNN_PRIORITY_NORMAL"},      {150, "QNN_PRIORITY_NORMAL_HIGH"},
    {200, "QNN_PRIORITY_HIGH"},        {300, "QNN_PRIORITY_HIGH_PLUS"},
    {400, "QNN_PRIORITY_CRITICAL"},    {500, "QNN_PRIORITY_CRITICAL_PLUS"},
    {kUndefined, "QNN_PRIORITY_UNDEFINED"},
};

// The undefined row has to stay last, because parseTensorVersion searches just the first two rows.
constexpr Row kTensorVersions[] = {
    {1, "QNN_TENSOR_VERSION_1"},
    {2, "QNN_TENSOR_VERSION_2"},
    {kUndefined, "QNN_TENSOR_VERSION_UNDEFINED"},
};

// parseTensorType reads the first eleven rows, codes 0 to 10. A row inserted among them would push
// the last of these names out of reach of the parser unless its count is raised too.
constexpr Row kTensorTypes[] = {
    {0, "QNN_TENSOR_TYPE_APP_WRITE"},
    {1, "QNN_TENSOR_TYPE_APP_READ"},
    {2, "QNN_TENSOR_TYPE_APP_READWRITE"},
    {3, "QNN_TENSOR_TYPE_NATIVE"},
    {4, "QNN_TENSOR_TYPE_STATIC"},
    {5, "QNN_TENSOR_TYPE_NULL"},
    {6, "QNN_TENSOR_TYPE_UPDATEABLE_STATIC"},
    {7, "QNN_TENSOR_TYPE_UPDATEABLE_NATIVE"},
    {8, "QNN_TENSOR_TYPE_UPDATEABLE_APP_WRITE"},
    {9, "QNN_TENSOR_TYPE_UPDATEABLE_APP_READ"},
    {10, "QNN_TENSOR_TYPE_UPDATEABLE_APP_READWRITE"},
    {11, "QNN_TENSOR_TYPE_OPTIONAL_APP_WRITE"},
    {12, "QNN_TENSOR_TYPE_OPTIONAL_APP_READ"},
    {13, "QNN_TENSOR_TYPE_OPTIONAL_APP_READWRITE"},
    {kUndefined, "QNN_TENSOR_TYPE_UNDEFINED"},
};

// Both real types come before the undefined row, and parseTensorMemType stops after them.
constexpr Row kTensorMemTypes[] = {
    {0, "QNN_TENSORMEMTYPE_RAW"},
    {1, "QNN_TENSORMEMTYPE_MEMHANDLE"},
    {kUndefined, "QNN_TENSORMEMTYPE_UNDEFINED"},
};

// Code 2 is absent, so from the third row on the code is one higher than the index. There is no
// undefined row either, which lets the parser search the table to its end.
constexpr Row kTensorDataFormats[] = {
    {0, "QNN_TENSOR_DATA_FORMAT_FLAT_BUFFER"},
    {1, "QNN_TENSOR_DATA_FORMAT_SPARSE"},
    {3, "QNN_TENSOR_DATA_FORMAT_MX"},
    {4, "QNN_TENSOR_DATA_FORMAT_UBWC_RGBA8888"},
    {5, "QNN_TENSOR_DATA_FORMAT_UBWC_NV12"},
    {6, "QNN_TENSOR_DATA_FORMAT_UBWC_NV12_Y"},
    {7, "QNN_TENSOR_DATA_FORMAT_UBWC_NV12_UV"},
    {8, "QNN_TENSOR_DATA_FORMAT_HMX_WEIGHT_LAYOUT"},
    {9, "QNN_TENSOR_DATA_FORMAT_UBWC_NV124R"},
    {10, "QNN_TENSOR_DATA_FORMAT_UBWC_NV124R_Y"},
    {11, "QNN_TENSOR_DATA_FORMAT_UBWC_NV124R_UV"},
    {12, "QNN_TENSOR_DATA_FORMAT_UBWC_P010"},
    {13, "QNN_TENSOR_DATA_FORMAT_UBWC_P010_Y"},
    {14, "QNN_TENSOR_DATA_FORMAT_UBWC_P010_UV"},
    {15, "QNN_TENSOR_DATA_FORMAT_UBWC_P016"},
    {16, "QNN_TENSOR_DATA_FORMAT_UBWC_P016_Y"},
    {17, "QNN_TENSOR_DATA_FORMAT_UBWC_P016_UV"},
    {18, "QNN_TENSOR_DATA_FORMAT_UBWC_TP10"},
    {19, "QNN_TENSOR_DATA_FORMAT_UBWC_TP10_Y"},
    {20, "QNN_TENSOR_DATA_FORMAT_UBWC_TP10_UV"},
    {21, "QNN_TENSOR_DATA_FORMAT_UBWC_TBAYER10_1X1"},
    {22, "QNN_TENSOR_DATA_FORMAT_UBWC_TBAYER10_2X2"},
    {23, "QNN_TENSOR_DATA_FORMAT_UBWC_TBAYER10_3X3"},
    {24, "QNN_TENSOR_DATA_FORMAT_UBWC_TBAYER10_4X4"},
    {25, "QNN_TENSOR_DATA_FORMAT_UBWC_BAYER16_10BPS_1X1"},
    {26, "QNN_TENSOR_DATA_FORMAT_UBWC_BAYER16_10BPS_2X2"},
    {27, "QNN_TENSOR_DATA_FORMAT_UBWC_BAYER16_10BPS_4X4"},
    {28, "QNN_TENSOR_DATA_FORMAT_UBWC_BAYER16_12BPS_1X1"},
    {29, "QNN_TENSOR_DATA_FORMAT_UBWC_BAYER16_12BPS_2X2"},
    {30, "QNN_TENSOR_DATA_FORMAT_UBWC_BAYER16_12BPS_4X4"},
    {31, "QNN_TENSOR_DATA_FORMAT_UBWC_BAYER16_14BPS_1X1"},
    {32, "QNN_TENSOR_DATA_FORMAT_UBWC_BAYER16_14BPS_2X2"},
    {33, "QNN_TENSOR_DATA_FORMAT_UBWC_BAYER16_14BPS_4X4"},
    {34, "QNN_TENSOR_DATA_FORMAT_UBWC_BAYER16_16BPS_1X1"},
    {35, "QNN_TENSOR_DATA_FORMAT_UBWC_BAYER16_16BPS_2X2"},
    {36, "QNN_TENSOR_DATA_FORMAT_UBWC_BAYER16_16BPS_4X4"},
};

constexpr Row kSparseLayouts[] = {
    {0, "QNN_SPARSE_LAYOUT_HYBRID_COO"},
    {kUndefined, "QNN_SPARSE_LAYOUT_UNDEFINED"},
};

// The first three rows are versions; the undefined row gives kUndefined a name of its own in place
// of "UNKNOWN".
constexpr Row kBinaryInfoVersions[] = {
    {1, "QNN_SYSTEM_CONTEXT_BINARY_INFO_VERSION_1"},
    {2, "QNN_SYSTEM_CONTEXT_BINARY_INFO_VERSION_2"},
    {3, "QNN_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3"},
    {kUndefined, "QNN_SYSTEM_CONTEXT_BINARY_INFO_UNDEFINED"},
};

constexpr Row kGraphInfoVersions[] = {
    {1, "QNN_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_1"},
    {2, "QNN_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_2"},
    {3, "QNN_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_3"},
    {kUndefined, "QNN_SYSTEM_CONTEXT_GRAPH_INFO_UNDEFINED"},
};

constexpr Row kDefinitions[] = {
    {0, "QNN_DEFINITION_IMPL_GENERATED"},
    {1, "QNN_DEFINITION_DEFINED"},
    {kUndefined, "QNN_DEFINITION_UNDEFINED"},
};

// Code 7 is absent, so code 8 sits at index 7. Twelve rows come before the undefined one, and
// parseQuantizationEncoding relies on that number.
constexpr Row kQuantEncodings[] = {
    {0, "QNN_QUANTIZATION_ENCODING_SCALE_OFFSET"},
    {1, "QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET"},
    {2, "QNN_QUANTIZATION_ENCODING_BW_SCALE_OFFSET"},
    {3, "QNN_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET"},
    {4, "QNN_QUANTIZATION_ENCODING_BLOCK"},
    {5, "QNN_QUANTIZATION_ENCODING_BLOCKWISE_EXPANSION"},
    {6, "QNN_QUANTIZATION_ENCODING_VECTOR"},
    {8, "QNN_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET_MAPPED"},
    {9, "QNN_QUANTIZATION_ENCODING_BW_BLOCK_MAPPED"},
    {10, "QNN_QUANTIZATION_ENCODING_BW_BLOCKWISE_EXPANSION_MAPPED"},
    {11, "QNN_QUANTIZATION_ENCODING_BW_FLOAT_BLOCK"},
    {12, "QNN_QUANTIZATION_ENCODING_MICROSCALING"},
    {kUndefined, "QNN_QUANTIZATION_ENCODING_UNDEFINED"},
};

constexpr Row kEncodingMappings[] = {
    {0, "QNN_QUANTIZATION_ENCODING_MAPPING_STANDARD_SYMMETRIC"},
    {1, "QNN_QUANTIZATION_ENCODING_MAPPING_ASYMMETRIC_PLUS_ONE"},
    {2, "QNN_QUANTIZATION_ENCODING_MAPPING_LINEAR_SYMMETRIC_EXCLUDE_ZERO"},
    {kUndefined, "QNN_QUANTIZATION_ENCODING_MAPPING_UNDEFINED"},
};

constexpr Row kFloatEncodings[] = {
    {0, "QNN_FLOAT_ENCODING_MXFP8_E5M2"},
    {1, "QNN_FLOAT_ENCODING_MXFP8_E4M3"},
    {2, "QNN_FLOAT_ENCODING_MXFP6_E3M2"},
    {3, "QNN_FLOAT_ENCODING_MXFP6_E2M3"},
    {4, "QNN_FLOAT_ENCODING_MXFP4_E2M1"},
    {kUndefined, "QNN_FLOAT_ENCODING_UNDEFINED"},
};

// Each group row stands ahead of the properties that belong to it. The numbering has gaps inside
// the groups as well, such as the step from 101 to 105, so rows are found by code alone.
constexpr Row kProperties[] = {
    {1, "QNN_PROPERTY_GROUP_CORE"},
    {101, "QNN_PROPERTY_GROUP_BACKEND"},
    {105, "QNN_PROPERTY_BACKEND_SUPPORT_OP_PACKAGE"},
    {106, "QNN_PROPERTY_BACKEND_SUPPORT_PLATFORM_OPTIONS"},
    {107, "QNN_PROPERTY_BACKEND_SUPPORT_COMPOSITION"},
    {201, "QNN_PROPERTY_GROUP_CONTEXT"},
    {202, "QNN_PROPERTY_CONTEXT_SUPPORT_CACHING"},
    {205, "QNN_PROPERTY_CONTEXT_SUPPORT_CONFIGURATION"},
    {206, "QNN_PROPERTY_CONTEXT_SUPPORT_CONFIG_ENABLE_GRAPHS"},
    {207, "QNN_PROPERTY_CONTEXT_SUPPORT_CONFIG_MEMORY_LIMIT_HINT"},
    {208, "QNN_PROPERTY_CONTEXT_SUPPORT_CONFIG_PERSISTENT_BINARY"},
    {209, "QNN_PROPERTY_CONTEXT_SUPPORT_CONFIG_BINARY_COMPATIBILITY_TYPE"},
    {210, "QNN_PROPERTY_CONTEXT_SUPPORT_VALIDATE_BINARY"},
    {211, "QNN_PROPERTY_CONTEXT_SUPPORT_CREATE_FROM_BINARY_WITH_SIGNALS"},
    {301, "QNN_PROPERTY_GROUP_GRAPH"},
    {302, "QNN_PROPERTY_GRAPH_SUPPORT_CONFIG"},
    {303, "QNN_PROPERTY_GRAPH_SUPPORT_SIGNALS"},
    {304, "QNN_PROPERTY_GRAPH_SUPPORT_ASYNC_EXECUTION"},
    {305, "QNN_PROPERTY_GRAPH_SUPPORT_NULL_INPUTS"},
    {306, "QNN_PROPERTY_GRAPH_SUPPORT_PRIORITY_CONTROL"},
    {307, "QNN_PROPERTY_GRAPH_SUPPORT_FINALIZE_SIGNAL"},
    {308, "QNN_PROPERTY_GRAPH_SUPPORT_EXECUTE_SIGNAL"},
    {309, "QNN_PROPERTY_GRAPH_SUPPORT_EXECUTE_ASYNC_SIGNAL"},
    {310, "QNN_PROPERTY_GRAPH_SUPPORT_CONTINUOUS_PROFILING"},
    {311, "QNN_PROPERTY_GRAPH_SUPPORT_EXECUTE"},
    {312, "QNN_PROPERTY_GRAPH_SUPPORT_BATCH_MULTIPLE"},
    {313, "QNN_PROPERTY_GRAPH_SUPPORT_EXECUTE_PER_API_PROFILING"},
    {314, "QNN_PROPERTY_GRAPH_SUPPORT_SUBGRAPH"},
    {315, "QNN_PROPERTY_GRAPH_SUPPORT_PROFILING_STATE"},
    {316, "QNN_PROPERTY_GRAPH_SUPPORT_SET_PROFILING_NUM_EXECUTIONS"},
    {317, "QNN_PROPERTY_GRAPH_SUPPORT_ENV_OPTION_BIND_MEM_HANDLES"},
    {318, "QNN_PROPERTY_GRAPH_SUPPORT_ENV_OPTION_POPULATE_CLIENT_BUFS"},
    {319, "QNN_PROPERTY_GRAPH_SUPPORT_FINALIZE_DESERIALIZED_GRAPH"},
    {320, "QNN_PROPERTY_GRAPH_SUPPORT_CUSTOM_PROPERTY"},
    {321, "QNN_PROPERTY_GRAPH_SUPPORT_EARLY_TERMINATION"},
    {401, "QNN_PROPERTY_GROUP_OP_PACKAGE"},
    {402, "QNN_PROPERTY_OP_PACKAGE_SUPPORTS_VALIDATION"},
    {403, "QNN_PROPERTY_OP_PACKAGE_SUPPORTS_OP_IMPLS"},
    {404, "QNN_PROPERTY_OP_PACKAGE_SUPPORTS_DUPLICATE_NAMES"},
    {501, "QNN_PROPERTY_GROUP_TENSOR"},
    {502, "QNN_PROPERTY_TENSOR_SUPPORT_MEMHANDLE_TYPE"},
    {503, "QNN_PROPERTY_TENSOR_SUPPORT_CONTEXT_TENSORS"},
    {504, "QNN_PROPERTY_TENSOR_SUPPORT_DYNAMIC_DIMENSIONS"},
    {505, "QNN_PROPERTY_TENSOR_SUPPORT_SPARSITY"},
    {1001, "QNN_PROPERTY_GROUP_ERROR"},
    {1002, "QNN_PROPERTY_ERROR_GET_VERBOSE_MESSAGE"},
    {1101, "QNN_PROPERTY_GROUP_MEMORY"},
    {1102, "QNN_PROPERTY_MEMORY_SUPPORT_MEM_TYPE_ION"},
    {1103, "QNN_PROPERTY_MEMORY_SUPPORT_MEM_TYPE_CUSTOM"},
    {1104, "QNN_PROPERTY_MEMORY_SUPPORT_MEM_TYPE_DMA_BUF"},
    {1201, "QNN_PROPERTY_GROUP_SIGNAL"},
    {1202, "QNN_PROPERTY_SIGNAL_SUPPORT_ABORT"},
    {1203, "QNN_PROPERTY_SIGNAL_SUPPORT_TIMEOUT"},
    {1301, "QNN_PROPERTY_GROUP_LOG"},
    {1302, "QNN_PROPERTY_LOG_SUPPORTS_DEFAULT_STREAM"},
    {1401, "QNN_PROPERTY_GROUP_PROFILE"},
    {1402, "QNN_PROPERTY_PROFILE_SUPPORT_CUSTOM_CONFIG"},
    {1403, "QNN_PROPERTY_PROFILE_SUPPORT_MAX_EVENTS_CONFIG"},
    {1404, "QNN_PROPERTY_PROFILE_SUPPORTS_EXTENDED_EVENT"},
    {1405, "QNN_PROPERTY_PROFILE_SUPPORT_OPTRACE_CONFIG"},
    {1501, "QNN_PROPERTY_GROUP_DEVICE"},
    {1502, "QNN_PROPERTY_DEVICE_SUPPORT_INFRASTRUCTURE"},
    {2001, "QNN_PROPERTY_GROUP_CUSTOM"},
};
// Stops the build when a row is added or lost without the count being updated along with it.
static_assert(sizeof kProperties / sizeof kProperties[0] == 63);

// Tests membership in a short list of codes. The category checks below name their codes one by
// one, so a type added to kDataTypes belongs to no category until it is listed there.
bool inSet(Qnn_DataType_t t, std::initializer_list<uint32_t> codes) {
  for (uint32_t c : codes)
    if (c == t) return true;
  return false;
}

}  // namespace

// kUndefined has a row of its own and gives "QNN_DATATYPE_UNDEFINED"; "UNKNOWN" is left for codes
// that are not in the table.
const char* getDataTypeName(Qnn_DataType_t type) {
  const TypeRow* r = findType(type);
  return r ? r->name : "UNKNOWN";
}

// Accepts two spellings of a type: the short one is tried first, then the full QNN name. For
// example, "float" and "QNN_DATATYPE_FLOAT_32" both end at 0x0232. Empty or unrecognized text
// gives kUndefined.
Qnn_DataType_t parseDataType(const std::string& text) {
  for (const TextRow& r : kTypeTexts)
    if (text == r.text) return r.code;
  // The undefined row can be passed over here because its name ends in the same kUndefined result
  // below.
  for (const TypeRow& r : kDataTypes)
    if (r.code != kUndefined && text == r.name) return r.code;
  return kUndefined;
}

// A result of 0 covers three cases: an unknown code, the string type and the undefined type.
// Callers that divide by the width have to check for it.
uint32_t getDataTypeBitWidth(Qnn_DataType_t type) {
  const TypeRow* r = findType(type);
  return r ? r->bits : 0;
}

// Rounds up to whole bytes, so types narrower than a byte still count as one: 4 bits give (4 + 7)
// / 8 = 1, and 16 bits give 23 / 8 = 2. Width 0 stays 0.
uint32_t getDataTypeByteWidth(Qnn_DataType_t type) { return (getDataTypeBitWidth(type) + 7) / 8; }

// Keeps the fraction that the byte width rounds away: a 4-bit type gives 0.5 and a 2-bit type
// 0.25. Multiplied by an element count, this yields the size of tightly packed data.
float getDataTypeBytesPerElement(Qnn_DataType_t type) {
  return static_cast<float>(getDataTypeBitWidth(type)) / 8.0f;
}

bool isSignedIntType(Qnn_DataType_t t) {
  return inSet(t, {0x0002, 0x0004, 0x0008, 0x0016, 0x0032, 0x0064});
}
bool isUnsignedIntType(Qnn_DataType_t t) {
  return inSet(t, {0x0102, 0x0104, 0x0108, 0x0116, 0x0132, 0x0164});
}
// Covers plain integers only. BOOL_8 and the fixed-point types answer false, although they are
// also stored in whole numbers of bits.
bool isIntType(Qnn_DataType_t t) { return isSignedIntType(t) || isUnsignedIntType(t); }
// The set starts at 16 bits: FLOAT_4 and FLOAT_8 have rows in kDataTypes but answer false here.
bool isFloatType(Qnn_DataType_t t) { return inSet(t, {0x0216, 0x0226, 0x0232, 0x0264}); }
bool isSignedFixedPointType(Qnn_DataType_t t) {
  return inSet(t, {0x0302, 0x0304, 0x0308, 0x0316, 0x0332});
}
bool isUnsignedFixedPointType(Qnn_DataType_t t) {
  return inSet(t, {0x0402, 0x0404, 0x0408, 0x0416, 0x0432});
}
// The Tensor constructor in QnnUtils uses this check to decide whether a tensor's quantization
// parameters are read at all.
bool isFixedPointType(Qnn_DataType_t t) {
  return isSignedFixedPointType(t) || isUnsignedFixedPointType(t);
}

const char* getPropertyName(uint32_t key) { return nameOf(kProperties, key); }
const char* getPriorityName(uint32_t p) { return nameOf(kPriorities, p); }
// Unlike the parsers that report kUndefined for unrecognized text, this one falls back to 100, the
// normal priority. The count of nine takes in the undefined row, so its name still parses to
// kUndefined and not to 100.
uint32_t parsePriority(const std::string& text) { return parseOf(kPriorities, text, 9, 100); }
const char* getTensorVersionName(uint32_t v) { return nameOf(kTensorVersions, v); }
uint32_t parseTensorVersion(const std::string& text) { return parseOf(kTensorVersions, text, 2); }
const char* getTensorTypeName(uint32_t t) { return nameOf(kTensorTypes, t); }
// The OPTIONAL names and the undefined name lie beyond the eleven rows searched, so they give
// kUndefined.
uint32_t parseTensorType(const std::string& text) { return parseOf(kTensorTypes, text, 11); }
const char* getTensorMemTypeName(uint32_t m) { return nameOf(kTensorMemTypes, m); }
uint32_t parseTensorMemType(const std::string& text) {
  // This name has no row in the table, so it is matched by hand before the lookup.
  if (text == "QNN_TENSORMEMTYPE_RETRIEVE_RAW") return 2;
  return parseOf(kTensorMemTypes, text, 2);
}
const char* getTensorDataFormatName(uint32_t f) { return nameOf(kTensorDataFormats, f); }
uint32_t parseTensorDataFormat(const std::string& text) {
  // The division yields the number of rows, so the whole table is searched. Unrecognized text
  // gives 0, which is also the code of the flat buffer format, so a caller cannot tell the two
  // apart from the result.
  return parseOf(kTensorDataFormats, text, sizeof kTensorDataFormats / sizeof(Row), 0);
}
const char* getSparseLayoutName(uint32_t l) { return nameOf(kSparseLayouts, l); }
const char* getPlatformInfoVersionName(uint32_t v) {
  // Only version 1 has a name, so a comparison does the work of a table.
  return v == 1 ? "QNN_DEVICE_PLATFORM_INFO_VERSION_1" : "UNKNOWN";
}
const char* getHardwareDeviceInfoVersionName(uint32_t v) {
  return v == 1 ? "QNN_DEVICE_HARDWARE_DEVICE_INFO_VERSION_1" : "UNKOWN";
}
const char* getCoreInfoVersionName(uint32_t v) {
  return v == 1 ? "QNN_DEVICE_CORE_INFO_VERSION_1" : "UNKNOWN";
}
const char* getBinaryInfoVersionName(uint32_t v) { return nameOf(kBinaryInfoVersions, v); }
const char* getGraphInfoVersionName(uint32_t v) { return nameOf(kGraphInfoVersions, v); }
uint32_t parseGraphInfoVersion(const std::string& text) {
  // Counts the rows ahead of the undefined one. A new version row must go before that row, and
  // this number must grow with it.
  return parseOf(kGraphInfoVersions, text, 3);
}
const char* getDefinitionName(uint32_t d) { return nameOf(kDefinitions, d); }
uint32_t parseDefinition(const std::string& text) { return parseOf(kDefinitions, text, 2); }
const char* getQuantizationEncodingName(uint32_t e) { return nameOf(kQuantEncodings, e); }
uint32_t parseQuantizationEncoding(const std::string& text) {
  // The number counts rows, not codes: codes 0 to 12 without 7 make twelve.
  return parseOf(kQuantEncodings, text, 12);
}
const char* getEncodingMappingName(uint32_t m) { return nameOf(kEncodingMappings, m); }
uint32_t parseEncodingMapping(const std::string& text) {
  return parseOf(kEncodingMappings, text, 3);
}
const char* getFloatEncodingName(uint32_t e) { return nameOf(kFloatEncodings, e); }
// Five encodings come before the undefined row; any other text gives kUndefined.
uint32_t parseFloatEncoding(const std::string& text) { return parseOf(kFloatEncodings, text, 5); }

}  // namespace dunmar
