// The NPU image model's load: construction from the engine parameters, graph discovery and
// selection, HTP start-up, validation report and tensor binding, over the simulated backend.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dunmar/qnn/QnnApi.hpp"
#include "models/ImageModelFixture.hpp"
#include "support/ResourceManager.hpp"

namespace {
namespace image_model_setup_test {

namespace fs = std::filesystem;
using dunmar::QnnNspImageModel;
using tevra::test::FdCapture;
using tevra::test::imageGraph;
using tevra::test::imageTensor;
using tevra::test::json;
using tevra::test::StandardGraph;

// Adds nothing to the shared fixture; the separate class gives these tests a suite name of their
// own.
class ImageModelSetupTest : public tevra::test::ImageModelTest {};

// Answers the text of the std::runtime_error that f throws. When nothing is thrown it answers a
// marker string, so a comparison with the expected message fails with readable output. An
// exception of another type is not caught here and fails the test itself.
std::string runtimeError(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

// ---- construction -------------------------------------------------------------------------------------

TEST_F(ImageModelSetupTest, ModelFilesResolveAgainstTheBaseDirectoryAndMustBeRegularFiles) {
  addBinary({StandardGraph{}.graph()}, "vit.bin");
  // The copy provides a second regular file that can be named by an absolute path. The list then
  // holds one relative and one absolute entry, and the relative one alone should gain the base
  // directory.
  const fs::path absolute = dir.path() / "abs" / "vit.bin";
  fs::create_directories(absolute.parent_path());
  fs::copy_file(dir.path() / "vit.bin", absolute);
  params.modelFiles = {"vit.bin", absolute.string()};
  // Set to a value other than 0 so that the alignment check after the second load can tell the
  // engine key apart from the model's own choice. It stays in params for that second make().
  params.dataAlignmentSize = 64;
  auto model = make();
  EXPECT_EQ(model->getModelFiles(), (std::vector<std::string>{(dir.path() / "vit.bin").string(), absolute.string()}));

  // The wrapper's buffers are aligned as the image model says (0), not by the engine key.
  params.modelFiles = {"vit.bin"};
  model = make();
  ASSERT_TRUE(load(*model)) << failedStep;
  EXPECT_EQ(model->getIOTensor()->getAlignment(), 0u);

  fs::create_directories(dir.path() / "dir");
  // One entry exists but is a directory, the other does not exist. Both must give the same
  // message, so a plain existence check would not be enough.
  for (const std::string& entry : {std::string("dir"), std::string("missing.bin")}) {
    params.modelFiles = {entry};
    EXPECT_EQ(runtimeError([&] { make(); }), "NSPModel: Can't access model file : " + (dir.path() / entry).string());
    EXPECT_TRUE(logged("NSPModel: Can't access model file : " + (dir.path() / entry).string()));
  }
}

TEST_F(ImageModelSetupTest, WithADlcContainerOpenEntriesPassUnchanged) {
  const fs::path dlc = dir.path() / "m.dlc";
  tevra::sim::fixtures::writeBytes(
      dlc, tevra::sim::fixtures::makeDlc({{"records", {{{"name", "genai.artifact.ctx0.bin"},
                                                        {"context", {{"graphs", {StandardGraph{}.graph()}}}}}}}}));
  // The container is reached through the environment, so env has to be replaced before make()
  // builds the model from it.
  env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(dlc.string()), json());
  // Neither name is a file on disk, and the second has no record in the container either.
  // Construction must therefore pass both on without looking them up.
  params.modelFiles = {"ctx0.bin", "dir/not-a-file"};
  auto model = make();
  EXPECT_EQ(model->getModelFiles(), params.modelFiles);
}

TEST_F(ImageModelSetupTest, RefusesAnArchitectureOtherThanEncoder) {
  addBinary({StandardGraph{}.graph()});
  // The binary itself is valid, so the architecture flag is the one thing that can make
  // construction throw.
  params.isEncoder = false;
  EXPECT_EQ(runtimeError([&] { make(); }), "NSPModel: image model requires model-architecture-type encoder");
}

TEST_F(ImageModelSetupTest, DebugDirectoryIsCreatedWhenMissing) {
  addBinary({StandardGraph{}.graph()});
  params.debugTensors = true;
  // Neither "a" nor "a/b" is there yet, so the parent has to be created along with the last level.
  params.debugPath = (dir.path() / "a" / "b").string();
  make();
  EXPECT_TRUE(fs::is_directory(params.debugPath));
  params.debugPath = (dir.path() / params.modelFiles[0]).string();  // an existing file is left alone
  EXPECT_NO_THROW(make());
}

// ---- initialisation and graph discovery ----------------------------------------------------------------

TEST_F(ImageModelSetupTest, OneEncoderGraphGivesOneImageVariantUnderZeroAndMinusOne) {
  addBinary({StandardGraph{}.graph()});
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep;
  ASSERT_EQ(NspAccess::variants(*model).size(), 1u);
  EXPECT_EQ(NspAccess::variants(*model)[0].type, dunmar::IMAGE_ENCODER);
  EXPECT_EQ(NspAccess::variants(*model)[0].inputSize, 0);
  EXPECT_EQ(NspAccess::variants(*model)[0].contextSize, -1);
  ASSERT_EQ(NspAccess::graphs(*model).size(), 1u);
  // Variants are keyed by the pair (inputSize, contextSize), here (0, -1). The other tests in this
  // suite look graphs up with the same pair.
  EXPECT_EQ(NspAccess::graphs(*model)[0].variants.count({0, -1}), 1u);
  // The whole map is compared, so a graph without mask or pretile inputs must not leave entries
  // for those layers.
  EXPECT_EQ(model->getLayerNames(),
            (dunmar::LayerNameMap{{dunmar::LAYER_INPUT, "pixel_values"}, {dunmar::LAYER_OUTPUT, "image_features"}}));
  EXPECT_TRUE(logged("qnn-api initialized with 1 graph(s)"));
  EXPECT_EQ(model->modelInputType, 3);
}

TEST_F(ImageModelSetupTest, SelectedGraphsRunInNameOrder) {
  StandardGraph a, b, other;
  a.name = "enc_a", b.name = "enc_b", other.name = "other";
  addBinary({a.graph(), b.graph(), other.graph()});
  // Listed in reverse on purpose: the graphs still come out as enc_a, enc_b, so the selection list
  // filters but does not set the order.
  params.executeSelectGraphs = {"enc_b", "enc_a"};
  auto model = make();
  ASSERT_TRUE(model->initializeModel());
  EXPECT_TRUE(logged("qnn-htp: Graph other is not selected to execute based on conf file"));
  ASSERT_EQ(NspAccess::graphs(*model).size(), 2u);
  EXPECT_EQ(NspAccess::graphs(*model)[0].variants.at({0, -1})->graphName, "enc_a");
  EXPECT_EQ(NspAccess::graphs(*model)[1].variants.at({0, -1})->graphName, "enc_b");

  // Sorting is by bytes: enc_10 before enc_2, whatever the QNN order.
  sim.reset();
  // Both lists start empty for the second half. A selection left over from the first would match
  // neither enc_2 nor enc_10 and leave no graph to sort.
  params.modelFiles.clear();
  params.executeSelectGraphs.clear();
  a.name = "enc_2", b.name = "enc_10";
  addBinary({a.graph(), b.graph()});
  model = make();
  ASSERT_TRUE(model->initializeModel());
  // The index follows the sorted position, not the place in the binary: enc_10 is written second
  // but gets 0, because '1' sorts before '2' at the first differing byte.
  EXPECT_EQ(NspAccess::graphs(*model)[0].index, 0u);
  EXPECT_EQ(NspAccess::graphs(*model)[0].variants.at({0, -1})->graphName, "enc_10");
  EXPECT_EQ(NspAccess::graphs(*model)[1].variants.at({0, -1})->graphName, "enc_2");
}

TEST_F(ImageModelSetupTest, ASelectionMatchingNothingFailsTheLoadAtBinding) {
  addBinary({StandardGraph{}.graph()});
  params.executeSelectGraphs = {"nothing"};
  auto model = make();
  EXPECT_FALSE(load(*model));
  // An empty selection is logged but is not an error during discovery. The steps before binding
  // pass with no graphs, and the load stops when binding looks for the output tensor.
  EXPECT_EQ(failedStep, "initializeTensorPointers");
  EXPECT_TRUE(logged("No matching graphs based on conf file"));
  // With no graph left to supply a name, the output layer is still looked up as image_features.
  EXPECT_TRUE(logged("Tensor not found: image_features"));
}

TEST_F(ImageModelSetupTest, LayerNamesAreTakenFromTheGraphs) {
  StandardGraph g;
  g.output = "vision_embedding";
  json first = g.graph();
  // This name and aspect_ratio_mask below both fill the kLayerFullMask slot, which lets the test
  // see which graph decides when two of them offer a mask.
  first["inputs"].push_back(imageTensor("full_attention_mask", "ufixed16", {1, 1, 4, 4}));
  first["inputs"].push_back(imageTensor("pretile_embedding", "float32", {1, 1, 1, 4}));
  // Only g's name changes here. The first description was already copied into its own json, and
  // both graphs keep the vision_embedding output.
  g.name = "vit2";
  json second = g.graph();
  second["inputs"].push_back(imageTensor("aspect_ratio_mask", "ufixed16", {1, 1, 4, 4}));
  addBinary({first, second});
  auto model = make();
  ASSERT_TRUE(model->initializeModel());
  const auto& names = model->getLayerNames();
  EXPECT_EQ(names.at(dunmar::LAYER_OUTPUT), "vision_embedding");
  EXPECT_EQ(names.at(QnnNspImageModel::kLayerFullMask), "aspect_ratio_mask");  // the later graph wins
  // Only the first graph has this input, so a later graph that lacks a tensor must not remove the
  // name an earlier one supplied.
  EXPECT_EQ(names.at(QnnNspImageModel::kLayerPretile), "pretile_embedding");
  EXPECT_EQ(NspAccess::variants(*model)[0].type, dunmar::IMAGE_ENCODER);
}

TEST_F(ImageModelSetupTest, QnnMessagesFromABackendThreadReachTheLoggerCallback) {
  addBinary({StandardGraph{}.graph()});
  params.debugQnn = true;  // "debug-qnn" forwards the backend's messages
  auto model = make();
  ASSERT_TRUE(model->initializeModel());
  sim.emitLog(2, "message from a backend worker", true);
  // The lines are read as soon as emitLog returns, with no waiting, so the check depends on the
  // message having been delivered by then.
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    return l.text.find("message from a backend worker") != std::string::npos && l.level == 2;
  }));
}

