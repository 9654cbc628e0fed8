/*
 * Converts the engine's configuration records from JSON and back. The from_json and to_json
 * overloads have the names and signatures by which the JSON library finds conversions, so records
 * nest: a table converts its entries, and an entry its scaling or long-context part. Name tables
 * translate between type strings and codes in both directions. For the records with a type, that
 * type is settled first and decides which further keys are read or written. Unknown type names
 * fall back to a fixed type, while missing mandatory keys and values that break a check throw.
 */
#include "dunmar/engines/NspEngineConfig.hpp"

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "dunmar/common/ConfigUtils.hpp"

namespace dunmar {

using nlohmann::json;

namespace {

using config::toI32;
using config::toU32;

std::vector<uint32_t> toU32List(const json& value) {
  // For anything but an array this get throws, so no list is returned here. Array elements go
  // through toU32 one at a time, which gives them the same number rule as the single values in
  // mandatoryConfigUInt.
  if (!value.is_array()) return value.get<std::vector<uint32_t>>();  // type error
  std::vector<uint32_t> out;
  out.reserve(value.size());
  for (const json& element : value) out.push_back(toU32(element));
  return out;
}

// The rows hold views of string literals, so a table owns no text. Both directions search it from
// the top, and if two rows shared a code, nameOf would give the name of the first.
template <class T, size_t N>
using NameTable = std::array<std::pair<std::string_view, T>, N>;

template <class T, size_t N>
bool lookupName(const NameTable<T, N>& table, const json& value, T& out) {
  // On false, out is left untouched. Callers use that in two ways: some set the fallback
  // beforehand and ignore the result, so rope type "foo" stays DEFAULT, and others assign the
  // fallback when they get false.
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  for (const auto& [name, code] : table) {
    if (name == text) {
      out = code;
      return true;
    }
  }
  return false;
}

// The reverse of lookupName. The fallback answers for a code that has no row, which can happen
// because the fields hold plain numbers or enum values that nothing here restricts.
template <class T, size_t N>
std::string_view nameOf(const NameTable<T, N>& table, T code, std::string_view fallback) {
  for (const auto& [name, c] : table) {
    if (c == code) return name;
  }
  return fallback;
}

const NameTable<RopeScalingType, 10>& ropeScalingNames() {
  // The table is built on the first call, so its use does not hang on the order in which source
  // files are initialised. The size must equal the number of rows: spare rows would hold an empty
  // name with code zero, and an empty string in the configuration would then match them.
  static const NameTable<RopeScalingType, 10> names{{
      {"default", RopeScalingType::DEFAULT},
      {"llama3", RopeScalingType::LLAMA3},
      {"longrope", RopeScalingType::LONGROPE},
      {"qwen2vl-mrope", RopeScalingType::QWEN2VL_MROPE},
      {"qwen2vl", RopeScalingType::QWEN2VL},
      {"qwen3vl-mrope", RopeScalingType::QWEN3VL_MROPE},
      {"yarnrope", RopeScalingType::YARNROPE},
      {"linear", RopeScalingType::LINEAR},
      {"hunyuan", RopeScalingType::HUNYUAN},
      {"proportional", RopeScalingType::PROPORTIONAL},
  }};
  return names;
}

// The codes are uint8_t because lookupName deduces one type from both the table and the field it
// fills, and the record's type field is a uint8_t.
const NameTable<uint8_t, 5>& positionalEncodingNames() {
  static const NameTable<uint8_t, 5> names{{
      {"undefined", PositionalEncodingConfig::UNDEFINED},
      {"rope", PositionalEncodingConfig::ROPE},
      {"absolute", PositionalEncodingConfig::ABSOLUTE},
      {"alibi", PositionalEncodingConfig::ALIBI},
      {"none", PositionalEncodingConfig::NONE},
  }};
  return names;
}

const NameTable<uint8_t, 2>& ropeFreqsNames() {
  static const NameTable<uint8_t, 2> names{{
      {"default", PositionalEncodingConfig::FREQS_DEFAULT},
      {"concat", PositionalEncodingConfig::FREQS_CONCAT},
  }};
  return names;
}

const NameTable<uint8_t, 3>& longContextNames() {
  static const NameTable<uint8_t, 3> names{{
      {"disabled", ContextManagementConfig::DISABLED},
      {"sliding-window", ContextManagementConfig::SLIDING_WINDOW},
      {"keydiff", ContextManagementConfig::KEYDIFF},
  }};
  return names;
}

// Reads one rope type's group; the JSON library's errors become the type's parse-error text,
// the reader's own checks keep theirs.
template <class Read>
void readGroup(const json& value, std::string_view parseError, Read&& read) {
  // Only the library's exceptions are caught. They derive from std::exception and not from
  // std::runtime_error, so the range checks inside a reader pass through with their own message.
  // The format text is known at run time only, hence fmt::runtime; it must have no more than two
  // placeholders, the error first and the configuration second, and a literal brace in it would
  // have to be doubled.
  try {
    read();
  } catch (const json::exception& e) {
    throw std::runtime_error(fmt::format(fmt::runtime(parseError), e.what(), compactJson(value)));
  }
}

void readYarn(const json& value, RopeScalingConfig::Yarn& yarn) {
  yarn.factor = value.at("factor").get<double>();
  yarn.dim = config::numberToU64(value.at("dim"));
  // 64 passes, while 0 and 63 are refused.
  if (yarn.dim == 0 || yarn.dim % 2 != 0) {
    throw std::runtime_error(fmt::format("YaRN dim must be a positive even number, got: {}", yarn.dim));
  }
  // Written as a negation so that NaN, for which each comparison is false, is refused as well; a
  // factor of exactly 1.0 is refused too.
  if (!(yarn.factor > 1.0)) {
    throw std::runtime_error(fmt::format("YaRN factor must be greater than 1.0, got: {}", yarn.factor));
  }
  yarn.extrapolationFactor = value.at("extrapolation-factor").get<double>();
  yarn.attnFactor = value.at("attn-factor").get<double>();
  if (!(yarn.extrapolationFactor > 0.0) || !(yarn.attnFactor > 0.0)) {
    throw std::runtime_error("YaRN extrapolation-factor and attn-factor must be positive");
  }
  yarn.betaFast = value.at("beta-fast").get<double>();
  yarn.betaSlow = value.at("beta-slow").get<double>();
  // Equal values are allowed: 32 and 1 pass, 1 and 1 pass, 1 and 32 do not.
  if (yarn.betaFast < yarn.betaSlow || !(yarn.betaSlow > 0.0)) {
    throw std::runtime_error("YaRN requires beta-fast >= beta-slow > 0");
  }
  yarn.originalMaxPositionEmbeddings = toI32(value.at("original-max-position-embeddings"));
  if (yarn.originalMaxPositionEmbeddings <= 0) {
    throw std::runtime_error("YaRN original-max-position-embeddings must be positive");
  }
}

}  // namespace

void from_json(const json& value, RopeScalingConfig& record) {
  // Reset first, so that a value that is no object, lacks "rope-type" or names an unknown type
  // ends as DEFAULT without an error, whatever the record held before.
  record.ropeType = RopeScalingType::DEFAULT;
  if (value.is_object()) {
    if (const auto it = value.find("rope-type"); it != value.end()) {
      lookupName(ropeScalingNames(), *it, record.ropeType);
    }
  }

  // A type other than DEFAULT can come only from an object, so the cases may use value.at() by
  // key. They fill the part of the record that belongs to the type and leave the other parts as
  // they were.
  switch (record.ropeType) {
    case RopeScalingType::DEFAULT:
      break;
    case RopeScalingType::LLAMA3:
      readGroup(value,
                "Parsing error for llama3 rope scaling - {}\nllama3 requires keys "
                "['original-max-position-embeddings', 'factor', 'low-freq-factor', "
                "'high-freq-factor'].\nFound config - {}",
                [&] {
                  auto& g = record.llama3;
                  g.factor = value.at("factor").get<double>();
                  g.lowFreqFactor = value.at("low-freq-factor").get<double>();
                  g.highFreqFactor = value.at("high-freq-factor").get<double>();
                  g.originalMaxPositionEmbeddings =
                      toI32(value.at("original-max-position-embeddings"));
                });
      break;
    case RopeScalingType::LONGROPE:
      readGroup(value,
                "Parsing error for longrope scaling - {}\nLongRope requires keys "
                "['original-max-position-embeddings', 'factor' or 'max-position-embeddings', "
                "'long-factor', 'short-factor'].\nFound config - {}",
                [&] {
                  auto& g = record.longrope;
                  // Read before the factor, which may need it as divisor.
                  g.originalMaxPositionEmbeddings =
                      toI32(value.at("original-max-position-embeddings"));
                  g.longFactor = value.at("long-factor").get<std::vector<double>>();
                  g.shortFactor = value.at("short-factor").get<std::vector<double>>();
                  // An explicit factor wins. Without one it is the ratio of the two lengths:
                  // max-position-embeddings 131072 over an original 4096 gives 32.0. If
                  // "max-position-embeddings" is missing too, at() throws and readGroup reports
                  // the keys that are needed.
                  if (const auto it = value.find("factor"); it != value.end()) {
                    g.factor = it->get<double>();
                  } else {
                    g.factor = value.at("max-position-embeddings").get<double>() /
                               static_cast<double>(g.originalMaxPositionEmbeddings);
                  }
                });
      break;
    case RopeScalingType::QWEN2VL:
      readGroup(value,
                "Parsing error for qwen2vl rope scaling - {}\nqwen2vl requires keys ['height', "
                "'width'].\nFound config - {}",
                [&] {
                  auto& g = record.qwen2vl;
                  g.spatialMergeSize = optionalConfig<uint32_t>(value, "spatial-merge-size", 2);
                  g.patchSize = optionalConfig<uint32_t>(value, "patch-size", 14);
                  g.windowSize = optionalConfig<uint32_t>(value, "window-size", 112);
                });
      break;
    // Both types fill the same mrope part with the same defaults; afterwards ropeType alone tells
    // them apart.
    case RopeScalingType::QWEN2VL_MROPE:
    case RopeScalingType::QWEN3VL_MROPE:
      readGroup(value, "Parsing error for qwen2vl-mrope rope scaling - {}\nFound config - {}", [&] {
        auto& g = record.mrope;
        g.timeStep = optionalConfig<uint32_t>(value, "time-step", 50);
        g.spatialMergeSize = optionalConfig<uint32_t>(value, "spatial-merge-size", 2);
        if (const auto it = value.find("mrope-section"); it != value.end()) {
          g.mropeSection = toU32List(*it);
          // Exactly three numbers are required, as in the default {16, 24, 24}. This exception is
          // a std::runtime_error, so readGroup does not rewrap it.
          if (g.mropeSection.size() != 3) {
            throw std::runtime_error("The length of mrope-section must be 3.\nFound mrope-section - " +
                                     compactJson(value));
          }
        } else {
          g.mropeSection = {16, 24, 24};
        }
      });
      break;
    case RopeScalingType::YARNROPE:
      readGroup(value,
                "Parsing error for yarn rope scaling - {}\nyarn requires keys "
                "['original-max-position-embeddings', 'factor', 'dim', 'extrapolation-factor', "
                "'attn-factor', 'beta-fast', 'beta-slow'].\nFound config - {}",
                [&] { readYarn(value, record.yarn); });
      break;
    case RopeScalingType::LINEAR:
      readGroup(value,
                "Parsing error for linear scaling - {}\nlinear requires keys ['factor'].\nFound "
                "config - {}",
                [&] { record.linear.factor = optionalConfig<double>(value, "factor", 1.0); });
      break;
    case RopeScalingType::HUNYUAN:
      readGroup(value,
                "Parsing error for hunyuan scaling - {}\nhunyuan supports optional keys "
                "['base-factor', 'dim-factor', 'offset-factor'].\nFound config - {}",
                [&] {
                  auto& g = record.hunyuan;
                  g.baseFactor = optionalConfig<double>(value, "base-factor", 1000.0);
                  g.dimFactor = optionalConfig<double>(value, "dim-factor", 128.0);
                  g.offsetFactor = optionalConfig<double>(value, "offset-factor", 2.0);
                });
      break;
    case RopeScalingType::PROPORTIONAL:
      readGroup(value,
                "Parsing error for proportional rope scaling - {}\nproportional supports optional "
                "keys ['factor', 'partial-rotary-factor'].\nFound config - {}",
                [&] {
                  auto& g = record.proportional;
                  g.factor = optionalConfig<double>(value, "factor", 1.0);
                  g.partialRotaryFactor = optionalConfig<double>(value, "partial-rotary-factor", 1.0);
                });
      break;
  }
}

void to_json(json& value, const RopeScalingConfig& record) {
  value = json::object();
  // The name is written for each type, and for DEFAULT it is the whole output. The keys below
  // match those from_json reads, so the output can be read back.
  value["rope-type"] = nameOf(ropeScalingNames(), record.ropeType, "default");
  switch (record.ropeType) {
    case RopeScalingType::LLAMA3:
      value["factor"] = record.llama3.factor;
      value["low-freq-factor"] = record.llama3.lowFreqFactor;
      value["high-freq-factor"] = record.llama3.highFreqFactor;
      value["original-max-position-embeddings"] = record.llama3.originalMaxPositionEmbeddings;
      break;
    // The factor is written as resolved. A record read with max-position-embeddings 131072 and
    // original 4096 is written with "factor" 32.0, and reading that back takes the explicit factor
    // without needing the maximum.
    case RopeScalingType::LONGROPE:
      value["factor"] = record.longrope.factor;
      value["long-factor"] = record.longrope.longFactor;
      value["short-factor"] = record.longrope.shortFactor;
      value["original-max-position-embeddings"] = record.longrope.originalMaxPositionEmbeddings;
      break;
    case RopeScalingType::QWEN2VL:
      value["spatial-merge-size"] = record.qwen2vl.spatialMergeSize;
      value["patch-size"] = record.qwen2vl.patchSize;
      value["window-size"] = record.qwen2vl.windowSize;
      break;
    case RopeScalingType::QWEN2VL_MROPE:
    case RopeScalingType::QWEN3VL_MROPE:
      value["time-step"] = record.mrope.timeStep;
      value["spatial-merge-size"] = record.mrope.spatialMergeSize;
      value["mrope-section"] = record.mrope.mropeSection;
      break;
    case RopeScalingType::YARNROPE:
      value["factor"] = record.yarn.factor;
      value["dim"] = record.yarn.dim;
      value["extrapolation-factor"] = record.yarn.extrapolationFactor;
      value["attn-factor"] = record.yarn.attnFactor;
      value["beta-fast"] = record.yarn.betaFast;
      value["beta-slow"] = record.yarn.betaSlow;
      value["original-max-position-embeddings"] = record.yarn.originalMaxPositionEmbeddings;
      break;
    case RopeScalingType::LINEAR:
      value["factor"] = record.linear.factor;
      break;
    case RopeScalingType::HUNYUAN:
      value["base-factor"] = record.hunyuan.baseFactor;
      value["dim-factor"] = record.hunyuan.dimFactor;
      value["offset-factor"] = record.hunyuan.offsetFactor;
      break;
    case RopeScalingType::PROPORTIONAL:
      value["factor"] = record.proportional.factor;
      value["partial-rotary-factor"] = record.proportional.partialRotaryFactor;
      break;
    case RopeScalingType::DEFAULT:
    default:
      break;
  }
}

void from_json(const json& value, PositionalEncodingConfig& record) {
  const bool isObject = value.is_object();
  // A missing "type" and an unknown one differ: {"rope-dim": 64} is read as ROPE, while {"type":
  // "foo"} becomes UNDEFINED. The result of lookupName has to be tested for this, as the preset
  // value is not the fallback for unknown names.
  record.type = PositionalEncodingConfig::ROPE;
  if (isObject) {
    if (const auto it = value.find("type"); it != value.end()) {
      if (!lookupName(positionalEncodingNames(), *it, record.type)) {
        record.type = PositionalEncodingConfig::UNDEFINED;
      }
    }
  }

  if (record.type == PositionalEncodingConfig::ROPE) {
    // "rope-dim" is the one key a rope encoding cannot do without. A value that is no object gets
    // here as well, since its type stays at the preset ROPE, and is refused by the same test.
    if (!isObject || !value.contains("rope-dim")) throwMissingConfigKey(value, "rope-dim");
    record.ropeDim = toI32(value.at("rope-dim"));
    // A number kept as f64 (a fraction included); other kinds are the library's type error.
    const auto theta = value.find("rope-theta");
    record.ropeTheta = theta == value.end() ? 10000.0 : theta->get<double>();
    record.ropeFreqsType = PositionalEncodingConfig::FREQS_DEFAULT;
    if (const auto it = value.find("rope-freqs-type"); it != value.end()) {
      lookupName(ropeFreqsNames(), *it, record.ropeFreqsType);
    }
    // Cleared first, so a record that is read a second time without "rope-scaling" does not keep
    // the earlier scaling.
    record.ropeScaling = RopeScalingConfig{};
    if (const auto it = value.find("rope-scaling"); it != value.end()) {
      from_json(*it, record.ropeScaling);
    }
  }

  // Set for every type, not just rope, and it follows the same rule as positionalEncodingPrefix,
  // so the record and its table key agree.
  record.prefix = "default_";
  if (isObject) {
    if (const auto it = value.find("prefix"); it != value.end()) {
      record.prefix = it->get<std::string>();
    }
  }
}

void to_json(json& value, const PositionalEncodingConfig& record) {
  value = json::object();
  value["type"] = nameOf(positionalEncodingNames(), record.type, "undefined");
  if (record.type == PositionalEncodingConfig::ROPE) {
    value["rope-dim"] = record.ropeDim;
    value["rope-theta"] = record.ropeTheta;
    value["rope-freqs-type"] = nameOf(ropeFreqsNames(), record.ropeFreqsType, "default");
    value["rope-scaling"] = record.ropeScaling;
  }
  value["prefix"] = record.prefix;
}

namespace {

// Finds the prefix before the element is read, because it is the key under which the record to
// fill is created or found.
std::string positionalEncodingPrefix(const json& element) {
  if (element.is_object()) {
    if (const auto it = element.find("prefix"); it != element.end()) {
      return it->get<std::string>();
    }
  }
  return "default_";
}

}  // namespace

void from_json(const json& value, PositionalEncodingTable& table) {
  // An array gives one entry per element and a bare object a single entry; any other kind, null
  // included, leaves the table unchanged. Two elements with the same prefix fill the same record,
  // so the later type stands, but rope fields are rewritten only if the later element is a rope
  // encoding too.
  if (value.is_array()) {
    for (const json& element : value) {
      const std::string prefix = positionalEncodingPrefix(element);
      from_json(element, table[prefix]);
    }
  } else if (value.is_object()) {
    const std::string prefix = positionalEncodingPrefix(value);
    PositionalEncodingConfig& record = table[prefix];
    from_json(value, record);
    if (record.prefix.empty()) record.prefix = prefix;
  }
}

void to_json(json& value, const PositionalEncodingTable& table) {
  // Sorting by prefix makes the output independent of the table's own iteration order. The map
  // holds views and pointers into the table instead of copies, which works because the table does
  // not change during the call.
  std::map<std::string_view, const PositionalEncodingConfig*> ordered;
  for (const auto& [prefix, record] : table) ordered.emplace(prefix, &record);
  value = json::array();
  for (const auto& entry : ordered) value.push_back(*entry.second);
}

void from_json(const json& value, ContextManagementConfig& record) {
  // Only the type is set in this case; the other fields keep what they held.
  if (!value.is_object() || !value.contains("type")) {
    record.type = ContextManagementConfig::DISABLED;
    return;
  }
  if (!lookupName(longContextNames(), value.at("type"), record.type)) {
    record.type = ContextManagementConfig::DISABLED;
  }
  // An unknown type has become DISABLED by now and falls to the default branch, so its remaining
  // keys are ignored without an error.
  switch (record.type) {
    case ContextManagementConfig::SLIDING_WINDOW:
      record.reservedTokens = optionalConfig<int32_t>(value, "reserved-tokens", 0);
      record.windowSize = optionalConfig<int32_t>(value, "window-size", 0);
      break;
    case ContextManagementConfig::KEYDIFF:
      record.reservedTokens = optionalConfig<int32_t>(value, "reserved-tokens", 0);
      record.anchorAlpha = optionalConfig<double>(value, "anchor-alpha", 0.02);
      record.updateFrequency = optionalConfig<int32_t>(value, "update-frequency", 128);
      // The one mandatory key of this type; the others have defaults.
      record.scoringNetwork = mandatoryConfigString(value, "scoring-network");
      break;
    default:
      break;
  }
}

void to_json(json& value, const ContextManagementConfig& record) {
  value = json::object();
  value["type"] = nameOf(longContextNames(), record.type, "disabled");
  if (record.type == ContextManagementConfig::SLIDING_WINDOW) {
    value["reserved-tokens"] = record.reservedTokens;
    value["window-size"] = record.windowSize;
  } else if (record.type == ContextManagementConfig::KEYDIFF) {
    value["anchor-alpha"] = record.anchorAlpha;
    value["reserved-tokens"] = record.reservedTokens;
    value["update-frequency"] = record.updateFrequency;
    value["scoring-network"] = record.scoringNetwork;
  }
}

void from_json(const json& value, CacheGroupConfig& record) {
  // Throws when the prefix is missing, before any other field is changed.
  record.prefix = mandatoryConfigString(value, "prefix");
  record.attentionMaskTensorName = optionalConfig<std::string>(value, "attention-mask-tensor-name", "");
  record.cacheIndexTensorName = optionalConfig<std::string>(value, "cache-index-tensor-name", "");
  record.kvDim = optionalConfig<int32_t>(value, "kv-dim", -1);
  // Unlike the fields above, longcontext is not reset when its key is absent. If two elements of a
  // table share the prefix "kv_" and the second has no "longcontext", the record takes the
  // second's tensor names and kv-dim but keeps the first's long-context settings.
  if (const auto it = value.find("longcontext"); it != value.end()) {
    from_json(*it, record.longcontext);
  }
}

void to_json(json& value, const CacheGroupConfig& record) {
  value = json::object();
  value["prefix"] = record.prefix;
  value["attention-mask-tensor-name"] = record.attentionMaskTensorName;
  value["cache-index-tensor-name"] = record.cacheIndexTensorName;
  value["longcontext"] = record.longcontext;
}

namespace {

void readCacheGroup(const json& element, CacheGroupTable& table) {
  // The prefix is needed here as the table key and is read again by from_json into the record, so
  // key and record.prefix are equal for groups read this way.
  const std::string prefix = mandatoryConfigString(element, "prefix");
  // operator[] inserts a record with the start values for a new prefix.
  from_json(element, table[prefix]);
}

}  // namespace

void from_json(const json& value, CacheGroupTable& table) {
  // Null adds nothing and is no error here; whether the table has the group the engine needs is
  // checked later, in NspEngine::checkCacheGroups.
  if (value.is_null()) return;
  // {"x": {"prefix": "kv_"}} and [{"prefix": "kv_"}] both give one group with the key "kv_". Since
  // an object's members are themselves taken as groups, a single group has to be wrapped in an
  // array or put under some name.
  if (value.is_array() || value.is_object()) {
    // An object's member values in member-name order; the names play no part.
    for (const json& element : value) readCacheGroup(element, table);
  } else {
    readCacheGroup(value, table);
  }
}

void to_json(json& value, const CacheGroupTable& table) {
  // The keys need not be written, as each group carries its prefix and from_json rebuilds the keys
  // from that.
  value = json::array();
  for (const auto& entry : table) value.push_back(entry.second);
}

void from_json(const json& value, VisionParamConfig& record) {
  // Marks that the section was given, which the numbers alone would not show, since a height of 0
  // can be configured. to_json does not write the mark; reading its output sets it again.
  record.present = true;
  record.height = mandatoryConfigUInt(value, "height");
  record.width = mandatoryConfigUInt(value, "width");
}

void to_json(json& value, const VisionParamConfig& record) {
  value = json{{"height", record.height}, {"width", record.width}};
}

uint32_t mandatoryConfigUInt(const json& value, const std::string& key) {
  if (const json* number = findConfig(value, key)) return toU32(*number);
  // This call has to throw: no value is returned after it, and running off the end of a function
  // with a result is undefined.
  throwMissingConfigKey(value, key);
}

}  // namespace dunmar
