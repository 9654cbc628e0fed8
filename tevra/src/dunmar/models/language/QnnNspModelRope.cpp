// The NPU language model's rotary tables: one sine and one cosine table per rotary
// positional-encoding prefix, computed once per load (and again after new vision parameters).
#include <stdexcept>

#include <fmt/format.h>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "dunmar/nsp/RopeTables.hpp"
#include "dunmar/nsp/StepData.hpp"
#include "support/Trace.hpp"

namespace dunmar {

// Builds a table pair for each ROPE prefix over the full context length and sets m_ropeReady once
// all have succeeded, so later calls return at once. With a shared engine nothing is computed
// here. Any failure leaves the flag unset, and the next call computes again.
bool QnnNspModel::calculate_rope_embeddings() {
  tevra::profiling::TraceScope trace(this, "calculate_rope_embeddings");
  if (sharedEngine || m_ropeReady) return true;
  const auto logger = env ? env->getLogger() : nullptr;
  const uint64_t rows = contextSize();
  for (const auto& [prefix, config] : m_params.positionalEncodings) {
    // The lookup creates an entry even for a prefix of another type, which then keeps tables that
    // were not computed.
    nsp::RopeTables& tables = m_positionInputs[prefix];
    if (config.type != PositionalEncodingConfig::ROPE) continue;
    RopeFillResult result;
    try {
      result = tables.compute(config, rows, m_visionParam);
    } catch (const RopeConfigError&) {
      // Tables of earlier prefixes are released too, so no partial set remains when the exception
      // reaches the caller.
      releaseRopeTables();
      throw;
    }
    if (!result.ok) {
      tevra::logf(logger, kError, "{}", result.error);
      // An ordinary failure drops the tables only if the result asks for it.
      if (result.release) releaseRopeTables();
      return false;
    }
    if (m_params.debugTensors && tables.allocated()) {
      const std::string component = prefix == "default_" ? std::string() : safePathComponent(prefix);
      if (prefix == "default_" || !component.empty()) {
        const std::string name = component.empty() ? std::string() : component + "_";
        const Qnn_DataType_t type = tables.dataType();
        const bool floating = type == QNN_DATATYPE_FLOAT_16 || type == QNN_DATATYPE_FLOAT_32;
        // The tag joins number kind and bit width: a 2-byte fixed-point type gives "u16", a 16-bit
        // float "f16". The default prefix adds nothing to the file name.
        const std::string tag = fmt::format("{}{}", floating ? "f" : "u", QnnUtils::DataType(type).size() * 8);
        const size_t bytes = tables.tableBytes();
        QnnUtils::writeRawData(tables.sinTable(), bytes,
                               fmt::format("{}/{}position_ids_sin.{}.dat", debugDirectory(), name, tag));
        QnnUtils::writeRawData(tables.cosTable(), bytes,
                               fmt::format("{}/{}position_ids_cos.{}.dat", debugDirectory(), name, tag));
      }
    }
  }
  m_ropeReady = true;
  return true;
}

}  // namespace dunmar
