// The NPU language model's rotary tables: one sine and one cosine table per rotary
// positional-encoding prefix, computed once per load (and again after new vision parameters).
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "Trace.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/Log.hpp"
#include "dunmar/QnnNspModel.hpp"
#include "dunmar/nsp/RopeTables.hpp"
#include "dunmar/nsp/StepData.hpp"

namespace dunmar {

// Returns true at once for a shared engine or when the tables are ready. A throw or a false return
// leaves ropeReady unset, so the next call computes again, and buffers that are already allocated
// are filled in place rather than allocated anew.
bool QnnNspModel::calculate_rope_embeddings() {
  tevra::profiling::TraceScope trace(this, "calculate_rope_embeddings");
  if (sharedEngine || ropeReady) return true;
  const auto logger = env ? env->getLogger() : nullptr;
  const uint64_t rows = contextSize;
  for (const auto& [prefix, config] : positionalEncodings) {
    RopeTables& tables = ropeTables[prefix];
    if (config.type != PositionalEncodingConfig::ROPE) continue;
    const uint32_t width = tables.width;
    const uint64_t element = QnnUtils::DataType(tables.dataType).size();
    // Size of one table, not of the pair: 4096 rows of 64 columns at 2 bytes each give 524288
    // bytes for the sine and as many for the cosine.
    const uint64_t bytes = rows * width * element;
    if (bytes == 0) continue;  // nothing to hold: no rows, no columns or no known type
    if (!tables.allocated) {
      tables.sin = std::malloc(bytes);
      if (!tables.sin) {
        releaseRopeTables();
        throw std::runtime_error("Failed to allocate rope_sin buffer");
      }
      tables.cos = std::malloc(bytes);
      if (!tables.cos) {
        // The allocated flag is still false here, so the sine buffer is freed by hand. Its pointer
        // is nulled before the common release runs, so it can't be freed twice.
        std::free(tables.sin);
        tables.sin = nullptr;
        releaseRopeTables();
        throw std::runtime_error("Failed to allocate rope_cos buffer");
      }
      tables.allocated = true;
    }
    // Scale 1 and offset 0 stay in force for floating types and for a tensor without quantization
    // parameters. Otherwise the first entry of the cosine tensor serves both tables.
    double scale = 1.0;
    int32_t offset = 0;
    const bool floating = tables.dataType == QNN_DATATYPE_FLOAT_16 || tables.dataType == QNN_DATATYPE_FLOAT_32;
    if (!floating && tables.cosTensor && !tables.cosTensor->quantParams.empty()) {
      scale = tables.cosTensor->quantParams[0].scale;
      offset = tables.cosTensor->quantParams[0].offset;
    }
    RopeFillResult result;
    try {
      result = fillRopeTables(config, static_cast<uint32_t>(rows), width, tables.dataType, scale, offset, visionParam,
                              tables.sin, tables.cos);
    } catch (const RopeConfigError&) {
      releaseRopeTables();
      throw;
    }
    if (!result.ok) {
      tevra::logf(logger, kError, "{}", result.error);
      // The filler decides whether the buffers survive its failure. Either way ropeReady stays
      // false.
      if (result.release) releaseRopeTables();
      return false;
    }
    if (debugTensors) {
      const std::string component = prefix == "default_" ? std::string() : safePathComponent(prefix);
      // A prefix whose safe form is empty is skipped, since its files would take the names that
      // belong to "default_". For that prefix, a 2-byte fixed-point type gives
      // position_ids_sin.u16.dat.
      if (prefix == "default_" || !component.empty()) {
        const std::string name = component.empty() ? std::string() : component + "_";
        const std::string tag = fmt::format("{}{}", floating ? "f" : "u", element * 8);
        QnnUtils::writeRawData(tables.sin, bytes, fmt::format("{}/{}position_ids_sin.{}.dat", debugDirectory(), name, tag));
        QnnUtils::writeRawData(tables.cos, bytes, fmt::format("{}/{}position_ids_cos.{}.dat", debugDirectory(), name, tag));
      }
    }
  }
  // Set only after the loop has passed every prefix, so a failure halfway never counts as ready.
  ropeReady = true;
  return true;
}

}  // namespace dunmar
