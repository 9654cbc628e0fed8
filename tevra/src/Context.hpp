// The standalone owner of one engine-level context, built from a configuration's "context".
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dunmar {
class Context;
class Env;
}  // namespace dunmar

namespace tevra {

class Context {
 public:
  // `config` is the object that may hold "context"; without it the engine's defaults apply.
  // Failures of the engine-level context pass on; the name counter keeps its increment.
  Context(const nlohmann::json& config, std::shared_ptr<dunmar::Env> env);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  std::shared_ptr<dunmar::Context> getContext() const { return m_context; }
  // "context" followed by a process-wide counter starting at 0.
  const std::string& getName() const noexcept { return m_name; }

 private:
  std::string m_name;
  std::shared_ptr<dunmar::Context> m_context;
  std::shared_ptr<dunmar::Env> m_env;
};

}  // namespace tevra
