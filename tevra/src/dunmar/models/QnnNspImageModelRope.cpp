// The NPU image model's load-time inputs: rotary tables of 2D patch positions, the window order
// of windowed attention with its full and window masks, and the aspect-ratio mask. Written once
// into the input buffers, where they stay for every image.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/models/QnnNspImageModel.hpp"
#include "dunmar/qnn/QnnNames.hpp"
#include "support/Numeric.hpp"

namespace dunmar {

namespace {

// Multiplies all dimensions of the tensor. A rank of 0 gives 1, and a dimension of 0 makes the
// whole count 0, so comparing the result with an expected size also catches empty tensors.
uint64_t elementCount(const Qnn_Tensor_t* tensor) {
  uint64_t n = 1;
  for (uint32_t i = 0; i < tensor->v1.rank; ++i) n *= tensor->v1.dimensions[i];
  return n;
}

// Gate for encode and storeBits, whose default branches treat a type they do not name as a 16-bit
// one. Callers check it first so that nothing else reaches those branches.
bool writable(Qnn_DataType_t type) {
  return type == QNN_DATATYPE_FLOAT_16 || type == QNN_DATATYPE_FLOAT_32 || type == QNN_DATATYPE_UFIXED_POINT_8 ||
         type == QNN_DATATYPE_UFIXED_POINT_16;
}

bool isFloat(Qnn_DataType_t type) { return type == QNN_DATATYPE_FLOAT_16 || type == QNN_DATATYPE_FLOAT_32; }

// One value in the element type (a writable one) as its bit pattern.
uint32_t encode(Qnn_DataType_t type, double v) {
  switch (type) {
    case QNN_DATATYPE_FLOAT_16: return fp32ToFp16(static_cast<float>(v));
    case QNN_DATATYPE_FLOAT_32: {
      const float f = static_cast<float>(v);
      uint32_t bits;
      // Copying the bytes keeps the float's exact bit pattern, so storeBits and writeMask can
      // handle floats as plain unsigned integers.
      std::memcpy(&bits, &f, sizeof bits);
      return bits;
    }
    case QNN_DATATYPE_UFIXED_POINT_8: return tevra::config::saturatingCast<uint32_t>(v) & 0xFFu;
    default: return tevra::config::saturatingCast<uint32_t>(v) & 0xFFFFu;
  }
}

// The index counts elements, not bytes, and the bits must come from encode with the same type. The
// default branch serves both 16-bit types, float and fixed point.
void storeBits(void* buffer, uint64_t index, Qnn_DataType_t type, uint32_t bits) {
  switch (type) {
    case QNN_DATATYPE_FLOAT_32: static_cast<uint32_t*>(buffer)[index] = bits; break;
    case QNN_DATATYPE_UFIXED_POINT_8: static_cast<uint8_t*>(buffer)[index] = static_cast<uint8_t>(bits); break;
    default: static_cast<uint16_t*>(buffer)[index] = static_cast<uint16_t>(bits); break;
  }
}

// Scale and offset of a written tensor: 1 and 0 for the float types, else its first parameter.
QnnUtils::QuantParam writeParams(Qnn_DataType_t type, const QnnUtils::Tensor& quantSource) {
  // A fixed-point tensor without quantization parameters also gets scale 1 and offset 0, which
  // leaves values unscaled and avoids calling front() on an empty vector.
  if (isFloat(type) || quantSource.quantParams.empty()) return {1.0, 0};
  return quantSource.quantParams.front();
}

// An N x N mask of `fill` with zero-valued square blocks [a, b) (clipped to N). Increasing
// bounds (the usual case: each row lies in at most one block) are written in one pass, row by
// row from two prepared rows.
template <typename E>
void writeMask(E* out, uint64_t n, E fill, E zero, const std::vector<uint32_t>& bounds) {
  // Blocks that are out of order may overlap or jump backwards, so the single pass cannot be used.
  // The whole matrix is filled first and each block is then cleared on top. Only b needs clipping,
  // because a block with a >= b runs no iteration.
  if (!std::is_sorted(bounds.begin(), bounds.end())) {
    std::fill(out, out + n * n, fill);
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
      const uint64_t a = bounds[i], b = std::min<uint64_t>(bounds[i + 1], n);
      for (uint64_t r = a; r < b; ++r) std::fill(out + r * n + a, out + r * n + b, zero);
    }
    return;
  }
  // Example with n = 4 and bounds {0, 2, 3}: rows 0 and 1 are zero in columns 0 and 1, row 2 is
  // zero in column 2, and row 3 lies past the last bound and is all fill.
  const std::vector<E> fillRow(n, fill), zeroRow(n, zero);
  uint64_t row = 0;
  const auto copyRow = [&](uint64_t r, uint64_t a, uint64_t b) {
    E* dst = out + r * n;
    std::memcpy(dst, fillRow.data(), a * sizeof(E));
    std::memcpy(dst + a, zeroRow.data(), (b - a) * sizeof(E));
    std::memcpy(dst + b, fillRow.data(), (n - b) * sizeof(E));
  };
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const uint64_t a = std::min<uint64_t>(bounds[i], n), b = std::min<uint64_t>(bounds[i + 1], n);
    // Equal bounds, or bounds clipped to n, give an empty block. Skipping it leaves row where it
    // is, so the next block or the tail loop carries on without a gap.
    if (a >= b) continue;
    // Rows between the previous block and this one belong to no block. Passing 0, 0 makes the
    // whole row fill.
    for (; row < a; ++row) copyRow(row, 0, 0);
    for (; row < b; ++row) copyRow(row, a, b);
  }
  for (; row < n; ++row) copyRow(row, 0, 0);
}

