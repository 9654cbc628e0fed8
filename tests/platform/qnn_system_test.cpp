// The simulated QNN system library: provider list and its failure rows, binary information
// of generated context binaries, DLC containers and their records.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Capture.hpp"
#include "QnnSystemInterface.h"
#include "SimFixtures.hpp"
#include "SimLib.hpp"
#include "TevraSimControl.h"

namespace {
namespace qnn_system_test {

using json = nlohmann::json;
using tevra::test::SimLib;
namespace fx = tevra::sim::fixtures;

// Each test gets its own instance, which loads the library, looks up its entry points by symbol
// name and resets the simulation before the body runs. The tests reach the QNN functions through
// the table from table(), while the TvSimSystem hooks choose the providers, force failures, count
// live objects and read back the call log.
class QnnSystemSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test calls through
    // pointers that were never resolved.
    ASSERT_TRUE(lib.loaded());
    getProviders = lib.sym<QnnSystemInterfaceGetProvidersFn_t>("QnnSystemInterface_getProviders");
    setProviders = lib.sym<TvSimSystem_setProviders_t>("TvSimSystem_setProviders");
    liveCount = lib.sym<TvSimSystem_liveCount_t>("TvSimSystem_liveCount");
    inject = lib.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimSystem_inject");
    callLog = lib.sym<const char* (*)()>("TvSimSystem_callLog");
    // Resolved and called in one step before each body, since the tests compare absolute values,
    // such as one default provider or a live count of 0.
    lib.sym<void (*)()>("TvSimSystem_reset")();
  }

  // Asks for the provider list and returns the function table of the first entry by reference. The
  // checks are EXPECT because ASSERT can only be used in functions that return void.
  const QNN_SYSTEM_INTERFACE_VER_TYPE& table() {
    const QnnSystemInterface_t** list = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(getProviders(&list, &n), QNN_SUCCESS);
    EXPECT_GE(n, 1u);
    return list[0]->QNN_SYSTEM_INTERFACE_VER_NAME;
  }

  SimLib lib{"libQnnSystem.so"};
  QnnSystemInterfaceGetProvidersFn_t getProviders = nullptr;
  TvSimSystem_setProviders_t setProviders = nullptr;
  TvSimSystem_liveCount_t liveCount = nullptr;
  // Takes an entry name, a result code and the number of the call, counted from 1, at which that
  // result starts to be returned. It returns 0 when accepted.
  int (*inject)(const char*, uint64_t, uint32_t) = nullptr;
  // Returns JSON text: an array with one object per logged call, holding the entry name, the call
  // number and, for a forced result, an "injected" key.
  const char* (*callLog)() = nullptr;
};

TEST_F(QnnSystemSim, DefaultProviderIsCompleteAndCurrent) {
  const QnnSystemInterface_t** list = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(getProviders(&list, &n), QNN_SUCCESS);
  ASSERT_EQ(n, 1u);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0]->systemApiVersion.major, 1u);
  EXPECT_GE(list[0]->systemApiVersion.minor, 12u);
  // Views the table as an array of pointers, so a slot index is the position of a function in
  // declaration order. This holds only while the table consists of nothing but pointer-sized
  // entries.
  auto* slots = reinterpret_cast<void* const*>(&list[0]->QNN_SYSTEM_INTERFACE_VER_NAME);
  for (uint32_t i = 0; i < QNN_SYSTEM_INTERFACE_TABLE_ENTRIES; ++i)
    EXPECT_NE(slots[i], nullptr) << "entry " << i;
}

