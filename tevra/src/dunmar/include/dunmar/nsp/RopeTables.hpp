// Rotary position tables: the per-column frequencies of every rope-scaling type, the
// multimodal position ids taken from image grids, the fill of one prefix's sine and cosine
// tables in the element type of the graph's rotary inputs, and the owner of one prefix's
// tables with the inputs they feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "QnnTypes.h"
#include "dunmar/engines/NspEngineConfig.hpp"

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

namespace QnnUtils {
struct Tensor;
}

namespace nsp {

// The rotary data of one positional-encoding prefix. It owns a sine and a cosine table of
// rows() rows, each rowBytes() bytes (width() elements of dataType()), row p holding position
// p; both exist together or not at all, and they are freed by releaseRopeTables or the
// destructor. It also holds the inputs the prefix feeds: position_ids_sin and
// position_ids_cos for rope entries, position_ids for absolute and ALiBi entries
// (descriptors inside the model's variants, not owned).
class RopeTables {
 public:
  explicit RopeTables(uint32_t width = 0) noexcept : m_width(width) {}
  RopeTables(RopeTables&&) noexcept = default;
  RopeTables& operator=(RopeTables&&) noexcept = default;
  RopeTables(const RopeTables&) = delete;
  RopeTables& operator=(const RopeTables&) = delete;
  ~RopeTables() = default;

  uint32_t width() const noexcept { return m_width; }
  Qnn_DataType_t dataType() const noexcept { return m_dataType; }
  // The element type of the bound sine input. A type of another element size releases the
  // tables, whose rows no longer fit it.
  void setDataType(Qnn_DataType_t type) noexcept;
  // width() x the element size of dataType(); 0 for an unknown type.
  size_t rowBytes() const noexcept;
  size_t rows() const noexcept { return m_rows; }
  bool allocated() const noexcept { return m_sin != nullptr; }
  // rows() x rowBytes() bytes each; null while not allocated.
  const uint8_t* sinTable() const noexcept { return m_sin.get(); }
  const uint8_t* cosTable() const noexcept { return m_cos.get(); }
  size_t tableBytes() const noexcept { return allocated() ? m_rows * rowBytes() : 0; }

  // Slots the model's tensor binding fills, and what they hold.
  QnnUtils::Tensor*& sinSlot() noexcept { return m_sinTensor; }
  QnnUtils::Tensor*& cosSlot() noexcept { return m_cosTensor; }
  QnnUtils::Tensor*& positionIdsSlot() noexcept { return m_positionIdsTensor; }
  const QnnUtils::Tensor* sinTensor() const noexcept { return m_sinTensor; }
  const QnnUtils::Tensor* cosTensor() const noexcept { return m_cosTensor; }
  const QnnUtils::Tensor* positionIdsTensor() const noexcept { return m_positionIdsTensor; }

  // Fills both tables for `rows` positions under `config` and the vision records, quantised
  // with the first quantisation of the bound cosine input (scale 1 and offset 0 for float
  // types, and without one). The tables are allocated on first use and reused afterwards
  // (allocated anew only when `rows` or the row size changed). Tables that would hold no
  // bytes are neither allocated nor filled (ok). Throws RopeConfigError "Failed to allocate
  // rope_sin buffer" / "Failed to allocate rope_cos buffer" when memory runs out (holding no
  // tables then), and as fillRopeTables does.
  RopeFillResult compute(const PositionalEncodingConfig& config, size_t rows, const std::vector<int32_t>& vision);

  // Frees both tables; harmless without them. The bound inputs stay.
  void releaseRopeTables() noexcept;

  // Copies table row positions[j] to row firstRow + j of the bound sine and cosine inputs,
  // whose buffers are `sinDst` and `cosDst`, for j < rows. Every write stays inside both
  // inputs: a row that would end past the smaller of the two is not written, nor any after
  // it. False at the first position outside [0, rows()), reported in `outside` (the rows
  // before it are written). Without tables, bound inputs or buffers nothing is written.
  bool copyRopeRows(const int32_t* positions, size_t rows, size_t firstRow, void* sinDst, void* cosDst,
                    int32_t& outside) const noexcept;

 private:
  uint32_t m_width = 0;
  Qnn_DataType_t m_dataType = QNN_DATATYPE_UNDEFINED;
  size_t m_rows = 0;
  std::unique_ptr<uint8_t[]> m_sin;
  std::unique_ptr<uint8_t[]> m_cos;
  QnnUtils::Tensor* m_sinTensor = nullptr;
  QnnUtils::Tensor* m_cosTensor = nullptr;
  QnnUtils::Tensor* m_positionIdsTensor = nullptr;
};

}  // namespace nsp

}  // namespace dunmar
