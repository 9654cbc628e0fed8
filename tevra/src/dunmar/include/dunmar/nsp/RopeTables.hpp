// Rotary position tables: the per-column frequencies of every rope-scaling type, the
// multimodal position ids taken from image grids, and the fill of one prefix's sine and
// cosine tables in the element type of the graph's rotary inputs.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "QnnTypes.h"
#include "dunmar/NspEngineConfig.hpp"

namespace dunmar {

// A failure after which the caller releases every rotary table before passing it on.
class RopeConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

double yarnCorrectionDim(double numRotations, double dim, double base, double maxPositions);
// Throws std::runtime_error when a bound leaves the 32-bit range.
std::pair<int32_t, int32_t> yarnCorrectionRange(double dim, double maxPositions, double betaFast, double betaSlow,
                                                double base);
std::vector<double> yarnLinearRampMask(double low, double high, uint64_t count);
double yarnMscale(double factor);

// Frequencies of the `width` columns and the attention factor, for tables of `rows` rows.
// Throws RopeConfigError for a longrope factor list of the wrong length and a YaRN dim that
// is zero or odd.
std::vector<double> ropeFrequencies(const PositionalEncodingConfig& config, uint32_t rows, uint32_t width,
                                    double& attentionFactor);

// Time, height and width position ids of every row from vision records {start, frames, grid
// rows, grid columns}. False (ids untouched) for an incomplete record, a negative field, a
// start beyond the rows or before the rows already placed.
bool mropePositionIds(const std::vector<int32_t>& vision, uint32_t rows, uint32_t timeStep, uint32_t merge,
                      std::vector<uint32_t>& t, std::vector<uint32_t>& h, std::vector<uint32_t>& w);

struct RopeFillResult {
  bool ok = true;
  bool release = false;  // the caller releases every table
  std::string error;     // the error line, when not ok
};

// Fills `rows` x `width` elements of both tables. Quantised types store
// trunc(value / scale - offset), clamped to the type's range. Throws as ropeFrequencies and
// yarnCorrectionRange do.
RopeFillResult fillRopeTables(const PositionalEncodingConfig& config, uint32_t rows, uint32_t width,
                              Qnn_DataType_t type, double scale, int32_t offset, const std::vector<int32_t>& vision,
                              void* sinTable, void* cosTable);

}  // namespace dunmar
