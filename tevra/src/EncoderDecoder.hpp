// The encoder-decoder object behind the pipeline's diffuser node, and its configuration. The
// object translates its "encoder-decoder" configuration into the engine-level form, has the
// model factory build the model (a U-Net) and owns it alone; it forwards training steps,
// tensor queries and LoRA saving to the model.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Binding.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/models/LayerType.hpp"

namespace dunmar {
class EncoderDecoder;
class Env;
}  // namespace dunmar

namespace tevra {

class ProfileStat;
class Profiler;

class EncoderDecoder : public LoggerBindings, public ProfilerBindings {
 public:
  // A parsed and validated encoder-decoder configuration text: an object holding only
  // "encoder-decoder".
  class Config : public LoggerBindings, public ProfilerBindings {
   public:
    // Parses the NUL-terminated text (a repeated top-level key throws tevra::Exception -8
    // "Multiple encoder-decoder config key: " and the key in quotes while parsing) and
    // validates it. Throws tevra::Exception, or the JSON library's parse error for a null
    // text or one that is not JSON, and its type error for a "lora-version" that is not a
    // number. Nothing is kept on a throw.
    explicit Config(const char* text);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // The handle registry of encoder-decoder configurations.
    static uint64_t add(std::shared_ptr<Config> config);
    static std::shared_ptr<Config> get(uint64_t handle);
    static void remove(uint64_t handle);

    nlohmann::json& getJson() noexcept { return *m_json; }
    const nlohmann::json& getJson() const noexcept { return *m_json; }

    // Any profiler, tracing or not; a null one is ignored.
    void bindProfiler(const std::shared_ptr<Profiler>& profiler);

   private:
    std::unique_ptr<nlohmann::json> m_json;
  };

  // The diffuser node's form: `config` holds the validated "encoder-decoder" object; `stat`
  // (the node's creation record) is not used; `logger` (may be null) joins the environment's
  // loggers; without an environment a new one is made over a new resource manager. Throws
  // whatever the environment, the translation, the model factory and the engine factory
  // throw (the shipped engine factory refuses the "libtorch" engine: "libtorch: engine not
  // found"), and tevra::Exception -3 "Could not create an encoder-decoder object" for an empty
  // model. Every construction draws the next name, "encoder-decoder<n>", also one that fails
  // afterwards.
  EncoderDecoder(const nlohmann::json& config, std::shared_ptr<ProfileStat> stat,
                 std::shared_ptr<log::Logger> logger, std::shared_ptr<dunmar::Env> env);
  // From a configuration object, always in a new environment; `stat` is not used.
  EncoderDecoder(const std::shared_ptr<Config>& config, std::shared_ptr<ProfileStat> stat,
                 std::shared_ptr<log::Logger> logger);
  ~EncoderDecoder();
  EncoderDecoder(const EncoderDecoder&) = delete;
  EncoderDecoder& operator=(const EncoderDecoder&) = delete;

  // The handle registry of encoder-decoder objects.
  static uint64_t add(std::shared_ptr<EncoderDecoder> object);
  static std::shared_ptr<EncoderDecoder> get(uint64_t handle);
  static void remove(uint64_t handle);

  // One training step; the model's result, every exception passing through.
  std::vector<float> encode(dunmar::TrainingData& data);
  // 0 when the model answered; -1 without a model or when it throws a standard exception (the
  // outputs then hold what the model left in them).
  int32_t getDimensions(dunmar::LayerType layer, std::vector<uint32_t>& dims);
  int32_t getTensorQuantParam(dunmar::LayerType layer, std::string& dataType, double& scale, int32_t& offset,
                              uint64_t& byteWidth);
  // Maps the role ("primary"/"target" to "primary", "secondary"/"draft" to "secondary"; any
  // other throws tevra::Exception -8 "Unrecognized engine role: " and the role, before the
  // model is asked), then 0 when the model saved the adapter, -1 otherwise. `stat` is not
  // used.
  int32_t saveLora(const std::string& adapter, const std::string& role, const std::shared_ptr<ProfileStat>& stat);

  // Each logger is bound here and joins the model's environment.
  void bindLoggers(const LoggerSet& loggers);
  // Any profilers, tracing ones included.
  void bindProfilers(const ProfilerSet& profilers);

  const std::string& getName() const noexcept { return m_name; }
  const std::string& getType() const noexcept { return m_type; }

 private:
  void construct(const nlohmann::json& config, const std::shared_ptr<log::Logger>& logger,
                 std::shared_ptr<dunmar::Env> env);

  std::unique_ptr<dunmar::EncoderDecoder> m_model;
  std::string m_name;
  std::string m_type = "unet";
};

}  // namespace tevra
