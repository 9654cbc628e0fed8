// Pipelines on the simulated NPU, checked against the CPU reference: a one-node pipeline
// answers a text exactly as the dialog does; a table encoder of the tiny model's own
// embeddings and the simulated image encoder (without positions, or with the caller's rotary
// tables), each primary-connected to a generator over the model's 16-bit embedding input,
// make it answer with the reference's greedy tokens over the rows the accumulator held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Accumulator.hpp"
#include "PipelineHarness.hpp"
#include "SimFormats.hpp"
#include "TevraAccuracy.h"
#include "TevraDialog.h"
#include "TevraPipeline.h"
#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "pipeline/Node.hpp"
#include "pipeline/Pipeline.hpp"
#include "reference/RefModel.hpp"
#include "support/Capture.hpp"
#include "tevra/DialogEndToEnd.hpp"

namespace tevra::test {
namespace {
namespace pipeline_e2e_test {

using nlohmann::json;
using namespace e2e;

constexpr uint32_t kHidden = 64;  // tevra-run's tiny model
const std::string kPrompt = "Once upon a time";

// What a text generator node streamed.
struct NodeText {
  std::vector<std::pair<std::string, int>> pieces;
  static int callback(const char* text, TevraNode_TextOutput_SentenceCode_t code, const void* user) {
    static_cast<NodeText*>(const_cast<void*>(user))->pieces.emplace_back(text, code);
    return 0;
  }
  std::vector<std::string> answer() const {
    std::vector<std::string> out;
    for (const auto& [t, c] : pieces)
      if (c == TEVRA_NODE_SENTENCE_BEGIN || c == TEVRA_NODE_SENTENCE_CONTINUE) out.push_back(t);
    return out;
  }
};

TevraNode_Handle_t makeNode(const json& config) {
  TevraNode_Handle_t node = nullptr;
  std::string err;
  EXPECT_EQ(createNodeOf(config, node, &err), 0) << err;
  return node;
}

// TevraAccuracy_createFromNode over `node`: its status (the evaluator freed again).
Tevra_Status_t accuracyFromNode(TevraNode_Handle_t node) {
  TevraAccuracyConfig_Handle_t config = nullptr;
  EXPECT_EQ(TevraAccuracyConfig_createFromJson(R"({"dataset": "d.txt", "type": "perplexity"})", &config), 0);
  TevraAccuracy_Handle_t accuracy = nullptr;
  const Tevra_Status_t status = TevraAccuracy_createFromNode(config, node, &accuracy);
  if (status == 0) {
    EXPECT_EQ(TevraAccuracy_free(accuracy), 0);
  }
  EXPECT_EQ(TevraAccuracyConfig_free(config), 0);
  return status;
}

class PipelineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
    prepare(m_tokens, json::object());
    ASSERT_FALSE(HasFatalFailure());
    makeReferenceSide(m_tokens, m_side);
    ASSERT_FALSE(HasFatalFailure());
  }

  // The tiny model over 16-bit embedding rows, its dialog reading generated tokens' rows from
  // a table in the input's own type.
  void prepareEmbeddingGenerator(const json& changes = json::object()) {
    json model = {{"input", "embeddings"}, {"embeddings", {{"data_type", "ufixed16"}, {"range", 1.0}}}};
    model.merge_patch(changes);
    prepare(m_embeds, model);
    ASSERT_FALSE(HasFatalFailure());
    m_input = findTensor(m_embeds.layout, "inputs_embeds");
    ASSERT_NE(m_input, nullptr);
    const std::vector<float>& table = m_side.model->embeddingTable();
    std::vector<uint8_t> bytes(table.size() * 2);
    for (size_t i = 0; i < table.size(); ++i)
      sim::storeElement(bytes.data() + 2 * i, m_input->dataType, m_input->scale, m_input->offset, table[i]);
    const auto path = m_embeds.dir.path() / "table16.bin";
    sim::fixtures::writeBytes(path, bytes);
    json& dialog = m_embeds.dialogConfig["dialog"];
    dialog["embedding"] = {{"version", 1}, {"size", kHidden}, {"datatype", "ufixed16"}, {"type", "lut"},
                           {"lut-path", path.string()},
                           {"quant-param", {{"scale", m_input->scale}, {"offset", m_input->offset}}}};
  }

