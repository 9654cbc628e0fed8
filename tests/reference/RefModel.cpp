/*
 * Runs transformer models directly in float arithmetic with double accumulators, as a plain
 * counterpart to the simulated library. A Reference is built from a context binary or a GGUF llama
 * file, which fill one configuration and one map of weights by name; the passes only read them.
 * Adapter merging rewrites the query weights in place, so it has to come before a pass that should
 * show it. Decoding, text encoding and image encoding all go through layer(), which projects,
 * attends and applies the MLP. Greedy decoding without linear layers uses the same steps row by
 * row with kept keys and values. Bad input mostly ends in a runtime_error.
 */
#include "RefModel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "GgufTensors.hpp"
#include "SimFormats.hpp"

namespace tevra::test::ref {
namespace {

using Vec = std::vector<float>;
using sim::model::Kind;
using sim::model::Position;

// y = W x for W of [rows][cols], accumulated in double.
Vec apply(const Vec& wm, const Vec& x, size_t rows) {
  // The column count comes from x, so wm must hold rows * x.size() values. With 3 columns, output
  // 1 reads wm[3] to wm[5]. Rounding to float happens once per output, after the whole sum.
  const size_t cols = x.size();
  Vec y(rows);
  for (size_t o = 0; o < rows; ++o) {
    double s = 0;
    for (size_t i = 0; i < cols; ++i) s += static_cast<double>(wm[o * cols + i]) * x[i];
    y[o] = static_cast<float>(s);
  }
  return y;
}

Vec norm(const Vec& x, const Vec& g, float eps) {
  double ss = 0;
  for (float v : x) ss += static_cast<double>(v) * v;
  // Root-mean-square scaling without subtracting a mean. For x = {3, 4} and a negligible eps the
  // mean square is 12.5, k is about 0.283, and the result before the gains g is about {0.85,
  // 1.13}. A positive eps keeps an all-zero row from dividing by zero.
  const double k = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  Vec y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>(x[i] * k * g[i]);
  return y;
}

// Rotates pairs (i, i + n) of every head by the angles of position p; with adjacent pairs
// the pair of angle i is (2i, 2i + 1).
void rope(Vec& v, uint32_t heads, uint32_t headDim, uint32_t n, double theta, int64_t p, bool adjacent = false) {
  for (uint32_t h = 0; h < heads; ++h) {
    float* x = &v[h * headDim];
    // n counts pairs, so 2n values of each head are turned; if headDim is larger, the rest stay as
    // they are.
    for (uint32_t i = 0; i < n; ++i) {
      // The angle shrinks as i grows: with theta 10000, n = 2 and p = 3 the two angles are 3 and
      // 0.03.
      const double a = static_cast<double>(p) / std::pow(theta, static_cast<double>(i) / n);
      // Cosine and sine are rounded to float on purpose of matching precision: the products below
      // run in double, but on factors of float accuracy.
      const double c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
      // For i = 1 and n = 4 the pair is (1, 5), or (2, 3) when adjacent.
      const uint32_t i0 = adjacent ? 2 * i : i, i1 = adjacent ? 2 * i + 1 : i + n;
      // Both old values are taken first, because the second assignment still needs x[i0] from
      // before the rotation.
      const double x0 = x[i0], x1 = x[i1];
      x[i0] = static_cast<float>(x0 * c - x1 * s);
      x[i1] = static_cast<float>(x1 * c + x0 * s);
    }
  }
}

}  // namespace

// Gathers one model from all graphs whose name starts with the prefix. The configuration comes
// from the first match, and the weights are the union over the matches.
Reference Reference::fromBinary(const std::vector<uint8_t>& bytes, const std::string& prefix) {
  sim::ContextBinary b;
  std::string error;
  if (!sim::parseContextBinary(bytes.data(), bytes.size(), b, &error)) throw std::runtime_error(error);
  Reference r;
  bool found = false;
  for (const auto& g : b.graphs) {
    if (g.name.rfind(prefix, 0) != 0) continue;
    sim::model::Config c;
    if (!sim::model::graphConfig(g, bytes.data(), bytes.size(), c, &error)) throw std::runtime_error(error);
    if (!found) {
      // A graph may cover only part of the layers, so the copied range is widened to the whole
      // model, which is what the passes here run.
      r.m_c = c;
      r.m_c.layerBegin = 0;
      r.m_c.layerEnd = c.layers;
      found = true;
    }
    // The first copy of a weight wins when graphs share it. The configuration entry is skipped
    // because graphConfig has already read it.
    for (const auto& w : g.weights)
      if (w.name != sim::model::kConfigWeight && !r.m_w.count(w.name))
        r.m_w[w.name] = sim::model::readWeight(w, bytes.data() + w.dataOffset);
  }
  if (!found) throw std::runtime_error("no model graph named " + prefix + "*");
  return r;
}

Reference Reference::fromGguf(const std::string& path) {
  sim::gguf::Model file;
  std::string error;
  if (!sim::gguf::load(path, file, &error)) throw std::runtime_error(error);
  // A file without this key yields an empty text from the map lookup and is refused here as well.
  if (file.texts["general.architecture"] != "llama") throw std::runtime_error("reference: not a llama model file");
  auto integer = [&](const std::string& key) {
    auto it = file.integers.find("llama." + key);
    if (it == file.integers.end()) throw std::runtime_error("reference: no llama." + key);
    return static_cast<uint32_t>(it->second);
  };
  auto number = [&](const std::string& key, float fallback) {
    auto it = file.floats.find("llama." + key);
    return it == file.floats.end() ? fallback : static_cast<float>(it->second);
  };
  // Returns a reference into the loaded file; the assignments below copy from it, so one tensor
  // can serve two weights.
  auto tensor = [&](const std::string& name) -> Vec& {
    auto it = file.tensors.find(name);
    if (it == file.tensors.end()) throw std::runtime_error("reference: no tensor " + name);
    return it->second.values;
  };
  Reference r;
  sim::model::Config& c = r.m_c;
  c.kind = Kind::Decoder;
  c.layers = integer("block_count");
  c.hidden = integer("embedding_length");
  c.heads = integer("attention.head_count");
  // Without the key, each query head has its own key and value head.
  c.kvHeads = file.integers.count("llama.attention.head_count_kv") ? integer("attention.head_count_kv") : c.heads;
  c.ffn = integer("feed_forward_length");
  // The zero test comes first, since the remainder by zero would be undefined.
  if (c.heads == 0 || c.hidden % c.heads != 0) throw std::runtime_error("reference: no head size");
  c.headDim = c.hidden / c.heads;
  // The rotary width, in dimensions, covers the whole head without the key.
  c.ropeDim = (file.integers.count("llama.rope.dimension_count") ? integer("rope.dimension_count") : c.headDim) / 2;
  c.ropeTheta = number("rope.freq_base", 10000.0f);
  c.normEps = number("attention.layer_norm_rms_epsilon", 1e-5f);
  c.position = Position::PositionIds;
  c.layerBegin = 0;
  c.layerEnd = c.layers;
  const auto embedding = file.tensors.find("token_embd.weight");
  if (embedding == file.tensors.end() || embedding->second.dims.size() != 2) throw std::runtime_error("reference: no token_embd.weight");
  // The loader's dims give the number of rows first, so dims[0] is the vocabulary size.
  c.vocab = static_cast<uint32_t>(embedding->second.dims[0]);
  // Makes project() rotate neighbouring values (2i, 2i + 1), where models from a context binary
  // keep the member's default.
  r.m_adjacentPairs = true;
  r.m_w[sim::model::kEmbed] = tensor("token_embd.weight");
  for (uint32_t l = 0; l < c.layers; ++l) {
    const std::string blk = "blk." + std::to_string(l) + ".";
    // Pairs of the weight name used here and the tensor name in the file, without the block prefix
    // and the .weight suffix.
    const std::pair<const char*, const char*> names[] = {
        {"attn_norm", "attn_norm"}, {"wq", "attn_q"},   {"wk", "attn_k"},     {"wv", "attn_v"},    {"wo", "attn_output"},
        {"mlp_norm", "ffn_norm"},   {"w_gate", "ffn_gate"}, {"w_up", "ffn_up"}, {"w_down", "ffn_down"}};
    for (const auto& [ours, published] : names)
      r.m_w[sim::model::layerWeight(l, ours)] = tensor(blk + published + ".weight");
  }
  r.m_w[sim::model::kFinalNorm] = tensor("output_norm.weight");
  // A file without output.weight shares the embedding table as its output matrix.
  r.m_w[sim::model::kLmHead] = file.tensors.count("output.weight") ? tensor("output.weight") : tensor("token_embd.weight");
  return r;
}

// Reads an adapter section, itself a context binary, into a map by name. Offsets count from the
// start of the section, and the first copy of a repeated name is kept.
std::map<std::string, Vec> Reference::sectionWeights(const std::vector<uint8_t>& sectionBytes) {
  sim::ContextBinary b;
  std::string error;
  if (!sim::parseContextBinary(sectionBytes.data(), sectionBytes.size(), b, &error))
    throw std::runtime_error(error);
  std::map<std::string, Vec> adapter;
  for (const auto& g : b.graphs)
    for (const auto& wd : g.weights)
      if (!adapter.count(wd.name)) adapter[wd.name] = sim::model::readWeight(wd, sectionBytes.data() + wd.dataOffset);
  return adapter;
}

void Reference::mergeAdapter(const std::vector<uint8_t>& sectionBytes) {
  const auto adapter = sectionWeights(sectionBytes);
  // Uses the strength stored in the section. A section without that weight makes at() throw
  // std::out_of_range.
  mergeAdapter(sectionBytes, adapter.at(sim::model::kLoraAlpha).at(0));
}

void Reference::mergeAdapter(const std::vector<uint8_t>& sectionBytes, float alpha) {
  const auto adapter = sectionWeights(sectionBytes);
  // The return type is spelled out so that the lambdas hand over references into the map, which
  // outlives the call, and not copies.
  mergeLayers([&](uint32_t l) -> const Vec& { return adapter.at(sim::model::layerWeight(l, "lora_a")); },
              [&](uint32_t l) -> const Vec& { return adapter.at(sim::model::layerWeight(l, "lora_b")); }, alpha);
}

void Reference::mergeAdapterInputs(const std::map<std::string, Vec>& inputs, float alpha) {
  // The flag in the input name selects the matrix: false for the first factor, true for the
  // second.
  mergeLayers([&](uint32_t l) -> const Vec& { return inputs.at(sim::model::loraInputName(l, false)); },
              [&](uint32_t l) -> const Vec& { return inputs.at(sim::model::loraInputName(l, true)); }, alpha);
}

// Adds alpha * B * A to each wq, with B as [Q][R], A as [R][D] and wq as [Q][D]. With R = 1, alpha
// = 2, B entry 0.5 and A entry 3, the weight grows by 3. Merging again adds on top; nothing is
// undone.
void Reference::mergeLayers(const LayerMatrix& a, const LayerMatrix& b, float alpha) {
  const uint32_t D = m_c.hidden, Q = m_c.heads * m_c.headDim, R = m_c.loraRank;
  for (uint32_t l = 0; l < m_c.layers; ++l) {
    // Linear layers use the joint w_qkv matrix and have no wq to change.
    if (m_c.isLinear(l)) continue;
    const Vec& am = a(l);
    const Vec& bm = b(l);
    Vec& wq = m_w.at(sim::model::layerWeight(l, "wq"));
    for (uint32_t o = 0; o < Q; ++o)
      for (uint32_t i = 0; i < D; ++i) {
        double s = 0;
        for (uint32_t k = 0; k < R; ++k) s += static_cast<double>(bm[o * R + k]) * am[k * D + i];
        wq[o * D + i] += static_cast<float>(alpha * s);
      }
  }
}

const Vec& Reference::w(const std::string& name) const {
  auto it = m_w.find(name);
  if (it == m_w.end()) throw std::runtime_error("reference: no weight " + name);
  return it->second;
}

// Linear-attention layer over the whole sequence: causal depthwise convolution of q, k, v
// over the last convWidth steps (zeros before the start), then per head the state
// S_t = 0.9 S_{t-1} + k_t v_t^T with unit k, output S_t^T q_t with unit q.
void Reference::linearLayer(uint32_t l, std::vector<Vec>& x) const {
  // One row of C values holds the queries from 0, the keys from Q and the values from 2Q; the
  // offsets below rely on this order.
  const uint32_t E = m_c.headDim, H = m_c.heads, Q = H * E, C = 3 * Q, W = m_c.convWidth;
  const size_t n = x.size();
  // Projected for the whole sequence before any x[t] changes: the convolution at a later step
  // reads earlier rows, and those must come from the layer's input and not its output.
  std::vector<Vec> u(n);
  for (size_t t = 0; t < n; ++t)
    u[t] = apply(w(sim::model::layerWeight(l, "w_qkv")), norm(x[t], w(sim::model::layerWeight(l, "attn_norm")), m_c.normEps), C);
  const Vec& conv = w(sim::model::layerWeight(l, "conv"));
  std::vector<std::vector<double>> S(H, std::vector<double>(E * E, 0.0));
  for (size_t t = 0; t < n; ++t) {
    Vec c(C, 0.0f);
    for (uint32_t ch = 0; ch < C; ++ch) {
      double s = 0;
      // The bound is inclusive, so there are W + 1 taps: the current step and W before it. With W
      // = 3 and t = 1 the sources are -2, -1, 0 and 1, and the negative ones are skipped.
      for (uint32_t k = 0; k <= W; ++k) {
        const int64_t src = static_cast<int64_t>(t) - W + k;  // tap k sees step t - W + k
        if (src >= 0) s += static_cast<double>(conv[k * C + ch]) * u[static_cast<size_t>(src)][ch];
      }
      c[ch] = static_cast<float>(s);
    }
    Vec att(Q);
    for (uint32_t h = 0; h < H; ++h) {
      double qn = 0, kn = 0;
      for (uint32_t i = 0; i < E; ++i) {
        qn += static_cast<double>(c[h * E + i]) * c[h * E + i];
        kn += static_cast<double>(c[Q + h * E + i]) * c[Q + h * E + i];
      }
      // The small addend keeps an all-zero query or key from causing a division by zero.
      qn = std::sqrt(qn) + 1e-6;
      kn = std::sqrt(kn) + 1e-6;
      // The state takes in step t before the output is read, so each step also sees itself. Rows
      // of S follow the key, columns the value.
      for (uint32_t i = 0; i < E; ++i)
        for (uint32_t j = 0; j < E; ++j)
          S[h][i * E + j] = 0.9 * S[h][i * E + j] + c[Q + h * E + i] / kn * c[2 * Q + h * E + j];
      for (uint32_t j = 0; j < E; ++j) {
        double a = 0;
        for (uint32_t i = 0; i < E; ++i) a += S[h][i * E + j] * c[h * E + i];
        att[h * E + j] = static_cast<float>(a / qn);
      }
    }
    mlp(l, x[t], att);
  }
}

void Reference::mlp(uint32_t l, Vec& x, const Vec& att) const {
  // x is updated twice in place. The attention output is added first, and the normalization that
  // follows must see that sum.
  const Vec o = apply(w(sim::model::layerWeight(l, "wo")), att, m_c.hidden);
  for (uint32_t i = 0; i < m_c.hidden; ++i) x[i] += o[i];
  const Vec xn = norm(x, w(sim::model::layerWeight(l, "mlp_norm")), m_c.normEps);
  const Vec g = apply(w(sim::model::layerWeight(l, "w_gate")), xn, m_c.ffn);
  const Vec u = apply(w(sim::model::layerWeight(l, "w_up")), xn, m_c.ffn);
  // The gate is g times its sigmoid, multiplied by u: for g = 2 the factor is about 1.76, for g =
  // 0 it is 0.
  Vec hmid(m_c.ffn);
  for (uint32_t i = 0; i < m_c.ffn; ++i)
    hmid[i] = static_cast<float>(g[i] / (1.0 + std::exp(-static_cast<double>(g[i]))) * u[i]);
  const Vec d = apply(w(sim::model::layerWeight(l, "w_down")), hmid, m_c.hidden);
  for (uint32_t i = 0; i < m_c.hidden; ++i) x[i] += d[i];
}

void Reference::project(uint32_t l, const Vec& x, int64_t position, size_t t, Vec& q, Vec& k, Vec& v) const {
  const uint32_t E = m_c.headDim, H = m_c.heads, KH = m_c.kvHeads;
  const Vec xn = norm(x, w(sim::model::layerWeight(l, "attn_norm")), m_c.normEps);
  q = apply(w(sim::model::layerWeight(l, "wq")), xn, H * E);
  k = apply(w(sim::model::layerWeight(l, "wk")), xn, KH * E);
  v = apply(w(sim::model::layerWeight(l, "wv")), xn, KH * E);
  // A negative position means no rotation at all. Values are left unrotated in either case.
  if (position >= 0) {
    rope(q, H, E, m_c.ropeDim, m_c.ropeTheta, position, m_adjacentPairs);
    rope(k, KH, E, m_c.ropeDim, m_c.ropeTheta, position, m_adjacentPairs);
  }
  // The hooks receive the keys after rotation, in the form attention() uses. kvStoreAt also gets
  // the row index and takes precedence, so only one of the two is called.
  if (kvStoreAt) {
    kvStoreAt(l, true, t, k);
    kvStoreAt(l, false, t, v);
  } else if (kvStore) {
    kvStore(l, true, k);
    kvStore(l, false, v);
  }
}

Vec Reference::attention(const Vec& q, const std::vector<Vec>& k, const std::vector<Vec>& v, size_t count,
                      const std::vector<bool>* sees) const {
  const uint32_t E = m_c.headDim, H = m_c.heads, KH = m_c.kvHeads;
  Vec att(H * E, 0.0f);
  for (uint32_t h = 0; h < H; ++h) {
    // Maps query heads to shared key and value heads; KH must divide H. With 8 heads and 2 shared
    // ones, 8 / 2 = 4, so head 5 reads head 1.
    const uint32_t kh = h / (H / KH);
    std::vector<double> s;
    // s holds only the visible rows, and cols remembers which row each score belongs to.
    std::vector<size_t> cols;
    for (size_t j = 0; j < count; ++j) {
      if (sees && !(*sees)[j]) continue;
      double d = 0;
      for (uint32_t e = 0; e < E; ++e) d += static_cast<double>(q[h * E + e]) * k[j][kh * E + e];
      s.push_back(d / std::sqrt(static_cast<double>(E)));
      cols.push_back(j);
    }
    // The head's output then stays zero, which also avoids taking the maximum of an empty list.
    if (s.empty() || (m_c.flags & sim::model::kNoAttention)) continue;
    // Subtracting the maximum makes the largest exponential 1, so big scores cannot overflow.
    // Scores 1000 and 999 become 1 and 0.368, giving weights of about 0.73 and 0.27.
    const double mx = *std::max_element(s.begin(), s.end());
    double sum = 0;
    for (double& e : s) sum += (e = std::exp(e - mx));
    for (size_t i = 0; i < cols.size(); ++i)
      for (uint32_t e = 0; e < E; ++e)
        att[h * E + e] += static_cast<float>(s[i] / sum * v[cols[i]][kh * E + e]);
  }
  return att;
}

void Reference::layer(uint32_t l, std::vector<Vec>& x, const std::vector<int64_t>& positions,
                      const std::vector<std::vector<bool>>& attend) const {
  // Linear layers use neither positions nor the mask: they carry their order in the running state
  // and look only backwards.
  if (m_c.isLinear(l)) return linearLayer(l, x);
  const size_t n = x.size();
  std::vector<Vec> q(n), k(n), v(n);
  for (size_t t = 0; t < n; ++t) project(l, x[t], positions.empty() ? -1 : positions[t], t, q[t], k[t], v[t]);
  std::vector<Vec> atts(n);
  for (size_t t = 0; t < n; ++t) atts[t] = attention(q[t], k, v, n, &attend[t]);
  // Residual and MLP after every row's attention (the rows' q, k, v came from the input x).
  for (size_t t = 0; t < n; ++t) mlp(l, x[t], atts[t]);
}

const std::vector<float>& Reference::embeddingTable() const { return w(sim::model::kEmbed); }

std::vector<std::vector<float>> Reference::decode(const std::vector<int32_t>& tokens) const {
  // This kind has no layers to run; its logits depend on the row index alone.
  if (m_c.kind == Kind::PositionKeyed) return positionKeyed(tokens);
  return decodeRows(tableRows(tokens));
}

std::vector<std::vector<float>> Reference::positionKeyed(const std::vector<int32_t>& tokens) const {
  // Row p peaks at the table's token for p, whatever the tokens.
  const Vec& table = w(sim::model::kPositionTable);
  std::vector<Vec> logits(tokens.size(), Vec(m_c.vocab, 0.0f));
  // Rows past the end of the table keep all-zero logits.
  for (size_t p = 0; p < tokens.size() && p < table.size(); ++p)
    logits[p][static_cast<size_t>(table[p])] = sim::model::kPositionPeak;
  return logits;
}

std::vector<Vec> Reference::tableRows(const std::vector<int32_t>& tokens) const {
  const uint32_t D = m_c.hidden;
  // Token t starts at t * D: with D = 64, token 3 copies values 192 to 255. Ids are not checked
  // here, so they must lie within the table.
  const Vec& emb = embeddingTable();
  std::vector<Vec> x(tokens.size(), Vec(D));
  for (size_t t = 0; t < tokens.size(); ++t)
    std::copy(emb.begin() + static_cast<long>(tokens[t]) * D, emb.begin() + static_cast<long>(tokens[t] + 1) * D, x[t].begin());
  return x;
}

std::vector<std::vector<float>> Reference::decodeRows(const std::vector<std::vector<float>>& rows) const {
  return forwardRows(rows, sim::model::kLmHead).logits;
}

// The head name selects the output matrix, so different heads can be applied to the same hidden
// states. Those are returned after the final normalization.
Reference::Forward Reference::forwardRows(const std::vector<std::vector<float>>& rows, const std::string& head) const {
  if (m_c.kind != Kind::Decoder) throw std::runtime_error("reference: not a decoder");
  const size_t n = rows.size();
  for (const Vec& r : rows)
    if (r.size() != m_c.hidden) throw std::runtime_error("reference: row of the wrong width");
  std::vector<Vec> x = rows;
  std::vector<int64_t> pos;
  // Left empty when the model has no positions, which layer() turns into -1 for each row.
  if (m_c.position != Position::None)
    for (size_t t = 0; t < n; ++t) pos.push_back(static_cast<int64_t>(t));
  // Row i may attend rows 0 to i, itself included.
  std::vector<std::vector<bool>> causal(n, std::vector<bool>(n));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j <= i; ++j) causal[i][j] = true;
  for (uint32_t l = 0; l < m_c.layers; ++l) layer(l, x, pos, causal);
  Forward f;
  for (size_t t = 0; t < n; ++t) {
    f.hidden.push_back(norm(x[t], w(sim::model::kFinalNorm), m_c.normEps));
    f.logits.push_back(apply(w(head), f.hidden.back(), m_c.vocab));
  }
  return f;
}

