// One locate-anything decode step: the block (MTP) or single-token (AR) forward, the
// selective commit of the real tokens, the choice of the accepted tokens and the MTP debug
// traces.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialogs/locate/LocateAnythingMtpDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"

namespace dunmar {

namespace {

// Elapsed time in milliseconds, cut to whole microseconds before the division: 1234567 ns becomes
// 1234 us and then 1.234. The steady clock keeps the result right when the system time is changed
// during a step.
float msSince(std::chrono::steady_clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<float>(static_cast<double>(us.count()) / 1000.0);
}

// n ones: a short run of stores, then doubled by copies (a loop of single stores costs
// several times a copy of the same bytes).
void fillOnes(int32_t* out, size_t n) {
  // With n = 0 the head is 0 and neither loop runs. Otherwise the head is at least 1, which the
  // doubling below needs in order to advance.
  const size_t head = std::min<size_t>(n, 16);
  for (size_t i = 0; i < head; ++i) out[i] = 1;
  // Each pass copies at most the part already written, so source and target cannot overlap, as
  // memcpy requires. For n = 100 the filled length goes 16, 32, 64, 100, with the last copy cut to
  // 36 elements.
  for (size_t done = head; done < n;) {
    const size_t step = std::min(done, n - done);
    std::memcpy(out + done, out, step * sizeof(int32_t));
    done += step;
  }
}

// The function-local static gives the embedding call an empty vector that outlives the call and is
// built once.
const std::vector<uint8_t>& noPerLayerRows() {
  static const std::vector<uint8_t> none;
  return none;
}

}  // namespace

// Lays out one forward pass in plan and returns whether it is an MTP block. The pending tokens
// must not be empty, because the last one is read for the anchor and real - 1 serves as the AR
// offset. The counters are only read here; runStep advances them.
bool LocateAnythingMtpDialog::planStep(const std::vector<int32_t>& pending, bool mtp, StepPlan& plan) const {
  const size_t real = pending.size();
  const uint64_t nPast = m_counters.nPast;
  plan.forward.assign(pending.begin(), pending.end());
  // The block needs mtp_block slots on top of the pending tokens. If the sum exceeds decode_ar the
  // plan falls back to AR even though the caller asked for MTP.
  plan.mtp = mtp && real + mtp_block <= decode_ar;
  if (!plan.mtp) {
    plan.selection.assign(real, true);
    plan.attentionMap.clear();
    plan.decodeOffset = real - 1;
    return false;
  }
  const uint64_t future = mtp_block - 1;
  // The forward list is the pending tokens, the last of them again as the anchor, then mtp_block -
  // 1 masks. Pending {a, b} with a block of 4 gives a b b M M M, so count is 6.
  plan.forward.push_back(pending.back());
  plan.forward.insert(plan.forward.end(), future, mask_token_id);
  const size_t count = plan.forward.size();
  // The selection marks which forwarded rows updateKV is to keep: in the example the first two,
  // not the anchor or the masks.
  plan.selection.assign(count, false);
  for (size_t i = 0; i < real; ++i) plan.selection[i] = true;

  // Rows of n_past + count columns, then the position ids; every entry is written once.
  const size_t width = nPast + count;
  // With nPast = 10 and count = 6 the width is 16, so the map holds 6 * 16 mask entries and 6
  // positions, 102 in all. traceMtpForward finds the positions by this same size.
  plan.attentionMap.resize(count * width + count);
  int32_t* row = plan.attentionMap.data();
  for (size_t i = 0; i < count; ++i, row += width) {
    // The past columns: filled once, then copied row to row.
    if (i == 0) {
      fillOnes(row, nPast);
    } else {
      std::memcpy(row, plan.attentionMap.data(), nPast * sizeof(int32_t));
    }
    int32_t* local = row + nPast;
    // Real tokens are causal within the step. In the example their local parts are 100000 and
    // 110000, while the anchor and masks each get 101111: the last real token is hidden from them
    // because the anchor stands in for it.
    if (i < real) {
      for (size_t c = 0; c < count; ++c) local[c] = c <= i ? 1 : 0;
    } else {
      // The anchor and the mask slots see every real token but the last, and the block.
      for (size_t c = 0; c < count; ++c) local[c] = (c + 1 < real || c >= real) ? 1 : 0;
    }
  }
  int32_t* positions = plan.attentionMap.data() + count * width;
  for (size_t i = 0; i < real; ++i) positions[i] = static_cast<int32_t>(nPast + i);
  // The anchor shares the position of the last real token, and the masks count on from there. In
  // the example the positions are 10 11 11 12 13 14.
  positions[real] = static_cast<int32_t>(nPast + real - 1);
  for (uint64_t j = 0; j < future; ++j) positions[real + 1 + j] = static_cast<int32_t>(nPast + real + j);
  plan.decodeOffset = real;
  return true;
}

// Enters the accepted tokens in history row 0 and counts them. An end token that processNextStep
// appends later is in neither the history nor the count.
void LocateAnythingMtpDialog::recordAccepted(const std::vector<int32_t>& tokens) {
  Sampler& sampler = *m_samplers.at("primary");
  for (const int32_t token : tokens) {
    sampler.updateTokenHistory(token, 0);
    ++m_counters.nGenerated;
  }
}

// Runs the step that planStep left in m_plan, so planStep must have been called with the same
// pending tokens and an unchanged nPast. On success result.accepted holds at least one token; on
// false, failure holds the text for the caller to log.
bool LocateAnythingMtpDialog::runStep(const std::vector<int32_t>& pending, StepCaller caller, Tensor& logits,
                                      StepResult& result, std::string& failure) {
  Engine& engine = *m_engines.at("primary");
  const StepPlan& plan = m_plan;
  const size_t real = pending.size();
  const uint64_t nPastBefore = m_counters.nPast;
  result.mtp = plan.mtp;
  const auto forwardStart = std::chrono::steady_clock::now();

  // The step interface always sends embedding rows made by its step converter.
  const uint32_t inputType = caller == StepCaller::Steps ? 2 : m_inputType;
  size_t rows = 0;
  if (inputType == 1) {
    rows = engine.process(plan.forward, plan.attentionMap, logits, plan.mtp);
  } else if (inputType == 2) {
    const size_t rowBytes = engine.getEmbeddingVectors();
    if (caller == StepCaller::Loop) {
      tokensToEmbeddings(plan.forward, m_stepRows, rowBytes);
    } else {
      // Clearing keeps the capacity from earlier steps. Each row is zeroed before the callback
      // fills it, and its address is taken after the resize, since a resize may move the buffer.
      m_stepRows.clear();
      m_stepRows.reserve(plan.forward.size() * rowBytes);
      for (const int32_t token : plan.forward) {
        const size_t start = m_stepRows.size();
        m_stepRows.resize(start + rowBytes, 0);
        m_lutTokenToEmbedding(*this, token, m_stepRows.data() + start, static_cast<uint32_t>(rowBytes));
      }
    }
    rows = engine.process(m_stepRows, noPerLayerRows(), plan.attentionMap, logits, plan.mtp);
  } else {
    failure = "No valid Input Type is used";
    return false;
  }
  uint64_t decodeOffset = plan.decodeOffset;
  if (plan.mtp) {
    // Slots are addressed as decodeOffset + slot, so a block with fewer or more rows than
    // forwarded tokens would be read at the wrong places.
    if (rows != plan.forward.size()) {
      tevra::logf(loggerAt(kError), kError,
                  "locateanything-mtp engine processing failed: returned {} expected {} use_mtp {}", rows,
                  plan.forward.size(), true);
      failure = "engine processing failed";
      return false;
    }
    traceMtpForward(nPastBefore, real, rows, logits);
  } else {
    if (rows == 0) {
      tevra::logf(loggerAt(kError), kError, "locateanything-mtp AR engine processing failed: returned 0");
      failure = "engine processing failed";
      return false;
    }
    // The offset comes from the rows returned and not from the plan, so the last row is sampled
    // whether the engine returned one row or one for each token.
    decodeOffset = rows - 1;
  }
  result.rows = rows;
  result.forwardMs = msSince(forwardStart);

  // Deferred commit: the real tokens stay, the anchor and the mask slots go.
  const auto kvStart = std::chrono::steady_clock::now();
  // The checkpoints use the nPast from before the step, so this loop has to run before the counter
  // is advanced.
  for (size_t i = 0; i < real; ++i)
    engine.updateTokenCheckpoint(pending[i], static_cast<int32_t>(m_counters.nPast + i));
  // Only the real tokens count: in the example nPast goes from 10 to 12 although six rows were
  // forwarded. A later sampling failure does not undo this, so repeating the call with the same
  // tokens would add them twice.
  m_counters.nPast += static_cast<uint32_t>(real);
  if (!engine.updateKV(m_counters.nPast, plan.selection)) {
    tevra::logf(loggerAt(kError), kError, "locateanything-mtp deferred KV update failed: n_past {} selected_size {}",
                m_counters.nPast, plan.selection.size());
    failure = "KV update failed";
    return false;
  }
  result.kvMs = msSince(kvStart);

  const auto filterStart = std::chrono::steady_clock::now();
  // The flag and the accepted record outlast a step, so both are cleared here; a leftover value
  // would be taken for the outcome of this one.
  m_sampleFailed = false;
  WindowFilterResult& accepted = result.accepted;
  accepted.tokens.clear();
  accepted.switch_to_ar = false;
  accepted.terminal = false;
  accepted.kind = WindowKind::Plain;
  if (!plan.mtp) {
    std::vector<std::pair<int32_t, float>> top;
    // The scores are collected before sampleRow runs, so the debug line shows the logits as they
    // were before sampling.
    if (caller == StepCaller::Loop && debug_ar_top_k != 0) top = debugTopK(logits, decodeOffset, debug_ar_top_k);
    const int32_t token = sampleRow(logits, decodeOffset);
    if (!m_sampleFailed) {
      accepted.tokens.push_back(token);
      // With MTP enabled, a single token that is neither a box end, a coordinate nor the none
      // token ends the answer. processNextStep reacts to the mark by appending im_end_token_id.
      if (enable_mtp && token != box_end_token_id && !isCoord(token) && token != none_token_id)
        accepted.terminal = true;
      if (caller == StepCaller::Loop && debug_ar_top_k != 0) printArDebug(token, top);
    }
  } else {
    filterWindow(logits, decodeOffset, accepted);
    // When the window yields nothing, one token is sampled from the anchor's row and the caller is
    // told to go on in AR, so the step still makes progress.
    if (!m_sampleFailed && accepted.tokens.empty()) {
      accepted.tokens.push_back(sampleRow(logits, decodeOffset));
      accepted.switch_to_ar = true;
    }
  }
  result.filterMs = msSince(filterStart);
  // Tested before the empty check, so that a sampler failure is reported as such and not as zero
  // accepted tokens.
  if (m_sampleFailed) {
    failure = "Sampling failed: the sampler returned no token.";
    return false;
  }
  if (accepted.tokens.empty()) {
    failure = "locateanything-mtp accepted zero tokens";
    return false;
  }
  recordAccepted(accepted.tokens);
  return true;
}

void LocateAnythingMtpDialog::printArDebug(int32_t token, const std::vector<std::pair<int32_t, float>>& top) const {
  // The sampled token may differ from the top raw score, so both are printed; -1 stands for an
  // empty score list. The n_past shown already includes the tokens of this step.
  const int32_t argmax = top.empty() ? -1 : top.front().first;
  std::fputs(fmt::format("[LOCATE_AR_DEBUG] n_past={} sampled={} raw_argmax={} top{}_raw_scores={}\n", m_counters.nPast,
                         token, argmax, debug_ar_top_k, top)
                 .c_str(),
             stdout);
  std::fflush(stdout);
}

// Prints the plan, the mask rows and the top scores of each slot. It has to run before the logits
// are sampled and needs the nPast from before the commit, because the map's row width was computed
// from that value.
void LocateAnythingMtpDialog::traceMtpForward(uint64_t nPastBefore, size_t real, uint64_t rows, const Tensor& logits) {
  if (debug_mtp_top_k == 0) return;
  ++debug_frame;
  const StepPlan& plan = m_plan;
  const size_t count = plan.forward.size();
  std::vector<int> selected(plan.selection.begin(), plan.selection.end());
  std::vector<int32_t> positions;
  const size_t width = nPastBefore + count;
  // If the size matches the layout made by planStep, the last count entries are the positions.
  // Otherwise plain consecutive positions from nPastBefore are shown.
  if (plan.attentionMap.size() == count * width + count) {
    positions.assign(plan.attentionMap.end() - static_cast<std::ptrdiff_t>(count), plan.attentionMap.end());
  } else {
    for (size_t i = 0; i < count; ++i) positions.push_back(static_cast<int32_t>(nPastBefore + i));
  }
  const uint64_t nVocab = m_ctx->nVocab();
  const uint64_t logitsRows = nVocab == 0 ? 0 : logits.count / nVocab;
  const std::vector<int32_t> pending(plan.forward.begin(), plan.forward.begin() + static_cast<std::ptrdiff_t>(real));
  std::string text = fmt::format(
      "[LOCATE_MTP_DEBUG] frame={} n_past_before={} real={} forward_size={} n_tok_returned={} decode_offset={} "
      "logits_rows={} mtp_block={} pending={} forward={} selected={} pos_ids={} attention_map_size={}\n",
      debug_frame, nPastBefore, real, count, rows, plan.decodeOffset, logitsRows, mtp_block, pending, plan.forward,
      selected, positions, plan.attentionMap.size());
  // Past columns are reduced to a count of the visible ones, which keeps a line short however long
  // the context is; the step's own columns are printed in full.
  if (plan.attentionMap.size() >= count * width && width != 0 && count != 0) {
    for (size_t r = 0; r < count; ++r) {
      const int32_t* row = plan.attentionMap.data() + r * width;
      size_t pastCount = 0;
      for (size_t c = 0; c < nPastBefore; ++c) pastCount += row[c] != 0 ? 1 : 0;
      const std::vector<int32_t> local(row + nPastBefore, row + width);
      text +=
          fmt::format("[LOCATE_MTP_MASK] frame={} row={} past_count={} local={}\n", debug_frame, r, pastCount, local);
    }
  }
  // Bounded by the rows that are really in the logits as well as by the block size, so a short
  // tensor is not read past its end.
  for (uint64_t s = 0; s < mtp_block && plan.decodeOffset + s < logitsRows; ++s) {
    const auto top = debugTopK(logits, plan.decodeOffset + s, debug_mtp_top_k);
    text += fmt::format("[LOCATE_MTP_SLOT] frame={} slot={} logits_index={} raw_argmax={} top{}_raw_scores={}\n",
                        debug_frame, s, plan.decodeOffset + s, top.empty() ? -1 : top.front().first, debug_mtp_top_k,
                        top);
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace dunmar
