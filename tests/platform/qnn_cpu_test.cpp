// The CPU backend and model-library stand-ins: a graph composed through the function table
// from a llama GGUF file written by the test writer runs the decoder of that file, whose
// greedy continuation equals the CPU reference's (float caches, 8-bit block caches, F16 and
// tied files, "AoS" rotary pairs); the model library hands its dimensions and parameters to
// the call log; the backend refuses files and tensors that do not fit.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QnnInterface.h"
#include "RefModel.hpp"
#include "SimLib.hpp"
#include "dunmar/qnn/QnnApiModelLibrary.hpp"
#include "support/Capture.hpp"
#include "support/GgufLlama.hpp"
#include "support/RefGreedy.hpp"

namespace {
namespace qnn_cpu_test {

using json = nlohmann::json;
using tevra::test::SimLib;
using tevra::test::quantizeBlocks;
using tevra::test::ref::Reference;
using tevra::test::referenceTokens;

// Valid token ids run from 0 to 257. The refusal test below uses 258 itself as the first id
// outside the vocabulary.
constexpr uint32_t kVocab = 258;

// The head size follows from hidden / heads: the defaults give 64 / 4 = 16, and llamaDecoder(2, 1)
// gives 64 / 2 = 32. Layers, key/value heads and head size must agree with the GraphSetup used to
// compose the file.
json llamaDecoder(uint32_t heads = 4, uint32_t kvHeads = 2) {
  return {{"kind", "decoder"}, {"prefix", "llm"}, {"layers", 2}, {"hidden", 64}, {"heads", heads},
          {"kv_heads", kvHeads}, {"ffn", 96}, {"vocab", kVocab}, {"ar", {1}}, {"cl", {64}}, {"seed", 11},
          {"kv", {{"layout", "concat"}, {"data_type", "float32"}}}, {"logits", {{"data_type", "float32"}}}};
}

// Steps through the vocabulary by 37 from 5, so the ids begin 5, 42, 79 and wrap at the eighth:
// 264 % 258 = 6. Because 37 and 258 share no factor, no id repeats within the first 258 tokens.
std::vector<int32_t> prompt(size_t n) {
  std::vector<int32_t> t;
  for (size_t i = 0; i < n; ++i) t.push_back(static_cast<int32_t>((i * 37 + 5) % kVocab));
  return t;
}

// On equal maxima std::max_element keeps the first, so a tie goes to the lowest token id.
int32_t argmax(const float* v, size_t n) { return static_cast<int32_t>(std::max_element(v, v + n) - v); }

uint64_t elementBytes(Qnn_DataType_t type) { return (type & 0xFF) / 8; }

// The defaults describe the file that llamaDecoder() gives without arguments: two layers, two
// key/value heads, head size 16. A test that changes the model's heads has to change kvHeads and
// headDim with them.
struct GraphSetup {
  std::string path;
  uint32_t ctx = 96;
  uint32_t lastLogits = 1;
  bool kvQuant = false;
  uint32_t layers = 2, kvHeads = 2, headDim = 16;
  uint32_t outColumns = kVocab;
};

// One backend, context and composed graph, with heap buffers for every tensor.
class CpuGraph {
 public:
  // Uses EXPECT instead of ASSERT because a constructor cannot take the return statement hidden in
  // a fatal assertion.
  CpuGraph() {
    const QnnInterface_t** providers = nullptr;
    uint32_t n = 0;
    // Leaves the handles null when a library did not load, which is the state the destructor tests
    // for.
    if (!m_backendLib.loaded() || !m_modelLib.loaded()) return;
    EXPECT_EQ(m_backendLib.sym<Qnn_ErrorHandle_t (*)(const QnnInterface_t***, uint32_t*)>("QnnInterface_getProviders")(
                  &providers, &n),
              QNN_SUCCESS);
    // The table is copied, so later calls go through m_qnn and need no further look at the
    // provider list.
    m_qnn = providers[0]->QNN_INTERFACE_VER_NAME;
    EXPECT_EQ(m_qnn.backendCreate(nullptr, nullptr, &m_backend), QNN_SUCCESS);
    EXPECT_EQ(m_qnn.contextCreate(m_backend, nullptr, nullptr, &m_context), QNN_SUCCESS);
  }
  // Releases in reverse order of creation: graph descriptions, then the context, then the backend.
  // Each handle is tested first, as the constructor or compose() may have stopped early.
  ~CpuGraph() {
    if (m_infos) m_modelLib.sym<QnnModelFreeGraphsInfoFn_t>("QnnModel_freeGraphsInfo")(&m_infos, m_count);
    if (m_context) m_qnn.contextFree(m_context, nullptr);
    if (m_backend) m_qnn.backendFree(m_backend);
  }