// Chooses the element width for writeMask. Fill and zero are already encoded bit patterns, so a
// float mask is written through an integer pointer of the same width.
void writeMaskAs(void* buffer, Qnn_DataType_t type, uint64_t n, uint32_t fill, uint32_t zero,
                 const std::vector<uint32_t>& bounds) {
  switch (type) {
    case QNN_DATATYPE_FLOAT_32:
      writeMask(static_cast<uint32_t*>(buffer), n, fill, zero, bounds);
      break;
    case QNN_DATATYPE_UFIXED_POINT_8:
      writeMask(static_cast<uint8_t*>(buffer), n, static_cast<uint8_t>(fill), static_cast<uint8_t>(zero), bounds);
      break;
    default:
      writeMask(static_cast<uint16_t*>(buffer), n, static_cast<uint16_t>(fill), static_cast<uint16_t>(zero), bounds);
      break;
  }
}

}  // namespace

// ---- rotary tables ------------------------------------------------------------------------------------------

bool QnnNspImageModel::calculate_rope_embeddings() {
  if (!hasPositionalEncoding) return true;
  const auto logger = env ? env->getLogger() : nullptr;
  for (const auto& [prefix, entry] : m_params.positionalEncodings) {
    // Entries of other types are skipped without an error. A failure in a later entry returns at
    // once and leaves the tables of earlier entries written.
    if (entry.type != PositionalEncodingConfig::ROPE) continue;
    const auto found = ropeTensors.find(prefix);
    if (found == ropeTensors.end() || !found->second.sin || !found->second.cos) {
      tevra::logf(logger, kError, "Tensor not found: {}", ropeTensorName(prefix, true));
      return false;
    }
    const RopeTensors& rope = found->second;
    const uint32_t dim = static_cast<uint32_t>(entry.ropeDim);
    const uint32_t half = dim / 2;
    const uint64_t L = rope.sin->dims.width;
    const uint64_t cells = L * dim;
    const Qnn_DataType_t type = rope.dataType;
    // Both tables are written as L x dim values of the sine tensor's type.
    for (const QnnUtils::Tensor* t : {rope.sin, rope.cos}) {
      // Matching the element size as well as the count matters because storeBits later writes both
      // buffers with the sine tensor's type. A narrower cosine type would otherwise be overrun.
      if (elementCount(t->tensor) != cells || QnnUtils::DataType(t->dtype).size() != QnnUtils::DataType(type).size()) {
        tevra::logf(logger, kError, "Position table {} holds {} elements of {}, expected {} x {} of {}", t->name,
                    elementCount(t->tensor), getDataTypeName(t->dtype), L, dim, getDataTypeName(type));
        return false;
      }
    }
    void* sinBuffer = bufferOf(rope.sin);
    void* cosBuffer = bufferOf(rope.cos);
    if (!sinBuffer || !cosBuffer) {
      tevra::logf(logger, kError, "Tensor not found: {}", ropeTensorName(prefix, sinBuffer == nullptr));
      return false;
    }

    // Inverse frequencies, one for each pair of table columns. With theta 10000 and dim 4, half is
    // 2 and the values are 1 and 1 / 10000^(2/4) = 0.01.
    std::vector<float> inv(half);
    const float theta = static_cast<float>(entry.ropeTheta);
    for (uint32_t k = 0; k < half; ++k)
      inv[k] = 1.0f / std::pow(theta, static_cast<float>(2 * k) / static_cast<float>(dim));

    std::vector<double> sinTable(cells, 0.0), cosTable(cells, 0.0);
    if (entry.ropeScaling.ropeType == RopeScalingType::QWEN2VL) {
      const auto& q = entry.ropeScaling.qwen2vl;
      const uint32_t m = q.spatialMergeSize, H = visionHeight, W = visionWidth;
      // Row and column of each patch. Entries that the loops below never reach, for instance when
      // L exceeds the grid, keep position 0, 0.
      std::vector<uint32_t> hpos(L, 0), wpos(L, 0);
      if (H >= m && W >= m && m > 0) {
        for (uint32_t i = 0; i < H / m; ++i)
          for (uint32_t j = 0; j < W / m; ++j)
            for (uint32_t r = 0; r < m; ++r)
              for (uint32_t s = 0; s < m; ++s) {
                // Patches are numbered merge block by merge block, not along full image rows. With
                // m = 2 and W = 4, block i = 0, j = 1 and cell r = 1, s = 0 give p = (1 * 2 + 1) *
                // 2 + 0 = 6, which is row 1, column 2.
                const uint64_t p = ((uint64_t{i} * (W / m) + j) * m + r) * m + s;
                if (p >= L) continue;
                hpos[p] = i * m + r;
                wpos[p] = j * m + s;
              }
      }
      // One frequency row per coordinate, shared by both axes, so G must cover the larger side.
      // Every hpos is below H and every wpos below W, which keeps the lookups inside freqs.
      const uint32_t G = std::max(H, W);
      std::vector<float> freqs(uint64_t{G} * half);
      for (uint32_t g = 0; g < G; ++g)
        for (uint32_t k = 0; k < half; ++k) freqs[uint64_t{g} * half + k] = static_cast<float>(g) * inv[k];
      std::vector<float> rows(cells, 0.0f);
      // With G at 0 freqs is empty, and even the default position 0 would read past its end.
      if (G > 0) {
        for (uint64_t p = 0; p < L; ++p)
          for (uint32_t k = 0; k < half; ++k) {
            // The first half of a row holds the angles of the patch's row, the second half those
            // of its column. With inv {1, 0.01}, patch (1, 2) gets {1, 0.01, 2, 0.02}.
            rows[p * dim + k] = freqs[uint64_t{hpos[p]} * half + k];
            rows[p * dim + half + k] = freqs[uint64_t{wpos[p]} * half + k];
          }
      }
      if (layerNames.count(kLayerFullMask) && layerNames.count(kLayerWindowMask)) {
        // The same WindowIndex supplies the window mask's bounds and the regrouping of the rows
        // below. The two must stay in step, or the mask blocks would cover patches of other
        // windows.
        const WindowIndex window = computeWindowIndex(1, H, W, m, q.patchSize, q.windowSize);
        if (!fillVisionAttentionMasks(1, static_cast<uint32_t>(L), window.cumulative)) return false;
        // Rows regrouped into window order, one merge block (m x m rows) per entry.
        const uint64_t block = uint64_t{m} * m;
        std::vector<float> grouped(cells, 0.0f);
        for (uint64_t k = 0; k < window.order.size(); ++k)
          for (uint64_t r = 0; r < block; ++r) {
            // Each order entry names a merge block, so it expands to m * m consecutive rows. With
            // m = 2 and order[4] = 6, rows 24 to 27 move to rows 16 to 19.
            const uint64_t dst = k * block + r, src = uint64_t{window.order[k]} * block + r;
            if (dst >= L || src >= L) continue;
            std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(src * dim), dim,
                        grouped.begin() + static_cast<std::ptrdiff_t>(dst * dim));
          }
        rows.swap(grouped);
      }
      // Sine and cosine are taken only after the regrouping, so both tables follow the same patch
      // order.
      for (uint64_t i = 0; i < cells; ++i) {
        sinTable[i] = std::sin(static_cast<double>(rows[i]));
        cosTable[i] = std::cos(static_cast<double>(rows[i]));
      }
    }

    if (!writable(type)) {
      tevra::logf(logger, kError, "Unsupported position ids datatype {}", getDataTypeName(type));
      return false;
    }
    const QnnUtils::QuantParam w = writeParams(type, *rope.cos);
    for (uint64_t i = 0; i < cells; ++i) {
      storeBits(sinBuffer, i, type, encode(type, sinTable[i] / w.scale - w.offset));
      storeBits(cosBuffer, i, type, encode(type, cosTable[i] / w.scale - w.offset));
    }
  }
  return true;
}

