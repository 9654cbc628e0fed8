/*
 * Builds encoder-decoder models from JSON and holds the defaults for operations that a model does
 * not offer. The stream and path forms of create both end in the form that takes parsed JSON,
 * which looks in the built-in table first and then in the registry that tests fill. The defaults
 * log an error with the model's name and hand back a false or empty result, or leave the caller's
 * arguments as they were.
 */
#include "dunmar/encoders/EncoderDecoder.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/diffusion/UNET.hpp"
#include "dunmar/encoders/EncoderDecoderFactory.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/pal/RegularFile.hpp"

namespace dunmar {

namespace {

struct TestModels {
  std::mutex mutex;
  std::unordered_map<std::string, detail::EncoderDecoderConstructor> constructors;
};

// The language makes the first construction of a local static thread-safe, so two threads may call
// this first at the same time; later access to the map needs the mutex.
TestModels& testModels() {
  static TestModels models;
  return models;
}

std::unique_ptr<EncoderDecoder> makeUnet(const std::shared_ptr<Env>& env, const nlohmann::json& config) {
  return std::make_unique<UNET>(env, config);
}

struct ModelType {
  std::string_view name;
  std::unique_ptr<EncoderDecoder> (*make)(const std::shared_ptr<Env>& env, const nlohmann::json& config);
};

// The types this build makes, the first one the default; tests cannot replace them.
constexpr ModelType kModelTypes[] = {
    {"unet", makeUnet},
};

// The result points into a table with static lifetime, so nobody has to free it. Null means that
// the type is not built in.
const ModelType* builtInType(const std::string& type) {
  for (const ModelType& row : kModelTypes) {
    if (row.name == type) return &row;
  }
  return nullptr;
}

}  // namespace

namespace detail {

// A built-in name such as "unet" is ignored without an error: create consults the table first, so
// an entry under that name could not be reached. For other names an empty make removes the entry.
void registerTestEncoderDecoder(const std::string& type, EncoderDecoderConstructor make) {
  if (builtInType(type)) return;
  TestModels& models = testModels();
  std::lock_guard<std::mutex> lock(models.mutex);
  if (make) {
    models.constructors[type] = std::move(make);
  } else {
    models.constructors.erase(type);
  }
}

}  // namespace detail

// The name plays no part in the choice and is not passed on; the constructor receives just the
// environment and the config. A config without "type" builds "unet".
std::unique_ptr<EncoderDecoder> EncoderDecoder::create(const std::shared_ptr<Env>& env,
                                                       const std::string& /*name*/,
                                                       const nlohmann::json& config) {
  std::string type(kModelTypes[0].name);
  if (const nlohmann::json* value = findConfig(config, "type")) type = value->get<std::string>();
  if (const ModelType* builtIn = builtInType(type)) return builtIn->make(env, config);
  // The constructor is copied inside the locked block and called outside it, so it may itself
  // register or create a model without locking the mutex twice.
  detail::EncoderDecoderConstructor make;
  {
    TestModels& models = testModels();
    std::lock_guard<std::mutex> lock(models.mutex);
    const auto it = models.constructors.find(type);
    if (it != models.constructors.end()) make = it->second;
  }
  if (!make) throw std::runtime_error(type + ": encoder not found");
  return make(env, config);
}

// Comments inside the JSON count as syntax errors, and a syntax error throws rather than giving a
// discarded value.
std::unique_ptr<EncoderDecoder> EncoderDecoder::create(const std::shared_ptr<Env>& env, const std::string& name,
                                                       std::istream& config) {
  return create(env, name, nlohmann::json::parse(config, nullptr, /*allow_exceptions=*/true,
                                                 /*ignore_comments=*/false));
}

// The whole file is read into memory before parsing, so a read failure is reported with the path
// and not as a JSON error.
std::unique_ptr<EncoderDecoder> EncoderDecoder::create(const std::shared_ptr<Env>& env, const std::string& name,
                                                       const std::filesystem::path& config) {
  std::string text;
  if (!pal::files::readRegular(config.string(), text)) {
    throw std::runtime_error(config.string() + ": file does not exist");
  }
  return create(env, name, nlohmann::json::parse(text));
}

// The parameters have been moved from by the time the body runs, so the body must use m_name and
// m_env; logger() reads m_env too.
EncoderDecoder::EncoderDecoder(std::shared_ptr<Env> env, std::string name, const nlohmann::json& config)
    : m_name(std::move(name)), m_env(std::move(env)) {
  if (const auto log = logger(); log && log->admits(kVerbose)) {
    tevra::logf(log, kVerbose, "embedding-new: {} config {}", m_name, compactJson(config));
  }
}

EncoderDecoder::~EncoderDecoder() = default;

std::shared_ptr<tevra::log::Logger> EncoderDecoder::logger() const {
  return m_env ? m_env->getLogger() : nullptr;
}

void EncoderDecoder::unsupported(const char* operation) const {
  tevra::logf(logger(), kError, "{}-EncoderDecoder does not support {} method", m_name, operation);
}

// Has its own message because unsupported() takes just the operation and could not name the
// adapter and the role.
bool EncoderDecoder::saveLoraAdapter(const std::string& adapter, const std::string& role) {
  tevra::logf(logger(), kError,
              "{}-EncoderDecoder does not support saveLoraAdapter method. Attempted to save adapter "
              "'{}' for role '{}'",
              m_name, adapter, role);
  return false;
}

std::vector<float> EncoderDecoder::encode(TrainingData& /*data*/) {
  unsupported("encode");
  return {};
}

void EncoderDecoder::input_names(std::unordered_set<std::string>& /*names*/) { unsupported("input_names"); }

// The vector is not cleared, so a caller that reuses one still sees its old contents after this
// call.
void EncoderDecoder::get_dimensions(std::vector<uint32_t>& /*dims*/, LayerType /*layer*/) {
  unsupported("get_dimensions");
}

void EncoderDecoder::get_tensorQuantParam(std::string& /*dataType*/, double& /*scale*/, int32_t& /*offset*/,
                                          uint64_t& /*byteWidth*/, LayerType /*layer*/) {
  unsupported("get_tensorQuantParam");
}

// Returns the model's own initialisation counter, because the reference needs an object to refer
// to even when the call is unsupported.
Kpi& EncoderDecoder::kpis() {
  unsupported("kpis");
  return m_initKpi;
}

}  // namespace dunmar
