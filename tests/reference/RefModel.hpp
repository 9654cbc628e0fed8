// Reference forward passes of the simulated model graphs, for checking the backend's
// results: the decoder over a whole sequence (no cache) and its greedy continuation, the
// text encoder, the image encoder. Weights come from a generated context binary or a llama
// GGUF model file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "SimModelSpec.hpp"

namespace tevra::test::ref {

class Reference {
 public:
  // Collects the weights of every model graph of the binary whose name begins with prefix
  // (the splits together hold the whole model). Throws std::runtime_error.
  static Reference fromBinary(const std::vector<uint8_t>& bytes, const std::string& prefix);
  // The decoder of a llama GGUF model file (the published tensor names and metadata): the
  // query and key rows stay in the file's pair-interleaved order and the reference rotates
  // adjacent pairs itself; without "output.weight" the head is the embedding table. Throws
  // std::runtime_error.
  static Reference fromGguf(const std::string& path);

  // Merges an adapter (a binary section of lora_a, lora_b and lora_alpha weights) into the
  // query projections: wq += alpha * B * A.
  void mergeAdapter(const std::vector<uint8_t>& sectionBytes);
  // The same at a given strength in place of the section's alpha (a model whose alpha is an
  // input).
  void mergeAdapter(const std::vector<uint8_t>& sectionBytes, float alpha);
  // Merges adapter weights given per input tensor ("lora_a_<l>", "lora_b_<l>", as the
  // weight files hold them) at strength alpha.
  void mergeAdapterInputs(const std::map<std::string, std::vector<float>>& inputs, float alpha);

  const sim::model::Config& config() const { return m_c; }
  // Replaces or adds a weight (row-major, as the binary would hold it): a head the graphs take
  // as an input instead of a weight.
  void setWeight(const std::string& name, std::vector<float> values) { m_w[name] = std::move(values); }

  // Applied to every key row (after rotation) and value row before attention uses it, so a
  // cache that stores them quantised can be mirrored: (layer, is key, row of KV heads x E).
  std::function<void(uint32_t, bool, std::vector<float>&)> kvStore;
  // In place of kvStore when set, with the row's sequence position: a cache whose rows were
  // stored in different forms (some by one engine, the rest by another).
  std::function<void(uint32_t, bool, size_t, std::vector<float>&)> kvStoreAt;

  // Logits of every position of the sequence (causal attention, positions 0..n-1); for a
  // position-keyed decoder the peak of its table's token at each position.
  std::vector<std::vector<float>> decode(const std::vector<int32_t>& tokens) const;
  // The prompt followed by `steps` greedily chosen tokens.
  std::vector<int32_t> greedy(std::vector<int32_t> tokens, int steps) const;

  // The decoder's embedding table: vocab rows of hidden values, row t at t * hidden.
  const std::vector<float>& embeddingTable() const;
  // As decode, over given input rows (each of hidden values) instead of table rows.
  std::vector<std::vector<float>> decodeRows(const std::vector<std::vector<float>>& rows) const;
  // Every position's logits through the LM head weight `head` ("lm_head.<g>" of a decoder
  // with step heads) and its final-normed hidden state (the "last_hidden_states" output).
  struct Forward {
    std::vector<std::vector<float>> logits;
    std::vector<std::vector<float>> hidden;
  };
  Forward forwardRows(const std::vector<std::vector<float>>& rows, const std::string& head) const;
  // The `steps` greedily chosen tokens after the given rows; each chosen token is fed back as
  // the row rowOf(token) gives (of hidden values).
  using RowOf = std::function<std::vector<float>(int32_t)>;
  std::vector<int32_t> greedyRows(std::vector<std::vector<float>> rows, int steps, const RowOf& rowOf) const;

  // Text encoder: per-token outputs of the attended tokens (mask[i] != 0) and their mean.
  struct Encoded {
    std::vector<std::vector<float>> sequence;
    std::vector<float> pooled;
  };
  Encoded encodeText(const std::vector<int32_t>& tokens, const std::vector<int32_t>& types,
                     const std::vector<int32_t>& positions, const std::vector<bool>& mask) const;
  // As encodeText, over given input rows (each of hidden values) instead of table rows: the
  // encoder taking "inputs_embeds".
  Encoded encodeRows(const std::vector<std::vector<float>>& rows, const std::vector<int32_t>& types,
                     const std::vector<int32_t>& positions, const std::vector<bool>& mask) const;
  // Image encoder: features of every patch; patch i sits at rotary position i and attends
  // the patches `attend` names (every patch when empty).
  std::vector<std::vector<float>> encodeImage(const std::vector<std::vector<float>>& patches,
                                              const std::vector<std::vector<bool>>& attend = {}) const;

 private:
  const std::vector<float>& w(const std::string& name) const;
  // The query, key and value rows of input row x (row t of the sequence) at layer l, rotated
  // to `position` (not when negative), the key and value passed through the cache mirror.
  void project(uint32_t l, const std::vector<float>& x, int64_t position, size_t t, std::vector<float>& q,
               std::vector<float>& k, std::vector<float>& v) const;
  // Attention of query row q over the key and value rows j < count that sees admits (every
  // one when null).
  std::vector<float> attention(const std::vector<float>& q, const std::vector<std::vector<float>>& k,
                               const std::vector<std::vector<float>>& v, size_t count,
                               const std::vector<bool>* sees) const;
  // One transformer layer over rows x; attend(i, j) tells whether row i sees row j;
  // positions give the rotary angle of each row (none when empty).
  void layer(uint32_t l, std::vector<std::vector<float>>& x, const std::vector<int64_t>& positions,
             const std::vector<std::vector<bool>>& attend) const;

  void linearLayer(uint32_t l, std::vector<std::vector<float>>& x) const;
  // The embedding table's rows of the tokens.
  std::vector<std::vector<float>> tableRows(const std::vector<int32_t>& tokens) const;
  // decode of a position-keyed decoder.
  std::vector<std::vector<float>> positionKeyed(const std::vector<int32_t>& tokens) const;
  // wq += alpha * B * A in every adapter layer; a and b give the layer's matrices.
  using LayerMatrix = std::function<const std::vector<float>&(uint32_t layer)>;
  void mergeLayers(const LayerMatrix& a, const LayerMatrix& b, float alpha);
  static std::map<std::string, std::vector<float>> sectionWeights(const std::vector<uint8_t>& sectionBytes);
  // Output projection, residual and MLP of one row.
  void mlp(uint32_t l, std::vector<float>& x, const std::vector<float>& att) const;

  sim::model::Config m_c;
  std::map<std::string, std::vector<float>> m_w;
  // Rotary pairs are adjacent dimensions (2i, 2i + 1) instead of (i, i + ropeDim).
  bool m_adjacentPairs = false;
};

}  // namespace tevra::test::ref
