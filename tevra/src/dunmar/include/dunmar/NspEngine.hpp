// The engine of type "qnn-htp": runs one NPU model (a language model, or an image model for
// "model-type" "image") through the QNN HTP backend. Its constructor reads the whole engine
// configuration and the dialog's context into the parameter record and checks it; the model is
// built from that record when the engine loads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/Engine.hpp"
#include "dunmar/NspEngineParams.hpp"

namespace dunmar {

class QnnNspBaseModel;

class NspEngine : public Engine {
 public:
  // Throws std::runtime_error with the system's texts for a configuration it cannot use (the
  // last five kinds also recorded as the engine's error), the JSON library's errors for keys of
  // the wrong kind, std::invalid_argument / std::out_of_range for "latency-map" names and
  // "cpumask" texts that are not numbers, and whatever loading throws unless "dynamic-load".
  NspEngine(Context& ctx, const nlohmann::json& config);
  ~NspEngine() override;

  const char* getTraceName() const override { return "QnnHtp"; }

  using Engine::process;
  size_t process(const std::vector<int32_t>& tokens, std::vector<float>& logits,
                 bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, Tensor& logits, bool logits_all) override;

  bool load() override;

  const NspEngineParams& getParams() const noexcept { return m_params; }
  const std::unique_ptr<QnnNspBaseModel>& getModel() const noexcept { return m_model; }
  const std::string& getModelType() const noexcept { return m_modelType; }

 protected:
  NspEngineParams m_params;
  std::unique_ptr<QnnNspBaseModel> m_model;
  // (token id, cache position) of every cached token, in the order reported.
  std::vector<std::pair<int32_t, int32_t>> m_tokenCheckpoints;
  std::unordered_map<std::string, std::vector<std::pair<int32_t, int32_t>>> m_savedCheckpoints;
  std::string m_modelType;
  std::shared_ptr<EngineState> m_engineState;

 private:
  bool loadModel();
  // Records the message as the engine's error and throws it as std::runtime_error.
  [[noreturn]] void fail(const std::string& message);
};

}  // namespace dunmar
