// The dialog kind "multistream": after the prompt the most probable first tokens each start a
// stream; every step then extends all live streams in one engine call under a 0/1 mask in
// which each stream sees the shared history and its own tokens only. A stream is delivered
// whole (its text and "\n", CONTINUE) when it ends; "\n" with END closes the answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/Dialog.hpp"

namespace dunmar {

class Engine;
class Sampler;

// The masks of one query's streams. Each stream's row covers every cache position in order
// (1 visible, 0 hidden); a step appends one entry per active stream to every active row and
// concatenates the active rows into the step's m x (n_past + m) mask. Rows and the step mask
// are reserved to the context at the start of the query, so steps allocate nothing.
class StreamMasks {
 public:
  // `streams` rows of `nPast` ones each, with room for `nCtx` entries per row.
  void start(size_t streams, size_t nPast, size_t nCtx);
  // Appends the new positions of the `active` streams (in that order) and writes the step's
  // mask; `active` holds indexes below the row count.
  const std::vector<int32_t>& step(const std::vector<uint32_t>& active);
  const std::vector<int32_t>& row(size_t stream) const { return m_rows[stream]; }

 private:
  std::vector<std::vector<int32_t>> m_rows;
  std::vector<int32_t> m_step;
};

class MultiStreamDialog : public Dialog {
 public:
  // "n-streams" (default 1) and "p-threshold" (default 0.0) of an object configuration: JSON
  // numbers or booleans, anything else the JSON library's type error. std::runtime_error
  // "\"n-streams\" must be at least 1" for 0.
  MultiStreamDialog(const std::shared_ptr<Env>& env, const std::string& name, const nlohmann::json& config);
  ~MultiStreamDialog() override;

  const char* getTraceName() const override { return "Dialog::Multistream"; }
  bool supportsGrammar() override { return false; }

  using Dialog::process;
  // Prompt, branching, then the stream steps. True when the answer was closed (END sent) or
  // the callback declined a piece (nothing more is sent); false when the dialog is failed,
  // the model takes embeddings, or after an abort. tevra::ContextLimitException for a prompt
  // that does not fit; a full context later delivers the unfinished streams instead.
  bool process(std::vector<int32_t>& tokens, TextCallback callback) override;
  // Token output is not offered: false, nothing called.
  bool process(std::vector<int32_t>& tokens, ResponseCallback& callback) override;
  // The same for a prompt of embedding rows; `t2e` becomes the dialog's converter and turns
  // the streams' tokens into rows.
  bool process(std::vector<uint8_t>& embeddings, T2ECallback t2e, TextCallback callback) override;

  // The stream steps after the prompt, from the branching's streams.
  bool processFollowOnGeneration(std::vector<std::vector<int32_t>>& streams, Tensor& logits,
                                 const TextCallback& callback);

  uint32_t nVocab = 0;
  uint32_t nStreams = 1;
  float pThreshold = 0.0f;

 private:
  // The start both prompt forms share: the input kind (refused with `refusal`), the query flags,
  // the primary engine (loaded if it loads on demand) and sampler; null when the query cannot run.
  std::shared_ptr<Engine> beginQuery(uint32_t inputType, const char* refusal);
  // Prompt committed (tokens or rows already run): counters, KV, branching, the loop.
  bool afterPrompt(Engine& engine, size_t count, Tensor& logits, const TextCallback& callback, uint64_t startUs);
  // Delivers one stream whole: its text and "\n" with CONTINUE; the callback's answer.
  bool deliver(const std::vector<int32_t>& stream, const TextCallback& callback);

  // Working data of the stream steps, kept for their capacity.
  StreamMasks m_masks;
  std::vector<uint32_t> m_active;
  std::vector<int32_t> m_stepTokens;
  std::vector<uint8_t> m_stepRows;
  std::string m_piece;
};

}  // namespace dunmar
