// An engine of type "scripted" for dialog tests, configured by its engine JSON:
//   "features"     capability bits (default 1, logits only)
//   "input-type"   model input kind (default 1, token ids)
//   "policy"       performance policy reported at construction (absent: none reported)
//   "tensor-param" {"datatype", "scale", "offset", "bytes"} of the embedding inputs
//   "delay-ms"     the constructor sleeps this long first
//   "throw"        the constructor then throws std::runtime_error with this text
// Every engine built and destroyed is counted, and the calls a dialog makes are written to
// one process-wide, thread-safe log as "<role>.<operation>[(<argument>)]".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/Engine.hpp"

namespace tevra::test {

class ScriptedEngine : public dunmar::Engine {
 public:
  ScriptedEngine(dunmar::Context& ctx, const nlohmann::json& config);
  ~ScriptedEngine() override;

  using dunmar::Engine::process;
  size_t process(const std::vector<int32_t>& tokens, std::vector<float>& logits,
                 bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, dunmar::Tensor& logits,
                 bool logits_all) override;
  uint32_t getModelInputType() override { return m_inputType; }
  void getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                      uint64_t& byteWidth) override;
  bool getPerformancePolicy(dunmar::PerformanceProfile& policy) override;
  bool setPerformancePolicy(const dunmar::PerformanceProfile& policy) override;
  void reset() override;
  void pauseQuery() override;

  // Engines constructed completely / destroyed, since the last resetCounters().
  static int built();
  static int destroyed();
  static void resetCounters();

  static void record(const std::string& entry);
  static std::vector<std::string> calls();
  static void clearCalls();

  std::atomic<int> pauseCount{0};

 private:
  uint32_t m_inputType = 1;
  bool m_hasPolicy = false;
  dunmar::PerformanceProfile m_policy{};
  std::string m_tensorType = "QNN_DATATYPE_FLOAT_32";
  double m_tensorScale = 1.0;
  int32_t m_tensorOffset = 0;
  uint64_t m_tensorBytes = 4;
};

// Makes dunmar::Engine::create build ScriptedEngine for {"type": "scripted"}; idempotent.
void registerScriptedEngine();

}  // namespace tevra::test
