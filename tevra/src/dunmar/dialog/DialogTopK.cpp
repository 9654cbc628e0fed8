// The top-k candidates that seed a dialog's branching streams.
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/sampler/sampler-utils.hpp"

namespace dunmar {

namespace {

// The kernel's signed count: 0 stays 0 (topK refuses it), larger counts saturate rather than
// wrap, so a count beyond the row still takes the whole row.
int32_t candidateCount(uint64_t k) noexcept {
  constexpr uint64_t top = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(k > top ? top : k);
}

}  // namespace

void Dialog::getTopK(Tensor& logits, std::vector<std::vector<int32_t>>& streams, uint64_t k, TextCallback callback,
                     float threshold) {
  tevra::profiling::TraceScope scope(this, "getTopK");
  switch (logits.type) {
    case Tensor::UFIXED_8:
      getTopKTyped<uint8_t>(logits, streams, k, std::move(callback), threshold);
      return;
    case Tensor::UFIXED_16:
      getTopKTyped<uint16_t>(logits, streams, k, std::move(callback), threshold);
      return;
    case Tensor::FLOAT_16: {
      // Half-precision codes are no quantised values: they take the float path widened.
      std::vector<float> widened;
      const Tensor view = widenHalfRow(logits, widened);
      getTopKTyped<float>(view, streams, k, std::move(callback), threshold);
      return;
    }
    case Tensor::FLOAT_32:
      getTopKTyped<float>(logits, streams, k, std::move(callback), threshold);
      return;
    default:
      std::fputs("Unsupported logits datatype\n", stderr);
      return;
  }
}

template <class T>
void Dialog::getTopKTyped(const Tensor& logits, std::vector<std::vector<int32_t>>& streams, uint64_t k,
                          TextCallback callback, float threshold) {
  const auto primary = m_samplers.find("primary");
  if (primary == m_samplers.end() || !primary->second) {
    throw std::runtime_error("getTopK: the dialog has no primary sampler");
  }
  Sampler& sampler = *primary->second;
  IndexedQuantLogits<T> candidates(getTraceLogger(), sampler.rng, logits, &sampler.penalty);
  candidates.penalizeLogits(0);
  // Probabilities at temperature 1 over the whole row, kept for the k candidates only.
  candidates.topKSoftmax(candidateCount(k), 1.f);
  for (size_t i = 0; i < candidates.indices.size(); ++i) {
    const int32_t token = candidates.indices[i];
    m_counters.lastToken = token;
    if (candidates.probs[i] < threshold) break;
    if (m_ctx->isEos(token)) {
      callback("", Sentence::CONTINUE);
      continue;
    }
    // The history row is the stream's own: its index in the output list, which an end token
    // before it does not take.
    const auto row = static_cast<int32_t>(streams.size());
    streams.push_back({token});
    sampler.updateTokenHistory(token, row);
  }
}

template void Dialog::getTopKTyped<uint8_t>(const Tensor&, std::vector<std::vector<int32_t>>&, uint64_t,
                                            TextCallback, float);
template void Dialog::getTopKTyped<uint16_t>(const Tensor&, std::vector<std::vector<int32_t>>&, uint64_t,
                                             TextCallback, float);
template void Dialog::getTopKTyped<float>(const Tensor&, std::vector<std::vector<int32_t>>&, uint64_t,
                                          TextCallback, float);

}  // namespace dunmar
