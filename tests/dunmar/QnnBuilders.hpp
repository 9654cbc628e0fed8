// In-memory QNN tensors and context-binary information for the wrapper's tests: each
// builder owns every array its descriptions point into.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "QnnSystemInterface.h"
#include "QnnTypes.h"

namespace tevra::test {

// Turns plain specs into the C structures that describe tensors and context binaries. A test fills
// TensorSpec and GraphSpec values and passes them to QnnBuilder, where binaryInfo builds each
// graph, tensors its input and output arrays, and tensor a single description. The results hold
// raw pointers into the builder's containers, so the builder must outlive them; nothing is
// released before then, and earlier results stay valid as more are built.
struct TensorSpec {
  std::string name;
  uint32_t dataType = QNN_DATATYPE_UFIXED_POINT_16;
  std::vector<uint32_t> dims = {1, 4};
  uint32_t encoding = QNN_QUANTIZATION_ENCODING_SCALE_OFFSET;
  float scale = 0.5f;
  int32_t offset = -3;
  std::vector<Qnn_ScaleOffset_t> pairs;  // axis-scale-offset
  uint32_t version = QNN_TENSOR_VERSION_1;
  uint32_t id = 1;
  uint32_t type = QNN_TENSOR_TYPE_APP_WRITE;
};

struct GraphSpec {
  std::string name;
  uint32_t version = QNN_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_1;
  std::vector<TensorSpec> inputs;
  std::vector<TensorSpec> outputs;
};

class QnnBuilder {
 public:
  Qnn_Tensor_t tensor(const TensorSpec& s) {
    Qnn_Tensor_t t{};
    t.version = s.version;
    // Fields are written through v1 whatever version the spec names.
    Qnn_TensorV1_t& v = t.v1;
    v.id = s.id;
    // An empty name becomes a null pointer, not an empty string.
    v.name = s.name.empty() ? nullptr : keep(s.name);
    v.type = s.type;
    v.dataFormat = 0;
    v.dataType = s.dataType;
    v.quantizeParams.encodingDefinition = QNN_DEFINITION_DEFINED;
    v.quantizeParams.quantizationEncoding = s.encoding;
    if (s.encoding == QNN_QUANTIZATION_ENCODING_SCALE_OFFSET) {
      v.quantizeParams.scaleOffsetEncoding = {s.scale, s.offset};
    } else if (s.encoding == QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET) {
      // Copied so that the pointer does not depend on the caller's spec staying alive.
      m_pairs.emplace_back(s.pairs);
      v.quantizeParams.axisScaleOffsetEncoding = {
          0, static_cast<uint32_t>(s.pairs.size()), s.pairs.empty() ? nullptr : m_pairs.back().data()};
    }
    m_dims.emplace_back(s.dims);
    v.rank = static_cast<uint32_t>(s.dims.size());
    v.dimensions = s.dims.empty() ? nullptr : m_dims.back().data();
    v.memType = QNN_TENSORMEMTYPE_RAW;
    return t;
  }

  Qnn_Tensor_t* tensors(const std::vector<TensorSpec>& specs) {
    if (specs.empty()) return nullptr;
    m_tensors.emplace_back();
    for (const auto& s : specs) m_tensors.back().push_back(tensor(s));
    // Taken only after the last push_back, since growth of the inner vector would move the
    // tensors.
    return m_tensors.back().data();
  }

  // Binary information of version 1, 2 or 3 (or any other number, left empty).
  const QnnSystemContext_BinaryInfo_t* binaryInfo(uint32_t version, const std::vector<GraphSpec>& graphs) {
    m_graphs.emplace_back();
    auto& list = m_graphs.back();
    for (const auto& g : graphs) {
      QnnSystemContext_GraphInfo_t e{};
      e.version = g.version;
      QnnSystemContext_GraphInfoV3_t& v = e.graphInfoV3;  // begins with the version-1 fields
      v.graphName = keep(g.name);
      v.numGraphInputs = static_cast<uint32_t>(g.inputs.size());
      v.graphInputs = tensors(g.inputs);
      v.numGraphOutputs = static_cast<uint32_t>(g.outputs.size());
      v.graphOutputs = tensors(g.outputs);
      list.push_back(e);
    }
    auto info = std::make_unique<QnnSystemContext_BinaryInfo_t>();
    *info = {};
    info->version = version;
    const uint32_t n = static_cast<uint32_t>(list.size());
    // Versions 1 and 2 are both filled through the version-1 member.
    if (version == 1 || version == 2) {
      info->contextBinaryInfoV1.numGraphs = n;
      info->contextBinaryInfoV1.graphs = list.data();
    } else if (version == 3) {
      info->contextBinaryInfoV3.numGraphs = n;
      info->contextBinaryInfoV3.graphs = list.data();
    }
    // The structure is on the heap, so its address holds when m_infos grows.
    m_infos.push_back(std::move(info));
    return m_infos.back().get();
  }

 private:
  const char* keep(const std::string& s) {
    m_texts.push_back(s);
    return m_texts.back().c_str();
  }

  // Deques, because appending to one does not move its elements. In a vector, growth would move
  // short strings, whose characters usually lie inside the string object, and break the pointers
  // keep has returned.
  std::deque<std::string> m_texts;
  std::deque<std::vector<uint32_t>> m_dims;
  std::deque<std::vector<Qnn_ScaleOffset_t>> m_pairs;
  std::deque<std::vector<Qnn_Tensor_t>> m_tensors;
  std::deque<std::vector<QnnSystemContext_GraphInfo_t>> m_graphs;
  std::vector<std::unique_ptr<QnnSystemContext_BinaryInfo_t>> m_infos;
};

}  // namespace tevra::test
