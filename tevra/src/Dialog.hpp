// The dialog object behind TevraDialog_* and its configuration.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "Binding.hpp"
#include "config/Translate.hpp"
#include "tanzo_ex/PreloadedModels.hpp"

namespace tevra {

class Dlc;
class Profiler;

class Dialog {
 public:
  // A parsed, normalised and validated dialog configuration. Complete when constructed;
  // dialogs made from it copy what they need.
  class Config : public LoggerBindings, public ProfilerBindings {
   public:
    // Parses and validates a NUL-terminated configuration text. Throws tevra::Exception or
    // the JSON library's parse error; nothing is left behind on a throw.
    explicit Config(const char* text);
    // Takes the configuration of a container's use-case (its "genai.artifact.<name>" record),
    // lays the caller's text over it when given, and validates the result. Keeps the
    // container. Throws tevra::Exception (-8 for use-case faults, -1 for container faults),
    // or the JSON library's errors.
    Config(std::shared_ptr<Dlc> dlc, const char* useCase, const char* userConfig);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Token limit of dialogs made from this configuration; 0xFFFFFFFF when none is set.
    uint32_t getMaxNumTokens() const;

    // The handle registry of dialog configurations.
    static uint64_t add(std::shared_ptr<Config> config);
    static std::shared_ptr<Config> get(uint64_t handle);
    static void remove(uint64_t handle);

    // The validated document; its root holds exactly "dialog". Callers may edit it before a
    // dialog is made from it.
    nlohmann::json& getJson() noexcept { return *m_json; }
    const nlohmann::json& getJson() const noexcept { return *m_json; }

    // A profiler must share the trace collector of every profiler already bound: any number
    // without tracing, or one tracing profiler. Throws tevra::Exception -2 otherwise.
    void bindProfiler(const std::shared_ptr<Profiler>& profiler);

    tanzo::sorvik::PreloadedModels& getPreloadedModels() noexcept { return m_preloaded; }
    const tanzo::sorvik::PreloadedModels& getPreloadedModels() const noexcept { return m_preloaded; }
    const std::shared_ptr<Dlc>& getDlc() const noexcept { return m_dlc; }

    // Made from a container's use-case.
    bool fromContainer() const noexcept { return m_dlc != nullptr; }
    // How the translation may trust this configuration's paths: a container's record may not
    // point the debug dumps or the nested generator file outside the working directory; the
    // values the caller's override supplied are the caller's.
    config::TranslateOptions translateOptions() const noexcept;

    // The body of the container constructor.
    void loadUseCase(const char* useCase, const char* userConfig);

   private:
    void parseAndValidate(const char* text);

    tanzo::sorvik::PreloadedModels m_preloaded;
    std::unique_ptr<nlohmann::json> m_json;
    std::shared_ptr<Dlc> m_dlc;
    bool m_debugPathFromCaller = false;
    bool m_nestedPathFromCaller = false;
  };
};

}  // namespace tevra
