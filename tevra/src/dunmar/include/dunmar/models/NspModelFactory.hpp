// Test-only hook of the NPU engine's `load`: tests install a constructor that builds a model of
// their own in place of the NPU models. Not part of the library's interface.
#pragma once

#include <functional>
#include <memory>

namespace dunmar {
class Env;
class QnnNspBaseModel;
struct NspEngineParams;
}  // namespace dunmar

namespace dunmar::detail {

// The model class the engine chose from its model type.
enum class NspModelKind {
  LANGUAGE,  // any model type but "image"
  IMAGE,     // model type exactly "image"
};

using NspModelConstructor = std::function<std::unique_ptr<QnnNspBaseModel>(
    NspModelKind kind, const std::shared_ptr<Env>& env, NspEngineParams& params)>;

// Installs (or, with an empty function, removes) the constructor every later `load` calls. A
// constructor that returns null lets `load` build the real model of that kind.
void setTestNspModelConstructor(NspModelConstructor make);

}  // namespace dunmar::detail
