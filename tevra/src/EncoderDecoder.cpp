/*
 * Turns encoder-decoder configuration text into a model and forwards work to it. A Config parses
 * and validates the text and keeps the document; both object constructors then meet in construct,
 * which prepares an environment, translates the document and has the model factory build the model
 * that later calls use. Configurations and objects are each reached by number through the handle
 * registry of their type, and one process-wide counter numbers the objects' names.
 */
#include "EncoderDecoder.hpp"

#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "Engine.hpp"
#include "config/EncoderDecoderTranslation.hpp"
#include "config/EncoderDecoderValidation.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/encoders/EncoderDecoder.hpp"
#include "support/Exception.hpp"
#include "support/JsonDepth.hpp"
#include "support/Registry.hpp"
#include "support/ResourceManager.hpp"

namespace tevra {

namespace {

using nlohmann::json;

// Numbers the objects of the process: "encoder-decoder0", "encoder-decoder1", ...
std::atomic<uint32_t> g_sequence{0};

// The text as one JSON value; a top-level key met twice stops the parse. A null text parses
// as an empty one (the library's parse error).
json parseRefusingRepeatedKeys(const char* text) {
  std::set<std::string> seen;
  const json::parser_callback_t callback = [&seen](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 is a key directly inside the root object. In {"a":1,"a":2} the second "a" fails to
    // insert and throws, while a repeat inside a nested object, at depth 2 or more, passes and the
    // later value wins.
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
      throw Exception(TEVRA_STATUS_ERROR_JSON_SCHEMA, "Multiple encoder-decoder config key: " + parsed.dump());
    }
    return true;
  };
  checkJsonNesting(text != nullptr ? text : "");
  return json::parse(text != nullptr ? text : "", callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

}  // namespace

// ---- configuration ----------------------------------------------------------------------------

EncoderDecoder::Config::Config(const char* text) {
  json document = parseRefusingRepeatedKeys(text);
  validateEncoderDecoderDocument(document);
  // Stored only once validation has passed, so a throw above leaves no Config behind.
  m_json = std::make_unique<json>(std::move(document));
}

// Defined here, where json is a complete type: the header only forward-declares it, and the
// unique_ptr needs the full type to delete it.
EncoderDecoder::Config::~Config() = default;

uint64_t EncoderDecoder::Config::add(std::shared_ptr<Config> config) {
  return HandleRegistry<Config>::instance().add(std::move(config));
}

std::shared_ptr<EncoderDecoder::Config> EncoderDecoder::Config::get(uint64_t handle) {
  return HandleRegistry<Config>::instance().get(handle);
}

void EncoderDecoder::Config::remove(uint64_t handle) { HandleRegistry<Config>::instance().remove(handle); }

void EncoderDecoder::Config::bindProfiler(const std::shared_ptr<Profiler>& profiler) {
  binding::bindAnyProfiler(m_profilers, profiler);
}

// ---- object -------------------------------------------------------------------------------------

EncoderDecoder::EncoderDecoder(const json& config, std::shared_ptr<ProfileStat> /*stat*/,
                               std::shared_ptr<log::Logger> logger, std::shared_ptr<dunmar::Env> env) {
  construct(config, logger, std::move(env));
}

EncoderDecoder::EncoderDecoder(const std::shared_ptr<Config>& config, std::shared_ptr<ProfileStat> /*stat*/,
                               std::shared_ptr<log::Logger> logger) {
  // Checked before the dereference below; the null environment passed there makes construct create
  // a new one.
  if (!config) throw Exception(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "Encoder-decoder config cannot be null");
  construct(config->getJson(), logger, nullptr);
}

EncoderDecoder::~EncoderDecoder() = default;

void EncoderDecoder::construct(const json& config, const std::shared_ptr<log::Logger>& logger,
                               std::shared_ptr<dunmar::Env> env) {
  if (!env) env = dunmar::Env::create(std::make_shared<ResourceManager>(), json());
  env->addLogger(logger);
  // A missing key throws the JSON library's out_of_range error here, before a name is drawn.
  const json& encoderDecoder = config.at("encoder-decoder");
  json translated;
  translateEncoderDecoderConfig(encoderDecoder, translated);
  // fetch_add returns the old value, so the first object is "encoder-decoder0". If the factory
  // then fails, that number is spent and the next object is "encoder-decoder1"; a translation that
  // throws comes earlier and spends none.
  m_name = "encoder-decoder" + std::to_string(g_sequence.fetch_add(1));
  m_model = dunmar::EncoderDecoder::create(env, m_name, translated);
  if (!m_model) throw Exception(TEVRA_STATUS_ERROR_CREATE_FAILED, "Could not create an encoder-decoder object");
  // Read from the untranslated object; without "type" the member's default "unet" stays.
  if (const auto type = encoderDecoder.find("type"); type != encoderDecoder.end()) m_type = type->get<std::string>();
}

uint64_t EncoderDecoder::add(std::shared_ptr<EncoderDecoder> object) {
  return HandleRegistry<EncoderDecoder>::instance().add(std::move(object));
}

std::shared_ptr<EncoderDecoder> EncoderDecoder::get(uint64_t handle) {
  return HandleRegistry<EncoderDecoder>::instance().get(handle);
}

void EncoderDecoder::remove(uint64_t handle) { HandleRegistry<EncoderDecoder>::instance().remove(handle); }

// Needs no null check: construct throws on an empty model, so a finished object has one.
std::vector<float> EncoderDecoder::encode(dunmar::TrainingData& data) { return m_model->encode(data); }

int32_t EncoderDecoder::getDimensions(dunmar::LayerType layer, std::vector<uint32_t>& dims) {
  if (!m_model) return -1;
  try {
    m_model->get_dimensions(dims, layer);
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int32_t EncoderDecoder::getTensorQuantParam(dunmar::LayerType layer, std::string& dataType, double& scale,
                                            int32_t& offset, uint64_t& byteWidth) {
  if (!m_model) return -1;
  try {
    m_model->get_tensorQuantParam(dataType, scale, offset, byteWidth, layer);
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int32_t EncoderDecoder::saveLora(const std::string& adapter, const std::string& role,
                                 const std::shared_ptr<ProfileStat>& /*stat*/) {
  // A throw for an unknown role reaches the caller as an exception, whereas a save the model
  // reports as failed becomes -1.
  const std::string mapped = mapEngineRole(role);
  return m_model->saveLoraAdapter(adapter, mapped) ? 0 : -1;
}

void EncoderDecoder::bindLoggers(const LoggerSet& loggers) {
  binding::bindLoggers(m_loggers, loggers, m_model ? m_model->getEnv().get() : nullptr);
}

void EncoderDecoder::bindProfilers(const ProfilerSet& profilers) { binding::bindAnyProfilers(m_profilers, profilers); }

}  // namespace tevra