  // The value the graph reads for a stored 16-bit element.
  float seen(const uint8_t* element) const {
    return sim::loadElement(element, m_input->dataType, m_input->scale, m_input->offset);
  }
  std::vector<float> seenRow(int32_t token) const {
    const float* row = m_side.model->embeddingTable().data() + static_cast<size_t>(token) * kHidden;
    std::vector<float> out(kHidden);
    uint8_t cell[2];
    for (uint32_t i = 0; i < kHidden; ++i) {
      sim::storeElement(cell, m_input->dataType, m_input->scale, m_input->offset, row[i]);
      out[i] = seen(cell);
    }
    return out;
  }

  // Executes a pipeline of `producer` primary-connected into a generator over the embedding
  // model; `feed` gives the producer its input. Returns the streamed answer and, in `rows`,
  // the accumulated rows as the graph reads them.
  std::vector<std::string> runConnected(TevraNode_Handle_t producer, TevraNode_IOName_t producerName,
                                        const std::function<void()>& feed, std::vector<std::vector<float>>& rows,
                                        std::vector<int32_t>* segments = nullptr,
                                        const std::function<void(TevraPipeline_Handle_t, TevraNode_Handle_t)>& connected = {}) {
    json generatorConfig = {{"text-generator", m_embeds.dialogConfig["dialog"]}};
    generatorConfig["text-generator"]["accumulator-size"] = 1 << 16;
    TevraNode_Handle_t generator = makeNode(generatorConfig);
    TevraPipeline_Handle_t p = makePipeline();
    EXPECT_EQ(TevraPipeline_addNode(p, generator), 0);
    EXPECT_EQ(TevraPipeline_addNode(p, producer), 0);
    EXPECT_EQ(TevraPipeline_connect(p, producer, producerName, generator, TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT), 0);
    if (connected) connected(p, generator);
    NodeText stream;
    EXPECT_EQ(TevraNode_setTextCallback(generator, TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT, NodeText::callback), 0);
    feed();
    const auto accumulator = pipelineOf(p)->accumulator();
    EXPECT_EQ(accumulator->dataType(), "QNN_DATATYPE_UFIXED_POINT_16");
    EXPECT_EQ(accumulator->size() % (kHidden * 2), 0u);
    rows.clear();
    for (uint64_t r = 0; r < accumulator->size() / (kHidden * 2); ++r) {
      std::vector<float> row(kHidden);
      for (uint32_t i = 0; i < kHidden; ++i) row[i] = seen(accumulator->data() + (r * kHidden + i) * 2);
      rows.push_back(std::move(row));
    }
    EXPECT_EQ(accumulator->tracker()->position, rows.size());
    if (segments != nullptr) *segments = accumulator->segments();
    FdCapture err(2);
    EXPECT_EQ(TevraPipeline_execute(p, &stream), 0);
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(accumulator->size(), 0u);
    EXPECT_FALSE(stream.pieces.empty());
    if (!stream.pieces.empty()) {
      EXPECT_EQ(stream.pieces.back().second, TEVRA_NODE_SENTENCE_END);
    }
    EXPECT_EQ(TevraPipeline_free(p), 0);
    EXPECT_EQ(TevraNode_free(generator), 0);
    return stream.answer();
  }

  static constexpr uint32_t kPatches = 8, kPatchDim = 12;

