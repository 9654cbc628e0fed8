// The language model's QNN bring-up: graph selection into splits and variants, cache-group
// completion from the graphs' input names, and the wrapper's start-up.
#include "dunmar/QnnNspModel.hpp"

#include "dunmar/qnn/QnnApi.hpp"

namespace dunmar {

bool QnnNspModel::initializeModel() { return false; }

}  // namespace dunmar
