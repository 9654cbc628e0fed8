// The locate-anything window filter and the routines the decoding steps share with it:
// sampling one row, streaming one token, token rows, and the debug top-k lists.
#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialog/PrimaryRole.hpp"
#include "dunmar/dialogs/locate/LocateAnythingMtpDialog.hpp"
#include "dunmar/sampler/RowScan.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/sampler/sampler-utils.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

// `tokens` cut before its first `stop` ([first] when nothing is left), with a doubled
// closing `refEnd` reduced to one.
void cutAtNull(const std::vector<int32_t>& window, int32_t null, int32_t refEnd, std::vector<int32_t>& out) {
  // Everything from the first null onward is padding and is dropped. A window [ref_start, a,
  // ref_end, ref_end, null, null] is first cut to four tokens and then to [ref_start, a, ref_end].
  const auto end = std::find(window.begin(), window.end(), null);
  out.assign(window.begin(), end);
  // The result must hold at least one token, because the decode loop reads the last accepted one.
  // The window itself must not be empty, since its front element is used here.
  if (out.empty()) out.push_back(window.front());
  const size_t n = out.size();
  if (n >= 2 && out[n - 1] == refEnd && out[n - 2] == refEnd) out.pop_back();
}

// Empties a result, keeping its token buffer.
void clearResult(WindowFilterResult& r) {
  r.tokens.clear();
  r.switch_to_ar = false;
  r.terminal = false;
  r.kind = WindowKind::Plain;
}

}  // namespace

// Lists the indexes of the k largest values, greatest first. Both vectors belong to the caller, so
// repeated calls can reuse their storage. With values {1, 5, 3, 4} and k = 2 the heap starts with
// 1 and 5, then 3 replaces 1 and 4 replaces 3, giving indexes [1, 3]. A k of zero or less gives an
// empty list.
void topKIndices(const float* values, size_t count, int32_t k, std::vector<int32_t>& out,
                 std::vector<std::pair<float, int32_t>>& heap) {
  out.clear();
  if (k <= 0) return;
  const size_t want = static_cast<size_t>(k);
  if (want < count) {
    // Min-heap by (value, index): the root is the weakest kept pair.
    heap.clear();
    const auto greater = std::greater<std::pair<float, int32_t>>();
    for (size_t i = 0; i < want; ++i) {
      heap.emplace_back(values[i], static_cast<int32_t>(i));
      std::push_heap(heap.begin(), heap.end(), greater);
    }
    // Then a value replaces the root only when strictly greater; the row scan finds each one.
    for (uint64_t i = detail::findGreater(values, want, count, heap.front().first); i < count;
         i = detail::findGreater(values, i + 1, count, heap.front().first)) {
      // pop_heap moves the weakest pair to the back, where it is overwritten before push_heap
      // restores the order. The next scan must read the root again, since the bar has risen.
      std::pop_heap(heap.begin(), heap.end(), greater);
      heap.back() = {values[i], static_cast<int32_t>(i)};
      std::push_heap(heap.begin(), heap.end(), greater);
    }
    out.resize(heap.size());
    // The heap gives up its weakest pair first, so the slots are filled from the last to the
    // first. Among equal values the higher index comes out earlier in the list.
    for (size_t slot = heap.size(); slot > 0; --slot) {
      std::pop_heap(heap.begin(), heap.end(), greater);
      out[slot - 1] = heap.back().second;
      heap.pop_back();
    }
    return;
  }
  // With k at or above count every index is listed, so the result can be shorter than k. The
  // stable sort leaves equal values in ascending index order, unlike the heap path above.
  out.resize(count);
  std::iota(out.begin(), out.end(), 0);
  std::stable_sort(out.begin(), out.end(), [values](int32_t a, int32_t b) { return values[a] > values[b]; });
}

// Convenience form with its own buffers; callers that run once per row should pass theirs to the
// overload above.
std::vector<int32_t> topKIndices(const float* values, size_t count, int32_t k) {
  std::vector<int32_t> out;
  std::vector<std::pair<float, int32_t>> heap;
  topKIndices(values, count, k, out, heap);
  return out;
}

