// The dialog kind "lhd-dec": lookahead decoding with one engine. Each cycle runs one tree step
// over a lookahead window (N - 1 levels of W speculative tokens, refined from cycle to cycle)
// and up to G candidate n-grams from a pool the window fills; the dialog's sampler draws along
// the first candidate that keeps agreeing, so a cycle yields 1 to N tokens, and one commit
// with a selection keeps exactly the accepted path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/Dialog.hpp"

namespace dunmar {

class NgramPool;
class Sampler;

// One verification candidate: the last accepted token followed by an n-gram of the pool.
struct LookaheadCandidate {
  bool alive = false;
  // W + g + 1 for candidate g; its element j (1 <= j <= N - 1) stands at position
  // (branchNumber - 1) x (N - 1) + j - 1 of the step.
  uint32_t branchNumber = 0;
  std::vector<int32_t> steps;   // N entries, entry j holds j
  std::vector<int32_t> tokens;  // N entries
};

class LhdDecDialog : public Dialog {
 public:
  // Reads "window", "ngram", "gcap" (JSON numbers; defaults 8, 3, 8) and "lhd-update-mode"
  // (a JSON string, default "ALWAYS_FWD_ONE"); other types are the JSON library's type errors.
  // std::runtime_error naming the key for a negative or oversized number, N < 2, W < 1, G < 1
  // or, with "FWD_MAX_HIT", N - 1 > W; "Lade values exceeds the length of single turn
  // execution." when the primary engine takes fewer than (N - 1) x (W + G) positions per turn.
  LhdDecDialog(const std::shared_ptr<Env>& env, const std::string& name, const nlohmann::json& config);
  ~LhdDecDialog() override;

  const char* getTraceName() const override { return "Dialog::LADE"; }
  bool supportsLongContext() override { return true; }
  void completeInit() override;

  using Dialog::process;
  bool process(std::vector<int32_t>& tokens, TextCallback callback) override;
  // The prompt, the first token, then cycles until END, the stop flag or a declined piece.
  // tevra::ContextLimitException for a step that does not fit the context.
  bool process(std::vector<int32_t>& tokens, ResponseCallback& callback) override;

  uint64_t window = 8;
  uint64_t ngram = 3;
  uint64_t gcap = 8;
  uint64_t acceptCount = 0;
  uint64_t filledLevels = 1;
  std::string updateMode = "ALWAYS_FWD_ONE";
  int32_t updateModeCode = 0;
  std::vector<LookaheadCandidate> candidates;
  std::vector<std::vector<int32_t>> lookaheadWindow;
  std::vector<int32_t> rowSnapshot;
  std::vector<int32_t> inputTokens;
  std::vector<int32_t> inputParents;

 private:
  // How one verification cycle ended: go on, end the answer, or failed (aborted).
  enum class Cycle : uint8_t { kGoOn, kEnd, kFailed };
  // The steps of process(), in their order. The prompt and the first token: empty to go on,
  // else the result of process() (the answer ended, or an abort).
  std::optional<bool> processPrompt(Engine& engine, Sampler& sampler, std::vector<int32_t>& tokens, Tensor& logits,
                                    ResponseCallback& callback, std::chrono::steady_clock::time_point t0);
  // The first window row from the prompt (or the first token), the other rows from a fixed
  // pattern.
  void seedWindow(const std::vector<int32_t>& tokens);
  // Fills the window's levels not filled yet, one step each; false after an abort.
  bool fillLevels(Engine& engine, Tensor& logits, ResponseCallback& callback);
  // One step over the window and the candidates, and the tokens it confirms.
  Cycle runCycle(Engine& engine, Sampler& sampler, Tensor& logits, NgramPool& pool, ResponseCallback& callback);

  // The window part of the step: W x (N - 1) positions.
  void buildWindowInput();
  // The candidates of the last token appended to the step input.
  void appendCandidates(const NgramPool& pool);
  // The token of `position` of the latest step, or -1.
  int32_t draw(const Tensor& logits, size_t position);
  void checkContext(size_t positions) const;
  // Advances the window one level after drawing the farthest row from the step; false when
  // the sampler chose no token.
  bool advance(const Tensor& logits, NgramPool& pool);
  void shiftWindow(uint64_t s);

  Tensor m_rowView;
  Sampler* m_sampler = nullptr;  // the primary sampler of the running call
  std::vector<int32_t> m_tail;
  std::vector<bool> m_keepMask;
  std::vector<int32_t> m_generated;
};

}  // namespace dunmar
