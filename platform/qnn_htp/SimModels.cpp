/*
 * Runs a described model graph on the CPU in float arithmetic. Runner::create decodes the config
 * weight and picks a runner; the ModelRunner constructor maps tensor roles to buffer positions and
 * sizes the scratch; loadWeights must then run before a model is executed. Each run dequantises
 * its inputs, passes rows through the layers in m_x (residual) and m_xn (normed), and quantises
 * the results into the caller's output buffers. The probe kind swaps the arithmetic for integer
 * codes that show which slots were read. Scratch lives in members, so one runner cannot serve two
 * runs at once.
 */
#include "SimModels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "SimFeatureInput.hpp"
#include "SimModelSpec.hpp"
#include "SimPositionKeyed.hpp"

namespace tevra::sim::model {
namespace {

// The class of a type code sits above its low byte: 0x0232 >> 8 = 2 is a float, 0x0416 >> 8 = 4 is
// not.
bool isFloat(uint32_t t) { return (t >> 8) == 2; }

// Dequantises n elements of one tensor (contiguous) into dst with a stride.
void loadSpan(const uint8_t* p, const TensorDesc& t, uint64_t n, float* dst, uint64_t stride = 1) {
  const float s = t.scale;
  const int32_t o = t.offset;
  // The type is tested once per span, which keeps the switch out of the inner loops. stride counts
  // floats in dst; the source is read without gaps.
  switch (t.dataType) {
    case 0x0232:
      // Floats are copied as they are, without scale or offset. memcpy is used because a byte
      // pointer promises no float alignment.
      for (uint64_t i = 0; i < n; ++i) std::memcpy(dst + i * stride, p + 4 * i, 4);
      return;
    case 0x0416: {
      // q + offset is exact in float for 16-bit codes.
      const float fo = static_cast<float>(o);
      for (uint64_t i = 0; i < n; ++i) {
        uint16_t q;
        std::memcpy(&q, p + 2 * i, 2);
        // The offset is added, not subtracted: q = 300 with offset -100 and scale 0.5 gives (300 -
        // 100) * 0.5 = 100.
        dst[i * stride] = (static_cast<float>(q) + fo) * s;
      }
      return;
    }
    case 0x0408: {
      const float fo = static_cast<float>(o);
      for (uint64_t i = 0; i < n; ++i) dst[i * stride] = (static_cast<float>(p[i]) + fo) * s;
      return;
    }
    case 0x0216:
      for (uint64_t i = 0; i < n; ++i) {
        uint16_t h;
        std::memcpy(&h, p + 2 * i, 2);
        dst[i * stride] = halfToFloat(h);
      }
      return;
    default: {
      const uint32_t eb = elementBytes(t.dataType);
      // Types without a case of their own go through loadElement one by one, which is slower but
      // follows the same element order and stride.
      for (uint64_t i = 0; i < n; ++i) dst[i * stride] = loadElement(p + i * eb, t.dataType, s, o);
    }
  }
}

float loadAt(const uint8_t* p, const TensorDesc& t, uint64_t i) {
  return loadElement(p + i * elementBytes(t.dataType), t.dataType, t.scale, t.offset);
}
void storeAt(uint8_t* p, const TensorDesc& t, uint64_t i, float v) {
  storeElement(p + i * elementBytes(t.dataType), t.dataType, t.scale, t.offset, v);
}
// Raw integer of an element (probe codes): fixed point as its plain integer, floats rounded.
uint32_t rawType(uint32_t t) {
  if ((t >> 8) == 4) return (t & 0xFF) | 0x100;
  if ((t >> 8) == 3) return t & 0xFF;
  return t;
}
int64_t rawAt(const uint8_t* p, const TensorDesc& t, uint64_t i) {
  return std::llround(loadElement(p + i * elementBytes(t.dataType), rawType(t.dataType), 1.0f, 0));
}
void storeRaw(uint8_t* p, const TensorDesc& t, uint64_t i, int64_t v) {
  // The value travels as a float, which is exact for integers up to 2^24. That covers 16-bit
  // codes; larger ones may be rounded.
  storeElement(p + i * elementBytes(t.dataType), rawType(t.dataType), 1.0f, 0, static_cast<float>(v));
}

// Attend test of a mask element: fixed point and integers attend when non-zero, floats
// when above the masked value (-1000).
bool attends(const uint8_t* p, const TensorDesc& t, uint64_t i) {
  const uint32_t eb = elementBytes(t.dataType);
  const uint8_t* e = p + i * eb;
  // The cut at -500 lies midway between 0 and the masked value, so small deviations of either do
  // not flip the result.
  if (isFloat(t.dataType)) return loadElement(e, t.dataType, 1.0f, 0) > -500.0f;
  // Looking at the stored bytes needs neither scale nor byte order: 0x0100 attends through its one
  // non-zero byte. Code zero is masked even if the tensor's offset would give it a non-zero real
  // value.
  for (uint32_t b = 0; b < eb; ++b)
    if (e[b]) return true;
  return false;
}

// Vector of four floats (the compiler's vector extension; lowered on any target).
typedef float F4 __attribute__((vector_size(16)));

// Copying lets p be any float address; dereferencing it as an F4 would demand 16-byte alignment.
inline F4 load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Four separate sums let the additions overlap instead of waiting for one another. For n = 23 the
// loops take 16, then 4, then 3 elements. The order of additions affects float rounding, so
// changing the grouping can change the last bits of results.
float dot(const float* a, const float* b, uint32_t n) {
  F4 s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 += load4(a + i) * load4(b + i);
    s1 += load4(a + i + 4) * load4(b + i + 4);
    s2 += load4(a + i + 8) * load4(b + i + 8);
    s3 += load4(a + i + 12) * load4(b + i + 12);
  }
  for (; i + 4 <= n; i += 4) s0 += load4(a + i) * load4(b + i);
  const F4 t = (s0 + s1) + (s2 + s3);
  float r = (t[0] + t[1]) + (t[2] + t[3]);
  for (; i < n; ++i) r += a[i] * b[i];
  return r;
}

// Y[r][o] = W[o] . X[r] for rows r; W is [out][in].
void matmul(const float* w, uint32_t out, uint32_t in, const float* x, uint32_t rows, float* y) {
  // Outputs form the outer loop, so one weight row is reused over all input rows. y is written
  // while x is still being read, so the two must not overlap.
  for (uint32_t o = 0; o < out; ++o) {
    const float* wr = w + static_cast<uint64_t>(o) * in;
    for (uint32_t r = 0; r < rows; ++r) y[static_cast<uint64_t>(r) * out + o] = dot(wr, x + static_cast<uint64_t>(r) * in, in);
  }
}

void rmsNorm(const float* x, const float* w, uint32_t n, float eps, float* out) {
  float ss = 0;
  for (uint32_t i = 0; i < n; ++i) ss += x[i] * x[i];
  // Inverse root mean square, with eps inside the root so that an all-zero row does not divide by
  // zero. For x = {3, 4} and a negligible eps the mean square is 12.5, k is 0.283 and the scaled
  // row is {0.849, 1.131} before the weight.
  const float k = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
  for (uint32_t i = 0; i < n; ++i) out[i] = x[i] * k * w[i];
}

void rotate(float* x, const float* c, const float* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // Pairs element i with element i + n, the other half of the head, not with its neighbour, so x
    // needs 2n values. Both are copied first because each result needs both old values: (1, 0)
    // turned by 90 degrees becomes (0, 1).
    const float a = x[i], b = x[i + n];
    x[i] = a * c[i] - b * s[i];
    x[i + n] = b * c[i] + a * s[i];
  }
}

// Borrowed pointers into m_w or the adapter input buffers, null where the graph lacks the weight.
// loadWeights fills this with a positional brace list, so the field order there and here must
// change together.
struct LayerWeights {
  const float *attnNorm, *wq, *wk, *wv, *wo, *mlpNorm, *wg, *wu, *wd, *loraA, *loraB, *wqkv, *conv;
};

// Linear-attention layers: decay of the recurrent state per step.
constexpr float kStateDecay = 0.9f;

