// An engine over a described model for tests of model adaptors: registration runs the
// adaptor's set-up against `spec` (a refusal is not kept), and `step` runs one inference
// step's hooks on every kept adaptor in registration order. It processes no tokens.
#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/engines/Engine.hpp"
#include "support/ModelIOSpecDouble.hpp"

namespace tevra::test {

class AdaptorEngine : public dunmar::Engine {
 public:
  explicit AdaptorEngine(dunmar::Context& ctx) : dunmar::Engine(ctx, "adaptor-test", nlohmann::json::object()) {}

  using dunmar::Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 0; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 0; }

  bool registerModelAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor> adaptor) override {
    ++registrations;
    if (!adaptor || !adaptor->setup(getEnv(), &spec)) return false;
    adaptors.push_back(std::move(adaptor));
    return true;
  }
  // Before and after the step's graphs; `between` runs where the graphs would.
  template <class Between>
  void step(const dunmar::InferenceInfo& info, Between&& between) {
    const ModelIOSpecDouble::Key key{info.arSize, info.clSize};
    for (const auto& a : adaptors) (void)a->prepareInputs(info, spec.inputs(key));
    between();
    for (const auto& a : adaptors) a->handleOutputs(info, spec.outputs(key));
  }
  void step(const dunmar::InferenceInfo& info) {
    step(info, [] {});
  }

  ModelIOSpecDouble spec;
  std::vector<std::shared_ptr<dunmar::ModelIOAdaptor>> adaptors;
  int registrations = 0;
};

}  // namespace tevra::test
