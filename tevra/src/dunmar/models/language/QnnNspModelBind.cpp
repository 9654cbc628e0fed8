// IO tensors of the language model: splits on the IO buffer manager, zeroed unconnected
// inputs, named-tensor binding and the shared-engine take-over.
#include <cstring>
#include <unordered_set>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "dunmar/qnn/QnnApi.hpp"

namespace dunmar {

namespace {

// zeroInitializeTensor relies on this to tell types whose zero is all zero bytes from those that
// need their offset.
bool isFloat(Qnn_DataType_t type) { return QnnUtils::DataType(type).typeClass() == 2; }

const char* typeName(Qnn_DataType_t type) { return QnnUtils::DataType(type).name(); }

}  // namespace

// Reads the weight-input and LoRA flags from the QNN layer and points every split at the same
// buffer manager and allocation table. It fails only when there are variants but no allocation
// table.
bool QnnNspModel::initializeIOTensors() {
  tevra::profiling::TraceScope scope(this, "initializeIOTensors");
  // With a shared engine the IO set-up is skipped. applyEngineState clears this flag before it
  // calls here, since otherwise its re-initialization would do nothing and still report success.
  if (sharedEngine) return true;
  m_hasWeightInput = qnnApi->hasWeightInput();
  hasLoraWeights = qnnApi->hasLoraWeights();
  if (!variants.empty()) {
    TensorAllocInfo* allocations = qnnApi->getTensorAllocInfo();
    if (!allocations) {
      tevra::logf(env ? env->getLogger() : nullptr, kError, "Error Tensor Allocation Failed.");
      return false;
    }
    for (QnnNspGraph& split : graphs) {
      split.ioTensor = ioTensor;
      split.tensorAllocInfo = allocations;
    }
  }
  return true;
}

// Binds one name across the variants, called once per variant with the same slot. A variant
// without the input is no error here; requiredTensorsFound decides later whether an empty slot
// matters. The slot ends up at the largest tensor of that name.
bool QnnNspModel::bindNamedTensor(GraphVariant& variant, const std::string& name, QnnUtils::Tensor*& slot) {
  QnnUtils::Tensor* tensor = variant.findInput(name);
  if (!tensor) return true;
  if (!slot) {
    slot = tensor;
    return true;
  }
  // Variants may each have their own descriptor for a name, but all must resolve to one buffer.
  // Inputs are written through the single slot, so a variant with a different address would not
  // see them.
  if (ioTensor && slot != tensor) {
    void* held = ioTensor->getBuffer(slot->tensor);
    void* mine = ioTensor->getBuffer(tensor->tensor);
    if (held != mine) {
      tevra::logf(env ? env->getLogger() : nullptr, kError, "{} has different addresses: {} vs {}", name,
                  static_cast<const void*>(slot), static_cast<const void*>(tensor));
      return false;
    }
  }
  // With sizes of 128 and then 2048 bytes the slot moves to the second tensor; on equal sizes the
  // first one stays. Keeping the largest lets the slot describe the whole shared buffer.
  if (tensor->dims.getSize() > slot->dims.getSize()) slot = tensor;
  return true;
}

// Writes the stored form of the real value zero, which for quantized types is usually not a zero
// byte. A null tensor counts as done; a missing buffer or an unhandled element width gives false.
bool QnnNspModel::zeroInitializeTensor(const QnnUtils::Tensor* tensor) {
  if (!tensor) return true;
  if (!ioTensor) return false;
  auto* buffer = static_cast<uint8_t*>(ioTensor->getBuffer(tensor->tensor));
  const uint64_t bytes = tensor->dims.getSize();
  if (!buffer) return false;
  if (isFloat(tensor->dtype)) {
    std::memset(buffer, 0, bytes);
    return true;
  }
  const int32_t offset = tensor->quantParams.empty() ? 0 : tensor->quantParams.front().offset;
  // A quantized value q stands for (q + offset) * scale, so zero is stored as -offset: an offset
  // of -128 gives 128, and -32768 gives 32768. Widening to 64 bits first keeps the negation from
  // overflowing for the smallest int32.
  const uint32_t value = static_cast<uint32_t>(-static_cast<int64_t>(offset));
  // bitwidth counts bytes here, not bits: case 2 writes 16-bit elements.
  switch (tensor->dims.bitwidth) {
    case 1:
      std::memset(buffer, static_cast<int>(value & 0xFF), bytes);
      return true;
    case 2: {
      const auto v = static_cast<uint16_t>(value);
      // The bound keeps the write inside the buffer when the size is not a multiple of the
      // element: for 5 bytes it writes at 0 and 2 and leaves the last byte. memcpy places no
      // alignment demand on the buffer.
      for (uint64_t i = 0; i + 2 <= bytes; i += 2) std::memcpy(buffer + i, &v, 2);
      return true;
    }
    case 4:
      for (uint64_t i = 0; i + 4 <= bytes; i += 4) std::memcpy(buffer + i, &value, 4);
      return true;
    default:
      return false;
  }
}

// Gives inputs that no known source fills a defined zero value, so a graph does not read whatever
// the memory held. An input counts as connected when its name is in the layer table, is an output
// of some variant, or is the LoRA alpha tensor.
void QnnNspModel::initializeUnconnectedInputs() {
  tevra::profiling::TraceScope scope(this, "initializeUnconnectedInputs");
  if (sharedEngine) return;
  std::unordered_set<std::string> connected;
  for (const auto& entry : m_layerNames) connected.insert(entry.second);
  // Outputs of all variants are gathered before any input is judged, because an input may be fed
  // by a graph that comes later in the list.
  for (const GraphVariant& v : variants)
    for (const auto& output : v.outputs) connected.insert(output.first);
  if (loraConfig) connected.insert(loraConfig->getAlphaTensorName());
  const std::string anchor = layerName(NspLayer::ANCHOR_BUFFER);

  // Each unconnected name once, through the last variant that has it.
  std::map<std::string, QnnUtils::Tensor*> unconnected;
  for (GraphVariant& v : variants) {
    for (auto& [name, tensor] : v.inputs) {
      if (connected.count(name)) continue;
      if (!QnnUtils::getMatchingPrefix(name, m_cacheGroupPrefixes).empty()) continue;
      // Compares only the beginning of the name, so with the anchor "anchor_buffer" an input
      // "anchor_buffer_1" is left out as well.
      if (name.compare(0, anchor.size(), anchor) == 0) continue;
      unconnected[name] = &tensor;
    }
  }
  const auto logger = env ? env->getLogger() : nullptr;
  for (const auto& [name, tensor] : unconnected) {
    tevra::logf(logger, kVerbose, "Found unconnected input tensor \"{}\": Initializing to zero.", name);
    zeroInitializeTensor(tensor);
  }
}

// Binds the tensors, checks that the required ones exist and then checks their types. The first
// three passes all run even after a failure, since each call stands to the left of && result; one
// start therefore logs every problem they find.
bool QnnNspModel::initializeTensorPointers() {
  tevra::profiling::TraceScope scope(this, "initializeTensorPointers");
  if (sharedEngine) return true;
  bool result = bindVariantTensors();
  result = bindCacheGroupTensors() && result;
  result = requiredTensorsFound() && result;
  // Must wait for success: tensorTypesSupported dereferences the input and mask tensors, and for
  // some encoders the token type tensor, without testing them.
  if (result) result = tensorTypesSupported();

  int32_t widestContext = 0;
  for (const GraphVariant& v : variants) {
    // A negative input size counts as 0. Variants of 1 and 128 tokens give 128, and the maximum
    // starts from the member's present value, so it can grow but not shrink.
    m_maxInputSize = std::max<uint64_t>(m_maxInputSize, static_cast<uint64_t>(std::max(v.inputSize, 0)));
    widestContext = std::max(widestContext, v.contextSize);
  }
  m_attentionMask.setWidestContext(widestContext);
  return result;
}

// The named inputs of every variant, the hidden-state roles and the widest last hidden state.
bool QnnNspModel::bindVariantTensors() {
  const auto logger = env ? env->getLogger() : nullptr;
  bool result = true;
  for (GraphVariant& v : variants) {
    // The call stands before && result, so a clash on one name does not stop the remaining names
    // from being bound and reported.
    auto bind = [&](LayerType layer, QnnUtils::Tensor*& slot) {
      result = bindNamedTensor(v, layerName(layer), slot) && result;
    };
    bind(NspLayer::INPUT, m_inputTensor);
    bind(NspLayer::PER_LAYER_INPUTS, m_perLayerInputTensor);
    bind(NspLayer::ATTENTION_MASK, m_attentionMask.slot());
    bind(NspLayer::VALID_TOKEN_MASK, m_validMaskTensor);
    for (const auto& [prefix, pe] : m_params.positionalEncodings) {
      nsp::RopeTables& record = m_positionInputs[prefix];
      // A rotary encoding needs a sine and a cosine tensor; every other type is looked up as a
      // single position id tensor, which may be absent at this point.
      if (pe.type == PositionalEncodingConfig::ROPE) {
        result = bindNamedTensor(v, prefixedTensorName(pe, layerName(NspLayer::POS_SIN)), record.sinSlot()) && result;
        result = bindNamedTensor(v, prefixedTensorName(pe, layerName(NspLayer::POS_COS)), record.cosSlot()) && result;
      } else {
        result = bindNamedTensor(v, prefixedTensorName(pe, layerName(NspLayer::POS_IDS)), record.positionIdsSlot()) &&
                 result;
      }
    }
    bind(NspLayer::TOKEN_TYPE_IDS, m_tokenTypeTensor);
    bind(NspLayer::ENCODER_HIDDEN_STATES, m_encoderHiddenStatesTensor);
    bind(NspLayer::ENCODER_ATTENTION_MASK, m_encoderAttentionMaskTensor);
    bind(NspLayer::FULL_TEXT_ROW_MASK, m_fullTextRowMaskTensor);
    bind(NspLayer::HIDDEN_STATES, m_hiddenStatesTensor);
    bind(NspLayer::TARGET_HIDDEN_STATES, m_targetHiddenStatesTensor);
    if (m_params.linearAttention) bind(NspLayer::LINEAR_ATTN_MASK, m_linearAttnMaskTensor);
  }
  if (!result) tevra::logf(logger, kError, "qnn-htp: Error in setting up named tensor pointers.");

  // When only hidden_states was found, it takes over the target role and its own slot is emptied.
  // This has to wait until all variants are bound, since a later one may still supply the target
  // tensor.
  if (!m_targetHiddenStatesTensor && m_hiddenStatesTensor) {
    m_targetHiddenStatesTensor = m_hiddenStatesTensor;
    m_hiddenStatesTensor = nullptr;
  }

  const std::string lastHidden = layerName(NspLayer::LAST_HIDDEN_STATES);
  for (GraphVariant& v : variants) {
    QnnUtils::Tensor* t = v.findOutput(lastHidden);
    if (!t) continue;
    // Only the largest output is kept, and the row size is taken from that same tensor. A channel
    // count of 2048 with 2-byte elements gives rows of 4096 bytes.
    if (!m_lastHiddenStatesTensor || t->dims.getSize() > m_lastHiddenStatesTensor->dims.getSize()) {
      m_lastHiddenStatesTensor = t;
      m_lastHiddenStateRowBytes = static_cast<uint64_t>(t->dims.channel) * t->dims.bitwidth;
    }
  }
  return result;
}

// The attention mask and cache index of every cache group.
bool QnnNspModel::bindCacheGroupTensors() {
  const auto logger = env ? env->getLogger() : nullptr;
  bool result = true;
  for (const auto& entry : m_cacheGroups) {
    // Named, not a structured binding: the lambda captures it.
    const auto& prefix = entry.first;
    const auto& group = entry.second;
    auto bindGroup = [&](const std::string& name, std::map<std::string, QnnUtils::Tensor*>& target,
                         const char* what) {
      // An empty name means the group does not use this tensor, which is allowed. A name that is
      // configured but found in no variant is an error.
      if (name.empty()) return;
      // A fresh slot for each group and name, so that buffer addresses are compared only between
      // variants of the same tensor.
      QnnUtils::Tensor* slot = nullptr;
      for (GraphVariant& v : variants) result = bindNamedTensor(v, name, slot) && result;
      if (!slot) {
        tevra::logf(logger, kError, "Couldn't find {} {} for group {}", what, name, prefix);
        result = false;
        return;
      }
      target[prefix] = slot;
    };
    bindGroup(group.attentionMaskTensorName, m_attentionMask.groupSlots(), "attn mask");
    bindGroup(group.cacheIndexTensorName, m_groupCacheIndex, "cache-index");
  }
  return result;
}

// The tensors the configuration requires: input, attention mask, token types, positions.
bool QnnNspModel::requiredTensorsFound() {
  const auto logger = env ? env->getLogger() : nullptr;
  bool result = true;
  if (!m_inputTensor) {
    tevra::logf(logger, kError, "Tensor not found: {}", layerName(NspLayer::INPUT));
    result = false;
  }
  if (!m_attentionMask.tensor()) {
    tevra::logf(logger, kError, "Tensor not found: {}", layerName(NspLayer::ATTENTION_MASK));
    result = false;
  }
  // tensorTypesSupported uses the same encoder condition before it dereferences this tensor, so
  // the two conditions must be changed together.
  if (m_params.isEncoder && !m_params.crossAttention && !m_tokenTypeTensor) {
    tevra::logf(logger, kError, "Tensor not found: {}", layerName(NspLayer::TOKEN_TYPE_IDS));
    result = false;
  }

  for (const auto& [prefix, pe] : m_params.positionalEncodings) {
    const nsp::RopeTables& record = m_positionInputs[prefix];
    switch (pe.type) {
      case PositionalEncodingConfig::ROPE:
        if (!record.sinTensor()) {
          tevra::logf(logger, kError, "Tensor not found: {}", prefixedTensorName(pe, layerName(NspLayer::POS_SIN)));
          result = false;
        }
        if (!record.cosTensor()) {
          tevra::logf(logger, kError, "Tensor not found: {}", prefixedTensorName(pe, layerName(NspLayer::POS_COS)));
          result = false;
        }
        break;
      case PositionalEncodingConfig::ABSOLUTE:
      case PositionalEncodingConfig::ALIBI:
        if (!record.positionIdsTensor()) {
          tevra::logf(logger, kError, "Tensor not found: {}", prefixedTensorName(pe, layerName(NspLayer::POS_IDS)));
          result = false;
        }
        break;
      // Having no positional encoding is a valid configuration: it is logged as a warning and
      // leaves the result alone.
      case PositionalEncodingConfig::NONE:
        tevra::logf(logger, kWarn, "Positional Encodings are disabled.");
        break;
      default:
        tevra::logf(logger, kError, "Unknown Rope Type found for tensor: {}",
                    prefixedTensorName(pe, layerName(NspLayer::POS_IDS)));
        break;
    }
  }
  return result;
}

// The bound tensors' data types, which the set-up writes into.
bool QnnNspModel::tensorTypesSupported() {
  const auto logger = env ? env->getLogger() : nullptr;
  // Also records the type in a member, which is why this pass does more than check. It relies on
  // requiredTensorsFound having succeeded.
  m_inputDataType = m_inputTensor->dtype;
  if (!isSupportedActivationType(m_inputDataType))
    tevra::logf(logger, kError, "Input Tensor: {} as unsupported activation type {}", layerName(NspLayer::INPUT),
                typeName(m_inputDataType));
  const Qnn_DataType_t maskDataType = m_attentionMask.tensor()->dtype;
  if (!isSupportedActivationType(maskDataType))
    tevra::logf(logger, kError, "attention_mask has unsupported type {}", typeName(maskDataType));
  bool result = isSupportedActivationType(m_inputDataType) && isSupportedActivationType(maskDataType);
  // Called even when a type was already refused, because it sets up the mask's values and can fail
  // for its own reasons.
  if (!m_attentionMask.deriveValues(m_params.isEncoder)) result = false;

  if (m_params.isEncoder && !m_params.crossAttention) {
    m_tokenTypeDataType = m_tokenTypeTensor->dtype;
    if (!isSupportedActivationType(m_tokenTypeDataType)) {
      tevra::logf(logger, kError, "token_type_ids has unsupported type {}", typeName(m_tokenTypeDataType));
      result = false;
    }
  }
  for (const auto& [prefix, pe] : m_params.positionalEncodings) {
    nsp::RopeTables& record = m_positionInputs[prefix];
    bool ok = true;
    // The sine tensor's type is recorded for the whole rotary record. An activation type is enough
    // here, while position ids below must be exactly 32-bit integers.
    if (pe.type == PositionalEncodingConfig::ROPE && record.sinTensor()) {
      record.setDataType(record.sinTensor()->dtype);
      ok = isSupportedActivationType(record.dataType());
    } else if ((pe.type == PositionalEncodingConfig::ABSOLUTE || pe.type == PositionalEncodingConfig::ALIBI) &&
               record.positionIdsTensor()) {
      record.setDataType(record.positionIdsTensor()->dtype);
      ok = record.dataType() == QNN_DATATYPE_INT_32;
    }
    if (!ok) {
      tevra::logf(logger, kError, "position encoding tensor has unsupported type {}", typeName(record.dataType()));
      result = false;
    }
  }
  // The valid token mask is optional: a null tensor passes, but one that exists must be unsigned
  // 16-bit fixed point.
  if (m_validMaskTensor && m_validMaskTensor->dtype != QNN_DATATYPE_UFIXED_POINT_16) {
    tevra::logf(logger, kError, "Valid mask tensor has unsupported type {}", typeName(m_validMaskTensor->dtype));
    result = false;
  }
  tevra::logf(logger, kVerbose, "qnn-htp datatypes: d_input {} d_attn_map {}", typeName(m_inputDataType),
              typeName(maskDataType));
  if (!result) tevra::logf(logger, kError, "Only 8-bit, 16-bit and 32-bit activations are supported");
  return result;
}

// Takes over the IO memory held by a state that engines share. The event of the held buffer
// selects the work: nothing to do, allocate and publish a new KV manager, or adopt the one already
// there. False means the take-over stopped part way, or that no state was given.
bool QnnNspModel::applyEngineState(const std::shared_ptr<EngineState>& state) {
  if (!state) return false;
  const auto logger = env ? env->getLogger() : nullptr;
  // The default applies when the state holds no buffer yet, in which case this model is the one
  // that has to allocate it.
  IOEVENT event = IO_ALLOCATE_REGISTER_EVENT;
  if (state->hasIOTensor()) {
    const std::shared_ptr<IOBuffer> held = state->getIOTensor();
    if (held) event = held->getEvent();
  }
  if (logger && logger->admits(kVerbose)) {
    const auto name = ioEventNames.find(event);
    tevra::logf(logger, kVerbose, "qnn-htp: Event triggered {}",
                name != ioEventNames.end() ? name->second : std::to_string(static_cast<int>(event)));
  }
  // Returns before anything is reset, so the present manager and tensors stay in use.
  if (event == IO_NO_EVENT) return true;
  // The old manager's registrar is reset while this model still holds that manager; the branches
  // below may replace it.
  if (m_kvManager) m_kvManager->resetRegistrar();
  if (!QnnNspBaseModel::applyEngineState(state)) return false;

  // Opens the set-up functions that return early for a shared engine. It stays false if a later
  // step fails and becomes true again only at the end.
  sharedEngine = false;
  if (!initializeIOTensors()) {
    tevra::logf(logger, kError, "Error in re-initializing the Tensors");
    return false;
  }
  if (event == IO_ALLOCATE_REGISTER_EVENT) {
    // The memory has to exist before the tensor pointers are bound, because bindNamedTensor
    // compares buffer addresses.
    if (!initializeKVManager()) {
      tevra::logf(logger, kError, "Error in allocating the KV manager memory");
      return false;
    }
    if (!initializeTensorPointers()) {
      tevra::logf(logger, kError, "Error in initializing Tensor pointers");
      return false;
    }
    // Follows the binding, which fills the position tensor slots and records their data types.
    if (!calculate_rope_embeddings()) {
      tevra::logf(logger, kError, "Error in creating Rope Data");
      return false;
    }
    // Publishes the new manager in the state, from where the register branch below can pick it up
    // for another model.
    if (m_kvManager) state->setIOTensor(m_kvManager);
  } else if (event == IO_REGISTER_EVENT) {
    // The cast gives null when the held buffer is not a KVManager; runInference and the prefill
    // run test for that and refuse to start.
    m_kvManager = std::dynamic_pointer_cast<KVManager>(state->getIOTensor());
    if (!initializeTensorPointers()) {
      tevra::logf(logger, kError, "Error in initializing Tensor pointers");
      return false;
    }
    if (!calculate_rope_embeddings()) {
      tevra::logf(logger, kError, "Error in creating Rope Data");
      return false;
    }
  }
  // Cleared only after all the work has succeeded, so a failed take-over does not mark the event
  // as handled.
  if (!state->setIOEvent(IO_NO_EVENT)) {
    tevra::logf(logger, kError, "Error: Failed to set IO Event for engine states");
    return false;
  }
  // From here on initializeIOTensors, initializeUnconnectedInputs and initializeTensorPointers
  // return at once, which keeps them from redoing set-up on the shared memory.
  sharedEngine = true;
  return true;
}

}  // namespace dunmar