// Returns the given tokens followed by the chosen ones. On equal logits max_element takes the
// first, so the lowest id wins.
std::vector<int32_t> Reference::greedy(std::vector<int32_t> tokens, int steps) const {
  if (m_c.kind == Kind::PositionKeyed) {
    for (int s = 0; s < steps; ++s) {
      const Vec last = positionKeyed(tokens).back();
      tokens.push_back(static_cast<int32_t>(std::max_element(last.begin(), last.end()) - last.begin()));
    }
    return tokens;
  }
  const auto chosen = greedyRows(tableRows(tokens), steps, [this](int32_t token) { return tableRows({token})[0]; });
  tokens.insert(tokens.end(), chosen.begin(), chosen.end());
  return tokens;
}

// Returns only the chosen tokens. rowOf supplies the input row for each one, which lets the caller
// use rows that are not from the embedding table.
std::vector<int32_t> Reference::greedyRows(std::vector<std::vector<float>> rows, int steps,
                                           const RowOf& rowOf) const {
  std::vector<int32_t> chosen;
  const auto choose = [&chosen](const Vec& logits) {
    chosen.push_back(static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
  };
  if (m_c.kind != Kind::Decoder) throw std::runtime_error("reference: not a decoder");
  bool linear = false;
  for (uint32_t l = 0; l < m_c.layers; ++l) linear = linear || m_c.isLinear(l);
  // Linear layers depend on convolution history and a state that the kept keys and values below do
  // not hold, so the whole sequence is run again for each step.
  if (linear || rows.empty()) {
    for (int s = 0; s < steps; ++s) {
      choose(decodeRows(rows).back());
      rows.push_back(rowOf(chosen.back()));
    }
    return chosen;
  }
  // Row by row: each row goes through every layer once, attending the keys and values the rows
  // before it left there. Row t of a forward pass over the whole sequence sees only rows up to
  // t, so these are its operations, in its order, and the same logits.
  std::vector<std::vector<Vec>> keys(m_c.layers), values(m_c.layers);
  const auto append = [&](Vec x, bool logits) {
    // The number of rows already kept is the position of the new one.
    const size_t t = keys[0].size();
    for (uint32_t l = 0; l < m_c.layers; ++l) {
      Vec q, k, v;
      project(l, x, m_c.position != Position::None ? static_cast<int64_t>(t) : -1, t, q, k, v);
      // Stored before attention() runs, because the row attends itself; hence the count t + 1. No
      // mask is needed, as nothing later has been stored yet.
      keys[l].push_back(std::move(k));
      values[l].push_back(std::move(v));
      mlp(l, x, attention(q, keys[l], values[l], t + 1, nullptr));
    }
    if (logits) choose(apply(w(sim::model::kLmHead), norm(x, w(sim::model::kFinalNorm), m_c.normEps), m_c.vocab));
  };
  // Only the last given row picks a token; the others just leave their keys and values.
  for (size_t r = 0; r < rows.size(); ++r) append(std::move(rows[r]), r + 1 == rows.size() && steps > 0);
  // Starts at 1 because the last given row already chose the first token: with 3 steps, two more
  // come from here.
  for (int s = 1; s < steps; ++s) append(rowOf(chosen.back()), true);
  if (steps > 0) rowOf(chosen.back());  // as often as the whole-sequence form asks for rows
  return chosen;
}

Reference::Encoded Reference::encodeText(const std::vector<int32_t>& tokens,
                                         const std::vector<int32_t>& types,
                                         const std::vector<int32_t>& positions,
                                         const std::vector<bool>& mask) const {
  const uint32_t D = m_c.hidden;
  const Vec& emb = embeddingTable();
  std::vector<Vec> rows(tokens.size(), Vec(D));
  for (size_t t = 0; t < tokens.size(); ++t)
    std::copy(emb.begin() + static_cast<long>(tokens[t]) * D, emb.begin() + static_cast<long>(tokens[t] + 1) * D, rows[t].begin());
  // Only token embeddings are filled in so far; encodeRows() adds positions and types.
  return encodeRows(rows, types, positions, mask);
}

Reference::Encoded Reference::encodeRows(const std::vector<std::vector<float>>& rows,
                                         const std::vector<int32_t>& types,
                                         const std::vector<int32_t>& positions,
                                         const std::vector<bool>& mask) const {
  if (m_c.kind != Kind::TextEncoder) throw std::runtime_error("reference: not a text encoder");
  const size_t n = rows.size();
  const uint32_t D = m_c.hidden;
  std::vector<Vec> x = rows;
  for (size_t t = 0; t < n; ++t) {
    if (x[t].size() != D) throw std::runtime_error("reference: row of the wrong width");
    for (uint32_t i = 0; i < D; ++i) {
      // Positions are learned rows added to the input, which is why layer() gets none to rotate
      // by. An empty types list skips the type embedding.
      x[t][i] += w(sim::model::kPosEmbed)[static_cast<size_t>(positions[t]) * D + i];
      if (!types.empty()) x[t][i] += w(sim::model::kTypeEmbed)[static_cast<size_t>(types[t]) * D + i];
    }
  }
  // Each row gets the same mask, so masked rows are hidden as columns but are still computed and
  // returned.
  std::vector<std::vector<bool>> attend(n, mask);
  for (uint32_t l = 0; l < m_c.layers; ++l) layer(l, x, {}, attend);
  Encoded e;
  e.pooled.assign(D, 0.0f);
  size_t count = 0;
  for (size_t t = 0; t < n; ++t) {
    e.sequence.push_back(norm(x[t], w(sim::model::kFinalNorm), m_c.normEps));
    if (!mask[t]) continue;
    ++count;
    for (uint32_t i = 0; i < D; ++i) e.pooled[i] += e.sequence.back()[i];
  }
  // The mean covers unmasked rows only: with the mask {1, 1, 0} the sum is divided by 2. If no row
  // counts, the result is zero and nothing is divided.
  for (float& v : e.pooled) v = count ? v / static_cast<float>(count) : 0.0f;
  return e;
}

std::vector<std::vector<float>> Reference::encodeImage(const std::vector<std::vector<float>>& patches,
                                                       const std::vector<std::vector<bool>>& attend) const {
  const size_t n = patches.size();
  std::vector<Vec> x;
  for (const auto& p : patches) x.push_back(apply(w(sim::model::kPatchEmbed), p, m_c.hidden));
  std::vector<int64_t> pos;
  if (m_c.position != Position::None)
    for (size_t t = 0; t < n; ++t) pos.push_back(static_cast<int64_t>(t));
  // An empty attend means that each patch sees all patches, with no causal order.
  const std::vector<std::vector<bool>> all = attend.empty() ? std::vector<std::vector<bool>>(n, std::vector<bool>(n, true)) : attend;
  for (uint32_t l = 0; l < m_c.layers; ++l) layer(l, x, pos, all);
  std::vector<Vec> out;
  for (const auto& v : x)
    out.push_back(apply(w(sim::model::kProjection), norm(v, w(sim::model::kFinalNorm), m_c.normEps), m_c.outDim));
  return out;
}

}  // namespace tevra::test::ref
