// Graph records made from and refreshed by context-binary metadata, tensor deep copies and
// their release, and the context options with their C array.
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QnnBuilders.hpp"
#include "dunmar/qnn/ContextConfig.hpp"
#include "dunmar/qnn/GraphInfo.hpp"
#include "support/Capture.hpp"

// Specs name only the fields that matter to a case; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {
namespace qnn_records_test {

using namespace dunmar;
using tevra::test::FdCapture;
using tevra::test::GraphSpec;
using tevra::test::QnnBuilder;
using tevra::test::TensorSpec;

// Captured stderr is compared byte for byte, so the level tag, the quotes and the newline are all
// part of the expected text.
const std::string kUnrecognized = "[ERROR] \"Unrecognized system context binary info version.\"\n";

// The entry version set here belongs to each graph and is separate from the binary info version a
// test passes to binaryInfo(). g1 has only an input and g2 only an output, so each side can be
// missing on its own.
std::vector<GraphSpec> threeGraphs() {
  return {{.name = "g0", .inputs = {{.name = "in0", .dims = {1, 8}}}, .outputs = {{.name = "out0"}}},
          {.name = "g1", .version = 2, .inputs = {{.name = "in1"}}},
          {.name = "g2", .version = 3, .inputs = {}, .outputs = {{.name = "out2", .dims = {2, 2, 2}}}}};
}

TEST(QnnGraphRecords, CopyFromEveryBinaryInfoVersion) {
  // The same mixed list is wrapped in each binary info version, and the results must not depend on
  // the wrapper.
  for (uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    QnnBuilder b;
    const auto* info = b.binaryInfo(version, threeGraphs());
    // The count covers listed entries, including the version-2 one whose contents are not copied
    // below.
    EXPECT_EQ(getNumGraphInBinary(info), 3u);
    GraphInfo_t** records = nullptr;
    // Starts at a wrong value, so reading 3 afterwards means the copy wrote it.
    uint32_t count = 99;
    ASSERT_TRUE(copyMetadataToGraphsInfo(info, records, count));
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(records[0]->graphName, "g0");
    ASSERT_EQ(records[0]->numInputTensors, 1u);
    const Qnn_TensorV1_t& in = records[0]->inputTensors[0].v1;
    EXPECT_STREQ(in.name, "in0");
    EXPECT_EQ(in.rank, 2u);
    EXPECT_EQ(in.dimensions[1], 8u);
    EXPECT_EQ(in.memType, 0x7FFFFFFFu);
    EXPECT_EQ(records[0]->inputTensors[0].version, QNN_TENSOR_VERSION_1);
    // A version-2 graph entry is not copied; a graph without inputs has no input array.
    EXPECT_EQ(records[1]->graphName, nullptr);
    // The skipped entry still takes up a slot, which keeps record numbers equal to graph numbers:
    // g1 lists one input, yet its record shows none, and g2 stays at index 2.
    EXPECT_EQ(records[1]->numInputTensors, 0u);
    EXPECT_EQ(records[2]->inputTensors, nullptr);
    EXPECT_EQ(records[2]->numInputTensors, 0u);
    EXPECT_EQ(records[2]->outputTensors[0].v1.rank, 3u);
    EXPECT_TRUE(releaseGraphsInfo(records, count));
    // Release takes the caller's pointer by reference and nulls it, so no dangling array pointer
    // is left behind.
    EXPECT_EQ(records, nullptr);
  }
}

TEST(QnnGraphRecords, RefusedMetadata) {
  QnnBuilder b;
  GraphInfo_t** records = nullptr;
  uint32_t count = 0;
  // One capture spans the three calls below, so the expected text also fixes the order of the
  // messages: unknown version first, then the two null complaints.
  FdCapture err(2);
  EXPECT_FALSE(copyMetadataToGraphsInfo(b.binaryInfo(4, threeGraphs()), records, count));
  EXPECT_FALSE(copyMetadataToGraphsInfo(nullptr, records, count));
  EXPECT_EQ(getNumGraphInBinary(nullptr), 0u);
  EXPECT_EQ(err.take(), kUnrecognized +
                            "[ERROR] \"binaryInfo is nullptr in copyMetadataToGraphsInfo.\"\n"
                            "[ERROR] \"binaryInfo is nullptr in getNumGraphInBinary.\"\n");
  // Releasing nothing returns false without logging. The count of 3 beside a null array shows that
  // the array pointer is checked before the count is used to walk it.
  FdCapture quiet(2);
  EXPECT_FALSE(releaseGraphsInfo(records, 3));
  EXPECT_FALSE(releaseGraphInfo(nullptr));
  EXPECT_EQ(quiet.take(), "");
}

// A binary of a readable version that lists no graphs is refused as such by the copy and the
// refresh, not as an unknown version; a list missing behind a graph count is refused too.
TEST(QnnGraphRecords, ABinaryWithoutGraphsSaysSo) {
  const std::string none = "[ERROR] \"The context binary holds no graphs.\"\n";
  for (uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    QnnBuilder b;
    GraphInfo_t** records = nullptr;
    // A nonzero start shows that a refused copy resets the count: 7 must become 0.
    uint32_t count = 7;
    uint32_t index = 0;
    FdCapture err(2);
    EXPECT_FALSE(copyMetadataToGraphsInfo(b.binaryInfo(version, {}), records, count));
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(count, 0u);
    // records is null and count is 0 by now, so the expected message also shows that an empty
    // binary is reported ahead of any complaint about the records.
    EXPECT_FALSE(updateMetaDataToGraphsInfo(b.binaryInfo(version, {}), records, count, index));
    EXPECT_EQ(err.take(), none + none);
  }
  QnnBuilder b;
  // Copying the struct by value allows its list pointer to be cleared without touching the
  // builder's own data. The graph count in the copy still says 3.
  QnnSystemContext_BinaryInfo_t listless = *b.binaryInfo(1, threeGraphs());
  listless.contextBinaryInfoV1.graphs = nullptr;
  GraphInfo_t** records = nullptr;
  uint32_t count = 0;
  FdCapture err(2);
  EXPECT_FALSE(copyMetadataToGraphsInfo(&listless, records, count));
  EXPECT_EQ(err.take(), "[ERROR] \"Received nullptr for graphsInput.\"\n");
}

// The index is both input and output: it names the record for the first entry and comes back one
// past the last record considered.
TEST(QnnGraphRecords, RefreshFromIndexSkipsOtherEntryVersions) {
  QnnBuilder b;
  // Five records; entries (v1, v2, v3) refresh records 2 and 4 from index 2.
  std::vector<GraphSpec> five;
  for (int i = 0; i < 5; ++i)
    five.push_back({.name = "r" + std::to_string(i),
                    .inputs = {{.name = "in", .dims = {1, 4, 4}, .scale = 1.0f, .offset = 0}},
                    .outputs = {{.name = "out", .dims = {1, 4}}}});
  // Every record starts with scale 1.0, so a record that was wrongly refreshed can be told from an
  // untouched one.
  GraphInfo_t** records = nullptr;
  uint32_t count = 0;
  ASSERT_TRUE(copyMetadataToGraphsInfo(b.binaryInfo(1, five), records, count));

  // With a start index of 2, "a" goes to record 2, "b" to record 3 and "c" to record 4. The 9s in
  // "b" would show up in record 3 if its version were not skipped.
  std::vector<GraphSpec> update = {
      {.name = "a", .inputs = {{.name = "new", .dims = {1, 2, 3}, .scale = 0.25f, .offset = 7, .id = 40}}},
      {.name = "b", .version = 2, .inputs = {{.name = "new", .dims = {9, 9, 9}, .scale = 9.0f}}},
      {.name = "c", .version = 3, .outputs = {{.name = "new", .dims = {5, 6}, .scale = 2.0f}}}};
  uint32_t index = 2;
  ASSERT_TRUE(updateMetaDataToGraphsInfo(b.binaryInfo(2, update), records, count, index));
  // 2 + 3 entries = 5. The skipped entry advances the index as well; otherwise "c" would land in
  // record 3 instead of 4.
  EXPECT_EQ(index, 5u);
  const Qnn_TensorV1_t& r2 = records[2]->inputTensors[0].v1;
  EXPECT_STREQ(r2.name, "in");  // the record keeps its name
  EXPECT_EQ(r2.id, 40u);
  EXPECT_FLOAT_EQ(r2.quantizeParams.scaleOffsetEncoding.scale, 0.25f);
  // The dimensions went from {1, 4, 4} to {1, 2, 3}; the rank is equal, so the new values fit in
  // the existing array.
  EXPECT_EQ(r2.dimensions[2], 3u);
  EXPECT_FLOAT_EQ(records[3]->inputTensors[0].v1.quantizeParams.scaleOffsetEncoding.scale, 1.0f);
  EXPECT_EQ(records[4]->outputTensors[0].v1.dimensions[1], 6u);
  // "c" lists only an output, and the record's input keeps its old values rather than being
  // cleared.
  EXPECT_FLOAT_EQ(records[4]->inputTensors[0].v1.quantizeParams.scaleOffsetEncoding.scale, 1.0f);
  EXPECT_TRUE(releaseGraphsInfo(records, count));
}

// The single record is made with rank 2 and two scale-offset pairs, and those sizes are the limits
// the cases below run into.
TEST(QnnGraphRecords, RefreshRefusesWhatDoesNotFit) {
  QnnBuilder b;
  GraphInfo_t** records = nullptr;
  uint32_t count = 0;
  ASSERT_TRUE(copyMetadataToGraphsInfo(
      b.binaryInfo(1, {{.name = "g",
                        .inputs = {{.name = "x", .dims = {1, 4},
                                    .encoding = QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET,
                                    .pairs = {{1.0f, 0}, {2.0f, 0}}}}}}),
      records, count));
  const std::string failed = "[ERROR] \"Failed while copying graphs Info.\"\n";
  struct Case {
    const char* what;
    TensorSpec tensor;
    uint32_t index;
  };
  // Each case breaks one limit: rank 3 against 2, three pairs against two, and index 1 when the
  // only record is 0.
  const Case cases[] = {
      {"larger rank", {.name = "x", .dims = {1, 4, 4}}, 0},
      {"more pairs",
       {.name = "x", .dims = {1, 4}, .encoding = QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET,
        .pairs = {{1.0f, 0}, {2.0f, 0}, {3.0f, 0}}},
       0},
      {"entry past the records", {.name = "x", .dims = {1, 4}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The refresh takes the index by reference, so it needs a modifiable copy of the constant case
    // value.
    uint32_t index = c.index;
    FdCapture err(2);
    EXPECT_FALSE(updateMetaDataToGraphsInfo(b.binaryInfo(1, {{.name = "g", .inputs = {c.tensor}}}),
                                            records, count, index));
    EXPECT_EQ(err.take(), failed);
  }
  // Fewer pairs and a smaller rank fit.
  uint32_t index = 0;
  // Rank 1 and one pair stay below the limits of 2 and 2, so the record takes the new values and
  // reports the smaller counts.
  EXPECT_TRUE(updateMetaDataToGraphsInfo(
      b.binaryInfo(3, {{.name = "g", .inputs = {{.name = "x", .dims = {8},
                                                 .encoding = QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET,
                                                 .pairs = {{5.0f, 1}}}}}}),
      records, count, index));
  // Read these before the next refresh: it switches the tensor to plain scale-offset, which shares
  // a union with this member.
  const auto& q = records[0]->inputTensors[0].v1.quantizeParams.axisScaleOffsetEncoding;
  EXPECT_EQ(q.numScaleOffsets, 1u);
  EXPECT_FLOAT_EQ(q.scaleOffset[0].scale, 5.0f);
  EXPECT_EQ(records[0]->inputTensors[0].v1.dimensions[0], 8u);
  // Leaving axis-scale-offset drops the pairs array (no leak under ASan).
  index = 0;
  EXPECT_TRUE(updateMetaDataToGraphsInfo(
      b.binaryInfo(1, {{.name = "g", .inputs = {{.name = "x", .dims = {8}, .scale = 3.0f}}}}), records,
      count, index));
  EXPECT_EQ(records[0]->inputTensors[0].v1.quantizeParams.quantizationEncoding,
            QNN_QUANTIZATION_ENCODING_SCALE_OFFSET);
  FdCapture err(2);
  // This binary has an unknown version and an empty list; the version is checked first, so that is
  // the error reported.
  EXPECT_FALSE(updateMetaDataToGraphsInfo(b.binaryInfo(7, {}), records, count, index));
  EXPECT_EQ(err.take(), kUnrecognized);
  EXPECT_TRUE(releaseGraphsInfo(records, count));
}

// A refresh to fewer dimensions or pairs leaves the record's arrays as long as they were made:
// the model's own section, refreshed back in, still fits, and one larger than that does not.
TEST(QnnGraphRecords, ARefreshToFewerValuesKeepsRoomForTheOwnSection) {
  QnnBuilder b;
  const auto axis = QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET;
  // Rank 3 and two pairs set the room that every record in this test is made with.
  const TensorSpec own = {.name = "x", .dims = {1, 4, 8}, .encoding = axis, .pairs = {{1.0f, 0}, {2.0f, 0}}};
  struct Case {
    const char* what;
    TensorSpec smaller;
  };
  const Case cases[] = {
      {"lower rank", {.name = "x", .dims = {32}, .encoding = axis, .pairs = {{1.0f, 0}, {2.0f, 0}}}},
      {"fewer pairs", {.name = "x", .dims = {1, 4, 8}, .encoding = axis, .pairs = {{3.0f, 0}}}},
      {"both", {.name = "x", .dims = {32}, .encoding = axis, .pairs = {{3.0f, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraphInfo_t** records = nullptr;
    uint32_t count = 0;
    // Records are made afresh for each case, so their room comes from the full-size section and
    // not from an earlier case's refresh.
    ASSERT_TRUE(copyMetadataToGraphsInfo(b.binaryInfo(1, {{.name = "g", .inputs = {own}}}), records, count));
    // Each refresh must start again at record 0, because a successful call moves the index past
    // the record.
    auto refresh = [&](const TensorSpec& tensor) {
      uint32_t index = 0;
      return updateMetaDataToGraphsInfo(b.binaryInfo(1, {{.name = "g", .inputs = {tensor}}}), records, count,
                                        index);
    };
    ASSERT_TRUE(refresh(c.smaller));
    // If the limit followed the current values, this would fail: after the "both" case the record
    // shows rank 1 and one pair, while the section needs 3 and 2.
    ASSERT_TRUE(refresh(own));
    const Qnn_TensorV1_t& x = records[0]->inputTensors[0].v1;
    EXPECT_EQ(x.rank, 3u);
    EXPECT_EQ(std::vector<uint32_t>(x.dimensions, x.dimensions + x.rank), (std::vector<uint32_t>{1, 4, 8}));
    ASSERT_EQ(x.quantizeParams.axisScaleOffsetEncoding.numScaleOffsets, 2u);
    EXPECT_FLOAT_EQ(x.quantizeParams.axisScaleOffsetEncoding.scaleOffset[1].scale, 2.0f);
    // Still no more than the arrays were made for.
    ASSERT_TRUE(refresh(c.smaller));
    FdCapture err(2);
    // Rank 4 exceeds 3 while the single pair fits; the next call has a fitting rank of 2 but three
    // pairs against two. Each refusal therefore has one possible cause.
    EXPECT_FALSE(refresh({.name = "x", .dims = {1, 1, 4, 8}, .encoding = axis, .pairs = {{1.0f, 0}}}));
    EXPECT_FALSE(refresh({.name = "x", .dims = {4, 8}, .encoding = axis,
                          .pairs = {{1.0f, 0}, {2.0f, 0}, {3.0f, 0}}}));
    (void)err.take();
    EXPECT_TRUE(releaseGraphsInfo(records, count));
  }
}

// The three tensors cover a version-2 source with per-axis pairs, an encoding that is not carried
// over, and one with neither name nor dimensions.
TEST(QnnTensorCopies, DeepCopyOwnsItsArrays) {
  QnnBuilder b;
  Qnn_Tensor_t* src = b.tensors({{.name = "axis", .dataType = QNN_DATATYPE_SFIXED_POINT_8, .dims = {3, 2},
                                  .encoding = QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET,
                                  .pairs = {{0.1f, 1}, {0.2f, 2}, {0.3f, 3}}, .version = 2},
                                 {.name = "block", .encoding = QNN_QUANTIZATION_ENCODING_BLOCK},
                                 {.name = "", .dims = {}}});
  // The address only has to be non-null; it lets the test see that the copy drops the client
  // buffer instead of sharing it.
  src[1].v1.clientBuf = {src, 4};
  Qnn_Tensor_t* copy = nullptr;
  ASSERT_TRUE(deepCopyTensors(src, copy, 3));
  const auto& a = copy[0].v1.quantizeParams.axisScaleOffsetEncoding;
  ASSERT_EQ(a.numScaleOffsets, 3u);
  // A distinct address shows that the pairs were duplicated, so releasing the copy cannot free the
  // builder's array.
  EXPECT_NE(a.scaleOffset, src[0].v1.quantizeParams.axisScaleOffsetEncoding.scaleOffset);
  EXPECT_EQ(a.scaleOffset[2].offset, 3);
  // The source is version 2, but copies are written as version 1, which is why they are read
  // through v1.
  EXPECT_EQ(copy[0].version, QNN_TENSOR_VERSION_1);
  EXPECT_EQ(copy[1].v1.quantizeParams.quantizationEncoding, 0x7FFFFFFFu);
  EXPECT_EQ(copy[1].v1.clientBuf.data, nullptr);
  // An empty name and an empty dimension list become null pointers, not zero-length allocations.
  EXPECT_EQ(copy[2].v1.name, nullptr);
  EXPECT_EQ(copy[2].v1.dimensions, nullptr);
  // copy[0] is released here and again as part of the whole array below. That works because the
  // first release nulls its pointers, leaving nothing to free twice.
  EXPECT_TRUE(releaseTensor(copy[0]));
  EXPECT_EQ(copy[0].v1.quantizeParams.axisScaleOffsetEncoding.scaleOffset, nullptr);
  EXPECT_TRUE(releaseTensors(copy, 3));
  EXPECT_EQ(copy, nullptr);
}

// Results are appended, so the 42 stays in front. Rank 2 gets 4 - 2 = 2 leading ones, giving 1, 1,
// 7, 9, while a rank above 4 passes through whole.
TEST(QnnTensorCopies, ToFourDims) {
  std::vector<size_t> out = {42};
  const uint32_t two[] = {7, 9};
  EXPECT_TRUE(toFourDims(out, two, 2));
  EXPECT_EQ(out, (std::vector<size_t>{42, 1, 1, 7, 9}));
  const uint32_t five[] = {1, 2, 3, 4, 5};
  out.clear();
  EXPECT_TRUE(toFourDims(out, five, 5));
  EXPECT_EQ(out, (std::vector<size_t>{1, 2, 3, 4, 5}));
  FdCapture err(2);
  EXPECT_FALSE(toFourDims(out, nullptr, 2));
  // Rank 0 is refused even with a valid pointer, instead of being padded to four ones.
  EXPECT_FALSE(toFourDims(out, two, 0));
  EXPECT_EQ(err.take(), "[ERROR] \"input dimensions is nullptr\"\n[ERROR] \"invalid rank : 0\"\n");
}

// Callers fill in the payload member that belongs to the code they pass.
QnnContext_Config_t option(uint32_t code) {
  QnnContext_Config_t c{};
  c.option = code;
  return c;
}

// Calling asArray() freezes a list: the array holds borrowed pointers closed by a null, and later
// additions are refused.
TEST(QnnConfigList, ArrayClosesTheList) {
  ConfigList empty;
  // An empty list still yields a real array holding just the terminator, so C code can walk it
  // without a special case.
  const QnnContext_Config_t** none = empty.asArray();
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none[0], nullptr);

  ConfigList list;
  auto a = std::make_shared<QnnContextConfig>(option(6));
  list.add(a);
  const QnnContext_Config_t** arr = list.asArray();
  EXPECT_EQ(arr[0], a->get());
  EXPECT_EQ(arr[1], nullptr);
  try {
    // The array handed out above already ends at index 1, so an entry added now would not be in
    // it.
    list.add(std::make_shared<QnnContextConfig>(option(7)));
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot modify ConfigList after it is cast to a C-style array.");
  }
  // A second call returns the same array, and the refused entry was not kept.
  EXPECT_EQ(list.asArray(), arr);
  EXPECT_EQ(list.size(), 1u);

  // A copy takes the entries but not the frozen state, so it accepts a second option and builds
  // its own array with the null at index 2.
  ConfigList copy(list);
  copy.add(std::make_shared<QnnContextConfig>(option(7)));
  EXPECT_EQ(copy.configs()[0], a);  // shared, not duplicated
  const QnnContext_Config_t** copied = copy.asArray();
  EXPECT_NE(copied, arr);
  EXPECT_EQ(copied[0], a->get());
  EXPECT_EQ(copied[2], nullptr);
  EXPECT_EQ(list.size(), 1u);

  QnnContext_Config_t c0 = option(1), c1 = option(5), c2 = option(9);
  QnnContext_Config_t* raw[] = {&c0, &c1, &c2};
  // The views point at the caller's structs without copying them, so c0, c1 and c2 must outlive
  // the list.
  ConfigList views = ConfigList::fromArray(raw, 3);
  const QnnContext_Config_t** v = views.asArray();
  EXPECT_EQ(v[0], &c0);
  EXPECT_EQ(v[2], &c2);
  EXPECT_EQ(v[3], nullptr);
  nlohmann::json j;
  views.configs()[1]->toJson(j);
  EXPECT_EQ(j, nlohmann::json({{"type", "ConfigView"}}));
  nlohmann::json text = "x";
  // A view writes its field by key, which the JSON library rejects with type_error when the target
  // is already a string.
  EXPECT_THROW(views.configs()[1]->toJson(text), nlohmann::json::type_error);
}

TEST(QnnConfigList, OptionJson) {
  QnnContext_Config_t pri = option(1);
  pri.priority = 200;
  QnnContext_Config_t err = option(2);
  err.errorConfig = {3, 4};
  QnnContext_Config_t depth = option(4);
  // Only the second value, the depth of 6, reaches the JSON; the leading 1 does not appear there.
  depth.asyncExeQueueDepth = {1, 6};
  QnnContext_Config_t hint = option(6);
  // This needs more than 32 bits: cut down to 32, 1 << 40 would come out as 0.
  hint.memoryLimitHint = 1ull << 40;
  QnnContext_Config_t persistent = option(7);
  persistent.isPersistentBinary = 1;
  struct Case {
    QnnContext_Config_t config;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {pri, {{"option", "QNN_CONTEXT_CONFIG_OPTION_PRIORITY"}, {"priority", 200}}},
      {err, {{"option", "QNN_CONTEXT_CONFIG_OPTION_ERROR_REPORTING"},
             {"errorConfig", {{"reportingLevel", 3}, {"storageLimit", 4}}}}},
      {depth, {{"option", "QNN_CONTEXT_CONFIG_ASYNC_EXECUTION_QUEUE_DEPTH"}, {"asyncExeQueueDepth", 6}}},
      {hint, {{"option", "QNN_CONTEXT_CONFIG_MEMORY_LIMIT_HINT"}, {"memoryLimitHint", 1ull << 40}}},
      {persistent, {{"option", "QNN_CONTEXT_CONFIG_PERSISTENT_BINARY"}, {"isPersistentBinary", 1}}},
      {option(12), {{"option", "UNKNOWN"}}},
  };
  for (const Case& c : cases) {
    nlohmann::json j;
    QnnContextConfig(c.config).toJson(j);
    EXPECT_EQ(j, c.expected);
  }

  // With no names the C array is still present and holds only its terminator, while the JSON
  // leaves the key out altogether.
  ContextEnableGraphsConfig none({});
  EXPECT_EQ(none.get()->enableGraphs[0], nullptr);
  nlohmann::json j;
  none.toJson(j);
  EXPECT_FALSE(j.contains("enableGraphs"));
  ContextEnableGraphsConfig two({"b", "a"});
  two.toJson(j);
  // Names keep the order they were given in; they are not sorted.
  EXPECT_EQ(j["enableGraphs"], nlohmann::json({"b", "a"}));
  EXPECT_EQ(two.get()->option, 5u);

  std::ostringstream out;
  // Streaming prints the option's name alone, without the limit value set above.
  out << hint;
  EXPECT_EQ(out.str(), "Option: QNN_CONTEXT_CONFIG_MEMORY_LIMIT_HINT\n");
}

TEST(QnnConfigList, HtpOptionJson) {
  QnnHtpContext_CustomConfig_t group{};
  group.option = QNN_HTP_CONTEXT_CONFIG_OPTION_REGISTER_MULTI_CONTEXTS;
  group.groupRegistration = {nullptr, 1u << 20};
  ContextCustomHtpConfig first(group);
  EXPECT_EQ(first.get()->option, 0u);
  EXPECT_EQ(first.get()->customConfig, static_cast<const void*>(first.get()->customConfig));
  nlohmann::json j;
  first.toJson(j);
  EXPECT_EQ(j, nlohmann::json({{"option", "QNN_CONTEXT_CONFIG_OPTION_CUSTOM"},
                               {"customConfig",
                                {{"backend", "HTP"},
                                 {"option", "QNN_HTP_CONTEXT_CONFIG_OPTION_REGISTER_MULTI_CONTEXTS"},
                                 {"groupRegistration",
                                  {{"firstGroupHandle", 0}, {"maxSpillFillBuffer", 1u << 20}}}}}}));
  // JSON equality treats signed and unsigned 0 as equal, so the comparison above cannot tell them
  // apart and the number type is checked separately.
  EXPECT_TRUE(j["customConfig"]["groupRegistration"]["firstGroupHandle"].is_number_unsigned());
  // The top bit is set, so a handle passed through a signed 64-bit number would turn negative in
  // the JSON.
  group.groupRegistration.firstGroupHandle = reinterpret_cast<void*>(uintptr_t{0xFFFF000000001234});
  ContextCustomHtpConfig later(group);
  // Writing into the same object replaces the earlier customConfig, so the handle read below is
  // the new one.
  later.toJson(j);
  EXPECT_EQ(j["customConfig"]["groupRegistration"]["firstGroupHandle"].get<uint64_t>(),
            0xFFFF000000001234ull);

  QnnHtpContext_CustomConfig_t skip{};
  skip.option = QNN_HTP_CONTEXT_CONFIG_OPTION_SKIP_VALIDATION_ON_BINARY_SECTION;
  skip.skipValidationOnBinarySection = true;
  nlohmann::json s;
  ContextCustomHtpConfig(skip).toJson(s);
  EXPECT_EQ(s["customConfig"]["skipValidationOnBinarySection"], true);
  QnnHtpContext_CustomConfig_t odd{};
  // An unlisted option code still names the backend but carries no payload, since there is no
  // telling which union member is set.
  odd.option = 42;
  nlohmann::json o;
  ContextCustomHtpConfig(odd).toJson(o);
  EXPECT_EQ(o["customConfig"], nlohmann::json({{"backend", "HTP"}, {"option", "UNKNOWN"}}));
}

}  // namespace qnn_records_test
}  // namespace
