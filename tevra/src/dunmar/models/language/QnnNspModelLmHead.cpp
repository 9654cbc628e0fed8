// LM-head weights given as the graph input "weight": float32 values from weight.raw in the
// configured weight directory, quantised per channel into every variant's input at load.
#include <cstring>
#include <filesystem>
#include <optional>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/common/MmappedFile.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "dunmar/nsp/LmHeadQuant.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

// Fills the "weight" input of each variant that has one, by mapping a single float file and
// quantising it straight into the variant's I/O buffer. The shape, type, parameter count and
// buffer are checked per variant before its write, so a failure returns false but leaves earlier
// variants already filled. The I/O buffers must therefore exist before the load.
constexpr char kWeightInput[] = "weight";

}  // namespace

bool QnnNspModel::loadLmHeadWeights() {
  tevra::profiling::TraceScope trace(this, "loadLmHeadWeights");
  // A model without this input has nothing to load, which counts as success even when no weight
  // directory is configured.
  if (!m_hasWeightInput) return true;
  const auto logger = env ? env->getLogger() : nullptr;
  if (m_params.lmheadWeightDir.empty()) {
    tevra::logf(logger, kError, "NSPModel: LMhead weight file not found");
    return false;
  }
  const std::string path =
      (m_params.modelDir / m_params.lmheadWeightDir / (std::string(kWeightInput) + ".raw")).string();
  // Mapped once, on the first variant that needs it, and read in place by every variant.
  std::optional<mmapped::File> file;
  for (GraphVariant& variant : variants) {
    QnnUtils::Tensor* tensor = variant.getInput(kWeightInput);
    if (!tensor) continue;
    if (!file) {
      file.emplace(path);
      if (file->descriptor() < 0) {
        tevra::logf(logger, kError, "NSPModel: Error opening file: {}", path);
        return false;
      }
    }
    const nsp::LmHeadShape shape{tensor->dims.height, tensor->dims.width, tensor->dims.channel};
    const uint64_t bytes = shape.elements() * sizeof(float);
    // The file must hold at least one float per element of this variant's shape; extra bytes at
    // the end are accepted and not used.
    if (file->size() < bytes) {
      tevra::logf(logger, kError, "NSPModel: Could not load {} - expected file size {}", path, bytes);
      return false;
    }
    const nsp::Int8Range range = nsp::int8RangeOf(tensor->dtype);
    if (!range.valid) {
      tevra::logf(logger, kError, "NSPModel: LM-head input {} of graph {} is {}, not 8-bit fixed point", kWeightInput,
                  variant.graphName, QnnUtils::DataType(tensor->dtype).name());
      return false;
    }
    // The quantiser gets a bare pointer without a count, so this check is what ensures one
    // parameter for each of the width channels.
    if (tensor->quantParams.size() < shape.width) {
      tevra::logf(logger, kError,
                  "NSPModel: LM-head input {} of graph {} has {} quantisation parameters for {} channels",
                  kWeightInput, variant.graphName, tensor->quantParams.size(), shape.width);
      return false;
    }
    auto* destination = static_cast<uint8_t*>(ioTensor ? ioTensor->getBuffer(tensor->tensor) : nullptr);
    if (!destination) {
      tevra::logf(logger, kError, "NSPModel: LM-head input {} of graph {} has no buffer", kWeightInput,
                  variant.graphName);
      return false;
    }
    nsp::quantizeLmHead(static_cast<const float*>(file->data()), shape, tensor->quantParams.data(), range,
                        destination);
  }
  return true;
}

}  // namespace dunmar
