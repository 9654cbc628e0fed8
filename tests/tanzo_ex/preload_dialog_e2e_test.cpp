// The road of a preloaded package end to end on the simulated backend: tevra-run's tiny model
// packaged as one file per graph split (its configuration and tokenizer inside the package's
// metadata) answers exactly as the CPU reference does; its contexts are created from the
// loaded buffers in place, no binary file is opened, and everything is released afterwards.
// An embedding package of a text encoder gives the reference's row.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "Embedding.hpp"
#include "ModelGen.hpp"
#include "PackageTesting.hpp"
#include "SimFormats.hpp"
#include "TevraEmbedding.h"
#include "TevraPreload.hpp"
#include "platform/SimLib.hpp"
#include "support/Capture.hpp"
#include "support/EmbeddingResult.hpp"
#include "support/package/PackageWriter.hpp"
#include "tevra/DialogEndToEnd.hpp"

namespace tevra::test {
namespace {
namespace preload_dialog_e2e_test {

using nlohmann::json;
using namespace e2e;
using package::PackageSpec;

// The payloads of a package: one context binary per graph split of `model` (all graphs in
// one binary when `splits` is 1).
std::vector<std::vector<uint8_t>> splitBinaries(const json& model, int splits) {
  const std::vector<sim::GraphDesc> graphs = sim::fixtures::modelGraphs(model);
  std::vector<std::vector<uint8_t>> out;
  for (int s = 1; s <= splits; ++s) {
    sim::ContextBinary binary;
    const std::string suffix = "_" + std::to_string(s) + "_of_" + std::to_string(splits);
    for (const auto& g : graphs) {
      if (splits == 1 || g.name.ends_with(suffix)) {
        binary.graphs.push_back(g);
      }
    }
    EXPECT_FALSE(binary.graphs.empty()) << suffix;
    out.push_back(sim::writeContextBinary(binary));
  }
  return out;
}

// Address ranges of the buffers a configuration holds.
struct Range {
  uintptr_t begin, end;
};
std::vector<Range> bufferRanges(const tanzo::sorvik::PreloadedModels& p) {
  std::vector<Range> out;
  for (const auto& b : p.buffers) out.push_back({reinterpret_cast<uintptr_t>(b.data), reinterpret_cast<uintptr_t>(b.data) + b.size});
  return out;
}

// The binaries the backend created contexts from, by address.
std::vector<uintptr_t> contextSources() {
  SimLib htp("libQnnHtp.so");
  std::vector<uintptr_t> out;
  if (!htp.loaded()) return out;
  for (const auto& r : json::parse(htp.sym<const char* (*)()>("TvSimHtp_callLog")())) {
    if (r.value("entry", "") == "contextCreateFromBinary") out.push_back(std::stoull(r["buffer"].get<std::string>(), nullptr, 16));
  }
  return out;
}

class PreloadedDialog : public ::testing::TestWithParam<bool> {};

TEST_P(PreloadedDialog, AnswersWithTheReferenceTokensFromTheBuffers) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, json::object());
  ASSERT_FALSE(HasFatalFailure());
  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());

  // The package: both splits, the dialog configuration naming binaries that do not exist and
  // a tokenizer path that does not either: everything comes from the package.
  const json model = readJson(appsDir() / "tiny-model.json")["files"]["tiny.bin"]["context"]["models"][0];
  PackageSpec spec;
  spec.payloads = splitBinaries(model, 2);
  json dialog = f.dialogConfig;
  dialog["dialog"]["engine"]["model"]["binary"]["ctx-bins"] = {(f.dir.path() / "none1.bin").string(),
                                                               (f.dir.path() / "none2.bin").string()};
  dialog["dialog"]["tokenizer"]["path"] = (f.dir.path() / "none.json").string();
  spec.texts = {{"htp_cfg", dialog.dump()}, {"tokenizer_cfg", f.tokenizerText}, {"htp_backend_cfg", ""}};
  const std::vector<std::string> paths = package::writeFiles(spec, f.dir.path());
  std::filesystem::remove(f.dir.path() / "tiny.bin");
  std::filesystem::remove(f.dir.path() / "tokenizer.json");

