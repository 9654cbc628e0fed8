// The simulated HTP backend: provider choice and its failure rows, contexts from generated
// binaries (file bytes, caller buffers, file mappings, the asynchronous list), graph retrieval and
// execution of op programs on heap and registered shared memory, binary sections,
// configuration logging, fault injection and the log callback.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QnnHtp.h"
#include "QnnInterface.h"
#include "RpcMem.h"
#include "SimFixtures.hpp"
#include "SimLib.hpp"
#include "TevraSimControl.h"
#include "support/Capture.hpp"

namespace {
namespace qnn_htp_test {

using json = nlohmann::json;
using tevra::test::SimLib;
namespace fx = tevra::sim::fixtures;

// in x: u16 (scale 0.01, offset -30000); weight w: f32; out y: u8 (scale 0.05, offset -128).
// y = requant_u8(dequant(x) * 2 + w)
constexpr float kInScale = 0.01f, kOutScale = 0.05f;
// The offset is added before scaling, real = (stored + offset) * scale. Stored input 30000 is
// therefore 0.0, and an output of 0.0 is stored as 128.
constexpr int32_t kInOffset = -30000, kOutOffset = -128;
// Each value is exact in binary floating point, so narrowing to float loses nothing.
const std::vector<double> kWeights = {0.5, -0.25, 1.0, 0.0, -1.0, 0.75, 0.125, -0.5};

// Describes one graph whose program loads x, doubles it, adds w and stores the result in y's
// encoding. The tensor ids 1 and 2, the data types and the dims {1, 8} must match what runAffine()
// passes, since execution refuses tensors that differ.
json affineGraph(const std::string& name) {
  return {{"name", name},
          {"inputs", {{{"name", "x"}, {"id", 1}, {"data_type", "ufixed16"},
                       {"quant", {{"scale", kInScale}, {"offset", kInOffset}}}, {"dims", {1, 8}}}}},
          {"outputs", {{{"name", "y"}, {"id", 2}, {"type", "APP_READ"}, {"data_type", "ufixed8"},
                        {"quant", {{"scale", kOutScale}, {"offset", kOutOffset}}}, {"dims", {1, 8}}}}},
          {"weights", {{{"name", "w"}, {"data_type", "float32"}, {"dims", {8}}, {"values", kWeights}}}},
          {"program", {{"load", "r0", "in0"}, {"scale", "r0", "r0", 2.0}, {"load", "r1", "w0"},
                       {"add", "r0", "r0", "r1"}, {"store", "out0", "r0"}}}};
}

std::vector<uint8_t> expectedOutput(const std::vector<uint16_t>& in, const std::vector<double>& w) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < in.size(); ++i) {
    // The sum is taken as an integer and scaled in double before narrowing to float; the multiply
    // and add that follow are done in float.
    const float x = static_cast<float>((in[i] + kInOffset) * static_cast<double>(kInScale));
    const float v = x * 2.0f + static_cast<float>(w[i]);
    // std::round takes halves away from zero. Subtracting the negative offset adds 128.
    const double q = std::round(static_cast<double>(v) / static_cast<double>(kOutScale)) - kOutOffset;
    // Clamping has to come before the cast, because converting an out-of-range double to uint8_t
    // is undefined.
    out.push_back(static_cast<uint8_t>(std::clamp(q, 0.0, 255.0)));
  }
  return out;
}

// Covers both clamps as well as the middle range: 30000 with weight 0.5 gives 138, 65535 ends at
// 255 and 0 ends at 0. There must be eight values, one for each weight.
const std::vector<uint16_t> kInput = {30000, 30010, 29950, 31000, 29000, 30123, 65535, 0};

// Starts every tensor as raw client memory with no buffer; the caller attaches one or switches to
// a memory handle. The dims pointer is kept as it is, so the array has to outlive the tensor.
Qnn_Tensor_t tensor(uint32_t id, Qnn_DataType_t type, uint32_t* dims, uint32_t rank) {
  Qnn_Tensor_t t{};
  t.version = QNN_TENSOR_VERSION_1;
  t.v1.id = id;
  t.v1.dataType = type;
  t.v1.rank = rank;
  t.v1.dimensions = dims;
  t.v1.memType = QNN_TENSORMEMTYPE_RAW;
  return t;
}

// Gives each test a reset simulator, its control functions and a copy of the first provider's
// table. Backend and device are not created here, because some tests check calls without them or
// create the backend with a log handle.
class QnnHtpSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.loaded());
    getProviders = lib.sym<QnnInterfaceGetProvidersFn_t>("QnnInterface_getProviders");
    setProviders = lib.sym<TvSimHtp_setProviders_t>("TvSimHtp_setProviders");
    setDevice = lib.sym<TvSimHtp_setDevice_t>("TvSimHtp_setDevice");
    liveCount = lib.sym<TvSimHtp_liveCount_t>("TvSimHtp_liveCount");
    inject = lib.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimHtp_inject");
    callLog = lib.sym<const char* (*)()>("TvSimHtp_callLog");
    callCount = lib.sym<uint64_t (*)(const char*)>("TvSimHtp_callCount");
    // Comes before the provider query, so the table copied below is the one in force after the
    // reset.
    lib.sym<void (*)()>("TvSimHtp_reset")();
    const QnnInterface_t** list = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(getProviders(&list, &n), QNN_SUCCESS);
    ASSERT_GE(n, 1u);
    // A copy of the table, which keeps working when a test calls setProviders: the fault injection
    // test installs a provider without graphExecute and still executes through qnn.
    qnn = list[0]->QNN_INTERFACE_VER_NAME;
  }

  // A fatal assertion in here leaves only this helper, so the calling test goes on with null
  // handles after a failure.
  void bringUp() {
    ASSERT_EQ(qnn.backendCreate(nullptr, nullptr, &backend), QNN_SUCCESS);
    ASSERT_EQ(qnn.deviceCreate(nullptr, nullptr, &device), QNN_SUCCESS);
  }

  // Frees the device before the backend, and only what a test created. Contexts are not tracked
  // here; each test frees its own.
  void TearDown() override {
    if (device) {
      EXPECT_EQ(qnn.deviceFree(device), QNN_SUCCESS);
    }
    if (backend) {
      EXPECT_EQ(qnn.backendFree(backend), QNN_SUCCESS);
    }
  }

  // Parses the whole call log on each call and keeps the records of one entry point in call order,
  // so an index into the result is the number of that call since the reset.
  std::vector<json> log(const std::string& entry) {
    std::vector<json> out;
    for (auto& e : json::parse(callLog()))
      if (e["entry"] == entry) out.push_back(e);
    return out;
  }

  // Returns null when creation failed, after recording the failure. With default settings the
  // bytes may go once this returns; with a persistent configuration they have to outlive the
  // context.
  Qnn_ContextHandle_t createContext(const std::vector<uint8_t>& bytes,
                                    const QnnContext_Config_t** configs = nullptr) {
    Qnn_ContextHandle_t ctx = nullptr;
    EXPECT_EQ(qnn.contextCreateFromBinary(backend, device, configs, bytes.data(), bytes.size(), &ctx,
                                          nullptr),
              QNN_SUCCESS);
    return ctx;
  }

  // Executes the affine graph with heap buffers; returns the output bytes.
  Qnn_ErrorHandle_t runAffine(Qnn_GraphHandle_t g, std::vector<uint8_t>& out) {
    // The client buffer takes a pointer to non-const data, so the constant input is copied.
    std::vector<uint16_t> in = kInput;
    // Refilled on each run, so results left by an earlier run cannot pass for new ones.
    out.assign(8, 0xEE);
    uint32_t dims[2] = {1, 8};
    Qnn_Tensor_t x = tensor(1, QNN_DATATYPE_UFIXED_POINT_16, dims, 2);
    // Eight values of two bytes make 16 bytes; the output needs 8.
    x.v1.clientBuf = {in.data(), 16};
    Qnn_Tensor_t y = tensor(2, QNN_DATATYPE_UFIXED_POINT_8, dims, 2);
    y.v1.clientBuf = {out.data(), 8};
    return qnn.graphExecute(g, &x, 1, &y, 1, nullptr, nullptr);
  }

  // Declared first, so it is destroyed after the other members; the function pointers below lead
  // into this library.
  SimLib lib{"libQnnHtp.so"};
  QnnInterfaceGetProvidersFn_t getProviders = nullptr;
  TvSimHtp_setProviders_t setProviders = nullptr;
  TvSimHtp_setDevice_t setDevice = nullptr;
  TvSimHtp_liveCount_t liveCount = nullptr;
  int (*inject)(const char*, uint64_t, uint32_t) = nullptr;
  const char* (*callLog)() = nullptr;
  uint64_t (*callCount)(const char*) = nullptr;
  QNN_INTERFACE_VER_TYPE qnn{};
  Qnn_BackendHandle_t backend = nullptr;
  Qnn_DeviceHandle_t device = nullptr;
};

