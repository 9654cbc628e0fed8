// The fixture generator: the command writes what a description names, variant families
// expand into graph names and shapes, seeded weights are deterministic, and bad
// descriptions are refused with the fault named.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "support/Capture.hpp"
#include "support/Paths.hpp"

namespace {
namespace fixtures_test {

using json = nlohmann::json;
namespace fx = tevra::sim::fixtures;

// Reads raw bytes with no whitespace skipped. A file that cannot be opened gives an empty vector,
// which the parsers refuse.
std::vector<uint8_t> readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Fixtures, CommandWritesContextSectionAndContainer) {
  tevra::test::TempDir dir;
  // The json type sorts object keys, so c.dlc is dumped ahead of the m.bin it embeds, and the
  // command has to cope with a container listed before its source.
  const json set = {
      {"files",
       {{"m.bin", {{"context", {{"graphs", {{{"name", "g"}, {"outputs", {{{"name", "y"}, {"data_type", "int8"}, {"dims", {2}}}}}}}}}}}},
        {"s.bin", {{"section", {{"graphs", {{{"name", "g"}}}}}}}},
        {"c.dlc", {{"dlc", {{"records", {{{"name", "genai.artifact.m"}, {"file", "m.bin"}}}}}}}}}}};
  const auto description = dir.path() / "set.json";
  std::ofstream(description) << set.dump();
  // Nothing here creates the out directory, so the command has to. Its standard output goes to a
  // file in the temporary directory, which keeps the test output readable.
  const std::string cmd = std::string(::tevra::test::outputDir()) + "/tevra-fixture " + description.string() +
                          " " + (dir.path() / "out").string() + " > " + (dir.path() / "log").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  // One object receives both parses, and its kind tells the full context from the section.
  tevra::sim::ContextBinary b;
  auto bytes = readAll(dir.path() / "out" / "m.bin");
  ASSERT_TRUE(tevra::sim::parseContextBinary(bytes.data(), bytes.size(), b, nullptr));
  EXPECT_EQ(b.kind, tevra::sim::BinaryKind::Context);
  auto section = readAll(dir.path() / "out" / "s.bin");
  ASSERT_TRUE(tevra::sim::parseContextBinary(section.data(), section.size(), b, nullptr));
  EXPECT_EQ(b.kind, tevra::sim::BinaryKind::Section);
  auto container = readAll(dir.path() / "out" / "c.dlc");
  std::vector<tevra::sim::DlcRecord> records;
  ASSERT_TRUE(tevra::sim::parseDlc(container.data(), container.size(), records, nullptr));
  ASSERT_EQ(records.size(), 1u);
  // The record has to hold m.bin byte for byte; dataOffset counts from the start of the container.
  EXPECT_EQ(records[0].dataSize, bytes.size());
  EXPECT_EQ(std::memcmp(container.data() + records[0].dataOffset, bytes.data(), bytes.size()), 0);

  // Opening the stream truncates the old description, so the same command line now reads one with
  // an unknown operation and has to exit with an error.
  std::ofstream(description) << R"({"files": {"x.bin": {"context": {"graphs": [{"name": "g", "program": [["nop"]]}]}}}})";
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

// Two ar values, one cl value and two splits give 2 * 1 * 2 = 4 graphs, with the split changing
// fastest, so graph 0 is ar 1, split 1 and graph 3 is ar 32, split 2. A dimension may be an
// expression: cl-ar is 64 - 32 = 32 for graph 3.
TEST(Fixtures, VariantFamiliesExpandNamesAndShapes) {
  const json d = json::parse(R"({"variants": [{"prefix": "llm", "ar": [1, 32], "cl": [64], "splits": 2,
      "graph": {"inputs": [{"name": "past_key_0_in", "data_type": "ufixed8", "dims": [1, 8, 16, "cl-ar"]},
                           {"name": "attention_mask", "data_type": "ufixed16", "dims": [1, "ar", "cl"]}]}}]})");
  const auto b = fx::describeContext(d);
  ASSERT_EQ(b.graphs.size(), 4u);
  EXPECT_EQ(b.graphs[0].name, "llm_ar1_cl64_1_of_2");
  EXPECT_EQ(b.graphs[3].name, "llm_ar32_cl64_2_of_2");
  EXPECT_EQ(b.graphs[3].inputs[0].dims, (std::vector<uint32_t>{1, 8, 16, 32}));
  EXPECT_EQ(b.graphs[0].inputs[1].dims, (std::vector<uint32_t>{1, 1, 64}));
}

TEST(Fixtures, SeededWeightsAreDeterministic) {
  auto weight = [](uint64_t seed, const char* type) {
    json d = {{"graphs", {{{"name", "g"}, {"weights", {{{"name", "w"}, {"data_type", type}, {"dims", {64}}, {"seed", seed}}}}}}}};
    return fx::describeContext(d).graphs[0].weights[0].bytes;
  };
  EXPECT_EQ(weight(5, "float32"), weight(5, "float32"));
  EXPECT_NE(weight(5, "float32"), weight(6, "float32"));
  // Values for this type are multiples of 1/256 from -1 up to but not including 1. Such fractions
  // are exact in binary, so the comparison with floor needs no tolerance: 0.5 gives 128, while
  // 0.001 would give 0.256 and fail.
  for (double v : fx::seededValues(5, 256, 0x0232)) {
    EXPECT_GE(v, -1.0);
    EXPECT_LT(v, 1.0);
    EXPECT_EQ(v * 256, std::floor(v * 256));
  }
  // Here the upper bound is inclusive: 255 itself is allowed.
  for (double v : fx::seededValues(5, 256, 0x0408)) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 255.0);
  }
}

TEST(Fixtures, BadDescriptionsNameTheFault) {
  struct Case {
    const char* description;
    const char* fault;
  };
  // Each description is well-formed JSON with one fault in its meaning, paired with a fragment of
  // the expected message. In the second, an input of 4 elements is stored into an output of 3; in
  // the last, dims ask for 2 values and 1 is given.
  const Case cases[] = {
      {R"({"graphs": [{"name": "g", "program": [["load", "r0", "in3"]]}]})", "load needs an input"},
      {R"({"graphs": [{"name": "g", "inputs": [{"name": "x", "data_type": "float32", "dims": [4]}],
           "outputs": [{"name": "y", "data_type": "float32", "dims": [3]}],
           "program": [["load", "r0", "in0"], ["store", "out0", "r0"]]}]})", "size differs"},
      {R"({"graphs": [{"name": "g", "program": [["scale", "r0", "r1", 2]]}]})", "scale needs registers"},
      {R"({"graphs": [{"name": "g", "inputs": [{"name": "x", "data_type": "qint7", "dims": [1]}]}]})", "unknown data type"},
      {R"({"graphs": [{"name": "g", "program": [["store", "out:nothing", "r0"]]}]})", "no tensor or weight named nothing"},
      {R"({"graphs": [{"name": "g", "weights": [{"name": "w", "data_type": "float32", "dims": [2], "values": [1]}]}]})", "value count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    try {
      fx::makeContextBinary(json::parse(c.description));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // Searches for the fragment instead of comparing the whole text, so the message may also say
      // where the fault lies. An exception of another type is not caught here and fails the test.
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
    }
  }
}

}  // namespace fixtures_test
}  // namespace
