/*
 * Builds encoders by type name from a process-wide table and supplies the base encode() overloads,
 * which log an error and return false unless a subclass overrides them. Registration and lookup
 * share one mutex-guarded map; create() finds a constructor there and hands it the config.
 */
#include "dunmar/Encoder.hpp"

#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "dunmar/ConfigUtils.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/Log.hpp"
#include "dunmar/detail/EncoderFactory.hpp"

namespace dunmar {

namespace {

struct TestEncoders {
  std::mutex mutex;
  std::unordered_map<std::string, detail::EncoderConstructor> constructors;
};

TestEncoders& testEncoders() {
  // Built on first use, so a registration made during static initialisation of another source file
  // finds it ready.
  static TestEncoders encoders;
  return encoders;
}

}  // namespace

namespace detail {

void registerTestEncoder(const std::string& type, EncoderConstructor make) {
  TestEncoders& encoders = testEncoders();
  std::lock_guard<std::mutex> lock(encoders.mutex);
  // An empty constructor removes the type; a filled one replaces an earlier entry of the same
  // name.
  if (make) {
    encoders.constructors[type] = std::move(make);
  } else {
    encoders.constructors.erase(type);
  }
}

}  // namespace detail

Encoder::Encoder(std::shared_ptr<Env> env, std::string name, std::string type)
    : m_env(std::move(env)), m_name(std::move(name)), m_type(std::move(type)) {}

Encoder::~Encoder() = default;

bool Encoder::unsupported() const {
  tevra::logf(m_env ? m_env->getLogger() : nullptr, kError, "{}-Encoder does not support encode method",
              m_name);
  return false;
}

bool Encoder::encode(const std::string& /*text*/, std::vector<uint8_t>& /*embeddings*/,
                     std::vector<int32_t>& /*tokens*/) {
  return unsupported();
}

bool Encoder::encode(const std::vector<int32_t>& /*tokens*/, std::vector<uint8_t>& /*embeddings*/) {
  return unsupported();
}

std::unique_ptr<Encoder> Encoder::create(const std::shared_ptr<Env>& env, const std::string& name,
                                         const nlohmann::json& config) {
  const std::string type = optionalConfig<std::string>(config, "type", "");
  // Copied out so that the constructor runs after the lock is released; it could otherwise
  // deadlock by calling create() or registerTestEncoder() itself.
  detail::EncoderConstructor make;
  {
    TestEncoders& encoders = testEncoders();
    std::lock_guard<std::mutex> lock(encoders.mutex);
    const auto it = encoders.constructors.find(type);
    if (it != encoders.constructors.end()) make = it->second;
  }
  if (!make) throw std::runtime_error(type + ": encoder not found");
  return make(env, name, config);
}

}  // namespace dunmar
