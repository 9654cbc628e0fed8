// The embedding object behind TevraEmbedding_* and its configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Binding.hpp"
#include "TevraEmbedding.h"
#include "support/model/PreloadedModels.hpp"

namespace dunmar {
class Encoder;
class Env;
class ModelIOAdaptor;
}  // namespace dunmar

namespace tevra {

class Dlc;
class Profiler;
class ProfileStat;

class Embedding : public LoggerBindings, public ProfilerBindings {
 public:
  // A parsed and validated embedding configuration.
  class Config : public LoggerBindings, public ProfilerBindings {
   public:
    // Parses and validates a NUL-terminated text (null: tevra::Exception -2). Throws
    // tevra::Exception -8/-9 or the JSON library's parse error.
    explicit Config(const char* text);
    // The configuration of a container's use-case (null: the first), its engine's "dlc-path"
    // set to the container's path, with the caller's text laid over it when given; the
    // result is validated. Throws tevra::Exception -8 for use-case faults.
    Config(std::shared_ptr<Dlc> dlc, const char* useCase, const char* userConfig);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    static uint64_t add(std::shared_ptr<Config> config);
    static std::shared_ptr<Config> get(uint64_t handle);
    static void remove(uint64_t handle);

    // The validated document; its root holds exactly "embedding". Callers may edit it before
    // an embedding is made from it.
    nlohmann::json& getJson() noexcept { return *m_json; }
    const nlohmann::json& getJson() const noexcept { return *m_json; }
    // Any profiler; one bound already changes nothing.
    void bindProfiler(const std::shared_ptr<Profiler>& profiler);

    tanzo::sorvik::PreloadedModels& getPreloadedModels() noexcept { return m_preloaded; }
    const std::shared_ptr<Dlc>& getDlc() const noexcept { return m_dlc; }
    bool fromContainer() const noexcept { return m_dlc != nullptr; }
    // The first embedding made takes the preloaded buffers; later ones find none.
    bool takePreloaded(dunmar::Env& env);

   private:
    std::mutex m_preloadMutex;
    tanzo::sorvik::PreloadedModels m_preloaded;
    std::unique_ptr<nlohmann::json> m_json;
    std::shared_ptr<Dlc> m_dlc;
  };

  using Inputs = std::unordered_map<std::string, std::vector<uint8_t>>;

  // From a configuration; the encoder's errors pass on (nothing is made then).
  Embedding(const std::shared_ptr<Config>& config, const std::shared_ptr<ProfileStat>& stat,
            const std::shared_ptr<log::Logger>& logger);
  // For a pipeline node: `config` holds "embedding"; a null environment is made anew.
  Embedding(const nlohmann::json& config, const std::shared_ptr<ProfileStat>& stat,
            const std::shared_ptr<log::Logger>& logger, std::shared_ptr<dunmar::Env> env);
  ~Embedding();
  Embedding(const Embedding&) = delete;
  Embedding& operator=(const Embedding&) = delete;

  static uint64_t add(std::shared_ptr<Embedding> embedding);
  static std::shared_ptr<Embedding> get(uint64_t handle);
  static void remove(uint64_t handle);

  // 0 after one callback with the output dimensions and bytes; -10 when the encoder fails
  // (no callback). The encoder's exceptions pass on.
  int32_t generate(const char* text, TevraEmbedding_GenerateCallback_t callback, const void* userData,
                   const std::shared_ptr<ProfileStat>& stat);
  bool encode(const char* text, std::vector<uint8_t>& bytes, const std::shared_ptr<ProfileStat>& stat);
  int32_t encodeImage(const Inputs& inputs, std::vector<uint8_t>& bytes);
  int32_t getInputNames(std::unordered_set<std::string>& names);
  int32_t getOutputDimensions(std::vector<uint32_t>& dimensions);
  // Preset to float32, 1.0, 0, 4.0; the encoder may overwrite any of them.
  int32_t getOutputQuantParam(std::string& dataType, double& scale, int32_t& offset, float& elementBytes);
  // -1 when the encoder throws a standard exception.
  int32_t getDimensions(uint32_t tensor, std::vector<uint32_t>& dimensions);
  int32_t getTensorQuantParam(uint32_t tensor, std::string& dataType, double& scale, int32_t& offset,
                              uint64_t& elementBytes);
  // Roles are mapped first (tevra::Exception -8 for an unknown one); -1 when refused.
  int32_t applyLora(const std::string& adapterName, const std::string& role);
  int32_t applyLoraStrength(const std::string& tensorName, const std::string& role, float strength);
  void setPerformancePolicy(uint32_t policy);
  const uint32_t& getPerformancePolicy();
  // True when the encoder's engine took the adaptor.
  bool registerModelAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor> adaptor);

  // Loggers also reach the encoder's environment.
  void bindLoggers(const LoggerSet& loggers);
  void bindProfilers(const ProfilerSet& profilers);

  const std::string& getName() const noexcept { return m_name; }
  const std::string& getType() const noexcept { return m_type; }
  dunmar::Encoder& encoder() noexcept { return *m_encoder; }

 private:
  void initialize(const nlohmann::json& config, const std::shared_ptr<ProfileStat>& stat,
                  const std::shared_ptr<log::Logger>& logger);

  std::shared_ptr<dunmar::Env> m_env;
  std::unique_ptr<dunmar::Encoder> m_encoder;
  std::string m_name;
  std::string m_type = "text";
  uint32_t m_policy = 0;
  // What generate hands the callback, reused between calls.
  std::vector<uint8_t> m_bytes;
  std::vector<uint32_t> m_dimensions;
};

}  // namespace tevra
