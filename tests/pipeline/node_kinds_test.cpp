// The node kinds on their own: the image node over a scripted image encoder (input sets,
// refusals, routing into the accumulator with segment records or into the data loader), the
// table encoder over the shipped look-up table, and the text generator's callback rules and
// refusals over the tiny model on the simulated NPU.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Accumulator.hpp"
#include "FakeImageEncoder.hpp"
#include "PipelineHarness.hpp"
#include "RecordingNode.hpp"
#include "TevraEngine.h"
#include "TevraPipeline.h"
#include "pipeline/DataLoader.hpp"
#include "pipeline/ImageEncoder.hpp"
#include "pipeline/TextGenerator.hpp"
#include "support/Capture.hpp"
#include "support/Exception.hpp"
#include "tevra/DialogEndToEnd.hpp"

namespace tevra::test {
namespace {
namespace node_kinds_test {

using nlohmann::json;

// What an embedding callback received.
struct Delivered {
  std::vector<uint32_t> dims;
  std::vector<uint8_t> bytes;
  // Each delivery overwrites dims and bytes, so a second delivery, even an empty one, shows up
  // only in this count.
  int calls = 0;
  // The receiving Delivered comes in as the user pointer given to execute, hence the cast that
  // takes const away. Shape and bytes are copied, so the test can look at them after the call has
  // returned; size counts bytes, not floats.
  static void callback(const uint32_t* d, uint32_t rank, size_t size, const void* data, const void* user) {
    auto* self = static_cast<Delivered*>(const_cast<void*>(user));
    self->dims.assign(d, d + rank);
    self->bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    ++self->calls;
  }
};

// ---- image encoder --------------------------------------------------------------------------

json imageConfig(const json& visionParam = nullptr) {
  json config = json::parse(R"({"image-encoder": {
    "version": 1,
    "engine": {
      "version": 1, "n-threads": 0, "mode": "image",
      "backend": {"version": 1, "type": "QnnHtp",
                  "QnnHtp": {"version": 1, "use-mmap": false, "spill-fill-bufsize": 0, "pooled-output": true, "allow-async-init": false}},
      "model": {"version": 1, "type": "binary", "binary": {"version": 1, "ctx-bins": ["unused.bin"]}}
    }
  }})");
  // With the default JSON null the key is left out altogether. The routing test passes a height
  // and a width here, and the same two numbers come back in the accumulator's segment records.
  if (!visionParam.is_null()) config["image-encoder"]["engine"]["model"]["vision-param"] = visionParam;
  return config;
}

TEST(ImageEncoderNode, CollectsTheModelsInputsAndEncodesWhenComplete) {
  FakeImageKind fake;
  // The script is held by reference and changed while a node is alive: the input list has to be in
  // place before createNodeOf, which checks it, while fail is switched on later and affects the
  // next encoding of the same node.
  auto& script = FakeImageEncoder::script();
  script.inputs = {"pixel_values", "position_ids_sin", "position_ids_cos"};
  TevraNode_Handle_t node = nullptr;
  std::string made;
  ASSERT_EQ(createNodeOf(imageConfig(), node, &made), 0) << made;
  const auto image = std::dynamic_pointer_cast<pipeline::ImageEncoder>(nodeOf(node));
  ASSERT_TRUE(image);
  const uint8_t first[2] = {1, 2}, second[3] = {3, 4, 5}, sin[1] = {6}, cos[1] = {7};
  // Wraps the direct call so that a refusal comes back as a pair of status and message; a first
  // member of 0 means the input was taken.
  auto set = [&](int32_t name, const void* data, uint64_t size) {
    return refusal([&] { image->setImageInputData(name, data, size, nullptr); });
  };
  EXPECT_EQ(set(200, first, 2).first, 0);
  EXPECT_EQ(set(202, sin, 1).first, 0);
  // Setting the pixels a second time replaces the first value and does not count as another input.
  // With the cosine ids still lacking, nothing may be encoded yet.
  EXPECT_EQ(set(200, second, 3).first, 0);
  EXPECT_TRUE(script.encoded.empty());
  // The three refusals fall between a nearly full set and its last input. None of them may count
  // as the cosine ids or disturb what is pending, which the next accepted call proves by
  // completing the set and encoding once.
  EXPECT_EQ(set(204, first, 2), (std::pair<int, std::string>{-1, "Unsupported IOName in setImageInputData"}));
  EXPECT_EQ(set(203, nullptr, 1), (std::pair<int, std::string>{-1, "setImageInputData get nullptr imageData"}));
  EXPECT_EQ(set(203, cos, 0), (std::pair<int, std::string>{-1, "setImageInputData get imageSize 0"}));
  EXPECT_EQ(set(203, cos, 1).first, 0);
  ASSERT_EQ(script.encoded.size(), 1u);
  // The later pixels {3, 4, 5} stand alone: they were neither appended to {1, 2} nor dropped in
  // its favour.
  EXPECT_EQ(script.encoded[0].at("pixel_values"), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(script.encoded[0].at("position_ids_cos"), (std::vector<uint8_t>{7}));
  // A finished encoding empties the pending set, so the next image starts from nothing and cannot
  // mix with inputs of the one before.
  EXPECT_EQ(image->pendingInputs(), 0u);
  // A failed encoding discards the set.
  script.fail = true;
  set(200, first, 2);
  set(202, sin, 1);
  // The failure is reported by the call that completes the set, since that is the one that starts
  // the encoding. The message is the node's own and the status is -10, unlike the -1 of a refused
  // argument.
  EXPECT_EQ(set(203, cos, 1), (std::pair<int, std::string>{-10, "ImageEncoder::setImageInputData failed"}));
  EXPECT_EQ(image->pendingInputs(), 0u);
  EXPECT_EQ(TevraNode_free(node), 0);

  // A model input outside the node's table cannot be built into a node.
  script.inputs = {"pixel_values", "mystery"};
  std::string err;
  EXPECT_EQ(createNodeOf(imageConfig(), node, &err), -1);
  EXPECT_EQ(err, "ImageEncoder meet unsupported input layer of model\n");
}

TEST(ImageEncoderNode, ExecuteDeliversTheLastEmbeddingOnce) {
  FakeImageKind fake;
  TevraNode_Handle_t node = nullptr;
  ASSERT_EQ(createNodeOf(imageConfig(), node), 0);
  Delivered out;
  // Descriptor 2 is standard error. The C functions return only a status and print the reason
  // there, so one take() yields both messages in the order of the calls.
  FdCapture err(2);
  EXPECT_EQ(TevraNode_setEmbeddingCallback(node, TEVRA_NODE_TEXT_ENCODER_EMBEDDING_OUTPUT, Delivered::callback), -1);
  // The first test could set sine position ids because its script listed them as a model input.
  // Here no such list is given and the name is refused, so what a node accepts depends on its
  // model.
  EXPECT_EQ(TevraNode_setData(node, TEVRA_NODE_IMAGE_ENCODER_POSITION_IDS_SIN_INPUT, "x", 1, nullptr), -1);
  EXPECT_EQ(err.take(), "setEmbeddingOutputCallback can only be set for TEVRA_NODE_IMAGE_ENCODER_EMBEDDING_OUTPUT\n"
                        "Unsupported IOName in setImageInputData\n");
  ASSERT_EQ(TevraNode_setEmbeddingCallback(node, TEVRA_NODE_IMAGE_ENCODER_EMBEDDING_OUTPUT, Delivered::callback), 0);
  const float pixels[3] = {0.1f, 0.2f, 0.3f};
  // The encoding happens at this call, before the node is in a pipeline; the result waits in the
  // node until execute hands it to the callback.
  ASSERT_EQ(TevraNode_setData(node, TEVRA_NODE_IMAGE_ENCODER_PIXEL_VALUES_INPUT, pixels, sizeof pixels, nullptr), 0);
  TevraPipeline_Handle_t p = makePipeline();
  ASSERT_EQ(TevraPipeline_addNode(p, node), 0);
  ASSERT_EQ(TevraPipeline_execute(p, &out), 0);
  EXPECT_EQ(out.dims, (std::vector<uint32_t>{2, 4}));
  // Two rows of four floats at 4 bytes each make 32 bytes.
  EXPECT_EQ(out.bytes.size(), 32u);
  // The first execute used up the embedding. The second still succeeds and still calls back, but
  // with no bytes, so a caller must be ready for an empty delivery.
  ASSERT_EQ(TevraPipeline_execute(p, &out), 0);
  EXPECT_EQ(out.calls, 2);
  EXPECT_TRUE(out.bytes.empty());
  // Freeing a pipeline leaves its nodes alive: each node handle is freed on its own afterwards.
  EXPECT_EQ(TevraPipeline_free(p), 0);
  EXPECT_EQ(TevraNode_free(node), 0);
}

TEST(ImageEncoderNode, RoutesIntoTheAccumulatorOrTheLoader) {
  FakeImageKind fake;
  const RecordingKind kind;
  auto& script = FakeImageEncoder::script();
  TevraNode_Handle_t image = nullptr, consumer = nullptr, trainer = nullptr;
  ASSERT_EQ(createNodeOf(imageConfig({{"height", 16}, {"width", 24}}), image), 0);
  ASSERT_EQ(createNodeOf({{"recorder", {{"consumer", true}}}}, consumer), 0);
  const float pixels[1] = {0.5f};
  const auto feed = [&] {
    return refusal([&] { nodeOf(image)->setImageInputData(200, pixels, sizeof pixels, nullptr); });
  };

  // Connected but in no pipeline: refused before anything is encoded.
  TevraPipeline_Handle_t p = makePipeline();
  // Connecting works before either node has been added, so a connection alone does not prove that
  // there is an accumulator to write to. The feed below has to check that for itself.
  ASSERT_EQ(TevraPipeline_connect(p, image, TEVRA_NODE_IMAGE_ENCODER_EMBEDDING_OUTPUT, consumer,
                                  TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT), 0);
  EXPECT_EQ(feed().first, -1);
  EXPECT_TRUE(script.encoded.empty());

  ASSERT_EQ(TevraPipeline_addNode(p, consumer), 0);
  ASSERT_EQ(TevraPipeline_addNode(p, image), 0);
  auto& accumulator = *pipelineOf(p)->accumulator();
  EXPECT_EQ(feed().first, 0);
  EXPECT_EQ(feed().first, 0);
  // Each image records (rows before it, 1, height, width) and appends its rows.
  EXPECT_EQ(accumulator.segments(), (std::vector<int32_t>{0, 1, 16, 24, 2, 1, 16, 24}));
  // The total counts rows, not images or bytes: two images of two rows each. That is also why the
  // second record above begins with 2.
  EXPECT_EQ(accumulator.total(), 4);
  // Each image adds 2 rows x 4 floats x 4 bytes = 32 bytes, and the size is in bytes.
  ASSERT_EQ(accumulator.size(), 2 * 32u);
  float stored[8];
  // Skipping 32 bytes passes over the whole first image, so stored holds the second one; index 4 +
  // 3 is the last column of its second row.
  std::memcpy(stored, accumulator.data() + 32, sizeof stored);
  EXPECT_FLOAT_EQ(stored[4 + 3], 1.03f);
  // No usable embedding size: refused before a segment record is made.
  script.width = 0;
  EXPECT_EQ(feed(), (std::pair<int, std::string>{-1, "setImageInputData get embedding size 0"}));
  // Still the two records of four numbers made earlier. A record without rows behind it would
  // shift the row positions that later records rely on.
  EXPECT_EQ(accumulator.segments().size(), 8u);
  // The script is shared by the image nodes of this test, so the width must be put back before the
  // second node encodes its 2 x 4 embedding.
  script.width = 4;

  // In a pipeline with a data loader the rows go there instead.
  TevraPipeline_Handle_t q = makePipeline();
  TevraNode_Handle_t image2 = nullptr;
  ASSERT_EQ(createNodeOf(imageConfig({{"height", 16}, {"width", 24}}), image2), 0);
  ASSERT_EQ(createNodeOf({{"recorder", {{"consumer", true}, {"mode", "train"}, {"iterations", 1}, {"batch", 1}}}}, trainer), 0);
  // The consumer in train mode is what sets this pipeline apart from the first one. Here the nodes
  // are added before they are connected, the reverse of the order above, and both orders work.
  ASSERT_EQ(TevraPipeline_addNode(q, trainer), 0);
  ASSERT_EQ(TevraPipeline_addNode(q, image2), 0);
  ASSERT_EQ(TevraPipeline_connect(q, image2, TEVRA_NODE_IMAGE_ENCODER_EMBEDDING_OUTPUT, trainer,
                                  TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT), 0);
  ASSERT_EQ(refusal([&] { nodeOf(image2)->setImageInputData(200, pixels, sizeof pixels, nullptr); }).first, 0);
  const auto& data = pipelineOf(q)->dataLoader()->getData();
  ASSERT_EQ(data.count("image_embeddings"), 1u);
  // The loader counts elements, not bytes: 2 rows x 4 columns = 8 floats.
  EXPECT_EQ(data.at("image_embeddings").at(0).at(0).count, 8u);
  EXPECT_EQ(data.at("image_embeddings").at(0).at(0).dims, (std::vector<uint32_t>{2, 4}));
  // The loader replaces the accumulator as the target. Rows written to both would be there twice.
  EXPECT_EQ(pipelineOf(q)->accumulator()->size(), 0u);
  for (auto h : {p, q}) EXPECT_EQ(TevraPipeline_free(h), 0);
  for (auto h : {image, image2, consumer, trainer}) EXPECT_EQ(TevraNode_free(h), 0);
}

// ---- table encoder --------------------------------------------------------------------------

class TableEncoderNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before a node is created from it.
    std::ofstream(m_dir.path() / "tokenizer.json") << e2e::injectiveTokenizer();
    // 258 rows of 4 floats; the 4 must agree with the "size" in config(). Element i holds i * 0.5,
    // which a float stores exactly, so row r starts with 2r and a looked-up value tells which row
    // was read.
    std::vector<float> table(258 * 4);
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i) * 0.5f;
    std::ofstream(m_dir.path() / "table.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size() * 4));
  }
  // Only the outer key varies. The type inside stays "lut-encoder" under either key, so a node
  // made with "text-encoder" is chosen by that type.
  json config(const char* key) const {
    return {{key,
             {{"version", 1},
              {"type", "lut-encoder"},
              {"tokenizer", {{"version", 1}, {"path", (m_dir.path() / "tokenizer.json").string()}}},
              {"lut", {{"version", 1}, {"size", 4}, {"datatype", "float32"}, {"lut-path", (m_dir.path() / "table.bin").string()}}}}}};
  }
  TempDir m_dir;
};