// ---- validation -------------------------------------------------------------------------------------------

TEST_F(ImageModelSetupTest, ValidationReportGoesToStandardErrorAndFailsTheState) {
  // No image_features output; the "anchor" input only lets the graph be sized without one.
  addBinary({imageGraph("g",
                        {imageTensor("pixel_values", "ufixed8", {1, 1, 4, 6}),
                         imageTensor("anchor", "float32", {1, 1, 1, 4})},
                        {imageTensor("features", "ufixed16", {1, 1, 4, 6}, 1.0, 0, "APP_READ")})});
  auto model = make();
  ASSERT_TRUE(model->initializeModel());
  // Descriptor 2 is standard error. Capturing starts after initializeModel, so the exact
  // comparison below sees only what validation prints.
  FdCapture err(2);
  EXPECT_FALSE(model->validateModel());
  EXPECT_EQ(err.take(),
            "[ERROR] \"Model Validation Errors found\"\n"
            "[ERROR] \"g : image_features - Tensor not found\"\n"
            "[ERROR] \"Note: Dimensions denoted by '-1' are ignored (i.e. no comparison)\"\n"
            "[ERROR] \"Check model i/o specs (set dump-specs=true in config) for debugging\"\n");
  EXPECT_EQ(model->m_lastError, "Error validating HTP models");
  // A failed validation also marks the model itself: besides the false return, the last error text
  // and both flags are set.
  EXPECT_TRUE(model->m_error.load());
  EXPECT_TRUE(model->m_fatal.load());
}

