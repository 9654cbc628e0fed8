// The dialog's tensor queries and its training step over scripted engines: what reaches the
// "primary" engine, the refusals without one, and the batch the training engine is handed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"
#include "support/TrainingTensors.hpp"

namespace tevra::test {
namespace {
namespace dialog_tensors_test {

using dunmar::Dialog;
using dunmar::Tensor;
using dunmar::TrainingData;
using nlohmann::json;

// Fixture for dialogs built from the shared config with scripted engines put in. make() does the
// building, engine() and trainer() prepare its input, and scripted() leads back from a finished
// dialog to the engine object so a test can see what it received.
class DialogTensors : public ::testing::Test {
 protected:
  // Runs before the test body, so the scripted engine type is registered and the logger attached
  // before the first make().
  void SetUp() override {
    registerScriptedEngine();
    fixture.env()->addLogger(log.logger());
  }

  // The engines list replaces the config's "engine" entry, while context is merged key by key:
  // {{"n-embd", 48}} changes that one value and leaves the rest of the fixture's context in place.
  std::unique_ptr<Dialog> make(json engines, json context = json::object()) {
    json config = fixture.config();
    config["engine"] = std::move(engines);
    config["context"].update(context);
    return Dialog::create(fixture.env(), "dialog0", config);
  }
  // Keys in extra win over the two defaults, because update() overwrites keys that already exist.
  static json engine(const std::string& role, json extra = json::object()) {
    json e = {{"type", "scripted"}, {"role", role}};
    e.update(extra);
    return e;
  }
  // An empty modelPath leaves "training_config" out altogether instead of passing an empty string.
  // The scripted result {0.5, 0.25} is what train() is expected to return.
  std::unique_ptr<Dialog> trainer(const std::string& modelPath = "/models/base/model.bin") {
    json extra = {{"training", {{"result", {0.5, 0.25}}}}};
    if (!modelPath.empty()) extra["training_config"] = {{"model_basedir", modelPath}};
    return make(json::array({engine("primary", extra)}));
  }
  // The cast is unchecked and holds because engine() gives its entries the type "scripted". at()
  // throws when the role is missing, so call this just for dialogs that have a primary engine.
  static ScriptedEngine& scripted(Dialog& dialog) {
    return static_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(dialog).at("primary"));
  }