TEST_F(TableEncoderNode, BothKeysGiveTheSameEncoder) {
  // Sized in advance, because the address of each element is handed out as the user pointer.
  std::vector<Delivered> outs(2);
  int i = 0;
  for (const char* key : {"lut-encoder", "text-encoder"}) {
    TevraNode_Handle_t node = nullptr;
    std::string err;
    ASSERT_EQ(createNodeOf(config(key), node, &err), 0) << err;
    FdCapture capture(2);
    // Each of these three calls is refused with the same -1, so the messages captured below are
    // what tells the reasons apart.
    EXPECT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT, "ab", 3, nullptr), -1);
    EXPECT_EQ(TevraNode_setEmbeddingCallback(node, TEVRA_NODE_TEXT_ENCODER_TEXT_INPUT, Delivered::callback), -1);
    EXPECT_EQ(TevraNode_train(node), -1);
    EXPECT_EQ(capture.take(), "setTextInputData can only be set for TEVRA_NODE_TEXT_ENCODER_TEXT_INPUT\n"
                              "setEmbeddingOutputCallback can only be set for TEVRA_NODE_TEXT_ENCODER_EMBEDDING_OUTPUT\n"
                              "train not supported in node\n");
    ASSERT_EQ(TevraNode_setEmbeddingCallback(node, TEVRA_NODE_TEXT_ENCODER_EMBEDDING_OUTPUT, Delivered::callback), 0);
    // The length 3 includes the terminating zero. It does not become a token: the result checked
    // below has two rows, one each for 'a' and 'b'.
    ASSERT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_ENCODER_TEXT_INPUT, "ab", 3, nullptr), 0);
    // This runs on the node directly, with no pipeline around it, which the text generator further
    // down refuses to do.
    ASSERT_EQ(refusal([&] { nodeOf(node)->execute(&outs[i], nullptr, nullptr); }).first, 0);
    EXPECT_EQ(TevraNode_free(node), 0);
    ++i;
  }
  EXPECT_EQ(outs[0].bytes, outs[1].bytes);
  EXPECT_EQ(outs[0].dims, outs[1].dims);
  ASSERT_EQ(outs[0].bytes.size(), 2 * 4 * sizeof(float));
  // 'a' is id 65 of the byte tokenizer: its row starts at element 260.
  float first = 0;
  std::memcpy(&first, outs[0].bytes.data(), sizeof first);
  // Row 65 x 4 columns = element 260, and 260 * 0.5 = 130.
  EXPECT_EQ(first, 130.0f);
}