// ---- windows and masks ----------------------------------------------------------------------------------------

QnnNspImageModel::WindowIndex QnnNspImageModel::computeWindowIndex(uint32_t t, uint32_t height, uint32_t width,
                                                                   uint32_t mergeSize, uint32_t patchSize,
                                                                   uint32_t windowSize) {
  WindowIndex out;
  // The leading 0 makes each neighbouring pair in cumulative the [start, end) range of one window,
  // the form writeMask expects.
  out.cumulative.push_back(0);
  const uint32_t hm = mergeSize ? height / mergeSize : 0;
  const uint32_t wm = mergeSize ? width / mergeSize : 0;
  // Window side in merged cells, with the remainder dropped at each division. A windowSize of 112
  // with mergeSize 2 and patchSize 14 gives 112 / 2 / 14 = 4.
  const uint32_t w = mergeSize && patchSize ? (windowSize / mergeSize) / patchSize : 0;
  // A zero merge or patch size, or a window smaller than one merged cell, ends here with an empty
  // order and only the leading 0. It also prevents the divisions by w below.
  if (w == 0) return out;
  // The extra window in each direction takes the partial windows at the bottom and right edges.
  // When the side divides evenly it stays empty and adds nothing to the result.
  const uint32_t nh = hm / w + 1, nw = wm / w + 1;
  const uint64_t cellsPerWindow = uint64_t{w} * w;
  const uint64_t block = uint64_t{mergeSize} * mergeSize;
  // Marks slots that no cell fills. Real cell indices are never negative, so the two cannot be
  // confused.
  constexpr int64_t kEmpty = -100;
  std::vector<int64_t> windows(uint64_t{nh} * nw * cellsPerWindow);
  for (uint32_t f = 0; f < t; ++f) {
    // The grid is reused for each frame and must be cleared, or cells of the previous frame would
    // be listed again.
    std::fill(windows.begin(), windows.end(), kEmpty);
    for (uint32_t r = 0; r < hm; ++r)
      for (uint32_t k = 0; k < wm; ++k) {
        // Windows are numbered row by row, and so are the cells inside each one. The stored index
        // is the cell's place in plain row order, moved on by hm * wm for each earlier frame.
        const uint64_t win = uint64_t{r / w} * nw + k / w;
        windows[win * cellsPerWindow + uint64_t{r % w} * w + k % w] =
            static_cast<int64_t>(uint64_t{f} * hm * wm + uint64_t{r} * wm + k);
      }
    for (uint64_t win = 0; win < uint64_t{nh} * nw; ++win) {
      uint64_t count = 0;
      for (uint64_t c = 0; c < cellsPerWindow; ++c) {
        const int64_t v = windows[win * cellsPerWindow + c];
        if (v == kEmpty) continue;
        out.order.push_back(static_cast<uint32_t>(v));
        ++count;
      }
      // Bounds count patches, while order counts merged cells, hence the factor block. A 12 x 12
      // patch image with mergeSize 2 and w = 4 has windows of 16, 8, 8 and 4 cells, so cumulative
      // is {0, 64, 96, 128, 144}.
      const uint32_t next = out.cumulative.back() + static_cast<uint32_t>(block * count);
      // An empty window would repeat the last bound, so it is left out and the bounds rise
      // strictly.
      if (next != out.cumulative.back()) out.cumulative.push_back(next);
    }
  }
  return out;
}

