// The extractor end to end: an "embedding" preset over a package of a text encoder gives the
// encoder reference's row, delivered into the host's buffer record by its rules (an exact
// block when there is none, the same block reused, a larger one kept, a smaller one
// replaced and released once), with the timing record.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BackendTesting.hpp"
#include "ModelGen.hpp"
#include "SimFormats.hpp"

namespace tevra::test::plugin {
namespace {
namespace extractor_e2e_test {

using nlohmann::json;
using tanzo::sorvik::EmbeddingBuffer;
using tanzo::sorvik::ExtractorPerf;

int g_released = 0;
void* g_releasedBlock = nullptr;
void countingRelease(void* block) {
  ++g_released;
  g_releasedBlock = block;
  std::free(block);
}

class PluginExtractor : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
    const json model = {{"kind", "text_encoder"}, {"prefix", "encoder"}, {"layers", 2}, {"hidden", 32}, {"heads", 2},
                        {"vocab", 258}, {"cl", {16}}, {"token_types", true}, {"seed", 11}};
    sim::ContextBinary binary;
    binary.graphs = sim::fixtures::modelGraphs(model);
    const std::vector<uint8_t> payload = sim::writeContextBinary(binary);
    package::PackageSpec spec;
    spec.payloads = {payload};
    spec.texts = {{"htp_cfg", packages::embeddingConfig("none.bin", "none.json").dump()},
                  {"tokenizer_cfg", e2e::injectiveTokenizer()},
                  {"htp_backend_cfg", R"({"devices": [{}]})"}};
    m_files = package::writeFiles(spec, m_dir.path());
    const auto reference = ref::Reference::fromBinary(payload, "encoder");
    m_ids = e2e::TextOracle(e2e::injectiveTokenizer()).encode(kText);
    std::vector<int32_t> positions(m_ids.size());
    for (size_t i = 0; i < m_ids.size(); ++i) positions[i] = static_cast<int32_t>(i);
    m_expected = reference
                     .encodeText(m_ids, std::vector<int32_t>(m_ids.size(), 0), positions,
                                 std::vector<bool>(m_ids.size(), true))
                     .pooled;
  }

  void expectRow(const EmbeddingBuffer& out) const {
    ASSERT_NE(out.data, nullptr);
    const auto* values = static_cast<const float*>(out.data);
    for (size_t i = 0; i < m_expected.size(); ++i) EXPECT_NEAR(values[i], m_expected[i], 1e-4f) << i;
  }

  static constexpr const char* kText = "hello world";
  TempDir m_dir;
  std::vector<std::string> m_files;
  std::vector<int32_t> m_ids;
  std::vector<float> m_expected;
};

TEST_F(PluginExtractor, GivesTheReferenceRowIntoTheHostsBuffer) {
  SocId soc;
  Backend b(json{{"model_type", "embedding"}, {"embedding_model", {{"path", m_files}}}}.dump());
  b.info.enable_profiler = true;
  ASSERT_EQ(b->init(), 0);
  ASSERT_EQ(b->create_encoder(), 0);
  ASSERT_EQ(b->create_extractor(), 0);
  const size_t n = m_expected.size() * sizeof(float);

  // No block: one of exactly the row's size, released with free.
  EmbeddingBuffer out;
  ASSERT_EQ(b->extract(kText, {1, 2}, out), 0);
  expectRow(out);
  EXPECT_EQ(out.capacity, n);
  EXPECT_EQ(out.release, &std::free);
  ExtractorPerf perf;
  ASSERT_EQ(b->get_extractor_perf(perf), 0);
  EXPECT_EQ(perf.tokens, m_ids.size()) << "the text wins over the ids";

  // The same size again: the same block. An empty text gives way to the ids.
  void* const first = out.data;
  ASSERT_EQ(b->extract("", m_ids, out), 0);
  EXPECT_EQ(out.data, first);
  expectRow(out);
  out.release(out.data);

  // A larger block stays, with its release function.
  g_released = 0;
  EmbeddingBuffer large{countingRelease, std::malloc(4 * n), 4 * n};
  void* const largeBlock = large.data;
  ASSERT_EQ(b->extract(nullptr, m_ids, large), 0);
  EXPECT_EQ(large.data, largeBlock);
  EXPECT_EQ(large.capacity, 4 * n);
  EXPECT_EQ(large.release, &countingRelease);
  expectRow(large);
  EXPECT_EQ(g_released, 0);
  large.release(large.data);

  // A smaller block is replaced and released once, with the release function it came with.
  g_released = 0;
  EmbeddingBuffer small{countingRelease, std::malloc(8), 8};
  void* const smallBlock = small.data;
  ASSERT_EQ(b->extract(kText, {}, small), 0);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(g_releasedBlock, smallBlock);
  EXPECT_EQ(small.capacity, n);
  EXPECT_EQ(small.release, &std::free);
  expectRow(small);

  // No input: refused, the record untouched.
  BackendLog log;
  const EmbeddingBuffer before = small;
  EXPECT_EQ(b->extract(nullptr, {}, small), -20);
  EXPECT_EQ(log.lines(), (std::vector<BackendLog::Line>{{kError, "Failed to extract embedding from input."}}));
  EXPECT_EQ(small.data, before.data);
  EXPECT_EQ(small.capacity, before.capacity);
  small.release(small.data);

  ASSERT_EQ(b->get_extractor_perf(perf), 0);
  EXPECT_GT(perf.create_time_us, 0u);
  EXPECT_EQ(b->free_extractor(), 0);
  EXPECT_EQ(b->extract(nullptr, m_ids, small), -20);
}

}  // namespace extractor_e2e_test
}  // namespace
}  // namespace tevra::test::plugin
