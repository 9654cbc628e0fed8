// The root of a dialog configuration, the "dialog" object, its "debug" object and the inline
// "kv-share" and "locateanything-mtp" blocks.
#include <array>
#include <string_view>

#include "Sampler.hpp"
#include "config/Schema.hpp"

namespace tevra::config {

namespace {

constexpr Tevra_Status_t kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
constexpr Tevra_Status_t kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

// ---- debug ------------------------------------------------------------------------------

constexpr std::array<KeyRule<NoState>, 4> kDebugRules{{
    {"dump-outputs", ValueType::Boolean},
    {"dump-specs", ValueType::Boolean},
    {"dump-tensors", ValueType::Boolean},
    {"path", ValueType::String},
}};
static_assert(isSortedRules(kDebugRules));
constexpr Schema<NoState> kDebug{{"debug"}, {}, kDebugRules};

// ---- kv-share (inline) ------------------------------------------------------------------

constexpr std::array<KeyRule<NoState>, 1> kKvShareRules{{
    {"enable-in-memory-kv-share", ValueType::Boolean},
}};
constexpr Schema<NoState> kKvShare{{"kv-share"}, {}, kKvShareRules};

// ---- locateanything-mtp (inline); its type messages name the object "dialog" --------------

void checkEnableMtp(const json& value, NoState&, ValidationRun&) {
  // The rule for this key is ValueType::Any, which leaves the type test to this handler and its
  // own message.
  if (!value.is_boolean()) {
    fail(kValue, {"Invalid locateanything-mtp config: enable-mtp must be boolean"});
  }
}

constexpr std::array<KeyRule<NoState>, 19> kMtpRules{{
    {"abnormal-min-coord-span", ValueType::Number},
    {"abnormal-min-valid-count", ValueType::Number},
    {"box-end-token-id", ValueType::Number},
    {"box-keep-k", ValueType::Number},
    {"box-start-token-id", ValueType::Number},
    {"coord-end-token-id", ValueType::Number},
    {"coord-start-token-id", ValueType::Number},
    {"debug-ar-top-k", ValueType::Number},
    {"debug-mtp-top-k", ValueType::Number},
    {"decode-ar", ValueType::Number},
    {"enable-mtp", ValueType::Any, &checkEnableMtp},
    {"first-valid-prob-threshold", ValueType::Number},
    {"im-end-token-id", ValueType::Number},
    {"mask-token-id", ValueType::Number},
    {"mtp-block", ValueType::Number},
    {"none-token-id", ValueType::Number},
    {"null-token-id", ValueType::Number},
    {"ref-end-token-id", ValueType::Number},
    {"version", ValueType::Number},
}};
static_assert(isSortedRules(kMtpRules));
constexpr Schema<NoState> kLocateAnythingMtp{
    {"locateanything-mtp", /*typeName=*/"dialog", /*unknownName=*/"locateanything-mtp"}, {}, kMtpRules};

// Uses the caller's run with a state of its own, because the schema keeps nothing that the dialog
// needs afterwards.
void validateKvShareBlock(const json& block, ValidationRun& run) {
  NoState none;
  runSchema(kKvShare, block, none, run);
}

void validateLocateAnythingMtpBlock(const json& block, ValidationRun& run) {
  NoState none;
  runSchema(kLocateAnythingMtp, block, none, run);
}

// ---- dialog -----------------------------------------------------------------------------

// The kind blocks, in the order they are checked after the engines.
enum Block : uint8_t { SsdQ1, Lade, LocateAnythingMtp, Spd, KvShare, Multistream, Eaglet, BlockCount };

// One row of the table that drives the block checks in validateDialog. The row decides what
// happens when the block is absent under its own type, present under another type, or present but
// empty.
struct KindBlock {
  std::string_view kind;                              // dialog type owning the block (= key)
  void (*validate)(const json& block, ValidationRun& run);
  std::string_view missing;                           // message when the type lacks the block; empty: passes
  bool refusedForOtherTypes;                          // false: ignored unchecked under another type
  bool emptyPassesUnchecked;                          // an empty object is not validated
};

// These wrappers give the single-argument validators the signature the table needs. The run they
// receive is not passed on, so those validators do not share the dialog's run.
void runLade(const json& block, ValidationRun&) { validateLade(block); }
void runSpd(const json& block, ValidationRun&) { validateSpd(block); }
void runMultistream(const json& block, ValidationRun&) { validateMultistream(block); }
void runEaglet(const json& block, ValidationRun&) { validateEaglet(block); }
void runSsdQ1(const json& block, ValidationRun&) { validateSsdQ1(block); }

// Rows must stand in the order of enum Block, because validateDialog pairs row i with
// state.blocks[i]; Spd is 3, so "spd" is the fourth row. Under type "basic", an "spd" block is
// refused but a "multistream" block is ignored. Under type "lade", both a missing block and {}
// pass.
constexpr std::array<KindBlock, BlockCount> kKindBlocks{{
    {"ssd-q1", &runSsdQ1, "Missing ssd-q1 dialog config", true, false},
    {"lade", &runLade, {}, true, true},
    {"locateanything-mtp", &validateLocateAnythingMtpBlock, {}, true, false},
    {"spd", &runSpd, "Missing spd dialog config", true, false},
    {"kv-share", &validateKvShareBlock, {}, true, false},
    {"multistream", &runMultistream, "Missing multistream dialog config", false, false},
    {"eaglet", &runEaglet, "Missing eaglet dialog config", true, false},
}};

// Filled while the dialog schema runs and read once it has finished. The type view and the
// pointers refer into the dialog document itself, so that document must stay alive and unmodified
// until validateDialog returns.
struct DialogState {
  std::string_view type;
  const json* engine = nullptr;
  std::array<const json*, BlockCount> blocks{};
};

constexpr std::array<std::string_view, 8> kDialogTypes{
    "basic", "ssd-q1", "lade", "locateanything-mtp", "spd", "multistream", "eaglet", "kv-share"};

// The rule for "type" demands a string, which is what makes the string reference valid here. The
// state keeps a view of the document's own text, not a copy.
void checkType(const json& value, DialogState& state, ValidationRun&) {
  const auto& type = value.get_ref<const std::string&>();
  if (std::find(kDialogTypes.begin(), kDialogTypes.end(), type) == kDialogTypes.end()) {
    fail(kValue, {"Invalid dialog type: ", type});
  }
  state.type = type;
}

void checkStopSequence(const json& value, DialogState&, ValidationRun&) {
  // An empty array passes, as there is no element to refuse.
  for (const auto& element : value) {
    if (!element.is_string()) fail(kValue, {"stop-sequence must be an array of strings"});
  }
}

void checkMaxNumTokens(const json& value, DialogState&, ValidationRun&) {
  // The smallest accepted count is 1; 0 and negative numbers are refused, with the offending value
  // in the message.
  if (toI32(value) < 1) failWithValue(kValue, "number of tokens must be > 0. provided: ", value);
}

void keepEngine(const json& value, DialogState& state, ValidationRun&) { state.engine = &value; }

// Only stores the block, because its check depends on the dialog type, which may not have been
// seen yet when this key is visited. The slot is a template argument since a rule holds a plain
// function pointer and cannot carry an index.
template <Block B>
void keepBlock(const json& value, DialogState& state, ValidationRun&) {
  state.blocks[B] = &value;
}

void runContext(const json& value, DialogState&, ValidationRun&) { validateContext(value); }
void runDebug(const json& value, DialogState&, ValidationRun&) { validateDebug(value); }
void runEmbedding(const json& value, DialogState&, ValidationRun&) { validateEmbedding(value); }
void runHarmony(const json& value, DialogState&, ValidationRun&) { validateHarmony(value); }
void runSampler(const json& value, DialogState&, ValidationRun&) {
  Sampler::SamplerConfig::validate(value);
}
void runTokenizer(const json& value, DialogState&, ValidationRun&) { validateTokenizer(value); }

constexpr std::array<std::string_view, 5> kDialogRequired{"context", "engine", "tokenizer", "type",
                                                          "version"};
static_assert(isSortedKeys(kDialogRequired));

// Members with a run handler are checked as they are met, while "engine" and the kind blocks are
// only kept for later. "perlayer-embedding" follows the same rules as "embedding". The two nested
// members have their type tested and their contents left alone.
constexpr std::array<KeyRule<DialogState>, 23> kDialogRules{{
    {"accumulator-size", ValueType::Any},  // read by the pipeline's text-generator node
    {"callback-type", ValueType::Any},     // likewise
    {"context", ValueType::Object, &runContext},
    {"debug", ValueType::Object, &runDebug},
    {"eaglet", ValueType::Object, &keepBlock<Eaglet>},
    {"embedding", ValueType::Object, &runEmbedding},
    {"engine", ValueType::ArrayOrObject, &keepEngine},
    {"harmony", ValueType::Object, &runHarmony},
    {"kv-share", ValueType::Object, &keepBlock<KvShare>},
    {"lade", ValueType::Object, &keepBlock<Lade>},
    {"locateanything-mtp", ValueType::Object, &keepBlock<LocateAnythingMtp>},
    {"max-num-tokens", ValueType::Number, &checkMaxNumTokens},
    {"multistream", ValueType::Object, &keepBlock<Multistream>},
    {"nested-generator", ValueType::ArrayOrObject},
    {"nested-policy", ValueType::ArrayOrObject},
    {"perlayer-embedding", ValueType::Object, &runEmbedding},
    {"sampler", ValueType::Object, &runSampler},
    {"spd", ValueType::Object, &keepBlock<Spd>},
    {"ssd-q1", ValueType::Object, &keepBlock<SsdQ1>},
    {"stop-sequence", ValueType::Array, &checkStopSequence},
    {"tokenizer", ValueType::Object, &runTokenizer},
    {"type", ValueType::String, &checkType},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kDialogRules));
constexpr Schema<DialogState> kDialog{
    {"dialog", {}, {}, /*notObject=*/"Dialog config is not an object"}, kDialogRequired, kDialogRules};

}  // namespace

void validateDebug(const json& debug) {
  ValidationRun run;
  NoState none;
  runSchema(kDebug, debug, none, run);
}

void validateDialog(const json& dialog, ValidationRun& run) {
  DialogState state;
  runSchema(kDialog, dialog, state, run);

  // The schema lists "engine" and "type" as required, so both are set once runSchema has returned.
  // Running this earlier could dereference a null pointer or pass an empty type.
  validateEngines(*state.engine, state.type, run);

  // Visits every kind, not just the dialog's own, so that stray blocks are found too. With type
  // "spd" and blocks "lade" and "spd", row 1 fails on the stray "lade" before row 3 would validate
  // "spd".
  for (size_t i = 0; i < BlockCount; ++i) {
    const KindBlock& kind = kKindBlocks[i];
    const json* block = state.blocks[i];
    if (state.type == kind.kind) {
      if (block == nullptr) {
        if (!kind.missing.empty()) fail(kSchema, {kind.missing});
        continue;
      }
      // Only the "lade" row sets this flag; for the other kinds an empty object goes to the
      // validator like any other.
      if (kind.emptyPassesUnchecked && block->empty()) continue;
      kind.validate(*block, run);
    } else if (block != nullptr && kind.refusedForOtherTypes) {
      fail(kSchema, {kind.kind, " dialog config for incorrect dialog type: ", state.type});
    }
  }
}

void validateDialog(const json& dialog) {
  ValidationRun run;
  validateDialog(dialog, run);
}

// Rewrites a kv-share dialog that lacks its own block by lifting the setting out of the secondary
// engine's QnnGenAiTransformer object. Anything of an unexpected shape makes it return without
// change or error, which leaves reporting to the validation that follows.
void normalizeKvShare(json& root) {
  if (!root.is_object()) return;
  auto dialogIt = root.find("dialog");
  if (dialogIt == root.end() || !dialogIt->is_object()) return;
  json& dialog = *dialogIt;

  auto type = dialog.find("type");
  if (type == dialog.end() || !type->is_string() || type->get_ref<const std::string&>() != "kv-share") return;
  // A block already present takes precedence and is not merged. This also makes a second call on
  // the same document do nothing.
  if (dialog.contains("kv-share")) return;
  auto engines = dialog.find("engine");
  if (engines == dialog.end() || !engines->is_array()) return;

  // The first engine with role "secondary" decides, and later ones are not looked at. For roles
  // "primary", "secondary", the first is skipped and the second supplies the block. An engine
  // without a string role ends the search, even if a secondary one follows.
  for (json& engine : *engines) {
    if (!engine.is_object()) return;
    auto role = engine.find("role");
    if (role == engine.end() || !role->is_string()) return;
    if (role->get_ref<const std::string&>() != "secondary") continue;

    auto backend = engine.find("backend");
    if (backend == engine.end() || !backend->is_object()) return;
    auto transformer = backend->find("QnnGenAiTransformer");
    if (transformer == backend->end() || !transformer->is_object()) return;

    json block = json::object();
    auto setting = transformer->find("enable-in-memory-kv-share");
    if (setting != transformer->end()) {
      // Moving leaves a null value behind under the old key, so the entry is erased as well; the
      // setting then exists only at dialog level.
      block["enable-in-memory-kv-share"] = std::move(*setting);
      transformer->erase(setting);
    } else {
      // Without the setting the block is still created, with the value spelled out as false.
      block["enable-in-memory-kv-share"] = false;
    }
    dialog["kv-share"] = std::move(block);
    return;
  }
}

void validateDialogConfig(json& root, ValidationRun& run) {
  static constexpr SchemaNames kRoot{"dialog"};
  // A root that is not an object is reported as lacking "dialog". Passing this test also makes the
  // object reference below valid.
  if (!root.is_object() || !root.contains("dialog")) failMissing(kRoot, "dialog");
  auto& object = root.get_ref<json::object_t&>();
  // Members come in key order, so {"alpha": 1, "dialog": {}} fails on "alpha" before the dialog is
  // examined, while with "zeta" in its place the dialog is validated first.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it->first != "dialog") failUnknown(kRoot, it->first);
    if (!it->second.is_object()) failType(kRoot, "dialog", ValueType::Object);
    // Must come before validateDialog, so that the engines and the kv-share block are checked in
    // their rewritten form. It alters the caller's document, which is why root is not const. The
    // insertion happens inside the dialog object, so the iterator over the root stays valid.
    normalizeKvShare(root);
    validateDialog(it->second, run);
  }
}

void validateDialogConfig(json& root) {
  ValidationRun run;
  validateDialogConfig(root, run);
}

}  // namespace tevra::config
