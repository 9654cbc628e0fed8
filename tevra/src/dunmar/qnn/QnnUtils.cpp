/*
 * Turns raw QNN tensor structs into plain C++ values and adds helpers for text, raw files and
 * performance profiles. Building a Tensor reads the name, type, shape and quantization, and passes
 * the shape through Dims, which reduces it to batch, height, width and channel. describeTensor and
 * joinValues then give out parts of that result as text and numbers.
 */
#include "dunmar/qnn/QnnUtils.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "support/pal/RegularFile.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "dunmar/qnn/QnnNames.hpp"

namespace dunmar::QnnUtils {

uint32_t DataType::size() const { return getDataTypeByteWidth(m_code); }

const char* DataType::name() const { return getDataTypeName(m_code); }

// Needs at least four entries, since at() throws on a shorter list. batchSize selects how the
// first entry is read: 0 forces batch 1, 2 or more keeps the entry, and 1 decides by the shape.
// With batchSize 1, {8, 1, 16, 3} becomes batch 1 and height 8.
Dims::Dims(const std::vector<uint32_t>& dims, uint32_t bitwidth, uint32_t batchSize)
    : bitwidth(bitwidth) {
  const uint32_t d0 = dims.at(0);
  height = dims.at(1);
  width = dims.at(2);
  channel = dims.at(3);
  if (batchSize == 0) {
    batch = 1;
  } else if (batchSize >= 2) {
    batch = d0;
  } else if (d0 == 1) {
    batch = 1;
  } else if (height == 1) {
    // The leading dimension stands in for a unit height.
    batch = 1;
    height = d0;
  } else {
    // A leading 0 is raised to 1, so on this path the batch is never zero.
    batch = d0 == 0 ? 1 : d0;
  }
}

Dims Dims::transpose() const {
  Dims d(width, height, channel, bitwidth);
  return d;
}

uint32_t Dims::at(size_t index) const {
  switch (index) {
    case 0: return batch;
    case 1: return height;
    case 2: return width;
    case 3: return channel;
    default: throw std::out_of_range("Dimensions index out-of-range");
  }
}

uint32_t Dims::getMaxDim() const { return std::max({height, width, channel}); }

Tensor::Tensor(Qnn_Tensor_t* t, uint32_t batchSize) : tensor(t) {
  const Qnn_TensorV1_t& v = t->v1;  // versions 1 and 2 share these fields
  if (v.name == nullptr) throw std::logic_error("QNN tensor without a name");
  name = v.name;
  dtype = v.dataType;
  const uint32_t rank = v.rank;
  // Shapes of rank below 4 are filled with ones on the left: {16, 3} becomes {1, 1, 16, 3}. Dims
  // can then read four entries.
  std::vector<uint32_t> list(std::max<uint32_t>(rank, 4), 1);
  const size_t lead = list.size() - rank;
  for (uint32_t i = 0; i < rank; ++i) list[lead + i] = v.dimensions[i];
  // The second argument is a width in bytes, so a 16-bit type passes 2.
  dims = Dims(list, DataType(dtype).size(), batchSize);

  const Qnn_QuantizeParams_t& q = v.quantizeParams;
  if (isFixedPointType(dtype)) {
    if (q.quantizationEncoding == QNN_QUANTIZATION_ENCODING_SCALE_OFFSET) {
      quantParams.push_back({static_cast<double>(q.scaleOffsetEncoding.scale),
                             q.scaleOffsetEncoding.offset});
    } else if (q.quantizationEncoding == QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET) {
      const Qnn_AxisScaleOffset_t& a = q.axisScaleOffsetEncoding;
      quantParams.reserve(a.numScaleOffsets);
      // A null scaleOffset ends the loop at once and leaves the list empty, which describeTensor
      // allows for.
      for (uint32_t i = 0; i < a.numScaleOffsets && a.scaleOffset; ++i)
        quantParams.push_back({static_cast<double>(a.scaleOffset[i].scale), a.scaleOffset[i].offset});
    } else {
      QNN_ERROR("Unsupported quantization encoding type!");
      quantParams.push_back({0.0, 0});
    }
  } else {
    // Types without quantization still get one neutral entry.
    quantParams.push_back({0.0, 0});
  }
}

void describeTensor(const Tensor& tensor, std::string& dataType, double& scale, int32_t& offset, uint64_t& width) {
  const DataType type(tensor.dtype);
  dataType = type.name();
  const QuantParam q = tensor.quantParams.empty() ? QuantParam{} : tensor.quantParams.front();
  scale = q.scale;
  offset = q.offset;
  width = type.size();
}

std::pair<std::string, std::string> joinValues(const std::vector<QuantParam>& params) {
  std::string scales, offsets;
  char buf[512];
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) {
      scales += ", ";
      offsets += ", ";
    }
    // Even the largest double fits: 309 digits, the point and 20 decimals stay well below 512.
    std::snprintf(buf, sizeof buf, "%.20f", params[i].scale);
    scales += buf;
    offsets += std::to_string(params[i].offset);
  }
  return {scales, offsets};
}

std::string replaceFirst(const std::string& text, const std::string& from, const std::string& to) {
  std::string out = text;
  const size_t pos = out.find(from);
  if (pos != std::string::npos) out.replace(pos, from.size(), to);
  return out;
}

bool writeRawData(const void* data, size_t size, const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path parent = fs::path(path).parent_path();
  if (!fs::exists(parent) && !fs::create_directories(parent)) return false;
  const pal::files::Descriptor out = pal::files::createRegular(path);
  return out && pal::files::writeAll(out.get(), data, size);
}

// Throws when the file's size differs from the buffer's or cannot be determined; a failed open or
// read returns false instead.
bool readRawData(void* buffer, size_t size, const std::string& path) {
  const uintmax_t fileSize = std::filesystem::file_size(path);
  if (fileSize != size)
    throw std::runtime_error(
        fmt::format("file size doesnot match: {} size {}, buf-size {}", path, fileSize, size));
  const pal::files::Descriptor file = pal::files::openRegular(path);
  return file && pal::files::readExactly(file.get(), buffer, size);
}

namespace {

struct ProfilePair {
  uint32_t profile;
  uint32_t code;
};

// Each profile and each code occurs once, so the table works in both directions. Unknown input
// falls back to the pair of 40 and 1 either way.
constexpr ProfilePair kProfiles[] = {{10, 5},  {20, 4},  {30, 3},  {40, 1}, {50, 0},
                                     {60, 19}, {70, 18}, {80, 17}, {90, 16}};

}  // namespace

::qnn::tools::netrun::PerfProfile toPerfProfile(PerformanceProfile profile) {
  for (const ProfilePair& p : kProfiles)
    if (p.profile == profile) return static_cast<::qnn::tools::netrun::PerfProfile>(p.code);
  return static_cast<::qnn::tools::netrun::PerfProfile>(1);
}

PerformanceProfile toPerformanceProfile(::qnn::tools::netrun::PerfProfile code) {
  for (const ProfilePair& p : kProfiles)
    if (p.code == code) return static_cast<PerformanceProfile>(p.profile);
  return PerformanceProfile40;
}

}  // namespace dunmar::QnnUtils
