/*
 * Runs a decoder graph whose predictions depend on position alone. The constructor matches the
 * config's tensor roles to graph indices by name, loadWeights turns the position table into token
 * ids, and run writes the outputs from these. The runner must have loaded its weights before a run
 * gives meaningful peaks, since the table starts as zeros. Scale and offset are read from the
 * graph at each run rather than cached.
 */
#include "SimPositionKeyed.hpp"

#include <cmath>
#include <cstring>

namespace tevra::sim::model {
namespace {

class PositionKeyedRunner final : public Runner {
 public:
  PositionKeyedRunner(const GraphDesc& g, const Config& c) : m_g(g), m_c(c) {
    const GraphSpec spec = graphSpec(c);
    for (size_t i = 0; i < spec.inputs.size(); ++i)
      if (spec.inputs[i].role == Role::PositionIds) m_positions = indexOf(g.inputs, spec.inputs[i].name);
    for (size_t i = 0; i < spec.outputs.size(); ++i) {
      const int at = indexOf(g.outputs, spec.outputs[i].name);
      if (spec.outputs[i].role == Role::Logits) m_logits = at;
      else m_zeroed.push_back(at);  // the KV rows: nothing is cached that matters
    }
    // One entry per context position. Entries that the weight does not cover keep their old value,
    // at first token 0.
    m_table.resize(c.cl);
  }

  void loadWeights(const std::vector<const uint8_t*>& ptrs) override {
    for (size_t i = 0; i < m_g.weights.size() && i < ptrs.size(); ++i) {
      if (m_g.weights[i].name != kPositionTable) continue;
      const std::vector<float> values = readWeight(m_g.weights[i], ptrs[i]);
      for (size_t p = 0; p < m_table.size() && p < values.size(); ++p)
        m_table[p] = static_cast<int64_t>(std::llround(values[p]));
    }
  }

  void run(const std::vector<uint8_t*>& in, const std::vector<uint8_t*>& out) override {
    // Zero is stored through the tensor's scale and offset, so a plain memset would not do for a
    // quantised output.
    for (const int o : m_zeroed) {
      const TensorDesc& t = m_g.outputs[static_cast<size_t>(o)];
      const uint64_t n = elementCount(t.dims);
      const uint32_t eb = elementBytes(t.dataType);
      uint8_t* p = out[static_cast<size_t>(o)];
      for (uint64_t i = 0; i < n; ++i) storeElement(p + i * eb, t.dataType, t.scale, t.offset, 0.0f);
    }
    const TensorDesc& lt = m_g.outputs[static_cast<size_t>(m_logits)];
    const uint32_t V = m_c.vocab, ar = m_c.ar, eb = elementBytes(lt.dataType);
    const bool all = (m_c.flags & kAllLogits) != 0;
    const uint8_t* positions = in[static_cast<size_t>(m_positions)];
    uint8_t* logits = out[static_cast<size_t>(m_logits)];
    // Without kAllLogits only the last position is answered, in output row 0: with ar = 4, r is 3
    // and row is 0.
    for (uint32_t r = all ? 0 : ar - 1, row = 0; r < ar; ++r, ++row) {
      int32_t p;
      std::memcpy(&p, positions + 4 * uint64_t{r}, 4);
      // A position outside the table keys no token: the row is flat.
      const int64_t keyed = p >= 0 && static_cast<uint32_t>(p) < m_c.cl ? m_table[static_cast<size_t>(p)] : -1;
      uint8_t* dst = logits + uint64_t{row} * V * eb;
      // A keyed value of -1 or one at or above V matches no v, which leaves the row flat.
      for (uint32_t v = 0; v < V; ++v)
        storeElement(dst + uint64_t{v} * eb, lt.dataType, lt.scale, lt.offset, v == keyed ? kPositionPeak : 0.0f);
    }
  }

 private:
  static int indexOf(const std::vector<TensorDesc>& list, const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].name == name) return static_cast<int>(i);
    return -1;
  }

  const GraphDesc& m_g;
  Config m_c;
  int m_positions = -1, m_logits = -1;
  std::vector<int> m_zeroed;
  std::vector<int64_t> m_table;
};

}  // namespace

std::unique_ptr<Runner> makePositionKeyedRunner(const GraphDesc& graph, const Config& config) {
  return std::make_unique<PositionKeyedRunner>(graph, config);
}

}  // namespace tevra::sim::model