  DialogFixture fixture;
  CapturingLogger log{4};
};

// The secondary engine is listed first and has its own row-bytes, so an answer of 99 would mean
// that the engine was picked by position and not by role.
TEST_F(DialogTensors, QueriesAnswerFromTheContextAndThePrimaryEngine) {
  auto dialog = make(json::array({engine("secondary", {{"row-bytes", 99}}),
                                  engine("primary", {{"row-bytes", 12}, {"per-layer-row-bytes", 6},
                                                     {"output-dims", {1, 7, 3}}})}),
                     {{"n-embd", 48}});
  EXPECT_EQ(dialog->getEmbeddingSize(), 48);
  EXPECT_EQ(dialog->getEmbeddingVectors(), 12u);
  EXPECT_EQ(dialog->getPerLayerEmbeddingVectors(), 6u);
  // The call record is static and shared by the scripted engines. Clearing it drops what the
  // queries above left, so the comparison below can be exact.
  ScriptedEngine::clearCalls();
  std::vector<uint32_t> dims;
  dialog->getTensorDimensions(dims, 1);
  EXPECT_EQ(dims, (std::vector<uint32_t>{1, 7, 3}));
  // The index 1 passed by the caller has to reach the engine unchanged, and the secondary engine
  // must not be asked at all.
  EXPECT_EQ(ScriptedEngine::calls(), std::vector<std::string>{"primary.getTensorDimensions(1)"});
}

// The embedding size still answers here because it comes from the context's n-embd; the three
// queries that need an engine must throw.
TEST_F(DialogTensors, EngineQueriesWithoutAPrimaryEngineThrowAndAddNoRole) {
  auto dialog = make(json::array({engine("target", {{"row-bytes", 12}}), engine("draft")}), {{"n-embd", 48}});
  const std::vector<std::string> roles{"draft", "target"};
  // Reads the engine map anew on each call and sorts the names, so the comparison does not depend
  // on the map's own order.
  const auto rolesOf = [&] {
    std::vector<std::string> r;
    for (const auto& entry : dunmar::DialogTestAccess::engines(*dialog)) r.push_back(entry.first);
    std::sort(r.begin(), r.end());
    return r;
  };
  ASSERT_EQ(rolesOf(), roles);
  // Starts with a value so that a query which clears or fills the vector before throwing is
  // noticed afterwards.
  std::vector<uint32_t> dims{5};
  const std::function<void()> queries[] = {
      [&] { dialog->getTensorDimensions(dims, 0); },
      [&] { dialog->getEmbeddingVectors(); },
      [&] { dialog->getPerLayerEmbeddingVectors(); },
  };
  for (const auto& query : queries) {
    try {
      query();
      // ADD_FAILURE records the failure without leaving the loop, so the remaining queries are
      // still tried.
      ADD_FAILURE() << "answered without a primary engine";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Engine not initialized");
    }
  }
  EXPECT_EQ(dims, std::vector<uint32_t>{5});
  // A lookup through operator[] would insert an empty "primary" entry; an unchanged role list
  // rules that out.
  EXPECT_EQ(rolesOf(), roles);
  EXPECT_EQ(dialog->getEmbeddingSize(), 48);
}

// Traces one batch of two tensors. The first has 5 ids and 3 targets, so 5 - 3 = 2 fill values go
// in front; the second has 2 of each and needs none.
TEST_F(DialogTensors, TrainingPadsShortTargetsAndAddsMasksAndBasePaths) {
  auto dialog = trainer();
  const std::string path = "/models/base";
  TrainingData data;
  data["input_ids"] = {{intTensor(Tensor::INT_64, {1, 2, 3, 4, 5}, {1, 5}), intTensor(Tensor::INT_64, {1, 2})}};
  data["targets"] = {{intTensor(Tensor::INT_64, {7, 8, 9}), intTensor(Tensor::INT_64, {4, 4})}};
  // Leftover masks in two batches and paths in three, two of them empty. Training must replace
  // these entries with one batch shaped like input_ids, not append to them.
  data["attention_mask"] = {{intTensor(Tensor::INT_64, {0})}, {intTensor(Tensor::INT_64, {0})}};
  data["base_path_tnsr"] = {{}, {}, {intTensor(Tensor::INT_64, {0})}};
  // Taken before training, so that an equal address afterwards proves the tensor was not rebuilt.
  const void* untouchedTarget = data["targets"][0][1].data;

  EXPECT_EQ(dialog->train(data), (std::vector<float>{0.5f, 0.25f}));

  const Tensor& labels = data["targets"][0][0];
  EXPECT_EQ(int64Values(labels), (std::vector<int64_t>{-100, -100, 7, 8, 9}));
  // The target was built without a shape; after padding it has the same {1, 5} as its input_ids
  // tensor.
  EXPECT_EQ(labels.dims, (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(labels.scale, 1.0);
  EXPECT_EQ(labels.offset, 0);
  // Equal counts keep the caller's tensor as it was.
  EXPECT_EQ(data["targets"][0][1].data, untouchedTarget);
  EXPECT_EQ(int64Values(data["targets"][0][1]), (std::vector<int64_t>{4, 4}));

  ASSERT_EQ(data["attention_mask"].size(), 1u);
  ASSERT_EQ(data["attention_mask"][0].size(), 2u);
  // The mask holds a 1 for each input id, five here and two in the next tensor, in place of the 0
  // supplied above.
  EXPECT_EQ(int64Values(data["attention_mask"][0][0]), (std::vector<int64_t>(5, 1)));
  EXPECT_EQ(data["attention_mask"][0][0].dims, (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(int64Values(data["attention_mask"][0][1]), (std::vector<int64_t>(2, 1)));

  ASSERT_EQ(data["base_path_tnsr"].size(), 1u);
  ASSERT_EQ(data["base_path_tnsr"][0].size(), 2u);
  // "/models/base/model.bin" loses its file name, which leaves "/models/base": 12 bytes, with no
  // terminating zero in the count. That is why the string below is built from pointer and length.
  for (const Tensor& t : data["base_path_tnsr"][0]) {
    EXPECT_EQ(t.type, Tensor::UFIXED_8);
    EXPECT_EQ(t.count, path.size());
    EXPECT_EQ(t.dims, std::vector<uint32_t>{static_cast<uint32_t>(path.size())});
    EXPECT_EQ(std::string(static_cast<const char*>(t.data), t.count), path);
  }
  // Each path tensor needs a buffer of its own, even though the contents are equal.
  EXPECT_NE(data["base_path_tnsr"][0][0].data, data["base_path_tnsr"][0][1].data);

  // The engine was handed the completed map.
  ASSERT_EQ(scripted(*dialog).trained.size(), 1u);
  TrainingData& seen = scripted(*dialog).trained[0];
  EXPECT_EQ(int64Values(seen["targets"][0][0]), (std::vector<int64_t>{-100, -100, 7, 8, 9}));
  EXPECT_EQ(seen["attention_mask"][0].size(), 2u);

  // A second step finds the targets padded already and leaves them.
  const void* padded = data["targets"][0][0].data;
  dialog->train(data);
  EXPECT_EQ(data["targets"][0][0].data, padded);
}

// 32-bit targets come out as 64-bit labels. Reading them at the wrong width would join
// neighbouring values, so the element type decides how they are read.
TEST_F(DialogTensors, TargetsAreReadByTheirElementType) {
  auto dialog = trainer();
  TrainingData data;
  data["input_ids"] = {{intTensor(Tensor::INT_64, {1, 2, 3, 4, 5})}, {intTensor(Tensor::INT_64, {1, 2, 3})}};
  data["targets"] = {{intTensor(Tensor::INT_32, {7, 8, 9})}, {intTensor(Tensor::INT_32, {-7})}};
  dialog->train(data);
  EXPECT_EQ(int64Values(data["targets"][0][0]), (std::vector<int64_t>{-100, -100, 7, 8, 9}));
  // 3 - 1 = 2 fill values, then -7. The negative value checks that widening keeps the sign;
  // filling the upper half with zeros would give 4294967289.
  EXPECT_EQ(int64Values(data["targets"][1][0]), (std::vector<int64_t>{-100, -100, -7}));

  // Other element types are refused by name before the map changes.
  for (const int32_t type : {int32_t{Tensor::UFIXED_8}, int32_t{Tensor::FLOAT_32}, int32_t{Tensor::NO_TYPE}}) {
    TrainingData bad;
    bad["input_ids"] = {{intTensor(Tensor::INT_64, {1, 2, 3})}};
    Tensor target = intTensor(Tensor::INT_32, {1});
    // Just the type label changes; the storage behind it is still one valid 32-bit element.
    target.type = type;
    bad["targets"] = {{std::move(target)}};
    try {
      dialog->train(bad);
      ADD_FAILURE() << "type " << type << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Dialog::train: targets of element type " + std::to_string(type) +
                                           " are not supported");
    }
    // count() looks without inserting, whereas operator[] would create the very key whose absence
    // is tested.
    EXPECT_EQ(bad.count("attention_mask"), 0u);
    EXPECT_EQ(bad["targets"][0][0].type, type);
  }
}

// Without a "training_config" the path tensor is still present, but with zero elements, one
// dimension of size 0 and no data pointer. Code that reads these tensors has to accept the null
// pointer.
TEST_F(DialogTensors, AnEmptyBasePathGivesEmptyPathTensors) {
  auto dialog = trainer("");
  TrainingData data;
  data["input_ids"] = {{intTensor(Tensor::INT_64, {1, 2})}};
  data["targets"] = {{intTensor(Tensor::INT_64, {3})}};
  dialog->train(data);
  const Tensor& t = data["base_path_tnsr"][0][0];
  EXPECT_EQ(t.type, Tensor::UFIXED_8);
  EXPECT_EQ(t.count, 0u);
  EXPECT_EQ(t.dims, std::vector<uint32_t>{0});
  EXPECT_EQ(t.data, nullptr);
}

// Each case damages one part of a complete batch of two by two tensors, then checks the message
// and that the rest of the map was left alone.
TEST_F(DialogTensors, IncompleteBatchesAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::function<void(TrainingData&)> change;
    const char* message;
  };
  // In the last case the targets keep two tensors per batch, so the check for too few targets
  // passes and the comparison with the first input batch is the one that refuses.
  const Case cases[] = {
      {"no input_ids", [](TrainingData& d) { d.erase("input_ids"); }, "Dialog::train: no input_ids batch"},
      {"no input_ids batch", [](TrainingData& d) { d["input_ids"].clear(); }, "Dialog::train: no input_ids batch"},
      {"no targets", [](TrainingData& d) { d.erase("targets"); }, "Dialog::train: no targets"},
      {"fewer target batches", [](TrainingData& d) { d["targets"].pop_back(); },
       "Dialog::train: fewer targets batches than input_ids batches"},
      {"fewer target tensors", [](TrainingData& d) { d["targets"][1].pop_back(); },
       "Dialog::train: fewer targets than input_ids in a batch"},
      {"a shorter input batch", [](TrainingData& d) { d["input_ids"][1].pop_back(); },
       "Dialog::train: an input_ids batch holds fewer tensors than the first"},
  };
  // One dialog serves the whole table, so the empty training record after the loop covers each
  // refusal.
  auto dialog = trainer();
  for (const Case& c : cases) {
    TrainingData data;
    data["input_ids"] = {{intTensor(Tensor::INT_64, {1, 2, 3}), intTensor(Tensor::INT_64, {1, 2, 3})},
                         {intTensor(Tensor::INT_64, {1, 2, 3}), intTensor(Tensor::INT_64, {1, 2, 3})}};
    data["targets"] = data["input_ids"];
    // One target for three ids would be padded to three. A count of 1 after the refusal shows that
    // padding had not begun.
    data["targets"][0][0] = intTensor(Tensor::INT_64, {9});
    // One mask batch against two input batches: a rebuilt mask entry would no longer have size 1.
    data["attention_mask"] = {{intTensor(Tensor::INT_64, {0})}};
    c.change(data);
    try {
      dialog->train(data);
      ADD_FAILURE() << c.what << ": trained";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
    EXPECT_EQ(data["attention_mask"].size(), 1u) << c.what;
    EXPECT_EQ(data.count("base_path_tnsr"), 0u) << c.what;
    // One case erases the targets, so the key is looked up before operator[] can insert it and
    // before the first batch is indexed.
    if (data.count("targets") != 0 && !data["targets"].empty()) {
      EXPECT_EQ(data["targets"][0][0].count, 1u) << c.what;
    }
  }
  EXPECT_TRUE(scripted(*dialog).trained.empty());

  // This engine does have a training result, but its role is "target", and training does not fall
  // back to it.
  auto noPrimary = make(json::array({engine("target", {{"training", {{"result", {1.0}}}}})}));
  TrainingData data;
  data["input_ids"] = {{intTensor(Tensor::INT_64, {1, 2})}};
  data["targets"] = {{intTensor(Tensor::INT_64, {3})}};
  try {
    noPrimary->train(data);
    ADD_FAILURE() << "trained without a primary engine";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Dialog::train: no primary engine");
  }
  EXPECT_EQ(dunmar::DialogTestAccess::engines(*noPrimary).count("primary"), 0u);
}

// An engine that cannot train causes no exception: the caller gets an empty result and one log
// line. The map has been prepared by then, so the single target for two ids is already padded to
// {-100, 3}.
TEST_F(DialogTensors, AnEngineWithoutTrainingRefusesAfterThePreparation) {
  auto dialog = make(json::array({engine("primary")}));
  TrainingData data;
  data["input_ids"] = {{intTensor(Tensor::INT_64, {1, 2})}};
  data["targets"] = {{intTensor(Tensor::INT_64, {3})}};
  // Drops the lines written while the dialog was created, so the exact comparison below sees those
  // of train() alone.
  log.clear();
  EXPECT_TRUE(dialog->train(data).empty());
  EXPECT_EQ(int64Values(data["targets"][0][0]), (std::vector<int64_t>{-100, 3}));
  EXPECT_EQ(log.lines(), (std::vector<CapturingLogger::Line>{{1, "scripted-engine does not run_on_device_training"}}));
}

}  // namespace dialog_tensors_test
}  // namespace
}  // namespace tevra::test