// One row of ValidationEntries: the parameters set before construction, the widths of the two
// rotary tables put in the graph, and the report expected. A row without entries must validate and
// print nothing.
struct ValidationCase {
  const char* title;
  // Goes into visionParam as its first field, ahead of height and width; false stands for a
  // configuration without vision-param.
  bool vision;
  uint32_t height, width;
  int32_t ropeDim;            // 0: no positional encoding
  // Key into positionalEncodings, which also decides the tensor names looked for: "default_" means
  // plain position_ids_sin, while "vis_" means vis_position_ids_sin.
  const char* prefix;
  dunmar::RopeScalingType scaling;
  uint32_t sinChannel, cosChannel;
  std::vector<std::string> entries;  // "tensor - message" lines, in order
};

TEST_F(ImageModelSetupTest, ValidationEntries) {
  using dunmar::RopeScalingType;
  // The pixel_values shape below is [1, 1, 1024, 1176]. 32 x 32 = 1024 is one of its dimensions,
  // but 28 x 28 = 784 is not. In the rope-dim row only the sin table is reported, since its 40
  // channels differ from 80 while the cos table has exactly 80.
  const std::vector<ValidationCase> cases = {
      {"vision-param 32 x 32 matches 1024", true, 32, 32, 0, "", RopeScalingType::DEFAULT, 0, 0, {}},
      {"vision-param 28 x 28 matches nothing", true, 28, 28, 0, "", RopeScalingType::DEFAULT, 0, 0,
       {"pixel_values - parameter height 28 and width 28 does not match the shape [[1, 1, 1024, 1176]]"}},
      {"rope-dim against each table's channel", false, 0, 0, 80, "default_", RopeScalingType::DEFAULT, 40, 80,
       {"position_ids_sin - parameter pos_dim 80 does not match the shape [[1, 1, 1024, 40]]"}},
      {"qwen2vl needs vision-param", false, 0, 0, 80, "default_", RopeScalingType::QWEN2VL, 80, 80,
       {"pixel_values - Missing parameter option vision-param"}},
      {"a prefix names its own tables", false, 0, 0, 80, "vis_", RopeScalingType::DEFAULT, 80, 80,
       {"vis_position_ids_sin - Tensor not found", "vis_position_ids_cos - Tensor not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    sim.reset();
    // The framework calls SetUp once per test, so each row resets the parameters and calls it by
    // hand. Otherwise the "default_" encoding of the qwen2vl row would still be present in the
    // "vis_" row and add its own report line.
    params = {};
    SetUp();
    json g = imageGraph("g", {imageTensor("pixel_values", "ufixed16", {1, 1, 1024, 1176})},
                        {imageTensor("image_features", "ufixed16", {1, 1, 256, 1280}, 1.0, 0, "APP_READ")});
    // A ropeDim of 0 leaves out both the tables and the encoding. The tables always carry the
    // unprefixed names, which is why the "vis_" row finds neither of its own.
    if (c.ropeDim) {
      g["inputs"].push_back(imageTensor("position_ids_sin", "float16", {1, 1, 1024, c.sinChannel}));
      g["inputs"].push_back(imageTensor("position_ids_cos", "float16", {1, 1, 1024, c.cosChannel}));
      dunmar::PositionalEncodingConfig pe;
      pe.ropeDim = c.ropeDim;
      pe.ropeTheta = 10000;
      pe.ropeScaling.ropeType = c.scaling;
      params.positionalEncodings[c.prefix] = pe;
    }
    params.visionParam = {c.vision, c.height, c.width};
    addBinary({g});
    auto model = make();
    ASSERT_TRUE(model->initializeModel());
    FdCapture err(2);
    EXPECT_EQ(model->validateModel(), c.entries.empty());
    const std::string text = err.take();
    std::string expected;
    if (!c.entries.empty()) {
      expected = "[ERROR] \"Model Validation Errors found\"\n";
      for (const auto& e : c.entries) expected += "[ERROR] \"g : " + e + "\"\n";
      expected +=
          "[ERROR] \"Note: Dimensions denoted by '-1' are ignored (i.e. no comparison)\"\n"
          "[ERROR] \"Check model i/o specs (set dump-specs=true in config) for debugging\"\n";
    }
    EXPECT_EQ(text, expected);
  }
}

// ---- binding ------------------------------------------------------------------------------------------------

TEST_F(ImageModelSetupTest, AnSfixed8OutputIsRefused) {
  json g = imageGraph("g", {imageTensor("pixel_values", "ufixed8", {1, 1, 4, 6})},
                      {imageTensor("image_features", "sfixed8", {1, 1, 4, 6}, 1.0, 0, "APP_READ")});
  addBinary({g});
  auto model = make();
  EXPECT_FALSE(load(*model));
  // The load gets through validation with this data type; it is refused only when the output
  // tensor is bound.
  EXPECT_EQ(failedStep, "initializeTensorPointers");
  EXPECT_TRUE(logged("Output Tensor: image_features as unsupported activation type QNN_DATATYPE_SFIXED_POINT_8"));
}

TEST_F(ImageModelSetupTest, TensorsOfOneNameMustShareTheirBuffer) {
  StandardGraph a, b;
  a.name = "g1", b.name = "g2";
  addBinary({a.graph(), b.graph()});
  auto model = make();
  // The steps are run one by one instead of through load(), because the binding has to be altered
  // after the buffers exist and before the tensor pointers are set up.
  ASSERT_TRUE(model->initializeModel());
  ASSERT_TRUE(model->validateModel());
  ASSERT_TRUE(model->initializeIOTensors());
  // Move g2's pixel_values onto the place of its features: the two variants now disagree.
  auto* moved = model->tensor("g2", "pixel_values");
  // Allocation places are kept by tensor name, so both graphs' tensors of one name normally share
  // a place. The pair found here is handed on to remap g2's pixel_values.
  const auto& where = model->getQnnApi()->getTensorAllocInfo()->at("image_features");
  ASSERT_TRUE(model->getIOTensor()->mapFusedBufferOffset(moved->tensor, where.first, where.second,
                                                         model->getQnnApi()->getContexts()->front(), 24));
  EXPECT_FALSE(model->initializeTensorPointers());
  // The message holds run-time pointers, g1's tensor first, so the expected line can only be built
  // here.
  const std::string line = fmt::format("pixel_values has different addresses: {} vs {}",
                                       static_cast<const void*>(model->tensor("g1", "pixel_values")->tensor),
                                       static_cast<const void*>(moved->tensor));
  const auto texts = capture.texts();
  const auto at = std::find(texts.begin(), texts.end(), line);
  ASSERT_NE(at, texts.end());
  // Guards the dereference below: the general error must be the very next log entry after the
  // address line.
  ASSERT_NE(at + 1, texts.end());
  EXPECT_EQ(*(at + 1), "qnn-htp: Error in setting up named tensor pointers.");
}

TEST_F(ImageModelSetupTest, QueriesAnswerTheOutputLayerOnly) {
  json g = imageGraph("g",
                      {imageTensor("pixel_values", "ufixed16", {1, 1, 16, 3}),
                       imageTensor("aspect_ratio_mask", "ufixed16", {1, 1, 4, 4}),
                       imageTensor("pretile_embedding", "float32", {1, 1, 1, 8})},
                      {imageTensor("image_features", "ufixed16", {1, 1, 256, 1280}, 0.25, -7, "APP_READ")});
  addBinary({g});
  params.maskType = "aspect-ratio";
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep;

  // Seeded with a name no tensor has, to show that the call replaces the set's content instead of
  // adding to it.
  std::set<std::string> names = {"stale"};
  model->getInputTensorNames(names);
  EXPECT_EQ(names, (std::set<std::string>{"pixel_values", "pretile_embedding"}));  // the mask has its own slot
  EXPECT_NE(NspAccess::fullAttentionMaskTensor(*model), nullptr);

  // Unlike the name query, this one appends: the 7 stays and 1, 256, 1280 follow, so one leading 1
  // of the four-dimensional shape is left out.
  std::vector<uint32_t> dims = {7};
  model->getTensorDimensions(dunmar::LAYER_OUTPUT, dims);
  EXPECT_EQ(dims, (std::vector<uint32_t>{7, 1, 256, 1280}));
  model->getTensorDimensions(dunmar::LAYER_INPUT, dims);
  // Asking for the input layer adds nothing, so the size stays at the four values from before.
  EXPECT_EQ(dims.size(), 4u);

  // These starting values differ from the expected answers, so a field that the output query
  // failed to write would show up.
  std::string type = "untouched";
  double scale = -1;
  int32_t offset = 1;
  uint64_t size = 99;
  model->getTensorParam(dunmar::LAYER_INPUT, type, scale, offset, size);
  EXPECT_EQ(type, "untouched");
  model->getTensorParam(dunmar::LAYER_OUTPUT, type, scale, offset, size);
  EXPECT_EQ(type, "QNN_DATATYPE_UFIXED_POINT_16");
  EXPECT_DOUBLE_EQ(scale, 0.25);
  EXPECT_EQ(offset, -7);
  // This is the size of one element, not of the tensor: a 16-bit code takes 2 bytes.
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(model->getEmbeddingVectors(), 0u);
}

}  // namespace image_model_setup_test
}  // namespace