// Each failure row of the provider choice, as the control API produces it.
TEST_F(QnnSystemSim, ProviderFailureRows) {
  // Pairs a JSON provider spec with what getProviders must then report.
  struct Row {
    const char* spec;
    Qnn_ErrorHandle_t result;
    bool nullList;
    uint32_t count;
    // Index of the one slot in the first provider's table that must be null; the others must be
    // set.
    int nullEntry;  // -1: none
    // Expected major, minor and patch per provider, in list order. Specs that give no version are
    // expected to report 1.15.0.
    std::vector<std::vector<uint32_t>> versions;
  };
  const Row rows[] = {
      {R"({"count":0})", 0, false, 0, -1, {}},
      {R"({"null_list":true})", 0, true, 1, -1, {}},
      {R"({"result":1003})", 1003, false, 0, -1, {}},
      {R"({"providers":[{"null_entries":[0]}]})", 0, false, 1, 0, {{1, 15, 0}}},
      {R"({"providers":[{"null_entries":[1]}]})", 0, false, 1, 1, {{1, 15, 0}}},
      {R"({"providers":[{"null_entries":[3]}]})", 0, false, 1, 3, {{1, 15, 0}}},
      {R"({"providers":[{"version":[1,11,0]},{"version":[2,0,0]}]})", 0, false, 2, -1,
       {{1, 11, 0}, {2, 0, 0}}},
      {R"({"providers":[{"version":[1,11,0]},{"version":[1,12,3]}]})", 0, false, 2, -1,
       {{1, 11, 0}, {1, 12, 3}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spec);
    ASSERT_EQ(setProviders(row.spec), 0);
    const QnnSystemInterface_t** list = nullptr;
    // Starts at a value no row expects, so the row with count 0 passes only if the call really
    // writes n.
    uint32_t n = 77;
    ASSERT_EQ(getProviders(&list, &n), row.result);
    // After an error result the out parameters are not examined, so the other columns of such a
    // row have no effect.
    if (row.result != 0) continue;
    EXPECT_EQ(list == nullptr, row.nullList);
    EXPECT_EQ(n, row.count);
    // The checks below dereference list[0], which needs a list with at least one entry.
    if (row.nullList || n == 0) continue;
    for (size_t i = 0; i < row.versions.size(); ++i) {
      EXPECT_EQ(list[i]->systemApiVersion.major, row.versions[i][0]);
      EXPECT_EQ(list[i]->systemApiVersion.minor, row.versions[i][1]);
      EXPECT_EQ(list[i]->systemApiVersion.patch, row.versions[i][2]);
    }
    auto* slots = reinterpret_cast<void* const*>(&list[0]->QNN_SYSTEM_INTERFACE_VER_NAME);
    // Compares both ways: with nullEntry 3, slot 3 must be null and the others set. With -1 no
    // index matches, so every slot must be set.
    for (int i = 0; i < 27; ++i) EXPECT_EQ(slots[i] == nullptr, i == row.nullEntry) << i;
  }
  // A null spec brings back the default single provider after the rows above replaced it.
  ASSERT_EQ(setProviders(nullptr), 0);
  const QnnSystemInterface_t** list = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(getProviders(&list, &n), QNN_SUCCESS);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(setProviders("not json"), -1);
}

// Builds the description of a binary with two graphs. Only the version of the outer info struct
// varies; the graphs stay at versions 1 and 3. Keys such as the quantization of input_ids are left
// out on purpose of the checks on absent values.
json twoGraphBinary(uint32_t infoVersion) {
  json d = json::parse(R"({
    "num_nsps": 2,
    "graphs": [
      {"name": "model_ar1_cl64_1_of_2", "graph_info_version": 1,
       "inputs": [
         {"name": "input_ids", "id": 11, "data_type": "int32", "dims": [1, 1]},
         {"name": "past_key_0_in", "id": 12, "type": "APP_WRITE", "data_format": 8,
          "data_type": "ufixed8", "quant": {"scale": 0.25, "offset": -128},
          "dims": [1, 8, 16, 63], "tensor_version": 2}],
       "outputs": [
         {"name": "logits", "id": 13, "type": "APP_READ", "data_type": "ufixed16",
          "quant": {"axis": 2, "scale_offsets": [[0.5, -3], [0.125, 7]]}, "dims": [1, 2]}]},
      {"name": "model_ar1_cl64_2_of_2", "graph_info_version": 3,
       "outputs": [{"name": "y", "data_type": "float16", "dims": [4]}]}
    ]})");
  d["binary_info_version"] = infoVersion;
  return d;
}

// Picks the struct member that matches info->version and writes the graph count to count, which
// must not be null. Version 2 is read through the V1 member, which relies on both layouts agreeing
// up to the graph fields.
const QnnSystemContext_GraphInfo_t* graphsOf(const QnnSystemContext_BinaryInfo_t* info,
                                             uint32_t* count) {
  if (info->version == 3) {
    *count = info->contextBinaryInfoV3.numGraphs;
    return info->contextBinaryInfoV3.graphs;
  }
  *count = info->contextBinaryInfoV1.numGraphs;
  return info->contextBinaryInfoV1.graphs;
}

