// The NPU language model's own logits buffer handed to a caller's callback, and the per-step
// dumps of output tensors into the debug directory: their bytes, their file names, names that
// try to leave the directory, and outputs smaller than the rows a step asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dunmar/nsp/StepData.hpp"
#include "models/language/NspRunFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_model_dump_test {

namespace fs = std::filesystem;

std::vector<uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file below `root`, relative to it.
std::vector<std::string> filesBelow(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class OutputBuffer : public NspRunTest {
 protected:
  void SetUp() override {
    NspRunTest::SetUp();
    addModel(tinyDecoder());
    model = make();
  }
  std::unique_ptr<SimLanguageModel> model;
};

// The callback sees the model's own buffer, its byte size and {"data-type", "dimensions"}
// with whole rows of the vocabulary.
TEST_F(OutputBuffer, CallbackSeesTheOwnLogitsWithTheirShape) {
  const struct {
    uint64_t vocab;
    size_t floats;
    uint64_t rows;
  } cases[] = {{4, 10, 2}, {512, 1024, 2}, {512, 511, 0}, {0, 3, 0}, {4, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("V {} floats {}", c.vocab, c.floats));
    NspAccess::vocab(*model) = c.vocab;
    NspAccess::ownLogits(*model).assign(c.floats, 0.5f);
    int calls = 0;
    const bool ok = model->getOutput(dunmar::NspLayer::LOGITS, 12345, [&](void* data, size_t bytes, json& d) {
      ++calls;
      EXPECT_EQ(data, NspAccess::ownLogits(*model).data());
      EXPECT_EQ(bytes, c.floats * sizeof(float));
      EXPECT_EQ(d, json({{"data-type", "float32"}, {"dimensions", {c.rows, c.vocab}}}));
      EXPECT_TRUE(d["dimensions"][0].is_number_unsigned() && d["dimensions"][1].is_number_unsigned());
      return true;
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(OutputBuffer, RefusalsAreErrorLines) {
  NspAccess::vocab(*model) = 4;
  NspAccess::ownLogits(*model).assign(8, 1.0f);
  int calls = 0;
  const dunmar::QnnNspBaseModel::OutputCallback refusing = [&](void*, size_t, json&) { return ++calls, false; };
  const dunmar::QnnNspBaseModel::OutputCallback accepting = [&](void*, size_t, json&) { return ++calls, true; };
  const struct {
    const char* name;
    dunmar::LayerType layer;
    dunmar::QnnNspBaseModel::OutputCallback callback;
    int calls;
    std::string message;
  } cases[] = {
      {"another layer", dunmar::NspLayer::POOLED_OUTPUT, accepting, 0, "Unsupported layer for getting the output"},
      {"no callback", dunmar::NspLayer::LOGITS, nullptr, 0, "getOutput requires a valid callback"},
      {"a refusing callback", dunmar::NspLayer::LOGITS, refusing, 1, "getOutput: callback returned false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    calls = 0;
    EXPECT_FALSE(model->getOutput(c.layer, 0, c.callback));
    EXPECT_EQ(calls, c.calls);
    bool found = false;
    for (const auto& line : capture.lines()) found = found || (line.level == 1 && line.text == c.message);
    EXPECT_TRUE(found) << c.message;
  }
}

class OutputDumps : public NspRunTest {
 protected:
  void loadWith(const json& changes = json::object()) {
    params.dumpOutputs = true;
    json m = tinyDecoder();
    m.merge_patch(changes);
    addModel(m);
    model = make();
    ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
    const auto* logits = NspAccess::graphs(*model).back().variants.begin()->second->findOutput("logits");
    ASSERT_TRUE(logits);
    quant = logits->quantParams.at(0);
  }
  fs::path debugDir() const { return params.debugPath; }
  // The dequantised values of a dumped file of u16 logits.
  std::vector<float> values(const fs::path& file) const {
    const std::vector<uint8_t> bytes = readFile(file);
    std::vector<float> out(bytes.size() / 2);
    dunmar::dequantizeToFloat(QNN_DATATYPE_UFIXED_POINT_16, bytes.data(), out.size(), quant.scale, quant.offset,
                              out.data());
    return out;
  }

  std::unique_ptr<SimLanguageModel> model;
  dunmar::QnnUtils::QuantParam quant;
};

// A 40-token prompt with every row, then one token: one file per step, numbered by the step
// counter, each holding exactly the step's processed rows as the graph left them.
TEST_F(OutputDumps, EveryStepLeavesItsRowsUnderItsNumber) {
  loadWith();
  const uint32_t V = 512;
  const uint32_t first = NspAccess::iteration(*model);
  std::vector<int32_t> tokens;
  for (int i = 0; i < 40; ++i) tokens.push_back((i * 37 + 11) % V);
  std::vector<float> rows;
  ASSERT_EQ(model->runInference(tokens, {}, nullptr, {}, 0, false, {}, rows, true), 40u);
  ASSERT_TRUE(model->setKVCacheNPast(40, {}));
  const uint32_t afterPrompt = NspAccess::iteration(*model);
  ASSERT_GE(afterPrompt - first, 2u);  // AR-32 rows cannot hold 40 tokens in one step
  std::vector<float> next;
  ASSERT_EQ(model->runInference({5}, {}, nullptr, {}, 0, false, {}, next, false), 1u);

  std::vector<std::string> expected;
  for (uint32_t i = first; i <= afterPrompt; ++i) expected.push_back(fmt::format("logits/{:03d}", i));
  EXPECT_EQ(filesBelow(debugDir()), expected);

  // The prompt's files, in step order, are its 40 rows; the decode's file its one row.
  std::vector<float> dumped;
  for (uint32_t i = first; i < afterPrompt; ++i) {
    const std::vector<float> v = values(debugDir() / "logits" / fmt::format("{:03d}", i));
    ASSERT_EQ(v.size() % V, 0u);
    dumped.insert(dumped.end(), v.begin(), v.end());
  }
  EXPECT_EQ(dumped, rows);
  EXPECT_EQ(values(debugDir() / "logits" / fmt::format("{:03d}", afterPrompt)), next);
}

// A graph that keeps only the last row: a five-row step dumps that one row, not five rows'
// worth of bytes past the tensor.
TEST_F(OutputDumps, ADumpNeverExceedsTheTensor) {
  loadWith({{"logits", {{"rows", "last"}}}, {"ar", json::array({32})}});
  const uint32_t V = 512;
  const dunmar::GraphVariant* last = NspAccess::graphs(*model).back().findVariant(32, 64);
  uint8_t* buffer = model->buffer<uint8_t>(last->graphName, "logits");
  ASSERT_TRUE(buffer);
  for (uint32_t i = 0; i < V * 2; ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 1);
  NspAccess::iteration(*model) = 3;
  ASSERT_TRUE(model->debugOutputs({32, 64, 0, 0, 5, 0, 32}, "logits"));
  EXPECT_EQ(readFile(debugDir() / "logits" / "003"), std::vector<uint8_t>(buffer, buffer + V * 2));
}

// Names from the graph become one component below the debug directory; "." and ".." are
// refused and write nothing. A step with no variant has nothing to dump.
TEST_F(OutputDumps, TensorNamesStayOneComponentUnderTheDirectory) {
  loadWith();
  const std::string nul("nul\0byte", 8);
  const struct {
    std::string name;
    std::string component;  // empty: refused
  } cases[] = {{"../../escape", ".._.._escape"}, {"/abs/path", "_abs_path"}, {"a\\b", "a_b"},
               {"line\nbreak\x7f", "line_break_"}, {nul, "nul_byte"}, {"%s%n{}", "%s%n{}"},
               {"..", ""}, {".", ""}};
  // Each variant of the last split also offers its logits under every name of the table.
  for (auto& [key, variant] : NspAccess::graphs(*model).back().variants) {
    const dunmar::QnnUtils::Tensor own = variant->outputs.at("logits");
    for (const auto& c : cases) variant->outputs.emplace(c.name, own);
  }
  NspAccess::iteration(*model) = 7;
  const dunmar::InferenceStep step{32, 128, 0, 0, 3, 0, 96};
  const uint8_t* buffer =
      model->buffer<uint8_t>(NspAccess::graphs(*model).back().findVariant(32, 128)->graphName, "logits");
  ASSERT_TRUE(buffer);
  const std::vector<uint8_t> want(buffer, buffer + 3 * 512 * 2);

  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    EXPECT_EQ(model->debugOutputs(step, c.name), !c.component.empty());
    if (c.component.empty()) continue;
    expected.push_back(c.component + "/007");
    EXPECT_EQ(readFile(debugDir() / c.component / "007"), want);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(filesBelow(debugDir()), expected);
  // Nothing landed beside the debug directory.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(e.path().filename() == "debug" || e.path().extension() == ".bin") << e.path();

  capture.clear();
  EXPECT_TRUE(model->debugOutputs({8, 128, 0, 0, 3, 0, 120}, "logits"));
  EXPECT_TRUE(logged("No outputs found for AR-8 CL-128"));
  EXPECT_FALSE(model->debugOutputs(step, "not_an_output"));
}

// A debug directory that cannot be made fails the dump with its line and lets the run go on;
// no debug directory at all dumps below the working directory, not the file system's root.
TEST_F(OutputDumps, UnusableOrMissingDirectoryStaysHarmless) {
  { std::ofstream(dir.path() / "plain-file") << "x"; }
  params.debugPath = (dir.path() / "plain-file" / "debug").string();
  loadWith();
  const dunmar::InferenceStep step{32, 128, 0, 0, 2, 0, 96};
  NspAccess::iteration(*model) = 4;
  bool ok = true;
  EXPECT_NO_THROW(ok = model->debugOutputs(step, "logits"));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(logged("qnn-htp: Failed to save logits. Error when writing to " + params.debugPath + "/logits/004"));

  params.debugPath.clear();
  loadWith();
  NspAccess::iteration(*model) = 4;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  const fs::path before = fs::current_path();
  fs::current_path(work);
  const bool relative = model->debugOutputs(step, "logits");
  fs::current_path(before);
  EXPECT_TRUE(relative);
  EXPECT_EQ(filesBelow(work), std::vector<std::string>{"logits/004"});
  EXPECT_EQ(fs::file_size(work / "logits" / "004"), 2u * 512 * 2);
}

}  // namespace nsp_model_dump_test
}  // namespace
}  // namespace tevra::test
