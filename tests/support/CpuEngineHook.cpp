/*
 * Registers a factory for "qnn-cpu" that builds a CpuEngine on the libraries in the output
 * directory, or clears it by registering null.
 */
#include "support/CpuEngineHook.hpp"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "dunmar/engines/CpuEngine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "support/Paths.hpp"

namespace tevra::test {

void registerCpuEngine(bool on) {
  if (!on) {
    dunmar::detail::registerTestEngine("qnn-cpu", nullptr);
    return;
  }
  dunmar::detail::registerTestEngine("qnn-cpu", [](dunmar::Context& ctx, const nlohmann::json& config) {
    // The given config is const, so a copy is changed; both library paths replace the caller's
    // values.
    nlohmann::json located = config;
    located["model"] = std::string(outputDir()) + "/libQnnGenAiTransformerModel.so";
    located["backend-lib"] = std::string(outputDir()) + "/libQnnGenAiTransformer.so";
    return std::shared_ptr<dunmar::Engine>(std::make_shared<dunmar::CpuEngine>(ctx, located));
  });
}

}  // namespace tevra::test
