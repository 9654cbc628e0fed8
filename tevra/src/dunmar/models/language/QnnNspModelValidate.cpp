// Validation of every graph variant against the configuration, and the values it settles.
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "dunmar/common/Env.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"

namespace dunmar {

namespace {

// Prints -1 as `*`, matching the shape checks, where -1 means that the dimension is not compared.
void put(std::ostringstream& out, int64_t value) {
  if (value == -1)
    out << "*";
  else
    out << value;
}

// Leaves out batch and element width. The cast on the first factor makes the whole product 64-bit.
uint64_t elementCount(const QnnUtils::Tensor& t) {
  return static_cast<uint64_t>(t.dims.height) * t.dims.width * t.dims.channel;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// Compares width, channel and element width with a, b and `width`, skipping those given as -1.
// Height is not compared, hence the fixed `*` in the message. A null tensor passes silently, so a
// caller that requires the tensor has to report its absence itself.
void QnnNspModel::checkTensorShape(const std::string& name, const QnnUtils::Tensor* tensor, int64_t a, int64_t b,
                                   int64_t width, std::vector<ValidationError>& errors) const {
  if (!tensor) return;
  const QnnUtils::Dims& d = tensor->dims;
  if ((a != -1 && d.width != a) || (b != -1 && d.channel != b) || (width != -1 && d.bitwidth != width)) {
    std::ostringstream out;
    out << "Expected [ *, ";
    put(out, a);
    out << ", ";
    put(out, b);
    out << "] bitwidth=";
    put(out, width);
    out << ". Found [ " << d.height << ", " << d.width << ", " << d.channel << "] bitwidth=" << d.bitwidth;
    errors.push_back({"ShapeError", name, out.str()});
  }
}

// Unlike checkTensorShape it insists on a height of 1 and only reports the element width. A null
// tensor passes, which lets validateVariantInputs hand over lookups of optional inputs directly.
void QnnNspModel::checkSingleRowShape(const std::string& name, const QnnUtils::Tensor* tensor, int64_t a, int64_t b,
                                      std::vector<ValidationError>& errors) const {
  if (!tensor) return;
  const QnnUtils::Dims& d = tensor->dims;
  if (d.height != 1 || (a != -1 && d.width != a) || (b != -1 && d.channel != b)) {
    std::ostringstream out;
    out << "Expected [ 1, ";
    put(out, a);
    out << ", ";
    put(out, b);
    out << "] bitwidth=*. Found [ " << d.height << ", " << d.width << ", " << d.channel
        << "] bitwidth=" << d.bitwidth;
    errors.push_back({"ShapeError", name, out.str()});
  }
}

// The validation steps in order; each adds what it finds to `errors`, the first may throw.
bool QnnNspModel::validateModel() {
  tevra::profiling::TraceScope scope(this, "validateModel");
  std::vector<ValidationError> errors;
  // Starts as token input; validateModelInput raises it to 2 when it finds an embedding input, so
  // the reset must come first.
  modelInputType = 1;
  checkCrossAttentionTensors();
  validateModelInput(errors);
  validateTokenTypes(errors);
  validateModelOutputs(errors);
  // Has to follow validateModelOutputs, which may have just taken the vocabulary size from the
  // logits tensor.
  m_logitsReader.configure(vocab, batchSize());
  // Fills m_groupKvDim, which validateVariantInputs reads for its cache shapes.
  deriveKvDims(errors);
  validateVariantInputs(errors);
  if (!m_params.isEncoder) validateQuantisation(errors);
  return reportValidation(errors);
}

// Translates a main variant into the (tokens, context) pair a cache group runs with. A prefix
// without a map, or a key missing from it, gets the main key back.
QnnNspModel::VariantKey QnnNspModel::groupVariant(const std::string& prefix, const VariantKey& key) const {
  const auto group = m_groupVariantMap.find(prefix);
  if (group == m_groupVariantMap.end()) return key;
  const auto it = group->second.find(key);
  return it == group->second.end() ? key : it->second;
}

// Cross-attention tensors must fit the architecture.
void QnnNspModel::checkCrossAttentionTensors() {
  const std::string crossName = layerName(NspLayer::ENCODER_HIDDEN_STATES);
  if (!graphs.empty()) {
    // Only the last split is inspected, and the loop ends at the first variant that carries the
    // tensor in either direction.
    for (const auto& entry : graphs.back().variants) {
      const GraphVariant* v = entry.second;
      if (v->findOutput(crossName)) {
        // Producing the hidden states is legal only for a cross-attention encoder. Consuming them,
        // tested below, is legal only for a model that is not an encoder and has cross attention
        // enabled.
        if (!(m_params.isEncoder && m_params.crossAttention))
          throw std::runtime_error("Unexpected output: " + crossName);
        break;
      }
      if (v->findInput(crossName)) {
        if (m_params.isEncoder || !m_params.crossAttention) throw std::runtime_error("Unexpected input: " + crossName);
        break;
      }
    }
  }
  if (m_params.isEncoder && m_params.crossAttention && pooledOutput())
    throw std::runtime_error("pooled-output is unsupported for cross attention encoders.");
}

// The model input, from the first split.
void QnnNspModel::validateModelInput(std::vector<ValidationError>& errors) {
  static const char* const kEmbeddingInputs[] = {
      "inputs_embeds", "_model_embed_tokens_Gather_Gather_output_0", "_model_model_embed_tokens_Gather_Gather_output_0",
      "_embed_tokens_Gather_Gather_output_0", "_model_embedding_concat_Concat_Concat_output_0"};
  static const std::string kConcatEmbedding = "_model_embedding_concat_Concat_Concat_output_0";
  if (!graphs.empty()) {
    for (const auto& entry : graphs.front().variants) {
      const GraphVariant* v = entry.second;
      for (const char* candidate : kEmbeddingInputs) {
        if (v->findInput(candidate)) {
          // Renames the layer for the whole model, not just this variant, so later lookups of
          // INPUT use the name found here. The first candidate in list order wins.
          layerName(NspLayer::INPUT) = candidate;
          modelInputType = 2;
          break;
        }
      }
      const std::string& inputName = layerName(NspLayer::INPUT);
      const QnnUtils::Tensor* input = v->findInput(inputName);
      if (!input) {
        errors.push_back({v->graphName, inputName, "Tensor not found"});
      } else {
        m_inputElementSize = QnnUtils::DataType(input->dtype).size();
        checkTensorShape(inputName, input, -1, -1, m_inputElementSize, errors);
        // Float32 embeddings take 4 bytes per component whatever the tensor holds; otherwise the
        // tensor's element size counts. With embeddingSize 2048 and a 2-byte tensor, a row is 8192
        // bytes for float32 and 4096 for other types.
        m_embeddingRowBytes =
            m_params.embeddingSize * (embeddingDataType() == "QNN_DATATYPE_FLOAT_32" ? 4 : m_inputElementSize);
        // One element per token and sequence, times the embedding size for embedding input, and
        // doubled for the concatenated embedding. 128 tokens, batch 1 and size 2048 give 262144
        // elements, or 524288 when concatenated.
        uint64_t expected = static_cast<uint64_t>(v->inputSize) * batchSize();
        if (modelInputType == 2) expected *= m_params.embeddingSize;
        if (inputName == kConcatEmbedding) expected *= 2;
        if (elementCount(*input) != expected) errors.push_back({v->graphName, inputName, "Wrong input shape"});
      }
      // Optional, so its absence is not an error. It is looked up even when the main input was
      // missing.
      if (const QnnUtils::Tensor* perLayer = v->findInput("per_layer_inputs")) {
        layerName(NspLayer::PER_LAYER_INPUTS) = "per_layer_inputs";
        modelInputType = 2;
        m_perLayerElementSize = QnnUtils::DataType(perLayer->dtype).size();
        checkTensorShape("per_layer_inputs", perLayer, -1, -1, m_perLayerElementSize, errors);
        m_perLayerEmbeddingRowBytes = static_cast<uint64_t>(perLayerEmbeddingSize()) * m_perLayerElementSize;
      }
    }
  }
}

// Token types of encoders.
void QnnNspModel::validateTokenTypes(std::vector<ValidationError>& errors) {
  if (m_params.isEncoder && !m_params.crossAttention && !graphs.empty()) {
    const std::string name = layerName(NspLayer::TOKEN_TYPE_IDS);
    for (const auto& entry : graphs.front().variants) {
      const GraphVariant* v = entry.second;
      const QnnUtils::Tensor* t = v->findInput(name);
      if (!t) {
        errors.push_back({v->graphName, name, "Tensor not found"});
        // The shape checks below dereference the tensor, so a variant without it is reported and
        // skipped.
        continue;
      }
      // Token types must have 4-byte elements and exactly one element per input token; the batch
      // size does not enter.
      checkTensorShape(name, t, -1, -1, 4, errors);
      if (elementCount(*t) != static_cast<uint64_t>(v->inputSize))
        errors.push_back({v->graphName, name, "Wrong token_type_ids shape"});
    }
  }
}

// Model outputs, from the last split; settles the vocabulary.
void QnnNspModel::validateModelOutputs(std::vector<ValidationError>& errors) {
  if (!graphs.empty()) {
    for (const auto& entry : graphs.back().variants) {
      const GraphVariant* v = entry.second;
      // Records a missing output and returns null, so each caller below compares the shape only
      // when the tensor exists.
      auto output = [&](LayerType layer) -> const QnnUtils::Tensor* {
        const std::string name = layerName(layer);
        const QnnUtils::Tensor* t = v->findOutput(name);
        if (!t) errors.push_back({v->graphName, name, "Tensor not found"});
        return t;
      };
      if (m_params.isEncoder && m_params.crossAttention) {
        if (const auto* t = output(NspLayer::ENCODER_HIDDEN_STATES); t && t->dims.channel != m_params.embeddingSize)
          errors.push_back({v->graphName, t->name, "Wrong cross_attetnion_states shape"});
      } else if (m_params.isEncoder) {
        // The pooled output is required of each encoder without cross attention, even when
        // pooledOutput() is off; the sequence output is required only in that latter case.
        if (const auto* t = output(NspLayer::POOLED_OUTPUT); t && elementCount(*t) != m_params.embeddingSize)
          errors.push_back({v->graphName, t->name, "Wrong pooled_outputs shape"});
        if (!pooledOutput()) {
          if (const auto* t = output(NspLayer::SEQUENCE_OUTPUT);
              t && elementCount(*t) != m_params.embeddingSize * static_cast<uint64_t>(v->inputSize))
            errors.push_back({v->graphName, t->name, "Wrong sequence_output shape"});
        }
      } else if (v->type != DECODER_PREFILL) {
        // Prefill variants never get here, so they may lack logits without raising an error.
        if (const auto* t = output(NspLayer::LOGITS)) {
          // An unset vocabulary takes the largest dimension of the first logits tensor, so 1 x 128
          // x 32000 gives 32000. Later variants are compared with that value.
          if (vocab == 0) vocab = std::max({t->dims.height, t->dims.width, t->dims.channel});
          // Logits may cover one row per sequence or one per input token: with batch 1 and 128
          // tokens, both 32000 and 4096000 elements pass for a vocabulary of 32000. A batch size
          // of 0 yields 0 instead of a division by zero.
          const uint64_t perRow = batchSize() == 0 ? 0 : elementCount(*t) / batchSize();
          if (perRow != vocab && perRow != vocab * static_cast<uint64_t>(v->inputSize))
            errors.push_back({v->graphName, t->name, "Wrong logits shape"});
        }
      }
    }
  }
}

// The KV head dimension from the first variant that has "past_key" outputs, then per cache group.
void QnnNspModel::deriveKvDims(std::vector<ValidationError>& errors) {
  // A dimension that is already set skips this whole block, including its batch size check.
  if (m_kvDim == -1) {
    for (const GraphVariant& v : variants) {
      bool found = false;
      for (const auto& [name, t] : v.outputs) {
        if (!startsWith(name, "past_key")) continue;
        // All "past_key" outputs of the variant are visited for the batch check, and the last one
        // sets the dimension.
        m_kvDim = static_cast<int32_t>(t.dims.width);
        found = true;
        if (t.dims.batch != batchSize())
          errors.push_back({v.graphName, name, "Input tensor batch size does not match configuration!"});
      }
      if (found) break;
    }
  }

  // A group's dimension comes from its configuration, else from its first "key" output, else from
  // m_kvDim. If all three leave -1, checkTensorShape treats it as a wildcard and the dimension
  // goes unchecked.
  for (const auto& [prefix, group] : m_cacheGroups) {
    int32_t dim = group.kvDim;
    if (dim == -1) {
      for (const GraphVariant& v : variants) {
        for (const auto& [name, t] : v.outputs) {
          if (startsWith(name, prefix) && contains(name, "key")) {
            dim = static_cast<int32_t>(t.dims.width);
            break;
          }
        }
        // The inner break leaves only the loop over outputs; this one ends the search over
        // variants.
        if (dim != -1) break;
      }
      if (dim == -1) dim = m_kvDim;
    }
    m_groupKvDim[prefix] = dim;
  }
}

// Per-variant inputs: masks, positions and the KV cache shapes.
void QnnNspModel::validateVariantInputs(std::vector<ValidationError>& errors) {
  for (const GraphVariant& v : variants) {
    const VariantKey key{v.inputSize, v.contextSize};
    if (m_params.isEncoder) {
      const std::string maskName = layerName(NspLayer::ATTENTION_MASK);
      checkSingleRowShape(maskName, v.findInput(maskName), 1, v.contextSize, errors);
    } else {
      for (const auto& [prefix, group] : m_cacheGroups) {
        if (group.attentionMaskTensorName.empty()) continue;
        // A group may run with other token and context sizes than the main graph, so its mask is
        // compared with the group's own pair.
        const VariantKey view = groupVariant(prefix, key);
        checkSingleRowShape(group.attentionMaskTensorName, v.findInput(group.attentionMaskTensorName), view.first,
                            view.second, errors);
      }
    }
    for (const auto& [pePrefix, pe] : m_params.positionalEncodings) {
      (void)pePrefix;
      if (pe.type == PositionalEncodingConfig::ROPE) {
        // Expected rows by encoding: sine and cosine are inputSize by ropeDim, absolute position
        // ids 1 by inputSize, ALiBi ids inputSize by contextSize. A tensor the variant lacks is
        // not reported.
        for (LayerType layer : {NspLayer::POS_SIN, NspLayer::POS_COS}) {
          const std::string name = prefixedTensorName(pe, layerName(layer));
          checkSingleRowShape(name, v.findInput(name), v.inputSize, pe.ropeDim, errors);
        }
      } else if (pe.type == PositionalEncodingConfig::ABSOLUTE) {
        const std::string name = prefixedTensorName(pe, layerName(NspLayer::POS_IDS));
        checkSingleRowShape(name, v.findInput(name), 1, v.inputSize, errors);
      } else if (pe.type == PositionalEncodingConfig::ALIBI) {
        const std::string name = prefixedTensorName(pe, layerName(NspLayer::POS_IDS));
        checkSingleRowShape(name, v.findInput(name), v.inputSize, v.contextSize, errors);
      }
    }
    // Encoders and variants that share the cache without writing it are exempt from the KV shape
    // checks below.
    if (m_params.isEncoder || v.type == KV_SHARE_NO_KV_OUTPUT) continue;
    for (const auto& [prefix, group] : m_cacheGroups) {
      (void)group;
      const VariantKey view = groupVariant(prefix, key);
      // A scatter group sees the full context as its past, others only what the new tokens leave.
      // For a (128, 4096) view that is 4096 against 3968 entries.
      const int64_t nKv = groupScatter[prefix] ? view.second : view.second - view.first;
      const auto dimIt = m_groupKvDim.find(prefix);
      const int64_t kv = dimIt != m_groupKvDim.end() ? dimIt->second : m_kvDim;
      // Keys are laid out as dimension by entries and values as entries by dimension, so the two
      // expected numbers swap places.
      for (const auto& [name, t] : v.inputs) {
        if (!startsWith(name, prefix) || name.size() <= 2) continue;
        if (contains(name, "key"))
          checkTensorShape(name, &t, kv, nKv, -1, errors);
        else if (contains(name, "value"))
          checkTensorShape(name, &t, nKv, kv, -1, errors);
      }
      // Outputs hold only the entries made in this run, so their length is the group's token
      // count, not nKv.
      for (const auto& [name, t] : v.outputs) {
        if (!startsWith(name, prefix) || name.size() <= 2) continue;
        if (contains(name, "key"))
          checkTensorShape(name, &t, kv, view.first, -1, errors);
        else if (contains(name, "value"))
          checkTensorShape(name, &t, view.first, kv, -1, errors);
      }
    }
  }
}

// One quantisation per tensor across variants (a KV input under its output's name).
void QnnNspModel::validateQuantisation(std::vector<ValidationError>& errors) {
  std::map<std::string, QnnUtils::QuantParam> seen;
  const std::string& logitsName = layerName(NspLayer::LOGITS);
  for (const GraphVariant& v : variants) {
    auto visit = [&](const std::string& name, const QnnUtils::Tensor& t) {
      // A cache input is filed under its output's name, for example past_key_0_in under
      // past_key_0_out, so the two sides of the cache must agree as well. Inputs ending in _in
      // that match no group prefix keep their own name.
      std::string tensorKey = name;
      if (name.size() >= 3 && name.compare(name.size() - 3, 3, "_in") == 0) {
        for (const auto& entry : m_cacheGroups) {
          if (!startsWith(name, entry.first)) continue;
          tensorKey = name.substr(0, name.rfind('_')) + "_out";
          break;
        }
      }
      // Logits are the one tensor allowed to differ in quantisation between variants.
      if (tensorKey == logitsName) return;
      // A tensor without parameters counts as having the default ones, so being quantised in one
      // variant and not in another is normally a mismatch.
      const QnnUtils::QuantParam q = t.quantParams.empty() ? QnnUtils::QuantParam{} : t.quantParams.front();
      // The first occurrence sets the reference and later ones are compared with it exactly,
      // without tolerance.
      const auto [it, inserted] = seen.emplace(tensorKey, q);
      if (!inserted && (it->second.scale != q.scale || it->second.offset != q.offset))
        errors.push_back({v.graphName, name, "Non-identical quantization parameters found for the same tensor"});
    };
    for (const auto& [name, t] : v.inputs) visit(name, t);
    for (const auto& [name, t] : v.outputs) visit(name, t);
  }
}

// The errors on stderr and the model's error; true when there are none.
bool QnnNspModel::reportValidation(const std::vector<ValidationError>& errors) {
  if (errors.empty()) return true;
  std::fprintf(stderr, "[ERROR] \"%s\"\n", "Model Validation Errors found");
  for (const ValidationError& e : errors)
    std::fprintf(stderr, "[ERROR] \"%s : %s - %s\"\n", e.origin.c_str(), e.tensor.c_str(), e.detail.c_str());
  std::fprintf(stderr, "[ERROR] \"Note: Dimensions denoted by '%s' are ignored (i.e. no comparison)\"\n", "*");
  std::fprintf(stderr, "[ERROR] \"%s\"\n", "Check model i/o specs (set dump-specs=true in config) for debugging");
  // Called once after the full list is printed, so the model's error carries just this summary and
  // the details are on stderr.
  error("Error validating HTP models");
  return false;
}

}  // namespace dunmar
