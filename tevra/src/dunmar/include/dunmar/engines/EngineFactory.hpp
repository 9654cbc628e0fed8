// Test-only hook of the engine factory: tests register engine constructors under type names
// of their own, which Engine::create then builds. Not part of the library's interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dunmar {
class Context;
class Engine;
}  // namespace dunmar

namespace dunmar::detail {

using EngineConstructor =
    std::function<std::shared_ptr<Engine>(Context& ctx, const nlohmann::json& config)>;

// Registers (or, with an empty function, removes) the constructor of a test engine type.
// "qnn-htp" cannot be replaced, and Engine::list() is not affected.
void registerTestEngine(const std::string& type, EngineConstructor make);

}  // namespace dunmar::detail
