// The base of every pipeline node kind, the node configuration (a JSON text or a DLC use
// case), the node factory, and the node's registries and bindings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Binding.hpp"
#include "TevraNode.h"
#include "config/Translate.hpp"

namespace dunmar {
class Env;
class ModelIOAdaptor;
}  // namespace dunmar

namespace tevra {
class Accumulator;
class Dlc;
class Engine;
class Profiler;
class ProfileStat;
}  // namespace tevra

namespace tevra::pipeline {

class DataLoader;
class Pipeline;

enum class ExecutionStrategy : int32_t { EXPLICIT = 1, IMPLICIT = 2 };

// "implicit" or "explicit", matched exactly; any other text throws tevra::Exception -8
// "Unrecognized strategy type: " + text.
ExecutionStrategy parseExecutionStrategy(const std::string& text);

class Node : public LoggerBindings, public ProfilerBindings {
 public:
  class Config : public LoggerBindings, public ProfilerBindings {
   public:
    // Parses the text; nothing in it is checked. A syntax error is the JSON library's.
    explicit Config(const char* text);
    // The configuration of a container's use case, with the user's text (may be null) merged
    // over it. Throws tevra::Exception -8 for a missing or malformed use case.
    Config(std::shared_ptr<Dlc> dlc, const char* useCase, const char* userJson);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    const nlohmann::json& getJson() const noexcept { return *m_json; }
    const std::shared_ptr<Dlc>& getDlc() const noexcept { return m_dlc; }
    // How the configurations built from this one may trust their paths: a container's
    // record may not point outside the working directory unless the caller's text said so.
    config::TranslateOptions translateOptions() const noexcept { return m_options; }

    // Any profiler; one already bound changes nothing.
    void bindProfiler(const std::shared_ptr<Profiler>& profiler);

    static uint64_t add(std::shared_ptr<Config> config);
    static std::shared_ptr<Config> get(uint64_t handle);
    static void remove(uint64_t handle);

   private:
    std::unique_ptr<nlohmann::json> m_json;
    std::shared_ptr<Dlc> m_dlc;
    config::TranslateOptions m_options;
  };

  // What every kind's constructor receives from the factory.
  struct Context {
    std::shared_ptr<ProfileStat> stat;
    std::shared_ptr<log::Logger> logger;
    std::shared_ptr<dunmar::Env> env;
    config::TranslateOptions options;
  };

  // The kind named by the configuration's first key (in key order); empty when the document
  // has no entry. Throws tevra::Exception -8 "Unknown config key: " + key, or "Invalid node
  // config: " + key + " is not an object"; the kinds' failures pass through.
  static std::shared_ptr<Node> create(const std::shared_ptr<Config>& config, const std::shared_ptr<ProfileStat>& stat,
                                      const std::shared_ptr<log::Logger>& logger);

  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Operations; the defaults refuse with tevra::Exception -1 naming the operation.
  virtual int32_t bindPipeline(Pipeline& pipeline);
  virtual int32_t execute(const void* userData, const std::shared_ptr<ProfileStat>& stat,
                          const nlohmann::json& options) = 0;
  virtual int32_t train();
  virtual int32_t saveLora(const std::string& adapterName, const std::string& role,
                           const std::shared_ptr<ProfileStat>& stat);
  virtual int32_t save(const std::string& path);
  virtual int32_t restore(const std::string& path);
  virtual void reset();
  virtual int32_t setPriority(const std::string& role, uint32_t priority);
  virtual int32_t applyLora(const std::string& adapterName, const std::string& role,
                            const std::shared_ptr<ProfileStat>& stat);
  virtual int32_t applyLoraStrength(const std::string& tensorName, const std::string& role, float strength);
  virtual uint64_t getEngineHandle(const std::string& role, const std::shared_ptr<ProfileStat>& stat);
  virtual void bindEngine(const std::string& role, const std::shared_ptr<Engine>& engine,
                          const std::shared_ptr<ProfileStat>& stat);
  virtual uint64_t getSamplerHandle();
  virtual uint64_t getTokenizerHandle();
  virtual int32_t setTextInputData(int32_t name, const char* text, const std::shared_ptr<ProfileStat>& stat);
  virtual int32_t setEmbeddingInputData(int32_t name, const void* data, uint64_t size,
                                        const std::shared_ptr<ProfileStat>& stat);
  virtual int32_t setTokenInputData(int32_t name, const uint32_t* ids, uint64_t count,
                                    const std::shared_ptr<ProfileStat>& stat);
  virtual int32_t setImageInputData(int32_t name, const void* data, uint64_t size,
                                    const std::shared_ptr<ProfileStat>& stat);
  virtual int32_t setInputBufferData(int32_t name, const void* data, uint64_t size, const nlohmann::json& options,
                                     const std::shared_ptr<ProfileStat>& stat);
  virtual int32_t getOutputBufferData(int32_t name, const nlohmann::json& options,
                                      TevraNode_DataOutputCallback_t callback, const void* userData,
                                      const std::shared_ptr<ProfileStat>& stat);
  virtual int32_t setTextOutputCallback(int32_t name, TevraNode_TextOutputCallback_t callback);
  virtual int32_t setTokenOutputCallback(int32_t name, TevraNode_TokenOutputCallback_t callback);
  virtual int32_t setEmbeddingOutputCallback(int32_t name, TevraNode_EmbeddingOutputCallback_t callback);
  // True when the node's engines took the adaptor, false when one refused it (the caller
  // reports that). Default: tevra::Exception -2 "Model Adaptors are unsupported on this node."
  virtual bool registerModelAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor> adaptor);

