// The sampler object behind TevraSampler_* and its configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "Binding.hpp"
#include "TevraSampler.h"

namespace dunmar {
class Env;
class Sampler;
}  // namespace dunmar

namespace tevra {

class Context;

class Sampler : public LoggerBindings {
 public:
  using Samplers = std::unordered_map<std::string, std::shared_ptr<dunmar::Sampler>>;

  // A sampler configuration: the validated document of a TevraSamplerConfig handle.
  class SamplerConfig : public LoggerBindings {
   public:
    // Parses and validates a NUL-terminated text whose root holds "sampler" and/or
    // "standalone-sampler". Throws tevra::Exception (-8 structure, -9 values) or the JSON
    // library's parse error; a repeated root key is -8 "Multiple sampler config key: ".
    explicit SamplerConfig(const char* text);
    ~SamplerConfig();
    SamplerConfig(const SamplerConfig&) = delete;
    SamplerConfig& operator=(const SamplerConfig&) = delete;

    // The working document: the root, or a copy of the root's "standalone-sampler" object;
    // its "sampler" member is the sampler object that setParam edits and applyConfig applies.
    // Callers may edit it.
    nlohmann::json& getJson() noexcept { return *m_config; }
    const nlohmann::json& getJson() const noexcept { return *m_config; }
    // The root as parsed, kept for a standalone configuration (a null value otherwise); the
    // standalone sampler is made from it, so setParam does not reach it.
    const nlohmann::json& getRootJson() const noexcept { return *m_rootConfig; }
    bool isStandalone() const noexcept { return m_isStandalone; }

    // One setting ("seed", "temp", "top-k", "top-p", "type", "callback-name" and the four
    // "token-penalty" keys) from its text, or, with an empty key, the settings of the
    // "sampler" object of a JSON text. Throws tevra::Exception -8 for a refused key or value,
    // std::out_of_range ("stoi"/"stof") for a number beyond its type, the JSON library's
    // parse error, or the validation's exception; nothing changes then.
    void setParam(const std::string& key, const std::string& value);

    // A "sampler" object with its "token-penalty" object; the dialog validation reuses it.
    static void validate(const nlohmann::json& sampler);
    // The value rule `validate` runs on one numeric key (of the "token-penalty" object when
    // `penalty`); keys without one pass. Throws tevra::Exception -9 as `validate` does.
    static void validateSetting(std::string_view key, bool penalty, const nlohmann::json& value);
    // Those value rules over the numbers a "sampler" object and its "token-penalty" object hold.
    static void validateSettings(const nlohmann::json& sampler);
    // The root of a configuration text, and of a setParam merge text (only "sampler").
    static void validateRoot(const nlohmann::json& root);
    static void validateMergeRoot(const nlohmann::json& root);

    // The sampler configuration handle registry.
    static uint64_t add(std::shared_ptr<SamplerConfig> config);
    static std::shared_ptr<SamplerConfig> get(uint64_t handle);
    static void remove(uint64_t handle);

   private:
    void setValue(const std::string& key, const std::string& value);
    void merge(const std::string& text);

    std::unique_ptr<nlohmann::json> m_rootConfig;
    std::unique_ptr<nlohmann::json> m_config;
    bool m_isStandalone = false;
  };

  // A dialog's samplers by inner role, under the dialog's sampler name.
  Sampler(std::string name, Samplers samplers);
  // A standalone sampler of a configuration's "standalone-sampler" object (the defaults
  // without one): named "sampler" and a process-wide counter from 0 (raised also by a failed
  // construction), with its own resource manager, environment and context, and one engine
  // sampler under "primary". Failures pass on; no engine sampler is tevra::Exception -3.
  explicit Sampler(const SamplerConfig& config);
  // Unbinds the loggers.
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  const std::string& getName() const noexcept { return m_name; }
  const Samplers& samplers() const noexcept { return m_samplers; }
  bool isStandalone() const noexcept { return m_isStandalone; }

  // Binds the loggers; a standalone sampler's environment takes them too, so that its engine
  // sampler logs to them.
  void bindLoggers(const LoggerSet& loggers);

  // Passes the document's "sampler" object to every engine sampler in the map's order; a
  // failure ends the call, the samplers before it keep their new settings.
  void applyConfig(const nlohmann::json& config);
  // Samples one token with the "primary" engine sampler from `size` bytes of logits described
  // by the data-configuration text (the caller's buffer is only read) and calls the callback
  // once with the result. Returns whether the buffer fits its description; one that does not
  // gives the callback no token. Without a "primary" sampler: tevra::Exception -1 "No dunmar
  // sampler instances available"; a parse error of the text passes on.
  bool sampleData(const void* logits, size_t size, const char* dataConfig,
                  TevraSampler_SampledTokensCallback_t callback, const void* userData);

  // Custom sampling callbacks by name, in the engine's process-wide registry. A null name
  // throws std::invalid_argument and registers nothing.
  static void registerCallback(const char* name, TevraSampler_ProcessCallback_t callback);
  static void registerUserDataCallback(const char* name, TevraSampler_ProcessUserDataCallback_t callback,
                                       const void* userData);

  // The sampler handle registry.
  static uint64_t add(std::shared_ptr<Sampler> sampler);
  static std::shared_ptr<Sampler> get(uint64_t handle);
  static void remove(uint64_t handle);

  // When `input` is an object holding "sampler", writes the engine sampler's configuration
  // into `output`["sampler"]: "type" (default "basic"), "role" "primary", the sampling
  // parameters and the token penalties that the input holds. Otherwise writes nothing.
  static void translateConfig(const nlohmann::json& input, nlohmann::json& output);

 private:
  bool m_isStandalone = false;
  std::string m_name;
  std::shared_ptr<Context> m_context;
  std::shared_ptr<dunmar::Env> m_env;
  Samplers m_samplers;
};

}  // namespace tevra
