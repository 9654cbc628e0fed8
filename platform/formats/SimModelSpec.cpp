/*
 * Turns a model config into the exact tensors and weights its graph must have, and checks real
 * graphs against them. The config travels as a weight holding an array of 32-bit words. A check
 * fetches and decodes that weight, validates the values, derives the expected inputs, outputs and
 * weights, and compares them with the graph. Validation has to come before derivation, because the
 * derivation takes layer ranges, sizes and flag combinations as given. The last functions serve
 * running a graph: they read weights as floats and map cache positions to byte offsets in the
 * tiled native layout.
 */
#include "SimModelSpec.hpp"

#include <algorithm>
#include <cstring>

namespace tevra::sim::model {
namespace {

constexpr uint32_t kConfigVersion = 1;
constexpr uint32_t kConfigFields = 30;
// Shorter configs are prefixes of the full one: 29 words (116 bytes) stop before forecast, and 27
// words (108 bytes) also lack windowEvery and windowCl. The full config has 120 bytes.
constexpr uint32_t kConfigFieldsWithoutForecast = 29;
constexpr uint32_t kConfigFieldsWithoutWindow = 27;
constexpr uint32_t kMaxDim = 1u << 20;

// Returns false in each case, so a check can report and leave in one statement. A null error
// pointer drops the text but not the failure.
bool fail(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

// Copies the bit pattern instead of converting the value, so a float passes through the word array
// unchanged and floatOf gets back exactly what went in.
uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
float floatOf(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

bool isIndexType(uint32_t t) { return t == 0x0032 || t == 0x0132; }

// Types a model graph computes with: what loadElement/storeElement convert.
bool computableTensor(const TensorDesc& t) {
  // Plain integers and floats pass as they are. Fixed-point types also need a single scale-offset
  // pair with a positive scale; a per-axis encoding, a zero scale or a NaN scale is refused, since
  // one scale and offset is what loadElement takes.
  switch (t.dataType) {
    case 0x0008: case 0x0016: case 0x0032: case 0x0108: case 0x0116: case 0x0132:
    case 0x0216: case 0x0232:
      return true;
    case 0x0308: case 0x0316: case 0x0332: case 0x0408: case 0x0416: case 0x0432:
      return t.quantEncoding == 0 && t.scale > 0.0f;
    default:
      return false;
  }
}

}  // namespace

// The position of a value in this array is the stored format, and decodeConfig reads the same
// indices. Moving or inserting a word changes the meaning of stored configs; the shorter sizes
// work only because later fields sit at the end. Words are copied in the byte order of the host.
std::vector<uint8_t> encodeConfig(const Config& c) {
  const uint32_t v[kConfigFields] = {
      kConfigVersion, static_cast<uint32_t>(c.kind), c.layers, c.hidden, c.heads, c.kvHeads,
      c.headDim, c.ffn, c.vocab, c.layerBegin, c.layerEnd, c.split, c.splits, c.ar, c.cl,
      static_cast<uint32_t>(c.kv), static_cast<uint32_t>(c.position), c.ropeDim,
      bitsOf(c.ropeTheta), bitsOf(c.normEps), c.loraRank, c.flags, c.patchDim, c.outDim,
      c.linearEvery, c.convWidth, c.batch, c.windowEvery, c.windowCl, c.forecast};
  std::vector<uint8_t> out(sizeof(v));
  std::memcpy(out.data(), v, sizeof(v));
  return out;
}

// Checks only the size and the version word. Kinds, ranges and flag combinations come out as
// stored, so a caller must run checkConfig before relying on them. Both failures return before c
// is touched.
bool decodeConfig(const uint8_t* bytes, uint64_t size, Config& c, std::string* error) {
  if (!bytes || (size != kConfigFields * 4 && size != kConfigFieldsWithoutForecast * 4 &&
                 size != kConfigFieldsWithoutWindow * 4))
    return fail(error, "model config has the wrong size");
  // The zero fill supplies the words a shorter config lacks: with 27 words, windowEvery, windowCl
  // and forecast read as 0, which checkConfig treats as features not in use.
  uint32_t v[kConfigFields] = {};
  std::memcpy(v, bytes, size);
  if (v[0] != kConfigVersion) return fail(error, "unsupported model config version");
  c.kind = static_cast<Kind>(v[1]);
  c.layers = v[2];
  c.hidden = v[3];
  c.heads = v[4];
  c.kvHeads = v[5];
  c.headDim = v[6];
  c.ffn = v[7];
  c.vocab = v[8];
  c.layerBegin = v[9];
  c.layerEnd = v[10];
  c.split = v[11];
  c.splits = v[12];
  c.ar = v[13];
  c.cl = v[14];
  c.kv = static_cast<KvLayout>(v[15]);
  c.position = static_cast<Position>(v[16]);
  c.ropeDim = v[17];
  c.ropeTheta = floatOf(v[18]);
  c.normEps = floatOf(v[19]);
  c.loraRank = v[20];
  c.flags = v[21];
  c.patchDim = v[22];
  c.outDim = v[23];
  c.linearEvery = v[24];
  c.convWidth = v[25];
  c.batch = v[26];
  c.windowEvery = v[27];
  c.windowCl = v[28];
  c.forecast = v[29];
  return true;
}

// Stops at the first broken rule and reports that one. General limits come first, then the rules
// of each kind. graphSpec and weightShapes do no checks of their own, so a new flag or kind that
// needs a certain combination must be guarded here.
bool checkConfig(const Config& c, std::string* error) {
  if (!isModelKind(static_cast<uint32_t>(c.kind))) return fail(error, "unknown model kind");
  // With these fields at most 2^20, the 64-bit product of CL, KV heads and head size below stays
  // at or under 2^60 and cannot wrap.
  for (uint32_t d : {c.layers, c.hidden, c.heads, c.kvHeads, c.headDim, c.ffn, c.vocab, c.ar,
                     c.cl, c.ropeDim, c.loraRank, c.patchDim, c.outDim, c.splits, c.forecast})
    if (d > kMaxDim) return fail(error, "model dimension too large");
  // A probe or position-keyed graph may have a hidden size of 0. It still needs a layer, because
  // the layer range check below cannot pass with zero layers.
  if (c.kind != Kind::Probe && c.kind != Kind::PositionKeyed) {
    if (c.hidden == 0 || c.layers == 0) return fail(error, "model without layers");
  }
  // The zero test on kvHeads must stay ahead of the remainder, which would otherwise divide by
  // zero. For example, 8 heads with 2 KV heads pass, and 8 with 3 fail.
  if (c.heads == 0 || c.kvHeads == 0 || c.heads % c.kvHeads != 0 || c.headDim == 0)
    return fail(error, "heads must be a multiple of the KV heads");
  // The range is half open: layerBegin is the first layer of this split and layerEnd is one past
  // the last, so an empty range is refused.
  if (c.layerBegin >= c.layerEnd || c.layerEnd > c.layers)
    return fail(error, "bad layer range");
  if (c.splits == 0 || c.split >= c.splits) return fail(error, "bad split index");
  if (c.ar == 0 || c.cl == 0) return fail(error, "bad AR or CL");
  if (c.batch == 0 || c.batch > 64 || (c.batch > 1 && c.kind != Kind::Decoder && c.kind != Kind::Probe))
    return fail(error, "batches of 1 to 64 sequences, in decoders only");
  // Bounds on what an execution keeps per run (masks, activations, logits rows).
  constexpr uint64_t kMaxScratch = uint64_t{1} << 24;
  const uint64_t width = std::max({c.hidden, c.heads * c.headDim, c.ffn, c.outDim, c.patchDim, c.vocab});
  // Each product may reach 2^24 entries. AR 128 with CL 4096 makes a mask of 524288 entries and
  // passes; AR = CL = 8192 makes 2^26 and fails.
  if (uint64_t{c.ar} * c.cl > kMaxScratch || uint64_t{c.ar} * width > kMaxScratch ||
      uint64_t{c.cl} * c.kvHeads * c.headDim > kMaxScratch)
    return fail(error, "model too large for the simulator");
  // decodeConfig casts raw words to these enums, so values outside the known enumerators are
  // caught here.
  if (static_cast<uint32_t>(c.kv) > 4 || static_cast<uint32_t>(c.position) > 2)
    return fail(error, "bad KV layout or position kind");
  if (c.position != Position::None && (c.ropeDim == 0 || 2 * c.ropeDim > c.headDim))
    return fail(error, "rotary width must be at most half the head size");
  // Written as negated comparisons so that NaN, which compares false with everything, is refused
  // too.
  if (!(c.normEps > 0.0f) || !(c.ropeTheta > 1.0f)) return fail(error, "bad norm epsilon or theta");
  switch (c.kind) {
    case Kind::Decoder:
    case Kind::Probe:
      if (c.vocab == 0) return fail(error, "decoder without vocabulary");
      if (c.kind == Kind::Decoder && c.ffn == 0) return fail(error, "decoder without MLP");
      if (c.kv == KvLayout::Concat && c.cl < c.ar) return fail(error, "concat cache needs CL >= AR");
      if (c.kv == KvLayout::Native) {
        if (!nativeLayoutFits(c.cl, c.headDim))
          return fail(error, "native KV layout does not fit CL and head size");
        // Native outputs hold AR positions instead of CL, so AR has to satisfy the tiling rule
        // separately. With AR = 1 the outputs must stay flat.
        if ((c.flags & kNativeOutputs) && !nativeLayoutFits(c.ar, c.headDim))
          return fail(error, "native KV outputs need AR to fit the tiled layout");
      }
      if (isGpuLayout(c.kv) &&
          (c.kind != Kind::Decoder || c.position != Position::PositionIds || c.splits != 1 || c.batch != 1 ||
           !(c.flags & kAllLogits) || c.linearEvery || c.windowEvery || c.forecast ||
           (c.flags & (kEmbedsInput | kNoLogits | kAnchors | kLmHeadInput | kLogitsBatchRows))))
        return fail(error, "a GPU graph is one decoder split of token ids and position ids in, every row's logits out");
      if (c.kind == Kind::Probe && (c.loraRank != 0 || c.linearEvery))
        return fail(error, "probe without adapters or linear attention");
      if ((c.flags & kProbeEveryHead) && c.kind != Kind::Probe)
        return fail(error, "reading every KV head is a probe option");
      if ((c.flags & (kLoraAlphaInput | kLoraWeightInputs)) && c.loraRank == 0)
        return fail(error, "adapter inputs need a decoder with an adapter rank");
      if ((c.flags & kNoLogits) && (c.kind == Kind::Probe || !(c.flags & kLastHidden)))
        return fail(error, "a decoder without logits outputs its last hidden states");
      if ((c.flags & (kFeatureInput | kNoAttention)) && c.kind != Kind::Decoder)
        return fail(error, "feature input and zero attention are decoder options");
      // kFeatureInput adds only a weight; the tensor it reads is declared by graphSpec under
      // kTargetHidden, so the first flag without the second would leave nothing to read.
      if ((c.flags & kFeatureInput) && !(c.flags & kTargetHidden))
        return fail(error, "reading features needs the \"target_hidden_states\" input");
      if (c.linearEvery && (c.convWidth == 0 || c.convWidth > 64))
        return fail(error, "linear attention needs a convolution width of 1 to 64");
      if (c.linearEvery > c.layers) return fail(error, "no linear-attention layer");
      if ((c.flags & kLmHeadInput) && (c.kind != Kind::Decoder || (c.flags & kNoLogits) || c.batch != 1))
        return fail(error, "an LM-head input needs a single-sequence decoder with logits");
      if ((c.flags & kStepHeads) && (c.kind != Kind::Decoder || !(c.flags & kLastHidden) ||
                                     (c.flags & (kNoLogits | kLmHeadInput)) || c.batch != 1))
        return fail(error, "step heads need a single-sequence decoder with logits and last hidden states");
      // The cache must have past slots because graphSpec skips the window cache inputs when there
      // are none, while it would still declare the window mask and the window outputs.
      if (c.windowEvery && (c.kind != Kind::Probe || c.kv == KvLayout::Native || c.pastSlots() == 0 ||
                            c.windowSlots() < c.ar || c.windowEvery > c.layers))
        return fail(error, "a sliding-window group needs a probe with a flat cache and at least AR window slots");
      if (c.forecast && (c.kind != Kind::Decoder || (c.flags & kEmbedsInput)))
        return fail(error, "forecast ids need a decoder reading input ids");
      break;
    case Kind::PositionKeyed:
      if (c.vocab == 0) return fail(error, "decoder without vocabulary");
      if (c.position != Position::PositionIds) return fail(error, "a position-keyed decoder takes position ids");
      if (c.splits != 1 || c.batch != 1 || c.kv == KvLayout::Native || c.loraRank || c.linearEvery || c.windowEvery ||
          (c.flags & (kEmbedsInput | kNoLogits | kLastHidden | kAnchors | kLmHeadInput | kLoraAlphaInput |
                      kLoraWeightInputs | kTargetHidden | kPerLayerInputs | kEncoderHidden)))
        return fail(error, "a position-keyed decoder is one plain split of token ids in and logits out");
      if (c.kv == KvLayout::Concat && c.cl < c.ar) return fail(error, "concat cache needs CL >= AR");
      break;
    case Kind::TextEncoder:
      if (c.linearEvery) return fail(error, "linear attention only in decoders");
      if (c.vocab == 0 || c.ffn == 0) return fail(error, "encoder without vocabulary or MLP");
      // There is no cache here, so the mask's CL columns have to cover the same AR tokens that are
      // fed in.
      if (c.ar != c.cl) return fail(error, "text encoder needs AR = CL");
      // Without either flag graphSpec would produce an empty output list.
      if (!(c.flags & (kPooled | kSequence))) return fail(error, "encoder without output");
      if (c.position == Position::RopeTables) return fail(error, "text encoder takes position ids");
      if (c.layerBegin != 0 || c.layerEnd != c.layers) return fail(error, "encoders are not split");
      break;
    case Kind::ImageEncoder:
      if (c.linearEvery) return fail(error, "linear attention only in decoders");
      if (c.patchDim == 0 || c.outDim == 0 || c.ffn == 0) return fail(error, "bad image encoder");
      if (c.position == Position::PositionIds) return fail(error, "image encoder takes rotary rows");
      if (c.layerBegin != 0 || c.layerEnd != c.layers) return fail(error, "encoders are not split");
      break;
    case Kind::Scorer:
      if (c.kv == KvLayout::Native && !nativeLayoutFits(c.cl, c.headDim))
        return fail(error, "native KV layout does not fit CL and head size");
      if ((c.flags & kExactScores) && c.cl > 65536) return fail(error, "exact scores need CL of at most 65536");
      break;
  }
  return true;
}

// Names the boundary between splits by layer number. A split of layers 0 to 12 writes
// hidden_state_12, and the split that begins at layer 12 reads that same name.
std::string hiddenStateName(uint32_t layer) { return "hidden_state_" + std::to_string(layer); }

std::string layerWeight(uint32_t layer, const char* what) {
  return "layers." + std::to_string(layer) + "." + what;
}

std::string stepHeadWeight(uint32_t g) { return std::string(kLmHead) + "." + std::to_string(g); }

std::string loraInputName(uint32_t layer, bool b) {
  return (b ? "lora_b_" : "lora_a_") + std::to_string(layer);
}

// Builds the expected tensor lists in a fixed order, with a role for each tensor and a layer
// number for per-layer ones. Expects a config that passed checkConfig. Names and shapes are a
// contract with the graphs, since checkModelGraph compares both exactly.
GraphSpec graphSpec(const Config& c) {
  GraphSpec s;
  const uint32_t E = c.headDim, H = c.kvHeads, D = c.hidden;
  auto in = [&](std::string n, std::vector<uint32_t> d, Role r, uint32_t l = 0) {
    s.inputs.push_back({std::move(n), std::move(d), r, l});
  };
  auto out = [&](std::string n, std::vector<uint32_t> d, Role r, uint32_t l = 0) {
    s.outputs.push_back({std::move(n), std::move(d), r, l});
  };
  // Rotary tables carry one row per token, of ropeDim values or twice that with kRopeConcat:
  // ropeDim 32 gives width 32 or 64. Position::None adds no input at all.
  auto rope = [&] {
    if (c.position == Position::RopeTables) {
      const uint32_t width = (c.flags & kRopeConcat) ? 2 * c.ropeDim : c.ropeDim;
      in("position_ids_sin", {1, 1, c.ar, width}, Role::RopeSin);
      in("position_ids_cos", {1, 1, c.ar, width}, Role::RopeCos);
    } else if (c.position == Position::PositionIds) {
      in("position_ids", {1, 1, 1, c.ar}, Role::PositionIds);
    }
  };
  switch (c.kind) {
    case Kind::Decoder:
    case Kind::Probe:
    case Kind::PositionKeyed: {
      const uint32_t past = c.pastSlots();
      // Later splits start from the previous split's hidden states, so kEmbedsInput has an effect
      // on the first split only.
      if (!c.firstSplit())
        in(hiddenStateName(c.layerBegin), {1, 1, c.ar, D}, Role::HiddenIn);
      else if (c.flags & kEmbedsInput)
        in("inputs_embeds", {1, 1, c.ar, D}, Role::InputsEmbeds);
      else if (isGpuLayout(c.kv))
        in("input_ids", {1, 1, 1, c.ar}, Role::InputIds);
      else
        in("input_ids", {1, c.ar}, Role::InputIds);
      if (c.firstSplit() && (c.flags & kTargetHidden))
        in("target_hidden_states", {1, 1, c.ar, D}, Role::TargetHidden);
      if (c.firstSplit() && (c.flags & kPerLayerInputs))
        in("per_layer_inputs", {1, 1, c.ar, D}, Role::PerLayerInputs);
      if (c.firstSplit() && (c.flags & kEncoderHidden))
        in("encoder_hidden_states", {1, 1, c.ar, D}, Role::EncoderHidden);
      if (c.firstSplit() && (c.flags & kExtraInput)) in("extra_output", {1, 1, c.ar, D}, Role::Extra);
      // GpuIntMask takes one row of CL entries for the whole run, where the other layouts take a
      // row of CL entries per input token.
      if (c.kv == KvLayout::GpuIntMask)
        in("attention_mask", {1, c.cl}, Role::Mask);
      else
        in("attention_mask", {1, 1, c.ar, c.cl}, Role::Mask);
      rope();
      if (c.kv != KvLayout::Concat && !isGpuLayout(c.kv)) in("cache_index", {1, 1, 1, c.ar}, Role::CacheIndex);
      const uint32_t window = c.windowSlots();
      if (c.hasWindow()) {
        in("swa_attention_mask", {1, 1, c.ar, window}, Role::WindowMask);
        in("swa_cache_index", {1, 1, 1, c.ar}, Role::WindowCacheIndex);
      }
      const uint32_t C = 3 * c.heads * E;  // convolution channels: q, k and v
      for (uint32_t l = c.layerBegin; l < c.layerEnd; ++l) {
        // This test comes before the check for past slots, so linear layers get their convolution
        // and recurrent states even in a graph with no KV cache inputs.
        if (c.isLinear(l)) {
          in("conv_state_" + std::to_string(l) + "_in", {1, 1, c.convWidth, C}, Role::ConvIn, l);
          in("recurrent_state_" + std::to_string(l) + "_in", {1, c.heads, E, E}, Role::RecurrentIn, l);
          continue;
        }
        if (past == 0) continue;  // a full-context graph (AR = CL) has no cache inputs
        if (c.isWindow(l)) {
          in("swa_key_" + std::to_string(l) + "_in", {1, H, E, window}, Role::KeyIn, l);
          in("swa_value_" + std::to_string(l) + "_in", {1, H, window, E}, Role::ValueIn, l);
          continue;
        }
        // Keys are stored with positions last and values with positions second to last. For 2 KV
        // heads, head size 64 and 896 past slots, the key is {1, 2, 64, 896} and the value {1, 2,
        // 896, 64}.
        in("past_key_" + std::to_string(l) + "_in", {1, H, E, past}, Role::KeyIn, l);
        in("past_value_" + std::to_string(l) + "_in", {1, H, past, E}, Role::ValueIn, l);
      }
      if (c.hasLinear()) in("linear_attn_mask", {1, 1, 1, c.ar}, Role::LinearMask);
      if (c.kind == Kind::Decoder && c.loraRank) {
        // Adapter matrices and the alpha can each be an input or a stored weight, independently.
        // Whatever is declared here must be left out of weightShapes, which tests the same two
        // flags.
        if (c.flags & kLoraWeightInputs)
          for (uint32_t l = c.layerBegin; l < c.layerEnd; ++l) {
            if (c.isLinear(l)) continue;
            in(loraInputName(l, false), {1, 1, c.loraRank, D}, Role::LoraA, l);
            in(loraInputName(l, true), {1, 1, c.heads * E, c.loraRank}, Role::LoraB, l);
          }
        if (c.flags & kLoraAlphaInput) in(kLoraAlpha, {1, 1, 1, 1}, Role::LoraAlpha);
      }
      if (c.flags & kAnchors) {
        in("valid_token_mask", {1, 1, 1, c.ar}, Role::ValidMask);
        for (uint32_t l = c.layerBegin; l < c.layerEnd; ++l)
          in("anchor_buffer_" + std::to_string(l) + "_in", {1, H, 1, E}, Role::AnchorIn, l);
      }
      if ((c.flags & kLmHeadInput) && c.lastSplit()) in(kLmHeadInputName, {1, 1, c.vocab, D}, Role::LmHeadWeight);
      if ((c.flags & kStepHeads) && c.lastSplit()) in(kGenerationSteps, {1, 1, 1, 1}, Role::GenerationSteps);
      for (uint32_t l = c.layerBegin; l < c.layerEnd; ++l) {
        if (c.isLinear(l)) {
          // The output has AR more rows than the matching input: convWidth 4 and AR 128 take 4
          // rows in and give 132 out.
          out("conv_state_" + std::to_string(l) + "_out", {1, 1, c.convWidth + c.ar, C}, Role::ConvOut, l);
          out("recurrent_state_" + std::to_string(l) + "_out", {1, c.heads, E, E}, Role::RecurrentOut, l);
          continue;
        }
        // Unlike the inputs, these outputs do not depend on past slots, so a graph with AR = CL
        // still hands out its keys and values.
        const std::string group = c.isWindow(l) ? "swa_" : "past_";
        const uint32_t rows = isGpuLayout(c.kv) ? c.cl : c.ar;  // GPU: the whole cache, in place
        out(group + "key_" + std::to_string(l) + "_out", {1, H, E, rows}, Role::KeyOut, l);
        out(group + "value_" + std::to_string(l) + "_out", {1, H, rows, E}, Role::ValueOut, l);
      }
      if (c.flags & kAnchors)
        for (uint32_t l = c.layerBegin; l < c.layerEnd; ++l)
          out("anchor_buffer_" + std::to_string(l) + "_out", {1, H, 1, E}, Role::AnchorOut, l);
      if (!c.lastSplit()) {
        out(hiddenStateName(c.layerEnd), {1, 1, c.ar, D}, Role::HiddenOut);
      } else {
        if (!(c.flags & kNoLogits))
          out("logits", {1, 1, (c.flags & kAllLogits) ? c.ar : 1u, c.vocab}, Role::Logits);
        if (c.flags & kLastHidden)
          out((c.flags & kStepHeads) ? kStepHiddenName : "last_hidden_states", {1, 1, c.ar, D}, Role::LastHidden);
      }
      // The shapes above are written for one sequence with a leading 1, which is replaced here in
      // one place. With batch 4 and AR 1, input_ids becomes {4, 1}. A new tensor must keep that
      // leading dimension free for the batch.
      for (auto* list : {&s.inputs, &s.outputs})
        for (auto& t : *list) t.dims[0] = c.batch;
      // Runs after the batch was put in front and moves it to the second dimension: {4, 1, 1,
      // vocab} becomes {1, 4, 1, vocab}.
      if (c.flags & kLogitsBatchRows)
        for (auto& t : s.outputs)
          if (t.role == Role::Logits) t.dims = {1, c.batch, t.dims[2], t.dims[3]};
      break;
    }
    case Kind::TextEncoder:
      if (c.flags & kEmbedsInput)
        in("inputs_embeds", {1, 1, c.ar, D}, Role::InputsEmbeds);
      else if (isGpuLayout(c.kv))
        in("input_ids", {1, 1, 1, c.ar}, Role::InputIds);
      else
        in("input_ids", {1, c.ar}, Role::InputIds);
      in("attention_mask", {1, 1, 1, c.cl}, Role::Mask);
      if (c.flags & kTokenTypes) in("token_type_ids", {1, c.ar}, Role::TokenTypes);
      rope();
      if (c.flags & kPooled) out("pooled_output", {1, 1, 1, D}, Role::Pooled);
      if (c.flags & kSequence) out("sequence_output", {1, 1, c.ar, D}, Role::Sequence);
      break;
    case Kind::ImageEncoder:
      in("pixel_values", {1, 1, c.ar, c.patchDim}, Role::Pixels);
      rope();
      if (c.flags & kImageMask) in("full_attention_mask", {1, 1, c.ar, c.ar}, Role::Mask);
      out("image_features", {1, 1, c.ar, c.outDim}, Role::ImageFeatures);
      if (c.flags & kExtraOutput) out("extra_output", {1, 1, c.ar, c.outDim}, Role::Extra);
      break;
    case Kind::Scorer:
      // Gives each layer one anchor vector per KV head and a key cache of CL positions; the output
      // holds one score per head and position.
      for (uint32_t l = c.layerBegin; l < c.layerEnd; ++l) {
        in("anchor_" + std::to_string(l), {1, H, 1, E}, Role::Anchor, l);
        in("past_key_" + std::to_string(l) + "_in", {1, H, E, c.cl}, Role::KeyCache, l);
      }
      for (uint32_t l = c.layerBegin; l < c.layerEnd; ++l)
        out("scores_" + std::to_string(l), {1, 1, H, c.cl}, Role::Scores, l);
      break;
  }
  return s;
}

// Lists the weights a graph must store, with how each is initialised. It has to mirror graphSpec:
// a matrix that arrives as an input is not listed. Probes and scorers need none besides the config
// weight, which is never listed here.
std::vector<WeightShape> weightShapes(const Config& c) {
  using I = WeightShape::Init;
  std::vector<WeightShape> w;
  if (c.kind == Kind::Probe || c.kind == Kind::Scorer) return w;
  if (c.kind == Kind::PositionKeyed) return {{kPositionTable, {c.cl}, I::Zero}};
  // Q is the total query width and K the total key or value width. With 8 heads, 2 KV heads and
  // head size 64, Q is 512 and K is 128.
  const uint32_t D = c.hidden, Q = c.heads * c.headDim, K = c.kvHeads * c.headDim;
  const bool decoder = c.kind == Kind::Decoder;
  if (c.kind == Kind::TextEncoder) {
    if (!(c.flags & kEmbedsInput)) w.push_back({kEmbed, {c.vocab, D}, I::Embedding});
    if (c.flags & kTokenTypes) w.push_back({kTypeEmbed, {2, D}, I::Embedding});
    w.push_back({kPosEmbed, {c.cl, D}, I::Embedding});
  } else if (c.kind == Kind::ImageEncoder) {
    w.push_back({kPatchEmbed, {D, c.patchDim}, I::Matrix});
  } else if (c.firstSplit() && !(c.flags & kEmbedsInput)) {
    w.push_back({kEmbed, {c.embeddingRows(), D}, I::Embedding});
  }
  if (decoder && c.firstSplit() && (c.flags & kFeatureInput)) w.push_back({kFeatureWeight, {D, D}, I::Matrix});
  for (uint32_t l = c.layerBegin; l < c.layerEnd; ++l) {
    w.push_back({layerWeight(l, "attn_norm"), {D}, I::Norm});
    if (c.isLinear(l)) {
      // One matrix yields q, k and v together, hence 3 * Q rows, equal to the channel count of the
      // convolution state in graphSpec. The conv weight has one row more than the state input.
      w.push_back({layerWeight(l, "w_qkv"), {3 * Q, D}, I::Matrix});
      w.push_back({layerWeight(l, "conv"), {c.convWidth + 1, 3 * Q}, I::Matrix});
    } else {
      w.push_back({layerWeight(l, "wq"), {Q, D}, I::Matrix});
      w.push_back({layerWeight(l, "wk"), {K, D}, I::Matrix});
      w.push_back({layerWeight(l, "wv"), {K, D}, I::Matrix});
    }
    w.push_back({layerWeight(l, "wo"), {D, Q}, I::Matrix});
    w.push_back({layerWeight(l, "mlp_norm"), {D}, I::Norm});
    w.push_back({layerWeight(l, "w_gate"), {c.ffn, D}, I::Matrix});
    w.push_back({layerWeight(l, "w_up"), {c.ffn, D}, I::Matrix});
    w.push_back({layerWeight(l, "w_down"), {D, c.ffn}, I::Matrix});
    // lora_b starts at zero, so the product of the two adapter matrices is zero until real values
    // replace it. Linear layers have no adapters, as in graphSpec.
    if (decoder && c.loraRank && !c.isLinear(l) && !(c.flags & kLoraWeightInputs)) {
      w.push_back({layerWeight(l, "lora_a"), {c.loraRank, D}, I::Matrix});
      w.push_back({layerWeight(l, "lora_b"), {Q, c.loraRank}, I::Zero});
    }
  }
  if (decoder && c.loraRank && !(c.flags & kLoraAlphaInput)) w.push_back({kLoraAlpha, {1}, I::Alpha});
  // Encoders are not split and always end in the final norm; a decoder has it on its last split
  // only, even when it outputs no logits.
  const bool last = c.kind != Kind::Decoder || c.lastSplit();
  if (last) w.push_back({kFinalNorm, {D}, I::Norm});
  // With kStepHeads, numbered vocabulary matrices take the place of the single LM head, so the two
  // are never listed together.
  if (decoder && c.lastSplit() && (c.flags & kStepHeads)) {
    for (uint32_t g = 0; g < kStepHeadCount; ++g) w.push_back({stepHeadWeight(g), {c.vocab, D}, I::Matrix});
  } else if (decoder && c.lastSplit() && !(c.flags & (kNoLogits | kLmHeadInput))) {
    w.push_back({kLmHead, {c.vocab, D}, I::Matrix});
  }
  if (c.kind == Kind::ImageEncoder) w.push_back({kProjection, {c.outDim, D}, I::Matrix});
  return w;
}

// Returns the first weight of that name, or null. The pointer refers into g.weights and holds only
// while that vector is left unchanged.
const WeightDesc* findWeight(const GraphDesc& g, const std::string& name) {
  for (const auto& w : g.weights)
    if (w.name == name) return &w;
  return nullptr;
}

// Serves both hand-made graphs, whose weights carry their bytes, and parsed ones, whose weights
// point into data. Carried bytes win; with neither at hand it fails. The config that comes out is
// decoded but not yet validated.
bool graphConfig(const GraphDesc& g, const uint8_t* data, uint64_t size, Config& out,
                 std::string* error) {
  const WeightDesc* w = findWeight(g, kConfigWeight);
  if (!w || w->dataType != 0x0132) return fail(error, "model graph without a UINT_32 model.config");
  const uint8_t* bytes = nullptr;
  if (!w->bytes.empty()) {
    // The size is compared with what remains after the offset, because adding offset and size
    // could wrap. For a binary of 4096 bytes, offset 4000 leaves 96, so a config of 120 bytes is
    // refused.
    bytes = w->bytes.data();
  } else if (data && w->dataOffset <= size && w->dataSize <= size - w->dataOffset) {
    bytes = data + w->dataOffset;
  }
  if (!bytes) return fail(error, "model.config bytes not available");
  return decodeConfig(bytes, w->dataSize ? w->dataSize : w->bytes.size(), out, error);
}

bool checkModelGraph(const GraphDesc& g, const uint8_t* data, uint64_t size, std::string* error) {
  Config c;
  const std::string where = "graph " + g.name + ": ";
  std::string why;
  if (!graphConfig(g, data, size, c, &why) || !checkConfig(c, &why)) return fail(error, where + why);
  const GraphSpec spec = graphSpec(c);
  // Tensors are matched by name, so their order in the graph is free. The wanted names are
  // distinct, so with equal counts, finding each of them also rules out extra and duplicate
  // tensors.
  auto checkList = [&](const std::vector<TensorSpec>& want, const std::vector<TensorDesc>& have,
                       bool inputs) {
    if (want.size() != have.size())
      return fail(error, where + (inputs ? "input" : "output") + " count differs from the model");
    for (const auto& ts : want) {
      auto it = std::find_if(have.begin(), have.end(), [&](const auto& t) { return t.name == ts.name; });
      if (it == have.end()) return fail(error, where + "missing tensor " + ts.name);
      if (it->dims != ts.dims) return fail(error, where + "tensor " + ts.name + " has the wrong shape");
      const bool kv = ts.role == Role::KeyIn || ts.role == Role::ValueIn ||
                      ts.role == Role::KeyOut || ts.role == Role::ValueOut ||
                      ts.role == Role::KeyCache;
      // These roles must be 32-bit integers. Masks are not among them and may use any type
      // computableTensor accepts.
      const bool index = ts.role == Role::InputIds || ts.role == Role::PositionIds ||
                         ts.role == Role::CacheIndex || ts.role == Role::TokenTypes ||
                         ts.role == Role::WindowCacheIndex;
      if (ts.role == Role::GenerationSteps) {
        if (it->dataType != 0x0032) return fail(error, where + "tensor " + ts.name + " must be INT_32");
      } else if (ts.role == Role::LmHeadWeight) {
        // Per-channel 8-bit codes, one positive scale per vocabulary row.
        bool usable = it->dataType == 0x0408 && it->quantEncoding == 1 && it->axis == 2 &&
                      it->axisScaleOffsets.size() == ts.dims[2];
        for (const auto& so : it->axisScaleOffsets) usable = usable && so.first > 0.0f;
        if (!usable) return fail(error, where + "tensor " + ts.name + " must be UFIXED_POINT_8 per channel on axis 2");
      } else if (index ? !isIndexType(it->dataType) : !computableTensor(*it)) {
        return fail(error, where + "tensor " + ts.name + " has an unusable data type");
      }
      bool native = false;
      // In the native layout, cache inputs are always tiled, while cache outputs are tiled only
      // with kNativeOutputs.
      if (kv && c.kv == KvLayout::Native)
        native = ts.role == Role::KeyIn || ts.role == Role::ValueIn || ts.role == Role::KeyCache ||
                 (c.flags & kNativeOutputs);
      if (native && it->dataType != 0x0408)
        return fail(error, where + "native KV tensor " + ts.name + " must be UFIXED_POINT_8");
      // Works in both directions: a tiled tensor must be marked native, and a flat one must not
      // be.
      if ((it->dataFormat == kNativeDataFormat) != native)
        return fail(error, where + "tensor " + ts.name + " has the wrong data format");
      // An 8-bit cache element has 256 distinct values, so a vocabulary of 256 passes and one of
      // 257 fails.
      if (c.kind == Kind::Probe && kv && elementBytes(it->dataType) == 1 && c.vocab > 256)
        return fail(error, where + "probe codes do not fit 8-bit KV");
    }
    return true;
  };
  if (!checkList(spec.inputs, g.inputs, true) || !checkList(spec.outputs, g.outputs, false))
    return false;
  // Only listed weights are looked up and the count is not compared, so a graph may store others;
  // the config weight itself is one.
  for (const auto& ws : weightShapes(c)) {
    const WeightDesc* w = findWeight(g, ws.name);
    if (!w) return fail(error, where + "missing weight " + ws.name);
    if (w->dims != ws.dims) return fail(error, where + "weight " + ws.name + " has the wrong shape");
    // Wraps the weight's type and scale in a tensor description to reuse computableTensor. The
    // encoding is set to 0 because a WeightDesc has just one scale and offset. 32-bit integers
    // pass that test and are therefore excluded separately.
    TensorDesc probe;
    probe.dataType = w->dataType;
    probe.quantEncoding = 0;
    probe.scale = w->scale;
    if (!computableTensor(probe) || isIndexType(w->dataType))
      return fail(error, where + "weight " + ws.name + " has an unusable data type");
  }
  return true;
}

// Expects bytes to hold every element of w.dims. 32-bit floats are copied in one block; other
// types are converted one by one, with fixed point giving (q + offset) * scale.
std::vector<float> readWeight(const WeightDesc& w, const uint8_t* bytes) {
  const uint64_t n = elementCount(w.dims);
  std::vector<float> out(n);
  if (w.dataType == 0x0232) {
    std::memcpy(out.data(), bytes, n * 4);
    return out;
  }
  const uint32_t eb = elementBytes(w.dataType);
  for (uint64_t i = 0; i < n; ++i) out[i] = loadElement(bytes + i * eb, w.dataType, w.scale, w.offset);
  return out;
}

// Byte offset of dimension j at position p. Keys lie in blocks of up to 256 positions, then groups
// of 32 dimensions, then tiles of 1024 bytes covering 32 positions by 32 dimensions, with four
// neighbouring dimensions side by side. For 512 positions and 64 dimensions, p = 300 and j = 37
// give 16384 + 8192 + 1 + 48 + 128 + 1024 = 25777. The sizes must satisfy nativeLayoutFits; zero
// positions would divide by zero.
uint64_t nativeKeyOffset(uint32_t p, uint32_t j, uint32_t positions, uint32_t dims) {
  const uint64_t pk = std::min<uint32_t>(positions, 256);
  return (p / pk) * pk * dims + (j / 32) * pk * 32 + (j % 4) + 4 * (p % 32) +
         128 * ((j / 4) % 8) + 1024 * ((p % pk) / 32);
}

// As for keys with the roles swapped: blocks of up to 64 dimensions, then groups of 32 positions,
// and four neighbouring positions side by side in a tile. For 512 positions and 64 dimensions, p =
// 300 and j = 37 give 18432 + 0 + 20 + 384 + 1024 = 19860.
uint64_t nativeValueOffset(uint32_t p, uint32_t j, uint32_t positions, uint32_t dims) {
  const uint64_t pv = std::min<uint32_t>(dims, 64);
  return (j / pv) * positions * pv + (p / 32) * pv * 32 + (p % 4) + 4 * (j % 32) +
         128 * ((p / 4) % 8) + 1024 * ((j % pv) / 32);
}

// Demands whole tiles and, past one block, whole blocks; otherwise offsets would leave the buffer.
// With 320 positions and 64 dimensions, the key offset of p = 256, j = 32 would be 24576, beyond
// the 20480 bytes. So 96 and 512 positions fit but 320 do not, and 32 and 128 dimensions fit but
// 96 do not.
bool nativeLayoutFits(uint32_t positions, uint32_t dims) {
  return positions > 0 && positions % 32 == 0 && (positions <= 256 || positions % 256 == 0) &&
         dims > 0 && dims % 32 == 0 && (dims <= 64 || dims % 64 == 0);
}

}  // namespace tevra::sim::model