// Executes the graph kinds other than PositionKeyed. The graph description is held by reference
// and must outlive the runner, while the config is a copy.
class ModelRunner final : public Runner {
 public:
  ModelRunner(const GraphDesc& g, const Config& c) : m_g(g), m_c(c) {
    const GraphSpec spec = graphSpec(c);
    auto index = [](const std::vector<TensorDesc>& list, const std::string& name) {
      for (size_t i = 0; i < list.size(); ++i)
        if (list[i].name == name) return static_cast<int>(i);
      return -1;
    };
    // Roles index these two tables directly, so Role values must stay below 64. An entry of -1
    // marks a role the graph does not have.
    m_in.assign(64, -1);
    m_out.assign(64, -1);
    // Tensors are matched by name, so the graph may list them in another order than the spec.
    // Roles that repeat per layer are appended in spec order, which is what lets a layer counter
    // index the lists later.
    for (const auto& t : spec.inputs) {
      const int i = index(g.inputs, t.name);
      if (t.role == Role::ConvIn) m_convIn.push_back(i);
      else if (t.role == Role::RecurrentIn) m_recIn.push_back(i);
      else if (t.role == Role::KeyIn || t.role == Role::KeyCache) m_keyIn.push_back(i);
      else if (t.role == Role::ValueIn) m_valueIn.push_back(i);
      else if (t.role == Role::Anchor || t.role == Role::AnchorIn) m_anchor.push_back(i);
      else if (t.role == Role::LoraA) m_loraAIn.push_back(i);
      else if (t.role == Role::LoraB) m_loraBIn.push_back(i);
      else m_in[static_cast<size_t>(t.role)] = i;
    }
    for (const auto& t : spec.outputs) {
      const int i = index(g.outputs, t.name);
      // m_scores holds two things: score tensors for the scorer, and the updated anchors that
      // updateAnchor and probeAnchor write.
      if (t.role == Role::ConvOut) m_convOut.push_back(i);
      else if (t.role == Role::RecurrentOut) m_recOut.push_back(i);
      else if (t.role == Role::KeyOut) m_keyOut.push_back(i);
      else if (t.role == Role::ValueOut) m_valueOut.push_back(i);
      else if (t.role == Role::Scores || t.role == Role::AnchorOut) m_scores.push_back(i);
      else m_out[static_cast<size_t>(t.role)] = i;
    }
    const uint64_t ar = c.ar, D = c.hidden, Q = c.heads * c.headDim, K = c.kvHeads * c.headDim;
    // Encoders attend over their own rows, so they have ar columns; the other kinds have one
    // column per context position.
    const uint64_t cols = c.kind == Kind::TextEncoder || c.kind == Kind::ImageEncoder ? ar : c.cl;
    m_x.resize(ar * D);
    m_xn.resize(ar * D);
    m_q.resize(ar * Q);
    m_k.resize(ar * K);
    m_v.resize(ar * K);
    m_att.resize(ar * Q);
    // Takes both the D-wide layer outputs and the outDim-wide image projection, hence the larger
    // of the two widths.
    m_tmp.resize(ar * std::max<uint64_t>(D, c.outDim));
    m_gate.resize(ar * c.ffn);
    m_up.resize(ar * c.ffn);
    m_lora.resize(ar * c.loraRank);
    // Adapter weights given as inputs: read into these at every run.
    m_loraInA.resize(m_loraAIn.size());
    m_loraInB.resize(m_loraBIn.size());
    for (auto& a : m_loraInA) a.resize(uint64_t{c.loraRank} * D);
    for (auto& b : m_loraInB) b.resize(Q * c.loraRank);
    m_sin.resize(ar * c.ropeDim);
    m_cos.resize(ar * c.ropeDim);
    m_probs.resize(cols);
    m_attIdx.resize(ar * cols);
    m_attCount.resize(ar);
    m_colUsed.resize(cols);
    m_slotRow.resize(cols);
    m_colK.resize(cols);
    m_colV.resize(cols);
    m_cacheK.resize(static_cast<uint64_t>(c.pastSlots()) * K);
    m_cacheV.resize(static_cast<uint64_t>(c.pastSlots()) * K);
    m_logits.resize(c.vocab);
    if (c.flags & kLmHeadInput) m_lmHeadInput.resize(uint64_t{c.vocab} * D);
    m_tok.resize(ar);
    m_valid.resize(ar);
    m_linValid.resize(ar);
    // Per layer of the graph: its index among the KV layers or among the linear ones.
    for (uint32_t l = c.layerBegin, kv = 0, lin = 0; l < c.layerEnd; ++l) {
      // For the layers KV, linear, KV the lists become {0, -1, 1} and {-1, 0, -1}: a layer has a
      // valid index in exactly one of them.
      m_kvIndex.push_back(c.isLinear(l) ? -1 : static_cast<int>(kv++));
      m_linIndex.push_back(c.isLinear(l) ? static_cast<int>(lin++) : -1);
    }
    if (c.linearEvery) {
      // Channels of the convolution: q, k and v of all heads side by side.
      const uint64_t C = 3 * uint64_t{c.heads} * c.headDim;
      m_u.resize(ar * C);
      // Room for the convWidth earlier steps followed by this run's rows, so the convolution can
      // slide over both without a special case at the start.
      m_win.resize((c.convWidth + ar) * C);
      m_state.resize(uint64_t{c.heads} * c.headDim * c.headDim);
      m_att.resize(ar * std::max<uint64_t>(Q, C));
    }
    m_anchorRow.resize(K);
    if (c.kv == KvLayout::Native) {
      // Offsets of (slot, dimension) inside one head block of the tiled cache inputs.
      const uint32_t L = c.pastSlots(), E = c.headDim;
      // One table serves all heads, because their blocks are equal and follow each other at L * E
      // bytes. exchangeKv then needs a lookup per element and no offset computation.
      m_tiledKey.resize(uint64_t{L} * E);
      m_tiledValue.resize(uint64_t{L} * E);
      for (uint32_t p = 0; p < L; ++p)
        for (uint32_t j = 0; j < E; ++j) {
          m_tiledKey[uint64_t{p} * E + j] = static_cast<uint32_t>(nativeKeyOffset(p, j, L, E));
          m_tiledValue[uint64_t{p} * E + j] = static_cast<uint32_t>(nativeValueOffset(p, j, L, E));
        }
    }
    m_acc.resize(ar);
    m_pos.resize(ar);
    if (c.hasWindow()) {
      m_winIdx.resize(ar * c.windowSlots());
      m_winCount.resize(ar);
      m_winSlotRow.resize(c.windowSlots());
    }
  }

  // ptrs runs parallel to the graph's weight list. The raw pointers taken below refer to vectors
  // owned by m_w, so they are collected after the map is complete and must be taken again whenever
  // it is refilled.
  void loadWeights(const std::vector<const uint8_t*>& ptrs) override {
    m_w.clear();
    for (size_t i = 0; i < m_g.weights.size(); ++i) {
      const auto& w = m_g.weights[i];
      // The config entry is not tensor data; Runner::create has already decoded it.
      if (w.name == kConfigWeight) continue;
      m_w[w.name] = readWeight(w, ptrs[i]);
    }
    m_layers.clear();
    // A missing weight gives null and no error. The adapter, alpha and feature paths test for
    // that; the other users rely on the graph supplying what its kind needs.
    auto get = [&](const std::string& n) -> const float* {
      auto it = m_w.find(n);
      return it == m_w.end() ? nullptr : it->second.data();
    };
    for (uint32_t l = m_c.layerBegin; l < m_c.layerEnd; ++l)
      m_layers.push_back({get(layerWeight(l, "attn_norm")), get(layerWeight(l, "wq")),
                          get(layerWeight(l, "wk")), get(layerWeight(l, "wv")),
                          get(layerWeight(l, "wo")), get(layerWeight(l, "mlp_norm")),
                          get(layerWeight(l, "w_gate")), get(layerWeight(l, "w_up")),
                          get(layerWeight(l, "w_down")), get(layerWeight(l, "lora_a")),
                          get(layerWeight(l, "lora_b")), get(layerWeight(l, "w_qkv")),
                          get(layerWeight(l, "conv"))});
    if (!m_loraAIn.empty()) {
      // The adapter layers of this graph in order: every layer that is not linear.
      for (size_t l = 0, k = 0; l < m_layers.size() && k < m_loraInA.size(); ++l) {
        if (m_c.isLinear(m_c.layerBegin + static_cast<uint32_t>(l))) continue;
        // These buffers got their final size in the constructor, so the pointers stay valid while
        // readLoraInputs refills the contents at every run.
        m_layers[l].loraA = m_loraInA[k].data();
        m_layers[l].loraB = m_loraInB[k].data();
        ++k;
      }
    }
    const float* alpha = get(kLoraAlpha);
    // Without an alpha weight the strength is 0, and project then skips the adapter unless
    // readLoraInputs supplies a value.
    m_alpha = alpha ? alpha[0] : 0.0f;
    m_embed = get(kEmbed);
    m_typeEmbed = get(kTypeEmbed);
    m_posEmbed = get(kPosEmbed);
    m_patchEmbed = get(kPatchEmbed);
    m_finalNorm = get(kFinalNorm);
    m_lmHead = get(kLmHead);
    m_stepHeads.clear();
    if (m_c.flags & kStepHeads)
      for (uint32_t g = 0; g < kStepHeadCount; ++g) m_stepHeads.push_back(get(stepHeadWeight(g)));
    m_proj = get(kProjection);
    m_featureWeight = get(kFeatureWeight);
  }

  void run(const std::vector<uint8_t*>& in, const std::vector<uint8_t*>& out) override {
    if (m_c.batch == 1) return runOne(in, out);
    // Sequence b of a batch: every tensor's b-th slice.
    m_batchIn.resize(in.size());
    m_batchOut.resize(out.size());
    // Slices go one after the other through the same scratch. The byte offsets assume that the
    // batch is the outermost dimension of every input and output.
    for (uint32_t b = 0; b < m_c.batch; ++b) {
      for (size_t i = 0; i < in.size(); ++i) m_batchIn[i] = in[i] + b * sliceBytes(m_g.inputs[i]);
      for (size_t i = 0; i < out.size(); ++i) m_batchOut[i] = out[i] + b * sliceBytes(m_g.outputs[i]);
      runOne(m_batchIn, m_batchOut);
    }
  }

 private:
  uint64_t sliceBytes(const TensorDesc& t) const {
    // The element count must be a multiple of the batch: 6144 elements of 2 bytes in a batch of 2
    // give slices of 3072 * 2 = 6144 bytes.
    return elementCount(t.dims) / m_c.batch * elementBytes(t.dataType);
  }

  void runOne(const std::vector<uint8_t*>& in, const std::vector<uint8_t*>& out) {
    // The accessors below read through these two pointers, so they are set before anything else,
    // including readLoraInputs. They refer to the caller's vectors and are meaningful during this
    // call.
    m_inBuf = &in;
    m_outBuf = &out;
    readLoraInputs();
    switch (m_c.kind) {
      case Kind::Decoder: runDecoder(); break;
      case Kind::Probe: runProbe(); break;
      case Kind::TextEncoder: runTextEncoder(); break;
      case Kind::ImageEncoder: runImageEncoder(); break;
      case Kind::Scorer: runScorer(); break;
      case Kind::PositionKeyed: break;  // its own runner (SimPositionKeyed.cpp)
    }
  }

