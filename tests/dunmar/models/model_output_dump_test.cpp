// The base model's raw dump of one output tensor of a variant of its last graph: the file
// "<debug>/<tensor>/<iteration, three digits>" holds the tensor's buffer byte for byte; a name
// the variant does not output, a variant that does not exist, and a name that would leave the
// debug directory are not written where they point.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/ImageModelFixture.hpp"

namespace {
namespace model_output_dump_test {

namespace fs = std::filesystem;
using tevra::test::floatBytes;
using tevra::test::imageTensor;
using tevra::test::StandardGraph;

std::vector<uint8_t> fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OutputDumpTest : public tevra::test::ImageModelTest {};

TEST_F(OutputDumpTest, WritesTheOutputOfTheIterationUnderItsName) {
  StandardGraph g;
  tevra::test::json graph = g.graph();
  // A second output whose name climbs out of the directory it is written into.
  graph["outputs"].push_back(imageTensor("../escape", "ufixed8", {1, 1, 1, 8}, 1.0, 0, "APP_READ"));
  addBinary({graph});
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep;
  std::vector<float> pixels(g.rows * g.cols);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i) / 32.0f;
  std::vector<uint8_t> out;
  ASSERT_TRUE(model->runImageInference({{"pixel_values", floatBytes(pixels)}}, out));
  ASSERT_EQ(model->getIteration(), 1u);

  const fs::path debug = params.debugPath;
  ASSERT_TRUE(model->dumpOutputTensor({0, -1}, "image_features"));
  const auto* features = model->buffer<uint8_t>("vit", "image_features");
  const std::vector<uint8_t> expected(features, features + g.rows * g.cols * 2);
  EXPECT_EQ(fileBytes(debug / "image_features" / "001"), expected);
  EXPECT_EQ(out, expected);

  // The name becomes one path component inside the debug directory.
  auto* escape = model->buffer<uint8_t>("vit", "../escape");
  std::memset(escape, 0x5A, 8);
  ASSERT_TRUE(model->dumpOutputTensor({0, -1}, "../escape"));
  EXPECT_EQ(fileBytes(debug / "_._escape" / "001"), std::vector<uint8_t>(8, 0x5A));
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator(debug)) written.push_back(e.path().filename().string());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"_._escape", "image_features"}));

  // An input, or a name the variant lacks, is not an output: nothing is written.
  capture.clear();
  EXPECT_FALSE(model->dumpOutputTensor({0, -1}, "pixel_values"));
  EXPECT_TRUE(logged("qnn-htp: Couldn't find tensor pixel_values in graph vit"));
  EXPECT_FALSE(fs::exists(debug / "pixel_values"));
  EXPECT_THROW(model->dumpOutputTensor({1, 64}, "image_features"), std::out_of_range);
}

}  // namespace model_output_dump_test
}  // namespace
