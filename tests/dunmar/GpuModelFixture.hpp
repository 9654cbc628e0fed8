// GPU models and engines over the GPU backend stand-in (libQnnGpu.so) and the dma-buf heap
// stand-in: a context binary of GPU decoder graphs written at test time, the dialog context,
// a capturing logger, the device probe and cache sync of the zero-copy buffers replaced, and
// the stand-in's execution counts.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BufferSim.hpp"
#include "RefModel.hpp"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "dunmar/engines/GpuEngine.hpp"
#include "dunmar/models/QnnGpuModel.hpp"
#include "platform/SimLib.hpp"
#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"

namespace tevra::test::gpu {

// The CPU reference's decoder shape as GPU graphs: 4 layers, hidden 64, 4 heads, 2 KV heads,
// vocabulary 512, half KV and logits.
inline nlohmann::json gpuDecoder(std::vector<uint32_t> queries = {1, 32}, uint32_t cl = 128) {
  return {{"kind", "decoder"}, {"prefix", "gpu"}, {"layers", 4}, {"hidden", 64}, {"heads", 4},
          {"kv_heads", 2}, {"vocab", 512}, {"ar", queries}, {"cl", {cl}}, {"seed", 7},
          {"kv", {{"layout", "gpu"}}}};
}

// A value as a half holds it.
inline float toHalf(float v) { return sim::halfToFloat(sim::floatToHalf(v)); }

// The reference over a binary's GPU graphs, storing K and V rows in half as the graphs do.
inline ref::Reference halfReference(const std::vector<uint8_t>& binary, const std::string& prefix = "gpu") {
  ref::Reference reference = ref::Reference::fromBinary(binary, prefix);
  reference.kvStore = [](uint32_t, bool, std::vector<float>& row) {
    for (float& v : row) v = toHalf(v);
  };
  return reference;
}

inline std::vector<int32_t> prompt(size_t n, size_t salt = 0) {
  std::vector<int32_t> t;
  for (size_t i = 0; i < n; ++i) t.push_back(static_cast<int32_t>((i * 37 + 11 + salt * 13) % 512));
  return t;
}

// The "qnn-gpu" engine built by the engine factory while the object lives (the shipped
// factory refuses the type).
class GpuEngineRegistration {
 public:
  GpuEngineRegistration() {
    dunmar::detail::registerTestEngine("qnn-gpu", [](dunmar::Context& ctx, const nlohmann::json& config) {
      return std::shared_ptr<dunmar::Engine>(std::make_shared<dunmar::GpuEngine>(ctx, config));
    });
  }
  ~GpuEngineRegistration() { dunmar::detail::registerTestEngine("qnn-gpu", nullptr); }
  GpuEngineRegistration(const GpuEngineRegistration&) = delete;
  GpuEngineRegistration& operator=(const GpuEngineRegistration&) = delete;
};

class GpuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env = makeTestEnv();
    env->addLogger(capture.logger());
    gpu.sym<void (*)()>("TvSimHtp_reset")();
  }
  void TearDown() override { gpu.sym<void (*)()>("TvSimHtp_reset")(); }

  // Writes a binary of the given models into the test directory; returns its file name.
  std::string writeBinary(const nlohmann::json& models, const std::string& name = "gpu.bin") {
    bytes = sim::fixtures::makeContextBinary(nlohmann::json{{"models", models}});
    std::ofstream(dir.path() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return name;
  }

  dunmar::QnnGpuModel::Params params(const std::string& file, uint32_t cl = 128, uint32_t vocab = 512) const {
    dunmar::QnnGpuModel::Params p;
    p.modelDir = dir.path();
    p.modelList = {file};
    p.contextSize = cl;
    p.vocabSize = vocab;
    return p;
  }

  // A model set up as the engine sets it up (unshared).
  std::unique_ptr<dunmar::QnnGpuModel> model(const dunmar::QnnGpuModel::Params& p) {
    auto m = std::make_unique<dunmar::QnnGpuModel>(env, p);
    EXPECT_TRUE(m->initializeModel());
    EXPECT_TRUE(m->initializeIOTensors());
    if (!p.sharedEngine) {
      EXPECT_TRUE(m->initializeTensorPointers());
    }
    return m;
  }

  std::shared_ptr<dunmar::Context> context(uint64_t size = 128, uint32_t vocab = 512) {
    contexts.push_back(dunmar::Context::create(env, "ctx", {{"size", size}, {"n-vocab", vocab}, {"eos-token", 2}}));
    return contexts.back();
  }

  nlohmann::json config(const std::string& file) const {
    return {{"type", "qnn-gpu"}, {"model-basedir", dir.path().string()}, {"model-list", {file}}};
  }

  uint64_t executions(const std::string& graph) {
    return gpu.sym<uint64_t (*)(const char*)>("TvSimHtp_executionCount")(graph.c_str());
  }

  DmaDevice device{DmaDevice::Heap};
  DmaLibSim heap{"libdmabufheap.so", "TvSimDmaHeap"};
  SimLib gpu{"libQnnGpu.so"};
  TempDir dir;
  CapturingLogger capture;
  std::shared_ptr<dunmar::Env> env;
  std::vector<std::shared_ptr<dunmar::Context>> contexts;
  std::vector<uint8_t> bytes;
};

}  // namespace tevra::test::gpu
