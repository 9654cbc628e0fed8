// Objects that pipelines and nested generation attach to an NPU model: called before each
// inference step (to write inputs, or to ask that the step not run) and after it (to read
// outputs), and reset when the model's KV position goes back to 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dunmar/models/ModelIOSpec.hpp"

namespace dunmar {

class Env;

// The step a model is about to run or has run.
struct InferenceInfo {
  int32_t arSize = 0;     // AR-n of the variant
  int32_t clSize = 0;     // CL-n of the variant
  int32_t n_past = 0;     // tokens in the KV cache before the step
  int32_t offset = 0;     // tokens of the request processed by earlier steps
  int32_t n_process = 0;  // tokens processed in this step
  int32_t total = 0;      // tokens of the whole request
  bool isLast = false;    // last step of the request's plan
};

class ModelIOAdaptor {
 public:
  virtual ~ModelIOAdaptor() = default;
  virtual bool setup(std::shared_ptr<Env> env, ModelIOSpec* spec) = 0;
  // False asks the model to skip the step.
  virtual bool prepareInputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& inputs) {
    (void)info;
    (void)inputs;
    return true;
  }
  virtual void handleOutputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& outputs) {
    (void)info;
    (void)outputs;
  }
  virtual void reset() {}
  virtual const std::string& getName() const = 0;
};

}  // namespace dunmar
