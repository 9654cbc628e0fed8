// The llama preset of the test GGUF writer: a simulated decoder's seeded weights (the model
// description of platform/README.md, "Model graphs") as a llama model file, with the
// published tensor names and metadata and the query and key rows of every head in the
// published pair-interleaved order (rotary pairs are adjacent rows, not the two halves).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/GgufWriter.hpp"

namespace tevra::test {

struct LlamaGgufOptions {
  bool f16 = false;   // every tensor as F16 (type 1), else F32
  bool tied = false;  // no "output.weight": the head is the embedding table
  bool aos = false;   // "model.operation.rope_complex_organization" = "AoS"
  uint32_t alignment = 0;  // "general.alignment" when non-zero (the data is aligned to 32 without it)
  uint32_t contextLength = 0;  // "llama.context_length" when non-zero
};

// The decoder must have no adapters or linear-attention layers; a rotary width below the
// head size ("rope_dim" pairs) is written as "llama.rope.dimension_count". Throws
// std::runtime_error naming a description the preset cannot write.
GgufWriter llamaGguf(const nlohmann::json& decoder, const LlamaGgufOptions& options = {});

// The tokenizer entries of a llama file ("tokenizer.ggml.*").
struct LlamaVocabulary {
  std::string model = "gpt2";
  std::string pre = "default";
  std::vector<std::string> tokens;  // in byte-level characters
  std::vector<int32_t> types;       // 1 normal, 3 control, 4 user-defined
  std::vector<std::string> merges;  // "left right", in rank order
  int32_t bos = -1, eos = -1;       // written when not negative
  int addBos = -1;                  // "tokenizer.ggml.add_bos_token" when 0 or 1
};

// The bytes as byte-level characters: the printable bytes 0x21-0x7E, 0xA1-0xAC and 0xAE-0xFF
// stand for themselves, the other 68 bytes in order for U+0100 to U+0143 (UTF-8 encoded).
std::string byteCharacters(std::string_view bytes);

// Ids 0-255 the single bytes (id b is byte b), then one token per merge (pairs of byte texts,
// each side a token made before), then "<s>" and "</s>" (control tokens, bos and eos).
LlamaVocabulary byteVocabulary(const std::vector<std::pair<std::string, std::string>>& merges);

// `count` merges that grow letter strings one letter at a time ("a" "b", ..., "ab" "c", ...):
// every side is a token made before, so byteVocabulary takes them for a large vocabulary.
std::vector<std::pair<std::string, std::string>> letterMerges(size_t count);

void addVocabulary(GgufWriter& writer, const LlamaVocabulary& vocabulary);

// File rows of one head's query or key matrix block (headDim rows of `columns` values) in
// the published order, from the half-split order of the simulated decoder within the rotary
// width of `pairs` pairs (0: the whole head): file row 2i is row i, file row 2i + 1 is row
// pairs + i; the rows from 2 * pairs on stay.
void interleaveHeadRows(std::vector<float>& matrix, uint32_t heads, uint32_t headDim, uint32_t columns,
                        uint32_t pairs = 0);

}  // namespace tevra::test