// Describes one row of the logits without copying it, so the view is valid only as long as the
// logits buffer. The row is not checked here; the caller must pass one that exists. An element
// type of unknown size gives back a view with no data set.
Tensor LocateAnythingMtpDialog::logitsRowView(const Tensor& logits, uint64_t row) const {
  Tensor view;
  view.borrowed = true;
  const size_t width = Tensor::elementSize(logits.type);
  if (width == 0) return view;
  const uint64_t nVocab = m_ctx->nVocab();
  // The offset is in bytes: row 2 with 1000 vocabulary entries of 2 bytes starts at byte 4000. The
  // pointer is writable and aims into the logits, so a sampler that reorders its input changes
  // them.
  view.data = static_cast<uint8_t*>(logits.data) + row * nVocab * width;
  view.type = logits.type;
  view.scale = logits.scale;
  view.offset = logits.offset;
  view.count = nVocab;
  return view;
}

// Draws from the row in place. A negative token sets m_sampleFailed, which later successful rows
// do not reset, so filterWindow can draw a whole window and test the flag once.
int32_t LocateAnythingMtpDialog::sampleRow(const Tensor& logits, uint64_t row) {
  Sampler& sampler = *m_samplers.at("primary");
  const int32_t token = sampler.process(logitsRowView(logits, row));
  if (token < 0) m_sampleFailed = true;
  return token;
}

// Does the same as sampleRow on a private copy, leaving the row in the logits untouched. The
// scratch buffer is shared by successive calls, so its contents last only until the next one.
int32_t LocateAnythingMtpDialog::sampleRowCopy(const Tensor& logits, uint64_t row) {
  Tensor copy = logitsRowView(logits, row);
  const size_t bytes = static_cast<size_t>(copy.count) * Tensor::elementSize(copy.type);
  m_rowScratch.resize(bytes);
  // The size test avoids calling memcpy with null pointers, which is undefined even for zero
  // bytes.
  if (bytes != 0) std::memcpy(m_rowScratch.data(), copy.data, bytes);
  // Only the pointer is redirected; type, scale, offset and count still describe the copied
  // values.
  copy.data = m_rowScratch.data();
  Sampler& sampler = *m_samplers.at("primary");
  const int32_t token = sampler.process(copy);
  if (token < 0) m_sampleFailed = true;
  return token;
}

// Returns false when generation should stop, either because the token ends the answer or because
// the callback declined more text. END is sent only in the first case.
bool LocateAnythingMtpDialog::emitToken(int32_t token, Sentence::Code code, const TextCallback& callback) {
  if (isEnd(token)) {
    callback(std::string(), Sentence::END);
    return false;
  }
  return callback(m_tokenizer->decode(&token, 1), code);
}

// Gives each token a slot of bytes_per_token bytes in order, so 3 tokens of 4096 bytes fill 12288.
// m_tokenToEmbedding must be set: answerFromPrompt ends an embedding query early when it is not.
void LocateAnythingMtpDialog::tokensToEmbeddings(const std::vector<int32_t>& tokens, std::vector<uint8_t>& out,
                                                 size_t bytes_per_token) {
  out.clear();
  out.reserve(tokens.size() * bytes_per_token);
  for (const int32_t token : tokens) {
    const size_t start = out.size();
    // The new slot is zeroed first, so bytes the converter leaves alone are zero rather than
    // remnants of an earlier call.
    out.resize(start + bytes_per_token, 0);
    m_tokenToEmbedding(*this, token, bytes_per_token != 0 ? out.data() + start : nullptr,
                       static_cast<uint32_t>(bytes_per_token));
  }
}

