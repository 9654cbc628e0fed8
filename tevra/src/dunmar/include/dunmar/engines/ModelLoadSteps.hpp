// The NPU engine's load order over a model's set-up steps: the engine loads its model with it,
// and tests and benchmarks that drive a model without an engine run the same steps.
#pragma once

#include <memory>
#include <span>
#include <string>

namespace tevra::log {
struct Logger;
}

namespace dunmar {

class QnnNspBaseModel;

struct ModelLoadStep {
  const char* name;  // the model operation it runs, e.g. "initializeKVManager"
  bool (*run)(QnnNspBaseModel& model);
  const char* failure;  // the engine's error text when the step fails
  bool withLastError;   // the model's last error follows that text
  const char* doneInfo;  // logged at info level once the step succeeded; may be null
};

// Every step in the order the engine runs them.
std::span<const ModelLoadStep> modelLoadSteps() noexcept;

// Runs `steps` in order; the first that fails (the later ones do not run), or null when all
// succeed. `log` (may be null) hears the steps' info lines.
const ModelLoadStep* runModelLoadSteps(QnnNspBaseModel& model, std::span<const ModelLoadStep> steps,
                                       const std::shared_ptr<tevra::log::Logger>& log);

// All steps without a logger; false at the first that fails, with its name in `failedStep`.
bool runModelLoadSteps(QnnNspBaseModel& model, std::string& failedStep);

}  // namespace dunmar
