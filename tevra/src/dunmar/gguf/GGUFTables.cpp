// The value-type sizes and the key texts of the GGUF reader.
#include "dunmar/gguf/GGUF.hpp"

#include <limits>

namespace gguf {

// Gives the bytes of one element in memory, which the reader uses both to read scalars and to
// space array elements. The switch has no default, so codes cast from a file that match no
// enumerator reach the final return.
uint64_t valueTypeSize(GGUFValueType type) {
  switch (type) {
    case GGUFValueType::UInt8:
    case GGUFValueType::Int8:
    case GGUFValueType::Bool:
      return 1;
    case GGUFValueType::UInt16:
    case GGUFValueType::Int16:
      return 2;
    case GGUFValueType::UInt32:
    case GGUFValueType::Int32:
    case GGUFValueType::Float32:
      return 4;
    case GGUFValueType::String:  // one text pointer per element
      // This is the size of the pointer slot, not of the text: on a 64-bit platform an array of 3
      // texts takes 24 bytes here. In the file each text has a length prefix instead, so
      // readArray() bounds the count by that.
      return sizeof(char*);
    case GGUFValueType::UInt64:
    case GGUFValueType::Int64:
    case GGUFValueType::Float64:
      return 8;
    case GGUFValueType::Array:
      break;
  }
  // The largest value marks a type with no fixed size. It fails the scalar size check in
  // readEntry() and is tested for in readArray(). A 0 would pass the first and make the second
  // divide by zero.
  return std::numeric_limits<uint64_t>::max();
}

const std::map<GGUFKeyType, std::string>& keyNames() {
  using K = GGUFKeyType;
  // Built on the first call, with thread-safe initialisation, and never changed afterwards, so
  // references and c_str() pointers taken from it stay valid while the program runs. Texts with
  // "%s" are used as printf formats with one string argument, so they must hold exactly that one
  // conversion; the others are searched for as they stand. A new key needs a row here before
  // findEntry() or architectureKey() can use it, because both look it up with at().
  static const std::map<GGUFKeyType, std::string> names = {
      {K::GeneralArchitecture, "general.architecture"},
      {K::GeneralQuantizationVersion, "general.quantization_version"},
      {K::GeneralAlignment, "general.alignment"},
      {K::GeneralName, "general.name"},
      {K::GeneralTokenizer, "general.tokenizer"},
      {K::GeneralHfHubModelId, "model.general.hf_hub_model_id"},
      {K::GeneralFileType, "general.file_type"},
      {K::GeneralOutput, "model.general.output"},
      {K::SizeVocabulary, "model.size.vocabulary"},
      {K::ArchitectureConnector, "model.architecture.connector"},
      {K::ArchitectureGating, "model.architecture.gating"},
      {K::ContextLength, "%s.context_length"},
      {K::EmbeddingLength, "%s.embedding_length"},
      {K::EmbeddingPerHead, "%s.embedding_per_head"},
      {K::BlockCount, "%s.block_count"},
      {K::FeedForwardLength, "%s.feed_forward_length"},
      {K::OperationNormalization, "model.operation.normalization"},
      {K::OperationActivation, "model.operation.activation"},
      {K::OperationPositionalEmbedding, "model.operation.positional_embedding"},
      {K::OperationWpeOffset, "model.operation.wpe_offset"},
      {K::OperationRopeComplexOrganization, "model.operation.rope_complex_organization"},
      {K::OperationNormalizationEpsilon, "model.operation.normalization_epsilon"},
      {K::OperationAttentionMode, "model.operation.attention_mode"},
      {K::OperationRopeScalingFactorShort, "model.operation.rope.scaling.factor.short"},
      {K::OperationRopeScalingFactorLong, "model.operation.rope.scaling.factor.long"},
      {K::OperationRopeScalingAttnFactor, "model.operation.rope.scaling.attn_factor"},
      {K::AttentionHeadCount, "%s.attention.head_count"},
      {K::AttentionHeadCountKv, "%s.attention.head_count_kv"},
      {K::AttentionLayerNormEpsilon, "%s.attention.layer_norm_epsilon"},
      {K::RopeDimensionCount, "%s.rope.dimension_count"},
      {K::RopeFreqBase, "%s.rope.freq_base"},
      {K::RopeScaleLinear, "%s.rope.scale_linear"},
      {K::TokenizerModel, "tokenizer.ggml.model"},
      {K::TokenizerTokens, "tokenizer.ggml.tokens"},
      {K::TokenizerScores, "tokenizer.ggml.scores"},
      {K::TokenizerBosTokenId, "tokenizer.bos_token_id"},
      {K::TokenizerEosTokenId, "tokenizer.eos_token_id"},
      {K::TokenizerUnkTokenId, "tokenizer.unk_token_id"},
      {K::TokenizerSepTokenId, "tokenizer.sep_token_id"},
      {K::TokenizerPadTokenId, "tokenizer.pad_token_id"},
      {K::TokenizerClsTokenId, "tokenizer.cls_token_id"},
      {K::LoraAlpha, "model.lora.alpha"},
      {K::LoraRank, "model.lora.rank"},
  };
  return names;
}

}  // namespace gguf
