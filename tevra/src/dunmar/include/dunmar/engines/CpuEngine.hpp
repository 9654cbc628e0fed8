// The engine of type "qnn-cpu": one QnnCpuModel on the QNN CPU backend, built and set up by
// the constructor from the engine configuration (the model file is a GGUF file). The engine
// factory does not build it. Its configuration names libraries to load ("model",
// "backend-lib"): engine configurations are trusted input.
//
// As the secondary engine of a KV-sharing dialog it takes the primary's cache head by head
// (setKVHead, safe for concurrent calls on different layers) or from
// "kv-cache.secondary.qnn-cpu".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/engines/Engine.hpp"

namespace dunmar {

class QnnCpuModel;

class CpuEngine : public Engine {
 public:
  // Throws std::runtime_error with the system's texts for a configuration it cannot use or a
  // model whose set-up fails, and the JSON library's type errors for keys of the wrong kind.
  CpuEngine(Context& ctx, const nlohmann::json& config);
  ~CpuEngine() override;

  const char* getTraceName() const override { return "QnnCpu"; }

  bool usesCrossAttention() override;
  bool isKVQuantized() override;
  bool getRopePermute() override;

  using Engine::process;
  // The rows of logits handed out; 0 (an error line, the State failed) when the run fails.
  size_t process(const std::vector<int32_t>& tokens, std::vector<float>& logits, bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, Tensor& logits, bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attention_map,
                 std::vector<float>& logits, bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attention_map, Tensor& logits,
                 bool logits_all) override;
  size_t process(const std::vector<uint8_t>& embeddings, const std::vector<uint8_t>& perLayerEmbeddings,
                 const std::vector<int32_t>& attention_map, Tensor& logits, bool logits_all) override;

  // Beyond the context size: tevra::ContextLimitException "Context Size was exceeded.".
  bool updateKV(size_t n_past) override;
  bool updateKV(size_t n_past, const std::vector<bool>& selected) override;
  // dir/"kv-cache.{role}.qnn-cpu".
  bool save(const std::string& name) override;
  size_t restore(const std::string& name, bool flag) override;
  void reset() override;
  bool setKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data, double* scales) override;
  size_t getEmbeddingVectors() override;
  uint32_t getModelInputType() override;
  void getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                      uint64_t& byteWidth) override;
  bool applyEngineState(const std::shared_ptr<EngineState>& state) override;
  std::shared_ptr<EngineState> getEngineState() override;
  bool applyLoraAdapter(const std::string& name) override;
  bool setLoraStrength(const std::string& tensor, float value) override;
  bool updateTokenCheckpoint(int32_t token, int32_t position) override;
  bool removeTokenCheckpoint(uint64_t count) override;
  // No cached prefix: the cache is emptied and nothing is reused ({0, -1}).
  std::pair<uint32_t, int32_t> rewindKVCacheToPrefixMatch(const std::vector<int32_t>& tokens,
                                                          uint32_t& n_past) override;

  QnnCpuModel* getModel() const noexcept { return m_model.get(); }
  const std::vector<std::pair<int32_t, int32_t>>& getTokenCheckpoints() const noexcept { return m_checkpoints; }

 private:
  template <class Run, class Logits>
  size_t runStep(size_t inputSize, Run&& run, Logits&& logits);
  std::string cacheFile(const std::string& dir) const;

  std::unique_ptr<QnnCpuModel> m_model;
  std::vector<std::pair<int32_t, int32_t>> m_checkpoints;
  std::shared_ptr<EngineState> m_engineState;
};

}  // namespace dunmar
