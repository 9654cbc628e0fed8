#include "support/model/PreloadedModels.hpp"

#include "support/model/ModelDecoder.hpp"

namespace tanzo::sorvik {

PreloadedModels::PreloadedModels() = default;

PreloadedModels::~PreloadedModels() {
  prefix_path.clear();
  decoder.reset();  // before the buffers it points into
  releaseModelBuffers(buffers);
}

}  // namespace tanzo::sorvik