// Works on a float copy of the row, so calling it does not disturb the logits that sampling reads.
// An unusable request yields an empty list instead of failing the query.
std::vector<std::pair<int32_t, float>> LocateAnythingMtpDialog::debugTopK(const Tensor& logits, uint64_t row,
                                                                          uint64_t k) {
  std::vector<std::pair<int32_t, float>> top;
  if (k == 0) return top;
  const uint64_t nVocab = m_ctx->nVocab();
  // The count is in elements: row 3 of a 1000-entry vocabulary needs at least 4000 of them.
  if (logits.count < (row + 1) * nVocab) {
    tevra::logf(loggerAt(kWarn), kWarn,
                "locateanything-mtp debug topK index out of range: index={} logits_size={} vocab={}", row,
                logits.count, nVocab);
    return top;
  }
  std::vector<float> scores(nVocab);
  const Tensor view = logitsRowView(logits, row);
  const float scale = static_cast<float>(logits.scale);
  const float offset = static_cast<float>(logits.offset);
  switch (logits.type) {
    case Tensor::UFIXED_8: {
      const auto* q = static_cast<const uint8_t*>(view.data);
      // Fixed-point values are shifted before they are scaled: q = 10 with offset -128 and scale
      // 0.5 gives -59.
      for (uint64_t i = 0; i < nVocab; ++i) scores[i] = (static_cast<float>(q[i]) + offset) * scale;
      break;
    }
    case Tensor::UFIXED_16: {
      const auto* q = static_cast<const uint16_t*>(view.data);
      for (uint64_t i = 0; i < nVocab; ++i) scores[i] = (static_cast<float>(q[i]) + offset) * scale;
      break;
    }
    case Tensor::FLOAT_16: {
      const auto* h = static_cast<const uint16_t*>(view.data);
      for (uint64_t i = 0; i < nVocab; ++i) scores[i] = halfToFloat(h[i]);
      break;
    }
    case Tensor::FLOAT_32:
      std::memcpy(scores.data(), view.data, nVocab * sizeof(float));
      break;
    default:
      tevra::logf(loggerAt(kError), kError, "Incorrect logits datatype for locateanything-mtp debug topK.");
      return top;
  }
  // Indexes are sorted instead of scores, so each score can still be looked up by its token id.
  // Only the first n places are ordered, and ties have no fixed order.
  std::vector<int32_t> order(nVocab);
  std::iota(order.begin(), order.end(), 0);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(k, nVocab));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                    [&scores](int32_t a, int32_t b) { return scores[a] > scores[b]; });
  top.reserve(n);
  for (size_t i = 0; i < n; ++i) top.emplace_back(order[i], scores[order[i]]);
  return top;
}

WindowFilterResult LocateAnythingMtpDialog::handlePattern(const std::vector<int32_t>& w) {
  WindowFilterResult result;
  handlePattern(w, result);
  return result;
}

// Counts the coordinates that follow the opening token; e ends one past that run, between 1 and 5.
// Four coordinates plus box_end make a box, two plus box_end a point, and any other shape is an
// error box. The token at index 0 is not checked. The input must not be result.tokens, which is
// cleared first.
void LocateAnythingMtpDialog::handlePattern(const std::vector<int32_t>& w, WindowFilterResult& result) {
  clearResult(result);
  const size_t n = w.size();
  size_t e = 1;
  while (e <= 4 && e < n && isCoord(w[e])) ++e;
  const auto logger = loggerAt(kInfo);
  if ((e == 5 && n >= 6 && w[5] == box_end_token_id) || (e == 3 && n >= 4 && w[3] == box_end_token_id)) {
    // The closing token is kept and whatever follows it is dropped, such as the padding after a
    // point.
    result.tokens.assign(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(e + 1));
    result.kind = WindowKind::Box;
    if (e == 5) {
      tevra::logf(logger, kInfo, "locateanything-mtp handle-pattern coord box: {}", result.tokens);
    } else {
      tevra::logf(logger, kInfo, "locateanything-mtp handle-pattern point box: {}", result.tokens);
    }
    return;
  }
  // Keeps the good prefix so that AR steps can finish the box. For [start, c1, c2, c3, end], e is
  // 4 and the result is [start, c1, c2, c3]. The min covers an empty input, where e is still 1.
  result.tokens.assign(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(std::min(e, n)));
  result.switch_to_ar = true;
  tevra::logf(logger, kInfo, "locateanything-mtp handle-pattern error box, switch AR: {}", result.tokens);
}

