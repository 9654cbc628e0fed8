// The dialog kind "locateanything-mtp": answers with text, references and boxes whose
// coordinates are special tokens, decoded in multi-token-prediction (MTP) windows under a
// custom attention map, filtered by the box grammar, with a one-token (AR) fallback. The
// real tokens of each forward are committed from that same forward (a selective KV update);
// the window's extra entries are dropped. Trace lines ("[LOCATE_...]") go to standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/dialog/Dialog.hpp"

namespace dunmar {

class Engine;
class Sampler;

enum class WindowKind : int32_t { Plain = 0, Box = 1, Ref = 2 };

// What one window (or one pattern) gives the response.
struct WindowFilterResult {
  std::vector<int32_t> tokens;  // accepted tokens, in order
  bool switch_to_ar = false;    // the box pattern failed: decode one token at a time next
  bool terminal = false;        // the window ends the response
  WindowKind kind = WindowKind::Plain;
};

// Indices of the k largest of `count` values, largest first (k <= 0: none). Below `count` a
// heap of k entries: among equal values the higher index comes first, and at the boundary
// the earlier index stays. From `count` on every index, by descending value. `out` is
// cleared first; `heap` is the caller's scratch (kept to avoid allocations).
void topKIndices(const float* values, size_t count, int32_t k, std::vector<int32_t>& out,
                 std::vector<std::pair<float, int32_t>>& heap);
std::vector<int32_t> topKIndices(const float* values, size_t count, int32_t k);

class LocateAnythingMtpDialog : public Dialog {
 public:
  // The base dialog, the configuration keys (the JSON library's type error for a wrongly
  // typed value), then completeInit.
  LocateAnythingMtpDialog(const std::shared_ptr<Env>& env, const std::string& name, const nlohmann::json& config);
  ~LocateAnythingMtpDialog() override;

  const char* getTraceName() const override { return "Dialog::LocateAnythingMTP"; }
  bool supportsPauseResume() override { return false; }
  // Without engines nothing is checked; then a "primary" engine, 0 < mtp_block <=
  // decode_ar and decode_ar <= n-ctx, else the dialog is failed with the rule's message.
  void completeInit() override;
  int32_t getSamplerParams(std::string& out) override;
  int32_t setSamplerParam(const std::string& key, const std::string& value) override;
  // The step interface of the plug-in backend (embedding prompts only).
  bool processEmbeddingsStep(const void* data, size_t bytes, std::vector<int32_t>& scratch,
                             std::vector<int32_t>& out) override;
  bool processNextStep(const std::vector<int32_t>& tokens, std::vector<int32_t>& scratch,
                       std::vector<int32_t>& out) override;
  bool isEos(int32_t token) override;
  int32_t getBosToken() override;
  int32_t getEosToken() override;
  int32_t getPadToken() override;
  uint32_t getNPast() override { return m_counters.nPast; }
  size_t getContextSize() override;
  size_t getVocabSize() override;
  // std::out_of_range without a "primary" engine.
  uint64_t getEngineEmbeddings() override;

  using Dialog::process;
  bool process(std::vector<int32_t>& tokens, TextCallback callback) override;
  // Token output is not offered: false, the callback is not called.
  bool process(std::vector<int32_t>& tokens, ResponseCallback& callback) override;
  bool supportsLongContext() override { return true; }
  bool process(std::vector<uint8_t>& embeddings, T2ECallback t2e, TextCallback callback) override;

  // The decode loop after the first token (in `tokens`); `tokens` holds each step's
  // accepted tokens afterwards.
  bool processFollowOnGeneration(std::vector<int32_t>& tokens, Tensor& logits, const TextCallback& callback);

  // The window of `mtp_block` rows from `first_row` through the grounding grammar. Rows must
  // lie inside the tensor. A row the sampler gives no token for leaves `m_sampleFailed` set
  // (and no tokens). The forms with `out` overwrite it, reusing its token buffer.
  WindowFilterResult filterWindow(const Tensor& logits, uint64_t first_row);
  void filterWindow(const Tensor& logits, uint64_t first_row, WindowFilterResult& out);
  WindowFilterResult handlePattern(const std::vector<int32_t>& tokens);
  void handlePattern(const std::vector<int32_t>& tokens, WindowFilterResult& out);
  // One token of a row, or -1 (and `m_sampleFailed` set) when the sampler draws none. The
  // sampler may rewrite the row; sampleRowCopy draws from a copy and leaves it as it is.
  int32_t sampleRow(const Tensor& logits, uint64_t row);
  int32_t sampleRowCopy(const Tensor& logits, uint64_t row);
  // A borrowed view of one row of n-vocab elements (an empty view for an unknown type).
  Tensor logitsRowView(const Tensor& logits, uint64_t row) const;
  // An end token sends END with empty text and answers false; any other its text and `code`.
  bool emitToken(int32_t token, Sentence::Code code, const TextCallback& callback);
  // The query's converter over each token into `out` (bytes_per_token a row).
  void tokensToEmbeddings(const std::vector<int32_t>& tokens, std::vector<uint8_t>& out, size_t bytes_per_token);
  // The k best (token, score) pairs of a row's raw scores; empty for k 0, a row past the
  // tensor (WARN) or an unsupported element type (ERROR).
  std::vector<std::pair<int32_t, float>> debugTopK(const Tensor& logits, uint64_t row, uint64_t k);

