// The engine of type "qnn-gpu": one QnnGpuModel on the QNN GPU backend, built at
// construction or, with "dynamic-load", on first need. The engine factory does not build it.
// A load builds the model completely before the engine takes it, so a failed set-up leaves
// the engine unloaded. As the secondary engine of a KV-sharing dialog it takes the primary's
// cache head by head (setKVHead, safe for concurrent calls on different layers).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/engines/Engine.hpp"
#include "dunmar/models/QnnGpuModel.hpp"

namespace dunmar {

class GpuEngine : public Engine {
 public:
  // Throws std::runtime_error with the system's texts for a configuration it cannot use or a
  // load that fails, and the JSON library's type errors for keys of the wrong kind.
  GpuEngine(Context& ctx, const nlohmann::json& config);
  ~GpuEngine() override;

  const char* getTraceName() const override { return "QnnGpu"; }

  using Engine::process;
  // Rows of logits, 0 (the State failed with "Qnn-Gpu : RunInference Failed!") when the run
  // fails.
  size_t process(const std::vector<int32_t>& tokens, std::vector<float>& logits, bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, Tensor& logits, bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attention_map,
                 std::vector<float>& logits, bool logits_all) override;

  // Keeps the first n_past positions; false for more than are filled.
  bool updateKV(size_t n_past) override;
  // dir/"kv-cache.{role}.qnn-gpu".
  bool save(const std::string& name) override;
  size_t restore(const std::string& name, bool flag) override;
  void reset() override;
  bool setKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data, double* scales) override;
  bool load() override;
  bool unload() override;
  bool applyEngineState(const std::shared_ptr<EngineState>& state) override;
  std::shared_ptr<EngineState> getEngineState() override;

  QnnGpuModel* getModel() const noexcept { return m_model.get(); }

 private:
  bool loadModel();
  bool unloadModel();
  std::string cacheFile(const std::string& dir) const;
  template <class Run>
  size_t runStep(Run&& run);
  // A failure short of fatal: logged, flagged until the next reset.
  void fail(const char* message);

  QnnGpuModel::Params m_params;
  std::unique_ptr<QnnGpuModel> m_model;
  std::shared_ptr<EngineState> m_engineState;
};

}  // namespace dunmar
