/*
 * Builds a dialog from its JSON configuration and holds the conversation state that is common to
 * its queries. The constructor creates the context first, starts the tokenizer on another thread,
 * and meanwhile builds samplers and engines; encoders follow once the tokenizer has been
 * collected. Generated text passes through a stop-sequence filter, which holds back pieces that
 * may belong to a stop sequence and delivers them once that is ruled out. Failures during a query
 * go through abort(), which records the error under a mutex and then notifies the callback.
 * reset() clears counters, held text, flags and errors, and resets engines and samplers.
 */
#include "dunmar/dialog/Dialog.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/GpioMarker.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialog/GrammarMatcher.hpp"
#include "dunmar/encoders/Encoder.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Elapsed.hpp"
#include "support/Logger.hpp"
#include "support/Trace.hpp"
#include "support/pal/RegularFile.hpp"

namespace dunmar {

using nlohmann::json;

namespace {

// Passed as the text where a callback is called only for its sentence code.
const std::string kEmpty;

// Roles become parts of file names ("sampler.<role>.rng").
bool validRole(const std::string& role) {
  // Needs its own test, because std::all_of is true for an empty range.
  if (role.empty()) return false;
  return std::all_of(role.begin(), role.end(), [](char c) {
    // Explicit ASCII ranges do not depend on the locale. Path separators and dots are rejected, so
    // a role stays a single component of the file name.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

// A missing role reads as "primary", so a single unnamed entry needs no role. Samplers and LoRA
// configurations get their map keys from here.
std::string readRole(const json& config) {
  std::string role = optionalConfig<std::string>(config, "role", "primary");
  if (!validRole(role)) throw std::runtime_error("Invalid role name: " + role);
  return role;
}

// Returns the whole file as raw bytes. Both an open failure and a read failure throw, so the
// constructor never continues with a partial image.
std::vector<uint8_t> readPrefixFile(const std::string& path) {
  const pal::files::Descriptor file = pal::files::openRegular(path);
  if (!file) throw std::runtime_error("Failed to open prefix_kvcache file: " + path);
  std::vector<uint8_t> content;
  // The limit is the vector's own maximum, so no smaller size cap applies.
  if (!pal::files::readUpTo(file.get(), content, content.max_size())) {
    throw std::runtime_error("Failed to read prefix_kvcache file content: " + path);
  }
  return content;
}

// Bytes per table element, as a float because a 4-bit element takes half a byte: 1024 such
// elements need 512 bytes. Without `withNibbles` the 4-bit type falls through to 1, as does any
// unlisted type name.
float elementSizeOf(const std::string& dataType, bool withNibbles) {
  if (dataType == "QNN_DATATYPE_SFIXED_POINT_8" || dataType == "QNN_DATATYPE_UFIXED_POINT_8") {
    return 1.0f;
  }
  if (dataType == "QNN_DATATYPE_SFIXED_POINT_16" || dataType == "QNN_DATATYPE_UFIXED_POINT_16") {
    return 2.0f;
  }
  if (dataType == "QNN_DATATYPE_FLOAT_32") return 4.0f;
  if (withNibbles && dataType == "QNN_DATATYPE_UFIXED_POINT_4") return 0.5f;
  return 1.0f;
}

// The table's data type ("context"."embedding-datatype", a string: a missing key reads as
// null and fails with the type error) and, when given, its "quant-param" scale and offset.
void readTableQuant(const json& encoder, EmbeddingQuant& quant) {
  static const json kNull;
  const json* context = findConfig(encoder, "context");
  const json* dataType = context && context->is_object() ? findConfig(*context, "embedding-datatype") : nullptr;
  quant.dataType = (dataType ? *dataType : kNull).get<std::string>();
  // The parameters are optional as a whole, and without them `quant` keeps the scale and offset it
  // came with. Once present, both keys are required, since at() throws on a missing one.
  if (const json* param = context && context->is_object() ? findConfig(*context, "quant-param") : nullptr) {
    quant.scale = param->at("scale").get<double>();
    quant.offset = param->at("offset").get<int32_t>();
  }
}

// Elements of a role-keyed list: an object with at least one key is one, an array one per
// element, an empty object or array and null none; any other value is one.
std::vector<const json*> roleList(const json* value) {
  // The pointers refer into the caller's JSON, which must stay alive and unmodified while the list
  // is in use.
  std::vector<const json*> items;
  if (value == nullptr || value->is_null()) return items;
  if (value->is_array()) {
    for (const json& item : *value) items.push_back(&item);
  } else if (!value->is_object() || !value->empty()) {
    items.push_back(value);
  }
  return items;
}

// Tokens per second from a token count and a duration; a zero duration cannot be measured.
float rate(uint64_t tokens, uint64_t microseconds) {
  if (microseconds == 0) return 1.0f;
  // Scaled in double before narrowing to float. Example: 50 tokens in 2,000,000 microseconds give
  // 25 tokens per second.
  return static_cast<float>(static_cast<double>(tokens) * 1000000.0 /
                            static_cast<double>(microseconds));
}

// The prefix KV-cache image's path: the preloaded cache's wins over the engine's.
std::string prefixCachePath(const json& config, const Env::Cache* cache) {
  // A cache decides even when its path is empty; the engine section is then not consulted. Without
  // a cache, only an engine given as a single object can name the image.
  if (cache) return cache->prefix_path;
  if (const json* engine = findConfig(config, "engine"); engine && engine->is_object()) {
    return optionalConfig<std::string>(*engine, "prefix_kvcache", "");
  }
  return {};
}

// Starts building the tokenizer, from the preloaded cache or from the configured file (whose
// full path goes to `path`).
std::future<std::shared_ptr<Tokenizer>> startTokenizer(const std::shared_ptr<Context>& context,
                                                       const std::shared_ptr<Env>& env, const json& config,
                                                       const Env::Cache* cache, std::string& path) {
  if (cache) {
    // The task captures its own context pointer and configuration text, so it does not depend on
    // the caller's variables. `path` is left untouched on this branch.
    return std::async(std::launch::async, [ctx = context, text = cache->tokenizer_cfg]() -> std::shared_ptr<Tokenizer> {
      return Tokenizer::createFromJson(*ctx, text);
    });
  }
  // Set before the task starts, so the caller can use it in an error message without waiting. The
  // lambda captures a copy of the string, not the reference.
  path = (env->getModelsPath() / mandatoryConfigString(config, "tokenizer")).string();
  return std::async(std::launch::async,
                    [ctx = context, env, path]() { return Tokenizer::create(*ctx, path, env->getResourceManager()); });
}

}  // namespace

// Each key is optional. Where a field passes its own current value as the fallback, the default
// from the struct's declaration stands.
HarmonySettings HarmonySettings::fromJson(const json& value) {
  HarmonySettings s;
  s.type = optionalConfig<std::string>(value, "type", s.type);
  s.useHarmonyResponse = optionalConfig<bool>(value, "use-harmony-response", false);
  s.reasoningFormat = optionalConfig<std::string>(value, "reasoning-format", s.reasoningFormat);
  s.chatFormat = optionalConfig<std::string>(value, "chat-format", s.chatFormat);
  s.tokenizerVocabPath = optionalConfig<std::string>(value, "tokenizer-vocab-path", "");
  return s;
}

// The base class is initialized before the body runs, so the initializer list has to test `env`
// itself; the body then rejects a null one. An exception from any later step leaves no dialog
// behind.
Dialog::Dialog(const std::shared_ptr<Env>& env, const std::string& name, const json& config)
    : State(env ? env->getTraceLogger() : nullptr), m_env(env) {
  tevra::profiling::TraceScope scope(this, "Dialog");
  const auto start = std::chrono::steady_clock::now();
  if (!m_env) throw std::invalid_argument("Dialog: no environment");

  if (const auto logger = loggerAt(kVerbose)) {
    tevra::logf(logger, kVerbose, "dialog-new: {} config {}", name, compactJson(config));
  }

  // This local pointer keeps the preloaded cache alive for the whole constructor, so the helpers
  // can take it as a raw pointer.
  const std::shared_ptr<Env::Cache> cache = m_env->getCache();
  if (const std::string prefixPath = prefixCachePath(config, cache.get()); !prefixPath.empty()) {
    m_prefixKvCache = readPrefixFile(prefixPath);
  }

  const json* gpio = findConfig(config, "gpio");
  m_gpioMarker = GpioMarker::create(gpio != nullptr ? *gpio : json());
  m_gpioMarker->set();

  // Must come before the tokenizer, samplers and engines, which are all created with this context.
  m_ctx = Context::create(m_env, name, mandatoryConfig(config, "context"));
  // Has to run before the harmony check below, which reads m_harmony.
  readPromptSettings(config);

  // The tokenizer is built on a thread of its own while the engines load. The future joins
  // that thread when it is destroyed, also when construction fails before collecting it.
  std::string tokenizerPath;
  std::future<std::shared_ptr<Tokenizer>> tokenizerTask =
      startTokenizer(m_ctx, m_env, config, cache.get(), tokenizerPath);

  if (m_harmony.useHarmonyResponse) announceHarmonyParser(config);
  buildSamplers(config);
  buildEngines(config);

  {
    // get() waits for the tokenizer thread and rethrows whatever exception it ended with. A null
    // result without an exception is turned into an error here.
    std::shared_ptr<Tokenizer> tokenizer = tokenizerTask.get();
    if (!tokenizer) throw std::runtime_error("Failed to create tokenizer from: " + tokenizerPath);
    m_tokenizer = std::move(tokenizer);
  }

  buildEncoders(config);

  // The same member is handed to each engine in turn. Its value after the loop becomes the current
  // policy and is what reset() goes back to.
  for (auto& [role, engine] : m_engines) engine->getPerformancePolicy(m_defaultPerformancePolicy);
  m_performancePolicy = m_defaultPerformancePolicy;
  for (const json* item : roleList(findConfig(config, "loraConfig"))) {
    const std::string role = readRole(*item);
    // Two entries with the same role do not fail: the later one replaces the earlier.
    m_loraConfigs[role] = std::make_shared<LoraConfig>(*item, "dialog-loraConfig", m_env);
  }

  if (!m_ctx->grammarBackend().empty()) {
    throw std::runtime_error(
        "Grammar backend configured but dunmar was built without ENABLE_GRAMMAR; rebuild with "
        "-DENABLE_GRAMMAR=ON");
  }

  if (!m_embeddingConversions.empty()) m_lutTokenToEmbedding = defaultEmbeddingConversion();

  // The engines hold their models now; the preloaded buffers go with the last holder.
  if (cache) m_env->setCache(nullptr);

  Dialog::completeInit();
  // Covers the whole construction, including the wait for the tokenizer. A construction that
  // throws records no time.
  m_kpis.init.add(microsecondsSince(start));
}

// Absent sections are read as JSON null, so the same parsing code runs whether or not "prompt" and
// "harmony" are configured.
void Dialog::readPromptSettings(const json& config) {
  static const json kNull;
  const json* prompt = findConfig(config, "prompt");
  const json& promptConfig = prompt != nullptr ? *prompt : kNull;
  m_promptFormat = PromptFormat::fromJson(promptConfig);

  const json* harmony = findConfig(config, "harmony");
  m_harmony = HarmonySettings::fromJson(harmony != nullptr ? *harmony : kNull);

  const auto sequences = optionalConfig<std::vector<std::string>>(promptConfig, "stop-sequence", {});
  // Filled separately and moved in at the end, so a failing insert leaves m_stopSequences as it
  // was.
  StopSequenceMatcher matcher;
  for (const std::string& s : sequences) matcher.insert(s);
  m_stopSequences = std::move(matcher);
}

void Dialog::announceHarmonyParser(const json& config) const {
  static const json kNull;
  const json* harmony = findConfig(config, "harmony");
  const json& harmonyConfig = harmony != nullptr ? *harmony : kNull;
  // Any standard exception from reading or logging the encoding name is rethrown with a prefix
  // that tells the user which part of the setup failed.
  try {
    const std::string encoding = optionalConfig<std::string>(harmonyConfig, "harmony-encoding", "HarmonyGptOss");
    tevra::logf(m_env->getLogger(), kInfo, "Harmony parser initialized with encoding: {}", encoding);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to initialize Harmony parser: ") + e.what());
  }
}

void Dialog::buildSamplers(const json& config) {
  // An array gives one sampler per element; any other value one sampler.
  const json samplers = mandatoryConfig(config, "sampler");
  // The pointers refer to the local `samplers` copy, which outlives the loop below.
  std::vector<const json*> samplerConfigs;
  if (samplers.is_array()) {
    for (const json& item : samplers) samplerConfigs.push_back(&item);
  } else {
    // Unlike in roleList(), an empty object still counts as one sampler here. An empty array gives
    // none.
    samplerConfigs.push_back(&samplers);
  }
  for (const json* item : samplerConfigs) {
    const std::string role = readRole(*item);
    m_samplers[role] = Sampler::create(m_ctx, *item);
  }
}

void Dialog::buildEngines(const json& config) {
  for (const json* item : roleList(findConfig(config, "engine"))) {
    const std::string role = optionalConfig<std::string>(*item, "role", "primary");
    // A reference to the map entry, created empty if the role is new. Two entries without a role
    // both land on "primary", and the second replaces the first.
    std::shared_ptr<Engine>& slot = m_engines[role];
    // Lets go of an earlier engine of this role before the next one is created, so this map does
    // not hold both at once.
    slot.reset();
    slot = Engine::create(*m_ctx, *item);
    if (!slot->hasFeature(Engine::OUTPUT_LOGITS)) {
      throw std::runtime_error("the engine must output Logits");
    }
    slot->m_bound.store(true, std::memory_order_release);
    // The first engine that yields a non-empty path decides; later ones are not asked.
    if (m_trainingBasePath.empty()) {
      if (const json* training = findConfig(*item, "training_config")) {
        // Not an object: the JSON library's type error 305; a missing key: out_of_range.
        const json& basedir = training->is_object() ? training->at("model_basedir")
                                                    : (*training)["model_basedir"];
        // Keeps the directory above the configured one: "/data/run/adapter" gives "/data/run".
        // With a trailing slash, parent_path() only strips the slash, so "/data/run/adapter/"
        // gives "/data/run/adapter".
        m_trainingBasePath =
            std::filesystem::path(basedir.get<std::string>()).parent_path().string();
      }
    }
  }
}

void Dialog::buildEncoders(const json& config) {
  // Only look-up tables are built for dialogs; other types are ignored.
  if (const json* encoder = findConfig(config, "encoder");
      encoder && encoder->is_object() && optionalConfig<std::string>(*encoder, "type", "") == "lut") {
    m_encoder = Encoder::create(m_env, *encoder);
    // The data type and quantization values must be in place before the two calls below and before
    // the element size is worked out.
    readTableQuant(*encoder, m_embeddingQuant);
    updateLutQuantParams();
    addEmbeddingConversions();
  }
  // Outside the condition, so the element size is also set when no look-up table is configured.
  // The per-layer table further down does the same but does not recognise the 4-bit type.
  m_embeddingQuant.elementSize = elementSizeOf(m_embeddingQuant.dataType, true);
  if (const json* encoder = findConfig(config, "perlayer-encoder");
      encoder && encoder->is_object() && optionalConfig<std::string>(*encoder, "type", "") == "lut") {
    m_perLayerEncoder = Encoder::create(m_env, *encoder);
    readTableQuant(*encoder, m_perLayerEmbeddingQuant);
    updatePerLayerLutQuantParams();
    addPerLayerEmbeddingConversions();
  }
  m_perLayerEmbeddingQuant.elementSize = elementSizeOf(m_perLayerEmbeddingQuant.dataType, false);
}

Dialog::~Dialog() = default;

// The steady clock has no fixed relation to calendar time, so only the difference between two
// values means anything.
uint64_t Dialog::steadyClockUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void Dialog::completeInit() {
  // The first engine in the map decides the input type for the whole dialog. Without engines the
  // member keeps its earlier value.
  if (!m_engines.empty()) m_inputType = m_engines.begin()->second->getModelInputType();
  if (m_traceLogger) setTraceLogger(std::shared_ptr<tevra::profiling::TraceLogger>(m_traceLogger));
}

// Returns null when there is no logger or when it does not admit the level. A caller can test the
// result before preparing a costly message, as the constructor does with the configuration dump.
std::shared_ptr<tevra::log::Logger> Dialog::loggerAt(int32_t level) const {
  std::shared_ptr<tevra::log::Logger> logger = m_env ? m_env->getLogger() : nullptr;
  if (logger && !logger->admits(level)) logger.reset();
  return logger;
}

// The four overloads from here on throw instead of calling abort(), so no callback is called and
// the error state stays unchanged.
bool Dialog::process(std::vector<uint8_t>&, T2ECallback, TextCallback) {
  throw std::runtime_error("embedding input type is not supported by dialog");
}

bool Dialog::process(std::vector<uint8_t>&, std::vector<uint8_t>&, T2ECallback, T2ECallback,
                     TextCallback) {
  throw std::runtime_error("embedding input type is not supported by dialog");
}

bool Dialog::process(std::vector<uint8_t>&, T2ECallback, ResponseCallback&) {
  throw std::runtime_error("embedding input with token ids output is not supported by dialog");
}

bool Dialog::process(std::vector<uint8_t>&, std::vector<uint8_t>&, T2ECallback, T2ECallback,
                     ResponseCallback&) {
  throw std::runtime_error("embedding input type is not supported by dialog");
}

void Dialog::reset() {
  if (m_ctx) tevra::logf(loggerAt(kInfo), kInfo, "dialog-reset: {}", m_ctx->getName());
  m_nQueries = 0;
  m_counters = ConversationCounters{};
  m_pausedQuery.clear();
  m_unprocessedEmbedding.clear();
  m_unprocessedTokens.clear();
  resetStopSequenceFilter();
  m_kpis.reset();
  // Restored before the loop, so each engine receives the default policy ahead of its own reset.
  m_performancePolicy = m_defaultPerformancePolicy;
  for (auto& [role, engine] : m_engines) {
    engine->setPerformancePolicy(m_performancePolicy);
    engine->reset();
  }
  for (auto& [role, sampler] : m_samplers) sampler->reset();
  // Cleared only after the engines and samplers are reset. With release ordering, a thread that
  // sees this store through an acquire load also sees the reset state.
  m_busy.store(false, std::memory_order_release);
  m_cancel.store(false, std::memory_order_release);
  clearError();
}

void Dialog::clearError() {
  // Flag and message change together under the mutex, so a reader holding it cannot see one
  // without the other.
  std::lock_guard<std::mutex> lock(m_abortMutex);
  m_error.store(false, std::memory_order_release);
  m_lastError.clear();
}

// Records the error, then sends ABORT with no text. The result is always false, so a caller can
// return it directly as its own failure.
bool Dialog::abort(const std::string& message, const TextCallback& callback) {
  tevra::logf(loggerAt(kError), kError, "[abort] {}", message);
  {
    std::lock_guard<std::mutex> lock(m_abortMutex);
    m_lastError = message;
    m_error.store(true, std::memory_order_release);
  }
  // Called after the lock's block has ended. The mutex is not recursive, so a callback that led
  // back to clearError() would otherwise deadlock.
  callback(kEmpty, Sentence::ABORT);
  return false;
}

bool Dialog::abort(const std::string& message, const BatchCallback& callback) {
  tevra::logf(loggerAt(kError), kError, "[abort] {}", message);
  {
    std::lock_guard<std::mutex> lock(m_abortMutex);
    m_lastError = message;
    m_error.store(true, std::memory_order_release);
  }
  callback({}, {}, Sentence::ABORT);
  return false;
}

bool Dialog::abort(const std::string& message, ResponseCallback& callback) {
  tevra::logf(loggerAt(kError), kError, "[abort] {}", message);
  {
    std::lock_guard<std::mutex> lock(m_abortMutex);
    m_lastError = message;
    m_error.store(true, std::memory_order_release);
  }
  // By the holder's kind; the dialog may hold no tokenizer on a kind's own failure path.
  if (callback.kind == ResponseCallback::TEXT) {
    // By now the error is already recorded. A missing text or token callback throws just as
    // calling an empty std::function would, while a missing batch callback is skipped silently.
    if (!callback.textCallback) throw std::bad_function_call();
    (*callback.textCallback)(kEmpty, Sentence::ABORT);
  } else if (callback.kind == ResponseCallback::TOKENS) {
    if (!callback.tokenCallback) throw std::bad_function_call();
    (*callback.tokenCallback)(nullptr, 0, Sentence::ABORT);
  } else if (callback.kind == ResponseCallback::BATCH && callback.batchCallback &&
             *callback.batchCallback) {
    (*callback.batchCallback)({}, callback.finished, Sentence::ABORT);
  }
  return false;
}

void Dialog::pauseQuery() {
  // Set before any engine is told, so the dialog's own flag is already up when the first engine
  // receives the request.
  m_pauseRequested.store(true, std::memory_order_release);
  for (auto& [role, engine] : m_engines) engine->pauseQuery();
}

void Dialog::clearPauseRequests() {
  m_pauseRequested.store(false, std::memory_order_release);
  for (auto& [role, engine] : m_engines) engine->clearPauseRequest();
}

// Rates are worked out on request from the latest durations, not while generating. A counter still
// at zero leaves its previous figures in place. The result refers to the live member, so a later
// call or reset() changes it.
DialogKpis& Dialog::kpis() {
  if (m_counters.nPrompt != 0) {
    m_kpis.promptTokens = m_counters.nPrompt;
    m_kpis.promptRate = rate(m_counters.nPrompt, m_kpis.prompt.last);
  }
  if (m_counters.decodeSteps != 0) {
    m_kpis.generatedTokens = m_counters.nGenerated;
    // Based on decode steps, not on generated tokens, as the two are counted separately. Example:
    // 40 steps in 2,000,000 microseconds give 20 per second.
    m_kpis.generateRate = rate(m_counters.decodeSteps, m_kpis.generate.last);
  }
  return m_kpis;
}

std::string Dialog::kpisToString(const DialogKpis& kpis, const char* separator, size_t length) {
  // The explicit length means the separator needs no terminating zero but must not exceed its
  // buffer. A null pointer gives an empty separator whatever the length.
  const std::string_view sep(separator != nullptr ? separator : "", separator != nullptr ? length : 0);
  return fmt::format(
      "init:[{}]{}prompt:[{}]{}generate:[{}]{}save:[{}]{}restore:[{}]{} tps-prompt:{:.2f} "
      "tps-generate:{:.2f}",
      kpis.init.toString(" "), sep, kpis.prompt.toString(" "), sep, kpis.generate.toString(" "),
      sep, kpis.save.toString(" "), sep, kpis.restore.toString(" "), sep, kpis.promptRate,
      kpis.generateRate);
}

void Dialog::setStopSequence(const json& value) {
  std::vector<std::string> sequences;
  if (const json* list = findConfig(value, "stop-sequence")) {
    // Read before the old sequences are cleared, so a value of the wrong type throws and leaves
    // them active. A missing key removes them all.
    sequences = list->get<std::vector<std::string>>();
  }
  m_stopSequences.clear();
  for (const std::string& s : sequences) m_stopSequences.insert(s);
}

std::string Dialog::heldText() const { return m_heldStop.text(); }

void Dialog::clearStopSequenceHold() { m_heldStop.clear(); }

void Dialog::resetStopSequenceFilter() {
  // Matcher progress and held pieces describe the same partial match. Progress without its pieces
  // would let a later match reach back to bytes that are no longer held.
  m_stopSequences.reset();
  clearStopSequenceHold();
}

// Releases text that turned out not to be a stop sequence, joined to the new piece in one call.
// Example: with stop sequence "END", a held "E" followed by "x" goes out as "Ex".
bool Dialog::deliverHeld(const std::string& piece, Sentence::Code code,
                         const TextCallback& callback) {
  if (m_heldStop.pieces.empty()) return callback(piece, code);
  std::string text = heldText();
  text += piece;
  // Cleared before the callback runs, so the hold is already empty if the callback looks at it.
  clearStopSequenceHold();
  return callback(text, code);
}

// Feeds one piece to the matcher byte by byte, with three outcomes: a sequence completes and the
// output ends, no candidate remains and everything goes out, or a candidate is still open and the
// piece is held. Matcher state carries over between calls, so a sequence may span several pieces.
bool Dialog::filterStopSequences(const std::string& piece, Sentence::Code code,
                                 const TextCallback& callback) {
  const size_t width = piece.size();
  size_t forming = width;  // where a candidate was first seen in this piece
  for (size_t i = 0; i < width; ++i) {
    // The matcher works on bytes, so a piece boundary inside a multi-byte character does no harm.
    // The cast keeps bytes above 127 from turning negative where char is signed.
    const StopSequenceMatcher::Step r = m_stopSequences.step(static_cast<uint8_t>(piece[i]));
    if (r == StopSequenceMatcher::NONE) continue;
    forming = std::min(forming, i);
    if (r != StopSequenceMatcher::COMPLETED) continue;

    // The sequence ends at byte i of this piece; everything before its first byte goes out,
    // the pieces holding its bytes stay held for their removal from the KV cache.
    m_heldStop.hit = true;
    size_t held = 0;
    for (const std::string& p : m_heldStop.pieces) held += p.size();
    // Offsets count through the held pieces followed by this one. Example: for "END" with "xE"
    // held and "ND!" arriving, held is 2 and i is 1, so end is 4 and start is 1. "x" goes out, and
    // the "!" after the sequence is not delivered.
    const size_t end = held + i + 1;
    // Limiting the length to `end` keeps the unsigned subtraction from wrapping when the sequence
    // is longer than the bytes at hand.
    const size_t start = end - std::min<size_t>(m_stopSequences.completedLength(), end);
    std::string text;
    text.reserve(start);
    size_t offset = 0;
    size_t firstKept = 0;
    for (const std::string& p : m_heldStop.pieces) {
      if (offset < start) text.append(p, 0, std::min(p.size(), start - offset));
      // Counts held pieces that end before the sequence starts. Example: "aab" completed by the
      // pieces "a", "a", "ab" gives start 1, so the first "a" is delivered and dropped, and the
      // other two stay held.
      if (offset + p.size() <= start) ++firstKept;
      offset += p.size();
    }
    if (offset < start) text.append(piece, 0, start - offset);
    m_heldStop.pieces.push_back(piece);
    m_heldStop.matchStarts.push_back(static_cast<uint32_t>(forming));
    // Pieces wholly before the sequence were delivered and are not part of it.
    size_t keptOffset = 0;
    for (size_t j = 0; j < firstKept; ++j) keptOffset += m_heldStop.pieces[j].size();
    m_heldStop.pieces.erase(m_heldStop.pieces.begin(), m_heldStop.pieces.begin() + static_cast<ptrdiff_t>(firstKept));
    // The sequence runs on through the later pieces from their first byte, so only the first kept
    // piece needs an offset. That entry exists because the current piece was just added and is not
    // counted in firstKept.
    m_heldStop.matchStarts.assign(m_heldStop.pieces.size(), 0);
    m_heldStop.matchStarts[0] = static_cast<uint32_t>(start - keptOffset);
    // Both results are ignored, since the output ends here either way. The hold keeps its pieces
    // and its hit mark after the return, until clearStopSequenceHold() is called.
    callback(text, Sentence::CONTINUE);
    callback(kEmpty, Sentence::END);
    return false;
  }

  // No candidate is open, so neither the held pieces nor this one can be part of a sequence.
  if (m_stopSequences.idle()) return deliverHeld(piece, code, callback);

  // A sequence may be forming: hold the piece.
  if (forming != 0 && !m_heldStop.pieces.empty()) {
    // Every earlier candidate died at this piece's first byte.
    callback(heldText(), code);
    // Example with stop sequence "END": "E" is held and "xE" arrives. The "x" rules out the old
    // candidate and a new one begins at byte 1, so "E" goes out and "xE" is held with start 1.
    clearStopSequenceHold();
  }
  m_heldStop.pieces.push_back(piece);
  // `forming` still equals `width` when no candidate was seen in this piece, as with an empty
  // piece arriving during a match; its start is then recorded as 0.
  m_heldStop.matchStarts.push_back(static_cast<uint32_t>(forming == width ? 0 : forming));
  // The callback still runs for a held piece, with empty text, so it receives the code and can ask
  // to stop.
  if (code != Sentence::END) return callback(kEmpty, code);
  // No further bytes can complete the sequence, so the held text is ordinary output. It goes out
  // as CONTINUE, followed by an empty END, and the result returned is the one for the text.
  const bool result = callback(heldText(), Sentence::CONTINUE);
  callback(kEmpty, Sentence::END);
  clearStopSequenceHold();
  return result;
}

}  // namespace dunmar