  // The simulated image encoder (8 patches of 12 values into rows of the tiny model's width)
  // with `changes` to its model, as a node; its context binary in `binary`.
  TevraNode_Handle_t makeImageEncoder(const json& changes, std::vector<uint8_t>& binary) {
    json model = {{"kind", "image_encoder"}, {"prefix", "vision_encoder"}, {"layers", 1}, {"hidden", 32},
                  {"heads", 2}, {"patches", kPatches}, {"patch_dim", kPatchDim}, {"out_dim", kHidden},
                  {"position", "none"}, {"seed", 5}};
    model.merge_patch(changes);
    binary = sim::fixtures::makeContextBinary({{"models", json::array({model})}});
    const auto path = m_embeds.dir.path() / "vision.bin";
    sim::fixtures::writeBytes(path, binary);
    json config = json::parse(R"({"image-encoder": {
      "version": 1,
      "engine": {
        "version": 1, "n-threads": 0, "mode": "image",
        "backend": {"version": 1, "type": "QnnHtp",
                    "QnnHtp": {"version": 1, "use-mmap": false, "spill-fill-bufsize": 0,
                               "pooled-output": true, "allow-async-init": false}},
        "model": {"version": 1, "type": "binary", "binary": {"version": 1, "ctx-bins": []},
                  "vision-param": {"height": 2, "width": 4}}
      }
    }})");
    config["image-encoder"]["engine"]["model"]["binary"]["ctx-bins"] = json::array({path.string()});
    return makeNode(config);
  }
  // The patches of the image tests and their float bytes.
  static std::vector<std::vector<float>> imagePatches(std::vector<uint8_t>& pixels) {
    std::vector<std::vector<float>> patches(kPatches, std::vector<float>(kPatchDim));
    pixels.clear();
    for (uint32_t p = 0; p < kPatches; ++p)
      for (uint32_t i = 0; i < kPatchDim; ++i) {
        const float v = static_cast<float>((p * 7 + i * 3) % 17) / 16.0f - 0.5f;
        patches[p][i] = v;
        const auto* b = reinterpret_cast<const uint8_t*>(&v);
        pixels.insert(pixels.end(), b, b + sizeof v);
      }
    return patches;
  }

  Fixture m_tokens, m_embeds;
  ReferenceSide m_side;
  const sim::TensorDesc* m_input = nullptr;
};

TEST_F(PipelineEndToEnd, OneGeneratorAnswersAsItsDialog) {
  TevraDialogConfig_Handle_t dialogConfig = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(m_tokens.dialogConfig.dump().c_str(), &dialogConfig), 0);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(dialogConfig, &dialog), 0);
  EXPECT_EQ(TevraDialogConfig_free(dialogConfig), 0);
  TextStream direct;
  ASSERT_EQ(TevraDialog_query(dialog, kPrompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &direct), 0);
  EXPECT_EQ(TevraDialog_free(dialog), 0);
  const auto expected = m_side.text->pieces(referenceAnswer(*m_side.model, firstTurn(*m_side.text, kPrompt),
                                                            m_side.logitsScale));
  ASSERT_EQ(answerPieces(direct), expected);

  TevraNode_Handle_t generator = makeNode({{"text-generator", m_tokens.dialogConfig["dialog"]}});
  ASSERT_NE(generator, nullptr);
  TevraPipeline_Handle_t p = makePipeline();
  ASSERT_EQ(TevraPipeline_addNode(p, generator), 0);
  ASSERT_EQ(TevraNode_setTextCallback(generator, TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT, NodeText::callback), 0);
  // Two texts before an execution are one query.
  const std::string half = kPrompt.substr(0, 6);
  const std::string rest = kPrompt.substr(6);
  ASSERT_EQ(TevraNode_setData(generator, TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT, half.c_str(), half.size() + 1, nullptr),
            0);
  ASSERT_EQ(TevraNode_setData(generator, TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT, rest.c_str(), rest.size() + 1, nullptr),
            0);
  NodeText stream;
  ASSERT_EQ(TevraPipeline_execute(p, &stream), 0);
  ASSERT_EQ(stream.pieces.size(), direct.pieces.size());
  for (size_t i = 0; i < stream.pieces.size(); ++i) {
    EXPECT_EQ(stream.pieces[i].first, direct.pieces[i].first) << i;
    EXPECT_EQ(stream.pieces[i].second, direct.pieces[i].second) << i;
  }
  // The accuracy evaluator takes a text generator's dialog, and no other kind's.
  EXPECT_EQ(accuracyFromNode(generator), 0);
  EXPECT_EQ(TevraPipeline_free(p), 0);
  EXPECT_EQ(TevraNode_free(generator), 0);
  EXPECT_EQ(accuracyFromNode(generator), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
}

