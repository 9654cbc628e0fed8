// The embedding queries on the real NPU engine over the simulated backend: tevra-run's tiny
// model taking "inputs_embeds" (float or 16-bit) answers a prompt given as rows of the
// reference's embedding table with exactly the CPU reference's greedy tokens, through the text
// and the token form, and so do the token query on the token-input model and the text query of
// a dialog whose table encoder holds that table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "SimFormats.hpp"
#include "TevraDialog.h"
#include "reference/RefModel.hpp"
#include "support/LutEncoder.hpp"
#include "support/DialogApi.hpp"

namespace tevra::test {
namespace {
namespace dialog_embedding_e2e_test {

using nlohmann::json;
using namespace e2e;

constexpr uint32_t kHidden = 64;  // tevra-run's tiny model
const std::string kPrompt = "Once upon a time";

// How the caller turns a token into the bytes of its input row: the table row, as float or
// stored in the input tensor's quantised type.
struct RowMaker {
  const std::vector<float>* table = nullptr;
  const sim::TensorDesc* input = nullptr;  // null: float rows
  // The low byte of a data type is its width in bits.
  size_t width() const { return input ? (input->dataType & 0xFFu) / 8 : sizeof(float); }
  void write(int32_t token, uint8_t* out) const {
    const float* row = table->data() + static_cast<size_t>(token) * kHidden;
    if (!input) {
      std::memcpy(out, row, kHidden * sizeof(float));
      return;
    }
    for (uint32_t i = 0; i < kHidden; ++i)
      sim::storeElement(out + i * width(), input->dataType, input->scale, input->offset, row[i]);
  }
  // The values the graph reads from those bytes.
  std::vector<float> seen(int32_t token) const {
    std::vector<uint8_t> bytes(kHidden * width());
    write(token, bytes.data());
    std::vector<float> row(kHidden);
    for (uint32_t i = 0; i < kHidden; ++i)
      row[i] = input ? sim::loadElement(bytes.data() + i * width(), input->dataType, input->scale, input->offset)
                     : reinterpret_cast<const float*>(bytes.data())[i];
    return row;
  }
  static void t2e(int32_t token, void* row, uint32_t bytes, const void* user) {
    const auto* self = static_cast<const RowMaker*>(user);
    ASSERT_EQ(bytes, kHidden * self->width());
    self->write(token, static_cast<uint8_t*>(row));
  }
};

// The caller's user data of the embedding queries: the stream and the converter.
struct TextWithRows : TextStream, RowMaker {};
struct IdsWithRows : IdStream, RowMaker {};

void textToRows(int32_t token, void* row, uint32_t bytes, const void* user) {
  RowMaker::t2e(token, row, bytes, static_cast<const RowMaker*>(static_cast<const TextWithRows*>(user)));
}
void idsToRows(int32_t token, void* row, uint32_t bytes, const void* user) {
  RowMaker::t2e(token, row, bytes, static_cast<const RowMaker*>(static_cast<const IdsWithRows*>(user)));
}

struct Variant {
  const char* name;
  const char* inputType;  // "float32" or "ufixed16": the graph's input and the rows given
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class EmbeddingEndToEnd : public ::testing::TestWithParam<Variant> {
 protected:
  void TearDown() override { unregisterLutEncoder(); }
  void SetUp() override {
    loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
    registerLutEncoder();
    // The token-input model holds the embedding table; the embedding model has the same
    // weights otherwise (the same seed).
    prepare(m_tokens, json::object());
    ASSERT_FALSE(HasFatalFailure());
    makeReferenceSide(m_tokens, m_side);
    ASSERT_FALSE(HasFatalFailure());
    const bool quantised = std::string(GetParam().inputType) != "float32";
    json embeds = {{"data_type", GetParam().inputType}};
    if (quantised) embeds["range"] = 1.0;
    prepare(m_embeds, {{"input", "embeddings"}, {"embeddings", embeds}});
    ASSERT_FALSE(HasFatalFailure());
    m_rows.table = &m_side.model->embeddingTable();
    m_rows.input = quantised ? findTensor(m_embeds.layout, "inputs_embeds") : nullptr;
    ASSERT_TRUE(!quantised || m_rows.input != nullptr);
    m_embeds.dialogConfig["dialog"]["embedding"] = {{"version", 1}, {"size", kHidden}, {"datatype", GetParam().inputType}};

    m_promptIds = {kBos};
    for (int32_t t : m_side.text->encode(kPrompt)) m_promptIds.push_back(t);
    std::vector<std::vector<float>> rows;
    for (int32_t t : m_promptIds) rows.push_back(m_rows.seen(t));
    m_expected = m_side.model->greedyRows(rows, kAnswerTokens, [this](int32_t t) { return m_rows.seen(t); });
    ASSERT_EQ(std::count(m_expected.begin(), m_expected.end(), kEos), 0) << "the reference ends early";
    // The rows of the float model are the table's: the answer is the token model's.
    if (!quantised) {
      EXPECT_EQ(m_expected, referenceAnswer(*m_side.model, m_promptIds, m_side.logitsScale));
    }
  }

  TevraDialog_Handle_t open(const json& config) {
    TevraDialogConfig_Handle_t handle = nullptr;
    EXPECT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
    TevraDialog_Handle_t dialog = nullptr;
    EXPECT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
    return dialog;
  }

  std::vector<uint8_t> promptBytes() const {
    std::vector<uint8_t> bytes(m_promptIds.size() * kHidden * m_rows.width());
    for (size_t i = 0; i < m_promptIds.size(); ++i) m_rows.write(m_promptIds[i], bytes.data() + i * kHidden * m_rows.width());
    return bytes;
  }

  std::vector<uint32_t> expectedIds() const { return {m_expected.begin(), m_expected.end()}; }

  Fixture m_tokens, m_embeds;
  ReferenceSide m_side;
  RowMaker m_rows;
  std::vector<int32_t> m_promptIds;  // BOS and the prompt's ids
  std::vector<int32_t> m_expected;
};

TEST_P(EmbeddingEndToEnd, EmbeddingQueriesAnswerWithTheReferenceTokens) {
  const std::vector<uint8_t> prompt = promptBytes();
  {
    SCOPED_TRACE("text output");
    TevraDialog_Handle_t dialog = open(m_embeds.dialogConfig);
    ASSERT_NE(dialog, nullptr);
    TextWithRows stream;
    static_cast<RowMaker&>(stream) = m_rows;
    EXPECT_EQ(TevraDialog_embeddingQuery(dialog, prompt.data(), static_cast<uint32_t>(prompt.size()),
                                         TEVRA_DIALOG_SENTENCE_COMPLETE, textToRows, TextStream::callback, &stream),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(answerPieces(stream), m_side.text->pieces(m_expected));
    ASSERT_FALSE(stream.pieces.empty());
    EXPECT_EQ(stream.pieces.back(), (std::pair<std::string, int>{"", TEVRA_DIALOG_SENTENCE_END}));
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  }
  {
    SCOPED_TRACE("token output");
    TevraDialog_Handle_t dialog = open(m_embeds.dialogConfig);
    ASSERT_NE(dialog, nullptr);
    IdsWithRows stream;
    static_cast<RowMaker&>(stream) = m_rows;
    EXPECT_EQ(TevraDialog_embeddingTokenQuery(dialog, prompt.data(), static_cast<uint32_t>(prompt.size()),
                                              TEVRA_DIALOG_SENTENCE_COMPLETE, idsToRows, IdStream::callback, &stream),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(stream.ids, expectedIds());
    ASSERT_FALSE(stream.codes.empty());
    EXPECT_EQ(stream.codes.back(), TEVRA_DIALOG_SENTENCE_END);
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  }
}

// The token query on the token-input model (it adds BOS itself) and the text query of a
// dialog whose table encoder holds the table (the raw text, no BOS: its own reference).
TEST_P(EmbeddingEndToEnd, TokenAndTableQueriesAnswerWithTheReferenceTokens) {
  if (std::string(GetParam().inputType) == "float32") {
    SCOPED_TRACE("token query");
    TevraDialog_Handle_t dialog = open(m_tokens.dialogConfig);
    ASSERT_NE(dialog, nullptr);
    const std::vector<uint32_t> ids(m_promptIds.begin() + 1, m_promptIds.end());
    IdStream stream;
    EXPECT_EQ(TevraDialog_tokenQuery(dialog, ids.data(), static_cast<uint32_t>(ids.size()),
                                     TEVRA_DIALOG_SENTENCE_COMPLETE, IdStream::callback, &stream),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(stream.ids, expectedIds());
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  }
  {
    SCOPED_TRACE("table encoder");
    // The table in the rows' own type, as the dialog's encoder reads it from a file.
    const std::filesystem::path file = m_embeds.dir.path() / "table.bin";
    {
      std::vector<uint8_t> table(m_rows.table->size() / kHidden * kHidden * m_rows.width());
      for (size_t t = 0; t < m_rows.table->size() / kHidden; ++t)
        m_rows.write(static_cast<int32_t>(t), table.data() + t * kHidden * m_rows.width());
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(table.data()),
                                                  static_cast<std::streamsize>(table.size()));
    }
    json config = m_embeds.dialogConfig;
    config["dialog"]["embedding"]["type"] = "lut";
    config["dialog"]["embedding"]["lut-path"] = file.string();
    if (m_rows.input) {
      config["dialog"]["embedding"]["quant-param"] = {{"scale", m_rows.input->scale}, {"offset", m_rows.input->offset}};
    }
    const std::vector<int32_t> textIds(m_promptIds.begin() + 1, m_promptIds.end());
    std::vector<std::vector<float>> rows;
    for (int32_t t : textIds) rows.push_back(m_rows.seen(t));
    const std::vector<int32_t> expected =
        m_side.model->greedyRows(rows, kAnswerTokens, [this](int32_t t) { return m_rows.seen(t); });
    TevraDialog_Handle_t dialog = open(config);
    ASSERT_NE(dialog, nullptr);
    TextStream stream;
    EXPECT_EQ(TevraDialog_query(dialog, kPrompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                                &stream),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(answerPieces(stream), m_side.text->pieces(expected));
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, EmbeddingEndToEnd,
                         ::testing::Values(Variant{"float_rows", "float32"}, Variant{"u16_rows", "ufixed16"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace dialog_embedding_e2e_test
}  // namespace
}  // namespace tevra::test
