// The KV scoring network: its own context in the model's wrapper, inputs bound to the KV
// cache manager's anchor and key-cache buffers, outputs in one new shared chunk.
#include <cctype>
#include <map>
#include <string>
#include <tuple>

#include "dunmar/common/IOTensor.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "support/ResourceManager.hpp"

namespace dunmar {

// Puts the first run of digits in the name into the upper 16 bits and leaves the lower 16 zero:
// "past_key_12_h3" gives 12 << 16 = 786432. Later digits are ignored. A name without digits gives
// 0, the same as layer 0, and numbers wrap at 65536, so 65537 gives the key of 1.
uint32_t QnnApi::layerKey(const std::string& name) {
  uint16_t value = 0;
  size_t i = 0;
  while (i < name.size() && !std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
  for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i)
    value = static_cast<uint16_t>(value * 10 + (name[i] - '0'));
  return static_cast<uint32_t>(value) << 16;
}

// The order matters: createScorerContext sets the m_scorerGraph that both binding steps read, and
// outputs are bound only if the inputs were. On success scores maps each layer key to the place
// where that layer's scores are written.
bool QnnApi::initializeScorer(const std::string& path, const std::map<uint32_t, ScorerInputPlacement>& inputs,
                              std::map<uint32_t, uint8_t*>& scores, uint64_t expectedScores, int32_t kvDataFormat) {
  Qnn_ContextHandle_t context = nullptr;
  if (!createScorerContext(path, context)) return false;
  if (!m_ioTensor) return false;
  return bindScorerInputs(context, inputs, kvDataFormat) && bindScorerOutputs(context, scores, expectedScores);
}

// Reads the graph description through a system handle first, then creates the backend context from
// the same bytes and fetches the graph's handle from it.
bool QnnApi::createScorerContext(const std::string& path, Qnn_ContextHandle_t& context) {
  uint64_t size = 0;
  try {
    size = m_resourceManager->getBufferSize(path);
  } catch (const std::exception&) {
    size = 0;
  }
  if (size == 0) {
    QNN_ERROR("Scorer file %s couldn't be read, or is empty", path.c_str());
    return false;
  }
  const auto& system = m_resourceManager->getSystemInterface();
  QnnSystemContext_Handle_t handle = nullptr;
  if (system.systemContextCreate == nullptr || system.systemContextCreate(&handle) != QNN_SUCCESS) {
    QNN_ERROR("Could not create system handle for scorer");
    return false;
  }
  // The scorer is always read from its own path: a preloaded cache holds model binaries only.
  std::shared_ptr<uint8_t> buffer;
  const QnnSystemContext_BinaryInfo_t* info = nullptr;
  // m_contexts.size() is the index the new context will take once it is pushed below. Graph
  // switching is off for the scorer.
  if (!mapBinary(m_useMmap, buffer, path, size, m_contexts.size(), false, handle, info)) {
    QNN_ERROR("Failed to map context Binary for scorer");
    system.systemContextFree(handle);
    return false;
  }
  GraphInfo_t** records = nullptr;
  uint32_t count = 0;
  // The metadata must be copied while the system handle lives, because info goes with it and
  // m_scorerGraph is used long after. Records left by a failed copy are released here.
  if (!copyMetadataToGraphsInfo(info, records, count) || count == 0) {
    QNN_ERROR("Failed to copy metadata for scorer");
    if (records) releaseGraphsInfo(records, count);
    system.systemContextFree(handle);
    return false;
  }
  // Only the first graph is used.
  GraphInfo_t* scorer = records[0];
  // Starts at 1 to spare the kept record. Then just the pointer array is freed, not the record
  // m_scorerGraph takes over.
  for (uint32_t i = 1; i < count; ++i) releaseGraphInfo(records[i]);
  std::free(records);
  if (m_scorerGraph) {
    // A scorer set up again: the earlier one's tensors leave the registrar before their
    // records go.
    if (m_ioTensor) m_ioTensor->tearDownTensors(m_scorerGraph);
    releaseGraphInfo(m_scorerGraph);
  }
  m_scorerGraph = scorer;
  if (system.systemContextFree(handle) != QNN_SUCCESS) {
    QNN_ERROR("Could not free system context object");
    return false;
  }
  // A missing entry point is turned into an error code, so one check covers both that and a failed
  // creation.
  const Qnn_ErrorHandle_t e =
      m_qnnInterface.contextCreateFromBinary
          ? m_qnnInterface.contextCreateFromBinary(m_backendHandle, m_deviceHandle, nullptr, buffer.get(), size,
                                                   &context, nullptr)
          : QNN_COMMON_ERROR_NOT_SUPPORTED;
  if (e != QNN_SUCCESS) {
    QNN_ERROR("Couldn't initialize scorer %s : err %lu", path.c_str(), static_cast<unsigned long>(e));
    return false;
  }
  // The scorer's context joins the model's own list and graph lookup, so code walking m_contexts
  // meets it too.
  m_contexts.push_back(context);
  m_contextsCreated = true;
  m_contextOfGraph[m_scorerGraph] = context;
  // The file bytes are needed only while the context is being created, so they are let go before
  // the graph is looked up.
  buffer.reset();
  if (m_qnnInterface.graphRetrieve == nullptr ||
      m_qnnInterface.graphRetrieve(context, m_scorerGraph->graphName, &m_scorerGraph->graph) != QNN_SUCCESS) {
    QNN_ERROR("Unable to retrieve scorer graph handle");
    return false;
  }
  return true;
}

// Collects a placement per tensor name, then maps the whole graph in one call. inputs must use the
// keys layerKey makes and hold an entry for each layer the network names, since at() throws
// std::out_of_range otherwise.
bool QnnApi::bindScorerInputs(Qnn_ContextHandle_t context, const std::map<uint32_t, ScorerInputPlacement>& inputs,
                              int32_t kvDataFormat) {
  IOTensor::AllocationTable placement;
  for (uint32_t i = 0; i < m_scorerGraph->numInputTensors; ++i) {
    Qnn_Tensor_t& t = m_scorerGraph->inputTensors[i];
    if (t.v1.name == nullptr) continue;
    const std::string name = t.v1.name;
    const QnnUtils::Tensor tensor(&t, 1);
    const uint32_t key = layerKey(name);
    if (name.size() > 5 && name.rfind("anchor", 0) == 0) {
      const auto& p = inputs.at(key);
      placement[name] = {static_cast<int32_t>(p.anchorAllocIdx), p.anchorOffset, tensor.dims.getAlignedSize()};
    } else if (name.rfind("key", 0) == 0 || name.rfind("past", 0) == 0) {
      // These inputs read the model's KV buffers in place with no conversion, so a different data
      // format would misread the bytes. Anchor inputs are not checked.
      if (static_cast<int32_t>(t.v1.dataFormat) != kvDataFormat) {
        QNN_ERROR("Scorer network KV dataFormat does not match the model. Expected %s, found %s",
                  tensorDataFormatName(static_cast<uint32_t>(kvDataFormat)).c_str(),
                  tensorDataFormatName(t.v1.dataFormat).c_str());
        return false;
      }
      const auto& p = inputs.at(key);
      // Uses the key allocation and offset of the same layer record that supplies the anchor, so
      // "anchor" and "key" tensors numbered 3 share one entry of inputs.
      placement[name] = {static_cast<int32_t>(p.keyAllocIdx), p.keyOffset, tensor.dims.getAlignedSize()};
    }
  }
  if (!m_ioTensor->mapTensorsToAllocations(m_scorerGraph, context, placement)) {
    QNN_ERROR("Error mapping tensor to allocation buffers");
    return false;
  }
  return true;
}

// Works in two passes: the first checks and measures the outputs, the second places them in a
// single chunk. Two outputs of 1024 aligned bytes get offsets 0 and 1024 in a chunk of 2048.
bool QnnApi::bindScorerOutputs(Qnn_ContextHandle_t context, std::map<uint32_t, uint8_t*>& scores,
                               uint64_t expectedScores) {
  std::map<uint32_t, std::tuple<Qnn_Tensor_t*, uint64_t, uint64_t>> outputs;
  uint64_t total = 0;
  for (uint32_t i = 0; i < m_scorerGraph->numOutputTensors; ++i) {
    Qnn_Tensor_t& t = m_scorerGraph->outputTensors[i];
    if (t.v1.name == nullptr) continue;
    const QnnUtils::Tensor tensor(&t, 1);
    const uint64_t aligned = tensor.dims.getAlignedSize();
    // The channel dimension must equal the number of scores the caller expects. The check comes
    // before the allocation, so a mismatched network takes no memory.
    if (tensor.dims.channel != expectedScores) {
      QNN_ERROR("Error validating scoring network. Expected %zu scores, but network produces %zu scores.",
                static_cast<size_t>(expectedScores), static_cast<size_t>(tensor.dims.channel));
      return false;
    }
    // Expects one output per layer number, since a second with the same key would replace the
    // first in the map.
    outputs[layerKey(t.v1.name)] = {&t, total, aligned};
    total += aligned;
  }
  const uint64_t chunk = m_ioTensor->allocateChunk(total);
  auto* base = static_cast<uint8_t*>(m_ioTensor->getBuffer(chunk));
  // Chunk number 0 counts as a failed allocation, as does a chunk without a buffer.
  if (chunk == 0 || base == nullptr) return false;
  for (const auto& [key, out] : outputs) {
    const auto& [tensor, offset, aligned] = out;
    // The caller gets a pointer into the shared chunk, not memory of its own. It is written before
    // the tensor is registered, so scores may be partly filled when false is returned.
    scores[key] = base + offset;
    if (!m_ioTensor->mapFusedBufferOffset(tensor, chunk, offset, context, aligned)) {
      QNN_ERROR("Error registering output tensor %s for scorer %s", tensor->v1.name, m_scorerGraph->graphName);
      return false;
    }
  }
  return true;
}

}  // namespace dunmar