TEST_F(TableEncoderNode, WithADataLoaderTheRowsGoThereOnly) {
  const RecordingKind kind;
  TevraNode_Handle_t encoder = nullptr, trainer = nullptr;
  ASSERT_EQ(createNodeOf(config("lut-encoder"), encoder), 0);
  ASSERT_EQ(createNodeOf({{"recorder", {{"consumer", true}, {"mode", "train"}, {"iterations", 2}, {"batch", 1}}}}, trainer), 0);
  TevraPipeline_Handle_t p = makePipeline();
  ASSERT_EQ(TevraPipeline_addNode(p, trainer), 0);
  ASSERT_EQ(TevraPipeline_addNode(p, encoder), 0);
  ASSERT_EQ(TevraPipeline_connect(p, encoder, TEVRA_NODE_TEXT_ENCODER_EMBEDDING_OUTPUT, trainer,
                                  TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT), 0);
  // No execute follows: with a loader in the pipeline the text is encoded and stored by this call
  // itself.
  ASSERT_EQ(TevraNode_setData(encoder, TEVRA_NODE_TEXT_ENCODER_TEXT_INPUT, "abc", 4, nullptr), 0);
  const auto& data = pipelineOf(p)->dataLoader()->getData();
  ASSERT_EQ(data.size(), 1u);
  // Three characters, the terminating zero again left out, at 4 floats each give 12 elements.
  EXPECT_EQ(data.at("encoder_hidden_states").at(0).at(0).count, 12u);
  EXPECT_EQ(pipelineOf(p)->accumulator()->size(), 0u);
  EXPECT_EQ(TevraPipeline_free(p), 0);
  for (auto h : {encoder, trainer}) EXPECT_EQ(TevraNode_free(h), 0);
}