  // Adapter strength and weights that are inputs of the graph, as they stand for this run.
  void readLoraInputs() {
    if (hasIn(Role::LoraAlpha)) {
      float a = 0.0f;
      loadSpan(inPtr(Role::LoraAlpha), inDesc(Role::LoraAlpha), 1, &a);
      // Replaces the strength taken from the weights, so in a graph with this input the stored
      // alpha has no effect.
      m_alpha = a;
    }
    for (size_t k = 0; k < m_loraAIn.size(); ++k) {
      // Entry k of both lists must belong to the same layer, since A and B are paired by position
      // alone.
      const auto ia = static_cast<size_t>(m_loraAIn[k]), ib = static_cast<size_t>(m_loraBIn[k]);
      loadSpan((*m_inBuf)[ia], m_g.inputs[ia], m_loraInA[k].size(), m_loraInA[k].data());
      loadSpan((*m_inBuf)[ib], m_g.inputs[ib], m_loraInB[k].size(), m_loraInB[k].data());
    }
  }

  // The four accessors below need a role that exists: -1 cast to size_t would be a huge index.
  // Test hasIn or hasOut first unless the graph kind guarantees the tensor.
  const TensorDesc& inDesc(Role r) const { return m_g.inputs[static_cast<size_t>(m_in[static_cast<size_t>(r)])]; }
  const TensorDesc& outDesc(Role r) const { return m_g.outputs[static_cast<size_t>(m_out[static_cast<size_t>(r)])]; }
  const uint8_t* inPtr(Role r) const { return (*m_inBuf)[static_cast<size_t>(m_in[static_cast<size_t>(r)])]; }
  uint8_t* outPtr(Role r) const { return (*m_outBuf)[static_cast<size_t>(m_out[static_cast<size_t>(r)])]; }
  bool hasIn(Role r) const { return m_in[static_cast<size_t>(r)] >= 0; }
  bool hasOut(Role r) const { return m_out[static_cast<size_t>(r)] >= 0; }
  // Reads 32-bit integers whatever type the tensor declares, so it suits ids, positions and slot
  // indices and not quantised inputs.
  int32_t index(Role r, uint64_t i) const {
    int32_t v;
    std::memcpy(&v, inPtr(r) + 4 * i, 4);
    return v;
  }

  // Rotary rows of every row: from the sin/cos inputs, or computed from position ids.
  void ropeRows() {
    const uint32_t n = m_c.ropeDim, ar = m_c.ar;
    if (m_c.position == Position::RopeTables) {
      if (m_c.flags & kRopeConcat) {
        // Rows of 2n values whose halves repeat: the first half serves.
        const auto& sd = inDesc(Role::RopeSin);
        const auto& cd = inDesc(Role::RopeCos);
        const uint64_t eb = elementBytes(sd.dataType);
        for (uint32_t r = 0; r < ar; ++r) {
          // Rows are 2n elements apart although n are read: with n = 32 and 2-byte elements, row 3
          // starts at 3 * 64 * 2 = 384 bytes. The cos rows use the element size of the sin tensor,
          // so both must have the same width.
          loadSpan(inPtr(Role::RopeSin) + uint64_t{r} * 2 * n * eb, sd, n, &m_sin[uint64_t{r} * n]);
          loadSpan(inPtr(Role::RopeCos) + uint64_t{r} * 2 * n * eb, cd, n, &m_cos[uint64_t{r} * n]);
        }
      } else {
        loadSpan(inPtr(Role::RopeSin), inDesc(Role::RopeSin), uint64_t{ar} * n, m_sin.data());
        loadSpan(inPtr(Role::RopeCos), inDesc(Role::RopeCos), uint64_t{ar} * n, m_cos.data());
      }
    } else if (m_c.position == Position::PositionIds) {
      for (uint32_t r = 0; r < ar; ++r) {
        const double p = index(Role::PositionIds, r);
        for (uint32_t i = 0; i < n; ++i) {
          // Dimension 0 turns one radian per position and later ones more slowly. With ropeTheta =
          // 10000, n = 4, i = 2 and p = 50 the angle is 50 / 10000^0.5 = 0.5. Doubles keep the
          // angle accurate at large positions.
          const double a = p / std::pow(static_cast<double>(m_c.ropeTheta), static_cast<double>(i) / n);
          m_sin[r * n + i] = static_cast<float>(std::sin(a));
          m_cos[r * n + i] = static_cast<float>(std::cos(a));
        }
      }
    }
  }

  void applyRope(float* v, uint32_t heads, uint32_t r) {
    // Text encoders take absolute positions (an embedding), not rotary ones.
    if (m_c.position == Position::None || m_c.kind == Kind::TextEncoder) return;
    const uint32_t n = m_c.ropeDim;
    // All heads of a row share one table row. The first 2n values of a head are turned, so ropeDim
    // must be at most half of headDim.
    for (uint32_t h = 0; h < heads; ++h) rotate(v + h * m_c.headDim, &m_cos[r * n], &m_sin[r * n], n);
  }

  // Attended columns of every row from the mask input ([AR][CL] or one row for encoders).
  void maskRows(bool oneRow) {
    // Produces a compact index list per row, so attention visits just the attended columns, and
    // marks in m_colUsed what at least one row needs, so exchangeKv can skip dequantising the
    // rest.
    const uint32_t cols = static_cast<uint32_t>(m_colUsed.size());
    std::fill(m_colUsed.begin(), m_colUsed.end(), 0);
    // Without a mask input every column passes this part of the test.
    const uint8_t* m = hasIn(Role::Mask) ? inPtr(Role::Mask) : nullptr;
    // A GPU int mask is one row of filled slots; each row attends those up to its position.
    const bool filledRow = m_c.kv == KvLayout::GpuIntMask;
    for (uint32_t r = 0; r < m_c.ar; ++r) {
      uint32_t n = 0;
      // With a filled-slot mask a row at position 5 can attend columns 0 to 5, and a row with a
      // negative position attends nothing. Otherwise the bound is past the last column and has no
      // effect.
      const int64_t upTo = filledRow ? index(Role::PositionIds, r) : int64_t{cols};
      for (uint32_t c = 0; c < cols; ++c) {
        // In the one-row case the column alone is the index, so all rows test the same mask
        // elements.
        const bool a = (!m || attends(m, inDesc(Role::Mask), oneRow || filledRow ? c : uint64_t{r} * cols + c)) &&
                       int64_t{c} <= upTo;
        if (a) {
          m_attIdx[uint64_t{r} * cols + n++] = c;
          m_colUsed[c] = 1;
        }
      }
      m_attCount[r] = n;
    }
  }

  // Attention of every row over its attended columns, whose key and value rows (all KV
  // heads, position-major) m_colK/m_colV point at. Result in m_att.
  void attention() {
    // group is the number of query heads that share a KV head, so heads must be a multiple of
    // kvHeads.
    const uint32_t E = m_c.headDim, group = m_c.heads / m_c.kvHeads, Q = m_c.heads * E;
    const uint32_t cols = static_cast<uint32_t>(m_colUsed.size());
    const float scale = 1.0f / std::sqrt(static_cast<float>(E));
    for (uint32_t r = 0; r < m_c.ar; ++r) {
      const uint32_t* idx = &m_attIdx[uint64_t{r} * cols];
      const uint32_t n = m_attCount[r];
      for (uint32_t h = 0; h < m_c.heads; ++h) {
        float* o = &m_att[uint64_t{r} * Q + h * E];
        std::fill(o, o + E, 0.0f);
        // A row without attended columns keeps the zeros just written, and the division by an
        // empty sum is avoided.
        if (n == 0) continue;
        const float* q = &m_q[uint64_t{r} * Q + h * E];
        // With 8 heads, 2 KV heads and E = 64, group is 4 and head 5 reads at (5 / 4) * 64 = 64,
        // the second KV head.
        const uint32_t kvOff = (h / group) * E;
        float mx = -INFINITY;
        for (uint32_t i = 0; i < n; ++i) {
          // Relies on m_colK and m_colV being set for each attended column, which exchangeKv or
          // encoderLayers does beforehand.
          m_probs[i] = dot(q, m_colK[idx[i]] + kvOff, E) * scale;
          mx = std::max(mx, m_probs[i]);
        }
        float sum = 0;
        // Subtracting the maximum makes the largest term exp(0) = 1, so large scores cannot
        // overflow and the sum cannot vanish. Scores {1000, 999} become {1, 0.368}, which gives
        // the weights 0.731 and 0.269.
        for (uint32_t i = 0; i < n; ++i) sum += (m_probs[i] = std::exp(m_probs[i] - mx));
        const float inv = 1.0f / sum;
        for (uint32_t i = 0; i < n; ++i) {
          const float p = m_probs[i] * inv;
          const float* v = m_colV[idx[i]] + kvOff;
          for (uint32_t j = 0; j < E; ++j) o[j] += p * v[j];
        }
      }
    }
  }

  // q, k, v projections of the normed rows in m_xn, with the adapter and rotary rows.
  void project(const LayerWeights& w) {
    const uint32_t D = m_c.hidden, Q = m_c.heads * m_c.headDim, K = m_c.kvHeads * m_c.headDim;
    matmul(w.wq, Q, D, m_xn.data(), m_c.ar, m_q.data());
    // The adapter adds alpha * B(A x) to the queries alone; keys and values come from the base
    // weights. Going through the narrow loraRank rows avoids building a full D by Q matrix.
    if (m_c.loraRank && w.loraA && w.loraB && m_alpha != 0.0f) {
      matmul(w.loraA, m_c.loraRank, D, m_xn.data(), m_c.ar, m_lora.data());
      for (uint32_t r = 0; r < m_c.ar; ++r)
        for (uint32_t o = 0; o < Q; ++o)
          m_q[uint64_t{r} * Q + o] += m_alpha * dot(w.loraB + uint64_t{o} * m_c.loraRank,
                                                    &m_lora[uint64_t{r} * m_c.loraRank], m_c.loraRank);
    }
    matmul(w.wk, K, D, m_xn.data(), m_c.ar, m_k.data());
    matmul(w.wv, K, D, m_xn.data(), m_c.ar, m_v.data());
    // Rotation follows the adapter, so its share is turned too. Keys therefore enter the cache
    // already rotated, and cached keys must not be rotated again; values are never rotated.
    for (uint32_t r = 0; r < m_c.ar; ++r) {
      applyRope(&m_q[uint64_t{r} * Q], m_c.heads, r);
      applyRope(&m_k[uint64_t{r} * K], m_c.kvHeads, r);
    }
  }