TEST_F(PipelineEndToEnd, TableEncoderFeedsTheGenerator) {
  prepareEmbeddingGenerator();
  ASSERT_FALSE(HasFatalFailure());
  // The encoder's table: the model's own float rows.
  const std::vector<float>& table = m_side.model->embeddingTable();
  const auto path = m_embeds.dir.path() / "table32.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size() * sizeof(float)));
  }
  const json encoderConfig = {{"lut-encoder",
                               {{"version", 1},
                                {"type", "lut-encoder"},
                                {"tokenizer", {{"version", 1}, {"path", (m_embeds.dir.path() / "tokenizer.json").string()}}},
                                {"lut", {{"version", 1}, {"size", kHidden}, {"datatype", "float32"},
                                         {"lut-path", path.string()}}}}}};
  TevraNode_Handle_t encoder = makeNode(encoderConfig);
  ASSERT_NE(encoder, nullptr);
  std::vector<std::vector<float>> rows;
  const auto answer = runConnected(encoder, TEVRA_NODE_TEXT_ENCODER_EMBEDDING_OUTPUT, [&] {
    const std::string a = kPrompt.substr(0, 5), b = kPrompt.substr(5);
    EXPECT_EQ(TevraNode_setData(encoder, TEVRA_NODE_TEXT_ENCODER_TEXT_INPUT, a.c_str(), a.size() + 1, nullptr), 0);
    EXPECT_EQ(TevraNode_setData(encoder, TEVRA_NODE_TEXT_ENCODER_TEXT_INPUT, b.c_str(), b.size() + 1, nullptr), 0);
  }, rows);
  // Both texts' rows, in order, each the table row of its token in the input's type.
  std::vector<int32_t> ids = m_side.text->encode(kPrompt.substr(0, 5));
  for (int32_t t : m_side.text->encode(kPrompt.substr(5))) ids.push_back(t);
  ASSERT_EQ(rows.size(), ids.size());
  for (size_t r = 0; r < ids.size(); ++r) EXPECT_EQ(rows[r], seenRow(ids[r])) << r;
  const auto expected = m_side.model->greedyRows(rows, kAnswerTokens, [this](int32_t t) { return seenRow(t); });
  EXPECT_EQ(answer, m_side.text->pieces(expected));
  EXPECT_EQ(TevraNode_free(encoder), 0);
}