TEST_F(QnnSystemSim, BinaryInfoReportsGraphsAndTensorsForEachVersion) {
  const auto& t = table();
  for (uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    auto bytes = fx::makeContextBinary(twoGraphBinary(version));
    // The generated binary is a whole number of 4096-byte blocks.
    EXPECT_EQ(bytes.size() % 4096, 0u);
    QnnSystemContext_Handle_t ctx = nullptr;
    ASSERT_EQ(t.systemContextCreate(&ctx), QNN_SUCCESS);
    const QnnSystemContext_BinaryInfo_t* info = nullptr;
    Qnn_ContextBinarySize_t infoSize = 0;
    ASSERT_EQ(t.systemContextGetBinaryInfo(ctx, bytes.data(), bytes.size(), &info, &infoSize),
              QNN_SUCCESS);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->version, version);
    EXPECT_EQ(infoSize, sizeof(QnnSystemContext_BinaryInfo_t));
    uint32_t n = 0;
    const auto* graphs = graphsOf(info, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(graphs[0].version, 1u);
    EXPECT_EQ(graphs[1].version, 3u);
    const auto& g0 = graphs[0].graphInfoV1;
    EXPECT_STREQ(g0.graphName, "model_ar1_cl64_1_of_2");
    ASSERT_EQ(g0.numGraphInputs, 2u);
    ASSERT_EQ(g0.numGraphOutputs, 1u);
    const Qnn_TensorV1_t& ids = g0.graphInputs[0].v1;
    EXPECT_EQ(g0.graphInputs[0].version, 1u);
    EXPECT_STREQ(ids.name, "input_ids");
    EXPECT_EQ(ids.id, 11u);
    EXPECT_EQ(ids.dataType, QNN_DATATYPE_INT_32);
    // The description gives no quantization for this tensor, which must show as an undefined
    // encoding.
    EXPECT_EQ(ids.quantizeParams.quantizationEncoding, QNN_QUANTIZATION_ENCODING_UNDEFINED);
    // This tensor has version 2 but is read through v1, which relies on the two versions sharing
    // their leading fields.
    const Qnn_TensorV1_t& kv = g0.graphInputs[1].v1;
    EXPECT_EQ(g0.graphInputs[1].version, 2u);
    EXPECT_STREQ(kv.name, "past_key_0_in");
    EXPECT_EQ(kv.dataFormat, 8u);
    EXPECT_EQ(kv.dataType, QNN_DATATYPE_UFIXED_POINT_8);
    EXPECT_EQ(kv.quantizeParams.encodingDefinition, QNN_DEFINITION_DEFINED);
    EXPECT_EQ(kv.quantizeParams.quantizationEncoding, QNN_QUANTIZATION_ENCODING_SCALE_OFFSET);
    EXPECT_FLOAT_EQ(kv.quantizeParams.scaleOffsetEncoding.scale, 0.25f);
    EXPECT_EQ(kv.quantizeParams.scaleOffsetEncoding.offset, -128);
    // Fatal, because the next check reads four values from a bare pointer.
    ASSERT_EQ(kv.rank, 4u);
    EXPECT_EQ(std::vector<uint32_t>(kv.dimensions, kv.dimensions + 4),
              (std::vector<uint32_t>{1, 8, 16, 63}));
    const Qnn_TensorV1_t& logits = g0.graphOutputs[0].v1;
    EXPECT_EQ(logits.type, QNN_TENSOR_TYPE_APP_READ);
    // Per-axis quantization keeps the order of the description: the pairs [0.5, -3] and [0.125, 7]
    // put scale 0.125 and offset 7 at index 1.
    const auto& axis = logits.quantizeParams.axisScaleOffsetEncoding;
    EXPECT_EQ(logits.quantizeParams.quantizationEncoding, QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET);
    EXPECT_EQ(axis.axis, 2);
    ASSERT_EQ(axis.numScaleOffsets, 2u);
    EXPECT_FLOAT_EQ(axis.scaleOffset[1].scale, 0.125f);
    EXPECT_EQ(axis.scaleOffset[1].offset, 7);
    const auto& g1 = graphs[1].graphInfoV3;
    EXPECT_STREQ(g1.graphName, "model_ar1_cl64_2_of_2");
    // The second graph lists no inputs, which gives a zero count together with a null array.
    EXPECT_EQ(g1.numGraphInputs, 0u);
    EXPECT_EQ(g1.graphInputs, nullptr);
    ASSERT_EQ(g1.numGraphOutputs, 1u);
    EXPECT_EQ(g1.graphOutputs[0].v1.dataType, QNN_DATATYPE_FLOAT_16);
    if (version == 3) {
      EXPECT_EQ(info->contextBinaryInfoV3.numNsps, 2u);
    }
    // Freed only after the last read through info, graphs and the tensor references.
    EXPECT_EQ(t.systemContextFree(ctx), QNN_SUCCESS);
  }
  EXPECT_EQ(liveCount("systemContext"), 0);
}

