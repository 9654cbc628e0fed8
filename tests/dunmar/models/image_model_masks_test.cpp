// The NPU image model's load-time inputs: rotary tables of merged 2D patch positions, the window
// order of windowed attention, the full and window masks and the aspect-ratio mask, checked
// against references computed here; and tensors too small for what would be written.
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "models/ImageModelFixture.hpp"

namespace {
namespace image_model_masks_test {

using dunmar::QnnNspImageModel;
using dunmar::RopeScalingType;
using tevra::test::imageGraph;
using tevra::test::imageTensor;
using tevra::test::json;

// IEEE binary16 of a float, rounded to nearest even, from the value's binary expansion.
uint16_t referenceHalf(float f) {
  const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  const double a = std::fabs(static_cast<double>(f));
  if (std::isnan(f)) return sign | 0x7E00;
  // 65520 lies halfway between 65504, the largest finite half, and 65536. The tie rounds to even,
  // which here means up to infinity.
  if (a >= 65520.0) return sign | 0x7C00;
  // Below 2^-14 halves are subnormal and count in steps of 2^-24. A value that rounds up to 1024
  // steps gives 0x0400, which is already the smallest normal half, so no carry needs handling.
  if (a < std::ldexp(1.0, -14)) return sign | static_cast<uint16_t>(std::nearbyint(a / std::ldexp(1.0, -24)));
  int e = 0;
  std::frexp(a, &e);
  // frexp returns a fraction in [0.5, 1), while the format wants [1, 2), so the exponent is one
  // less.
  int exponent = e - 1;
  double mantissa = std::nearbyint((a / std::ldexp(1.0, exponent) - 1.0) * 1024.0);
  // Rounding can fill the mantissa completely, as for a value just below 2; the carry then moves
  // into the exponent and leaves the mantissa at 0.
  if (mantissa == 1024.0) ++exponent, mantissa = 0;
  if (exponent > 15) return sign | 0x7C00;
  // The exponent is stored with a bias of 15. For 1.5 the exponent is 0 and the mantissa 512,
  // giving 0x3C00 + 0x200 = 0x3E00.
  return sign | static_cast<uint16_t>((exponent + 15) << 10) | static_cast<uint16_t>(mantissa);
}

// The rows of the rotary tables: position p at (hpos[p], wpos[p]) gets the angles of its row
// then of its column, half each, in single precision.
std::vector<float> referenceAngles(const std::vector<std::pair<uint32_t, uint32_t>>& positions, uint32_t dim,
                                   float theta) {
  // For dim 8 and theta 10000 the four frequencies are about 1, 0.1, 0.01 and 0.001. Position (1,
  // 3) then gets 1, 0.1, 0.01, 0.001 followed by 3, 0.3, 0.03, 0.003. Everything stays in float
  // because the tables are compared for exact equality.
  const uint32_t half = dim / 2;
  std::vector<float> inv(half);
  for (uint32_t k = 0; k < half; ++k)
    inv[k] = 1.0f / std::pow(theta, static_cast<float>(2 * k) / static_cast<float>(dim));
  std::vector<float> rows(positions.size() * dim, 0.0f);
  for (size_t p = 0; p < positions.size(); ++p)
    for (uint32_t k = 0; k < half; ++k) {
      rows[p * dim + k] = static_cast<float>(positions[p].first) * inv[k];
      rows[p * dim + half + k] = static_cast<float>(positions[p].second) * inv[k];
    }
  return rows;
}

// Merge blocks of m x m patches, walked block row by block row.
std::vector<std::pair<uint32_t, uint32_t>> blockPositions(uint32_t h, uint32_t w, uint32_t m) {
  // The result index is the patch's place in the table: m * m consecutive entries form one merge
  // block. The divisions drop partial blocks, so h and w should be multiples of m.
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t i = 0; i < h / m; ++i)
    for (uint32_t j = 0; j < w / m; ++j)
      for (uint32_t r = 0; r < m; ++r)
        for (uint32_t s = 0; s < m; ++s) out.push_back({i * m + r, j * m + s});
  return out;
}

// Each test describes a graph, sets the parameters for the step it exercises and loads the model.
// Nothing is executed; the checks read the tensors that loading has filled, or the step that
// failed.
class ImageModelMasksTest : public tevra::test::ImageModelTest {
 protected:
  // A qwen2vl-style encoder: L patches, tables of `dim` in `tableType`, optional masks.
  json qwenGraph(uint32_t L, uint32_t dim, const char* tableType, bool masks, double scale = 1.0,
                 int32_t offset = 0) {
    json g = imageGraph("qwen", {imageTensor("pixel_values", "ufixed8", {1, 1, L, 6})},
                        {imageTensor("image_features", "ufixed16", {1, 1, L, 6}, 1.0, 0, "APP_READ")});
    // Both tables get the same type, scale and offset.
    g["inputs"].push_back(imageTensor("position_ids_sin", tableType, {1, 1, L, dim}, scale, offset));
    g["inputs"].push_back(imageTensor("position_ids_cos", tableType, {1, 1, L, dim}, scale, offset));
    if (masks) {
      g["inputs"].push_back(imageTensor("full_attention_mask", "float32", {1, 1, L, L}));
      g["inputs"].push_back(imageTensor("window_attention_mask", "float32", {1, 1, L, L}));
    }
    return g;
  }
  void useRope(uint32_t dim, RopeScalingType scaling, uint32_t side) {
    // Side counts patches, not pixels, and side * side must equal the graph's L: 4 goes with 16
    // rows and 16 with 256. The three qwen2vl numbers are the merge size, patch size and window
    // size that the window test passes as m, P and S.
    dunmar::PositionalEncodingConfig pe;
    pe.ropeDim = static_cast<int32_t>(dim);
    pe.ropeTheta = 10000.0;
    pe.ropeScaling.ropeType = scaling;
    pe.ropeScaling.qwen2vl = {2, 14, 112};
    params.positionalEncodings["default_"] = pe;
    params.visionParam = {true, side, side};
  }
};

// ---- rotary tables ------------------------------------------------------------------------------------------

TEST_F(ImageModelMasksTest, Qwen2vlTablesFollowTheMergeBlocksBitForBit) {
  // H = W = 4, m = 2: the positions in block order, as (row, column).
  const std::vector<std::pair<uint32_t, uint32_t>> order = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {0, 3},
                                                            {1, 2}, {1, 3}, {2, 0}, {2, 1}, {3, 0}, {3, 1},
                                                            {2, 2}, {2, 3}, {3, 2}, {3, 3}};
  // Checks the helper against the order written out by hand, since later tests rely on the helper
  // alone.
  ASSERT_EQ(blockPositions(4, 4, 2), order);
  const uint32_t dim = 8;
  const std::vector<float> angles = referenceAngles(order, dim, 10000.0f);
  for (const char* type : {"float32", "float16"}) {
    SCOPED_TRACE(type);
    sim.reset();
    params.modelFiles.clear();
    addBinary({qwenGraph(16, dim, type, false)});
    useRope(dim, RopeScalingType::QWEN2VL, 4);
    auto model = make();
    ASSERT_TRUE(load(*model)) << failedStep;
    for (const bool sine : {true, false}) {
      const char* name = sine ? "position_ids_sin" : "position_ids_cos";
      for (size_t i = 0; i < angles.size(); ++i) {
        // The angle is a float, but sine and cosine are taken in double and rounded to float once.
        // The half is then made from that float, so the rounding happens in two stages and the
        // reference must follow the same path to match bit for bit.
        const double v = sine ? std::sin(static_cast<double>(angles[i])) : std::cos(static_cast<double>(angles[i]));
        if (std::string(type) == "float32") {
          ASSERT_EQ(model->buffer<float>("qwen", name)[i], static_cast<float>(v)) << name << " " << i;
        } else {
          ASSERT_EQ(model->buffer<uint16_t>("qwen", name)[i], referenceHalf(static_cast<float>(v)))
              << name << " " << i;
        }
      }
    }
  }
}

