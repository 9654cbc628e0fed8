// An engine of type "t" for tests of the engine base and of code that drives engines. Only the
// two token `process` forms are its own; every other operation keeps the base behaviour.
// Register it with registerTestEngine() before asking dunmar::Engine::create for type "t".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/engines/Engine.hpp"

namespace dunmar {
class Env;
}

namespace tevra::test {

class TestEngine : public dunmar::Engine {
 public:
  TestEngine(dunmar::Context& ctx, const nlohmann::json& config);

  using dunmar::Engine::process;
  // Both record the call and return `result`; the Tensor form sets the tensor to `logits`
  // when that has a type.
  size_t process(const std::vector<int32_t>& tokens, std::vector<float>& logits,
                 bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, dunmar::Tensor& logits,
                 bool logits_all) override;

  void setFeatures(uint32_t features) noexcept { m_features = features; }

  struct Call {
    std::vector<int32_t> tokens;
    bool tensorForm;
    bool logitsAll;
  };
  size_t result = 1;
  dunmar::Tensor logits;
  std::vector<Call> calls;
};

// Makes dunmar::Engine::create build TestEngine for {"type": "t"}; idempotent.
void registerTestEngine();

// A new environment over a default resource manager (the QNN system-library stand-in next to
// the test binaries); `config` as for dunmar::Env::create.
std::shared_ptr<dunmar::Env> makeTestEnv();
std::shared_ptr<dunmar::Env> makeTestEnv(const nlohmann::json& config);

}  // namespace tevra::test