  const SimLib& backendLib() const { return m_backendLib; }
  const SimLib& modelLib() const { return m_modelLib; }
  const QNN_INTERFACE_VER_TYPE& qnn() const { return m_qnn; }

  // Returns 0 on success, the composer's own code when it refuses, or 100 when finalising fails.
  // The buffers exist only after a 0, so run() and buffer() need a successful compose(). Call it
  // once per object, because bind() appends to the tensor lists.
  uint32_t compose(const GraphSetup& s) {
    m_setup = s;
    const uint32_t input[] = {1, s.ctx}, output[] = {s.lastLogits, s.outColumns};
    // The caches hold one position more than the context: ctx 96 gives 97 positions.
    const uint32_t kv[] = {s.layers, s.kvHeads, s.ctx + 1, s.headDim};
    // One scale serves a block of 32 values. Head size 32 gives a last dimension of 1; the default
    // 16 gives 0 by integer division, which the float setups pass along with kvQuant false.
    const uint32_t kvScale[] = {s.layers, s.kvHeads, s.ctx + 1, s.headDim / 32};
    Qnn_Param_t params[6] = {};
    params[0] = {"model_bin_path", {}};
    params[0].scalarParam.dataType = QNN_DATATYPE_STRING;
    // Only the pointer is stored, so the caller's path string has to stay alive through the
    // compose call.
    params[0].scalarParam.stringValue = s.path.c_str();
    const char* names[] = {"num_thread", "num_context", "num_last_logits", "use_mmap", "input_type"};
    // Runs parallel to names. The entry at index 3 is only a placeholder, since use_mmap is a
    // boolean and is set through bool8Value below.
    const uint32_t values[] = {6, s.ctx, s.lastLogits, 0, 1};
    for (int i = 0; i < 5; ++i) {
      params[i + 1].name = names[i];
      params[i + 1].scalarParam.dataType = i == 3 ? QNN_DATATYPE_BOOL_8 : QNN_DATATYPE_UINT_32;
      // The scalar values share a union, so the member written has to be the one dataType
      // announces.
      if (i == 3) params[i + 1].scalarParam.bool8Value = 0;
      else params[i + 1].scalarParam.uint32Value = values[i];
    }
    // The 2, 2 and 4 are the lengths of the input, output and cache dimension arrays, and 6 counts
    // the parameters. kvScale is passed without a length of its own.
    const uint32_t result = m_modelLib.sym<QnnModelGenAiComposeGraphsFn_t>("QnnModel_GenAI_composeGraphs")(
        m_backend, m_qnn, m_context, nullptr, 0, input, 2, output, 2, kv, 4, kvScale, false, s.kvQuant, params, 6,
        "qnn_model", &m_infos, &m_count, false, nullptr, QNN_LOG_LEVEL_VERBOSE);
    if (result != 0) return result;
    if (m_qnn.graphFinalize(m_infos[0]->graph, nullptr, nullptr) != QNN_SUCCESS) return 100;
    bind(m_infos[0]->inputTensors, m_infos[0]->numInputTensors, m_inputs);
    bind(m_infos[0]->outputTensors, m_infos[0]->numOutputTensors, m_outputs);
    return 0;
  }

  // Looks through the inputs and then the outputs by name. The pointer refers to memory owned by
  // this object. An unknown name records a failure and gives null, so callers that dereference at
  // once must use a name the graph has; T is not checked against the tensor's data type.
  template <typename T>
  T* buffer(const char* name) {
    for (auto* list : {&m_inputs, &m_outputs})
      for (auto& [tensor, bytes] : *list)
        if (std::strcmp(tensor.v1.name, name) == 0) return reinterpret_cast<T*>(bytes.data());
    ADD_FAILURE() << "no tensor " << name;
    return nullptr;
  }

