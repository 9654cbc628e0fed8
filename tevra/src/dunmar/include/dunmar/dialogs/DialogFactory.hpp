// Test-only hook of the dialog factory: tests give constructors to kind names (in place of a
// built-in kind, or names of their own), nested-policy types and the nested dialog, which
// Dialog::create then builds. Not part of the library's interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dunmar {
class Dialog;
class Env;
class NestedDialogExecutionPolicy;
}  // namespace dunmar

namespace dunmar::detail {

using DialogConstructor = std::function<std::unique_ptr<Dialog>(
    const std::shared_ptr<Env>& env, const std::string& name, const nlohmann::json& config)>;
using NestedPolicyConstructor = std::function<std::shared_ptr<NestedDialogExecutionPolicy>(
    const std::shared_ptr<Env>& env, const nlohmann::json& parameters)>;
using NestedDialogConstructor = std::function<std::unique_ptr<Dialog>(
    const std::shared_ptr<Env>& env, const std::string& name, const nlohmann::json& config,
    std::unique_ptr<Dialog> nested, std::shared_ptr<NestedDialogExecutionPolicy> policy)>;

// Overrides the constructor of a kind (a built-in one or a name of the test's own); an empty
// function ends the override, giving a built-in kind its own constructor back and leaving
// other names unknown. Dialog::list() is not affected.
void registerTestDialogKind(const std::string& type, DialogConstructor make);
// Overrides (or, with an empty function, ends the override of) a nested-policy type; ending
// it on a built-in type ("qwen3-omni") gives the build's own back.
void registerTestNestedPolicy(const std::string& type, NestedPolicyConstructor make);
// Sets the constructor of the nested dialog in place of NestedDialog<BasicDialog> (an empty
// function restores it).
void registerTestNestedDialog(NestedDialogConstructor make);

}  // namespace dunmar::detail