  // Attention output projection and the MLP, on the residual rows m_x.
  void finishLayer(const LayerWeights& w) {
    const uint32_t D = m_c.hidden, Q = m_c.heads * m_c.headDim, F = m_c.ffn;
    matmul(w.wo, D, Q, m_att.data(), m_c.ar, m_tmp.data());
    // Added to the residual before the norm on the next line, because the MLP has to see the
    // attention result.
    for (uint64_t i = 0; i < uint64_t{m_c.ar} * D; ++i) m_x[i] += m_tmp[i];
    for (uint32_t r = 0; r < m_c.ar; ++r) rmsNorm(&m_x[uint64_t{r} * D], w.mlpNorm, D, m_c.normEps, &m_xn[uint64_t{r} * D]);
    matmul(w.wg, F, D, m_xn.data(), m_c.ar, m_gate.data());
    matmul(w.wu, F, D, m_xn.data(), m_c.ar, m_up.data());
    for (uint64_t i = 0; i < uint64_t{m_c.ar} * F; ++i) {
      const float g = m_gate[i];
      // The gate is g * sigmoid(g), multiplied by the other branch: g = 2 and up = 3 give 2 /
      // 1.135 * 3 = 5.28. For a very negative g the exponential becomes infinite and the quotient
      // goes to zero, not to NaN.
      m_gate[i] = g / (1.0f + std::exp(-g)) * m_up[i];
    }
    matmul(w.wd, D, F, m_gate.data(), m_c.ar, m_tmp.data());
    for (uint64_t i = 0; i < uint64_t{m_c.ar} * D; ++i) m_x[i] += m_tmp[i];
  }

  // Writes the normed rows to m_xn and leaves m_x alone, because finishLayer adds the layer's
  // output to the unnormed rows.
  void attnNorm(const LayerWeights& w) {
    const uint32_t D = m_c.hidden;
    for (uint32_t r = 0; r < m_c.ar; ++r) rmsNorm(&m_x[uint64_t{r} * D], w.attnNorm, D, m_c.normEps, &m_xn[uint64_t{r} * D]);
  }

  // Offsets of KV elements in the cache inputs and in the new-row outputs.
  uint64_t keyInOffset(uint32_t h, uint32_t j, uint32_t slot) const {
    const uint32_t E = m_c.headDim, L = m_c.pastSlots();
    if (m_c.kv == KvLayout::Native) return uint64_t{h} * L * E + nativeKeyOffset(slot, j, L, E);
    // Flat keys are ordered head, dimension, slot, so neighbouring slots are adjacent in memory.
    // With E = 4 and L = 10, head 1, dimension 2, slot 3 lies at (4 + 2) * 10 + 3 = 63.
    return (uint64_t{h} * E + j) * L + slot;
  }
  uint64_t valueInOffset(uint32_t h, uint32_t j, uint32_t slot) const {
    const uint32_t E = m_c.headDim, L = m_c.pastSlots();
    if (m_c.kv == KvLayout::Native) return uint64_t{h} * L * E + nativeValueOffset(slot, j, L, E);
    // Flat values are ordered head, slot, dimension instead: the same element as in the key
    // example lies at (10 + 3) * 4 + 2 = 54.
    return (uint64_t{h} * L + slot) * E + j;
  }
  // Native cache inputs do not imply native outputs; without the flag the new rows are written
  // flat.
  bool nativeOut() const { return m_c.kv == KvLayout::Native && (m_c.flags & kNativeOutputs); }
  // GPU graphs: the cache slot row r writes (its position), or -1 outside the cache.
  int32_t gpuSlot(uint32_t r) const {
    const int32_t p = index(Role::PositionIds, r);
    return p >= 0 && static_cast<uint32_t>(p) < m_c.cl ? p : -1;
  }
  uint64_t keyOutOffset(uint32_t h, uint32_t j, uint32_t r) const {
    // A GPU output is the whole cache and not just this run's rows, so the offset is taken at the
    // slot the row writes. The other layouts below have A rows per head block in place of L slots.
    if (isGpuLayout(m_c.kv)) return keyInOffset(h, j, static_cast<uint32_t>(gpuSlot(r)));
    const uint32_t E = m_c.headDim, A = m_c.ar;
    if (nativeOut()) return uint64_t{h} * A * E + nativeKeyOffset(r, j, A, E);
    return (uint64_t{h} * E + j) * A + r;
  }
  uint64_t valueOutOffset(uint32_t h, uint32_t j, uint32_t r) const {
    if (isGpuLayout(m_c.kv)) return valueInOffset(h, j, static_cast<uint32_t>(gpuSlot(r)));
    const uint32_t E = m_c.headDim, A = m_c.ar;
    if (nativeOut()) return uint64_t{h} * A * E + nativeValueOffset(r, j, A, E);
    return (uint64_t{h} * A + r) * E + j;
  }

  // Element of a KV tensor: native tensors hold the code XOR 0x80.
  static float loadKv(const uint8_t* p, const TensorDesc& t, uint64_t off) {
    if (t.dataFormat == kNativeDataFormat)
      return static_cast<float>((static_cast<double>(p[off] ^ 0x80) + t.offset) * t.scale);
    return loadAt(p, t, off);
  }
  static void storeKv(uint8_t* p, const TensorDesc& t, uint64_t off, float v) {
    // storeAt writes the plain code first and the flip is then applied in place, which is the
    // inverse of what loadKv does.
    storeAt(p, t, off, v);
    if (t.dataFormat == kNativeDataFormat) p[off] ^= 0x80;
  }

  // Columns of the mask: concat columns past.. are the new rows; scatter columns are cache
  // slots, those named by "cache_index" holding this run's rows.
  void mapColumns() {
    const uint32_t cols = m_c.cl;
    std::fill(m_slotRow.begin(), m_slotRow.end(), -1);
    if (m_c.kv == KvLayout::Concat) {
      const uint32_t past = m_c.pastSlots();
      // With 96 past slots and ar = 32, row 0 becomes column 96 and row 31 column 127. This needs
      // pastSlots() + ar to stay within the context length.
      for (uint32_t r = 0; r < m_c.ar; ++r) m_slotRow[past + r] = static_cast<int32_t>(r);
    } else if (isGpuLayout(m_c.kv)) {
      // Padding rows share the last slot with a real row there: the first row holds it.
      for (uint32_t r = 0; r < m_c.ar; ++r) {
        const int32_t s = gpuSlot(r);
        if (s >= 0 && m_slotRow[static_cast<uint32_t>(s)] < 0) m_slotRow[static_cast<uint32_t>(s)] = static_cast<int32_t>(r);
      }
    } else {
      for (uint32_t r = 0; r < m_c.ar; ++r) {
        const int32_t s = index(Role::CacheIndex, r);
        // If two rows name the same slot the later one wins, unlike in the GPU case above. Indices
        // outside the context are ignored, so such a row is not visible to any column.
        if (s >= 0 && static_cast<uint32_t>(s) < cols) m_slotRow[static_cast<uint32_t>(s)] = static_cast<int32_t>(r);
      }
    }
  }