  // One execution over `tokens` from position `past`; the logits rows of the output.
  Qnn_ErrorHandle_t run(const std::vector<int32_t>& tokens, int32_t past) {
    // Only the front of x0 is overwritten; x1 carries the number of tokens just written, and x5
    // the position they start at.
    std::memcpy(buffer<int32_t>("x0"), tokens.data(), tokens.size() * sizeof(int32_t));
    *buffer<int32_t>("x1") = static_cast<int32_t>(tokens.size());
    *buffer<int32_t>("x5") = past;
    // graphExecute takes plain arrays of tensors, while the bound lists hold pairs. The copies are
    // shallow: their data pointers still lead to the bound buffers, so results arrive where
    // buffer() finds them.
    std::vector<Qnn_Tensor_t> in, out;
    for (auto& t : m_inputs) in.push_back(t.first);
    for (auto& t : m_outputs) out.push_back(t.first);
    return m_qnn.graphExecute(m_infos[0]->graph, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                              static_cast<uint32_t>(out.size()), nullptr, nullptr);
  }

  // The prompt and `steps` greedy tokens, one execution per token after the prompt.
  std::vector<int32_t> greedy(std::vector<int32_t> tokens, int steps) {
    EXPECT_EQ(run(tokens, 0), QNN_SUCCESS);
    for (int s = 0; s < steps; ++s) {
      // The newest position is in the last logits row. With lastLogits 4 that row starts at float
      // 3 * 258 = 774.
      const float* last = buffer<float>("output_genAI") + static_cast<size_t>(m_setup.lastLogits - 1) * kVocab;
      tokens.push_back(argmax(last, kVocab));
      // The new token is already appended, so its position is size - 1: after a 20-token prompt
      // the first generated token runs at position 20.
      if (run({tokens.back()}, static_cast<int32_t>(tokens.size() - 1)) != QNN_SUCCESS) {
        ADD_FAILURE() << "step " << s;
        break;
      }
    }
    return tokens;
  }

 private:
  using Bound = std::vector<std::pair<Qnn_Tensor_t, std::vector<uint8_t>>>;
  // Copies each tensor description beside a zeroed buffer. The copies share name and dimension
  // pointers with the model library's list, so they are usable only while m_infos lives.
  static void bind(const Qnn_Tensor_t* list, uint32_t n, Bound& out) {
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t bytes = elementBytes(list[i].v1.dataType);
      for (uint32_t d = 0; d < list[i].v1.rank; ++d) bytes *= list[i].v1.dimensions[d];
      out.emplace_back(list[i], std::vector<uint8_t>(bytes));
    }
    // Pointers are set in a second pass, after the list has stopped growing, so they do not depend
    // on how growth moves the elements.
    for (auto& [tensor, data] : out) {
      tensor.v1.clientBuf.data = data.data();
      tensor.v1.clientBuf.dataSize = static_cast<uint32_t>(data.size());
    }
  }