// ---- text generator -------------------------------------------------------------------------

// What a token callback received: one entry per call.
struct Tokens {
  // The pointers are kept only as null flags, since the ids belong to the caller and are not
  // copied here.
  struct Call {
    bool nullIds;
    uint32_t count;
    int code;
    bool nullReserved;
  };
  std::vector<Call> calls;
  static void callback(const uint32_t* ids, uint32_t count, TevraDialog_SentenceCode_t code, const void* reserved,
                       const void* user) {
    static_cast<Tokens*>(const_cast<void*>(user))->calls.push_back({ids == nullptr, count, code, reserved == nullptr});
  }
};

// Serves only where setting a text callback is expected to be refused, so what it returns has no
// effect on a test.
int textSink(const char*, TevraNode_TextOutput_SentenceCode_t, const void*) { return 0; }

class TextGeneratorNode : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::loadStandIns();
    // A fatal failure inside a helper ends only that helper. This check stops SetUp as well, and
    // GoogleTest then skips the test body.
    ASSERT_FALSE(HasFatalFailure());
    e2e::prepare(m_model, json::object());
  }
  json generator(const json& extra = json::object()) const {
    json v = m_model.dialogConfig["dialog"];
    // update() replaces whole top-level keys and does not merge nested objects. To change one
    // field of a nested section, pass a full copy of that section with the field altered, as the
    // next test does with "context". The fixture's own configuration stays as it was, because v is
    // a copy.
    v.update(extra);
    return {{"text-generator", v}};
  }
  e2e::Fixture m_model;
};

