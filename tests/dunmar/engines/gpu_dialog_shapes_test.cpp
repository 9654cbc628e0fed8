// A "QnnGpu" dialog over the table of model shapes (tevra/ModelShapes.hpp) as GPU graphs: each
// row's heads, KV heads, hidden size, AR widths, rope base and seed, with the half cache and
// logits of the GPU graphs (the only cache type the GPU model takes), answers two text turns
// with exactly the tokens of the CPU reference storing K and V in half.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "GpuModelFixture.hpp"
#include "tevra/DialogEndToEnd.hpp"
#include "tevra/ModelShapes.hpp"

namespace {
namespace gpu_dialog_shapes_test {

using nlohmann::json;
using namespace tevra::test;
using namespace tevra::test::gpu;

class GpuDialogShapes : public GpuFixture, public ::testing::WithParamInterface<size_t> {
 protected:
  GpuEngineRegistration registration;
};

TEST_P(GpuDialogShapes, TwoTurnsAnswerWithTheHalfPrecisionReference) {
  const e2e::ModelShape& shape = e2e::modelShapes()[GetParam()];
  e2e::Fixture f;
  // One split, position ids, a half cache and half logits: the GPU graph's form.
  e2e::prepareShaped(f, shape.model,
                     {{"splits", 1},
                      {"kv", {{"layout", "gpu"}, {"data_type", nullptr}, {"range", nullptr}}},
                      {"logits", {{"data_type", nullptr}, {"range", nullptr}}}});
  ASSERT_FALSE(HasFatalFailure());
  e2e::ReferenceSide side;
  side.text.emplace(f.tokenizerText);
  side.model.emplace(halfReference(f.binary, "llm"));
  json config = f.dialogConfig;
  config["dialog"]["engine"] = {
      {"version", 1},
      {"n-threads", 1},
      {"backend", {{"version", 1}, {"type", "QnnGpu"}}},
      {"model",
       {{"version", 1}, {"type", "binary"}, {"binary", {{"version", 1}, {"ctx-bins", {(f.dir.path() / "tiny.bin").string()}}}}}}};
  e2e::expectTwoTurnsOfTheReference(config, side, 12);
  EXPECT_GT(executions("llm_ar1_cl256"), 0u) << "the answers ran on the GPU stand-in";
}

INSTANTIATE_TEST_SUITE_P(Shapes, GpuDialogShapes, ::testing::Range(size_t{0}, e2e::modelShapes().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(e2e::modelShapes()[info.param].name);
                         });

}  // namespace gpu_dialog_shapes_test
}  // namespace
