// One split of an NPU model: the graph variants that implement it, keyed by (AR-n, CL-n), and
// the execution of the variant a step asks for. A variant registered with CL-n -1 serves every
// context length of its AR-n.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "dunmar/models/GraphVariant.hpp"
#include "dunmar/qnn/Estimator.hpp"
#include "support/Trace.hpp"

namespace dunmar {

class Env;
class IOTensor;
class QnnApi;

// A name from a model binary made into one safe path component: "/", "\" and NUL become "_",
// and so does a leading "."; an empty name becomes "_".
std::string debugPathComponent(const std::string& name);

class QnnNspGraph : public tevra::profiling::Traceable {
 public:
  using Key = std::pair<int32_t, int32_t>;  // (AR-n, CL-n)

  QnnNspGraph(uint32_t index, std::shared_ptr<Env> env, QnnApi* qnnApi, std::shared_ptr<IOTensor> ioTensor);
  QnnNspGraph(const QnnNspGraph&) = default;
  QnnNspGraph& operator=(const QnnNspGraph&) = default;
  ~QnnNspGraph() override;

  const char* getTraceName() const override { return "GraphVariant"; }

  // Registers the variant under (its AR-n, its CL-n). A taken key logs the pair and both
  // names and throws std::runtime_error, leaving the registry as it was.
  bool addVariant(GraphVariant* variant);
  // The variant of (ar, cl), else of (ar, -1); std::out_of_range ("map::at") when neither.
  GraphVariant* findVariant(int32_t arSize, int32_t clSize) const;
  // Executes the variant of (ar, cl) (or (ar, -1)), applying a pending cached LoRA section
  // first when the settings ask for it. False after an error line when there is no such
  // variant or QNN fails.
  bool execute(int32_t arSize, int32_t clSize, int32_t iteration, bool enableGraphSwitching,
               const std::string& loraPolicy, bool weightSharedLora);
  // Writes the variant's input or output tensors of steps 0 to 9 under `dumpPath`.
  void dumpTensors(const GraphVariant* variant, bool inputSide, int32_t iteration) const;

  uint32_t index = 0;
  std::shared_ptr<Env> env;
  QnnApi* qnnApi = nullptr;  // not owned
  bool dumpEnabled = false;
  std::string dumpPath;
  std::shared_ptr<IOTensor> ioTensor;
  // The wrapper's tensor-allocation map, set by the model; not owned.
  TensorAllocInfo* tensorAllocInfo = nullptr;
  std::map<Key, GraphVariant*> variants;  // not owned
  GraphType type = NONE;

 private:
  GraphVariant* lookup(int32_t arSize, int32_t clSize) const noexcept;
};

}  // namespace dunmar