TEST_F(TextGeneratorNode, CallbackTypeIsCheckedBeforeTheDialogIsMade) {
  struct Case {
    json value;
    const char* error;
  };
  // "TEXT" is a string but differs in case from the accepted 'text', so matching is
  // case-sensitive. The number 3 fails earlier, on its type, with another message.
  for (const Case& c : {Case{"TEXT", "text-generator 'callback-type' must be one of 'any', 'text', or 'token'\n"},
                        Case{3, "text-generator 'callback-type' must be a string\n"}}) {
    TevraNode_Handle_t node = nullptr;
    std::string err;
    EXPECT_EQ(createNodeOf(generator({{"callback-type", c.value}}), node, &err), -1);
    EXPECT_EQ(err, c.error);
  }
}

TEST_F(TextGeneratorNode, CallbacksInputsAndRefusals) {
  TevraNode_Handle_t node = nullptr;
  std::string err;
  json context = m_model.dialogConfig["dialog"]["context"];
  // Sets the row length: one embedding row is 64 floats, the size of the row array below and the
  // accumulator's rowLength() once the node is in a pipeline.
  context["n-embd"] = 64;
  // A fractional accumulator size is accepted. The capacity check further down asks only for at
  // least 4096, so it does not fix how the fraction is handled.
  ASSERT_EQ(createNodeOf(generator({{"accumulator-size", 4096.7}, {"context", context}}), node, &err), 0) << err;
  TevraTokenizer_Handle_t tokenizer = nullptr;
  EXPECT_EQ(TevraNode_getTokenizer(node, &tokenizer), 0);
  EXPECT_NE(tokenizer, nullptr);
  FdCapture capture(2);
  // Unbound, it has no accumulator to take embeddings or to execute over.
  const float row[64] = {};
  EXPECT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT, row, sizeof row, nullptr), -1);
  // A token callback on the text output gives -2, while a text callback on the token output, tried
  // further down, gives -1. Callers can see the two codes.
  EXPECT_EQ(TevraNode_setTokenCallback(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT, Tokens::callback), -2);
  capture.take();
  // It runs only as part of a pipeline.
  FdCapture standalone(2);
  EXPECT_EQ(TevraNode_execute(node, nullptr, nullptr), -1);
  EXPECT_EQ(standalone.take(), "node is not configured for standalone execution.\n");

  TevraPipeline_Handle_t p = makePipeline();
  // Joining the pipeline is what gives the node an accumulator, shaped by the node's own
  // configuration.
  ASSERT_EQ(TevraPipeline_addNode(p, node), 0);
  auto& accumulator = *pipelineOf(p)->accumulator();
  EXPECT_GE(accumulator.capacity(), 4096u);
  EXPECT_EQ(accumulator.rowLength(), 64u);
  // The text path without a text callback refuses and drops its text.
  ASSERT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT, "hello", 6, nullptr), 0);
  FdCapture capture2(2);
  // Setting the text succeeded; the lack of a callback is noticed only on execution.
  EXPECT_EQ(TevraPipeline_execute(p, nullptr), -2);
  EXPECT_EQ(capture2.take(), "no text output callback registered\n");
  // The raw pointer is used until the token input check below. It stays valid because the node
  // handle is not freed before the end of the test.
  const auto* generator = dynamic_cast<pipeline::TextGenerator*>(nodeOf(node).get());
  ASSERT_NE(generator, nullptr);
  // The refused text must not stay behind, or it would be put in front of the next query.
  EXPECT_EQ(generator->queryText(), "");

  // A text callback is set on the text output only: another name is refused and keeps nothing.
  FdCapture named(2);
  EXPECT_EQ(TevraNode_setTextCallback(node, TEVRA_NODE_TEXT_GENERATOR_TOKEN_OUTPUT, textSink), -1);
  // The message prints the output's number in the enumeration, so renumbering the outputs changes
  // this text.
  EXPECT_EQ(named.take(), "setTextCallback not supported on node output 4\n");

  // A token callback with no input: the callback hears the abort, the call is refused.
  Tokens tokens;
  ASSERT_EQ(TevraNode_setTokenCallback(node, TEVRA_NODE_TEXT_GENERATOR_TOKEN_OUTPUT, Tokens::callback), 0);
  FdCapture capture3(2);
  // With a token callback in place, both the text callback, now on its proper output, and text
  // input are refused: the node works with text or with tokens, not both at once.
  EXPECT_EQ(TevraNode_setTextCallback(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT, textSink), -1);
  EXPECT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT, "x", 2, nullptr), -1);
  capture3.take();
  FdCapture capture4(2);
  EXPECT_EQ(TevraPipeline_execute(p, &tokens), -2);
  EXPECT_EQ(capture4.take(), "Token output callback requires either upstream embedding input or token input via "
                             "TEVRA_NODE_TEXT_GENERATOR_TOKEN_INPUT.\n");
  // Exactly one call, an abort without ids, so a listener learns that the stream is over although
  // the execution itself was refused.
  ASSERT_EQ(tokens.calls.size(), 1u);
  EXPECT_TRUE(tokens.calls[0].nullIds);
  EXPECT_EQ(tokens.calls[0].count, 0u);
  EXPECT_EQ(tokens.calls[0].code, TEVRA_DIALOG_SENTENCE_ABORT);
  EXPECT_TRUE(tokens.calls[0].nullReserved);

  // Token input answers through the token callback and is used up.
  const uint32_t ids[3] = {72, 105, 33};
  // The size is in bytes: three ids of 4 bytes, 12 in all.
  ASSERT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TOKEN_INPUT, ids, sizeof ids, nullptr), 0);
  // Removes the abort entry from the refused run, which would otherwise satisfy the check that
  // calls came in.
  tokens.calls.clear();
  EXPECT_EQ(TevraPipeline_execute(p, &tokens), 0);
  ASSERT_FALSE(tokens.calls.empty());
  EXPECT_EQ(tokens.calls.back().code, TEVRA_DIALOG_SENTENCE_END);
  // Were the ids kept, the next execute would answer the same prompt again.
  EXPECT_TRUE(generator->tokenInput().empty());

  // A LoRA switch empties the accumulator, even when it is refused.
  ASSERT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT, row, sizeof row, nullptr), 0);
  EXPECT_EQ(accumulator.size(), sizeof row);
  // The position counts rows while size() counts bytes: one row is position 1 and 64 x 4 = 256
  // bytes.
  EXPECT_EQ(accumulator.tracker()->position, 1u);
  EXPECT_NE(TevraNode_applyLora(node, "primary", "no-such-adapter"), 0);
  // The rows are gone even though no adapter was applied, so a caller has to supply its embeddings
  // again after a failed switch.
  EXPECT_EQ(accumulator.size(), 0u);

  // The pipeline saves through the generator's dialog.
  TempDir dir;
  EXPECT_EQ(TevraPipeline_save(p, dir.path().c_str()), 0);
  EXPECT_FALSE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(TevraPipeline_restore(p, dir.path().c_str()), 0);
  EXPECT_EQ(TevraPipeline_free(p), 0);
  EXPECT_EQ(TevraNode_free(node), 0);
}

