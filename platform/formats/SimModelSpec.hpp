// Model graphs of the simulated HTP backend: a graph whose op program is one `model`
// instruction runs a small network over its tensors (decoder, probe decoder, text encoder,
// image encoder, KV scorer). This header fixes what such a graph carries: the configuration
// record (weight "model.config"), the tensors it must have (names, shapes, roles), the
// weight names and the native tiled KV layout. It also holds the weight reader that the
// simulator and the test reference share; execution lives elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SimFormats.hpp"

namespace tevra::sim::model {

enum class Kind : uint32_t {
  Decoder = 1,       // transformer decoder split (layers layerBegin..layerEnd-1)
  Probe = 2,         // same tensors; logits are an integer function of what each row attends
  TextEncoder = 3,   // bidirectional encoder, pooled and/or per-token output
  ImageEncoder = 4,  // patches in, image features out
  Scorer = 5,        // KV scores from anchors and key caches
  PositionKeyed = 6,  // decoder tensors; row r's logits peak at T[position_ids[r]]
};
inline bool isModelKind(uint32_t k) { return k >= 1 && k <= static_cast<uint32_t>(Kind::PositionKeyed); }

enum class KvLayout : uint32_t {
  Concat = 0,   // cache input holds CL-AR entries; mask columns CL-AR.. are the new rows
                // (AR = CL: a full-context graph without cache inputs)
  Scatter = 1,  // cache input holds CL entries; new rows take the slots of "cache_index"
  Native = 2,   // as scatter, 8-bit in the backend's tiled layout (data format 8)
  // GPU graphs: caches of CL entries updated in place (each output is its input's size and
  // may share its buffer); row r writes its K/V at slot position_ids[r] before attending.
  // Half mask [1, 1, AR, CL] rows, or (GpuIntMask) one int mask row [1, CL] of filled slots,
  // each row then attending the filled slots up to its own position.
  Gpu = 3,
  GpuIntMask = 4,
};
inline bool isGpuLayout(KvLayout k) { return k == KvLayout::Gpu || k == KvLayout::GpuIntMask; }

enum class Position : uint32_t {
  RopeTables = 0,   // "position_ids_sin" / "position_ids_cos" rows per token
  PositionIds = 1,  // "position_ids" (int32); rotary angles computed in the graph
  None = 2,
};

// Flags of Config::flags.
inline constexpr uint32_t kAllLogits = 1;     // logits of every row (else of the last row)
inline constexpr uint32_t kLastHidden = 2;    // "last_hidden_states" output
inline constexpr uint32_t kEmbedsInput = 4;   // "inputs_embeds" instead of "input_ids"
inline constexpr uint32_t kPooled = 8;        // encoder "pooled_output"
inline constexpr uint32_t kSequence = 16;     // encoder "sequence_output"
inline constexpr uint32_t kTokenTypes = 32;   // encoder "token_type_ids"
inline constexpr uint32_t kNativeOutputs = 64;  // native KV: new rows tiled (else flat)
inline constexpr uint32_t kAnchors = 128;  // scored eviction: "valid_token_mask" and anchors
inline constexpr uint32_t kImageMask = 256;  // image encoder: "full_attention_mask" [P, P]
inline constexpr uint32_t kRopeConcat = 1024;  // rotary rows hold 2 x rope width (halves repeated)
inline constexpr uint32_t kNoLogits = 512;   // decoder: no LM head (prefill graphs); needs kLastHidden
inline constexpr uint32_t kTargetHidden = 2048;  // decoder: "target_hidden_states" input (accepted, unused)
inline constexpr uint32_t kLogitsBatchRows = 4096;  // batched logits as [1, B, rows, V] (same bytes)
inline constexpr uint32_t kPerLayerInputs = 8192;  // decoder: "per_layer_inputs" input (accepted, unused)
inline constexpr uint32_t kEncoderHidden = 16384;  // decoder: "encoder_hidden_states" input (accepted, unused)
inline constexpr uint32_t kLoraAlphaInput = 32768;  // adapter decoder: "lora_alpha" is an input, not a weight
inline constexpr uint32_t kLoraWeightInputs = 65536;  // adapter decoder: "lora_a_<l>"/"lora_b_<l>" inputs, not weights
inline constexpr uint32_t kLmHeadInput = 1u << 20;  // decoder: LM head from the u8 input "weight", per-channel quantised
inline constexpr uint32_t kExtraOutput = 1u << 26;  // image encoder: "extra_output" [P, F], the features again
inline constexpr uint32_t kExtraInput = 1u << 27;  // decoder: "extra_output" [AR, D] added to the first hidden state
inline constexpr uint32_t kFeatureInput = 1u << 25;  // decoder: "target_hidden_states" read, through "w_feature" (needs kTargetHidden)
inline constexpr uint32_t kNoAttention = 1u << 24;   // decoder: attention outputs zero (a row depends on its own input only)
inline constexpr uint32_t kProbeEveryHead = 1u << 28;  // probe: rows sum over every KV head's slots (else head 0)
inline constexpr uint32_t kExactScores = 1u << 29;  // scorer: integer scores of key codes and anchors (no ties)
// Decoder: an int32 input "generation_steps" [1, 1, 1, 1] picks the LM head "lm_head.<g>" of
// kStepHeadCount; the last hidden state output (needs kLastHidden) is named "hidden_states_0".
inline constexpr uint32_t kStepHeads = 1u << 30;
inline constexpr uint32_t kStepHeadCount = 15;

inline constexpr char kConfigWeight[] = "model.config";
inline constexpr uint32_t kNativeDataFormat = 8;

struct Config {
  Kind kind = Kind::Decoder;
  uint32_t layers = 0;  // layers of the whole model
  uint32_t hidden = 0;
  uint32_t heads = 0;
  uint32_t kvHeads = 0;
  uint32_t headDim = 0;
  uint32_t ffn = 0;
  uint32_t vocab = 0;
  uint32_t layerBegin = 0;  // this graph's layers
  uint32_t layerEnd = 0;
  uint32_t split = 0;  // 0-based split index and split count
  uint32_t splits = 1;
  uint32_t ar = 1;  // rows per run (encoders: tokens or patches)
  uint32_t cl = 0;  // context length
  KvLayout kv = KvLayout::Concat;
  Position position = Position::RopeTables;
  uint32_t ropeDim = 0;  // rotated pairs per head: dims i and i + ropeDim, i < ropeDim
  float ropeTheta = 10000.0f;
  float normEps = 1e-5f;
  uint32_t loraRank = 0;  // adapter on the query projection: q += alpha * B (A x)
  uint32_t flags = 0;
  uint32_t patchDim = 0;  // image encoder: values per patch
  uint32_t outDim = 0;    // image encoder: feature width
  // Linear-attention layers (decoder): layer l is one when (l + 1) is a multiple of
  // linearEvery; its state is a causal convolution window of convWidth past steps and a
  // recurrent [E, E] matrix per head instead of a KV cache.
  uint32_t linearEvery = 0;
  uint32_t convWidth = 0;
  // Decoders: independent sequences per run; every tensor's first dimension.
  uint32_t batch = 1;
  // Probe decoder: layer l belongs to the "swa_" cache group when (l + 1) is a multiple of
  // windowEvery; that group is scattered ("swa_cache_index"), with its own mask
  // ("swa_attention_mask") over min(CL, windowCl) slots.
  uint32_t windowEvery = 0;
  uint32_t windowCl = 0;
  // Decoder: forecast ids vocab .. vocab + forecast - 1 are inputs with embedding rows of
  // their own after the vocabulary's; the logits stay vocab wide.
  uint32_t forecast = 0;

