// The dialog object behind TevraDialog_* and its configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include <nlohmann/json_fwd.hpp>

#include "tanzo_ex/PreloadedModels.hpp"

namespace tevra {

class Dlc;
class Profiler;
namespace log {
struct Logger;
}

class Dialog {
 public:
  // A parsed, normalised and validated dialog configuration. Complete when constructed;
  // dialogs made from it copy what they need.
  class Config {
   public:
    // Parses and validates a NUL-terminated configuration text. Throws tevra::Exception or
    // the JSON library's parse error; nothing is left behind on a throw.
    explicit Config(const char* text);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Token limit of dialogs made from this configuration; 0xFFFFFFFF when none is set.
    uint32_t getMaxNumTokens() const;

    // The validated document; its root holds exactly "dialog".
    const nlohmann::json& getJson() const noexcept { return *m_json; }

    tanzo::sorvik::PreloadedModels& getPreloadedModels() noexcept { return m_preloaded; }
    const tanzo::sorvik::PreloadedModels& getPreloadedModels() const noexcept { return m_preloaded; }
    std::set<std::shared_ptr<Profiler>>& getProfilers() noexcept { return m_profilers; }
    std::set<std::shared_ptr<log::Logger>>& getLoggers() noexcept { return m_loggers; }
    const std::shared_ptr<Dlc>& getDlc() const noexcept { return m_dlc; }

   private:
    void parseAndValidate(const char* text);

    tanzo::sorvik::PreloadedModels m_preloaded;
    std::unique_ptr<nlohmann::json> m_json;
    std::set<std::shared_ptr<Profiler>> m_profilers;
    std::set<std::shared_ptr<log::Logger>> m_loggers;
    std::shared_ptr<Dlc> m_dlc;
  };
};

}  // namespace tevra
