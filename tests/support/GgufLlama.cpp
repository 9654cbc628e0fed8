/*
 * Turns a simulated decoder description into a llama model held by a GgufWriter, and makes
 * tokenizer entries to go with it. llamaGguf reduces the description to one graph, takes the
 * metadata from its configuration and copies the weights tensor by tensor, reordering the query
 * and key rows on the way. The vocabulary is a separate path: letterMerges can supply the merges,
 * byteVocabulary numbers the tokens and addVocabulary puts them into a writer. llamaGguf adds no
 * tokenizer entries itself, so a caller that wants them must add them to the returned writer.
 */
#include "support/GgufLlama.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "ModelGen.hpp"
#include "SimFormats.hpp"
#include "SimModelSpec.hpp"

namespace tevra::test {
namespace {

namespace model = sim::model;

constexpr uint32_t kF32 = 0;
constexpr uint32_t kF16 = 1;

// A value takes 2 bytes as a half and 4 as a float, so `f16` must agree with the type code the
// tensor is described with.
std::vector<uint8_t> tensorBytes(const std::vector<float>& values, bool f16) {
  GgufBytes out;
  for (float v : values) {
    if (f16) out.put(sim::floatToHalf(v));
    else out.put(v);
  }
  return out.data();
}

}  // namespace

std::string byteCharacters(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and miss
    // the range tests.
    const auto b = static_cast<uint8_t>(ch);
    uint32_t cp = b;
    if (!((b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE)) {
      // The n-th byte that does not stand for itself is U+0100 + n.
      uint32_t n = 0;
      // A space (0x20) has 32 such bytes below it, 0x00 to 0x1F, so it becomes U+0120.
      for (uint32_t x = 0; x < b; ++x) n += !((x >= 0x21 && x <= 0x7E) || (x >= 0xA1 && x <= 0xAC) || x >= 0xAE);
      cp = 0x100 + n;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      // Two bytes are enough because no code point here goes above U+0143. U+0120 gives 0xC4 0xA0.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

LlamaVocabulary byteVocabulary(const std::vector<std::pair<std::string, std::string>>& merges) {
  LlamaVocabulary v;
  for (int b = 0; b < 256; ++b) v.tokens.push_back(byteCharacters(std::string(1, static_cast<char>(b))));
  // Merge i gets id 256 + i, in rank order. The plain space between the two sides is unambiguous,
  // since a space inside a token has already become U+0120.
  for (const auto& [left, right] : merges) {
    v.tokens.push_back(byteCharacters(left + right));
    v.merges.push_back(byteCharacters(left) + " " + byteCharacters(right));
  }
  // Sized before the control tokens are added, so the two types pushed below line up with them.
  // With 2 merges, ids 0 to 257 are normal, bos is 258 and eos is 259.
  v.types.assign(v.tokens.size(), 1);
  v.bos = static_cast<int32_t>(v.tokens.size());
  v.tokens.push_back("<s>");
  v.eos = static_cast<int32_t>(v.tokens.size());
  v.tokens.push_back("</s>");
  v.types.push_back(3);
  v.types.push_back(3);
  return v;
}

std::vector<std::pair<std::string, std::string>> letterMerges(size_t count) {
  std::vector<std::string> made;
  for (char c = 'a'; c <= 'z'; ++c) made.emplace_back(1, c);
  std::vector<std::pair<std::string, std::string>> merges;
  // Each round extends one earlier string by the 26 letters, so `made` grows faster than i and
  // made[i] exists. Rounds 0 to 25 give the two-letter strings from "aa" to "zz", and round 26
  // starts on "aaa". No string is made twice, so the merged tokens stay distinct.
  for (size_t i = 0; merges.size() < count; ++i)
    for (char c = 'a'; c <= 'z' && merges.size() < count; ++c) {
      merges.emplace_back(made[i], std::string(1, c));
      made.push_back(made[i] + c);
    }
  return merges;
}

void addVocabulary(GgufWriter& writer, const LlamaVocabulary& v) {
  writer.string("tokenizer.ggml.model", v.model).string("tokenizer.ggml.pre", v.pre);
  writer.stringArray("tokenizer.ggml.tokens", v.tokens);
  if (!v.types.empty()) writer.array("tokenizer.ggml.token_type", GgufType::Int32, v.types);
  writer.stringArray("tokenizer.ggml.merges", v.merges);
  if (v.bos >= 0) writer.scalar("tokenizer.ggml.bos_token_id", GgufType::UInt32, static_cast<uint32_t>(v.bos));
  if (v.eos >= 0) writer.scalar("tokenizer.ggml.eos_token_id", GgufType::UInt32, static_cast<uint32_t>(v.eos));
  if (v.addBos >= 0) writer.scalar("tokenizer.ggml.add_bos_token", GgufType::Bool, static_cast<uint8_t>(v.addBos));
}

void interleaveHeadRows(std::vector<float>& matrix, uint32_t heads, uint32_t headDim, uint32_t columns,
                        uint32_t pairs) {
  // Rows are read from a copy because the loop overwrites rows it still needs. With headDim 4 and
  // 2 pairs the new order is rows 0, 2, 1, 3: row 1 is replaced in the first step and read in the
  // second.
  const std::vector<float> half = matrix;
  if (pairs == 0) pairs = headDim / 2;
  for (uint32_t h = 0; h < heads; ++h)
    for (uint32_t i = 0; i < pairs; ++i)
      for (uint32_t c = 0; c < columns; ++c) {
        matrix[(static_cast<size_t>(h) * headDim + 2 * i) * columns + c] = half[(static_cast<size_t>(h) * headDim + i) * columns + c];
        matrix[(static_cast<size_t>(h) * headDim + 2 * i + 1) * columns + c] =
            half[(static_cast<size_t>(h) * headDim + pairs + i) * columns + c];
      }
}

GgufWriter llamaGguf(const nlohmann::json& decoder, const LlamaGgufOptions& options) {
  // One graph of the whole model: the seeded weights do not depend on the split or variant.
  nlohmann::json description = decoder;
  description["splits"] = 1;
  // Arrays made explicitly: a braced list of one JSON value is that value under some compilers.
  description["ar"] = nlohmann::json::array({1});
  if (!description.contains("cl")) {
    description["cl"] = nlohmann::json::array({64});
  } else {
    // Of several context lengths only the last is kept, so [64, 128] becomes [128]; a single
    // number is wrapped in a list.
    const nlohmann::json last = description["cl"].is_array() ? description["cl"].back() : description["cl"];
    description["cl"] = nlohmann::json::array();
    description["cl"].push_back(last);
  }
  const std::vector<sim::GraphDesc> graphs = sim::fixtures::modelGraphs(description);
  if (graphs.size() != 1) throw std::runtime_error("llama preset: the description gives no single graph");
  const sim::GraphDesc& graph = graphs.front();
  model::Config c;
  std::string error;
  if (!model::graphConfig(graph, nullptr, 0, c, &error)) throw std::runtime_error("llama preset: " + error);
  if (c.kind != model::Kind::Decoder || c.loraRank != 0 || c.linearEvery != 0 || c.windowEvery != 0)
    throw std::runtime_error("llama preset: only plain decoders");
  // ropeDim counts pairs, so a head of 64 rows takes at most 32. A larger value would make
  // interleaveHeadRows write outside the head, and 0 would mean the whole head there.
  if (c.ropeDim == 0 || c.ropeDim * 2 > c.headDim)
    throw std::runtime_error("llama preset: the rotary width must be within the head size");

  // Looks a weight up by its name in the graph and returns its values as floats; a missing name
  // throws instead of leaving a gap in the file.
  auto weight = [&](const std::string& name) {
    const sim::WeightDesc* w = model::findWeight(graph, name);
    if (!w) throw std::runtime_error("llama preset: no weight " + name);
    return model::readWeight(*w, w->bytes.data());
  };
  const uint32_t type = options.f16 ? kF16 : kF32;
  GgufWriter out;
  out.string("general.architecture", "llama").string("general.name", "simulated decoder");
  if (options.alignment != 0) out.alignment(options.alignment);
  out.scalar("llama.block_count", GgufType::UInt32, c.layers)
      .scalar("llama.embedding_length", GgufType::UInt32, c.hidden)
      .scalar("llama.feed_forward_length", GgufType::UInt32, c.ffn)
      .scalar("llama.attention.head_count", GgufType::UInt32, c.heads)
      .scalar("llama.attention.head_count_kv", GgufType::UInt32, c.kvHeads)
      .scalar("llama.rope.dimension_count", GgufType::UInt32, 2 * c.ropeDim)
      .scalar("llama.rope.freq_base", GgufType::Float32, c.ropeTheta)
      .scalar("llama.attention.layer_norm_rms_epsilon", GgufType::Float32, c.normEps);
  if (options.contextLength != 0) out.scalar("llama.context_length", GgufType::UInt32, options.contextLength);
  if (options.aos) out.string("model.operation.rope_complex_organization", "AoS");

  // Matrices [out, in] are stored with the file dimensions (in, out).
  auto matrix = [&](const std::string& name, std::vector<float> values, uint32_t rows, uint32_t columns) {
    // `rows` and `columns` change places here, so callers give the matrix shape as [out, in].
    out.tensor(name, {columns, rows}, type, tensorBytes(values, options.f16));
  };
  auto vector = [&](const std::string& name, const std::vector<float>& values) {
    out.tensor(name, {values.size()}, type, tensorBytes(values, options.f16));
  };
  // Row counts of the query and key/value projections. They come from the head size and not from
  // c.hidden, and K is smaller than Q when key/value heads are shared.
  const uint32_t E = c.headDim, Q = c.heads * E, K = c.kvHeads * E;
  matrix("token_embd.weight", weight(model::kEmbed), c.vocab, c.hidden);
  for (uint32_t l = 0; l < c.layers; ++l) {
    const std::string blk = "blk." + std::to_string(l) + ".";
    std::vector<float> wq = weight(model::layerWeight(l, "wq"));
    std::vector<float> wk = weight(model::layerWeight(l, "wk"));
    // Only queries and keys are rotated by position, so only their rows change order. The value
    // and output matrices must keep theirs, because the order within a head has to match between
    // those two.
    interleaveHeadRows(wq, c.heads, E, c.hidden, c.ropeDim);
    interleaveHeadRows(wk, c.kvHeads, E, c.hidden, c.ropeDim);
    vector(blk + "attn_norm.weight", weight(model::layerWeight(l, "attn_norm")));
    matrix(blk + "attn_q.weight", wq, Q, c.hidden);
    matrix(blk + "attn_k.weight", wk, K, c.hidden);
    matrix(blk + "attn_v.weight", weight(model::layerWeight(l, "wv")), K, c.hidden);
    matrix(blk + "attn_output.weight", weight(model::layerWeight(l, "wo")), c.hidden, Q);
    vector(blk + "ffn_norm.weight", weight(model::layerWeight(l, "mlp_norm")));
    matrix(blk + "ffn_gate.weight", weight(model::layerWeight(l, "w_gate")), c.ffn, c.hidden);
    matrix(blk + "ffn_up.weight", weight(model::layerWeight(l, "w_up")), c.ffn, c.hidden);
    matrix(blk + "ffn_down.weight", weight(model::layerWeight(l, "w_down")), c.hidden, c.ffn);
  }
  vector("output_norm.weight", weight(model::kFinalNorm));
  if (!options.tied) matrix("output.weight", weight(model::kLmHead), c.vocab, c.hidden);
  return out;
}

}  // namespace tevra::test
