// The kv-share dialog's memory route on worker threads: each worker moves its own contiguous
// layers, and the secondary's cache comes out byte for byte as the file route leaves it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/HardwareThreads.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/kv-share/KvShareDialog.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/RefCpuEngine.hpp"
#include "support/ScriptedEngine.hpp"
#include "support/TestEngine.hpp"

namespace {
namespace dialog_kv_share_concurrency_test {

using nlohmann::json;
using tevra::test::RefCpuEngine;
using tevra::test::ScriptedEngine;
namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so two missing files would compare equal; the test
// below asserts both saves before it compares them.
std::vector<uint8_t> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Drives the two convertKV overloads directly, without running a query: the engine overload moves
// heads in memory, the directory overload rewrites the secondary's dump.
class KvShareWorkers : public ::testing::Test {
 protected:
  void SetUp() override { tevra::test::registerRefCpuEngines(); }
  // The thread count is set through a free function, not through the dialog, so it is put back to
  // -1 here, a value no test uses as a count. Otherwise a test's count would carry over to the
  // next one.
  void TearDown() override {
    tevra::test::registerRefCpuEngines(false);
    dunmar::detail::overrideHardwareThreads(-1);
  }
  // Both engines get the same layers, heads and dimension, since the heads are copied one for one.
  // Two dialogs made with the same arguments start from equal primary caches, which is what makes
  // comparing the two routes meaningful.
  std::unique_ptr<dunmar::Dialog> make(bool quantized, bool permute, uint32_t layers) {
    json c = fixture.config();
    c["type"] = "kv-share";
    c["engine"] = json::array({{{"type", "scripted"},
                                {"role", "primary"},
                                {"kv-cache", {{"layers", layers}, {"heads", 2}, {"dim", 64}, {"seed", 9}}}},
                               {{"type", "qnn-cpu"},
                                {"role", "secondary"},
                                {"layers", layers},
                                {"heads", 2},
                                {"dim", 64},
                                {"context", 16},
                                {"quantized", quantized},
                                {"rope-permute", permute}}});
    auto dialog = dunmar::Dialog::create(fixture.env(), "dialog0", c);
    // No prompt runs in these tests, so the primary is told directly that it holds 7 positions.
    // Both routes must report this number, and it fits the secondary's context of 16.
    dynamic_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary")).kvLength = 7;
    return dialog;
  }
  static dunmar::KvShareDialog& kv(dunmar::Dialog& d) { return dynamic_cast<dunmar::KvShareDialog&>(d); }
  static RefCpuEngine& cpu(dunmar::Dialog& d) {
    return dynamic_cast<RefCpuEngine&>(*dunmar::DialogTestAccess::engines(d).at("secondary"));
  }