TEST_F(QnnSystemSim, BinaryCarriesNspMarkerNearTheStart) {
  auto bytes = fx::makeContextBinary(twoGraphBinary(1));
  // The explicit length keeps zero bytes from ending the string early, so the search covers all
  // 256 bytes.
  const std::string head(reinterpret_cast<const char*>(bytes.data()), 256);
  auto at = head.find("num_nsps=2");
  ASSERT_NE(at, std::string::npos);
  // The search window is twice this limit, so a marker that moved slightly fails here with its
  // offset instead of as not found.
  EXPECT_LT(at, 128u);
}

TEST_F(QnnSystemSim, HandlesAreChecked) {
  const auto& t = table();
  std::vector<uint8_t> bytes = fx::makeContextBinary(twoGraphBinary(1));
  const QnnSystemContext_BinaryInfo_t* info = nullptr;
  // Its address is a non-null pointer the library never handed out. Each handle type must answer
  // it with an error.
  int bogus = 0;
  EXPECT_NE(t.systemContextGetBinaryInfo(&bogus, bytes.data(), bytes.size(), &info, nullptr), 0u);
  EXPECT_NE(t.systemContextFree(&bogus), 0u);
  QnnSystemContext_Handle_t ctx = nullptr;
  ASSERT_EQ(t.systemContextCreate(&ctx), 0u);
  EXPECT_NE(t.systemContextGetBinaryInfo(ctx, nullptr, bytes.size(), &info, nullptr), 0u);
  // A buffer one byte short must be refused, even with a live context.
  EXPECT_NE(t.systemContextGetBinaryInfo(ctx, bytes.data(), bytes.size() - 1, &info, nullptr), 0u);
  ASSERT_EQ(t.systemContextFree(ctx), 0u);
  EXPECT_NE(t.systemContextFree(ctx), 0u);  // freed twice
  EXPECT_NE(t.dlcFree(&bogus), 0u);
  EXPECT_NE(t.dlcFreeRecord(&bogus), 0u);
  uint64_t size = 0;
  EXPECT_NE(t.dlcGetRecordSize(&bogus, &size), 0u);
}

// Adds a container with two named records and two metadata records, kept both in memory and as a
// file so that tests can open it either way.
class DlcFixture : public QnnSystemSim {
 protected:
  void SetUp() override {
    // The base SetUp must run first, as it resolves the entry points and resets the simulation.
    QnnSystemSim::SetUp();
    json d = {
        {"records",
         {{{"name", "genai.artifact.ctx0.bin"}, {"context", twoGraphBinary(1)}},
          {{"name", "genai.artifact.tokenizer.json"}, {"text", "{\"model\": {}}"}}}},
        {"genai_metadata", json::array({{{"use-cases", json::array()}}, "{\"second\": 1}"})}};
    container = fx::makeDlc(d);
    path = dir.path() / "model.dlc";
    fx::writeBytes(path, container);
  }
  tevra::test::TempDir dir;
  std::filesystem::path path;
  std::vector<uint8_t> container;
};

