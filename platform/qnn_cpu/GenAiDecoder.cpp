/*
 * Runs a llama decoder with plain float loops over weights taken from a GGUF file. load checks the
 * hyper-parameters and moves the weight tables out of the parsed file, reserve sizes the scratch,
 * and run carries token or embedding rows through the layers. For each layer and row, run
 * normalises, projects and rotates, stores key and value in the caller's caches, attends over the
 * positions up to that row and applies the gated feed-forward step. The weights stay fixed after
 * load, but all runs of one Decoder share its scratch, so they must not overlap, and reserve has
 * to come first.
 */
#include "GenAiDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "GgufTensors.hpp"
#include "SimFormats.hpp"

namespace tevra::sim::genai {
namespace {

// Values per scale in an 8-bit cache. store and attend both divide by it and the caller's scale
// buffers are shaped by it, so changing it changes the cache layout.
constexpr uint32_t kBlock = 32;

// Returning false lets a caller write "return fail(...)"; a null error just drops the text.
bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// y = W x for W of [rows][cols], accumulated in double.
void apply(const std::vector<float>& w, const float* x, uint32_t rows, uint32_t cols, float* y) {
  // x and y must be different buffers, because each output row reads all of x after earlier rows
  // of y have been written.
  for (uint32_t o = 0; o < rows; ++o) {
    const float* wr = &w[static_cast<size_t>(o) * cols];
    double s = 0;
    for (uint32_t i = 0; i < cols; ++i) s += static_cast<double>(wr[i]) * x[i];
    y[o] = static_cast<float>(s);
  }
}

// Divides by the root of the mean square, then applies the learned gain g. For x = (3, 4) and
// gains of 1 the mean square is 12.5, giving about (0.85, 1.13). eps keeps an all-zero row from
// dividing by zero.
void rmsNorm(const float* x, const std::vector<float>& g, uint32_t n, float eps, float* y) {
  double ss = 0;
  for (uint32_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * x[i];
  const double k = 1.0 / std::sqrt(ss / n + eps);
  for (uint32_t i = 0; i < n; ++i) y[i] = static_cast<float>(x[i] * k * g[i]);
}

int8_t quantize(float x, float inverse) {
  const float r = std::round(x * inverse);  // halves away from zero
  // The clamp has to come before the cast, since converting a float outside the int8 range is
  // undefined. A product of 2.5 becomes 3 and -2.5 becomes -3.
  return static_cast<int8_t>(std::clamp(r, -128.0f, 127.0f));
}

}  // namespace

std::unique_ptr<Decoder> Decoder::load(const std::string& path, std::string* error) {
  gguf::Model file;
  if (!gguf::load(path, file, error)) return nullptr;
  auto it = file.texts.find("general.architecture");
  if (it == file.texts.end() || it->second != "llama") {
    fail(error, "not a llama model file: " + path);
    return nullptr;
  }
  auto integer = [&](const char* key, uint64_t fallback) {
    auto found = file.integers.find(std::string("llama.") + key);
    return static_cast<uint32_t>(found == file.integers.end() ? fallback : found->second);
  };
  auto number = [&](const char* key, float fallback) {
    auto found = file.floats.find(std::string("llama.") + key);
    return found == file.floats.end() ? fallback : static_cast<float>(found->second);
  };
  auto d = std::unique_ptr<Decoder>(new Decoder);
  Shape& s = d->m_shape;
  s.layers = integer("block_count", 0);
  s.hidden = integer("embedding_length", 0);
  s.heads = integer("attention.head_count", 0);
  // Depends on heads being read first: without the key, every query head gets a KV head of its
  // own.
  s.kvHeads = integer("attention.head_count_kv", s.heads);
  s.ffn = integer("feed_forward_length", 0);
  s.ropeTheta = number("rope.freq_base", 10000.0f);
  s.normEps = number("attention.layer_norm_rms_epsilon", 1e-5f);
  auto aos = file.texts.find("model.operation.rope_complex_organization");
  s.aos = aos != file.texts.end() && aos->second == "AoS";
  // The zero tests stand first so that short-circuiting keeps the remainders from dividing by
  // zero. The remainders guarantee whole heads, a whole number of query heads per KV head (attend
  // divides by it) and an even head size for the rotary pairs. Hidden 2048 with 32 heads and 8 KV
  // heads passes: head size 64, four query heads per KV head.
  if (s.layers == 0 || s.hidden == 0 || s.heads == 0 || s.kvHeads == 0 || s.ffn == 0 || s.hidden % s.heads != 0 ||
      s.heads % s.kvHeads != 0 || (s.hidden / s.heads) % 2 != 0) {
    fail(error, "unusable llama hyper-parameters in " + path);
    return nullptr;
  }
  s.headDim = s.hidden / s.heads;
  const uint32_t rotary = integer("rope.dimension_count", s.headDim);
  if (rotary == 0 || rotary % 2 != 0 || rotary > s.headDim) {
    fail(error, "llama.rope.dimension_count " + std::to_string(rotary) + " is odd, zero or larger than the head size " +
                    std::to_string(s.headDim) + " in " + path);
    return nullptr;
  }
  s.ropePairs = rotary / 2;
  const uint32_t Q = s.heads * s.headDim, K = s.kvHeads * s.headDim;

  std::string missing;
  // Moves the values out, so each name can be taken only once. On a missing tensor or other
  // dimensions it returns an empty table and remembers the first such name; loading goes on and
  // the check after the layer loop turns that into one error.
  auto take = [&](const std::string& name, std::vector<uint64_t> dims) -> std::vector<float> {
    auto t = file.tensors.find(name);
    if (t == file.tensors.end() || t->second.dims != dims) {
      if (missing.empty()) missing = name;
      return {};
    }
    return std::move(t->second.values);
  };
  auto embed = file.tensors.find("token_embd.weight");
  if (embed == file.tensors.end() || embed->second.dims.size() != 2 || embed->second.dims[1] != s.hidden) {
    fail(error, "no token_embd.weight of the embedding width in " + path);
    return nullptr;
  }
  // The vocabulary size comes from the embedding table itself rather than from a metadata key, so
  // it must be set before the calls to take that use it as a dimension.
  s.vocab = static_cast<uint32_t>(embed->second.dims[0]);
  s.tied = !file.tensors.count("output.weight");
  d->m_embed = take("token_embd.weight", {s.vocab, s.hidden});
  // The tied case copies m_embed, so it must follow the line that fills it.
  d->m_head = s.tied ? d->m_embed : take("output.weight", {s.vocab, s.hidden});
  d->m_finalNorm = take("output_norm.weight", {s.hidden});
  for (uint32_t l = 0; l < s.layers; ++l) {
    const std::string blk = "blk." + std::to_string(l) + ".";
    Layer layer;
    layer.attnNorm = take(blk + "attn_norm.weight", {s.hidden});
    layer.wq = take(blk + "attn_q.weight", {Q, s.hidden});
    layer.wk = take(blk + "attn_k.weight", {K, s.hidden});
    layer.wv = take(blk + "attn_v.weight", {K, s.hidden});
    layer.wo = take(blk + "attn_output.weight", {s.hidden, Q});
    layer.ffnNorm = take(blk + "ffn_norm.weight", {s.hidden});
    layer.wGate = take(blk + "ffn_gate.weight", {s.ffn, s.hidden});
    layer.wUp = take(blk + "ffn_up.weight", {s.ffn, s.hidden});
    layer.wDown = take(blk + "ffn_down.weight", {s.hidden, s.ffn});
    // Only queries and keys rotate, so only their rows are permuted. Both need the same
    // permutation, or their dot products would pair unrelated elements. The test on missing keeps
    // the permutation away from tables that take returned empty.
    if (!s.aos && missing.empty()) {
      gguf::halfSplitRows(layer.wq, s.heads, s.headDim, rotary, s.hidden);
      gguf::halfSplitRows(layer.wk, s.kvHeads, s.headDim, rotary, s.hidden);
    }
    d->m_layers.push_back(std::move(layer));
  }
  if (!missing.empty()) {
    fail(error, "tensor " + missing + " missing or of the wrong shape in " + path);
    return nullptr;
  }
  const uint32_t pairs = s.ropePairs;
  // Holds the divisors theta^(i / pairs), which rope divides the position by. Theta 10000 with 4
  // pairs gives 1, 10, 100 and 1000.
  for (uint32_t i = 0; i < pairs; ++i)
    d->m_inverseFrequency.push_back(std::pow(static_cast<double>(s.ropeTheta), static_cast<double>(i) / pairs));
  return d;
}

void Decoder::reserve(uint32_t rows) {
  const Shape& s = m_shape;
  m_reserved = rows;
  // Only m_x holds a row for each position of a run; the other buffers hold a single row, since
  // run finishes one row of a layer before starting the next. m_scores is not sized here but grown
  // by attend.
  m_x.assign(static_cast<size_t>(rows) * s.hidden, 0.0f);
  m_xn.assign(s.hidden, 0.0f);
  m_q.assign(static_cast<size_t>(s.heads) * s.headDim, 0.0f);
  m_k.assign(static_cast<size_t>(s.kvHeads) * s.headDim, 0.0f);
  m_v.assign(m_k.size(), 0.0f);
  m_att.assign(m_q.size(), 0.0f);
  m_o.assign(s.hidden, 0.0f);
  m_gate.assign(s.ffn, 0.0f);
  m_up.assign(s.ffn, 0.0f);
  m_down.assign(s.hidden, 0.0f);
  m_row.assign(s.headDim, 0.0f);
  m_logits.assign(s.vocab, 0.0f);
}

// Pairs (i, i + pairs), or (2i, 2i + 1) with "AoS", turn by position / theta^(i / pairs); the
// dimensions from 2 * pairs on keep their values.
void Decoder::rope(float* v, uint32_t heads, uint32_t position) const {
  const uint32_t E = m_shape.headDim, pairs = m_shape.ropePairs;
  for (uint32_t h = 0; h < heads; ++h) {
    float* x = v + static_cast<size_t>(h) * E;
    for (uint32_t i = 0; i < pairs; ++i) {
      const double a = static_cast<double>(position) / m_inverseFrequency[i];
      const double c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
      // With 2 pairs and theta 10000, position 1 turns elements (0, 2) by 1 radian and (1, 3) by
      // 0.01 in the split order; with aos the pairs are (0, 1) and (2, 3). The choice must match
      // what load did to the rows of wq and wk.
      const uint32_t i0 = m_shape.aos ? 2 * i : i, i1 = m_shape.aos ? 2 * i + 1 : i + pairs;
      // Both old values are copied first, because the second assignment still needs x0 after x[i0]
      // has been overwritten.
      const double x0 = x[i0], x1 = x[i1];
      x[i0] = static_cast<float>(x0 * c - x1 * s);
      x[i1] = static_cast<float>(x1 * c + x0 * s);
    }
  }
}

// Writes the row's keys and values at `position` of every KV head; 8-bit caches take one
// scale per block of 32, largest magnitude / 127.
void Decoder::store(const Run& run, uint32_t layer, uint32_t position, const float* k, const float* v) const {
  const uint32_t E = m_shape.headDim, H = m_shape.kvHeads, blocks = E / kBlock;
  for (uint32_t h = 0; h < H; ++h) {
    // attend computes the same row index, so the two must change together. With 8 KV heads and
    // 1024 cache rows, layer 1, head 2, position 5 is row (1 * 8 + 2) * 1024 + 5 = 10245.
    const size_t row = (static_cast<size_t>(layer) * H + h) * run.cacheRows + position;
    for (int which = 0; which < 2; ++which) {
      const float* src = (which == 0 ? k : v) + static_cast<size_t>(h) * E;
      if (!run.quantized) {
        std::memcpy(static_cast<float*>(which == 0 ? run.keys : run.values) + row * E, src, E * sizeof(float));
        continue;
      }
      auto* codes = static_cast<int8_t*>(which == 0 ? run.keys : run.values) + row * E;
      float* scales = (which == 0 ? run.keyScales : run.valueScales) + row * blocks;
      for (uint32_t b = 0; b < blocks; ++b) {
        float largest = 0;
        for (uint32_t j = 0; j < kBlock; ++j) largest = std::max(largest, std::fabs(src[b * kBlock + j]));
        const float scale = largest / 127.0f;
        // An all-zero block has scale 0; an inverse of 0 then yields zero codes instead of a
        // division by zero. With a largest magnitude of 2.54 the scale is 0.02, and a value of 1.0
        // is stored as code 50.
        const float inverse = scale == 0 ? 0.0f : 1.0f / scale;
        for (uint32_t j = 0; j < kBlock; ++j) codes[b * kBlock + j] = quantize(src[b * kBlock + j], inverse);
        scales[b] = scale;
      }
    }
  }
}

void Decoder::attend(const Run& run, uint32_t layer, uint32_t position, const float* q, float* out) {
  const uint32_t E = m_shape.headDim, H = m_shape.heads, KH = m_shape.kvHeads, blocks = E / kBlock;
  // Includes the row's own position, so store must have written it before attend is called. Later
  // positions are never read, which makes the attention causal without a mask.
  const uint32_t n = position + 1;
  if (m_scores.size() < n) m_scores.resize(n);
  // For 8-bit caches the row is decoded into m_row and that buffer is returned, so the pointer
  // holds only until the next call. Both loops below finish with one row before asking for
  // another.
  auto rowOf = [&](void* cache, float* scales, uint32_t kh, uint32_t p) -> const float* {
    const size_t row = (static_cast<size_t>(layer) * KH + kh) * run.cacheRows + p;
    if (!run.quantized) return static_cast<const float*>(cache) + row * E;
    const int8_t* codes = static_cast<const int8_t*>(cache) + row * E;
    for (uint32_t e = 0; e < E; ++e) m_row[e] = static_cast<float>(codes[e]) * scales[row * blocks + e / kBlock];
    return m_row.data();
  };
  for (uint32_t h = 0; h < H; ++h) {
    // Neighbouring query heads share a KV head: with 32 heads and 8 KV heads, heads 0 to 3 use KV
    // head 0 and head 5 uses KV head 1.
    const uint32_t kh = h / (H / KH);
    const float* qh = q + static_cast<size_t>(h) * E;
    double largest = -INFINITY;
    for (uint32_t p = 0; p < n; ++p) {
      const float* kr = rowOf(run.keys, run.keyScales, kh, p);
      double d = 0;
      for (uint32_t e = 0; e < E; ++e) d += static_cast<double>(qh[e]) * kr[e];
      m_scores[p] = d / std::sqrt(static_cast<double>(E));
      largest = std::max(largest, m_scores[p]);
    }
    double sum = 0;
    // Subtracting the largest score keeps the exponentials at or below 1, so they can't overflow,
    // and the sum is at least 1. Scores of 1000 and 999 become 1 and 0.368, which gives weights of
    // 0.731 and 0.269.
    for (uint32_t p = 0; p < n; ++p) sum += (m_scores[p] = std::exp(m_scores[p] - largest));
    float* oh = out + static_cast<size_t>(h) * E;
    std::fill(oh, oh + E, 0.0f);
    for (uint32_t p = 0; p < n; ++p) {
      const float* vr = rowOf(run.values, run.valueScales, kh, p);
      for (uint32_t e = 0; e < E; ++e) oh[e] += static_cast<float>(m_scores[p] / sum * vr[e]);
    }
  }
}

bool Decoder::run(const Run& run, std::string* error) {
  const Shape& s = m_shape;
  // All refusals happen before the layer loop, so a run that returns false has not touched the
  // caches or the output; only m_x may have changed.
  if (run.rows > m_reserved) return fail(error, "more rows than the graph holds");
  if (run.quantized && s.headDim % kBlock != 0) return fail(error, "8-bit caches need a head size of a multiple of 32");
  // Added in 64 bits, because past + rows could wrap in 32 bits and slip under the limit.
  if (static_cast<uint64_t>(run.past) + run.rows > run.cacheRows) return fail(error, "positions beyond the cache");
  // The column count alone picks the kind of output. Should vocabulary and hidden size be equal,
  // the output is taken as logits.
  const bool logits = run.outColumns == s.vocab;
  if (!logits && run.outColumns != s.hidden) return fail(error, "output of neither vocabulary nor hidden columns");
  if (!logits && run.rows > run.outRows) return fail(error, "more rows than the output holds");
  for (uint32_t r = 0; r < run.rows; ++r) {
    float* x = &m_x[static_cast<size_t>(r) * s.hidden];
    // Token ids win when both pointers are set; embeddings are read only when tokens is null.
    if (run.tokens) {
      const int32_t t = run.tokens[r];
      if (t < 0 || static_cast<uint32_t>(t) >= s.vocab) return fail(error, "token id beyond the vocabulary");
      std::memcpy(x, &m_embed[static_cast<size_t>(t) * s.hidden], s.hidden * sizeof(float));
    } else {
      std::memcpy(x, run.embeddings + static_cast<size_t>(r) * s.hidden, s.hidden * sizeof(float));
    }
  }
  const uint32_t Q = s.heads * s.headDim, K = s.kvHeads * s.headDim;
  for (uint32_t l = 0; l < s.layers; ++l) {
    const Layer& w = m_layers[l];
    // Row by row: a row attends the positions before it, already stored for this layer.
    for (uint32_t r = 0; r < run.rows; ++r) {
      float* x = &m_x[static_cast<size_t>(r) * s.hidden];
      const uint32_t position = run.past + r;
      rmsNorm(x, w.attnNorm, s.hidden, s.normEps, m_xn.data());
      apply(w.wq, m_xn.data(), Q, s.hidden, m_q.data());
      apply(w.wk, m_xn.data(), K, s.hidden, m_k.data());
      apply(w.wv, m_xn.data(), K, s.hidden, m_v.data());
      rope(m_q.data(), s.heads, position);
      rope(m_k.data(), s.kvHeads, position);
      store(run, l, position, m_k.data(), m_v.data());
      attend(run, l, position, m_q.data(), m_att.data());
      apply(w.wo, m_att.data(), s.hidden, Q, m_o.data());
      for (uint32_t i = 0; i < s.hidden; ++i) x[i] += m_o[i];
      rmsNorm(x, w.ffnNorm, s.hidden, s.normEps, m_xn.data());
      apply(w.wGate, m_xn.data(), s.ffn, s.hidden, m_gate.data());
      apply(w.wUp, m_xn.data(), s.ffn, s.hidden, m_up.data());
      // Each gate value g becomes g * sigmoid(g) and then multiplies the matching value of m_up. A
      // gate of 2 gives 2 / (1 + e^-2), about 1.76; a gate of 0 shuts its channel.
      for (uint32_t i = 0; i < s.ffn; ++i)
        m_gate[i] = static_cast<float>(m_gate[i] / (1.0 + std::exp(-static_cast<double>(m_gate[i]))) * m_up[i]);
      apply(w.wDown, m_gate.data(), s.hidden, s.ffn, m_down.data());
      for (uint32_t i = 0; i < s.hidden; ++i) x[i] += m_down[i];
    }
  }
  auto put = [&](uint32_t outRow, const float* values) {
    for (uint32_t c = 0; c < run.outColumns; ++c) {
      const size_t at = static_cast<size_t>(outRow) * run.outColumns + c;
      if (run.outHalf) static_cast<uint16_t*>(run.out)[at] = floatToHalf(values[c]);
      else static_cast<float*>(run.out)[at] = values[c];
    }
  };
  if (logits) {
    // The last rows' logits fill the last output rows.
    const uint32_t m = std::min(run.rows, run.outRows);
    // With 5 rows and 2 output rows, rows 3 and 4 go to output rows 0 and 1. With 2 rows and 5
    // output rows they go to output rows 3 and 4, and output rows 0 to 2 keep what they held.
    for (uint32_t j = 0; j < m; ++j) {
      rmsNorm(&m_x[static_cast<size_t>(run.rows - m + j) * s.hidden], m_finalNorm, s.hidden, s.normEps, m_xn.data());
      apply(m_head, m_xn.data(), s.vocab, s.hidden, m_logits.data());
      put(run.outRows - m + j, m_logits.data());
    }
  } else {
    for (uint32_t r = 0; r < run.rows; ++r) {
      rmsNorm(&m_x[static_cast<size_t>(r) * s.hidden], m_finalNorm, s.hidden, s.normEps, m_xn.data());
      put(r, m_xn.data());
    }
  }
  return true;
}

}  // namespace tevra::sim::genai
