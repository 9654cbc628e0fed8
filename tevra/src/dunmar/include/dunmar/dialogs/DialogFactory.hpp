// Test-only hook of the dialog factory: tests give constructors to kind names (stub kinds
// for rows this build does not make yet, or names of their own), nested-policy types and the
// nested dialog, which Dialog::create then builds. Not part of the library's interface.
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

// Gives a kind row its constructor (a new name is appended to the table); an empty function
// restores the build's own (none for the rows this build does not make; "basic" cannot be
// replaced). Dialog::list() is not affected.
void registerTestDialogKind(const std::string& type, DialogConstructor make);
// Adds (or, with an empty function, removes) a nested-policy type; removing a built-in type
// ("qwen3-omni") restores the build's own.
void registerTestNestedPolicy(const std::string& type, NestedPolicyConstructor make);
// Sets the constructor of the nested dialog in place of NestedDialog<BasicDialog> (an empty
// function restores it).
void registerTestNestedDialog(NestedDialogConstructor make);

}  // namespace dunmar::detail