TEST_F(DlcFixture, RecordsByNameAndMetadataByType) {
  const auto& t = table();
  QnnSystemDlc_Handle_t dlc = nullptr;
  ASSERT_EQ(t.dlcCreateFromFile(nullptr, path.c_str(), &dlc), QNN_SUCCESS);
  ASSERT_NE(dlc, nullptr);

  QnnSystemDlc_RecordHandle_t rec = nullptr;
  ASSERT_EQ(t.dlcGetRecordByName(dlc, "genai.artifact.tokenizer.json", &rec), QNN_SUCCESS);
  uint64_t size = 0;
  ASSERT_EQ(t.dlcGetRecordSize(rec, &size), QNN_SUCCESS);
  // The text {"model": {}} is 13 characters long, so no terminating zero is counted.
  EXPECT_EQ(size, 13u);
  const uint8_t* data = nullptr;
  uint64_t dataSize = 0;
  ASSERT_EQ(t.dlcGetRecordData(rec, &data, &dataSize), QNN_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), dataSize), "{\"model\": {}}");
  EXPECT_EQ(t.dlcFreeRecord(rec), QNN_SUCCESS);
  EXPECT_NE(t.dlcFreeRecord(rec), QNN_SUCCESS);
  // The lookup needs the full record name; the last part alone does not match. As rec still holds
  // the freed handle, the null check after this shows that a failed lookup clears it.
  EXPECT_NE(t.dlcGetRecordByName(dlc, "tokenizer.json", &rec), QNN_SUCCESS);
  EXPECT_EQ(rec, nullptr);

  // A context binary stored as a record reads back as a valid binary.
  ASSERT_EQ(t.dlcGetRecordByName(dlc, "genai.artifact.ctx0.bin", &rec), QNN_SUCCESS);
  ASSERT_EQ(t.dlcGetRecordData(rec, &data, &dataSize), QNN_SUCCESS);
  QnnSystemContext_Handle_t ctx = nullptr;
  ASSERT_EQ(t.systemContextCreate(&ctx), QNN_SUCCESS);
  const QnnSystemContext_BinaryInfo_t* info = nullptr;
  // The cast is needed because the parameter is a non-const pointer.
  EXPECT_EQ(t.systemContextGetBinaryInfo(ctx, const_cast<uint8_t*>(data), dataSize, &info, nullptr),
            QNN_SUCCESS);
  EXPECT_EQ(t.systemContextFree(ctx), QNN_SUCCESS);

  const QnnSystemDlc_RecordHandle_t* meta = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(t.dlcGetRecordsByType(dlc, QNN_SYSTEM_DLC_RECORD_TYPE_GENAI_METADATA, 0, &meta, &count),
            QNN_SUCCESS);
  ASSERT_EQ(count, 2u);
  ASSERT_EQ(t.dlcGetRecordData(meta[0], &data, &dataSize), QNN_SUCCESS);
  // Compares parsed values, so spacing in the stored text does not matter.
  EXPECT_EQ(json::parse(std::string(reinterpret_cast<const char*>(data), dataSize)),
            json({{"use-cases", json::array()}}));
  EXPECT_EQ(t.dlcFreeRecord(meta[0]), QNN_SUCCESS);
  // A type without records is a success with count 0, not an error.
  ASSERT_EQ(t.dlcGetRecordsByType(dlc, 99, 0, &meta, &count), QNN_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_NE(meta, nullptr);

  // Four record handles were obtained and two freed: the tokenizer and the first metadata record.
  EXPECT_EQ(liveCount("record"), 2);  // the second metadata record and the context record
  // Freeing the container also releases the two records still live.
  EXPECT_EQ(t.dlcFree(dlc), QNN_SUCCESS);
  EXPECT_EQ(liveCount("record"), 0);
  EXPECT_EQ(liveCount("dlc"), 0);
}

TEST_F(DlcFixture, OpenFailuresAndInjection) {
  const auto& t = table();
  // Starts non-null so that the check below proves a failed open resets the handle.
  QnnSystemDlc_Handle_t dlc = reinterpret_cast<QnnSystemDlc_Handle_t>(1);
  EXPECT_EQ(t.dlcCreateFromFile(nullptr, (dir.path() / "missing.dlc").c_str(), &dlc),
            QNN_SYSTEM_DLC_ERROR_FILE);
  EXPECT_EQ(dlc, nullptr);
  // Dropping the last 9 bytes must be reported as a malformed container, not as a file error.
  std::vector<uint8_t> cut(container.begin(), container.end() - 9);
  EXPECT_EQ(t.dlcCreateFromBinary(nullptr, cut.data(), cut.size(), &dlc),
            QNN_SYSTEM_DLC_ERROR_MALFORMED);

  // Takes effect from the second call on, so of the three lookups below the first succeeds and the
  // other two return 5555.
  ASSERT_EQ(inject("dlcGetRecordByName", 5555, 2), 0);
  ASSERT_EQ(t.dlcCreateFromBinary(nullptr, container.data(), container.size(), &dlc), QNN_SUCCESS);
  QnnSystemDlc_RecordHandle_t rec = nullptr;
  EXPECT_EQ(t.dlcGetRecordByName(dlc, "genai.artifact.ctx0.bin", &rec), QNN_SUCCESS);
  EXPECT_EQ(t.dlcGetRecordByName(dlc, "genai.artifact.ctx0.bin", &rec), 5555u);
  EXPECT_EQ(t.dlcGetRecordByName(dlc, "genai.artifact.ctx0.bin", &rec), 5555u);
  EXPECT_EQ(t.dlcFree(dlc), QNN_SUCCESS);

  auto log = json::parse(callLog());
  int byName = 0;
  for (const auto& e : log) {
    if (e["entry"] == "dlcGetRecordByName") {
      ++byName;
      EXPECT_EQ(e["name"], "genai.artifact.ctx0.bin");
      // Call numbers start at 1, so calls 2 and 3 must carry the mark and call 1 must not.
      EXPECT_EQ(e.contains("injected"), e["call"].get<int>() >= 2);
    }
  }
  // Shows that forced failures are logged too, and that the loop above really met the entries it
  // checks.
  EXPECT_EQ(byName, 3);
}

}  // namespace qnn_system_test
}  // namespace