  // The libraries are declared first and so destroyed last; the function pointers in m_qnn lead
  // into them and are still called in the destructor.
  SimLib m_backendLib{"libQnnGenAiTransformer.so"};
  SimLib m_modelLib{"libQnnGenAiTransformerModel.so"};
  QNN_INTERFACE_VER_TYPE m_qnn{};
  Qnn_BackendHandle_t m_backend = nullptr;
  Qnn_ContextHandle_t m_context = nullptr;
  GraphInfo_t** m_infos = nullptr;
  uint32_t m_count = 0;
  GraphSetup m_setup;
  Bound m_inputs, m_outputs;
};

class QnnCpuTest : public ::testing::Test {
 protected:
  // Every call writes the same file name, so a fixture holds one model at a time and a new one
  // replaces the last.
  std::string write(const json& model, const tevra::test::LlamaGgufOptions& options = {}) const {
    const std::string p = (dir.path() / "model.gguf").string();
    tevra::test::llamaGguf(model, options).write(p);
    return p;
  }
  tevra::test::TempDir dir;
};

TEST_F(QnnCpuTest, GreedyContinuationEqualsTheReference) {
  struct Case {
    const char* name;
    tevra::test::LlamaGgufOptions options;
    uint32_t lastLogits;
  };
  const Case cases[] = {{"f32", {}, 1},
                        {"f16", {.f16 = true}, 1},
                        {"tied, 4 logit rows", {.tied = true}, 4},
                        {"AoS, aligned 64", {.aos = true, .alignment = 64}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(llamaDecoder(), c.options);
    // The reference reads the same file as the graph. Both sequences are the 20 prompt tokens plus
    // 48 greedy ones, 68 in all, which fits the context of 96.
    const std::vector<int32_t> want = referenceTokens(Reference::fromGguf(path), prompt(20), 48);
    CpuGraph graph;
    GraphSetup s;
    s.path = path;
    s.lastLogits = c.lastLogits;
    ASSERT_EQ(graph.compose(s), 0u);
    EXPECT_EQ(graph.greedy(prompt(20), 48), want);
  }
}

// Head size 32: one block per head row, so the reference's blocks hold the same values in
// either rotary order.
TEST_F(QnnCpuTest, BlockQuantisedCachesEqualTheReferenceWithQuantisedKeysAndValues) {
  for (bool aos : {false, true}) {
    SCOPED_TRACE(aos ? "AoS" : "half-split");
    const std::string path = write(llamaDecoder(2, 1), {.aos = aos});
    Reference ref = Reference::fromGguf(path);
    // Quantises each row as the reference stores it, so both sides compute with the same rounded
    // keys and values.
    ref.kvStore = [](uint32_t, bool, std::vector<float>& row) { quantizeBlocks(row); };
    const std::vector<int32_t> want = referenceTokens(ref, prompt(20), 48);
    CpuGraph graph;
    GraphSetup s;
    s.path = path;
    s.kvQuant = true;
    s.kvHeads = 1;
    s.headDim = 32;
    ASSERT_EQ(graph.compose(s), 0u);
    EXPECT_EQ(graph.greedy(prompt(20), 48), want);
    // The scales are those of the stored rows: position 0 of layer 0 holds non-zero codes.
    EXPECT_GT(graph.buffer<float>("x7")[0], 0.0f);
  }
}

TEST_F(QnnCpuTest, ModelLibraryHandsOverItsDimensionsAndParameters) {
  const std::string path = write(llamaDecoder());
  CpuGraph graph;
  // Both logs are cleared after the constructor has run, so the single entry expected below is
  // this compose call.
  graph.modelLib().sym<void (*)()>("TvSimGenAiModel_reset")();
  graph.backendLib().sym<void (*)()>("TvSimCpu_reset")();
  GraphSetup s;
  s.path = path;
  ASSERT_EQ(graph.compose(s), 0u);
  const json log = json::parse(graph.modelLib().sym<const char* (*)()>("TvSimGenAiModel_callLog")());
  ASSERT_EQ(log.size(), 1u);
  const json& call = log[0];
  EXPECT_EQ(call["entry"], "composeGraphs");
  EXPECT_EQ(call["graphName"], "qnn_model");
  EXPECT_EQ(call["kvDims"], json({2, 2, 97, 16}));
  EXPECT_EQ(call["params"]["model_bin_path"], path);
  EXPECT_EQ(call["params"]["num_context"], 96);
  EXPECT_EQ(call["paramTypes"], json({QNN_DATATYPE_STRING, QNN_DATATYPE_UINT_32, QNN_DATATYPE_UINT_32,
                                      QNN_DATATYPE_UINT_32, QNN_DATATYPE_BOOL_8, QNN_DATATYPE_UINT_32}));
  // The composed graph: the named inputs and outputs in order.
  std::vector<std::string> names;
  // These caches are float, so the list ends its inputs at x6; the scales read as x7 belong to the
  // quantised setup.
  const json backendLog = json::parse(graph.backendLib().sym<const char* (*)()>("TvSimCpu_callLog")());
  for (const json& r : backendLog)
    if (r["entry"] == "tensorCreateGraphTensor") names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"x0", "x1", "x2", "x3", "x4", "x5", "x6", "output_genAI", "output_npast"}));
}