TEST_F(QnnHtpSim, DefaultProviderIsCompleteAndCurrent) {
  const QnnInterface_t** list = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(getProviders(&list, &n), QNN_SUCCESS);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(list[0]->apiVersion.coreApiVersion.major, 2u);
  EXPECT_GE(list[0]->apiVersion.coreApiVersion.minor, 37u);
  EXPECT_EQ(list[0]->backendId, QNN_BACKEND_ID_HTP);
  // Views the table as an array of pointers, which works because its members are all function
  // pointers. An empty slot is then reported by index without naming every entry.
  auto* slots = reinterpret_cast<void* const*>(&list[0]->QNN_INTERFACE_VER_NAME);
  for (uint32_t i = 0; i < QNN_INTERFACE_TABLE_ENTRIES; ++i) EXPECT_NE(slots[i], nullptr) << i;
}

// The provider situations the library's interface choice must handle.
TEST_F(QnnHtpSim, ProviderChoiceRows) {
  // One provider answer: the JSON that sets it up, the expected return code, whether the list
  // pointer is null, the count, and the core version of each provider in list order.
  struct Row {
    const char* spec;
    Qnn_ErrorHandle_t result;
    bool nullList;
    uint32_t count;
    std::vector<std::vector<uint32_t>> cores;
  };
  // The second row succeeds with a count of 1 and a null list, so a caller has to test the pointer
  // as well as the count.
  const Row rows[] = {
      {R"({"result":1100})", 1100, false, 0, {}},
      {R"({"null_list":true})", 0, true, 1, {}},
      {R"({"count":0})", 0, false, 0, {}},
      {R"({"providers":[{"core":[2,36,0]},{"core":[2,40,1]}]})", 0, false, 2, {{2, 36, 0}, {2, 40, 1}}},
      {R"({"providers":[{"core":[2,36,0]},{"core":[3,0,0]}]})", 0, false, 2, {{2, 36, 0}, {3, 0, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spec);
    ASSERT_EQ(setProviders(row.spec), 0);
    const QnnInterface_t** list = nullptr;
    // Starts at a value no row expects, so a count of 0 must have been written by the call.
    uint32_t n = 99;
    ASSERT_EQ(getProviders(&list, &n), row.result);
    // After an error nothing is assumed about the list or the count.
    if (row.result) continue;
    EXPECT_EQ(list == nullptr, row.nullList);
    EXPECT_EQ(n, row.count);
    // Rows without versions skip this loop, which keeps the null list from being read.
    for (size_t i = 0; i < row.cores.size(); ++i) {
      const auto& v = list[i]->apiVersion.coreApiVersion;
      EXPECT_EQ((std::vector<uint32_t>{v.major, v.minor, v.patch}), row.cores[i]);
    }
  }
  // An entry name the table does not have is refused instead of being ignored, so a misspelt test
  // setup shows up.
  EXPECT_EQ(setProviders(R"({"providers":[{"null_entries":["no_such_entry"]}]})"), -1);
}

TEST_F(QnnHtpSim, FaultInjectionIsVisible) {
  // A null table entry, by name.
  ASSERT_EQ(setProviders(R"({"providers":[{"null_entries":["graphExecute", 49]}]})"), 0);
  // Entries can be named or given by index; slot 49 is deviceCreate, as the checks below confirm.
  // graphRetrieve stands for the entries left in place.
  const QnnInterface_t** list = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(getProviders(&list, &n), QNN_SUCCESS);
  EXPECT_EQ(list[0]->QNN_INTERFACE_VER_NAME.graphExecute, nullptr);
  EXPECT_EQ(list[0]->QNN_INTERFACE_VER_NAME.deviceCreate, nullptr);
  EXPECT_NE(list[0]->QNN_INTERFACE_VER_NAME.graphRetrieve, nullptr);

  // Device creation answering "not supported".
  ASSERT_EQ(inject("deviceCreate", QNN_COMMON_ERROR_NOT_SUPPORTED, 1), 0);
  Qnn_DeviceHandle_t d = nullptr;
  // The injected code comes back unchanged, as 1000, and the output handle stays null.
  EXPECT_EQ(qnn.deviceCreate(nullptr, nullptr, &d), 1000u);
  EXPECT_EQ(d, nullptr);
  // Clears the injection; bringUp() below needs deviceCreate to succeed.
  ASSERT_EQ(inject("deviceCreate", 0, 0), 0);

  // Graph execution failing from the third call on.
  bringUp();
  auto bytes = fx::makeContextBinary({{"graphs", {affineGraph("g")}}});
  Qnn_ContextHandle_t ctx = createContext(bytes);
  Qnn_GraphHandle_t g = nullptr;
  ASSERT_EQ(qnn.graphRetrieve(ctx, "g", &g), QNN_SUCCESS);
  // The last argument is the first call that fails: calls 1 and 2 succeed, 3 and 4 return the
  // injected code.
  ASSERT_EQ(inject("graphExecute", QNN_GRAPH_ERROR_EXECUTION, 3), 0);
  std::vector<uint8_t> out;
  EXPECT_EQ(runAffine(g, out), QNN_SUCCESS);
  EXPECT_EQ(runAffine(g, out), QNN_SUCCESS);
  EXPECT_EQ(runAffine(g, out), QNN_GRAPH_ERROR_EXECUTION);
  EXPECT_EQ(runAffine(g, out), QNN_GRAPH_ERROR_EXECUTION);
  // Calls that fail by injection are counted and logged too, so four runs leave four records, and
  // only the failing ones carry the "injected" field.
  EXPECT_EQ(callCount("graphExecute"), 4u);
  auto records = log("graphExecute");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_FALSE(records[1].contains("injected"));
  EXPECT_EQ(records[2]["injected"], QNN_GRAPH_ERROR_EXECUTION);
  EXPECT_EQ(qnn.contextFree(ctx, nullptr), QNN_SUCCESS);
}

TEST_F(QnnHtpSim, ContextFromFileAndFromCallerBufferRetrievesGraphsByName) {
  bringUp();
  tevra::test::TempDir dir;
  json d = {{"num_nsps", 1},
            {"graphs", {affineGraph("m_ar1_cl16_1_of_2"), affineGraph("m_ar1_cl16_2_of_2")}}};
  const auto path = dir.path() / "model.bin";
  fx::writeBytes(path, fx::makeContextBinary(d));

  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> fileBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Qnn_ContextHandle_t fromFile = createContext(fileBytes);
  ASSERT_NE(fromFile, nullptr);

  // A caller's buffer used in place: persistent binaries are not copied, so the weights the
  // graph computes with are the buffer's own bytes.
  std::vector<uint8_t> buffer = fx::makeContextBinary(d);
  QnnContext_Config_t persistent{};
  persistent.option = QNN_CONTEXT_CONFIG_PERSISTENT_BINARY;
  persistent.isPersistentBinary = 1;
  // Configurations are passed as an array of pointers ended by null.
  const QnnContext_Config_t* configs[] = {&persistent, nullptr};
  Qnn_ContextHandle_t inPlace = createContext(buffer, configs);
  ASSERT_NE(inPlace, nullptr);

  // g1 and g2 come from different contexts, so the copied and the in-place binary can be told
  // apart later. gm only receives failing lookups: an unknown name, a null name and a pointer that
  // is no context.
  Qnn_GraphHandle_t g1 = nullptr, g2 = nullptr, gm = nullptr;
  ASSERT_EQ(qnn.graphRetrieve(fromFile, "m_ar1_cl16_2_of_2", &g1), QNN_SUCCESS);
  ASSERT_EQ(qnn.graphRetrieve(inPlace, "m_ar1_cl16_1_of_2", &g2), QNN_SUCCESS);
  EXPECT_NE(qnn.graphRetrieve(inPlace, "m_ar1_cl16_3_of_2", &gm), QNN_SUCCESS);
  EXPECT_NE(qnn.graphRetrieve(inPlace, nullptr, &gm), QNN_SUCCESS);
  int bogus = 0;
  EXPECT_NE(qnn.graphRetrieve(&bogus, "m_ar1_cl16_1_of_2", &gm), QNN_SUCCESS);

  std::vector<uint8_t> out;
  ASSERT_EQ(runAffine(g1, out), QNN_SUCCESS);
  EXPECT_EQ(out, expectedOutput(kInput, kWeights));
  fileBytes.clear();
  fileBytes.shrink_to_fit();  // a copied binary does not need the caller's bytes any more
  ASSERT_EQ(runAffine(g1, out), QNN_SUCCESS);
  EXPECT_EQ(out, expectedOutput(kInput, kWeights));

  // Change the first weight inside the caller's buffer: the in-place context sees it.
  tevra::sim::ContextBinary parsed;
  // Parsing gives the byte offset of the weight inside the buffer. graphs[0] is m_ar1_cl16_1_of_2,
  // the graph g2 refers to.
  ASSERT_TRUE(tevra::sim::parseContextBinary(buffer.data(), buffer.size(), parsed, nullptr));
  const float one = 1.0f;
  // Replaces weight 0.5 by 1.0. For input 30000 the first output then moves from 10 + 128 = 138 to
  // 20 + 128 = 148.
  std::memcpy(buffer.data() + parsed.graphs[0].weights[0].dataOffset, &one, 4);
  ASSERT_EQ(runAffine(g2, out), QNN_SUCCESS);
  std::vector<double> changed = kWeights;
  changed[0] = 1.0;
  EXPECT_EQ(out, expectedOutput(kInput, changed));

  EXPECT_EQ(qnn.contextFree(fromFile, nullptr), QNN_SUCCESS);
  EXPECT_EQ(qnn.contextFree(inPlace, nullptr), QNN_SUCCESS);
  // A handle that was already freed is refused, and the live count shows nothing was released
  // twice or left over.
  EXPECT_NE(qnn.contextFree(inPlace, nullptr), QNN_SUCCESS);
  EXPECT_EQ(liveCount("context"), 0);
}

TEST_F(QnnHtpSim, ExecuteChecksTensorsLikeADevice) {
  bringUp();
  auto bytes = fx::makeContextBinary({{"graphs", {affineGraph("g")}}});
  Qnn_ContextHandle_t ctx = createContext(bytes);
  Qnn_GraphHandle_t g = nullptr;
  ASSERT_EQ(qnn.graphRetrieve(ctx, "g", &g), QNN_SUCCESS);
  std::vector<uint16_t> in(8, 30000);
  std::vector<uint8_t> out(8);
  uint32_t dims[2] = {1, 8}, wrongDims[2] = {1, 7};
  // x and y build a new valid tensor on each call, so every case below starts from a good pair and
  // carries only its own change.
  auto x = [&] {
    Qnn_Tensor_t t = tensor(1, QNN_DATATYPE_UFIXED_POINT_16, dims, 2);
    t.v1.clientBuf = {in.data(), 16};
    return t;
  };
  auto y = [&] {
    Qnn_Tensor_t t = tensor(2, QNN_DATATYPE_UFIXED_POINT_8, dims, 2);
    t.v1.clientBuf = {out.data(), 8};
    return t;
  };
  struct Case {
    const char* what;
    std::function<void(Qnn_Tensor_t&, Qnn_Tensor_t&)> change;
  };
  // Its address serves as a handle the backend never gave out, first for memory and later for a
  // graph.
  int unregistered = 0;
  const Case cases[] = {
      {"short input buffer", [](Qnn_Tensor_t& a, Qnn_Tensor_t&) { a.v1.clientBuf.dataSize = 15; }},
      {"null output data", [](Qnn_Tensor_t&, Qnn_Tensor_t& b) { b.v1.clientBuf.data = nullptr; }},
      {"wrong id", [](Qnn_Tensor_t& a, Qnn_Tensor_t&) { a.v1.id = 9; }},
      {"wrong data type", [](Qnn_Tensor_t& a, Qnn_Tensor_t&) { a.v1.dataType = QNN_DATATYPE_UFIXED_POINT_8; }},
      {"wrong dims", [&](Qnn_Tensor_t&, Qnn_Tensor_t& b) { b.v1.dimensions = wrongDims; }},
      {"unregistered memory",
       [&](Qnn_Tensor_t& a, Qnn_Tensor_t&) {
         // The handle and the client buffer share a union, so the type has to change together with
         // the member written.
         a.v1.memType = QNN_TENSORMEMTYPE_MEMHANDLE;
         a.v1.memHandle = &unregistered;
       }},
      {"undefined memory type", [](Qnn_Tensor_t&, Qnn_Tensor_t& b) { b.v1.memType = QNN_TENSORMEMTYPE_UNDEFINED; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Qnn_Tensor_t a = x(), b = y();
    c.change(a, b);
    // All of these faults lie in a tensor and give the same code. A wrong tensor count and an
    // unknown graph have codes of their own, checked after the loop.
    EXPECT_EQ(qnn.graphExecute(g, &a, 1, &b, 1, nullptr, nullptr), QNN_GRAPH_ERROR_INVALID_TENSOR);
  }
  Qnn_Tensor_t a = x(), b = y();
  EXPECT_EQ(qnn.graphExecute(g, &a, 0, &b, 1, nullptr, nullptr), QNN_GRAPH_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qnn.graphExecute(&unregistered, &a, 1, &b, 1, nullptr, nullptr), QNN_GRAPH_ERROR_INVALID_HANDLE);
  // The same tensors now succeed, so none of the refused calls left the graph unusable.
  EXPECT_EQ(qnn.graphExecute(g, &a, 1, &b, 1, nullptr, nullptr), QNN_SUCCESS);
  EXPECT_EQ(qnn.contextFree(ctx, nullptr), QNN_SUCCESS);
  // A graph of a freed context is gone.
  EXPECT_EQ(qnn.graphExecute(g, &a, 1, &b, 1, nullptr, nullptr), QNN_GRAPH_ERROR_INVALID_HANDLE);
}

TEST_F(QnnHtpSim, ExecutesOnRegisteredSharedMemory) {
  SimLib rpc("libcdsprpc.so");
  auto alloc = rpc.sym<RpcMemAllocFn_t>("rpcmem_alloc");
  auto toFd = rpc.sym<RpcMemToFdFn_t>("rpcmem_to_fd");
  auto release = rpc.sym<RpcMemFreeFn_t>("rpcmem_free");
  bringUp();
  auto bytes = fx::makeContextBinary({{"graphs", {affineGraph("g")}}});
  Qnn_ContextHandle_t ctx = createContext(bytes);
  Qnn_GraphHandle_t g = nullptr;
  ASSERT_EQ(qnn.graphRetrieve(ctx, "g", &g), QNN_SUCCESS);

  // One chunk: x at offset 0, y at offset 64.
  constexpr int kChunk = 128;
  // The two tensors share the 128 bytes without touching: x takes bytes 0 to 15, y bytes 64 to 71.
  auto* chunk = static_cast<uint8_t*>(alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, kChunk));
  ASSERT_NE(chunk, nullptr);
  // The descriptors below name the memory by this descriptor number and an offset; they carry no
  // pointer to the chunk.
  const int fd = toFd(chunk);
  ASSERT_GE(fd, 0);
  std::memcpy(chunk, kInput.data(), 16);
  std::memset(chunk + 64, 0xEE, 8);

  uint32_t dims[2] = {1, 8};
  // descs points into htp and dims, so both must stay alive for every memRegister call. The
  // refused registrations later reuse the same arrays with one field changed.
  QnnMemHtp_Descriptor_t htp[2]{};
  Qnn_MemDescriptor_t descs[2]{};
  const Qnn_DataType_t types[2] = {QNN_DATATYPE_UFIXED_POINT_16, QNN_DATATYPE_UFIXED_POINT_8};
  for (int i = 0; i < 2; ++i) {
    htp[i].type = QNN_HTP_MEM_SHARED_BUFFER;
    // The size is that of the whole chunk, not of the tensor; the offset picks the tensor's place
    // in it.
    htp[i].size = kChunk;
    htp[i].sharedBufferConfig = {fd, static_cast<uint64_t>(i * 64)};
    descs[i].memShape = {2, dims, nullptr};
    descs[i].dataType = types[i];
    descs[i].memType = QNN_MEM_TYPE_CUSTOM;
    descs[i].customInfo = &htp[i];
  }
  Qnn_MemHandle_t handles[2] = {};
  ASSERT_EQ(qnn.memRegister(ctx, descs, 2, handles), QNN_SUCCESS);
  EXPECT_EQ(liveCount("memHandle"), 2);

  Qnn_Tensor_t x = tensor(1, types[0], dims, 2), y = tensor(2, types[1], dims, 2);
  // Switches both tensors from client buffers to the registered handles; no copy into or out of
  // the chunk is made by the test around the execution.
  x.v1.memType = y.v1.memType = QNN_TENSORMEMTYPE_MEMHANDLE;
  x.v1.memHandle = handles[0];
  y.v1.memHandle = handles[1];
  ASSERT_EQ(qnn.graphExecute(g, &x, 1, &y, 1, nullptr, nullptr), QNN_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(chunk + 64, chunk + 72), expectedOutput(kInput, kWeights));

  // Registrations that do not fit are refused and leave nothing behind.
  htp[1].sharedBufferConfig.offset = kChunk - 4;
  Qnn_MemHandle_t bad[2] = {};
  EXPECT_EQ(qnn.memRegister(ctx, descs, 2, bad), QNN_MEM_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(bad[0], nullptr);
  htp[1].sharedBufferConfig = {-1, 0};
  EXPECT_EQ(qnn.memRegister(ctx, descs, 2, bad), QNN_MEM_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(liveCount("memHandle"), 2);

  EXPECT_EQ(qnn.memDeregister(handles, 2), QNN_SUCCESS);
  EXPECT_EQ(qnn.memDeregister(handles, 1), QNN_MEM_ERROR_INVALID_HANDLE);
  // The tensors still carry the deregistered handles, which execution now refuses like any unknown
  // memory.
  EXPECT_EQ(qnn.graphExecute(g, &x, 1, &y, 1, nullptr, nullptr), QNN_GRAPH_ERROR_INVALID_TENSOR);
  EXPECT_EQ(liveCount("memHandle"), 0);
  auto reg = log("memRegister");
  // One successful and two refused registrations are logged, and the refused deregistration counts
  // as a call as well.
  ASSERT_EQ(reg.size(), 3u);
  EXPECT_EQ(reg[0]["count"], 2);
  EXPECT_EQ(reg[0]["descriptors"][1]["offset"], 64);
  EXPECT_EQ(reg[0]["descriptors"][1]["fd"], fd);
  EXPECT_EQ(callCount("memDeregister"), 2u);
  // The chunk goes back only after its handles are deregistered and the last execution has been
  // tried.
  release(chunk);
  EXPECT_EQ(qnn.contextFree(ctx, nullptr), QNN_SUCCESS);
}

// Everything but the option is zero. The caller then fills the one member that belongs to the
// option, since the values share a union.
QnnHtpContext_CustomConfig_t htpOption(QnnHtpContext_ConfigOption_t option) {
  QnnHtpContext_CustomConfig_t c{};
  c.option = option;
  return c;
}

TEST_F(QnnHtpSim, ContextConfigsAndPrioritiesAreLogged) {
  bringUp();
  auto bytes = fx::makeContextBinary({{"graphs", {affineGraph("a"), affineGraph("b")}}});
  auto group = htpOption(QNN_HTP_CONTEXT_CONFIG_OPTION_REGISTER_MULTI_CONTEXTS);
  // A null first handle makes the context the first of its group; the second field is the largest
  // spill-fill buffer, 1048576 bytes here.
  group.groupRegistration = {nullptr, 1 << 20};
  auto budget = htpOption(QNN_HTP_CONTEXT_CONFIG_OPTION_FILE_READ_MEMORY_BUDGET);
  budget.fileReadMemoryBudgetInMb = 64;
  auto estimate = htpOption(QNN_HTP_CONTEXT_CONFIG_OPTION_IO_MEM_ESTIMATION);
  estimate.ioMemEstimation = true;
  auto skip = htpOption(QNN_HTP_CONTEXT_CONFIG_OPTION_SKIP_VALIDATION_ON_BINARY_SECTION);
  skip.skipValidationOnBinarySection = true;
  QnnContext_Config_t c[5]{};
  // The order here fixes the order in the log, so configs[0] to configs[3] below are group,
  // budget, estimate and skip.
  QnnHtpContext_CustomConfig_t* custom[4] = {&group, &budget, &estimate, &skip};
  for (int i = 0; i < 4; ++i) {
    c[i].option = QNN_CONTEXT_CONFIG_OPTION_CUSTOM;
    c[i].customConfig = custom[i];
  }
  // Names a graph this binary lacks. Such a name is accepted and logged, so one list can serve
  // several binaries.
  const char* enabled[] = {"b", "graph_of_another_binary", nullptr};
  c[4].option = QNN_CONTEXT_CONFIG_ENABLE_GRAPHS;
  c[4].enableGraphs = enabled;
  const QnnContext_Config_t* list[] = {&c[0], &c[1], &c[2], &c[3], &c[4], nullptr};
  Qnn_ContextHandle_t first = createContext(bytes, list);
  ASSERT_NE(first, nullptr);
  // c[0] points at group, so changing it here is enough: the second creation uses the same list
  // and joins the group of the first context.
  group.groupRegistration.firstGroupHandle = first;
  Qnn_ContextHandle_t second = createContext(bytes, list);
  ASSERT_NE(second, nullptr);
  Qnn_GraphHandle_t g = nullptr;
  EXPECT_EQ(qnn.graphRetrieve(second, "a", &g), QNN_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST);  // not enabled
  EXPECT_EQ(qnn.graphRetrieve(second, "b", &g), QNN_SUCCESS);

  auto creates = log("contextCreateFromBinary");
  ASSERT_EQ(creates.size(), 2u);
  const json& configs = creates[1]["configs"];
  ASSERT_EQ(configs.size(), 5u);
  // The "htp" field is the numeric code of the custom option. Handles are logged as text, with
  // "0x0" for null, so the second record can be matched to the context of the first.
  EXPECT_EQ(configs[0]["htp"], 2);
  EXPECT_EQ(configs[0]["firstGroupHandle"], creates[0]["context"]);
  EXPECT_EQ(configs[0]["maxSpillFillBuffer"], 1 << 20);
  EXPECT_EQ(creates[0]["configs"][0]["firstGroupHandle"], "0x0");
  EXPECT_EQ(configs[1]["htp"], 3);
  EXPECT_EQ(configs[1]["value"], 64);
  EXPECT_EQ(configs[2]["htp"], 6);
  EXPECT_EQ(configs[3]["htp"], 9);
  EXPECT_EQ(configs[4]["graphs"], json::array({"b", "graph_of_another_binary"}));

  // A group handle that names no context is refused.
  int bogus = 0;
  group.groupRegistration.firstGroupHandle = &bogus;
  Qnn_ContextHandle_t none = nullptr;
  EXPECT_EQ(qnn.contextCreateFromBinary(backend, device, list, bytes.data(), bytes.size(), &none, nullptr),
            QNN_CONTEXT_ERROR_INVALID_HANDLE);

  // Priorities: low, normal, normal-high and high are accepted, the others refused.
  for (Qnn_Priority_t p : {0u, 100u, 150u, 200u, 50u, 300u, 400u, 500u}) {
    QnnContext_Config_t pc{};
    pc.option = QNN_CONTEXT_CONFIG_OPTION_PRIORITY;
    pc.priority = p;
    const QnnContext_Config_t* pl[] = {&pc, nullptr};
    // Written out separately from the loop's list, which puts the four accepted values first and
    // the four refused ones after them.
    const bool ok = p == 0 || p == 100 || p == 150 || p == 200;
    EXPECT_EQ(qnn.contextSetConfig(first, pl) == QNN_SUCCESS, ok) << p;
  }
  auto sets = log("contextSetConfig");
  // Refused settings are logged as well, so the eight records follow the loop's order: index 2 is
  // 150 and index 5 is 300.
  ASSERT_EQ(sets.size(), 8u);
  EXPECT_EQ(sets[2]["configs"][0]["priority"], 150);
  EXPECT_EQ(sets[5]["configs"][0]["priority"], 300);
  EXPECT_EQ(qnn.contextFree(second, nullptr), QNN_SUCCESS);
  EXPECT_EQ(qnn.contextFree(first, nullptr), QNN_SUCCESS);
}

// One callback invocation, stored with the index of the binary it belongs to and the thread it ran
// on, so the test can check both after the call.
struct Notification {
  Qnn_ContextHandle_t context;
  Qnn_GraphHandle_t graph;
  std::string name;
  uint32_t type;
  size_t index;
  std::thread::id thread;
};

// Filled by several worker threads at once, hence the mutex. The tests read seen without it, but
// only after the creating call has returned and the notifications are over.
struct NotifySink {
  std::mutex mutex;
  std::vector<Notification> seen;
};

// One per binary. The backend gets only its address, so it must neither move nor go away until the
// call has returned.
struct NotifyParam {
  NotifySink* sink;
  size_t index;
};

// Serves both kinds of notification. A null name is stored as an empty string, because building a
// std::string from null is undefined. The name is copied, so the record does not rely on the
// backend's pointer.
void notify(Qnn_ContextHandle_t ctx, Qnn_GraphHandle_t graph, const char* name,
            QnnContext_createFromBinaryAsyncNotifyType_t type, void* param, Qnn_ErrorHandle_t) {
  auto* p = static_cast<NotifyParam*>(param);
  std::lock_guard<std::mutex> lock(p->sink->mutex);
  p->sink->seen.push_back({ctx, graph, name ? name : "", type, p->index, std::this_thread::get_id()});
}

TEST_F(QnnHtpSim, AsynchronousListNotifiesFromWorkerThreadsBeforeReturning) {
  bringUp();
  // Fewer threads than binaries, so at least one worker has to handle more than one of the three.
  ASSERT_EQ(setDevice(R"({"async_threads": 2})"), 0);
  const std::vector<std::vector<uint8_t>> binaries = {
      fx::makeContextBinary({{"graphs", {affineGraph("p0_a"), affineGraph("p0_b")}}}),
      fx::makeContextBinary({{"graphs", {affineGraph("p1_a")}}}),
      fx::makeContextBinary({{"graphs", {affineGraph("p2_a")}}})};
  NotifySink sink;
  std::vector<NotifyParam> notifyParams;
  // All entries are added before the next loop takes their addresses; growing the vector
  // afterwards would leave those pointers dangling. params is sized up front for the same reason.
  for (size_t i = 0; i < binaries.size(); ++i) notifyParams.push_back({&sink, i});
  std::vector<QnnContext_Params_t> params(binaries.size());
  std::vector<const QnnContext_Params_t*> list;
  for (size_t i = 0; i < binaries.size(); ++i) {
    params[i].version = QNN_CONTEXT_PARAMS_VERSION_1;
    // Each entry carries its own buffer, callback and callback argument, with the configuration
    // and profile pointers left null.
    params[i].v1 = {nullptr, binaries[i].data(), binaries[i].size(), nullptr, notify, &notifyParams[i]};
    list.push_back(&params[i]);
  }
  list.push_back(nullptr);
  ASSERT_EQ(qnn.contextCreateFromBinaryListAsync(backend, device, list.data(), nullptr, nullptr),
            QNN_SUCCESS);
  std::set<Qnn_ContextHandle_t> contexts;
  int graphs = 0;
  // Three binaries holding 2 + 1 + 1 graphs should give three context and four graph
  // notifications.
  for (const auto& n : sink.seen) {
    EXPECT_NE(n.thread, std::this_thread::get_id());
    if (n.type == QNN_CONTEXT_NOTIFY_TYPE_CONTEXT_INIT) {
      contexts.insert(n.context);
    } else {
      ++graphs;
      Qnn_GraphHandle_t g = nullptr;
      // Retrieval by name has to return the very handle the notification carried.
      ASSERT_EQ(qnn.graphRetrieve(n.context, n.name.c_str(), &g), QNN_SUCCESS);
      EXPECT_EQ(g, n.graph);
      // The graph names start with the number of their binary, so a notification delivered with
      // another binary's argument fails here: index 0 must go with "p0".
      EXPECT_EQ(n.name.substr(0, 2), "p" + std::to_string(n.index));
    }
  }
  EXPECT_EQ(contexts.size(), 3u);
  EXPECT_EQ(graphs, 4);
  EXPECT_EQ(liveCount("context"), 3);
  for (auto* c : contexts) EXPECT_EQ(qnn.contextFree(c, nullptr), QNN_SUCCESS);

  // A corrupt binary in the list creates nothing.
  std::vector<uint8_t> broken = binaries[1];
  // Flips one byte in a copy of the second binary and points only that entry at it. The other two
  // are still good, yet no context may be created and no notification sent.
  broken[200] ^= 0xFF;
  params[1].v1.binaryBuffer = broken.data();
  sink.seen.clear();
  EXPECT_NE(qnn.contextCreateFromBinaryListAsync(backend, device, list.data(), nullptr, nullptr),
            QNN_SUCCESS);
  EXPECT_TRUE(sink.seen.empty());
  EXPECT_EQ(liveCount("context"), 0);
}

// A binary handed in a read-only mapping of its file is read from the file's pages in place,
// one by one and from the list alike: the context outlives the caller's mapping and sees a
// change of the file. A writable mapping may hold the caller's own changes: it is copied.
TEST_F(QnnHtpSim, BinaryInAReadOnlyFileMappingIsReadInPlaceAndOutlivesTheMapping) {
  bringUp();
  tevra::test::TempDir dir;
  const auto path = dir.path() / "model.bin";
  const std::vector<uint8_t> bytes = fx::makeContextBinary({{"graphs", {affineGraph("g")}}});
  tevra::sim::ContextBinary parsed;
  ASSERT_TRUE(tevra::sim::parseContextBinary(bytes.data(), bytes.size(), parsed, nullptr));
  // The file is written from these bytes unchanged, so an offset in the buffer is also the offset
  // in the file that pwrite needs.
  const auto firstWeight = static_cast<off_t>(parsed.graphs[0].weights[0].dataOffset);
  struct Case {
    const char* name;
    int protection;
    bool list;
    bool inPlace;
  };
  // The list form has no row for a writable mapping; the copying case is checked only for single
  // creation.
  const Case cases[] = {{"read-only, one by one", PROT_READ, false, true},
                        {"read-only, from the list", PROT_READ, true, true},
                        {"writable, one by one", PROT_READ | PROT_WRITE, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case changed the first weight in the file, so it is written afresh each time.
    fx::writeBytes(path, bytes);
    // Write access is for the later pwrite. The private mapping itself would need only read
    // access, even when it is writable.
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, bytes.size(), c.protection, MAP_PRIVATE, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    Qnn_ContextHandle_t ctx = nullptr;
    if (c.list) {
      // May live in this inner block because the call sends its notifications before it returns.
      NotifySink sink;
      NotifyParam notifyParam{&sink, 0};
      QnnContext_Params_t params{};
      params.version = QNN_CONTEXT_PARAMS_VERSION_1;
      params.v1 = {nullptr, map, bytes.size(), nullptr, notify, &notifyParam};
      const QnnContext_Params_t* list[] = {&params, nullptr};
      ASSERT_EQ(qnn.contextCreateFromBinaryListAsync(backend, device, list, nullptr, nullptr), QNN_SUCCESS);
      // The list call has no output handle, so the context is known only from its notification.
      for (const auto& n : sink.seen)
        if (n.type == QNN_CONTEXT_NOTIFY_TYPE_CONTEXT_INIT) ctx = n.context;
    } else {
      ASSERT_EQ(qnn.contextCreateFromBinary(backend, device, nullptr, map, bytes.size(), &ctx, nullptr), QNN_SUCCESS);
    }
    ASSERT_NE(ctx, nullptr);
    // Unmapped before the first execution, so every result below comes from memory the backend
    // holds by itself.
    ASSERT_EQ(::munmap(map, bytes.size()), 0);
    Qnn_GraphHandle_t g = nullptr;
    ASSERT_EQ(qnn.graphRetrieve(ctx, "g", &g), QNN_SUCCESS);
    std::vector<uint8_t> out;
    ASSERT_EQ(runAffine(g, out), QNN_SUCCESS);
    EXPECT_EQ(out, expectedOutput(kInput, kWeights));

    const float one = 1.0f;
    // Changes the file, not the caller's mapping. In place, the first output goes from 138 to 148
    // as weight 0.5 becomes 1.0; the copied context stays at 138.
    ASSERT_EQ(::pwrite(fd, &one, 4, firstWeight), 4);
    ::close(fd);
    ASSERT_EQ(runAffine(g, out), QNN_SUCCESS);
    std::vector<double> seen = kWeights;
    // Only the in-place cases expect the new weight.
    if (c.inPlace) seen[0] = 1.0;
    EXPECT_EQ(out, expectedOutput(kInput, seen));
    EXPECT_EQ(qnn.contextFree(ctx, nullptr), QNN_SUCCESS);
  }
  EXPECT_EQ(liveCount("context"), 0);
}

TEST_F(QnnHtpSim, BinarySectionReplacesWeights) {
  bringUp();
  auto bytes = fx::makeContextBinary({{"graphs", {affineGraph("g"), affineGraph("h")}}});
  Qnn_ContextHandle_t ctx = createContext(bytes);
  Qnn_GraphHandle_t g = nullptr, h = nullptr;
  ASSERT_EQ(qnn.graphRetrieve(ctx, "g", &g), QNN_SUCCESS);
  ASSERT_EQ(qnn.graphRetrieve(ctx, "h", &h), QNN_SUCCESS);
  // Differs from kWeights in every position, so no output value can match merely because its old
  // weight was kept.
  const std::vector<double> adapted = {0, 0, 0, 0, 1, 1, 1, 1};
  // The section names graph g alone. Graph h has a weight of the same name in the same context and
  // must keep its own values.
  auto section = fx::makeBinarySection(
      {{"graphs",
        {{{"name", "g"},
          {"weights", {{{"name", "w"}, {"data_type", "float32"}, {"dims", {8}}, {"values", adapted}}}}}}}});
  QnnContext_Buffer_t buf{};
  buf.version = QNN_CONTEXT_BUFFER_VERSION_1;
  buf.v1.memType = QNN_CONTEXTMEMTYPE_RAW;
  // Holds only a pointer and a size, so it has to be set again whenever section is assigned a new
  // binary.
  buf.v1.binaryBuf = {section.data(), section.size()};
  ASSERT_EQ(qnn.contextApplyBinarySection(ctx, g, QNN_CONTEXT_SECTION_UPDATABLE, &buf, nullptr, nullptr),
            QNN_SUCCESS);
  section.assign(section.size(), 0);  // the backend keeps its own copy
  std::vector<uint8_t> out;
  ASSERT_EQ(runAffine(g, out), QNN_SUCCESS);
  EXPECT_EQ(out, expectedOutput(kInput, adapted));
  ASSERT_EQ(runAffine(h, out), QNN_SUCCESS);
  EXPECT_EQ(out, expectedOutput(kInput, kWeights));

  // No entry for graph h, wrong section type, a context binary instead of a section.
  section = fx::makeBinarySection(
      {{"graphs", {{{"name", "g"}, {"weights", {{{"name", "w"}, {"data_type", "float32"}, {"dims", {8}}, {"seed", 3}}}}}}}});
  // This section is well formed for g, so the first refusal below comes from asking for h, and the
  // second from the section type 2.
  buf.v1.binaryBuf = {section.data(), section.size()};
  EXPECT_EQ(qnn.contextApplyBinarySection(ctx, h, 1, &buf, nullptr, nullptr), QNN_CONTEXT_ERROR_INVALID_SECTION);
  EXPECT_EQ(qnn.contextApplyBinarySection(ctx, g, 2, &buf, nullptr, nullptr), QNN_CONTEXT_ERROR_INVALID_ARGUMENT);
  buf.v1.binaryBuf = {bytes.data(), bytes.size()};
  EXPECT_EQ(qnn.contextApplyBinarySection(ctx, g, 1, &buf, nullptr, nullptr), QNN_CONTEXT_ERROR_INVALID_SECTION);
  // A weight of another size.
  section = fx::makeBinarySection(
      {{"graphs", {{{"name", "g"}, {"weights", {{{"name", "w"}, {"data_type", "float32"}, {"dims", {4}}, {"seed", 3}}}}}}}});
  // The weight has 4 values where the graph has 8.
  buf.v1.binaryBuf = {section.data(), section.size()};
  EXPECT_EQ(qnn.contextApplyBinarySection(ctx, g, 1, &buf, nullptr, nullptr), QNN_CONTEXT_ERROR_INVALID_SECTION);
  // The refused sections changed nothing: g still computes with the weights applied first.
  ASSERT_EQ(runAffine(g, out), QNN_SUCCESS);
  EXPECT_EQ(out, expectedOutput(kInput, adapted));

  auto applied = log("contextApplyBinarySection");
  // One applied and four refused calls, all logged in order.
  ASSERT_EQ(applied.size(), 5u);
  EXPECT_EQ(applied[0]["graph"], "g");
  EXPECT_EQ(applied[0]["section"], 1);
  EXPECT_EQ(applied[0]["applied"], 1);
  EXPECT_EQ(applied[1]["graph"], "h");
  EXPECT_EQ(qnn.contextFree(ctx, nullptr), QNN_SUCCESS);
}

// Collects formatted messages with their levels, and the set of threads they came from. The mutex
// is needed because messages can arrive from a worker as well as from the test's thread.
struct LogSink {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::string>> lines;
  std::set<std::thread::id> threads;
};
// The callback has no argument for user data, so it finds its sink here. It does not test for
// null, so the pointer must be set before a log handle is created and stay set until that handle
// is freed.
LogSink* g_logSink = nullptr;

// The 0 in the attribute tells the compiler that the arguments come as a va_list, so only the
// format string can be checked. Text beyond 511 characters is cut off.
__attribute__((format(printf, 1, 0))) void logCallback(const char* fmt, QnnLog_Level_t level, uint64_t, va_list args) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, args);
  // Formatting uses only the local buffer, so the lock covers just the shared containers.
  std::lock_guard<std::mutex> lock(g_logSink->mutex);
  g_logSink->lines.emplace_back(level, buf);
  g_logSink->threads.insert(std::this_thread::get_id());
}

TEST_F(QnnHtpSim, LogHandleKeepsItsCallbackAndLevel) {
  LogSink sink;
  g_logSink = &sink;
  auto emit = lib.sym<TvSimHtp_emitLog_t>("TvSimHtp_emitLog");
  Qnn_LogHandle_t logHandle = nullptr;
  ASSERT_EQ(qnn.logCreate(logCallback, QNN_LOG_LEVEL_WARN, &logHandle), QNN_SUCCESS);
  // The trailing percent sign has to arrive as it is, which shows that the text is not itself used
  // as a format string. The last argument 0 delivers on the calling thread, 1 on a worker.
  EXPECT_EQ(emit(QNN_LOG_LEVEL_ERROR, "from the caller 100%", 0), 0);
  EXPECT_EQ(emit(QNN_LOG_LEVEL_INFO, "filtered", 0), 0);
  EXPECT_EQ(emit(QNN_LOG_LEVEL_WARN, "from a worker", 1), 0);
  // Raised before the backend is created, so messages of later calls pass the filter whatever
  // their level.
  ASSERT_EQ(qnn.logSetLogLevel(logHandle, QNN_LOG_LEVEL_VERBOSE), QNN_SUCCESS);
  Qnn_GraphHandle_t g = nullptr;
  // Attaches the log handle to the backend, which is why bringUp() is not used. No device is made,
  // so the context is created with a null one and TearDown() frees only the backend.
  ASSERT_EQ(qnn.backendCreate(logHandle, nullptr, &backend), QNN_SUCCESS);
  // The binary is a temporary that is gone after this statement; the default creation keeps its
  // own copy.
  Qnn_ContextHandle_t ctx = createContext(fx::makeContextBinary({{"graphs", {affineGraph("g")}}}));
  EXPECT_NE(qnn.graphRetrieve(ctx, "nope", &g), QNN_SUCCESS);
  ASSERT_EQ(qnn.logFree(logHandle), QNN_SUCCESS);
  // With no handle left, emit still answers 0 but nothing reaches the sink, as the loop below
  // checks.
  EXPECT_EQ(emit(QNN_LOG_LEVEL_ERROR, "after free", 0), 0);
  EXPECT_NE(qnn.logFree(logHandle), QNN_SUCCESS);

  // A lower bound, since at the verbose level other calls may add lines. The three certain ones
  // are the error, the warning and the failed retrieval.
  ASSERT_GE(sink.lines.size(), 3u);
  EXPECT_EQ(sink.lines[0], (std::pair<uint32_t, std::string>{1, "from the caller 100%"}));
  EXPECT_EQ(sink.lines[1], (std::pair<uint32_t, std::string>{2, "from a worker"}));
  // The calling thread and the worker, one message each at least.
  EXPECT_EQ(sink.threads.size(), 2u);
  bool sawRetrieveError = false;
  for (const auto& [level, text] : sink.lines) {
    EXPECT_NE(text, "filtered");
    EXPECT_NE(text, "after free");
    sawRetrieveError = sawRetrieveError || text == "graphRetrieve: no graph named nope";
  }
  EXPECT_TRUE(sawRetrieveError);
  EXPECT_EQ(qnn.contextFree(ctx, nullptr), QNN_SUCCESS);
  // The sink is a local variable, so the global must not keep its address after the test.
  g_logSink = nullptr;
}

TEST_F(QnnHtpSim, PlatformInfoAndCapabilities) {
  const QnnDevice_PlatformInfo_t* info = nullptr;
  ASSERT_EQ(qnn.deviceGetPlatformInfo(nullptr, &info), QNN_SUCCESS);
  ASSERT_EQ(info->v1.numHwDevices, 1u);
  EXPECT_EQ(info->v1.hwDevices[0].v1.numCores, 1u);
  // The first answer is returned before the device setup changes, which leaves exactly one live at
  // the count below.
  EXPECT_EQ(qnn.deviceFreePlatformInfo(nullptr, info), QNN_SUCCESS);
  EXPECT_EQ(qnn.propertyHasCapability(QNN_PROPERTY_CONTEXT_SUPPORT_CONFIGURATION), QNN_SUCCESS);
  EXPECT_EQ(qnn.propertyHasCapability(QNN_PROPERTY_CONTEXT_SUPPORT_ASYNC_BINARY_LIST), QNN_SUCCESS);

  // Describes two devices of four cores and overrides the answer for capability 212 alone; 205
  // keeps its default and stays supported.
  ASSERT_EQ(setDevice(R"({"hw_devices": 2, "cores": 4, "capabilities": {"212": 1000}})"), 0);
  ASSERT_EQ(qnn.deviceGetPlatformInfo(nullptr, &info), QNN_SUCCESS);
  ASSERT_EQ(info->v1.numHwDevices, 2u);
  EXPECT_EQ(info->v1.hwDevices[1].v1.numCores, 4u);
  // Core ids start at 0, so the last of four is 3.
  EXPECT_EQ(info->v1.hwDevices[1].v1.cores[3].v1.coreId, 3u);
  EXPECT_EQ(liveCount("platformInfo"), 1);
  EXPECT_EQ(qnn.deviceFreePlatformInfo(nullptr, info), QNN_SUCCESS);
  // An answer that was already returned is refused.
  EXPECT_NE(qnn.deviceFreePlatformInfo(nullptr, info), QNN_SUCCESS);
  EXPECT_EQ(qnn.propertyHasCapability(212), QNN_PROPERTY_NOT_SUPPORTED);
  EXPECT_EQ(qnn.propertyHasCapability(205), QNN_SUCCESS);
  // Valid JSON that is not an object is refused with -1.
  EXPECT_EQ(setDevice("[]"), -1);
}

TEST_F(QnnHtpSim, HandlesAreCheckedAndGraphConfigsLogged) {
  // Its address stands for a handle the backend never issued; each entry point answers with the
  // invalid-handle code of its own group.
  int bogus = 0;
  Qnn_BackendHandle_t b = nullptr;
  EXPECT_EQ(qnn.backendCreate(&bogus, nullptr, &b), QNN_BACKEND_ERROR_INVALID_HANDLE);
  EXPECT_EQ(qnn.backendFree(&bogus), QNN_BACKEND_ERROR_INVALID_HANDLE);
  EXPECT_EQ(qnn.deviceFree(&bogus), QNN_DEVICE_ERROR_INVALID_HANDLE);
  Qnn_ContextHandle_t ctx = nullptr;
  auto bytes = fx::makeContextBinary({{"graphs", {affineGraph("g")}}});
  // The binary itself is good here, so the refusal is due to the backend handle alone.
  EXPECT_EQ(qnn.contextCreateFromBinary(&bogus, nullptr, nullptr, bytes.data(), bytes.size(), &ctx, nullptr),
            QNN_CONTEXT_ERROR_INVALID_HANDLE);
  bringUp();
  // Dropping the last 4096 bytes makes the given size disagree with the contents, which is
  // reported as corruption, not as a bad argument.
  EXPECT_EQ(qnn.contextCreateFromBinary(backend, device, nullptr, bytes.data(), bytes.size() - 4096, &ctx,
                                        nullptr),
            QNN_CONTEXT_ERROR_BINARY_CORRUPT);
  ctx = createContext(bytes);
  Qnn_GraphHandle_t g = nullptr;
  ASSERT_EQ(qnn.graphRetrieve(ctx, "g", &g), QNN_SUCCESS);
  EXPECT_EQ(qnn.graphFinalize(g, nullptr, nullptr), QNN_SUCCESS);
  QnnGraph_Config_t pc{};
  pc.option = QNN_GRAPH_CONFIG_OPTION_PRIORITY;
  pc.priority = QNN_PRIORITY_HIGH;
  // The list holds a pointer to pc, so changing pc.priority below changes what the next call sees.
  const QnnGraph_Config_t* pl[] = {&pc, nullptr};
  EXPECT_EQ(qnn.graphSetConfig(g, pl), QNN_SUCCESS);
  pc.priority = QNN_PRIORITY_CRITICAL;
  EXPECT_EQ(qnn.graphSetConfig(g, pl), QNN_GRAPH_ERROR_INVALID_ARGUMENT);
  // A null list is an error here, although contextCreateFromBinary accepts null for its
  // configurations.
  EXPECT_EQ(qnn.graphSetConfig(g, nullptr), QNN_GRAPH_ERROR_INVALID_ARGUMENT);
  auto sets = log("graphSetConfig");
  // All three calls are logged, including the two refused ones; the first shows high priority as
  // 200.
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0]["graph"], "g");
  EXPECT_EQ(sets[0]["configs"][0]["priority"], 200);
  EXPECT_EQ(qnn.contextFree(ctx, nullptr), QNN_SUCCESS);
}

}  // namespace qnn_htp_test
}  // namespace