TEST_F(ImageModelMasksTest, OtherScalingTypesWriteZerosInTheTablesType) {
  // Fixed point: the cosine tensor's parameters serve both tables; 0 / s - o = 32768.
  addBinary({qwenGraph(16, 8, "ufixed16", false, 1.0 / 32768, -32768)});
  useRope(8, RopeScalingType::DEFAULT, 4);
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep;
  for (const char* name : {"position_ids_sin", "position_ids_cos"})
    for (size_t i = 0; i < 16 * 8; ++i) ASSERT_EQ(model->buffer<uint16_t>("qwen", name)[i], 32768) << name << i;
}

TEST_F(ImageModelMasksTest, Int32TablesFailTheLoad) {
  // The graph itself is acceptable and the earlier steps pass; the load stops only when the tables
  // are to be written.
  addBinary({qwenGraph(16, 8, "int32", false)});
  useRope(8, RopeScalingType::QWEN2VL, 4);
  auto model = make();
  EXPECT_FALSE(load(*model));
  EXPECT_EQ(failedStep, "calculate_rope_embeddings");
  EXPECT_TRUE(logged("Unsupported position ids datatype QNN_DATATYPE_INT_32"));
}

// ---- windows and masks -----------------------------------------------------------------------------------------

TEST_F(ImageModelMasksTest, WindowIndexOfAnEightByEightMergedGrid) {
  // m 2, P 14, S 112: windows of 4 x 4 merged cells; 3 x 3 windows of which four are filled.
  const auto w = QnnNspImageModel::computeWindowIndex(1, 16, 16, 2, 14, 112);
  EXPECT_EQ(w.cumulative, (std::vector<uint32_t>{0, 64, 128, 192, 256}));
  std::vector<uint32_t> expected;
  // Windows are walked row by row, and the cells inside each likewise. The first window holds
  // cells 0 to 3, 8 to 11, 16 to 19 and 24 to 27; the second starts at cell 4.
  for (uint32_t wr = 0; wr < 2; ++wr)
    for (uint32_t wc = 0; wc < 2; ++wc)
      for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t c = 0; c < 4; ++c) expected.push_back((wr * 4 + r) * 8 + wc * 4 + c);
  EXPECT_EQ(w.order, expected);

  // No window width: no windows.
  EXPECT_EQ(QnnNspImageModel::computeWindowIndex(1, 16, 16, 2, 0, 112).cumulative, (std::vector<uint32_t>{0}));
  EXPECT_TRUE(QnnNspImageModel::computeWindowIndex(1, 16, 16, 2, 0, 112).order.empty());
}