// Without positions, and with rotary tables the caller gives through the node's sine and
// cosine inputs (patch p at position p): the generator reads the reference's features.
TEST_F(PipelineEndToEnd, ImageEncoderFeedsTheGenerator) {
  prepareEmbeddingGenerator();
  ASSERT_FALSE(HasFatalFailure());
  // The encoder's rotary width: half of a head's (32 wide, 2 heads).
  constexpr uint32_t kRopeDim = 8;
  std::vector<float> sine, cosine;
  for (uint32_t p = 0; p < kPatches; ++p)
    for (uint32_t k = 0; k < kRopeDim; ++k) {
      const double angle = p / std::pow(10000.0, static_cast<double>(k) / kRopeDim);
      sine.push_back(static_cast<float>(std::sin(angle)));
      cosine.push_back(static_cast<float>(std::cos(angle)));
    }
  for (const bool rotary : {false, true}) {
    SCOPED_TRACE(rotary ? "rotary tables" : "no positions");
    std::vector<uint8_t> binary, pixels;
    TevraNode_Handle_t encoder = makeImageEncoder(rotary ? json{{"position", "rope"}} : json::object(), binary);
    ASSERT_NE(encoder, nullptr);
    const auto patches = imagePatches(pixels);
    std::vector<std::vector<float>> rows;
    std::vector<int32_t> segments;
    const auto answer = runConnected(encoder, TEVRA_NODE_IMAGE_ENCODER_EMBEDDING_OUTPUT, [&] {
      if (rotary) {
        EXPECT_EQ(TevraNode_setData(encoder, TEVRA_NODE_IMAGE_ENCODER_POSITION_IDS_SIN_INPUT, sine.data(),
                                    sine.size() * sizeof(float), nullptr), 0);
        EXPECT_EQ(TevraNode_setData(encoder, TEVRA_NODE_IMAGE_ENCODER_POSITION_IDS_COS_INPUT, cosine.data(),
                                    cosine.size() * sizeof(float), nullptr), 0);
      }
      EXPECT_EQ(TevraNode_setData(encoder, TEVRA_NODE_IMAGE_ENCODER_PIXEL_VALUES_INPUT, pixels.data(), pixels.size(),
                                  nullptr), 0);
    }, rows, &segments);
    // One segment record for the image, from the running total before its rows.
    EXPECT_EQ(segments, (std::vector<int32_t>{0, 1, 2, 4}));
    // The rows are the reference's features in the input's type (within one step of it).
    const auto features = ref::Reference::fromBinary(binary, "vision_encoder").encodeImage(patches);
    ASSERT_EQ(rows.size(), kPatches);
    uint8_t cell[2];
    for (uint32_t p = 0; p < kPatches; ++p)
      for (uint32_t i = 0; i < kHidden; ++i) {
        sim::storeElement(cell, m_input->dataType, m_input->scale, m_input->offset, features[p][i]);
        EXPECT_NEAR(rows[p][i], seen(cell), m_input->scale * 1.01) << p << " " << i;
      }
    const auto expected = m_side.model->greedyRows(rows, kAnswerTokens, [this](int32_t t) { return seenRow(t); });
    EXPECT_EQ(answer, m_side.text->pieces(expected));
    EXPECT_EQ(accuracyFromNode(encoder), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(TevraNode_free(encoder), 0);
  }
}

// Records, at every step of the engine it is registered with, the rows of one model tensor:
// an input's processed rows as the step reads them, or every row of an output the step wrote.
class RowSpy : public dunmar::ModelIOAdaptor {
 public:
  RowSpy(std::string name, bool input) : m_name(std::move(name)), m_input(input) {}
  bool setup(std::shared_ptr<dunmar::Env>, dunmar::ModelIOSpec*) override { return true; }
  bool prepareInputs(const dunmar::InferenceInfo& info, const dunmar::ModelIOSpec::TensorMap& inputs) override {
    if (m_input) record(info, inputs);
    return true;
  }
  void handleOutputs(const dunmar::InferenceInfo& info, const dunmar::ModelIOSpec::TensorMap& outputs) override {
    if (!m_input) record(info, outputs);
  }
  const std::string& getName() const override { return m_name; }

  // Per position of the input sequence: the row's values (dequantised).
  std::vector<std::vector<float>> rows;
  std::vector<int32_t> firstPositions;
  double scale = 0;

 private:
  void record(const dunmar::InferenceInfo& info, const dunmar::ModelIOSpec::TensorMap& tensors) {
    const auto it = tensors.find(m_name);
    if (it == tensors.end()) return;
    const dunmar::Tensor& t = *it->second;
    const uint64_t width = t.dims.back();
    // An input's processed rows; an output's rows all (the image model's one step).
    const uint64_t rowsInStep = m_input ? static_cast<uint64_t>(info.n_process) : t.count / width;
    firstPositions.push_back(info.n_past);
    scale = t.scale;
    for (uint64_t r = 0; r < rowsInStep && (r + 1) * width <= t.count; ++r) {
      std::vector<float> row(width);
      for (uint64_t i = 0; i < width; ++i) {
        const uint64_t k = r * width + i;
        const double q = t.type == dunmar::Tensor::UFIXED_8 ? static_cast<const uint8_t*>(t.data)[k]
                                                             : static_cast<const uint16_t*>(t.data)[k];
        row[i] = static_cast<float>((q + t.offset) * t.scale);
      }
      rows.push_back(std::move(row));
    }
  }
  std::string m_name;
  bool m_input;
};

TEST_F(PipelineEndToEnd, WildcardConnectionCarriesTheEncodersExtraOutput) {
  // The generator's decoder adds its 8-bit "extra_output" input to its first hidden state;
  // the image encoder writes its features a second time into a 16-bit "extra_output".
  prepareEmbeddingGenerator({{"extra_output", {{"data_type", "ufixed8"}, {"range", 8.0}}}});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<uint8_t> binary, pixels;
  TevraNode_Handle_t encoder = makeImageEncoder({{"extra_output", {{"data_type", "ufixed16"}, {"range", 8.0}}}}, binary);
  ASSERT_NE(encoder, nullptr);
  (void)imagePatches(pixels);
  auto produced = std::make_shared<RowSpy>("extra_output", false);
  auto consumed = std::make_shared<RowSpy>("extra_output", true);
  nodeOf(encoder)->registerModelAdaptor(produced);
  std::vector<std::vector<float>> rows;
  const auto answer = runConnected(encoder, TEVRA_NODE_IMAGE_ENCODER_EMBEDDING_OUTPUT, [&] {
    EXPECT_EQ(TevraNode_setData(encoder, TEVRA_NODE_IMAGE_ENCODER_PIXEL_VALUES_INPUT, pixels.data(), pixels.size(),
                                nullptr), 0);
  }, rows, nullptr, [&](TevraPipeline_Handle_t p, TevraNode_Handle_t generator) {
    EXPECT_EQ(TevraPipeline_connect(p, encoder, TEVRA_NODE_WILDCARD, generator, TEVRA_NODE_WILDCARD), 0);
    // Registered after the connection's consumer: it sees the rows the consumer wrote.
    nodeOf(generator)->registerModelAdaptor(consumed);
  });
  ASSERT_EQ(rows.size(), kPatches);
  ASSERT_EQ(produced->rows.size(), kPatches);
  ASSERT_GT(consumed->rows.size(), kPatches);
  EXPECT_EQ(consumed->firstPositions.front(), 0);
  // Positions 0 to 7 carry the image's rows (within one 8-bit step of the 16-bit values),
  // every later position the exact zero.
  const double step = consumed->scale * 0.5 + produced->scale * 0.5 + 1e-6;
  for (size_t p = 0; p < consumed->rows.size(); ++p)
    for (uint32_t i = 0; i < kHidden; ++i) {
      if (p < kPatches) {
        EXPECT_NEAR(consumed->rows[p][i], produced->rows[p][i], step) << p << " " << i;
      } else {
        EXPECT_EQ(consumed->rows[p][i], 0.0f) << p << " " << i;
      }
    }
  // The reference over the accumulated rows plus the carried ones, as the graph adds them.
  std::vector<std::vector<float>> summed = rows;
  for (uint32_t p = 0; p < kPatches; ++p)
    for (uint32_t i = 0; i < kHidden; ++i) summed[p][i] += consumed->rows[p][i];
  const auto rowOf = [this](int32_t t) { return seenRow(t); };
  const auto expected = m_side.model->greedyRows(summed, kAnswerTokens, rowOf);
  // The dialog stops at the end token, which the reference's continuation does not know.
  const auto end = std::find(expected.begin(), expected.end(), kEos);
  EXPECT_EQ(answer, m_side.text->pieces(std::vector<int32_t>(expected.begin(), end)));
  EXPECT_GE(end - expected.begin(), 32);
  EXPECT_NE(expected, m_side.model->greedyRows(rows, kAnswerTokens, rowOf)) << "the carried rows change nothing";
  EXPECT_EQ(TevraNode_free(encoder), 0);
}

TEST_F(PipelineEndToEnd, ATextEncoderCannotProduceForAWildcardConnection) {
  prepareEmbeddingGenerator();
  ASSERT_FALSE(HasFatalFailure());
  const auto path = m_embeds.dir.path() / "table32.bin";
  const std::vector<float>& table = m_side.model->embeddingTable();
  sim::fixtures::writeBytes(path, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(table.data()),
                                                       reinterpret_cast<const uint8_t*>(table.data() + table.size())));
  TevraNode_Handle_t encoder = makeNode(
      {{"lut-encoder",
        {{"version", 1}, {"type", "lut-encoder"},
         {"tokenizer", {{"version", 1}, {"path", (m_embeds.dir.path() / "tokenizer.json").string()}}},
         {"lut", {{"version", 1}, {"size", kHidden}, {"datatype", "float32"}, {"lut-path", path.string()}}}}}});
  std::vector<std::vector<float>> rows;
  std::string failure;
  (void)runConnected(encoder, TEVRA_NODE_TEXT_ENCODER_EMBEDDING_OUTPUT, [&] {
    EXPECT_EQ(TevraNode_setData(encoder, TEVRA_NODE_TEXT_ENCODER_TEXT_INPUT, kPrompt.c_str(), kPrompt.size() + 1,
                                nullptr),
              0);
  }, rows, nullptr, [&](TevraPipeline_Handle_t p, TevraNode_Handle_t generator) {
    EXPECT_EQ(TevraPipeline_connect(p, encoder, TEVRA_NODE_WILDCARD, generator, TEVRA_NODE_WILDCARD), -2);
    failure = refusal([&] { pipelineOf(p)->connectWildcard(nodeOf(encoder), nodeOf(generator)); }).second;
    EXPECT_FALSE(nodeOf(encoder)->hasWildcardConnection());
    EXPECT_FALSE(nodeOf(generator)->hasWildcardConnection());
  });
  EXPECT_EQ(failure, "Model Adaptors are unsupported on this node.");
  EXPECT_EQ(TevraNode_free(encoder), 0);
}

}  // namespace pipeline_e2e_test
}  // namespace
}  // namespace tevra::test