bool QnnNspImageModel::fillVisionAttentionMasks(uint32_t images, uint32_t positions,
                                                const std::vector<uint32_t>& cumulative) {
  const auto logger = env ? env->getLogger() : nullptr;
  const auto nameOf = [&](LayerType layer) {
    const auto it = layerNames.find(layer);
    return it == layerNames.end() ? std::string() : it->second;
  };
  if (!fullAttentionMaskTensor || !windowAttentionMaskTensor) {
    tevra::logf(logger, kError, "Tensor not found: {}",
                nameOf(fullAttentionMaskTensor ? kLayerWindowMask : kLayerFullMask));
    return false;
  }
  const Qnn_DataType_t type = fullAttentionMaskTensor->dtype;
  if (!writable(type)) {
    tevra::logf(logger, kError, "Unsupported datatype: {}: {}, {}: {}", nameOf(kLayerFullMask),
                getDataTypeName(type), nameOf(kLayerWindowMask), getDataTypeName(windowAttentionMaskTensor->dtype));
    return true;
  }
  const uint64_t n = positions;
  for (const QnnUtils::Tensor* t : {fullAttentionMaskTensor, windowAttentionMaskTensor}) {
    if (elementCount(t->tensor) != n * n || QnnUtils::DataType(t->dtype).size() != QnnUtils::DataType(type).size()) {
      tevra::logf(logger, kError, "Attention mask {} holds {} elements of {}, expected {} x {} of {}", t->name,
                  elementCount(t->tensor), getDataTypeName(t->dtype), n, n, getDataTypeName(type));
      return false;
    }
    // Both tensors pass every check before the first write, so a failure here leaves both masks as
    // they were.
    if (!bufferOf(t)) {
      tevra::logf(logger, kError, "Tensor not found: {}", t->name);
      return false;
    }
  }
  std::vector<uint32_t> imageBounds;
  // For one image the bounds are {0, n}, a single block over the whole matrix, so every position
  // may attend to every other.
  for (uint64_t i = 0; i <= images; ++i) imageBounds.push_back(static_cast<uint32_t>(i * n));
  const auto write = [&](const QnnUtils::Tensor* t, const std::vector<uint32_t>& bounds) {
    const QnnUtils::QuantParam q = writeParams(type, *t);
    // Blocked pairs get -1000 and allowed pairs 0, each converted as value / scale - offset. With
    // scale 0.5 and offset -2000 the stored numbers are 0 and 2000; a float mask holds -1000 and 0
    // directly.
    writeMaskAs(bufferOf(t), type, n, encode(type, -1000.0 / q.scale - q.offset),
                encode(type, 0.0 / q.scale - q.offset), bounds);
  };
  write(fullAttentionMaskTensor, imageBounds);
  write(windowAttentionMaskTensor, cumulative);
  return true;
}