  const size_t fds = packages::openDescriptors();
  const size_t sourcesBefore = contextSources().size();
  tanzo::sorvik::TevraDialogConfigParams params{paths, "", GetParam()};
  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(tanzo::sorvik::TevraDialogConfig_createFromJson(params, &config, ""), TEVRA_STATUS_SUCCESS);
  for (const std::string& path : paths) std::filesystem::remove(path);
  const std::vector<Range> ranges =
      bufferRanges(tevra::Dialog::Config::get(reinterpret_cast<uint64_t>(config))->getPreloadedModels());
  ASSERT_EQ(ranges.size(), 2u);

  TevraDialog_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &handle), TEVRA_STATUS_SUCCESS);

  // Every context came from inside buffer i, in index order.
  const std::vector<uintptr_t> sources = contextSources();
  ASSERT_EQ(sources.size(), sourcesBefore + 2);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_GE(sources[sourcesBefore + i], ranges[i].begin + 72) << i;
    EXPECT_LT(sources[sourcesBefore + i], ranges[i].end) << i;
  }

  const std::string prompt = "Once upon a time";
  std::vector<int32_t> conversation{kBos};
  const std::vector<int32_t> promptTokens = side.text->encode(prompt);
  conversation.insert(conversation.end(), promptTokens.begin(), promptTokens.end());
  const std::vector<int32_t> expected = referenceAnswer(*side.model, conversation, side.logitsScale);
  TextStream stream;
  ASSERT_EQ(TevraDialog_query(handle, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(answerPieces(stream), side.text->pieces(expected));

  // A second dialog from the configuration finds no decoder: its load fails cleanly.
  {
    TevraDialog_Handle_t second = nullptr;
    FdCapture err(2);
    EXPECT_NE(TevraDialog_create(config, &second), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(err.take().find("get_model_data for idx = 0"), std::string::npos);
  }

  EXPECT_EQ(TevraDialog_free(handle), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(packages::openDescriptors(), fds);
  EXPECT_EQ(packages::mappingsOf(f.dir.path().string()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PreloadedDialog, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "mapped" : "heap"); });

TEST(PreloadedEmbedding, GivesTheReferenceRowFromTheBuffer) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  TempDir dir;
  const json model = {{"kind", "text_encoder"}, {"prefix", "encoder"}, {"layers", 2}, {"hidden", 32}, {"heads", 2},
                      {"vocab", 258}, {"cl", {16}}, {"token_types", true}, {"seed", 11}};
  const std::string tokenizer = injectiveTokenizer();
  const json root = packages::embeddingConfig("none.bin", "none.json");
  PackageSpec spec;
  spec.payloads = splitBinaries(model, 1);
  spec.texts = {{"htp_cfg", root.dump()}, {"tokenizer_cfg", tokenizer}};
  const std::vector<std::string> paths = package::writeFiles(spec, dir.path());

  const std::string text = "hello world";
  const auto ids = TextOracle(tokenizer).encode(text);
  std::vector<int32_t> positions(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) positions[i] = static_cast<int32_t>(i);
  const auto reference = ref::Reference::fromBinary(spec.payloads[0], "encoder");
  const std::vector<float> want =
      reference.encodeText(ids, std::vector<int32_t>(ids.size(), 0), positions, std::vector<bool>(ids.size(), true)).pooled;

  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "heap");
    const size_t fds = packages::openDescriptors();
    tanzo::sorvik::TevraEmbeddingConfigParams params{paths, "", mapped};
    TevraEmbeddingConfig_Handle_t config = nullptr;
    ASSERT_EQ(tanzo::sorvik::TevraEmbeddingConfig_createFromJson(params, &config, ""), TEVRA_STATUS_SUCCESS);
    TevraEmbedding_Handle_t embedding = nullptr;
    ASSERT_EQ(TevraEmbedding_create(config, &embedding), TEVRA_STATUS_SUCCESS);
    {
      TevraEmbedding_Handle_t second = nullptr;
      FdCapture err(2);
      EXPECT_NE(TevraEmbedding_create(config, &second), TEVRA_STATUS_SUCCESS) << "no decoder is left to take";
      EXPECT_EQ(second, nullptr);
    }
    EmbeddingResult got;
    ASSERT_EQ(TevraEmbedding_generate(embedding, text.c_str(), collectEmbedding, &got), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(got.values.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got.values[i], want[i], 1e-4f) << i;
    EXPECT_EQ(TevraEmbedding_free(embedding), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraEmbeddingConfig_free(config), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(packages::openDescriptors(), fds);
    EXPECT_EQ(packages::mappingsOf(dir.path().string()), 0u);
  }
}

}  // namespace preload_dialog_e2e_test
}  // namespace
}  // namespace tevra::test