  // Configuration (defaults of the dialog kind).
  bool enable_mtp = true;
  uint64_t mtp_block = 6;
  uint64_t decode_ar = 16;
  int32_t mask_token_id = 151676;
  int32_t null_token_id = 152678;
  int32_t im_end_token_id = 151645;
  int32_t box_start_token_id = 151668;
  int32_t box_end_token_id = 151669;
  int32_t coord_start_token_id = 151677;
  int32_t coord_end_token_id = 152677;
  int32_t ref_start_token_id = 151672;  // fixed
  int32_t ref_end_token_id = 151673;
  int32_t none_token_id = 4064;
  float first_valid_prob_threshold = 0.9f;
  int32_t abnormal_min_valid_count = 2;
  int32_t abnormal_min_coord_span = 60;
  uint64_t box_keep_k = 4;
  uint64_t debug_ar_top_k = 0;
  uint64_t debug_mtp_top_k = 0;
  uint64_t debug_frame = 0;
  // Mode of the next step of the step interface.
  bool use_mtp = false;
  // Set by sampleRow when the sampler drew no token; the steps clear it before sampling.
  bool m_sampleFailed = false;

  // One decode step's plan: the forward, what it keeps, its attention map and the first
  // logits row read. Built by planStep over `pending` from n_past; `mtp` says whether the
  // block form was used (it is not when it would exceed decode_ar).
  struct StepPlan {
    bool mtp = false;
    std::vector<int32_t> forward;
    std::vector<bool> selection;
    std::vector<int32_t> attentionMap;  // empty for AR; else count x (n_past + count) + count
    uint64_t decodeOffset = 0;
  };
  // The block (mtp true and the forward fits decode_ar) or the AR form; the returned flag
  // is the form used. Reuses the plan's buffers.
  bool planStep(const std::vector<int32_t>& pending, bool mtp, StepPlan& plan) const;

 private:
  // Outcome of one decode step.
  struct StepResult {
    WindowFilterResult accepted;
    bool mtp = false;
    uint64_t rows = 0;
    float forwardMs = 0, kvMs = 0, filterMs = 0;
  };
  // Clears the stop and decoding flags and the error message.
  void startQuery();
  // After the prefill: samples, streams and checks the first token (its checkpoint for a
  // token prompt), then runs the decode loop with its timing lines and KPIs.
  bool answerFromPrompt(Tensor& logits, const TextCallback& callback, std::chrono::steady_clock::time_point t0,
                        std::chrono::steady_clock::time_point t1, bool tokenInput);
  // Which caller runs the step: the generation loop (query converter, AR debug line) or the
  // step interface (step converter).
  enum class StepCaller { Loop, Steps };
  // Runs the planned forward (m_plan, from planStep over `pending`), commits the real tokens and chooses the accepted
  // ones; on failure the message of the failure in `failure` and false.
  bool runStep(const std::vector<int32_t>& pending, StepCaller caller, Tensor& logits, StepResult& result,
               std::string& failure);
  void traceMtpForward(uint64_t nPastBefore, size_t real, uint64_t rows, const Tensor& logits);
  void printArDebug(int32_t token, const std::vector<std::pair<int32_t, float>>& top) const;
  // Per token: the sampler's history and the generated count.
  void recordAccepted(const std::vector<int32_t>& tokens);
  // The coordinate-candidate path of a box window that is not an empty box.
  void filterBox(const Tensor& logits, uint64_t first_row, const std::vector<int32_t>& x0, WindowFilterResult& out);
  bool isCoord(int32_t token) const noexcept { return token >= coord_start_token_id && token <= coord_end_token_id; }
  bool isEnd(int32_t token) const;

  StepPlan m_plan;
  StepResult m_step;  // the last step's outcome; its token buffer is reused
  Tensor m_stepLogits;  // the step interface's logits, whose storage a copying engine reuses
  std::vector<uint8_t> m_stepRows;
  std::vector<uint8_t> m_rowScratch;
  // Filter scratch: raw window, the box being read, per-position probabilities, candidates,
  // heap.
  std::vector<int32_t> m_window;
  std::vector<int32_t> m_box;
  std::vector<std::vector<float>> m_probs;
  std::vector<int32_t> m_candidates;
  std::vector<std::pair<float, int32_t>> m_heap;
};

}  // namespace dunmar