bool QnnNspImageModel::prepareAttentionMask() {
  if (maskType.empty()) return true;
  const auto logger = env ? env->getLogger() : nullptr;
  // An unknown mask type is no failure: the load goes on and the mask buffer is left untouched.
  if (maskType != "aspect-ratio") {
    tevra::logf(logger, kWarn, "Unsupported mask type {}. Skipping attention mask preparation.", maskType);
    return true;
  }
  const QnnUtils::Tensor* mask = fullAttentionMaskTensor;
  void* buffer = bufferOf(mask);
  if (!mask || !outputTensor || !buffer) {
    tevra::logf(logger, kError, "Tensor not found: {}", mask ? layerNames.at(LAYER_OUTPUT) : "aspect_ratio_mask");
    return false;
  }
  const uint64_t n = mask->dims.width;
  const uint64_t elements = elementCount(mask->tensor);
  // The values are written through a uint16_t pointer, so the element must be two bytes wide and
  // the tensor exactly n x n.
  if (QnnUtils::DataType(mask->dtype).size() != 2 || elements != n * n) {
    tevra::logf(logger, kError, "Aspect-ratio mask {} must be {} x {} 16-bit elements, holds {} of {}", mask->name, n,
                n, elements, getDataTypeName(mask->dtype));
    return false;
  }
  // The output width is clipped to n, so v never points past the mask's side.
  const uint64_t v = std::min<uint64_t>(outputTensor->dims.width, n);
  auto* out = static_cast<uint16_t*>(buffer);
  // Only cells whose row and column are both at or beyond v become 0. With n = 4 and v = 3 that is
  // the single cell [3][3]; with v equal to n no cell is 0.
  for (uint64_t r = 0; r < n; ++r)
    for (uint64_t c = 0; c < n; ++c) out[r * n + c] = (r < v || c < v) ? 0xFFFF : 0;
  return true;
}

}  // namespace dunmar
