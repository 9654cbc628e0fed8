// The dialog object's tensor query and training step on the real NPU engine over the simulated
// backend: the engine refuses to train after the batch was prepared, and a query that finds no
// primary engine becomes -1.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/TrainingTensors.hpp"

namespace tevra::test {
namespace {
namespace dialog_tensors_e2e_test {

using nlohmann::json;
using namespace e2e;

class DialogTensorsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
    prepare(f, json::object());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(TevraDialog_create(config, &handle), TEVRA_STATUS_SUCCESS);
    dialog = Dialog::get(reinterpret_cast<uint64_t>(handle));
    ASSERT_NE(dialog, nullptr);
  }
  void TearDown() override {
    dialog.reset();
    if (handle != nullptr) {
      EXPECT_EQ(TevraDialog_free(handle), TEVRA_STATUS_SUCCESS);
    }
    if (config != nullptr) {
      EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
    }
  }

  Fixture f;
  TevraDialogConfig_Handle_t config = nullptr;
  TevraDialog_Handle_t handle = nullptr;
  std::shared_ptr<Dialog> dialog;
};

TEST_F(DialogTensorsEndToEnd, TheNpuEngineRefusesTrainingWithAnEmptyResult) {
  CapturingLogger capture{4};
  dunmar::DialogTestAccess::env(dialog->inner())->addLogger(capture.logger());
  dunmar::TrainingData data;
  data["input_ids"] = {{intTensor(dunmar::Tensor::INT_64, {1, 2, 3})}};
  data["targets"] = {{intTensor(dunmar::Tensor::INT_64, {2, 3})}};
  EXPECT_TRUE(dialog->train(data).empty());
  EXPECT_EQ(capture.lines(),
            (std::vector<CapturingLogger::Line>{{1, "qnn-htp-engine does not run_on_device_training"}}));
  // The batch was prepared before the engine refused.
  EXPECT_EQ(int64Values(data["targets"][0][0]), (std::vector<int64_t>{-100, 2, 3}));
  EXPECT_EQ(data["attention_mask"][0].size(), 1u);
  EXPECT_EQ(data["base_path_tnsr"][0].size(), 1u);
}

TEST_F(DialogTensorsEndToEnd, TensorDimensionsAreMinusOneWithoutAPrimaryEngine) {
  std::vector<uint32_t> dims;
  EXPECT_EQ(dialog->getTensorDimensions(0, dims), 0);

  // The engine moved to a role the query does not look for.
  auto& engines = dunmar::DialogTestAccess::engines(dialog->inner());
  auto node = engines.extract("primary");
  ASSERT_FALSE(node.empty());
  node.key() = "target";
  engines.insert(std::move(node));
  dims = {9};
  EXPECT_EQ(dialog->getTensorDimensions(0, dims), -1);
  EXPECT_EQ(dims, std::vector<uint32_t>{9});
  EXPECT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines.count("primary"), 0u);

  node = engines.extract("target");
  node.key() = "primary";
  engines.insert(std::move(node));
}

}  // namespace dialog_tensors_e2e_test
}  // namespace
}  // namespace tevra::test
