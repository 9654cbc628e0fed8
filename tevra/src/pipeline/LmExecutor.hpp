// The "lm-executor" node: one standalone language-model engine driven step by step. The
// caller writes the model's input buffer, executes one step and reads its logits; the node
// keeps the number of positions committed to the engine's cache and advances it per step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/Node.hpp"

namespace tevra::pipeline {

class LmExecutor : public Node {
 public:
  // The state file written into a save directory: {"nPast":<n>} in compact form.
  static constexpr const char* kStateFile = "LmExecutor.json";

  // `config` is {"lm-executor": standalone-engine object}. Throws the validator's, the JSON
  // library's (a non-string "execution-strategy") and the engine's errors, and -8 for an
  // unknown strategy. From a container (the context's mark), a file path that leaves it is
  // refused before anything is loaded, as for the container's shared engines.
  LmExecutor(const nlohmann::json& config, const Context& context);
  ~LmExecutor() override;

  // Runs one step on the pending input and commits it to the cache. Refuses (-1) an implicit
  // node without a primary connection; the pending length is consumed even when the step fails.
  int32_t execute(const void* userData, const std::shared_ptr<ProfileStat>& stat,
                  const nlohmann::json& options) override;
  // -1 at nPast 0 (nothing written) or when the state file or the engine's state cannot be
  // written completely; the state file is replaced whole or not at all.
  int32_t save(const std::string& path) override;
  // nPast becomes the smaller of the file's value and what the engine restored, and only
  // after the engine restored something; -1 leaves nPast as it was.
  int32_t restore(const std::string& path) override;
  void reset() override;
  // Inputs 400 and 401 (the model's input layer); every call before an execute must give the
  // same length, and a refused one discards the pending input.
  int32_t setInputBufferData(int32_t name, const void* data, uint64_t size, const nlohmann::json& options,
                             const std::shared_ptr<ProfileStat>& stat) override;
  // Output 450: the last step's logits with their description as compact JSON text.
  int32_t getOutputBufferData(int32_t name, const nlohmann::json& options, TevraNode_DataOutputCallback_t callback,
                              const void* userData, const std::shared_ptr<ProfileStat>& stat) override;

  uint64_t nPast() const noexcept { return m_nPast; }
  uint64_t pendingLength() const noexcept { return m_pendingLength; }
  const std::shared_ptr<Engine>& engine() const noexcept { return m_engine; }

 private:
  std::shared_ptr<Engine> m_engine;
  uint64_t m_nPast = 0;
  uint64_t m_pendingLength = 0;
};

}  // namespace tevra::pipeline