// Chooses each coordinate from the row's probabilities instead of trusting the single draw in x0,
// then lets handlePattern judge the shape. x0 must hold mtp_block tokens.
void LocateAnythingMtpDialog::filterBox(const Tensor& logits, uint64_t first_row, const std::vector<int32_t>& x0,
                                        WindowFilterResult& out) {
  Sampler& sampler = *m_samplers.at("primary");
  const uint64_t nVocab = m_ctx->nVocab();
  // A greedy sampler (temperature 0) has no probabilities: the box path reads the rows'
  // probabilities at temperature 1 then, and the sampler keeps its own temperature.
  struct KeepTemperature {
    // Restoring in a destructor covers the early return and any exception from the sampler.
    Sampler& sampler;
    float temp;
    ~KeepTemperature() { sampler.temp = temp; }
  } keep{sampler, sampler.temp};
  // Written as a negated comparison so that a NaN temperature is replaced too.
  if (!(sampler.temp > 0.0f)) sampler.temp = 1.0f;
  if (m_probs.size() < mtp_block) m_probs.resize(mtp_block);
  for (uint64_t j = 0; j < mtp_block; ++j) {
    m_probs[j].clear();
    const Tensor view = logitsRowView(logits, first_row + j);
    tevra::profiling::TraceScope scope(&sampler, "process");
    (void)sampler.process(view, &m_probs[j], 0, 0, 0, true);
  }
  const auto logger = loggerAt(kInfo);
  std::vector<int32_t>& z = m_box;
  z.assign(1, box_start_token_id);
  bool complete = true;
  for (uint64_t j = 1; j <= 4 && j < mtp_block; ++j) {
    const std::vector<float>& probs = m_probs[j];
    topKIndices(probs.data(), std::min<uint64_t>(probs.size(), nVocab), static_cast<int32_t>(box_keep_k), m_candidates,
                m_heap);
    int32_t validCount = 0, validMin = 0, validMax = 0, chosen = -1;
    // Candidates come in descending probability, so the first coordinate is the most probable one.
    // If ids 1000 to 2000 are coordinates, [7, 1500, 1200, 1900] gives chosen 1500, three valid
    // entries and a span of 700.
    for (const int32_t c : m_candidates) {
      if (!isCoord(c)) continue;
      if (validCount == 0) {
        chosen = validMin = validMax = c;
      } else {
        validMin = std::min(validMin, c);
        validMax = std::max(validMax, c);
      }
      ++validCount;
    }
    // One position without a coordinate candidate discards the whole rebuilt box, and the drawn
    // window is judged instead.
    if (validCount == 0) {
      complete = false;
      break;
    }
    const float prob = static_cast<size_t>(chosen) < probs.size() ? probs[static_cast<size_t>(chosen)] : 0.0f;
    const int32_t span = validMax - validMin;
    tevra::logf(logger, kInfo,
                "locateanything-mtp coord candidates pos={} sampled={} chosen={} prob={:.6f} valid_count={} "
                "valid_min={} valid_max={} span={} candidates={}",
                j, x0[j], chosen, prob, validCount, validMin, validMax, span, m_candidates);
    // All three signs are needed: many candidates, a weak leader and a wide spread. With limits 3,
    // 0.5 and 100, three candidates spanning 700 with a leader at 0.4 are abnormal. A negative
    // threshold turns the probability test off.
    const bool abnormal = validCount >= abnormal_min_valid_count &&
                          (first_valid_prob_threshold < 0.0f || prob < first_valid_prob_threshold) &&
                          span > abnormal_min_coord_span;
    if (abnormal) {
      tevra::logf(logger, kInfo,
                  "locateanything-mtp abnormal coord pos={} coord={} prob={:.6f} valid_count={} valid_min={} "
                  "valid_max={} span={} candidates={}",
                  j, chosen, prob, validCount, validMin, validMax, span, m_candidates);
      // As long as 0 is not a coordinate id, it ends the run in handlePattern. Placed at position
      // 3 it leaves [start, c1, c2] and a switch to AR, so the doubtful coordinate is decoded
      // again.
      z.push_back(0);
    } else {
      z.push_back(chosen);
    }
  }
  int32_t endToken = null_token_id;
  if (mtp_block >= 6) {
    const std::vector<float>& probs = m_probs[5];
    topKIndices(probs.data(), std::min<uint64_t>(probs.size(), nVocab), 5, m_candidates, m_heap);
    const bool listed = std::find(m_candidates.begin(), m_candidates.end(), box_end_token_id) != m_candidates.end();
    // The box closes if box_end was drawn or is among the row's five most probable tokens;
    // otherwise the drawn token stands and the shape check rejects the box.
    endToken = x0[5] == box_end_token_id || listed ? box_end_token_id : x0[5];
  }
  // A point box is accepted by this route: its third position holds box_end, and when no
  // coordinate is listed there, x0 still carries [start, c1, c2, end].
  if (!complete) return handlePattern(x0, out);
  z.push_back(endToken);
  handlePattern(z, out);
}