  bool firstSplit() const { return split == 0; }
  bool lastSplit() const { return split + 1 == splits; }
  uint32_t pastSlots() const { return kv == KvLayout::Concat ? cl - ar : cl; }
  bool isLinear(uint32_t layer) const { return linearEvery != 0 && (layer + 1) % linearEvery == 0; }
  bool isWindow(uint32_t layer) const {
    return windowEvery != 0 && (layer + 1) % windowEvery == 0 && !isLinear(layer);
  }
  uint32_t embeddingRows() const { return vocab + forecast; }
  uint32_t windowSlots() const { return windowCl < cl ? windowCl : cl; }
  bool hasWindow() const {
    for (uint32_t l = layerBegin; l < layerEnd; ++l)
      if (isWindow(l)) return true;
    return false;
  }
  bool hasLinear() const {
    for (uint32_t l = layerBegin; l < layerEnd; ++l)
      if (isLinear(l)) return true;
    return false;
  }
};

// Raw record of the "model.config" weight (UINT_32 values) and back.
std::vector<uint8_t> encodeConfig(const Config& c);
bool decodeConfig(const uint8_t* bytes, uint64_t size, Config& out, std::string* error);

// What a tensor of a model graph is for.
enum class Role : uint32_t {
  InputIds, InputsEmbeds, HiddenIn, HiddenOut, Mask, RopeSin, RopeCos, PositionIds, CacheIndex,
  KeyIn, ValueIn, KeyOut, ValueOut, Logits, LastHidden, TokenTypes, Pooled, Sequence, Pixels,
  ImageFeatures, Anchor, KeyCache, Scores, ValidMask, AnchorIn, AnchorOut, LinearMask, ConvIn,
  ConvOut, RecurrentIn, RecurrentOut, WindowMask, WindowCacheIndex,
  TargetHidden, PerLayerInputs, EncoderHidden, LoraAlpha, LoraA, LoraB,
  LmHeadWeight, Extra, GenerationSteps,
};

struct TensorSpec {
  std::string name;
  std::vector<uint32_t> dims;
  Role role;
  uint32_t layer = 0;  // KV, anchor and score tensors
};

struct GraphSpec {
  std::vector<TensorSpec> inputs;
  std::vector<TensorSpec> outputs;
};

// The tensors a graph of this configuration has, in graph order. Throws nothing; an
// inconsistent configuration is reported by checkConfig.
GraphSpec graphSpec(const Config& c);
bool checkConfig(const Config& c, std::string* error);

// Name of the tensor carrying the hidden state into the layer `layer` (between splits).
std::string hiddenStateName(uint32_t layer);

// Weight names.
std::string layerWeight(uint32_t layer, const char* what);  // "layers.<l>.<what>"
inline constexpr char kEmbed[] = "embed";
inline constexpr char kFinalNorm[] = "final_norm";
inline constexpr char kLmHead[] = "lm_head";
inline constexpr char kLmHeadInputName[] = "weight";
// The head of step g of a decoder with kStepHeads: "lm_head.<g>" [vocab, hidden].
std::string stepHeadWeight(uint32_t g);
inline constexpr char kGenerationSteps[] = "generation_steps";
inline constexpr char kStepHiddenName[] = "hidden_states_0";  // [1, 1, vocab, hidden], channels along the vocabulary
inline constexpr char kLoraAlpha[] = "lora_alpha";
// [D, D]: the "target_hidden_states" row r, times this, is added to input row r before layer 0.
inline constexpr char kFeatureWeight[] = "w_feature";
// The adapter input of a layer with kLoraWeightInputs: "lora_a_<l>" [1, 1, rank, D] or
// "lora_b_<l>" [1, 1, H_q E, rank].
std::string loraInputName(uint32_t layer, bool b);
inline constexpr char kTypeEmbed[] = "type_embed";
inline constexpr char kPosEmbed[] = "pos_embed";
inline constexpr char kPatchEmbed[] = "patch_embed";
inline constexpr char kProjection[] = "proj";
// Position-keyed decoder: T as float32 token ids, one per position of the context ([CL]).
inline constexpr char kPositionTable[] = "position_table";
// Its logits: kPositionPeak at the keyed token, 0 elsewhere.
inline constexpr float kPositionPeak = 12.0f;

struct WeightShape {
  std::string name;
  std::vector<uint32_t> dims;  // matrices are [out, in], row-major
  enum class Init { Matrix, Norm, Embedding, Zero, Alpha } init = Init::Matrix;
};
// The weights a graph of this configuration carries besides "model.config".
std::vector<WeightShape> weightShapes(const Config& c);

// Checks a graph whose program is a model instruction: configuration, every tensor of
// graphSpec present with its shape and an acceptable type, every weight present with its
// shape. `data` is where weight dataOffset values point (the binary), or null when the
// weights carry their bytes.
bool checkModelGraph(const GraphDesc& g, const uint8_t* data, uint64_t size, std::string* error);

// Reads the configuration of a model graph.
bool graphConfig(const GraphDesc& g, const uint8_t* data, uint64_t size, Config& out,
                 std::string* error);

// Weight reader shared by the simulator and the reference: the weight's values as floats
// (fixed point dequantised). `bytes` points at the weight's data.
std::vector<float> readWeight(const WeightDesc& w, const uint8_t* bytes);
const WeightDesc* findWeight(const GraphDesc& g, const std::string& name);

// Native tiled layout of one head block of `positions` x `dims` bytes: byte offsets of the
// key (position p, dimension j) and of the value. Consistent for positions that are a
// multiple of 32 and at most 256 or a multiple of 256, and dims a multiple of 32 (values:
// at most 64 or a multiple of 64).
uint64_t nativeKeyOffset(uint32_t p, uint32_t j, uint32_t positions, uint32_t dims);
uint64_t nativeValueOffset(uint32_t p, uint32_t j, uint32_t positions, uint32_t dims);
bool nativeLayoutFits(uint32_t positions, uint32_t dims);

}  // namespace tevra::sim::model
