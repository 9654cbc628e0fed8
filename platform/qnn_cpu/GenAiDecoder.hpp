// The network of the CPU backend stand-in's "GenAiTransformer" node: a llama decoder over
// the tensors of a GGUF model file (platform/gguf), run on the caller's KV cache. Keys and
// values of layer l, KV head h and position p are the row ((l * H + h) * rows + p) of the
// caches, float32 or 8-bit with one float32 scale per 32 values of a row.
//
// Rotary positions: the file holds query and key rows in the published pair-interleaved
// order, over the first "rope.dimension_count" rows of a head (all of them without the key);
// the rows after that width take no rotation. By default the rows within the width are
// permuted at load so that its halves rotate together (keys cached half-split); with "AoS"
// files the order stays and adjacent pairs rotate.
// Scratch buffers are made once for the largest run, so a run allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tevra::sim::genai {

struct Shape {
  uint32_t layers = 0, hidden = 0, heads = 0, kvHeads = 0, headDim = 0, ffn = 0, vocab = 0;
  uint32_t ropePairs = 0;  // rotated pairs per head: half the file's rotary dimension count
  float ropeTheta = 10000.0f, normEps = 1e-5f;
  bool aos = false;   // adjacent rotary pairs, file order kept
  bool tied = false;  // no "output.weight": the head is the embedding table
};

// One execution's buffers, as the graph's tensors hold them.
struct Run {
  const int32_t* tokens = nullptr;   // `rows` token ids, or
  const float* embeddings = nullptr;  // `rows` rows of hidden values
  uint32_t rows = 0;
  uint32_t past = 0;  // position of the first row
  // Caches of [layers, kvHeads, cacheRows, headDim]; int8 ones with scales of
  // [layers, kvHeads, cacheRows, headDim / 32].
  void* keys = nullptr;
  void* values = nullptr;
  float* keyScales = nullptr;
  float* valueScales = nullptr;
  bool quantized = false;
  uint32_t cacheRows = 0;
  // Output rows of `outColumns` values (float32, or binary16 when `outHalf`): logits of the
  // last rows in the last output rows (vocabulary columns), or the final hidden rows from
  // row 0 (hidden columns).
  void* out = nullptr;
  uint32_t outRows = 0;
  uint32_t outColumns = 0;
  bool outHalf = false;
};

class Decoder {
 public:
  // Reads the model file; null with a reason when it is no llama file this decoder can run.
  static std::unique_ptr<Decoder> load(const std::string& path, std::string* error);

  const Shape& shape() const { return m_shape; }
  // Scratch for runs of up to `rows` rows.
  void reserve(uint32_t rows);
  // False with a reason for a run the buffers cannot hold (rows beyond the reserve, positions
  // beyond the cache, token ids beyond the vocabulary, an output of other columns).
  bool run(const Run& run, std::string* error);

 private:
  struct Layer {
    std::vector<float> attnNorm, wq, wk, wv, wo, ffnNorm, wGate, wUp, wDown;
  };
  void rope(float* v, uint32_t heads, uint32_t position) const;
  void store(const Run& run, uint32_t layer, uint32_t position, const float* k, const float* v) const;
  void attend(const Run& run, uint32_t layer, uint32_t position, const float* q, float* out);

  Shape m_shape;
  std::vector<float> m_embed, m_finalNorm, m_head;
  std::vector<Layer> m_layers;
  std::vector<double> m_inverseFrequency;  // per rotary pair
  // Scratch.
  uint32_t m_reserved = 0;
  std::vector<float> m_x, m_xn, m_q, m_k, m_v, m_att, m_o, m_gate, m_up, m_down, m_row, m_logits;
  std::vector<double> m_scores;
};

}  // namespace tevra::sim::genai