TEST_F(TextGeneratorNode, RefusedBindingsFailTheCall) {
  TevraNode_Handle_t node = nullptr;
  ASSERT_EQ(createNodeOf(generator(), node), 0);
  // The node's own engine is bound to its dialog already: the dialog refuses it as a draft.
  TevraEngine_Handle_t engine = nullptr;
  ASSERT_EQ(TevraNode_getEngine(node, "primary", &engine), 0);
  struct Case {
    const char* role;
    const char* error;
  };
  // The two roles fail at different stages: "target" is turned down for the role itself, whereas
  // "draft" is an allowed role and the refusal comes from the dialog. The status is the same for
  // both, so only the message separates them.
  for (const Case& c : {Case{"target",
                             "specified primary engine can't be bound to a dialog. Currently only draft binding and "
                             "switching is allowed.\n"},
                        Case{"draft", "The dialog refused to bind the engine to role draft\n"}}) {
    FdCapture err(2);
    EXPECT_EQ(TevraNode_bindEngine(node, c.role, engine), TEVRA_STATUS_ERROR_GENERAL) << c.role;
    EXPECT_EQ(err.take(), c.error);
  }
  // The engine handle obtained from the node is freed separately, and before the node.
  EXPECT_EQ(TevraEngine_free(engine), 0);
  EXPECT_EQ(TevraNode_free(node), 0);
}

