// The NPU engine's load order over a model's set-up steps, for tests that drive a model
// without an engine.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "dunmar/QnnNspBaseModel.hpp"

namespace tevra::test {

// False at the first step that fails, with its name in `failedStep`.
inline bool runLoadSteps(dunmar::QnnNspBaseModel& m, std::string& failedStep) {
  const std::pair<const char*, std::function<bool()>> steps[] = {
      {"initializeModel", [&] { return m.initializeModel(); }},
      {"validateModel", [&] { return m.validateModel(); }},
      {"initializeIOTensors", [&] { return m.initializeIOTensors(); }},
      {"initializeUnconnectedInputs", [&] { return m.initializeUnconnectedInputs(), true; }},
      {"initializeKVManager", [&] { return m.initializeKVManager(); }},
      {"initializeTensorPointers", [&] { return m.initializeTensorPointers(); }},
      {"calculate_rope_embeddings", [&] { return m.calculate_rope_embeddings(); }},
      {"loadLmHeadWeights", [&] { return m.loadLmHeadWeights(); }},
  };
  for (const auto& [name, step] : steps) {
    if (!step()) {
      failedStep = name;
      return false;
    }
  }
  return true;
}

}  // namespace tevra::test
