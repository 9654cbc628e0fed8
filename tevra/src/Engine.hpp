// The standalone engine object behind TevraEngine_* and its configuration.
#pragma once

#include <cstdint>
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

  // One "positional-encoding" object into the engine-level rotary settings (the dialog
  // translation's rule).
  static void translatePositionalEncoding(const nlohmann::json& encoding, nlohmann::json& out);

  class EngineConfig {
   public:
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
  };

 private:
  std::string m_name;
  std::shared_ptr<dunmar::Env> m_env;
  std::shared_ptr<dunmar::Context> m_context;
  std::shared_ptr<dunmar::Engine> m_engine;
};

}  // namespace tevra