  // Dequantises the attended cache slots of a layer (position-major) and quantises this
  // run's new rows into the outputs, reading them back as the cache will hold them.
  void exchangeKv(size_t li) {
    // li counts KV layers, not layers of the graph, because linear layers have no entries in these
    // lists.
    const uint32_t E = m_c.headDim, H = m_c.kvHeads, K = H * E, past = m_c.pastSlots();
    const TensorDesc& kout = m_g.outputs[static_cast<size_t>(m_keyOut[li])];
    const TensorDesc& vout = m_g.outputs[static_cast<size_t>(m_valueOut[li])];
    uint8_t* ko = (*m_outBuf)[static_cast<size_t>(m_keyOut[li])];
    uint8_t* vo = (*m_outBuf)[static_cast<size_t>(m_valueOut[li])];
    // A full-context graph has no cache inputs (no slot of them is read then).
    const bool cached = !m_keyIn.empty();
    // References cannot be null, so without a cache the output's description and buffer stand in.
    const TensorDesc& kin = cached ? m_g.inputs[static_cast<size_t>(m_keyIn[li])] : kout;
    const TensorDesc& vin = cached ? m_g.inputs[static_cast<size_t>(m_valueIn[li])] : vout;
    const uint8_t* kp = cached ? (*m_inBuf)[static_cast<size_t>(m_keyIn[li])] : ko;
    const uint8_t* vp = cached ? (*m_inBuf)[static_cast<size_t>(m_valueIn[li])] : vo;
    const bool gpu = isGpuLayout(m_c.kv);
    if (gpu) {
      // The output is the updated cache: the input's contents (already there when the two
      // share one buffer) with this run's rows at their slots.
      if (ko != kp) std::memcpy(ko, kp, elementCount(kout.dims) * elementBytes(kout.dataType));
      if (vo != vp) std::memcpy(vo, vp, elementCount(vout.dims) * elementBytes(vout.dataType));
    }
    // GPU rows are stored last to first, so of rows sharing a slot the first one stays.
    for (uint32_t n = 0; n < m_c.ar; ++n) {
      // If rows 1 and 2 share slot 8, row 2 is written first and row 1 then replaces it. That
      // agrees with mapColumns, which gives the slot to row 1.
      const uint32_t r = gpu ? m_c.ar - 1 - n : n;
      if (gpu && gpuSlot(r) < 0) continue;
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t j = 0; j < E; ++j) {
          const uint64_t i = uint64_t{r} * K + h * E + j;
          storeKv(ko, kout, keyOutOffset(h, j, r), m_k[i]);
          // Without reading back, a row would be attended in full float precision now and in cache
          // precision by the next run.
          m_k[i] = loadKv(ko, kout, keyOutOffset(h, j, r));
          storeKv(vo, vout, valueOutOffset(h, j, r), m_v[i]);
          m_v[i] = loadKv(vo, vout, valueOutOffset(h, j, r));
        }
    }
    // Cache slots some row attends: dequantised once per layer, in runs of consecutive
    // slots (keys are strided by the row length in the flat layout).
    const bool flat = m_c.kv != KvLayout::Native;
    const uint32_t kb = elementBytes(kin.dataType), vb = elementBytes(vin.dataType);
    for (uint32_t c = 0; c < m_c.cl; ++c) {
      // New rows come before cached contents: a slot written in this run must not be read from the
      // old cache input.
      if (m_slotRow[c] >= 0) {
        m_colK[c] = &m_k[static_cast<uint64_t>(m_slotRow[c]) * K];
        m_colV[c] = &m_v[static_cast<uint64_t>(m_slotRow[c]) * K];
      } else if (m_colUsed[c] && c < past) {
        m_colK[c] = &m_cacheK[uint64_t{c} * K];
        m_colV[c] = &m_cacheV[uint64_t{c} * K];
      } else {
        // Null marks a column with nothing to read. The search for runs below also stops there.
        m_colK[c] = m_colV[c] = nullptr;
      }
    }
    // Collects maximal runs [lo, hi) of needed cache slots: if slots 0, 1, 2 and 5 are needed, the
    // runs are [0, 3) and [5, 6). Slots held by new rows interrupt a run.
    for (uint32_t lo = 0; lo < past;) {
      if (!m_colK[lo] || m_slotRow[lo] >= 0) {
        ++lo;
        continue;
      }
      uint32_t hi = lo + 1;
      while (hi < past && m_colK[hi] && m_slotRow[hi] < 0) ++hi;
      const uint32_t n = hi - lo;
      for (uint32_t h = 0; h < H; ++h) {
        if (flat) {
          // Adjacent slots of one key dimension form one span, written with stride K so that it
          // ends up transposed into one row per slot. Values already lie by slot, so they are
          // loaded as E values at a time.
          for (uint32_t j = 0; j < E; ++j)
            loadSpan(kp + keyInOffset(h, j, lo) * kb, kin, n, &m_cacheK[uint64_t{lo} * K + h * E + j], K);
          for (uint32_t c = lo; c < hi; ++c)
            loadSpan(vp + valueInOffset(h, 0, c) * vb, vin, E, &m_cacheV[uint64_t{c} * K + h * E]);
        } else {
          const float ks = kin.scale, vs = vin.scale;
          // In this branch ko and vo are the float offsets and hide the output pointers of the
          // same names.
          const float ko = static_cast<float>(kin.offset), vo = static_cast<float>(vin.offset);
          const uint8_t* kh = kp + uint64_t{h} * past * E;
          const uint8_t* vh = vp + uint64_t{h} * past * E;
          for (uint32_t c = lo; c < hi; ++c) {
            const uint32_t* kt = &m_tiledKey[uint64_t{c} * E];
            const uint32_t* vt = &m_tiledValue[uint64_t{c} * E];
            float* kd = &m_cacheK[uint64_t{c} * K + h * E];
            float* vd = &m_cacheV[uint64_t{c} * K + h * E];
            for (uint32_t j = 0; j < E; ++j) {
              // The byte flip is undone as in loadKv; the tables give offsets inside one head
              // block, which kh and vh already point at.
              kd[j] = (static_cast<float>(kh[kt[j]] ^ 0x80) + ko) * ks;
              vd[j] = (static_cast<float>(vh[vt[j]] ^ 0x80) + vo) * vs;
            }
          }
        }
      }
      lo = hi;
    }
  }

  // Anchor of each KV head: the valid-mask weighted mean of this run's keys blended into
  // the previous anchor, a_out = (1 - sum w) a_in + sum_r w_r k_r.
  void updateAnchor(size_t li) {
    // Uses m_k after exchangeKv, so the anchor is built from rotated keys as the cache holds them.
    const uint32_t K = m_c.kvHeads * m_c.headDim;
    const TensorDesc& in = m_g.inputs[static_cast<size_t>(m_anchor[li])];
    const TensorDesc& out = m_g.outputs[static_cast<size_t>(m_scores[li])];
    loadSpan((*m_inBuf)[static_cast<size_t>(m_anchor[li])], in, K, m_anchorRow.data());
    float total = 0;
    for (uint32_t r = 0; r < m_c.ar; ++r) total += m_valid[r];
    for (uint32_t i = 0; i < K; ++i) {
      // With weights {0.25, 0.25}, an old anchor of 2 and keys 4 and 8 the result is 0.5 * 2 + 1 +
      // 2 = 4. An all-zero mask keeps the old anchor, and weights that sum to 1 replace it.
      float a = (1.0f - total) * m_anchorRow[i];
      for (uint32_t r = 0; r < m_c.ar; ++r) a += m_valid[r] * m_k[uint64_t{r} * K + i];
      storeAt((*m_outBuf)[static_cast<size_t>(m_scores[li])], out, i, a);
    }
  }

  // Linear attention of the normed rows: q, k, v through a causal depthwise convolution
  // over the previous convWidth steps (the convolution state) and this run's rows, then a
  // recurrent state per head, S = 0.9 S + k v^T with unit k and q, row output S^T q. Rows
  // the linear mask leaves out (padding) change no state. The convolution output holds the
  // state window followed by the valid rows, right-aligned, so that its last convWidth
  // steps are the next state.
  void linearAttention(size_t li, const LayerWeights& w) {
    const uint32_t E = m_c.headDim, H = m_c.heads, Q = H * E, C = 3 * Q, W = m_c.convWidth;
    const uint32_t D = m_c.hidden, ar = m_c.ar;
    const TensorDesc& ci = m_g.inputs[static_cast<size_t>(m_convIn[li])];
    const TensorDesc& co = m_g.outputs[static_cast<size_t>(m_convOut[li])];
    const TensorDesc& ri = m_g.inputs[static_cast<size_t>(m_recIn[li])];
    const TensorDesc& ro = m_g.outputs[static_cast<size_t>(m_recOut[li])];
    matmul(w.wqkv, C, D, m_xn.data(), ar, m_u.data());
    loadSpan((*m_inBuf)[static_cast<size_t>(m_convIn[li])], ci, uint64_t{W} * C, m_win.data());
    // The unconvolved rows are saved here because m_u is overwritten with convolution results row
    // by row, while later rows still need the earlier inputs.
    std::memcpy(&m_win[uint64_t{W} * C], m_u.data(), uint64_t{ar} * C * 4);
    loadSpan((*m_inBuf)[static_cast<size_t>(m_recIn[li])], ri, uint64_t{H} * E * E, m_state.data());
    uint32_t valid = 0;
    for (uint32_t r = 0; r < ar; ++r) {
      float* c = &m_u[uint64_t{r} * C];
      for (uint32_t ch = 0; ch < C; ++ch) {
        float s = 0;
        // The kernel has W + 1 taps, and t = W is the row itself. With W = 3, row 1 reads window
        // steps 1 to 4, and step 4 is row 1.
        for (uint32_t t = 0; t <= W; ++t) s += w.conv[uint64_t{t} * C + ch] * m_win[(uint64_t{r} + t) * C + ch];
        c[ch] = s;
      }
      // Without a linear mask every row counts as valid.
      const bool update = !hasIn(Role::LinearMask) || m_linValid[r] > 0.5f;
      valid += update;
      for (uint32_t h = 0; h < H; ++h) {
        float* q = c + h * E;
        float* k = c + Q + h * E;
        const float* v = c + 2 * Q + h * E;
        // The small addend prevents division by zero for zero vectors. v keeps its length; q is
        // normalised at the end, by dividing the output by qn.
        const float qn = std::sqrt(dot(q, q, E)) + 1e-6f, kn = std::sqrt(dot(k, k, E)) + 1e-6f;
        float* S = &m_state[uint64_t{h} * E * E];
        // The update precedes the read below, so a valid row sees its own contribution. A padding
        // row still gets an output, computed from the unchanged state.
        if (update)
          for (uint32_t i = 0; i < E; ++i)
            for (uint32_t j = 0; j < E; ++j) S[i * E + j] = kStateDecay * S[i * E + j] + k[i] / kn * v[j];
        float* o = &m_att[uint64_t{r} * Q + h * E];
        for (uint32_t j = 0; j < E; ++j) {
          float a = 0;
          for (uint32_t i = 0; i < E; ++i) a += S[i * E + j] * q[i];
          o[j] = a / qn;
        }
      }
    }
    uint8_t* cp = (*m_outBuf)[static_cast<size_t>(m_convOut[li])];
    // With ar = 4 and 3 valid rows, pad is 1: one zero step, then W + 3 steps, always W + ar in
    // total. The copy takes the window from its start, so padding rows are expected after the
    // valid ones.
    const uint64_t pad = ar - valid;
    for (uint64_t i = 0; i < pad * C; ++i) storeAt(cp, co, i, 0.0f);
    for (uint64_t i = 0; i < (uint64_t{W} + valid) * C; ++i) storeAt(cp, co, pad * C + i, m_win[i]);
    uint8_t* rp = (*m_outBuf)[static_cast<size_t>(m_recOut[li])];
    for (uint64_t i = 0; i < uint64_t{H} * E * E; ++i) storeAt(rp, ro, i, m_state[i]);
  }

  void runDecoder() {
    const uint32_t D = m_c.hidden, ar = m_c.ar;
    if (hasIn(Role::InputIds)) {
      for (uint32_t r = 0; r < ar; ++r) {
        const int32_t t = index(Role::InputIds, r);
        // An id outside the table, such as a negative padding id, gives a zero row and no read
        // beyond the embedding.
        if (t >= 0 && static_cast<uint32_t>(t) < m_c.embeddingRows())
          std::memcpy(&m_x[uint64_t{r} * D], m_embed + uint64_t(t) * D, D * 4);
        else
          std::fill(&m_x[uint64_t{r} * D], &m_x[uint64_t{r} * D] + D, 0.0f);
      }
    } else {
      // Without token ids the rows come from given embeddings or, failing that, from the hidden
      // states of an earlier graph.
      const Role src = hasIn(Role::InputsEmbeds) ? Role::InputsEmbeds : Role::HiddenIn;
      loadSpan(inPtr(src), inDesc(src), uint64_t{ar} * D, m_x.data());
    }
    if (hasIn(Role::Extra))
      for (uint64_t i = 0; i < uint64_t{ar} * D; ++i) m_x[i] += loadAt(inPtr(Role::Extra), inDesc(Role::Extra), i);
    if (m_featureWeight && hasIn(Role::TargetHidden))
      addFeatureRows(m_featureWeight, inPtr(Role::TargetHidden), inDesc(Role::TargetHidden), ar, D, m_tmp.data(),
                     m_x.data());
    // These depend on the inputs and not on the layer, so they are computed once. maskRows and
    // mapColumns must precede the loop because exchangeKv reads m_colUsed and m_slotRow.
    ropeRows();
    maskRows(false);
    mapColumns();
    if (hasIn(Role::ValidMask)) loadSpan(inPtr(Role::ValidMask), inDesc(Role::ValidMask), ar, m_valid.data());
    if (hasIn(Role::LinearMask)) loadSpan(inPtr(Role::LinearMask), inDesc(Role::LinearMask), ar, m_linValid.data());
    for (size_t li = 0; li < m_layers.size(); ++li) {
      const LayerWeights& w = m_layers[li];
      attnNorm(w);
      if (m_linIndex[li] >= 0) {
        linearAttention(static_cast<size_t>(m_linIndex[li]), w);
      } else {
        const size_t kv = static_cast<size_t>(m_kvIndex[li]);
        // The order is fixed: project fills m_k and m_v, exchangeKv rounds them and points the
        // columns at their rows, and attention reads through those pointers.
        project(w);
        exchangeKv(kv);
        if (hasIn(Role::ValidMask)) updateAnchor(kv);
        attention();
        // Zeros leave the output projection nothing to add, so the layer reduces to its MLP, while
        // the cache outputs have still been written.
        if (m_c.flags & kNoAttention) std::fill(m_att.begin(), m_att.end(), 0.0f);
      }
      finishLayer(w);
    }
    // Hands on the residual rows before the final norm, which is the form the HiddenIn branch
    // above takes up.
    if (hasOut(Role::HiddenOut)) {
      const TensorDesc& t = outDesc(Role::HiddenOut);
      for (uint64_t i = 0; i < uint64_t{ar} * D; ++i) storeAt(outPtr(Role::HiddenOut), t, i, m_x[i]);
      return;
    }
    for (uint32_t r = 0; r < ar; ++r) rmsNorm(&m_x[uint64_t{r} * D], m_finalNorm, D, m_c.normEps, &m_xn[uint64_t{r} * D]);
    if (hasOut(Role::LastHidden)) {
      const TensorDesc& t = outDesc(Role::LastHidden);
      for (uint64_t i = 0; i < uint64_t{ar} * D; ++i) storeAt(outPtr(Role::LastHidden), t, i, m_xn[i]);
    }
    if (!hasOut(Role::Logits)) return;  // prefill graph
    const float* lmHead = hasIn(Role::LmHeadWeight) ? lmHeadFromInput() : m_lmHead;
    if (hasIn(Role::GenerationSteps)) {
      // Values outside the heads take the nearest one.
      const int32_t g = index(Role::GenerationSteps, 0);
      lmHead = m_stepHeads[static_cast<size_t>(std::clamp<int32_t>(g, 0, kStepHeadCount - 1))];
    }
    const TensorDesc& lt = outDesc(Role::Logits);
    const bool all = (m_c.flags & kAllLogits) != 0;
    // r selects the source row and row the place in the output. Without kAllLogits just row ar - 1
    // is projected and stored as row 0, so the row of interest has to be the last one.
    for (uint32_t r = all ? 0 : ar - 1, row = 0; r < ar; ++r, ++row) {
      matmul(lmHead, m_c.vocab, D, &m_xn[uint64_t{r} * D], 1, m_logits.data());
      for (uint32_t v = 0; v < m_c.vocab; ++v)
        storeAt(outPtr(Role::Logits), lt, uint64_t{row} * m_c.vocab + v, m_logits[v]);
    }
  }

  // The LM head of the "weight" input: row v holds (q + offset_v) * scale_v.
  const float* lmHeadFromInput() {
    const TensorDesc& t = inDesc(Role::LmHeadWeight);
    const uint8_t* q = inPtr(Role::LmHeadWeight);
    const uint64_t D = m_c.hidden;
    for (uint32_t v = 0; v < m_c.vocab; ++v) {
      // Each vocabulary row has its own quantisation, so axisScaleOffsets needs vocab entries. The
      // codes are read as unsigned bytes, and the head is rebuilt at each call since the input may
      // have changed.
      const auto [scale, offset] = t.axisScaleOffsets[v];
      const float fo = static_cast<float>(offset);
      for (uint64_t i = 0; i < D; ++i) m_lmHeadInput[v * D + i] = (static_cast<float>(q[v * D + i]) + fo) * scale;
    }
    return m_lmHeadInput.data();
  }

  // Position of each row for the probe: the position ids, or the angle of the lowest
  // rotary frequency (float tables).
  void probePositions() {
    // Fills m_sin and m_cos, which the table branch below turns back into positions.
    ropeRows();
    const uint32_t n = m_c.ropeDim;
    for (uint32_t r = 0; r < m_c.ar; ++r) {
      if (m_c.position == Position::PositionIds) {
        m_pos[r] = index(Role::PositionIds, r);
      } else if (m_c.position == Position::RopeTables) {
        // The slowest dimension wraps last, which makes it the one to invert. With ropeTheta =
        // 10000 and n = 4, f is 10000^-0.75 = 0.001, so an angle of 0.05 means position 50 and
        // positions repeat after about 6283.
        const double f = std::pow(static_cast<double>(m_c.ropeTheta), -static_cast<double>(n - 1) / n);
        double a = std::atan2(m_sin[r * n + n - 1], m_cos[r * n + n - 1]);
        // atan2 returns angles from -pi to pi; moving the negative ones up makes the full turn
        // usable.
        if (a < 0) a += 2 * M_PI;
        // Rounding absorbs quantisation errors of the tables as long as the angle is off by less
        // than half of f.
        m_pos[r] = std::llround(a / f);
      } else {
        m_pos[r] = r;
      }
    }
  }

  // Attended slots of every row in the "swa_" group's mask, and the slot of each new row.
  void windowRows() {
    const uint32_t W = m_c.windowSlots();
    const uint8_t* m = inPtr(Role::WindowMask);
    const TensorDesc& d = inDesc(Role::WindowMask);
    for (uint32_t r = 0; r < m_c.ar; ++r) {
      uint32_t n = 0;
      for (uint32_t c = 0; c < W; ++c)
        if (attends(m, d, uint64_t{r} * W + c)) m_winIdx[uint64_t{r} * W + n++] = c;
      m_winCount[r] = n;
    }
    std::fill(m_winSlotRow.begin(), m_winSlotRow.end(), -1);
    for (uint32_t r = 0; r < m_c.ar; ++r) {
      const int32_t slot = index(Role::WindowCacheIndex, r);
      // As in the scatter case of mapColumns, the last row naming a slot wins and slots out of
      // range are ignored.
      if (slot >= 0 && static_cast<uint32_t>(slot) < W) m_winSlotRow[static_cast<uint32_t>(slot)] = static_cast<int32_t>(r);
    }
  }

  void runProbe() {
    const uint32_t ar = m_c.ar, V = m_c.vocab, D = m_c.hidden, H = m_c.kvHeads, E = m_c.headDim;
    // The probe runs no weights: each row writes codes made from its token, position and layer,
    // and sums up the codes of the slots it attends. The masks, slots and cache offsets are the
    // real ones, so a mistake in them shows up in the sum.
    probePositions();
    maskRows(false);
    mapColumns();
    if (m_c.hasWindow()) windowRows();
    for (uint32_t r = 0; r < ar; ++r) {
      if (hasIn(Role::InputIds)) {
        m_tok[r] = index(Role::InputIds, r);
        m_acc[r] = 0;
      } else {
        const Role src = hasIn(Role::InputsEmbeds) ? Role::InputsEmbeds : Role::HiddenIn;
        // Dimension 0 carries the token in both sources. Hidden states also carry the running sum
        // in dimension 2, where the HiddenOut branch below puts it, so a model split over several
        // graphs continues the same sum.
        m_tok[r] = std::llround(loadAt(inPtr(src), inDesc(src), uint64_t{r} * D));
        m_acc[r] = src == Role::HiddenIn ? std::llround(loadAt(inPtr(src), inDesc(src), uint64_t{r} * D + 2)) : 0;
      }
    }
    // The remainder operator keeps the sign of x, hence the second step: -3 with V = 10 gives (-3
    // + 10) % 10 = 7.
    auto mod = [V](int64_t x) { return ((x % V) + V) % V; };
    const uint32_t past = m_c.pastSlots();
    for (size_t li = 0; li < m_keyOut.size(); ++li) {
      const int64_t l = m_c.layerBegin + static_cast<int64_t>(li);
      const TensorDesc& kout = m_g.outputs[static_cast<size_t>(m_keyOut[li])];
      const TensorDesc& vout = m_g.outputs[static_cast<size_t>(m_valueOut[li])];
      uint8_t* ko = (*m_outBuf)[static_cast<size_t>(m_keyOut[li])];
      uint8_t* vo = (*m_outBuf)[static_cast<size_t>(m_valueOut[li])];
      const bool cached = !m_keyIn.empty();
      const TensorDesc& kin = cached ? m_g.inputs[static_cast<size_t>(m_keyIn[li])] : kout;
      const TensorDesc& vin = cached ? m_g.inputs[static_cast<size_t>(m_valueIn[li])] : vout;
      const uint8_t* kp = cached ? (*m_inBuf)[static_cast<size_t>(m_keyIn[li])] : ko;
      const uint8_t* vp = cached ? (*m_inBuf)[static_cast<size_t>(m_valueIn[li])] : vo;
      // Both lambdas work on stored integers without scale or offset and hide the flipped top bit
      // of native tensors.
      auto code = [&](const uint8_t* p, const TensorDesc& t, uint64_t off) -> int64_t {
        if (t.dataFormat == kNativeDataFormat) return p[off] ^ 0x80;
        return rawAt(p, t, off);
      };
      auto put = [&](uint8_t* p, const TensorDesc& t, uint64_t off, int64_t v) {
        if (t.dataFormat == kNativeDataFormat) p[off] = static_cast<uint8_t>(v) ^ 0x80;
        else storeRaw(p, t, off, v);
      };
      // New rows: the key code in dimension 0 of every head, the value code likewise.
      for (uint32_t r = 0; r < ar; ++r) {
        // With V = 1000, token 7, position 4 and layer 1 the key code is 7 * 5 * 2 = 70 and the
        // value code 3 * 70 + 2 = 212. Reducing after each product keeps the intermediate values
        // small.
        const int64_t kc = mod(mod(m_tok[r]) * (m_pos[r] + 1) % V * (l + 1));
        const int64_t vc = mod(3 * kc + l + 1);
        for (uint32_t h = 0; h < H; ++h)
          for (uint32_t j = 0; j < E; ++j) {
            put(ko, kout, keyOutOffset(h, j, r), j == 0 ? kc : 0);
            put(vo, vout, valueOutOffset(h, j, r), j == 0 ? vc : 0);
          }
      }
      // A sliding-window layer reads its own mask, slots and flat scattered cache.
      const bool window = m_c.isWindow(static_cast<uint32_t>(l));
      // stride is the width of a mask row and slots the number of columns backed by the cache. In
      // the main group they differ when the new rows have columns of their own.
      const uint32_t stride = window ? m_c.windowSlots() : m_c.cl;
      const uint32_t slots = window ? m_c.windowSlots() : past;
      const int32_t* slotRow = window ? m_winSlotRow.data() : m_slotRow.data();
      // Has to follow the loop above, because it reads the key codes back from the output.
      if (hasIn(Role::ValidMask)) probeAnchor(li, ko, kout);
      // Head 0 only, or every KV head's entry of each attended slot.
      const uint32_t heads = (m_c.flags & kProbeEveryHead) ? H : 1;
      for (uint32_t r = 0; r < ar; ++r) {
        int64_t s = 0;
        const uint32_t* idx = window ? &m_winIdx[uint64_t{r} * stride] : &m_attIdx[uint64_t{r} * stride];
        const uint32_t count = window ? m_winCount[r] : m_attCount[r];
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t c = idx[i];
          for (uint32_t h = 0; h < heads; ++h) {
            if (slotRow[c] >= 0) {
              const uint32_t nr = static_cast<uint32_t>(slotRow[c]);
              // Reads the codes back from the output and not from kc, so a code cut to 8 bits
              // counts as it will from the cache. The + 1 makes a slot with zero codes count too.
              s += code(ko, kout, keyOutOffset(h, 0, nr)) + code(vo, vout, valueOutOffset(h, 0, nr)) + 1;
            } else if (c < slots) {
              // Offsets for the window cache are spelled out because keyInOffset and valueInOffset
              // follow the main group's layout and slot count.
              s += window ? code(kp, kin, uint64_t{h} * E * slots + c) + code(vp, vin, (uint64_t{h} * slots + c) * E) + 1
                          : code(kp, kin, keyInOffset(h, 0, c)) + code(vp, vin, valueInOffset(h, 0, c)) + 1;
            }
          }
        }
        m_acc[r] = mod(m_acc[r] + mod(s));
      }
    }
    if (hasOut(Role::HiddenOut)) {
      const TensorDesc& t = outDesc(Role::HiddenOut);
      for (uint32_t r = 0; r < ar; ++r)
        for (uint32_t i = 0; i < D; ++i)
          storeAt(outPtr(Role::HiddenOut), t, uint64_t{r} * D + i,
                  i == 0 ? static_cast<float>(m_tok[r]) : i == 1 ? static_cast<float>(m_pos[r])
                  : i == 2 ? static_cast<float>(m_acc[r]) : 0.0f);
      return;
    }
    const TensorDesc& lt = outDesc(Role::Logits);
    const bool all = (m_c.flags & kAllLogits) != 0;
    // One-hot logits: the largest entry is the row's running sum, so picking the top token reveals
    // which slots the row read.
    for (uint32_t r = all ? 0 : ar - 1, row = 0; r < ar; ++r, ++row)
      for (uint32_t v = 0; v < V; ++v)
        storeAt(outPtr(Role::Logits), lt, uint64_t{row} * V + v, v == m_acc[r] ? 1.0f : 0.0f);
  }

  // Probe anchors, in integer codes: a_out = (a_in + sum over rows r of w_r (k_r + 1)) mod 2^16
  // per (head, dimension), w_r the row's "valid_token_mask" code and k_r the code the row's
  // key output holds there (the key code in dimension 0, else 0).
  void probeAnchor(size_t li, const uint8_t* ko, const TensorDesc& kout) {
    const uint32_t H = m_c.kvHeads, E = m_c.headDim;
    const auto ii = static_cast<size_t>(m_anchor[li]), oi = static_cast<size_t>(m_scores[li]);
    const TensorDesc& in = m_g.inputs[ii];
    const TensorDesc& out = m_g.outputs[oi];
    for (uint32_t h = 0; h < H; ++h)
      for (uint32_t j = 0; j < E; ++j) {
        int64_t a = rawAt((*m_inBuf)[ii], in, uint64_t{h} * E + j);
        for (uint32_t r = 0; r < m_c.ar; ++r) {
          const uint64_t off = keyOutOffset(h, j, r);
          const int64_t k = kout.dataFormat == kNativeDataFormat ? ko[off] ^ 0x80 : rawAt(ko, kout, off);
          // An old anchor of 10, weights {1, 1} and key codes {4, 0} give 10 + 5 + 1 = 16; the + 1
          // lets rows with a zero key count.
          a += rawAt(inPtr(Role::ValidMask), inDesc(Role::ValidMask), r) * (k + 1);
        }
        // Keeping 16 bits is the reduction mod 2^16 and also keeps the value exact on its way
        // through storeRaw's float.
        storeRaw((*m_outBuf)[oi], out, uint64_t{h} * E + j, a & 0xFFFF);
      }
  }

  // Bidirectional layers over this run's rows (encoders): every column is a row.
  void encoderLayers() {
    const uint32_t K = m_c.kvHeads * m_c.headDim;
    for (uint32_t c = 0; c < m_c.ar; ++c) {
      // Set once for all layers: project refills m_k and m_v in place, so the pointers stay valid.
      // Nothing is quantised between project and attention here.
      m_colK[c] = &m_k[uint64_t{c} * K];
      m_colV[c] = &m_v[uint64_t{c} * K];
    }
    for (const LayerWeights& w : m_layers) {
      attnNorm(w);
      project(w);
      attention();
      finishLayer(w);
    }
    const uint32_t D = m_c.hidden;
    // The encoder result is left in m_xn, where both callers pick it up.
    for (uint32_t r = 0; r < m_c.ar; ++r) rmsNorm(&m_x[uint64_t{r} * D], m_finalNorm, D, m_c.normEps, &m_xn[uint64_t{r} * D]);
  }

  void runTextEncoder() {
    const uint32_t D = m_c.hidden, ar = m_c.ar;
    // Token rows: the caller's input rows, or the embedding table's.
    const bool embeds = hasIn(Role::InputsEmbeds);
    if (embeds) loadSpan(inPtr(Role::InputsEmbeds), inDesc(Role::InputsEmbeds), uint64_t{ar} * D, m_x.data());
    for (uint32_t r = 0; r < ar; ++r) {
      float* x = &m_x[uint64_t{r} * D];
      if (!embeds) {
        const int32_t t = index(Role::InputIds, r);
        // Cleared first, so an id outside the vocabulary leaves a zero row to which position and
        // type embeddings are still added.
        std::fill(x, x + D, 0.0f);
        if (t >= 0 && static_cast<uint32_t>(t) < m_c.vocab)
          for (uint32_t i = 0; i < D; ++i) x[i] += m_embed[uint64_t(t) * D + i];
      }
      int32_t p = static_cast<int32_t>(r);
      if (hasIn(Role::PositionIds)) p = index(Role::PositionIds, r);
      if (p >= 0 && static_cast<uint32_t>(p) < m_c.cl)
        for (uint32_t i = 0; i < D; ++i) x[i] += m_posEmbed[uint64_t(p) * D + i];
      if (hasIn(Role::TokenTypes)) {
        // The type table is used as two rows, so other type ids are pulled to 0 or 1.
        const int32_t tt = std::clamp(index(Role::TokenTypes, r), 0, 1);
        for (uint32_t i = 0; i < D; ++i) x[i] += m_typeEmbed[uint64_t(tt) * D + i];
      }
    }
    maskRows(true);
    encoderLayers();
    if (hasOut(Role::Sequence)) {
      const TensorDesc& t = outDesc(Role::Sequence);
      for (uint64_t i = 0; i < uint64_t{ar} * D; ++i) storeAt(outPtr(Role::Sequence), t, i, m_xn[i]);
    }
    if (hasOut(Role::Pooled)) {
      // Mean of the attended rows.
      std::fill(m_tmp.begin(), m_tmp.begin() + D, 0.0f);
      // Row 0 can speak for all rows because the one-row mask gave each of them the same list.
      const uint32_t n = m_attCount[0];
      for (uint32_t i = 0; i < n; ++i) {
        const float* x = &m_xn[uint64_t{m_attIdx[i]} * D];
        for (uint32_t k = 0; k < D; ++k) m_tmp[k] += x[k];
      }
      const TensorDesc& t = outDesc(Role::Pooled);
      // If no row is attended the pooled vector is zero, which avoids dividing by zero.
      for (uint32_t k = 0; k < D; ++k)
        storeAt(outPtr(Role::Pooled), t, k, n ? m_tmp[k] / static_cast<float>(n) : 0.0f);
    }
  }

  void runImageEncoder() {
    const uint32_t D = m_c.hidden, ar = m_c.ar, P = m_c.patchDim;
    std::vector<float>& pix = m_pixels;
    pix.resize(uint64_t{ar} * P);
    loadSpan(inPtr(Role::Pixels), inDesc(Role::Pixels), uint64_t{ar} * P, pix.data());
    // Each patch is a flat run of P pixel values and becomes one row of m_x.
    matmul(m_patchEmbed, D, P, pix.data(), ar, m_x.data());
    ropeRows();
    maskRows(!hasIn(Role::Mask));  // a [P, P] mask, or every patch sees every patch
    encoderLayers();
    matmul(m_proj, m_c.outDim, D, m_xn.data(), ar, m_tmp.data());
    const TensorDesc& t = outDesc(Role::ImageFeatures);
    for (uint64_t i = 0; i < uint64_t{ar} * m_c.outDim; ++i) storeAt(outPtr(Role::ImageFeatures), t, i, m_tmp[i]);
    // Writes the same projected rows again, in this output's own encoding. In runDecoder the same
    // role names an input that is added to the rows.
    if (hasOut(Role::Extra)) {
      const TensorDesc& e = outDesc(Role::Extra);
      for (uint64_t i = 0; i < uint64_t{ar} * m_c.outDim; ++i) storeAt(outPtr(Role::Extra), e, i, m_tmp[i]);
    }
  }

  // Score of position p of head h: minus the cosine similarity of the anchor of h and the
  // key of p (0 for a zero vector), so that keys like the anchor score lowest.
  void runScorer() {
    if (m_c.flags & kExactScores) return runExactScorer();
    const uint32_t H = m_c.kvHeads, E = m_c.headDim, L = m_c.cl;
    // The constructor sized this for rows of D or outDim values; here it holds the anchors of all
    // heads.
    m_tmp.resize(uint64_t{H} * E);
    for (size_t li = 0; li < m_keyIn.size(); ++li) {
      const TensorDesc& at = m_g.inputs[static_cast<size_t>(m_anchor[li])];
      const TensorDesc& kt = m_g.inputs[static_cast<size_t>(m_keyIn[li])];
      const TensorDesc& st = m_g.outputs[static_cast<size_t>(m_scores[li])];
      const uint8_t* kp = (*m_inBuf)[static_cast<size_t>(m_keyIn[li])];
      uint8_t* sp = (*m_outBuf)[static_cast<size_t>(m_scores[li])];
      loadSpan((*m_inBuf)[static_cast<size_t>(m_anchor[li])], at, uint64_t{H} * E, m_tmp.data());
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t p = 0; p < L; ++p) {
          float s = 0, aa = 0, kk = 0;
          for (uint32_t j = 0; j < E; ++j) {
            // Computed with L = cl here, whereas keyInOffset would use pastSlots().
            const uint64_t off = kt.dataFormat == kNativeDataFormat
                                     ? uint64_t{h} * L * E + nativeKeyOffset(p, j, L, E)
                                     : (uint64_t{h} * E + j) * L + p;
            const float a = m_tmp[h * E + j], k = loadKv(kp, kt, off);
            s += a * k;
            aa += a * a;
            kk += k * k;
          }
          // Anchor (1, 0) and key (3, 4) give s = 3, aa = 1 and kk = 25, so the score is -3 / 5 =
          // -0.6. Testing both lengths avoids dividing by zero.
          storeAt(sp, st, uint64_t{h} * L + p, aa > 0 && kk > 0 ? -s / std::sqrt(aa * kk) : 0.0f);
        }
    }
  }

  // Exact scores (integer codes): with k the key code of head h in dimension 0 at position p
  // and a the anchor's code of head h in dimension 0, M = floor(65536 / CL), the score of
  // (h, p) is ((k (2h + 1) + a) mod M) CL + p: distinct for the positions of one head, ordered
  // differently in every head.
  void runExactScorer() {
    const uint32_t H = m_c.kvHeads, E = m_c.headDim, L = m_c.cl;
    // With L = 1024, M is 64 and the largest score is 63 * 1024 + 1023 = 65535, which fits 16
    // bits. L must not exceed 65536, or M would be 0.
    const int64_t M = 65536 / L;
    for (size_t li = 0; li < m_keyIn.size(); ++li) {
      const TensorDesc& at = m_g.inputs[static_cast<size_t>(m_anchor[li])];
      const TensorDesc& kt = m_g.inputs[static_cast<size_t>(m_keyIn[li])];
      const TensorDesc& st = m_g.outputs[static_cast<size_t>(m_scores[li])];
      const uint8_t* ap = (*m_inBuf)[static_cast<size_t>(m_anchor[li])];
      const uint8_t* kp = (*m_inBuf)[static_cast<size_t>(m_keyIn[li])];
      uint8_t* sp = (*m_outBuf)[static_cast<size_t>(m_scores[li])];
      for (uint32_t h = 0; h < H; ++h) {
        const int64_t a = rawAt(ap, at, uint64_t{h} * E);
        for (uint32_t p = 0; p < L; ++p) {
          const bool native = kt.dataFormat == kNativeDataFormat;
          const uint64_t off = native ? uint64_t{h} * L * E + nativeKeyOffset(p, 0, L, E) : uint64_t{h} * E * L + p;
          const int64_t k = native ? kp[off] ^ 0x80 : rawAt(kp, kt, off);
          // The sum is brought into 0 to M - 1 even if a code is negative. For h = 1, k = 10, a =
          // 50 and M = 64 it is 80 % 64 = 16, and position 5 with L = 1024 scores 16 * 1024 + 5 =
          // 16389.
          const int64_t f = ((k * (2 * int64_t{h} + 1) + a) % M + M) % M;
          storeRaw(sp, st, uint64_t{h} * L + p, f * L + p);
        }
      }
    }
  }

  const GraphDesc& m_g;
  Config m_c;
  // Positions in the graph's input or output list. m_in and m_out are indexed by role, the others
  // by layer counter; m_kvIndex and m_linIndex translate a layer of the graph into that counter.
  std::vector<int> m_in, m_out, m_keyIn, m_valueIn, m_keyOut, m_valueOut, m_anchor, m_scores,
      m_convIn, m_convOut, m_recIn, m_recOut, m_kvIndex, m_linIndex, m_loraAIn, m_loraBIn;
  const std::vector<uint8_t*>* m_inBuf = nullptr;
  const std::vector<uint8_t*>* m_outBuf = nullptr;

  // Owns the float weights that m_layers and the pointers below refer to.
  std::map<std::string, std::vector<float>> m_w;
  std::vector<LayerWeights> m_layers;
  float m_alpha = 0.0f;
  const float *m_embed = nullptr, *m_typeEmbed = nullptr, *m_posEmbed = nullptr,
              *m_patchEmbed = nullptr, *m_finalNorm = nullptr, *m_lmHead = nullptr,
              *m_proj = nullptr, *m_featureWeight = nullptr;

  std::vector<float> m_x, m_xn, m_q, m_k, m_v, m_att, m_tmp, m_gate, m_up, m_lora, m_sin, m_cos,
      m_probs, m_cacheK, m_cacheV, m_logits, m_pixels;
  std::vector<float> m_lmHeadInput;  // LM head dequantised from the "weight" input
  std::vector<const float*> m_stepHeads;  // "lm_head.<g>" of a decoder with step heads
  // m_attIdx reserves a full row of columns per graph row, but just the first m_attCount[r]
  // entries of row r are valid.
  std::vector<uint32_t> m_attIdx, m_attCount, m_tiledKey, m_tiledValue;
  std::vector<uint8_t> m_colUsed;
  // Mask column to the row of this run that holds it, or -1 if the column comes from the cache.
  std::vector<int32_t> m_slotRow;
  std::vector<uint32_t> m_winIdx;     // per row, the attended slots of the "swa_" mask
  std::vector<uint32_t> m_winCount;
  std::vector<int32_t> m_winSlotRow;  // "swa_" slot -> new row, or -1
  // Per column, the start of a row of all KV heads, either in m_k and m_v or in the dequantised
  // cache.
  std::vector<const float*> m_colK, m_colV;
  std::vector<int64_t> m_tok, m_acc, m_pos;
  std::vector<float> m_valid, m_linValid, m_anchorRow, m_u, m_win, m_state;
  std::vector<uint8_t*> m_batchIn, m_batchOut;
  std::vector<std::vector<float>> m_loraInA, m_loraInB;
};

}  // namespace

std::unique_ptr<Runner> Runner::create(const GraphDesc& g, const std::vector<const uint8_t*>& weights,
                                       std::string* error) {
  Config c;
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  // Both lengths bound the loop, so a shorter pointer list is not overrun. If no entry matches,
  // decodeConfig receives a null pointer and size 0.
  for (size_t i = 0; i < g.weights.size() && i < weights.size(); ++i)
    if (g.weights[i].name == kConfigWeight) {
      bytes = weights[i];
      size = g.weights[i].dataSize;
    }
  // The config is decoded and then checked before a runner exists, because the constructor sizes
  // its buffers from it. Either failure returns null.
  if (!decodeConfig(bytes, size, c, error)) return nullptr;
  if (!checkConfig(c, error)) return nullptr;
  if (c.kind == Kind::PositionKeyed) return makePositionKeyedRunner(g, c);
  // Just the config has been read from weights at this point; the caller still has to pass the
  // weights to loadWeights before run.
  return std::make_unique<ModelRunner>(g, c);
}

}  // namespace tevra::sim::model