TEST_F(ImageModelMasksTest, OneImageGivesAnOpenFullMaskAndDiagonalWindowBlocks) {
  // 256 patches are a grid of 16 x 16, which splits into four windows of 64.
  const uint32_t L = 256, dim = 4;
  addBinary({qwenGraph(L, dim, "float32", true)});
  useRope(dim, RopeScalingType::QWEN2VL, 16);
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep;
  const float* full = model->buffer<float>("qwen", "full_attention_mask");
  const float* window = model->buffer<float>("qwen", "window_attention_mask");
  for (uint32_t r = 0; r < L; ++r)
    for (uint32_t c = 0; c < L; ++c) {
      // 0 leaves a pair open and -1000 closes it. Rows are already in window order, so a window is
      // a run of 64 indices: 63 and 64 are neighbours but belong to different blocks.
      ASSERT_EQ(full[r * L + c], 0.0f) << r << "," << c;
      ASSERT_EQ(window[r * L + c], r / 64 == c / 64 ? 0.0f : -1000.0f) << r << "," << c;
    }

  // The table rows are regrouped into window order, one merge block of 4 rows per entry.
  const auto positions = blockPositions(16, 16, 2);
  const auto w = QnnNspImageModel::computeWindowIndex(1, 16, 16, 2, 14, 112);
  std::vector<std::pair<uint32_t, uint32_t>> grouped;
  // Each entry names a merged cell and moves its four patches together. The fifth entry is cell 8,
  // so table rows 16 to 19 take positions 32 to 35, beginning at patch (2, 0).
  for (uint32_t v : w.order)
    for (uint32_t r = 0; r < 4; ++r) grouped.push_back(positions[v * 4 + r]);
  const auto angles = referenceAngles(grouped, dim, 10000.0f);
  const float* sin = model->buffer<float>("qwen", "position_ids_sin");
  for (size_t i = 0; i < angles.size(); ++i)
    ASSERT_EQ(sin[i], static_cast<float>(std::sin(static_cast<double>(angles[i])))) << i;
}

