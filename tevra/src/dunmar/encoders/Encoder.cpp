/*
 * Builds encoders from JSON and supplies the behaviour a concrete encoder falls back on. The
 * stream and path forms of create parse their input and pass it to the JSON form, which picks a
 * constructor by the "type" key, asking the test registry first and the built-in table second.
 * Operations that a subclass does not override log an error and return an empty result instead of
 * throwing. LoRA, policy and adaptor calls go on to m_engine, which may be null, so each of them
 * tests it first.
 */
#include "dunmar/encoders/Encoder.hpp"

#include <chrono>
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
#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "dunmar/encoders/Embedding.hpp"
#include "dunmar/encoders/EncoderFactory.hpp"
#include "dunmar/encoders/ImageEncoder.hpp"
#include "dunmar/encoders/LUT.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/PerformanceProfile.hpp"
#include "support/pal/RegularFile.hpp"

namespace dunmar {

namespace {

// The map is read and written only with the mutex held, so registration and lookup may come from
// different threads.
struct TestEncoders {
  std::mutex mutex;
  std::unordered_map<std::string, detail::EncoderConstructor> constructors;
};

// The function-local static is built on first use, so a registration made while another source
// file initialises its globals still finds a constructed map.
TestEncoders& testEncoders() {
  static TestEncoders encoders;
  return encoders;
}

// Returns a copy of the constructor, so the lock is gone before the caller runs it. Run under the
// lock, a constructor that itself called create would lock the same mutex twice. An unknown type
// gives an empty constructor, which create takes as not registered.
detail::EncoderConstructor testEncoder(const std::string& type) {
  TestEncoders& encoders = testEncoders();
  std::lock_guard<std::mutex> lock(encoders.mutex);
  const auto it = encoders.constructors.find(type);
  return it != encoders.constructors.end() ? it->second : detail::EncoderConstructor();
}

// Gives each encoder class the one signature that the function pointer in EncoderType can hold.
template <class Kind>
std::unique_ptr<Encoder> makeEncoder(const std::shared_ptr<Env>& env, const nlohmann::json& config) {
  return std::make_unique<Kind>(env, config);
}

struct EncoderType {
  std::string_view name;
  std::unique_ptr<Encoder> (*make)(const std::shared_ptr<Env>& env, const nlohmann::json& config);
};

// The types this build makes, the first one the default; a test encoder of the same name is
// built in place of one.
constexpr EncoderType kEncoderTypes[] = {
    {"basicTextEncoder", makeEncoder<Embedding>},
    {"lut", makeEncoder<LUT>},
    {"ImageEncoder", makeEncoder<ImageEncoder>},
};

}  // namespace

namespace detail {

// An empty make removes the entry, which is how a test undoes its registration; a second
// registration under the same name replaces the first.
void registerTestEncoder(const std::string& type, EncoderConstructor make) {
  TestEncoders& encoders = testEncoders();
  std::lock_guard<std::mutex> lock(encoders.mutex);
  if (make) {
    encoders.constructors[type] = std::move(make);
  } else {
    encoders.constructors.erase(type);
  }
}

}  // namespace detail

Encoder::Encoder(const std::shared_ptr<Env>& env, std::string type, const nlohmann::json& config)
    : m_env(env), m_type(std::move(type)) {
  const auto logger = this->logger();
  // The level is tested first because compactJson would otherwise build the whole config text for
  // a message nobody reads.
  if (logger && logger->admits(kVerbose)) {
    tevra::logf(logger, kVerbose, "embedding-new: {} config {}", m_type, compactJson(config));
  }
}

Encoder::~Encoder() = default;

std::shared_ptr<tevra::log::Logger> Encoder::logger() const { return m_env ? m_env->getLogger() : nullptr; }

void Encoder::unsupported(const char* operation) const {
  tevra::logf(logger(), kError, "{}-Encoder does not support {} method", m_type, operation);
}

// The steady clock does not jump when the system time is changed, so the difference of two
// readings is a real duration. A single value has no meaning as a date.
int64_t Encoder::nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Turns nanoseconds into whole microseconds and drops the rest: 2,999 ns are recorded as 2. A
// difference that is not positive counts as 0, since the cast to unsigned would make a negative
// one huge.
void Encoder::record(Kpi& kpi, int64_t sinceNs) {
  const int64_t elapsed = nowNs() - sinceNs;
  kpi.add(elapsed > 0 ? static_cast<uint64_t>(elapsed) / 1000 : 0);
}

void Encoder::clearFailure() {
  m_error.store(false, std::memory_order_release);
  m_fatal.store(false, std::memory_order_release);
  m_lastError.clear();
}

// The text is stored before the flag is released, so a thread that reads m_error as true with
// acquire order also sees the message. m_fatal is left alone: a failure marked here is not a fatal
// one.
void Encoder::markFailure(const char* message) {
  m_lastError = message;
  m_error.store(true, std::memory_order_release);
}

bool Encoder::encode(const std::string&, std::vector<uint8_t>&, std::vector<int32_t>&) {
  unsupported("encode");
  return false;
}

bool Encoder::encode(const std::vector<int32_t>&, std::vector<uint8_t>&) {
  unsupported("encode");
  return false;
}

bool Encoder::encodeTokens(const std::vector<int32_t>&, std::vector<uint8_t>&) {
  unsupported("encode");
  return false;
}

bool Encoder::encode(const Inputs&, std::vector<uint8_t>&) {
  unsupported("encode");
  return false;
}

uint64_t Encoder::getEmbeddingLutSize() const {
  unsupported("getEmbeddingLutSize");
  return 0;
}

const uint8_t* Encoder::getEmbeddingLut() const {
  unsupported("getEmbeddingLut");
  return nullptr;
}

int32_t Encoder::getLastToken() {
  unsupported("encode");
  return 0;
}

void Encoder::input_names(std::unordered_set<std::string>&) { unsupported("input_names"); }
void Encoder::output_dimensions(std::vector<uint32_t>&) { unsupported("output_dimensions"); }
void Encoder::outputTensorQuantParam(std::string&, double&, int32_t&, float&) {
  unsupported("outputTensorQuantParam");
}
void Encoder::get_dimensions(std::vector<uint32_t>&, uint32_t) { unsupported("get_dimensions"); }
void Encoder::get_tensorQuantParam(std::string&, double&, int32_t&, uint64_t&, uint32_t) {
  unsupported("get_tensorQuantParam");
}

// A reference has to name a real object, so the caller gets this encoder's own counters even
// though the call is logged as unsupported.
EncoderKpis& Encoder::kpis() {
  unsupported("kpis");
  return m_kpis;
}

bool Encoder::applyLoraAdapter(const std::string& adapterName, const std::string& role) {
  if (!m_engine) {
    tevra::logf(logger(), kError,
                "Encoder::applyLoraAdapter: specified {} engine type is invalid for apply LoRA adapters.", role);
    return false;
  }
  // Clearing the figures before the engine runs means that a failed call does not leave the time
  // of an earlier adapter behind; record fills them only on success.
  m_kpis.lora.last = 0;
  m_kpis.lora.total = 0;
  const int64_t start = nowNs();
  if (!m_engine->applyLoraAdapter(adapterName)) {
    tevra::logf(logger(), kWarn, "encoder-applyLoraAdapter: failed for {}", adapterName);
    return false;
  }
  record(m_kpis.lora, start);
  return true;
}

bool Encoder::applyLoraStrength(const std::string& tensorName, const std::string& role, float strength) {
  if (!m_engine) {
    tevra::logf(logger(), kError,
                "Encoder::applyLoraAdapter: specified {} engine type is invalid for set LoRA strength.", role);
    return false;
  }
  if (m_engine->setLoraStrength(tensorName, strength)) return true;
  tevra::logf(logger(), kWarn, "encoder-applyLoraStrength: failed for {}", tensorName);
  return false;
}

// The policy is kept in m_policy even without an engine, and the engine's answer does not change
// what is stored.
void Encoder::setPerformancePolicy(uint32_t policy) {
  m_policy = policy;
  if (m_engine) (void)m_engine->setPerformancePolicy(static_cast<PerformanceProfile>(policy));
}

bool Encoder::registerModelAdaptor(std::shared_ptr<ModelIOAdaptor> adaptor) {
  tevra::logf(logger(), kInfo, "Dialog::registerModelAdaptor");
  return m_engine && m_engine->registerModelAdaptor(std::move(adaptor));
}

// A config that is not an object, or that has no "type", gives the first row of the table,
// "basicTextEncoder". A "type" that is not a string throws from get.
std::unique_ptr<Encoder> Encoder::create(const std::shared_ptr<Env>& env, const nlohmann::json& config) {
  std::string type(kEncoderTypes[0].name);
  if (config.is_object()) {
    if (const auto it = config.find("type"); it != config.end()) type = it->get<std::string>();
  }
  if (detail::EncoderConstructor make = testEncoder(type)) return make(env, config);
  for (const EncoderType& row : kEncoderTypes) {
    // The comparison is exact, including case: "imageencoder" does not match "ImageEncoder" and
    // ends in the exception below.
    if (row.name == type) return row.make(env, config);
  }
  throw std::runtime_error(type + ": encoder not found");
}

std::unique_ptr<Encoder> Encoder::create(const std::shared_ptr<Env>& env, std::istream& config) {
  return create(env, nlohmann::json::parse(config));
}

// An unreadable file throws before any parsing, so its message carries the path; malformed JSON
// throws the parser's own exception instead.
std::unique_ptr<Encoder> Encoder::create(const std::shared_ptr<Env>& env, const std::string& path) {
  std::string text;
  if (!pal::files::readRegular(path, text))
    throw std::runtime_error(path + ": file does not exist");
  return create(env, nlohmann::json::parse(text));
}

}  // namespace dunmar
