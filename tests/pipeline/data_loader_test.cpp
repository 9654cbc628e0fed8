// The training data loader: batches filled per name, iteration resizing, the type table and
// its refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "PipelineHarness.hpp"
#include "pipeline/DataLoader.hpp"
#include "support/Exception.hpp"

namespace {
namespace data_loader_test {

using tevra::pipeline::DataLoader;
using tevra::test::refusal;

// Drives a DataLoader on its own, with no node or pipeline around it. Its data is keyed by name,
// then split into iterations, each a list of tensors; the helper reduces one name to the sizes of
// those lists, so grouping can be compared as plain numbers. The tests then follow the loader's
// fill position, the copying of stored bytes, and refusals that must leave it empty.
std::vector<size_t> batchSizes(DataLoader& loader, const std::string& name) {
  std::vector<size_t> sizes;
  for (const auto& batch : loader.getData().at(name)) sizes.push_back(batch.size());
  return sizes;
}

TEST(DataLoader, FillsBatchesPerNameBeyondTheIterationCount) {
  DataLoader loader;
  loader.setMaxIterations(2);
  loader.setBatchSize(3);
  const float value = 1.0f;
  for (int i = 0; i < 7; ++i) loader.addTensorData("input_ids", &value, sizeof value, "float32", 0, {1}, 1.0);
  loader.addTensorData("targets", &value, sizeof value, "float32", 0, {1}, 1.0);
  EXPECT_EQ(batchSizes(loader, "input_ids"), (std::vector<size_t>{3, 3, 1}));
  // Seven tensors at three per batch fill iterations 0 and 1 and put one in iteration 2, past the
  // maximum of 2. The cursor names the next free slot: iteration 2, index 1.
  EXPECT_EQ(loader.getIteration("input_ids"), 2u);
  EXPECT_EQ(loader.getBatchIndex("input_ids"), 1u);
  EXPECT_EQ(loader.getIteration("targets"), 0u);
  EXPECT_EQ(loader.getBatchIndex("targets"), 1u);
  EXPECT_EQ(loader.getIteration("absent"), 0u);

  // Fewer iterations drop the later ones; the cursor stays, so the next tensor regrows.
  loader.setMaxIterations(1);
  EXPECT_EQ(batchSizes(loader, "input_ids"), (std::vector<size_t>{3}));
  loader.addTensorData("input_ids", &value, sizeof value, "float32", 0, {1}, 1.0);
  // The cursor still stood at iteration 2, index 1, so the append recreates iteration 1 as an
  // empty list; the dropped tensors do not return.
  EXPECT_EQ(batchSizes(loader, "input_ids"), (std::vector<size_t>{3, 0, 1}));
  loader.clear();
  EXPECT_TRUE(loader.getData().empty());
  EXPECT_EQ(loader.getIteration("input_ids"), 0u);
  // Clearing resets the data and the cursors but keeps the configured batch size.
  EXPECT_EQ(loader.batchSize(), 3u);
}

TEST(DataLoader, StoredTensorsOwnACopyOfWholeElements) {
  struct Case {
    const char* type;
    uint64_t size;
    int32_t code;
    uint64_t count;
  };
  // Only whole elements count: 10 bytes of float32 give 10 / 4 = 2 with 2 bytes left over, and 3
  // bytes of int32 give 0.
  const std::vector<Case> cases{{"float32", 10, 6, 2}, {"int32", 3, 3, 0}, {"QNN_DATATYPE_UFIXED_POINT_16", 6, 2, 3},
                                {"uint8", 5, 1, 5}, {"int64", 16, 4, 2}, {"QNN_DATATYPE_FLOAT_16", 4, 5, 2}};
  for (const Case& c : cases) {
    DataLoader loader;
    std::vector<uint8_t> bytes(c.size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    loader.addTensorData("x", bytes.data(), bytes.size(), c.type, -3, {2, 1}, 0.5);
    const dunmar::Tensor& t = loader.getData().at("x").at(0).at(0);
    EXPECT_EQ(t.type, c.code) << c.type;
    EXPECT_EQ(t.count, c.count) << c.type;
    EXPECT_EQ(t.offset, -3);
    EXPECT_EQ(t.scale, 0.5);
    EXPECT_EQ(t.dims, (std::vector<uint32_t>{2, 1}));
    EXPECT_FALSE(t.borrowed);
    if (c.count == 0) {
      // An input shorter than one element still adds an entry, with null data.
      EXPECT_EQ(t.data, nullptr) << c.type;
      continue;
    }
    ASSERT_NE(t.data, nullptr);
    EXPECT_NE(t.data, bytes.data());
    // Leftover bytes are not part of the count, so the comparison stops at the last whole element.
    const uint64_t stored = c.count * DataLoader::getDataTypeSize(c.code);
    EXPECT_EQ(std::memcmp(t.data, bytes.data(), stored), 0) << c.type;
  }
}

TEST(DataLoader, RefusalsChangeNothing) {
  DataLoader loader;
  const float value = 1.0f;
  // Null data is refused before the type name is looked at.
  EXPECT_EQ(refusal([&] { loader.addTensorData("x", nullptr, 4, "Float32", 0, {}, 1.0); }),
            (std::pair<int, std::string>{-1, "DataLoader::addTensorData received null or empty data"}));
  EXPECT_EQ(refusal([&] { loader.addTensorData("x", &value, 0, "float32", 0, {}, 1.0); }).first, -1);
  EXPECT_EQ(refusal([&] { loader.addTensorData("x", &value, 4, "Float32", 0, {}, 1.0); }),
            (std::pair<int, std::string>{-1, "Unsupported data type: Float32"}));
  // A tensor too large to hold is a failed allocation: nothing is read or stored.
  EXPECT_THROW(loader.addTensorData("x", &value, ~uint64_t{0}, "float32", 0, {}, 1.0), std::bad_alloc);
  EXPECT_TRUE(loader.getData().empty());
  EXPECT_EQ(loader.getBatchIndex("x"), 0u);
  // An unknown type code gets a size of 4 rather than a refusal.
  EXPECT_EQ(DataLoader::getDataTypeSize(99), 4u);
}

}  // namespace data_loader_test
}  // namespace