  tevra::test::DialogFixture fixture;
};

TEST_F(KvShareWorkers, BothRoutesLeaveTheSameCache) {
  dunmar::detail::overrideHardwareThreads(6);
  for (const bool quantized : {false, true}) {
    for (const bool permute : {false, true}) {
      SCOPED_TRACE(std::string(quantized ? "int8" : "float") + (permute ? ", interleaved" : ""));
      auto memory = make(quantized, permute, 10);
      auto files = make(quantized, permute, 10);
      // Clearing after both dialogs exist leaves the memory route's calls alone in the log.
      ScriptedEngine::clearCalls();
      EXPECT_EQ(kv(*memory).convertKV(*dunmar::DialogTestAccess::engines(*memory).at("primary"), cpu(*memory)), 7u);

      // The workers: 4 threads, none the caller's, each over one contiguous range of layers.
      const std::vector<std::string> calls = ScriptedEngine::calls();
      // The two lists run in parallel: threads[i] is the thread that made calls[i].
      const std::vector<std::thread::id> threads = ScriptedEngine::callThreads();
      std::map<std::thread::id, std::set<uint32_t>> layers;
      for (size_t i = 0; i < calls.size(); ++i) {
        unsigned layer = 0, head = 0;
        // A result of 2 means both numbers were parsed; calls of another form fail at the literal
        // text and are skipped.
        if (std::sscanf(calls[i].c_str(), "primary.getKVHead(%u,%u)", &layer, &head) == 2) {
          EXPECT_NE(threads[i], std::this_thread::get_id());
          layers[threads[i]].insert(layer);
        }
      }
      // A set of sets drops the thread ids and the order in which workers ran. One thread serving
      // two ranges would show up as one merged set and fail the comparison.
      std::set<std::set<uint32_t>> ranges;
      for (const auto& [id, owned] : layers) ranges.insert(owned);
      EXPECT_EQ(ranges, (std::set<std::set<uint32_t>>{{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9}}));
      // 10 layers of 2 heads make 20 stores.
      EXPECT_EQ(cpu(*memory).setHeads.size(), 20u);

      // The order matters: both engines dump first, the conversion then rewrites the secondary's
      // dump from the primary's, and the secondary loads the result last.
      const fs::path dir = fixture.dir() / "switch";
      fs::create_directories(dir);
      ASSERT_TRUE(dunmar::DialogTestAccess::engines(*files).at("primary")->save(dir.string()));
      ASSERT_TRUE(cpu(*files).save(dir.string()));
      ASSERT_TRUE(kv(*files).convertKV(dir, cpu(*files)));
      EXPECT_EQ(cpu(*files).restore(dir.string(), false), 7u);
      EXPECT_EQ(cpu(*memory).keys, cpu(*files).keys);
      EXPECT_EQ(cpu(*memory).values, cpu(*files).values);
      EXPECT_EQ(cpu(*memory).keyScales, cpu(*files).keyScales);
      EXPECT_EQ(cpu(*memory).valueScales, cpu(*files).valueScales);

      // And so are the files they save.
      const fs::path a = fixture.dir() / "a", b = fixture.dir() / "b";
      fs::create_directories(a);
      fs::create_directories(b);
      ASSERT_TRUE(cpu(*memory).save(a.string()));
      ASSERT_TRUE(cpu(*files).save(b.string()));
      EXPECT_EQ(readAll(a / "kv-cache.secondary.qnn-cpu"), readAll(b / "kv-cache.secondary.qnn-cpu"));
      // Removed so that the next combination of quantized and permute starts without this one's
      // dumps.
      fs::remove_all(dir);
    }
  }
}

TEST_F(KvShareWorkers, WorkerCountsAndFailures) {
  struct Case {
    int threads;
    uint32_t layers;
    size_t workers;
  };
  // With more threads than layers each layer has its own worker, so 8 threads and 3 layers give 3.
  // A count of 0 still gives one worker. Without layers no head is fetched, yet the move still
  // reports the 7 positions.
  for (const Case& c : {Case{8, 3, 3}, Case{1, 5, 1}, Case{0, 4, 1}, Case{8, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.layers) + " layers");
    dunmar::detail::overrideHardwareThreads(c.threads);
    auto dialog = make(false, false, c.layers);
    ScriptedEngine::clearCalls();
    EXPECT_EQ(kv(*dialog).convertKV(*dunmar::DialogTestAccess::engines(*dialog).at("primary"), cpu(*dialog)), 7u);
    std::set<std::thread::id> seen;
    const std::vector<std::string> calls = ScriptedEngine::calls();
    const std::vector<std::thread::id> threads = ScriptedEngine::callThreads();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].rfind("primary.getKVHead(", 0) == 0) seen.insert(threads[i]);
    }
    EXPECT_EQ(seen.size(), c.workers);
  }
  // A head that cannot be fetched is not stored, and the move reports no tokens.
  dunmar::detail::overrideHardwareThreads(6);
  auto dialog = make(false, false, 10);
  // Layer 4, head 1 lies in the middle of the range 3 to 5, so its worker still has layer 5 to do
  // after the failure.
  dynamic_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary")).failHead = {4, 1};
  EXPECT_EQ(kv(*dialog).convertKV(*dunmar::DialogTestAccess::engines(*dialog).at("primary"), cpu(*dialog)), 0u);
  // 20 heads less the failed one: the other workers, and the rest of the failing worker's own
  // range, still store theirs.
  EXPECT_EQ(cpu(*dialog).setHeads.size(), 19u);
  for (const auto& head : cpu(*dialog).setHeads) EXPECT_NE(head, (std::pair<uint32_t, uint32_t>{4, 1}));
}

}  // namespace dialog_kv_share_concurrency_test
}  // namespace