TEST_F(TextGeneratorNode, OutOfContextIsStatusFourAndClosesTheStream) {
  TevraNode_Handle_t node = nullptr;
  // The token limit is set far above the 32 tokens of room left, so the context runs out first and
  // the answer cannot end on the limit.
  ASSERT_EQ(createNodeOf(generator({{"max-num-tokens", 1024}}), node), 0);
  TevraPipeline_Handle_t p = makePipeline();
  ASSERT_EQ(TevraPipeline_addNode(p, node), 0);
  struct Pieces {
    std::vector<int> codes;
    static int callback(const char*, TevraNode_TextOutput_SentenceCode_t code, const void* user) {
      static_cast<Pieces*>(const_cast<void*>(user))->codes.push_back(code);
      return 0;
    }
  } pieces;
  ASSERT_EQ(TevraNode_setTextCallback(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT, Pieces::callback), 0);
  // Room for 32 tokens after the prompt; the answer runs on past them.
  std::string prompt = "The long road ran north through the hills, past farms and rivers and woods";
  while (prompt.size() < 256 - 33) prompt += ", and on past farms and woods";
  // The loop may overshoot by part of a phrase; the cut brings the prompt to exactly 223
  // characters. The room left in the context depends on this length, so changing it changes where
  // the answer breaks off.
  prompt.resize(256 - 33);
  ASSERT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT, prompt.c_str(), prompt.size() + 1, nullptr),
            0);
  FdCapture err(2);
  EXPECT_EQ(TevraPipeline_execute(p, &pieces), TEVRA_STATUS_CONTEXT_EXCEEDED);
  // Requires only that some message is printed, not its wording.
  EXPECT_NE(err.take(), "");
  ASSERT_FALSE(pieces.codes.empty());
  // Even when the call fails, the last piece carries the end code, so a listener that waits for it
  // is not left hanging.
  EXPECT_EQ(pieces.codes.back(), TEVRA_NODE_SENTENCE_END);
  EXPECT_EQ(TevraPipeline_free(p), 0);
  EXPECT_EQ(TevraNode_free(node), 0);
}

}  // namespace node_kinds_test
}  // namespace
}  // namespace tevra::test
