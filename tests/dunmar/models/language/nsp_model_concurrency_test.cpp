// The NPU language model's teardown with its worker pool busy: the pool is stopped and joined
// before any buffer a job may touch is freed.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/ThreadPool.hpp"
#include "models/language/NspLanguageModelFixture.hpp"

namespace {
namespace nsp_model_concurrency_test {

using nlohmann::json;
using tevra::test::decoderGraph;
using tevra::test::LanguageModelTest;

using ModelTeardownConcurrencyTest = LanguageModelTest;

TEST_F(ModelTeardownConcurrencyTest, HundredCyclesWithBusyWorkers) {
  writeBinaries({json::array({decoderGraph("g_ar1_cl32", 1, 32), decoderGraph("g_ar4_cl32", 4, 32)})});
  params.nThreads = 4;
  // Declared before the model: jobs may still touch it while the model's pool is joined.
  std::atomic<int> started{0};
  for (int cycle = 0; cycle < 100; ++cycle) {
    started.store(0);
    auto model = make();
    if (cycle % 2 == 0) {
      // Every other cycle also owns graph buffers that the jobs write into.
      ASSERT_TRUE(loadSteps(*model)) << model->m_lastError;
      auto* cache = model->inputBuffer<uint8_t>("g_ar4_cl32", "past_key_0_in");
      ASSERT_NE(cache, nullptr);
      const size_t bytes =
          NspAccess::variantByGraphName(*model).at("g_ar4_cl32")->findInput("past_key_0_in")->dims.getSize();
      // Each job owns its own slice, as the KV workers own disjoint ranges.
      const size_t slice = bytes / 8;
      ASSERT_GT(slice, 0u);
      std::vector<dunmar::ThreadPool::Task> jobs;
      for (int j = 0; j < 8; ++j)
        jobs.push_back([start = cache + j * slice, slice, j, &started] {
          started.fetch_add(1);
          for (int pass = 0; pass < 20; ++pass) std::memset(start, j + pass, slice);
        });
      model->getThreadPool()->enqueue(jobs);
      // Stopping drops jobs still queued; wait until one runs so teardown meets a busy worker.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (started.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      ASSERT_GT(started.load(), 0) << "no job started in cycle " << cycle;
    }
  }
}

}  // namespace nsp_model_concurrency_test
}  // namespace