WindowFilterResult LocateAnythingMtpDialog::filterWindow(const Tensor& logits, uint64_t first_row) {
  WindowFilterResult result;
  filterWindow(logits, first_row, result);
  return result;
}

// Draws one token per row and lets the first decide how the window is read: end of answer, box,
// reference or plain text. On success the result holds at least one token.
void LocateAnythingMtpDialog::filterWindow(const Tensor& logits, uint64_t first_row, WindowFilterResult& result) {
  clearResult(result);
  m_window.assign(mtp_block, null_token_id);
  // A drawing sampler rewrites the row it draws from (its candidates move to the front); the
  // box path reads the probabilities of the window's rows afterwards, so a box window's later
  // rows are drawn from a copy and stay as the engine gave them.
  m_window[0] = sampleRow(logits, first_row);
  // The first token must be known before the other rows are drawn, because it decides whether they
  // need copies.
  const bool box = m_window[0] == box_start_token_id;
  for (uint64_t j = 1; j < mtp_block; ++j)
    m_window[j] = box ? sampleRowCopy(logits, first_row + j) : sampleRow(logits, first_row + j);
  // A row without a token: the caller fails the step.
  if (m_sampleFailed) return;
  const std::vector<int32_t>& x0 = m_window;
  const auto logger = loggerAt(kInfo);
  tevra::logf(logger, kInfo, "locateanything-mtp raw x0: {}", x0);

  // Both forms of ending are reduced to a single im_end token, on which emitToken sends END.
  if (x0[0] == null_token_id || x0[0] == im_end_token_id) {
    result.tokens.assign(1, im_end_token_id);
    result.terminal = true;
    tevra::logf(logger, kInfo, "locateanything-mtp filtered terminal: {}", result.tokens);
    return;
  }
  if (x0[0] == box_start_token_id) {
    // An empty box is written out in full whatever the later rows held. Its kind stays Plain, so
    // the loop does not count it as an accepted box window.
    if (mtp_block > 2 && x0[1] == none_token_id) {
      result.tokens.assign({box_start_token_id, none_token_id, box_end_token_id});
      tevra::logf(logger, kInfo, "locateanything-mtp filtered empty box: {}", result.tokens);
      return;
    }
    return filterBox(logits, first_row, x0, result);
  }
  if (x0[0] == ref_start_token_id) {
    // Only the part before the reference closes is searched. A coordinate there, as in [ref_start,
    // a, coord], keeps just ref_start; switch_to_ar stays false, so the next step may try a window
    // again.
    for (size_t i = 1; i < x0.size(); ++i) {
      if (x0[i] == null_token_id || x0[i] == ref_end_token_id) break;
      if (isCoord(x0[i])) {
        result.tokens.assign(1, x0[0]);
        tevra::logf(logger, kInfo, "locateanything-mtp reject raw ref containing coord: {}", x0);
        return;
      }
    }
    cutAtNull(x0, null_token_id, ref_end_token_id, result.tokens);
    result.kind = WindowKind::Ref;
    tevra::logf(logger, kInfo, "locateanything-mtp raw ref accepted: {}", result.tokens);
    return;
  }
  // An end token in the middle is left in place; emitToken stops the output when it gets there.
  cutAtNull(x0, null_token_id, ref_end_token_id, result.tokens);
  tevra::logf(logger, kInfo, "locateanything-mtp filtered text: {}", result.tokens);
}

}  // namespace dunmar