TEST_F(ImageModelMasksTest, AspectRatioMaskOpensTheFeatureRowsAndColumns) {
  addBinary({imageGraph("g",
                        {imageTensor("pixel_values", "ufixed8", {1, 1, 2, 6}),
                         imageTensor("aspect_ratio_mask", "ufixed16", {1, 1, 4, 4})},
                        {imageTensor("image_features", "ufixed16", {1, 1, 2, 6}, 1.0, 0, "APP_READ")})});
  params.maskType = "aspect-ratio";
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep;
  const uint16_t* mask = model->buffer<uint16_t>("g", "aspect_ratio_mask");
  // An entry is open (0xFFFF) if its row or its column is below 2, so only the lower right 2 x 2
  // block is closed.
  EXPECT_EQ(std::vector<uint16_t>(mask, mask + 16),
            (std::vector<uint16_t>{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  //
                                   0xFFFF, 0xFFFF, 0, 0, 0xFFFF, 0xFFFF, 0, 0}));

  // Another mask type only warns.
  sim.reset();
  // The model file list is kept, so the same graph loads again with only the mask type changed.
  params.maskType = "diagonal";
  model = make();
  ASSERT_TRUE(load(*model)) << failedStep;
  EXPECT_TRUE(logged("Unsupported mask type diagonal. Skipping attention mask preparation."));
}

// A table or mask smaller than what would be written fails its step before anything is written.
TEST_F(ImageModelMasksTest, UndersizedTablesAndMasksFailTheirStep) {
  struct Case {
    const char* title;
    const char* tensor;
    std::vector<uint32_t> dims;
    const char* step;
    std::string line;
  };
  // With 16 patches and dim 4, each table needs 64 elements and each mask 256. Every case changes
  // one tensor only: 15 x 4 = 60, 16 x 15 = 240 and 8 x 16 = 128.
  const std::vector<Case> cases = {
      {"cosine table", "position_ids_cos", {1, 1, 15, 4}, "calculate_rope_embeddings",
       "Position table position_ids_cos holds 60 elements of QNN_DATATYPE_FLOAT_32, expected 16 x 4 of "
       "QNN_DATATYPE_FLOAT_32"},
      {"window mask", "window_attention_mask", {1, 1, 16, 15}, "calculate_rope_embeddings",
       "Attention mask window_attention_mask holds 240 elements of QNN_DATATYPE_FLOAT_32, expected 16 x 16 of "
       "QNN_DATATYPE_FLOAT_32"},
      {"full mask", "full_attention_mask", {1, 1, 8, 16}, "calculate_rope_embeddings",
       "Attention mask full_attention_mask holds 128 elements of QNN_DATATYPE_FLOAT_32, expected 16 x 16 of "
       "QNN_DATATYPE_FLOAT_32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    sim.reset();
    capture.clear();
    params.modelFiles.clear();
    json g = qwenGraph(16, 4, "float32", true);
    // Replaces the dimensions of the named tensor in the graph description and leaves the other
    // inputs at full size, so the logged line can only be about that one.
    for (auto& t : g["inputs"])
      if (t["name"] == c.tensor) t["dims"] = c.dims;
    addBinary({g});
    useRope(4, RopeScalingType::QWEN2VL, 4);
    auto model = make();
    ASSERT_TRUE(model->initializeModel());
    // A braced list is evaluated from left to right, so the IO tensors are set up before the
    // pointers into them. Both steps run before either result is checked.
    for (bool ok : {model->initializeIOTensors(), model->initializeTensorPointers()}) ASSERT_TRUE(ok);
    EXPECT_FALSE(model->calculate_rope_embeddings());
    EXPECT_TRUE(logged(c.line));
  }

  // The aspect-ratio mask is assumed square.
  sim.reset();
  // Drops the rotary settings of the cases above. The framework calls SetUp only once per test, so
  // it is called by hand to prepare the cleared parameters again.
  params = {};
  SetUp();
  addBinary({imageGraph("g",
                        {imageTensor("pixel_values", "ufixed8", {1, 1, 2, 6}),
                         imageTensor("aspect_ratio_mask", "ufixed16", {1, 1, 4, 3})},
                        {imageTensor("image_features", "ufixed16", {1, 1, 2, 6}, 1.0, 0, "APP_READ")})});
  params.maskType = "aspect-ratio";
  auto model = make();
  EXPECT_FALSE(load(*model));
  // This mask is checked while the tensor pointers are set up, an earlier step than the one that
  // refuses the rotary tables and attention masks.
  EXPECT_EQ(failedStep, "initializeTensorPointers");
  EXPECT_TRUE(logged("Aspect-ratio mask aspect_ratio_mask must be 4 x 4 16-bit elements, holds 12 of "
                     "QNN_DATATYPE_UFIXED_POINT_16"));
}

}  // namespace image_model_masks_test
}  // namespace
