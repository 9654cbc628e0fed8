// One loaded QNN graph as the NPU models see it: its tensors by name, its kind and the shape it
// serves, AR-n tokens per execution against a context of CL-n positions, worked out from the
// tensor shapes or, failing that, from the graph name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "dunmar/models/LayerType.hpp"
#include "dunmar/qnn/GraphInfo.hpp"
#include "dunmar/qnn/GraphType.hpp"
#include "dunmar/qnn/QnnUtils.hpp"
#include "support/Trace.hpp"

namespace dunmar {

class Env;

// "NONE" .. "KV_SHARE_NO_KV_OUTPUT"; "ERROR: GraphType not found" for any other value.
const char* graphTypeName(GraphType type) noexcept;

class GraphVariant : public tevra::profiling::Traceable {
 public:
  using TensorMap = std::map<std::string, QnnUtils::Tensor>;

  // Reads the graph's inputs and outputs, classifies it and sizes it (image encoders keep AR-n
  // 0 and CL-n -1). Throws std::logic_error for a tensor without a name, std::runtime_error
  // when no rule gives AR-n, std::out_of_range for an oversized number in the name. The
  // record and the layer names must outlive the variant.
  GraphVariant(GraphInfo_t* graphInfo, const LayerNameMap* layerNames, std::shared_ptr<Env> env,
               const std::unordered_set<std::string>& cacheGroupPrefixes, const std::string& kvPrefix,
               uint32_t batchSize);

  const char* getTraceName() const override { return "GraphVariant"; }

  // The stored tensor of that name, or null.
  QnnUtils::Tensor* getInput(const std::string& name) noexcept { return find(inputs, name); }
  QnnUtils::Tensor* getOutput(const std::string& name) noexcept { return find(outputs, name); }
  const QnnUtils::Tensor* getInput(const std::string& name) const noexcept { return find(inputs, name); }
  const QnnUtils::Tensor* getOutput(const std::string& name) const noexcept { return find(outputs, name); }
  QnnUtils::Tensor* findInput(const std::string& name) noexcept { return getInput(name); }
  QnnUtils::Tensor* findOutput(const std::string& name) noexcept { return getOutput(name); }
  const QnnUtils::Tensor* findInput(const std::string& name) const noexcept { return getInput(name); }
  const QnnUtils::Tensor* findOutput(const std::string& name) const noexcept { return getOutput(name); }

  GraphType determineGraphType(const std::unordered_set<std::string>& cacheGroupPrefixes) const;
  int32_t determineGraphInputSize(const std::string& kvPrefix) const;
  int32_t determineGraphContextSize(const std::string& kvPrefix) const;

  // Takes the quantisation parameters of every tensor afresh from the QNN tensors (after LoRA
  // sections changed them); shapes and types stay.
  bool refreshQuantParams();

  int32_t inputSize = 0;     // AR-n
  int32_t contextSize = -1;  // CL-n, -1 when the graph has none
  std::string graphName;
  GraphType type = NONE;
  GraphInfo_t* graphInfo = nullptr;  // not owned
  TensorMap inputs;
  TensorMap outputs;
  const LayerNameMap* layerNames = nullptr;  // not owned
  std::shared_ptr<Env> env;
  uint32_t batchSize = 1;

 private:
  template <class Map>
  static auto find(Map& map, const std::string& name) noexcept -> decltype(&map.begin()->second) {
    const auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
  }
  // The tensor name of a layer; empty when the map lacks it.
  const std::string& layerName(LayerType layer) const noexcept;
};

}  // namespace dunmar
