/*
 * Answers token calls with values a test sets beforehand and logs each call in `calls`, and
 * supplies the factory registration and the environments such tests need.
 */
#include "TestEngine.hpp"

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "support/ResourceManager.hpp"

namespace tevra::test {

TestEngine::TestEngine(dunmar::Context& ctx, const nlohmann::json& config)
    : dunmar::Engine(ctx, "t", config) {}

size_t TestEngine::process(const std::vector<int32_t>& tokens, std::vector<float>& /*logits*/,
                           bool logits_all) {
  calls.push_back({tokens, false, logits_all});
  return result;
}

size_t TestEngine::process(const std::vector<int32_t>& tokens, dunmar::Tensor& out,
                           bool logits_all) {
  calls.push_back({tokens, true, logits_all});
  // `logits` is the member here, since the parameter is named `out`. While the member has NO_TYPE
  // the caller's tensor stays as it was, yet `result` is still returned.
  if (logits.type != dunmar::Tensor::NO_TYPE) out = logits;
  return result;
}

void registerTestEngine() {
  dunmar::detail::registerTestEngine(
      "t", [](dunmar::Context& ctx, const nlohmann::json& config) -> std::shared_ptr<dunmar::Engine> {
        return std::make_shared<TestEngine>(ctx, config);
      });
}

// A default-constructed json is null, not an empty object.
std::shared_ptr<dunmar::Env> makeTestEnv() { return makeTestEnv(nlohmann::json()); }

std::shared_ptr<dunmar::Env> makeTestEnv(const nlohmann::json& config) {
  return dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), config);
}

}  // namespace tevra::test
