// The standalone engine object behind TevraEngine_* and its configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Binding.hpp"
#include "config/Validation.hpp"

// The parser's event kind, named by the standalone configuration's parser callback without
// the full JSON header.
NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {
enum class parse_event_t : std::uint8_t;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

namespace dunmar {
class Context;
class Engine;
class Env;
}  // namespace dunmar

namespace tevra {

class ProfileStat;
namespace log {
struct Logger;
}

// The inner role of a public engine role: "primary" for "primary" and "target", "secondary" for
// "secondary" and "draft". Any other name throws tevra::Exception -8
// "Unrecognized engine role: " followed by the name.
std::string mapEngineRole(const std::string& role);

// The file name of a backend or model library: "lib" + name + ".so".
std::string getLibraryFileName(const std::string& name);

// An engine handed out through an engine handle: it shares its inner engine with whoever else
// holds it (a dialog's engine fetched by role keeps working after the dialog is freed).
class Engine : public LoggerBindings, public ProfilerBindings {
 public:
  class EngineConfig;

  // Builds the engine of `config`, whose "standalone-engine" object has passed
  // EngineConfig::validate: model context, inner engine, name "engine<N>". Without `env` a new
  // environment with its own resource manager is made; `logger` is added to the environment.
  // With `stat`, the load time is added to it as event type 16.
  Engine(const nlohmann::json& config, const std::shared_ptr<ProfileStat>& stat,
         const std::shared_ptr<log::Logger>& logger, const std::shared_ptr<dunmar::Env>& env);
  Engine(const std::shared_ptr<EngineConfig>& config, std::shared_ptr<ProfileStat> stat,
         std::shared_ptr<log::Logger> logger, std::shared_ptr<dunmar::Env> env);
  // Wraps an existing engine under a name; no environment, no context, nothing bound.
  Engine(std::shared_ptr<dunmar::Engine> engine, const std::string& name);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The engine handle registry.
  static uint64_t add(std::shared_ptr<Engine> engine);
  static std::shared_ptr<Engine> get(uint64_t handle);
  static void remove(uint64_t handle);

  std::string getName() const { return m_name; }
  const std::shared_ptr<dunmar::Engine>& getEngine() const noexcept { return m_engine; }
  const std::shared_ptr<dunmar::Env>& getEnv() const noexcept { return m_env; }

  // Each logger once, also into the environment (an engine built from a configuration).
  void bindLoggers(const LoggerSet& loggers);
  // A profiler with tracing enabled throws tevra::Exception -2; those before it stay bound.
  void bindProfilers(const ProfilerSet& profilers);

  // Forwarders to the inner engine (its own results; restore reads from position 0).
  using OutputCallback = std::function<bool(void* data, size_t bytes, nlohmann::json& description)>;
  size_t setInputBufferData(int32_t input, const void* data, size_t size, const nlohmann::json& description);
  size_t execute(const nlohmann::json& options);
  bool updateKV(size_t nPast);
  bool save(const std::string& path);
  size_t restore(const std::string& path);
  void reset();
  bool getOutputBufferData(uint32_t output, uint64_t argument, const OutputCallback& callback);

  // The engine-layer object of a validated "engine" object (filled into `out`, normally
  // empty); nothing when its "version" is not 1.
  static void translateConfig(const nlohmann::json& engine, nlohmann::json& out);
  // A "lora" object into `out` (the inner engine's "loraConfig").
  static void translateLoraConfig(const nlohmann::json& lora, nlohmann::json& out);
  static void translateLongContext(const nlohmann::json& longcontext, nlohmann::json& out);

  // One "positional-encoding" object into the engine-level rotary settings (the dialog
  // translation's rule).
  static void translatePositionalEncoding(const nlohmann::json& encoding, nlohmann::json& out);

  // A validated standalone-engine configuration: the object behind TevraEngineConfig_*.
  class EngineConfig : public LoggerBindings, public ProfilerBindings {
   public:
    // Parses `text` (strict JSON, no repeated root key) and validates it; throws the JSON
    // library's parse error or tevra::Exception (-8, -9).
    explicit EngineConfig(const char* text);
    ~EngineConfig();
    EngineConfig(const EngineConfig&) = delete;
    EngineConfig& operator=(const EngineConfig&) = delete;

    // The validated document: an object whose only key is "standalone-engine".
    const nlohmann::json& getJson() const noexcept { return *m_config; }

    // A profiler with tracing enabled throws tevra::Exception -2, changing nothing.
    void bindProfiler(const std::shared_ptr<Profiler>& profiler);

    // The engine configuration handle registry.
    static uint64_t add(std::shared_ptr<EngineConfig> config);
    static std::shared_ptr<EngineConfig> get(uint64_t handle);
    static void remove(uint64_t handle);

    // The "standalone-engine" object, and its "engine" object; each a validation run of its own.
    static void validate(const nlohmann::json& standalone);
    static void validateEngine(const nlohmann::json& engine);
    // The "engine" object within the run of its standalone configuration.
    static void validateEngine(const nlohmann::json& engine, config::ValidationRun& run);

    // The standalone engine's "context" object: the dialog-side rules without "img-token"
    // and "grammar".
    static void validateContext(const nlohmann::json& context);

    // Nested validators of the standalone "engine" object. `run` is the standalone
    // configuration's own validation run: its pos-id-dim and rope-theta marks are set by
    // validateQnnHtp and read by validateModel, and never those of a dialog configuration.
    //
    // The dialog-side backend rules without "device" and "libtorch", with "Missing ... engine
    // config" for an absent QnnHtp or QnnGenAiTransformer object.
    static void validateBackend(const nlohmann::json& backend, config::ValidationRun& run);
    // Without "data-alignment-size" and without the engine-sharing rule.
    static void validateQnnHtp(const nlohmann::json& qnnHtp, config::ValidationRun& run);
    static void validateQnnGenAiTransformer(const nlohmann::json& transformer);
    // Types "binary" and "library" only; no "checkpoint", "cross-attention",
    // "linear-attention" or "mask-type"; rope type "linear" is not supported.
    static void validateModel(const nlohmann::json& model, config::ValidationRun& run);
    // Without "prefix_kvcache".
    static void validateBinary(const nlohmann::json& binary);
    static void validateLibrary(const nlohmann::json& library);
    static void validatePositionalEncoding(const nlohmann::json& encoding);
    // Without "groups".
    static void validateLora(const nlohmann::json& lora);
    // The "longcontext" object of the standalone engine, with its two blocks.
    static void validateLongcontext(const nlohmann::json& longcontext);
    static void validateSlidingWindow(const nlohmann::json& slidingWindow);
    // "anchor-alpha" strictly between 0.0 and 1.0.
    static void validateKeydiff(const nlohmann::json& keydiff);

    // Parser callback of the standalone configuration text: a top-level key met a second
    // time throws tevra::Exception -8 "Multiple standalone-engine config key: " followed by
    // the key as JSON text. `seen` holds the top-level keys of one parse and starts empty.
    // Always returns true (nothing is discarded).
    static bool rejectDuplicateKey(int depth, nlohmann::detail::parse_event_t event,
                                   nlohmann::json& parsed, std::set<nlohmann::json>& seen);

   private:
    std::unique_ptr<nlohmann::json> m_config;
  };

 private:
  std::string m_name;
  std::shared_ptr<dunmar::Env> m_env;
  std::shared_ptr<dunmar::Context> m_context;
  std::shared_ptr<dunmar::Engine> m_engine;
};

}  // namespace tevra