  // The pipeline lets go of the node as it is torn down; an unbound node reaches no pipeline.
  void unbindPipeline() noexcept { m_pipeline = nullptr; }
  Pipeline* getPipeline() const noexcept { return m_pipeline; }

  const std::string& getName() const noexcept { return m_name; }
  ExecutionStrategy executionStrategy() const noexcept { return m_executionStrategy; }
  const std::string& mode() const noexcept { return m_mode; }
  bool acceptsPrimaryInput() const noexcept { return m_acceptsPrimaryInput; }
  bool hasPrimaryConnection() const noexcept { return m_hasPrimaryConnection; }
  bool hasWildcardConnection() const noexcept { return m_hasWildcardConnection; }
  void markPrimaryConnection() noexcept { m_hasPrimaryConnection = true; }
  void markWildcardConnection() noexcept { m_hasWildcardConnection = true; }
  uint64_t getMaxIterations() const noexcept { return m_maxIterations; }
  uint64_t getBatchSize() const noexcept { return m_batchSize; }
  const nlohmann::json& config() const noexcept { return *m_config; }

  // Any profiler; a logger or profiler counts once however often it is bound.
  void bindProfilers(const ProfilerSet& profilers) { binding::bindAnyProfilers(m_profilers, profilers); }

  // Model layer of a language-model executor's IO name: 400 and 401 the input layer (0),
  // 450 the logits (1); any other: tevra::Exception -1 "Failed to get Layer Name".
  static int32_t getLayerType(int32_t name);

  static uint64_t add(std::shared_ptr<Node> node);
  static std::shared_ptr<Node> get(uint64_t handle);
  static void remove(uint64_t handle);

 protected:
  explicit Node(const nlohmann::json& config);

  // The pipeline's accumulator and data loader as a bound node reaches them; an unbound
  // node, or a pipeline without an accumulator, refuses with tevra::Exception -1.
  Accumulator& boundAccumulator(const char* operation) const;
  DataLoader* boundDataLoader() const noexcept;

  ExecutionStrategy m_executionStrategy = ExecutionStrategy::IMPLICIT;
  std::string m_mode = "inference";
  bool m_acceptsPrimaryInput = false;
  bool m_crossAttention = false;
  uint64_t m_maxIterations = 0;
  uint64_t m_batchSize = 0;
  Pipeline* m_pipeline = nullptr;

 private:
  std::unique_ptr<nlohmann::json> m_config;
  std::string m_name;
  bool m_hasPrimaryConnection = false;
  bool m_hasWildcardConnection = false;
};

}  // namespace tevra::pipeline
