// Test-only hook of the node factory: tests register node constructors under configuration
// keys, which Node::create then builds in place of (or besides) the shipped kinds. Not part
// of the library's interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/Node.hpp"

namespace tevra::pipeline::detail {

using NodeConstructor =
    std::function<std::shared_ptr<Node>(const nlohmann::json& config, const Node::Context& context)>;

// Registers (or, with an empty function, removes) the constructor of a test node kind.
void registerTestNodeKind(const std::string& key, NodeConstructor make);

}  // namespace tevra::pipeline::detail
