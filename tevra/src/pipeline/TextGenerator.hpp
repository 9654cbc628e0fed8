// The "text-generator" node: one dialog, queried once per pipeline execution with the
// accumulated embeddings, its token input or its text, streaming to its text or token
// callback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/Node.hpp"

namespace tevra {
class Dialog;
}

namespace tevra::pipeline {

class TextGenerator : public Node {
 public:
  enum CallbackType : int32_t { ANY = 0, TEXT = 1, TOKEN = 2 };

  // `config` is {"text-generator": dialog object with "accumulator-size" and
  // "callback-type"}. Throws the validator's, the JSON library's and the dialog's errors.
  TextGenerator(const nlohmann::json& config, const Context& context);
  ~TextGenerator() override;

  int32_t bindPipeline(Pipeline& pipeline) override;
  int32_t execute(const void* userData, const std::shared_ptr<ProfileStat>& stat,
                  const nlohmann::json& options) override;
  // Checks the pipeline's training data ("input_ids" and "targets": every name present,
  // "max-iterations" iterations of "batch-size" tensors, each target shorter than its input)
  // and hands it to the dialog's training step. Refusals (-1) change nothing.
  int32_t train() override;
  int32_t save(const std::string& path) override;
  int32_t restore(const std::string& path) override;
  void reset() override;
  int32_t setPriority(const std::string& role, uint32_t priority) override;
  // A bound node's accumulator is emptied and set to the input quantisation read afresh,
  // whatever the dialog answered.
  int32_t applyLora(const std::string& adapterName, const std::string& role,
                    const std::shared_ptr<ProfileStat>& stat) override;
  int32_t applyLoraStrength(const std::string& tensorName, const std::string& role, float strength) override;
  uint64_t getEngineHandle(const std::string& role, const std::shared_ptr<ProfileStat>& stat) override;
  void bindEngine(const std::string& role, const std::shared_ptr<Engine>& engine,
                  const std::shared_ptr<ProfileStat>& stat) override;
  uint64_t getSamplerHandle() override;
  uint64_t getTokenizerHandle() override;
  int32_t setTextInputData(int32_t name, const char* text, const std::shared_ptr<ProfileStat>& stat) override;
  int32_t setEmbeddingInputData(int32_t name, const void* data, uint64_t size,
                                const std::shared_ptr<ProfileStat>& stat) override;
  int32_t setTokenInputData(int32_t name, const uint32_t* ids, uint64_t count,
                            const std::shared_ptr<ProfileStat>& stat) override;
  int32_t setTextOutputCallback(int32_t name, TevraNode_TextOutputCallback_t callback) override;
  int32_t setTokenOutputCallback(int32_t name, TevraNode_TokenOutputCallback_t callback) override;
  bool registerModelAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor> adaptor) override;

  const std::shared_ptr<Dialog>& dialog() const noexcept { return m_dialog; }
  const std::string& queryText() const noexcept { return m_queryText; }
  const std::vector<uint32_t>& tokenInput() const noexcept { return m_tokenInput; }
  uint64_t accumulatorSize() const noexcept { return m_accumulatorSize; }
  CallbackType callbackType() const noexcept { return m_callbackType; }
  bool crossAttention() const noexcept { return m_crossAttention; }
  bool multimodalRope() const noexcept { return m_multimodalRope; }

 private:
  // The accumulator set to the dialog's input quantisation.
  void quantizeAccumulator(Accumulator& accumulator);
  // In a training pipeline, the text's token ids (64-bit) as the next tensor of the name;
  // outside one, nothing.
  void addTrainingText(const char* tensorName, const char* text);
  // One query on the path `tokenPath` chooses; the caller cleans up.
  void query(Accumulator* accumulator, bool tokenPath, const void* userData, const std::shared_ptr<ProfileStat>& stat);

  std::shared_ptr<Dialog> m_dialog;
  std::string m_queryText;
  std::vector<uint32_t> m_tokenInput;
  uint64_t m_accumulatorSize = 0;
  TevraNode_TextOutputCallback_t m_textCallback = nullptr;
  TevraNode_TokenOutputCallback_t m_tokenCallback = nullptr;
  CallbackType m_callbackType = ANY;
  bool m_multimodalRope = false;
};

}  // namespace tevra::pipeline
