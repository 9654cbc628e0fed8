// The dialog kind "spec-dec": a draft engine (role "secondary") proposes up to draft-len
// tokens, the target engine (role "primary") checks them in one tree step, and rejection
// sampling keeps a prefix of them plus one token of the target. Both caches are then cut back
// to what was kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/Dialog.hpp"

namespace dunmar {

class Sampler;

class SpecDecDialog : public Dialog {
 public:
  // Reads "draft-len" (a JSON number, default 3; std::runtime_error naming it below 1 or
  // above the context size) and "parallel" (a JSON boolean, default false); other types are
  // the JSON library's type errors. Missing roles leave the dialog failed, without a throw.
  SpecDecDialog(const std::shared_ptr<Env>& env, const std::string& name, const nlohmann::json& config);
  ~SpecDecDialog() override;

  const char* getTraceName() const override { return "Dialog::SPD"; }
  // The base reset, then every entry of the histogram back to 0.
  void reset() override;
  void completeInit() override;

  using Dialog::process;
  // Prompt on both engines, the first target token, then the draft-and-verify iterations.
  // tevra::ContextLimitException for a full context (no unverified draft is emitted).
  bool process(std::vector<int32_t>& tokens, TextCallback callback) override;
  // Not supported: false, nothing done.
  bool process(std::vector<int32_t>& tokens, ResponseCallback& callback) override;

  // The iterations from the last token; false after an abort.
  bool processFollowOnGeneration(std::vector<int32_t>& tokens, Tensor& targetLogits, Tensor& draftLogits,
                                 TextCallback callback);
  // One draft token from the draft logits (-1 when none), its full-vocabulary row appended
  // to `draftProbs`: clean probabilities (log-probabilities under "gumbel"); a greedy draft's
  // row holds all the mass on its pick.
  int32_t proposeDraft(const Tensor& draftLogits, std::vector<float>& draftProbs);
  // Verifies `count` drafted tokens against count + 1 target rows and the draft's count
  // full-vocabulary rows; returns the number of tokens handed to `emit` (1 to count + 1).
  // Sets `sampled` false (and emits nothing more) when the target sampler chose no token.
  size_t rejectionSampling(const int32_t* drafted, size_t count, const Tensor& targetLogits,
                           const float* draftProbs, size_t draftCount,
                           const std::function<bool(int32_t)>& emit, bool& sampled);
  // The replacement after a rejection: drawn from max(0, p_t - p_d), renormalised (the log
  // form under "gumbel").
  int32_t sampleFromModifiedDist(const float* targetProbs, size_t targetCount, const float* draftProbs,
                                 size_t draftCount);

  uint64_t draftLen = 3;
  bool parallel = false;
  // Entry k counts the iterations that emitted k + 1 tokens; draft-len + 1 entries.
  std::vector<int32_t> acceptedCounts;
  Sampler* draftSampler = nullptr;
  Sampler* targetSampler = nullptr;

 private:
  // Appends the sampler's full-vocabulary row for `row` to `out` without drawing: clean
  // probabilities, or clean log-probabilities under "gumbel".
  void probabilityRow(Sampler& sampler, const Tensor& row, std::vector<float>& out);
  [[noreturn]] void contextLimit(uint64_t past, uint64_t size, uint64_t start);
  // Both engines back at the dialog's committed past after one of them failed; never throws.
  void rollBack() noexcept;

  bool m_rolesPresent = false;
  // Buffers reused across iterations.
  Tensor m_row;  // the verified position's row of the target logits, a borrowed view
  std::vector<float> m_targetProbs;
  std::vector<double> m_cumulative;
  std::vector<float> m_residual;
};

}  // namespace dunmar
