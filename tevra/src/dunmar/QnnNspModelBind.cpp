// IO tensors of the language model: splits on the IO buffer manager, zeroed unconnected
// inputs, named-tensor binding and the shared-engine take-over.
#include "dunmar/QnnNspModel.hpp"

#include "dunmar/EngineState.hpp"

namespace dunmar {

bool QnnNspModel::initializeIOTensors() { return false; }

void QnnNspModel::initializeUnconnectedInputs() {}

bool QnnNspModel::bindNamedTensor(GraphVariant& variant, const std::string& name, QnnUtils::Tensor*& slot) {
  (void)variant, (void)name, (void)slot;
  return false;
}

bool QnnNspModel::zeroInitializeTensor(QnnUtils::Tensor* tensor) { return tensor == nullptr; }

bool QnnNspModel::initializeTensorPointers() { return false; }

bool QnnNspModel::applyEngineState(const std::shared_ptr<EngineState>& state) {
  return QnnNspBaseModel::applyEngineState(state);
}

}  // namespace dunmar