TEST_F(QnnCpuTest, RefusesModelsAndTensorsThatDoNotFit) {
  const std::string path = write(llamaDecoder());
  struct Case {
    const char* name;
    GraphSetup setup;
  };
  GraphSetup missing;
  missing.path = (dir.path() / "missing.gguf").string();
  GraphSetup layers;
  layers.path = path;
  layers.layers = 3;
  GraphSetup quantisedSmallHeads;
  quantisedSmallHeads.path = path;
  quantisedSmallHeads.kvQuant = true;
  GraphSetup columns;
  columns.path = path;
  columns.outColumns = 100;
  // Each setup is wrong in one respect and gets a fresh CpuGraph. The 2 is the composer's answer,
  // so the refusal happens before finalising, whose failure would give 100.
  for (const Case& c : {Case{"missing file", missing}, Case{"three layers of caches", layers},
                        Case{"8-bit caches of 16-value rows", quantisedSmallHeads}, Case{"100 output columns", columns}}) {
    SCOPED_TRACE(c.name);
    CpuGraph graph;
    EXPECT_EQ(graph.compose(c.setup), 2u);
  }
  // Positions beyond the cache fail the execution and leave the output alone.
  CpuGraph graph;
  // The cache has 97 positions. Two tokens from 96 would need 98 and are refused; from 95 they end
  // exactly at 97, the value output_npast then reports. The -7 written beforehand shows that the
  // refused run stored nothing.
  GraphSetup s;
  s.path = path;
  ASSERT_EQ(graph.compose(s), 0u);
  *graph.buffer<int32_t>("output_npast") = -7;
  EXPECT_EQ(graph.run({1, 2}, 96), QNN_GRAPH_ERROR_EXECUTION);
  EXPECT_EQ(*graph.buffer<int32_t>("output_npast"), -7);
  EXPECT_EQ(graph.run({1, 2}, 95), QNN_SUCCESS);
  EXPECT_EQ(*graph.buffer<int32_t>("output_npast"), 97);
  EXPECT_EQ(graph.run({static_cast<int32_t>(kVocab)}, 0), QNN_GRAPH_ERROR_EXECUTION);
}

// These are globals because the callback is a plain function pointer and its lambda can capture
// nothing.
std::atomic<int> g_logCalls{0};
std::atomic<bool> g_otherThread{false};
std::thread::id g_testThread;

TEST_F(QnnCpuTest, LogCallbacksComeFromTheBackendsThreads) {
  CpuGraph graph;
  // Set before the callback is registered, so a worker thread finds the final value.
  g_testThread = std::this_thread::get_id();
  Qnn_LogHandle_t log = nullptr;
  ASSERT_EQ(graph.qnn().logCreate(
                [](const char*, QnnLog_Level_t, uint64_t, va_list) {
                  ++g_logCalls;
                  if (std::this_thread::get_id() != g_testThread) g_otherThread = true;
                },
                QNN_LOG_LEVEL_WARN, &log),
            QNN_SUCCESS);
  auto emit = graph.backendLib().sym<int (*)(uint32_t, const char*, int)>("TvSimCpu_emitLog");
  // Taken after logCreate, so that a message sent during creation would not upset the counts.
  const int before = g_logCalls;
  // A message above the handle's level is dropped, yet emit still answers 0; only the unchanged
  // counter shows the filtering.
  EXPECT_EQ(emit(QNN_LOG_LEVEL_VERBOSE, "not admitted", 1), 0);
  EXPECT_EQ(g_logCalls, before);
  EXPECT_EQ(emit(QNN_LOG_LEVEL_ERROR, "from a worker", 1), 0);
  EXPECT_EQ(g_logCalls, before + 1);
  EXPECT_TRUE(g_otherThread);
  EXPECT_EQ(graph.qnn().logFree(log), QNN_SUCCESS);
}

}  // namespace qnn_cpu_test
}  // namespace
